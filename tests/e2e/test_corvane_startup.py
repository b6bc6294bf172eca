"""Start-up of the SOAP service (build/bin/corvane): options before the root
check, logger choice, the CA file, exit statuses; run as plain CGI."""

import os
import unittest

import soap_client
import velk_env

CORVANE = velk_env.program("corvane")


class Startup(unittest.TestCase):
    def setUp(self):
        self.ws = velk_env.Workspace()
        self.addCleanup(self.ws.remove)
        self.db = self.ws.database()

    def run_soap(self, *args, unpriv=True):
        body = soap_client.envelope("getSettings")
        return velk_env.run_cgi([CORVANE, "--no-config-file", "--DATABASE_FILE", self.db] + list(args),
                                method="POST", body=body, unpriv=unpriv,
                                env={"CONTENT_TYPE": "text/xml", "HTTP_HOST": "soap.test"})

    def test_options_answer_before_the_root_check(self):
        r = self.run_soap("--help", unpriv=False)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(r.raw.startswith(b"Usage: corvane [OPTIONS]\n"), r.raw)
        r = self.run_soap("--version", unpriv=False)
        self.assertEqual((r.returncode, r.raw), (0, b"velk-1.0\n"))
        r = self.run_soap("--dump-config", unpriv=False)
        self.assertEqual(r.returncode, 0)
        self.assertIn("DB file name: %s\n" % self.db, r.stderr)
        r = self.run_soap("--no-such-option", unpriv=False)
        self.assertEqual((r.returncode, r.raw), (1, b""))

    @unittest.skipUnless(velk_env.IS_ROOT, "needs the super-user")
    def test_refuses_root(self):
        log = self.ws.file("root.log")
        r = self.run_soap("--LOG_FILE", log, unpriv=False)
        self.assertEqual((r.returncode, r.stderr, r.raw), (1, "Refusing to run as root.\n", b""))
        self.assertFalse(os.path.exists(log))

    def test_log_file_that_cannot_be_opened(self):
        missing = self.ws.file("missing/velk.log")
        r = self.run_soap("--LOG_FILE", missing)
        self.assertEqual((r.returncode, r.raw), (255, b""))
        self.assertEqual(r.stderr, 'Internal error: std::exception "Unable to open log file %s: '
                         'No such file or directory"\n' % missing)

    def test_logging_and_missing_ca_file(self):
        # A missing CA file is no start-up error and leaves no trace in the log.
        r = self.run_soap("--LOG_TO_STDERR", "--CA_CERT_FILE", self.ws.file("no-ca.pem"),
                          "--DOMAIN_NAME", "relay.test")
        self.assertEqual((r.returncode, r.status), (0, 200), r.stderr)
        lines = r.stderr.splitlines()
        self.assertRegex(lines[0], r"\[inf\] pid \d+\. velk-1\.0: soap started$")
        self.assertRegex(lines[1], r"\[inf\] Using domain name relay\.test$")
        self.assertNotIn("no-ca.pem", r.stderr)
        self.assertNotIn("Start as CGI", r.stderr)

        log = self.ws.file("velk.log")
        r = self.run_soap("--LOG_FILE", log, "--DEBUG")
        self.assertEqual((r.returncode, r.stderr, r.status), (0, "", 200))
        text = open(log).read()
        self.assertIn("velk-1.0: soap started", text)
        self.assertIn("[dbg] Start as CGI", text)
        self.assertIn("[dbg] Apllication logged as anonymous", text)


if __name__ == "__main__":
    unittest.main()
