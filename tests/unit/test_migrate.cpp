/*
 * Tests the tressik migration utility from its command line down to user creation against a canned
 * SOAP server. `std_capture` swaps the buffers of `std::cout` and `std::cerr` so each test can
 * compare exactly what a call printed. `parse` builds a real argv and returns either the exit code
 * or the options record that `mig_options_parser::read_options` produced. Later tests call the
 * file, map, context, service-check and creation functions directly. A capture must be constructed
 * before the call it observes and read before it goes out of scope.
 */
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "canned_server.h"
#include "cert_utils.h"
#include "migrate/map.h"
#include "migrate/options.h"
#include "migrate/run.h"
#include "test_support.h"

using testing_support::canned_server;
using testing_support::temp_dir;
using testing_support::write_file;

namespace {

// Redirects std::cout and std::cerr into strings for its lifetime.
class std_capture {
 public:
  // `rdbuf(new)` returns the buffer it replaces, which is saved for restoring. This only works
  // because `out_` and `err_` are declared before the saved pointers, so both string streams are
  // constructed before their buffers are handed to the standard streams.
  std_capture() : out_old_(std::cout.rdbuf(out_.rdbuf())), err_old_(std::cerr.rdbuf(err_.rdbuf())) {}
  // The body runs before the members are destroyed, so the standard streams are pointed back at
  // their old buffers while the string buffers still exist. Without this, a later write to
  // `std::cout` would reach a destroyed buffer.
  ~std_capture() {
    std::cout.rdbuf(out_old_);
    std::cerr.rdbuf(err_old_);
  }
  // Returns everything written through `std::cout` since construction. A test reads it while the
  // capture is still alive.
  std::string out() const { return out_.str(); }
  std::string err() const { return err_.str(); }

 private:
  std::ostringstream out_, err_;
  std::streambuf* out_old_;
  std::streambuf* err_old_;
};

// Outcome of one `parse` call. The options pointer stays null whenever `code` holds an exit code.
struct parse_outcome {
  int code = -1;  // -1: options were returned
  mig_options_ptr options;
  std::string out, err;
};

// Prepends "tressik" as argv[0] and ends the array with a null pointer, as a real argv is. The
// `char` pointers point into `args`, which lives until the function returns, so they stay valid
// during `read_options`.
parse_outcome parse(std::vector<std::string> args) {
  args.insert(args.begin(), "tressik");
  std::vector<const char*> argv;
  for (const std::string& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  parse_outcome result;
  std_capture capture;
  // `argc` counts the program name but not the terminating null. `read_options` yields a variant,
  // and the pointer form of `boost::get` returns null when the variant holds options rather than
  // an int.
  mig_read_result r = mig_options_parser(static_cast<int>(args.size()), argv.data()).read_options();
  if (const int* code = boost::get<int>(&r))
    result.code = *code;
  else
    result.options = boost::get<mig_options_ptr>(r);
  result.out = capture.out();
  result.err = capture.err();
  return result;
}

// Puts the four required options first, with URLs that are accepted, and appends `extra` after
// them. For example, `with_required({"auto"})` gives five arguments with the mode positional last.
std::vector<std::string> with_required(const std::vector<std::string>& extra) {
  std::vector<std::string> args = {"--app-from-cert=from.pem", "--app-to-cert=to.pem",
                                   "--velk-from-url=https://a/", "--velk-to-url=https://b/"};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

// The fixed start of the help text. Tests match it as a prefix with `rfind(..., 0)`, and `sizeof
// help_head - 1` is its length without the terminating NUL.
const char help_head[] =
    "Talvern VELK users migration utility.\n"
    "\n"
    "Usage: tressik (check|map|auto) --app-from-cert=<filename> --app-to-cert=<filename> \\\n"
    "\t--velk-from-url=<URL> --velk-to-url=<URL> [--cleanup] [--verbose] [--mapfile=<filename>]\n"
    "\n"
    "Options:\n";

}  // namespace

// Checks run in a fixed order: required options first, then the mode name, then the mapfile
// against the mode, then cleanup against `check`. Exit code 10 means refused and -1 means options
// were returned. An empty or unusable URL counts as a missing required argument.
TEST(MigrateCommandLine, ChecksOptionsInOrder) {
  struct test_case {
    std::vector<std::string> args;
    int code;  // -1: accepted
    std::string err;
  };
  const std::string missing = "One or more required arguments missed\n";
  const std::string unknown = "Unknown mode. Use one of: 'check', 'map', 'auto\n";
  const std::string no_map_in_auto = "Mapfile is not acceptable for 'auto' mode\n";
  const std::string map_required = "Mapfile is required for 'map' mode\n";
  const std::string no_cleanup = "Cleanup is not acceptable for 'check' mode\n";
  const std::vector<test_case> cases = {
      {{}, 10, missing},
      {{"check", "--app-from-cert=f", "--velk-to-url=u"}, 10, missing},
      {{"--app-from-cert=f", "--app-to-cert=t", "--velk-from-url=u", "--velk-to-url=v"}, 10, missing},
      // An empty service URL (an unset shell variable) is no URL.
      {{"check", "--app-from-cert=f", "--app-to-cert=t", "--velk-from-url", "", "--velk-to-url=v"},
       10, missing},
      {{"check", "--app-from-cert=f", "--app-to-cert=t", "--velk-from-url=u", "--velk-to-url", ""},
       10, missing},
      // So is one tressik may not call: a path (the engine's standard input and
      // output) or plain http off this machine.
      {{"check", "--app-from-cert=f", "--app-to-cert=t", "--velk-from-url=/tmp/foo",
        "--velk-to-url=https://b/"}, 10, missing},
      {{"check", "--app-from-cert=f", "--app-to-cert=t", "--velk-from-url=https://a/",
        "--velk-to-url=http://b.example/"}, 10, missing},
      // Only the first failing check speaks.
      {{"Check", "--app-from-cert=f", "--mapfile=m", "-c"}, 10, missing},
      {with_required({"Check"}), 10, unknown},
      {with_required({"--mode", ""}), 10, unknown},
      {with_required({"auto"}), -1, ""},
      {with_required({"auto", "--mapfile", ""}), -1, ""},
      {with_required({"auto", "--mapfile=m"}), 10, no_map_in_auto},
      {with_required({"auto", "--mapfile=m", "-c"}), 10, no_map_in_auto},
      {with_required({"map"}), 10, map_required},
      {with_required({"map", "--mapfile", ""}), 10, map_required},
      {with_required({"map", "--mapfile=m", "--cleanup"}), -1, ""},
      {with_required({"auto", "-c"}), -1, ""},
      {with_required({"check", "--mapfile=m"}), -1, ""},
      {with_required({"check", "--cleanup"}), 10, no_cleanup},
      {with_required({"check", "-c", "--mapfile=m"}), 10, no_cleanup},
  };
  // Joins the arguments into one label so a failing case can be identified in the trace output.
  for (const test_case& c : cases) {
    std::string label;
    for (const std::string& a : c.args) label += a + " ";
    SCOPED_TRACE(label);
    parse_outcome r = parse(c.args);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    // Options must be returned exactly when the case is accepted, never alongside an exit code.
    EXPECT_EQ(r.options != nullptr, c.code == -1);
  }
}

// The cases set the rules. Any https host is accepted, while http is accepted only for 127.x.x.x,
// localhost and [::1]. Schemes are case-sensitive, a user part before '@' is refused, and a port
// must be non-empty digits. A query straight after the host is refused.
TEST(MigrateCommandLine, ServiceUrlsAreHttpsOrHttpToThisMachine) {
  const struct {
    const char* url;
    bool accepted;
  } cases[] = {
      {"https://velk.example.org/", true},
      {"https://127.0.0.1:8443/", true},
      {"https://[2001:db8::1]:8443/soap", true},
      {"https://sso", true},
      {"http://127.0.0.1:8080/", true},
      {"http://127.9.8.7/", true},
      {"http://localhost:80", true},
      {"http://[::1]:8080/", true},
      {"", false},
      {"/tmp/foo", false},
      {"tmp/foo", false},
      {"file:///tmp/foo", false},
      {"ftp://velk.example.org/", false},
      {"HTTPS://velk.example.org/", false},
      {"http://velk.example.org/", false},
      {"http://10.0.0.1:8080/", false},
      {"http://128.0.0.1/", false},
      {"http://127.0.0.1.example.org/", false},  // a name, not the loopback address
      {"http://localhost.example.org/", false},
      {"http://127.0.0.1@velk.example.org/", false},
      {"http://localhost:80@velk.example.org/", false},
      {"http://[::2]/", false},
      {"http://[::1/", false},
      {"https://[velk]/", false},
      {"https://", false},
      {"https:///path", false},
      {"https://:8443/", false},
      {"https://host:/", false},
      {"https://host:84x3/", false},
      {"https://host?x=1", false},
  };
  // Each URL is checked on its own, and the URL is printed on failure.
  for (const auto& c : cases) EXPECT_EQ(is_service_url(c.url), c.accepted) << c.url;
}

// Each argument set fails inside the option library itself: an unknown option, two positional
// modes, `--mode` without a value, a mode given both ways, or an unparsable option name. The
// result is exit 10, a single error line starting with the fixed prefix, and the full help on
// standard output.
TEST(MigrateCommandLine, ParseErrorsPrintHelpAndEndWith10) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--help", "--bogus"}, with_required({"check", "map"}), {"--mode"},
           with_required({"check", "--mode=check"}), {"--%canonical_option%"}}) {
    SCOPED_TRACE(args.front());
    parse_outcome r = parse(args);
    EXPECT_EQ(r.code, 10);
    EXPECT_EQ(r.err.rfind("Unable to parse command line: ", 0), 0u) << r.err;
    EXPECT_EQ(r.err.back(), '\n');
    EXPECT_EQ(r.out.rfind(help_head, 0), 0u) << r.out;
  }
}

// `-h` wins even over a bad mode and a cleanup flag: exit 0, nothing on stderr. The option group
// after the fixed head must begin with `--mode`, contain the listed texts, keep every line within
// 80 characters and end with a blank line.
TEST(MigrateCommandLine, HelpComesBeforeAnyCheck) {
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"--help"}, {"-h", "Check", "-c"}}) {
    parse_outcome r = parse(args);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err, "");
    ASSERT_EQ(r.out.rfind(help_head, 0), 0u) << r.out;
    // Cuts off the fixed head so that only the option group is searched and measured.
    const std::string group = r.out.substr(sizeof help_head - 1);
    EXPECT_EQ(group.rfind("  --mode arg ", 0), 0u) << group;
    for (const char* text : {"-c [ --cleanup ]", "-h [ --help ]", "-v [ --verbose ]",
                             "--app-to-cert arg", "file with logins mapping",
                             "print diagnostic information to STDERR",
                             "its users\n                        stay on the source",
                             "\"old-login new-login\"", "SSL_CERT_FILE"})
      EXPECT_NE(group.find(text), std::string::npos) << text;
    EXPECT_EQ(r.out.substr(r.out.size() - 2), "\n\n");
    std::istringstream lines(group);
    for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 80u) << line;
  }
}

// A positional mode and `--mode=` must fill the same record with the same values. The `auto` run
// checks the defaults: empty mapfile, with cleanup and verbose both false.
TEST(MigrateCommandLine, ModeByPositionOrOptionFillsTheSameRecord) {
  for (const char* mode_arg : {"map", "--mode=map"}) {
    parse_outcome r = parse(with_required({mode_arg, "--mapfile=m.txt", "-c", "-v"}));
    ASSERT_TRUE(r.options) << r.err;
    const mig_options& o = *r.options;
    EXPECT_EQ(o.app_from_cert, "from.pem");
    EXPECT_EQ(o.app_to_cert, "to.pem");
    EXPECT_EQ(o.velk_from_url, "https://a/");
    EXPECT_EQ(o.velk_to_url, "https://b/");
    EXPECT_EQ(o.mode, "map");
    EXPECT_EQ(o.mapfile, "m.txt");
    EXPECT_TRUE(o.cleanup);
    EXPECT_TRUE(o.verbose);
  }
  parse_outcome r = parse(with_required({"auto"}));
  ASSERT_TRUE(r.options);
  EXPECT_EQ(r.options->mapfile, "");
  EXPECT_FALSE(r.options->cleanup);
  EXPECT_FALSE(r.options->verbose);
}

// A leading newline is dropped ("\nabc" gives "abc"), while a trailing or doubled one is kept.
// Each failing load returns false and leaves the output string as it was, including a directory
// that opens but cannot be read. A missing certificate file throws `no_cert_file`.
TEST(MigrateFiles, LoadFileJoinsLinesWithNewlines) {
  temp_dir dir;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""}, {"a\nb", "a\nb"}, {"a\nb\n", "a\nb\n"}, {"\nabc", "abc"}, {"x\n\ny", "x\n\ny"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    write_file(dir.file("f"), c.first);
    std::string text;
    EXPECT_TRUE(load_file(dir.file("f"), text));
    EXPECT_EQ(text, c.second);
  }
  std::string text = "kept";
  EXPECT_FALSE(load_file("", text));
  EXPECT_FALSE(load_file(dir.file("missing"), text));
  EXPECT_FALSE(load_file(dir.path(), text));  // opens, but cannot be read
  EXPECT_EQ(text, "kept");
  EXPECT_THROW(load_cert_from_file(dir.file("missing")), no_cert_file);
}

// `load_map_from_file` appends to the list it is given, so the "pre" entry must stay first. Words
// are split on spaces only, and a line with fewer than two words adds nothing. A missing file
// returns false without touching the list.
TEST(MigrateMap, ParsesPairsSeparatedBySpacesOnly) {
  using pairs = std::vector<std::pair<std::string, std::string>>;
  const std::vector<std::pair<std::string, pairs>> cases = {
      {"alice anna\nbob   bert\n", {{"alice", "anna"}, {"bob", "bert"}}},
      {"a\tb c\n", {{"b", "c"}}},                        // the tab drops a, b pairs with c
      {"solo\nx y", {{"x", "y"}}},                       // missing second word
      {"a b c\nd e\n", {{"a", "b"}, {"d", "e"}}},        // a third word has no partner
      {"  \r\n  lead  spaces \r\n", {{"lead", "spaces"}}},
      {"", {}},
  };
  temp_dir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    write_file(dir.file("map"), c.first);
    user_map_list read = {user_map("pre", "existing")};
    ASSERT_TRUE(load_map_from_file(dir.file("map"), read));
    pairs got;
    for (const user_map& m : read) got.emplace_back(m.old_login, m.new_login);
    pairs expected = c.second;
    expected.insert(expected.begin(), {"pre", "existing"});
    EXPECT_EQ(got, expected);
  }
  user_map_list read;
  EXPECT_FALSE(load_map_from_file(dir.file("missing"), read));
  EXPECT_TRUE(read.empty());
}

// Every unknown old login is reported on stderr in map order, and the match is case-sensitive, so
// "Alice" fails against "alice". A fully valid map prints nothing.
TEST(MigrateMap, CheckReportsEveryUnmatchedOldLogin) {
  const mig_user_list users = {mig_user_info("1", "alice"), mig_user_info("2", "bob")};
  {
    std_capture capture;
    EXPECT_TRUE(check_map_valid(users, {user_map("bob", "bert"), user_map("alice", "x")}));
    EXPECT_EQ(capture.err(), "");
  }
  std_capture capture;
  EXPECT_FALSE(check_map_valid(
      users, {user_map("carol", "c"), user_map("Alice", "a"), user_map("bob", "b")}));
  EXPECT_EQ(capture.err(),
            "ERROR: Wrong old login in mapfile (carol)\n"
            "ERROR: Wrong old login in mapfile (Alice)\n");
  EXPECT_EQ(capture.out(), "");
}

// Builds users as "id-"+login, applies the map, and returns the logins in list order. It also
// checks that `target_user_id` stays empty throughout.
TEST(MigrateMap, ApplyRenamesFirstMatchPerPairInOrder) {
  auto logins_after = [](const std::vector<std::string>& logins, const user_map_list& pairs) {
    mig_user_list users;
    for (const std::string& l : logins) users.emplace_back("id-" + l, l);
    EXPECT_TRUE(apply_map(users, pairs));
    std::vector<std::string> result;
    for (const mig_user_info& u : users) {
      EXPECT_EQ(u.target_user_id, "");
      result.push_back(u.login);
    }
    return result;
  };
  using list = std::vector<std::string>;
  EXPECT_EQ(logins_after({"alice", "bob"}, {user_map("alice", "anna")}), list({"anna", "bob"}));
  // One pair renames one user only.
  EXPECT_EQ(logins_after({"x", "x"}, {user_map("x", "y")}), list({"y", "x"}));
  // A login written by an earlier pair is seen by later pairs.
  EXPECT_EQ(logins_after({"a", "b"}, {user_map("a", "b"), user_map("b", "c")}), list({"c", "b"}));
  // The second pair for the same old login finds nobody left under it.
  EXPECT_EQ(logins_after({"alice"}, {user_map("alice", "anna"), user_map("alice", "ann")}),
            list({"anna"}));
}

// With n == 0 the login is returned unchanged. Otherwise n is appended, with an underscore between
// only when the login ends in a digit. Examples: "agent7",2 gives "agent7_2", "bob_",1 gives
// "bob_1", and "",3 gives "3".
TEST(MigrateMap, MangleUserSeparatesTrailingDigits) {
  const struct {
    const char* login;
    int n;
    const char* expected;
  } cases[] = {{"bob", 0, "bob"},         {"bob", 2, "bob2"},        {"agent7", 0, "agent7"},
               {"agent7", 2, "agent7_2"}, {"agent7", 99, "agent7_99"}, {"", 3, "3"},
               {"bob_", 1, "bob_1"}};
  for (const auto& c : cases) EXPECT_EQ(mangle_user(c.login, c.n), c.expected) << c.login << c.n;
}

// Counting stops at the given length or at the first NUL, whichever comes first. For "\n\0\n\n"
// with length 4, only the first newline is counted.
TEST(MigrateMap, CountNewlinesStopsAtLengthOrZero) {
  EXPECT_EQ(count_nl("a\nb\n", 4), 2u);
  EXPECT_EQ(count_nl("a\nb\n", 2), 1u);
  EXPECT_EQ(count_nl("\n\0\n\n", 4), 1u);
  EXPECT_EQ(count_nl("", 0), 0u);
}

// Each file holds a key followed by its certificate, signed by the test CA, with the application
// names "app-from" and "app-to". `load` fills the ids and the certificate text, which is still
// empty before `load` runs, and reports progress on stderr only when verbose.
TEST(MigrateContext, LoadReadsCertificatesAndTheirApplicationIds) {
  temp_dir dir;
  std::string from_cert, from_key, to_cert, to_key;
  ASSERT_EQ(gen_certificate("app-from", from_cert, from_key, &testing_support::test_ca_pem()), 0);
  ASSERT_EQ(gen_certificate("app-to", to_cert, to_key, &testing_support::test_ca_pem()), 0);
  write_file(dir.file("from.pem"), from_key + from_cert);
  write_file(dir.file("to.pem"), to_key + to_cert);
  write_file(dir.file("empty.pem"), "");

  for (bool verbose : {false, true}) {
    mig_options options(dir.file("from.pem"), dir.file("to.pem"), "u1", "u2", "auto", "", false,
                        verbose);
    mig_context context(options);
    EXPECT_EQ(context.from_certificate, "");
    std_capture capture;
    context.load();
    EXPECT_EQ(context.from_app_id, "app-from");
    EXPECT_EQ(context.to_app_id, "app-to");
    EXPECT_EQ(context.from_certificate, from_key + from_cert);
    EXPECT_EQ(capture.out(), "");
    if (!verbose) {
      EXPECT_EQ(capture.err(), "");
    } else {
      EXPECT_EQ(capture.err().rfind("Checking certificates...\n", 0), 0u);
      EXPECT_NE(capture.err().find("'to' application identity extracted: app-to\ndone\n\n"),
                std::string::npos)
          << capture.err();
    }
  }

  // A missing file stops before any id is read; a text without a certificate names no application.
  mig_options missing(dir.file("from.pem"), dir.file("nope.pem"), "u1", "u2", "auto", "", false,
                      false);
  // A missing 'to' file throws `no_cert_file`. An empty 'from' file throws a plain
  // `std::runtime_error`.
  mig_context missing_context(missing);
  EXPECT_THROW(missing_context.load(), no_cert_file);
  mig_options empty(dir.file("empty.pem"), dir.file("to.pem"), "u1", "u2", "auto", "", false, false);
  mig_context empty_context(empty);
  EXPECT_THROW(empty_context.load(), std::runtime_error);
}

// The port is reserved but nothing listens on it, so both checks fail. The 'to' URL is still tried
// after the 'from' URL fails. Non-verbose output is exactly the two ERROR lines, and verbose
// output puts the client's message before each of them.
TEST(MigrateServiceCheck, TriesBothUrlsAndNamesEachThatFails) {
  // Held, never listening: nothing answers there, and nothing else can start to.
  testing_support::reserved_port port;
  const std::string closed = "https://127.0.0.1:" + std::to_string(port.number()) + "/";
  for (bool verbose : {false, true}) {
    mig_options options("f.pem", "t.pem", closed, closed, "check", "", false, verbose);
    mig_context context(options);
    std_capture capture;
    EXPECT_FALSE(check_velk_options(context));
    EXPECT_EQ(capture.out(), "");
    const std::string lines = "ERROR: velk-from-url check failed\nERROR: velk-to-url check failed\n";
    if (!verbose) {
      EXPECT_EQ(capture.err(), lines);
    } else {
      // Each failure is preceded by the client's "(code) string" message.
      const std::string err = capture.err();
      EXPECT_EQ(err.rfind("Failed to get VELK settings ((", 0), 0u) << err;
      // Searching with the leading newline skips the first message and finds where the second one
      // starts. The 'from' ERROR line must come before that point.
      const auto second = err.find("\nFailed to get VELK settings ((");
      ASSERT_NE(second, std::string::npos) << err;
      EXPECT_NE(err.find("ERROR: velk-from-url check failed\n"), std::string::npos);
      EXPECT_LT(err.find("ERROR: velk-from-url check failed\n"), second);
      const std::string last = "ERROR: velk-to-url check failed\n";
      ASSERT_GT(err.size(), last.size());
      EXPECT_EQ(err.substr(err.size() - last.size()), last);
    }
  }
}

// The ids and logins tressik prints are whatever the services stored: escaped,
// none drives the operator's terminal or forges a line of tressik's own.
TEST(MigrateRun, MangledLinePrintsIdAndLoginsEscaped) {
  // The server answers in order: first a duplicate-login fault, then a success. The second request
  // is therefore the retry with a mangled login, and exactly two requests are expected.
  canned_server server({testing_support::fault("SOAP-ENV:Sender", "velk:duplicateLogin",
                                               "Supplied login is already registered"),
                        testing_support::ok("<velk:createUserResponse><velk:userId>u</velk:userId>"
                                            "</velk:createUserResponse>")});
  VELKClient target(server.url());
  // The id and login carry ESC, BEL and a newline. Output must show them as \x1B, \x07 and \n, and
  // the retry login is the login plus "1" with no underscore, because it ends in 'J'.
  mig_user_info user("id\x1b]0;x\x07\nNO CONFLICTS", "bob\x1b[2J");
  user.password_hash = "h";
  user.password_hash_type = "sha1";
  std::string new_id;
  std_capture capture;
  ASSERT_TRUE(create_user_mangled(target, user, new_id)) << capture.err();
  EXPECT_EQ(capture.out(), "MANGLED(bob\\x1B[2J:id\\x1B]0;x\\x07\\nNO CONFLICTS): bob\\x1B[2J1\n");
  EXPECT_EQ(server.requests().size(), 2u);
}

// A migration that stops midway says where: which user, how many before it
// were moved and how many after it were not; and, when the target was given up
// on, that it may have created that user all the same.
TEST(MigrateRun, AStopMidwaySaysWhatWasMovedAndWhatNot) {
  // Builds a successful createUser answer that carries the given user id.
  const auto created = [](const std::string& id) {
    return testing_support::ok("<velk:createUserResponse><velk:userId>" + id +
                               "</velk:userId></velk:createUserResponse>");
  };
  const struct {
    const char* what;
    testing_support::answer second;
    std::string reason;
  } cases[] = {
      {"refused", testing_support::fault("SOAP-ENV:Receiver", "velk:internalError", "disk full"),
       "(SOAP-ENV:Receiver) disk full\n"
       "ERROR: stopped at user bob\\x1B[2J (u-2): moved the 1 users listed before it, not the 1 "
       "after it\n"},
      // More than the client takes for an answer: it may have been a success.
      {"abandoned", created(std::string(2048, 'x')),
       "(SOAP-ENV:Receiver) Call to URL abandoned: its answer is longer than 1024 bytes\n"
       "ERROR: stopped at user bob\\x1B[2J (u-2): moved the 1 users listed before it, not the 1 "
       "after it; its last call was abandoned, so the target may have carried it out\n"},
  };
  // Three answers are queued but the second one fails, so the third user is never sent. This is
  // checked by the count of two requests.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    canned_server server({created("u-1"), c.second, created("u-3")});
    VELKClient target(server.url());
    // The answer bound is lowered to 1024 bytes so that the 2048-byte id in the "abandoned" case
    // makes the answer too long.
    VELKClient::bounds small;
    small.answer_bytes = 1024;
    target.setBounds(small);
    mig_user_list users;
    // Ids come from the list size before each insertion, giving u-1, u-2 and u-3. The failing user
    // is the second one, bob, whose login is printed escaped.
    for (const char* name : {"ann", "bob\x1b[2J", "cy"}) {
      users.emplace_back("u-" + std::to_string(users.size() + 1), name);
      users.back().password_hash = "h";
      users.back().password_hash_type = "sha1";
    }
    std_capture capture;
    EXPECT_FALSE(create_users(target, users));
    std::string reason = c.reason;
    const size_t url = reason.find("URL");
    // The expected text uses "URL" as a placeholder for the server address. Only its first
    // occurrence is replaced, and the "refused" case contains none.
    if (url != std::string::npos) reason.replace(url, 3, server.url());
    EXPECT_EQ(capture.err(), "Error registering user: " + reason);
    EXPECT_EQ(server.requests().size(), 2u);  // nothing after the failure
  }
}
