/*
 * Manages user accounts over the context's connection: creating, copying, deleting, reading and
 * editing them, listing an application's users and building its password URLs. Most changes first
 * pass check_user_owner, which compares the user's owner_id with ctx.app_id. Login writes go
 * through execute_login_write, so a taken login becomes duplicate_login. New passwords are vetted
 * by check_new_password before stored_password turns them into the hash text and type that are
 * written.
 */
#include "base/users.h"

#include <utility>

#include <boost/algorithm/string/replace.hpp>

#include "base/exceptions.h"
#include "base/password.h"
#include "base/stored_text.h"
#include "log.h"
#include "sqlite3x/sqlite3x.hpp"
#include "utils.h"

using sqlite3x::sqlite3_command;
using sqlite3x::sqlite3_reader;

namespace {

// An unknown id throws no_such_user here, before any permission check, so callers see no_such_user
// rather than permission_denied for it.
std::string _get_owner_of_user(context& ctx, const std::string& user_id) {
  sqlite3_command cmd(ctx.connection, "SELECT owner_id FROM users WHERE id = ?");
  cmd.bind(1, user_id);
  sqlite3_reader reader = cmd.executereader();
  if (!reader.read()) throw no_such_user();
  return reader.getstring(0);
}

// The owner check under the name the operations below have always used.
void _check_acts_owner_or_superuser(context& ctx, const std::string& user_id) {
  // Passes straight to check_user_owner: no_such_user for an unknown id, permission_denied unless
  // ctx.app_id owns the user.
  check_user_owner(ctx, user_id);
}

// The two columns that `sql` selects for one user id; no row: no_such_user.
std::pair<std::string, std::string> user_row(context& ctx, const char* sql, const std::string& user_id) {
  // `sql` must hold exactly one placeholder and select at least two columns. Only the first row is
  // read.
  sqlite3_command cmd(ctx.connection, sql);
  cmd.bind(1, user_id);
  sqlite3_reader reader = cmd.executereader();
  if (!reader.read()) throw no_such_user();
  return std::make_pair(reader.getstring(0), reader.getstring(1));
}

// Runs a statement that writes a login. Logins are unique, so a refused
// constraint means the login is taken (duplicate_login); any other failure
// passes unchanged.
void execute_login_write(sqlite3_command& cmd) {
  try {
    cmd.executenonquery();
  } catch (const sqlite3x::database_error& e) {
    if (!e.is_constraint_violation()) throw;
    throw duplicate_login();
  }
}

// True when a row with this id exists; the column read is not used.
bool user_exists(context& ctx, const std::string& user_id) {
  sqlite3_command cmd(ctx.connection, "SELECT id FROM users WHERE id = ?");
  cmd.bind(1, user_id);
  sqlite3_reader reader = cmd.executereader();
  return reader.read();
}

// A new password: a plain one, or an imported hash of `hash_type`, that may be
// stored and later checked in bounded time (invalid_parameter otherwise).
void check_new_password(const std::string& password, const boost::optional<std::string>& hash_type) {
  // With hash_type the text is treated as an already-hashed password of that type, without it as a
  // plain password.
  if (hash_type ? is_acceptable_password_hash(password, *hash_type) : is_acceptable_plain_password(password))
    return;
  log(LEVEL_INFO, hash_type ? "Imported password hash refused: unknown type, too long, or too costly to check"
                            : "Password refused: too long");
  throw invalid_parameter();
}

// What goes into the password columns: an imported hash as given, or the
// "sha1" hash of a plain password.
hashed_password_t stored_password(const std::string& password,
                                  const boost::optional<std::string>& hash_type) {
  if (hash_type) return hashed_password_t(password, *hash_type);
  return hashed_password_t(password);
}

// Replaces every "$uid". For example, "reset?u=$uid" with user id "42" gives "reset?u=42"; a URL
// without the marker is returned unchanged.
std::string substitute_uid(std::string url, const std::string& user_id) {
  boost::replace_all(url, "$uid", user_id);
  return url;
}

}  // namespace

// The lookup runs first, so an unknown user is no_such_user. An empty app id is refused before
// comparing, so a user whose owner_id is empty never matches an empty app id.
void check_user_owner(context& ctx, const std::string& user_id) {
  const std::string owner_id = _get_owner_of_user(ctx, user_id);
  if (ctx.app_id.empty()) throw permission_denied();
  if (owner_id != ctx.app_id) throw permission_denied();
}

std::string create_user(context& ctx, const std::string& login,
                        const boost::optional<std::string>& user_id, const std::string& password,
                        const boost::optional<std::string>& hash_type) {
  // The password (or imported hash) never goes to the log.
  log(LEVEL_DEBUG, boost::format("Creating new user: (%1%, %2%)") % login % "***");
  if (hash_type) log(LEVEL_DEBUG, boost::format("\tPassword hash type: %1%") % *hash_type);
  if (user_id) {
    log(LEVEL_DEBUG, boost::format("\tPre-defined UID: %1%") % *user_id);
    // The given id is checked for format and for an existing row before the login is looked at.
    if (!is_valid_uuid(*user_id)) {
      log(LEVEL_ERROR, "UID is in illegal format");
      throw invalid_parameter();
    }
    if (user_exists(ctx, *user_id)) {
      log(LEVEL_ERROR, "Such UID already exists");
      throw duplicate_uid();
    }
  }
  // Needed because check_name_text accepts an empty string.
  if (login.empty()) throw invalid_parameter();
  check_name_text(login, max_login_length);
  // A new user is always owned by the calling application (bound below), so without one nothing is
  // created.
  if (ctx.app_id.empty()) throw permission_denied();

  const std::string uid = user_id ? *user_id : generate_uuid();
  // Refuses an unacceptable password or hash before any hashing work is done.
  check_new_password(password, hash_type);
  const hashed_password_t stored = stored_password(password, hash_type);

  sqlite3_command cmd(ctx.connection, "INSERT INTO users VALUES(?, ?, ?, ?, ?)");
  cmd.bind(1, uid);
  cmd.bind(2, login);
  cmd.bind_secret(3, stored.hash_text);
  cmd.bind(4, stored.hash_type);
  cmd.bind(5, ctx.app_id);
  execute_login_write(cmd);
  log(LEVEL_DEBUG, boost::format("Created successfully. User ID: %s") % uid);
  return uid;
}

std::string duplicate_user(context& ctx, const std::string& user_id, const std::string& new_login) {
  log(LEVEL_DEBUG, boost::format("Duplicating user with ID: %1%, login %2%") % user_id % new_login);
  check_name_text(new_login, max_login_length);
  _check_acts_owner_or_superuser(ctx, user_id);
  if (!user_exists(ctx, user_id)) throw no_such_user();

  const std::string new_id = generate_uuid();
  // Copies the source row's password hash, hash type and owner, so the copy logs in with the same
  // password under the new login.
  sqlite3_command cmd(ctx.connection,
                      "INSERT INTO users SELECT ?, ?, password, password_hash_type, owner_id FROM users "
                      "WHERE id = ?");
  cmd.bind(1, new_id);
  cmd.bind(2, new_login);
  cmd.bind(3, user_id);
  execute_login_write(cmd);
  log(LEVEL_DEBUG, boost::format("Duplicated user successfully. User ID: %s") % new_id);
  return new_id;
}

// The domain sessions go first because their statement finds them through users_sessions rows that
// the second statement deletes. commit is reached only when all three statements succeed.
void remove_user(context& ctx, const std::string& user_id) {
  // Sessions first, in the same transaction: a deleted user's session must not
  // verify for a moment longer, nor survive a failed delete of the account.
  static const char* const statements[] = {
      "DELETE FROM users_domain_sessions WHERE session_id IN "
      "(SELECT id FROM users_sessions WHERE user_id = ?)",
      "DELETE FROM users_sessions WHERE user_id = ?",
      "DELETE FROM users WHERE id = ?",
  };
  sqlite3x::sqlite3_transaction transaction(ctx.connection);
  for (const char* sql : statements) {
    sqlite3_command cmd(ctx.connection, sql);
    cmd.bind(1, user_id);
    cmd.executenonquery();
  }
  transaction.commit();
}

// No separate existence check: the owner check already throws no_such_user for an unknown id.
void delete_user(context& ctx, const std::string& user_id) {
  log(LEVEL_DEBUG, boost::format("Deleting user ID: %s") % user_id);
  _check_acts_owner_or_superuser(ctx, user_id);
  remove_user(ctx, user_id);
  log(LEVEL_DEBUG, "Deleted successfully");
}

// No owner check is made here, and the caller's application is not compared. user_row yields
// (owner_id, login); the result is built with the login first.
get_user_result get_user(context& ctx, const std::string& user_id) {
  log(LEVEL_DEBUG, boost::format("Preparing user info for: %s") % user_id);
  const auto row = user_row(ctx, "SELECT owner_id, login FROM users WHERE id = ?", user_id);
  log(LEVEL_DEBUG, "Prepared successfully");
  return get_user_result{row.second, row.first};
}

// Unlike get_user_id_by_login, an unknown login throws no_such_user instead of returning "".
std::string get_user_id(context& ctx, const std::string& login) {
  log(LEVEL_DEBUG, boost::format("Get user id for: %s") % login);
  sqlite3_command cmd(ctx.connection, "SELECT id FROM users WHERE login = ?");
  cmd.bind(1, login);
  sqlite3_reader reader = cmd.executereader();
  if (!reader.read()) throw no_such_user();
  std::string id = reader.getstring(0);
  log(LEVEL_DEBUG, "User id found successfully");
  return id;
}

// Returns the stored hash text and its type, only to the owning application.
passwd_hash get_user_password(context& ctx, const std::string& user_id) {
  log(LEVEL_DEBUG, boost::format("Get user password for: %s") % user_id);
  _check_acts_owner_or_superuser(ctx, user_id);
  const auto row = user_row(ctx, "SELECT password,password_hash_type FROM users WHERE id = ?", user_id);
  log(LEVEL_DEBUG, "User found.");
  return passwd_hash{row.first, row.second};
}

void change_login(context& ctx, const std::string& user_id, const std::string& new_login) {
  log(LEVEL_DEBUG, boost::format("Changing user login for user: %1% to %2%") % user_id % new_login);
  // The new login is checked before the owner, so a malformed login is invalid_parameter even for
  // an unknown user.
  check_name_text(new_login, max_login_length);
  _check_acts_owner_or_superuser(ctx, user_id);
  sqlite3_command cmd(ctx.connection, "UPDATE users SET login = ? WHERE id = ?");
  cmd.bind(1, new_login);
  cmd.bind(2, user_id);
  execute_login_write(cmd);
  log(LEVEL_DEBUG, "Login has been changed successfully");
}

void change_password(context& ctx, const std::string& user_id,
                     const boost::optional<std::string>& old_password, const std::string& new_password,
                     const boost::optional<std::string>& hash_type) {
  log(LEVEL_DEBUG, boost::format("Changing user password for: %s") % user_id);
  // Order: owner, then the new password's acceptability, then the stored row, then the old
  // password when one is given. Without old_password the owner may reset the password outright.
  _check_acts_owner_or_superuser(ctx, user_id);
  check_new_password(new_password, hash_type);
  const auto row = user_row(ctx, "SELECT password, password_hash_type FROM users WHERE id = ?", user_id);
  if (old_password && !hashed_password_t(row.first, row.second).match(*old_password)) throw invalid_credentials();
  const hashed_password_t stored = stored_password(new_password, hash_type);
  sqlite3_command cmd(ctx.connection,
                      "UPDATE users SET password = ?, password_hash_type = ? WHERE id = ?");
  cmd.bind_secret(1, stored.hash_text);
  cmd.bind(2, stored.hash_type);
  cmd.bind(3, user_id);
  cmd.executenonquery();
  // Zero rows means the user was removed between the read above and this update.
  if (ctx.connection.rowcount() == 0) throw no_such_user();
  log(LEVEL_DEBUG, "Password has been changed successfully");
}

void transfer_ownership(context& ctx, const std::string& user_id, const std::string& app_id) {
  log(LEVEL_DEBUG, boost::format("Transferring user ID %1% to application %2%") % user_id % app_id);
  // app_id is only length-checked, not looked up. After the transfer, check_user_owner refuses the
  // former owner.
  check_text_length(app_id, max_id_length);
  _check_acts_owner_or_superuser(ctx, user_id);
  sqlite3_command cmd(ctx.connection, "UPDATE users SET owner_id = ? WHERE id = ?");
  cmd.bind(1, app_id);
  cmd.bind(2, user_id);
  cmd.executenonquery();
  if (ctx.connection.rowcount() == 0) throw no_such_user();
  log(LEVEL_DEBUG, "User transferred successfully");
}

std::vector<user_id_login> list_users(context& ctx) {
  log(LEVEL_DEBUG, "Preparing list of users");
  std::vector<user_id_login> users;
  // A caller with no application owns no users, so no query is run.
  if (ctx.app_id.empty()) return users;
  sqlite3_command cmd(ctx.connection, "SELECT id, login FROM users WHERE owner_id = ?");
  cmd.bind(1, ctx.app_id);
  sqlite3_reader reader = cmd.executereader();
  while (reader.read()) {
    user_id_login item;
    item.id = reader.getstring(0);
    item.login = reader.getstring(1);
    users.push_back(item);
  }
  log(LEVEL_DEBUG, "List of users prepared successfully");
  return users;
}

boost::optional<std::string> get_restore_password_url(context& ctx,
                                                      const boost::optional<std::string>& login,
                                                      const boost::optional<std::string>& user_id) {
  // Exactly one of the two is required: equal has_value means both or neither were given.
  if (login.has_value() == user_id.has_value()) throw invalid_parameter();
  log(LEVEL_DEBUG, boost::format("Trying to find restore password URL for %1%") % (login ? *login : *user_id));

  // The join drops a user whose owner_id names no application, which then reads as no_such_user.
  sqlite3_command cmd(ctx.connection,
                      user_id ? "SELECT u.login, a.restore_password_url FROM users AS u, applications AS a "
                                "WHERE u.id = ? AND a.id = u.owner_id"
                              : "SELECT u.id, a.restore_password_url FROM users AS u, applications AS a "
                                "WHERE u.login = ? AND a.id = u.owner_id");
  cmd.bind(1, user_id ? *user_id : *login);
  sqlite3_reader reader = cmd.executereader();
  if (!reader.read()) throw no_such_user();
  // A stored NULL URL means the application set none, which is not an error.
  if (reader.isnull(1)) return boost::none;
  // Looked up by user_id, column 0 holds the login and is not used; looked up by login, it holds
  // the id that is substituted.
  const std::string uid = user_id ? *user_id : reader.getstring(0);
  std::string url = substitute_uid(reader.getstring(1), uid);
  log(LEVEL_DEBUG, boost::format("Restore password URL prepared successfully: %1%") % url);
  return url;
}

boost::optional<std::string> get_change_password_url(context& ctx, const std::string& user_id) {
  log(LEVEL_DEBUG, boost::format("Trying to find change password URL for user %1%") % user_id);
  // An empty id is refused before the query runs.
  if (user_id.empty()) throw invalid_parameter();
  sqlite3_command cmd(ctx.connection,
                      "SELECT a.change_password_url FROM users AS u, applications AS a "
                      "WHERE u.id = ? AND a.id = u.owner_id");
  cmd.bind(1, user_id);
  sqlite3_reader reader = cmd.executereader();
  if (!reader.read()) throw no_such_user();
  if (reader.isnull(0)) return boost::none;
  std::string url = substitute_uid(reader.getstring(0), user_id);
  log(LEVEL_DEBUG, boost::format("Change password URL prepared successfully: %1%") % url);
  return url;
}
