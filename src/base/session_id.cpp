#include "base/session_id.h"

#include <cstdint>
#include <stdexcept>

#include <openssl/rand.h>

#include "base/exceptions.h"
#include "base/password.h"
#include "base/stored_text.h"
#include "base/users.h"
#include "hex.h"
#include "log.h"
#include "sqlite3x/sqlite3x.hpp"
#include "url.h"

using sqlite3x::sqlite3_command;
using sqlite3x::sqlite3_reader;

namespace {

// Domain session ids carry the origin's "scheme://", plain session ids never a colon.
bool is_domain_session_id(const std::string& id) { return id.find(':') != std::string::npos; }

std::string resolve_local_session_id(context& ctx, const std::string& domain_session_id) {
  sqlite3_command cmd(ctx.connection, "SELECT session_id FROM users_domain_sessions WHERE id = ?");
  cmd.bind(1, domain_session_id);
  sqlite3_reader reader = cmd.executereader();
  if (!reader.read()) throw no_such_session();
  return reader.getstring(0);
}

// The session's last access, or none when its row is gone. A session verified
// again within the same second already slides from now: writing the same value
// would only take the database's write lock.
boost::optional<int64_t> last_access_of(context& ctx, const std::string& session_id) {
  sqlite3_command cmd(ctx.connection, "SELECT last_access FROM users_sessions WHERE id = ?");
  cmd.bind(1, session_id);
  sqlite3_reader reader = cmd.executereader();
  if (!reader.read()) return boost::none;
  return reader.getint64(0);
}

// Checks the password against the stored hash; throws invalid_credentials.
void check_password(context& ctx, const std::string& user_id, const std::string& password) {
  sqlite3_command cmd(ctx.connection, "SELECT password, password_hash_type FROM users WHERE id = ?");
  cmd.bind(1, user_id);
  sqlite3_reader reader = cmd.executereader();
  if (!reader.read()) throw invalid_credentials();
  hashed_password_t stored(reader.getstring(0), reader.getstring(1));
  reader.close();
  if (!stored.match(password)) throw invalid_credentials();
}

}  // namespace

std::string generate_session_id() {
  unsigned char bytes[session_id_length];
  if (RAND_bytes(bytes, sizeof bytes) != 1)
    throw std::runtime_error("Unable to generate a session id: the random generator failed");
  return tohex(bytes, sizeof bytes);
}

void cleanup_expired_sessions(context& ctx) {
  log(LEVEL_DEBUG, "Purging out expired users sessions");
  const long long now = ctx.clock.now();
  // A delete takes the database's write lock even when it removes nothing, and
  // most logins find nothing expired: a read through the expiry index decides.
  {
    sqlite3_command probe(ctx.connection,
                          "SELECT 1 FROM users_sessions WHERE ? > last_access + expiration_period LIMIT 1");
    probe.bind(1, now);
    sqlite3_reader reader = probe.executereader();
    if (!reader.read()) return;
  }
  sqlite3_command cmd(ctx.connection,
                      "DELETE FROM users_sessions WHERE ? > last_access + expiration_period");
  cmd.bind(1, now);
  cmd.executenonquery();
}

namespace {

// The first half of authenticate: the checks, in their order. Returns the id of
// the user a session may be opened for; opens nothing.
std::string authenticated_user(context& ctx, const boost::optional<std::string>& login,
                               const boost::optional<std::string>& user_id,
                               const boost::optional<std::string>& password) {
  log(LEVEL_DEBUG, "Authenticating user. Credentials below: ");
  if (login && log_enabled(LEVEL_DEBUG)) log(LEVEL_DEBUG, boost::format("\tLogin: %1%") % *login);
  if (user_id && log_enabled(LEVEL_DEBUG)) log(LEVEL_DEBUG, boost::format("\tUserID: %1%") % *user_id);
  // The password itself never goes to the log.
  if (password && log_enabled(LEVEL_DEBUG)) log(LEVEL_DEBUG, boost::format("\tPassword: %1%") % "***");

  if (!login && !user_id) {
    log(LEVEL_ERROR, "Login and userId are empty!");
    throw invalid_parameter();
  }
  if (login && user_id) {
    log(LEVEL_ERROR, "Both login and userId are specified!");
    throw invalid_parameter();
  }

  const std::string uid = user_id ? *user_id : get_user_id_by_login(ctx, login);
  if (uid.empty()) {
    if (log_enabled(LEVEL_DEBUG))
      log(LEVEL_DEBUG, boost::format("Can't find user ID by login (%1%)'") % login.value_or(""));
    if (password) throw invalid_credentials();
    throw no_such_user();
  }

  // Without a password only the owning application may open a session.
  if (password)
    check_password(ctx, uid, *password);
  else
    check_user_owner(ctx, uid);
  return uid;
}

// The second half: a new session for `uid`, then the purge.
std::string open_session(context& ctx, const std::string& uid) {
  const std::string session_id = generate_session_id();
  {
    sqlite3_command cmd(ctx.connection, "INSERT INTO users_sessions VALUES (?, ?, ?, ?)");
    cmd.bind(1, session_id);
    cmd.bind(2, uid);
    cmd.bind(3, static_cast<long long>(ctx.clock.now()));
    cmd.bind(4, static_cast<long long>(ctx.storage.users_sessions_timeout));
    cmd.executenonquery();
  }
  cleanup_expired_sessions(ctx);

  if (log_enabled(LEVEL_DEBUG))
    log(LEVEL_DEBUG, boost::format("Authenticated successfully. Returning session ID %1%") % session_id);
  return session_id;
}

// The origin of a base URL, checked as get_or_create_domain_session_id will
// store it. The whole URL is bounded like any URL a caller gives, and its host
// and port as the relay bounds those it binds.
std::string checked_origin(const std::string& base_url, const char* no_host_message) {
  check_text_length(base_url, max_url_length);
  std::string origin;
  try {
    origin = origin_of(base_url, no_host_message);
  } catch (const std::runtime_error& e) {
    throw unusable_base_url(e.what());
  }
  if (!is_bounded_url(base_url)) throw invalid_parameter();
  // The origin is stored: a caller's base URL may be a megabyte long, and the
  // port that origin_of adds makes it a few bytes longer than its URL.
  check_text_length(origin, max_url_length);
  return origin;
}

// Binds a session to a checked origin: get_or_create_domain_session_id without the check.
std::string bind_origin(context& ctx, const std::string& session_id, const std::string& domain) {
  // Nearly every call repeats a pair bound before (each relay visit of a logged-in
  // browser): a read answers it without taking the database's write lock.
  if (boost::optional<std::string> existing = get_domain_session_id(ctx, session_id, domain))
    return *existing;
  const std::string candidate = domain + generate_session_id();
  bool at_bound = false;
  try {
    // Counting and inserting in one statement runs both under the write lock:
    // two processes binding new origins of one session cannot both take its last place.
    sqlite3_command cmd(ctx.connection,
                        "INSERT INTO users_domain_sessions SELECT ?1, ?2, ?3 WHERE "
                        "(SELECT count(*) FROM users_domain_sessions WHERE session_id = ?2) < ?4");
    cmd.bind(1, candidate);
    cmd.bind(2, session_id);
    cmd.bind(3, domain);
    cmd.bind(4, max_domain_sessions);
    cmd.executenonquery();
    if (ctx.connection.rowcount() == 1) return candidate;
    at_bound = true;
  } catch (const sqlite3x::database_error& e) {
    // Another request bound the pair since the lookup. Any other failure (a
    // database still locked) is not a refusal and is passed on.
    if (!e.is_constraint_violation()) throw;
  }
  // A pair another request bound meanwhile is handed out, even one that took
  // the last place.
  boost::optional<std::string> existing = get_domain_session_id(ctx, session_id, domain);
  if (existing) return *existing;
  if (at_bound)
    throw too_many_domain_sessions(
        (boost::format("the session already holds %1% domain sessions, the most one may; %2% is not stored") %
         max_domain_sessions % domain)
            .str());
  throw no_such_session();
}

}  // namespace

std::string authenticate(context& ctx, const boost::optional<std::string>& login,
                         const boost::optional<std::string>& user_id,
                         const boost::optional<std::string>& password) {
  return open_session(ctx, authenticated_user(ctx, login, user_id, password));
}

base_url_session authenticate_for_base_url(context& ctx, const boost::optional<std::string>& login,
                                           const boost::optional<std::string>& user_id,
                                           const boost::optional<std::string>& password,
                                           const std::string& base_url, const char* no_host_message) {
  const std::string uid = authenticated_user(ctx, login, user_id, password);
  // Before the session exists, so that a refused base URL leaves none behind.
  const std::string origin = checked_origin(base_url, no_host_message);
  base_url_session result;
  result.session_id = open_session(ctx, uid);
  result.domain_session_id = bind_origin(ctx, result.session_id, origin);
  return result;
}

std::string get_user_id_by_login(context& ctx, const boost::optional<std::string>& login) {
  sqlite3_command cmd(ctx.connection, "SELECT id FROM users WHERE login = ?");
  if (login)
    cmd.bind(1, *login);
  else
    cmd.bind(1);
  sqlite3_reader reader = cmd.executereader();
  if (!reader.read()) return std::string();
  return reader.getstring(0);
}

boost::optional<std::string> get_domain_session_id(context& ctx, const std::string& session_id,
                                                   const std::string& domain) {
  sqlite3_command cmd(ctx.connection,
                      "SELECT id FROM users_domain_sessions WHERE session_id=? AND domain=?");
  cmd.bind(1, session_id);
  cmd.bind(2, domain);
  sqlite3_reader reader = cmd.executereader();
  if (!reader.read()) return boost::none;
  return reader.getstring(0);
}

std::string get_or_create_domain_session_id(context& ctx, const std::string& session_id,
                                            const std::string& domain) {
  // The origin is stored: the URL it came from may be a megabyte long.
  check_text_length(domain, max_url_length);
  return bind_origin(ctx, session_id, domain);
}

std::string verify_session(context& ctx, const std::string& id, bool local) {
  const std::string key = (local || !is_domain_session_id(id)) ? id : resolve_local_session_id(ctx, id);
  if (log_enabled(LEVEL_DEBUG))
    log(LEVEL_DEBUG, boost::format("Verifying session %1% (%2%)") % id % key);
  const int64_t now = ctx.clock.now();

  int64_t expiry = 0;
  std::string user_id;
  {
    sqlite3_command cmd(ctx.connection,
                        "SELECT last_access + expiration_period, user_id FROM users_sessions WHERE id = ?");
    cmd.bind(1, key);
    sqlite3_reader reader = cmd.executereader();
    if (!reader.read()) throw no_such_session();
    expiry = reader.getint64(0);
    user_id = reader.getstring(1);
    // Release the read lock before writing, so that this connection never
    // upgrades a shared lock while another process waits for it.
    reader.close();
  }

  if (expiry < now) {
    sqlite3_command cmd(ctx.connection, "DELETE FROM users_sessions WHERE id = ?");
    cmd.bind(1, key);
    cmd.executenonquery();
    throw no_such_session();
  }
  if (last_access_of(ctx, key) != now) {
    sqlite3_command cmd(ctx.connection, "UPDATE users_sessions SET last_access = ? WHERE id = ?");
    cmd.bind(1, static_cast<long long>(now));
    cmd.bind(2, key);
    cmd.executenonquery();
  }
  if (log_enabled(LEVEL_DEBUG))
    log(LEVEL_DEBUG, boost::format("Verified successfully. Returning UID %1%") % user_id);
  return user_id;
}

void close_session(context& ctx, const std::string& id) {
  if (log_enabled(LEVEL_DEBUG)) log(LEVEL_DEBUG, boost::format("Trying to close session %1%") % id);
  try {
    const std::string key = is_domain_session_id(id) ? resolve_local_session_id(ctx, id) : id;
    sqlite3_command cmd(ctx.connection, "DELETE FROM users_sessions WHERE id = ?");
    cmd.bind(1, key);
    cmd.executenonquery();
    log(LEVEL_DEBUG, "Closed successfully");
  } catch (const no_such_session&) {
    if (log_enabled(LEVEL_DEBUG))
      log(LEVEL_DEBUG, boost::format("Closing session %1% failed: No such session") % id);
  }
}
