#ifndef VELK_TESTS_SOAP_REQUESTS_H
#define VELK_TESTS_SOAP_REQUESTS_H

// Hand-made SOAP requests through corvane's protocol handler, in process: shared
// by the request server's unit test and its in-process benchmark.

#include <algorithm>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "cgixx/cgi.h"
#include "fcgi/corvane_protocol.h"

namespace soap_requests {

// The service namespace, from the engine's own namespace table.
inline std::string service_namespace() {
  for (const Namespace* n = namespaces; n->id; ++n)
    if (std::string(n->id) == "velk") return n->ns;
  return std::string();
}

inline std::string envelope(const std::string& operation, const std::string& content = "") {
  return "<?xml version=\"1.0\"?><e:Envelope xmlns:e=\"http://schemas.xmlsoap.org/soap/envelope/\" "
         "xmlns:velk=\"" + service_namespace() + "\"><e:Body><velk:" + operation + ">" + content +
         "</velk:" + operation + "></e:Body></e:Envelope>";
}

inline std::string element(const std::string& name, const std::string& value) {
  return "<velk:" + name + ">" + value + "</velk:" + name + ">";
}

// A local element without namespace, as duplicateUser's login and the two
// arguments of getRestorePasswordUrl are declared.
inline std::string local_element(const std::string& name, const std::string& value) {
  return "<" + name + ">" + value + "</" + name + ">";
}

// The text of the first element velk:`name` ("" when there is none). Canonical
// output declares the namespace on every element: <velk:x xmlns:velk="...">.
inline std::string value_of(const std::string& xml, const std::string& name) {
  size_t start = xml.find("<velk:" + name + ">");
  if (start == std::string::npos) start = xml.find("<velk:" + name + " ");
  if (start == std::string::npos) return "";
  const size_t from = xml.find('>', start) + 1;
  return xml.substr(from, xml.find("</velk:" + name + ">", from) - from);
}

// The texts of every element velk:`name`, in document order.
inline std::vector<std::string> values_of(const std::string& xml, const std::string& name) {
  std::vector<std::string> values;
  const std::string end = "</velk:" + name + ">";
  for (size_t at = 0;;) {
    size_t start = xml.find("<velk:" + name + ">", at);
    start = std::min(start, xml.find("<velk:" + name + " ", at));
    if (start == std::string::npos) return values;
    const size_t from = xml.find('>', start) + 1;
    const size_t to = xml.find(end, from);
    if (to == std::string::npos) return values;
    values.push_back(xml.substr(from, to - from));
    at = to + end.size();
  }
}

// The fault code and fault string of a SOAP 1.1 fault ("" when there is none).
inline std::string fault_part(const std::string& xml, const std::string& name) {
  const size_t start = xml.find("<" + name + ">");
  if (start == std::string::npos) return "";
  const size_t from = start + name.size() + 2;
  return xml.substr(from, xml.find("</" + name + ">", from) - from);
}
inline std::string fault_code_of(const std::string& xml) { return fault_part(xml, "faultcode"); }
inline std::string fault_string_of(const std::string& xml) { return fault_part(xml, "faultstring"); }

// The certificate part of a key-and-certificate text.
inline std::string certificate_of(const std::string& pem) {
  const size_t at = pem.find("-----BEGIN CERTIFICATE-----");
  return at == std::string::npos ? std::string() : pem.substr(at);
}

// The whole CGI response to one request, read the way the hosting layer reads it.
inline std::string request(corvane_protocol& protocol, const std::string& method,
                           const std::string& body, const std::string& certificate = "",
                           const std::string& query = "") {
  std::vector<std::string> texts = {"REQUEST_METHOD=" + method, "QUERY_STRING=" + query,
                                    "CONTENT_TYPE=text/xml", "HTTP_HOST=soap.test",
                                    "CONTENT_LENGTH=" + std::to_string(body.size())};
  if (!certificate.empty()) texts.push_back("SSL_CLIENT_CERT=" + certificate);
  std::vector<char*> params;
  for (std::string& t : texts) params.push_back(&t[0]);
  params.push_back(nullptr);
  std::istringstream in(body);
  std::streambuf* saved = std::cin.rdbuf(in.rdbuf());
  std::string response;
  {
    cgixx::cgi cgi(params.data(), protocol.body_limit());
    response = protocol.handle(cgi);
  }
  std::cin.rdbuf(saved);
  std::cin.clear();
  return response;
}

// An application registered by an anonymous caller through `protocol`: its id
// and the certificate that proves it (both empty when registration failed).
struct registered_app {
  std::string id;
  std::string certificate;
};

// `urls` are the optional URL elements, as markup.
inline registered_app register_app(corvane_protocol& protocol, const std::string& name = "a",
                                   const std::string& urls = "") {
  const std::string answer = request(
      protocol, "POST",
      envelope("registerApplication", element("name", name) + element("displayName", name) +
                                          element("version", "1") + element("capabilities", "") + urls));
  return {value_of(answer, "applicationId"), certificate_of(value_of(answer, "certificate"))};
}

}  // namespace soap_requests

#endif
