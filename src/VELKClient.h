#ifndef VELK_VELKCLIENT_H
#define VELK_VELKCLIENT_H

#include <chrono>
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
//
// Every call is bounded (see bounds): a service that stops answering, answers
// forever or answers more than any service rightly sends costs a bounded time
// and memory, and the call fails naming the URL (failedOnBound).
class VELKClient {
 public:
  // How far one call may go before the client gives it up.
  struct bounds {
    // Setting up the connection, the TLS handshake included.
    int connect_seconds = 30;
    // Without one byte arriving (or leaving, while the request is sent).
    int idle_seconds = 30;
    // The largest answer but the users list: a fault echoing a caller's text,
    // a key and certificate, a few URLs; all far under this.
    std::uint64_t answer_bytes = std::uint64_t(1) << 20;
    // The users list of a large application: the engine takes at most 100,000
    // entries, and an entry is at most 1,405 bytes (a 36-byte id, a 256-byte
    // login whose every byte may be escaped as "&amp;", and the tags), 140.5 MB
    // in all; the envelope and HTTP headers fit in what is left of 144 MiB.
    std::uint64_t list_answer_bytes = std::uint64_t(144) << 20;
  };
  // The whole call, however slowly its bytes come: twice the idle bound (the
  // service's own work, such as a wait on its busy database) plus the time
  // the largest answer needs at 512 KiB/s. 62 s for an answer of 1 MiB,
  // 348 s for one of 144 MiB.
  static std::chrono::milliseconds call_bound(const bounds& limits, std::uint64_t answer_bytes);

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
  // Whether the last call was given up on one of the bounds: its message then
  // reads "Call to <url> abandoned: " and which bound, such as "nothing
  // received for 30 s". A call that was sent may have been carried out.
  bool failedOnBound() const { return !m_bound_failure.empty(); }
  // For the calls that follow; the defaults are tressik's.
  void setBounds(const bounds& limits) { m_bounds = limits; }

  const std::string& getApplicationId() const { return m_appId; }
  const std::string& getCertificate() const { return m_certificate; }

 private:
  // Frees what the previous call left in the engine, sets the call's bounds
  // and reports whether there is an engine.
  bool begin_call(std::uint64_t answer_bytes);
  bool begin_call() { return begin_call(m_bounds.answer_bytes); }
  // The engine's transport, wrapped so that each wait stops at the call's
  // bounds and the answer's bytes are counted.
  static SOAP_SOCKET open_bounded(struct soap* soap, const char* endpoint, const char* host,
                                  int port);
  static int send_bounded(struct soap* soap, const char* data, size_t length);
  static size_t recv_bounded(struct soap* soap, char* data, size_t length);
  // What is left of the call's time; the engine's wait for one step, the
  // smaller of that and `step`.
  std::chrono::milliseconds time_left() const;
  int engine_wait(std::chrono::milliseconds step) const;
  // Gives the call up: the engine sees its connection end and drops it.
  void abandon(struct soap* soap, const std::string& why);
  // Gives the call up when its time is over; true then.
  bool out_of_time(struct soap* soap);
  // The engine when the last call failed, with its fault filled in; null otherwise.
  struct soap* failed_engine() const;

  std::string m_url;
  std::string m_certificate;
  std::string m_appId;
  std::string m_tls_failure;  // why the server check failed during the last call
  bounds m_bounds;
  std::chrono::steady_clock::time_point m_deadline;  // of the current call
  std::uint64_t m_answer_limit = 0, m_received = 0;  // bytes of the current call
  std::string m_bound_failure;  // which bound the last call was given up on
  SOAP_SOCKET (*m_open)(struct soap*, const char*, const char*, int) = nullptr;
  int (*m_send)(struct soap*, const char*, size_t) = nullptr;
  size_t (*m_recv)(struct soap*, char*, size_t) = nullptr;
  velk m_proxy;  // owns the engine context; its endpoint points into m_url
};

#endif
