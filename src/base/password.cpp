#include "base/password.h"

#include <stdexcept>

#include <boost/format.hpp>

#include "hashes/hashes.h"
#include "log.h"

hashed_password_t::hashed_password_t(const std::string& hash_text, const std::string& hash_type)
    : hash_text(hash_text), hash_type(hash_type) {}

hashed_password_t::hashed_password_t(const std::string& plain)
    : hash_text(hash_password(plain, "sha1")), hash_type("sha1") {}

bool hashed_password_t::match(const std::string& plain) const {
  // The library reads the password up to its first NUL: the length bound is
  // applied here to the whole text, the other bounds there. Its diagnostics go
  // to standard error, so a stored hash that can never match is named in the
  // service's log as well.
  if (!is_acceptable_plain_password(plain)) return false;
  if (match_hash(plain.c_str(), hash_text.c_str(), hash_type.c_str()) != 0) return true;
  if (!hash_cost_bounded(hash_text.c_str(), hash_type.c_str()))
    log(LEVEL_WARNING, boost::format("A stored password hash of type '%1%' asks for more work than a "
                                     "check may take; it never matches") %
                           hash_type);
  return false;
}

bool is_acceptable_plain_password(const std::string& plain) {
  return password_length_bounded(plain.data(), plain.size()) != 0;
}

bool is_acceptable_password_hash(const std::string& hash_text, const std::string& hash_type) {
  return is_supported_password_hash_type(hash_type) && hash_text.size() <= max_password_hash_length &&
         hash_cost_bounded(hash_text.c_str(), hash_type.c_str()) != 0;
}

std::string hash_password(const std::string& plain, const std::string& type) {
  char work[50];
  if (hash(plain.c_str(), work, sizeof work, type.c_str()) != 0) {
    // The password itself never reaches a log line or an error text.
    const std::string message =
        (boost::format("hash_password '%s' with '%s' was failed!") % "***" % type).str();
    log(LEVEL_DEBUG, message);
    throw std::runtime_error(message);
  }
  log(LEVEL_DEBUG, "hash_password successed");
  return std::string(work);
}

bool is_supported_password_hash_type(const std::string& type) {
  return is_hash_match_supported(type.c_str()) != 0;
}

std::vector<std::string> list_hashtypes() {
  std::vector<std::string> types;
  for (const char* const* name = hash_names(); *name != nullptr; ++name) types.emplace_back(*name);
  return types;
}
