#ifndef VELK_FCGI_CORVANE_PROTOCOL_H
#define VELK_FCGI_CORVANE_PROTOCOL_H

// The SOAP service's web side: the query "WSDL" gets the service description,
// a POST body is one SOAP call (soap/soap_server.h), anything else status 500.

#include <string>

#include "stdsoap2.h"

#include "fcgi/request_handler.h"

class corvane_protocol : public request_handler {
 public:
  corvane_protocol() : context(nullptr), engine_ready(false) {}
  ~corvane_protocol() override;
  corvane_protocol(const corvane_protocol&) = delete;
  corvane_protocol& operator=(const corvane_protocol&) = delete;

  // Sets up the SOAP engine; once, before the first request.
  void init() override;
  // The whole CGI response: header block, then the envelope (or description)
  // alone. Every failure is answered here (status 500) and logged; the engine
  // is cleared and ready again afterwards, whatever happened.
  std::string handle(cgixx::cgi& request) override;
  void finish() override {}

  // Must be called before start(); `ctx` must outlive the handler's use.
  void set_context(ae_context* ctx) { context = ctx; }

 private:
  // Releases everything the last request left in the engine and sets it up again.
  void reset_engine();

  struct soap soap;
  ae_context* context;
  bool engine_ready;
};

#endif
