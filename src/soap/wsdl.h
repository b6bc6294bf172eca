#ifndef VELK_SOAP_WSDL_H
#define VELK_SOAP_WSDL_H

#include <string>

// The service description (WSDL 1.1) served for the query "WSDL": the text
// generated from the interface definition, with `endpoint` as the SOAP
// address of the service's one port. Characters that are special in an XML
// attribute are escaped, so a strange Host header cannot break the document.
std::string wsdl_src(const std::string& endpoint);

#endif
