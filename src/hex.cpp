/*
 * Turns bytes into lower-case hex text and converts between single hex digits and their values.
 */
#include "hex.h"

std::string tohex(const void* bytes, std::size_t count) {
  const unsigned char* p = static_cast<const unsigned char*>(bytes);
  std::string result;
  result.reserve(2 * count);
  for (std::size_t i = 0; i < count; ++i) {
    result += hexdigit(p[i] >> 4);
    result += hexdigit(p[i] & 0x0f);
  }
  return result;
}

char hexdigit(int value) noexcept {
  return static_cast<char>(value < 10 ? '0' + value : 'a' + value - 10);
}

char upperhexdigit(int value) noexcept {
  return static_cast<char>(value < 10 ? '0' + value : 'A' + value - 10);
}

// Only 0-9, a-f or A-F gives a value 0..15. Letters count from 10 onward, so 'c' gives 12.
int hexdigittoint(char c) noexcept {
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  return c - '0';
}
