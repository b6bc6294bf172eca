// The CGI request reader on arbitrary request variables, cookies, query
// strings and bodies, and the form-encoding helpers on what it decoded.

#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "cgixx/cgi.h"
#include "fuzz_support.h"

namespace {

// The variables the reader acts on, filled from the first fields in this
// order; a variable the input does not reach stays unset. The last field is
// the body.
const char* const variables[] = {"REQUEST_METHOD", "QUERY_STRING", "CONTENT_LENGTH",
                                 "CONTENT_TYPE",   "HTTP_COOKIE",  "SSL_CLIENT_CERT"};
const size_t variable_count = sizeof variables / sizeof variables[0];

// Encoding what was decoded must read back the same.
void check_round_trip(const std::string& value) {
  if (cgixx::cgi2text(cgixx::text2cgi(value)) != value) std::abort();
  std::string safe;
  if (cgixx::cgi2text(cgixx::makesafestring(value, safe)) != value) std::abort();
}

class body_on_cin {
 public:
  explicit body_on_cin(const std::string& body) : stream(body), saved(std::cin.rdbuf(stream.rdbuf())) {}
  ~body_on_cin() {
    std::cin.rdbuf(saved);
    std::cin.clear();
  }

 private:
  std::istringstream stream;
  std::streambuf* saved;
};

void read_everything(cgixx::cgi& request) {
  std::vector<std::string> names;
  std::string value;
  request.getvariablelist(names);
  for (const std::string& name : names) {
    check_round_trip(name);
    while (request.count(name) > 0) {
      if (request.get(name, value) != 0) std::abort();
      check_round_trip(value);
    }
    if (request.exists(name)) std::abort();
  }
  request.getcookielist(names);
  for (const std::string& name : names) {
    while (request.cookieexists(name)) {
      if (request.getcookie(name, value) != 0) std::abort();
      check_round_trip(value);
    }
  }
  for (int which = -1; which <= cgixx::SSL_CLIENT_CERT + 1; ++which)
    request.getheader(static_cast<cgixx::headers>(which), value);
  request.getmethod();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> fields = fuzz::split(data, size, variable_count + 1);
  // "NAME=value" texts ended by a null pointer, as FastCGI hands them over.
  std::vector<std::string> params;
  for (size_t i = 0; i + 1 < fields.size(); ++i)
    params.push_back(std::string(variables[i]) + "=" + fields[i]);
  std::vector<char*> param_array;
  for (std::string& param : params) param_array.push_back(&param[0]);
  param_array.push_back(nullptr);

  body_on_cin input(fields.back());
  try {
    cgixx::cgi request(param_array.data());
    read_everything(request);
  } catch (const cgixx::cgiexception&) {
    // A body that does not match its length is refused; that is the sound answer.
  }
  return 0;
}
