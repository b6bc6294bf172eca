#include "soap/wsdl.h"

#include <cstring>

#include "utils.h"

// The description up to and including the opening quote of the SOAP address,
// made at build time from the generator's WSDL (make_wsdl_source.py).
extern const char velk_wsdl_head[];

std::string wsdl_src(const std::string& endpoint) {
  static const char tail[] = "\"/>\n </port>\n</service>\n</definitions>\n";
  std::string text;
  text.reserve(std::strlen(velk_wsdl_head) + endpoint.size() + sizeof tail);
  text += velk_wsdl_head;
  text += xml_attribute_escape(endpoint);
  text += tail;
  return text;
}
