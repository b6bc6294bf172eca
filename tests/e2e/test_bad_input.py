"""Bad input at the edges of the service and the relay: huge bodies, hostile
XML, bytes that are not UTF-8, NUL, CR and LF where texts are expected, SQL
metacharacters, "$uid" in odd places, long URLs and a huge client certificate.
Each is answered as it should be, changes nothing it should not, and no process
dies."""

import os
import subprocess
import time
import unittest
import urllib.parse

import soap_client
import velk_env
from velk_load import FastCgiProgram, SoapCaller, RelayCaller, program_pids, memory_kb

RETURN_URL = "http://app.test/back"


def envelope(operation, inner):
    """An envelope whose operation element holds `inner`, raw bytes sent as they are."""
    return (('<?xml version="1.0" encoding="UTF-8"?>\n<e:Envelope xmlns:e="%s" xmlns:velk="%s"><e:Body>'
             '<velk:%s>' % (soap_client.SOAP11, soap_client.NS, operation)).encode() + inner
            + ("</velk:%s></e:Body></e:Envelope>" % operation).encode())


def snapshot(database):
    return [sorted(velk_env.sql(database, "SELECT * FROM " + table))
            for table in ("users", "applications", "users_sessions", "users_domain_sessions")]


class EdgesUnderLighttpd(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.ws = velk_env.Workspace()
        cls.addClassCleanup(cls.ws.remove)
        # The service itself meets the large and hostile bodies: lighttpd's own size limit is lifted.
        cls.dep = velk_env.Deployment(cls.ws.file("state"), velk_env.BIN, relay="fastcgi", soap=True, procs=1,
                                      max_request_kb=0)
        cls.addClassCleanup(cls.dep.stop)
        cls.dep.start()
        cls.anonymous = SoapCaller(cls.dep)
        cls.addClassCleanup(cls.anonymous.close)
        cls.app_id, cert = cls.anonymous.register(cls.ws, "edge")
        cls.app = SoapCaller(cls.dep, cert)
        cls.addClassCleanup(cls.app.close)
        cls.relay = RelayCaller(cls.dep)
        cls.addClassCleanup(cls.relay.close)
        cls.pids = program_pids("corvane", cls.dep.state) + program_pids("mirrane", cls.dep.state)

    @classmethod
    def tearDownClass(cls):
        try:
            alive = program_pids("corvane", cls.dep.state) + program_pids("mirrane", cls.dep.state)
            if alive != cls.pids:
                raise AssertionError("a process died: %s became %s" % (cls.pids, alive))
        finally:
            super().tearDownClass()

    def call(self, operation, fields=(), status=200):
        got, a = self.app.call(operation, fields)
        self.assertEqual(got, status, a and a.body)
        return a

    def unchanged(self):
        """A context that checks the database is the same after its block."""
        test, before = self, snapshot(self.dep.database)

        class Check:
            def __enter__(self):
                return self

            def __exit__(self, kind, *rest):
                if kind is None:
                    test.assertEqual(snapshot(test.dep.database), before)
        return Check()

    def test_a_100_mb_body_is_refused_in_bounded_memory(self):
        pid, = program_pids("corvane", self.dep.state)
        size = 100 * 1000 * 1000
        with self.unchanged():
            for body in (envelope("getUserId", b"<velk:login>" + b"x" * size + b"</velk:login>"), b"y" * size):
                status, answer = self.app.post(body)
                self.assertEqual((status, soap_client.Answer(answer).code), (413, "SOAP-ENV:Client"))
        peak = memory_kb(pid, "VmHWM") * 1024
        print("\ncorvane VmHWM after a %d MB body: %d MB" % (size // 10**6, peak // 10**6))
        self.assertLess(peak, 48 * 2**20)

    def test_hostile_xml_is_answered_with_a_fault(self):
        laughs = (b'<?xml version="1.0"?><!DOCTYPE l [<!ENTITY a0 "ha">'
                  + b"".join(b'<!ENTITY a%d "%s">' % (i, (b"&a%d;" % (i - 1)) * 10) for i in range(1, 10))
                  + b"]>" + envelope("getUserId", b"<velk:login>&a9;</velk:login>")[39:])
        cases = [
            ("200000 nested elements", envelope("getUserId", b"<a>" * 200000 + b"</a>" * 200000)),
            ("200000 unclosed elements", envelope("getUserId", b"<a>" * 200000)),
            ("a million unknown elements", envelope("getUserId", b"<x/>" * 1000000)),
            ("a 10 MB attribute", envelope("getUserId", b'<velk:login a="' + b"v" * 10**7 + b'">l</velk:login>')),
            ("entity expansion", laughs),
            ("a 10 MB tag name", envelope("getUserId", b"<" + b"t" * 10**7 + b">")),
        ]
        with self.unchanged():
            for name, body in cases:
                with self.subTest(name):
                    # A hang ends in the caller's timeout.
                    status, answer = self.app.post(body)
                    # Over 1 MiB the body is refused unread.
                    self.assertEqual(status, 413 if len(body) > 2**20 else 500, answer[:300])
                    self.assertIsNotNone(soap_client.Answer(answer).code)
        self.assertEqual(self.call("getSettings")["usersSessionsTimeout"], "600")

    def test_prefixes_named_like_references_are_declarations(self):
        """Declaring a prefix named id, ref or href is no multi-reference encoding:
        the envelope is answered, and the engine takes no reference from it in
        either SOAP version. Bound to the encoding namespace, the prefix xmlns
        itself would make it read them as references: that is refused."""
        user_id = self.call("createUser", [("login", "declared"), ("password", "pw")])["userId"]
        declared = b' xmlns:id="urn:x" xmlns:ref="urn:x" xmlns:href="urn:x"'
        status, answer = self.app.post(envelope("getUserId",
                                                b"<velk:login" + declared + b">declared</velk:login>"))
        self.assertEqual((status, soap_client.Answer(answer)["userId"]), (200, user_id), answer)
        # Read as references, these would make the empty login the text of the element "t".
        soap11 = envelope("getUserId",
                          b'<velk:login xmlns:href="#t" xmlns:ref="t"/><x xmlns:id="t">declared</x>')
        soap12 = soap11.replace(soap_client.SOAP11.encode(), soap_client.SOAP12.encode())
        bound = soap12.replace(b"<e:Envelope ",
                               b'<e:Envelope xmlns:xmlns="http://www.w3.org/2003/05/soap-encoding" ')
        no_user = "Supplied user id is not registered"
        refused = "Multi-reference encoding (id, href or ref attributes) is not accepted"
        with self.unchanged():
            for name, body, fault in [("SOAP 1.1", soap11, no_user), ("SOAP 1.2", soap12, no_user),
                                      ("prefix xmlns bound", bound, refused)]:
                with self.subTest(name):
                    status, answer = self.app.post(body)
                    self.assertEqual((status, soap_client.Answer(answer).fault["string"]), (500, fault),
                                     answer)

    def test_bytes_that_are_not_utf8_read_back_consistently(self):
        # A sequence cut short before markup spoils the markup: the request is refused.
        with self.unchanged():
            status, body = self.app.post(envelope("createUser", b"<velk:login>c\xe2\x82</velk:login>"
                                                  b"<velk:password>p</velk:password>"))
            self.assertEqual((status, soap_client.Answer(body).code), (500, "SOAP-ENV:Client"))
            # A lone byte 0x80 to 0x9F is read as a C1 control (0x9B: CSI), in a login as
            # refused as its UTF-8 form or a character reference.
            for login in (b"lone\x9b2J", b"\xc2\x9b2J", b"&#x9b;2J", b"\xe0\x82\x9b2J", b"\x80"):
                status, body = self.app.post(envelope("createUser", b"<velk:login>%s</velk:login>"
                                                      b"<velk:password>p</velk:password>" % login))
                self.assertEqual((status, soap_client.Answer(body).code), (500, "velk:invalidParameter"),
                                 login)
        # Otherwise the service reads the bytes one way and uses that reading everywhere.
        for login, password in [(b"a\xff\xfeb", b"pw"), (b"\xc0\xafoverlong", b"\xc3\x28"),
                                (b"lone\xbf", b"\xed\xa0\x80")]:
            with self.subTest(login=login, password=password):
                status, body = self.app.post(envelope("createUser", b"<velk:login>%s</velk:login>"
                                                      b"<velk:password>%s</velk:password>" % (login, password)))
                self.assertEqual(status, 200, body)
                user_id = soap_client.Answer(body)["userId"]
                # The answer is well-formed XML whatever the service made of the bytes.
                stored = self.call("getUser", [("userId", user_id)])["login"]
                status, body = self.app.post(envelope("getUserId", b"<velk:login>%s</velk:login>" % login))
                self.assertEqual((status, soap_client.Answer(body)["userId"]), (200, user_id))
                self.assertEqual(self.call("getUserId", [("login", stored)])["userId"], user_id)
                status, body = self.app.post(envelope("authenticate", b"<velk:login>%s</velk:login>"
                                                      b"<velk:password>%s</velk:password>" % (login, password)))
                self.assertEqual((status, soap_client.Answer(body)["userId"]), (200, user_id))

    def test_nul_in_soap_texts_is_refused(self):
        """XML cannot carry NUL; the engine's texts end at it, so a login or password
        holding one would be stored or checked cut short. It must be refused."""
        self.call("createUser", [("login", "short"), ("password", "p")])
        with self.unchanged():
            for name, body in [
                ("raw NUL in a login", envelope("createUser", b"<velk:login>n\x00ul</velk:login>"
                                                b"<velk:password>p</velk:password>")),
                ("character reference in a login", envelope("createUser", b"<velk:login>n&#0;ul</velk:login>"
                                                            b"<velk:password>p</velk:password>")),
                ("character reference in a password", envelope("authenticate", b"<velk:login>short</velk:login>"
                                                               b"<velk:password>p&#x0;x</velk:password>")),
            ]:
                with self.subTest(name):
                    status, answer = self.app.post(body)
                    self.assertEqual(status, 500)
                    self.assertIsNotNone(soap_client.Answer(answer).code)

    def test_nul_in_relay_cookies_finds_no_session(self):
        sid = "ef" * 16
        velk_env.sql(self.dep.database, "INSERT INTO users_sessions VALUES (?, 'u', ?, 600)", (sid, int(time.time())))
        target = "/relay?url=" + urllib.parse.quote(RETURN_URL, safe="")
        with self.unchanged():
            for cookie in ("sid=%00", "sid=" + sid + "%00", "sid=%00" + sid):
                with self.subTest(cookie):
                    status, headers = self.relay.get(target, cookie=cookie)
                    self.assertEqual((status, headers["location"]), (302, RETURN_URL + "?velksid=none"))
            # The web server refuses NUL, CR and LF in the query before the relay sees them.
            for query in ("url=http://app.test/%00", "url=http://app.test/%0d%0aX:1", "url=/&token=%00"):
                self.assertEqual(self.relay.get("/relay?" + query)[0], 400, query)

    def test_sql_metacharacters_in_logins_are_stored_exactly(self):
        logins = ["o'brien", "'; DROP TABLE users; --", '"quoted"', "100%", "a_b", "back\\slash",
                  "x' OR '1'='1", "semi;colon", "<tag>&amp;", "$uid", " padded "]
        ids = {}
        for login in logins:
            ids[login] = self.call("createUser", [("login", login), ("password", "pw")])["userId"]
        for login, user_id in ids.items():
            with self.subTest(login):
                self.assertEqual(self.call("getUser", [("userId", user_id)])["login"], login)
                self.assertEqual(self.call("getUserId", [("login", login)])["userId"], user_id)
        listed = self.call("listUsers").values
        self.assertTrue(set(logins) <= set(listed["login"]))
        # LIKE wildcards match nothing but themselves.
        self.call("getUserId", [("login", "10_%")], status=500)

    def test_uid_placeholder_in_odd_places(self):
        restore, change = "$uid$uid/$$uid/$ui/$UID?u=$uid", "http://h/$uid"
        status, a = self.anonymous.call("registerApplication", [
            ("name", "$uid"), ("displayName", "$uid"), ("version", "1"), ("capabilities", ""),
            ("restorePasswordUrl", restore), ("changePasswordUrl", change)])
        self.assertEqual(status, 200, a.body)
        app = SoapCaller(self.dep, self.ws_pair("uid", a["certificate"]))
        self.addCleanup(app.close)
        with self.unchanged():
            status, r = app.call("createUser", [("login", "L"), ("userId", "$uid"), ("password", "pw")])
            self.assertEqual((status, r.code), (500, "velk:invalidParameter"))
        user_id = "0badc0de-0000-4000-8000-000000000000"
        status, r = app.call("createUser", [("login", "at$uid"), ("userId", user_id), ("password", "pw")])
        self.assertEqual(status, 200, r.body)
        expected = restore.replace("$uid", user_id)
        for fields in ([("-userId", user_id)], [("-login", "at$uid")]):
            status, r = app.call("getRestorePasswordUrl", fields)
            self.assertEqual((status, r.get("url")), (200, expected), r.body)
        status, r = app.call("getChangePasswordUrl", [("userId", user_id)])
        self.assertEqual((status, r["url"]), (200, change.replace("$uid", user_id)))

    def assert_base_url_refused(self, fields):
        """authenticate with these fields is refused as an invalid parameter and opens no session."""
        sessions = "SELECT count(*) FROM users_sessions"
        before = velk_env.sql(self.dep.database, sessions)
        a = self.call("authenticate", fields, status=500)
        self.assertEqual(a.code, "velk:invalidParameter", a.body[:300])
        self.assertEqual(velk_env.sql(self.dep.database, sessions), before)

    def test_base_urls_are_bounded_as_a_whole(self):
        self.call("createUser", [("login", "based"), ("password", "pw")])
        login = [("login", "based"), ("password", "pw")]
        self.assert_base_url_refused(login + [("baseUrl", "https://app.test/" + "p" * 20000)])
        at_bound = "https://app.test/" + "p" * (8192 - len("https://app.test/"))
        self.assert_base_url_refused(login + [("baseUrl", at_bound + "p")])
        got = self.call("authenticate", login + [("baseUrl", at_bound)])
        self.assertRegex(got["sessionId"], r"^https://app\.test:443/[0-9a-f]{32}$")
        self.assertEqual(self.call("verifySession", [("sessionId", got["sessionId"])])["userId"], got["userId"])

    def ws_pair(self, name, pem):
        key, cert = soap_client.split_certificate(pem)
        return self.ws.write(name + ".crt", cert, 0o600), self.ws.write(name + ".key", key, 0o600)

    def test_urls_at_and_beyond_fixed_buffer_sizes(self):
        for n in (252, 253, 255, 256, 1023, 1024, 4095, 4096, 4097, 65536):
            with self.subTest(length=n):
                url = "https://app.test/" + "p" * (n - len("https://app.test/"))
                name = "n" * min(n, 256)  # the longest name the service stores
                status, a = self.anonymous.call("registerApplication", [
                    ("name", name), ("displayName", "d"), ("version", "1"), ("capabilities", ""),
                    ("restorePasswordUrl", url + "?$uid"), ("changePasswordUrl", url), ("url", url)])
                if n > 8192:  # the longest URL the service stores
                    self.assertEqual((status, a.code), (500, "velk:invalidParameter"), a.body)
                else:
                    self.assertEqual(status, 200, a.body)
                    got = self.call("getApplication", [("applicationId", a["applicationId"])])
                    self.assertEqual((got["name"], got["restorePasswordUrl"], got["changePasswordUrl"],
                                      got["url"]), (name, url + "?$uid", url, url))
                host = "h" * (n - len("https://:443/"))
                self.call("createUser", [("login", "url%d" % n), ("password", "pw")])
                fields = [("login", "url%d" % n), ("password", "pw"), ("baseUrl", "https://%s/x" % host)]
                if len(host) > 253:  # longer than any DNS name: its origin would be stored for nothing
                    self.assert_base_url_refused(fields)
                else:
                    got = self.call("authenticate", fields)
                    self.assertRegex(got["sessionId"], r"^https://%s:443/[0-9a-f]{32}$" % host)
                if n <= 4097:  # the web server limits the request line
                    status, headers = self.relay.get("/relay?url=" + urllib.parse.quote(url, safe=""))
                    self.assertEqual((status, headers["location"]), (302, url + "?velksid=none"))


class PlainCgiRuns(unittest.TestCase):
    """Inputs a web server may let through that lighttpd refuses or cannot make."""

    @classmethod
    def setUpClass(cls):
        cls.ws = velk_env.Workspace()
        cls.addClassCleanup(cls.ws.remove)
        cls.ca_crt, cls.ca_key, ca_pem = velk_env.make_ca(cls.ws.file("ca"))
        with open(ca_pem) as f:
            cls.service = soap_client.CgiService(cls.ws, f.read())

    def relay(self, query, cookie=None):
        env = {"SCRIPT_NAME": "/relay", "HTTP_HOST": "relay.test:1180"}
        if cookie:
            env["HTTP_COOKIE"] = cookie
        r = velk_env.run_cgi([velk_env.program("mirrane"), "-c", self.service.config], query=query, env=env)
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        return r

    def test_relay_keeps_control_bytes_out_of_its_header(self):
        cases = [
            ("url=http%3A%2F%2Fapp.test%2Fa%0d%0aSet-Cookie:%20x=1", "http://app.test/a%0D%0ASet-Cookie: x=1"),
            ("url=%2Fa%0aRefresh=0", "/a%0ARefresh=0"),
            ("url=http%3A%2F%2Fapp.test%2Fa%00b", "http://app.test/a%00b"),
        ]
        for query, location in cases:
            with self.subTest(query):
                r = self.relay(query)
                self.assertEqual(r.status, 302)
                self.assertEqual(r.header("location"), location + "?velksid=none")
                self.assertEqual(len(r.header_lines), 4, r.header_lines)
                self.assertNotIn(b"\x00", r.raw)
        r = self.relay("url=http://app.test/&token=%00")
        self.assertEqual((r.status, r.header("set-cookie")), (302, None))

    def test_a_client_certificate_of_a_megabyte_is_refused(self):
        # A CGI environment string cannot exceed 128 kB: the request goes over FastCGI.
        program = FastCgiProgram(self.ws, [velk_env.program("corvane"), "-c", self.service.config])
        self.addCleanup(program.stop)
        body = soap_client.envelope("listUsers")
        params = {"REQUEST_METHOD": "POST", "CONTENT_TYPE": "text/xml", "CONTENT_LENGTH": str(len(body)),
                  "HTTP_HOST": "soap.test", "QUERY_STRING": ""}
        with open(self.ca_crt) as f:
            ca_crt = f.read()
        long_subject = self.long_subject_certificate()
        cases = [
            ("a megabyte of text", "x" * 2**20, "velk:FailedAuthentication"),
            ("a megabyte of base64 in PEM markers",
             "-----BEGIN CERTIFICATE-----\n" + ("QUFB" * 16 + "\n") * 16384 + "-----END CERTIFICATE-----\n",
             "velk:FailedAuthentication"),
            ("the authority's own certificate and a megabyte more", ca_crt + "y" * 2**20, None),
            ("a subject of more than 1023 characters", long_subject, None),
        ]
        before = snapshot(self.service.database)
        for name, cert, code in cases:
            with self.subTest(name):
                r = velk_env.CgiResponse(program.request(dict(params, SSL_CLIENT_CERT=cert), body), "", 0)
                self.assertEqual(r.status, 500, r.raw[:300])
                answer = soap_client.Answer(r.body)
                if code:
                    self.assertEqual(answer.code, code)
                else:
                    self.assertIn(answer.code, ("velk:FailedAuthentication", "velk:noSuchApplication",
                                                "velk:internalError"))
        self.assertEqual(snapshot(self.service.database), before)
        self.assertIsNone(program.process.poll())
        self.assertEqual(program.stop(), "")

    def long_subject_certificate(self):
        """A certificate the test CA signed whose one-line subject passes 1023 characters."""
        key, csr, crt = (self.ws.file("long." + e) for e in ("key", "csr", "crt"))
        subject = "".join("/OU=%s" % (chr(ord("a") + i % 26) * 60) for i in range(20)) + "/CN=long"
        velk_deploy_run = dict(check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        subprocess.run(["openssl", "req", "-new", "-newkey", "rsa:2048", "-nodes", "-subj", subject,
                        "-keyout", key, "-out", csr], **velk_deploy_run)
        subprocess.run(["openssl", "x509", "-req", "-in", csr, "-CA", self.ca_crt, "-CAkey", self.ca_key,
                        "-CAcreateserial", "-days", "2", "-sha256", "-out", crt], **velk_deploy_run)
        with open(crt) as f:
            return f.read()


if __name__ == "__main__":
    unittest.main()
