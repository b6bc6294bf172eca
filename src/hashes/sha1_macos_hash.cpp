/*
 * Checks passwords against the two Mac OS X shadow layouts: it computes a lower-case hex SHA-1 and
 * compares it, ignoring case, with a fixed 40-character span of the stored text. The 1240 layout
 * first decodes a 4-byte salt from hex and hashes it ahead of the password. The 104 layout hashes
 * the password alone.
 */
#include "hashes/sha1_macos_hash.h"

#include <strings.h>

#include <cstring>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "hashes/hashes.h"

namespace {

const size_t sha1_hex_length = 40;

// Lower-case hex SHA-1 of `prefix` followed by `plain` into `hex` (41 bytes).
bool sha1_hex(const unsigned char* prefix, size_t prefix_length, const char* plain, char* hex) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) return false;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // Any failing step, or a digest that is not 20 bytes, leaves `hex` unwritten and returns false.
  const bool ok = EVP_DigestInit_ex2(ctx, EVP_sha1(), nullptr) == 1 &&
                  EVP_DigestUpdate(ctx, prefix, prefix_length) == 1 &&
                  EVP_DigestUpdate(ctx, plain, std::strlen(plain)) == 1 &&
                  EVP_DigestFinal_ex(ctx, digest, &length) == 1 && length == 20;
  EVP_MD_CTX_free(ctx);
  if (ok) str2hex(digest, 20, hex);
  OPENSSL_cleanse(digest, sizeof digest);
  return ok;
}

}  // namespace

int hex2char(char digit) {
  if (digit >= '0' && digit <= '9') return digit - '0';
  if (digit >= 'a' && digit <= 'f') return digit - 'a' + 10;
  if (digit >= 'A' && digit <= 'F') return digit - 'A' + 10;
  return -1;
}

int match_hash_d_sha1_104(const char* plain, const char* stored, const char*) {
  // The exact length test keeps the span at characters 64..103 inside the text.
  if (plain == nullptr || stored == nullptr || std::strlen(stored) != 104) return 0;
  char hex[sha1_hex_length + 1];
  if (!sha1_hex(nullptr, 0, plain, hex)) return 0;
  return strncasecmp(hex, stored + 64, sha1_hex_length) == 0 ? 1 : 0;
}

int match_hash_d_sha1_1240(const char* plain, const char* stored, const char*) {
  if (plain == nullptr || stored == nullptr || std::strlen(stored) != 1240) return 0;
  unsigned char salt[4];
  for (int i = 0; i < 4; ++i) {
    const int high = hex2char(stored[168 + 2 * i]);
    const int low = hex2char(stored[169 + 2 * i]);
    // A non-hex character in the salt span means no match rather than a guessed salt.
    if (high < 0 || low < 0) return 0;
    salt[i] = static_cast<unsigned char>(high << 4 | low);
  }
  char hex[sha1_hex_length + 1];
  if (!sha1_hex(salt, sizeof salt, plain, hex)) return 0;
  return strncasecmp(hex, stored + 176, sha1_hex_length) == 0 ? 1 : 0;
}
