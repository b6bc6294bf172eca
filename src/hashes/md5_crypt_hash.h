#ifndef VELK_HASHES_MD5_CRYPT_HASH_H
#define VELK_HASHES_MD5_CRYPT_HASH_H

// MD5-crypt ("$1$" texts, and Apache's "$apr1$" texts that differ only in
// their magic): 1000 rounds of MD5 over password, salt and magic.

// Writes the low 6 * n bits of `value` as n characters of the MD5-crypt
// alphabet, least significant first.
void to64(char* out, unsigned long value, int n);

// The MD5-crypt text magic + salt + "$" + 22 characters for `plain`, in a
// malloc'd buffer to be released with _free_password; nullptr on failure.
char* Goodcrypt_md5(const char* plain, const char* salt, const char* magic);

// 1 when `stored` is a text of the given magic and `plain` matches it, else 0.
int md5_crypt_w_magic(const char* plain, const char* stored, const char* magic);

// The table's matchers for "md5_crypt" ("$1$") and "md5_crypt_ap" ("$apr1$").
int match_hash_md5_crypt(const char* plain, const char* stored, const char* name);
int match_hash_md5_apache(const char* plain, const char* stored, const char* name);

#endif
