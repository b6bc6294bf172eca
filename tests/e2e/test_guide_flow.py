"""The application developers' guide (docs/APPLICATIONS.md) run against a real
deployment: its marked request blocks are sent in order (SOAP over HTTPS with the
named client certificate, relay requests over HTTP with one browser's cookie jar)
and each answer must match the answer block that follows. Then the README's
maintenance statement for domain-session rows, run as the operator is told to.
Its Python blocks, as one program, run by the command it prints against a
deployment of their own as the run command makes it, with another python3 first on
PATH and CA bundle variables that would make any client that honours them distrust
the server; run again, the program refuses before it registers anything."""

import ast
import http.client
import os
import re
import ssl
import subprocess
import unittest
import xml.etree.ElementTree as ET

import requests
import zeep
import zeep.exceptions
import zeep.transports

import soap_client
import velk_env

GUIDE = os.path.join(velk_env.SOURCE_DIR, "docs", "APPLICATIONS.md")
README = os.path.join(velk_env.SOURCE_DIR, "README.md")
HOST = "sso.example.org"  # the service's host name in the guide
GUIDE_RELAY_PORT = 8080

SOAP_ENV = "http://schemas.xmlsoap.org/soap/envelope/"
PLACEHOLDER = re.compile(r"\{([A-Z][A-Z0-9_]*)\}")
# A marker line, then a fenced block: <!-- guide: KIND [as=NAME] -->
STEP = re.compile(r"^<!-- guide: (\w+)((?: \w+=\w+)*) -->\n```\w*\n(.*?)^```$", re.M | re.S)
PYTHON = re.compile(r"^```python\n(.*?)^```$", re.M | re.S)
SHELL = re.compile(r"^```sh\n(.*?)^```$", re.M | re.S)


def guide_steps(text):
    """[(kind, options, block text)] of the guide's marked blocks, in order."""
    return [(kind, dict(o.split("=") for o in options.split()), block)
            for kind, options, block in STEP.findall(text)]


def leaves(element):
    """(local name, text) of every element without children, in document order."""
    return [(e.tag.split("}")[-1], (e.text or "").strip()) for e in element.iter() if len(e) == 0]


class Values:
    """The placeholders' values: bound where a name first appears in an answer."""

    def __init__(self):
        self.bound = {}

    def fill(self, text):
        def value(m):
            if m.group(1) not in self.bound:
                raise AssertionError("{%s} is used before an answer binds it" % m.group(1))
            return self.bound[m.group(1)]
        return PLACEHOLDER.sub(value, text)

    def match(self, expected, actual, value_pattern):
        """True when `actual` is `expected` with each bound placeholder replaced by its
        value, each unbound one by anything of `value_pattern` (then bound), and "..."
        by anything."""
        pattern, names = "", []
        for piece in re.split(r"(\{[A-Z][A-Z0-9_]*\}|\.\.\.)", expected):
            name = PLACEHOLDER.fullmatch(piece)
            if piece == "...":
                pattern += ".*?"
            elif name and name.group(1) in self.bound:
                pattern += re.escape(self.bound[name.group(1)])
            elif name:
                pattern += "(%s)" % value_pattern
                names.append(name.group(1))
            else:
                pattern += re.escape(piece)
        m = re.fullmatch(pattern, actual, re.S)
        if m:
            self.bound.update(zip(names, m.groups()))
        return m is not None


def start(cls, domain):
    """A workspace and a started deployment for the test class, both gone after it."""
    cls.ws = velk_env.Workspace()
    cls.addClassCleanup(cls.ws.remove)
    cls.dep = velk_env.Deployment(cls.ws.file("state"), velk_env.BIN, relay="fastcgi", soap=True,
                                  domain=domain)
    cls.addClassCleanup(cls.dep.stop)
    cls.dep.start()


class GuideFlow(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        start(cls, HOST)
        cls.jar = cls.ws.file("browser-cookies")

    def soap(self, body, certificate):
        """(HTTP status, parsed envelope) of one call; `certificate` is key and
        certificate PEM, or None for an anonymous call."""
        if not body.lstrip().startswith("<?xml"):
            body = ('<?xml version="1.0" encoding="UTF-8"?>\n<SOAP-ENV:Envelope xmlns:SOAP-ENV="%s" '
                    'xmlns:velk="%s"><SOAP-ENV:Body>%s</SOAP-ENV:Body></SOAP-ENV:Envelope>'
                    % (SOAP_ENV, soap_client.NS, body))
        tls = ssl.create_default_context(cafile=self.dep.server_crt)
        if certificate:
            pem = self.ws.write("client.pem", certificate, 0o600)
            tls.load_cert_chain(pem)
        conn = http.client.HTTPSConnection("127.0.0.1", self.dep.https_port, context=tls, timeout=30)
        try:
            conn.request("POST", "/", body=body.encode(), headers={"Content-Type": "text/xml; charset=utf-8"})
            r = conn.getresponse()
            return r.status, ET.fromstring(r.read())
        finally:
            conn.close()

    def check_soap(self, values, request, options, expected):
        certificate = values.fill("{%s}" % options["as"]) if "as" in options else None
        status, envelope = self.soap(values.fill(request), certificate)
        answer = envelope.find("{%s}Body" % SOAP_ENV)[0]
        wanted = ET.fromstring('<w xmlns:SOAP-ENV="%s" xmlns:velk="%s">%s</w>'
                               % (SOAP_ENV, soap_client.NS, expected))[0]
        shown = ET.tostring(answer, encoding="unicode")
        self.assertEqual(answer.tag, wanted.tag, shown)
        self.assertEqual(status, 500 if answer.tag == "{%s}Fault" % SOAP_ENV else 200, shown)
        got, want = leaves(answer), leaves(wanted)
        self.assertEqual([n for n, _ in got], [n for n, _ in want], shown)
        for (name, text), (_, pattern) in zip(got, want):
            self.assertTrue(values.match(pattern, text, ".+"), "%s: %r is not %r" % (name, text, pattern))

    def check_relay(self, values, request, expected):
        """Sends the guide's relay request from one browser (a cookie jar kept across
        steps, which supplies the Cookie line the guide shows) to this deployment's port."""
        lines = values.fill(request).splitlines()
        method, target, _ = lines[0].split()
        self.assertEqual(method, "GET")
        headers = dict(l.split(": ", 1) for l in lines[1:])
        self.assertEqual(headers["Host"], "%s:%d" % (HOST, GUIDE_RELAY_PORT))
        if "Cookie" in headers:
            with open(self.jar) as f:
                self.assertIn("\t%s\n" % headers["Cookie"].replace("=", "\t", 1), f.read())
        code, head, body = velk_env.curl(
            ["-b", self.jar, "-c", self.jar,
             "--connect-to", "%s:%d:127.0.0.1:%d" % (HOST, GUIDE_RELAY_PORT, self.dep.http_port),
             "http://" + headers["Host"] + target])
        got = head.split("\r\n")
        want = expected.strip().splitlines()
        self.assertEqual(got[0], want[0])
        for line in want[1:]:
            self.assertTrue(any(values.match(line, g, r"[^&;\s]+") for g in got[1:]),
                            "no header line %r in:\n%s" % (line, head))

    def test_the_guide_runs_as_written(self):
        with open(GUIDE) as f:
            steps = guide_steps(f.read())
        kinds = [k for k, _, _ in steps]
        self.assertLessEqual(set(kinds[0::2]), {"request", "relay"})
        self.assertEqual(set(kinds[1::2]), {"answer"})
        self.assertGreaterEqual(kinds.count("relay"), 3)
        values = Values()
        for number, ((kind, options, request), (_, _, expected)) in enumerate(zip(steps[0::2], steps[1::2])):
            # Later steps build on earlier answers: the first step that differs ends the run.
            try:
                if kind == "relay":
                    self.check_relay(values, request, expected)
                else:
                    self.check_soap(values, request, options, expected)
            except AssertionError as e:
                raise AssertionError("guide step %d (%s) differs: %s"
                                     % (number + 1, request.strip().splitlines()[0], e)) from None
        self.assertEqual(values.bound["RELAY_URL"], "http://%s:%d/relay" % (HOST, self.dep.http_port))
        self.check_maintenance_statement(values)

    def check_maintenance_statement(self, values):
        """The closed session's domain-session rows stay until the operator's statement
        removes them; rows of live sessions stay."""
        with open(README) as f:
            readme = f.read()
        # The command as printed, run from the checkout.
        command, = [l.strip() for l in readme.splitlines()
                    if l.startswith("      scripts/") and "clean-domain-sessions" in l]
        db = self.dep.database

        def rows():
            return sorted(r[0] for r in velk_env.sql(db, "SELECT id FROM users_domain_sessions"))

        closed = ["https://app-a.example.org:443/" + values.bound["A_SESSION"],
                  "https://app-b.example.org:443/" + values.bound["B_SESSION"]]
        live = self.soap('<velk:authenticate><velk:login>dana</velk:login><velk:password>correct horse'
                         '</velk:password><velk:baseUrl>https://app-a.example.org/</velk:baseUrl>'
                         '</velk:authenticate>', None)[1]
        live_id = live.find(".//{%s}sessionId" % soap_client.NS).text
        self.assertEqual(rows(), sorted(closed + [live_id]))
        # For the state the banner names as $VELK_STATE; as root, it runs as the service account.
        done = subprocess.run(["bash", "-c", command], cwd=velk_env.SOURCE_DIR, timeout=60,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              env=dict(os.environ, VELK_STATE=self.dep.state))
        self.assertEqual((done.returncode, done.stdout, done.stderr), (0, b"2 domain sessions removed\n", b""))
        self.assertEqual(rows(), [live_id])


def python_section():
    """(the Python blocks of the guide's Python section as one program, the command
    that section prints to run it)."""
    with open(GUIDE) as f:
        text = f.read()
    section = text[text.index("\n## Calling the service from Python\n"):]
    section = section[:section.index("\n## ", 1)]
    (command,) = SHELL.findall(section)
    return "\n".join(PYTHON.findall(section)), command


class PythonSection(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        start(cls, "localhost")  # as the run command deploys it

    def test_the_python_section_runs_as_written(self):
        program, command = python_section()
        folder = self.ws.file("developer")
        os.mkdir(folder, 0o700)
        with open(os.path.join(folder, "shop.py"), "w") as f:
            f.write(program)
        # Another python3 first on PATH, as pyenv or a virtual environment puts it:
        # the command as printed must not depend on which one that is.
        other = self.ws.file("other-python")
        os.mkdir(other)
        self.ws.write("other-python/python3", "#!/bin/sh\necho 'not the python3 the guide names' >&2\nexit 97\n",
                      0o755)
        # As printed: what the banner's export line sets, and a machine-wide CA bundle
        # that does not hold the run's server certificate.
        env = {"PATH": other + ":/usr/bin:/bin", "VELK_URL": self.dep.service_url(),
               "VELK_STATE": self.dep.state, "REQUESTS_CA_BUNDLE": "/etc/ssl/certs/ca-certificates.crt",
               "CURL_CA_BUNDLE": "/etc/ssl/certs/ca-certificates.crt"}

        def run():
            return subprocess.run(["bash", "-c", command], cwd=folder, env=env, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, text=True, timeout=120)

        def applications():
            return velk_env.sql(self.dep.database,
                                "SELECT id, name, display_name, restore_password_url FROM applications")

        p = run()
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)

        # What it printed is what the service holds.
        (app_id, name, display, restore), = applications()
        (user_id, owner), = velk_env.sql(self.dep.database, "SELECT id, owner_id FROM users WHERE login = 'carol'")
        self.assertEqual(owner, app_id)
        self.assertEqual(p.stdout, "registered as %s\n%s\ncarol logged in and out\n"
                         % (app_id, restore.replace("$uid", user_id)))
        self.assertEqual(velk_env.sql(self.dep.database, "SELECT COUNT(*) FROM users_sessions"), [(0,)])
        # The application's file: its key, then its certificate, for its own account alone.
        pem = os.path.join(folder, "shop.pem")
        self.assertEqual(os.stat(pem).st_mode & 0o777, 0o600)
        with open(pem) as f:
            text = f.read()
        self.assertTrue(text.startswith("-----BEGIN PRIVATE KEY-----\n"), text[:40])
        self.assertIn("-----BEGIN CERTIFICATE-----\n", text)
        # Run again, it refuses before registering: no second application, whose key
        # would be lost, and the first one's file as it was.
        again = run()
        self.assertEqual((again.returncode, again.stdout), (1, ""), again.stderr)
        self.assertEqual(again.stderr, "shop.pem exists: the shop is registered already (its key is in that file)\n")
        self.assertEqual(applications(), [(app_id, name, display, restore)])
        with open(pem) as f:
            self.assertEqual(f.read(), text)

    def test_the_fault_detail_recipe_reads_the_web_servers_own_page(self):
        # The guide's own functions, on this deployment. lighttpd answers a body over
        # 1 MiB with 413 and closes: a call ends with that page (a Fault without a
        # code, the page as bytes in its detail) or, when the connection closed
        # before all was sent, with a ConnectionError, which the guide tells to
        # handle too. A few calls bring the page (more on a busy machine, where the
        # close often comes before the client has sent all).
        program, _ = python_section()
        wanted = ("client", "fault_of", "fault_detail")
        functions = [n for n in ast.parse(program).body if isinstance(n, ast.FunctionDef) and n.name in wanted]
        self.assertEqual(sorted(f.name for f in functions), sorted(wanted))
        guide = {"os": os, "requests": requests, "zeep": zeep, "SERVICE": self.dep.service_url(),
                 "SERVER_CRT": self.dep.server_crt}
        exec(compile(ast.Module(body=functions, type_ignores=[]), GUIDE, "exec"), guide)
        service = guide["client"]()
        self.assertEqual(guide["fault_detail"](guide["fault_of"](service.verifySession, sessionId="0" * 32)), "")
        for _ in range(100):
            try:
                fault = guide["fault_of"](service.getUserId, login="x" * (1 << 20))
                break
            except requests.exceptions.ConnectionError:
                pass
        else:
            self.fail("each of 100 calls over 1 MiB ended with the connection closed before an answer")
        self.assertIsNone(fault.code)
        self.assertIsInstance(fault.detail, bytes)
        self.assertIn("<title>413 Payload Too Large</title>", guide["fault_detail"](fault))


if __name__ == "__main__":
    unittest.main()
