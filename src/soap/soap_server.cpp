#include "soap/soap_server.h"

#include <cstring>
#include <exception>

#include "soapH.h"

#include "base/app_auth.h"
#include "base/exceptions.h"
#include "base/outcomes.h"
#include "base/request_scope.h"
#include "log.h"
#include "soap/envelope_guard.h"
#include "utils.h"

namespace {

// The web server speaks HTTP for us: the engine must write the envelope only,
// never its own CGI status and header lines.
int no_http_header(struct soap*, int, ULONG64) { return SOAP_OK; }

// Copies `text` into the engine's per-request memory, which outlives this call
// and is released with the rest of the request.
const char* engine_text(struct soap* engine, const std::string& text) {
  return soap_strdup(engine, text.c_str());
}

const char* or_empty(const char* const* text) { return text && *text ? *text : ""; }

// Keeps the engine from pointing at user data that no longer exists.
class user_data_guard {
 public:
  user_data_guard(struct soap* engine, void* data) : engine_(engine) { engine_->user = data; }
  ~user_data_guard() { engine_->user = nullptr; }
  user_data_guard(const user_data_guard&) = delete;
  user_data_guard& operator=(const user_data_guard&) = delete;

 private:
  struct soap* engine_;
};

void sender_fault(struct soap* engine, const char* code, const char* text) {
  soap_sender_fault_subcode(engine, code, text, nullptr);
}

// Runs the guarded part of a call: envelope, caller, dispatch. Returns the
// engine's status; throws what proving the caller or the operation throws.
int dispatch(struct soap* engine, const std::string& client_certificate, const std::string& ca,
             bool holds_nul) {
  if (soap_envelope_begin_in(engine) || soap_recv_header(engine)) return soap_send_fault(engine);
  // The engine's texts end at a NUL character: a login or password holding one
  // would be stored or checked cut short, so such a request is refused whole.
  if (holds_nul) throw invalid_parameter();
  application_authentication(engine, client_certificate, ca);
  if (soap_body_begin_in(engine) || soap_serve_request(engine)) return soap_send_fault(engine);
  return SOAP_OK;
}

// True when the text holds a NUL byte or a character reference to NUL ("&#0;", "&#x00;"...).
bool holds_nul_character(const std::string& text) {
  if (text.find('\0') != std::string::npos) return true;
  for (size_t at = text.find("&#"); at != std::string::npos; at = text.find("&#", at + 2)) {
    size_t i = at + 2;
    const bool hex = i < text.size() && (text[i] == 'x' || text[i] == 'X');
    if (hex) ++i;
    const size_t digits = i;
    while (i < text.size() && text[i] == '0') ++i;
    if (i > digits && i < text.size() && text[i] == ';') return true;
  }
  return false;
}

}  // namespace

void init_engine(struct soap* engine) {
  soap_init2(engine, corvane_input_mode, corvane_output_mode);
  engine->fresponse = no_http_header;
}

namespace {

// The SOAP call being served: what the engine's user data points at while serve runs.
struct soap_call {
  soap_call(ae_context& ae, std::string& request, std::string& response)
      : scope(ae.database_file, ae.storage, ae.ca_certificate, ae.domain_name, request, response,
              ae.port, ae.kept, ae.clock) {}

  request_scope scope;
  // How much of the request the engine has read. Erasing each piece from the
  // front would move the rest of the body on every read (quadratic in the body);
  // the text is released in one step once it is used up.
  size_t request_read = 0;
};

soap_call& current_call(struct soap* engine) { return *static_cast<soap_call*>(engine->user); }

}  // namespace

::context& request_context(struct soap* engine) { return current_call(engine).scope.ctx(); }

size_t soap_frecv(struct soap* engine, char* buffer, size_t size) {
  soap_call& call = current_call(engine);
  std::string& request = call.scope.ctx().request_body;
  if (call.request_read > request.size()) call.request_read = request.size();
  const size_t n = request.copy(buffer, size, call.request_read);
  call.request_read += n;
  if (n == 0) {
    request.clear();
    call.request_read = 0;
  }
  return n;
}

int soap_fsend(struct soap* engine, const char* data, size_t length) {
  request_context(engine).response_body.append(data, length);
  return SOAP_OK;
}

namespace {
// Send callback of a refusal: the user data is the response text itself.
int append_to_text(struct soap* engine, const char* data, size_t length) {
  static_cast<std::string*>(engine->user)->append(data, length);
  return SOAP_OK;
}
}  // namespace

int refuse_request(struct soap* engine, const char* reason, std::string& response) {
  user_data_guard user_data(engine, &response);
  engine->fsend = append_to_text;
  soap_begin(engine);
  engine->version = 1;  // nothing was read to tell the version: answer in SOAP 1.1
  soap_sender_fault(engine, reason, nullptr);
  return soap_send_fault(engine);
}

void application_authentication(struct soap* engine, const std::string& certificate,
                                const std::string& ca_certificate) {
  ::context& ctx = request_context(engine);
  if (certificate.empty()) {
    log(LEVEL_DEBUG, "Apllication logged as anonymous");
    return;
  }
  ctx.app_id = application_authenticate(ctx, certificate, ca_certificate);
  if (log_enabled(LEVEL_DEBUG))
    log(LEVEL_DEBUG, boost::format("Apllication logged, app id: '%1%'") % ctx.app_id);
}

int serve(struct soap* engine, ae_context& ae, const std::string& client_certificate,
          std::string& request, std::string& response) {
  if (const char* refusal = envelope_refusal(request)) return refuse_request(engine, refusal, response);
  soap_call call(ae, request, response);

  const bool holds_nul = holds_nul_character(request);
  user_data_guard user_data(engine, &call);
  engine->frecv = soap_frecv;
  engine->fsend = soap_fsend;
  soap_begin(engine);

  if (soap_begin_recv(engine)) {
    if (engine->error >= SOAP_STOP) return 0;
    return soap_send_fault(engine);
  }

  try {
    return dispatch(engine, client_certificate, ae.ca_certificate, holds_nul);
  } catch (const std::exception& e) {
    // Exception messages may carry caller input (a URL, say); the engine writes
    // the detail as markup, so it must be escaped first.
    soap_receiver_fault_subcode(engine, "velk:internalError", "Internal error",
                                engine_text(engine, xml_escape(e.what())));
  } catch (...) {
    if (const identity_outcome* outcome = current_identity_outcome()) {
      if (outcome->pause_first) sleep_(INCORRECT_LOGIN_DELAY);
      sender_fault(engine, outcome->fault_code, outcome->fault_string);
    } else {
      soap_receiver_fault_subcode(engine, "velk:internalError", "Unknown internal error", nullptr);
    }
  }
  log(LEVEL_INFO, boost::format("SOAP Fault: [%s] %s") % or_empty(soap_faultcode(engine)) %
                      or_empty(soap_faultstring(engine)));
  // Whatever the failed operation may have begun to write is not part of the answer.
  response.clear();
  return soap_send_fault(engine);
}
