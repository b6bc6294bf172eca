#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "VELKClient.h"
#include "canned_server.h"
#include "test_support.h"

namespace {

using testing_support::answer;
using testing_support::canned_server;
using testing_support::fault;
using testing_support::no_such_user;
using testing_support::ok;

void expect_no_error(const VELKClient& client) {
  EXPECT_EQ(client.getErrorCode(), "");
  EXPECT_EQ(client.getErrorSubCode(), "");
  EXPECT_EQ(client.getErrorMessage(), "");
  EXPECT_EQ(client.getDetailedErrorMessage(), "");
}

TEST(VelkClient, SendsSoap12OverOneConnectionAndReadsAnswers) {
  canned_server server({
      ok("<velk:getUserIdResponse><velk:userId>u-1</velk:userId></velk:getUserIdResponse>"),
      ok("<velk:getSettingsResponse><velk:usersSessionsTimeout>3600</velk:usersSessionsTimeout>"
         "<velk:relayEndpointUrl>https://sso.example.org/relay</velk:relayEndpointUrl>"
         "<velk:hashType>sha1</velk:hashType><velk:hashType>md5</velk:hashType>"
         "</velk:getSettingsResponse>"),
      ok("<velk:listUsersResponse><velk:usersList>"
         "<velk:userIdLogin><velk:userId>u-1</velk:userId><velk:login>zo\xc3\xab</velk:login></velk:userIdLogin>"
         "<velk:userIdLogin><velk:userId>u-2</velk:userId><velk:login>bob</velk:login></velk:userIdLogin>"
         "</velk:usersList></velk:listUsersResponse>"),
  });
  VELKClient client(server.url());

  std::string id;
  ASSERT_TRUE(client.getUserId("zo\xc3\xab", id)) << client.getDetailedErrorMessage();
  EXPECT_EQ(id, "u-1");
  expect_no_error(client);

  VELKClient::velkSettings settings;
  ASSERT_TRUE(client.getSettings(settings)) << client.getDetailedErrorMessage();
  EXPECT_EQ(settings.usersSessionsTimeout, 3600);
  EXPECT_EQ(settings.relayEndpointUrl, "https://sso.example.org/relay");
  EXPECT_EQ(settings.hashTypes, (std::vector<std::string>{"sha1", "md5"}));

  std::vector<VELKClient::UserInfo> users(1);
  ASSERT_TRUE(client.getUsers({}, users));
  ASSERT_EQ(users.size(), 3u);  // appended to what was there
  EXPECT_EQ(users[1].login, "zo\xc3\xab");
  EXPECT_EQ(users[1].userId, "u-1");
  EXPECT_EQ(users[2].login, "bob");
  EXPECT_EQ(users[2].applicationId, "");

  EXPECT_EQ(server.connections(), 1);
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_NE(requests[0].find("http://www.w3.org/2003/05/soap-envelope"), std::string::npos);
  // Non-ASCII text travels as the same UTF-8 bytes.
  EXPECT_NE(requests[0].find("<velk:getUserId><velk:login>zo\xc3\xab</velk:login></velk:getUserId>"),
            std::string::npos)
      << requests[0];
  EXPECT_NE(requests[2].find("<velk:listUsers"), std::string::npos);
}

TEST(VelkClient, SendsOptionalElementsOnlyWhenGiven) {
  const std::string created =
      "<velk:createUserResponse><velk:userId>u-9</velk:userId></velk:createUserResponse>";
  canned_server server({ok(created), ok(created), ok(created),
                        ok("<velk:registerApplicationResponse><velk:applicationId>a-1"
                           "</velk:applicationId><velk:certificate>PEM</velk:certificate>"
                           "</velk:registerApplicationResponse>")});
  VELKClient client(server.url());
  const std::string sha1 = "sha1", empty, given_id = "u-9";
  std::string id;
  ASSERT_TRUE(client.addUser("a", "pw", id));
  EXPECT_EQ(id, "u-9");
  ASSERT_TRUE(client.addUser("a", "hash", &sha1, &given_id, id));
  ASSERT_TRUE(client.addUser("a", "pw", &empty, nullptr, id));
  ASSERT_TRUE(client.registerApplication("n", "N", "1", "", "", ""));
  EXPECT_EQ(client.getApplicationId(), "a-1");
  EXPECT_EQ(client.getCertificate(), "PEM");

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 4u);
  auto has = [&](size_t i, const std::string& s) {
    return requests[i].find(s) != std::string::npos;
  };
  EXPECT_FALSE(has(0, "velk:passwordHashType"));
  EXPECT_FALSE(has(0, "<velk:userId"));
  EXPECT_TRUE(has(1, "<velk:passwordHashType>sha1</velk:passwordHashType>"));
  EXPECT_TRUE(has(1, "<velk:userId>u-9</velk:userId>"));
  EXPECT_TRUE(has(2, "velk:passwordHashType"));
  EXPECT_FALSE(has(2, "<velk:userId"));
  for (const char* element : {"<velk:capabilities", "<velk:restorePasswordUrl",
                              "<velk:changePasswordUrl", "<velk:url"})
    EXPECT_TRUE(has(3, element)) << element;
}

TEST(VelkClient, FaultsAreReadThroughTheAccessors) {
  canned_server server({no_such_user(),
                        fault("SOAP-ENV:Receiver", "velk:internalError", "Internal error", "disk full"),
                        ok("<velk:getUserIdResponse><velk:userId>u-1</velk:userId></velk:getUserIdResponse>")});
  VELKClient client(server.url());

  EXPECT_FALSE(client.changeLogin("ghost", "new"));
  EXPECT_EQ(server.requests().size(), 1u);  // no changeLogin after the failed lookup
  EXPECT_EQ(client.getErrorCode(), "SOAP-ENV:Sender");
  EXPECT_EQ(client.getErrorSubCode(), "velk:noSuchUser");
  EXPECT_EQ(client.getErrorMessage(), "(SOAP-ENV:Sender) Supplied user id is not registered");
  EXPECT_EQ(client.getDetailedErrorMessage(),
            "SOAP fault SOAP-ENV:Sender: Supplied user id is not registered");

  VELKClient::velkSettings settings;
  EXPECT_FALSE(client.getSettings(settings));
  EXPECT_EQ(client.getErrorSubCode(), "velk:internalError");
  EXPECT_EQ(client.getDetailedErrorMessage(),
            "SOAP fault SOAP-ENV:Receiver: Internal error (disk full)");

  std::string id;
  EXPECT_TRUE(client.getUserId("alice", id));
  expect_no_error(client);
}

// A fault's texts may hold anything, a caller's text echoed back included: the
// messages, which are for printing, come escaped; the codes stay as sent, for
// comparison.
TEST(VelkClient, MessagesEscapeWhatTheServiceSaid) {
  const std::string hostile = "\x1b]0;t\x07\xc2\x9b" "2J\xe2\x80\xae\nok";
  const std::string shown = "\\x1B]0;t\\x07\\xC2\\x9B2J\\u202E\\nok";
  canned_server server({fault("SOAP-ENV:Receiver", "velk:internalError", hostile, "at " + hostile),
                        {503, hostile}});
  VELKClient client(server.url());
  std::string id;
  EXPECT_FALSE(client.getUserId("alice", id));
  EXPECT_EQ(client.getErrorSubCode(), "velk:internalError");
  EXPECT_EQ(client.getErrorMessage(), "(SOAP-ENV:Receiver) " + shown);
  EXPECT_EQ(client.getDetailedErrorMessage(),
            "SOAP fault SOAP-ENV:Receiver: " + shown + " (at " + shown + ")");
  // An HTTP error's body is the detail.
  EXPECT_FALSE(client.getUserId("alice", id));
  const std::string detailed = client.getDetailedErrorMessage();
  EXPECT_EQ(detailed.substr(detailed.size() - shown.size() - 2), "(" + shown + ")") << detailed;
}

TEST(VelkClient, MultiStepActionsStopAtTheFirstFailure) {
  const answer found =
      ok("<velk:getUserIdResponse><velk:userId>u-1</velk:userId></velk:getUserIdResponse>");
  canned_server server({found, no_such_user(), found, no_such_user()});
  VELKClient client(server.url());

  EXPECT_FALSE(client.deleteUsers({"alice", "ghost", "carol"}));
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const std::string& r : requests) EXPECT_EQ(r.find("velk:deleteUser"), std::string::npos);

  std::vector<VELKClient::UserInfo> users;
  EXPECT_FALSE(client.getUsers({"alice", "ghost"}, users));
  ASSERT_EQ(users.size(), 1u);  // what was found before the failure stays
  EXPECT_EQ(users[0].login, "alice");
  EXPECT_EQ(users[0].userId, "u-1");
  EXPECT_TRUE(client.deleteUsers({}));
  EXPECT_EQ(server.requests().size(), 4u);
}

TEST(VelkClient, AuthenticateReportsInTheOppositeSense) {
  canned_server server({ok("<velk:authenticateResponse><velk:sessionId>s</velk:sessionId>"
                           "</velk:authenticateResponse>"),
                        fault("SOAP-ENV:Sender", "velk:invalidCredentials", "Supplied user id/password do not match any registered user")});
  VELKClient client(server.url());
  EXPECT_FALSE(client.authenticate("alice", "right"));
  EXPECT_TRUE(client.authenticate("alice", "wrong"));
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[0].find("<velk:password>right</velk:password>"), std::string::npos);
  EXPECT_EQ(requests[0].find("velk:baseUrl"), std::string::npos);
}

// Failures that bring no SOAP fault back carry the engine's own code and text,
// and never a sub-code that could be taken for the service's.
TEST(VelkClient, EngineFailuresNameTheirCause) {
  std::string refused_url;
  {
    canned_server closed({});
    refused_url = closed.url();
  }
  struct {
    const char* what;
    std::vector<answer> answers;  // none: the server reads the request and closes
    std::string message_part;
    std::string detail;  // how the detailed message ends, where it matters
  } cases[] = {
      // What corvane answers when it cannot open its database.
      {"status 500, empty body", {{500, ""}}, "HTTP 500 Internal Server Error", ""},
      {"status 503 with a body", {{503, "busy"}}, "HTTP 503", " (busy)"},
      {"status 404", {{404, ""}}, "HTTP 404", ""},
      {"status 200, not SOAP", {{200, "<html><body>hello</body></html>"}}, "'html'", ""},
      {"connection closed without an answer", {}, "End of file", ""},
      {"connection refused", {}, "Connection refused", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    canned_server server(c.answers);
    const bool refused = c.message_part == "Connection refused";
    VELKClient client(refused ? refused_url : server.url());
    std::string id;
    EXPECT_FALSE(client.getUserId("alice", id));
    const std::string code = client.getErrorCode(), message = client.getErrorMessage();
    EXPECT_NE(code, "");
    EXPECT_EQ(client.getErrorSubCode(), "");
    EXPECT_EQ(message.rfind("(" + code + ") ", 0), 0u) << message;
    EXPECT_GT(message.size(), code.size() + 3) << message;  // a text follows the code
    EXPECT_NE(message.find(c.message_part), std::string::npos) << message;
    const std::string detailed = client.getDetailedErrorMessage();
    EXPECT_EQ(detailed.rfind("SOAP fault " + code + ": " + message.substr(code.size() + 3), 0), 0u)
        << detailed;
    if (!c.detail.empty()) {
      EXPECT_EQ(detailed.substr(detailed.size() - c.detail.size()), c.detail);
    }
  }
}

// The common name of the certificate a TLS context would present, or "" for none.
std::string context_cn(SSL_CTX* ctx) {
  X509* cert = ctx ? SSL_CTX_get0_certificate(ctx) : nullptr;
  if (!cert) return "";
  char cn[256] = "";
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn);
  return cn;
}

TEST(VelkClient, TlsSetupReadsKeyAndCertificateFromMemory) {
  // test_ca_pem() is a certificate followed by its key.
  const std::string& pem = testing_support::test_ca_pem();
  const std::string& other = testing_support::other_ca_pem();
  size_t key_at = pem.find("-----BEGIN PRIVATE KEY-----");
  size_t other_key_at = other.find("-----BEGIN PRIVATE KEY-----");
  ASSERT_NE(key_at, std::string::npos);
  ASSERT_NE(other_key_at, std::string::npos);
  const std::string cert = pem.substr(0, key_at), key = pem.substr(key_at);

  struct {
    const char* what;
    std::string text;
    int status;
    const char* detail;
  } cases[] = {
      {"certificate then key", cert + key, SOAP_OK, ""},
      {"key then certificate", key + cert, SOAP_OK, ""},
      {"certificate only", cert, SOAP_SSL_ERROR, "Can't read certificate data"},
      {"garbage", "not a pem", SOAP_SSL_ERROR, "Can't read certificate data"},
      {"key of another certificate", cert + other.substr(other_key_at), SOAP_SSL_ERROR,
       "Can't use key data"},
  };
  for (const auto& c : cases) {
    struct soap* soap = soap_new();
    ASSERT_NE(soap, nullptr);
    soap->keyfile = c.text.c_str();
    EXPECT_EQ(VELKClient::ssl_auth_init_cert(soap), c.status) << c.what;
    if (c.status == SOAP_OK) {
      EXPECT_NE(context_cn(soap->ctx), "") << c.what;
    } else {
      EXPECT_STREQ(soap_fault_string(soap), "SSL error") << c.what;
      EXPECT_STREQ(soap_fault_detail(soap), c.detail) << c.what;
      // A context left behind would let the engine connect without the
      // client's certificate, as an anonymous caller.
      EXPECT_EQ(soap->ctx, nullptr) << c.what;
    }
    soap_destroy(soap);
    soap_end(soap);
    soap_free(soap);
  }

  // Without a key text the context is made without a certificate: an anonymous caller.
  struct soap* soap = soap_new();
  EXPECT_EQ(VELKClient::ssl_auth_init_cert(soap), SOAP_OK);
  EXPECT_EQ(context_cn(soap->ctx), "");
  soap_free(soap);
}

// Sets an environment variable (or removes it, for null) for its lifetime.
class scoped_env {
 public:
  scoped_env(const char* name, const char* value) : name_(name) {
    const char* old = getenv(name);
    had_ = old != nullptr;
    if (had_) old_ = old;
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~scoped_env() {
    if (had_)
      setenv(name_.c_str(), old_.c_str(), 1);
    else
      unsetenv(name_.c_str());
  }

 private:
  std::string name_, old_;
  bool had_ = false;
};

// A TLS server on 127.0.0.1 for one connection: it completes the handshake
// when the client lets it, keeps the application bytes that arrive up to the
// end of a SOAP envelope and closes without answering. Every wait is bounded.
class tls_listener {
 public:
  tls_listener(const std::string& cert_file, const std::string& key_file) {
    // A TLS write to a peer that has gone (an alert, a session ticket) must
    // fail, not end the test program.
    signal(SIGPIPE, SIG_IGN);
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (!ctx_ || SSL_CTX_use_certificate_file(ctx_, cert_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
      SSL_CTX_free(ctx_);
      throw std::runtime_error("test TLS server has no certificate");
    }
    fd_ = testing_support::listen_on_loopback(port_);
    thread_ = std::thread([this] { serve_one(); });
  }
  ~tls_listener() {
    finish();
    close(fd_);
    SSL_CTX_free(ctx_);
  }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }
  // Ends the wait for a connection (one being served is served to its end);
  // then what arrived.
  const std::string& received() {
    finish();
    return received_;
  }

 private:
  void finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

  void serve_one() {
    pollfd p{fd_, POLLIN, 0};
    while (!stop_ && poll(&p, 1, 20) <= 0) {
    }
    if (stop_ && !(p.revents & POLLIN)) return;
    const int c = accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    const timeval limit{10, 0};
    setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    SSL* ssl = SSL_new(ctx_);
    if (ssl && SSL_set_fd(ssl, c) == 1 && SSL_accept(ssl) == 1) {
      char buf[4096];
      int n;
      while (received_.find("Envelope>") == std::string::npos && received_.size() < 65536 &&
             (n = SSL_read(ssl, buf, sizeof buf)) > 0)
        received_.append(buf, n);
    }
    SSL_free(ssl);
    close(c);
  }

  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::string received_;
  std::thread thread_;
};

// A server's certificate must verify against the trusted authorities and name
// the URL's host before the client sends anything: a request carries the
// application's data (password hashes, say) to whoever answers.
TEST(VelkClient, ServersThatDoNotVerifyAreSentNothing) {
  testing_support::temp_dir dir;
  // Self-signed server certificates; trusting one makes it its own authority.
  auto server_cert = [&](const std::string& name, const std::string& san) {
    testing_support::run_command(
        "openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 2 -subj '/CN=" + name +
        "' -addext 'subjectAltName=" + san + "' -keyout '" + dir.file(name + ".key") + "' -out '" +
        dir.file(name + ".crt") + "' 2>/dev/null");
  };
  server_cert("here", "IP:127.0.0.1");
  server_cert("elsewhere", "DNS:elsewhere.test");
  testing_support::write_file(dir.file("trusted.pem"),
                              testing_support::read_file(dir.file("here.crt")) +
                                  testing_support::read_file(dir.file("elsewhere.crt")));
  testing_support::write_file(dir.file("other.pem"), testing_support::other_ca_pem());

  const struct {
    const char* what;
    const char* server;
    const char* trusted;
    const char* reason;  // "": the call reaches the server
  } cases[] = {
      {"trusted, names this address", "here", "trusted.pem", ""},
      {"an authority nobody trusts", "here", "other.pem", "self-signed certificate"},
      {"trusted, names another host", "elsewhere", "trusted.pem", "IP address mismatch"},
  };
  scoped_env no_dir("SSL_CERT_DIR", nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    scoped_env trusted("SSL_CERT_FILE", dir.file(c.trusted).c_str());
    tls_listener server(dir.file(std::string(c.server) + ".crt"),
                        dir.file(std::string(c.server) + ".key"));
    VELKClient client(server.url());
    std::string id;
    EXPECT_FALSE(client.getUserId("alice", id));  // nobody answers
    if (*c.reason) {
      EXPECT_TRUE(client.failedInTls());
      EXPECT_EQ(client.getErrorMessage(),
                "(SOAP-ENV:Sender) certificate verify failed: " + std::string(c.reason));
      EXPECT_EQ(server.received(), "");
    } else {
      EXPECT_FALSE(client.failedInTls()) << client.getErrorMessage();
      EXPECT_NE(server.received().find("<velk:login>alice</velk:login>"), std::string::npos);
    }
  }
}

// A plain HTTP server on 127.0.0.1 that reads one request and then misbehaves
// as told, until it is destroyed. Every wait of its own is short.
class misbehaving_server {
 public:
  enum behaviour {
    silent,    // accepts, reads, answers nothing
    endless,   // an answer whose text never ends, sent as fast as it goes
    trickle,   // an answer that never ends, one byte every 100 ms
    whole,     // a whole answer with its length, then nothing more
  };
  // `opening`: the answer's elements up to the text that never ends (for
  // `whole`, all of them).
  misbehaving_server(behaviour b, const std::string& opening) : behaviour_(b), opening_(opening) {
    signal(SIGPIPE, SIG_IGN);
    fd_ = testing_support::listen_on_loopback(port_);
    thread_ = std::thread([this] { serve_one(); });
  }
  ~misbehaving_server() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  std::string url(const char* scheme = "http") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_) + "/";
  }
  // Every byte sent before the text that never ends: for `whole`, the answer.
  std::string first_bytes() const {
    const std::string body =
        testing_support::kEnvelopeStart + opening_ +
        (behaviour_ == whole ? testing_support::kEnvelopeEnd : std::string());
    const std::string length =
        behaviour_ == whole ? "Content-Length: " + std::to_string(body.size()) + "\r\n" : "";
    return "HTTP/1.1 200 OK\r\nContent-Type: application/soap+xml; charset=utf-8\r\n" + length +
           "\r\n" + body;
  }

 private:
  bool wait_for(int fd, short events) {
    pollfd p{fd, events, 0};
    while (!stop_)
      if (poll(&p, 1, 20) > 0) return true;
    return false;
  }

  void serve_one() {
    if (!wait_for(fd_, POLLIN)) return;
    const int c = accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    std::string request;
    char buf[4096];
    while (request.find("Envelope>") == std::string::npos && wait_for(c, POLLIN)) {
      const ssize_t n = recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      request.append(buf, n);
    }
    if (behaviour_ != silent) send_all(c, first_bytes());
    if (behaviour_ == endless || behaviour_ == trickle) {
      const std::string chunk(behaviour_ == endless ? 65536 : 1, 'a');
      while (!stop_ && send_all(c, chunk)) {
        if (behaviour_ == trickle) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
    wait_for(-1, 0);  // holds the connection open until the end
    close(c);
  }

  bool send_all(int c, const std::string& data) {
    size_t at = 0;
    while (at < data.size()) {
      if (!wait_for(c, POLLOUT)) return false;
      const ssize_t n = send(c, data.data() + at, data.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno != EAGAIN) return false;
      if (n > 0) at += n;
    }
    return true;
  }

  behaviour behaviour_;
  std::string opening_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A port that accepts no more connections: its listen queue is full, so a
// connection attempt waits without an answer.
class full_listener {
 public:
  full_listener() {
    fd_ = testing_support::listen_on_loopback(port_);
    listen(fd_, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port_);
    for (int i = 0; i < 4; ++i) {
      const int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      fillers_.push_back(c);
    }
  }
  ~full_listener() {
    for (int c : fillers_) close(c);
    close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

// Every call ends at a bound, whatever the service does, and says which bound
// and which service; an answer too long is refused long before memory runs out.
TEST(VelkClient, CallsEndAtTheirBounds) {
  VELKClient::bounds small;
  small.connect_seconds = 1;
  small.idle_seconds = 1;
  small.answer_bytes = 64 * 1024;
  small.list_answer_bytes = 256 * 1024;
  // 2 s plus 1/8 s for 64 KiB: the trickle's 20 bytes in that time are far
  // under the length bound and come more often than the idle bound.
  EXPECT_EQ(VELKClient::call_bound(small, small.answer_bytes).count(), 2125);
  EXPECT_EQ(VELKClient::call_bound(VELKClient::bounds(), std::uint64_t(1) << 20).count(), 62000);

  const struct {
    const char* what;
    misbehaving_server::behaviour behaviour;
    const char* scheme;
    bool list;  // getUsers (the users list) rather than getSettings
    std::string why;
  } cases[] = {
      {"silent", misbehaving_server::silent, "http", false, "nothing received for 1 s"},
      {"silent, the users list", misbehaving_server::silent, "http", true,
       "nothing received for 1 s"},
      {"no TLS handshake", misbehaving_server::silent, "https", false, "no connection within 1 s"},
      {"endless", misbehaving_server::endless, "http", false,
       "its answer is longer than 65536 bytes"},
      {"endless users list", misbehaving_server::endless, "http", true,
       "its answer is longer than 262144 bytes"},
      {"trickle", misbehaving_server::trickle, "http", false, "it took longer than 3 s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    misbehaving_server server(c.behaviour,
                              c.list ? "<velk:listUsersResponse><velk:usersList><velk:userIdLogin>"
                                       "<velk:userId>u-1</velk:userId><velk:login>"
                                     : "<velk:getSettingsResponse><velk:relayEndpointUrl>");
    VELKClient client(server.url(c.scheme));
    client.setBounds(small);
    VELKClient::velkSettings settings;
    std::vector<VELKClient::UserInfo> users;
    EXPECT_FALSE(c.list ? client.getUsers({}, users) : client.getSettings(settings));
    EXPECT_TRUE(client.failedOnBound());
    EXPECT_FALSE(client.failedInTls());
    EXPECT_EQ(client.getErrorSubCode(), "");
    EXPECT_EQ(client.getErrorMessage(),
              "(SOAP-ENV:Receiver) Call to " + server.url(c.scheme) + " abandoned: " + c.why);
    EXPECT_EQ(client.getDetailedErrorMessage(),
              "SOAP fault SOAP-ENV:Receiver: Call to " + server.url(c.scheme) + " abandoned: " +
                  c.why);
  }

  full_listener full;
  VELKClient client(full.url());
  client.setBounds(small);
  std::string id;
  EXPECT_FALSE(client.getUserId("alice", id));
  EXPECT_EQ(client.getErrorMessage(),
            "(SOAP-ENV:Receiver) Call to " + full.url() + " abandoned: no connection within 1 s");
}

// The answer bound is the largest answer taken, every byte of it counted (the
// HTTP head too): one of exactly that length is read, one a byte longer refused.
TEST(VelkClient, AnAnswerOfExactlyTheBoundIsTaken) {
  const std::string settings =
      "<velk:getSettingsResponse><velk:usersSessionsTimeout>3600</velk:usersSessionsTimeout>"
      "<velk:relayEndpointUrl>https://sso.example.org/relay</velk:relayEndpointUrl>"
      "</velk:getSettingsResponse>";
  for (const std::uint64_t over : {0, 1}) {
    SCOPED_TRACE(over ? "a byte over" : "exactly the bound");
    misbehaving_server server(misbehaving_server::whole, settings);
    VELKClient::bounds limits;
    limits.answer_bytes = server.first_bytes().size() - over;
    VELKClient client(server.url());
    client.setBounds(limits);
    VELKClient::velkSettings got;
    EXPECT_EQ(client.getSettings(got), over == 0) << client.getErrorMessage();
    if (over == 0) {
      EXPECT_EQ(got.usersSessionsTimeout, 3600);
      expect_no_error(client);
    } else {
      EXPECT_TRUE(client.failedOnBound());
      EXPECT_EQ(client.getErrorMessage(),
                "(SOAP-ENV:Receiver) Call to " + server.url() + " abandoned: its answer is longer "
                "than " + std::to_string(limits.answer_bytes) + " bytes");
    }
  }
}

// Setting up the connection (TCP, then the TLS handshake) waits for the
// connect bound, whether the idle bound is longer or shorter.
TEST(VelkClient, ConnectingWaitsForTheConnectBound) {
  const struct {
    const char* what;
    bool tls;  // the server takes the connection and starts no handshake
    int connect_seconds, idle_seconds;
  } cases[] = {
      {"no handshake, idle bound longer", true, 1, 6},
      {"no handshake, idle bound shorter", true, 2, 1},
      {"no connection, idle bound shorter", false, 2, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    misbehaving_server silent(misbehaving_server::silent, "");
    full_listener full;
    const std::string url = c.tls ? silent.url("https") : full.url();
    VELKClient client(url);
    VELKClient::bounds limits;
    limits.connect_seconds = c.connect_seconds;
    limits.idle_seconds = c.idle_seconds;
    client.setBounds(limits);
    std::string id;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(client.getUserId("alice", id));
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(client.getErrorMessage(),
              "(SOAP-ENV:Receiver) Call to " + url + " abandoned: no connection within " +
                  std::to_string(c.connect_seconds) + " s");
    // The message is only given once that long has passed; nor did the wait go
    // on to a longer idle bound (the margin is for a busy machine).
    EXPECT_LT(waited, std::chrono::seconds(c.connect_seconds + 3));
  }
}

// A call after one that was given up starts afresh, on a new connection, with
// nothing of the failure left.
TEST(VelkClient, ACallAfterAnAbandonedOneStartsAfresh) {
  const answer found =
      ok("<velk:getUserIdResponse><velk:userId>u-1</velk:userId></velk:getUserIdResponse>");
  canned_server server({found, found});
  VELKClient client(server.url());
  VELKClient::bounds tiny;
  tiny.answer_bytes = 16;  // no answer fits
  client.setBounds(tiny);
  std::string id;
  EXPECT_FALSE(client.getUserId("alice", id));
  EXPECT_TRUE(client.failedOnBound());
  client.setBounds(VELKClient::bounds());
  EXPECT_TRUE(client.getUserId("alice", id)) << client.getErrorMessage();
  EXPECT_FALSE(client.failedOnBound());
  expect_no_error(client);
  EXPECT_EQ(server.connections(), 2);
}

}  // namespace
