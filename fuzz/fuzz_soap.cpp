// One SOAP call served from arbitrary request bytes, as an anonymous caller,
// as a registered application, or with an arbitrary certificate text, on a
// database made from the schema.

#include <sqlite3.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/applications.h"
#include "base/request_scope.h"
#include "cert_utils.h"
#include "fcgi/request_handler.h"
#include "fuzz_support.h"
#include "soap/soap_server.h"

// A refused password pauses the answer for seconds; under the fuzzer that
// would only slow every such input down. The build links sleep_ to this.
extern "C" void __wrap__Z6sleep_i(int) {}

namespace {

struct service {
  std::string database_file;
  std::string domain_name = "relay.test";
  std::string port = "1180";
  std::string authority;        // certificate and key PEM
  std::string app_certificate;  // key and certificate PEM of a registered application
  session_storage storage{600};
  std::unique_ptr<ae_context> ae;
  struct soap engine;
};

service* the_service = nullptr;

void create_database(const std::string& path) {
  sqlite3* db = nullptr;
  const std::string schema = fuzz::read_file(VELK_SCHEMA_SQL);
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK ||
      sqlite3_exec(db, schema.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
    std::abort();
  sqlite3_close(db);
}

void set_up() {
  auto* s = new service;
  s->database_file = fuzz::scratch_dir() + "/velk.db";
  create_database(s->database_file);
  std::string certificate, key;
  if (gen_certificate("velk fuzz CA", certificate, key, nullptr) != 0) std::abort();
  s->authority = certificate + key;

  request_scope scope(s->database_file, s->storage, s->authority, s->domain_name, s->port);
  s->app_certificate = register_application(scope.ctx(), "fuzz", "Fuzz", "1", "", boost::none,
                                            boost::none, boost::none)
                           .certificate;

  s->ae = std::make_unique<ae_context>(s->database_file, s->storage, s->domain_name,
                                       s->authority, s->port);
  init_engine(&s->engine);
  the_service = s;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet();
  set_up();
  return 0;
}

// Input: one byte choosing the caller (0 anonymous, 1 the registered
// application, 2 the certificate text in the first field), then the request.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  service& s = *the_service;
  const int caller = data[0] % 3;
  std::vector<std::string> fields = fuzz::split(data + 1, size - 1, caller == 2 ? 2 : 1);
  const std::string certificate = caller == 0   ? std::string()
                                  : caller == 1 ? s.app_certificate
                                                : fields.front();
  std::string request = fields.back();
  std::string response;

  serve(&s.engine, *s.ae, certificate, request, response);
  // An answer is an envelope alone, never the engine's own header lines.
  if (!response.empty() && response[0] != '<') std::abort();

  soap_destroy(&s.engine);
  soap_end(&s.engine);
  soap_done(&s.engine);
  init_engine(&s.engine);
  return 0;
}
