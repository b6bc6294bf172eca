#ifndef VELK_HEX_H
#define VELK_HEX_H

// Hexadecimal text of bytes, and hex digits to values.

#include <cstddef>
#include <string>

// 2 * count lower-case hex digits, high half of each byte first.
std::string tohex(const void* bytes, std::size_t count);

// Digit character of a value 0..15, lower case ('a'-'f') or upper case
// ('A'-'F'). Whatever writes hex text uses these, never a digit table of its own.
char hexdigit(int value) noexcept;
char upperhexdigit(int value) noexcept;

// Value of a hex digit of either case. The input is not checked: callers make
// sure it is a hex digit first.
int hexdigittoint(char c) noexcept;

#endif
