#ifndef VELK_BASE_PASSWORD_H
#define VELK_BASE_PASSWORD_H

// Stored passwords: the string-taking layer over the password-hash library.

#include <cstddef>
#include <string>
#include <vector>

#include "hashes/hashes.h"

// A stored password: its hash text and the name of its hash type.
struct hashed_password_t {
  // Copies a stored hash text and its type (for example from a users row).
  hashed_password_t(const std::string& hash_text, const std::string& hash_type);
  // Hashes a plain password the way the service stores new ones: "sha1".
  // Throws std::runtime_error when hashing fails.
  explicit hashed_password_t(const std::string& plain);

  // True when `plain` matches (match_hash); every failure (unknown type,
  // malformed text) is false. A password longer than max_password_length is
  // false without any hashing; so is a stored hash whose check would cost more
  // than the password-hash library allows (logged as a warning, since only an
  // import made before the bound or a direct edit of the database can hold one).
  bool match(const std::string& plain) const;

  std::string hash_text;
  std::string hash_type;
};

// The longest imported hash text: the longest known type has 1240 characters,
// the common ones under 130.
const std::size_t max_password_hash_length = 2048;

// True when `plain` may be set as a password: one a check takes, at most
// max_password_length bytes (the library's password_length_bounded).
bool is_acceptable_plain_password(const std::string& plain);
// True when `hash_text` may be imported as a stored hash of `hash_type`: a
// known type, at most max_password_hash_length bytes, and a check against it
// costs no more than the password-hash library allows.
bool is_acceptable_password_hash(const std::string& hash_text, const std::string& hash_type);

// The stored text of `plain` under `type` ("md5" or "sha1");
// throws std::runtime_error when the type cannot produce it.
std::string hash_password(const std::string& plain, const std::string& type);

// True for every type whose stored texts can be checked (all known types).
bool is_supported_password_hash_type(const std::string& type);

// The names of all known hash types, in their fixed order.
std::vector<std::string> list_hashtypes();

#endif
