/*
 * Serves scripted SOAP 1.2 answers over HTTP on the loopback interface for client tests. ok() and
 * fault() build the envelopes and listen_on_loopback opens the socket. canned_server then runs one
 * background thread that accepts connections one at a time, reads each request up to its
 * Content-Length, records it and sends the next answer in the list. The answer index is shared by
 * all connections, so three answers serve three requests in total however they are spread over
 * connections. Destruction sets stop_, which each poll slice checks, then joins the thread before
 * closing the listening socket.
 */
#ifndef VELK_CANNED_SERVER_H
#define VELK_CANNED_SERVER_H

// A scripted SOAP service for client tests: an HTTP server on 127.0.0.1 that
// answers with canned SOAP 1.2 envelopes. Header only.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

// A status of 200 is sent with " OK" in the status line; any other value is sent with " Internal
// Server Error".
struct answer {
  int status;
  std::string body;
};

inline const std::string kEnvelopeStart =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://www.w3.org/2003/05/soap-envelope\" "
    "xmlns:velk=\"http://velk.example.org/schemas/velk/1\"><SOAP-ENV:Body>";
inline const std::string kEnvelopeEnd = "</SOAP-ENV:Body></SOAP-ENV:Envelope>";

inline answer ok(const std::string& body) { return {200, kEnvelopeStart + body + kEnvelopeEnd}; }

inline answer fault(const std::string& code, const std::string& subcode,
                    const std::string& reason, const std::string& detail = "") {
  // The Subcode and Detail elements are written only when their text is non-empty.
  std::string sub = subcode.empty() ? "" :
      "<SOAP-ENV:Subcode><SOAP-ENV:Value>" + subcode + "</SOAP-ENV:Value></SOAP-ENV:Subcode>";
  std::string det = detail.empty() ? "" : "<SOAP-ENV:Detail>" + detail + "</SOAP-ENV:Detail>";
  return {500, kEnvelopeStart + "<SOAP-ENV:Fault><SOAP-ENV:Code><SOAP-ENV:Value>" + code +
                   "</SOAP-ENV:Value>" + sub + "</SOAP-ENV:Code><SOAP-ENV:Reason>"
                   "<SOAP-ENV:Text xml:lang=\"en\">" + reason + "</SOAP-ENV:Text></SOAP-ENV:Reason>" +
                   det + "</SOAP-ENV:Fault>" + kEnvelopeEnd};
}

inline answer no_such_user() {
  return fault("SOAP-ENV:Sender", "velk:noSuchUser", "Supplied user id is not registered");
}

// A socket listening on 127.0.0.1 on a port the system picks (written to
// `port`); throws when that fails.
inline int listen_on_loopback(int& port) {
  // One condition covers a failed socket() and each later call. The zeroed sin_port asks bind for
  // any free port, and getsockname reads the chosen one back into addr.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd, 4) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) close(fd);
    throw std::runtime_error("test server cannot listen");
  }
  port = ntohs(addr.sin_port);
  return fd;
}

// An HTTP server on 127.0.0.1 that answers the requests it receives, over any
// number of connections, with the given answers in turn and closes the
// connection once they run out. It records every request and counts connections.
class canned_server {
 public:
  // The socket listens before the thread starts, so url() is usable as soon as the constructor
  // returns. A throw from listen_on_loopback leaves no thread to join.
  explicit canned_server(std::vector<answer> answers) : answers_(std::move(answers)) {
    fd_ = listen_on_loopback(port_);
    thread_ = std::thread([this] { run(); });
  }
  ~canned_server() {
    // Stop, then join, then close: the thread must have left every poll on fd_ before the
    // descriptor goes away.
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  std::vector<std::string> requests() {
    // Returns a copy taken under the lock, because the server thread appends to requests_ while
    // the test runs.
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  int connections() const { return connections_; }

 private:
  // Waits for input in short slices so that the destructor is never kept waiting long.
  bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    // A timeout or a failed poll simply tries again. The function returns false only once stop_ is
    // set, which ends both run() and serve().
    while (!stop_)
      if (poll(&p, 1, 20) > 0) return true;
    return false;
  }

  void run() {
    while (readable(fd_)) {
      int c = accept(fd_, nullptr, nullptr);
      // A failed accept goes back to waiting for the next readiness.
      if (c < 0) continue;
      ++connections_;
      serve(c);
      close(c);
    }
  }

  void serve(int c) {
    std::string in;
    char buf[4096];
    for (;;) {
      size_t header_end;
      while ((header_end = in.find("\r\n\r\n")) == std::string::npos) {
        // Stopping is treated like end of stream, so serve() returns and run() closes the
        // connection.
        ssize_t n = readable(c) ? recv(c, buf, sizeof buf, 0) : 0;
        if (n <= 0) return;
        in.append(buf, n);
      }
      size_t at = in.find("Content-Length: ");
      // The header must be spelled exactly "Content-Length: " and lie before the blank line. For
      // example, header_end 100 and length 20 make the request complete at 124 bytes.
      size_t length = at < header_end ? std::stoul(in.substr(at + 16)) : 0;
      while (in.size() < header_end + 4 + length) {
        ssize_t n = readable(c) ? recv(c, buf, sizeof buf, 0) : 0;
        if (n <= 0) return;
        in.append(buf, n);
      }
      {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(in.substr(0, header_end + 4 + length));
      }
      // Bytes past this request stay in `in` as the start of the next request on the same
      // connection.
      in.erase(0, header_end + 4 + length);
      // Once the answers are used up, the request is recorded but gets no reply, and the caller
      // closes the connection.
      if (next_ == answers_.size()) return;
      const answer& a = answers_[next_++];
      std::string out = "HTTP/1.1 " + std::to_string(a.status) +
                        (a.status == 200 ? " OK" : " Internal Server Error") +
                        "\r\nContent-Type: application/soap+xml; charset=utf-8\r\nContent-Length: " +
                        std::to_string(a.body.size()) + "\r\nConnection: keep-alive\r\n\r\n" + a.body;
      // MSG_NOSIGNAL keeps a peer that has hung up from raising SIGPIPE in the test process. A
      // short or failed send ends the connection.
      if (send(c, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) return;
    }
  }

  std::vector<answer> answers_;
  // Only the server thread reads or advances next_, so it needs no lock.
  size_t next_ = 0;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace testing_support

#endif
