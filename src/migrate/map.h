#ifndef VELK_MIGRATE_MAP_H
#define VELK_MIGRATE_MAP_H

// The users being migrated, the login map file and the helpers that read
// files and rename logins. Nothing here talks to a service.

#include <cstddef>
#include <exception>
#include <string>
#include <vector>

// One user being migrated.
struct mig_user_info {
  mig_user_info(const std::string& user_id, const std::string& login);

  std::string user_id;             // id on the source; the user keeps it on the target
  std::string target_user_id;      // the target's user already holding this login, if any
  std::string login;               // as fetched, then as renamed by the map
  std::string password_hash;       // stored hash fetched from the source
  std::string password_hash_type;  // hash type name of password_hash
  bool replace_existing = false;   // the login exists on the target under the target application
};

// One pair of the map file.
struct user_map {
  user_map(const std::string& old_login, const std::string& new_login);

  std::string old_login;
  std::string new_login;
};

// Users in the order the source listed them; map pairs in file order.
using mig_user_list = std::vector<mig_user_info>;
using user_map_list = std::vector<user_map>;

// A certificate file that cannot be read.
class no_cert_file : public std::exception {};

// Appends the lines of the file at `path` to `text`, joined with "\n" (so an
// empty first line leaves no trace and a final newline leaves a trailing
// "\n"). False for an empty path, a file that cannot be opened or read, or a
// text that would outgrow a string (reported on standard error).
bool load_file(const std::string& path, std::string& text);

// The whole text of a certificate file; throws no_cert_file when load_file fails.
std::string load_cert_from_file(const std::string& path);

// Appends the pairs of the map file to `pairs`. A pair is two words separated
// by spaces only; a tab between them, a missing second word or a third word
// drops the word that cannot pair, silently. False, adding nothing, when the
// file cannot be read.
bool load_map_from_file(const std::string& path, user_map_list& pairs);

// True when every old login of the map is the login of some user; writes one
// error line on standard error for each pair that is not.
bool check_map_valid(const mig_user_list& users, const user_map_list& pairs);

// Renames, per pair in order, the first user whose current login is the old
// login. A login written by an earlier pair counts for later pairs. Always true.
bool apply_map(mig_user_list& users, const user_map_list& pairs);

// The login to try on the n-th duplicate: the login itself for 0, otherwise the
// login followed by n, with "_" in between when the login ends in a digit.
std::string mangle_user(const std::string& login, int n);

// Newlines among the first `length` characters, stopping early at a zero character.
std::size_t count_nl(const char* text, std::size_t length);

#endif
