#include "base/stored_text.h"

#include <algorithm>

#include "base/exceptions.h"

void check_text_length(const std::string& text, std::size_t max_length) {
  if (text.size() > max_length) throw invalid_parameter();
}

void check_name_text(const std::string& text, std::size_t max_length) {
  check_text_length(text, max_length);
  const bool has_control = std::any_of(text.begin(), text.end(), [](char c) {
    const unsigned char byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
  });
  if (has_control) throw invalid_parameter();
}
