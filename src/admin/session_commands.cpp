// Commands on user sessions, and the settings the service reports.

#include <boost/optional.hpp>

#include "admin/admin.h"
#include "base/exceptions.h"
#include "base/password.h"
#include "base/session_id.h"
#include "sqlite3x/sqlite3x.hpp"
#include "utils.h"

using sqlite3x::sqlite3_command;
using sqlite3x::sqlite3_reader;

// Without an object id every session is listed. With one, the user must exist, so an unknown id
// throws uid_not_found instead of printing nothing, while a known user with no sessions gives an
// empty string.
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
  // Only the filtered query has a placeholder to bind.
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
  // The id is looked up in users_sessions first, and in users_domain_sessions only when it is
  // absent there; a match in either table is enough.
  if (!count_matches(actx, "SELECT COUNT(*) from users_sessions WHERE id = ?", id) &&
      !count_matches(actx, "SELECT COUNT(*) from users_domain_sessions WHERE id = ?", id))
    throw sid_not_found();
  log_v(actx.options, "done");
  // A domain session id ends the whole user session, for every origin.
  close_session(actx.ctx, id);
  log_v(actx.options, "Session has been unregistered");
  return std::string();
}

// The user is looked up before the option check below, so an unknown user is reported even when
// neither --password nor --base-url is given.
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

  const boost::optional<std::string> password =
      options.password.empty() ? boost::optional<std::string>() : boost::optional<std::string>(options.password);
  try {
    // With a password and no base URL only the check matters: success prints nothing, and a wrong
    // password ends as passwd_incorrect.
    if (options.base_url.empty()) {
      authenticate(actx.ctx, boost::none, user_id, password);
      return std::string();
    }
    // A base URL the operator mistyped leaves no half-made login behind.
    const base_url_session session =
        authenticate_for_base_url(actx.ctx, boost::none, user_id, password, options.base_url, "Incorrect URL");
    // The domain session id is printed as Session-Id and the session id as One-Time-Token, one
    // line each.
    return form_line("Session-Id", session.domain_session_id) + form_line("One-Time-Token", session.session_id);
  } catch (const no_such_user&) {
    throw uid_not_found();
  } catch (const invalid_credentials&) {
    throw passwd_incorrect();
  } catch (const unusable_base_url&) {
    throw url_incorrect();
  } catch (const invalid_parameter&) {
    // Only the base URL can be refused so: the user is named by its id alone.
    throw url_incorrect();
  }
}

// Gives three lines: the session timeout the storage was built with from the configuration's user
// timeout, the relay URL, and the hash type names. For types a and b the last line's value is "a;
// b"; with no types the value is empty.
std::string get_settings(admin_context& actx) {
  log_v(actx.options, "Preparing settings information...");
  std::string result =
      form_line("Session-Timeout", std::to_string(actx.ctx.storage.users_sessions_timeout));
  result += form_line("Relay-Endpoint-Url", get_relay_url(actx.ctx));
  log_v(actx.options, "Acquiring list of supported hash types...");
  std::string names;
  const char* separator = "";
  // separator is empty for the first name, so no leading "; " appears.
  for (const std::string& name : list_hashtypes()) {
    names += separator + name;
    separator = "; ";
  }
  result += form_line("Password-Hash-Types", names);
  log_v(actx.options, "done");
  log_v(actx.options, "Settings information has been prepared...");
  return result;
}
