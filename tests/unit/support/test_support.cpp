/*
 * Implements the shared test fixtures: temporary directories, databases built from the schema
 * script, loopback ports held outside the kernel's ephemeral range, whole-file input and output,
 * shell commands, test certificate authorities made with the openssl tool, and a logger that
 * collects lines in one process-wide string. Each exec or query opens its own db_handle, so no
 * database connection outlives a call. The CAs are built on first use and kept for the program's
 * lifetime, and certificate_with_serial signs with the main one. log_capture installs its logger
 * on construction and puts a standard-error logger back on destruction; two live captures share
 * one text.
 */
#include "test_support.h"

#include "base/outcomes.h"
#include "cert_utils.h"

#include <openssl/bn.h>

#include <netinet/in.h>
#include <stdlib.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <vector>

namespace testing_support {

temp_dir::temp_dir() {
  const char* base = getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp replaces the XXXXXX in place, so templ becomes the
  // real path.
  std::string templ = std::string(base && *base ? base : "/tmp") + "/velk-test-XXXXXX";
  if (!mkdtemp(&templ[0])) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
}

temp_dir::~temp_dir() {
  // The path is single-quoted for the shell. The exit status is ignored, so a failed removal never
  // throws from the destructor.
  std::string cmd = "rm -rf '" + path_ + "'";
  int rc = system(cmd.c_str());
  (void)rc;
}

namespace {

// The kernel's ephemeral range, or its default when the system does not say.
std::pair<int, int> ephemeral_range() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  int first = 0, last = 0;
  // Unreadable, zero, reversed or out-of-range values fall back to 32768 to 60999.
  if (in >> first >> last && 0 < first && first <= last && last <= 65535) return {first, last};
  return {32768, 60999};
}

// Holds 127.0.0.1:`port` on a fresh socket; -1 when something else has it.
int hold_port(int port) {
  // SOCK_CLOEXEC keeps commands started by the test from inheriting the held port.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int on = 1;
  // The option only after the bind: with it, the bind would succeed beside another holder.
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

reserved_port::reserved_port() {
  auto [first, last] = ephemeral_range();
  // Unprivileged ports below and above the ephemeral range; all of them when it covers everything.
  std::vector<std::pair<int, int>> ranges;
  // With the range 32768 to 60999 this gives 1024 to 32767 (31744 ports) and 61000 to 65535 (4536
  // ports), 36280 in all.
  if (first > 1024) ranges.emplace_back(1024, first - 1);
  if (last < 65535) ranges.emplace_back(std::max(last + 1, 1024), 65535);
  if (ranges.empty()) ranges.emplace_back(1024, 65535);
  int total = 0;
  for (const auto& r : ranges) total += r.second - r.first + 1;
  std::mt19937 pick{std::random_device{}()};
  std::uniform_int_distribution<int> any(0, total - 1);
  for (int attempt = 0; attempt < 2000; ++attempt) {
    // n indexes the ranges as if they were laid end to end. In the example above, n = 31744 is the
    // first port of the second range, 61000.
    int n = any(pick), port = 0;
    for (const auto& r : ranges) {
      int size = r.second - r.first + 1;
      if (n < size) {
        port = r.first + n;
        break;
      }
      n -= size;
    }
    // The run command's own ports are left to it.
    if (port == 8443 || port == 8080 || port == 9443 || port == 9080) continue;
    // A port that fails to bind counts as taken and another is drawn, up to 2000 draws before
    // giving up.
    fd_ = hold_port(port);
    if (fd_ >= 0) {
      port_ = port;
      return;
    }
  }
  throw std::runtime_error("no free port outside the ephemeral range");
}

reserved_port::~reserved_port() { close(fd_); }

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A missing or unreadable file throws. Binary mode returns the bytes unchanged.
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path);
  out << content;
}

namespace {

struct db_handle {
  explicit db_handle(const std::string& path) {
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK)
      throw std::runtime_error("cannot open test database " + path);
    // The 10000 ms busy timeout lets a statement wait for another connection's lock instead of
    // failing at once.
    sqlite3_busy_timeout(db, 10000);
  }
  ~db_handle() { sqlite3_close(db); }
  void exec(const std::string& sql) const {
    char* err = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      // sqlite3_exec may leave err null, hence the fallback text.
      std::string msg = err ? err : "unknown error";
      sqlite3_free(err);
      throw std::runtime_error("SQL failed: " + msg + " in: " + sql);
    }
  }
  sqlite3* db = nullptr;
};

}  // namespace

// The whole schema script, found through VELK_SCHEMA_SQL, runs in a single exec.
void create_database(const std::string& path) { db_handle(path).exec(read_file(VELK_SCHEMA_SQL)); }

temp_database::temp_database() : path_(dir_.file("velk.db")) { create_database(path_); }

// The initializers depend on declaration order: db, storage and clock are declared before scope,
// so they exist when scope is built with them.
database_request::database_request(const std::string& ca_certificate,
                                   const std::string& domain_name, const std::string& port,
                                   int32_t session_timeout)
    : storage(session_timeout),
      scope(db.path(), storage, ca_certificate, domain_name, port, nullptr, clock),
      connection(scope.connection()),
      ctx(scope.ctx()) {}

void temp_database::exec(const std::string& sql) const { db_handle(path_).exec(sql); }

std::string temp_database::query(const std::string& sql) const {
  db_handle h(path_);
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(h.db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK)
    throw std::runtime_error(std::string("SQL failed: ") + sqlite3_errmsg(h.db));
  std::string result;
  // Only the first row's first column is read. A NULL value returns "", the same as no row at all.
  if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_text(st, 0))
    result.assign(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)),
                  sqlite3_column_bytes(st, 0));
  sqlite3_finalize(st);
  return result;
}

std::string outcome(const std::function<void()>& f) {
  try {
    f();
    return "ok";
  } catch (const ae_exception& e) {
    // An ae_exception with no identity outcome is rethrown as is; exceptions of other types never
    // reach this handler.
    if (const identity_outcome* row = identity_outcome_of(e)) return row->name;
    throw;
  }
}

std::string run_command(const std::string& command, int* status) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) throw std::runtime_error("popen failed: " + command);
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = pclose(p);
  // A command ended by a signal reports -1.
  if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

namespace {

struct ca_files {
  explicit ca_files(const std::string& cn) {
    std::string key = dir.file("ca.key"), cert = dir.file("ca.crt");
    int status = 0;
    // -nodes leaves the key unencrypted and the tool's standard error is discarded; only the exit
    // status tells success.
    run_command("openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 3650 -subj '/CN=" + cn +
                    "' -keyout '" + key + "' -out '" + cert + "' 2>/dev/null",
                &status);
    if (status != 0) throw std::runtime_error("openssl could not make a test CA");
    // Certificate first and key second, the order test_ca_pem() promises.
    pem = read_file(cert) + read_file(key);
    path = dir.file("ca.pem");
    write_file(path, pem);
  }
  temp_dir dir;
  std::string pem;
  std::string path;
};

const ca_files& main_ca() {
  // A function-local static: built once on first call, and its directory is removed at program
  // exit.
  static ca_files ca("Velk Test CA");
  return ca;
}

}  // namespace

const std::string& test_ca_pem() { return main_ca().pem; }
const std::string& test_ca_file() { return main_ca().path; }
const std::string& other_ca_pem() {
  static ca_files ca("Other Test CA");
  return ca.pem;
}

std::string certificate_with_serial(const std::string& common_name, const std::string& serial_hex) {
  evp_pkey_ptr key;
  x509_req_ptr request;
  // A fresh key and signing request for the subject, which the test CA then issues.
  if (keygen(("CN=" + common_name).c_str(), &key, nullptr, &request) != 0)
    throw std::runtime_error("keygen failed");
  x509_ptr ca_cert = extract_certificate(test_ca_pem().c_str());
  evp_pkey_ptr ca_key = open_private_key(test_ca_pem().c_str());
  x509_ptr cert = certification_authority(ca_cert.get(), ca_key.get(), request.get());
  BIGNUM* serial = nullptr;
  // The serial is replaced after issuing, so the certificate must be signed again with the CA key.
  // The && chain skips every later step once one fails.
  bool ok = cert && BN_hex2bn(&serial, serial_hex.c_str()) > 0 &&
            BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert.get())) &&
            X509_sign(cert.get(), ca_key.get(), EVP_sha256()) > 0;
  // serial may still be null here when parsing failed; BN_free accepts null.
  BN_free(serial);
  openssl_text pem;
  if (!ok || write_certificate(cert.get(), &pem) < 0)
    throw std::runtime_error("cannot issue a certificate with serial " + serial_hex);
  return pem.get();
}

namespace {

std::string& captured() {
  static std::string text;
  return text;
}

class capture_log : public LevelLog {
 public:
  void log_unconditionally(log_level_t level, const std::string& text) override {
    // Each message becomes one line prefixed by its level's tag in brackets.
    captured() += std::string("[") + level_str[level] + "] " + text + "\n";
  }
};

}  // namespace

log_capture::log_capture(log_level_t level) {
  // Text from an earlier capture is dropped, so each capture starts empty.
  captured().clear();
  std::unique_ptr<Log> l(new capture_log());
  l->set_level(level);
  set_logger(std::move(l));
}

// Always installs a StderrLog, whatever logger was in place before the capture.
log_capture::~log_capture() { set_logger(std::unique_ptr<Log>(new StderrLog())); }

const std::string& log_capture::text() const { return captured(); }
void log_capture::clear() { captured().clear(); }

}  // namespace testing_support
