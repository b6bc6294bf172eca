"""The relay in headless Chromium: a login planted through app A serves app B
with a session id of app B's own origin, and "none" once the session is gone.
The two applications are tiny local HTTP servers; the relay runs under lighttpd
as FastCGI. Host names map to 127.0.0.1 inside the browser, so the relay's
cookie carries a real domain."""

import http.server
import shutil
import tempfile
import threading
import time
import unittest
import urllib.parse

from selenium import webdriver
from selenium.webdriver.chrome.service import Service

import velk_env
from test_relay_cgi import domain_session, new_session

CHROMEDRIVER = "/usr/bin/chromedriver"
HOSTS = ("relay.test", "app-a.test", "app-b.test")


class App:
    """One application: records the requests it gets; "/start" sends the browser
    to the relay asking for a session id, every other page just shows its path."""

    def __init__(self, name, relay_url):
        self.name, self.relay_url, self.requests = name, relay_url, []
        self.port = velk_env.free_port()
        app = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                app.requests.append(self.path)
                if self.path == "/start":
                    back = "http://%s:%d/back" % (app.name, app.port)
                    self.send_response(302)
                    self.send_header("Location", app.relay_url + "?" + urllib.parse.urlencode({"url": back}))
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                body = ("<html><body>%s %s</body></html>" % (app.name, self.path)).encode()
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", self.port), Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def origin(self):
        return "http://%s:%d/" % (self.name, self.port)

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


def wait_for(predicate, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError("condition not met within %.0f s" % timeout)


class RelayInBrowser(unittest.TestCase):
    def setUp(self):
        state = tempfile.mkdtemp(prefix="velk-browser-")
        self.addCleanup(shutil.rmtree, state, ignore_errors=True)
        self.deployment = velk_env.Deployment(state, velk_env.BIN, relay="fastcgi", soap=False,
                                              domain="relay.test")
        self.addCleanup(self.deployment.stop)
        self.deployment.start()
        self.app_a = App("app-a.test", self.deployment.relay_url())
        self.addCleanup(self.app_a.stop)
        self.app_b = App("app-b.test", self.deployment.relay_url())
        self.addCleanup(self.app_b.stop)

        profile = tempfile.mkdtemp(prefix="velk-chromium-")
        self.addCleanup(shutil.rmtree, profile, ignore_errors=True)
        options = webdriver.ChromeOptions()
        options.binary_location = "/usr/bin/chromium"
        for flag in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
                     "--disable-component-update", "--disable-sync", "--no-first-run",
                     "--no-proxy-server", "--user-data-dir=" + profile,
                     "--host-resolver-rules=" + ", ".join("MAP %s 127.0.0.1" % h for h in HOSTS)):
            options.add_argument(flag)
        # chromedriver's port is one nothing else can take meanwhile: left to the driver
        # library, it comes from the ephemeral range, where any outgoing connection of a
        # busy machine may take it before chromedriver binds it.
        service = Service(CHROMEDRIVER, port=velk_env.free_port())
        self.browser = webdriver.Chrome(service=service, options=options)
        self.addCleanup(self.browser.quit)
        self.browser.set_page_load_timeout(30)

    def velksid_at_app_b(self):
        """Runs app B's round trip through the relay; returns the velksid it got."""
        seen = len(self.app_b.requests)
        self.browser.get("http://app-b.test:%d/start" % self.app_b.port)
        back = wait_for(lambda: [p for p in self.app_b.requests[seen:] if p.startswith("/back?")])
        self.assertEqual(len(back), 1)
        self.assertEqual(self.browser.current_url, "http://app-b.test:%d%s" % (self.app_b.port, back[0]))
        return urllib.parse.parse_qs(urllib.parse.urlsplit(back[0]).query)["velksid"][0]

    def test_one_login_serves_another_application(self):
        db = self.deployment.database
        sid = new_session(db)

        # App A has logged the user in and sends the browser to plant the session.
        landing = "http://app-a.test:%d/landing?from=login" % self.app_a.port
        self.browser.get(self.deployment.relay_url() + "?" +
                         urllib.parse.urlencode({"token": sid, "url": landing}))
        self.assertEqual(self.browser.current_url, landing)
        self.assertIn("/landing?from=login", self.app_a.requests)
        cookies = self.browser.execute_cdp_cmd("Network.getAllCookies", {})["cookies"]
        self.assertEqual([(c["name"], c["value"], c["domain"], c["path"]) for c in cookies],
                         [("sid", sid, ".relay.test", "/relay")])

        # App B, never logged in itself, gets a session id of its own origin.
        velksid = self.velksid_at_app_b()
        self.assertTrue(velksid.startswith(self.app_b.origin()), velksid)
        self.assertEqual(domain_session(db, velksid), (sid, self.app_b.origin()))
        self.assertEqual(self.velksid_at_app_b(), velksid)

        velk_env.sql(db, "DELETE FROM users_sessions WHERE id = ?", (sid,))
        self.assertEqual(self.velksid_at_app_b(), "none")


if __name__ == "__main__":
    unittest.main()
