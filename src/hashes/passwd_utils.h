#ifndef VELK_HASHES_PASSWD_UTILS_H
#define VELK_HASHES_PASSWD_UTILS_H

// Salt extraction and wiping of computed password texts.

#include <cstddef>

// Copies the salt at the start of `text` (everything up to the next '$') into
// `salt`, which holds `max_length` + 1 bytes. Returns the salt's length, or -1
// when there is no '$' or the salt is longer than `max_length`.
int _get_salt(const char* text, char* salt, size_t max_length);

// Overwrites a malloc'd text with zeros and frees it; nullptr is allowed.
void _free_password(char* text);

#endif
