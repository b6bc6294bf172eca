"""Start-up of the relay (build/bin/mirrane): options before the root check,
logger choice, exit statuses; run as plain CGI."""

import os
import unittest

import velk_env

MIRRANE = velk_env.program("mirrane")
RELAY_ENV = {"SCRIPT_NAME": "/relay", "HTTP_HOST": "relay.test"}


class Startup(unittest.TestCase):
    def setUp(self):
        self.ws = velk_env.Workspace()
        self.addCleanup(self.ws.remove)
        self.db = self.ws.database()

    def run_relay(self, *args, unpriv=True, query="url=/x"):
        return velk_env.run_cgi([MIRRANE, "--no-config-file", "--DATABASE_FILE", self.db] + list(args),
                                query=query, env=RELAY_ENV, unpriv=unpriv)

    def test_help_and_version_need_no_privilege_check(self):
        r = self.run_relay("--help", unpriv=False)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(r.raw.startswith(b"Usage: corvane [OPTIONS]\n"), r.raw)
        r = self.run_relay("--version", unpriv=False)
        self.assertEqual((r.returncode, r.raw), (0, b"velk-1.0\n"))
        r = self.run_relay("--no-such-option", unpriv=False)
        self.assertEqual(r.returncode, 1)
        self.assertTrue(r.stderr.startswith("Unable to parse command line: "), r.stderr)

    @unittest.skipUnless(velk_env.IS_ROOT, "needs the super-user")
    def test_refuses_root(self):
        log = self.ws.file("root.log")
        r = self.run_relay("--LOG_FILE", log, unpriv=False)
        self.assertEqual((r.returncode, r.stderr, r.raw), (1, "Refusing to run as root.\n", b""))
        self.assertFalse(os.path.exists(log))

    def test_log_file_that_cannot_be_opened(self):
        missing = self.ws.file("missing/velk.log")
        r = self.run_relay("--LOG_FILE", missing)
        self.assertEqual(r.returncode, 255)
        self.assertEqual(r.stderr, 'Internal error: std::exception "Unable to open log file %s: '
                         'No such file or directory"\n' % missing)
        self.assertEqual(r.raw, b"")

    def test_serves_without_ca_file_and_logs_where_told(self):
        # The relay never reads the CA: a missing one goes unnoticed.
        r = self.run_relay("--LOG_TO_STDERR", "--CA_CERT_FILE", self.ws.file("no-ca.pem"))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.header("location"), "/x?velksid=none")
        lines = r.stderr.splitlines()
        self.assertRegex(lines[0], r"inf.*pid \d+\. velk-1\.0: relay started$")
        self.assertIn("process action finished", lines[-1])
        self.assertNotIn("no-ca.pem", r.stderr)
        self.assertNotIn("Start as CGI", r.stderr)

        log = self.ws.file("velk.log")
        r = self.run_relay("--LOG_FILE", log, "--DEBUG")
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        text = open(log).read()
        self.assertIn("velk-1.0: relay started", text)
        self.assertIn("Start as CGI", text)
        self.assertNotIn("Using domain name", text)


if __name__ == "__main__":
    unittest.main()
