// In-process cost of one SOAP call through corvane's protocol handler (CGI
// request object, database connection, engine, operation, response text), on
// a temporary database, one core. Prints calls per second per operation.
//
// Usage: build/bin/bench_soap_server [calls per operation]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "base/context.h"
#include "cgixx/cgi.h"
#include "fcgi/corvane_protocol.h"
#include "test_support.h"

namespace {

const std::string ns = "http://velk.example.org/schemas/velk/1";

std::string envelope(const std::string& operation, const std::string& content = "") {
  return "<?xml version=\"1.0\"?><e:Envelope xmlns:e=\"http://schemas.xmlsoap.org/soap/envelope/\" "
         "xmlns:velk=\"" + ns + "\"><e:Body><velk:" + operation + ">" + content + "</velk:" +
         operation + "></e:Body></e:Envelope>";
}

std::string element(const std::string& name, const std::string& value) {
  return "<velk:" + name + ">" + value + "</velk:" + name + ">";
}

std::string value_of(const std::string& xml, const std::string& name) {
  size_t start = xml.find("<velk:" + name + ">");
  if (start == std::string::npos) start = xml.find("<velk:" + name + " ");
  if (start == std::string::npos) return "";
  const size_t from = xml.find('>', start) + 1;
  return xml.substr(from, xml.find("</velk:" + name + ">", from) - from);
}

std::string post(corvane_protocol& protocol, const std::string& body, const std::string& cert = "") {
  std::vector<std::string> texts = {"REQUEST_METHOD=POST", "CONTENT_TYPE=text/xml",
                                    "HTTP_HOST=soap.test",
                                    "CONTENT_LENGTH=" + std::to_string(body.size())};
  if (!cert.empty()) texts.push_back("SSL_CLIENT_CERT=" + cert);
  std::vector<char*> params;
  for (std::string& t : texts) params.push_back(&t[0]);
  params.push_back(nullptr);
  std::istringstream in(body);
  std::streambuf* saved = std::cin.rdbuf(in.rdbuf());
  std::string response;
  {
    cgixx::cgi request(params.data());
    response = protocol.handle(request);
  }
  std::cin.rdbuf(saved);
  std::cin.clear();
  return response;
}

}  // namespace

int main(int argc, char* argv[]) {
  const int calls = argc > 1 ? std::atoi(argv[1]) : 3000;
  testing_support::temp_database db;
  session_storage storage(600);
  const std::string path = db.path(), ca = testing_support::test_ca_pem(), domain = "relay.test",
                    port = "1180";
  ae_context ae(path, storage, domain, ca, port);
  corvane_protocol protocol;
  protocol.set_context(&ae);
  protocol.init();

  const std::string registered = post(protocol, envelope("registerApplication",
      element("name", "b") + element("displayName", "b") + element("version", "1") +
      element("capabilities", "")));
  const std::string pem = value_of(registered, "certificate");
  const std::string cert = pem.substr(pem.find("-----BEGIN CERTIFICATE-----"));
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
