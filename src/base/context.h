#ifndef VELK_BASE_CONTEXT_H
#define VELK_BASE_CONTEXT_H

// What one request (one SOAP call, one relay request, one olmarde run) needs to
// run identity operations.

#include <cstdint>
#include <ctime>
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

// Where the identity operations read the current time (seconds since the
// epoch): whatever judges an expiry or writes a time asks the context's clock,
// never the system directly, so that a test can say what time it is.
class time_source {
 public:
  virtual ~time_source() = default;
  virtual int64_t now() const = 0;
};

// The system's wall clock, the one every program runs on. Safe to share
// between threads; lives as long as the process.
inline const time_source& system_time() {
  class wall_clock final : public time_source {
   public:
    int64_t now() const override { return static_cast<int64_t>(std::time(nullptr)); }
  };
  static const wall_clock clock;
  return clock;
}

// Per-request context. Owns its four texts; the connection, the storage, the
// two body texts and the clock belong to the caller and must outlive it.
class context {
 public:
  context(sqlite3x::sqlite3_connection& connection, session_storage& storage,
          const std::string& ca_certificate, const std::string& domain_name,
          std::string& request_body, std::string& response_body, const std::string& port,
          const time_source& clock = system_time())
      : ca_certificate(ca_certificate),
        connection(connection),
        storage(storage),
        domain_name(domain_name),
        port(port),
        request_body(request_body),
        response_body(response_body),
        clock(clock) {}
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
  const time_source& clock;
};

#endif
