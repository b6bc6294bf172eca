"""The relay (build/bin/mirrane) run as a plain CGI program: one process per
request, the request in the environment, sessions made by direct inserts."""

import collections
import concurrent.futures
import os
import re
import secrets
import time
import unittest
import urllib.parse

import velk_env

P3P = 'P3P: CP="NON COR CURa ADMa OUR NOR UNI COM NAV STA"'
YEAR_OF_COOKIE = 365 * 84600  # the cookie builder's "1Y"


def new_session(database, user_id="u1", last_access=None, period=600):
    """A live users_sessions row; returns its id."""
    sid = secrets.token_hex(16)
    velk_env.sql(database, "INSERT INTO users_sessions VALUES (?, ?, ?, ?)",
                 (sid, user_id, int(time.time()) if last_access is None else last_access, period))
    return sid


def session_exists(database, sid):
    return bool(velk_env.sql(database, "SELECT 1 FROM users_sessions WHERE id = ?", (sid,)))


def domain_session(database, dsid):
    """(session_id, domain) that a domain session id stands for, or None."""
    rows = velk_env.sql(database, "SELECT session_id, domain FROM users_domain_sessions WHERE id = ?",
                        (dsid,))
    return rows[0] if rows else None


def velksid_of(location):
    """The decoded velksid parameter of a redirect target."""
    query = urllib.parse.urlsplit(location).query
    return urllib.parse.parse_qs(query, keep_blank_values=True)["velksid"][0]


class RelayCgi(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.ws = velk_env.Workspace()
        cls.db = cls.ws.database()
        cls.log = cls.ws.file("velk.log")
        cls.conf = cls.ws.write("velk.conf", "DATABASE_FILE=%s\nLOG_FILE=%s\nDOMAIN_NAME=relay.test\n"
                                % (cls.db, cls.log))

    @classmethod
    def tearDownClass(cls):
        cls.ws.remove()

    def relay(self, query, method="GET", cookie=None, script="/relay", host="relayhost:1180",
              conf=None):
        env = {"SCRIPT_NAME": script, "HTTP_HOST": host}
        if cookie is not None:
            env["HTTP_COOKIE"] = "sid=" + cookie
        if isinstance(query, dict):
            query = urllib.parse.urlencode(query)
        log_size = os.path.getsize(self.log) if os.path.exists(self.log) else 0
        r = velk_env.run_cgi([velk_env.program("mirrane"), "-c", conf or self.conf], method=method,
                             query=query, env=env)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.body, b"")
        with open(self.log) as f:
            f.seek(log_size)
            r.log = f.read()
        self.assertEqual(r.log.count("process action finished"), 1, r.log)
        return r

    def assert_redirect(self, r, location):
        self.assertEqual(r.status, 302, r.header_lines)
        self.assertEqual(r.header("location"), location)
        self.assertIsNone(r.header("content-type"))
        self.assertIn(P3P, r.header_lines)

    def test_refusals(self):
        url = "http://app/x"
        cases = [  # (method, script, query, status, log text)
            ("POST", "/relay", {"url": url}, 500, "Not supported HTTP method"),
            ("HEAD", "/relay", {"url": url}, 500, "Not supported HTTP method"),
            ("PUT", "/other", {"url": url}, 500, "Not supported HTTP method"),
            ("GET", "/other", {"url": url, "token": "x"}, 404, None),
            ("GET", "/relay/", {"url": url}, 404, None),
            ("GET", "/relay", {"token": "x"}, 400, None),
            ("GET", "/relay", {"url": "ftp://app/"}, 400, "Incorrect URL: Unknown URL scheme: ftp"),
            ("GET", "/relay", {"url": "http://user@app/"}, 400,
             "Incorrect URL: Unexpected character in hostname in URL"),
        ]
        for method, script, query, status, text in cases:
            with self.subTest(method=method, script=script, query=query):
                r = self.relay(query, method=method, script=script)
                self.assertEqual(r.status, status)
                self.assertEqual(r.header_lines[0], "Status: %d %s" % (
                    status, {500: "Internal Error", 404: "Not Found", 400: "Bad Request"}[status]))
                self.assertEqual(r.header("content-type"), "text/plain; charset=utf-8")
                self.assertIsNone(r.header("location"))
                self.assertIsNone(r.header("p3p"))
                self.assertIsNone(r.header("content-length"))
                if text:
                    self.assertIn(text, r.log)

    def test_host_that_is_no_host_is_refused(self):
        # A front server that passes any Host must not let it write cookie
        # attributes (";") or header lines (CR LF) of the caller's choosing.
        # The last four hold nothing but ";" that a host may not.
        sid = new_session(self.db)
        for host in ("a.test; secure; domain=evil.test", "a.test\r\nSet-Cookie: sid=planted",
                     "a.test;domain=evil.test", "a.test;secure", "a.test;", ";a.test", "a_b.test;:80"):
            with self.subTest(host=host):
                r = self.relay({"token": sid, "url": "http://app-a.test/"}, host=host)
                self.assertEqual(r.header_lines[0], "Status: 400 Bad Request")
                self.assertIsNone(r.header("set-cookie"))
                self.assertNotIn("evil", r.raw.decode())
                self.assertIn("Invalid Host header: " + host.replace("\r\n", "\\r\\n"), r.log)
        self.assertTrue(session_exists(self.db, sid))

    def test_token_plants_cookie(self):
        sid = new_session(self.db)
        url = "http://app-a.test:8080/back?x=1"
        before = int(time.time())
        r = self.relay({"token": sid, "url": url})
        after = time.time()
        self.assertEqual(r.header_lines[:2], ["Status: 302 Found", "Location: " + url])
        self.assertRegex(r.header_lines[2], r"^Date: ")
        self.assertEqual(len(r.header_lines), 5)
        self.assertEqual(r.header_lines[3], P3P)
        m = re.fullmatch(r"Set-Cookie: sid=%s; expires=(.*); path=/relay; domain=relayhost" % sid,
                         r.header_lines[4])
        self.assertTrue(m, r.header_lines[4])
        expires = time.mktime(time.strptime(m.group(1), "%a, %d-%b-%Y %H:%M:%S GMT")) - time.timezone
        # Rendered in whole seconds while the request ran.
        self.assertGreaterEqual(expires, before + YEAR_OF_COOKIE)
        self.assertLessEqual(expires, after + YEAR_OF_COOKIE)
        self.assertTrue(session_exists(self.db, sid))

        # A host without a port is the cookie domain as it is; "_", which
        # browsers send in local names, is part of it.
        for host, domain in (("relay.test", "relay.test"), ("a_b.test", "a_b.test"),
                             ("a_b.test:8080", "a_b.test")):
            with self.subTest(host=host):
                r = self.relay({"token": sid, "url": url}, host=host)
                self.assertEqual(r.status, 302)
                self.assertTrue(r.header("set-cookie").endswith("; path=/relay; domain=" + domain),
                                r.header("set-cookie"))

    def test_unknown_token(self):
        kept = new_session(self.db)
        for cookie in (None, kept):
            with self.subTest(cookie=cookie):
                r = self.relay({"token": secrets.token_hex(16), "url": "/next"}, cookie=cookie)
                self.assert_redirect(r, "/next")
                self.assertIsNone(r.header("set-cookie"))
        self.assertTrue(session_exists(self.db, kept))

    def test_token_closes_earlier_cookie_session(self):
        old, new = new_session(self.db), new_session(self.db)
        r = self.relay({"token": new, "url": "http://app/"}, cookie=old)
        self.assert_redirect(r, "http://app/")
        self.assertTrue(r.header("set-cookie").startswith("sid=" + new + ";"))
        self.assertFalse(session_exists(self.db, old))
        self.assertTrue(session_exists(self.db, new))

        # The same token as the cookie: closed, and planted again all the same.
        r = self.relay({"token": new, "url": "http://app/"}, cookie=new)
        self.assertTrue(r.header("set-cookie").startswith("sid=" + new + ";"))
        self.assertFalse(session_exists(self.db, new))
        r = self.relay({"url": "http://app/"}, cookie=new)
        self.assert_redirect(r, "http://app/?velksid=none")

    def test_cookie_answers_domain_session(self):
        sid = new_session(self.db, last_access=int(time.time()) - 300)
        before = int(time.time())
        for url, origin, sep in [("http://apphost/login?x=1", "http://apphost:80/", "&"),
                                 ("https://app-b.test:8443/p", "https://app-b.test:8443/", "?")]:
            with self.subTest(url=url):
                r = self.relay({"url": url}, cookie=sid)
                self.assertEqual(r.status, 302)
                encoded = urllib.parse.quote(origin, safe="")
                self.assertRegex(r.header("location"),
                                 "^" + re.escape(url + sep + "velksid=" + encoded) + "[0-9a-f]{32}$")
                dsid = velksid_of(r.header("location"))
                self.assertEqual(domain_session(self.db, dsid), (sid, origin))
                again = self.relay({"url": url}, cookie=sid)
                self.assertEqual(again.header("location"), r.header("location"))
        # Each verification slides the expiry.
        last_access = velk_env.sql(self.db, "SELECT last_access FROM users_sessions WHERE id = ?", (sid,))
        self.assertGreaterEqual(last_access[0][0], before)

    def test_return_host_bounded_by_longest_dns_name(self):
        # Each new origin a logged-in browser names is stored for good: a host
        # longer than DNS carries is refused before anything is written.
        def dns_name(size):  # labels of 63 bytes, the longest DNS allows
            return ".".join("h" * 63 for _ in range(size // 64 + 1))[:size]

        for host, served in ((dns_name(253), True), (dns_name(253) + ".", True),
                             (dns_name(254), False), (dns_name(300), False)):
            with self.subTest(size=len(host)):
                sid = new_session(self.db, last_access=int(time.time()) - 300)
                url = "http://%s/back" % host
                stored = velk_env.sql(self.db, "SELECT * FROM users_sessions WHERE id = ?", (sid,))
                r = self.relay({"url": url}, cookie=sid)
                bound = velk_env.sql(self.db, "SELECT id, domain FROM users_domain_sessions"
                                     " WHERE session_id = ?", (sid,))
                if served:
                    origin = "http://%s:80/" % host
                    self.assert_redirect(r, url + "?velksid=" + urllib.parse.quote(bound[0][0], safe=""))
                    self.assertEqual(bound[0][1], origin)
                    self.assertRegex(bound[0][0], "^" + re.escape(origin) + "[0-9a-f]{32}$")
                else:
                    self.assertEqual(r.header_lines[0], "Status: 400 Bad Request")
                    self.assertIsNone(r.header("location"))
                    self.assertIn("Incorrect URL: Host name longer than 253 bytes in URL", r.log)
                    self.assertNotIn(host, r.log)
                    self.assertEqual(bound, [])
                    self.assertEqual(stored, velk_env.sql(
                        self.db, "SELECT * FROM users_sessions WHERE id = ?", (sid,)))

    def test_origins_per_session_are_bounded(self):
        # The most domain sessions one session holds (README): one logged-in
        # caller naming a new host with each request stops there, even with
        # several relay processes binding at once.
        bound = 500
        sid = new_session(self.db)
        first = ["http://app-a.test/in", "https://app-b.test:8443/in"]
        answered = [self.relay({"url": url}, cookie=sid).header("location") for url in first]

        def request(i):
            host = ("h%04d." % i + "x" * 63 + ".") * 4
            query = urllib.parse.urlencode({"url": "https://%s/back" % host[:253]})
            return velk_env.run_cgi([velk_env.program("mirrane"), "-c", self.conf], query=query,
                                    env={"SCRIPT_NAME": "/relay", "HTTP_HOST": "relay.test",
                                         "HTTP_COOKIE": "sid=" + sid})

        log_size = os.path.getsize(self.log)
        with concurrent.futures.ThreadPoolExecutor(max_workers=6) as pool:
            responses = list(pool.map(request, range(1500)))
        statuses = collections.Counter(r.status for r in responses)
        self.assertEqual(statuses, {302: bound - len(first), 400: 1500 - bound + len(first)})
        stored = velk_env.sql(self.db, "SELECT id FROM users_domain_sessions WHERE session_id = ?", (sid,))
        self.assertEqual(len(stored), bound)
        self.assertEqual({velksid_of(r.header("location")) for r in responses if r.status == 302}
                         | {velksid_of(location) for location in answered}, {row[0] for row in stored})
        with open(self.log) as f:
            f.seek(log_size)
            self.assertEqual(f.read().count("Origin refused: the session already holds 500 domain sessions,"
                                            " the most one may; https://h"), statuses[400])

        r = self.relay({"url": "http://app-c.test/in"}, cookie=sid)
        self.assertEqual(r.header_lines[0], "Status: 400 Bad Request")
        self.assertIsNone(r.header("location"))
        self.assertIn("Origin refused: the session already holds 500 domain sessions, the most one may;"
                      " http://app-c.test:80/ is not stored", r.log)
        for url, location in zip(first, answered):
            self.assert_redirect(self.relay({"url": url}, cookie=sid), location)
        self.assertEqual(len(velk_env.sql(self.db, "SELECT id FROM users_domain_sessions"
                                          " WHERE session_id = ?", (sid,))), bound)

    def test_cookie_without_live_session(self):
        live = new_session(self.db)
        dsid = velksid_of(self.relay({"url": "http://apphost/"}, cookie=live).header("location"))
        expired = new_session(self.db, last_access=int(time.time()) - 1000, period=600)
        cases = [  # (cookie, url, expected location)
            (None, "http://apphost/", "http://apphost/?velksid=none"),
            (None, "", "?velksid=none"),
            (secrets.token_hex(16), "http://apphost/a?b=c", "http://apphost/a?b=c&velksid=none"),
            (expired, "http://apphost/", "http://apphost/?velksid=none"),
            # A domain session id in the cookie is never resolved, though it names a live session.
            (urllib.parse.quote(dsid, safe=""), "http://apphost/", "http://apphost/?velksid=none"),
        ]
        for cookie, url, location in cases:
            with self.subTest(cookie=cookie, url=url):
                self.assert_redirect(self.relay({"url": url}, cookie=cookie), location)
        self.assertFalse(session_exists(self.db, expired))

    def test_failures_after_url_check_keep_p3p(self):
        sid = new_session(self.db)
        r = self.relay({"url": "/no/host"}, cookie=sid)
        self.assertEqual(r.status, 500)
        self.assertIn(P3P, r.header_lines)
        self.assertIsNone(r.header("location"))
        self.assertIn('runtime error: std::runtime_error "Absolute path is required in url request"',
                      r.log)

        locked = self.ws.write("locked.db", "", mode=0o000)
        conf = self.ws.write("locked.conf", "DATABASE_FILE=%s\nLOG_FILE=%s\nDOMAIN_NAME=relay.test\n"
                             % (locked, self.log))
        for query in ({"url": "http://app/"}, {"url": "http://app/", "token": sid}):
            with self.subTest(query=query):
                r = self.relay(query, conf=conf)
                self.assertEqual(r.status, 500)
                self.assertEqual(r.header("content-type"), "text/plain; charset=utf-8")
                self.assertIn(P3P, r.header_lines)
                self.assertIn("err", r.log)
                self.assertIn('runtime error: std::runtime_error "', r.log)


if __name__ == "__main__":
    unittest.main()
