// A request handler for the hosting tests: answers every request with a plain
// text listing of what it received, and appends "init <pid>" / "finish <pid>"
// to the file named by CGI_ECHO_LOG. The query parameter "read_stdin" makes it
// also read whatever the standard input stream still holds.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "cgixx/cgi.h"
#include "cgixx/header.h"
#include "fcgi/start.h"

namespace {

void note(const char* event) {
  const char* path = std::getenv("CGI_ECHO_LOG");
  if (!path) return;
  std::ofstream out(path, std::ios::app);
  out << event << ' ' << getpid() << '\n';
}

class echo_handler : public request_handler {
 public:
  void init() override { note("init"); }
  void finish() override { note("finish"); }
  // Shows that a body of any length arrives whole when the handler takes it.
  std::size_t body_limit() const override { return cgixx::unlimited_body; }

  std::string handle(cgixx::cgi& request) override {
    std::string body = "pid " + std::to_string(getpid()) + "\nrequest " + std::to_string(++served) +
                       "\nmethod " + std::to_string(request.getmethod()) + "\n";
    bool read_stdin = request.exists("read_stdin");
    std::vector<std::string> names;
    request.getvariablelist(names);
    std::string value;
    for (const std::string& name : names) {
      while (request.get(name, value) == 0) body += "param " + cgixx::text2cgi(name) + " " + cgixx::text2cgi(value) + "\n";
    }
    request.getcookielist(names);
    for (const std::string& name : names) {
      while (request.getcookie(name, value) == 0) body += "cookie " + cgixx::text2cgi(name) + " " + cgixx::text2cgi(value) + "\n";
    }
    if (read_stdin) {
      std::string rest((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
      body += "stdin " + cgixx::text2cgi(rest) + "\n";
    }
    cgixx::header h(std::time(nullptr));
    h.settype("text/plain");
    h.setlength(static_cast<unsigned int>(body.size()));
    return h.get() + body;
  }

 private:
  int served = 0;
};

}  // namespace

int main() {
  echo_handler handler;
  try {
    start(handler);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Internal error: std::exception \"%s\"\n", e.what());
    return 255;
  } catch (...) {
    std::fprintf(stderr, "Internal error\n");
    return 255;
  }
  return 0;
}
