#ifndef VELK_BASE_USERS_H
#define VELK_BASE_USERS_H

// User accounts. Every user is owned by one application (users.owner_id); only
// the owner may change, read the password of, copy, transfer or delete it.
// Logins are unique across all applications. The caller is ctx.app_id ("" for
// an anonymous caller).

#include <string>
#include <vector>

#include <boost/optional.hpp>

#include "base/context.h"

// A user as get_user reports it.
struct get_user_result {
  std::string login;
  std::string owner_id;
};

// A stored password: its hash text and the name of its hash type.
struct passwd_hash {
  std::string password;
  std::string password_hash_type;
};

// One entry of list_users.
struct user_id_login {
  std::string id;
  std::string login;
};

// Creates a user owned by the caller and returns its id. Without `hash_type`
// the password is plain text and is stored as its "sha1" hash; with one, the
// password is an already hashed text of that type and is stored unchanged.
// A given user id must parse as a UUID and is stored exactly as given.
// Checks, in order: user id (invalid_parameter, duplicate_uid), login empty,
// over max_login_length bytes or refused by check_name_text (invalid_parameter),
// anonymous caller (permission_denied), hash type and password (invalid_parameter:
// a plain password over max_password_length bytes, an imported hash over
// max_password_hash_length bytes or one whose check would cost more than the
// password-hash library allows), login in use (duplicate_login).
std::string create_user(context& ctx, const std::string& login,
                        const boost::optional<std::string>& user_id, const std::string& password,
                        const boost::optional<std::string>& hash_type);

// Whether the caller owns the user: no_such_user for an unknown user, before
// any permission test; permission_denied for an anonymous caller or another owner.
void check_user_owner(context& ctx, const std::string& user_id);

// Copies an owned user, with its password and owner, under a new id and login.
// The new login is checked as in create_user before anything else.
std::string duplicate_user(context& ctx, const std::string& user_id, const std::string& new_login);

// Deletes an owned user with remove_user.
void delete_user(context& ctx, const std::string& user_id);

// Deletes the user's row, its sessions and their domain sessions in one
// transaction, so that no session opened before answers with the removed id.
// Checks no right: callers decide who may remove whom.
void remove_user(context& ctx, const std::string& user_id);

// Any user's login and owner; anyone may ask.
get_user_result get_user(context& ctx, const std::string& user_id);

// The id of the user with this login (no_such_user); anyone may ask.
std::string get_user_id(context& ctx, const std::string& login);

// The stored hash of an owned user.
passwd_hash get_user_password(context& ctx, const std::string& user_id);

// Renames an owned user (duplicate_login when the login is taken). The new
// login is checked as in create_user before anything else.
void change_login(context& ctx, const std::string& user_id, const std::string& new_login);

// Sets an owned user's password. A given old password must match
// (invalid_credentials); `hash_type` and the new password are checked as in
// create_user, before the old password.
void change_password(context& ctx, const std::string& user_id,
                     const boost::optional<std::string>& old_password, const std::string& new_password,
                     const boost::optional<std::string>& hash_type);

// Hands an owned user to another application id, which is taken as given up
// to max_id_length bytes (invalid_parameter beyond, before anything else).
void transfer_ownership(context& ctx, const std::string& user_id, const std::string& app_id);

// The caller's users in database order; empty for an anonymous caller.
std::vector<user_id_login> list_users(context& ctx);

// The restore-password page of the user's application, named by exactly one of
// login and user id, with every "$uid" replaced by the user id; absent when the
// application has none. no_such_user when the user or its application is unknown.
boost::optional<std::string> get_restore_password_url(context& ctx,
                                                      const boost::optional<std::string>& login,
                                                      const boost::optional<std::string>& user_id);

// The change-password page of the user's application, as above, by user id only.
boost::optional<std::string> get_change_password_url(context& ctx, const std::string& user_id);

#endif
