/*
 * Collects the parts of a response header in a header_impl and renders them in a fixed order in
 * get(). Most setters only store text, but setstatus, redirect and addcookie build their finished
 * text at call time. `now` is fixed at construction and serves both the Date line and relative
 * expiries.
 */
#include "cgixx/header.h"

#include <ctime>
#include <vector>

#include "cgixx/cookie.h"
#include "cgixx/http_date.h"
#include "hex.h"

namespace cgixx {

class header_impl {
 public:
  explicit header_impl(std::time_t now) : now(now) {}

  std::time_t now;
  std::string override_line;
  std::string status;
  unsigned int length = 0;
  std::string type = "text/html";
  std::string expires;
  std::string location;
  // These are already formatted lines from setheader and addcookie, written after the fixed lines
  // in the order they were added.
  std::vector<std::string> extra_lines;
};

namespace {

const char* reason_of(unsigned int code) {
  switch (code) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Partial Information";
    case 204: return "No Response";
    case 301: return "Moved";
    case 302: return "Found";
    case 303: return "Method";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Error";
    case 501: return "Not Implemented";
    case 502: return "Service temporarily overloaded";
    case 503: return "Gateway Timeout";
    default: return "Unknown";
  }
}

// A return URL comes from the request: a CR or LF in it would end the Location
// line and let the caller write header lines of its own, and a NUL would cut the
// line short. Control bytes are percent-encoded, as a browser would send them.
std::string header_safe_url(const std::string& url) {
  std::string out;
  out.reserve(url.size());
  for (char c : url) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      out += '%';
      out += upperhexdigit(byte >> 4);
      out += upperhexdigit(byte & 0x0f);
    } else {
      out += c;
    }
  }
  return out;
}

void add_line(std::string& out, const char* name, const std::string& value) {
  out += name;
  out += value;
  out += "\r\n";
}

}  // namespace

header::header(std::time_t now) : impl(std::make_unique<header_impl>(now)) {}

header::~header() = default;

std::string header::get() const {
  std::string out;
  // This line is written first and without a name prefix, so the caller supplies the whole line.
  if (!impl->override_line.empty()) add_line(out, "", impl->override_line);
  if (!impl->status.empty()) add_line(out, "Status: ", impl->status);
  if (!impl->location.empty()) add_line(out, "Location: ", impl->location);
  if (!impl->type.empty()) add_line(out, "Content-type: ", impl->type);
  // The Date line has no condition: if http_date fails, get() still writes "Date: " with an empty
  // value.
  add_line(out, "Date: ", http_date(impl->now));
  if (!impl->expires.empty()) add_line(out, "Expires: ", impl->expires);
  if (impl->length != 0) add_line(out, "Content-length: ", std::to_string(impl->length));
  for (const std::string& line : impl->extra_lines) add_line(out, "", line);
  // The empty CR LF line ends the header block, and the body follows directly after it.
  out += "\r\n";
  return out;
}

void header::setstatus(unsigned int code, const std::string& reason) {
  // Example: setstatus(700, "") stores "500 Internal Error", and setstatus(404, "") stores "404
  // Not Found".
  if (code < 200 || code > 599) code = 500;
  impl->status = std::to_string(code) + " " + (reason.empty() ? std::string(reason_of(code)) : reason);
}

void header::setlength(unsigned int length) { impl->length = length; }

void header::settype(const std::string& type) { impl->type = type; }

void header::override(const std::string& line) { impl->override_line = line; }

void header::setheader(const std::string& name, const std::string& value) {
  impl->extra_lines.push_back(name + ": " + value);
}

void header::redirect(const std::string& url) {
  setstatus(302, std::string());
  impl->location = header_safe_url(url);
  // Clearing the type makes get() leave out the Content-type line.
  impl->type.clear();
}

// The cookie is rendered at this call, so changing the cookie afterwards does not change the
// stored line.
void header::addcookie(const cookie& c) { impl->extra_lines.push_back(c.get()); }

int header::setexpire(const std::string& period) {
  // This uses the header's own `now`, so the Expires and Date lines are computed from the same
  // instant.
  return relative_expiry(period, impl->expires, impl->now);
}

}  // namespace cgixx
