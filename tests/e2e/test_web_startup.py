"""Start-up of the two web programs, the SOAP service (build/bin/corvane) and the
relay (build/bin/mirrane), which share it: options before the root check, logger
choice, the CA file, exit statuses; run as plain CGI."""

import os
import unittest

import soap_client
import velk_env

START_LINE = r"\[inf\] pid \d+\. velk-1\.0: %s started$"

# Each program with a request it answers, the answer as (status, location), and what its
# logs show beyond the shared start-up: lines of standard error by position, texts the
# log file holds and lacks with DEBUG set.
PROGRAMS = [
    dict(program="corvane", started="soap",
         request=dict(method="POST", body=soap_client.envelope("getSettings"),
                      env={"CONTENT_TYPE": "text/xml", "HTTP_HOST": "soap.test"}),
         answer=(200, None),
         args=["--DOMAIN_NAME", "relay.test"],
         stderr_lines=[(1, r"\[inf\] Using domain name relay\.test$")],
         file_log_has=["[dbg] Apllication logged as anonymous"],
         file_log_lacks=[]),
    dict(program="mirrane", started="relay",
         request=dict(query="url=/x", env={"SCRIPT_NAME": "/relay", "HTTP_HOST": "relay.test"}),
         answer=(302, "/x?velksid=none"),
         args=[],
         stderr_lines=[(-1, r"process action finished")],
         file_log_has=[],
         file_log_lacks=["Using domain name"]),
]


class Startup(unittest.TestCase):
    def setUp(self):
        self.ws = velk_env.Workspace()
        self.addCleanup(self.ws.remove)
        self.db = self.ws.database()

    def run_program(self, p, *args, unpriv=True):
        cmd = [velk_env.program(p["program"]), "--no-config-file", "--DATABASE_FILE", self.db]
        return velk_env.run_cgi(cmd + list(args), unpriv=unpriv, **p["request"])

    def test_options_answer_before_the_root_check(self):
        for p in PROGRAMS:
            with self.subTest(p["program"]):
                r = self.run_program(p, "--help", unpriv=False)
                self.assertEqual(r.returncode, 0, r.stderr)
                # Both programs share one usage text.
                self.assertTrue(r.raw.startswith(b"Usage: corvane [OPTIONS]\n"), r.raw)
                r = self.run_program(p, "--version", unpriv=False)
                self.assertEqual((r.returncode, r.raw), (0, b"velk-1.0\n"))
                r = self.run_program(p, "--dump-config", unpriv=False)
                self.assertEqual(r.returncode, 0)
                self.assertIn("DB file name: %s\n" % self.db, r.stderr)
                r = self.run_program(p, "--no-such-option", unpriv=False)
                self.assertEqual((r.returncode, r.raw), (1, b""))
                self.assertTrue(r.stderr.startswith("Unable to parse command line: "), r.stderr)

    @unittest.skipUnless(velk_env.IS_ROOT, "needs the super-user")
    def test_refuses_root(self):
        for p in PROGRAMS:
            with self.subTest(p["program"]):
                log = self.ws.file(p["program"] + "-root.log")
                r = self.run_program(p, "--LOG_FILE", log, unpriv=False)
                self.assertEqual((r.returncode, r.stderr, r.raw), (1, "Refusing to run as root.\n", b""))
                self.assertFalse(os.path.exists(log))

    def test_log_file_that_cannot_be_opened(self):
        missing = self.ws.file("missing/velk.log")
        for p in PROGRAMS:
            with self.subTest(p["program"]):
                r = self.run_program(p, "--LOG_FILE", missing)
                self.assertEqual((r.returncode, r.raw), (255, b""))
                self.assertEqual(r.stderr, 'Internal error: std::exception "Unable to open log file %s: '
                                 'No such file or directory"\n' % missing)

    def test_logging_and_missing_ca_file(self):
        for p in PROGRAMS:
            with self.subTest(p["program"]):
                # A missing CA file is no start-up error and leaves no trace in the log.
                r = self.run_program(p, "--LOG_TO_STDERR", "--CA_CERT_FILE", self.ws.file("no-ca.pem"),
                                     *p["args"])
                self.assertEqual((r.returncode, (r.status, r.header("location"))), (0, p["answer"]),
                                 r.stderr)
                lines = r.stderr.splitlines()
                self.assertRegex(lines[0], START_LINE % p["started"])
                for index, pattern in p["stderr_lines"]:
                    self.assertRegex(lines[index], pattern)
                self.assertNotIn("no-ca.pem", r.stderr)
                self.assertNotIn("Start as CGI", r.stderr)

                log = self.ws.file(p["program"] + ".log")
                r = self.run_program(p, "--LOG_FILE", log, "--DEBUG")
                self.assertEqual((r.returncode, r.stderr, (r.status, r.header("location"))),
                                 (0, "", p["answer"]))
                with open(log) as f:
                    text = f.read()
                self.assertIn("velk-1.0: %s started" % p["started"], text)
                self.assertIn("[dbg] Start as CGI", text)
                for expected in p["file_log_has"]:
                    self.assertIn(expected, text)
                for unexpected in p["file_log_lacks"]:
                    self.assertNotIn(unexpected, text)


if __name__ == "__main__":
    unittest.main()
