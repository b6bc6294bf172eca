#ifndef VELK_SOAP_SOAP_SERVER_H
#define VELK_SOAP_SOAP_SERVER_H

// The SOAP request server: one SOAP call from an in-memory request text to an
// in-memory response text, with the caller proved by its client certificate
// and every failure of an operation turned into a SOAP fault.

#include <cstddef>
#include <string>

#include "stdsoap2.h"

#include "base/context.h"
#include "fcgi/request_handler.h"

// Seconds of pause before answering "velk:invalidCredentials", to slow down
// password guessing.
const int INCORRECT_LOGIN_DELAY = 2;

// Engine modes of the service: UTF-8 strings in, and the body as XML alone
// (the web server has read the HTTP header; the engine must not look for one
// in the body); UTF-8 strings, canonical and indented XML out. Input is read
// leniently (no SOAP_XML_STRICT).
const soap_mode corvane_input_mode = SOAP_C_UTFSTRING | SOAP_ENC_PLAIN;
const soap_mode corvane_output_mode = SOAP_C_UTFSTRING | SOAP_XML_CANONICAL | SOAP_XML_INDENT;

// Sets up `engine` with the service's modes and output callbacks. The engine
// must be cleared with soap_done before it is set up again.
void init_engine(struct soap* engine);

// Serves one SOAP request held whole in `request` (consumed) and appends the
// response or fault envelope, without any HTTP header, to `response`. Opens
// its own database connection for the call. Operation failures become faults
// (soap error non-zero afterwards); failures before the engine has read the
// request (the database cannot be opened, say) are thrown. A request of a
// shape the engine would read in time or memory out of proportion to its size
// (multi-reference encoding among them) is refused with a sender fault before
// the engine or the database sees it (soap/envelope_guard.h). The engine's
// per-request memory is left for the caller to release.
int serve(struct soap* engine, ae_context& ae, const std::string& client_certificate,
          std::string& request, std::string& response);

// Answers without reading any request: appends a sender fault envelope
// ("SOAP-ENV:Client") with `reason` as its fault string to `response`.
// Returns the engine's status, which is not 0 afterwards.
int refuse_request(struct soap* engine, const char* reason, std::string& response);

// Sets the request context's app_id from the caller's certificate PEM: empty
// for no certificate (anonymous), else the registered application it proves.
// Throws what application_authenticate throws.
void application_authentication(struct soap* engine, const std::string& certificate,
                                const std::string& ca_certificate);

// The per-request context of the call `engine` is serving.
::context& request_context(struct soap* engine);

// Engine callbacks over the context's request and response texts.
size_t soap_frecv(struct soap* engine, char* buffer, size_t size);
int soap_fsend(struct soap* engine, const char* data, size_t length);

#endif
