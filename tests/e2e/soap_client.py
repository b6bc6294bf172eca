"""A small SOAP client for the end-to-end tests of corvane: envelopes built by
hand (so that the tests control every byte), answers parsed with ElementTree,
and corvane run as a plain CGI program on a workspace of its own."""

import os
import re
import xml.etree.ElementTree as ET
from xml.sax.saxutils import escape

import velk_env

SOAP11 = "http://schemas.xmlsoap.org/soap/envelope/"
SOAP12 = "http://www.w3.org/2003/05/soap-envelope"


def _service_namespace():
    text = open(os.path.join(velk_env.SOURCE_DIR, "src", "soap", "velk.h")).read()
    return re.search(r"//gsoap velk service namespace:\s*(\S+)", text).group(1)


NS = _service_namespace()


def envelope(operation, fields=(), soap12=False):
    """The request envelope of `operation`. `fields` is a list of (name, value):
    a name is sent as velk:name unless it starts with "-" (an unqualified local
    element); a value of None sends the element empty."""
    parts = []
    for name, value in fields:
        tag = name[1:] if name.startswith("-") else "velk:" + name
        parts.append("<%s>%s</%s>" % (tag, escape(value or ""), tag))
    return ('<?xml version="1.0" encoding="UTF-8"?>\n'
            '<e:Envelope xmlns:e="%s" xmlns:velk="%s"><e:Body><velk:%s>%s</velk:%s>'
            '</e:Body></e:Envelope>' % (SOAP12 if soap12 else SOAP11, NS, operation,
                                        "".join(parts), operation)).encode()


def split_certificate(pem):
    """(key PEM, certificate PEM) of the text registerApplication returns."""
    i = pem.index("-----BEGIN CERTIFICATE-----")
    return pem[:i], pem[i:]


class Answer:
    """A parsed SOAP answer: `values` maps local element names of the response
    element's children to lists of texts; `fault` holds code, subcode, string and
    detail for a fault."""

    def __init__(self, body):
        self.body = body
        self.fault = None
        self.values = {}
        self.element = None
        root = ET.fromstring(body)
        self.soap12 = root.tag.startswith("{%s}" % SOAP12)
        env = SOAP12 if self.soap12 else SOAP11
        content = root.find("{%s}Body" % env)[0]
        if content.tag == "{%s}Fault" % env:
            self.fault = self._fault(content, env)
            return
        self.element = content.tag.split("}")[-1]
        for child in content.iter():
            if child is not content and len(child) == 0:
                self.values.setdefault(child.tag.split("}")[-1], []).append(child.text or "")

    def _fault(self, node, env):
        def text(path):
            found = node.find(path)
            return None if found is None else (found.text or "")
        if self.soap12:
            e = "{%s}" % env
            detail = node.find(e + "Detail")
            return {"code": text(e + "Code/" + e + "Value"),
                    "subcode": text(e + "Code/" + e + "Subcode/" + e + "Value"),
                    "string": text(e + "Reason/" + e + "Text"),
                    "detail": None if detail is None else "".join(detail.itertext())}
        detail = node.find("detail")
        return {"code": text("faultcode"), "subcode": None, "string": text("faultstring"),
                "detail": None if detail is None else "".join(detail.itertext())}

    def __getitem__(self, name):
        """The single text of a response element (KeyError when absent)."""
        values = self.values[name]
        assert len(values) == 1, values
        return values[0]

    def get(self, name):
        values = self.values.get(name)
        return values[0] if values else None

    @property
    def code(self):
        """The service's fault code: faultcode (SOAP 1.1) or the Subcode (SOAP 1.2)."""
        if not self.fault:
            return None
        return self.fault["subcode"] if self.soap12 else self.fault["code"]


class SoapFault(Exception):
    def __init__(self, answer):
        super().__init__("%s: %s" % (answer.code, answer.fault["string"]))
        self.answer = answer
        self.code = answer.code


class CgiService:
    """corvane run as plain CGI on a workspace: database, the test CA and a log file,
    all named in a velk.conf passed with -c."""

    def __init__(self, workspace, ca_pem, settings=None):
        self.ws = workspace
        self.database = workspace.database()
        self.ca_file = workspace.write("velk-ca.pem", ca_pem, 0o644)
        self.log = workspace.file("velk.log")
        lines = {"DATABASE_FILE": self.database, "CA_CERT_FILE": self.ca_file,
                 "LOG_FILE": self.log, "DOMAIN_NAME": "relay.test", "PORT": "1180",
                 "USER_TIMEOUT": "600"}
        lines.update(settings or {})
        self.config = workspace.write("velk.conf", "".join("%s=%s\n" % kv for kv in lines.items()))

    def raw(self, body=b"", method="POST", query="", cert=None, content_type="text/xml",
            host="soap.test"):
        env = {"HTTP_HOST": host, "CONTENT_TYPE": content_type}
        if cert:
            env["SSL_CLIENT_CERT"] = cert
        return velk_env.run_cgi([velk_env.program("corvane"), "-c", self.config], method=method,
                                query=query, body=body, env=env)

    def call(self, operation, fields=(), cert=None, soap12=False):
        """Runs one operation; returns the Answer, raises SoapFault for a fault."""
        r = self.raw(envelope(operation, fields, soap12), cert=cert)
        assert r.returncode == 0, r.stderr
        answer = Answer(r.body)
        expected = 500 if answer.fault else 200
        assert r.status == expected, (r.status, r.raw)
        if answer.fault:
            raise SoapFault(answer)
        return answer

    def log_text(self):
        return open(self.log).read() if os.path.exists(self.log) else ""

    def register(self, name="app", fields=()):
        """Registers an application; returns (application id, certificate PEM, key PEM)."""
        a = self.call("registerApplication", [("name", name), ("displayName", name + " display"),
                                              ("version", "1"), ("capabilities", "")] + list(fields))
        key, cert = split_certificate(a["certificate"])
        return a["applicationId"], cert, key
