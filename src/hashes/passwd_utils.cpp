/*
 * Copies the salt that precedes the next '$' in a stored text, and overwrites then frees malloc'd
 * password texts.
 */
#include "hashes/passwd_utils.h"

#include <cstdlib>
#include <cstring>

#include <openssl/crypto.h>

int _get_salt(const char* text, char* salt, size_t max_length) {
  if (text == nullptr || salt == nullptr) return -1;
  const char* end = std::strchr(text, '$');
  if (end == nullptr) return -1;
  // A text that starts with '$' gives an empty salt of length 0, which is accepted; "ab$x" gives
  // 2.
  const size_t length = static_cast<size_t>(end - text);
  if (length > max_length) return -1;
  std::memcpy(salt, text, length);
  salt[length] = '\0';
  return static_cast<int>(length);
}

void _free_password(char* text) {
  if (text == nullptr) return;
  // OPENSSL_cleanse cannot be optimised away like a memset before free.
  OPENSSL_cleanse(text, std::strlen(text));
  std::free(text);
}
