#include <algorithm>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "soap/wsdl.h"
#include "test_support.h"

using testing_support::read_file;
using testing_support::run_command;
using testing_support::temp_dir;
using testing_support::write_file;

namespace {

const std::vector<std::string> kOperations = {
    "registerApplication", "listApplications", "updateApplication", "getApplication",
    "unregisterApplication", "createUser", "duplicateUser", "deleteUser", "getUser", "getUserId",
    "getUserPassword", "changeLogin", "changePassword", "transferOwnership", "listUsers",
    "getRestorePasswordUrl", "getChangePasswordUrl", "authenticate", "verifySession",
    "closeSession", "getSettings"};

const char kService[] = "http://velk.example.org/schemas/velk/1";

// Parses the description with an independent XML parser and prints one line
// per fact of interest, tab-separated; fails (non-zero exit) on malformed XML.
const char kSummary[] = R"py(
import sys, xml.dom.minidom as m
W = 'http://schemas.xmlsoap.org/wsdl/'
S = 'http://schemas.xmlsoap.org/wsdl/soap/'
X = 'http://www.w3.org/2001/XMLSchema'
d = m.parse(sys.argv[1]).documentElement
def kids(e, ns, name):
    return [c for c in e.childNodes if c.nodeType == 1 and c.namespaceURI == ns and c.localName == name]
def doc(e):
    ds = kids(e, W, 'documentation')
    return ds[0].firstChild.data if ds and ds[0].firstChild else ''
out = [('definitions', d.localName, d.getAttribute('name'), d.getAttribute('targetNamespace'))]
for a in ('tns', 'velk', 'SOAP', 'MIME', 'DIME', 'WSDL'):
    out.append(('xmlns', a, d.getAttribute('xmlns:' + a)))
schema = kids(kids(d, W, 'types')[0], X, 'schema')[0]
out.append(('schema', schema.getAttribute('targetNamespace'), schema.getAttribute('elementFormDefault')))
for c in schema.childNodes:
    if c.nodeType == 1:
        out.append(('schema-' + c.localName, c.getAttribute('name') or c.getAttribute('namespace'), c.getAttribute('type')))
for msg in kids(d, W, 'message'):
    p = kids(msg, W, 'part')[0]
    out.append(('message', msg.getAttribute('name'), p.getAttribute('name'), p.getAttribute('element')))
for pt in kids(d, W, 'portType'):
    out.append(('portType', pt.getAttribute('name')))
    for op in kids(pt, W, 'operation'):
        out.append(('op', op.getAttribute('name'), kids(op, W, 'input')[0].getAttribute('message'),
                    kids(op, W, 'output')[0].getAttribute('message'), doc(op)))
for b in kids(d, W, 'binding'):
    sb = kids(b, S, 'binding')[0]
    out.append(('binding', b.getAttribute('name'), b.getAttribute('type'), sb.getAttribute('style'), sb.getAttribute('transport')))
    for op in kids(b, W, 'operation'):
        bodies = [kids(kids(op, W, io)[0], S, 'body')[0] for io in ('input', 'output')]
        out.append(('bop', op.getAttribute('name'), kids(op, S, 'operation')[0].getAttribute('soapAction'))
                   + tuple(x.getAttribute(a) for x in bodies for a in ('use', 'parts')))
for s in kids(d, W, 'service'):
    port = kids(s, W, 'port')[0]
    out.append(('service', s.getAttribute('name'), doc(s), port.getAttribute('name'), port.getAttribute('binding'),
                kids(port, S, 'address')[0].getAttribute('location')))
for t in out:
    print('\t'.join(t))
)py";

using Row = std::vector<std::string>;

// The summary lines of a description, grouped by their first field.
std::map<std::string, std::vector<Row>> summarize(const std::string& wsdl) {
  temp_dir dir;
  write_file(dir.file("velk.wsdl"), wsdl);
  write_file(dir.file("summary.py"), kSummary);
  int status = -1;
  std::string out = run_command("/usr/bin/python3 '" + dir.file("summary.py") + "' '" +
                                    dir.file("velk.wsdl") + "' 2>&1",
                                &status);
  EXPECT_EQ(status, 0) << out;
  std::map<std::string, std::vector<Row>> rows;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    Row row;
    std::istringstream fields(line);
    for (std::string f; std::getline(fields, f, '\t');) row.push_back(f);
    if (line.back() == '\t') row.push_back("");
    rows[row[0]].push_back(Row(row.begin() + 1, row.end()));
  }
  return rows;
}

std::vector<std::string> column(const std::vector<Row>& rows, size_t i) {
  std::vector<std::string> out;
  for (const Row& r : rows) out.push_back(r.at(i));
  return out;
}

std::string input_message(const std::string& op) {
  return op == "verifySession" ? "verifySessionRequest" : op;
}

TEST(Wsdl, DescribesTheServiceWithItsNamesAndTexts) {
  auto rows = summarize(wsdl_src("https://sso.example.org/"));

  EXPECT_EQ(rows["definitions"].at(0), (Row{"definitions", "velk", kService}));
  std::map<std::string, std::string> xmlns;
  for (const Row& r : rows["xmlns"]) xmlns[r[0]] = r[1];
  EXPECT_EQ(xmlns["tns"], kService);
  EXPECT_EQ(xmlns["velk"], kService);
  EXPECT_EQ(xmlns["SOAP"], "http://schemas.xmlsoap.org/wsdl/soap/");
  EXPECT_EQ(xmlns["MIME"], "http://schemas.xmlsoap.org/wsdl/mime/");
  EXPECT_EQ(xmlns["DIME"], "http://schemas.xmlsoap.org/ws/2002/04/dime/wsdl/");
  EXPECT_EQ(xmlns["WSDL"], "http://schemas.xmlsoap.org/wsdl/");
  EXPECT_EQ(rows["schema"].at(0), (Row{kService, "unqualified"}));

  ASSERT_EQ(rows["portType"].size(), 1u);
  EXPECT_EQ(rows["portType"][0][0], "velkPortType");
  const auto& ops = rows["op"];
  ASSERT_EQ(column(ops, 0), kOperations);
  for (size_t i = 0; i < ops.size(); ++i) {
    const std::string& op = kOperations[i];
    EXPECT_EQ(ops[i], (Row{op, "tns:" + input_message(op), "tns:" + op + "Response",
                           "Service definition of function velk__" + op}));
  }

  ASSERT_EQ(rows["binding"].size(), 1u);
  EXPECT_EQ(rows["binding"][0], (Row{"velk", "tns:velkPortType", "document",
                                     "http://schemas.xmlsoap.org/soap/http"}));
  ASSERT_EQ(column(rows["bop"], 0), kOperations);
  for (const Row& r : rows["bop"])
    EXPECT_EQ(Row(r.begin() + 1, r.end()),
              (Row{"", "literal", "parameters", "literal", "parameters"}))
        << r[0];

  // Messages: one per request and response element, in interface order.
  std::vector<Row> expected_messages;
  for (const std::string& op : kOperations) {
    expected_messages.push_back({input_message(op), "parameters", "velk:" + op});
    expected_messages.push_back({op + "Response", "parameters", "velk:" + op + "Response"});
  }
  EXPECT_EQ(rows["message"], expected_messages);

  ASSERT_EQ(rows["service"].size(), 1u);
  EXPECT_EQ(rows["service"][0], (Row{"velk", "gSOAP 2.7.8c generated service definition", "velk",
                                     "tns:velk", "https://sso.example.org/"}));
}

TEST(Wsdl, SchemaDeclaresTypesThenElementsThenOperationElements) {
  auto rows = summarize(wsdl_src("https://sso.example.org/"));
  EXPECT_EQ(column(rows["schema-complexType"], 0),
            (std::vector<std::string>{"registerApplicationResponse", "applications-list",
                                      "listApplicationsResponse", "updateApplicationResponse",
                                      "getApplicationResponse", "userId-login", "users-list",
                                      "listUsersResponse", "authenticateResponse"}));

  // Global elements: 27 simple ones, every request element, every response element; the six
  // responses with a named type come last, typed by it.
  const auto& elements = rows["schema-element"];
  ASSERT_EQ(elements.size(), 27u + 2 * kOperations.size());
  std::map<std::string, std::string> types;
  for (size_t i = 0; i < 27; ++i) types[elements[i][0]] = elements[i][1];
  EXPECT_EQ(types.size(), 27u);
  EXPECT_EQ(types["usersSessionsTimeout"], "xsd:int");
  EXPECT_EQ(types["applicationsList"], "velk:applications-list");
  EXPECT_EQ(types["userIdLogin"], "velk:userId-login");
  EXPECT_EQ(types["usersList"], "velk:users-list");
  for (const char* name : {"applicationId", "certificate", "login", "password", "hashType"})
    EXPECT_EQ(types[name], "xsd:string") << name;

  const std::vector<std::string> typed = {"registerApplication", "listApplications",
                                          "updateApplication", "getApplication", "listUsers",
                                          "authenticate"};
  std::vector<std::string> in_order;
  for (const std::string& op : kOperations) {
    in_order.push_back(op);
    if (std::find(typed.begin(), typed.end(), op) == typed.end()) in_order.push_back(op + "Response");
  }
  for (const std::string& op : typed) in_order.push_back(op + "Response");
  std::vector<std::string> names = column(elements, 0);
  EXPECT_EQ(std::vector<std::string>(names.begin() + 27, names.end()), in_order);
  for (size_t i = 0; i < typed.size(); ++i)
    EXPECT_EQ(elements[elements.size() - typed.size() + i][1], "velk:" + typed[i] + "Response");
}

TEST(Wsdl, NamesTheOperationsTheDispatcherServes) {
  // The generated dispatcher matches each request element by its qualified name.
  std::string dispatcher = read_file(VELK_BINARY_DIR "/src/soap/server/soapServer.cpp");
  std::regex tag("soap_match_tag\\(soap, soap->tag, \"velk:(\\w+)\"\\)");
  std::vector<std::string> served;
  for (std::sregex_iterator it(dispatcher.begin(), dispatcher.end(), tag), end; it != end; ++it)
    served.push_back((*it)[1]);
  EXPECT_EQ(served, kOperations);
}

TEST(Wsdl, EndsWithTheEndpointAndTheClosingTags) {
  const std::string endpoint = "https://sso.example.org:8443/";
  std::string text = wsdl_src(endpoint);
  EXPECT_EQ(text.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n", 0), 0u);
  const std::string tail = "<SOAP:address location=\"" + endpoint +
                           "\"/>\n </port>\n</service>\n</definitions>\n";
  ASSERT_GE(text.size(), tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
}

TEST(Wsdl, EndpointCannotBreakTheDocument) {
  // The endpoint is built from the request's Host header.
  const std::string endpoint = "https://a\"/><x y=\"&amp<z>/";
  auto rows = summarize(wsdl_src(endpoint));
  ASSERT_EQ(rows["service"].size(), 1u);
  EXPECT_EQ(rows["service"][0].back(), endpoint);
}

}  // namespace
