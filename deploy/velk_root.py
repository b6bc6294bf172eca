"""What the run command does as root with a state folder the service account
writes in part, kept in one place so that it can be read in one sitting.

Root never follows a link another account could have made or changed, reads
nothing of the account's unbounded, prints nothing of it raw, and shares no
terminal with it:
- the path down to the state is resolved one folder at a time, following only
  links of root's (or of the ordinary user who started the run);
- inside the state it works through descriptors of folders whose owner it
  checked, creates files exclusively with their final owner and mode, and
  renames them into place;
- what it reads from the account's folders is the bounded tail of a regular
  file opened without following a link, escaped before it is shown;
- every process it starts as the account runs in a session of its own, with
  nothing of root's terminal, and what it says passes through root, escaped;
- it never waits in the kernel for a lock another account could hold: a lock
  is tried for a bounded time (lock), and a refusal names what holds it.

Started as an ordinary user, that user takes both roles.
"""

import codecs
import ctypes
import errno
import fcntl
import grp
import os
import pwd
import re
import selectors
import shlex
import shutil
import signal
import stat
import subprocess
import sys
import time
import typing

# The dedicated system account the web server and the programs run as.
SERVICE_ACCOUNT = "velk"
# The folders of a state; the service writes in the last four, which are the
# service account's (see PLACES).
SERVICE_DIRS = ("db", "log", "run", "upload")
STATE_DIRS = ("bin", "cgi", "ca", "tls") + SERVICE_DIRS
PROGRAMS = ("corvane", "mirrane", "olmarde", "tressik")
# The most root copies of a CA file while it converts an earlier state.
KEY_MAX = 64 * 1024
# The deepest folder the walk enters: a state goes two deep, and each level holds
# a descriptor and a frame while it is walked.
MAX_DEPTH = 8
# The most root shows of what another account wrote (a log, a program's output).
TAIL = 4096
# Seconds a program run as the account has to finish.
ACCOUNT_TIMEOUT = 120
DB_TOOL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "velk_db_tool.py")
PYTHON = "/usr/bin/python3"


class UnsafeState(RuntimeError):
    """A state folder that is not safe to work in; the message names the path."""


# Text another account could shape is shown the way the service's log shows it:
# line breaks as \n and \r, other control bytes as \xHH; C1 controls as the two
# bytes of their UTF-8 form (\xC2\xHH); the bidirectional embeddings, overrides
# and isolates (which reorder what a terminal shows) as \uHHHH; bytes that are not
# UTF-8 as \xHH, in a name read from the file system too (where Python keeps them
# as surrogate escapes). Tab stays.
def _hex_bytes(error):
    return "".join("\\x%02X" % b for b in error.object[error.start:error.end]), error.end


def _original_bytes(error):
    return b"".join(bytes([ord(c) - 0xDC00]) if 0xDC80 <= ord(c) <= 0xDCFF else c.encode("utf-8", "surrogatepass")
                    for c in error.object[error.start:error.end]), error.end


codecs.register_error("velk-escape", _hex_bytes)
codecs.register_error("velk-bytes", _original_bytes)
_ESCAPES = {c: "\\x%02X" % c for c in list(range(0x20)) + [0x7F]}
_ESCAPES.update({0x0A: "\\n", 0x0D: "\\r"})
_ESCAPES.pop(0x09)
_ESCAPES.update({c: "\\xC2\\x%02X" % c for c in range(0x80, 0xA0)})
_ESCAPES.update({c: "\\u%04X" % c for c in list(range(0x202A, 0x202F)) + list(range(0x2066, 0x206A))})
_LINES = dict(_ESCAPES)
_LINES.pop(0x0A)


def escape(text, lines=False):
    """`text` (str or bytes) safe to print; with `lines`, line feeds stay line feeds."""
    if isinstance(text, str):
        text = text.encode("utf-8", "velk-bytes")
    return text.decode("utf-8", "velk-escape").translate(_LINES if lines else _ESCAPES)


def user_name(uid):
    try:
        return pwd.getpwuid(uid).pw_name
    except KeyError:
        return "user %d" % uid


def _names(uids):
    return " or ".join(user_name(u) for u in sorted(uids))


# --- The path down to the state -------------------------------------------

def resolve(path, trusted):
    """`path` made absolute with every link above its last component resolved,
    one component at a time; a link that no account in `trusted` owns is refused
    (whoever owns it could point it elsewhere at any moment)."""
    if not os.path.isabs(path):
        path = os.path.join(os.getcwd(), path)
    parts = [p for p in path.split("/") if p]
    last = parts.pop() if parts and parts[-1] not in (".", "..") else None
    done, links = "/", 0
    while parts:
        part = parts.pop(0)
        if part in ("", "."):
            continue
        if part == "..":
            done = os.path.dirname(done)
            continue
        here = os.path.join(done, part)
        st = os.lstat(here)
        if not stat.S_ISLNK(st.st_mode):
            done = here
            continue
        if st.st_uid not in trusted:
            raise UnsafeState("%s, on the way to the state, is a link of %s: give the state's path without it"
                              % (escape(here), user_name(st.st_uid)))
        links += 1
        if links > 40:
            raise UnsafeState("%s: too many links on the way to the state" % escape(path))
        target = os.readlink(here)
        parts = [p for p in target.split("/") if p] + parts
        if target.startswith("/"):
            done = "/"
    return os.path.join(done, last) if last else done


def check_ancestors(path, trusted):
    """Every folder above the state belongs to a trusted account, and no one else
    may rename what is in it (not writable by group or others, or sticky): else
    another account could put another folder in the state's place after it was
    checked."""
    folder = os.path.dirname(path)
    while True:
        st = os.lstat(folder)
        if st.st_uid not in trusted:
            raise UnsafeState("%s, above the state, belongs to %s: keep the state in folders of %s"
                              % (escape(folder), user_name(st.st_uid), _names(trusted)))
        open_to_others = st.st_mode & 0o002 or (st.st_mode & 0o020 and st.st_gid != 0)
        if open_to_others and not st.st_mode & stat.S_ISVTX:
            raise UnsafeState("%s, above the state, is writable by other accounts: keep the state in "
                              "a folder only its owner may change" % escape(folder))
        if folder == "/":
            return
        folder = os.path.dirname(folder)


# --- Files and folders through descriptors --------------------------------

def own(fd, uid, gid, mode):
    """Gives the open file or folder `fd` its owner and mode (only what differs)."""
    st = os.fstat(fd)
    if (st.st_uid, st.st_gid) != (uid, gid):
        os.fchown(fd, uid, gid)
    if stat.S_IMODE(st.st_mode) != mode:
        os.fchmod(fd, mode)


def open_entry(dir_fd, name, path, st=None, directory=False):
    """The entry `name` of the folder `dir_fd` opened without following a link;
    with `st` (from lstat), only if it is still that entry."""
    flags = os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC | (os.O_DIRECTORY if directory else 0)
    try:
        fd = os.open(name, flags, dir_fd=dir_fd)
    except OSError as e:
        if st is not None and e.errno in (errno.ELOOP, errno.ENOTDIR, errno.ENOENT):
            raise UnsafeState("%s changed while it was checked" % escape(path))
        raise
    now = os.fstat(fd)
    if st is not None and (now.st_dev, now.st_ino) != (st.st_dev, st.st_ino):
        os.close(fd)
        raise UnsafeState("%s changed while it was checked" % escape(path))
    return fd


# The name replace() writes a file under before it renames it into place. One
# found by a start was left by a start that was killed (or lost its power)
# before the rename: the walk removes it, owner's only, never handing on a
# half-written copy of a key.
REPLACING = re.compile(r"^\..+\.[0-9a-f]{12}$")


def replace(dir_fd, name, data, uid, gid, mode):
    """Puts `data` at `name` in the folder `dir_fd`: written to a new file made
    exclusively with its final owner and mode, then renamed over whatever was
    there. A descriptor someone still holds on the old file writes nowhere that
    matters."""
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
            own(out.fileno(), uid, gid, mode)
            out.write(data)
        os.rename(tmp, name, src_dir_fd=dir_fd, dst_dir_fd=dir_fd)
    except BaseException:
        try:
            os.unlink(tmp, dir_fd=dir_fd)
        except OSError:
            pass
        raise


def _too_large(path, limit):
    return UnsafeState("%s is larger than %d bytes, more than it can be: remove it" % (escape(path), limit))


def read_bounded(fd, limit, path):
    """The whole content of the open file `fd`, refused when over `limit` bytes
    (and then not read)."""
    if os.fstat(fd).st_size > limit:
        raise _too_large(path, limit)
    data = os.read(fd, limit + 1)
    if len(data) > limit:
        raise _too_large(path, limit)
    return data


def shown_to_root(st, uid):
    """True for a regular file root may hand to the account `uid`, or show: the
    account's own, or one with no other name (whoever holds another name would
    see what it gets, or could have made it of a file of anyone's)."""
    return stat.S_ISREG(st.st_mode) and (st.st_uid == uid or st.st_nlink == 1)


def tail(path, limit=TAIL):
    """The end of the log at `path`, in a folder of the account's: at most
    `limit` bytes, from the start of a line (unless one line is longer),
    escaped. Opened as the logs are handed to lighttpd: "" when there is no
    file there that is not a link; a line saying so when it is not one to show."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError:
        return ""
    try:
        st = os.fstat(fd)
        if not shown_to_root(st, os.stat(os.path.dirname(path)).st_uid):
            return "(%s is not shown: not a file of the service's own)\n" % escape(path)
        start = max(0, st.st_size - limit)
        data = os.pread(fd, limit, start)
        # The first line is cut unless it starts the file; one longer than `limit` is shown cut.
        return escape(data[data.find(b"\n", 0, len(data) - 1) + 1 if start else 0:], lines=True)
    finally:
        os.close(fd)


def lock(fd, shared=False, patience=0.0, pause=None):
    """True once this process holds a flock on the file open at `fd`: exclusive
    (as a run holds its state), or `shared`. False while another holds it
    otherwise for `patience` seconds, tried again every POLL seconds through
    pause(seconds), which waits and returns True to give up (a stop). The
    kernel's blocking wait is never used: no signal ends it, and whoever holds
    the lock could make it last for ever."""
    deadline = time.monotonic() + patience
    while True:
        try:
            fcntl.flock(fd, (fcntl.LOCK_SH if shared else fcntl.LOCK_EX) | fcntl.LOCK_NB)
            return True
        except BlockingIOError:
            left = deadline - time.monotonic()
            if left <= 0 or (pause or _sleep)(min(POLL, left)):
                return False


def _sleep(seconds):
    time.sleep(seconds)
    return False


# Seconds between two tries of a lock that another holds.
POLL = 0.05
# The most root reads of another process's command line or status.
PROC_READ = 4096
# The most of a holder's command line a refusal shows.
PROC_SHOWN = 160


class Held(Exception):
    """A lock that another process holds: the message names `what` (at `path`),
    what holds it as far as can be known (holder), and how to list every
    process that has it open."""

    def __init__(self, what, path, fd, account=None):
        super().__init__("%s is held by %s (fuser -v %s lists what has it open)"
                         % (what, holder(fd, account), escape(shlex.quote(path))))


def _proc_read(pid, name):
    """The first PROC_READ bytes of /proc/PID/NAME, or None once it is gone."""
    try:
        fd = os.open("/proc/%d/%s" % (pid, name), os.O_RDONLY | os.O_CLOEXEC)
    except OSError:
        return None
    try:
        return os.read(fd, PROC_READ)
    except OSError:
        return None
    finally:
        os.close(fd)


def has_open(pid, key):
    """True when process `pid` has the file `key` ((device, inode)) open."""
    try:
        fds = os.listdir("/proc/%d/fd" % pid)
    except OSError:  # gone, or another user's where this is not root
        return False
    for fd in fds:
        try:
            st = os.stat("/proc/%d/fd/%s" % (pid, fd))
        except OSError:
            continue
        if (st.st_dev, st.st_ino) == key:
            return True
    return False


def _lockers(st):
    """The process ids the kernel lists for the flocks on the file of `st`: each
    the process that took the lock, which may have ended since (a descriptor
    it handed on keeps the lock, and the list keeps its pid)."""
    key = "%02x:%02x:%d" % (os.major(st.st_dev), os.minor(st.st_dev), st.st_ino)
    found = []
    try:
        with open("/proc/locks") as f:
            for line in f:
                # "N: FLOCK ADVISORY WRITE PID MAJ:MIN:INODE START END"; "N: -> FLOCK ..." waits.
                fields = line.split()
                if len(fields) >= 6 and fields[1] == "FLOCK" and fields[5] == key and fields[4].isdigit():
                    found.append(int(fields[4]))
    except OSError:
        pass
    return found


def _described(pid, key):
    """"process PID (USER: COMMAND LINE)" while `pid` lives with the file `key`
    open, else None: a pid the kernel reused meanwhile is never named."""
    if pid == os.getpid():
        return None
    argv = (_proc_read(pid, "cmdline") or b"").rstrip(b"\0").replace(b"\0", b" ")
    uid = re.search(rb"^Uid:\s+(\d+)", _proc_read(pid, "status") or b"", re.M)
    # Looked at once its text is read: what was read is of the process that has it open.
    if uid is None or not has_open(pid, key):
        return None
    line = escape(argv)
    return "process %d (%s: %s)" % (pid, user_name(int(uid.group(1))),
                                    line if len(line) <= PROC_SHOWN else line[:PROC_SHOWN] + "...")


def holder(fd, account=None):
    """What holds a flock on the file open at `fd`, in words, as far as can be
    known: the process the kernel names, while it lives and has the file open;
    else "a process of the service account" when every other process that has
    the file open is `account`'s (a password entry); else "another process"."""
    st = os.fstat(fd)
    key = (st.st_dev, st.st_ino)
    for pid in _lockers(st):
        named = _described(pid, key)
        if named:
            return named
    owners = set()
    for entry in os.listdir("/proc"):
        if entry.isdigit() and int(entry) != os.getpid() and has_open(int(entry), key):
            try:
                owners.add(os.stat("/proc/" + entry).st_uid)
            except OSError:
                pass
    if account is not None and account.pw_uid != os.geteuid() and owners == {account.pw_uid}:
        return "a process of the service account %s" % account.pw_name
    return "another process"


# The state's folder that the scripts which write the database beside a run
# (scripts/olmarde, scripts/clean-domain-sessions) hold shared for as long as
# any process of theirs lives, and scripts/restore exclusively; a run's start
# takes it for an instant, so that no run starts meanwhile (a restore holds the
# state itself too). Root's own folder.
WRITERS = "bin"


def hold_writers(state, state_fd, shared, patience=0.0, pause=None, account=None):
    """A descriptor holding the WRITERS folder of the state `state` (open at
    `state_fd`), shared or exclusive, taken as lock() takes it; None when there
    is no such folder yet (a new state). Held when another holds it otherwise
    (`account`: see holder)."""
    try:
        fd = os.open(WRITERS, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC, dir_fd=state_fd)
    except FileNotFoundError:
        return None
    try:
        if lock(fd, shared, patience, pause):
            return fd
        path = os.path.join(state, WRITERS)
        raise Held("the state's folder %s" % escape(path), path, fd, account)
    except BaseException:
        os.close(fd)
        raise


# --- The account and its processes -----------------------------------------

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
            # In a session of its own: Ctrl-C on the terminal must not cut it half-way.
            p = subprocess.run(["useradd", "--system", "--user-group", "--no-create-home",
                                "--home-dir", "/nonexistent", "--shell", "/usr/sbin/nologin", name],
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                               start_new_session=True)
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
    """`cmd` run as `account` (a password entry), with its own group only, asked
    to stop (SIGTERM) when the process that started it ends: none outlives root
    unbounded."""
    return ["setpriv", "--reuid=%d" % account.pw_uid, "--regid=%d" % account.pw_gid,
            "--clear-groups", "--pdeathsig=TERM"] + list(cmd)


# The whole environment of every process started for the service: set here on
# purpose, nothing inherited from whoever started the run (root's HOME, its PATH,
# a secret in a variable). lighttpd hands its own on to the programs it spawns.
ACCOUNT_PATH = "/usr/sbin:/usr/bin:/sbin:/bin"


def environment(account):
    """The environment of a process run for `account` (a password entry)."""
    return {"PATH": ACCOUNT_PATH, "LANG": "C.UTF-8", "HOME": account.pw_dir,
            "USER": account.pw_name, "LOGNAME": account.pw_name}


# keyctl(2) by system call number, where libkeyutils is missing.
_KEYCTL = {"x86_64": 250, "aarch64": 219, "riscv64": 219, "i686": 288, "i386": 288, "armv7l": 311,
           "ppc64le": 280, "s390x": 280}
_KEYCTL_JOIN_SESSION_KEYRING = 1
_own_keyring = []


def own_session_keyring():
    """Gives this process, and so everything it starts from now on, a new empty
    session keyring of its own. The one it was started with (root's login
    session's, with whatever keys it holds) would otherwise reach every process
    it starts: neither setpriv nor lighttpd's setuid leaves it, and a process
    there may read and change its keys. Once per process; where the kernel has
    no keys, or keeps keyctl from this process and its children, there is
    nothing to leave."""
    if _own_keyring:
        return
    try:
        join = ctypes.CDLL("libkeyutils.so.1", use_errno=True).keyctl_join_session_keyring
        joined = join(None)
    except OSError:  # no libkeyutils: the system call itself
        number = _KEYCTL.get(os.uname().machine)
        if number is None:
            raise RuntimeError("cannot give the service's processes a session keyring of their own on %s"
                               % os.uname().machine)
        joined = ctypes.CDLL(None, use_errno=True).syscall(number, _KEYCTL_JOIN_SESSION_KEYRING, None)
    if joined < 0 and ctypes.get_errno() not in (errno.ENOSYS, errno.EPERM, errno.EACCES):
        raise OSError(ctypes.get_errno(), "cannot make a session keyring of its own: %s"
                      % os.strerror(ctypes.get_errno()))
    _own_keyring.append(True)


def spawn(cmd, account=None, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env_of=None, **kw):
    """`cmd` started (as `account` when given) in a session of its own, standard
    input from /dev/null and no other descriptor of ours: it has no controlling
    terminal, holds none of root's open and none of its keys (own_session_keyring),
    and is asked to stop (SIGTERM) when this process ends (_stop_with).
    Its environment is environment() of `env_of` (by default `account`, else this
    user); only its first program is found on this process's PATH."""
    own_session_keyring()
    cmd = as_account(account, cmd) if account else list(cmd)
    env_of = env_of or account or pwd.getpwuid(os.geteuid())
    return subprocess.Popen(cmd, executable=shutil.which(cmd[0]) or cmd[0], stdin=subprocess.DEVNULL,
                            stdout=stdout, stderr=stderr, start_new_session=True, close_fds=True,
                            cwd="/", env=environment(env_of), preexec_fn=_stop_with(os.getpid()), **kw)


PR_SET_PDEATHSIG = 1
_libc = ctypes.CDLL(None, use_errno=True)


def _stop_with(parent):
    """What the child of a fork runs before its program: from then on, the end
    of the thread that forked it (this process's main thread, for the scripts)
    sends it SIGTERM, and it ends at once when `parent` has ended already. Set
    here, not only by setpriv (which sets it again once it has changed user,
    which clears it), so that no moment is left between fork and exec in which
    root's end would leave the child running."""
    def in_child():
        _libc.prctl(PR_SET_PDEATHSIG, signal.SIGTERM, 0, 0, 0)
        if os.getppid() != parent:
            os._exit(128 + signal.SIGTERM)
    return in_child


def stream(process, outputs, timeout=None, raw=()):
    """Passes what `process` writes on its pipes to `outputs` ({pipe: binary file})
    escaped, a piece at a time; its exit status once it has ended (its session is
    killed at `timeout` seconds, or when this is interrupted). A pipe in `raw`
    passes its bytes unchanged (data for a file, never for a terminal)."""
    selector = selectors.DefaultSelector()
    decoders = {}
    for pipe in outputs:
        selector.register(pipe, selectors.EVENT_READ)
        decoders[pipe] = None if pipe in raw else codecs.getincrementaldecoder("utf-8")("velk-escape")
    deadline = None if timeout is None else time.monotonic() + timeout
    try:
        while decoders:
            left = None if deadline is None else deadline - time.monotonic()
            if left is not None and left <= 0:
                raise TimeoutError
            for key, _ in selector.select(left):
                chunk = os.read(key.fileobj.fileno(), 65536)
                decoder = decoders[key.fileobj]
                out = outputs[key.fileobj]
                if decoder is None:
                    if out is not None and chunk:
                        out.write(chunk)
                else:
                    text = decoder.decode(chunk, final=not chunk)
                    if out is not None:
                        out.write(escape(text, lines=True).encode())
                        out.flush()
                if not chunk:
                    selector.unregister(key.fileobj)
                    del decoders[key.fileobj]
        try:
            return process.wait(None if deadline is None else max(0.0, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            raise TimeoutError
    finally:
        selector.close()
        if process.poll() is None:
            end_session(process)


def end_session(process):
    try:
        os.killpg(process.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    try:
        process.wait(timeout=10)  # a killed process ends at once, unless the kernel holds it
    except subprocess.TimeoutExpired:
        pass


# lighttpd runs as PID 1 of a PID namespace of its own, with a /proc of that
# namespace's own, so every process of the run lives there, whatever session it
# made, whatever signal it ignores, and sees, signals and traces no process
# outside it (scripts/olmarde's, say, of the same account): when PID 1 ends, the
# kernel kills all of them and no new one can be made there, and PID 1's end
# completes only once they are gone. lighttpd reaps every process reparented to
# it. The waiter (velk_waiter.py, root's or the ordinary user's) is its parent
# outside the namespace: it learns how it ended, holds the state's lock until
# nothing of the run is left, and ends the run when the run command dies.
WAITER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "velk_waiter.py")
# Seconds lighttpd may take to appear in its namespace, and to end once killed.
PATIENCE = 10.0


class Server:
    """A server (lighttpd) started by spawn as PID 1 of a PID namespace of its own
    (see WAITER); as an ordinary user where user namespaces are refused, in a
    process group of its own, which stop kills. `waiter` is the Popen of the
    waiter; `pid` the server's process id as this process sees it, held by a pidfd
    so that no other process that later gets that id is ever signalled. `hold`: a
    descriptor (the state's lock) the waiter keeps until no process of the run is
    left. The waiter ends the run when the thread that made this Server ends."""

    def __init__(self, cmd, account, hold=-1, pass_fds=(), **kw):
        mode = "root" if os.geteuid() == 0 else "user"
        self.waiter = spawn(["/usr/bin/python3", "-I", "-S", WAITER, mode, str(hold), str(os.getpid()), "--"]
                            + list(cmd), env_of=account, pass_fds=tuple(pass_fds) + ((hold,) if hold >= 0 else ()),
                            **kw)
        self.pid, self._pidfd, self.namespaced = None, None, True
        try:
            self._hold()
            self.namespaced = os.readlink("/proc/%d/ns/pid" % self.pid) != os.readlink("/proc/self/ns/pid")
        except BaseException:
            self.stop(0)
            raise

    def _hold(self):
        """Holds the waiter's child, looked up directly where the kernel lists it."""
        children = "/proc/%d/task/%d/children" % (self.waiter.pid, self.waiter.pid)
        deadline = time.monotonic() + PATIENCE
        while self.waiter.poll() is None:
            with open(children) as f:
                listed = f.read().split()
            try:
                fd = os.pidfd_open(int(listed[0])) if listed else None
            except ProcessLookupError:  # it has ended already: the waiter follows
                fd = None
            if fd is not None:
                with open(children) as f:
                    # Still its child once held: the id was not reused meanwhile.
                    if listed[0] in f.read().split():
                        self.pid, self._pidfd = int(listed[0]), fd
                        return
                os.close(fd)
            if time.monotonic() > deadline:
                raise RuntimeError("the server did not start within %.0f s" % PATIENCE)
            time.sleep(0.01)

    def _signal(self, signum):
        if self._pidfd is not None:
            try:
                signal.pidfd_send_signal(self._pidfd, signum)
            except ProcessLookupError:
                pass

    def _ends_within(self, seconds):
        try:
            self.waiter.wait(seconds)
            return True
        except subprocess.TimeoutExpired:
            return False

    def stop(self, grace):
        """Asks the server to stop gracefully (lighttpd: SIGINT, it finishes the
        requests it accepted) and waits `grace` seconds, then kills it, which ends
        every process of its namespace. Returns what went wrong, as sentences (none
        when all went to plan)."""
        said = []
        if self.waiter.poll() is None:
            self._signal(signal.SIGINT)
            if not self._ends_within(grace):
                said.append("lighttpd had not finished within %.0f s of the stop: killed every process of "
                            "the run" % grace)
        self._signal(signal.SIGKILL)
        if self.pid is None:  # the waiter ends what it made, if anything
            self.waiter.terminate()
        elif not self.namespaced:  # what is in the server's process group
            try:
                os.killpg(self.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        if not self._ends_within(PATIENCE):
            said.append("lighttpd (pid %s) was still there %.0f s after it was killed" % (self.pid, PATIENCE))
        if self._pidfd is not None:
            os.close(self._pidfd)
            self._pidfd = None
        return said

    def ended(self):
        """How the server ended, as "exit status N" or "signal NAME" (the waiter
        reports a signal as a shell does, 128 + its number)."""
        status = self.waiter.returncode
        if status < 0 or status > 128:
            number = -status if status < 0 else status - 128
            try:
                return "signal " + signal.Signals(number).name
            except ValueError:
                return "exit status %d" % status
        return "exit status %d" % status


class _Tail:
    """A binary sink that keeps the last TAIL bytes written to it."""

    def __init__(self):
        self.data = b""

    def write(self, data):
        self.data = (self.data + data)[-TAIL:]

    def flush(self):
        pass


def run_as(account, cmd):
    """(exit status, the escaped tail of its output) of `cmd`, run to its end as
    `account` (None: as this user) by spawn."""
    p = spawn(cmd, account, stderr=subprocess.STDOUT)
    sink = _Tail()
    try:
        status = stream(p, {p.stdout: sink}, ACCOUNT_TIMEOUT)
    except TimeoutError:
        raise RuntimeError("%s did not finish within %d s" % (cmd[0], ACCOUNT_TIMEOUT))
    finally:
        p.stdout.close()
    return status, sink.data.decode(errors="replace")


def reachable_by(account, path):
    """True when `account` can pass through every folder down to `path`."""
    return run_as(account, ["test", "-x", path])[0] == 0


def db_tool_command(action, *args, tool=DB_TOOL):
    """The command line of the database tool (velk_db_tool.py, or `tool`) doing
    `action`: its text goes along, so the account needs no access to this
    checkout; this process is its parent, whose end asks it to stop."""
    with open(tool) as f:
        program = f.read()
    return [PYTHON, "-I", "-c", program, str(os.getpid()), action] + list(args)


def create_database(path, schema, account=None):
    """The database at `path` made from the SQL text `schema` when missing (mode
    0600), and the temporary copies a killed backup or restore left beside it
    removed, by `account` when given: root creates nothing in a folder the
    account owns."""
    status, said = run_as(account, db_tool_command("prepare", path, schema))
    if status != 0:
        raise RuntimeError("cannot create the database %s:\n%s" % (escape(path), said))


# --- The state --------------------------------------------------------------

# Who owns a place: OWNER is root (or the ordinary user who started the run) with
# the account's group; OWNER_ONLY the same with the owner's own group, for what
# lighttpd alone reads, as root; ACCOUNT the service account.
OWNER, OWNER_ONLY, ACCOUNT = "owner", "owner only", "account"
# What converting an earlier state does with an entry, whoever's it is:
WALK = "walk"  # a folder: taken by the owner, then its entries
KEEP = "keep"  # the service's: as on every start
COPY = "copy"  # read, bounded, into a new file of the owner's
DROP = "drop"  # removed unread: written afresh, or a key made anew
NAME = "name"  # removed unread, and named: no part of a state
UNUSED = "unused"  # removed unread on every start: a copy of the CA's key earlier versions made


class Place(typing.NamedTuple):
    """Where an entry of a state belongs. Until it is walked it may be the
    owner's or already its final owner's (converting, the account's too)."""
    owner: str  # who owns it once walked: OWNER, OWNER_ONLY or ACCOUNT
    mode: int  # its mode; a folder, or a file its owner may run, also gets x wherever it has r
    conversion: str  # what converting an earlier state does with it

    def mode_of(self, st):
        """The mode the entry with lstat `st` gets here."""
        runs = stat.S_ISDIR(st.st_mode) or st.st_mode & 0o100
        return self.mode | ((self.mode & 0o444) >> 2 if runs else 0)


# Every place of a state ("folder/*": any other entry of that folder; "*": any
# other entry anywhere). Only what the service writes is the account's.
PLACES = {
    "": Place(OWNER, 0o750, WALK),
    "bin": Place(OWNER, 0o750, WALK),
    "bin/*": Place(OWNER, 0o750, DROP),
    "cgi": Place(OWNER, 0o750, WALK),
    "cgi/*": Place(OWNER, 0o750, DROP),
    "ca": Place(OWNER, 0o750, WALK),
    "ca/ca.crt": Place(OWNER, 0o640, COPY),
    "ca/velk-ca.pem": Place(OWNER, 0o640, COPY),
    "ca/ca.key": Place(OWNER, 0o600, UNUSED),
    "tls": Place(OWNER, 0o750, WALK),
    "tls/server.key": Place(OWNER_ONLY, 0o600, DROP),
    "tls/server.pem": Place(OWNER_ONLY, 0o600, DROP),
    "tls/*": Place(OWNER, 0o640, DROP),
    "velk.conf": Place(OWNER, 0o640, DROP),
    "lighttpd.conf": Place(OWNER, 0o640, DROP),
    "db": Place(ACCOUNT, 0o700, KEEP),
    "db/*": Place(ACCOUNT, 0o600, KEEP),
    "log": Place(ACCOUNT, 0o750, KEEP),
    "log/*": Place(ACCOUNT, 0o640, KEEP),
    "run": Place(ACCOUNT, 0o700, KEEP),
    "run/*": Place(ACCOUNT, 0o600, KEEP),
    "upload": Place(ACCOUNT, 0o700, KEEP),
    "upload/*": Place(ACCOUNT, 0o600, KEEP),
    "*": Place(OWNER, 0o640, NAME),
}


def place(relative):
    """The Place of the entry at `relative` in the state."""
    return PLACES.get(relative) or PLACES.get(os.path.join(os.path.dirname(relative), "*")) or PLACES["*"]


# What the walk does with an entry it accepts.
ENTER = "enter"  # a folder: give it its owner and mode, then walk it
REMOVE = "remove"  # unlink the name, reading nothing
LEAVE = "leave"  # the account's own folder or socket in a folder of the service's
TAKE_COPY = "take a copy"  # read it bounded into a new file of its final owner's
GIVE = "give"  # give the file its owner and mode
UNFINISHED = "unfinished"  # the owner's file a killed replace() left: unlink it, unsaid


def _other_names(path):
    return UnsafeState("%s has other names (hard links): remove it" % escape(path))


# The names a state holds at its top; what a run makes there and nothing else.
STATE_NAMES = frozenset(k for k in PLACES if k and "/" not in k and k != "*")


# What every run leaves in its state, and converting an earlier one keeps: a
# folder that holds them is one.
STATE_MARKS = frozenset(("ca", "db"))


def check_state_names(fd, path):
    """Refuses the folder open at `fd` (at `path`) as a state when it holds a name
    no state holds and lacks what every run leaves there: a folder given by
    mistake (/tmp, /etc, a home) would otherwise be taken over, its owner, mode
    and every entry's changed. A state converted from an earlier version may
    keep a folder of its own (emptied) beside them."""
    names = set(os.listdir(fd))
    foreign = sorted(names - STATE_NAMES)
    if foreign and not STATE_MARKS <= names:
        shown = ", ".join(escape(n) for n in foreign[:3]) + (" and %d more" % (len(foreign) - 3)
                                                            if len(foreign) > 3 else "")
        raise UnsafeState("%s is not a state folder (it holds %s, which no state holds): give --state a new "
                          "or empty folder, or the state of an earlier run" % (escape(path), shown))


class State:
    """A state folder walked by PLACES, for `account` (a password entry)."""

    def __init__(self, account):
        self.account = account
        owner = 0 if os.geteuid() == 0 else account.pw_uid
        self.owner = owner
        self.ids = {OWNER: (owner, account.pw_gid), OWNER_ONLY: (owner, 0 if owner == 0 else account.pw_gid),
                    ACCOUNT: (account.pw_uid, account.pw_gid)}
        self.trusted = {0, owner}

    def open(self, path):
        """A descriptor of the state folder at `path` (from resolve), made when
        missing. A state of an earlier version (the account's) is converted, once:
        the folder is taken before anything in it is read, and given back when the
        conversion is refused. Refuses a link, a folder of another account, and a
        state whose surroundings another account could change."""
        check_ancestors(path, self.trusted)
        try:
            os.mkdir(path, 0o700)
        except FileExistsError:
            pass
        st = os.lstat(path)
        if not stat.S_ISDIR(st.st_mode):
            raise UnsafeState("the state %s is not a folder (a link, say): remove it or choose another --state"
                              % escape(path))
        accepted = {self.owner, self.account.pw_uid}
        if st.st_uid not in accepted:
            raise UnsafeState("the state folder %s belongs to %s; a state is used only when it belongs to %s: "
                              "choose another --state" % (escape(path), user_name(st.st_uid), _names(accepted)))
        fd = open_entry(None, path, path, st, True)
        try:
            if st.st_uid == self.owner:  # an earlier version's, the account's, is converted instead
                check_state_names(fd, path)
            top = PLACES[""]
            own(fd, *self.ids[top.owner], top.mode)
            try:
                # Until it was the owner's, the account could rename it away and put another in its place.
                now = os.lstat(path)
                if (now.st_dev, now.st_ino) != (st.st_dev, st.st_ino):
                    raise UnsafeState("the state %s was replaced while it was checked" % escape(path))
                if st.st_uid != self.owner:
                    self._apply(fd, path, True)
            except BaseException:
                # Refused: the folder goes back to the account, as found, so that once
                # the cause is removed the next start converts it again.
                os.fchown(fd, st.st_uid, st.st_gid)
                os.fchmod(fd, stat.S_IMODE(st.st_mode))
                raise
        except BaseException:
            os.close(fd)
            raise
        return fd

    def check(self, state_fd, path):
        """Makes the state's missing folders, then walks it: every entry gets the
        owner and mode PLACES gives it, and the unused copy of the CA's key goes."""
        for name in STATE_DIRS:
            try:
                os.mkdir(name, 0o700, dir_fd=state_fd)
            except FileExistsError:
                pass
        self._apply(state_fd, path, False)

    def _apply(self, state_fd, path, converting):
        """Walks the state twice: the first time it refuses whatever it would refuse
        and changes nothing but the owner and mode of the folders it enters (so
        that the account can no longer change what is in them); only then it acts
        (and still refuses what the account changed meanwhile). Refused, the
        folders it took are given back as they were found."""
        taken = []
        try:
            self._walk(state_fd, path, "", converting, taken)
            self._walk(state_fd, path, "", converting, None)
        except BaseException:
            self._give_back(state_fd, path, taken)
            raise

    def _judge(self, relative, path, st, converting, services):
        """What the walk does with the entry at `relative` in the state (at `path`,
        lstat `st`; `services`: in a folder of the service's); raises UnsafeState,
        naming it, when it refuses it. A link is refused, and an entry of another
        owner; anything neither file nor folder too, except the account's own
        folders and sockets in the service's folders, which stay as they are. A
        file with other names (hard links) is refused before anything reads it or
        gives it away: one of the owner's (handed to the account, another name
        would make it the account's), and one to be copied, whoever's (another
        name can make any file look like one of the state's)."""
        where = place(relative)
        owners = {self.owner, self.ids[where.owner][0]} | ({self.account.pw_uid} if converting else set())
        if stat.S_ISLNK(st.st_mode):
            raise UnsafeState("%s is a symbolic link; the state holds none: remove it" % escape(path))
        if st.st_uid not in owners:
            raise UnsafeState("%s belongs to %s, not to %s: remove it" % (
                escape(path), user_name(st.st_uid), _names(owners)))
        folder = stat.S_ISDIR(st.st_mode)
        if folder and not services:
            if relative.count("/") >= MAX_DEPTH:
                raise UnsafeState("%s is deeper than a state goes: remove it" % escape(path))
            return ENTER
        if not folder and (where.conversion == UNUSED or converting and where.conversion in (DROP, NAME)):
            return REMOVE
        if (not services and stat.S_ISREG(st.st_mode) and st.st_uid == self.owner and st.st_nlink == 1
                and REPLACING.match(os.path.basename(relative))):
            return UNFINISHED
        if not stat.S_ISREG(st.st_mode):
            if services:
                return LEAVE
            raise UnsafeState("%s is neither a file nor a folder: remove it" % escape(path))
        copy = converting and where.conversion == COPY
        if st.st_nlink != 1 and (copy or st.st_uid == self.owner):
            raise _other_names(path)
        if copy:
            if st.st_size > KEY_MAX:
                raise _too_large(path, KEY_MAX)
            return TAKE_COPY
        return GIVE

    def _walk(self, dir_fd, path, relative, converting, taken):
        """Applies PLACES to the entries of the folder `dir_fd` (at `path`, and
        `relative` in the state) and below; `converting`, what conversion does too
        (the account may own what it converts). With `taken` (a list) it only
        checks, noting there each folder it took as it was before; without, it acts."""
        services = relative in SERVICE_DIRS
        for name in sorted(os.listdir(dir_fd)):
            rel, entry = os.path.join(relative, name), os.path.join(path, name)
            st = os.stat(name, dir_fd=dir_fd, follow_symlinks=False)
            action, where = self._judge(rel, entry, st, converting, services), place(rel)
            if action == ENTER:
                fd = open_entry(dir_fd, name, entry, st, True)
                try:
                    if taken is not None:
                        taken.append((rel, os.fstat(fd)))
                    own(fd, *self.ids[where.owner], where.mode_of(st))
                    self._walk(fd, entry, rel, converting and where.conversion != KEEP, taken)
                finally:
                    os.close(fd)
            elif taken is not None or action == LEAVE:
                continue
            elif action in (REMOVE, UNFINISHED):
                if action == REMOVE and where.conversion == NAME:
                    print("velk: %s is no part of a state: dropped it" % escape(entry), file=sys.stderr)
                os.unlink(name, dir_fd=dir_fd)
            elif action == TAKE_COPY:
                fd = open_entry(dir_fd, name, entry, st)
                try:
                    if os.fstat(fd).st_nlink != 1:
                        raise _other_names(entry)
                    data = read_bounded(fd, KEY_MAX, entry)
                finally:
                    os.close(fd)
                replace(dir_fd, name, data, *self.ids[where.owner], where.mode_of(st))
            else:
                fd = open_entry(dir_fd, name, entry, st)
                try:
                    own(fd, *self.ids[where.owner], where.mode_of(st))
                finally:
                    os.close(fd)

    def _give_back(self, state_fd, path, taken):
        """Gives each folder in `taken` (relative path, its fstat before it was
        taken) its owner and mode back, the deepest first, so that each is found
        through folders that are still the owner's."""
        for relative, st in reversed(taken):
            fd = None
            try:
                for part in relative.split("/"):
                    inner = open_entry(state_fd if fd is None else fd, part, relative, directory=True)
                    if fd is not None:
                        os.close(fd)
                    fd = inner
                now = os.fstat(fd)
                if (now.st_dev, now.st_ino) != (st.st_dev, st.st_ino):
                    raise UnsafeState(relative)
                os.fchown(fd, st.st_uid, st.st_gid)
                os.fchmod(fd, stat.S_IMODE(st.st_mode))
            except (OSError, UnsafeState):
                print("velk: %s could not be given back to %s as it was found" % (
                    escape(os.path.join(path, relative)), user_name(st.st_uid)), file=sys.stderr)
            finally:
                if fd is not None:
                    os.close(fd)

    def open_log(self, state_fd, name):
        """The account's log `name` in log/ opened for appending, made when missing,
        without following a link. lighttpd opens its logs while it is still root:
        it is handed this descriptor, never the path."""
        log_fd = open_entry(state_fd, "log", "log", directory=True)
        try:
            fd = os.open(name, os.O_WRONLY | os.O_APPEND | os.O_CREAT | os.O_NOFOLLOW | os.O_NONBLOCK
                         | os.O_CLOEXEC, 0o600, dir_fd=log_fd)
        except OSError as e:
            raise UnsafeState("log/%s cannot be opened (%s): remove it" % (escape(name), e.strerror))
        finally:
            os.close(log_fd)
        if not shown_to_root(os.fstat(fd), self.account.pw_uid):
            os.close(fd)
            raise UnsafeState("log/%s is not a file of the service's own: remove it" % escape(name))
        own(fd, *self.ids[ACCOUNT], place("log/" + name).mode)
        return fd

    def install_programs(self, bin_dir, state_fd):
        """Copies the programs found in bin_dir into the state's bin/, so that the
        account runs programs it can reach and nobody else can change. One that is
        there already with the same bytes is left alone (it may be running)."""
        dest = open_entry(state_fd, "bin", "bin", directory=True)
        try:
            for name in PROGRAMS:
                try:
                    with open(os.path.join(bin_dir, name), "rb") as f:
                        data = f.read()
                except FileNotFoundError:
                    continue
                if self._holds(dest, name, data):
                    continue
                replace(dest, name, data, *self.ids[OWNER], 0o750)
        finally:
            os.close(dest)

    def _holds(self, dir_fd, name, data):
        """True when the owner's file `name` in `dir_fd` holds exactly `data`."""
        try:
            fd = open_entry(dir_fd, name, name)
        except OSError:
            return False
        try:
            st = os.fstat(fd)
            return (stat.S_ISREG(st.st_mode) and st.st_uid == self.owner and st.st_size == len(data)
                    and os.pread(fd, len(data) + 1, 0) == data)
        finally:
            os.close(fd)

    def write(self, state_fd, relative, data):
        """Writes the owner's file `relative` (in the state or one of its folders)
        afresh, with the owner and mode PLACES gives it."""
        folder, name = os.path.split(relative)
        dir_fd = open_entry(state_fd, folder, folder, directory=True) if folder else state_fd
        where = place(relative)
        try:
            replace(dir_fd, name, data, *self.ids[where.owner], where.mode)
        finally:
            if folder:
                os.close(dir_fd)

    def exists(self, state_fd, relative):
        try:
            os.stat(relative, dir_fd=state_fd, follow_symlinks=False)
            return True
        except FileNotFoundError:
            return False


def new_certificate(subject, extensions=()):
    """(certificate, key) in PEM of a new self-signed RSA certificate, made by
    openssl in a session of its own: Ctrl-C on the terminal is the run's to
    handle, not a reason for openssl to die half-way; the end of this process is
    (_stop_with), so that a killed run command leaves no openssl behind. The
    certificate comes on its output and the key through a pipe of its own: a
    file would outlive a killed run command, key and all."""
    key_out, key_in = os.pipe()
    try:
        cmd = ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-sha256", "-days", "3650",
               "-subj", subject, "-keyout", "/dev/fd/%d" % key_in]
        for e in extensions:
            cmd += ["-addext", e]
        p = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             umask=0o077, start_new_session=True, pass_fds=(key_in,),
                             preexec_fn=_stop_with(os.getpid()))
        os.close(key_in)
        key_in = -1
        # The key is a few kilobytes: it fits in the pipe while its output is read.
        crt, err = p.communicate()
        key = b""
        while True:
            data = os.read(key_out, 65536)
            if not data:
                break
            key += data
    finally:
        os.close(key_out)
        if key_in >= 0:
            os.close(key_in)
    if p.returncode != 0:
        raise RuntimeError("openssl could not make a certificate:\n%s" % escape(err[-TAIL:], lines=True))
    return crt, key


def make_keys(state, state_fd):
    """The state's CA (ca.crt; velk-ca.pem, its certificate then its key, for
    corvane) and TLS server certificate (server.crt, server.key and server.pem for
    lighttpd), each made once, with its final owner and mode. Each CA gets a name of
    its own: a verifier finds the issuer by name, so two services whose CAs shared
    one would try each other's keys."""
    if not state.exists(state_fd, "ca/ca.crt"):
        crt, key = new_certificate("/CN=velk CA " + os.urandom(4).hex())
        state.write(state_fd, "ca/velk-ca.pem", crt + key)
        state.write(state_fd, "ca/ca.crt", crt)
    if not state.exists(state_fd, "tls/server.pem"):
        crt, key = new_certificate("/CN=localhost", ["subjectAltName=IP:127.0.0.1,IP:::1,DNS:localhost"])
        state.write(state_fd, "tls/server.crt", crt)
        state.write(state_fd, "tls/server.key", key)
        state.write(state_fd, "tls/server.pem", crt + key)
