"""Sets up and runs velk behind lighttpd on this machine.

Used by scripts/run and by the end-to-end tests. A deployment lives in one state
folder: CA, server certificate, database made from db/schema.sql, configuration,
logs, sockets and (when started as root) the programs. lighttpd listens on
127.0.0.1 only. Started as root, it drops to the service account (created when
missing) before it spawns the programs, which refuse root; that account owns the
whole state folder and nothing in it is open to any other account. Started as an
ordinary user, everything runs as that user with the same closed modes.
"""

import atexit
import http.client
import os
import pwd
import grp
import resource
import shutil
import signal
import socket
import sqlite3
import ssl
import stat
import subprocess
import time

DEPLOY_DIR = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.dirname(DEPLOY_DIR)
SCHEMA_SQL = os.path.join(SOURCE_DIR, "db", "schema.sql")

# The dedicated system account the web server and the programs run as when started as root.
SERVICE_ACCOUNT = "velk"
PROGRAMS = ("corvane", "mirrane", "olmarde", "tressik")

# Modes inside the state folder; nothing is open to other accounts. Folders that
# hold secrets or sockets are closed to the group too.
PRIVATE_DIRS = ("ca", "db", "run", "tls")
SECRET_SUFFIXES = (".key", ".pem", ".db", ".db-wal", ".db-shm", ".db-journal")
# The largest request lighttpd lets through, in KB (larger ones are answered 413).
MAX_REQUEST_KB = 1024
# lighttpd creates the FastCGI sockets with its umask: only their owner may connect.
SERVER_UMASK = 0o027


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def port_is_free(port):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("127.0.0.1", port))
            return True
        except OSError:
            return False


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


def service_account(name=SERVICE_ACCOUNT):
    """The password entry of the service account, created as a system account
    (no login shell, no home) when missing. Deployments started side by side may
    race to create it: whoever loses finds it made."""
    for _ in range(50):
        try:
            return pwd.getpwnam(name)
        except KeyError:
            pass
        subprocess.run(["useradd", "--system", "--user-group", "--no-create-home",
                        "--home-dir", "/nonexistent", "--shell", "/usr/sbin/nologin", name],
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        try:
            return pwd.getpwnam(name)
        except KeyError:
            time.sleep(0.1)  # /etc/passwd was locked by another useradd
    raise RuntimeError("cannot create the service account %s" % name)


def run_account():
    """The password entry the programs run as: the service account when started as
    root (created on first use), else the user who started them."""
    return service_account() if os.geteuid() == 0 else pwd.getpwuid(os.geteuid())


def as_account(account, cmd):
    """`cmd` run as `account` (a password entry), with its own group only."""
    return ["setpriv", "--reuid=%d" % account.pw_uid, "--regid=%d" % account.pw_gid,
            "--clear-groups"] + list(cmd)


def reachable_by(account, path):
    """True when `account` can pass through every folder down to `path`."""
    return subprocess.run(as_account(account, ["test", "-x", path]),
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0


def _read(path):
    with open(path) as f:
        return f.read()


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kw)


def _write_private(path, text):
    """Writes a file that no other account may read, not even for a moment."""
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as out:
        out.write(text)


def make_ca(directory, cn="velk test CA"):
    """A CA in `directory`: ca.crt, ca.key and velk-ca.pem (certificate then key)."""
    os.makedirs(directory, exist_ok=True)
    crt, key = os.path.join(directory, "ca.crt"), os.path.join(directory, "ca.key")
    if not os.path.exists(crt):
        run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-sha256", "-days", "3650",
             "-subj", "/CN=" + cn, "-keyout", key, "-out", crt])
        _write_private(os.path.join(directory, "velk-ca.pem"), _read(crt) + _read(key))
    return crt, key, os.path.join(directory, "velk-ca.pem")


def make_server_cert(directory, names=("localhost",)):
    """A self-signed TLS server certificate for 127.0.0.1: server.pem (cert and key) and server.crt."""
    pem, crt, key = (os.path.join(directory, n) for n in ("server.pem", "server.crt", "server.key"))
    if not os.path.exists(pem):
        san = ",".join(["IP:127.0.0.1"] + ["DNS:" + n for n in names])
        run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-sha256", "-days", "3650",
             "-subj", "/CN=" + names[0], "-addext", "subjectAltName=" + san,
             "-keyout", key, "-out", crt])
        _write_private(pem, _read(crt) + _read(key))
    return pem, crt


def create_database(path):
    if not os.path.exists(path):
        db = sqlite3.connect(path)
        db.executescript(_read(SCHEMA_SQL))
        db.commit()
        db.close()


def install_programs(bin_dir, dest):
    """Copies the programs found in bin_dir into dest (a folder of the state), so
    that the service account runs programs it can reach and nobody else can
    change; a program already there and unchanged is left alone (it may be running)."""
    os.makedirs(dest, exist_ok=True)
    for name in PROGRAMS:
        src, dst = os.path.join(bin_dir, name), os.path.join(dest, name)
        if not os.path.isfile(src):
            continue
        s = os.stat(src)
        try:
            d = os.stat(dst)
            if (d.st_size, int(d.st_mtime)) == (s.st_size, int(s.st_mtime)):
                continue
        except FileNotFoundError:
            pass
        tmp = dst + ".new"
        shutil.copy2(src, tmp)
        os.replace(tmp, dst)
    return dest


def _mode(relative, is_dir, executable):
    top = relative.split(os.sep, 1)[0]
    if is_dir:
        return 0o700 if top in PRIVATE_DIRS else 0o750
    if executable or top in ("bin", "cgi"):
        return 0o750
    if top in PRIVATE_DIRS or relative.endswith(SECRET_SUFFIXES):
        return 0o600
    return 0o640


def close_state(state, uid=None, gid=None):
    """Gives everything in the state folder to uid:gid (when given) and closes it to
    other accounts: folders 0750 (0700 for keys, database and sockets), private keys
    and database files 0600, programs 0750, everything else 0640. A state made by an
    earlier, more open version is tightened the same way; nothing is removed."""
    def fix(path, relative, is_dir):
        st = os.lstat(path)
        if stat.S_ISLNK(st.st_mode):
            return
        if uid is not None and (st.st_uid, st.st_gid) != (uid, gid):
            os.lchown(path, uid, gid)
        if stat.S_ISSOCK(st.st_mode):
            return  # the socket folder is closed; lighttpd makes the sockets
        mode = _mode(relative, is_dir, bool(st.st_mode & 0o100))
        if stat.S_IMODE(st.st_mode) != mode:
            os.chmod(path, mode)

    fix(state, "", True)
    for root, dirs, files in os.walk(state):
        for name in dirs + files:
            path = os.path.join(root, name)
            fix(path, os.path.relpath(path, state), name in dirs)


def connection_limits():
    """(max-fds, max-connections) for lighttpd. A connection may hold a client
    descriptor, a FastCGI descriptor and a temporary file: a quarter of the
    descriptors go to connections. Root may raise its descriptor limit; an
    ordinary user stays under the hard limit it has."""
    wanted = 32768
    if os.geteuid() != 0:
        hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
        if hard != resource.RLIM_INFINITY:
            wanted = min(wanted, hard)
    return wanted, wanted // 4


def _fill(template, values):
    text = _read(os.path.join(DEPLOY_DIR, template))
    for k, v in values.items():
        text = text.replace("@%s@" % k, str(v))
    return text


def _listening_inodes(port):
    """Inodes of the sockets listening on `port` (IPv4 and IPv6)."""
    inodes = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            lines = _read(table).splitlines()[1:]
        except OSError:
            continue
        for line in lines:
            fields = line.split()
            if fields[3] == "0A" and int(fields[1].rsplit(":", 1)[1], 16) == port:
                inodes.add(fields[9])
    return inodes


def _socket_inodes(pid):
    inodes = set()
    try:
        for fd in os.listdir("/proc/%d/fd" % pid):
            try:
                target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
            except OSError:
                continue
            if target.startswith("socket:["):
                inodes.add(target[8:-1])
    except OSError:
        pass
    return inodes


def _answers(port, tls):
    """True when an HTTP request to the port gets any answer."""
    if tls:
        context = ssl.create_default_context()
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        conn = http.client.HTTPSConnection("127.0.0.1", port, context=context, timeout=5)
    else:
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
    try:
        conn.request("GET", "/")
        conn.getresponse().read()
        return True
    except (OSError, http.client.HTTPException):
        return False
    finally:
        conn.close()


class Deployment:
    """One lighttpd with corvane and/or mirrane.

    relay: "fastcgi", "cgi" or None; soap: True to serve corvane over HTTPS.
    settings: extra KEY=value lines for velk.conf (DEBUG=1 and the like).
    extra_conf: further lighttpd configuration text (another responder for a
    benchmark, say), placed after the programs' sections.
    max_request_kb: lighttpd's request size limit; 0 lets any size through to
    the programs (for tests of the programs themselves).
    """

    def __init__(self, state_dir, bin_dir, relay="fastcgi", soap=True, procs=2,
                 https_port=None, http_port=None, domain="localhost", settings=None,
                 extra_conf=None, max_request_kb=MAX_REQUEST_KB):
        self.state = os.path.abspath(state_dir)
        self.bin = os.path.abspath(bin_dir)
        self.relay, self.soap, self.procs = relay, soap, procs
        self.https_port = https_port or free_port()
        self.http_port = http_port or free_port()
        self.domain = domain
        self.settings = settings or {}
        self.extra_conf = extra_conf or ""
        self.max_request_kb = max_request_kb
        self.process = None
        self.root = os.geteuid() == 0
        self._account = None

    @property
    def account(self):
        """The password entry the programs run as (run_account)."""
        if self._account is None:
            self._account = run_account()
        return self._account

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

    @property
    def socket_dir(self):
        return os.path.join(self.state, "run")

    def program(self, name):
        return os.path.join(self.bin, name)

    def service_url(self):
        return "https://127.0.0.1:%d/" % self.https_port

    def relay_url(self):
        return "http://%s:%d/relay" % (self.domain, self.http_port)

    def prepare(self):
        account = self.account
        if self.root and not reachable_by(account, os.path.dirname(self.state)):
            raise RuntimeError("the service account %s cannot reach %s: put the state in a folder it "
                               "can pass through" % (account.pw_name, self.state))
        os.makedirs(self.state, mode=0o750, exist_ok=True)
        for d in ("db", "log", "run", "cgi", "tls", "ca"):
            os.makedirs(os.path.join(self.state, d), mode=0o700, exist_ok=True)
        self._close()  # a state left open by an earlier version is closed before anything is read
        if self.root:
            self.bin = install_programs(self.bin, os.path.join(self.state, "bin"))
        make_ca(self.ca_dir)
        make_server_cert(os.path.join(self.state, "tls"))
        create_database(self.database)
        max_fds, max_connections = connection_limits()
        values = {"STATE": self.state, "BIN": self.bin, "HTTPS_PORT": self.https_port,
                  "HTTP_PORT": self.http_port, "PROCS": self.procs, "DOMAIN": self.domain,
                  "SERVER_PEM": os.path.join(self.state, "tls", "server.pem"),
                  "CLIENT_CA": os.path.join(self.ca_dir, "ca.crt"),
                  "MAX_FDS": max_fds, "MAX_CONNECTIONS": max_connections,
                  "MAX_REQUEST_KB": self.max_request_kb}
        conf = _fill("velk.conf.in", values)
        for k, v in self.settings.items():
            conf += "%s=%s\n" % (k, v)
        with open(self.config, "w") as f:
            f.write(conf)
        relay = []
        if self.relay == "fastcgi":
            relay.append("mirrane-fastcgi.conf.in")
        elif self.relay == "cgi":
            relay.append("mirrane-cgi.conf.in")
            with open(os.path.join(self.state, "cgi", "relay.cgi"), "w") as f:
                f.write("#!/bin/sh\nexec '%s/mirrane' -c '%s/velk.conf'\n" % (self.bin, self.state))
        if self.relay != "fastcgi":
            relay.append("no-fastcgi.conf.in")  # the HTTPS port's FastCGI programs are not inherited
        values["HTTP_PROGRAMS"] = "\n".join(_fill(i, values) for i in relay)
        values["HTTPS_PROGRAMS"] = _fill("corvane-fastcgi.conf.in", values) if self.soap else ""
        values["EXTRA"] = self.extra_conf
        if self.root:
            values["SERVER_USER"] = 'server.username = "%s"\nserver.groupname = "%s"' % (
                account.pw_name, grp.getgrgid(account.pw_gid).gr_name)
        else:
            values["SERVER_USER"] = ""
        with open(os.path.join(self.state, "lighttpd.conf"), "w") as f:
            f.write(_fill("lighttpd.conf.in", values))
        # The logs exist before anyone writes them, so that they get the log mode.
        for name in ("velk.log", "breakage.log", "lighttpd-error.log"):
            open(os.path.join(self.state, "log", name), "a").close()
        self._close()

    def _close(self):
        if self.root:
            close_state(self.state, self.account.pw_uid, self.account.pw_gid)
        else:
            close_state(self.state)

    def start(self, timeout=30.0):
        self.prepare()
        self.process = subprocess.Popen(
            ["lighttpd", "-D", "-f", os.path.join(self.state, "lighttpd.conf")],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, start_new_session=True,
            umask=SERVER_UMASK)
        atexit.register(self.stop)
        try:
            self._wait_until_serving(timeout)
        except Exception as e:
            err = self.process.stderr.read().decode(errors="replace") if self.process.poll() is not None else ""
            self.stop()
            raise RuntimeError("lighttpd did not start: %s\n%s%s" % (e, err, self.error_log()))
        return self

    def _wait_until_serving(self, timeout):
        """Until this lighttpd itself listens on both ports and answers on each:
        something else listening on a port (which makes lighttpd fail) must not
        pass for it."""
        deadline = time.monotonic() + timeout
        pending = [(self.https_port, True), (self.http_port, False)]
        while pending:
            if self.process.poll() is not None:
                raise RuntimeError("lighttpd exited with status %d" % self.process.returncode)
            if time.monotonic() > deadline:
                raise RuntimeError("lighttpd does not answer on port %d after %.0f s"
                                   % (pending[0][0], timeout))
            port, tls = pending[0]
            if _listening_inodes(port) & _socket_inodes(self.process.pid) and _answers(port, tls):
                pending.pop(0)
            else:
                time.sleep(0.05)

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
