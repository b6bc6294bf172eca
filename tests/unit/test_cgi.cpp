/*
 * Checks the cgixx request parser against fabricated requests. Each test builds a request_input,
 * which hands the parser a null-terminated "NAME=value" array and puts the request body on
 * std::cin. The test then reads parameters, cookies, headers and body limits back through the cgi
 * object. Afterwards std::cin is read directly to see how much of the body the parser consumed.
 * The codec helpers are checked on their own at the end.
 */
#include <cstdlib>
#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cgixx/cgi.h"

namespace {

// A FastCGI-style parameter array ("NAME=value" texts, null-terminated) and a
// request body on std::cin for the lifetime of the fixture.
class request_input {
 public:
  request_input(std::vector<std::string> variables, const std::string& body = "")
      : texts(std::move(variables)), body_stream(body), saved(std::cin.rdbuf(body_stream.rdbuf())) {
    // The pointers point into the strings' own buffers, so texts must not change after this call.
    point_at_texts();
  }
  // The caller keeps ownership of body, and it must outlive this object, because the destructor
  // only puts the old buffer back.
  explicit request_input(std::vector<std::string> variables, std::streambuf* body)
      : texts(std::move(variables)), saved(std::cin.rdbuf(body)) {
    point_at_texts();
  }
  ~request_input() {
    std::cin.rdbuf(saved);
    // Tests read std::cin to the end or past it, so its eof and fail flags are cleared here to
    // keep later tests from seeing them.
    std::cin.clear();
  }
  char** params() { return pointers.data(); }
  // max_body is passed straight to the cgi constructor, which parses the whole request there.
  std::unique_ptr<cgixx::cgi> read(std::size_t max_body = cgixx::unlimited_body) {
    return std::make_unique<cgixx::cgi>(params(), max_body);
  }

 private:
  void point_at_texts() {
    // &text[0] is valid for an empty string too, and gives a pointer to its terminating null.
    for (std::string& text : texts) pointers.push_back(&text[0]);
    pointers.push_back(nullptr);
  }

  std::vector<std::string> texts;
  std::vector<char*> pointers;
  std::istringstream body_stream;
  std::streambuf* saved;
};

// Takes every waiting value of a parameter.
std::vector<std::string> drain(cgixx::cgi& request, const std::string& name) {
  std::vector<std::string> values;
  std::string value;
  while (request.get(name, value) == 0) values.push_back(value);
  return values;
}

std::vector<std::string> names(const cgixx::cgi& request) {
  // The seeded "stale" entry makes every comparison also check that getvariablelist replaces the
  // list rather than appending to it.
  std::vector<std::string> result{"stale"};
  request.getvariablelist(result);
  return result;
}

using list = std::vector<std::string>;

TEST(cgi, parameter_queues_are_consumed_per_name) {
  request_input input({"QUERY_STRING=a=1&a=2&b"});
  auto request = input.read();
  // "b" has no "=" and makes no parameter at all, so only "a" is listed.
  EXPECT_EQ(list({"a"}), names(*request));
  EXPECT_EQ(2, request->count("a"));
  std::string value = "untouched";
  EXPECT_EQ(0, request->get("a", value));
  EXPECT_EQ("1", value);
  EXPECT_EQ(1, request->count("a"));
  EXPECT_EQ(0, request->get("a", value));
  EXPECT_EQ("2", value);
  EXPECT_FALSE(request->exists("a"));
  // A failed get leaves its output as it was, and a name whose queue is empty drops out of the
  // name list.
  EXPECT_EQ(1, request->get("a", value));
  EXPECT_EQ("2", value);
  EXPECT_EQ(list(), names(*request));
  EXPECT_EQ(0, request->count("b"));
}

TEST(cgi, query_string_shapes) {
  struct shape {
    std::string query;
    list names;
    std::string name;
    list values;
  };
  // Each case gives the query, the expected sorted names, and one name whose values are drained. A
  // query with no "=" anywhere is kept whole, decoded, under "query_string". A segment without "="
  // joins the next segment's name, so "a&b=c" gives "a&b". Empty names and empty values both
  // count.
  const std::vector<shape> cases = {
      {"a&b=c", {"a&b"}, "a&b", {"c"}},
      {"a=b=c", {"a"}, "a", {"b=c"}},
      {"WSDL", {"query_string"}, "query_string", {"WSDL"}},
      {"x+y%21", {"query_string"}, "query_string", {"x y!"}},
      {"n%20m=v+w&z=&=e", {"", "n m", "z"}, "n m", {"v w"}},
      {"", {}, "", {}},
  };
  for (const shape& c : cases) {
    // Each loop pass adds a trace, so a failure names the query that caused it.
    SCOPED_TRACE(c.query);
    request_input input({"QUERY_STRING=" + c.query});
    auto request = input.read();
    EXPECT_EQ(c.names, names(*request));
    EXPECT_EQ(c.values, drain(*request, c.name));
  }
}

TEST(cgi, methods_and_what_each_reads) {
  struct method_case {
    std::string method;
    cgixx::methods expected;
  };
  // Only exact upper-case GET, HEAD and PUT are recognised. DELETE and a lower-case "post" fall
  // back to GET.
  for (const method_case& c : std::vector<method_case>{{"GET", cgixx::GET},
                                                       {"HEAD", cgixx::HEAD},
                                                       {"PUT", cgixx::PUT},
                                                       {"DELETE", cgixx::GET},
                                                       {"post", cgixx::GET}}) {
    SCOPED_TRACE(c.method);
    // Not a POST: the query string is parsed and the body is left alone.
    request_input input({"REQUEST_METHOD=" + c.method, "QUERY_STRING=q=1", "CONTENT_LENGTH=4"}, "body");
    auto request = input.read();
    EXPECT_EQ(c.expected, request->getmethod());
    EXPECT_EQ(list({"q"}), names(*request));
    // The first body byte is still waiting, so the parser read nothing from std::cin.
    EXPECT_EQ('b', std::cin.get());
  }
  request_input no_method({});
  EXPECT_EQ(cgixx::GET, no_method.read()->getmethod());
}

TEST(cgi, post_body_is_kept_byte_for_byte_unless_it_is_a_form) {
  // The length is given explicitly so that the embedded NUL and the 0xff byte stay in the 18-byte
  // body.
  const std::string raw("<a>+%41&b=c</a>\0\xff", 18);
  request_input xml({"REQUEST_METHOD=POST", "CONTENT_TYPE=text/xml; charset=utf-8",
                     "CONTENT_LENGTH=18", "QUERY_STRING=ignored=1"},
                    raw);
  auto request = xml.read();
  EXPECT_EQ(cgixx::POST, request->getmethod());
  // A POST body that is not form-encoded is stored byte for byte under "query_string", and
  // QUERY_STRING is not used.
  EXPECT_EQ(list({"query_string"}), names(*request));
  EXPECT_EQ(list({raw}), drain(*request, "query_string"));

  request_input form({"REQUEST_METHOD=POST",
                      "CONTENT_TYPE=application/x-www-form-urlencoded; charset=UTF-8",
                      "CONTENT_LENGTH=15"},
                     "a=x+y&a=%41&b=c");
  request = form.read();
  // A charset suffix on the form content type still selects form parsing.
  EXPECT_EQ(list({"a", "b"}), names(*request));
  EXPECT_EQ(list({"x y", "A"}), drain(*request, "a"));

  // A length of 0, or one that is no number, reads nothing and makes no parameter.
  for (const char* length : {"CONTENT_LENGTH=0", "CONTENT_LENGTH=abc", "CONTENT_LENGTH=4294967296"}) {
    // The third length is one past the largest 32-bit unsigned value. Like 0 and "abc", it reads
    // nothing, which the untouched 'd' confirms.
    request_input empty({"REQUEST_METHOD=POST", length}, "data");
    EXPECT_EQ(list(), names(*empty.read())) << length;
    EXPECT_EQ('d', std::cin.get()) << length;
  }
}

TEST(cgi, large_body_is_read_whole) {
  std::string body(3 * 1024 * 1024 + 17, 'x');
  // Every thousandth byte is changed, so a body that was shifted or truncated would not compare
  // equal.
  for (std::size_t i = 0; i < body.size(); i += 1000) body[i] = static_cast<char>(i % 251);
  request_input input({"REQUEST_METHOD=POST", "CONTENT_LENGTH=" + std::to_string(body.size())}, body);
  auto request = input.read();
  std::string value;
  ASSERT_EQ(0, request->get("query_string", value));
  // EXPECT_TRUE rather than EXPECT_EQ, so a failure does not print megabytes of body.
  EXPECT_TRUE(value == body);
}

TEST(cgi, body_over_the_bound_is_left_unread) {
  // (CONTENT_LENGTH, body, form-encoded) against a bound of 16 bytes
  struct bounded {
    std::string length;
    std::string body;
    bool too_large;
  };
  // "17" is one byte over the bound. "-1" is also too large, because it becomes 4294967295 as an
  // unsigned length.
  const std::vector<bounded> cases = {
      {"16", std::string(16, 'a'), false},
      {"17", std::string(17, 'a'), true},
      {"17", "a=1&b=2&c=3&d=4&e", true},
      {"100000000", std::string(2048, 'a'), true},  // a length that lies costs nothing either
      {"-1", "abc", true},
  };
  for (const bounded& c : cases) {
    SCOPED_TRACE(c.length);
    // A body containing "=" is sent as form-encoded, so both parsing paths are held to the bound.
    const std::string type = c.body.find('=') != std::string::npos
                                 ? "CONTENT_TYPE=application/x-www-form-urlencoded"
                                 : "CONTENT_TYPE=text/xml";
    request_input input({"REQUEST_METHOD=POST", "CONTENT_LENGTH=" + c.length, type, "HTTP_COOKIE=sid=1"},
                        c.body);
    auto request = input.read(16);
    EXPECT_EQ(c.too_large, request->body_too_large());
    // Computed the same way as the parser's length: atoi("-1") is -1, and as unsigned that is
    // 4294967295.
    EXPECT_EQ(static_cast<std::size_t>(static_cast<unsigned>(std::atoi(c.length.c_str()))),
              request->content_length());
    // Cookies are still parsed when the body is refused.
    EXPECT_EQ(1, request->countcookie("sid"));
    if (c.too_large) {
      EXPECT_EQ(list(), names(*request));
      EXPECT_EQ(c.body[0], std::cin.get());  // not one byte taken
    } else {
      EXPECT_EQ(list({c.body}), drain(*request, "query_string"));
    }
  }
  // Without a POST there is no body to refuse.
  request_input get({"REQUEST_METHOD=GET", "CONTENT_LENGTH=100", "QUERY_STRING=a=1"});
  // CONTENT_LENGTH of 100 is over the bound of 16, but a GET reads no body and so refuses none.
  EXPECT_FALSE(get.read(16)->body_too_large());
}

// A body source that fails instead of ending.
class failing_buffer : public std::streambuf {
 protected:
  // Throws on the first read instead of returning end-of-file, so the parser meets a broken
  // source, not a short one.
  int_type underflow() override { throw std::runtime_error("read failed"); }
};

TEST(cgi, body_that_does_not_match_its_length_is_refused) {
  struct bad_body {
    std::string length;
    std::string body;
    std::string message;
  };
  // The lengths just under and over 1024 check the mismatch on both sides of that size as well as
  // on small bodies.
  const std::vector<bad_body> cases = {
      {"10", "123456789012", "Client sent more data than defined by CONTENT_LENGTH"},
      {"10", "12345678", "Expected more data on STDIN"},
      {"1030", std::string(1024, 'z'), "Expected more data on STDIN"},
      {"1025", std::string(1030, 'z'), "Client sent more data than defined by CONTENT_LENGTH"},
      {"4294967295", "", "Expected more data on STDIN"},
      {"-1", "abc", "Expected more data on STDIN"},
  };
  for (const bad_body& c : cases) {
    SCOPED_TRACE(c.length + " / " + std::to_string(c.body.size()));
    request_input input({"REQUEST_METHOD=POST", "CONTENT_LENGTH=" + c.length}, c.body);
    try {
      input.read();
      // Reached only if construction returns without throwing.
      ADD_FAILURE() << "no exception";
    } catch (const cgixx::cgiexception& e) {
      EXPECT_EQ(c.message, e.what());
    }
  }

  // Declared before input, so it is destroyed only after std::cin gets its old buffer back.
  failing_buffer failing;
  request_input input({"REQUEST_METHOD=POST", "CONTENT_LENGTH=10"}, &failing);
  try {
    input.read();
    ADD_FAILURE() << "no exception";
  } catch (const cgixx::cgiexception& e) {
    EXPECT_STREQ("Error reading request body", e.what());
  }
}

TEST(cgi, cookies) {
  // Spaces and tabs after ";" are skipped. Cookie values are decoded like parameters. A repeated
  // name queues its values in order, and "novalue" has no "=" and is dropped.
  request_input input({"HTTP_COOKIE=sid=abc;   theme=dark;\tx=a+b%21;sid=second;novalue"});
  auto request = input.read();
  std::vector<std::string> cookie_names;
  request->getcookielist(cookie_names);
  EXPECT_EQ(list({"sid", "theme", "x"}), cookie_names);
  EXPECT_EQ(2, request->countcookie("sid"));
  std::string value;
  EXPECT_EQ(0, request->getcookie("sid", value));
  EXPECT_EQ("abc", value);
  EXPECT_EQ(0, request->getcookie("sid", value));
  EXPECT_EQ("second", value);
  EXPECT_FALSE(request->cookieexists("sid"));
  EXPECT_EQ(0, request->getcookie("x", value));
  EXPECT_EQ("a b!", value);
  EXPECT_EQ(0, request->getcookie("theme", value));
  EXPECT_EQ("dark", value);
  EXPECT_EQ(1, request->getcookie("theme", value));
  // Cookies never feed the parameters, and a cookie text without "=" adds nothing.
  EXPECT_EQ(list(), names(*request));
  request_input bare({"HTTP_COOKIE=justtext"});
  request = bare.read();
  // cookie_names still holds the earlier names, so an empty result shows the list is replaced.
  request->getcookielist(cookie_names);
  EXPECT_EQ(list(), cookie_names);
}

TEST(cgi, variables_come_from_the_parameter_array_or_the_environment) {
  request_input input({"SSL_CLIENT_CERT=-----BEGIN=x", "SERVER_NAME=relay.test"});
  auto request = input.read();
  std::string out = "stale";
  // Only the first "=" of a parameter text splits it, so the value keeps its own "=".
  EXPECT_EQ(0, request->getheader(cgixx::SSL_CLIENT_CERT, out));
  EXPECT_EQ("-----BEGIN=x", out);
  EXPECT_EQ(0, request->getheader(cgixx::SERVER_NAME, out));
  EXPECT_EQ("relay.test", out);
  // A header that was not sent still returns 0, with an empty output.
  EXPECT_EQ(0, request->getheader(cgixx::HTTP_HOST, out));
  EXPECT_EQ("", out);
  out = "stale";
  // An out-of-range header value returns 1 and clears the output.
  EXPECT_EQ(1, request->getheader(static_cast<cgixx::headers>(22), out));
  EXPECT_EQ("", out);

  // Without a parameter array the process environment is read.
  setenv("QUERY_STRING", "from=env", 1);
  setenv("HTTP_USER_AGENT", "agent", 1);
  cgixx::cgi from_env(nullptr);
  EXPECT_EQ(list({"from"}), names(from_env));
  EXPECT_EQ(0, from_env.getheader(cgixx::HTTP_USER_AGENT, out));
  EXPECT_EQ("agent", out);
  // The variables are removed so they cannot leak into other tests.
  unsetenv("QUERY_STRING");
  unsetenv("HTTP_USER_AGENT");
}

TEST(cgi, codecs) {
  // An escape cut short, as in "100%", "%4" or "x%4", is dropped, and the text before it is kept.
  EXPECT_EQ("100", cgixx::cgi2text("100%"));
  EXPECT_EQ("", cgixx::cgi2text("%4"));
  EXPECT_EQ("AB", cgixx::cgi2text("%41%42"));
  EXPECT_EQ("a b\xe9", cgixx::cgi2text("a+b%e9"));
  EXPECT_EQ("x", cgixx::cgi2text("x%4"));
  // Spaces and '-' are escaped as well, with upper-case hex digits.
  EXPECT_EQ("a%20b%2Dc", cgixx::text2cgi("a b-c"));
  EXPECT_EQ("%E9%00%2B", cgixx::text2cgi(std::string("\xe9\0+", 3)));
  // Round trip over every byte value.
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  EXPECT_EQ(all, cgixx::cgi2text(cgixx::text2cgi(all)));

  std::string out = "stale";
  // Letters, digits and '_' are kept and a space becomes '+'. Other bytes are escaped, including
  // '+' and '/'. The result is both returned and written to out.
  EXPECT_EQ("a_Z9+%2B%2F%E9", cgixx::makesafestring("a_Z9 +/\xe9", out));
  EXPECT_EQ("a_Z9+%2B%2F%E9", out);

  EXPECT_EQ('0', cgixx::dec2hex(0));
  EXPECT_EQ('9', cgixx::dec2hex(9));
  EXPECT_EQ('A', cgixx::dec2hex(10));
  EXPECT_EQ('F', cgixx::dec2hex(15));
  // Values above 15 wrap: 16 gives '0'.
  EXPECT_EQ('0', cgixx::dec2hex(16));
  EXPECT_EQ(10, cgixx::hex2dec('a'));
  EXPECT_EQ(15, cgixx::hex2dec('F'));
  EXPECT_EQ(7, cgixx::hex2dec('7'));
  // Letters outside a–f are not range-checked: 'G' gives 'G' - '0', which is 23.
  EXPECT_EQ('G' - '0', cgixx::hex2dec('G'));

  EXPECT_EQ("1.07", cgixx::cgi::libver());
}

}  // namespace
