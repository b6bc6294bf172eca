#ifndef VELK_MIGRATE_RUN_H
#define VELK_MIGRATE_RUN_H

// The migration steps that talk to the two service instances. Each step
// reports its own failure on standard error (conflict and mangled-login lines
// on standard output) and returns false; nothing here throws of its own.

#include <string>

#include "VELKClient.h"
#include "migrate/map.h"
#include "migrate/options.h"

// Appends the source application's users, in the order the source lists them.
bool get_users(VELKClient& source, mig_user_list& users);

// Fetches every user's stored hash and hash type; stops at the first failure.
bool get_users_passwords(VELKClient& source, mig_user_list& users);

enum class check_result { clear, conflicts, failed };

// Looks every (mapped) login up on the target. A login held by the target
// application itself marks the user for replacement; one held by another
// application is a conflict, written as a "CONFLICT: " line. A failed lookup
// ends the check (after its error line): the users after it are not marked,
// so nothing may be created from such a check.
check_result check_users(VELKClient& target, mig_user_list& users,
                         const std::string& target_app_id);

// Creates every user on the target with its source id and hash, replacing
// users marked for it and renaming taken logins. Stops at the first failure;
// what was created before stays, and a line after the failure's own says at
// which user it stopped, how many were moved before it and how many after it
// were not, and, when the service was given up on, that it may have done the
// last call all the same.
bool create_users(VELKClient& target, const mig_user_list& users);

// Creates one user under its login or, while that is taken, under
// mangle_user(login, 1..99); a renamed user gets a "MANGLED(" line, and a
// user none of them is free for an error line.
bool create_user_mangled(VELKClient& target, const mig_user_info& user, std::string& new_user_id);

// Both service URLs answer getSettings; each one that does not gets its error
// line. The client's reason comes before it when verbose, and always for a
// server that failed the TLS check or that the client gave up on (a bound).
bool check_velk_options(const mig_context& context);
bool check_velk(const mig_context& context, const std::string& url);

// Each certificate proves its application to its service before anything is
// moved: a call that only that application may make and that changes nothing.
// A certificate the service cannot verify (expired, or of another service's
// authority) makes tressik an anonymous caller there, to whom the source would
// list no users: a run would move nobody and succeed. Each side that fails
// gets one error line naming its options and why; true when both passed.
bool check_applications(const mig_context& context);

#endif
