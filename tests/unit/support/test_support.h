#ifndef VELK_TEST_SUPPORT_H
#define VELK_TEST_SUPPORT_H

// Fixtures shared by the unit tests: temporary folders, databases made from
// db/schema.sql, one request's objects on such a database, a test certificate
// authority and a capturing logger.

#include <cstdint>
#include <functional>
#include <string>

#include "base/request_scope.h"
#include "log.h"

namespace testing_support {

// A fresh directory under $TMPDIR, removed with its contents on destruction.
class temp_dir {
 public:
  temp_dir();
  ~temp_dir();
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Creates the four tables of db/schema.sql in a new database file at `path`.
void create_database(const std::string& path);

// A database file made from db/schema.sql in its own temporary directory.
class temp_database {
 public:
  temp_database();
  const std::string& path() const { return path_; }
  // Runs SQL directly (no wrapper, no logging); fails the test on error.
  void exec(const std::string& sql) const;
  // First column of the first row as text ("" when there is no row).
  std::string query(const std::string& sql) const;

 private:
  temp_dir dir_;
  std::string path_;
};

// A clock that stands still until the test moves it, so that no outcome
// depends on when the system clock's second ticks.
class test_clock : public time_source {
 public:
  // A fixed, recent moment.
  static constexpr int64_t start = 1700000000;

  int64_t now() const override { return now_; }
  void set(int64_t seconds) { now_ = seconds; }
  void advance(int64_t seconds) { now_ += seconds; }

 private:
  int64_t now_ = start;
};

// A fresh database made from db/schema.sql and one request's objects on it,
// opened as the front ends open them (base/request_scope.h): the session
// storage, the connection and the context, anonymous until a test sets app_id.
// The context reads the time from `clock`, which starts at test_clock::start.
// Meant as a base of test fixtures, which then use the members by name.
class database_request {
 public:
  explicit database_request(const std::string& ca_certificate = "",
                            const std::string& domain_name = "", const std::string& port = "",
                            int32_t session_timeout = 600);

  temp_database db;
  session_storage storage;
  test_clock clock;
  request_scope scope;
  sqlite3x::sqlite3_connection& connection;
  context& ctx;
};

// The PEM text of a test CA (certificate followed by its private key), made
// once per test program with the openssl command-line tool.
const std::string& test_ca_pem();
// A second, unrelated CA in the same form.
const std::string& other_ca_pem();
// Path of a file holding test_ca_pem() (the certificate and key).
const std::string& test_ca_file();

// A certificate PEM for the subject "CN=" + `common_name`, issued and signed by
// the test CA like our own, but with the serial number given in hex ("-1" for a
// negative one): other tools (`openssl x509 -req`, for one) issue 159-bit serials.
std::string certificate_with_serial(const std::string& common_name, const std::string& serial_hex);

// Replaces the process-wide logger with one that records every line at the
// given level; the default standard-error logger at level 4 comes back on destruction.
class log_capture {
 public:
  explicit log_capture(log_level_t level = LEVEL_DEBUG);
  ~log_capture();
  log_capture(const log_capture&) = delete;
  log_capture& operator=(const log_capture&) = delete;
  // Everything logged so far, one "[tag] text" line per message.
  const std::string& text() const;
  void clear();
};

// Name of the identity outcome of `f`: "ok", or the ae_exception class it threw
// ("no_such_user", ...). Anything else propagates.
std::string outcome(const std::function<void()>& f);

// Runs a shell command, returns its standard output; `status` gets the exit status.
std::string run_command(const std::string& command, int* status = nullptr);

// A loopback port for a server a test starts later (or for one that must stay
// closed). Binding port 0 would give a port of the kernel's ephemeral range,
// which any outgoing connection may take before the server binds it; this one
// lies outside that range, and stays bound (never listening, SO_REUSEADDR set
// once it is held) until destruction, so that no other process's probe gets it,
// while a server that sets SO_REUSEADDR itself (openssl s_server does) listens
// beside it. The same choice as deploy/velk_ports.py's free_port().
class reserved_port {
 public:
  reserved_port();
  ~reserved_port();
  reserved_port(const reserved_port&) = delete;
  reserved_port& operator=(const reserved_port&) = delete;
  int number() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Reads and writes whole files.
std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& content);

}  // namespace testing_support

#endif
