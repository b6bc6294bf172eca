/*
 * Implements the request object on top of cgi_impl, plus the text codecs. The constructor hands
 * all parsing to cgi_impl. After that, every parameter and cookie method goes through three
 * helpers on a value_table, which maps each name to a queue of values. So get and getcookie
 * consume values, and a name disappears with its last one. getheader maps the headers enum to
 * variable names by position in a table. cgi2text, text2cgi and makesafestring do percent-coding
 * byte by byte and share the hex helpers.
 */
#include "cgixx/cgi.h"

#include "cgixx/cgi_impl.h"

namespace cgixx {

namespace {

// Entries are indexed by the headers enum value, so their order must match the enum exactly: 22
// names for the values 0 through 21.
const char* const variable_names[] = {
    "REQUEST_METHOD", "QUERY_STRING",   "SERVER_SOFTWARE", "SERVER_NAME",  "GATEWAY_INTERFACE",
    "SERVER_PROTOCOL", "SERVER_PORT",   "PATH_INFO",       "PATH_TRANSLATED", "SCRIPT_NAME",
    "REMOTE_ADDR",    "REMOTE_HOST",    "AUTH_TYPE",       "REMOTE_USER",  "REMOTE_IDENT",
    "CONTENT_TYPE",   "CONTENT_LENGTH", "HTTP_HOST",       "HTTP_ACCEPT",  "HTTP_USER_AGENT",
    "HTTP_COOKIE",    "SSL_CLIENT_CERT"};
const int variable_count = sizeof(variable_names) / sizeof(variable_names[0]);

int count_in(const cgi_impl::value_table& table, const std::string& name) {
  auto it = table.find(name);
  // The answer is the size of the name's queue, meaning how many values are still waiting; a name
  // not in the table gives 0.
  return it == table.end() ? 0 : static_cast<int>(it->second.size());
}

int take_from(cgi_impl::value_table& table, const std::string& name, std::string& out) {
  auto it = table.find(name);
  if (it == table.end()) return 1;
  out = std::move(it->second.front());
  it->second.pop();
  // Erasing the emptied queue keeps the rule that every stored name has at least one value, so
  // count and the name lists never show an exhausted name.
  if (it->second.empty()) table.erase(it);
  return 0;
}

void names_of(const cgi_impl::value_table& table, std::vector<std::string>& names) {
  names.clear();
  // std::map iterates in key order, which gives the byte-wise order that the name lists promise.
  for (const auto& entry : table) names.push_back(entry.first);
}

bool is_alnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

void append_escape(std::string& out, unsigned char c) {
  out += '%';
  // The high nibble comes first, then the low one, in uppercase: a space, byte 0x20, becomes
  // "%20".
  out += dec2hex(static_cast<char>(c >> 4));
  out += dec2hex(static_cast<char>(c & 0x0f));
}

}  // namespace

cgi::cgi(char** fcgi_params, std::size_t max_body)
    : impl(std::make_unique<cgi_impl>(fcgi_params, max_body)) {}

cgi::~cgi() = default;

const std::string& cgi::libver() {
  static const std::string version(cgixx_version);
  return version;
}

int cgi::count(const std::string& name) const { return count_in(impl->parameters, name); }
bool cgi::exists(const std::string& name) { return count(name) > 0; }
int cgi::get(const std::string& name, std::string& out) { return take_from(impl->parameters, name, out); }
void cgi::getvariablelist(std::vector<std::string>& names) const { names_of(impl->parameters, names); }

int cgi::countcookie(const std::string& name) const { return count_in(impl->cookies, name); }
bool cgi::cookieexists(const std::string& name) { return countcookie(name) > 0; }
int cgi::getcookie(const std::string& name, std::string& out) { return take_from(impl->cookies, name, out); }
void cgi::getcookielist(std::vector<std::string>& names) const { names_of(impl->cookies, names); }

int cgi::getheader(headers which, std::string& out) const {
  int index = static_cast<int>(which);
  // This rejects a headers value cast from an arbitrary int, which would otherwise index past the
  // end of variable_names.
  if (index < 0 || index >= variable_count) {
    out.clear();
    return 1;
  }
  // With no default, an unset variable gives an empty string and the call still returns 0.
  impl->getenvvar(out, variable_names[index], nullptr);
  return 0;
}

methods cgi::getmethod() const { return static_cast<methods>(impl->method); }
bool cgi::body_too_large() const { return impl->body_too_large; }
std::size_t cgi::content_length() const { return impl->length; }

std::string cgi2text(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      if (i + 2 >= text.size()) break;  // an escape cut short ends the text
      // Example: "%41" gives 16*4+1 = 65, the byte 'A'.
      unsigned value = 16u * static_cast<unsigned char>(hex2dec(text[i + 1])) +
                       static_cast<unsigned char>(hex2dec(text[i + 2]));
      out += static_cast<char>(value & 0xff);
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::string text2cgi(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    unsigned char b = static_cast<unsigned char>(c);
    if (is_alnum(b)) {
      out += c;
    } else {
      append_escape(out, b);
    }
  }
  return out;
}

char dec2hex(char value) {
  unsigned char v = static_cast<unsigned char>(value);
  if (v < 10) return static_cast<char>('0' + v);
  if (v < 16) return static_cast<char>('A' + v - 10);
  return '0';
}

char hex2dec(char digit) {
  if (digit >= 'A' && digit <= 'F') return static_cast<char>(digit - 'A' + 10);
  if (digit >= 'a' && digit <= 'f') return static_cast<char>(digit - 'a' + 10);
  return static_cast<char>(digit - '0');
}

std::string& makesafestring(const std::string& in, std::string& out) {
  out.clear();
  for (char c : in) {
    unsigned char b = static_cast<unsigned char>(c);
    // Unlike text2cgi, this keeps '_' and turns a space into "+"; everything else is escaped, so
    // "a b!" becomes "a+b%21".
    if (is_alnum(b) || c == '_') {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      append_escape(out, b);
    }
  }
  return out;
}

}  // namespace cgixx
