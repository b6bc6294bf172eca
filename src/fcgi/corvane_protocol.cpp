/*
 * Answers each request through a single soap engine held by the protocol object. A "WSDL" query is
 * answered with the service description without touching the engine. Otherwise the engine is set
 * up on first use and serves the POST body. After every such request it is cleared and set up
 * again. engine_ready records whether the engine was ever set up, so the destructor and init only
 * tear down an engine that exists.
 */
#include "fcgi/corvane_protocol.h"

#include <ctime>
#include <exception>

#include "cgixx/header.h"
#include "log.h"
#include "soap/soap_server.h"
#include "soap/wsdl.h"

namespace {

const char content_type[] = "text/xml; charset=utf-8";

}  // namespace

corvane_protocol::~corvane_protocol() {
  if (engine_ready) {
    soap_destroy(&soap);
    soap_end(&soap);
    soap_done(&soap);
  }
}

void corvane_protocol::init() {
  if (engine_ready) soap_done(&soap);
  init_engine(&soap);
  engine_ready = true;
}

void corvane_protocol::reset_engine() {
  soap_destroy(&soap);
  soap_end(&soap);
  soap_done(&soap);
  // The engine cannot be reused once cleared: without a fresh set-up later
  // soap_end calls free nothing and memory grows request by request.
  init_engine(&soap);
}

std::string corvane_protocol::handle(cgixx::cgi& request) {
  cgixx::header response(static_cast<std::time_t>(context->clock.now()));
  std::string request_text;
  std::string response_text;

  std::string query;
  request.getheader(cgixx::QUERY_STRING, query);
  if (query == "WSDL") {
    std::string host;
    request.getheader(cgixx::HTTP_HOST, host);
    // The description's address is built from the request's Host header with an https scheme.
    const std::string description = wsdl_src("https://" + host + "/");
    response.setstatus(200, "OK");
    response.settype(content_type);
    response.setlength(description.size());
    return response.get() + description;
  }

  if (!engine_ready) init();
  try {
    response.settype(content_type);
    // Because the status starts at 500, any branch that does not set another one answers 500,
    // including a thrown exception.
    response.setstatus(500, "Internal Error");
    if (request.getmethod() != cgixx::POST) {
      log(LEVEL_ERROR, "Not supported HTTP method");
    } else if (request.body_too_large()) {
      // Left unread by the hosting layer: refused whatever the web server lets through.
      log(LEVEL_WARNING, boost::format("Request body of %1% bytes refused: more than %2% bytes") %
                             request.content_length() % body_limit());
      refuse_request(&soap, "Request body too large", response_text);
      response.setstatus(413, "Payload Too Large");
    } else if (request.get("query_string", request_text) != 0) {
      log(LEVEL_ERROR, "No data in query_string");
    } else {
      std::string certificate;
      request.getheader(cgixx::SSL_CLIENT_CERT, certificate);
      serve(&soap, *context, certificate, request_text, response_text);
      if (soap.error == SOAP_OK) response.setstatus(200, "OK");
    }
  } catch (const std::exception& e) {
    log(LEVEL_ERROR, boost::format("internal error: std::exception \"%1%\"") % e.what());
    // A partly written response is dropped, so the 500 goes out with an empty body.
    response_text.clear();
  } catch (...) {
    log(LEVEL_ERROR, "internal error");
    response_text.clear();
  }
  // This runs whenever the engine was used, whether serving succeeded, failed or threw.
  reset_engine();

  // An empty body sets the length to 0, which writes no Content-length line.
  response.setlength(response_text.size());
  return response.get() + response_text;
}
