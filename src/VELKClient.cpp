#include "VELKClient.h"

#include <algorithm>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "log.h"
// The client's namespace table: SOAP 1.2 envelopes, velk as the service namespace.
#include "velk.nsmap"

namespace {

std::string text(const char* s) { return s ? s : ""; }

using std::chrono::milliseconds;
using clock_type = std::chrono::steady_clock;

std::string seconds_text(milliseconds ms) {
  return std::to_string((ms.count() + 999) / 1000) + " s";
}

VELKClient* owner(struct soap* soap) { return static_cast<VELKClient*>(soap->user); }

}  // namespace

milliseconds VELKClient::call_bound(const bounds& limits, std::uint64_t answer_bytes) {
  const std::uint64_t rate = 512 * 1024;  // bytes per second
  return milliseconds(2000 * std::uint64_t(limits.idle_seconds) + answer_bytes * 1000 / rate);
}

VELKClient::VELKClient(const std::string& url, const std::string* certificate) : m_url(url) {
  if (certificate) m_certificate = *certificate;
  m_proxy.soap_endpoint_url = m_url.c_str();
  soap_ssl_init();
  struct soap* soap = m_proxy.soap;
  if (!soap) return;
  // Keep-alive reuses one connection for consecutive calls; strings are UTF-8
  // both ways, so logins and passwords pass through byte for byte.
  soap_set_mode(soap, SOAP_IO_KEEPALIVE | SOAP_C_UTFSTRING);
  soap->user = this;  // where the server check leaves its reason
  soap->fsslauth = ssl_auth_init_cert;
  m_open = soap->fopen;
  m_send = soap->fsend;
  m_recv = soap->frecv;
  soap->fopen = open_bounded;
  soap->fsend = send_bounded;
  soap->frecv = recv_bounded;
  // The server's certificate is checked during the handshake (server_verified):
  // the engine's own name check would skip IP address URLs' SANs, so it is left
  // out; the engine still refuses a connection whose verify result is not good.
  // The key slot carries the PEM text itself; only ssl_auth_init_cert reads it.
  // A failure leaves no context behind, so every call over TLS reports it.
  soap_ssl_client_context(soap, SOAP_SSL_REQUIRE_SERVER_AUTHENTICATION | SOAP_SSL_SKIP_HOST_CHECK,
                          m_certificate.empty() ? nullptr : m_certificate.c_str(), nullptr, nullptr,
                          nullptr, nullptr);
}

void VELKClient::free_ssl_data(BIO* bio, X509* cert, EVP_PKEY* key) {
  if (bio) BIO_free(bio);
  if (cert) X509_free(cert);
  if (key) EVP_PKEY_free(key);
}

int VELKClient::server_verified(int ok, X509_STORE_CTX* store) {
  SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  struct soap* soap = ssl ? static_cast<struct soap*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)))
                          : nullptr;
  if (!soap) return 0;
  // The chain is good: the certificate must also name the host the URL names,
  // as an IP address SAN for an address and as a DNS name otherwise.
  if (ok && X509_STORE_CTX_get_error_depth(store) == 0) {
    X509* cert = X509_STORE_CTX_get_current_cert(store);
    int named = X509_check_ip_asc(cert, soap->host, 0);
    const bool address = named != -2;
    if (!address) named = X509_check_host(cert, soap->host, 0, 0, nullptr);
    if (named != 1) {
      X509_STORE_CTX_set_error(store, address ? X509_V_ERR_IP_ADDRESS_MISMATCH
                                              : X509_V_ERR_HOSTNAME_MISMATCH);
      ok = 0;
    }
  }
  if (!ok) {
    VELKClient* client = static_cast<VELKClient*>(soap->user);
    if (client && client->m_tls_failure.empty())
      client->m_tls_failure = std::string("certificate verify failed: ") +
                              X509_verify_cert_error_string(X509_STORE_CTX_get_error(store));
  }
  return ok;
}

int VELKClient::ssl_auth_init_cert(struct soap* soap) {
  auto fail = [soap](const char* reason) {
    // No half-made context may stay: the engine would connect with it, without
    // the client certificate or the server check.
    SSL_CTX_free(soap->ctx);
    soap->ctx = nullptr;
    return soap_set_receiver_error(soap, "SSL error", reason, SOAP_SSL_ERROR);
  };
  soap->ctx = SSL_CTX_new(TLS_client_method());
  if (!soap->ctx) return fail("Can't setup context");
  if (!SSL_CTX_set_default_verify_paths(soap->ctx))
    return fail("Can't read default CA file and/or directory");

  if (soap->keyfile) {
    // Each block is searched for from the start, so key and certificate may stand in either order.
    BIO* bio = BIO_new_mem_buf(soap->keyfile, -1);
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    if (bio) {
      // An empty passphrase rather than no callback: OpenSSL would otherwise prompt on the terminal.
      key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, const_cast<char*>(""));
      BIO_reset(bio);
      cert = PEM_read_bio_X509(bio, nullptr, nullptr, const_cast<char*>(""));
    }
    if (!bio || !cert || !key) {
      free_ssl_data(bio, cert, key);
      return fail("Can't read certificate data");
    }
    if (SSL_CTX_use_certificate(soap->ctx, cert) != 1) {
      free_ssl_data(bio, cert, key);
      return fail("Can't use certificate data");
    }
    if (SSL_CTX_use_PrivateKey(soap->ctx, key) != 1) {
      free_ssl_data(bio, cert, key);
      return fail("Can't use key data");
    }
    free_ssl_data(bio, cert, key);
  }

  SSL_CTX_set_options(soap->ctx, SSL_OP_ALL | SSL_OP_NO_SSLv2);
  // The server must prove itself before anything is sent: the handshake stops
  // at a certificate that does not verify against the trusted authorities or
  // does not name the host.
  SSL_CTX_set_app_data(soap->ctx, soap);
  SSL_CTX_set_verify(soap->ctx, SSL_VERIFY_PEER, server_verified);
  SSL_CTX_set_verify_depth(soap->ctx, 9);
  return SOAP_OK;
}

bool VELKClient::begin_call(std::uint64_t answer_bytes) {
  struct soap* soap = m_proxy.soap;
  if (!soap) return false;
  // What the last call deserialised has been copied out by now; freeing it
  // here rather than after the call keeps that call's fault readable.
  m_tls_failure.clear();
  m_bound_failure.clear();
  soap_destroy(soap);
  soap_end(soap);
  const milliseconds whole = call_bound(m_bounds, answer_bytes);
  m_deadline = clock_type::now() + whole;
  m_answer_limit = answer_bytes;
  m_received = 0;
  // The engine's own limits stand behind the transport's, a little wider so
  // that the transport names the bound first. Its whole-message limit also
  // ends a TLS record that arrives a byte at a time, which the engine waits
  // for within one read (so such a call ends up to two seconds late).
  soap->recv_maxlength = answer_bytes + 1;
  soap->transfer_timeout = static_cast<int>((whole.count() + 999) / 1000) + 1;
  return true;
}

milliseconds VELKClient::time_left() const {
  return std::chrono::duration_cast<milliseconds>(m_deadline - clock_type::now());
}

int VELKClient::engine_wait(milliseconds step) const {
  // Negative values are microseconds to the engine; never zero, which means no limit.
  const milliseconds wait = std::max(milliseconds(1), std::min(step, time_left()));
  return -static_cast<int>(wait.count() * 1000);
}

void VELKClient::abandon(struct soap* soap, const std::string& why) {
  if (m_bound_failure.empty()) m_bound_failure = "Call to " + m_url + " abandoned: " + why;
  // The connection is in an unknown state: never reuse it.
  soap->keep_alive = 0;
}

bool VELKClient::out_of_time(struct soap* soap) {
  if (time_left() > milliseconds(0)) return false;
  abandon(soap, "it took longer than " + seconds_text(call_bound(m_bounds, m_answer_limit)));
  return true;
}

SOAP_SOCKET VELKClient::open_bounded(struct soap* soap, const char* endpoint, const char* host,
                                     int port) {
  VELKClient* client = owner(soap);
  if (client->out_of_time(soap)) {
    soap->error = SOAP_TCP_ERROR;
    return SOAP_INVALID_SOCKET;
  }
  // The TLS handshake waits as the connection does, for the connect bound
  // alone: the idle bound starts once the connection stands.
  const milliseconds connect(1000 * client->m_bounds.connect_seconds);
  soap->connect_timeout = soap->recv_timeout = soap->send_timeout = client->engine_wait(connect);
  const clock_type::time_point start = clock_type::now();
  const SOAP_SOCKET socket = client->m_open(soap, endpoint, host, port);
  if (!soap_valid_socket(socket) && !client->out_of_time(soap) &&
      clock_type::now() - start >= connect)
    client->abandon(soap, "no connection within " + seconds_text(connect));
  return socket;
}

int VELKClient::send_bounded(struct soap* soap, const char* data, size_t length) {
  VELKClient* client = owner(soap);
  if (client->out_of_time(soap)) return SOAP_EOF;
  const milliseconds idle(1000 * client->m_bounds.idle_seconds);
  soap->send_timeout = client->engine_wait(idle);
  const clock_type::time_point start = clock_type::now();
  const int result = client->m_send(soap, data, length);
  if (result != SOAP_OK && !client->out_of_time(soap) && clock_type::now() - start >= idle)
    client->abandon(soap, "nothing could be sent for " + seconds_text(idle));
  return result;
}

size_t VELKClient::recv_bounded(struct soap* soap, char* data, size_t length) {
  VELKClient* client = owner(soap);
  if (client->out_of_time(soap)) return 0;
  const milliseconds idle(1000 * client->m_bounds.idle_seconds);
  soap->recv_timeout = client->engine_wait(idle);
  const clock_type::time_point start = clock_type::now();
  const size_t received = client->m_recv(soap, data, length);
  if (received == 0) {
    if (!client->out_of_time(soap) && clock_type::now() - start >= idle)
      client->abandon(soap, "nothing received for " + seconds_text(idle));
    return 0;
  }
  client->m_received += received;
  if (client->m_received > client->m_answer_limit) {
    client->abandon(soap, "its answer is longer than " + std::to_string(client->m_answer_limit) +
                              " bytes");
    return 0;
  }
  return received;
}

bool VELKClient::getUserId(const std::string& login, std::string& userId) {
  velk__getUserIdResponse response;
  if (!begin_call() || m_proxy.velk__getUserId(login, response) != SOAP_OK) return false;
  userId = response.velk__userId;
  return true;
}

bool VELKClient::getUserPassword(const std::string& userId, std::string& passwordHash,
                                 std::string& passwordHashType) {
  velk__getUserPasswordResponse response;
  if (!begin_call() || m_proxy.velk__getUserPassword(userId, response) != SOAP_OK) return false;
  passwordHash = response.velk__passwordHash;
  passwordHashType = response.velk__passwordHashType;
  return true;
}

bool VELKClient::getUserInfo(const std::string& userId, UserInfo& info) {
  velk__getUserResponse response;
  if (!begin_call() || m_proxy.velk__getUser(userId, response) != SOAP_OK) return false;
  info.login = response.velk__login;
  info.applicationId = response.velk__applicationId;
  return true;
}

bool VELKClient::addUser(const std::string& login, const std::string& password,
                         const std::string* hashType, const std::string* userId,
                         std::string& newUserId) {
  // The generated call takes non-const pointers but only reads them.
  std::string hash_type_copy = hashType ? *hashType : std::string();
  std::string user_id_copy = userId ? *userId : std::string();
  velk__createUserResponse response;
  if (!begin_call() ||
      m_proxy.velk__createUser(login, password, hashType ? &hash_type_copy : nullptr,
                               userId ? &user_id_copy : nullptr, response) != SOAP_OK)
    return false;
  newUserId = response.velk__userId;
  return true;
}

bool VELKClient::addUser(const std::string& login, const std::string& password,
                         std::string& newUserId) {
  return addUser(login, password, nullptr, nullptr, newUserId);
}

bool VELKClient::changeLogin(const std::string& oldLogin, const std::string& newLogin) {
  std::string userId;
  if (!getUserId(oldLogin, userId)) return false;
  velk__changeLoginResponse response;
  return begin_call() && m_proxy.velk__changeLogin(userId, newLogin, response) == SOAP_OK;
}

bool VELKClient::changePassword(const std::string& login, const std::string& newPassword) {
  std::string userId;
  if (!getUserId(login, userId)) return false;
  velk__changePasswordResponse response;
  return begin_call() &&
         m_proxy.velk__changePassword(userId, nullptr, newPassword, nullptr, response) == SOAP_OK;
}

bool VELKClient::deleteUsers(const std::vector<std::string>& logins) {
  std::vector<std::string> ids;
  ids.reserve(logins.size());
  for (const std::string& login : logins) {
    std::string id;
    if (!getUserId(login, id)) return false;
    ids.push_back(id);
  }
  for (const std::string& id : ids) {
    velk__deleteUserResponse response;
    if (!begin_call() || m_proxy.velk__deleteUser(id, response) != SOAP_OK) return false;
  }
  return true;
}

bool VELKClient::getUsers(const std::vector<std::string>& logins, std::vector<UserInfo>& users) {
  if (!logins.empty()) {
    for (const std::string& login : logins) {
      UserInfo info;
      if (!getUserId(login, info.userId)) return false;
      info.login = login;
      users.push_back(info);
    }
    return true;
  }
  velk__listUsersResponse response;
  if (!begin_call(m_bounds.list_answer_bytes) || m_proxy.velk__listUsers(response) != SOAP_OK)
    return false;
  for (const velk__userId_login& item : response.velk__usersList.velk__userIdLogin) {
    UserInfo info;
    info.login = item.velk__login;
    info.userId = item.velk__userId;
    users.push_back(info);
  }
  return true;
}

bool VELKClient::getSettings(velkSettings& settings) {
  velk__getSettingsResponse response;
  if (!begin_call() || m_proxy.velk__getSettings(response) != SOAP_OK) return false;
  settings.relayEndpointUrl = response.velk__relayEndpointUrl;
  settings.usersSessionsTimeout = response.velk__usersSessionsTimeout;
  settings.hashTypes = response.velk__hashType;
  return true;
}

bool VELKClient::unregisterApplication(const std::string& applicationId) {
  velk__unregisterApplicationResponse response;
  return begin_call() && m_proxy.velk__unregisterApplication(applicationId, response) == SOAP_OK;
}

bool VELKClient::getApplication(const std::string& applicationId, std::string& name) {
  velk__getApplicationResponse response;
  if (!begin_call() || m_proxy.velk__getApplication(applicationId, response) != SOAP_OK) return false;
  name = response.velk__name;
  return true;
}

bool VELKClient::proveApplication(const std::string& applicationId) {
  velk__updateApplicationResponse response;
  return begin_call() &&
         m_proxy.velk__updateApplication(applicationId, nullptr, nullptr, nullptr, nullptr, nullptr,
                                         nullptr, nullptr, nullptr, response) == SOAP_OK;
}

bool VELKClient::registerApplication(const std::string& name, const std::string& displayName,
                                     const std::string& version, const std::string& url,
                                     const std::string& restorePasswordUrl,
                                     const std::string& changePasswordUrl) {
  std::string restore = restorePasswordUrl, change = changePasswordUrl, home = url;
  velk__registerApplicationResponse response;
  if (!begin_call() || m_proxy.velk__registerApplication(name, displayName, version, "", &restore,
                                                         &change, &home, response) != SOAP_OK)
    return false;
  m_appId = response.velk__applicationId;
  // The engine keeps the key text it was given; never leave it pointing at a replaced buffer.
  if (m_proxy.soap->keyfile == m_certificate.c_str()) m_proxy.soap->keyfile = nullptr;
  m_certificate = response.velk__certificate;
  return true;
}

bool VELKClient::authenticate(const std::string& login, const std::string& password) {
  std::string login_copy = login, password_copy = password;
  velk__authenticateResponse response;
  return !begin_call() || m_proxy.velk__authenticate(&login_copy, nullptr, &password_copy,
                                                     nullptr, response) != SOAP_OK;
}

struct soap* VELKClient::failed_engine() const {
  struct soap* soap = m_proxy.soap;
  if (!soap || soap->error == SOAP_OK) return nullptr;
  // A call that got no SOAP fault back (a closed connection, an HTTP error
  // status, an empty or non-SOAP answer) has read no envelope, so the engine
  // knows no SOAP version and its fault is empty or half made (an HTTP status
  // as the code "detected"). Have the engine describe its own error in the
  // client's SOAP version; an HTTP error's body stays as the detail.
  if (soap->version == 0 || !soap_fault_string(soap)) {
    const char* body = soap->version == 0 ? soap_fault_detail(soap) : nullptr;
    soap_set_fault(soap);
    const char** detail = soap_faultdetail(soap);
    if (body && detail && !*detail) *detail = body;
  }
  // The handshake's own words ("certificate verify failed") do not say why.
  if (soap->error == SOAP_SSL_ERROR && !m_tls_failure.empty()) {
    if (const char** string = soap_faultstring(soap)) *string = m_tls_failure.c_str();
  }
  // Neither do the engine's words for a connection the client gave up on
  // ("End of file or no input"): the service failed to answer in bounds.
  if (!m_bound_failure.empty()) {
    if (const char** code = soap_faultcode(soap)) *code = "SOAP-ENV:Receiver";
    if (const char** string = soap_faultstring(soap)) *string = m_bound_failure.c_str();
    if (const char** detail = soap_faultdetail(soap)) *detail = nullptr;
  }
  return soap;
}

bool VELKClient::failedInTls() const {
  struct soap* soap = m_proxy.soap;
  return soap && soap->error == SOAP_SSL_ERROR;
}

std::string VELKClient::getErrorCode() const {
  struct soap* soap = failed_engine();
  if (!soap) return "";
  const char** code = soap_faultcode(soap);
  return code ? text(*code) : "";
}

std::string VELKClient::getErrorSubCode() const {
  struct soap* soap = failed_engine();
  return soap ? text(soap_fault_subcode(soap)) : "";
}

std::string VELKClient::getErrorMessage() const {
  if (!m_proxy.soap) return "(SOAP-ENV:Receiver) No SOAP engine";
  struct soap* soap = failed_engine();
  if (!soap) return "";
  return escape_control_bytes("(" + getErrorCode() + ") " + text(soap_fault_string(soap)));
}

std::string VELKClient::getDetailedErrorMessage() const {
  if (!m_proxy.soap) return "SOAP fault SOAP-ENV:Receiver: No SOAP engine";
  struct soap* soap = failed_engine();
  if (!soap) return "";
  std::string message = "SOAP fault " + getErrorCode() + ": " + text(soap_fault_string(soap));
  std::string detail = text(soap_fault_detail(soap));
  if (!detail.empty()) message += " (" + detail + ")";
  return escape_control_bytes(message);
}
