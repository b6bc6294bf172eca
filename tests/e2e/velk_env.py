"""Shared helpers of the end-to-end tests: paths of the built programs, plain-CGI
runs of a program, and lighttpd deployments (deploy/velk_deploy.py)."""

import atexit
import os
import pwd
import shutil
import sqlite3
import subprocess
import sys
import tempfile

SOURCE_DIR = os.environ.get("VELK_SOURCE_DIR",
                            os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
BIN = os.environ.get("VELK_BIN", os.path.join(SOURCE_DIR, "build", "bin"))
TESTS_BIN = os.environ.get("VELK_TESTS_BIN", os.path.join(SOURCE_DIR, "build", "tests"))

sys.path.insert(0, os.path.join(SOURCE_DIR, "deploy"))
import velk_deploy  # noqa: E402
import velk_ports  # noqa: E402

Deployment = velk_deploy.Deployment
make_ca = velk_deploy.make_ca
# A port for a server started later, which nothing else can take meanwhile.
free_port = velk_ports.free_port
wait_for_port = velk_deploy.wait_for_port

IS_ROOT = os.geteuid() == 0
NOBODY = pwd.getpwnam("nobody")


def _open_to_others(path):
    """True when every folder from / down to `path` lets other users through."""
    path = os.path.abspath(path)
    while True:
        if not os.stat(path).st_mode & 0o001:
            return False
        if path == "/":
            return True
        path = os.path.dirname(path)


def _programs_reachable_by_nobody(bin_dir):
    """The web programs run as nobody: a checkout under a private folder (/root, say)
    hides build/bin from them, and then the tests run copies from a folder of their own."""
    # Before a build there is nothing to copy (a benchmark's --help still answers).
    if not IS_ROOT or not os.path.isdir(bin_dir) or _open_to_others(bin_dir):
        return bin_dir
    copy = tempfile.mkdtemp(prefix="velk-e2e-bin-")
    os.chmod(copy, 0o755)
    atexit.register(shutil.rmtree, copy, True)
    for name in os.listdir(bin_dir):
        src = os.path.join(bin_dir, name)
        if os.path.isfile(src):
            shutil.copy2(src, copy)
    return copy


BIN = _programs_reachable_by_nobody(BIN)


def program(name):
    return os.path.join(BIN, name)


def unprivileged(cmd):
    """The web programs refuse root: as root, run them as nobody."""
    if IS_ROOT:
        return ["setpriv", "--reuid=%d" % NOBODY.pw_uid, "--regid=%d" % NOBODY.pw_gid,
                "--clear-groups"] + list(cmd)
    return list(cmd)


class Workspace:
    """A temporary folder the unprivileged programs can write (database, log).
    Sticky, as /tmp is, so that no account renames another's entries: a
    deployment refuses a state whose folder someone else could swap."""

    def __init__(self):
        self.path = tempfile.mkdtemp(prefix="velk-e2e-")
        os.chmod(self.path, 0o1777)

    def file(self, name):
        return os.path.join(self.path, name)

    def database(self, name="velk.db"):
        path = self.file(name)
        velk_deploy.create_database(path)
        os.chmod(path, 0o666)
        return path

    def write(self, name, text, mode=0o644):
        path = self.file(name)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, mode)
        return path

    def remove(self):
        subprocess.run(["rm", "-rf", self.path])

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.remove()


def sql(database, statement, params=()):
    db = sqlite3.connect(database, timeout=10)
    try:
        rows = db.execute(statement, params).fetchall()
        db.commit()
        return rows
    finally:
        db.close()


class CgiResponse:
    def __init__(self, raw, stderr, returncode):
        self.raw, self.stderr, self.returncode = raw, stderr, returncode
        head, sep, self.body = raw.partition(b"\r\n\r\n")
        if not sep:
            head, self.body = raw, b""
        self.header_lines = [l.decode("latin-1") for l in head.split(b"\r\n")] if head else []
        self.headers = {}
        for line in self.header_lines:
            name, _, value = line.partition(": ")
            self.headers.setdefault(name.lower(), []).append(value)

    def header(self, name):
        values = self.headers.get(name.lower())
        return values[0] if values else None

    @property
    def status(self):
        s = self.header("status")
        return int(s.split()[0]) if s else None


def run_cgi(cmd, method="GET", query="", body=b"", env=None, timeout=30, unpriv=True):
    """Runs a program once as a plain CGI request and returns the parsed response."""
    e = {"PATH": "/usr/bin:/bin", "REQUEST_METHOD": method, "QUERY_STRING": query,
         "GATEWAY_INTERFACE": "CGI/1.1", "SERVER_PROTOCOL": "HTTP/1.1"}
    if body:
        e["CONTENT_LENGTH"] = str(len(body))
    e.update(env or {})
    full = unprivileged(cmd) if unpriv else list(cmd)
    p = subprocess.run(full, input=body, env=e, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       timeout=timeout)
    return CgiResponse(p.stdout, p.stderr.decode(errors="replace"), p.returncode)


def curl(args, timeout=30):
    """Runs curl and returns (status code, headers text, body bytes)."""
    with tempfile.NamedTemporaryFile() as h:
        p = subprocess.run(["curl", "-s", "-S", "--max-time", str(timeout), "-D", h.name,
                            "-o", "-"] + list(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           timeout=timeout + 5)
        with open(h.name, "rb") as f:
            headers = f.read().decode("latin-1")
    if p.returncode != 0:
        raise RuntimeError("curl failed (%d): %s" % (p.returncode, p.stderr.decode(errors="replace")))
    status_line = headers.split("\r\n", 1)[0] if headers else ""
    code = int(status_line.split()[1]) if status_line else 0
    return code, headers, p.stdout
