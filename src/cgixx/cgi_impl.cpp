#include "cgixx/cgi_impl.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include <fcgiapp.h>

#include "cgixx/cgi.h"

namespace cgixx {

namespace {

const std::size_t read_step = 1024;
// Room made for a body up front; a longer one grows as it arrives, so that a
// CONTENT_LENGTH that lies costs nothing before the bytes are there.
const std::size_t reserve_at_most = 1 << 20;

// Splits "name=value<sep>name=value..." into `table`. After a separator, white
// space is skipped when `skip_space` is set (cookie headers put "; " between pairs).
void parse_pairs(const std::string& text, char separator, bool skip_space,
                 cgi_impl::value_table& table) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t eq = text.find('=', pos);
    if (eq == std::string::npos) return;
    std::string name = cgi2text(text.substr(pos, eq - pos));
    pos = eq + 1;
    std::size_t end = text.find(separator, pos);
    if (end == std::string::npos) {
      table[name].push(cgi2text(text.substr(pos)));
      return;
    }
    table[name].push(cgi2text(text.substr(pos, end - pos)));
    pos = end + 1;
    if (skip_space) {
      while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos]))) ++pos;
    }
  }
}

// The leading-digits reading of atoi, without its undefined overflow: the
// value is taken as a long and narrowed to int, then read as a byte count.
unsigned int content_length(const std::string& text) {
  long value = std::strtol(text.c_str(), nullptr, 10);
  return static_cast<unsigned int>(static_cast<int>(value));
}

}  // namespace

cgi_impl::cgi_impl(char** params, std::size_t max_body) : method(GET), fcgi_params(params) {
  std::string text;
  getenvvar(text, "REQUEST_METHOD", "GET");
  if (text == "POST") {
    method = POST;
  } else if (text == "HEAD") {
    method = HEAD;
  } else if (text == "PUT") {
    method = PUT;
  } else {
    method = GET;
  }

  getenvvar(text, "CONTENT_LENGTH", nullptr);
  length = content_length(text);

  if (method != POST) {
    getenvvar(text, "QUERY_STRING", nullptr);
    parseparams(text);
  } else if (length > max_body) {
    body_too_large = true;
  } else if (length > 0) {
    std::string body;
    read_body(length, body);
    getenvvar(text, "CONTENT_TYPE", nullptr);
    if (text.find("application/x-www-form-urlencoded") != std::string::npos) {
      parseparams(body);
    } else {
      parameters["query_string"].push(std::move(body));
    }
  }

  getenvvar(text, "HTTP_COOKIE", nullptr);
  parsecookies(text);
}

void cgi_impl::read_body(std::size_t expected, std::string& body) const {
  char buffer[read_step];
  body.reserve(std::min(expected, reserve_at_most));
  while (expected > 0) {
    std::cin.read(buffer, read_step);
    std::size_t n = static_cast<std::size_t>(std::cin.gcount());
    if (n > 0) {
      if (n > expected) throw cgiexception("Client sent more data than defined by CONTENT_LENGTH");
      body.append(buffer, n);
      expected -= n;
    } else if (std::cin.eof()) {
      throw cgiexception("Expected more data on STDIN");
    } else {
      // A failed stream would deliver nothing for ever.
      throw cgiexception("Error reading request body");
    }
  }
}

void cgi_impl::getenvvar(std::string& out, const char* name, const char* def) const {
  const char* value = fcgi_params ? FCGX_GetParam(name, fcgi_params) : std::getenv(name);
  if (!value) value = def;
  if (value) {
    out.assign(value);
  } else {
    out.clear();
  }
}

void cgi_impl::parseparams(const std::string& text) {
  if (text.empty()) return;
  if (text.find('=') == std::string::npos) {
    parameters["query_string"].push(cgi2text(text));
    return;
  }
  parse_pairs(text, '&', false, parameters);
}

void cgi_impl::parsecookies(const std::string& text) { parse_pairs(text, ';', true, cookies); }

}  // namespace cgixx
