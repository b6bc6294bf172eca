/*
 * Drives a SOAP service in process through corvane_protocol and checks the raw responses, each a
 * "Status:" line, headers, a blank line and a body. The fixture builds one session_storage, a
 * temporary database and an ae_context, then hands the context to the protocol before init().
 * Every test shares that one engine across many requests, so each test also checks that a failure
 * or refusal leaves later requests answered normally. Requests come from the soap_requests
 * helpers. has_status, body_of and refused_with pick responses apart.
 */
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "fcgi/corvane_protocol.h"
#include "soap/envelope_guard.h"
#include "soap_requests.h"
#include "test_support.h"

namespace {

using testing_support::log_capture;
using testing_support::temp_database;

using soap_requests::element;
using soap_requests::envelope;
using soap_requests::registered_app;
using soap_requests::value_of;

// One service, as one FastCGI process would hold it, on a temporary database.
class SoapServer : public ::testing::Test {
 protected:
  // Members are built in declaration order, so db exists before db.path() is read. The 600 given
  // to storage is what getSettings later reports as usersSessionsTimeout.
  SoapServer()
      : storage(600),
        database_file(db.path()),
        ca(testing_support::test_ca_pem()),
        domain("relay.test"),
        port("1180"),
        ae(database_file, storage, domain, ca, port) {
    // protocol is declared after ae, so it is destroyed first and the pointer it holds never
    // outlives the context.
    protocol.set_context(&ae);
    protocol.init();
  }

  std::string request(const std::string& method, const std::string& body) {
    return soap_requests::request(protocol, method, body);
  }

  // The certificate defaults to empty. Calls that need an authenticated application pass the PEM
  // returned by register_app().
  std::string post(const std::string& body, const std::string& certificate = "") {
    return soap_requests::request(protocol, "POST", body, certificate);
  }

  registered_app register_app() { return soap_requests::register_app(protocol); }

  // Declaration order matters here: db feeds database_file, the strings feed ae, and ae feeds
  // protocol. The failure test reassigns database_file after construction and expects later
  // requests to follow the new path.
  temp_database db;
  session_storage storage;
  std::string database_file, ca, domain, port;
  ae_context ae;
  corvane_protocol protocol;
};

// Checks that the response starts with "Status: " (8 characters) followed by the status. For
// example, "Status: 200 OK\r\n..." matches "200 OK".
bool has_status(const std::string& response, const std::string& status) {
  return response.compare(0, 8 + status.size(), "Status: " + status) == 0;
}

// Everything after the first CRLF CRLF, which ends the header block.
std::string body_of(const std::string& response) {
  return response.substr(response.find("\r\n\r\n") + 4);
}

// A 36-character user id is the expected shape of a created user. Later iterations compare against
// it to show that state survives every other kind of outcome.
TEST_F(SoapServer, ThousandsOfMixedRequestsShareOneEngine) {
  log_capture quiet(LEVEL_INFO);
  const std::string app = register_app().certificate;
  ASSERT_NE("", app);
  const std::string created = post(
      envelope("createUser", element("login", "u") + element("password", "pw")), app);
  const std::string uid = value_of(created, "userId");
  ASSERT_EQ(36u, uid.size()) << created;

  // Every kind of outcome, over and over: answers, service faults, engine faults,
  // failures before the engine ran. Each must be answered as if it were the first.
  for (int i = 0; i < 400; ++i) {
    // authenticate is sent without a certificate and must still answer 200 with a session id.
    std::string r = post(envelope("authenticate", element("login", "u") + element("password", "pw") +
                                                       element("baseUrl", "https://a.test/")));
    ASSERT_TRUE(has_status(r, "200 OK")) << r;
    const std::string sid = value_of(r, "sessionId");
    r = post(envelope("verifySession", element("sessionId", sid)), app);
    ASSERT_EQ(uid, value_of(r, "userId")) << r;

    // An unknown session is a service fault: status 500 with the service's own fault code.
    r = post(envelope("verifySession", element("sessionId", "nope")));
    ASSERT_TRUE(has_status(r, "500 Internal Error"));
    ASSERT_NE(std::string::npos, r.find("<faultcode>velk:noSuchSession</faultcode>")) << r;

    r = post(envelope("noSuchOperation"));
    ASSERT_NE(std::string::npos, r.find("<faultcode>SOAP-ENV:Client</faultcode>")) << r;

    // A truncated envelope fails before any operation can run, and still yields a 500 response.
    r = post("<e:Envelope xmlns:e=\"http://schemas.xmlsoap.org/soap/envelope/\"><e:Bo");
    ASSERT_TRUE(has_status(r, "500 Internal Error")) << r;

    // A malformed client certificate is refused as an authentication fault, not as a parse error.
    r = post(envelope("getSettings"), "-----BEGIN CERTIFICATE-----\nbroken\n");
    ASSERT_NE(std::string::npos, r.find("velk:FailedAuthentication")) << r;

    // A GET carries no SOAP call and is answered with an empty body.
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
  const registered_app registered = register_app();
  const std::string& app_id = registered.id;
  const std::string& app = registered.certificate;

  // Stored texts are bounded, so the body grows by blanks between elements: the
  // display name (with references) straddles the fourth refill of the engine's
  // 64 KiB buffer.
  std::string long_text;
  // The text grows to at least 900 characters, and each piece carries an entity reference that
  // must be decoded across the buffer edge.
  for (int i = 0; long_text.size() < 900; ++i) long_text += "piece " + std::to_string(i) + " &amp; ";
  const std::string name = element("displayName", long_text);
  std::string body = envelope("updateApplication", element("applicationId", app_id) + name);
  const size_t at = body.find(name), refill = 4 * 65536;
  // The padding is refill - 300 - old position of long_text, so long_text moves to 262144 - 300 =
  // 261844. Being at least 900 bytes long, it runs past the 262144-byte boundary.
  body.insert(at, std::string(refill - 300 - (body.find(long_text) - at) - at, ' '));
  ASSERT_GT(body.find(long_text) + long_text.size(), refill);
  const std::string r = post(body, app);
  ASSERT_TRUE(has_status(r, "200 OK")) << r.substr(0, 2000);
  // getApplication is sent without a certificate, so the stored name is read back through a
  // separate call.
  const std::string got = post(envelope("getApplication", element("applicationId", app_id)));
  EXPECT_EQ(long_text, value_of(got, "displayName"));
}

// The engine's texts end at a NUL character, so a login or password holding one
// would be stored or checked cut short: such a request is refused whole, before
// any operation runs.
TEST_F(SoapServer, NulCharactersInTextsAreRefused) {
  log_capture quiet(LEVEL_INFO);
  const std::string app = register_app().certificate;
  ASSERT_NE("", app);
  const std::string password = element("password", "p");
  // One user exists before the refusals, so the count check below shows that none of them stored
  // anything.
  ASSERT_TRUE(has_status(post(envelope("createUser", element("login", "short") + password), app), "200 OK"));

  // Covers a raw NUL and every spelling of a zero character reference (decimal, lower- and
  // upper-case hex, leading zeros), in a login and in a password.
  const std::vector<std::pair<const char*, std::string>> refused = {
      {"raw NUL in a login", envelope("createUser", element("login", std::string("n\0ul", 4)) + password)},
      {"decimal reference", envelope("createUser", element("login", "n&#0;ul") + password)},
      {"hex reference with zeros", envelope("createUser", element("login", "n&#x00;ul") + password)},
      {"upper-case hex reference", envelope("createUser", element("login", "n&#X0000;ul") + password)},
      {"reference in a password",
       envelope("authenticate", element("login", "short") + element("password", "p&#x0;x"))},
  };
  for (const auto& c : refused) {
    const std::string r = post(c.second, app);
    EXPECT_TRUE(has_status(r, "500 Internal Error")) << c.first << "\n" << r;
    EXPECT_NE(std::string::npos, r.find("<faultcode>velk:invalidParameter</faultcode>")) << c.first << "\n" << r;
  }
  // Only "short" is stored. Each refused createUser left the users table untouched.
  EXPECT_EQ("1", db.query("SELECT count(*) FROM users"));

  // References to other characters, zeros in them included, are texts like any other.
  for (const char* login : {"n&#48;ul", "n&#x100;ul"}) {
    const std::string r = post(envelope("createUser", element("login", login) + password), app);
    EXPECT_TRUE(has_status(r, "200 OK")) << login << "\n" << r;
  }
  // The decimal reference is decoded before storage, so "n&#48;ul" is stored as "n0ul".
  EXPECT_EQ("n0ul", db.query("SELECT login FROM users WHERE login LIKE 'n0%'"));
}

TEST_F(SoapServer, FailureBeforeTheEngineLeavesItUsable) {
  log_capture log(LEVEL_INFO);
  // The database path lies under a directory that does not exist, so the request fails before the
  // engine answers. It gets a bare 500 and a logged std::exception.
  database_file = db.path() + ".missing/velk.db";
  std::string r = post(envelope("getSettings"));
  EXPECT_TRUE(has_status(r, "500 Internal Error"));
  EXPECT_EQ("", body_of(r));
  EXPECT_NE(std::string::npos, log.text().find("[err] internal error: std::exception \""));

  // With the path restored, the same engine serves getSettings again, with the fixture's
  // 600-second timeout.
  database_file = db.path();
  r = post(envelope("getSettings"));
  EXPECT_TRUE(has_status(r, "200 OK")) << r;
  EXPECT_EQ("600", value_of(r, "usersSessionsTimeout"));
}

// unit(0) + unit(1) + ... + unit(n - 1).
std::string repeat(size_t n, const std::function<std::string(size_t)>& unit) {
  std::string text;
  for (size_t i = 0; i < n; ++i) text += unit(i);
  return text;
}

// A getSettings envelope with `attributes` on its Envelope element (which
// already declares two namespaces) and `content` inside the operation element.
std::string settings_envelope(const std::string& attributes, const std::string& content) {
  std::string text = envelope("getSettings", content);
  // The attributes go just before the '>' that closes the Envelope start tag, after its two
  // namespace declarations.
  return text.insert(text.find('>', text.find("<e:Envelope")), attributes);
}

// All three must hold: status 500, a client fault code, and exactly this reason as the fault
// string.
bool refused_with(const std::string& response, const std::string& reason) {
  return has_status(response, "500 Internal Error") &&
         response.find("<faultcode>SOAP-ENV:Client</faultcode>") != std::string::npos &&
         response.find("<faultstring>" + reason + "</faultstring>") != std::string::npos;
}

// Each shape the engine would read in more than linear time, built with `extra`
// items beyond the limit: at the limit it is served, one past it is refused.
TEST_F(SoapServer, EnvelopeShapesPastTheirLimitsAreRefusedBeforeTheEngineReadsThem) {
  log_capture log(LEVEL_INFO);
  const std::string names = "Too many attribute names in the envelope";
  const std::string attributes = "Too many attributes in the envelope";
  const std::string elements = "Too many elements in the envelope";
  const std::string namespaces = "Too many namespace declarations in scope";
  const std::string depth = "Envelope nested too deeply";
  const std::string long_name = "Element or attribute name too long";
  // Each index gives a distinct attribute name, e.g. 0 gives " a0=\"1\"".
  auto attribute = [](size_t i) { return " a" + std::to_string(i) + "=\"1\""; };
  auto declaration = [](size_t i) { return " xmlns:n" + std::to_string(i) + "=\"urn:" + std::to_string(i) + "\""; };
  // fault refers to one of the reason strings above, which outlive the loop that reads it.
  struct shape {
    const char* name;
    std::function<std::string(size_t extra)> request;
    const std::string& fault;
  };
  const std::vector<shape> shapes = {
      {"attributes on one element",
       [&](size_t extra) { return settings_envelope(repeat(max_attribute_names - 2 + extra, attribute), ""); },
       names},
      {"elements",  // Envelope, Body and the operation are elements too
       [&](size_t extra) {
         return settings_envelope("", repeat(max_elements - 3 + extra, [](size_t) { return "<x/>"; }));
       },
       elements},
      {"attributes over elements",
       [&](size_t extra) {
         // One attribute per element. The two Envelope declarations count toward the total, hence
         // the - 2.
         return settings_envelope("", repeat(max_attributes - 2 + extra, [](size_t) { return "<x a=\"1\"/>"; }));
       },
       attributes},
      {"attribute names over elements",
       [&](size_t extra) {
         // The names differ across elements, so the name bound is reached even though no single
         // element has many attributes.
         return settings_envelope("", repeat(max_attribute_names - 2 + extra,
                                             [&](size_t i) { return "<x" + attribute(i) + "/>"; }));
       },
       names},
      {"namespace prefixes over elements",
       [&](size_t extra) {
         // Each prefix declared on a separate element still counts as a distinct name, so the name
         // bound applies before any scope limit.
         return settings_envelope("", repeat(max_attribute_names - 2 + extra,
                                             [&](size_t i) { return "<x" + declaration(i) + "/>"; }));
       },
       names},
      // Each declaration on one element has a name of its own: the bound on
      // names comes first.
      {"namespace declarations on one element",
       [&](size_t extra) { return settings_envelope(repeat(max_attribute_names - 2 + extra, declaration), ""); },
       names},
      {"nested namespace declarations",  // one name, declared again at every level
       [&](size_t extra) {
         // The two Envelope declarations are already in scope, so levels - 2 + extra nested
         // redeclarations hit the scope limit at extra 0.
         const size_t levels = max_namespaces_in_scope - 2 + extra;
         return settings_envelope("", repeat(levels, [&](size_t) { return "<a" + declaration(0) + ">"; }) +
                                          repeat(levels, [](size_t) { return "</a>"; }));
       },
       namespaces},
      {"deep nesting",  // Envelope, Body and the operation are open already
       [&](size_t extra) {
         const size_t levels = max_envelope_depth - 3 + extra;
         return settings_envelope("", repeat(levels, [](size_t) { return "<a>"; }) +
                                          repeat(levels, [](size_t) { return "</a>"; }));
       },
       depth},
      {"long element name",
       [&](size_t extra) {
         // "velk:" is 5 characters, so the whole name is exactly max_xml_name_length long at extra
         // 0.
         const std::string name = "velk:" + std::string(max_xml_name_length - 5 + extra, 'n');
         return settings_envelope("", "<" + name + ">x</" + name + ">");
       },
       long_name},
      {"long attribute name",
       [&](size_t extra) {
         // An unprefixed name, so its full length is max_xml_name_length + extra.
         return settings_envelope(" " + std::string(max_xml_name_length + extra, 'n') + "=\"1\"", "");
       },
       long_name},
  };
  // extra 0 must be served and extra 1 refused, which pins each bound to exactly one item.
  for (const shape& s : shapes) {
    std::string r = post(s.request(0));
    EXPECT_TRUE(has_status(r, "200 OK")) << s.name << " at the limit:\n" << r.substr(0, 1000);
    r = post(s.request(1));
    EXPECT_TRUE(refused_with(r, s.fault)) << s.name << " past the limit:\n" << r.substr(0, 1000);
  }
  // Refusals are the caller's fault, like the engine's own: nothing is logged.
  EXPECT_EQ(std::string::npos, log.text().find("SOAP Fault")) << log.text();

  // Markup that the reader takes as text is not counted.
  const std::string fake_tag = "<a" + repeat(2 * max_attribute_names, attribute) + ">";
  // The oversized fake tag sits inside CDATA, a comment and an attribute value, and escaped tags
  // are repeated 200 times in text. None of them may trip a limit.
  for (const std::string& text :
       {"<velk:pad><![CDATA[" + fake_tag + "]]></velk:pad>", "<!--" + fake_tag + "-->",
        "<x v='" + fake_tag + "'/>", "<velk:pad>" + repeat(200, [](size_t) { return "&lt;a b=\"\"&gt;"; }) + "</velk:pad>"}) {
    const std::string r = post(settings_envelope("", text));
    EXPECT_TRUE(has_status(r, "200 OK")) << text << "\n" << r.substr(0, 1000);
  }
}

// A megabyte that the engine, resolving its references, would read as a
// gigabyte: one long text with an id, a user record referring to it twice, and
// a user list of 251 references to the record. It is refused whole, in SOAP 1.1
// and 1.2 alike; the same markup without its ids is an ordinary call.
TEST_F(SoapServer, MultiReferenceEnvelopesAreRefusedBeforeTheEngineReadsThem) {
  log_capture log(LEVEL_INFO);
  // id and ref are patterns whose '%' is replaced by the target name. Empty patterns produce the
  // same markup with no references.
  struct form {
    const char* name;
    std::string soap, id, ref;
  };
  const std::vector<form> forms = {
      {"SOAP 1.1", "http://schemas.xmlsoap.org/soap/envelope/", " id=\"%\"", " href=\"#%\""},
      {"SOAP 1.2", "http://www.w3.org/2003/05/soap-envelope", " enc:id=\"%\"", " enc:ref=\"%\""},
      {"SOAP 1.2, unprefixed", "http://www.w3.org/2003/05/soap-envelope", " id=\"%\"", " ref=\"%\""},
  };
  for (const form& f : forms) {
    auto with = [](const std::string& pattern, const std::string& name) {
      std::string text = pattern;
      // Replaces only the first '%'. An empty pattern stays empty, so no attribute is added.
      return text.empty() ? text : text.replace(text.find('%'), 1, name);
    };
    auto amplifying = [&](const std::string& id, const std::string& ref) {
      const std::string record = "<r xsi:type=\"velk:userId-login\"" + with(id, "r") + "><velk:userId" +
                                 with(ref, "t") + "/><velk:login" + with(ref, "t") + "/></r>";
      const std::string users = "<l xsi:type=\"velk:users-list\"" + with(id, "l") + ">" +
                                repeat(251, [&](size_t) { return "<velk:userIdLogin" + with(ref, "r") + "/>"; }) +
                                "</l>";
      std::string text = settings_envelope(
          " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\""
          " xmlns:enc=\"http://www.w3.org/2003/05/soap-encoding\"",
          "<t xsi:type=\"xsd:string\"" + with(id, "t") + ">" + std::string(1000000, 'x') + "</t>" + record + users);
      // The SOAP 1.1 envelope URI is 41 characters long and is swapped for the form's namespace.
      // For SOAP 1.1 itself this changes nothing.
      return text.replace(text.find("http://schemas.xmlsoap.org/soap/envelope/"), 41, f.soap);
    };
    std::string r = post(amplifying(f.id, f.ref));
    EXPECT_TRUE(refused_with(r, "Multi-reference encoding (id, href or ref attributes) is not accepted"))
        << f.name << "\n" << r.substr(0, 1000);
    // The identical markup without id or ref attributes is an ordinary getSettings call and must
    // be served.
    r = post(amplifying("", ""));
    EXPECT_TRUE(has_status(r, "200 OK")) << f.name << "\n" << r.substr(0, 1000);
  }
  EXPECT_EQ(std::string::npos, log.text().find("SOAP Fault")) << log.text();
}

TEST_F(SoapServer, BodyOverTheBoundIsRefusedUnread) {
  log_capture log(LEVEL_WARNING);
  const std::string call = envelope("getUserId", element("login", "x"));
  std::string body = call;
  // Spaces before the Body bring the body to exactly request_body_limit bytes without changing the
  // call.
  body.insert(body.find("<e:Body>"), std::string(request_body_limit - call.size(), ' '));
  ASSERT_EQ(request_body_limit, body.size());

  std::string r = post(body);
  // At the bound the body is read and the operation runs, giving the service's noSuchUser fault,
  // with no warning logged.
  EXPECT_NE(std::string::npos, r.find("<faultcode>velk:noSuchUser</faultcode>")) << r;
  EXPECT_EQ("", log.text());

  // One byte over: the log shows 1048577 refused against the 1048576 limit, answered 413 with a
  // SOAP client fault envelope.
  body += ' ';
  r = post(body);
  EXPECT_TRUE(has_status(r, "413 Payload Too Large")) << r;
  EXPECT_NE(std::string::npos, r.find("<faultcode>SOAP-ENV:Client</faultcode>")) << r;
  EXPECT_NE(std::string::npos, r.find("<faultstring>Request body too large</faultstring>")) << r;
  EXPECT_EQ(0u, body_of(r).find("<SOAP-ENV:Envelope")) << r;
  EXPECT_EQ("[wrn] Request body of 1048577 bytes refused: more than 1048576 bytes\n", log.text());

  // The refusal leaves the engine able to serve the next request.
  r = post(envelope("getSettings"));
  EXPECT_TRUE(has_status(r, "200 OK")) << r;
}

}  // namespace
