"""The relay under lighttpd over real HTTP with curl, as FastCGI processes and
as a plain CGI program: the token, cookie and refusal flows end to end."""

import os
import re
import tempfile
import unittest
import urllib.parse

import velk_env
from test_relay_cgi import P3P, domain_session, new_session, session_exists, velksid_of

RELAY_HOST = "relay.test"


class RelayUnderLighttpd:
    relay_mode = None

    @classmethod
    def setUpClass(cls):
        cls.state = tempfile.mkdtemp(prefix="velk-relay-%s-" % cls.relay_mode)
        cls.deployment = velk_env.Deployment(cls.state, velk_env.BIN, relay=cls.relay_mode, soap=False,
                                             domain=RELAY_HOST)
        try:
            cls.deployment.start()
        except Exception:
            cls.deployment.remove()
            raise
        cls.db = cls.deployment.database
        cls.base = "http://%s:%d" % (RELAY_HOST, cls.deployment.http_port)
        cls.resolve = ["--resolve", "%s:%d:127.0.0.1" % (RELAY_HOST, cls.deployment.http_port)]

    @classmethod
    def tearDownClass(cls):
        cls.deployment.stop()
        try:
            # The programs' standard error: a crash or a sanitizer report lands here.
            with open(cls.deployment.breakage_log) as f:
                errors = f.read()
        except FileNotFoundError:
            errors = ""
        finally:
            cls.deployment.remove()
        if errors:
            raise AssertionError("the relay wrote to standard error:\n" + errors)

    def get(self, path, query=None, jar=None, cookie=None, extra=()):
        args = list(self.resolve) + list(extra)
        if jar:
            args += ["-b", jar, "-c", jar]
        if cookie:
            args += ["-H", "Cookie: sid=" + cookie]
        url = self.base + path + ("?" + urllib.parse.urlencode(query) if query else "")
        code, headers, body = velk_env.curl(args + [url])
        lines = headers.split("\r\n")
        values = {}
        for line in lines[1:]:
            name, _, value = line.partition(": ")
            values.setdefault(name.lower(), value)
        return code, lines, values, body

    def test_login_then_domain_sessions_with_a_cookie_jar(self):
        jar = os.path.join(self.state, "jar-%s" % self._testMethodName)
        sid = new_session(self.db)
        code, lines, h, body = self.get("/relay", {"token": sid, "url": "http://app-a.test:81/in"}, jar=jar)
        self.assertEqual((code, h.get("location"), body), (302, "http://app-a.test:81/in", b""))
        self.assertIn(P3P, lines)
        self.assertRegex(h["set-cookie"], r"^sid=%s; expires=\w{3}, \d\d-\w{3}-\d{4} [\d:]{8} GMT; "
                         r"path=/relay; domain=%s$" % (sid, re.escape(RELAY_HOST)))

        for app in ("http://app-a.test:81/in", "https://app-b.test/cb?s=1"):
            code, _, h, _ = self.get("/relay", {"url": app}, jar=jar)
            self.assertEqual(code, 302)
            dsid = velksid_of(h["location"])
            origin = "http://app-a.test:81/" if app.startswith("http:") else "https://app-b.test:443/"
            self.assertEqual(domain_session(self.db, dsid), (sid, origin))
            self.assertEqual(self.get("/relay", {"url": app}, jar=jar)[2]["location"], h["location"])

        # A new login replaces the cookie and closes the session the old one named.
        newer = new_session(self.db)
        self.get("/relay", {"token": newer, "url": "/"}, jar=jar)
        self.assertFalse(session_exists(self.db, sid))
        code, _, h, _ = self.get("/relay", {"url": "http://app-a.test:81/in"}, jar=jar)
        self.assertEqual(domain_session(self.db, velksid_of(h["location"]))[0], newer)

        velk_env.sql(self.db, "DELETE FROM users_sessions WHERE id = ?", (newer,))
        self.assertEqual(self.get("/relay", {"url": "/a?b"}, jar=jar)[2]["location"], "/a?b&velksid=none")

    def test_refusals(self):
        sid = new_session(self.db)
        cases = [  # (path, query, curl arguments, status)
            ("/relay", {"url": "http://app/"}, ["-X", "POST", "-d", "x=1"], 500),
            ("/relayx", {"url": "http://app/"}, [], 404),
            ("/relay", {}, [], 400),
            ("/relay", {"url": "gopher://app/"}, [], 400),
            ("/relay", {"url": "/path-only"}, [], 500),
        ]
        for path, query, extra, status in cases:
            with self.subTest(path=path, query=query, extra=extra):
                code, _, h, body = self.get(path, query, cookie=sid, extra=extra)
                self.assertEqual(code, status)
                if not (status == 404 and self.relay_mode == "cgi"):  # there lighttpd finds no file
                    self.assertEqual(body, b"")
                self.assertNotIn("location", h)
        with open(self.deployment.log_file) as f:
            text = f.read()
        self.assertIn("Not supported HTTP method", text)
        self.assertIn('"Absolute path is required in url request"', text)


class RelayFastCgi(RelayUnderLighttpd, unittest.TestCase):
    relay_mode = "fastcgi"


class RelayCgi(RelayUnderLighttpd, unittest.TestCase):
    relay_mode = "cgi"


if __name__ == "__main__":
    unittest.main()
