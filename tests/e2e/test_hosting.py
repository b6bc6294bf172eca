"""The hosting layer run end to end with a small echo handler (build/tests/cgi_echo):
as a plain CGI program, and as a FastCGI responder spoken to with cgi-fcgi."""

import os
import shutil
import signal
import socket
import subprocess
import tempfile
import unittest
import urllib.parse

import velk_env
import velk_load

ECHO = os.path.join(velk_env.TESTS_BIN, "cgi_echo")
CGI_FCGI = shutil.which("cgi-fcgi") or "/usr/bin/cgi-fcgi"
TEN_MB = b"0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ" * (10 * 1024 * 1024 // 62 + 1)


class Echo:
    """What the echo handler listed: pid, request number, method, parameters, cookies."""

    def __init__(self, body):
        self.params, self.cookies, self.stdin = {}, {}, None
        for line in body.split(b"\n"):
            if not line:
                continue
            kind, _, rest = line.partition(b" ")
            kind = kind.decode()
            fields = [urllib.parse.unquote_to_bytes(f.decode()) for f in rest.split(b" ")]
            if kind in ("param", "cookie"):
                table = self.params if kind == "param" else self.cookies
                table.setdefault(fields[0].decode(), []).append(fields[1])
            elif kind == "stdin":
                self.stdin = fields[0]
            else:
                setattr(self, kind, int(fields[0]))


def read_events(path):
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return [tuple(line.split()) for line in f]


class Workdir:
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="velk-hosting-")
        self.events = os.path.join(self.dir, "events")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)


class PlainCgi(Workdir, unittest.TestCase):
    def run_echo(self, method="GET", query="", body=b"", env=None):
        e = {"CGI_ECHO_LOG": self.events}
        e.update(env or {})
        return velk_env.run_cgi([ECHO], method=method, query=query, body=body, env=e, timeout=60,
                                unpriv=False)

    def test_one_request_between_init_and_finish(self):
        r = self.run_echo(query="a=1&a=2&c=x+y%21&b", env={"HTTP_COOKIE": "sid=abc;   theme=dark; p=a+b"})
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.header_lines[0], "Content-type: text/plain")
        self.assertEqual(int(r.header("content-length")), len(r.body))
        echo = Echo(r.body)
        self.assertEqual(echo.method, 0)
        self.assertEqual(echo.params, {"a": [b"1", b"2"], "c": [b"x y!"]})
        self.assertEqual(echo.cookies, {"sid": [b"abc"], "theme": [b"dark"], "p": [b"a b"]})
        self.assertEqual(read_events(self.events), [("init", str(echo.pid)), ("finish", str(echo.pid))])

    def test_post_bodies(self):
        raw = b"<x>a+b%41&c=d</x>\x00\xff"
        r = self.run_echo("POST", query="q=1", body=raw, env={"CONTENT_TYPE": "text/xml; charset=utf-8"})
        self.assertEqual(Echo(r.body).params, {"query_string": [raw]})
        r = self.run_echo("POST", body=b"u=1+2&u=%41&v=",
                          env={"CONTENT_TYPE": "application/x-www-form-urlencoded; charset=UTF-8"})
        self.assertEqual(Echo(r.body).params, {"u": [b"1 2", b"A"], "v": [b""]})

    def test_bad_lengths_end_cleanly(self):
        # (CONTENT_LENGTH, body, exit status, text on standard error or parameters made)
        cases = [
            ("20", b"only ten b", 255, "Expected more data on STDIN"),
            ("4", b"longer than four", 255, "Client sent more data than defined by CONTENT_LENGTH"),
            ("4294967295", b"", 255, "Expected more data on STDIN"),
            ("abc", b"some body", 0, {}),
            ("4294967296", b"", 0, {}),
            (str(len(TEN_MB)), TEN_MB, 0, {"query_string": [TEN_MB]}),
        ]
        for length, body, status, outcome in cases:
            with self.subTest(length=length, body=len(body)):
                os.unlink(self.events) if os.path.exists(self.events) else None
                # A hang ends in run_echo's timeout.
                r = self.run_echo("POST", body=body, env={"CONTENT_LENGTH": length})
                self.assertEqual(r.returncode, status, r.stderr)
                if status:
                    self.assertEqual(r.stderr, 'Internal error: std::exception "%s"\n' % outcome)
                    self.assertEqual(r.raw, b"")
                    self.assertEqual([e[0] for e in read_events(self.events)], ["init"])
                else:
                    self.assertEqual(Echo(r.body).params, outcome)
                    self.assertEqual([e[0] for e in read_events(self.events)], ["init", "finish"])


class FastCgi(Workdir, unittest.TestCase):
    """One responder process on a Unix socket handed over as descriptor 0."""

    def setUp(self):
        super().setUp()
        self.socket_path = os.path.join(self.dir, "echo.sock")
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        listener.bind(self.socket_path)
        listener.listen(16)
        try:
            self.process = subprocess.Popen([ECHO], stdin=listener.fileno(), stdout=subprocess.DEVNULL,
                                            stderr=subprocess.PIPE, env={"CGI_ECHO_LOG": self.events})
        finally:
            listener.close()

    def tearDown(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait(10)
        self.process.stderr.close()
        super().tearDown()

    def request(self, method="GET", query="", body=b"", env=None):
        e = {"REQUEST_METHOD": method, "QUERY_STRING": query, "GATEWAY_INTERFACE": "CGI/1.1"}
        if body:
            e["CONTENT_LENGTH"] = str(len(body))
        e.update(env or {})
        p = subprocess.run([CGI_FCGI, "-bind", "-connect", self.socket_path], input=body, env=e,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
        return velk_env.CgiResponse(p.stdout, p.stderr.decode(errors="replace"), p.returncode)

    def stop(self):
        """Asks the responder to stop accepting (the FastCGI library's graceful signal)."""
        self.process.send_signal(signal.SIGUSR1)
        return self.process.wait(20)

    def test_requests_in_a_row_are_kept_apart(self):
        first = self.request(query="a=1&read=no", body=b"UNREAD" * 20000,
                             env={"HTTP_COOKIE": "sid=first", "CONTENT_TYPE": "text/plain"})
        xml = b"<x>+%41</x>"
        second = self.request("POST", query="a=2", body=xml, env={"CONTENT_TYPE": "text/xml"})
        third = self.request(query="read_stdin=1")
        fourth = self.request("POST", body=b"f=1+1&f=2", env={
            "CONTENT_TYPE": "application/x-www-form-urlencoded", "HTTP_COOKIE": "sid=fourth"})
        big = self.request("POST", body=TEN_MB, env={"CONTENT_TYPE": "application/octet-stream"})
        echoes = [Echo(r.body) for r in (first, second, third, fourth, big)]

        self.assertEqual([e.request for e in echoes], [1, 2, 3, 4, 5])
        self.assertEqual(len({e.pid for e in echoes}), 1)
        self.assertEqual((echoes[0].params, echoes[0].cookies),
                         ({"a": [b"1"], "read": [b"no"]}, {"sid": [b"first"]}))
        self.assertEqual((echoes[1].params, echoes[1].cookies), ({"query_string": [xml]}, {}))
        # The first request's unread body is gone: the third sees an empty input of its own.
        self.assertEqual((echoes[2].params, echoes[2].cookies, echoes[2].stdin),
                         ({"read_stdin": [b"1"]}, {}, b""))
        self.assertEqual((echoes[3].params, echoes[3].cookies), ({"f": [b"1 1", b"2"]}, {"sid": [b"fourth"]}))
        self.assertEqual(echoes[4].params, {"query_string": [TEN_MB]})

        self.assertEqual(self.stop(), 0)
        pid = str(echoes[0].pid)
        self.assertEqual(read_events(self.events), [("init", pid), ("finish", pid)])

    def test_answered_connection_is_closed_without_waiting_for_the_server(self):
        # A web server that keeps its end open after the answer must not hold the
        # responder: the connection is closed from this side and the next one served.
        held = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.addCleanup(held.close)
        held.settimeout(10)
        held.connect(self.socket_path)
        held.sendall(velk_load.fastcgi_request({"REQUEST_METHOD": "GET", "QUERY_STRING": "held=1"}))
        answer = velk_load.read_until_closed(held)
        self.assertIn(b"param held 1", answer)
        # Closed outright, not half-closed while the responder drains what we send.
        with self.assertRaises((BrokenPipeError, ConnectionResetError)):
            for _ in range(64):
                held.sendall(b"x" * 65536)
        self.assertEqual(Echo(self.request(query="next=1").body).params, {"next": [b"1"]})

    def test_short_body_ends_the_process_without_finish(self):
        self.assertEqual(Echo(self.request(query="ok=1").body).params, {"ok": [b"1"]})
        self.request("POST", body=b"short", env={"CONTENT_LENGTH": "50"})
        self.assertEqual(self.process.wait(20), 255)
        self.assertIn(b'Internal error: std::exception "Expected more data on STDIN"', self.process.stderr.read())
        self.assertEqual([e[0] for e in read_events(self.events)], ["init"])


if __name__ == "__main__":
    unittest.main(verbosity=2)
