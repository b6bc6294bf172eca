// Commands on user accounts: every user, whatever application owns it.

#include "admin/admin.h"
#include "base/users.h"
#include "sqlite3x/sqlite3x.hpp"

using sqlite3x::sqlite3_command;
using sqlite3x::sqlite3_reader;

namespace {

// One user record block; the password hash is never shown.
std::string user_block(sqlite3_reader& reader) {
  // The labels follow the three columns id, login, owner_id that list_users and user_info both
  // select; a change to either query must keep that order.
  return form_block(reader, {"User-Id", "Login", "Application-Id"});
}

}  // namespace

// Without an object id all users are listed. With one, an unknown application throws app_not_found
// rather than giving an empty list.
std::string list_users(admin_context& actx) {
  const std::string& app_id = actx.options.object_id;
  log_v(actx.options, "Acquiring list of users...");
  const char* sql = "SELECT id, login, owner_id FROM users";
  if (!app_id.empty()) {
    log_v(actx.options, "Checking Application existance...");
    if (!count_matches(actx, "SELECT COUNT(*) from applications where id = ?", app_id))
      throw app_not_found();
    log_v(actx.options, "done");
    sql = "SELECT id, login, owner_id FROM users where owner_id = ?";
  }

  sqlite3_command cmd(actx.ctx.connection, sql);
  // Binds the owner id only when the filtered query, which has the placeholder, was chosen.
  if (!app_id.empty()) cmd.bind(1, app_id);
  sqlite3_reader reader = cmd.executereader();
  std::string result;
  while (reader.read()) result += user_block(reader);
  log_v(actx.options, "List of users has been prepared");
  return result;
}

std::string user_info(admin_context& actx) {
  const std::string& id = actx.options.object_id;
  if (id.empty()) throw lack_of_params();
  log_v(actx.options, boost::format("Preparing user info for: %1%") % id);
  sqlite3_command cmd(actx.ctx.connection, "SELECT id, login, owner_id from users where id = ?");
  cmd.bind(1, id);
  sqlite3_reader reader = cmd.executereader();
  // An unknown id throws uid_not_found, which main reports as the identity operations' unknown
  // user.
  if (!reader.read()) throw uid_not_found();
  std::string result = user_block(reader);
  log_v(actx.options, "User info has been prepared");
  return result;
}

std::string unregister_user(admin_context& actx) {
  const std::string& id = actx.options.object_id;
  if (id.empty()) throw lack_of_params();
  log_v(actx.options, boost::format("Unregistering user: %1%") % id);
  log_v(actx.options, "Checking user existance...");
  // Existence is checked here so that remove_user is reached only for a known id, and an unknown
  // one yields the unknown-user report instead.
  if (!count_matches(actx, "SELECT COUNT(*) from users WHERE id = ?", id)) throw uid_not_found();
  log_v(actx.options, "done");
  remove_user(actx.ctx, id);
  log_v(actx.options, "User has been unregistered");
  return std::string();
}
