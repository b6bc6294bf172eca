#ifndef VELK_BASE_REQUEST_SCOPE_H
#define VELK_BASE_REQUEST_SCOPE_H

// The objects one request (one SOAP call, one relay request, one olmarde run)
// runs identity operations on, opened and released together.

#include <memory>
#include <string>

#include "base/context.h"
#include "base/database.h"

// Opens a fresh connection to the database (open_database, into `kept`'s cache
// when it keeps that path) and builds the request's `context` on it. The
// request and response texts are the caller's, which must outlive the scope, or
// the scope's own empty ones. The storage and `kept` belong to the caller too.
// On destruction the context goes first, then the connection, so that the
// database is closed by the time the scope is left, whatever the outcome.
// Construction throws what open_database throws.
class request_scope {
 public:
  request_scope(const std::string& database_file, session_storage& storage,
                const std::string& ca_certificate, const std::string& domain_name,
                std::string& request_body, std::string& response_body, const std::string& port,
                kept_database* kept = nullptr, const time_source& clock = system_time());
  // The same with empty request and response texts of the scope's own.
  request_scope(const std::string& database_file, session_storage& storage,
                const std::string& ca_certificate, const std::string& domain_name,
                const std::string& port, kept_database* kept = nullptr,
                const time_source& clock = system_time());
  request_scope(const request_scope&) = delete;
  request_scope& operator=(const request_scope&) = delete;

  context& ctx() { return context_; }
  sqlite3x::sqlite3_connection& connection() { return *connection_; }

 private:
  // Declared in the order of construction; destroyed in reverse.
  std::string own_request_body_;
  std::string own_response_body_;
  std::unique_ptr<sqlite3x::sqlite3_connection> connection_;
  context context_;
};

#endif
