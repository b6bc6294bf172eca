"""The SOAP service (build/bin/corvane) run as a plain CGI program: every
operation on its main path and on its faults, the callers' rights, the HTTP
side of the service, and the engine's own faults."""

import re
import subprocess
import time
import unittest

import soap_client
import velk_env
from soap_client import SoapFault

UUID = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$")
HASH_TYPES = ["md5", "sha1", "des", "blowfish", "md5_crypt", "md5_crypt_ap", "sha1_d_104",
              "sha1_d_1240", "hmac_sha1_base64"]


class Corvane(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.ws = velk_env.Workspace()
        cls.ca_crt, cls.ca_key, ca_pem = velk_env.make_ca(cls.ws.file("ca"))
        with open(ca_pem) as f:
            cls.ca_pem = f.read()
        cls.svc = soap_client.CgiService(cls.ws, cls.ca_pem)
        cls.a_id, cls.a, _ = cls.svc.register(
            "app-a", [("restorePasswordUrl", "https://a.test/restore?u=$uid&from=velk"),
                      ("changePasswordUrl", "https://a.test/change/$uid")])
        cls.b_id, cls.b, _ = cls.svc.register("app-b")

    @classmethod
    def tearDownClass(cls):
        cls.ws.remove()

    def call(self, *args, **kw):
        return self.svc.call(*args, **kw)

    def fault(self, operation, fields=(), cert=None, soap12=False):
        with self.assertRaises(SoapFault) as raised:
            self.call(operation, fields, cert=cert, soap12=soap12)
        return raised.exception.answer

    def new_user(self, login, password="secret", cert=None):
        return self.call("createUser", [("login", login), ("password", password)],
                         cert=cert or self.a)["userId"]

    def test_applications(self):
        listed = self.call("listApplications")
        self.assertEqual(listed.element, "listApplicationsResponse")
        listed = listed.values["item"]
        self.assertIn(self.a_id, listed)
        self.assertIn(self.b_id, listed)

        got = self.call("getApplication", [("applicationId", self.b_id)])
        self.assertEqual((got["name"], got["displayName"], got["version"], got["capabilities"]),
                         ("app-b", "app-b display", "1", ""))
        for absent in ("restorePasswordUrl", "changePasswordUrl", "url"):
            self.assertIsNone(got.get(absent))

        c_id, c, _ = self.svc.register("app-c")
        updated = self.call("updateApplication", [("applicationId", c_id), ("name", "renamed"),
                                                  ("url", "https://c.test/")], cert=c)
        self.assertEqual(updated.values, {})  # no certificate asked, none given
        got = self.call("getApplication", [("applicationId", c_id)])
        self.assertEqual((got["name"], got["url"]), ("renamed", "https://c.test/"))

        self.call("unregisterApplication", [("applicationId", c_id)], cert=c)
        self.assertEqual(self.fault("getApplication", [("applicationId", c_id)]).code,
                         "velk:noSuchApplication")

    def test_certificate_rotation(self):
        d_id, old, _ = self.svc.register("app-d")
        renewed = self.call("updateApplication", [("applicationId", d_id), ("certificate", "")],
                            cert=old)
        key, new = soap_client.split_certificate(renewed["certificate"])
        self.assertIn("PRIVATE KEY", key)
        # The old certificate works until the new one has been presented once.
        self.call("listUsers", cert=old)
        self.call("listUsers", cert=new)
        self.assertEqual(self.fault("listUsers", cert=old).code, "velk:FailedAuthentication")
        self.call("listUsers", cert=new)

    def test_certificate_issued_by_another_tool(self):
        # `openssl x509 -req` gives a 159-bit serial; signed by the service's authority and
        # naming a registered application, the certificate is simply not that application's.
        key, csr, crt = (self.ws.file(n) for n in ("tool.key", "tool.csr", "tool.crt"))
        for cmd in (["req", "-new", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=" + self.a_id,
                     "-keyout", key, "-out", csr],
                    ["x509", "-req", "-in", csr, "-CA", self.ca_crt, "-CAkey", self.ca_key,
                     "-days", "30", "-out", crt]):
            subprocess.run(["openssl"] + cmd, check=True, capture_output=True)
        serial = subprocess.run(["openssl", "x509", "-noout", "-serial", "-in", crt], check=True,
                                capture_output=True, text=True).stdout
        self.assertGreater(len(serial.strip()), len("serial=") + 16, serial)
        with open(crt) as f:
            answer = self.fault("listUsers", cert=f.read())
        self.assertEqual(answer.code, "velk:FailedAuthentication")

    def test_caller_text_cannot_forge_log_lines(self):
        forged = "00:00:00 2026-01-01 [    1] [EMG] FORGED"
        with velk_env.Workspace() as ws:
            debug = soap_client.CgiService(ws, self.ca_pem, {"DEBUG": "1"})
            with self.assertRaises(SoapFault) as raised:
                debug.call("getUserId", [("login", "mallory\n" + forged)])
            self.assertEqual(raised.exception.answer.code, "velk:noSuchUser")
            log = debug.log_text()
        self.assertIn("Get user id for: mallory\\n" + forged + "\n", log)
        header = re.compile(r"\d\d:\d\d:\d\d \d{4}-\d\d-\d\d \[ *(\d+)\] \[(dbg|inf)\] ")
        pids = set()
        for line in log.splitlines():
            match = header.match(line)
            self.assertTrue(match, line)
            pids.add(match.group(1))
        self.assertEqual(len(pids), 1, pids)
        self.assertNotIn("1", pids)

    def test_users(self):
        uid = self.new_user("alice", "pw1")
        self.assertRegex(uid, UUID)
        stored = self.call("getUserPassword", [("userId", uid)], cert=self.a)
        self.assertEqual(stored["passwordHashType"], "sha1")

        # A given id and hash are stored unchanged.
        given = "0a1b2c3d-0000-4000-8000-00000000abcd"
        made = self.call("createUser", [("login", "alice-copy-by-hash"), ("password", stored["passwordHash"]),
                                        ("passwordHashType", "sha1"), ("userId", given)], cert=self.a)
        self.assertEqual(made["userId"], given)
        again = self.call("getUserPassword", [("userId", given)], cert=self.a)
        self.assertEqual((again["passwordHash"], again["passwordHashType"]),
                         (stored["passwordHash"], "sha1"))
        self.call("authenticate", [("login", "alice-copy-by-hash"), ("password", "pw1")])

        copy = self.call("duplicateUser", [("userId", uid), ("-login", "alice2")], cert=self.a)["userId"]
        self.assertNotEqual(copy, uid)
        got = self.call("getUser", [("userId", copy)])
        self.assertEqual((got["login"], got["applicationId"]), ("alice2", self.a_id))
        self.assertEqual(self.call("getUserId", [("login", "alice2")])["userId"], copy)

        self.call("changeLogin", [("userId", uid), ("login", "alice-renamed")], cert=self.a)
        self.assertEqual(self.call("getUserId", [("login", "alice-renamed")])["userId"], uid)
        self.call("changePassword", [("userId", uid), ("oldPassword", "pw1"), ("newPassword", "pw2")],
                  cert=self.a)
        self.call("authenticate", [("login", "alice-renamed"), ("password", "pw2")])

        self.call("transferOwnership", [("userId", copy), ("applicationId", self.b_id)], cert=self.a)
        self.assertEqual(self.call("getUser", [("userId", copy)])["applicationId"], self.b_id)
        b_users = self.call("listUsers", cert=self.b).values
        self.assertEqual(b_users.get("userId"), [copy])
        self.assertEqual(b_users.get("login"), ["alice2"])
        self.assertIn(uid, self.call("listUsers", cert=self.a).values["userId"])
        anonymous = self.call("listUsers")
        self.assertEqual((anonymous.element, anonymous.values), ("listUsersResponse", {"usersList": [""]}))

        self.assertEqual(self.call("getRestorePasswordUrl", [("-userId", uid)])["url"],
                         "https://a.test/restore?u=%s&from=velk" % uid)
        self.assertEqual(self.call("getRestorePasswordUrl", [("-login", "alice-renamed")])["url"],
                         "https://a.test/restore?u=%s&from=velk" % uid)
        self.assertEqual(self.call("getChangePasswordUrl", [("userId", uid)])["url"],
                         "https://a.test/change/" + uid)
        self.assertEqual(self.call("getRestorePasswordUrl", [("-userId", copy)]).values, {})
        self.assertEqual(self.call("getChangePasswordUrl", [("userId", copy)]).values, {})

        bound = self.call("authenticate", [("userId", uid), ("baseUrl", "https://app.test/")], cert=self.a)
        self.call("deleteUser", [("userId", uid)], cert=self.a)
        self.assertEqual(self.fault("getUser", [("userId", uid)]).code, "velk:noSuchUser")
        # The deleted user's sessions end with it, under each of their ids.
        for sid in (bound["relayToken"], bound["sessionId"]):
            self.assertEqual(self.fault("verifySession", [("sessionId", sid)]).code, "velk:noSuchSession")

    def test_sessions(self):
        uid = self.new_user("bob", "pw")
        plain = self.call("authenticate", [("login", "bob"), ("password", "pw")])
        self.assertEqual(plain.values, {"userId": [uid]})

        bound = self.call("authenticate", [("userId", uid), ("baseUrl", "https://app.test:8443/some/path")],
                          cert=self.a)
        token, dsid = bound["relayToken"], bound["sessionId"]
        self.assertEqual(bound["userId"], uid)
        self.assertRegex(token, r"^[0-9a-f]{32}$")
        self.assertRegex(dsid, r"^https://app\.test:8443/[0-9a-f]{32}$")
        http = self.call("authenticate", [("login", "bob"), ("password", "pw"), ("baseUrl", "http://app.test/x")])
        self.assertRegex(http["sessionId"], r"^http://app\.test:80/[0-9a-f]{32}$")

        for sid in (token, dsid):
            self.assertEqual(self.call("verifySession", [("sessionId", sid)])["userId"], uid)
        self.call("closeSession", [("sessionId", dsid)])
        self.assertEqual(self.fault("verifySession", [("sessionId", token)]).code, "velk:noSuchSession")

        # A relative base URL is refused, and opens no session.
        count = len(velk_env.sql(self.svc.database, "SELECT id FROM users_sessions"))
        refused = self.fault("authenticate", [("login", "bob"), ("password", "pw"), ("baseUrl", "/only/path")])
        self.assertEqual((refused.code, refused.fault["string"], refused.fault["detail"]),
                         ("velk:internalError", "Internal error", "Absolute path is required in baseUrl"))
        self.assertEqual(len(velk_env.sql(self.svc.database, "SELECT id FROM users_sessions")), count)

    def test_settings(self):
        s = self.call("getSettings")
        self.assertEqual(s["usersSessionsTimeout"], "600")
        self.assertEqual(s["relayEndpointUrl"], "http://relay.test:1180/relay")
        self.assertEqual(s.values["hashType"], HASH_TYPES)

    def test_faults(self):
        uid = self.new_user("carol")
        self.new_user("carol-other")
        velk_env.make_ca(self.ws.file("other-ca"), cn="another CA")
        stranger = open(self.ws.file("other-ca/ca.crt")).read()
        a, b, anon = self.a, self.b, None
        u = ("userId", uid)
        cases = [
            # (operation, fields, caller, fault code)
            ("createUser", [("login", "x"), ("password", "p")], anon, "velk:permissionDenied"),
            ("createUser", [("login", "carol"), ("password", "p")], a, "velk:duplicateLogin"),
            ("createUser", [("login", "y"), ("password", "p"), u], a, "velk:duplicateUserId"),
            ("createUser", [("login", "z"), ("password", "p"), ("passwordHashType", "rot13")], a,
             "velk:invalidParameter"),
            ("duplicateUser", [("userId", "no-such-user"), ("-login", "w")], a, "velk:noSuchUser"),
            ("duplicateUser", [u, ("-login", "w")], b, "velk:permissionDenied"),
            ("deleteUser", [u], anon, "velk:permissionDenied"),
            ("deleteUser", [u], b, "velk:permissionDenied"),
            ("getUser", [("userId", "no-such-user")], anon, "velk:noSuchUser"),
            ("getUserId", [("login", "nobody-here")], a, "velk:noSuchUser"),
            ("getUserPassword", [u], b, "velk:permissionDenied"),
            ("getUserPassword", [u], anon, "velk:permissionDenied"),
            ("changeLogin", [u, ("login", "c2")], b, "velk:permissionDenied"),
            ("changeLogin", [u, ("login", "carol-other")], a, "velk:duplicateLogin"),
            ("changePassword", [u, ("newPassword", "n")], anon, "velk:permissionDenied"),
            ("transferOwnership", [u, ("applicationId", self.b_id)], b, "velk:permissionDenied"),
            ("getRestorePasswordUrl", [], anon, "velk:invalidParameter"),
            ("getRestorePasswordUrl", [("-login", "carol"), ("-userId", uid)], anon, "velk:invalidParameter"),
            ("getChangePasswordUrl", [("userId", "no-such-user")], anon, "velk:noSuchUser"),
            ("authenticate", [("login", "carol"), u, ("password", "p")], anon, "velk:invalidParameter"),
            ("authenticate", [u], b, "velk:permissionDenied"),
            ("authenticate", [u], anon, "velk:permissionDenied"),
            ("verifySession", [("sessionId", "0" * 32)], a, "velk:noSuchSession"),
            ("verifySession", [("sessionId", "http://x:80/" + "0" * 32)], a, "velk:noSuchSession"),
            ("getApplication", [("applicationId", "no-such-app")], anon, "velk:noSuchApplication"),
            ("updateApplication", [("applicationId", self.a_id), ("name", "n")], b, "velk:permissionDenied"),
            ("updateApplication", [("applicationId", self.a_id), ("certificate", "x")], a,
             "velk:invalidParameter"),
            ("unregisterApplication", [("applicationId", self.a_id)], anon, "velk:permissionDenied"),
            ("unregisterApplication", [("applicationId", "no-such-app")], a, "velk:noSuchApplication"),
            ("getSettings", [], stranger, "velk:FailedAuthentication"),
        ]
        for operation, fields, caller, code in cases:
            with self.subTest(operation=operation, fields=fields, code=code):
                answer = self.fault(operation, fields, cert=caller)
                self.assertEqual(answer.code, code)
                self.assertIn("SOAP Fault: [%s] " % code, self.svc.log_text())
        self.assertEqual(self.call("getUser", [u])["login"], "carol")

    def test_invalid_credentials_are_answered_late(self):
        self.new_user("dave", "right")
        for fields in ([("login", "dave"), ("password", "wrong")],
                       [("login", "no-such-login"), ("password", "x")]):
            started = time.monotonic()
            answer = self.fault("authenticate", fields)
            self.assertGreaterEqual(time.monotonic() - started, 2.0)
            self.assertEqual((answer.code, answer.fault["string"]),
                             ("velk:invalidCredentials",
                              "Supplied user id/password do not match any registered user"))

    def test_soap12(self):
        s = self.call("getSettings", soap12=True)
        self.assertTrue(s.soap12)
        self.assertEqual(s["usersSessionsTimeout"], "600")
        f = self.fault("getUserId", [("login", "nobody-here")], soap12=True)
        self.assertTrue(f.soap12)
        self.assertEqual((f.fault["code"], f.fault["subcode"], f.fault["string"]),
                         ("SOAP-ENV:Sender", "velk:noSuchUser", "Supplied user id is not registered"))
        f = self.fault("authenticate", [("login", "nobody-here"), ("baseUrl", "/x")], soap12=False)
        self.assertEqual(f.code, "velk:noSuchUser")
        self.new_user("erin", "pw")
        f = self.fault("authenticate", [("login", "erin"), ("password", "pw"), ("baseUrl", "/x")],
                       soap12=True)
        self.assertEqual((f.fault["code"], f.fault["subcode"]), ("SOAP-ENV:Receiver", "velk:internalError"))

    def test_values_travel_escaped_once(self):
        value = "https://a.test/r?x=1&y=2<3>&amp;"
        # Together they make a request of well over 5000 bytes, each within its field's bound.
        long_name, long_text = "long & <text> " * 70, "long & <text> " * 290
        e_id, e, _ = self.svc.register("app-e", [("restorePasswordUrl", value)])
        fields = [("applicationId", e_id), ("displayName", long_name), ("capabilities", long_text)]
        self.assertGreater(len(soap_client.envelope("updateApplication", fields)), 5000)
        self.call("updateApplication", fields, cert=e)
        r = self.svc.raw(soap_client.envelope("getApplication", [("applicationId", e_id)]))
        self.assertIn(b"https://a.test/r?x=1&amp;y=2&lt;3&gt;&amp;amp;", r.body)
        got = soap_client.Answer(r.body)
        self.assertEqual((got["restorePasswordUrl"], got["displayName"], got["capabilities"]),
                         (value, long_name, long_text))

    def test_reply_blocks(self):
        ok = self.svc.raw(soap_client.envelope("getSettings"))
        self.assertEqual(ok.header_lines[:2], ["Status: 200 OK", "Content-type: text/xml; charset=utf-8"])
        self.assertRegex(ok.header_lines[2], r"^Date: ")
        self.assertEqual(ok.header_lines[3], "Content-length: %d" % len(ok.body))
        self.assertEqual(len(ok.header_lines), 4)
        # The engine's own HTTP lines never reach the body: it is the envelope alone.
        self.assertTrue(ok.body.startswith(b"<SOAP-ENV:Envelope") or ok.body.startswith(b"<?xml"), ok.body)

        fault = self.svc.raw(soap_client.envelope("getUserId", [("login", "nobody-here")]))
        self.assertEqual(fault.header_lines[0], "Status: 500 Internal Error")
        self.assertEqual(fault.header("content-length"), str(len(fault.body)))
        self.assertTrue(fault.body.startswith(b"<SOAP-ENV:Envelope"), fault.body)

    def test_description(self):
        for method in ("GET", "HEAD", "POST"):
            with self.subTest(method=method):
                r = self.svc.raw(method=method, query="WSDL", host="soap.test:8443")
                self.assertEqual((r.returncode, r.status), (0, 200), r.stderr)
                self.assertEqual(r.header("content-type"), "text/xml; charset=utf-8")
                self.assertEqual(r.header("content-length"), str(len(r.body)))
                self.assertTrue(r.body.startswith(b'<?xml version="1.0" encoding="UTF-8"?>'))
                self.assertTrue(r.body.endswith(b'<SOAP:address location="https://soap.test:8443/"/>\n'
                                                b' </port>\n</service>\n</definitions>\n'), r.body[-200:])

    def test_requests_without_a_soap_exchange(self):
        cases = [
            ("GET", b"", "text/xml", "Not supported HTTP method"),
            ("POST", soap_client.envelope("getSettings"), "application/x-www-form-urlencoded",
             "No data in query_string"),
            ("POST", b"", "text/xml", "No data in query_string"),
        ]
        for method, body, content_type, line in cases:
            with self.subTest(method=method, content_type=content_type):
                r = self.svc.raw(body, method=method, content_type=content_type)
                self.assertEqual((r.returncode, r.status, r.body), (0, 500, b""), r.stderr)
                self.assertIsNone(r.header("content-length"))
                self.assertRegex(self.svc.log_text(), r"\[err\] %s\n" % line)

    def test_unreadable_database(self):
        conf = self.ws.write("broken.conf", "DATABASE_FILE=%s\nLOG_FILE=%s\n"
                             % (self.ws.file("no/such/dir/velk.db"), self.ws.file("broken.log")))
        r = velk_env.run_cgi([velk_env.program("corvane"), "-c", conf], method="POST",
                             body=soap_client.envelope("getSettings"),
                             env={"CONTENT_TYPE": "text/xml", "HTTP_HOST": "soap.test"})
        self.assertEqual((r.returncode, r.status, r.body), (0, 500, b""))
        log = open(self.ws.file("broken.log")).read()
        self.assertRegex(log, r'\[err\] internal error: std::exception ".*unable to open database')

    def test_engine_faults_are_not_logged(self):
        before = self.svc.log_text().count("SOAP Fault")
        for body in (soap_client.envelope("noSuchOperation"), b"<?xml version='1.0'?><e:Envelope",
                     b"this is not XML"):
            with self.subTest(body=body):
                r = self.svc.raw(body)
                self.assertEqual(r.status, 500)
                answer = soap_client.Answer(r.body)
                self.assertEqual(answer.fault["code"], "SOAP-ENV:Client")
        self.assertEqual(self.svc.log_text().count("SOAP Fault"), before)
        self.assertEqual(self.call("getSettings")["usersSessionsTimeout"], "600")


if __name__ == "__main__":
    unittest.main()
