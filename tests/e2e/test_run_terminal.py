"""The run command and scripts/olmarde started by root on a terminal, tried as the
service account would attack root through it: no process of the account has that
terminal as its controlling terminal or holds it open, while the state is prepared,
while it serves, and when the banner's olmarde line runs, so input pushed from the
account's processes (TIOCSTI) reaches nothing. What root shows of the account's
files and processes is read bounded and escaped: a 1 GB error log costs the run
little memory, escape sequences arrive as text, and a link in place of the log
shows nothing of what it points to. A program of the run sees no process outside
it: its /proc is the run's own, and a signal to a process beside the run, of the
same account or of root's, finds none."""

import ctypes
import fcntl
import io
import json
import os
import pwd
import resource
import shutil
import signal
import subprocess
import sys
import termios
import threading
import unittest

import velk_env
import velk_deploy
import velk_load
import velk_root
from test_run_command import RUN, PROCS, Run, after, hold_database, reachable_folder, state_of, wrapped_corvane

# Stands in for setpriv on the run's PATH: notes, for each process about to become
# the account, its controlling terminal and the terminals it holds, then becomes setpriv.
SETPRIV_SPY = """#!/usr/bin/python3
import json, os, sys
fields = open("/proc/self/stat").read().rsplit(")", 1)[1].split()
held = []
for fd in os.listdir("/proc/self/fd"):
    try:
        held.append(os.readlink("/proc/self/fd/" + fd))
    except OSError:
        pass
with open(%r, "a") as f:
    f.write(json.dumps({"argv": sys.argv[1:], "tty_nr": int(fields[4]), "held": held}) + "\\n")
os.execv("/usr/bin/setpriv", ["setpriv"] + sys.argv[1:])
"""

# Run as the account: every terminal it can reach through its own processes'
# descriptors, or as its controlling terminal, gets "id" pushed into its input.
PUSH = r"""
import fcntl, os, sys, termios
pushed = []
def push(path, flags=os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK):
    try:
        fd = os.open(path, flags)
    except OSError:
        return
    try:
        if os.isatty(fd):
            for c in b"id\n":
                fcntl.ioctl(fd, termios.TIOCSTI, bytes([c]))
            pushed.append(path)
    except OSError:
        pass
    finally:
        os.close(fd)
for pid in filter(str.isdigit, os.listdir("/proc")):
    try:
        fds = os.listdir("/proc/%s/fd" % pid)
    except OSError:
        continue
    for fd in fds:
        push("/proc/%s/fd/%s" % (pid, fd))
push("/dev/tty", os.O_RDWR | os.O_NONBLOCK)
print(" ".join(pushed))
"""


class Terminal:
    """A pseudo-terminal whose other side the test keeps: `start` runs a command
    with it as controlling terminal and standard streams; what it prints is
    gathered."""

    def __init__(self, test):
        self.master, self.slave = os.openpty()
        test.addCleanup(os.close, self.master)
        test.addCleanup(os.close, self.slave)
        self.name = os.ttyname(self.slave)
        rdev = os.fstat(self.slave).st_rdev
        major, minor = os.major(rdev), os.minor(rdev)
        self.tty_nr = (major << 8) | (minor & 0xFF) | ((minor & ~0xFF) << 12)
        self.output = bytearray()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        while True:
            try:
                chunk = os.read(self.master, 65536)
            except OSError:
                return
            if not chunk:
                return
            self.output += chunk

    def start(self, cmd, env=None):
        slave = self.slave

        def take_terminal():
            fcntl.ioctl(slave, termios.TIOCSCTTY, 0)

        return subprocess.Popen(cmd, stdin=slave, stdout=slave, stderr=slave, start_new_session=True,
                                preexec_fn=take_terminal, env=env, close_fds=True)

    def pending_input(self):
        """Bytes waiting to be read from the terminal (what a shell would run next)."""
        return int.from_bytes(fcntl.ioctl(self.slave, termios.FIONREAD, b"\0\0\0\0"), sys.byteorder)

    def text(self):
        return bytes(self.output).decode(errors="replace")


def wait_for(predicate, timeout, what):
    return velk_load.wait_until(predicate, timeout, what)


def account_processes_on(account, terminal):
    """(pid, reason) of the account's processes with `terminal` as controlling
    terminal or open."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if os.stat("/proc/" + pid).st_uid != account.pw_uid:
                continue
            with open("/proc/%s/stat" % pid) as f:
                if int(f.read().rsplit(")", 1)[1].split()[4]) == terminal.tty_nr:
                    found.append((pid, "controlling terminal"))
            for fd in os.listdir("/proc/%s/fd" % pid):
                if os.readlink("/proc/%s/fd/%s" % (pid, fd)) == terminal.name:
                    found.append((pid, "holds it"))
        except OSError:
            continue
    return found


class AccountTest(unittest.TestCase):
    """The service account, and a folder of root's it can pass through."""

    def setUp(self):
        self.account = velk_deploy.service_account()
        self.dir = reachable_folder()
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.state = os.path.join(self.dir, "state")

    def stall(self, pid):
        """The account, which may stop its own processes, stops `pid`."""
        p = subprocess.run(velk_deploy.as_account(self.account, ["kill", "-STOP", str(pid)]),
                           stdin=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, start_new_session=True)
        self.assertEqual(p.returncode, 0, p.stderr)


@unittest.skipUnless(velk_env.IS_ROOT, "root's terminal is tried as root")
class RootTerminal(AccountTest):
    def setUp(self):
        super().setUp()
        spy_dir = os.path.join(self.dir, "spy")
        os.mkdir(spy_dir)
        self.spied = os.path.join(self.dir, "spied")
        with open(os.path.join(spy_dir, "setpriv"), "w") as f:
            f.write(SETPRIV_SPY % self.spied)
        os.chmod(os.path.join(spy_dir, "setpriv"), 0o755)
        self.env = dict(os.environ, PATH=spy_dir + ":" + os.environ.get("PATH", "/usr/bin:/bin"))

    def spied_processes(self):
        with open(self.spied) as f:
            return [json.loads(line) for line in f]

    def assert_none_on(self, terminal, processes):
        for p in processes:
            with self.subTest(argv=p["argv"][3:5]):
                self.assertNotEqual(p["tty_nr"], terminal.tty_nr)
                self.assertNotIn(terminal.name, p["held"])

    def push_from_account(self):
        """What the account's processes could push into a terminal: the terminals
        it pushed into."""
        p = subprocess.run(velk_deploy.as_account(self.account, ["/usr/bin/python3", "-c", PUSH]),
                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                           timeout=60, start_new_session=True)
        self.assertEqual(p.returncode, 0, p.stderr)
        return p.stdout.split()

    def test_no_process_of_the_account_shares_root_terminal(self):
        terminal = Terminal(self)
        # The way the test sees input pushed into the terminal works: root's own push arrives.
        for c in b"x\n":
            fcntl.ioctl(terminal.slave, termios.TIOCSTI, bytes([c]))
        self.assertEqual(terminal.pending_input(), 2)
        termios.tcflush(terminal.slave, termios.TCIFLUSH)

        state = self.state
        run = terminal.start([RUN, "--no-build", "--bin", velk_env.BIN, "--procs", str(PROCS), "--state", state,
                              "--https-port", str(velk_env.free_port()),
                              "--http-port", str(velk_env.free_port())], self.env)
        self.addCleanup(lambda: run.poll() is not None or (run.send_signal(signal.SIGINT), run.wait(30)))
        wait_for(lambda: "Press Ctrl-C to stop." in terminal.text() or run.poll() is not None, 60,
                 "the banner on the terminal")
        self.assertIsNone(run.poll(), terminal.text())
        shown = terminal.text().replace("\r\n", "\n")
        banner = shown[shown.index("velk is running"):].splitlines()

        # While it prepared: the probe and the database's creation.
        prepared = self.spied_processes()
        self.assertTrue(any("test" in p["argv"] for p in prepared), prepared)
        self.assertTrue(any("/usr/bin/python3" in p["argv"] for p in prepared), prepared)
        self.assert_none_on(terminal, prepared)
        # While it serves: lighttpd, now the account's, and the programs it started.
        serving = [pid for pid in velk_load.program_pids("corvane", state_of(banner))]
        self.assertEqual(len(serving), PROCS)
        self.assertEqual(account_processes_on(self.account, terminal), [])
        self.assertEqual(self.push_from_account(), [])
        self.assertEqual(terminal.pending_input(), 0)

        # The banner's olmarde line, run by root on a terminal of its own.
        line = after(banner, "Administer it")
        self.assertTrue(line.startswith(os.path.join(velk_env.SOURCE_DIR, "scripts", "olmarde") + " "), line)
        os.unlink(self.spied)
        admin = Terminal(self)
        olmarde = admin.start(["bash", "-c", line], self.env)
        self.assertEqual(olmarde.wait(timeout=60), 0, admin.text())
        spied = self.spied_processes()
        # (After the probe that finds where the state is kept.)
        self.assertEqual(spied[-1]["argv"][-4:], [os.path.join(state_of(banner), "bin", "olmarde"), "-f",
                                                  os.path.join(state_of(banner), "velk.conf"), "list-applications"])
        self.assert_none_on(admin, spied)

        run.send_signal(signal.SIGINT)
        self.assertEqual(run.wait(timeout=60), 0)
        wait_for(lambda: "velk stopped." in terminal.text(), 10, "the run's last words")
        self.assertEqual(terminal.pending_input(), 0)

    def test_olmarde_holds_no_terminal_while_it_is_stalled(self):
        """An olmarde the account stalls (a lock on the database, then SIGSTOP) is,
        meanwhile, out of reach of the account's push, and Ctrl-C ends it."""
        state = self.state
        velk_env.Deployment(state, velk_env.BIN, procs=1).prepare()
        hold_database(self, self.state)

        terminal = Terminal(self)
        olmarde = terminal.start([os.path.join(velk_env.SOURCE_DIR, "scripts", "olmarde"), "--state", state,
                                  "list-applications"], self.env)
        self.addCleanup(lambda: olmarde.poll() is not None or (olmarde.kill(), olmarde.wait()))
        wait_for(lambda: os.path.exists(self.spied) and self.spied_processes(), 30, "olmarde to start")
        pids = wait_for(lambda: velk_load.program_pids("olmarde", state) or olmarde.poll() is not None, 30,
                        "olmarde to run")
        self.assertIsNone(olmarde.poll(), terminal.text())
        # Stalled past the lock's timeout.
        self.stall(pids[0])
        self.assert_none_on(terminal, self.spied_processes())
        self.assertEqual(account_processes_on(self.account, terminal), [])
        self.assertEqual(self.push_from_account(), [])
        self.assertEqual(terminal.pending_input(), 0)
        os.killpg(olmarde.pid, signal.SIGINT)
        self.assertNotEqual(olmarde.wait(timeout=30), 0)
        wait_for(lambda: not velk_load.program_pids("olmarde", state), 10, "olmarde to end")


# In place of corvane: once the file "go" appears in {probe}, one of the run's
# corvanes runs PROBE there, as the account and from inside the run.
PROBE_WRAPPER = """#!/bin/sh
(
  until [ -e {probe}/go ]; do sleep 0.05; done
  mkdir {probe}/taken 2>/dev/null && exec /usr/bin/python3 {probe}/probe.py {probe}
) </dev/null >/dev/null 2>&1 &
exec {real} "$@"
"""

# What a program of the run finds: every process its /proc lists (pid: command
# line), and what a signal to each process named in "go" meets.
PROBE = r"""
import json, os, sys
folder = sys.argv[1]
listed, signalled = {}, {}
for pid in filter(str.isdigit, os.listdir("/proc")):
    try:
        with open("/proc/%s/cmdline" % pid, "rb") as f:
            listed[pid] = f.read().replace(b"\0", b" ").decode(errors="replace")
    except OSError:
        listed[pid] = ""
with open(os.path.join(folder, "go")) as f:
    for pid in f.read().split():
        try:
            os.kill(int(pid), 0)
            signalled[pid] = "found"
        except OSError as e:
            signalled[pid] = os.strerror(e.errno)
with open(os.path.join(folder, "seen.new"), "w") as f:
    json.dump({"listed": listed, "signalled": signalled}, f)
os.rename(os.path.join(folder, "seen.new"), os.path.join(folder, "seen"))
"""


@unittest.skipUnless(velk_env.IS_ROOT, "the account's processes are tried as root")
class OwnProcesses(AccountTest):
    """A program of the run sees and reaches no process of the account that root
    starts beside the run."""

    # What root starts as the account beside the run, each stalled on the database
    # a process of the account holds: (what it is, its command, how to find its pid).
    BESIDE = (
        ("scripts/olmarde's olmarde", ["olmarde", "list-applications"], "olmarde"),
        ("scripts/backup's part as the account", ["backup"], "backup"),
    )

    def stalled(self, command, part):
        """The account's process that scripts/`command` starts, found by `part` (the
        program olmarde, or the database tool's action) and stopped by the account."""
        script = subprocess.Popen([os.path.join(velk_env.SOURCE_DIR, "scripts", command[0]), "--state", self.state]
                                  + command[1:], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL, start_new_session=True)
        self.addCleanup(lambda: script.poll() is not None or (os.killpg(script.pid, signal.SIGINT), script.wait(30)))

        def found():
            if part == "olmarde":
                return velk_load.program_pids("olmarde", self.state)
            return [p for p in velk_load.program_pids("python3.11", self.state)
                    if ("\0%s\0" % part).encode() in open("/proc/%d/cmdline" % p, "rb").read()]

        pid = wait_for(found, 30, "%s to run" % command[0])[0]
        self.stall(pid)
        return pid

    def test_a_program_of_the_run_sees_no_process_outside_it(self):
        probe = os.path.join(self.dir, "probe")
        os.mkdir(probe, 0o700)
        with open(os.path.join(probe, "probe.py"), "w") as f:
            f.write(PROBE)
        os.chown(probe, self.account.pw_uid, self.account.pw_gid)
        # Stalled on the database a process of the account holds, taken before the run's programs open it:
        # the backup before the run, olmarde beside it (no run starts while olmarde works).
        velk_env.Deployment(self.state, velk_env.BIN, procs=1).prepare()
        hold_database(self, self.state)
        (backup,) = [b for b in self.BESIDE if b[2] == "backup"]
        outside = {self.stalled(backup[1], backup[2]): backup[0]}
        run = Run(args=["--state", self.state, "--https-port", str(velk_env.free_port()),
                        "--http-port", str(velk_env.free_port())],
                  bin_dir=wrapped_corvane(self.dir, PROBE_WRAPPER, probe=probe))
        self.addCleanup(run.interrupt)
        run.banner()
        outside.update({self.stalled(command, part): what for what, command, part in self.BESIDE if part != "backup"})
        outside[os.getpid()] = "the test, root's"
        with open(os.path.join(probe, "go.new"), "w") as f:
            f.write(" ".join(str(pid) for pid in outside))
        os.rename(os.path.join(probe, "go.new"), os.path.join(probe, "go"))
        seen_file = os.path.join(probe, "seen")
        wait_for(lambda: os.path.exists(seen_file), 60, "the probe inside the run")
        with open(seen_file) as f:
            seen = json.load(f)
        # Its /proc is the run's: lighttpd first, then what it started; nothing of the outside.
        self.assertTrue(seen["listed"].get("1", "").startswith("lighttpd "), seen["listed"])
        for pid, cmdline in seen["listed"].items():
            self.assertNotIn("olmarde", cmdline, pid)
            self.assertNotIn("backup", cmdline, pid)
        self.assertEqual(seen["signalled"], {str(pid): "No such process" for pid in outside}, outside)
        run.process.send_signal(signal.SIGINT)
        self.assertEqual(run.process.wait(timeout=60), 0)


# Escape sequences a terminal would obey, and what root shows instead.
HOSTILE = b"\x1b]0;owned\x07\x1b[2J\r\xc2\x9b\xe2\x80\xae"
SHOWN = "\\x1B]0;owned\\x07\\x1B[2J\\r\\xC2\\x9B\\u202E"


@unittest.skipUnless(velk_env.IS_ROOT, "the account's files are tried as root")
class WhatRootShows(AccountTest):
    """The account plants a file in place of lighttpd's error log and then kills
    lighttpd (its process): the run reports the end, showing a bounded, escaped
    tail of what is there."""

    def as_account(self, code, *args):
        p = subprocess.run(velk_deploy.as_account(self.account, ["/usr/bin/python3", "-c", code] + list(args)),
                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                           timeout=60, start_new_session=True)
        self.assertEqual(p.returncode, 0, p.stderr)

    def end_lighttpd_after(self, plant):
        """(status, standard error) of a run whose error log the account replaced
        by what `plant` makes of it before killing lighttpd, and the run's peak
        memory in KiB."""
        state = self.state
        run = Run(args=["--state", state, "--https-port", str(velk_env.free_port()),
                        "--http-port", str(velk_env.free_port())])
        self.addCleanup(run.interrupt)
        run.banner()
        log = os.path.join(state, "log", "lighttpd-error.log")
        plant(log)
        lighttpd = [pid for pid in velk_load.program_pids("lighttpd", state)]
        self.assertEqual(len(lighttpd), 1)
        self.as_account("import os, sys; os.kill(int(sys.argv[1]), 9)", str(lighttpd[0]))
        status = run.process.wait(timeout=60)
        err = run.process.stderr.read()
        return status, err, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss

    def test_a_huge_log_is_shown_bounded_and_escaped(self):
        def plant(log):
            self.as_account("import os, sys; f = open(sys.argv[1] + '.new', 'wb'); f.truncate(1 << 30); "
                            "f.seek(0, 2); f.write(sys.argv[2].encode('latin-1') + b' end\\n'); f.close(); "
                            "os.rename(sys.argv[1] + '.new', sys.argv[1])", log, HOSTILE.decode("latin-1"))
        status, err, peak_kb = self.end_lighttpd_after(plant)
        self.assertEqual(status, 1)
        self.assertIn("lighttpd ended by itself", err)
        self.assertIn(SHOWN + " end", err)
        self.assertEqual([c for c in err if ord(c) < 0x20 and c not in "\n\t"], [])
        self.assertLess(peak_kb, 100 * 1024)
        self.assertLess(len(err), 16 * 1024)

    def log_folder(self):
        """A folder of the account's, as log/ is."""
        log_dir = os.path.join(self.dir, "log")
        os.mkdir(log_dir, 0o750)
        os.chown(log_dir, self.account.pw_uid, self.account.pw_gid)
        return log_dir

    def test_the_log_shown_is_a_bounded_end_of_a_file_of_the_service(self):
        """tail() opens what is in place of the log as the logs are handed to
        lighttpd, and shows at most 4 KiB of it, from the start of a line."""
        log_dir = self.log_folder()
        nobody = velk_env.NOBODY
        lines = b"".join(b"line %05d\n" % i for i in range(5000)) + HOSTILE + b" end\n"
        long_line = b"x" * 5000 + HOSTILE + b" end\n"
        cases = [
            # (case, content, owner, with another name, what is shown)
            ("the account's", lines, self.account, False, "whole lines"),
            ("the account's, with another name", b"one\n" + HOSTILE + b"\n", self.account, True,
             "one\n%s\n" % SHOWN),
            ("root's, with no other name", b"one\n", pwd.getpwuid(0), False, "one\n"),
            ("a line longer than is shown", long_line, self.account, False, "the line's end"),
            ("nobody's, with another name", b"nobody's\n", nobody, True, "not shown"),
        ]
        for i, (case, content, owner, linked, shown) in enumerate(cases):
            with self.subTest(case):
                log = os.path.join(log_dir, "%d.log" % i)
                with open(log, "wb") as f:
                    f.write(content)
                os.chown(log, owner.pw_uid, owner.pw_gid)
                if linked:
                    os.link(log, os.path.join(self.dir, "other-name-%d" % i))
                out = velk_root.tail(log)
                if shown == "whole lines":
                    self.assertRegex(out, r"^line \d{5}\n")
                    self.assertTrue(out.endswith("line 04999\n%s end\n" % SHOWN), out[-100:])
                    self.assertLessEqual(len(out.replace(SHOWN, "")), 4096)
                elif shown == "the line's end":
                    self.assertEqual(out, "x" * (4096 - len(HOSTILE) - 5) + SHOWN + " end\n")
                elif shown == "not shown":
                    self.assertEqual(out, "(%s is not shown: not a file of the service's own)\n" % log)
                else:
                    self.assertEqual(out, shown)

    def test_what_is_not_a_file_in_place_of_the_log_is_not_shown(self):
        """A FIFO (with no writer) or a folder of the account's: tail() says it is
        not shown, at once. It runs in a process of its own, which the bound ends
        should it wait."""
        log_dir = self.log_folder()
        for kind, make in (("fifo", os.mkfifo), ("folder", os.mkdir)):
            with self.subTest(kind):
                log = os.path.join(log_dir, kind)
                make(log, 0o600)
                os.chown(log, self.account.pw_uid, self.account.pw_gid)
                p = subprocess.run(["/usr/bin/python3", "-c", "import sys; sys.path.insert(0, sys.argv[1]); "
                                    "import velk_root; sys.stdout.write(velk_root.tail(sys.argv[2]))",
                                    os.path.dirname(os.path.abspath(velk_root.__file__)), log],
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   text=True, timeout=60)
                self.assertEqual((p.returncode, p.stdout, p.stderr),
                                 (0, "(%s is not shown: not a file of the service's own)\n" % log, ""))

    def test_a_link_in_place_of_the_log_shows_nothing_of_its_target(self):
        secret = os.path.join(self.dir, "root-secret")
        with open(secret, "w") as f:
            f.write("root's alone\n")
        os.chmod(secret, 0o600)

        def plant(log):
            self.as_account("import os, sys; os.symlink(sys.argv[2], sys.argv[1] + '.new'); "
                            "os.rename(sys.argv[1] + '.new', sys.argv[1])", log, secret)
        status, err, _ = self.end_lighttpd_after(plant)
        self.assertEqual(status, 1)
        self.assertIn("lighttpd ended by itself", err)
        self.assertNotIn("root's alone", err)


def escape_cases():
    """(input bytes, what is shown) of the table the service's log escapes by too."""
    with open(os.path.join(velk_env.SOURCE_DIR, "tests", "data", "escape_cases.txt"), "rb") as f:
        for line in f.read().split(b"\n"):
            if line and not line.startswith(b"#"):
                given, shown = line.split(b" => ", 1)
                yield bytes.fromhex(given.decode()), shown.decode()


# Root, in a session keyring that holds a key of its own, starts a probe as the
# account once as root's own shells would (setpriv alone), once by spawn; each
# probe says whether it finds root's key.
KEYRING_SCENARIO = r"""
import ctypes, os, pwd, subprocess, sys
sys.path.insert(0, sys.argv[1])
keys = ctypes.CDLL("libkeyutils.so.1", use_errno=True)
if keys.keyctl_join_session_keyring(b"velk-test-root") < 0 or \
        keys.add_key(b"user", b"velk-root-secret", b"secret", 6, -3) < 0:
    print("no keys here: %s" % os.strerror(ctypes.get_errno()))
    sys.exit()
import velk_root
probe = ["/usr/bin/python3", "-c", "import ctypes; k = ctypes.CDLL('libkeyutils.so.1'); "
         "print('found' if k.keyctl_search(-3, b'user', b'velk-root-secret', 0) >= 0 else 'none')"]
account = pwd.getpwnam(sys.argv[2])
plain = subprocess.run(velk_root.as_account(account, probe), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
spawned = velk_root.spawn(probe, account)
print(plain.stdout.decode().strip(), spawned.communicate()[0].decode().strip())
"""


@unittest.skipUnless(velk_env.IS_ROOT, "root's keys are tried as root")
class RootKeyring(AccountTest):
    def test_no_process_of_the_account_holds_root_session_keyring(self):
        try:
            ctypes.CDLL("libkeyutils.so.1")
        except OSError:
            self.skipTest("no libkeyutils on this machine")
        said = subprocess.run(["/usr/bin/python3", "-c", KEYRING_SCENARIO, os.path.join(velk_env.SOURCE_DIR, "deploy"),
                               self.account.pw_name], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True, timeout=60, start_new_session=True).stdout
        if said.startswith("no keys here"):
            self.skipTest(said.strip())
        # Through setpriv alone the account reads root's key; started by spawn it does not.
        self.assertEqual(said, "found none\n")


class Escaping(unittest.TestCase):
    def test_root_escapes_as_the_service_log_does(self):
        cases = list(escape_cases())
        self.assertGreater(len(cases), 20)
        for given, shown in cases:
            with self.subTest(given=given):
                self.assertEqual(velk_root.escape(given), shown)
                # The same bytes as a name read from the file system.
                self.assertEqual(velk_root.escape(os.fsdecode(given)), shown)

    def test_what_a_process_prints_passes_through_root_escaped(self):
        # Pieces written one at a time, a character cut between two of them.
        pieces = [b"a\n" + HOSTILE, b"\xe2\x81", b"\xa6\x1b[2J\n", b"\xff"]
        p = velk_root.spawn(["/usr/bin/python3", "-c", "import os, sys\nfor a in sys.argv[1:]: "
                             "os.write(1, bytes.fromhex(a)); os.write(2, bytes.fromhex(a))"]
                            + [piece.hex() for piece in pieces])
        out, err = io.BytesIO(), io.BytesIO()
        self.assertEqual(velk_root.stream(p, {p.stdout: out, p.stderr: err}, 60), 0)
        for sink in (out, err):
            self.assertEqual(sink.getvalue().decode(), "a\n%s\\u2066\\x1B[2J\n\\xFF" % SHOWN)


@unittest.skipUnless(velk_env.IS_ROOT, "the account's names are tried as root")
class NamesRootShows(AccountTest):

    def test_a_planted_entry_is_named_escaped(self):
        velk_env.Deployment(self.state, velk_env.BIN, procs=1).prepare()
        # Not UTF-8 either: Python reads such a name with surrogate escapes.
        name = os.path.join(os.fsencode(self.state), b"log", HOSTILE + b"\xff")
        subprocess.run(velk_deploy.as_account(self.account, [b"ln", b"-s", b"/etc/shadow", name]), check=True)
        p = subprocess.run([RUN, "--no-build", "--bin", velk_env.BIN, "--state", self.state],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
        self.assertEqual((p.returncode, p.stdout, p.stderr.decode()), (
            1, b"", "velk: %s/log/%s\\xFF is a symbolic link; the state holds none: remove it\n" % (self.state, SHOWN)))

    def test_a_process_outside_the_run_is_left_alone(self):
        """Processes of the account's and of root's started beside the run, named
        with escape sequences and with the state's configuration on their command
        line, as a program would be, are not the run's: its stop signals neither
        and says nothing of them."""
        run = Run(args=["--state", self.state, "--https-port", str(velk_env.free_port()),
                        "--http-port", str(velk_env.free_port())])
        self.addCleanup(run.interrupt)
        run.banner()
        beside = []
        for account in (self.account, None):
            cmd = ["bash", "-c", 'exec -a "$0" /usr/bin/python3 -c "$1" -c "$2"', HOSTILE.decode(),
                   "import signal, sys, time; signal.signal(signal.SIGTERM, lambda *a: sys.exit(15)); "
                   "print('ready', flush=True); time.sleep(600)", os.path.join(self.state, "velk.conf")]
            p = subprocess.Popen(velk_deploy.as_account(account, cmd) if account else cmd, stdin=subprocess.DEVNULL,
                                 stdout=subprocess.PIPE, text=True, start_new_session=True)
            self.addCleanup(p.wait, 30)
            self.addCleanup(lambda p=p: p.poll() is not None or p.kill())
            self.assertEqual(p.stdout.readline(), "ready\n")
            p.stdout.close()
            beside.append(p)
        run.process.send_signal(signal.SIGINT)
        self.assertEqual(run.process.wait(timeout=60), 0)
        self.assertEqual(run.rest(), ["velk stopped."])
        self.assertEqual([p.poll() for p in beside], [None, None])

if __name__ == "__main__":
    unittest.main()
