"""The SOAP service as one FastCGI process under lighttpd over HTTPS: requests
that end in faults leave nothing behind for the next one, and resident memory
stays flat over thousands of mixed requests."""

import http.client
import os
import ssl
import unittest

import soap_client
import velk_env
import velk_load


def corvane_pids(state_dir):
    return velk_load.program_pids("corvane", state_dir)


resident_kb = velk_load.memory_kb


class OneFastCgiProcess(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.ws = velk_env.Workspace()
        cls.addClassCleanup(cls.ws.remove)
        cls.dep = velk_env.Deployment(cls.ws.file("state"), velk_env.BIN, relay=None, soap=True, procs=1)
        cls.addClassCleanup(cls.dep.stop)
        cls.dep.start()
        tls = ssl.create_default_context(cafile=cls.dep.server_crt)
        cls.conn = http.client.HTTPSConnection("127.0.0.1", cls.dep.https_port, context=tls, timeout=30)
        cls.addClassCleanup(cls.conn.close)

    def post(self, body, method="POST"):
        self.conn.request(method, "/", body=body, headers={"Content-Type": "text/xml"})
        r = self.conn.getresponse()
        return r.status, r.read()

    def call(self, operation, fields=()):
        status, body = self.post(soap_client.envelope(operation, fields))
        answer = soap_client.Answer(body)
        self.assertEqual(status, 500 if answer.fault else 200, body)
        return answer

    def test_faults_leave_nothing_for_the_next_request(self):
        pids = corvane_pids(self.dep.state)
        self.assertEqual(len(pids), 1, pids)
        sequence = [
            ("verifySession", [("sessionId", "nope")], "velk:noSuchSession"),
            ("getSettings", [], None),
            ("noSuchOperation", [], "SOAP-ENV:Client"),
            ("getSettings", [], None),
            ("authenticate", [("login", "a"), ("userId", "b")], "velk:invalidParameter"),
            ("getUserId", [("login", "nobody-here")], "velk:noSuchUser"),
            ("getSettings", [], None),
        ]
        for operation, fields, code in sequence:
            answer = self.call(operation, fields)
            self.assertEqual(answer.code, code)
            if code is None:
                self.assertEqual(answer["usersSessionsTimeout"], "600")
                self.assertEqual(answer.values["hashType"][:2], ["md5", "sha1"])
        status, body = self.post(b"", method="GET")
        self.assertEqual((status, body), (500, b""))
        self.assertEqual(self.call("getSettings")["usersSessionsTimeout"], "600")
        self.assertEqual(corvane_pids(self.dep.state), pids)

    def test_resident_memory_stays_flat(self):
        app = self.call("registerApplication", [("name", "m"), ("displayName", "m"), ("version", "1"),
                                                ("capabilities", "")])
        self.assertIsNone(app.code)
        bodies = [
            soap_client.envelope("getSettings"),
            soap_client.envelope("verifySession", [("sessionId", "0" * 32)]),
            soap_client.envelope("getUserId", [("login", "nobody-here")]),
            soap_client.envelope("noSuchOperation"),
            soap_client.envelope("getApplication", [("applicationId", app.get("applicationId"))]),
            soap_client.envelope("listApplications"),
            b"<not-xml",
        ]

        def serve(count):
            for i in range(count):
                status, _ = self.post(bodies[i % len(bodies)])
                self.assertIn(status, (200, 500))

        pid, = corvane_pids(self.dep.state)
        serve(500)
        before = resident_kb(pid)
        serve(5000)
        after = resident_kb(pid)
        self.assertEqual(corvane_pids(self.dep.state), [pid])
        print("\ncorvane VmRSS: %d kB after warm-up, %d kB after 5000 more requests" % (before, after))
        self.assertLess(after - before, 1024)
        self.assertLess(after, 16 * 1024)


if __name__ == "__main__":
    unittest.main()
