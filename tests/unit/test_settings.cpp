#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <vector>

#include "settings.h"
#include "test_support.h"
#include "utils.h"

namespace {

using testing_support::read_file;
using testing_support::temp_dir;
using testing_support::write_file;

// What one run of the parser left behind, as the programs would see it.
struct run_result {
  int code = -1;  // -1: settings were made
  std::shared_ptr<settings> values;
  std::string out, err;
};

// Redirects standard output and error into files for its lifetime.
class std_capture {
 public:
  explicit std_capture(const temp_dir& dir)
      : out_path_(dir.file("stdout")), err_path_(dir.file("stderr")) {
    flush();
    saved_out_ = dup(1);
    saved_err_ = dup(2);
    redirect(out_path_, 1);
    redirect(err_path_, 2);
  }
  ~std_capture() {
    flush();
    dup2(saved_out_, 1);
    dup2(saved_err_, 2);
    close(saved_out_);
    close(saved_err_);
  }
  std::string out() const { return read_file(out_path_); }
  std::string err() const { return read_file(err_path_); }
  static void flush() {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
  }

 private:
  static void redirect(const std::string& path, int fd) {
    int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(file, fd);
    close(file);
  }
  std::string out_path_, err_path_;
  int saved_out_, saved_err_;
};

run_result run(std::vector<std::string> args) {
  args.insert(args.begin(), "corvane");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);

  temp_dir dir;
  run_result r;
  {
    std_capture capture(dir);
    settings_result result = settings_parser(static_cast<int>(args.size()), argv.data()).read_settings();
    std_capture::flush();
    if (const int* code = boost::get<int>(&result))
      r.code = *code;
    else
      r.values = boost::get<std::shared_ptr<settings>>(result);
    r.out = capture.out();
    r.err = capture.err();
  }
  return r;
}

class SettingsParser : public ::testing::Test {
 protected:
  std::string config(const std::string& content) {
    const std::string path = dir.file("velk.conf");
    write_file(path, content);
    return path;
  }
  temp_dir dir;
};

TEST_F(SettingsParser, MissingConfigFileGivesDefaults) {
  const run_result r = run({"-c", dir.file("missing.conf")});
  ASSERT_EQ(r.code, -1) << r.err;
  EXPECT_EQ(r.out + r.err, "");
  const settings& s = *r.values;
  EXPECT_EQ(s.database_file, "/usr/local/var/lib/velk/velk.db");
  EXPECT_EQ(s.ca_cert_file, "/usr/local/etc/velk/velk-ca.pem");
  EXPECT_EQ(s.user_timeout, 600);
  EXPECT_FALSE(s.debug);
  ASSERT_TRUE(s.log_file);
  EXPECT_EQ(*s.log_file, "/usr/local/var/log/velk/velk.log");
  EXPECT_EQ(s.domain_name, get_host_name());
  EXPECT_EQ(s.port, "1180");
}

TEST_F(SettingsParser, CommandLineWinsOverFileWinsOverDefaults) {
  const std::string path = config(
      "USER_TIMEOUT=60\nPORT=8000\nDATABASE_FILE=/file.db\nDEBUG=1\nLOG_TO_STDERR=1\n"
      "DOMAIN_NAME=file.example\nCA_CERT_FILE=/file-ca.pem\n");
  run_result r = run({"-c", path, "-t", "30", "/cli.db", "--CA_CERT_FILE=/cli-ca.pem"});
  ASSERT_EQ(r.code, -1) << r.err;
  EXPECT_EQ(r.values->user_timeout, 30);
  EXPECT_EQ(r.values->database_file, "/cli.db");
  EXPECT_EQ(r.values->ca_cert_file, "/cli-ca.pem");
  EXPECT_EQ(r.values->port, "8000");
  EXPECT_TRUE(r.values->debug);
  EXPECT_FALSE(r.values->log_file);
  EXPECT_EQ(r.values->domain_name, "file.example");

  // "<autodetect>" given explicitly is resolved like the default.
  r = run({"-c", path, "--DOMAIN_NAME", "<autodetect>", "-p", "9", "-t30", "-e", "/e.pem", "-l",
           "/l.log", "-d"});
  ASSERT_EQ(r.code, -1) << r.err;
  EXPECT_EQ(r.values->domain_name, get_host_name());
  EXPECT_EQ(r.values->port, "9");
  EXPECT_EQ(r.values->user_timeout, 30);
  EXPECT_EQ(r.values->ca_cert_file, "/e.pem");

  // --no-config-file leaves the file unread.
  r = run({"-c", path, "--no-config-file", "--DOMAIN_NAME", "d"});
  ASSERT_EQ(r.code, -1) << r.err;
  EXPECT_EQ(r.values->user_timeout, 600);
  EXPECT_EQ(r.values->database_file, "/usr/local/var/lib/velk/velk.db");
}

TEST_F(SettingsParser, CommandLineErrorsExitOneWithoutHelp) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"a.db", "b.db"},
       "Unable to parse command line: only one database file may be specified in command line\n"},
      {{"--help", "a.db", "b.db"},
       "Unable to parse command line: only one database file may be specified in command line\n"},
      {{"--bogus"}, "Unable to parse command line: unrecognised option '--bogus'\n"},
      {{"--help", "--bogus"}, "Unable to parse command line: unrecognised option '--bogus'\n"},
      {{"-t", "abc"}, "Unable to parse command line: "},
      {{"--PORT"}, "Unable to parse command line: "},
      // Values holding boost's own message placeholders must not expand for ever.
      {{"-t", "%value%"},
       "Unable to parse command line: the argument ('?value?') for option '--USER_TIMEOUT' is "
       "invalid\n"},
      {{"--%canonical_option%"},
       "Unable to parse command line: unrecognised option '--?canonical_option?'\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first.back());
    const run_result r = run(c.first);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.substr(0, c.second.size()), c.second);
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1);  // exactly one line
  }
}

TEST_F(SettingsParser, ConfigFileErrorsExitOne) {
  run_result r = run({"-c", config("PORT=1\nFOO=1\n"), "--DOMAIN_NAME", "d"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "Unable to parse config file: unrecognised option 'FOO'\n");
  EXPECT_EQ(r.out, "");

  // Command-line-only options are not keys of the file.
  r = run({"-c", config("help=1\n")});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "Unable to parse config file: unrecognised option 'help'\n");

  r = run({"-c", config("%canonical_option%=1\n")});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "Unable to parse config file: unrecognised option '?canonical_option?'\n");

  r = run({"-c", config("USER_TIMEOUT=soon\n")});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err.rfind("Unable to parse config file: ", 0), 0u) << r.err;
}

TEST_F(SettingsParser, HelpWinsAndSkipsTheConfigFile) {
  const std::string broken = config("FOO=1\n");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--help"}, {"-h", "--version", "-c", broken, "--dump-config"}}) {
    const run_result r = run(args);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.rfind("Usage: corvane [OPTIONS]\nTalvern VELK SOAP application.\n"
                          "DATABASE_FILE defaults to /usr/local/var/lib/velk/velk.db\n\nOptions:\n",
                          0),
              0u)
        << r.out;
    EXPECT_EQ(r.out.find("velk-1.0"), std::string::npos);
    for (const char* line : {"-t [ --USER_TIMEOUT ] arg (=600)", "--DATABASE_FILE arg",
                             "-c [ --config-file ] arg (=/usr/local/etc/velk/velk.conf)",
                             "-v [ --version ]", "print help message and exit"})
      EXPECT_NE(r.out.find(line), std::string::npos) << line;
    EXPECT_EQ(r.out.substr(r.out.size() - 2), "\n\n");
  }
}

TEST_F(SettingsParser, VersionPrintsItsTextOnly) {
  const run_result r = run({"--version", "-c", config("FOO=1\n")});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "velk-1.0\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(SettingsParser, DumpConfigPrintsEightLines) {
  run_result r = run({"--dump-config", "--no-config-file", "--LOG_TO_STDERR", "--DOMAIN_NAME", "d.example"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "Configuration file: <none>\n"
            "DB file name: /usr/local/var/lib/velk/velk.db\n"
            "Certificate file name: /usr/local/etc/velk/velk-ca.pem\n"
            "Users sessions timeout: 600\n"
            "Log file name: <stderr>\n"
            "Domain name: d.example\n"
            "Port: 1180\n"
            "Debug: 0\n");

  // The named file is reported whether it could be read or not.
  const std::string missing = dir.file("missing.conf");
  r = run({"--dump-config", "-c", missing, "-d", "-t", "5", "-l", "/x.log", "--DOMAIN_NAME", "h"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err,
            "Configuration file: " + missing + "\n"
            "DB file name: /usr/local/var/lib/velk/velk.db\n"
            "Certificate file name: /usr/local/etc/velk/velk-ca.pem\n"
            "Users sessions timeout: 5\n"
            "Log file name: /x.log\n"
            "Domain name: h\n"
            "Port: 1180\n"
            "Debug: 1\n");
}

}  // namespace
