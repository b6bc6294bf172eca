/*
 * Hashes passwords and checks them against stored hashes of several formats, chosen by type name.
 * hash_inf and names are parallel tables ending in null entries: a name's index selects its
 * producing function, its checking function and the expected stored length (0 for any length).
 * hash and match_hash look the type up and check buffer size, stored length, password length and
 * blowfish cost before calling the row's function; match_hash_exact re-enters hash. The checkers
 * use libxcrypt's crypt_rn and OpenSSL digests and HMAC, and wipe their work buffers afterwards.
 */
#include "hashes/hashes.h"

#include <crypt.h>
#include <strings.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "hashes/md5_crypt_hash.h"
#include "hashes/sha1_macos_hash.h"
#include "hex.h"

namespace {

// Only md5 and sha1 have a producing function; every other row can only check. A size of 0 skips
// match_hash's length test and leaves the checker to validate the text.
const hash_info hash_inf[] = {
    {hash_md5, match_hash_exact, 32},
    {hash_sha1, match_hash_exact, 40},
    {nullptr, match_hash_des, 13},
    {nullptr, match_hash_blowfish, 0},
    {nullptr, match_hash_md5_crypt, 0},
    {nullptr, match_hash_md5_apache, 0},
    {nullptr, match_hash_d_sha1_104, 104},
    {nullptr, match_hash_d_sha1_1240, 1240},
    {nullptr, match_hash_hmac_sha1_base64, 0},
    {nullptr, nullptr, 0},
};

const char* const names[] = {
    "md5",        "sha1",        "des",         "blowfish",         "md5_crypt",
    "md5_crypt_ap", "sha1_d_104", "sha1_d_1240", "hmac_sha1_base64", nullptr,
};

static_assert(sizeof hash_inf / sizeof hash_inf[0] == sizeof names / sizeof names[0],
              "the type table and its names must stay parallel");

// Keeps fprintf's %s from receiving a null pointer.
const char* safe_name(const char* name) { return name != nullptr ? name : ""; }

void no_match_for_type(const char* name) {
  std::fprintf(stderr, "No match for type '%s'\n", safe_name(name));
}

// Lower-case hex digest of the password's bytes into `out`; 0 on success.
int openssl_hash(const char* plain, const EVP_MD* digest, char* out) {
  // EVP_MAX_MD_SIZE fits any digest; out must hold twice the digest length plus a terminator, so
  // 33 bytes for MD5 and 41 for SHA-1.
  unsigned char value[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (plain == nullptr || digest == nullptr ||
      EVP_Digest(plain, std::strlen(plain), value, &length, digest, nullptr) != 1)
    return -1;
  str2hex(value, length, out);
  OPENSSL_cleanse(value, sizeof value);
  return 0;
}

// Wipes the work area that crypt_rn filled from the password before freeing it.
struct crypt_data_deleter {
  void operator()(crypt_data* data) const {
    OPENSSL_cleanse(data, sizeof *data);
    delete data;
  }
};

// libxcrypt's reentrant crypt over a zeroed work area on the heap (it is
// too large for comfort on the stack). Compares the output to `expected`
// from offset `compare_from` on; 1 on equality.
int crypt_matches(const char* plain, const char* setting, const char* expected,
                  size_t compare_from) {
  // Value-initialised, so the area starts zeroed; a failed allocation counts as no match instead
  // of throwing.
  std::unique_ptr<crypt_data, crypt_data_deleter> data(new (std::nothrow) crypt_data());
  if (!data) return 0;
  const char* output = crypt_rn(plain, setting, data.get(), sizeof *data);
  // A null result or one starting with '*' means crypt failed; either counts as no match.
  if (output == nullptr || output[0] == '*') return 0;
  // Guards the offset; blowfish passes 4 so its rewritten "$2x$" prefix is not compared with the
  // stored "$2a$".
  if (std::strlen(output) < compare_from) return 0;
  return std::strcmp(output + compare_from, expected + compare_from) == 0 ? 1 : 0;
}

// The cost digits of a blowfish text of any variant ("$2?$NN$..."), or -1
// when the text does not begin like one.
int blowfish_cost(const char* stored) {
  // "$2a$10$..." gives 10, while "$2z$..." gives -1; -1 passes hash_cost_bounded, and
  // match_hash_blowfish then rejects it as below 4.
  if (stored == nullptr || std::strncmp(stored, "$2", 2) != 0 ||
      stored[2] == '\0' || std::strchr("abxy", stored[2]) == nullptr || stored[3] != '$')
    return -1;
  if (stored[4] < '0' || stored[4] > '9' || stored[5] < '0' || stored[5] > '9' || stored[6] != '$')
    return -1;
  return (stored[4] - '0') * 10 + (stored[5] - '0');
}

bool is_bcrypt_char(char c) {
  return c == '.' || c == '/' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
         (c >= '0' && c <= '9');
}

// Base64 alphabet lookup: the value of each character, or -1 outside it.
struct base64_table {
  signed char value[256];
  // Every byte maps to -1 except the 64 alphabet characters, which map to their index, 'A' to 0
  // through '/' to 63.
  constexpr base64_table() : value() {
    for (int i = 0; i < 256; ++i) value[i] = -1;
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) value[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
  }
};
// Built at compile time; '=' and every other byte outside the alphabet map to -1, so base64_decode
// skips them.
constexpr base64_table cd64;

}  // namespace

const char* const* hash_names() { return names; }

// Linear search up to the null sentinel of names; the index found selects the row of hash_inf.
const hash_info* find_hash_info_by_name(const char* name) {
  if (name == nullptr) return nullptr;
  for (size_t i = 0; names[i] != nullptr; ++i)
    if (std::strcmp(names[i], name) == 0) return &hash_inf[i];
  return nullptr;
}

int is_hash_match_supported(const char* name) {
  const hash_info* info = find_hash_info_by_name(name);
  return info != nullptr && info->match_func != nullptr ? 1 : 0;
}

// 1 only for md5 and sha1, the rows with a producing function.
int is_hash_supported(const char* name) {
  const hash_info* info = find_hash_info_by_name(name);
  return info != nullptr && info->hash_func != nullptr ? 1 : 0;
}

// An unknown type prints a message and gives 0, the same value as the types whose stored length
// varies.
unsigned hash_size(const char* name) {
  const hash_info* info = find_hash_info_by_name(name);
  if (info == nullptr) {
    no_match_for_type(name);
    return 0;
  }
  return info->size;
}

// Returns 1 for an unknown type or a failed hash, and -1 when buffer cannot hold size characters
// plus the terminator: 33 is the least length for md5.
int hash(const char* plain, char* buffer, size_t length, const char* name) {
  const hash_info* info = find_hash_info_by_name(name);
  if (info == nullptr) {
    no_match_for_type(name);
    return 1;
  }
  if (length < static_cast<size_t>(info->size) + 1) return -1;
  // Only "md5" and "sha1" can be produced; the other types are for checking
  // imported passwords.
  const char* error = info->hash_func == nullptr ? "type cannot be produced"
                      : plain == nullptr || buffer == nullptr ? "no password or buffer"
                                                              : info->hash_func(plain, buffer);
  if (error != nullptr) {
    std::fprintf(stderr, "Can't perform hashing: %s\n", error);
    return 1;
  }
  return 0;
}

// The checks run from cheapest to costliest before any hashing work: stored length, then password
// length, then blowfish cost. Every refusal gives 0, the same answer as a wrong password.
int match_hash(const char* plain, const char* stored, const char* name) {
  const hash_info* info = find_hash_info_by_name(name);
  if (info == nullptr) {
    no_match_for_type(name);
    return 0;
  }
  if (plain == nullptr || stored == nullptr) return 0;
  if (info->size != 0 && std::strlen(stored) != info->size) {
    std::fprintf(stderr, "Lenght of hash does not match with hash type\n");
    return 0;
  }
  // strnlen stops at max_password_length + 1 bytes, so an overlong password is detected without
  // scanning all of it.
  if (!password_length_bounded(plain, strnlen(plain, max_password_length + 1))) {
    std::fprintf(stderr, "Password longer than %zu bytes is not checked\n", max_password_length);
    return 0;
  }
  if (!hash_cost_bounded(stored, name)) {
    std::fprintf(stderr, "Hash of type '%s' asks for more work than a check may take\n", name);
    return 0;
  }
  return info->match_func(plain, stored, name);
}

int password_length_bounded(const char* plain, size_t length) {
  return plain != nullptr && length <= max_password_length ? 1 : 0;
}

int hash_cost_bounded(const char* stored, const char* name) {
  if (name != nullptr && std::strcmp(name, "blowfish") == 0)
    return blowfish_cost(stored) <= max_blowfish_cost ? 1 : 0;
  return 1;
}

// out must hold 2 * length + 1 characters; each byte gives two digits, high nibble first.
void str2hex(const unsigned char* bytes, size_t length, char* out) {
  for (size_t i = 0; i < length; ++i) {
    *out++ = hexdigit(bytes[i] >> 4);
    *out++ = hexdigit(bytes[i] & 0x0f);
  }
  *out = '\0';
}

const char* hash_md5(const char* plain, char* buffer) {
  return openssl_hash(plain, EVP_md5(), buffer) == 0 ? nullptr : "error";
}

const char* hash_sha1(const char* plain, char* buffer) {
  return openssl_hash(plain, EVP_sha1(), buffer) == 0 ? nullptr : "error";
}

// Rehashes through hash with the same type name, so only rows with a producing function can use
// it; strcasecmp accepts stored hex in either case.
int match_hash_exact(const char* plain, const char* stored, const char* name) {
  if (stored == nullptr) return 0;
  char buffer[2048];
  if (hash(plain, buffer, sizeof buffer, name) != 0) return 0;
  const int result = strcasecmp(buffer, stored) == 0 ? 1 : 0;
  OPENSSL_cleanse(buffer, sizeof buffer);
  return result;
}

int match_hash_des(const char* plain, const char* stored, const char*) {
  if (plain == nullptr || stored == nullptr || std::strlen(stored) != 13) return 0;
  // The first two characters of the stored text are the salt, and the whole 13-character output is
  // compared.
  const char salt[3] = {stored[0], stored[1], '\0'};
  return crypt_matches(plain, salt, stored, 0);
}

int match_hash_blowfish(const char* plain, const char* stored, const char*) {
  // "$2a$", two cost digits, "$", 22 salt and 31 hash characters.
  if (plain == nullptr || stored == nullptr || std::strlen(stored) != 60) return 0;
  if (std::strncmp(stored, "$2a$", 4) != 0) return 0;
  // Costs below 4 name no usable cost (match_hash has refused those above the bound).
  if (blowfish_cost(stored) < 4) return 0;
  // Positions 7 to 59 are the salt and hash characters after "$2a$NN$".
  for (int i = 7; i < 60; ++i)
    if (!is_bcrypt_char(stored[i])) return 0;
  // These texts were made with the key schedule that sign-extends password
  // bytes of 0x80 and above; libxcrypt keeps that computation as "$2x$".
  char setting[61];
  // Copies all 60 characters and the terminator; only the variant letter changes, so the cost and
  // salt stay the same.
  std::memcpy(setting, stored, 61);
  setting[2] = 'x';
  return crypt_matches(plain, setting, stored, 4);
}

int hmac_sha(const unsigned char* key, size_t key_length, const unsigned char* message,
             size_t message_length, unsigned char* out, size_t out_length) {
  static const unsigned char empty = 0;
  // HMAC takes an int key length, hence the INT_MAX bound; a null key or message becomes a
  // zero-length input over a real byte. Only the first out_length digest bytes are copied, and
  // SHA-1 gives 20.
  if (key_length > INT_MAX || out == nullptr) return -1;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_length = 0;
  if (HMAC(EVP_sha1(), key != nullptr ? key : &empty, static_cast<int>(key_length),
           message != nullptr ? message : &empty, message_length, digest, &digest_length) ==
      nullptr)
    return -1;
  std::memcpy(out, digest, out_length < digest_length ? out_length : digest_length);
  OPENSSL_cleanse(digest, sizeof digest);
  return 0;
}

size_t base64_decode(const char* text, unsigned char* out, size_t out_length) {
  if (text == nullptr) return 0;
  size_t decoded = 0;
  // Counts every byte even past out_length, so a return above out_length shows the text held more
  // than the buffer.
  auto emit = [&](unsigned value) {
    if (decoded < out_length) out[decoded] = static_cast<unsigned char>(value);
    ++decoded;
  };
  unsigned quad = 0;
  int count = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    const int value = cd64.value[static_cast<unsigned char>(*p)];
    if (value < 0) continue;
    quad = quad << 6 | static_cast<unsigned>(value);
    if (++count == 4) {
      emit(quad >> 16 & 0xff);
      emit(quad >> 8 & 0xff);
      emit(quad & 0xff);
      quad = 0;
      count = 0;
    }
  }
  // Leftover sextets: 2 (12 bits) give one byte, 3 (18 bits) give two, and a single one is
  // dropped. "QQ" gives quad 0x410, so 0x41.
  if (count == 2) {
    emit(quad >> 4 & 0xff);
  } else if (count == 3) {
    emit(quad >> 10 & 0xff);
    emit(quad >> 2 & 0xff);
  }
  return decoded;
}

int match_hash_hmac_sha1_base64(const char* plain, const char* stored, const char*) {
  if (plain == nullptr || stored == nullptr) return 0;
  // The key is everything before the last '|', so it may itself contain '|'; the base64 MAC
  // follows it.
  const char* bar = std::strrchr(stored, '|');
  if (bar == nullptr) {
    std::fprintf(stderr, "match_hash_hmac_sha1_base64: can't find secret key!\n");
    return 0;
  }
  // Fixed-size work areas: nothing to allocate, so nothing can fail here.
  unsigned char mac[20];
  unsigned char decoded[20];
  if (hmac_sha(reinterpret_cast<const unsigned char*>(stored), static_cast<size_t>(bar - stored),
               reinterpret_cast<const unsigned char*>(plain), std::strlen(plain), mac,
               sizeof mac) != 0)
    return 0;
  const size_t length = base64_decode(bar + 1, decoded, sizeof decoded);
  // At least the 20 bytes of a SHA-1 MAC must decode; bytes past 20 are not stored and are
  // ignored. CRYPTO_memcmp takes the same time wherever the bytes differ.
  const int result = length >= sizeof decoded && CRYPTO_memcmp(mac, decoded, sizeof mac) == 0;
  OPENSSL_cleanse(mac, sizeof mac);
  return result;
}
