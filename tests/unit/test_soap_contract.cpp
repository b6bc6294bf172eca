// The contract of the SOAP service in one table: every operation, called by an
// anonymous caller, by the application that owns what the call is about, and by
// another application, with the answer or the fault each must get. Served in
// process through corvane's protocol handler with certificates from the test CA.

#include <algorithm>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "fcgi/corvane_protocol.h"
#include "soap_requests.h"
#include "test_support.h"

namespace {

using testing_support::log_capture;
using testing_support::temp_database;

using soap_requests::element;
using soap_requests::envelope;
using soap_requests::local_element;
using soap_requests::registered_app;

// The faults as clients see them: each code has its one text.
const std::map<std::string, std::string> fault_strings = {
    {"velk:FailedAuthentication",
     "Supplied application id/SSL certificate do not match any registered application"},
    {"velk:permissionDenied", "No permission to execute this action"},
    {"velk:noSuchUser", "Supplied user id is not registered"},
    {"velk:invalidCredentials", "Supplied user id/password do not match any registered user"},
    {"velk:invalidParameter", "Supplied parameter(s) incorrect"},
    {"velk:noSuchSession", "Supplied session id is invalid or expired"},
    {"velk:noSuchApplication", "Supplied application id is not registered"},
    {"velk:duplicateLogin", "Supplied login is already registered"},
    {"velk:duplicateUserId", "Supplied userId is already registered"},
    {"velk:internalError", "Internal error"},
};

// A database and the service on it, as one FastCGI process would hold them.
struct service {
  service() : storage(600), database_file(db.path()), ca(testing_support::test_ca_pem()),
              domain("relay.test"), port("1180"), ae(database_file, storage, domain, ca, port) {
    protocol.set_context(&ae);
    protocol.init();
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

// Each table with its columns.
const std::pair<const char*, const char*> tables[] = {
    {"users", "id, login, password, password_hash_type, owner_id"},
    {"applications",
     "id, name, display_name, version, capabilities, cert, cert_old, restore_password_url, "
     "change_password_url, url"},
    {"users_sessions", "id, user_id, last_access, expiration_period"},
    {"users_domain_sessions", "id, session_id, domain"},
};

// Every row of every table, for telling whether a call changed anything.
std::string snapshot(const temp_database& db) {
  std::string text;
  for (const auto& table : tables) {
    std::string row = "''";
    std::istringstream columns(table.second);
    for (std::string column; std::getline(columns >> std::ws, column, ',');)
      row += " || ',' || quote(" + column + ")";
    text += db.query("SELECT group_concat(r, ';') FROM (SELECT " + row + " AS r FROM " + table.first +
                     " ORDER BY id)") +
            "|";
  }
  return text;
}

enum caller { anonymous, owner, other, impostor };
const char* const caller_names[] = {"anonymous", "owner", "other application", "impostor"};

// What the table starts from, made once: the owner application (with a restore-
// and a change-password page) and its user "u" (password "pw") with a session
// and a domain session; another application and its user "w". Every case runs
// on a fresh copy of it.
class world {
 public:
  world() {
    const registered_app a = soap_requests::register_app(
        base.protocol, "owner-app",
        element("restorePasswordUrl", "https://a.test/restore/$uid") +
            element("changePasswordUrl", "https://a.test/change/$uid"));
    const registered_app b = soap_requests::register_app(base.protocol, "other-app");
    const std::string user = "0f1e2d3c-4b5a-4978-8796-a5b4c3d2e1f0";
    const std::string other_user = "1a2b3c4d-5e6f-4a0b-9c1d-2e3f4a5b6c7d";
    base.post(envelope("createUser", element("login", "u") + element("password", "pw") + element("userId", user)),
              a.certificate);
    base.post(envelope("createUser", element("login", "w") + element("password", "pw2") +
                                         element("userId", other_user)),
              b.certificate);
    const std::string session = base.post(envelope(
        "authenticate", element("login", "u") + element("password", "pw") + element("baseUrl", "https://a.test/")));
    placeholders = {{"{owner}", a.id},
                    {"{other}", b.id},
                    {"{user}", user},
                    {"{other_user}", other_user},
                    {"{session}", soap_requests::value_of(session, "relayToken")},
                    {"{domain_session}", soap_requests::value_of(session, "sessionId")}};
    certificates[owner] = a.certificate;
    certificates[other] = b.certificate;
    // Signed by our own CA for the owner's id, but not a certificate the service issued.
    certificates[impostor] = testing_support::certificate_with_serial(a.id, "7e57ab1e");
  }

  // A service on a fresh copy of the starting state.
  void copy_to(const temp_database& db) const {
    std::string sql = "ATTACH '" + base.db.path() + "' AS start;";
    for (const auto& table : tables)
      sql += std::string("INSERT INTO ") + table.first + " SELECT * FROM start." + table.first + ";";
    db.exec(sql + "DETACH start;");
  }

  // `text` with every placeholder ("{owner}", "{user}"...) replaced.
  std::string fill(std::string text) const {
    for (const auto& p : placeholders)
      for (size_t at = text.find(p.first); at != std::string::npos; at = text.find(p.first, at))
        text.replace(at, p.first.size(), p.second);
    return text;
  }

  const std::string& certificate(caller who) const { return certificates[who]; }

 private:
  service base;
  std::vector<std::pair<std::string, std::string>> placeholders;
  std::string certificates[4];
};

// The values of every element velk:`name`, in any order: sorted, joined by spaces.
std::string every_value(std::vector<std::string> values) {
  std::sort(values.begin(), values.end());
  std::string text;
  for (const std::string& v : values) text += (text.empty() ? "" : " ") + v;
  return text;
}

std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> list;
  std::istringstream in(text);
  for (std::string w; in >> w;) list.push_back(w);
  return list;
}

const char* const uuid = "~[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}";
const char* const key_and_certificate =
    "~-----BEGIN PRIVATE KEY-----[^]*-----BEGIN CERTIFICATE-----[^]*-----END CERTIFICATE-----\\s*";
const char* const session_id = "~[0-9a-f]{32}";
const std::string hash_types = "md5 sha1 des blowfish md5_crypt md5_crypt_ap sha1_d_104 sha1_d_1240 hmac_sha1_base64";
const std::string sha1_of_pw = "1a91d62f7ca67399625a4368a6ab5d4a3baa6073";
const std::string sha1_of_q = "22ea1c649c82946aa6e479e1ffd321e4a318b1b0";

// One call and what it must get. Texts may hold placeholders (world::fill).
struct contract_case {
  const char* operation;
  caller who;
  std::string content;  // the request element's children
  // The expected fault code; "" for an answer.
  std::string fault = "";
  // For an answer: response elements with every value they must carry, in any
  // order, separated by spaces ("" for none); "~" starts a pattern for one value.
  std::vector<std::pair<std::string, std::string>> answer = {};
  // A query on the database after the call and its expected result. Without
  // one, a fault must leave every table as it was.
  std::string query = "", expected = "";
};

void check(const world& w, const contract_case& c) {
  SCOPED_TRACE(std::string(c.operation) + " by " + caller_names[c.who] + ": " + c.content);
  service s;
  w.copy_to(s.db);
  const std::string before = snapshot(s.db);
  const std::string response = s.post(envelope(c.operation, w.fill(c.content)), w.certificate(c.who));
  const std::string code = soap_requests::fault_code_of(response);
  if (!c.fault.empty()) {
    EXPECT_EQ(c.fault, code) << response;
    EXPECT_EQ(0u, response.find("Status: 500 Internal Error")) << response;
    EXPECT_EQ(fault_strings.at(c.fault), soap_requests::fault_string_of(response)) << response;
    if (c.query.empty()) {
      EXPECT_EQ(before, snapshot(s.db)) << "a refused call changed the database";
    }
  } else {
    ASSERT_EQ("", code) << response;
    EXPECT_EQ(0u, response.find("Status: 200 OK")) << response;
    EXPECT_NE(std::string::npos, response.find("<velk:" + std::string(c.operation) + "Response")) << response;
    for (const auto& e : c.answer) {
      const std::vector<std::string> got = soap_requests::values_of(response, e.first);
      const std::string expected = w.fill(e.second);
      if (expected.compare(0, 1, "~") == 0) {
        ASSERT_EQ(1u, got.size()) << e.first << "\n" << response;
        EXPECT_TRUE(std::regex_match(got[0], std::regex(expected.substr(1)))) << e.first << ": " << got[0];
      } else {
        EXPECT_EQ(every_value(words(expected)), every_value(got)) << e.first << "\n" << response;
      }
    }
  }
  if (!c.query.empty()) {
    EXPECT_EQ(w.fill(c.expected), s.db.query(w.fill(c.query))) << c.query;
  }
}

std::vector<contract_case> contract() {
  const std::string app = element("name", "n") + element("displayName", "N") + element("version", "2") +
                          element("capabilities", "c");
  const std::string owner_app = element("applicationId", "{owner}");
  const std::string unknown_app = element("applicationId", "00000000-0000-4000-8000-000000000000");
  const std::string the_user = element("userId", "{user}");
  const std::string unknown_user = element("userId", "00000000-0000-4000-8000-000000000001");
  const std::string u_pw = element("login", "u") + element("password", "pw");
  const std::string denied = "velk:permissionDenied";
  const std::string users_of =
      "SELECT group_concat(r, ' ') FROM (SELECT login || ':' || owner_id AS r FROM users ORDER BY login)";
  return {
      // Applications: anyone registers, lists and reads; only the application
      // itself changes or removes its record.
      {"registerApplication", anonymous, app, "", {{"applicationId", uuid}, {"certificate", key_and_certificate}},
       "SELECT count(*) FROM applications WHERE name = 'n'", "1"},
      {"registerApplication", owner, app, "", {{"applicationId", uuid}}, "SELECT count(*) FROM applications", "3"},
      {"registerApplication", other, app, "", {{"applicationId", uuid}}, "SELECT count(*) FROM applications", "3"},
      {"registerApplication", impostor, app, "velk:FailedAuthentication"},
      {"listApplications", anonymous, "", "", {{"item", "{owner} {other}"}}},
      {"listApplications", owner, "", "", {{"item", "{owner} {other}"}}},
      {"listApplications", other, "", "", {{"item", "{owner} {other}"}}},
      {"updateApplication", anonymous, owner_app + element("displayName", "D"), denied},
      {"updateApplication", owner, owner_app + element("displayName", "D"), "", {{"certificate", ""}},
       "SELECT display_name || name FROM applications WHERE id = '{owner}'", "Downer-app"},
      {"updateApplication", other, owner_app + element("displayName", "D"), denied},
      {"updateApplication", owner, owner_app + element("certificate", ""), "", {{"certificate", key_and_certificate}}},
      {"updateApplication", owner, owner_app + element("certificate", "x"), "velk:invalidParameter"},
      {"updateApplication", anonymous, unknown_app, "velk:noSuchApplication"},
      {"getApplication", anonymous, owner_app, "",
       {{"name", "owner-app"}, {"version", "1"}, {"restorePasswordUrl", "https://a.test/restore/$uid"}, {"url", ""}}},
      {"getApplication", owner, owner_app, "", {{"name", "owner-app"}}},
      {"getApplication", other, owner_app, "", {{"name", "owner-app"}}},
      {"getApplication", other, unknown_app, "velk:noSuchApplication"},
      {"unregisterApplication", anonymous, owner_app, denied},
      {"unregisterApplication", owner, owner_app, "", {}, "SELECT group_concat(id) FROM applications", "{other}"},
      {"unregisterApplication", other, owner_app, denied},
      {"unregisterApplication", owner, unknown_app, "velk:noSuchApplication"},

      // Users: any application creates them; anyone reads a user's login, owner
      // and pages; only the owner copies, deletes, renames, transfers it or
      // reads or sets its password.
      {"createUser", anonymous, element("login", "n") + element("password", "p"), denied},
      {"createUser", owner, element("login", "n") + element("password", "p"), "", {{"userId", uuid}},
       "SELECT owner_id || ' ' || password FROM users WHERE login = 'n'",
       "{owner} 516b9783fca517eecbd1d064da2d165310b19759"},
      {"createUser", other, element("login", "n") + element("password", "p"), "", {{"userId", uuid}},
       "SELECT owner_id FROM users WHERE login = 'n'", "{other}"},
      {"createUser", other, u_pw, "velk:duplicateLogin"},
      {"createUser", owner, element("login", "n") + element("password", "p") + element("userId", "{other_user}"),
       "velk:duplicateUserId"},
      {"createUser", owner, element("login", "n") + element("password", "p") + element("passwordHashType", "rot13"),
       "velk:invalidParameter"},
      {"createUser", impostor, element("login", "n") + element("password", "p"), "velk:FailedAuthentication"},
      {"duplicateUser", anonymous, the_user + local_element("login", "d"), denied},
      {"duplicateUser", owner, the_user + local_element("login", "d"), "", {{"userId", uuid}},
       "SELECT owner_id || ' ' || password FROM users WHERE login = 'd'", "{owner} " + sha1_of_pw},
      {"duplicateUser", other, the_user + local_element("login", "d"), denied},
      {"duplicateUser", owner, unknown_user + local_element("login", "d"), "velk:noSuchUser"},
      {"deleteUser", anonymous, the_user, denied},
      {"deleteUser", owner, the_user, "", {}, users_of, "w:{other}"},
      {"deleteUser", other, the_user, denied},
      {"deleteUser", owner, element("userId", "{other_user}"), denied},
      {"deleteUser", owner, unknown_user, "velk:noSuchUser"},
      {"getUser", anonymous, the_user, "", {{"login", "u"}, {"applicationId", "{owner}"}}},
      {"getUser", owner, the_user, "", {{"login", "u"}, {"applicationId", "{owner}"}}},
      {"getUser", other, the_user, "", {{"login", "u"}, {"applicationId", "{owner}"}}},
      {"getUser", other, unknown_user, "velk:noSuchUser"},
      {"getUserId", anonymous, element("login", "u"), "", {{"userId", "{user}"}}},
      {"getUserId", owner, element("login", "w"), "", {{"userId", "{other_user}"}}},
      {"getUserId", other, element("login", "u"), "", {{"userId", "{user}"}}},
      {"getUserId", other, element("login", "nobody"), "velk:noSuchUser"},
      {"getUserPassword", anonymous, the_user, denied},
      {"getUserPassword", owner, the_user, "", {{"passwordHash", sha1_of_pw}, {"passwordHashType", "sha1"}}},
      {"getUserPassword", other, the_user, denied},
      {"changeLogin", anonymous, the_user + element("login", "v"), denied},
      {"changeLogin", owner, the_user + element("login", "v"), "", {}, users_of, "v:{owner} w:{other}"},
      {"changeLogin", other, the_user + element("login", "v"), denied},
      {"changeLogin", owner, the_user + element("login", "w"), "velk:duplicateLogin"},
      {"changePassword", anonymous, the_user + element("newPassword", "q"), denied},
      {"changePassword", owner, the_user + element("newPassword", "q"), "", {},
       "SELECT password FROM users WHERE id = '{user}'", sha1_of_q},
      {"changePassword", other, the_user + element("newPassword", "q"), denied},
      {"changePassword", owner, the_user + element("oldPassword", "pw") + element("newPassword", "q"), "", {},
       "SELECT password FROM users WHERE id = '{user}'", sha1_of_q},
      {"transferOwnership", anonymous, the_user + element("applicationId", "{other}"), denied},
      {"transferOwnership", owner, the_user + element("applicationId", "{other}"), "", {}, users_of,
       "u:{other} w:{other}"},
      {"transferOwnership", other, the_user + element("applicationId", "{other}"), denied},
      {"listUsers", anonymous, "", "", {{"userId", ""}}},
      {"listUsers", owner, "", "", {{"userId", "{user}"}, {"login", "u"}}},
      {"listUsers", other, "", "", {{"userId", "{other_user}"}, {"login", "w"}}},
      {"getRestorePasswordUrl", anonymous, local_element("login", "u"), "", {{"url", "https://a.test/restore/{user}"}}},
      {"getRestorePasswordUrl", owner, local_element("userId", "{user}"), "",
       {{"url", "https://a.test/restore/{user}"}}},
      {"getRestorePasswordUrl", other, local_element("userId", "{other_user}"), "", {{"url", ""}}},
      {"getRestorePasswordUrl", other, local_element("login", "u") + local_element("userId", "{user}"),
       "velk:invalidParameter"},
      {"getRestorePasswordUrl", anonymous, local_element("login", "nobody"), "velk:noSuchUser"},
      {"getChangePasswordUrl", anonymous, the_user, "", {{"url", "https://a.test/change/{user}"}}},
      {"getChangePasswordUrl", owner, the_user, "", {{"url", "https://a.test/change/{user}"}}},
      {"getChangePasswordUrl", other, the_user, "", {{"url", "https://a.test/change/{user}"}}},
      {"getChangePasswordUrl", other, element("userId", ""), "velk:invalidParameter"},

      // Sessions: anyone with the password opens one; without it only the
      // owner may; anyone holding a session id verifies or closes it.
      {"authenticate", anonymous, u_pw, "", {{"userId", "{user}"}, {"sessionId", ""}, {"relayToken", ""}},
       "SELECT count(*) FROM users_sessions", "2"},
      {"authenticate", owner, u_pw, "", {{"userId", "{user}"}}},
      {"authenticate", other, u_pw, "", {{"userId", "{user}"}}},
      {"authenticate", anonymous, the_user, denied},
      {"authenticate", owner, the_user + element("baseUrl", "https://a.test:8443/x"), "",
       {{"userId", "{user}"}, {"relayToken", session_id}, {"sessionId", "~https://a\\.test:8443/[0-9a-f]{32}"}}},
      {"authenticate", other, the_user, denied},
      {"authenticate", anonymous, element("login", "u") + element("password", "wrong"), "velk:invalidCredentials"},
      {"authenticate", owner, u_pw + the_user, "velk:invalidParameter"},
      // A refused base URL opens no session (the fixture's own is the one left).
      {"authenticate", owner, u_pw + element("baseUrl", "/relative"), "velk:internalError", {},
       "SELECT count(*) FROM users_sessions", "1"},
      {"verifySession", anonymous, element("sessionId", "{session}"), "", {{"userId", "{user}"}}},
      {"verifySession", owner, element("sessionId", "{domain_session}"), "", {{"userId", "{user}"}}},
      {"verifySession", other, element("sessionId", "{session}"), "", {{"userId", "{user}"}}},
      {"verifySession", other, element("sessionId", "0123456789abcdef0123456789abcdef"), "velk:noSuchSession"},
      {"closeSession", anonymous, element("sessionId", "{session}"), "", {},
       "SELECT count(*) FROM users_sessions", "0"},
      {"closeSession", owner, element("sessionId", "{domain_session}"), "", {},
       "SELECT count(*) FROM users_sessions", "0"},
      {"closeSession", other, element("sessionId", "{session}"), "", {}, "SELECT count(*) FROM users_sessions",
       "0"},

      // Settings: anyone.
      {"getSettings", anonymous, "", "",
       {{"usersSessionsTimeout", "600"}, {"relayEndpointUrl", "http://relay.test:1180/relay"},
        {"hashType", hash_types}}},
      {"getSettings", owner, "", "", {{"usersSessionsTimeout", "600"}}},
      {"getSettings", other, "", "", {{"usersSessionsTimeout", "600"}}},
      {"getSettings", impostor, "", "velk:FailedAuthentication"},
  };
}

TEST(SoapContract, EveryOperationByEveryCaller) {
  log_capture quiet(LEVEL_WARNING);
  const world w;
  for (const contract_case& c : contract()) check(w, c);
}

}  // namespace
