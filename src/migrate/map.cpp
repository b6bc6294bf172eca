/*
 * Reads text files whole, parses the login map into pairs, checks those pairs against the fetched
 * users and applies them, and builds the numbered logins tried when a login is taken. load_file
 * serves both the certificate reader and the map reader. In main, check_map_valid runs before
 * apply_map, so every pair that is applied has a user to rename.
 */
#include "migrate/map.h"

#include <cctype>
#include <fstream>
#include <iostream>

mig_user_info::mig_user_info(const std::string& user_id, const std::string& login)
    : user_id(user_id), login(login) {}

user_map::user_map(const std::string& old_login, const std::string& new_login)
    : old_login(old_login), new_login(new_login) {}

bool load_file(const std::string& path, std::string& text) {
  if (path.empty()) return false;
  std::ifstream in(path);
  if (!in) return false;
  std::string line;
  while (!in.eof()) {
    std::getline(in, line);
    // A read error (a directory, say) sets badbit without eofbit.
    if (in.fail() && !in.eof()) return false;
    // Using >= leaves room for the '\n' appended below, so the text never exceeds max_size.
    if (text.size() + line.size() >= text.max_size()) {
      std::cerr << "File " << path << " is too big!" << std::endl;
      return false;
    }
    // This tests the text, not a line count, so every leading empty line vanishes: the lines "",
    // "", "x" give "x".
    if (!text.empty()) text += '\n';
    text += line;
  }
  return true;
}

std::string load_cert_from_file(const std::string& path) {
  std::string text;
  if (!load_file(path, text)) throw no_cert_file();
  return text;
}

namespace {

// The cast keeps isspace defined for bytes above 127 where char is signed.
bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

std::string read_word(const std::string& text, std::string::size_type& pos) {
  std::string::size_type start = pos;
  while (pos < text.size() && !is_space(text[pos])) ++pos;
  return text.substr(start, pos - start);
}

}  // namespace

bool load_map_from_file(const std::string& path, user_map_list& pairs) {
  std::string text;
  if (!load_file(path, text)) return false;
  std::string::size_type pos = 0;
  // For "bob  rob\njoe", "bob" and "rob" pair; "joe" then meets '\n', so its second word is empty
  // and it is dropped. Each turn consumes at least one character, so the loop ends.
  while (pos < text.size()) {
    while (pos < text.size() && is_space(text[pos])) ++pos;
    std::string old_login = read_word(text, pos);
    // Only spaces separate the two words; anything else leaves the second word empty.
    while (pos < text.size() && text[pos] == ' ') ++pos;
    std::string new_login = read_word(text, pos);
    if (!old_login.empty() && !new_login.empty()) pairs.emplace_back(old_login, new_login);
  }
  return true;
}

bool check_map_valid(const mig_user_list& users, const user_map_list& pairs) {
  bool valid = true;
  for (const user_map& pair : pairs) {
    bool found = false;
    for (const mig_user_info& user : users) {
      if (user.login == pair.old_login) {
        found = true;
        break;
      }
    }
    if (!found) {
      std::cerr << "ERROR: Wrong old login in mapfile (" << pair.old_login << ")" << std::endl;
      valid = false;
    }
  }
  return valid;
}

// With the pairs a→b then b→c, a user whose login is a ends up as c.
bool apply_map(mig_user_list& users, const user_map_list& pairs) {
  for (const user_map& pair : pairs) {
    for (mig_user_info& user : users) {
      if (user.login == pair.old_login) {
        user.login = pair.new_login;
        break;
      }
    }
  }
  return true;
}

std::string mangle_user(const std::string& login, int n) {
  if (n == 0) return login;
  bool ends_in_digit = !login.empty() && std::isdigit(static_cast<unsigned char>(login.back()));
  return login + (ends_in_digit ? "_" : "") + std::to_string(n);
}

// For "a\nb\0\n" with length 5, the count is 1.
std::size_t count_nl(const char* text, std::size_t length) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < length && text[i] != '\0'; ++i)
    if (text[i] == '\n') ++count;
  return count;
}
