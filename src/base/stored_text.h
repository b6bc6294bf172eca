#ifndef VELK_BASE_STORED_TEXT_H
#define VELK_BASE_STORED_TEXT_H

// Bounds on the texts callers store. Anyone may register an application, so
// without them one anonymous request could add a megabyte to the database.
// Each bound lies far above any legitimate value.

#include <cstddef>
#include <string>

// Logins, and ids taken as given (application ids are 36-character UUIDs).
const std::size_t max_login_length = 256;
const std::size_t max_id_length = 256;
// Application names and versions.
const std::size_t max_name_length = 256;
const std::size_t max_display_name_length = 1024;
const std::size_t max_capabilities_length = 4096;
// The applications' URLs: as long as web servers take in a request line.
const std::size_t max_url_length = 8192;

// Throws invalid_parameter when `text` is longer than `max_length` bytes.
void check_text_length(const std::string& text, std::size_t max_length);

// As check_text_length, and also for a control character (a C0 control byte,
// DEL, or a UTF-8-encoded C1 control such as U+009B, CSI) or a byte that is not
// part of well-formed UTF-8: names are shown in lists and logs one per line,
// and nothing in them may act on the terminal that shows them. Bidirectional
// controls are let through (right-to-left names may need them); whatever
// prints a name escapes them (escape_control_bytes).
void check_name_text(const std::string& text, std::size_t max_length);

#endif
