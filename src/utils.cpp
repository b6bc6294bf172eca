#include "utils.h"

#include <netdb.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <cctype>

#include "base/context.h"
#include "log.h"

std::string generate_uuid() {
  uuid_t id;
  uuid_generate_random(id);
  char text[37];
  uuid_unparse_lower(id, text);
  std::string result(text);
  for (char& c : result) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return result;
}

bool is_valid_uuid(std::string text) {
  // The length check keeps a NUL inside the text from hiding a tail after a valid id.
  uuid_t id;
  return text.size() == 36 && uuid_parse(text.c_str(), id) == 0;
}

void sleep_(int seconds) { sleep(static_cast<unsigned>(seconds)); }

std::string get_host_name() {
  char name[256];
  if (gethostname(name, sizeof name) != 0) throw system_error("Unable to get hostname");
  name[sizeof name - 1] = '\0';  // a truncated name need not be terminated
  const hostent* entry = gethostbyname(name);
  // No resolver entry: the plain name is still the best answer we have.
  if (entry == nullptr || entry->h_name == nullptr) return name;
  return entry->h_name;
}

std::string get_relay_url(context& ctx) {
  return "http://" + ctx.domain_name + ":" + ctx.port + "/relay";
}

namespace {

std::string escape_markup(const std::string& text, bool in_attribute) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"':
        if (in_attribute) {
          out += "&quot;";
          break;
        }
        out += c;
        break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

std::string xml_escape(const std::string& text) { return escape_markup(text, false); }

std::string xml_attribute_escape(const std::string& text) { return escape_markup(text, true); }
