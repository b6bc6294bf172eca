#ifndef VELK_HASHES_SHA1_MACOS_HASH_H
#define VELK_HASHES_SHA1_MACOS_HASH_H

// SHA-1 texts of the two Mac OS X shadow-file layouts: the 104-character one
// (plain SHA-1 at characters 64..103) and the 1240-character one (a 4-byte salt
// at 168..175, SHA-1 of salt and password at 176..215).

// The value 0..15 of one hexadecimal digit (either case), or -1.
int hex2char(char digit);

int match_hash_d_sha1_104(const char* plain, const char* stored, const char* name);
int match_hash_d_sha1_1240(const char* plain, const char* stored, const char* name);

#endif
