#ifndef VELK_VELKCLIENT_H
#define VELK_VELKCLIENT_H

#include <cstdint>
#include <string>
#include <vector>

#include <openssl/types.h>

#include "soapvelkProxy.h"

// SOAP client of one running velk service, acting as one application.
//
// The application is proven by its certificate (private key PEM and
// certificate PEM in one text, in either order), presented as the TLS client
// certificate; without one the client is an anonymous caller. Requests travel
// in SOAP 1.2 envelopes over one keep-alive connection. Over https the server
// must present a certificate that verifies against OpenSSL's default trusted
// authorities (SSL_CERT_FILE and SSL_CERT_DIR move them) and names the URL's
// host (an IP address URL its IP address SAN); otherwise nothing is sent and
// the call fails with the reason as its fault string, such as
// "certificate verify failed: self-signed certificate".
//
// Every action returns whether it succeeded and writes its outputs only then
// (getUsers appends as it goes). The cause of the last failure is read through
// the error accessors, which return "" after a success. Nothing is printed or
// thrown (the engine's own fault printers are never called). Texts of answers
// (logins, ids, settings) come as the service sent them: whoever prints one
// escapes it. One thread; the client is not copied.
class VELKClient {
 public:
  struct UserInfo {
    std::string login;
    std::string userId;
    std::string applicationId;  // the owning application, where known
  };

  struct velkSettings {
    std::string relayEndpointUrl;
    std::int32_t usersSessionsTimeout = 0;  // seconds
    std::vector<std::string> hashTypes;
  };

  // `certificate` null or empty: no client certificate.
  explicit VELKClient(const std::string& url, const std::string* certificate = nullptr);
  ~VELKClient() = default;
  VELKClient(const VELKClient&) = delete;
  VELKClient& operator=(const VELKClient&) = delete;

  // The engine's TLS set-up: a client context with the default CA locations,
  // the server check (server_verified) and, when the engine's key text is set,
  // the key and certificate read from that text. Returns 0 or the engine's TLS
  // error status with the fault string "SSL error" and the reason as detail,
  // leaving no context behind.
  static int ssl_auth_init_cert(struct soap* soap);
  // The context's verify callback: the chain's result, and at the server's own
  // certificate whether it names the engine's host. A failure's reason goes to
  // the client the engine belongs to.
  static int server_verified(int ok, X509_STORE_CTX* store);
  // Releases each of the three that is not null.
  static void free_ssl_data(BIO* bio, X509* cert, EVP_PKEY* key);

  bool getUserId(const std::string& login, std::string& userId);
  bool getUserPassword(const std::string& userId, std::string& passwordHash,
                       std::string& passwordHashType);
  // Fills `login` and `applicationId`; `info.userId` is left as it is.
  bool getUserInfo(const std::string& userId, UserInfo& info);
  // A null `hashType` or `userId` leaves the element out; an empty one sends it empty.
  bool addUser(const std::string& login, const std::string& password, const std::string* hashType,
               const std::string* userId, std::string& newUserId);
  bool addUser(const std::string& login, const std::string& password, std::string& newUserId);
  // Both look the login up first; when that fails, its fault stays readable.
  bool changeLogin(const std::string& oldLogin, const std::string& newLogin);
  bool changePassword(const std::string& login, const std::string& newPassword);
  // Looks every login up before deleting any; stops at the first failure.
  bool deleteUsers(const std::vector<std::string>& logins);
  // Appends one record per login (with its id), or, for an empty list, one per
  // user of the calling application. `applicationId` stays empty.
  bool getUsers(const std::vector<std::string>& logins, std::vector<UserInfo>& users);
  bool getSettings(velkSettings& settings);
  bool unregisterApplication(const std::string& applicationId);
  // Whether the service knows the application; its name when it does.
  bool getApplication(const std::string& applicationId, std::string& name);
  // Whether the service takes this client for the application itself:
  // updateApplication naming the application and no field, which only the
  // application may call and which changes nothing. An unknown application
  // fails with "velk:noSuchApplication"; a client the service takes for an
  // anonymous caller (or another application) with "velk:permissionDenied".
  bool proveApplication(const std::string& applicationId);
  // For a client built without a certificate: on success the new application's
  // id and certificate are kept (see getApplicationId, getCertificate). This
  // client goes on without a client certificate; build a new one to act as
  // the new application.
  bool registerApplication(const std::string& name, const std::string& displayName,
                           const std::string& version, const std::string& url,
                           const std::string& restorePasswordUrl,
                           const std::string& changePasswordUrl);
  // Inverted: false when the service accepted the credentials, true on any failure.
  bool authenticate(const std::string& login, const std::string& password);

  // Faults that the engine raises itself (no connection, an HTTP error status, an
  // answer that is not SOAP) carry the engine's own code and text, such as
  // "Error 500: HTTP 500 Internal Server Error", and no sub-code.
  //
  // The fault code, such as "SOAP-ENV:Sender", as the service sent it.
  std::string getErrorCode() const;
  // The service's own code, such as "velk:noSuchUser", as the service sent it;
  // "" for faults of the engine itself (connection, TLS, HTTP).
  std::string getErrorSubCode() const;
  // The two messages are the ones to print. A fault's texts are whatever the
  // service (or the body of an HTTP error) said, a caller's text echoed back
  // included, so they come escaped as a log line is (escape_control_bytes): no
  // control character, bidirectional control or stray byte reaches a terminal,
  // and a text without them reads as it was sent.
  //
  // "(" code ") " string.
  std::string getErrorMessage() const;
  // "SOAP fault " code ": " string, then " (" detail ")" when there is a detail.
  std::string getDetailedErrorMessage() const;
  // Whether the last call failed in TLS: the server could not be verified, or
  // the client's own key and certificate could not be used.
  bool failedInTls() const;

  const std::string& getApplicationId() const { return m_appId; }
  const std::string& getCertificate() const { return m_certificate; }

 private:
  // Frees what the previous call left in the engine and reports whether there is an engine.
  bool begin_call();
  // The engine when the last call failed, with its fault filled in; null otherwise.
  struct soap* failed_engine() const;

  std::string m_url;
  std::string m_certificate;
  std::string m_appId;
  std::string m_tls_failure;  // why the server check failed during the last call
  velk m_proxy;  // owns the engine context; its endpoint points into m_url
};

#endif
