"""Sets up and runs velk behind lighttpd on this machine.

Used by scripts/run and by the end-to-end tests. A deployment lives in one state
folder: CA, server certificate, database made from db/schema.sql, configuration,
logs and sockets. lighttpd listens on 127.0.0.1 only. Started as root, it drops
to an unprivileged user before it spawns the programs (which refuse root).
"""

import atexit
import os
import pwd
import grp
import shutil
import signal
import socket
import sqlite3
import subprocess
import time

DEPLOY_DIR = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.dirname(DEPLOY_DIR)
SCHEMA_SQL = os.path.join(SOURCE_DIR, "db", "schema.sql")

UNPRIVILEGED_USER = "nobody"


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, timeout=20.0, process=None):
    """Polls until something accepts on 127.0.0.1:port; raises after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if process is not None and process.poll() is not None:
            raise RuntimeError("server exited with status %d before listening" % process.returncode)
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("nothing listens on port %d after %.0f s" % (port, timeout))


def open_to_others(path):
    """True when every folder from / down to `path` lets other users through."""
    path = os.path.abspath(path)
    while True:
        if not os.stat(path).st_mode & 0o001:
            return False
        if path == "/":
            return True
        path = os.path.dirname(path)


def reachable_copy(bin_dir, copy_dir):
    """The programs run as an unprivileged user, who cannot reach a build under a
    private folder (a checkout in /root, say): then they run from copies in copy_dir."""
    if open_to_others(bin_dir):
        return bin_dir
    os.makedirs(copy_dir, exist_ok=True)
    os.chmod(copy_dir, 0o755)
    for name in os.listdir(bin_dir):
        src = os.path.join(bin_dir, name)
        if os.path.isfile(src):
            shutil.copy2(src, copy_dir)
    return copy_dir


def _read(path):
    with open(path) as f:
        return f.read()


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kw)


def make_ca(directory, cn="velk test CA"):
    """A CA in `directory`: ca.crt, ca.key and velk-ca.pem (certificate then key)."""
    os.makedirs(directory, exist_ok=True)
    crt, key = os.path.join(directory, "ca.crt"), os.path.join(directory, "ca.key")
    if not os.path.exists(crt):
        run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-sha256", "-days", "3650",
             "-subj", "/CN=" + cn, "-keyout", key, "-out", crt])
        with open(os.path.join(directory, "velk-ca.pem"), "w") as out:
            out.write(_read(crt) + _read(key))
    return crt, key, os.path.join(directory, "velk-ca.pem")


def make_server_cert(directory, names=("localhost",)):
    """A self-signed TLS server certificate for 127.0.0.1: server.pem (cert and key) and server.crt."""
    pem, crt, key = (os.path.join(directory, n) for n in ("server.pem", "server.crt", "server.key"))
    if not os.path.exists(pem):
        san = ",".join(["IP:127.0.0.1"] + ["DNS:" + n for n in names])
        run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-sha256", "-days", "3650",
             "-subj", "/CN=" + names[0], "-addext", "subjectAltName=" + san,
             "-keyout", key, "-out", crt])
        with open(pem, "w") as out:
            out.write(_read(crt) + _read(key))
    return pem, crt


def create_database(path):
    if not os.path.exists(path):
        db = sqlite3.connect(path)
        db.executescript(_read(SCHEMA_SQL))
        db.commit()
        db.close()


def _fill(template, values):
    text = _read(os.path.join(DEPLOY_DIR, template))
    for k, v in values.items():
        text = text.replace("@%s@" % k, str(v))
    return text


class Deployment:
    """One lighttpd with corvane and/or mirrane.

    relay: "fastcgi", "cgi" or None; soap: True to serve corvane on "/".
    settings: extra KEY=value lines for velk.conf (DEBUG=1 and the like).
    extra_conf: further lighttpd configuration text (another responder for a
    benchmark, say), placed after the programs' sections.
    """

    def __init__(self, state_dir, bin_dir, relay="fastcgi", soap=True, procs=2,
                 https_port=None, http_port=None, domain="localhost", settings=None,
                 extra_conf=None):
        self.state = os.path.abspath(state_dir)
        self.bin = os.path.abspath(bin_dir)
        self.relay, self.soap, self.procs = relay, soap, procs
        self.https_port = https_port or free_port()
        self.http_port = http_port or free_port()
        self.domain = domain
        self.settings = settings or {}
        self.extra_conf = extra_conf or ""
        self.process = None
        self.root = os.geteuid() == 0

    # Paths of interest to callers.
    @property
    def database(self):
        return os.path.join(self.state, "db", "velk.db")

    @property
    def ca_dir(self):
        return os.path.join(self.state, "ca")

    @property
    def config(self):
        return os.path.join(self.state, "velk.conf")

    @property
    def log_file(self):
        return os.path.join(self.state, "log", "velk.log")

    @property
    def breakage_log(self):
        return os.path.join(self.state, "log", "breakage.log")

    @property
    def server_crt(self):
        return os.path.join(self.state, "tls", "server.crt")

    def service_url(self):
        return "https://127.0.0.1:%d/" % self.https_port

    def relay_url(self):
        return "http://%s:%d/relay" % (self.domain, self.http_port)

    def prepare(self):
        for d in ("db", "log", "run", "www", "cgi", "tls", "ca"):
            os.makedirs(os.path.join(self.state, d), exist_ok=True)
        if self.root:
            self.bin = reachable_copy(self.bin, os.path.join(self.state, "bin"))
        make_ca(self.ca_dir)
        make_server_cert(os.path.join(self.state, "tls"))
        create_database(self.database)
        values = {"STATE": self.state, "BIN": self.bin, "HTTPS_PORT": self.https_port,
                  "HTTP_PORT": self.http_port, "PROCS": self.procs, "DOMAIN": self.domain,
                  "SERVER_PEM": os.path.join(self.state, "tls", "server.pem"),
                  "CLIENT_CA": os.path.join(self.ca_dir, "ca.crt")}
        conf = _fill("velk.conf.in", values)
        for k, v in self.settings.items():
            conf += "%s=%s\n" % (k, v)
        with open(self.config, "w") as f:
            f.write(conf)
        includes = []
        if self.relay == "fastcgi":
            includes.append("mirrane-fastcgi.conf.in")
        elif self.relay == "cgi":
            includes.append("mirrane-cgi.conf.in")
            wrapper = os.path.join(self.state, "cgi", "relay.cgi")
            with open(wrapper, "w") as f:
                f.write("#!/bin/sh\nexec '%s/mirrane' -c '%s/velk.conf'\n" % (self.bin, self.state))
            os.chmod(wrapper, 0o755)
        if self.soap:
            includes.append("corvane-fastcgi.conf.in")
        parts = [_fill(i, values) for i in includes]
        if self.extra_conf:
            parts.append(self.extra_conf)
        values["INCLUDES"] = "\n".join(parts)
        if self.root:
            values["SERVER_USER"] = 'server.username = "%s"\nserver.groupname = "%s"' % (
                UNPRIVILEGED_USER, grp.getgrgid(pwd.getpwnam(UNPRIVILEGED_USER).pw_gid).gr_name)
        else:
            values["SERVER_USER"] = ""
        with open(os.path.join(self.state, "lighttpd.conf"), "w") as f:
            f.write(_fill("lighttpd.conf.in", values))
        with open(os.path.join(self.state, "www", "index.html"), "w") as f:
            f.write("velk\n")
        self._open_up()

    def _open_up(self):
        """The programs run unprivileged: they must write the database, its folder
        (journal), the log folder and the socket folder, and read the CA."""
        if not self.root:
            return
        user = pwd.getpwnam(UNPRIVILEGED_USER)
        for d in ("db", "log", "run"):
            path = os.path.join(self.state, d)
            os.chown(path, user.pw_uid, user.pw_gid)
            for name in os.listdir(path):
                os.chown(os.path.join(path, name), user.pw_uid, user.pw_gid)
        for d in (self.state, os.path.join(self.state, "ca"), os.path.join(self.state, "cgi")):
            os.chmod(d, 0o755)
        # The service reads its CA key; keep it from other users but give it to the service user.
        for name in os.listdir(self.ca_dir):
            os.chown(os.path.join(self.ca_dir, name), user.pw_uid, user.pw_gid)
        parent = os.path.dirname(self.state)
        while parent not in ("/", ""):
            st = os.stat(parent)
            if not st.st_mode & 0o001:
                os.chmod(parent, st.st_mode | 0o011)
            parent = os.path.dirname(parent)

    def start(self, timeout=30.0):
        self.prepare()
        self.process = subprocess.Popen(
            ["lighttpd", "-D", "-f", os.path.join(self.state, "lighttpd.conf")],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, start_new_session=True)
        atexit.register(self.stop)
        try:
            wait_for_port(self.https_port, timeout, self.process)
            wait_for_port(self.http_port, timeout, self.process)
        except Exception:
            err = self.process.stderr.read().decode(errors="replace") if self.process.poll() is not None else ""
            self.stop()
            raise RuntimeError("lighttpd did not start: %s\n%s" % (err, self.error_log()))
        return self

    def error_log(self):
        path = os.path.join(self.state, "log", "lighttpd-error.log")
        return _read(path) if os.path.exists(path) else ""

    def stop(self):
        p, self.process = self.process, None
        if p is None:
            return
        try:
            self._end(p)
        finally:
            p.stderr.close()

    @staticmethod
    def _end(p):
        if p.poll() is not None:
            return
        # lighttpd stops its spawned FastCGI processes when it ends.
        try:
            os.killpg(p.pid, signal.SIGTERM)
        except ProcessLookupError:
            return
        try:
            p.wait(timeout=10)
        except subprocess.TimeoutExpired:
            os.killpg(p.pid, signal.SIGKILL)
            p.wait()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def remove(self):
        self.stop()
        shutil.rmtree(self.state, ignore_errors=True)
