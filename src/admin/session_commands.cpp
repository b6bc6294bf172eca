// Commands on user sessions, and the settings the service reports.

#include <stdexcept>

#include <boost/optional.hpp>

#include "admin/admin.h"
#include "base/exceptions.h"
#include "base/password.h"
#include "base/session_id.h"
#include "sqlite3x/sqlite3x.hpp"
#include "url.h"
#include "utils.h"

using sqlite3x::sqlite3_command;
using sqlite3x::sqlite3_reader;

std::string list_sessions(admin_context& actx) {
  const std::string& user_id = actx.options.object_id;
  log_v(actx.options, "Acquiring list of sessions...");
  const char* sql = "SELECT id, user_id, last_access, expiration_period FROM users_sessions";
  if (!user_id.empty()) {
    log_v(actx.options, "Checking User existance...");
    if (!count_matches(actx, "SELECT COUNT(*) FROM users WHERE id = ?", user_id))
      throw uid_not_found();
    log_v(actx.options, "done");
    sql = "SELECT id, user_id, last_access, expiration_period FROM                users_sessions "
          "WHERE user_id = ?";
  }

  sqlite3_command cmd(actx.ctx.connection, sql);
  if (!user_id.empty()) cmd.bind(1, user_id);
  sqlite3_reader reader = cmd.executereader();
  std::string result;
  // Expired sessions are listed too: they are purged only when a session is opened.
  while (reader.read())
    result += form_block(reader, {"Session-Id", "User-Id", "Last-Access", "Expiration-Period"});
  log_v(actx.options, "List of sessions has been prepared");
  return result;
}

std::string destroy_session(admin_context& actx) {
  const std::string& id = actx.options.object_id;
  if (id.empty()) throw lack_of_params();
  log_v(actx.options, boost::format("Destroying session: %1%") % id);
  log_v(actx.options, "Checking session existance...");
  if (!count_matches(actx, "SELECT COUNT(*) from users_sessions WHERE id = ?", id) &&
      !count_matches(actx, "SELECT COUNT(*) from users_domain_sessions WHERE id = ?", id))
    throw sid_not_found();
  log_v(actx.options, "done");
  // A domain session id ends the whole user session, for every origin.
  close_session(actx.ctx, id);
  log_v(actx.options, "Session has been unregistered");
  return std::string();
}

std::string authenticate_user(admin_context& actx) {
  const admin_options& options = actx.options;
  const std::string& user_id = options.object_id;
  if (user_id.empty()) throw lack_of_params();
  log_v(actx.options, "Checking User existance...");
  {
    sqlite3_command cmd(actx.ctx.connection, "SELECT owner_id FROM users WHERE id = ?");
    cmd.bind(1, user_id);
    sqlite3_reader reader = cmd.executereader();
    if (!reader.read()) throw uid_not_found();
    // Acting as the user's own application lets the session open without a password.
    actx.ctx.app_id = reader.getstring(0);
  }
  log_v(actx.options, "done");
  if (options.password.empty() && options.base_url.empty()) throw lack_of_params();

  std::string session_id;
  try {
    session_id = authenticate(actx.ctx, boost::none, user_id,
                              options.password.empty() ? boost::optional<std::string>()
                                                       : boost::optional<std::string>(options.password));
  } catch (const no_such_user&) {
    throw uid_not_found();
  } catch (const invalid_credentials&) {
    throw passwd_incorrect();
  }
  if (options.base_url.empty()) return std::string();

  std::string origin;
  try {
    origin = origin_of(options.base_url, "Incorrect URL");
  } catch (const std::runtime_error&) {
    // No half-made login is left behind for a URL the operator mistyped.
    close_session(actx.ctx, session_id);
    throw url_incorrect();
  }
  const std::string domain_session_id =
      get_or_create_domain_session_id(actx.ctx, session_id, origin);
  return form_line("Session-Id", domain_session_id) + form_line("One-Time-Token", session_id);
}

std::string get_settings(admin_context& actx) {
  log_v(actx.options, "Preparing settings information...");
  std::string result =
      form_line("Session-Timeout", std::to_string(actx.ctx.storage.users_sessions_timeout));
  result += form_line("Relay-Endpoint-Url", get_relay_url(actx.ctx));
  log_v(actx.options, "Acquiring list of supported hash types...");
  std::string names;
  const char* separator = "";
  for (const std::string& name : list_hashtypes()) {
    names += separator + name;
    separator = "; ";
  }
  result += form_line("Password-Hash-Types", names);
  log_v(actx.options, "done");
  log_v(actx.options, "Settings information has been prepared...");
  return result;
}
