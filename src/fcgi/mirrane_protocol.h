#ifndef VELK_FCGI_MIRRANE_PROTOCOL_H
#define VELK_FCGI_MIRRANE_PROTOCOL_H

// The browser relay: GET /relay?token=...&url=... plants the session id in the
// relay's own cookie "sid"; GET /relay?url=... answers with a session id bound
// to the origin of url ("velksid"), or "velksid=none"; 400 for a new origin
// once the session holds max_domain_sessions.

#include <string>

#include "fcgi/request_handler.h"

class mirrane_protocol : public request_handler {
 public:
  mirrane_protocol() : context(nullptr) {}
  ~mirrane_protocol() override;

  // The whole response: a header block and never a body. Every failure is
  // answered here (status 500) and logged; nothing leaves but allocation failures.
  std::string handle(cgixx::cgi& request) override;

  // Must be called before start(); `ctx` must outlive the handler's use.
  void set_context(ae_context* ctx) { context = ctx; }

 private:
  ae_context* context;
};

#endif
