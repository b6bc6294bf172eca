// In-process cost of one SOAP call through corvane's protocol handler (CGI
// request object, database connection, engine, operation, response text), on
// a temporary database, one core. Prints calls per second per operation.
//
// Usage: build/bin/bench_soap_server [calls per operation]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "../tests/unit/soap_requests.h"
#include "base/context.h"
#include "base/database.h"
#include "fcgi/corvane_protocol.h"
#include "test_support.h"

using soap_requests::element;
using soap_requests::envelope;
using soap_requests::value_of;

namespace {

std::string post(corvane_protocol& protocol, const std::string& body, const std::string& cert = "") {
  return soap_requests::request(protocol, "POST", body, cert);
}

}  // namespace

int main(int argc, char* argv[]) {
  const int calls = argc > 1 ? std::atoi(argv[1]) : 3000;
  testing_support::temp_database db;
  session_storage storage(600);
  const std::string path = db.path(), ca = testing_support::test_ca_pem(), domain = "relay.test",
                    port = "1180";
  kept_database kept(path);  // as corvane does
  ae_context ae(path, storage, domain, ca, port, &kept);
  corvane_protocol protocol;
  protocol.set_context(&ae);
  protocol.init();

  const std::string cert = soap_requests::register_app(protocol, "b").certificate;
  post(protocol, envelope("createUser", element("login", "u") + element("password", "pw")), cert);
  const std::string login = element("login", "u") + element("password", "pw");
  const std::string session = value_of(post(protocol, envelope("authenticate", login)), "userId");
  const std::string token = value_of(
      post(protocol, envelope("authenticate", login + element("baseUrl", "https://a.test/"))),
      "sessionId");
  if (session.empty() || token.empty()) {
    std::fprintf(stderr, "set-up failed\n");
    return 1;
  }

  const std::vector<std::pair<std::string, std::string>> cases = {
      {"getSettings", envelope("getSettings")},
      {"verifySession", envelope("verifySession", element("sessionId", token))},
      {"authenticate (sha1)", envelope("authenticate", login)},
  };
  std::printf("%d calls per operation, one process, temporary database\n", calls);
  for (const auto& c : cases) {
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i) {
      const std::string r = post(protocol, c.second);
      if (r.compare(0, 14, "Status: 200 OK") != 0) {
        std::fprintf(stderr, "%s failed:\n%s\n", c.first.c_str(), r.c_str());
        return 1;
      }
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("%-22s %8.0f calls/s  %6.1f us/call\n", c.first.c_str(), calls / seconds,
                1e6 * seconds / calls);
  }
  return 0;
}
