/*
 * Tests the rendering of cgixx::header and cgixx::cookie: line order with CR LF endings, status
 * lines and reasons, redirects that percent-encode control bytes, relative expiry periods, and
 * cookie attributes and encoding. Every header is built at the fixed time now. rendered() checks
 * that the Date line shows now_text and then masks it, so each expected block can be compared
 * exactly.
 */
#include <ctime>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cgixx/cgi.h"
#include "cgixx/cookie.h"
#include "cgixx/header.h"

namespace {

// Matches a rendered date such as now_text; used to pull the value out of an Expires line.
const char date_pattern[] = "(Sun|Mon|Tue|Wed|Thu|Fri|Sat), \\d\\d-(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)-\\d{4} \\d\\d:\\d\\d:\\d\\d GMT";

// Seconds since the epoch of a rendered date; -1 when it does not parse.
long long parse_date(const std::string& text) {
  std::tm t{};
  // Uses the same layout as the rendered dates; any text left after the parse makes the result -1,
  // and timegm reads the fields as UTC to match GMT.
  const char* end = strptime(text.c_str(), "%a, %d-%b-%Y %H:%M:%S GMT", &t);
  if (!end || *end) return -1;
  return static_cast<long long>(timegm(&t));
}

// The time every header of these tests is formed at: the caller's clock, never the wall clock.
const std::time_t now = 784111777;
// How now renders; rendered() searches for exactly this text.
const char now_text[] = "Sun, 06-Nov-1994 08:49:37 GMT";

// The rendered block with its Date line replaced by "Date: *", after checking
// that the date is the header's `now`.
std::string rendered(const cgixx::header& h) {
  std::string text = h.get();
  const std::string date_line = std::string("Date: ") + now_text + "\r\n";
  const std::size_t at = text.find(date_line);
  // EXPECT_NE records the failure without stopping; returning the unmasked text then makes the
  // caller's comparison fail and show the whole block.
  EXPECT_NE(std::string::npos, at) << text;
  if (at == std::string::npos) return text;
  return text.replace(at, date_line.size(), "Date: *\r\n");
}

TEST(header, renders_lines_in_order_with_cr_lf) {
  cgixx::header fresh(now);
  // An untouched header still carries a text/html content type and a Date line.
  EXPECT_EQ("Content-type: text/html\r\nDate: *\r\n\r\n", rendered(fresh));

  cgixx::header full(now);
  full.setheader("P3P", "CP=\"NOI\"");
  full.setlength(42);
  full.setexpire("now");
  full.settype("text/xml; charset=utf-8");
  full.setstatus(404, "");
  full.override("HTTP/1.0 200 OK");
  cgixx::cookie c("sid", "a1");
  full.addcookie(c);
  // The render order is fixed whatever order the setters were called in: the override line,
  // Status, Content-type, Date, Expires, Content-length, added headers, then cookies.
  EXPECT_EQ(
      "HTTP/1.0 200 OK\r\nStatus: 404 Not Found\r\nContent-type: text/xml; charset=utf-8\r\n"
      "Date: *\r\nExpires: now\r\nContent-length: 42\r\nP3P: CP=\"NOI\"\r\n"
      "Set-Cookie: sid=a1\r\n\r\n",
      rendered(full));

  // A length of 0, an empty type and an empty override each drop their line.
  full.setlength(0);
  full.settype("");
  full.override("");
  EXPECT_EQ(
      "Status: 404 Not Found\r\nDate: *\r\nExpires: now\r\nP3P: CP=\"NOI\"\r\n"
      "Set-Cookie: sid=a1\r\n\r\n",
      rendered(full));
}

TEST(header, status_codes_and_reasons) {
  struct status_case {
    unsigned int code;
    std::string reason;
    std::string line;
  };
  // An empty reason takes the code's standard text, or "Unknown" for other codes from 200 to 599.
  // A code outside that range becomes 500, with the given reason or "Internal Error".
  const std::vector<status_case> cases = {
      {200, "", "200 OK"},
      {203, "", "203 Partial Information"},
      {304, "", "304 Not Modified"},
      {502, "", "502 Service temporarily overloaded"},
      {503, "", "503 Gateway Timeout"},
      {299, "", "299 Unknown"},
      {599, "", "599 Unknown"},
      {200, "Fine", "200 Fine"},
      {199, "", "500 Internal Error"},
      {99, "Ignored?", "500 Ignored?"},
      {600, "", "500 Internal Error"},
      {0, "", "500 Internal Error"},
  };
  for (const status_case& c : cases) {
    cgixx::header h(now);
    h.setstatus(c.code, c.reason);
    // A find result of 0 shows that the Status line comes first.
    EXPECT_EQ(0u, h.get().find("Status: " + c.line + "\r\n")) << c.code;
  }
}

TEST(header, redirect_has_no_content_type) {
  cgixx::header h(now);
  h.redirect("https://app-a.test/back?velksid=1%3A2");
  // A redirect sets 302 and Location and writes no Content-type line.
  EXPECT_EQ("Status: 302 Found\r\nLocation: https://app-a.test/back?velksid=1%3A2\r\nDate: *\r\n\r\n",
            rendered(h));
}

// The target comes from the request: a CR or LF must not end the Location line
// and start one of the caller's, nor a NUL cut it short. Control bytes are
// percent-encoded; everything else, "%" included, is kept.
TEST(header, redirect_keeps_control_bytes_out_of_the_header) {
  struct target_case {
    std::string url;
    std::string location;
  };
  const std::vector<target_case> cases = {
      {"http://app.test/a\r\nSet-Cookie: x=1", "http://app.test/a%0D%0ASet-Cookie: x=1"},
      {"/a\nRefresh: 0", "/a%0ARefresh: 0"},
      {"/a\r", "/a%0D"},
      {std::string("http://app.test/a\0b", 19), "http://app.test/a%00b"},
      {"/\t\x1f\x7f", "/%09%1F%7F"},
      {"/a%0d%0a b\xc3\xa9~", "/a%0d%0a b\xc3\xa9~"},
  };
  for (const target_case& c : cases) {
    cgixx::header h(now);
    h.redirect(c.url);
    EXPECT_EQ("Status: 302 Found\r\nLocation: " + c.location + "\r\nDate: *\r\n\r\n", rendered(h))
        << c.location;
  }
}

TEST(header, relative_expiry_periods) {
  struct period_case {
    std::string period;
    long long offset;
  };
  // Units are s/S for seconds, M for minutes, H for hours, d/D for days, w/W for weeks, m for
  // months and y/Y for years. A sign, leading zeros and trailing text after the unit are accepted.
  // A day is 84600 s here, and the longer units are multiples of it: 7, 30 and 365 days give
  // 592200, 2538000 and 30879000.
  const std::vector<period_case> computed = {
      {"30s", 30},          {"5S", 5},          {"2M", 120},           {"3H", 10800},
      {"2d", 169200},       {"-1D", -84600},    {"1w", 592200},        {"1W", 592200},
      {"1m", 2538000},      {"1Y", 30879000},   {"2y", 61758000},      {"0s", 0},
      {"1Dtrailing", 84600}, {"-0010s", -10},
  };
  for (const period_case& c : computed) {
    SCOPED_TRACE(c.period);
    cgixx::header h(now);
    // 0 means the period was turned into a date.
    EXPECT_EQ(0, h.setexpire(c.period));
    std::smatch m;
    std::string text = h.get();
    ASSERT_TRUE(std::regex_search(text, m, std::regex(std::string("Expires: (") + date_pattern + ")\r\n")));
    EXPECT_EQ(now + c.offset, parse_date(m[1]));
  }
  // Anything else is kept as the text unchanged ("" then writes no Expires line).
  for (const std::string period : {"90", "1h", "x", "-", "-x1D", "1 D", "Thu, 01-Jan-1970 00:00:00 GMT", ""}) {
    cgixx::header h(now);
    EXPECT_EQ(1, h.setexpire(period)) << period;
    std::string text = h.get();
    std::size_t at = text.find("Expires: " + period + "\r\n");
    EXPECT_EQ(period.empty(), at == std::string::npos) << period;
  }
}

// Attributes render in the order expires, path, domain, secure.
TEST(cookie, rendering) {
  cgixx::cookie c("sid", "a1");
  c.setpath("/relay");
  c.setdomain("relayhost");
  EXPECT_EQ("Set-Cookie: sid=a1; path=/relay; domain=relayhost", c.get());

  c.setsecure(true);
  // "1D" moves 08:49:37 to 08:19:37 the next day, the same 84600 s day that the header uses.
  EXPECT_EQ(0, c.setexpire("1D", now));
  const std::string line = c.get();
  EXPECT_EQ("Set-Cookie: sid=a1; expires=Mon, 07-Nov-1994 08:19:37 GMT; path=/relay; domain=relayhost; secure",
            line);

  // The copy keeps its own value: changing c afterwards leaves the copy's rendering as it was.
  cgixx::cookie copy(c);
  c.setvalue("changed");
  EXPECT_EQ(line, copy.get());
  EXPECT_EQ("sid", copy.getname());
  EXPECT_EQ("changed", c.getvalue());

  cgixx::cookie encoded("a b", "x+y z=1");
  // The name and value are percent-encoded only when rendered; getvalue returns the raw text.
  EXPECT_EQ("Set-Cookie: a%20b=x%2By%20z%3D1", encoded.get());
  EXPECT_EQ("x+y z=1", encoded.getvalue());
  // A text that is not a period is kept as written and returns 1, as with the header.
  EXPECT_EQ(1, encoded.setexpire("session", now));
  EXPECT_EQ("Set-Cookie: a%20b=x%2By%20z%3D1; expires=session", encoded.get());
}

TEST(cookie, takes_domain_and_path_from_the_request) {
  std::string server = "SERVER_NAME=relay.test";
  std::string script = "SCRIPT_NAME=/relay";
  // The cgi constructor takes a null-terminated array of writable "NAME=value" strings; the domain
  // comes from SERVER_NAME and the path from SCRIPT_NAME.
  char* params[] = {&server[0], &script[0], nullptr};
  cgixx::cgi request(params);
  cgixx::cookie c(request, "sid", "v");
  EXPECT_EQ("Set-Cookie: sid=v; path=/relay; domain=relay.test", c.get());
}

}  // namespace
