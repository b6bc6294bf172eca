#ifndef VELK_BASE_CONTEXT_H
#define VELK_BASE_CONTEXT_H

// What one request (one SOAP call, one relay request, one olmarde run) needs to
// run identity operations.

#include <cstdint>
#include <string>

namespace sqlite3x {
class sqlite3_connection;
}

// Process-wide session settings: every new session gets this lifetime (seconds).
class session_storage {
 public:
  explicit session_storage(int32_t timeout) : users_sessions_timeout(timeout) {}
  int32_t users_sessions_timeout;
};

// Per-request context. Owns its four texts; the connection, the storage and the
// two body texts belong to the caller and must outlive it.
class context {
 public:
  context(sqlite3x::sqlite3_connection& connection, session_storage& storage,
          const std::string& ca_certificate, const std::string& domain_name,
          std::string& request_body, std::string& response_body, const std::string& port)
      : ca_certificate(ca_certificate),
        connection(connection),
        storage(storage),
        domain_name(domain_name),
        port(port),
        request_body(request_body),
        response_body(response_body) {}
  context(const context&) = delete;
  context& operator=(const context&) = delete;

  std::string app_id;  // "" for an anonymous caller
  std::string ca_certificate;
  sqlite3x::sqlite3_connection& connection;
  session_storage& storage;
  std::string domain_name;
  std::string port;
  std::string& request_body;
  std::string& response_body;
};

#endif
