#ifndef VELK_CGIXX_CGI_H
#define VELK_CGIXX_CGI_H

// One web request as the handlers see it: method, parameters, cookies, raw POST
// body and the CGI variables, read from the process environment (plain CGI) or
// from a FastCGI request's parameter array.

#include <cstddef>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace cgixx {

// Version of this small CGI library.
constexpr const char cgixx_version[] = "1.07";

// Request methods; any method not listed here reads as GET.
enum methods { GET = 0, POST = 1, HEAD = 2, PUT = 3 };

// The CGI variables `cgi::getheader` can read, each named as the variable itself.
enum headers : int {
  REQUEST_METHOD = 0,
  QUERY_STRING = 1,
  SERVER_SOFTWARE = 2,
  SERVER_NAME = 3,
  GATEWAY_INTERFACE = 4,
  SERVER_PROTOCOL = 5,
  SERVER_PORT = 6,
  PATH_INFO = 7,
  PATH_TRANSLATED = 8,
  SCRIPT_NAME = 9,
  REMOTE_ADDR = 10,
  REMOTE_HOST = 11,
  AUTH_TYPE = 12,
  REMOTE_USER = 13,
  REMOTE_IDENT = 14,
  CONTENT_TYPE = 15,
  CONTENT_LENGTH = 16,
  HTTP_HOST = 17,
  HTTP_ACCEPT = 18,
  HTTP_USER_AGENT = 19,
  HTTP_COOKIE = 20,
  SSL_CLIENT_CERT = 21
};

// A request that cannot be read (its body does not match CONTENT_LENGTH).
class cgiexception : public std::runtime_error {
 public:
  explicit cgiexception(const std::string& message) : std::runtime_error(message) {}
  ~cgiexception() override {}
};

class cgi_impl;

// A body bound that never refuses.
constexpr std::size_t unlimited_body = std::numeric_limits<std::size_t>::max();

// Parameters and cookies are queues per name: get/getcookie hand out the first
// waiting value and remove it; a name disappears with its last value.
class cgi {
 public:
  // Reads the whole request. `fcgi_params` is the FastCGI request's parameter
  // array, or null for the process environment; a POST body is read from
  // std::cin. Throws cgiexception when the body does not match CONTENT_LENGTH
  // or cannot be read. A POST whose CONTENT_LENGTH passes `max_body` bytes
  // has its body left unread and makes no parameter (see body_too_large), so
  // no request can make the process hold more than about `max_body` of it.
  explicit cgi(char** fcgi_params, std::size_t max_body = unlimited_body);
  ~cgi();
  cgi(const cgi&) = delete;
  cgi& operator=(const cgi&) = delete;

  // "1.07".
  static const std::string& libver();

  // Number of values waiting for the parameter (0 when none).
  int count(const std::string& name) const;
  bool exists(const std::string& name);
  // 0: `out` gets the first waiting value, which is removed; 1: no such
  // parameter, `out` unchanged.
  int get(const std::string& name, std::string& out);
  // Replaces `names` with every parameter name, in byte-wise order.
  void getvariablelist(std::vector<std::string>& names) const;

  // The same four operations on the cookies.
  int countcookie(const std::string& name) const;
  bool cookieexists(const std::string& name);
  int getcookie(const std::string& name, std::string& out);
  void getcookielist(std::vector<std::string>& names) const;

  // 0: `out` gets the variable (empty when not set); 1: `which` is not one of
  // the 22 known variables, `out` is cleared.
  int getheader(headers which, std::string& out) const;
  methods getmethod() const;
  // True for a POST whose CONTENT_LENGTH passed the bound given at
  // construction: its body was left unread.
  bool body_too_large() const;
  // CONTENT_LENGTH read as a byte count (0 when not set or not a number).
  std::size_t content_length() const;

 private:
  std::unique_ptr<cgi_impl> impl;
};

// Decodes form encoding: "+" is a space, "%XY" one byte (digits not checked); an
// escape cut short by the end of the text ends decoding and is dropped.
std::string cgi2text(const std::string& text);
// Percent-encodes every byte but ASCII letters and digits, with uppercase hex.
std::string text2cgi(const std::string& text);
// Hex digit of 0..15 in uppercase; "0" for anything above 15.
char dec2hex(char value);
// Value of a hex digit (either case); any other character gives its code minus '0'.
char hex2dec(char digit);
// Replaces `out` with `in` form-encoded: letters, digits and "_" kept, spaces
// as "+", every other byte as "%XY". Returns `out`.
std::string& makesafestring(const std::string& in, std::string& out);

}  // namespace cgixx

#endif
