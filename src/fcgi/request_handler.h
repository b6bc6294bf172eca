#ifndef VELK_FCGI_REQUEST_HANDLER_H
#define VELK_FCGI_REQUEST_HANDLER_H

// What the hosting layer (fcgi/start.h) runs: a protocol handler, and the
// process-lifetime settings main hands to it.

#include <cstddef>
#include <string>

#include "base/context.h"
#include "cgixx/cgi.h"

class kept_database;

// The largest request body a handler takes unless it says otherwise: far above
// any request the programs serve (a few kB), low enough that no request can
// make a process hold much memory whatever the web server lets through.
const std::size_t request_body_limit = 1 << 20;

// One object serves every request of the process.
class request_handler {
 public:
  virtual ~request_handler() {}
  // The largest POST body the hosting layer reads for this handler; a longer
  // one is left unread (cgixx::cgi::body_too_large).
  virtual std::size_t body_limit() const { return request_body_limit; }
  // Once, before the first request is read.
  virtual void init() {}
  // Serves one request; the result is the whole CGI response (header block,
  // empty line, body), written unchanged.
  virtual std::string handle(cgixx::cgi& request) = 0;
  // Once, after the last request has been answered.
  virtual void finish() {}
};

// Settings every request needs. Holds references only: main owns the objects,
// which must outlive start().
class ae_context {
 public:
  ae_context(const std::string& database_file, session_storage& storage,
             const std::string& domain_name, const std::string& ca_certificate,
             const std::string& port, kept_database* kept = nullptr,
             const time_source& clock = system_time())
      : database_file(database_file),
        storage(storage),
        domain_name(domain_name),
        ca_certificate(ca_certificate),
        port(port),
        kept(kept),
        clock(clock) {}

  const std::string& database_file;
  session_storage& storage;
  const std::string& domain_name;     // relay host name
  const std::string& ca_certificate;  // CA certificate and key, PEM
  const std::string& port;            // relay port, as text
  kept_database* const kept;          // the process's kept-open database, or none
  const time_source& clock;           // what every request's context reads the time from
};

#endif
