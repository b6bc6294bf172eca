#ifndef VELK_UTILS_H
#define VELK_UTILS_H

// Ids, the pause before refusing credentials, the host's name, the relay's
// address and XML escaping.

#include <string>

class context;

// A new random (version 4) UUID: 36 characters, lower-case hex and hyphens.
std::string generate_uuid();

// Whether the text is a UUID in its 36-character form (hex of either case).
bool is_valid_uuid(std::string text);

// Blocks the calling process for the given number of seconds.
void sleep_(int seconds);

// The host's fully qualified name when the resolver knows one, else its plain
// host name. Throws system_error("Unable to get hostname") when even that
// cannot be read.
std::string get_host_name();

// "http://<domain_name>:<port>/relay" from the context, joined as they are.
std::string get_relay_url(context& ctx);

// The text with '&', '<' and '>' written as entities, fit for element content.
std::string xml_escape(const std::string& text);
// As xml_escape, and '"' as "&quot;" too, fit for a double-quoted attribute value.
std::string xml_attribute_escape(const std::string& text);

#endif
