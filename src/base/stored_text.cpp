/*
 * Bounds stored texts by byte length and, for names, also refuses control characters and malformed
 * UTF-8.
 */
#include "base/stored_text.h"

#include "base/exceptions.h"
#include "log.h"

void check_text_length(const std::string& text, std::size_t max_length) {
  if (text.size() > max_length) throw invalid_parameter();
}

void check_name_text(const std::string& text, std::size_t max_length) {
  check_text_length(text, max_length);
  const char* const data = text.data();
  // Advances one UTF-8 sequence at a time. A zero length throws, so the loop always moves forward.
  for (std::size_t i = 0, length; i < text.size(); i += length) {
    if (control_character_length(data + i, text.size() - i) != 0) throw invalid_parameter();
    length = utf8_sequence_length(data + i, text.size() - i);
    if (length == 0) throw invalid_parameter();
  }
}
