/*
 * Defines an exception hierarchy rooted at error, a std::runtime_error, and raise_sqlite_error,
 * which maps the connection's current SQLite error code to one of these types: constraint failures
 * become constraint_error, misuse becomes programming_error, and everything else becomes
 * database_error carrying the extended code.
 */
#include <sqlite3.h>

#include "sqlite3x/sqlite3x.hpp"

namespace sqlite3x {

error::error(const char* message) : std::runtime_error(message) {}
error::error(const std::string& message) : std::runtime_error(message) {}
error::~error() {}

database_error::database_error(const char* message) : error(message) {}
database_error::database_error(const std::string& message) : error(message) {}
database_error::database_error(const std::string& message, int code) : error(message), code_(code) {}

// Extended codes keep the primary code in their low 8 bits, so SQLITE_CONSTRAINT_UNIQUE (19 | 8 <<
// 8 = 2067) masks to 19.
bool database_error::is_constraint_violation() const { return (code_ & 0xff) == SQLITE_CONSTRAINT; }

constraint_error::constraint_error(const char* message) : error(message) {}
constraint_error::constraint_error(const std::string& message) : error(message) {}

programming_error::programming_error(const char* message) : error(message) {}
programming_error::programming_error(const std::string& message) : error(message) {}

void raise_sqlite_error(const sqlite3_connection& connection) {
  switch (sqlite3_errcode(connection.db)) {
    case SQLITE_OK:
      // Calling this with no error pending is a misuse by the caller, not a database failure.
      throw programming_error("unexpected raise_sqlite_error() call without presence of error");
    case SQLITE_CONSTRAINT:
      throw constraint_error(sqlite3_errmsg(connection.db));
    case SQLITE_MISUSE:
      throw programming_error(sqlite3_errmsg(connection.db));
    default:
      throw database_error(sqlite3_errmsg(connection.db), sqlite3_extended_errcode(connection.db));
  }
}

}  // namespace sqlite3x
