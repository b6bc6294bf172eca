"""Sets up and runs velk behind lighttpd on this machine.

Used by scripts/run and by the end-to-end tests. A deployment lives in one state
folder: CA, server certificate, database made from db/schema.sql, configuration,
logs, sockets, the upload spool and (when started as root) the programs. lighttpd
listens on the loopback addresses only: 127.0.0.1, and ::1 where there is one.

Started as root, lighttpd reads its configuration and keys as root and then drops to
the service account (created when missing) before it spawns the programs, which
refuse root. What root does with the state and with the account's processes
(starting them, and lighttpd in a PID namespace with a /proc of its own that
holds every process of a deployment) is in velk_root.py; this file holds the rest: ports, templates and the
readiness probe.
"""

import atexit
import http.client
import os
import grp
import resource
import shutil
import socket
import ssl
import subprocess
import sys
import time

import velk_root
# Ports for lighttpd, chosen where no outgoing connection can take them.
from velk_ports import free_port, port_is_free, loopbacks  # noqa: F401
from velk_root import SERVICE_DIRS, PROGRAMS, UnsafeState, as_account, service_account, run_account  # noqa: F401

DEPLOY_DIR = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.dirname(DEPLOY_DIR)
SCHEMA_SQL = os.path.join(SOURCE_DIR, "db", "schema.sql")

# The dedicated system account the web server and the programs run as when started as root.
SERVICE_ACCOUNT = velk_root.SERVICE_ACCOUNT
# The largest request lighttpd lets through, in KB (larger ones are answered 413).
MAX_REQUEST_KB = 1024
# Seconds lighttpd lets the requests it accepted finish after a stop
# (server.graceful-shutdown-timeout), and the seconds the stop waits for it to end
# before it kills every process of the deployment: a little more, for lighttpd to
# end its programs.
GRACEFUL_SECONDS = 5
STOP_GRACE = GRACEFUL_SECONDS + 3.0
# The most of lighttpd's error log shown, in bytes: a screenful, at most four
# times as many characters once escaped.
ERROR_LOG_TAIL = 3000
# lighttpd creates the FastCGI sockets with its umask: only their owner may connect.
SERVER_UMASK = 0o027
# The most descriptors lighttpd asks for: 8192 connections, far beyond what the
# loopback service of one machine meets.
MOST_FDS = 32768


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


def _read(path):
    with open(path) as f:
        return f.read()


def state_path(path):
    """The absolute path of a state folder, with the folders above it resolved
    (velk_root.resolve: following no link of another account's)."""
    return velk_root.resolve(path, {0, os.geteuid()})


def make_ca(directory, cn=None):
    """A CA for tests in `directory`: ca.crt, ca.key and velk-ca.pem (certificate
    then key), each closed to other accounts."""
    os.makedirs(directory, exist_ok=True)
    paths = [os.path.join(directory, n) for n in ("ca.crt", "ca.key", "velk-ca.pem")]
    if not os.path.exists(paths[0]):
        crt, key = velk_root.new_certificate("/CN=" + (cn or "velk CA " + os.urandom(4).hex()))
        fd = os.open(directory, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
        try:
            for name, data in (("ca.key", key), ("velk-ca.pem", crt + key), ("ca.crt", crt)):
                velk_root.replace(fd, name, data, os.geteuid(), os.getegid(), 0o600)
        finally:
            os.close(fd)
    return tuple(paths)


def create_database(path, account=None):
    """The database at `path`, made from db/schema.sql when missing (mode 0600), by
    `account` (a password entry) when given."""
    velk_root.create_database(path, _read(SCHEMA_SQL), account)


def connection_limits():
    """(max-fds, max-connections) for lighttpd. lighttpd sets its descriptor
    limit to max-fds (started as root, the hard limit too), and where that is
    above the hard limit it inherits from this process it may fail even as root
    (without CAP_SYS_RESOURCE, or above fs.nr_open), with a warning in its error
    log at every start: so it asks for that hard limit at most, and for no more
    than MOST_FDS. A connection may hold a client descriptor, a FastCGI
    descriptor and a temporary file: a quarter of the descriptors go to
    connections."""
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    fds = MOST_FDS if hard == resource.RLIM_INFINITY else min(MOST_FDS, hard)
    return fds, fds // 4


def _fill(template, values):
    text = _read(os.path.join(DEPLOY_DIR, template))
    for k, v in values.items():
        text = text.replace("@%s@" % k, str(v))
    return text


def _proc_address(address):
    """`address` as /proc/net/tcp and tcp6 show it: 32-bit words in host order, in hex."""
    packed = socket.inet_pton(socket.AF_INET6 if ":" in address else socket.AF_INET, address)
    return "".join("%08X" % int.from_bytes(packed[i:i + 4], sys.byteorder) for i in range(0, len(packed), 4))


def _listening_inodes(address, port):
    """Inodes of the sockets listening on address:port."""
    table = "/proc/net/tcp6" if ":" in address else "/proc/net/tcp"
    local = "%s:%04X" % (_proc_address(address), port)
    try:
        lines = _read(table).splitlines()[1:]
    except OSError:
        return set()
    return {f[9] for f in (line.split() for line in lines) if f[1] == local and f[3] == "0A"}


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


def _answers(address, port, tls):
    """True when a request for what the port serves gets any answer: the service's
    description over HTTPS, the relay over HTTP (neither makes a program log an
    error, as a bare "GET /" to the SOAP service would)."""
    if tls:
        context = ssl.create_default_context()
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        conn = http.client.HTTPSConnection(address, port, context=context, timeout=5)
    else:
        conn = http.client.HTTPConnection(address, port, timeout=5)
    try:
        conn.request("GET", "/?WSDL" if tls else "/relay")
        conn.getresponse().read()
        return True
    except (OSError, http.client.HTTPException):
        return False
    finally:
        conn.close()


def _socket(address, port):
    """address:port as lighttpd and URLs write it ([::1]:8080)."""
    return ("[%s]:%d" if ":" in address else "%s:%d") % (address, port)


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
        self.state = state_path(state_dir)
        self.bin = os.path.abspath(bin_dir)
        self.relay, self.soap, self.procs = relay, soap, procs
        self.https_port = https_port or free_port()
        self.http_port = http_port or free_port()
        self.domain = domain
        self.settings = settings or {}
        self.extra_conf = extra_conf or ""
        self.max_request_kb = max_request_kb
        self.server = None  # lighttpd, once started (velk_root.Server)
        self._logs = []  # descriptors of the logs lighttpd is handed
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
        if self.root and not velk_root.reachable_by(account, os.path.dirname(self.state)):
            raise RuntimeError("the service account %s cannot reach %s: put the state in a folder it "
                               "can pass through" % (account.pw_name, velk_root.escape(self.state)))
        state = velk_root.State(account)
        state_fd = state.open(self.state)
        try:
            self._prepare(state, state_fd)
        finally:
            os.close(state_fd)

    def _prepare(self, state, state_fd):
        # Anything planted is refused before anything in the state is read or written.
        state.check(state_fd, self.state)
        if self.root:
            state.install_programs(self.bin, state_fd)
            self.bin = os.path.join(self.state, "bin")
        velk_root.make_keys(state, state_fd)
        create_database(self.database, self.account if self.root else None)
        max_fds, max_connections = connection_limits()
        values = {"STATE": self.state, "BIN": self.bin, "HTTPS_PORT": self.https_port,
                  "HTTP_PORT": self.http_port, "PROCS": self.procs, "DOMAIN": self.domain,
                  "SERVER_PEM": os.path.join(self.state, "tls", "server.pem"),
                  "CLIENT_CA": os.path.join(self.ca_dir, "ca.crt"),
                  "MAX_FDS": max_fds, "MAX_CONNECTIONS": max_connections,
                  "MAX_REQUEST_KB": self.max_request_kb, "GRACEFUL_SECONDS": GRACEFUL_SECONDS}
        conf = _fill("velk.conf.in", values)
        for k, v in self.settings.items():
            conf += "%s=%s\n" % (k, v)
        state.write(state_fd, "velk.conf", conf.encode())
        relay = []
        if self.relay == "fastcgi":
            relay.append("mirrane-fastcgi.conf.in")
        elif self.relay == "cgi":
            relay.append("mirrane-cgi.conf.in")
            script = "#!/bin/sh\nexec '%s/mirrane' -c '%s/velk.conf'\n" % (self.bin, self.state)
            state.write(state_fd, "cgi/relay.cgi", script.encode())
        if self.relay != "fastcgi":
            relay.append("no-fastcgi.conf.in")  # the HTTPS port's FastCGI programs are not inherited
        http_programs = "\n".join(_fill(i, values) for i in relay)
        values["HTTPS_SOCKETS"] = "".join('$SERVER["socket"] == "%s" {\n  ssl.engine = "enable"\n}\n'
                                          % _socket(a, self.https_port) for a in loopbacks()[1:])
        values["HTTP_SOCKETS"] = "".join('$SERVER["socket"] == "%s" {\n  ssl.engine = "disable"\n%s\n}\n'
                                         % (_socket(a, self.http_port), http_programs) for a in loopbacks())
        values["HTTPS_PROGRAMS"] = _fill("corvane-fastcgi.conf.in", values) if self.soap else ""
        values["EXTRA"] = self.extra_conf
        self._close_logs()
        # The programs open log/velk.log themselves, as the account: a FIFO left there
        # would hold each of them at its start, and lighttpd would only not answer.
        # Looked at (made when missing) as lighttpd's own logs are, then let go.
        os.close(state.open_log(state_fd, "velk.log"))
        self._logs = [state.open_log(state_fd, n) for n in ("lighttpd-error.log", "breakage.log")]
        values["ERROR_LOG"], values["BREAKAGE_LOG"] = ("/dev/fd/%d" % fd for fd in self._logs)
        if self.root:
            values["SERVER_USER"] = 'server.username = "%s"\nserver.groupname = "%s"' % (
                self.account.pw_name, grp.getgrgid(self.account.pw_gid).gr_name)
        else:
            values["SERVER_USER"] = ""
        # lighttpd reads it as root: the owner's alone, like everything it reads before it drops privileges.
        state.write(state_fd, "lighttpd.conf", _fill("lighttpd.conf.in", values).encode())

    def start(self, timeout=30.0, hold=-1):
        """Prepares the state and starts lighttpd; `hold`, a descriptor (the
        state's lock) kept until every process of the deployment is gone, even
        when this process dies first (velk_root.Server)."""
        self.prepare()
        # lighttpd drops to the service account: in a session of its own, with
        # nothing of this terminal and the account's environment, as PID 1 of a
        # namespace that holds every process of the deployment. What it says before
        # it opens its error log goes there too, and is shown from there, bounded
        # and escaped.
        try:
            self.server = velk_root.Server(["lighttpd", "-D", "-f", os.path.join(self.state, "lighttpd.conf")],
                                           self.account, stdout=subprocess.DEVNULL, stderr=self._logs[0],
                                           umask=SERVER_UMASK, pass_fds=self._logs, hold=hold)
        finally:
            self._close_logs()
        atexit.register(self.stop)
        try:
            self._wait_until_serving(timeout)
        except Exception as e:
            self.stop()
            raise RuntimeError("lighttpd did not start: %s\n%s" % (e, self.error_log()))
        return self

    def _close_logs(self):
        for fd in self._logs:
            os.close(fd)
        self._logs = []

    def _wait_until_serving(self, timeout):
        """Until this lighttpd itself listens on both ports of every loopback
        address and answers on each: something else listening on one (which makes
        lighttpd fail) must not pass for it."""
        deadline = time.monotonic() + timeout
        pending = [(a, p, p == self.https_port) for a in loopbacks() for p in (self.https_port, self.http_port)]
        while pending:
            if self.server.waiter.poll() is not None:
                raise RuntimeError("lighttpd ended (%s)" % self.server.ended())
            if time.monotonic() > deadline:
                raise RuntimeError("lighttpd does not answer on %s after %.0f s"
                                   % (_socket(*pending[0][:2]), timeout))
            address, port, tls = pending[0]
            if (_listening_inodes(address, port) & _socket_inodes(self.server.pid)
                    and _answers(address, port, tls)):
                pending.pop(0)
            else:
                time.sleep(0.05)

    def error_log(self):
        """The end of lighttpd's error log (at most ERROR_LOG_TAIL bytes of it),
        escaped, from the start of a line (velk_root.tail)."""
        return velk_root.tail(os.path.join(self.state, "log", "lighttpd-error.log"), ERROR_LOG_TAIL)

    def stop(self, grace=STOP_GRACE):
        """Stops lighttpd gracefully and, `grace` seconds on at the latest, every
        process of this deployment (velk_root.Server.stop); returns only once they
        are all gone, with what went wrong as sentences. Callable again, and at exit."""
        server, self.server = self.server, None
        return server.stop(grace) if server else []

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def remove(self):
        self.stop()
        shutil.rmtree(self.state, ignore_errors=True)
