"""What the tests of the operator's scripts (scripts/backup, restore,
clean-domain-sessions, olmarde) share: the README's lines run as pasted, SQL
run as the service account, a script run by root with its bounds and, when
given, an account-side tool of the test's, and such a tool that stops at a
named step of its work."""

import hashlib
import json
import os
import pwd
import re
import select
import signal
import sqlite3
import stat
import subprocess
import time

import velk_env
import velk_load
import velk_deploy  # noqa: E402 (found through velk_env)
import velk_root  # noqa: E402
import velk_run  # noqa: E402

README = os.path.join(velk_env.SOURCE_DIR, "README.md")
SCRIPTS = os.path.join(velk_env.SOURCE_DIR, "scripts")
DEPLOY = os.path.join(velk_env.SOURCE_DIR, "deploy")
DB_TOOL = os.path.join(DEPLOY, "velk_db_tool.py")
DATABASE_FILES = {"velk.db", "velk.db-wal", "velk.db-shm"}
# A script run as the README runs it, with its bounds (QUICK and LONG, GRACE,
# PATIENCE, DRAIN: a JSON object of those the test sets) and, when given, an
# account-side tool of the test's in place of the real one.
BOUNDED = """
import json, runpy, sys
sys.path.insert(0, sys.argv[1])
import velk_ops
bounds = json.loads(sys.argv[2])
velk_ops.QUICK = velk_ops.LONG = bounds.pop("bound")
vars(velk_ops).update(bounds)
velk_ops.DB_TOOL = sys.argv[3] or velk_ops.DB_TOOL
sys.argv = sys.argv[4:]
runpy.run_path(sys.argv[0], run_name="__main__")
"""
# Put into the account-side tool before its main: `at` (test code, indented by
# four) runs at every step and every point after a restore's commit, with
# `name` the step's and _hits[name] how often it was reached. There, held()
# says "HELD <name>" on standard error and stops the process (SIGSTOP) for the
# test to kill or go on; until_asked() says the same and waits for a stop;
# deaf() says it with the stop signals blocked, and never ends by itself.
HOOK = '''
_plain_step, _plain_done, _hits = step, step_done, {}


def held(name):
    sys.stderr.write("HELD %%s\\n" %% name)
    sys.stderr.flush()
    os.kill(os.getpid(), signal.SIGSTOP)


def until_asked(name):
    sys.stderr.write("HELD %%s\\n" %% name)
    sys.stderr.flush()
    while not _stops:
        time.sleep(0.01)


def deaf(name):
    signal.pthread_sigmask(signal.SIG_BLOCK, (signal.SIGTERM, signal.SIGINT, signal.SIGHUP, signal.SIGQUIT))
    sys.stderr.write("HELD %%s\\n" %% name)
    sys.stderr.flush()
    while True:
        time.sleep(1)


def _hook(name):
    _hits[name] = _hits.get(name, 0) + 1
%s


def step(name):
    _hook(name)
    _plain_step(name)


def step_done(name):
    _hook(name)
    _plain_done(name)


'''
MAIN = 'if __name__ == "__main__":\n'


def deployment(test, soap=False, procs=1):
    """(workspace, deployment of the service account in it), both removed when
    `test` ends: started with `soap`, else only prepared (the state made, the
    database in it)."""
    ws = velk_env.Workspace()
    test.addCleanup(ws.remove)
    dep = velk_env.Deployment(ws.file("state"), velk_env.BIN, relay=None, soap=soap, procs=procs)
    test.addCleanup(dep.stop)
    dep.start() if soap else dep.prepare()
    return ws, dep


def offsite(ws):
    """Root's own folder in `ws`, where copies are kept, with scripts/ in it as
    the README's lines name it."""
    folder = ws.file("offsite")
    os.mkdir(folder, 0o700)
    os.symlink(SCRIPTS, os.path.join(folder, "scripts"))
    return folder


def readme_line(marker):
    """The README's one-line code block (indented in a list item) that holds `marker`."""
    with open(README) as f:
        lines = [l[6:] for l in f.read().splitlines() if l.startswith("      ") and marker in l]
    assert len(lines) == 1, (marker, lines)
    return lines[0]


def as_printed(line, cwd, state, stdin=None, env=None):
    """A README line run in bash as pasted, with $VELK_STATE set; standard input
    from the file `stdin` (else /dev/null)."""
    with open(stdin or os.devnull, "rb") as source:
        return subprocess.run(["bash", "-c", line], cwd=cwd, stdin=source, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=120,
                              env=dict(env or os.environ, VELK_STATE=state))


def account_sql(account, database, statement, write=False):
    """Rows of `statement` run by the service account on `database` (root opening it
    would make files of root's beside it)."""
    program = ("import json, sqlite3, sys; db = sqlite3.connect(sys.argv[1], timeout=30, isolation_level=None); "
               "print(json.dumps(db.execute(sys.argv[2]).fetchall()))")
    if write:  # left uncheckpointed in the log: the process ends without closing
        program = ("import os, sqlite3, sys; "
                   "db = sqlite3.connect(sys.argv[1], timeout=30, isolation_level=None); "
                   "db.execute(sys.argv[2]); os._exit(0)")
    p = subprocess.run(velk_deploy.as_account(account, ["/usr/bin/python3", "-c", program, database, statement]),
                       stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                       timeout=60, start_new_session=True, env={"PATH": "/usr/bin:/bin"})
    assert p.returncode == 0, p.stderr
    return None if write else [tuple(row) for row in json.loads(p.stdout)]


def logins_in(path):
    """The logins of a copy in root's own folder."""
    db = sqlite3.connect("file:%s?mode=ro" % path, uri=True)
    try:
        assert db.execute("PRAGMA integrity_check").fetchall() == [("ok",)]
        return {row[0] for row in db.execute("SELECT login FROM users")}
    finally:
        db.close()


def snapshot(folder):
    """{name: bytes} of the files in `folder` (links and FIFOs as their kind)."""
    found = {}
    for name in os.listdir(folder):
        st = os.lstat(os.path.join(folder, name))
        if stat.S_ISREG(st.st_mode):
            with open(os.path.join(folder, name), "rb") as f:
                found[name] = f.read()
        else:
            found[name] = stat.S_IFMT(st.st_mode)
    return found


def contents(folder):
    """{name: the SHA-256 of its bytes} of the files in `folder` (links and
    FIFOs as their kind): compared, they differ where the files do, and a
    failure shows no megabytes."""
    return {name: hashlib.sha256(data).hexdigest() if isinstance(data, bytes) else data
            for name, data in snapshot(folder).items()}


def put_back(folder, files, account):
    """Makes `folder` hold exactly `files` ({name: bytes}), the account's, 0600."""
    for name in os.listdir(folder):
        os.unlink(os.path.join(folder, name))
    for name, data in files.items():
        path = os.path.join(folder, name)
        with open(path, "wb") as f:
            f.write(data)
        os.chown(path, account.pw_uid, account.pw_gid)
        os.chmod(path, 0o600)


def read_line(pipe, timeout):
    """A line of `pipe`, waited for `timeout` s at most."""
    line, deadline = b"", time.monotonic() + timeout
    while not line.endswith(b"\n"):
        ready, _, _ = select.select([pipe], [], [], max(0, deadline - time.monotonic()))
        if not ready:
            raise AssertionError("no line within %d s: %r" % (timeout, line))
        byte = os.read(pipe.fileno(), 1)
        if not byte:
            break
        line += byte
    return line


def tool_with(workspace, code):
    """A file with the real account-side tool, `code` run before its main."""
    with open(DB_TOOL) as f:
        text = f.read()
    assert text.count(MAIN) == 1
    path = workspace.file("tool-%s.py" % os.urandom(4).hex())
    with open(path, "w") as f:
        f.write(text.replace(MAIN, code + MAIN))
    return path


def hooked_tool(workspace, at):
    """A file with the real account-side tool, `at` (see HOOK) run at its steps."""
    return tool_with(workspace, HOOK % at)


def start_script(test, script, state, args=(), bound=3600, tool=None, stdin=None, **bounds):
    """`script` started by root through BOUNDED on `state` (`bounds`: GRACE,
    PATIENCE, QUIET, DRAIN of velk_ops, by name), its output on pipes; it and every
    process on `state` it left are killed, if still there, when `test` ends."""
    p = subprocess.Popen(["/usr/bin/python3", "-c", BOUNDED, DEPLOY, json.dumps(dict(bounds, bound=bound)),
                          tool or "", os.path.join(SCRIPTS, script), "--state", state] + list(args),
                         stdin=stdin if stdin is not None else subprocess.DEVNULL,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    test.addCleanup(end_parts, state)
    test.addCleanup(lambda: p.poll() is None and (p.kill(), p.wait()))
    test.addCleanup(p.stdout.close)
    test.addCleanup(p.stderr.close)
    return p


def _argv(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return f.read().split(b"\0")
    except OSError:
        return []


def _pids():
    return [int(entry) for entry in os.listdir("/proc") if entry.isdigit()]


def end_parts(state):
    """Kills what a test's scripts left on `state`: a test that failed may have
    left an account's part held (stopped), which never ends, or root's fork
    before it became the part. Everything whose command line names a place in
    the state is matched, but a run's processes (its waiter, and those in the
    server's own PID namespace), which the deployment stops."""
    inside = state.encode().rstrip(b"/") + b"/"
    own_namespace = os.readlink("/proc/self/ns/pid")
    for pid in _pids():
        argv = _argv(pid)
        if pid == os.getpid() or not any(a == inside[:-1] or a.startswith(inside) for a in argv):
            continue
        try:
            if (os.readlink("/proc/%d/ns/pid" % pid) != own_namespace
                    or any(a.endswith(b"/velk_waiter.py") for a in argv)):
                continue
            os.kill(pid, signal.SIGKILL)
        except OSError:  # gone meanwhile
            pass


def wait_held(p, name, timeout=60):
    """Waits for the line that says the tool holds at step `name` (other lines
    of root's standard error before it are returned)."""
    said = b""
    while True:
        line = read_line(p.stderr, timeout)
        if line == b"HELD %s\n" % name.encode():
            return said
        if not line:
            raise AssertionError("the script ended before step %s: %r" % (name, said))
        said += line


def _uid(pid):
    """The real user id of process `pid`, None once it is gone."""
    try:
        with open("/proc/%d/status" % pid) as f:
            return int(re.search(r"^Uid:\s+(\d+)", f.read(), re.M).group(1))
    except (OSError, AttributeError):
        return None


def parts_of(p, uid=None):
    """Process ids of the account's parts that root's script `p` started: its
    children that run as the service account (or as `uid`) a part's program,
    the database tool or olmarde (or a script of that name, a test's stand-in).
    A child still root's is root's own fork, which shares root's command line;
    one that runs setpriv has not reached the part yet; and root runs other
    programs as the account before the part (test -x, to see whether the
    account reaches the state)."""
    uid = pwd.getpwnam(velk_deploy.SERVICE_ACCOUNT).pw_uid if uid is None else uid
    found = []
    with open("/proc/%d/task/%d/children" % (p.pid, p.pid)) as f:
        for child in map(int, f.read().split()):
            argv = _argv(child)
            if _uid(child) == uid and argv and (argv[0] == b"/usr/bin/python3"
                                                or any(a.endswith(b"/olmarde") for a in argv[:2])):
                found.append(child)
    return found


def part_of(p, timeout=60):
    """The process id of the account's part that root's script `p` started,
    waited for."""
    found = velk_load.wait_until(lambda: parts_of(p), timeout, "the account's part")
    assert len(found) == 1, found
    return found[0]


def processes_on(database):
    """Process ids of the account-side tools at work on `database`."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                argv = f.read().split(b"\0")
        except OSError:
            continue
        if database.encode() in argv and b"-c" in argv:
            found.append(int(entry))
    return found


def _state(pid):
    """The state letter of process `pid` ("Z" once it is gone)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except FileNotFoundError:
        return "Z"


def stopped(pid):
    """True once process `pid` is stopped (SIGSTOP) or has ended."""
    return _state(pid) in ("T", "t", "Z")


def ended(pid):
    """True once process `pid` has ended (gone, or a zombie no one reaped yet)."""
    return _state(pid) == "Z"


def free_lock(state, account):
    """The state's lock as a run's start takes it, or None while it is refused."""
    try:
        return velk_run.lock_state(state, account)
    except velk_run.Refusal:
        return None


def orphan_holds(test, p, part, state, account, held):
    """Kills root's script `p` once its part `part` is stopped, and checks that
    the part alone keeps `held` (the refusal's subject, e.g. "the state in
    STATE") from a run's start, the line naming no pid (root, which took the
    hold, is gone); then lets the part go on and waits until the state is free.
    Stopped before root dies: the SIGTERM that root's end sends would otherwise
    come first, and a part that does not catch it (olmarde) would end before it
    could be seen holding the state; a SIGCONT before it stopped itself would
    be lost."""
    velk_load.wait_until(lambda: stopped(part), 30, "the part stopped")
    p.kill()
    p.wait()
    with test.assertRaisesRegex(velk_run.Refusal, "^%s is held by a process of the service account velk "
                                % re.escape(held)):
        os.close(velk_run.lock_state(state, account))
    os.kill(part, signal.SIGCONT)
    os.close(velk_load.wait_until(lambda: free_lock(state, account), 60, "the state, once the part has ended"))


def kill_part(p):
    """SIGKILL to the account's part of root's script `p`, once it is held."""
    pid = part_of(p)
    deadline = time.monotonic() + 30
    while not stopped(pid):
        assert time.monotonic() < deadline, "the part did not stop"
        time.sleep(0.01)
    os.kill(pid, signal.SIGKILL)


# Run as the account by holding(): the statements run, then what they took (a
# lock, a read snapshot) is kept until standard input closes.
SQL_HOLDER = """
import sqlite3, sys
db = sqlite3.connect(sys.argv[1], timeout=30, isolation_level=None)
for statement in sys.argv[2:]:
    db.execute(statement).fetchall()
print("holding", flush=True)
sys.stdin.read()
"""


def holding(test, account, database, statements):
    """A process of `account` that has run `statements` on `database` and keeps
    what they took until it is let go (its standard input closed) or `test`
    ends; returned once it holds it."""
    p = subprocess.Popen(velk_deploy.as_account(account, ["/usr/bin/python3", "-c", SQL_HOLDER, database]
                                                + list(statements)),
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         start_new_session=True, env={"PATH": "/usr/bin:/bin"})
    test.addCleanup(lambda: p.poll() is None and (p.kill(), p.wait()))
    for pipe in (p.stdin, p.stdout, p.stderr):
        test.addCleanup(pipe.close)
    line = read_line(p.stdout, 60)
    if line != b"holding\n":
        p.wait(timeout=60)
        raise AssertionError("the holder did not hold: %r" % p.stderr.read())
    return p


def let_go(p):
    """Ends a process of holding(), and with it what it held."""
    p.stdin.close()
    p.wait(timeout=60)


# Run as the service account: takes an exclusive flock on argv[1], then prints
# the pid that took it and the pid that holds it: with argv[2] "handed", a child,
# the process that took it having closed its own descriptor (the kernel's list
# of locks still names it). Both live until killed.
HOLDER = """
import fcntl, os, sys, time
fd = os.open(sys.argv[1], os.O_RDONLY)
fcntl.flock(fd, fcntl.LOCK_EX)
keeper = os.fork() if sys.argv[2] == "handed" else os.getpid()
if keeper:
    if keeper != os.getpid():
        os.close(fd)
    print(os.getpid(), keeper, flush=True)
while True:
    time.sleep(60)
"""
# Run as the service account: takes the standard output and error of process
# argv[1] (pidfd_getfd, as the account may of a process of its own), says
# "taken" and keeps them until killed.
TAKER = """
import ctypes, os, sys, time
libc = ctypes.CDLL(None, use_errno=True)
pidfd = os.pidfd_open(int(sys.argv[1]))
if min(libc.syscall(438, pidfd, n, 0) for n in (1, 2)) < 0:
    sys.exit("pidfd_getfd: " + os.strerror(ctypes.get_errno()))
print("taken", flush=True)
while True:
    time.sleep(60)
"""


def account_helper(test, code, *args):
    """(process, its first line) of `code` run by Python as the service account,
    in a session of its own, which is killed when `test` ends."""
    account = pwd.getpwnam(velk_deploy.SERVICE_ACCOUNT)
    p = subprocess.Popen(velk_deploy.as_account(account, ["/usr/bin/python3", "-c", code] + list(args)),
                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, start_new_session=True,
                         env={"PATH": "/usr/bin:/bin"})
    test.addCleanup(end_helper, p)
    return p, read_line(p.stdout, 60).decode()


def end_helper(p):
    """Kills the session of a helper (account_helper), whatever it handed on."""
    try:
        os.killpg(p.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    p.wait()
    p.stdout.close()


def has_open(pid, path):
    """True when process `pid` has the file at `path` open."""
    st = os.stat(path)
    return velk_root.has_open(pid, (st.st_dev, st.st_ino))
