#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/session_id.h"
#include "cgixx/cgi.h"
#include "cgixx/http_date.h"
#include "fcgi/mirrane_protocol.h"
#include "test_support.h"

using cgixx::text2cgi;
using testing_support::temp_database;
using testing_support::test_clock;

namespace {

const char p3p[] = "P3P: CP=\"NON COR CURa ADMa OUR NOR UNI COM NAV STA\"";
const char app_url[] = "http://app-a.test:8080/back?x=1";
const std::string app_origin = "http://app-a.test:8080/";
const char encoded_app_origin[] = "http%3A%2F%2Fapp-a.test%3A8080%2F";
// The cookie's "1Y" (365 days of 84600 seconds) after test_clock::start.
const char cookie_expiry[] = "Wed, 06-Nov-2024 07:43:20 GMT";

// One request as the web server hands it to the relay.
struct request {
  std::string query;
  std::string cookie;  // the HTTP_COOKIE text; none when empty
  std::string host = "relay.test:1180";
  std::string method = "GET";
  std::string script = "/relay";
};

// A header block of these lines.
std::string block(std::initializer_list<std::string> lines) {
  std::string out;
  for (const std::string& line : lines)
    if (!line.empty()) out += line + "\r\n";
  return out + "\r\n";
}

// The relay's redirect to `location`, with a Set-Cookie line when one is given.
std::string redirect(const std::string& location, const std::string& set_cookie = "") {
  return block({"Status: 302 Found", "Location: " + location, p3p, set_cookie});
}

std::string planted(const std::string& sid, const std::string& attributes = "; domain=relay.test") {
  return "Set-Cookie: sid=" + sid + "; expires=" + cookie_expiry + "; path=/relay" + attributes;
}

std::string query(const std::string& url, const std::string& token = "") {
  return "url=" + text2cgi(url) + (token.empty() ? "" : "&token=" + text2cgi(token));
}

// One relay process on a temporary database, answering in-process at a time
// the test sets.
class Relay : public ::testing::Test {
 protected:
  Relay() : storage(600), ae(db.path(), storage, domain, none, none, nullptr, clock) {
    relay.set_context(&ae);
  }

  // The whole answer but its Date line, after checking that it is the clock's time.
  std::string answer(const request& r) {
    std::vector<std::string> texts = {"REQUEST_METHOD=" + r.method, "SCRIPT_NAME=" + r.script,
                                      "QUERY_STRING=" + r.query, "HTTP_HOST=" + r.host};
    if (!r.cookie.empty()) texts.push_back("HTTP_COOKIE=" + r.cookie);
    std::vector<char*> params;
    for (std::string& text : texts) params.push_back(&text[0]);
    params.push_back(nullptr);
    cgixx::cgi cgi(params.data());
    std::string out = relay.handle(cgi);
    const std::string date = "\r\nDate: " + cgixx::http_date(static_cast<std::time_t>(clock.now()));
    const std::size_t at = out.find(date + "\r\n");
    EXPECT_NE(std::string::npos, at) << out;
    if (at != std::string::npos) out.erase(at, date.size());
    return out;
  }

  // A session of user u1 last used `age` seconds ago; returns its id.
  std::string new_session(int64_t age = 0, int period = 600) {
    const std::string id = generate_session_id();
    db.exec("INSERT INTO users_sessions VALUES ('" + id + "', 'u1', " + std::to_string(clock.now() - age) +
            ", " + std::to_string(period) + ")");
    return id;
  }
  bool exists(const std::string& sid) {
    return db.query("SELECT count(*) FROM users_sessions WHERE id = '" + sid + "'") == "1";
  }

  temp_database db;
  session_storage storage;
  test_clock clock;
  const std::string domain = "relay.test", none;
  ae_context ae;
  mirrane_protocol relay;
};

// A session last used exactly its period ago is still live, is answered with
// the id bound to the return URL's origin (made once), and slides to now.
TEST_F(Relay, CookieAnswersTheDomainSessionOfTheReturnOrigin) {
  const std::string sid = new_session(600);
  const std::string first = answer({query(app_url), "sid=" + sid});
  const std::string bound =
      db.query("SELECT id FROM users_domain_sessions WHERE session_id = '" + sid + "' AND domain = '" + app_origin + "'");
  ASSERT_EQ(app_origin.size() + 32, bound.size()) << bound;
  EXPECT_EQ(app_origin, bound.substr(0, app_origin.size()));
  EXPECT_EQ(redirect(std::string(app_url) + "&velksid=" + encoded_app_origin + bound.substr(app_origin.size())),
            first);
  EXPECT_EQ(std::to_string(clock.now()), db.query("SELECT last_access FROM users_sessions"));

  clock.advance(600);
  EXPECT_EQ(first, answer({query(app_url), "sid=" + sid}));
  EXPECT_EQ("1", db.query("SELECT count(*) FROM users_domain_sessions"));
}

TEST_F(Relay, WithoutALiveSessionAnswersNone) {
  const std::string expired = new_session(601);
  // The relay's cookie holds a plain session id: a domain session id there is
  // not resolved, though it stands for a live session.
  const std::string live = new_session();
  const std::string live_for_app = app_origin + generate_session_id();
  db.exec("INSERT INTO users_domain_sessions VALUES ('" + live_for_app + "', '" + live + "', '" + app_origin + "')");
  struct {
    std::string url, cookie, location;
  } cases[] = {
      {app_url, "", std::string(app_url) + "&velksid=none"},
      {"http://app-a.test:8080/", "", "http://app-a.test:8080/?velksid=none"},
      {app_url, "sid=" + generate_session_id(), std::string(app_url) + "&velksid=none"},
      {app_url, "sid=" + expired, std::string(app_url) + "&velksid=none"},
      {app_url, "sid=" + text2cgi(live_for_app), std::string(app_url) + "&velksid=none"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(redirect(c.location), answer({query(c.url), c.cookie})) << c.cookie;
  EXPECT_FALSE(exists(expired));
  EXPECT_TRUE(exists(live));
  EXPECT_EQ("1", db.query("SELECT count(*) FROM users_domain_sessions"));
}

TEST_F(Relay, TokenPlantsTheCookieAndEndsThePreviousSession) {
  const std::string previous = new_session(), token = new_session();
  EXPECT_EQ(redirect(app_url, planted(token)), answer({query(app_url, token), "sid=" + previous}));
  EXPECT_FALSE(exists(previous));
  EXPECT_TRUE(exists(token));
  EXPECT_EQ(std::to_string(clock.now()), db.query("SELECT last_access FROM users_sessions"));

  // An unknown or expired token plants nothing and leaves the cookie's session alone.
  const std::string expired = new_session(601);
  for (const std::string& unknown : {generate_session_id(), expired})
    EXPECT_EQ(redirect(app_url), answer({query(app_url, unknown), "sid=" + token})) << unknown;
  EXPECT_TRUE(exists(token));
  EXPECT_FALSE(exists(expired));
}

// Host names and IPv4 addresses are the domain without the port; an IPv6
// literal gets a cookie for its host only.
TEST_F(Relay, CookieDomainComesFromTheHost) {
  struct {
    const char* host;
    const char* attributes;
  } cases[] = {
      {"relay.test", "; domain=relay.test"},
      {"relay.test:1180", "; domain=relay.test"},
      {"127.0.0.1", "; domain=127.0.0.1"},
      {"127.0.0.1:8080", "; domain=127.0.0.1"},
      {"[::1]", ""},
      {"[::1]:8080", ""},
      {"[2001:db8::7]:443", ""},
      {"[::ffff:127.0.0.1]:80", ""},
      {"Relay-1.Example.test:65535", "; domain=Relay-1.Example.test"},
      // Not a DNS name, but browsers send it, and "_" shapes no attribute.
      {"a_b.test", "; domain=a_b.test"},
      {"_relay.a_b.test:8080", "; domain=_relay.a_b.test"},
      {"", ""},
  };
  for (const auto& c : cases) {
    const std::string token = new_session();
    EXPECT_EQ(redirect(app_url, planted(token, c.attributes)), answer({query(app_url, token), "", c.host}))
        << c.host;
  }
}

// A Host that is no host name or address with an optional port never reaches
// the cookie: ";" would add attributes of the caller's choosing, CR LF whole
// header lines. The request is refused before anything is looked up or changed.
TEST_F(Relay, HostThatIsNoHostIsRefused) {
  const std::string previous = new_session(), token = new_session();
  const std::string refused = block({"Status: 400 Bad Request", "Content-type: text/plain; charset=utf-8"});
  const char* const hosts[] = {
      "a.test; secure; domain=evil.test", "a.test\r\nSet-Cookie: x=1", "a.test\nLocation: /", "a.test:80;x",
      "a.test:80 ", "a test", "a.test:", ":8080", "a.test:123456", "a.test:8o", "\xc3\xa9.test",
      "[::1", "[::1]x", "[::1];domain=x", "[::1]:", "[zz::1]", "[127.0.0.1]", "[::1%25eth0]",
      // ";" alone, among characters a host may hold: it would start an attribute.
      "a.test;", ";a.test", "a.test;secure", "a_b.test;secure", "a;b.test", "a.test;:8080",
      "a.test;domain=evil.test",
  };
  for (const char* host : hosts) {
    EXPECT_EQ(refused, answer({query(app_url, token), "sid=" + previous, host})) << host;
    EXPECT_EQ(refused, answer({query(app_url), "sid=" + previous, host})) << host;
  }
  EXPECT_TRUE(exists(previous));
  EXPECT_EQ("0", db.query("SELECT count(*) FROM users_domain_sessions"));
}

// A host name of `size` bytes in labels of 63, the longest DNS allows.
std::string dns_name(std::size_t size) {
  std::string name(size, 'h');
  for (std::size_t dot = 63; dot + 1 < size; dot += 64) name[dot] = '.';
  return name;
}

// A return URL whose host is longer than DNS carries, or whose port has more
// digits than any port number, is refused before anything is read or written:
// each new origin would be a domain-session row kept for good. One final "."
// (the root) is not counted; a bracketed IPv6 literal is not taken at all.
TEST_F(Relay, ReturnUrlOriginIsBounded) {
  const std::string refused = block({"Status: 400 Bad Request", "Content-type: text/plain; charset=utf-8"});
  const auto stored = [&] {
    return db.query("SELECT group_concat(id || ' ' || last_access, ',') FROM users_sessions") + "|" +
           db.query("SELECT group_concat(id, ',') FROM users_domain_sessions");
  };
  const struct {
    const char* what;
    std::string host, port;
    bool served;
  } cases[] = {
      {"253-byte host", dns_name(253), "80", true},
      {"253-byte host and the root", dns_name(253) + ".", "80", true},
      {"five-digit port", "app-a.test", "65535", true},
      {"254-byte host", dns_name(254), "80", false},
      {"254-byte host and the root", dns_name(254) + ".", "80", false},
      {"300-byte host", dns_name(300), "80", false},
      {"six-digit port", "app-a.test", "000080", false},
      {"IPv6 literal", "[::1]", "80", false},
  };
  for (const auto& c : cases) {
    const std::string previous = new_session(100), token = new_session(100);
    const std::string url = "http://" + c.host + ":" + c.port + "/back";
    const std::string before = stored();
    const std::string by_cookie = answer({query(url), "sid=" + previous});
    const std::string bound =
        db.query("SELECT id FROM users_domain_sessions WHERE session_id = '" + previous + "'");
    const std::string by_token = answer({query(url, token), "sid=" + previous});
    if (c.served) {
      const std::string origin = "http://" + c.host + ":" + c.port + "/";
      const std::string encoded = "http%3A%2F%2F" + c.host + "%3A" + c.port + "%2F";
      ASSERT_EQ(origin.size() + 32, bound.size()) << c.what;
      EXPECT_EQ(origin, bound.substr(0, origin.size())) << c.what;
      EXPECT_EQ(redirect(url + "?velksid=" + encoded + bound.substr(origin.size())), by_cookie) << c.what;
      EXPECT_EQ(redirect(url, planted(token)), by_token) << c.what;
    } else {
      EXPECT_EQ(refused, by_cookie) << c.what;
      EXPECT_EQ(refused, by_token) << c.what;
      EXPECT_EQ(before, stored()) << c.what;
    }
  }
}

TEST_F(Relay, RefusalsAndFailures) {
  const std::string sid = new_session();
  const std::string plain = "Content-type: text/plain; charset=utf-8";
  struct {
    request in;
    std::string expected;
  } cases[] = {
      {{query(app_url), "", "relay.test", "HEAD"}, block({"Status: 500 Internal Error", plain})},
      {{query(app_url), "", "relay.test", "GET", "/relay/"}, block({"Status: 404 Not Found", plain})},
      {{"token=" + sid, ""}, block({"Status: 400 Bad Request", plain})},
      {{query("ftp://app/"), ""}, block({"Status: 400 Bad Request", plain})},
      // Past the URL check every answer carries the policy, a failure too.
      {{query("/no/host"), "sid=" + sid}, block({"Status: 500 Internal Error", plain, p3p})},
  };
  testing_support::log_capture log;
  for (const auto& c : cases) EXPECT_EQ(c.expected, answer(c.in)) << c.in.query;
  EXPECT_NE(std::string::npos, log.text().find("Absolute path is required in url request")) << log.text();
}

}  // namespace
