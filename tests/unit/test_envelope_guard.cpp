#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "fcgi/corvane_protocol.h"
#include "soap/envelope_guard.h"
#include "soap_requests.h"
#include "test_support.h"

namespace {

using namespace envelope_refusals;
using soap_requests::envelope;

const std::string soap12_namespace = "http://www.w3.org/2003/05/soap-envelope";

std::string repeat(size_t n, const std::string& unit) {
  std::string text;
  for (size_t i = 0; i < n; ++i) text += unit;
  return text;
}

std::string numbered(size_t n, const std::string& before, const std::string& after) {
  std::string text;
  for (size_t i = 0; i < n; ++i) text += before + std::to_string(i) + after;
  return text;
}

// A getSettings envelope with `content` inside the operation element.
std::string settings(const std::string& content = "") { return envelope("getSettings", content); }

// The same with `text` right after the XML declaration.
std::string after_declaration(const std::string& text, const std::string& body = settings()) {
  std::string copy = body;
  return copy.insert(copy.find("?>") + 2, text);
}

// Many attribute names on the Envelope element: what the engine reads in
// quadratic time, and the guard refuses when it sees it.
std::string hostile() {
  std::string text = settings();
  return text.insert(text.find('>', text.find("<e:Envelope")),
                     numbered(2 * max_attribute_names, " a", "=\"1\""));
}

const std::string http_head = "POST / HTTP/1.1\r\nHost: soap.test\r\nContent-Type: text/xml\r\nX-Note: <!--\r\n";
const std::string mime_head = "--velk\r\nContent-Type: text/xml\r\nContent-Description: <!--\r\n\r\n";

std::string in_chunks(const std::string& body) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", body.size());
  return http_head + "Transfer-Encoding: chunked\r\n\r\n" + size + body + "\r\n0\r\n\r\n";
}

std::string refusal_of(const std::string& text) {
  const char* refusal = envelope_refusal(text);
  return refusal ? refusal : "";
}

// Whatever the guard cannot follow to its end the way the engine reads it is
// refused, not let through: each case would otherwise hide a hostile envelope
// behind text the guard takes as the end of the markup.
TEST(EnvelopeGuard, RefusesWhatItCannotReadAsTheEngineDoes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      // Framings the engine would read but the service does not use.
      {http_head + "\r\n" + hostile(), not_plain_xml},
      {in_chunks(hostile()), not_plain_xml},
      {mime_head + hostile() + "\r\n--velk--\r\n", not_plain_xml},
      {" \r\n" + mime_head + hostile(), not_plain_xml},
      {std::string("\x0c\x20\0\0", 4) + hostile(), not_plain_xml},  // a DIME record
      {"x" + settings(), not_plain_xml},
      {" \xEF\xBB\xBF" + settings(), not_plain_xml},  // the byte order mark comes first
      {"\x0c" + settings(), not_plain_xml},
      {" \r\n\t", not_plain_xml},
      // Declarations: the engine skips them by counting '<' and '>', quotes or not.
      {after_declaration("<!DOCTYPE e:Envelope [ <!ENTITY z \"> <!--\"> ]>", hostile()), declaration},
      {after_declaration("<!DOCTYPE e:Envelope>"), declaration},
      {settings("<![IGNORE[ x ]]>"), declaration},
      // The engine ends a comment at its first "--" and an instruction at its
      // first '?', each then at the next '>'.
      {settings("<!-- x"), bad_comment},
      {after_declaration("<!-- -- >", hostile()) + "-->", bad_comment},
      {settings("<!-- a - b --->"), bad_comment},
      {settings("<![CDATA[ x"), bad_cdata},
      {settings("<![CDATA[ ]]]> x ]]>"), bad_cdata},
      {settings("<?x"), bad_instruction},
      {after_declaration("<?x ?y>", hostile()) + "?>", bad_instruction},
      {settings("<?x > ?>"), bad_instruction},
      {settings("<?x <y> ?>"), bad_instruction},
      // Tags whose shape the engine may read another way.
      {settings("< !-- x -->"), bad_tag},
      {settings("<% x>"), bad_tag},
      {settings("<x a>"), bad_tag},
      {settings("<x a=1/>"), bad_tag},
      {settings("<x a=\"1\" / >"), bad_tag},
      {settings("<x a\"=\"1\"/>"), bad_tag},
      {settings("<x=\"1\"/>"), bad_tag},
      {settings("<x></x a=\">\">"), bad_tag},
      {settings("<x></ x>"), bad_tag},
      // The engine decodes these bytes with the '<' after them as one character.
      {settings("<velk:p>\xE2\x82<x a=\"</velk:p>\"/>"), bad_utf8},
      {settings("<velk:p>\xF0\x82" "a<x/></velk:p>"), bad_utf8},
      {settings("<velk:p>\xFC\x80\x80\x80" "a</velk:p>"), bad_utf8},
      // The engine reads a reference on past the '<' or quote that should end it.
      {settings("<velk:p>&#60<x a=\"</velk:p>\"/>"), bad_reference},
      {settings("<velk:p>&lt</velk:p>"), bad_reference},
      {settings("<velk:p a=\"&quot\" b=\" c='1' \">x</velk:p>"), bad_reference},
      {settings("<velk:p>AT&T</velk:p>"), bad_reference},
      {settings("<velk:p>&;</velk:p>"), bad_reference},
      {settings(std::string("<velk:p>&") + '\0' + ";</velk:p>"), bad_reference},
  };
  for (const auto& [text, reason] : cases)
    EXPECT_EQ(reason, refusal_of(text)) << text.substr(0, 300);
}

TEST(EnvelopeGuard, LetsOrdinaryEnvelopesThrough) {
  std::string soap12 = settings();
  soap12.replace(soap12.find("http://schemas.xmlsoap.org/soap/envelope/"), 41, soap12_namespace);
  const std::vector<std::string> texts = {
      settings(),
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + settings().substr(settings().find("?>") + 2),
      settings().substr(settings().find("?>") + 2),  // no declaration
      "\xEF\xBB\xBF" + settings(),
      "\xEF\xBB\xBF \r\n\t" + settings(),
      " \r\n\t" + settings(),
      soap12,
      after_declaration("\n<!-- a comment -->\n"),
      settings("<!---->"),
      settings("<!-- <velk:old a=\"1\">x</velk:old> -->"),
      settings("<velk:pad><![CDATA[ <a b=\"\"> ] ]> ]]></velk:pad>"),
      settings("<?velk-note keep it?>"),
      settings("<velk:p a=\"&quot;&#34;\">&lt;&amp;&#60;&#x3C;&eacute;</velk:p>"),
      settings("<velk:p><![CDATA[AT&T]]><!-- & --></velk:p>"),
      settings("<x a='1' b = \"2\"c=\"'\"/><y></y ><z\n\tq=\"<>\"\n/>"),
      settings("<velk:p>\xE2\x82\xAC \xF0\x9F\x98\x80 \xC3\xA9</velk:p>"),
      // Not UTF-8, but nothing the engine would merge with the markup after it.
      settings("<velk:p>a\xFF\xFE" "b\xC3(\x80\x80</velk:p>"),
      // What the clients send: a gSOAP client in SOAP 1.2 (tressik), and zeep.
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<SOAP-ENV:Envelope "
      "xmlns:SOAP-ENV=\"http://www.w3.org/2003/05/soap-envelope\" "
      "xmlns:SOAP-ENC=\"http://www.w3.org/2003/05/soap-encoding\" "
      "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
      "xmlns:velk=\"http://velk.example.org/schemas/velk/1\"><SOAP-ENV:Body><velk:createUser>"
      "<velk:login>l</velk:login><velk:password>p</velk:password><velk:passwordHashType>sha1"
      "</velk:passwordHashType><velk:userId>u</velk:userId></velk:createUser></SOAP-ENV:Body></SOAP-ENV:Envelope>",
      "<?xml version='1.0' encoding='utf-8'?>\n<soap-env:Envelope "
      "xmlns:soap-env=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap-env:Body><ns0:getUser "
      "xmlns:ns0=\"http://velk.example.org/schemas/velk/1\"><ns0:userId>u</ns0:userId></ns0:getUser>"
      "</soap-env:Body></soap-env:Envelope>",
  };
  for (const std::string& text : texts) EXPECT_EQ("", refusal_of(text)) << text;
}

// Multi-reference encoding is refused wherever an attribute names it: the
// engine would read an element with an id whole, where the operation does not
// define it, and copy it for every reference.
TEST(EnvelopeGuard, RefusesMultiReferenceAttributesWithAnyPrefix) {
  const std::string enc12 = " xmlns:enc=\"http://www.w3.org/2003/05/soap-encoding\"";
  std::string on_envelope = settings();
  on_envelope.insert(on_envelope.find('>', on_envelope.find("<e:Envelope")), " id=\"e\"");
  const std::vector<std::string> refused = {
      // SOAP 1.1
      settings("<t id=\"t\">x</t><velk:p href=\"#t\"/>"),
      settings("<velk:p href=\"#t\"/>"),
      settings("<t id='t'>x</t>"),
      // SOAP 1.2
      settings("<t" + enc12 + " enc:id=\"t\">x</t>"),
      settings("<velk:p" + enc12 + " enc:ref=\"t\"/>"),
      settings("<velk:p ref=\"t\"/>"),
      // any prefix, any case, anywhere in the request
      settings("<velk:p SOAP-ENC:ref=\"t\"/>"),
      settings("<velk:p q:r:href=\"#t\"/>"),
      settings("<velk:p xml:id=\"t\"/>"),
      settings("<velk:p ID=\"t\"/>"),
      settings("<velk:p enc:Ref=\"t\"/>"),
      settings("<velk:p HREF=\"#t\"/>"),
      settings("<velk:p a=\"1\" id=\"t\">x</velk:p>"),
      on_envelope,
      after_declaration("<x id=\"t\"/>"),
      // beside a declaration, or shaped like one but no plain "xmlns:" prefix
      settings("<velk:p xmlns:id=\"urn:x\" id=\"t\"/>"),
      settings("<velk:p XMLNS:id=\"t\"/>"),
      settings("<velk:p xmlns:a:ref=\"t\"/>"),
      settings("<velk:p xmlnsx:href=\"#t\"/>"),
      // the prefix xmlns bound (to the encoding namespace, xmlns:id would be enc:id)
      settings("<velk:p xmlns:xmlns=\"http://www.w3.org/2003/05/soap-encoding\"/>"),
      settings("<velk:p xmlns:XMLNS=\"urn:x\"/>"),
      settings("<velk:p q:xmlns=\"urn:x\"/>"),
  };
  for (const std::string& text : refused) EXPECT_EQ(multi_reference, refusal_of(text)) << text;

  // Names that merely hold those letters, and the words as elements or text.
  const std::vector<std::string> passed = {
      settings("<velk:p idx=\"1\" hrefs=\"2\" refer=\"3\" xid=\"4\" a:hre=\"5\"/>"),
      settings("<velk:id>1</velk:id><href/><velk:ref>x</velk:ref><id:x/>"),
      settings("<velk:p a=\"id=&quot;t&quot;\">href=\"#t\"</velk:p>"),
      settings("<!-- <x id=\"t\"/> --><velk:p><![CDATA[<x href=\"#t\"/>]]></velk:p>"),
      // Declarations of prefixes so named, and their use, refer to nothing.
      settings("<velk:p xmlns:id=\"urn:x\" xmlns:ref=\"urn:x\" xmlns:href=\"#t\" xmlns:ID=\"urn:x\" "
               "xmlns=\"urn:x\"><id:x ref:y=\"1\"/></velk:p>"),
  };
  for (const std::string& text : passed) EXPECT_EQ("", refusal_of(text)) << text;
}

// A closed element's namespace declarations go out of scope with it: siblings
// that each declare one are fine however many, while declarations in scope at
// once are bounded, wherever they were made.
TEST(EnvelopeGuard, NamespaceDeclarationsLeaveScopeWithTheirElement) {
  const std::string declared = " xmlns:p=\"urn:p\"";
  for (const std::string& sibling : {"<x" + declared + ">v</x>", "<x" + declared + "/>"})
    EXPECT_EQ("", refusal_of(settings(repeat(20, sibling)))) << sibling;

  // The envelope declares two already. One prefix declared again at every
  // level is one attribute name, but each declaration is in scope.
  const size_t room = max_namespaces_in_scope - 2;
  const std::string nested = repeat(room, "<a xmlns:n=\"urn:n\">") + repeat(room, "</a>");
  const std::string one_more = repeat(room + 1, "<a xmlns:n=\"urn:n\">") + repeat(room + 1, "</a>");
  EXPECT_EQ("", refusal_of(settings(nested)));
  EXPECT_EQ(too_many_namespaces, refusal_of(settings(one_more)));
  EXPECT_EQ(too_many_namespaces,
            refusal_of(settings("<a" + repeat(room + 1, " xmlns=\"urn:n\"") + "/>")));
  // A prefix named like a reference is declared, and counted, like any other.
  for (const char* declaration : {"xmlns:id", "xmlns:ref"}) {
    const std::string open = std::string("<a ") + declaration + "=\"urn:n\">";
    EXPECT_EQ("", refusal_of(settings(repeat(room, open) + repeat(room, "</a>")))) << declaration;
    EXPECT_EQ(too_many_namespaces, refusal_of(settings(repeat(room + 1, open) + repeat(room + 1, "</a>"))))
        << declaration;
  }
}

// The refusal reaches the caller as a sender fault, before the engine or the
// database is touched.
TEST(EnvelopeGuard, ServiceAnswersRefusedFramingsWithAClientFault) {
  testing_support::temp_database db;
  session_storage storage(600);
  std::string file = db.path(), ca = testing_support::test_ca_pem(), domain = "relay.test", port = "1180";
  ae_context ae(file, storage, domain, ca, port);
  corvane_protocol protocol;
  protocol.set_context(&ae);
  protocol.init();

  const std::vector<std::pair<std::string, std::string>> cases = {
      {http_head + "\r\n" + hostile(), not_plain_xml},
      {mime_head + hostile() + "\r\n--velk--\r\n", not_plain_xml},
      {after_declaration("<!DOCTYPE e:Envelope [ <!ENTITY z \"> <!--\"> ]>", hostile()), declaration},
  };
  for (const auto& [body, reason] : cases) {
    const std::string r = soap_requests::request(protocol, "POST", body);
    EXPECT_EQ(0u, r.find("Status: 500 Internal Error")) << r;
    EXPECT_NE(std::string::npos, r.find("<faultcode>SOAP-ENV:Client</faultcode>")) << r;
    EXPECT_NE(std::string::npos, r.find("<faultstring>" + reason + "</faultstring>")) << r;
  }
  // Declarations of prefixes named like references are answered.
  for (const std::string& answered :
       {settings(), settings("<velk:p xmlns:id=\"urn:x\" xmlns:ref=\"urn:x\" xmlns:href=\"urn:x\"/>")})
    EXPECT_EQ(0u, soap_requests::request(protocol, "POST", answered).find("Status: 200 OK")) << answered;
}

}  // namespace
