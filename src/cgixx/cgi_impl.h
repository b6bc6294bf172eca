#ifndef VELK_CGIXX_CGI_IMPL_H
#define VELK_CGIXX_CGI_IMPL_H

// The state behind cgixx::cgi and the reading of one request.

#include <cstddef>
#include <map>
#include <queue>
#include <string>

namespace cgixx {

class cgi_impl {
 public:
  using value_table = std::map<std::string, std::queue<std::string>>;

  // Reads method, parameters, body and cookies (see cgixx::cgi::cgi).
  cgi_impl(char** fcgi_params, std::size_t max_body);

  // `out` gets the variable from the FastCGI parameters when there are any,
  // else from the environment; when it is not set, `def`, or "" for a null `def`.
  void getenvvar(std::string& out, const char* name, const char* def) const;
  // Fills `parameters` from "name=value&..." (a text without "=" becomes the
  // single value of "query_string").
  void parseparams(const std::string& text);
  // Fills `cookies` from "name=value; ...".
  void parsecookies(const std::string& text);

  value_table parameters;
  value_table cookies;
  int method;
  char** fcgi_params;
  std::size_t length = 0;          // CONTENT_LENGTH as a byte count
  bool body_too_large = false;     // a POST body over the bound, left unread

 private:
  void read_body(std::size_t expected, std::string& body) const;
};

}  // namespace cgixx

#endif
