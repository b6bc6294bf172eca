// The FastCGI loop of the hosting layer, served on a listening unix socket in a
// thread while the test speaks the FastCGI protocol to it as a web server would.

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "cgixx/header.h"
#include "fcgi/start.h"
#include "test_support.h"

namespace {

using testing_support::temp_dir;

// Record types and the responder role of the FastCGI protocol, version 1.
enum : unsigned char {
  BEGIN_REQUEST = 1,
  END_REQUEST = 3,
  PARAMS = 4,
  STDIN = 5,
  STDOUT = 6,
  STDERR = 7,
};
const unsigned char responder_role = 1;
const size_t max_record_content = 65535;

// What a handler with a small body bound got: whether its body was left
// unread, and how many body bytes reached it.
class body_report_handler : public request_handler {
 public:
  static constexpr size_t limit = 64;
  std::size_t body_limit() const override { return limit; }
  void init() override { ++inits; }
  void finish() override { ++finishes; }

  std::string handle(cgixx::cgi& request) override {
    std::string body;
    request.get("query_string", body);
    const std::string text = "too_large " + std::to_string(request.body_too_large()) + "\nbody " +
                             std::to_string(body.size()) + "\n";
    cgixx::header h(std::time(nullptr));
    h.settype("text/plain");
    return h.get() + text;
  }

  int inits = 0;
  int finishes = 0;
};

void append_record(std::string& out, unsigned char type, const std::string& content) {
  const unsigned char header[8] = {1,
                                   type,
                                   0,
                                   1,  // request id 1
                                   static_cast<unsigned char>(content.size() >> 8),
                                   static_cast<unsigned char>(content.size() & 0xff),
                                   0,
                                   0};
  out.append(reinterpret_cast<const char*>(header), sizeof header);
  out += content;
}

// A stream of records of `type` carrying `content`, closed by an empty record.
void append_stream(std::string& out, unsigned char type, const std::string& content) {
  for (size_t at = 0; at < content.size(); at += max_record_content)
    append_record(out, type, content.substr(at, max_record_content));
  append_record(out, type, "");
}

void append_length(std::string& out, size_t n) {
  if (n < 128) {
    out += static_cast<char>(n);
    return;
  }
  out += static_cast<char>(0x80 | ((n >> 24) & 0x7f));
  out += static_cast<char>((n >> 16) & 0xff);
  out += static_cast<char>((n >> 8) & 0xff);
  out += static_cast<char>(n & 0xff);
}

// One whole POST as a web server sends it on a new connection.
std::string post_records(const std::string& body) {
  std::string out;
  append_record(out, BEGIN_REQUEST, std::string{0, static_cast<char>(responder_role), 0, 0, 0, 0, 0, 0});
  std::string params;
  for (const auto& p : std::vector<std::pair<std::string, std::string>>{
           {"REQUEST_METHOD", "POST"},
           {"CONTENT_TYPE", "text/xml"},
           {"CONTENT_LENGTH", std::to_string(body.size())},
           {"QUERY_STRING", ""}}) {
    append_length(params, p.first.size());
    append_length(params, p.second.size());
    params += p.first + p.second;
  }
  append_stream(out, PARAMS, params);
  append_stream(out, STDIN, body);
  return out;
}

class fd_closer {
 public:
  explicit fd_closer(int fd) : fd(fd) {}
  ~fd_closer() {
    if (fd >= 0) close(fd);
  }
  fd_closer(const fd_closer&) = delete;
  fd_closer& operator=(const fd_closer&) = delete;
  const int fd;
};

void read_exactly(int fd, char* buffer, size_t n) {
  while (n > 0) {
    const ssize_t got = read(fd, buffer, n);
    if (got <= 0) throw std::runtime_error("connection ended before the end of the request record");
    buffer += got;
    n -= static_cast<size_t>(got);
  }
}

// The loop running in a thread on a listening socket of its own; stopped (the
// listener shut down, so that accepting fails) and joined on destruction.
class fcgi_loop {
 public:
  fcgi_loop() : path(dir.file("fcgi.sock")), listener(socket(AF_UNIX, SOCK_STREAM, 0)) {
    const sockaddr_un address = address_of(path);
    if (listener.fd < 0 || bind(listener.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener.fd, 8) != 0)
      throw std::runtime_error("cannot listen on " + path + ": " + std::strerror(errno));
    thread = std::thread([this] { start_fcgi(handler, listener.fd); });
  }
  ~fcgi_loop() { stop(); }
  fcgi_loop(const fcgi_loop&) = delete;
  fcgi_loop& operator=(const fcgi_loop&) = delete;

  void stop() {
    if (!thread.joinable()) return;
    shutdown(listener.fd, SHUT_RDWR);
    thread.join();
  }

  // Sends `records` on a new connection and returns the STDOUT stream of the
  // answer, read up to its END_REQUEST record.
  std::string exchange(const std::string& records) {
    fd_closer connection(socket(AF_UNIX, SOCK_STREAM, 0));
    const sockaddr_un address = address_of(path);
    // A loop that stops answering fails the test instead of hanging it.
    const timeval bound = {30, 0};
    setsockopt(connection.fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    setsockopt(connection.fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
    if (connect(connection.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
      throw std::runtime_error(std::string("cannot connect: ") + std::strerror(errno));
    for (size_t at = 0; at < records.size();) {
      const ssize_t n = write(connection.fd, records.data() + at, records.size() - at);
      if (n <= 0) throw std::runtime_error(std::string("cannot send the request: ") + std::strerror(errno));
      at += static_cast<size_t>(n);
    }
    std::string out;
    for (;;) {
      unsigned char header[8];
      read_exactly(connection.fd, reinterpret_cast<char*>(header), sizeof header);
      std::string content((header[4] << 8) + header[5] + header[6], '\0');
      read_exactly(connection.fd, &content[0], content.size());
      content.resize(content.size() - header[6]);
      if (header[1] == STDOUT) out += content;
      if (header[1] == END_REQUEST) return out;
    }
  }

  body_report_handler handler;

 private:
  static sockaddr_un address_of(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) throw std::runtime_error("socket path too long: " + path);
    std::strcpy(address.sun_path, path.c_str());
    return address;
  }

  temp_dir dir;
  std::string path;
  fd_closer listener;
  std::thread thread;
};

std::string body_of(const std::string& response) {
  const size_t end = response.find("\r\n\r\n");
  return end == std::string::npos ? response : response.substr(end + 4);
}

// The handler's bound decides how much of a body is read into the request: up
// to it the body arrives whole; past it nothing of the body is read, however
// much the web server sends, and the connection still gets its answer.
TEST(FcgiLoop, ReadsNoBodyPastTheHandlersBound) {
  fcgi_loop loop;
  const size_t limit = body_report_handler::limit;
  const std::vector<std::pair<size_t, std::string>> cases = {
      {0, "too_large 0\nbody 0\n"},
      {limit, "too_large 0\nbody 64\n"},
      {limit + 1, "too_large 1\nbody 0\n"},
      {300000, "too_large 1\nbody 0\n"},  // several STDIN records, more than a socket buffer
      {limit, "too_large 0\nbody 64\n"},  // served as usual after a refused one
  };
  for (const auto& c : cases) {
    const std::string response = loop.exchange(post_records(std::string(c.first, 'b')));
    EXPECT_EQ(c.second, body_of(response)) << c.first << " bytes:\n" << response;
  }
  loop.stop();
  EXPECT_EQ(1, loop.handler.inits);
  EXPECT_EQ(1, loop.handler.finishes);
}

}  // namespace
