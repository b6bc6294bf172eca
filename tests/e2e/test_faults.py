"""The service and the relay under lighttpd with FastCGI survive faults around
them: a process killed in the middle of a load of writes, a database held locked
by another process past the busy timeout, a log file that refuses every write, and
a certificate authority that cannot be read."""

import os
import signal
import sqlite3
import threading
import time
import unittest
import urllib.parse

import velk_env
import velk_load
from velk_load import SoapCaller, RelayCaller, program_pids, wait_until

RETURN_URL = "http://app.test/back"


def start(test, procs=2, relay=None, overrides=None, settings=None):
    """A started deployment in a fresh workspace, both removed when the test ends."""
    ws = velk_env.Workspace()
    test.addCleanup(ws.remove)
    dep = velk_load.Deployment(ws.file("state"), velk_env.BIN, relay=relay, soap=True, procs=procs,
                               overrides=overrides, settings=settings)
    test.addCleanup(dep.stop)
    dep.start()
    return ws, dep


def register(test, dep, ws, name):
    caller = SoapCaller(dep)
    test.addCleanup(caller.close)
    return caller.register(ws, name)


def rows(dep, statement, params=()):
    return velk_env.sql(dep.database, statement, params)


class KilledInTheMiddleOfWrites(unittest.TestCase):
    PROCS = 3
    THREADS = 6

    def test_no_committed_row_is_lost_and_a_new_process_serves(self):
        ws, dep = start(self, procs=self.PROCS)
        _, cert = register(self, dep, ws, "writer")
        app = SoapCaller(dep, cert)
        users, sessions, failures = [], [], []
        lock = threading.Lock()
        stop = threading.Event()

        def writer(n):
            i = 0
            while not stop.is_set():
                login, password = "w%d-%d" % (n, i), "pw%d-%d" % (n, i)
                i += 1
                status, a = app.call("createUser", [("login", login), ("password", password)])
                if status != 200:
                    with lock:
                        failures.append(("createUser", status, a and a.code))
                    continue
                with lock:
                    users.append((a["userId"], login))
                status, a = app.call("authenticate", [("login", login), ("password", password),
                                                      ("baseUrl", "https://app.test/")])
                with lock:
                    if status == 200:
                        sessions.append(a["relayToken"])
                    else:
                        failures.append(("authenticate", status, a and a.code))
            app.close()

        threads = [threading.Thread(target=writer, args=(n,)) for n in range(self.THREADS)]
        for t in threads:
            t.start()
        try:
            wait_until(lambda: len(users) >= 60, 30, "writes before the kill")
            before = program_pids("corvane", dep.state)
            self.assertEqual(len(before), self.PROCS)
            victim = before[0]
            os.kill(victim, signal.SIGKILL)
            killed_at = len(users)
            wait_until(lambda: len(users) >= killed_at + 60, 30, "writes after the kill")
        finally:
            stop.set()
            for t in threads:
                t.join(60)

        after = wait_until(lambda: (lambda p: p if len(p) == self.PROCS and victim not in p else None)(
            program_pids("corvane", dep.state)), 30, "lighttpd to start a new corvane process")
        self.assertNotIn(victim, after)
        # Only the requests the killed process was serving may have failed, answered by
        # the web server itself (no SOAP fault: the service never refused a write).
        self.assertLessEqual(len(failures), self.THREADS, failures)
        self.assertEqual([f for f in failures if f[2] is not None], [])

        stored = dict(rows(dep, "SELECT id, login FROM users"))
        self.assertEqual([u for u in users if stored.get(u[0]) != u[1]], [])
        live = {r[0] for r in rows(dep, "SELECT id FROM users_sessions")}
        self.assertEqual([s for s in sessions if s not in live], [])
        self.assertEqual(rows(dep, "PRAGMA integrity_check"), [("ok",)])

        for i in range(2 * self.PROCS):
            status, a = app.call("createUser", [("login", "later%d" % i), ("password", "x")])
            self.assertEqual(status, 200, a and a.body)
        app.close()


class DatabaseLockedByAnotherProcess(unittest.TestCase):
    # Only keeps a broken build from hanging: the lock is held until both requests have answered.
    BOUND = 120

    def test_the_waiting_request_fails_at_its_timeout_and_the_next_succeeds(self):
        ws, dep = start(self, relay="fastcgi")
        _, cert = register(self, dep, ws, "locked")
        app, relay = SoapCaller(dep, cert), RelayCaller(dep)
        self.addCleanup(app.close)
        self.addCleanup(relay.close)
        status, a = app.call("createUser", [("login", "waiting"), ("password", "x")])
        self.assertEqual(status, 200, a and a.body)
        sid = "ab" * 16
        rows(dep, "INSERT INTO users_sessions VALUES (?, 'u', ?, 3600)", (sid, int(time.time())))
        target = "/relay?" + urllib.parse.urlencode({"url": RETURN_URL})
        answers = {}

        def soap():
            answers["soap"] = app.call("authenticate", [("login", "waiting"), ("password", "x")])
            app.close()

        def relay_request():
            answers["relay"] = relay.get(target, cookie="sid=" + sid)
            relay.close()

        holder = sqlite3.connect(dep.database, isolation_level=None)
        self.addCleanup(holder.close)
        holder.execute("BEGIN EXCLUSIVE")
        threads = [threading.Thread(target=f) for f in (soap, relay_request)]
        try:
            for t in threads:
                t.start()
            for t in threads:
                t.join(self.BOUND)
        finally:
            answered_while_locked = set(answers)
            holder.execute("COMMIT")
            for t in threads:
                t.join(30)

        # Both gave up while the lock was still held.
        for name in ("soap", "relay"):
            self.assertIn(name, answered_while_locked, "no answer from the " + name)
        # The session could not be written: a fault that says why, and a log line from the relay.
        status, a = answers["soap"]
        self.assertEqual((status, a.code), (500, "velk:internalError"), a and a.body)
        self.assertIn("locked", a.fault["detail"])
        with open(dep.log_file) as f:
            self.assertIn('[err] runtime error: std::runtime_error "database is locked"', f.read())
        status, headers = answers["relay"]
        self.assertEqual(status, 500)
        self.assertNotIn("location", headers)
        self.assertEqual(rows(dep, "SELECT COUNT(*) FROM users_sessions"), [(1,)])

        status, a = app.call("authenticate", [("login", "waiting"), ("password", "x")])
        self.assertEqual(status, 200, a and a.body)
        status, headers = relay.get(target, cookie="sid=" + sid)
        self.assertEqual(status, 302)
        self.assertRegex(headers["location"], r"velksid=http%3A%2F%2Fapp\.test%3A80%2F[0-9a-f]{32}$")


class LogFileRefusesEveryWrite(unittest.TestCase):
    def test_service_and_relay_answer(self):
        ws, dep = start(self, relay="fastcgi", overrides={"LOG_FILE": "/dev/full"},
                        settings={"DEBUG": "1"})
        self.assertEqual(dep.overrides["LOG_FILE"], "/dev/full")
        anonymous = SoapCaller(dep)
        self.addCleanup(anonymous.close)
        _, cert = anonymous.register(ws, "quiet")
        app, relay = SoapCaller(dep, cert), RelayCaller(dep)
        self.addCleanup(app.close)
        self.addCleanup(relay.close)
        pids = program_pids("corvane", dep.state) + program_pids("mirrane", dep.state)

        status, a = app.call("createUser", [("login", "lee"), ("password", "pw")])
        self.assertEqual(status, 200, a and a.body)
        status, a = app.call("authenticate", [("login", "lee"), ("password", "pw"),
                                              ("baseUrl", "https://app.test/")])
        self.assertEqual(status, 200, a and a.body)
        token = a["relayToken"]
        status, a = app.call("verifySession", [("sessionId", "f" * 32)])
        self.assertEqual((status, a.code), (500, "velk:noSuchSession"))

        url = urllib.parse.quote(RETURN_URL, safe="")
        status, headers = relay.get("/relay?token=%s&url=%s" % (token, url))
        self.assertEqual((status, headers.get("location")), (302, RETURN_URL))
        status, headers = relay.get("/relay?url=" + url, cookie=headers["set-cookie"].split(";")[0])
        self.assertEqual(status, 302)
        self.assertIn("velksid=http%3A%2F%2Fapp.test%3A80%2F", headers["location"])
        self.assertEqual(relay.get("/relay")[0], 400)

        self.assertEqual(program_pids("corvane", dep.state) + program_pids("mirrane", dep.state), pids)


class CertificateAuthorityUnusable(unittest.TestCase):
    def test_service_starts_and_certificate_work_fails_as_documented(self):
        ws, dep = start(self, procs=1)
        _, cert = register(self, dep, ws, "before")
        with open(os.path.join(dep.ca_dir, "velk-ca.pem")) as f:
            unreadable = ws.write("unreadable.pem", f.read(), 0)
        cases = [
            # The service reads an empty authority: it can neither issue nor check.
            ("missing", ws.file("no-such-ca.pem"), "velk:internalError", "CA certificate undefined"),
            ("unreadable", unreadable, "velk:internalError", "CA certificate undefined"),
            # A text without a certificate: nothing verifies against it.
            ("no certificate", ws.write("garbage.pem", "not a certificate\n"), "velk:FailedAuthentication",
             None),
        ]
        for name, path, auth_code, auth_detail in cases:
            with self.subTest(name):
                dep.stop()
                dep.overrides["CA_CERT_FILE"] = path
                dep.start()
                anonymous, app = SoapCaller(dep), SoapCaller(dep, cert)
                self.addCleanup(anonymous.close)
                self.addCleanup(app.close)
                status, a = anonymous.call("getSettings")
                self.assertEqual(status, 200, a and a.body)
                status, a = anonymous.call("registerApplication", [("name", "n"), ("displayName", "d"),
                                                                   ("version", "1"), ("capabilities", "")])
                self.assertEqual((status, a.code, a.fault["detail"]),
                                 (500, "velk:internalError", "generate certificate failed!"))
                status, a = app.call("listUsers")
                self.assertEqual((status, a.code), (500, auth_code))
                if auth_detail:
                    self.assertEqual(a.fault["detail"], auth_detail)


if __name__ == "__main__":
    unittest.main()
