"""corvane run as a plain CGI program on request bodies of any size: whatever
reaches its standard input, and whatever CONTENT_LENGTH says, one run stays
within a fixed amount of memory and answers as it should."""

import os
import re
import subprocess
import tempfile
import unittest

import soap_client
import velk_env

MiB = 1 << 20
PEAK_LIMIT_KB = 48 * 1024

# Runs the command as a child and reports the child's peak resident size on
# standard error. The child is forked from this small interpreter, not from the
# test process, whose own peak would otherwise count as the child's.
PEAK_OF_CHILD = """import os, sys
pid = os.fork()
if pid == 0:
    os.execvp(sys.argv[1], sys.argv[1:])
_, status, usage = os.wait4(pid, 0)
sys.stderr.write("peak_kb %d\\n" % usage.ru_maxrss)
sys.exit(os.waitstatus_to_exitcode(status))
"""


def login_call(login_length):
    """A getUserId call whose login is `login_length` bytes long, as a file."""
    head, tail = soap_client.envelope("getUserId", [("login", "@")]).split(b"@")
    f = tempfile.TemporaryFile()
    f.write(head)
    chunk = b"x" * MiB
    left = login_length
    while left > 0:
        f.write(chunk[:left])
        left -= len(chunk)
    f.write(tail)
    return f


class BodyBound(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.ws = velk_env.Workspace()
        cls.addClassCleanup(cls.ws.remove)
        _, _, ca_pem = velk_env.make_ca(cls.ws.file("ca"))
        with open(ca_pem) as f:
            cls.svc = soap_client.CgiService(cls.ws, f.read())

    def run_with_body(self, body, content_length):
        """One CGI run with `body` (a file) on standard input; returns the response
        and the run's peak resident size in kB."""
        size = body.seek(0, os.SEEK_END)
        body.seek(0)
        env = {"PATH": "/usr/bin:/bin", "REQUEST_METHOD": "POST", "QUERY_STRING": "",
               "CONTENT_TYPE": "text/xml", "HTTP_HOST": "soap.test", "GATEWAY_INTERFACE": "CGI/1.1"}
        if content_length is not None:
            env["CONTENT_LENGTH"] = str(size if content_length == "exact" else content_length)
        cmd = ["/usr/bin/python3", "-c", PEAK_OF_CHILD] + velk_env.unprivileged(
            [velk_env.program("corvane"), "-c", self.svc.config])
        p = subprocess.run(cmd, stdin=body, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           timeout=120)
        stderr = p.stderr.decode(errors="replace")
        peak = re.search(r"peak_kb (\d+)\n$", stderr)
        self.assertIsNotNone(peak, stderr)
        stderr = stderr[:peak.start()]
        return velk_env.CgiResponse(p.stdout, stderr, p.returncode), int(peak.group(1))

    def test_any_body_is_answered_within_bounded_memory(self):
        big = login_call(64 * MiB)
        self.addCleanup(big.close)
        at_bound = login_call(MiB - len(soap_client.envelope("getUserId", [("login", "")])))
        self.addCleanup(at_bound.close)
        refused = ("SOAP-ENV:Client", "Request body too large")
        # (body, CONTENT_LENGTH, exit status, HTTP status, (fault code, fault string) or a log line)
        cases = [
            ("64 MiB", big, "exact", 0, 413, refused),
            ("64 MiB said to be 4 GiB", big, 4 * 1024 * MiB - 1, 0, 413, refused),
            ("64 MiB said to be 100 bytes", big, 100, 255, None, None),
            ("64 MiB without a length", big, None, 0, 500, "[err] No data in query_string"),
            ("1 MiB", at_bound, "exact", 0, 500, ("velk:noSuchUser", "Supplied user id is not registered")),
        ]
        for name, body, length, exit_status, status, outcome in cases:
            with self.subTest(name):
                log_before = len(self.svc.log_text())
                r, peak_kb = self.run_with_body(body, length)
                log = self.svc.log_text()[log_before:]
                print("\n%s: peak resident %.1f MB" % (name, peak_kb / 1024.0), end="")
                self.assertLess(peak_kb, PEAK_LIMIT_KB)
                self.assertEqual((r.returncode, r.status), (exit_status, status), r.stderr)
                if exit_status:
                    self.assertEqual(r.stderr, 'Internal error: std::exception '
                                     '"Client sent more data than defined by CONTENT_LENGTH"\n')
                elif isinstance(outcome, tuple):
                    answer = soap_client.Answer(r.body)
                    self.assertEqual((answer.code, answer.fault["string"]), outcome)
                    self.assertEqual(int(r.header("content-length")), len(r.body))
                else:
                    self.assertEqual(r.body, b"")
                    self.assertIn(outcome, log)
                refusal = re.search(r"\[wrn\] Request body of (\d+) bytes refused: more than 1048576 bytes\n", log)
                self.assertEqual(refusal is not None, status == 413, log)


if __name__ == "__main__":
    unittest.main()
