#ifndef VELK_HASHES_HASHES_H
#define VELK_HASHES_HASHES_H

// Password-hash library: checks a plain password against a stored hash text of
// any of nine types and produces the stored text of two of them.
//
// Plain functions over NUL-terminated texts: they return codes, throw nothing
// and never crash on a malformed stored text. Their diagnostic lines go to
// standard error, because under CGI standard output is the response.

#include <cstddef>

// Bounds that keep any one check cheap, whatever a stored text or a caller asks.
// Each is tested by one function below, and match_hash applies both.
// The longest password a check takes, in bytes; a longer one never matches.
// md5_crypt's work grows with the password's length; this keeps it in milliseconds.
const size_t max_password_length = 4096;
// The highest blowfish cost a check runs. Each step doubles the work: a check
// at this cost takes about a quarter of a second here (bench_hashes), one at
// cost 31 would take a day. Texts above it never match.
const int max_blowfish_cost = 12;

// Writes the stored text of `plain` into `buffer` (large enough for the type's
// size plus a terminator). Returns nullptr on success, an error text otherwise.
typedef const char* (*hash_func_t)(const char* plain, char* buffer);
// Returns 1 when `plain` matches `stored` under the type `name`, else 0.
typedef int (*match_func_t)(const char* plain, const char* stored, const char* name);

// One row of the type table.
struct hash_info {
  hash_func_t hash_func;    // only "md5" and "sha1" have one
  match_func_t match_func;  // every type has one
  unsigned size;            // exact length of a stored text; 0 = any length
};

// The type names in table order, ended by a null entry.
const char* const* hash_names();
// The table row of the type (names compared exactly), or nullptr.
const hash_info* find_hash_info_by_name(const char* name);

// 1 when the type exists and can check passwords (all nine types), else 0.
int is_hash_match_supported(const char* name);
// 1 when the type exists and can produce stored texts ("md5", "sha1"), else 0.
int is_hash_supported(const char* name);
// The exact stored-text length of the type (0 = any); 0 for an unknown type.
unsigned hash_size(const char* name);

// Writes the stored text of `plain` under type `name` into `buffer` of `length`
// bytes. 0 on success; 1 for an unknown type or a failed hash; -1 when `length`
// cannot hold the text and its terminator.
int hash(const char* plain, char* buffer, size_t length, const char* name);
// 1 when `plain` matches `stored` under type `name`, else 0. Always 0, without
// any hashing, for a password (up to its NUL) that password_length_bounded
// refuses or a stored text that hash_cost_bounded refuses: every check goes
// through here, and these two functions are the only tests of the bounds.
int match_hash(const char* plain, const char* stored, const char* name);

// 1 when the password of `length` bytes at `plain` is at most
// max_password_length bytes, else 0 (also for a null pointer). The length is
// the caller's, so a password holding a NUL is measured whole, not up to its
// first NUL. Callers that store passwords refuse what this refuses, since such
// a password could never match; callers that hold a password with its length
// (a std::string) check it here before passing it on as a NUL-terminated text,
// which every other function reads only up to its first NUL.
int password_length_bounded(const char* plain, size_t length);

// 1 when a check against `stored` under type `name` stays within the bounds
// above; 0 when the text asks for more work (a blowfish text of any variant,
// "$2a$", "$2b$", "$2x$" or "$2y$", with a cost over max_blowfish_cost). The
// other types take no work factor from their texts: des and md5_crypt run a
// fixed number of rounds, the rest one digest.
int hash_cost_bounded(const char* stored, const char* name);

// The individual hashes and matchers behind the table. The matchers apply no
// bound of their own: they are reached through match_hash, which applies both.
const char* hash_md5(const char* plain, char* buffer);
const char* hash_sha1(const char* plain, char* buffer);
int match_hash_exact(const char* plain, const char* stored, const char* name);
int match_hash_des(const char* plain, const char* stored, const char* name);
int match_hash_blowfish(const char* plain, const char* stored, const char* name);
int match_hash_hmac_sha1_base64(const char* plain, const char* stored, const char* name);

// HMAC-SHA1 (RFC 2104) of `message` under `key`; copies at most `out_length`
// digest bytes to `out`. Returns 0 on success, -1 on failure.
int hmac_sha(const unsigned char* key, size_t key_length, const unsigned char* message,
             size_t message_length, unsigned char* out, size_t out_length);
// Lenient base64 decoding: characters outside the alphabet (padding included)
// are skipped. Stores at most `out_length` bytes in `out` and returns the
// number of bytes the whole text decodes to.
size_t base64_decode(const char* text, unsigned char* out, size_t out_length);

// `length` bytes as lower-case hex followed by a NUL (2 * length + 1 bytes).
void str2hex(const unsigned char* bytes, size_t length, char* out);

#endif
