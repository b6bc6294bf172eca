"""Sets up and runs velk behind lighttpd on this machine.

Used by scripts/run and by the end-to-end tests. A deployment lives in one state
folder: CA, server certificate, database made from db/schema.sql, configuration,
logs, sockets, the upload spool and (when started as root) the programs. lighttpd
listens on 127.0.0.1 only.

Started as root, lighttpd reads its configuration and keys as root and then drops to
the service account (created when missing) before it spawns the programs, which
refuse root. So the state is split at that boundary: the folder itself, the
configuration, the keys, the CA and the programs' copies belong to root (readable by
the account's group where the programs need them); only what the service writes
(db/, log/, run/, upload/) belongs to the account. Root never follows a link inside
the state: it works through descriptors of folders whose owner it checked, creates
files exclusively and renames them into place, and refuses a state that holds a
link or an entry of an unexpected owner. Started as an ordinary user, that user
takes both roles. Nothing in the state is open to any other account.
"""

import atexit
import errno
import fcntl
import http.client
import os
import pwd
import grp
import resource
import select
import shutil
import signal
import socket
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

# The state's layout. Folders the service writes belong to the service account;
# everything else belongs to root (or the ordinary user who started it), with the
# account's group where the programs must read or run it.
SERVICE_DIRS = {"db": 0o700, "log": 0o750, "run": 0o700, "upload": 0o700}
STATE_DIRS = ("bin", "cgi", "ca", "tls") + tuple(SERVICE_DIRS)
# Keys that only lighttpd (as root, before it drops privileges) or nobody needs:
# not even the service account reads them.
OWNER_ONLY = ("ca/ca.key", "tls/server.key", "tls/server.pem")
EXECUTABLE_DIRS = ("bin", "cgi")
# The largest request lighttpd lets through, in KB (larger ones are answered 413).
MAX_REQUEST_KB = 1024
# Seconds a program has to end after SIGTERM before it is killed.
STOP_GRACE = 5.0
# lighttpd creates the FastCGI sockets with its umask: only their owner may connect.
SERVER_UMASK = 0o027


# Ports for lighttpd, chosen where no outgoing connection can take them.
from velk_ports import free_port, port_is_free  # noqa: E402,F401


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


# Held while the service account is looked up and created, so that deployments
# started side by side never run useradd at once (parallel runs rewrite each
# other's passwd and group entries). In /run, which only root may write.
ACCOUNT_LOCK = "/run/velk-account.lock"


def _complete_account(name, patience=2.0):
    """The password entry of `name` once its primary group exists too; None when
    there is no such user. A user whose group stays missing is an error."""
    deadline = time.monotonic() + patience
    while True:
        try:
            entry = pwd.getpwnam(name)
        except KeyError:
            return None
        try:
            grp.getgrgid(entry.pw_gid)
            return entry
        except KeyError:
            # Something outside our lock may be half-way through creating it.
            if time.monotonic() > deadline:
                raise RuntimeError("the account %s exists but its group %d does not: repair or "
                                   "remove the account" % (name, entry.pw_gid))
            time.sleep(0.05)


def service_account(name=SERVICE_ACCOUNT):
    """The password entry of the service account, created as a system account
    (no login shell, no home) when missing. Lookup and creation happen under one
    exclusive lock, and the entry is returned only when its user and its group
    agree."""
    fd = os.open(ACCOUNT_LOCK, os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
    try:
        st = os.fstat(fd)
        if st.st_uid != 0 or not stat.S_ISREG(st.st_mode):
            raise RuntimeError("%s is not a file of root's: remove it" % ACCOUNT_LOCK)
        fcntl.lockf(fd, fcntl.LOCK_EX)
        entry = _complete_account(name)
        if entry is None:
            p = subprocess.run(["useradd", "--system", "--user-group", "--no-create-home",
                                "--home-dir", "/nonexistent", "--shell", "/usr/sbin/nologin", name],
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
            entry = _complete_account(name)
            if entry is None:
                raise RuntimeError("cannot create the service account %s: %s" % (name, p.stderr.strip()))
        return entry
    finally:
        os.close(fd)  # releases the lock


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


class UnsafeState(RuntimeError):
    """A state folder that is not safe to work in; the message names the path."""


def _user_name(uid):
    try:
        return pwd.getpwuid(uid).pw_name
    except KeyError:
        return "user %d" % uid


def _replace(dir_fd, name, data, uid, gid, mode, times=None):
    """Puts `data` at `name` in the folder `dir_fd`: written to a new file made
    exclusively (no link followed, nothing of anyone else's reused), given its
    owner, mode and times through the descriptor, then renamed over whatever
    was there. A descriptor someone still holds on the old file writes nowhere
    that matters."""
    while True:
        tmp = ".%s.%s" % (name, os.urandom(6).hex())
        try:
            fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC,
                         0o600, dir_fd=dir_fd)
            break
        except FileExistsError:
            continue
    try:
        with os.fdopen(fd, "wb") as out:
            out.write(data)
            _own(out.fileno(), uid, gid, mode)
            if times:
                os.utime(out.fileno(), ns=times)
        os.rename(tmp, name, src_dir_fd=dir_fd, dst_dir_fd=dir_fd)
    except BaseException:
        try:
            os.unlink(tmp, dir_fd=dir_fd)
        except OSError:
            pass
        raise


def _write_private(path, text):
    """Writes a file that no other account may read, not even for a moment."""
    parent = os.open(os.path.dirname(path) or ".", os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    try:
        _replace(parent, os.path.basename(path), text.encode(), os.geteuid(), os.getegid(), 0o600)
    finally:
        os.close(parent)


def make_ca(directory, cn=None):
    """A CA in `directory`: ca.crt, ca.key and velk-ca.pem (certificate then key).
    Each CA gets a name of its own unless one is given: a verifier finds the issuer
    by name, so two services whose CAs shared one would try each other's keys."""
    cn = cn or "velk CA " + os.urandom(4).hex()
    os.makedirs(directory, exist_ok=True)
    crt, key = os.path.join(directory, "ca.crt"), os.path.join(directory, "ca.key")
    if not os.path.exists(crt):
        run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-sha256", "-days", "3650",
             "-subj", "/CN=" + cn, "-keyout", key, "-out", crt], umask=0o077)
        _write_private(os.path.join(directory, "velk-ca.pem"), _read(crt) + _read(key))
    return crt, key, os.path.join(directory, "velk-ca.pem")


def make_server_cert(directory, names=("localhost",)):
    """A self-signed TLS server certificate for 127.0.0.1: server.pem (cert and key) and server.crt."""
    pem, crt, key = (os.path.join(directory, n) for n in ("server.pem", "server.crt", "server.key"))
    if not os.path.exists(pem):
        san = ",".join(["IP:127.0.0.1"] + ["DNS:" + n for n in names])
        run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-sha256", "-days", "3650",
             "-subj", "/CN=" + names[0], "-addext", "subjectAltName=" + san,
             "-keyout", key, "-out", crt], umask=0o077)
        _write_private(pem, _read(crt) + _read(key))
    return pem, crt


# Makes the database named by its argument from the schema on its standard input,
# unless something is there already. A program of its own, so that it can run as
# the account that owns the database's folder.
_CREATE_DATABASE = ("import os, sqlite3, sys\n"
                    "os.umask(0o077)\n"
                    "if not os.path.lexists(sys.argv[1]):\n"
                    "    db = sqlite3.connect(sys.argv[1])\n"
                    "    db.executescript(sys.stdin.read())\n"
                    "    db.commit()\n"
                    "    db.close()\n")


def create_database(path, account=None):
    """The database at `path`, made from db/schema.sql when missing (mode 0600). With
    `account` (a password entry) that account makes it: root never creates anything
    in a folder the service account owns."""
    cmd = ["/usr/bin/python3", "-c", _CREATE_DATABASE, path]
    subprocess.run(as_account(account, cmd) if account else cmd, input=_read(SCHEMA_SQL), text=True,
                   cwd="/", check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def install_programs(bin_dir, dest_fd, uid, gid):
    """Copies the programs found in bin_dir into the folder dest_fd (the state's
    bin/, root's), so that the service account runs programs it can reach and
    nobody else can change; a program already there, root's and unchanged, is
    left alone (it may be running)."""
    for name in PROGRAMS:
        src = os.path.join(bin_dir, name)
        if not os.path.isfile(src):
            continue
        s = os.stat(src)
        try:
            d = os.stat(name, dir_fd=dest_fd, follow_symlinks=False)
            if (d.st_uid, d.st_size, d.st_mtime_ns) == (uid, s.st_size, s.st_mtime_ns):
                continue
        except FileNotFoundError:
            pass
        with open(src, "rb") as f:
            _replace(dest_fd, name, f.read(), uid, gid, 0o750, times=(s.st_atime_ns, s.st_mtime_ns))


def _own(fd, uid, gid, mode):
    """Gives the open file or folder `fd` its owner and mode (only what differs)."""
    st = os.fstat(fd)
    if (st.st_uid, st.st_gid) != (uid, gid):
        os.fchown(fd, uid, gid)
    if stat.S_IMODE(st.st_mode) != mode:
        os.fchmod(fd, mode)


def _open_checked(dir_fd, name, path, st, directory):
    """Opens the entry `name` of `dir_fd` that lstat found as `st`, never through a
    link and only if it is still that entry."""
    flags = os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC | (os.O_DIRECTORY if directory else 0)
    try:
        fd = os.open(name, flags, dir_fd=dir_fd)
    except OSError as e:
        if e.errno in (errno.ELOOP, errno.ENOTDIR, errno.ENOENT):
            raise UnsafeState("%s changed while it was checked" % path)
        raise
    now = os.fstat(fd)
    if (now.st_dev, now.st_ino) != (st.st_dev, st.st_ino):
        os.close(fd)
        raise UnsafeState("%s changed while it was checked" % path)
    return fd


def _check_entry(path, st, owners):
    """Refuses a link, and an entry none of `owners` owns."""
    if stat.S_ISLNK(st.st_mode):
        raise UnsafeState("%s is a symbolic link; the state holds none: remove it" % path)
    if st.st_uid not in owners:
        raise UnsafeState("%s belongs to %s, not to %s: remove it" % (
            path, _user_name(st.st_uid), " or ".join(_user_name(u) for u in sorted(owners))))


def state_path(path):
    """The absolute path of a state folder, with the folders above it resolved, so
    that what is checked is what lighttpd and the programs will open."""
    path = os.path.abspath(path)
    return os.path.join(os.path.realpath(os.path.dirname(path)), os.path.basename(path))


def _check_ancestors(path, trusted):
    """Every folder above the state belongs to a trusted account, and no one else
    may rename what is in it (not writable by group or others, or sticky): else
    another account could put another folder in the state's place after it was
    checked."""
    folder = os.path.dirname(path)
    while True:
        st = os.lstat(folder)
        if st.st_uid not in trusted:
            raise UnsafeState("%s, above the state, belongs to %s: keep the state in folders of %s"
                              % (folder, _user_name(st.st_uid), " or ".join(_user_name(u) for u in sorted(trusted))))
        open_to_others = st.st_mode & 0o002 or (st.st_mode & 0o020 and st.st_gid != 0)
        if open_to_others and not st.st_mode & stat.S_ISVTX:
            raise UnsafeState("%s, above the state, is writable by other accounts: keep the state in "
                              "a folder only its owner may change" % folder)
        if folder == "/":
            return
        folder = os.path.dirname(folder)


class StateOwners:
    """Who owns what in a state: `owner` (root, or the ordinary user who started
    it) owns the folder, what root reads and what names the programs; `account`
    (a password entry) owns what the service writes."""

    def __init__(self, account):
        self.account = account
        self.root = os.geteuid() == 0
        self.owner = 0 if self.root else account.pw_uid
        self.owner_gid = 0 if self.root else account.pw_gid
        self.gid = account.pw_gid
        # Earlier versions gave the whole state to the service account.
        self.accepted = {self.owner, account.pw_uid}

    def open_state(self, path):
        """A descriptor of the state folder at `path` (state_path), made when
        missing, given to the owner with the account's group (0750). Refuses a
        link, a folder of another account, and a state whose surroundings another
        account could change."""
        _check_ancestors(path, {0, self.owner})
        try:
            os.mkdir(path, 0o750)
        except FileExistsError:
            pass
        st = os.lstat(path)
        if stat.S_ISLNK(st.st_mode) or not stat.S_ISDIR(st.st_mode):
            raise UnsafeState("the state %s is not a folder (a link, say): remove it or choose another --state"
                              % path)
        if st.st_uid not in self.accepted:
            raise UnsafeState("the state folder %s belongs to %s; a state is used only when it belongs to %s: "
                              "choose another --state" % (path, _user_name(st.st_uid),
                                                          " or ".join(_user_name(u) for u in sorted(self.accepted))))
        fd = _open_checked(None, path, path, st, True)
        try:
            _own(fd, self.owner, self.gid, 0o750)
            # Until it was the owner's, the account could rename it away and put another in its place.
            now = os.lstat(path)
            if (now.st_dev, now.st_ino) != (st.st_dev, st.st_ino):
                raise UnsafeState("the state %s was replaced while it was checked" % path)
        except BaseException:
            os.close(fd)
            raise
        return fd

    def secure(self, state_fd, path):
        """Makes every entry of the state the right owner's with a closed mode, and
        converts a state of an earlier version (everything the account's) without
        losing anything. Works only through descriptors; refuses links and
        entries of other owners, naming them."""
        for name in sorted(os.listdir(state_fd)):
            st = os.stat(name, dir_fd=state_fd, follow_symlinks=False)
            if name in SERVICE_DIRS and stat.S_ISDIR(st.st_mode):
                self._secure_service_dir(state_fd, name, os.path.join(path, name), st)
            else:
                self._secure_owned(state_fd, name, os.path.join(path, name), name, st)

    def _secure_owned(self, dir_fd, name, path, relative, st):
        _check_entry(path, st, self.accepted)
        if stat.S_ISDIR(st.st_mode):
            fd = _open_checked(dir_fd, name, path, st, True)
            try:
                _own(fd, self.owner, self.gid, 0o750)
                for entry in sorted(os.listdir(fd)):
                    self._secure_owned(fd, entry, os.path.join(path, entry), os.path.join(relative, entry),
                                       os.stat(entry, dir_fd=fd, follow_symlinks=False))
            finally:
                os.close(fd)
            return
        if not stat.S_ISREG(st.st_mode):
            raise UnsafeState("%s is neither a file nor a folder: remove it" % path)
        uid, gid, mode = self._file_owner_mode(relative, st)
        fd = _open_checked(dir_fd, name, path, st, False)
        try:
            if st.st_uid == self.owner:
                if st.st_nlink != 1:
                    raise UnsafeState("%s has other names (hard links): remove it" % path)
                _own(fd, uid, gid, mode)
                return
            # The account's file, from an earlier version: root's copy replaces it.
            with os.fdopen(os.dup(fd), "rb") as f:
                data = f.read()
        finally:
            os.close(fd)
        _replace(dir_fd, name, data, uid, gid, mode, times=(st.st_atime_ns, st.st_mtime_ns))

    def _file_owner_mode(self, relative, st):
        if relative in OWNER_ONLY:
            return self.owner, self.owner_gid, 0o600
        if relative.split(os.sep, 1)[0] in EXECUTABLE_DIRS or st.st_mode & 0o100:
            return self.owner, self.gid, 0o750
        return self.owner, self.gid, 0o640

    def _secure_service_dir(self, state_fd, name, path, st):
        """A folder the service writes: the account's, its files too (root's own
        are handed over when they have no other name); sockets and the account's
        own folders inside are left as they are."""
        _check_entry(path, st, self.accepted)
        uid = self.account.pw_uid
        fd = _open_checked(state_fd, name, path, st, True)
        try:
            _own(fd, uid, self.gid, SERVICE_DIRS[name])
            for entry in sorted(os.listdir(fd)):
                entry_path = os.path.join(path, entry)
                est = os.stat(entry, dir_fd=fd, follow_symlinks=False)
                _check_entry(entry_path, est, self.accepted)
                if not stat.S_ISREG(est.st_mode):
                    continue
                efd = _open_checked(fd, entry, entry_path, est, False)
                try:
                    if est.st_uid != uid and est.st_nlink != 1:
                        raise UnsafeState("%s has other names (hard links): remove it" % entry_path)
                    _own(efd, uid, self.gid, 0o640 if name == "log" else 0o600)
                finally:
                    os.close(efd)
        finally:
            os.close(fd)


def read_service_file(path):
    """The text of a file in a folder the service account owns (a log), read
    without following a link it may have put there; "" when there is none."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError:
        return ""
    with os.fdopen(fd, "rb") as f:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            return ""
        return f.read().decode(errors="replace")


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
    """True when a request for what the port serves gets any answer: the service's
    description over HTTPS, the relay over HTTP (neither makes a program log an
    error, as a bare "GET /" to the SOAP service would)."""
    if tls:
        context = ssl.create_default_context()
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        conn = http.client.HTTPSConnection("127.0.0.1", port, context=context, timeout=5)
    else:
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
    try:
        conn.request("GET", "/?WSDL" if tls else "/relay")
        conn.getresponse().read()
        return True
    except (OSError, http.client.HTTPException):
        return False
    finally:
        conn.close()


def _pidfds(processes):
    """{pidfd: (pid, name)} for the processes (pid: (name, start time)) that are
    still the same processes once held: a pid reused meanwhile is left alone."""
    held = {}
    for pid, (name, started) in processes.items():
        try:
            fd = os.pidfd_open(pid)
        except OSError:
            continue
        try:
            with open("/proc/%d/stat" % pid) as f:
                same = f.read().rsplit(")", 1)[1].split()[19] == started
        except (OSError, IndexError):
            same = False
        if same:
            held[fd] = (pid, name)
        else:
            os.close(fd)
    return held


def _signal(pidfd, signum):
    try:
        signal.pidfd_send_signal(pidfd, signum)
    except ProcessLookupError:
        pass


def _exited(pidfd):
    return bool(select.select([pidfd], [], [], 0)[0])


def _wait_for_exits(pidfds, deadline):
    """Until every process held by `pidfds` has ended, or the deadline."""
    waiting = [fd for fd in pidfds if not _exited(fd)]
    while waiting and time.monotonic() < deadline:
        select.select(waiting, [], [], max(0.0, deadline - time.monotonic()))
        waiting = [fd for fd in waiting if not _exited(fd)]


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
        owners = StateOwners(account)
        state_fd = owners.open_state(self.state)
        try:
            self._prepare(owners, state_fd)
        finally:
            os.close(state_fd)

    def _prepare(self, owners, state_fd):
        for d in STATE_DIRS:
            try:
                os.mkdir(d, 0o700, dir_fd=state_fd)
            except FileExistsError:
                pass
        # A state of an earlier version is converted, and anything planted refused,
        # before anything in it is read or written.
        owners.secure(state_fd, self.state)
        if self.root:
            bin_fd = os.open("bin", os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC, dir_fd=state_fd)
            try:
                install_programs(self.bin, bin_fd, owners.owner, owners.gid)
            finally:
                os.close(bin_fd)
            self.bin = os.path.join(self.state, "bin")
        # ca/ and tls/ are the owner's alone to change by now: paths are safe there.
        make_ca(self.ca_dir)
        make_server_cert(os.path.join(self.state, "tls"))
        create_database(self.database, self.account if self.root else None)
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
        _replace(state_fd, "velk.conf", conf.encode(), owners.owner, owners.gid, 0o640)
        relay = []
        if self.relay == "fastcgi":
            relay.append("mirrane-fastcgi.conf.in")
        elif self.relay == "cgi":
            relay.append("mirrane-cgi.conf.in")
            cgi_fd = os.open("cgi", os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC, dir_fd=state_fd)
            try:
                script = "#!/bin/sh\nexec '%s/mirrane' -c '%s/velk.conf'\n" % (self.bin, self.state)
                _replace(cgi_fd, "relay.cgi", script.encode(), owners.owner, owners.gid, 0o750)
            finally:
                os.close(cgi_fd)
        if self.relay != "fastcgi":
            relay.append("no-fastcgi.conf.in")  # the HTTPS port's FastCGI programs are not inherited
        values["HTTP_PROGRAMS"] = "\n".join(_fill(i, values) for i in relay)
        values["HTTPS_PROGRAMS"] = _fill("corvane-fastcgi.conf.in", values) if self.soap else ""
        values["EXTRA"] = self.extra_conf
        if self.root:
            values["SERVER_USER"] = 'server.username = "%s"\nserver.groupname = "%s"' % (
                self.account.pw_name, grp.getgrgid(self.account.pw_gid).gr_name)
        else:
            values["SERVER_USER"] = ""
        # lighttpd reads it as root: the owner's alone, like everything it reads before it drops privileges.
        _replace(state_fd, "lighttpd.conf", _fill("lighttpd.conf.in", values).encode(),
                 owners.owner, owners.gid, 0o640)
        owners.secure(state_fd, self.state)  # what openssl and SQLite made gets its owner and mode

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
        return read_service_file(os.path.join(self.state, "log", "lighttpd-error.log"))

    def processes(self, group=None):
        """Live processes of this deployment, as {pid: (name, start time)}: those in
        lighttpd's process group `group`, and any running a program with this
        state's configuration (one that left the group, or outlived lighttpd).
        Only processes of the accounts that run it count."""
        found = {}
        uids = {os.geteuid(), self.account.pw_uid}
        for entry in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open("/proc/%s/stat" % entry) as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                if fields[0] == "Z" or os.stat("/proc/" + entry).st_uid not in uids:
                    continue
                with open("/proc/%s/cmdline" % entry, "rb") as f:
                    args = f.read().decode(errors="replace").split("\0")
            except (OSError, IndexError):
                continue
            configured = any(a == "-c" and b == self.config for a, b in zip(args, args[1:]))
            if configured or (group is not None and int(fields[2]) == group):
                found[int(entry)] = (os.path.basename(args[0]) or "?", fields[19])
        return found

    def stop(self, grace=STOP_GRACE):
        """Ends lighttpd and every program process of this deployment, and returns
        only once they are all gone. A process that has not ended `grace` seconds
        after SIGTERM is killed; the result lists those as "name (pid N)"."""
        p, self.process = self.process, None
        if p is None:
            return []
        try:
            return self._end(p, grace)
        finally:
            p.stderr.close()

    def _end(self, p, grace):
        deadline = time.monotonic() + grace
        # lighttpd passes SIGTERM on to the FastCGI processes it spawned, which share its group.
        try:
            os.killpg(p.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        try:
            p.wait(timeout=grace)
        except subprocess.TimeoutExpired:
            pass
        left = _pidfds(self.processes(p.pid))
        try:
            for fd in left:
                _signal(fd, signal.SIGTERM)
            _wait_for_exits(left, deadline)
            killed = ["%s (pid %d)" % (left[fd][1], left[fd][0]) for fd in left if not _exited(fd)]
            for fd in left:
                _signal(fd, signal.SIGKILL)
            _wait_for_exits(left, time.monotonic() + 10)
        finally:
            for fd in left:
                os.close(fd)
        p.wait()
        return killed

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def remove(self):
        self.stop()
        shutil.rmtree(self.state, ignore_errors=True)
