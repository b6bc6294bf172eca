/*
 * Parses absolute http and https URLs into scheme, host, port and path with a left-to-right
 * scanner built on ASCII class tests and skip. origin_of, is_valid_url and is_bounded_url build on
 * parse_url; the last two catch its std::runtime_error and log only the reason. The rest covers
 * form encoding and decoding, appending a query parameter, splitting a relative reference into
 * path, query and fragment, and splitting a query string into a map.
 */
#include "url.h"

#include <cstring>
#include <stdexcept>

#include <boost/format.hpp>

#include "hex.h"
#include "log.h"

namespace {

// ASCII classes only: the programs run in the POSIX locale, and a locale must
// never widen what a URL may contain.
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return is_alpha(c) || is_digit(c); }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool is_hostname_character(char c) { return is_alnum(c) || c == '.' || c == '-'; }

bool is_pchar(char c) {
  // strchr would match the terminating NUL, so '\0' is excluded first; '?' and '#' are not in the
  // set, which lets parse_relative_url stop at them.
  return is_alnum(c) || (c != '\0' && std::strchr("-._~%!$&'()*+,;=/:@", c) != nullptr);
}

bool is_safe_unencoded(char c) {
  // Space is not in the set because urlencode turns it into '+' before this test.
  return is_alnum(c) || (c != '\0' && std::strchr("$-_.!*'(),\"", c) != nullptr);
}

[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }

// Position of the first character at or after `pos` that is not in the class.
template <typename Pred>
std::size_t skip(const std::string& text, std::size_t pos, Pred pred) {
  while (pos < text.size() && pred(text[pos])) ++pos;
  return pos;
}

}  // namespace

url parse_url(const std::string& text) {
  // A text without ':' is returned as a path-only url with no checks at all.
  if (text.find(':') == std::string::npos) return url(text);

  std::size_t pos = skip(text, 0, is_alpha);
  if (pos >= text.size() || text[pos] != ':')
    fail((boost::format("Invalid character in scheme name in URL: at %1%") % pos).str());
  const std::string scheme = text.substr(0, pos);
  if (scheme != "http" && scheme != "https")
    fail((boost::format("Unknown URL scheme: %1%") % scheme).str());
  ++pos;
  // compare gives nonzero when fewer than two characters remain, so "http:" and "http:/" fail
  // here.
  if (text.compare(pos, 2, "//") != 0) fail("Missing // after scheme: in URL");
  pos += 2;

  const std::size_t host_start = pos;
  pos = skip(text, pos, is_hostname_character);
  if (pos == host_start) fail("Missing host name in URL");
  const std::string host = text.substr(host_start, pos - host_start);

  std::string port;
  if (pos < text.size()) {
    if (text[pos] == ':') {
      const std::size_t port_start = ++pos;
      // Port length is not limited here; check_origin_bounds applies that limit.
      pos = skip(text, pos, is_digit);
      if (pos == port_start) fail("Empty port number in URL");
      if (pos < text.size() && text[pos] != '/') fail("Unknown character in port number in URL");
      port = text.substr(port_start, pos - port_start);
    } else if (text[pos] != '/') {
      fail("Unexpected character in hostname in URL");
    }
  }
  if (port.empty()) port = scheme == "http" ? "80" : "443";

  // Only '/' may follow the host or port, so the path always starts with '/' and keeps any query
  // and fragment.
  const std::string path = pos < text.size() ? text.substr(pos) : "/";
  return url(scheme, host, port, path);
}

std::string origin_of(const std::string& url_text, const char* no_host_message) {
  const url parsed = parse_url(url_text);
  if (!parsed.host) fail(no_host_message);
  return *parsed.scheme + "://" + *parsed.host + ":" + *parsed.port + "/";
}

namespace {

// Throws std::runtime_error when the host or port of `parsed` is over its bound.
void check_origin_bounds(const url& parsed) {
  // A path-only url names no host and passes.
  if (!parsed.host) return;
  const std::string& host = *parsed.host;
  const bool rooted = !host.empty() && host.back() == '.';
  // One trailing root '.' is not counted, so a 254-byte host ending in '.' passes while a 254-byte
  // host without it fails.
  if (host.size() - (rooted ? 1 : 0) > max_host_length)
    fail((boost::format("Host name longer than %1% bytes in URL") % max_host_length).str());
  if (parsed.port && parsed.port->size() > max_port_length)
    fail((boost::format("Port number longer than %1% digits in URL") % max_port_length).str());
}

// Whether `check` accepts the text; its refusal is logged with the reason only,
// never the text, which may be kilobytes long.
template <typename Check>
bool accepted_url(const std::string& text, Check check) {
  try {
    check(text);
    return true;
  } catch (const std::runtime_error& e) {
    log(LEVEL_INFO, boost::format("Incorrect URL: %s") % e.what());
    return false;
  }
}

}  // namespace

bool is_valid_url(const std::string& text) { return accepted_url(text, parse_url); }

bool is_bounded_url(const std::string& text) {
  // The lambda wraps the bound check so accepted_url sees a single call that throws or returns.
  return accepted_url(text, [](const std::string& t) { check_origin_bounds(parse_url(t)); });
}

std::string urlencode(const std::string& text) {
  std::string result;
  result.reserve(text.size());
  for (char c : text) {
    // Space is tested first because it has its own short form.
    if (c == ' ') {
      result += '+';
    } else if (is_safe_unencoded(c)) {
      result += c;
    } else {
      // The unsigned cast keeps bytes at or above 0x80 positive, so the byte 0xC3 becomes "%C3".
      const unsigned char byte = static_cast<unsigned char>(c);
      result += '%';
      result += upperhexdigit(byte >> 4);
      result += upperhexdigit(byte & 0x0f);
    }
  }
  return result;
}

std::string urldecode(const std::string& text) {
  std::string result;
  result.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      // Fewer than two characters after '%' fails, so "%4" throws while "%41" gives 4*16+1 = 65,
      // which is 'A'.
      if (i + 2 >= text.size()) fail("Unexpected end of string in urldecode");
      if (!is_hex(text[i + 1]) || !is_hex(text[i + 2])) fail("Unexpected character in urldecode");
      result += static_cast<char>(16 * hexdigittoint(text[i + 1]) + hexdigittoint(text[i + 2]));
      i += 2;
    } else if (c == '+') {
      result += ' ';
    } else {
      result += c;
    }
  }
  return result;
}

std::string append_parameter(const std::string& url_text, const std::string& parameter) {
  // Any '?' counts, even one inside a fragment.
  const char separator = url_text.find('?') == std::string::npos ? '?' : '&';
  return url_text + separator + parameter;
}

relative_url parse_relative_url(const std::string& text) {
  auto invalid_at = [](std::size_t pos) {
    fail((boost::format("Invalid character in URL at %1%") % pos).str());
  };
  std::size_t pos = skip(text, 0, is_pchar);
  // With no '?' or '#', the whole text is the path.
  if (pos == text.size()) return relative_url(text, boost::none, boost::none);
  if (text[pos] != '?' && text[pos] != '#') invalid_at(pos);

  const std::string path = text.substr(0, pos);
  boost::optional<std::string> query;
  if (text[pos] == '?') {
    const std::size_t query_start = pos + 1;
    pos = skip(text, query_start, is_pchar);
    query = text.substr(query_start, pos - query_start);
    if (pos == text.size()) return relative_url(path, query, boost::none);
    if (text[pos] != '#') invalid_at(pos);
  }
  // Reached at a '#' that follows either the path or the query; the fragment is stored without the
  // '#'.
  const std::size_t fragment_start = pos + 1;
  pos = skip(text, fragment_start, is_pchar);
  // '#' is not a path character, so "a#b#c" fails at 3.
  if (pos != text.size()) invalid_at(pos);
  return relative_url(path, query, text.substr(fragment_start));
}

std::map<std::string, std::string> parse_query_string(const std::string& text) {
  std::map<std::string, std::string> result;
  std::size_t start = 0;
  while (start < text.size()) {
    // Empty pieces still count: "a&&b" also stores the key "" with an empty value.
    std::size_t end = text.find('&', start);
    if (end == std::string::npos) end = text.size();
    const std::string piece = text.substr(start, end - start);
    const std::size_t eq = piece.find('=');
    // Only the first '=' splits, so "a=1=2" maps a to "1=2".
    if (eq == std::string::npos)
      result[piece] = "";
    else
      result[piece.substr(0, eq)] = piece.substr(eq + 1);
    // A trailing '&' moves start to the end and ends the loop without adding a key.
    start = end + 1;
  }
  return result;
}
