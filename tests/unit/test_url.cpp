/*
 * Checks the URL helpers: parse_url's split of absolute URLs into scheme, host, port and path with
 * its exact refusal messages, origin_of's reduction to scheme, host and port, is_valid_url's
 * logging, percent encoding and decoding, parameter appending, relative-URL and query-string
 * splitting, and the hex helpers. Refusals go through expect_refused, which passes each text to a
 * lambda and compares the runtime_error message word for word, so any change to a parser's wording
 * fails these tests. Most tests are tables of cases, with SCOPED_TRACE naming the input behind a
 * failure.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "hex.h"
#include "test_support.h"
#include "url.h"

namespace {

// Each text must be refused by `parse` with exactly its message.
template <typename Parse>
void expect_refused(Parse parse, std::initializer_list<std::pair<const char*, const char*>> cases) {
  // Each case is tried on its own. A parse that returns normally counts as a failure. An exception
  // of any type other than std::runtime_error escapes the loop and fails the whole test.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    try {
      parse(c.first);
      // ADD_FAILURE, unlike FAIL, does not return, so the remaining cases still run.
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.second);
    }
  }
}

struct accepted_case {
  const char* text;
  const char* scheme;
  const char* host;
  const char* port;
  const char* path;
};

TEST(ParseUrl, AcceptsAbsoluteUrls) {
  // The port is kept as written ("0080" stays "0080"). A missing port becomes 80 for http and 443
  // for https, and a missing path becomes "/". Query and fragment stay part of the path.
  const accepted_case cases[] = {
      {"http://host", "http", "host", "80", "/"},
      {"https://host", "https", "host", "443", "/"},
      {"http://host:8080", "http", "host", "8080", "/"},
      {"http://host:0080/x", "http", "host", "0080", "/x"},
      {"https://a.b-c.d/x?y=1#z", "https", "a.b-c.d", "443", "/x?y=1#z"},
      {"http://host/", "http", "host", "80", "/"},
      {"https://h:1/a b<>", "https", "h", "1", "/a b<>"},  // the path is not checked
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const url u = parse_url(c.text);
    // ASSERT rather than EXPECT, because dereferencing an empty optional below would be undefined.
    ASSERT_TRUE(u.scheme && u.host && u.port);
    EXPECT_EQ(*u.scheme, c.scheme);
    EXPECT_EQ(*u.host, c.host);
    EXPECT_EQ(*u.port, c.port);
    EXPECT_EQ(u.path, c.path);
  }
}

TEST(ParseUrl, TextWithoutColonIsPathOnly) {
  // Any text without a colon, the empty string included, is a bare path with no scheme, host or
  // port, and is_valid_url accepts it.
  for (const char* text : {"/relay?x=1", "page", ""}) {
    SCOPED_TRACE(text);
    const url u = parse_url(text);
    EXPECT_FALSE(u.scheme);
    EXPECT_FALSE(u.host);
    EXPECT_FALSE(u.port);
    EXPECT_EQ(u.path, text);
    EXPECT_TRUE(is_valid_url(text));
  }
}

TEST(ParseUrl, RefusesWithExactMessages) {
  // "at N" is the zero-based index of the offending character: the hyphen in "ht-tp" is at 2, and
  // the '/' at 0 in "/a:b" is not a scheme character. Scheme names match case-sensitively, so
  // "HTTP" is unknown, and an empty scheme gives an empty name in the message.
  const std::initializer_list<std::pair<const char*, const char*>> cases = {
      {"/a:b", "Invalid character in scheme name in URL: at 0"},
      {"ht-tp://h/", "Invalid character in scheme name in URL: at 2"},
      {"HTTP://host/", "Unknown URL scheme: HTTP"},
      {"ftp://host/", "Unknown URL scheme: ftp"},
      {"://host/", "Unknown URL scheme: "},
      {"http:/host/", "Missing // after scheme: in URL"},
      {"http:", "Missing // after scheme: in URL"},
      {"http:///x", "Missing host name in URL"},
      {"http://:80/", "Missing host name in URL"},
      {"http://user@host/", "Unexpected character in hostname in URL"},
      {"http://host?x", "Unexpected character in hostname in URL"},
      {"http://host:/", "Empty port number in URL"},
      {"http://host:", "Empty port number in URL"},
      {"http://host:80x/", "Unknown character in port number in URL"},
  };
  // The lambda drops the result, so expect_refused only observes whether the call throws and with
  // what message.
  expect_refused([](const std::string& t) { parse_url(t); }, cases);
}

TEST(OriginOf, KeepsSchemeHostAndPortOnly) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://app.test", "http://app.test:80/"},
      {"https://app.test/login?next=/a#top", "https://app.test:443/"},
      {"http://app.test:8080/x", "http://app.test:8080/"},
      {"https://app.test:0443", "https://app.test:0443/"},  // the port as written
  };
  for (const auto& c : cases) EXPECT_EQ(origin_of(c.first, "no host"), c.second) << c.first;

  // Each caller names its own refusal of a text without a host; parse_url's own
  // refusals pass through unchanged.
  expect_refused([](const std::string& t) { origin_of(t, "Incorrect URL"); },
                 {{"/relay", "Incorrect URL"},
                  {"", "Incorrect URL"},
                  {"ftp://app.test/", "Unknown URL scheme: ftp"},
                  {"http://app.test:8x/", "Unknown character in port number in URL"}});
}

TEST(IsValidUrl, LogsRefusalAtInfoLevel) {
  // Accepting a URL logs nothing. A refusal logs "Incorrect URL:" followed by parse_url's own
  // message.
  testing_support::log_capture capture(LEVEL_INFO);
  EXPECT_TRUE(is_valid_url("http://h/"));
  EXPECT_EQ(capture.text(), "");
  EXPECT_FALSE(is_valid_url("ftp://h/"));
  EXPECT_NE(capture.text().find("[inf] Incorrect URL: Unknown URL scheme: ftp"), std::string::npos);

  // At LEVEL_NOTICE the same refusal leaves no text, which places that line at info level, below
  // notice.
  testing_support::log_capture quiet(LEVEL_NOTICE);
  EXPECT_FALSE(is_valid_url("ftp://h/"));
  EXPECT_EQ(quiet.text(), "");
}

TEST(UrlEncode, EncodesOutsideTheSafeSet) {
  // A space becomes '+', so a literal '+' must be escaped as %2B to survive decoding. Escapes use
  // upper-case hex.
  EXPECT_EQ(urlencode("a b+c"), "a+b%2Bc");
  EXPECT_EQ(urlencode("\xC3"), "%C3");
  EXPECT_EQ(urlencode("\""), "\"");
  EXPECT_EQ(urlencode("$-_.!*'(),azAZ09"), "$-_.!*'(),azAZ09");
  // The explicit length of 10 keeps the embedded NUL, which a plain C string would cut off; NUL
  // encodes as %00.
  EXPECT_EQ(urlencode(std::string("&=/?#%:\n\0~", 10)), "%26%3D%2F%3F%23%25%3A%0A%00%7E");
}

TEST(UrlDecode, DecodesAndRefusesMalformedEscapes) {
  EXPECT_EQ(urldecode("a+b%41"), "a bA");
  // Hex digits are read in either case, and %00 yields a real zero byte inside the string.
  EXPECT_EQ(urldecode("%c3%C3%00"), std::string("\xC3\xC3\0", 3));
  const std::string all_bytes = [] {
    std::string s;
    for (int i = 0; i < 256; ++i) s += static_cast<char>(i);
    return s;
  }();
  // A round trip over all 256 byte values: whatever urlencode escapes or leaves alone, urldecode
  // must restore exactly.
  EXPECT_EQ(urldecode(urlencode(all_bytes)), all_bytes);

  const std::initializer_list<std::pair<const char*, const char*>> bad = {
      {"%4", "Unexpected end of string in urldecode"},
      {"ab%", "Unexpected end of string in urldecode"},
      {"%zz", "Unexpected character in urldecode"},
      {"%4g", "Unexpected character in urldecode"},
  };
  expect_refused([](const std::string& t) { urldecode(t); }, bad);
}

TEST(AppendParameter, ChoosesSeparator) {
  EXPECT_EQ(append_parameter("http://h/p", "x=1"), "http://h/p?x=1");
  EXPECT_EQ(append_parameter("http://h/p?a=b", "x=1"), "http://h/p?a=b&x=1");
  // Any '?' in the text picks '&', even one after the '#'.
  EXPECT_EQ(append_parameter("http://h/p#f?", "x=1"), "http://h/p#f?&x=1");
}

TEST(ParseRelativeUrl, SplitsPathQueryFragment) {
  struct {
    const char* text;
    const char* path;
    const char* query;  // nullptr: absent
    const char* fragment;
  } cases[] = {
      {"/a/b:c@d", "/a/b:c@d", nullptr, nullptr},
      {"p?q=1&r", "p", "q=1&r", nullptr},
      {"p#f", "p", nullptr, "f"},
      {"p?q#f", "p", "q", "f"},
      {"?#", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const relative_url r = parse_relative_url(c.text);
    EXPECT_EQ(r.path, c.path);
    // Presence is compared apart from content, so an absent part is told apart from an empty one
    // ("?#" has both present and empty).
    EXPECT_EQ(bool(r.query), c.query != nullptr);
    if (r.query && c.query) {
      EXPECT_EQ(*r.query, c.query);
    }
    EXPECT_EQ(bool(r.fragment), c.fragment != nullptr);
    if (r.fragment && c.fragment) {
      EXPECT_EQ(*r.fragment, c.fragment);
    }
  }
  // Indexes are zero-based: the second '?' in "p?q?r" sits at 3. A second '#', or a '?' after the
  // '#', is refused the same way.
  const std::initializer_list<std::pair<const char*, const char*>> bad = {
      {"a b", "Invalid character in URL at 1"},
      {"p?q?r", "Invalid character in URL at 3"},
      {"p#f#g", "Invalid character in URL at 3"},
      {"p?q#f?", "Invalid character in URL at 5"},
  };
  expect_refused([](const std::string& t) { parse_relative_url(t); }, bad);
}

TEST(ParseQueryString, SplitsPieces) {
  using m = std::map<std::string, std::string>;
  // A later duplicate overwrites an earlier one (a ends as "2"), a bare key maps to "", only the
  // first '=' splits, and values stay percent-encoded.
  EXPECT_EQ(parse_query_string("a=1&b&c=x=y&a=2"), (m{{"a", "2"}, {"b", ""}, {"c", "x=y"}}));
  // Empty pieces between '&' signs produce a single entry with an empty key.
  EXPECT_EQ(parse_query_string("&a=%41&&"), (m{{"", ""}, {"a", "%41"}}));
  EXPECT_EQ(parse_query_string(""), m{});
}

TEST(Hex, DigitsAndBytes) {
  const unsigned char bytes[] = {0x00, 0xAB, 0x7f, 0xff};
  // Two lower-case digits per byte with leading zeros kept; the length argument limits how many
  // bytes are read.
  EXPECT_EQ(tohex(bytes, 2), "00ab");
  EXPECT_EQ(tohex(bytes, 4), "00ab7fff");
  EXPECT_EQ(tohex(bytes, 0), "");
  const std::string lower = "0123456789abcdef", upper = "0123456789ABCDEF";
  for (int v = 0; v < 16; ++v) {
    EXPECT_EQ(hexdigit(v), lower[v]);
    EXPECT_EQ(upperhexdigit(v), upper[v]);
    EXPECT_EQ(hexdigittoint(lower[v]), v);
    EXPECT_EQ(hexdigittoint(upper[v]), v);
  }
}

}  // namespace
