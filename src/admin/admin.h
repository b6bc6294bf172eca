#ifndef VELK_ADMIN_ADMIN_H
#define VELK_ADMIN_ADMIN_H

// What olmarde's commands share: the run's context, the tool's own exceptions,
// the verbose trace and the output line format.

#include <initializer_list>
#include <string>

#include <boost/format.hpp>

#include "admin/admin_options.h"
#include "base/context.h"

namespace sqlite3x {
class sqlite3_reader;
}

// What every command receives; owns nothing (main keeps both objects alive).
class admin_context {
 public:
  admin_context(admin_options& options, context& ctx) : options(options), ctx(ctx) {}

  admin_options& options;
  context& ctx;
};

// The tool's own failures, thrown by the commands and reported by main.
// Not derived from std::exception, so that main's catch table can tell them apart.
// The two identity outcomes olmarde words itself (an unknown user, a wrong
// password) are translated into these; main takes their words from the
// outcome table (base/outcomes.h).
class admin_exception {
 public:
  virtual ~admin_exception() {}
};

#define VELK_ADMIN_EXCEPTION(name)      \
  class name : public admin_exception { \
   public:                              \
    name() {}                           \
    ~name() override {}                 \
  }

VELK_ADMIN_EXCEPTION(app_not_found);          // the object id names no application
VELK_ADMIN_EXCEPTION(uid_not_found);          // the object id names no user
VELK_ADMIN_EXCEPTION(sid_not_found);          // the object id names no session
VELK_ADMIN_EXCEPTION(transfer_to_not_found);  // --transfer-users-to names no application
VELK_ADMIN_EXCEPTION(lack_of_params);         // a required argument is missing
VELK_ADMIN_EXCEPTION(passwd_incorrect);       // --password does not match
VELK_ADMIN_EXCEPTION(url_incorrect);          // --base-url is malformed or has no host

#undef VELK_ADMIN_EXCEPTION

// Writes the text and a newline to standard error when --verbose was given.
void log_v(admin_options& options, const std::string& text);
void log_v(admin_options& options, const boost::format& message);

// True when the path opens for reading (a directory counts too).
bool isFileExists(const std::string& path);

// One output line: key + ": " + value + "\n", the value's control bytes escaped
// as the log escapes them (escape_control_bytes); other values are written unchanged.
std::string form_line(std::string key, std::string value);

// The record block of the reader's current row: one line per key, the key at
// position i taking column i as text (NULL as ""), then an empty line.
std::string form_block(sqlite3x::sqlite3_reader& reader, std::initializer_list<const char*> keys);

// Runs a "SELECT COUNT(*) ... = ?" statement with `id` bound as text; true when
// the count is not 0. Ids are compared as typed, without a check of their form.
bool count_matches(admin_context& actx, const char* count_sql, const std::string& id);

// The commands: each returns the whole text to print and reports failures by throwing.
std::string list_applications(admin_context& actx);
std::string application_info(admin_context& actx);
std::string unregister_application(admin_context& actx);
std::string reissue_cert(admin_context& actx);
std::string list_users(admin_context& actx);
std::string user_info(admin_context& actx);
std::string unregister_user(admin_context& actx);
std::string list_sessions(admin_context& actx);
std::string destroy_session(admin_context& actx);
std::string authenticate_user(admin_context& actx);
std::string get_settings(admin_context& actx);

#endif
