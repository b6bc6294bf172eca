#include <string>

#include <gtest/gtest.h>

#include "base/context.h"
#include "fcgi/corvane_protocol.h"
#include "soap_requests.h"
#include "test_support.h"

namespace {

using testing_support::log_capture;
using testing_support::temp_database;

using soap_requests::certificate_of;
using soap_requests::element;
using soap_requests::envelope;
using soap_requests::value_of;

// One service, as one FastCGI process would hold it, on a temporary database.
class SoapServer : public ::testing::Test {
 protected:
  SoapServer()
      : storage(600),
        database_file(db.path()),
        ca(testing_support::test_ca_pem()),
        domain("relay.test"),
        port("1180"),
        ae(database_file, storage, domain, ca, port) {
    protocol.set_context(&ae);
    protocol.init();
  }

  std::string request(const std::string& method, const std::string& body) {
    return soap_requests::request(protocol, method, body);
  }

  std::string post(const std::string& body, const std::string& certificate = "") {
    return soap_requests::request(protocol, "POST", body, certificate);
  }

  temp_database db;
  session_storage storage;
  std::string database_file, ca, domain, port;
  ae_context ae;
  corvane_protocol protocol;
};

bool has_status(const std::string& response, const std::string& status) {
  return response.compare(0, 8 + status.size(), "Status: " + status) == 0;
}

std::string body_of(const std::string& response) {
  return response.substr(response.find("\r\n\r\n") + 4);
}

TEST_F(SoapServer, ThousandsOfMixedRequestsShareOneEngine) {
  log_capture quiet(LEVEL_INFO);
  const std::string registered = post(envelope(
      "registerApplication", element("name", "a") + element("displayName", "A") +
                                 element("version", "1") + element("capabilities", "")));
  ASSERT_TRUE(has_status(registered, "200 OK")) << registered;
  const std::string app = certificate_of(value_of(registered, "certificate"));
  const std::string created = post(
      envelope("createUser", element("login", "u") + element("password", "pw")), app);
  const std::string uid = value_of(created, "userId");
  ASSERT_EQ(36u, uid.size()) << created;

  // Every kind of outcome, over and over: answers, service faults, engine faults,
  // failures before the engine ran. Each must be answered as if it were the first.
  for (int i = 0; i < 400; ++i) {
    std::string r = post(envelope("authenticate", element("login", "u") + element("password", "pw") +
                                                       element("baseUrl", "https://a.test/")));
    ASSERT_TRUE(has_status(r, "200 OK")) << r;
    const std::string sid = value_of(r, "sessionId");
    r = post(envelope("verifySession", element("sessionId", sid)), app);
    ASSERT_EQ(uid, value_of(r, "userId")) << r;

    r = post(envelope("verifySession", element("sessionId", "nope")));
    ASSERT_TRUE(has_status(r, "500 Internal Error"));
    ASSERT_NE(std::string::npos, r.find("<faultcode>velk:noSuchSession</faultcode>")) << r;

    r = post(envelope("noSuchOperation"));
    ASSERT_NE(std::string::npos, r.find("<faultcode>SOAP-ENV:Client</faultcode>")) << r;

    r = post("<e:Envelope xmlns:e=\"http://schemas.xmlsoap.org/soap/envelope/\"><e:Bo");
    ASSERT_TRUE(has_status(r, "500 Internal Error")) << r;

    r = post(envelope("getSettings"), "-----BEGIN CERTIFICATE-----\nbroken\n");
    ASSERT_NE(std::string::npos, r.find("velk:FailedAuthentication")) << r;

    r = request("GET", "");
    ASSERT_EQ("", body_of(r));

    r = post(envelope("getSettings"));
    ASSERT_TRUE(has_status(r, "200 OK")) << r;
    ASSERT_EQ(0u, body_of(r).find("<SOAP-ENV:Envelope")) << r;
    ASSERT_EQ("http://relay.test:1180/relay", value_of(r, "relayEndpointUrl"));
  }
}

TEST_F(SoapServer, BodiesLongerThanTheEngineBufferArriveWhole) {
  log_capture quiet(LEVEL_INFO);
  const std::string registered = post(envelope(
      "registerApplication", element("name", "a") + element("displayName", "A") +
                                 element("version", "1") + element("capabilities", "")));
  const std::string app_id = value_of(registered, "applicationId");
  const std::string app = certificate_of(value_of(registered, "certificate"));

  std::string long_text;
  for (int i = 0; long_text.size() < 300000; ++i) long_text += "piece " + std::to_string(i) + " &amp; ";
  const std::string r = post(envelope("updateApplication", element("applicationId", app_id) +
                                                               element("displayName", long_text)),
                             app);
  ASSERT_TRUE(has_status(r, "200 OK")) << r.substr(0, 2000);
  const std::string got = post(envelope("getApplication", element("applicationId", app_id)));
  EXPECT_EQ(long_text, value_of(got, "displayName"));
}

TEST_F(SoapServer, FailureBeforeTheEngineLeavesItUsable) {
  log_capture log(LEVEL_INFO);
  database_file = db.path() + ".missing/velk.db";
  std::string r = post(envelope("getSettings"));
  EXPECT_TRUE(has_status(r, "500 Internal Error"));
  EXPECT_EQ("", body_of(r));
  EXPECT_NE(std::string::npos, log.text().find("[err] internal error: std::exception \""));

  database_file = db.path();
  r = post(envelope("getSettings"));
  EXPECT_TRUE(has_status(r, "200 OK")) << r;
  EXPECT_EQ("600", value_of(r, "usersSessionsTimeout"));
}

}  // namespace
