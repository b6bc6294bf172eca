#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "VELKClient.h"
#include "test_support.h"

namespace {

struct answer {
  int status;
  std::string body;
};

const std::string kEnvelopeStart =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://www.w3.org/2003/05/soap-envelope\" "
    "xmlns:velk=\"http://velk.example.org/schemas/velk/1\"><SOAP-ENV:Body>";
const std::string kEnvelopeEnd = "</SOAP-ENV:Body></SOAP-ENV:Envelope>";

answer ok(const std::string& body) { return {200, kEnvelopeStart + body + kEnvelopeEnd}; }

answer fault(const std::string& code, const std::string& subcode, const std::string& reason,
             const std::string& detail = "") {
  std::string sub = subcode.empty() ? "" :
      "<SOAP-ENV:Subcode><SOAP-ENV:Value>" + subcode + "</SOAP-ENV:Value></SOAP-ENV:Subcode>";
  std::string det = detail.empty() ? "" : "<SOAP-ENV:Detail>" + detail + "</SOAP-ENV:Detail>";
  return {500, kEnvelopeStart + "<SOAP-ENV:Fault><SOAP-ENV:Code><SOAP-ENV:Value>" + code +
                   "</SOAP-ENV:Value>" + sub + "</SOAP-ENV:Code><SOAP-ENV:Reason>"
                   "<SOAP-ENV:Text xml:lang=\"en\">" + reason + "</SOAP-ENV:Text></SOAP-ENV:Reason>" +
                   det + "</SOAP-ENV:Fault>" + kEnvelopeEnd};
}

answer no_such_user() {
  return fault("SOAP-ENV:Sender", "velk:noSuchUser", "Supplied user id is not registered");
}

// An HTTP server on 127.0.0.1 that answers the requests it receives, over any
// number of connections, with the given answers in turn and closes the
// connection once they run out. It records every request and counts connections.
class canned_server {
 public:
  explicit canned_server(std::vector<answer> answers) : answers_(std::move(answers)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd_, 4) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("test server cannot listen");
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~canned_server() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  int connections() const { return connections_; }

 private:
  // Waits for input in short slices so that the destructor is never kept waiting long.
  bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    while (!stop_)
      if (poll(&p, 1, 20) > 0) return true;
    return false;
  }

  void run() {
    while (readable(fd_)) {
      int c = accept(fd_, nullptr, nullptr);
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
        ssize_t n = readable(c) ? recv(c, buf, sizeof buf, 0) : 0;
        if (n <= 0) return;
        in.append(buf, n);
      }
      size_t at = in.find("Content-Length: ");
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
      in.erase(0, header_end + 4 + length);
      if (next_ == answers_.size()) return;
      const answer& a = answers_[next_++];
      std::string out = "HTTP/1.1 " + std::to_string(a.status) +
                        (a.status == 200 ? " OK" : " Internal Server Error") +
                        "\r\nContent-Type: application/soap+xml; charset=utf-8\r\nContent-Length: " +
                        std::to_string(a.body.size()) + "\r\nConnection: keep-alive\r\n\r\n" + a.body;
      if (send(c, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) return;
    }
  }

  std::vector<answer> answers_;
  size_t next_ = 0;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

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
      EXPECT_EQ(SSL_CTX_get_verify_mode(soap->ctx), SSL_VERIFY_PEER);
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

  // Without a key text the context is made without a certificate: an anonymous
  // caller, who still checks the server.
  struct soap* soap = soap_new();
  EXPECT_EQ(VELKClient::ssl_auth_init_cert(soap), SOAP_OK);
  EXPECT_EQ(context_cn(soap->ctx), "");
  EXPECT_EQ(SSL_CTX_get_verify_mode(soap->ctx), SSL_VERIFY_PEER);
  soap_free(soap);
}

}  // namespace
