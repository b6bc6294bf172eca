"""scripts/run as an operator meets it, started as root with the programs already
built: each port serves only what it is for, the state is closed to every other
account, large bodies are refused, a second start on taken ports or a state in
use says so and prints no banner, the banner's lines work as pasted, Ctrl-C leaves
nothing running, a checkout in a folder only root can enter runs unchanged, and an
ordinary user's operator scripts on root's state say to run them as root."""

import os
import pwd
import queue
import re
import resource
import shutil
import signal
import stat
import subprocess
import tempfile
import threading
import time
import unittest

import soap_client
import velk_deploy
import velk_env
import velk_load

RUN = os.path.join(velk_env.SOURCE_DIR, "scripts", "run")
PROCS = 2
OTHER_ACCOUNTS = ("nobody", "daemon")


class Run:
    """scripts/run --no-build in the background, its standard output read line by line."""

    def __init__(self, run=RUN, args=(), cwd=None, bin_dir=velk_env.BIN, env=None, preexec_fn=None):
        self.process = subprocess.Popen(
            [run, "--no-build", "--bin", bin_dir, "--procs", str(PROCS)] + list(args),
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, cwd=cwd, env=env, preexec_fn=preexec_fn)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def banner(self, timeout=60):
        """The banner's lines, once it says how to stop."""
        lines = self.wait_for_banner(timeout)
        if lines is None:
            raise AssertionError("the run command ended: %s\n%s" % (self.seen, self.process.stderr.read()))
        return lines

    def wait_for_banner(self, timeout=60):
        """The banner's lines once it says how to stop; None when the run ends first."""
        self.seen, deadline = [], time.monotonic() + timeout
        while True:
            try:
                line = self.lines.get(timeout=max(0.1, deadline - time.monotonic()))
            except queue.Empty:
                raise AssertionError("no banner after %d s: %s" % (timeout, self.seen))
            if line is None:
                return None
            self.seen.append(line)
            if line == "Press Ctrl-C to stop.":
                return self.seen

    def rest(self, timeout=30):
        """The lines printed after the banner, once the run has ended."""
        lines, deadline = [], time.monotonic() + timeout
        while True:
            line = self.lines.get(timeout=max(0.1, deadline - time.monotonic()))
            if line is None:
                return lines
            lines.append(line)

    def interrupt(self, signum=signal.SIGINT):
        """Ctrl-C (or another signal); the exit status once the run command has ended."""
        if self.process.poll() is None:
            self.process.send_signal(signum)
        try:
            return self.process.wait(timeout=30)
        finally:
            if self.process.poll() is None:
                self.process.kill()
                self.process.wait()
            self.process.stdout.close()
            self.process.stderr.close()


def state_of(banner):
    return banner[0][len("velk is running (state in "):-1]


def field(banner, name):
    """The value of a "  Name: value" line of the banner."""
    return next(l for l in banner if l.startswith("  %s:" % name)).split(None, 2)[-1]


def after(banner, heading):
    """The line that follows a heading of the banner, as pasted into a shell."""
    return banner[banner.index(next(l for l in banner if l.startswith(heading))) + 1].strip()


def shell(line, cwd=None):
    return subprocess.run(["bash", "-c", line], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          text=True, timeout=60, cwd=cwd)


def processes_of(state):
    """Process ids whose command line names the state folder."""
    pids = []
    for entry in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                if state.encode() in f.read():
                    pids.append(int(entry))
        except OSError:
            pass
    return pids


def command_name(pid):
    """The name of process `pid` (None once it has gone)."""
    try:
        with open("/proc/%d/comm" % pid) as f:
            return f.read().rstrip("\n")
    except OSError:
        return None


def as_account(name, cmd):
    account = pwd.getpwnam(name)
    return subprocess.run(velk_deploy.as_account(account, cmd), stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True, timeout=30)


CONNECT = "import socket, sys; socket.socket(socket.AF_UNIX).connect(sys.argv[1])"


def reachable_folder():
    """A temporary folder the service account can pass through."""
    path = tempfile.mkdtemp(prefix="velk-run-")
    os.chmod(path, 0o711)
    return path


def hold_database(test, state):
    """The state's database locked by a process of the service account until the
    test ends: an olmarde on it waits."""
    holder = subprocess.Popen(velk_deploy.as_account(velk_deploy.service_account(), [
        "/usr/bin/python3", "-c", "import sqlite3, sys; db = sqlite3.connect(sys.argv[1], isolation_level=None); "
        "db.execute('PRAGMA locking_mode=EXCLUSIVE'); db.execute('BEGIN EXCLUSIVE'); print('held', flush=True); "
        "sys.stdin.read()", os.path.join(state, "db", "velk.db")]),
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, start_new_session=True)
    test.addCleanup(holder.wait, 30)
    test.addCleanup(holder.stdin.close)
    test.assertEqual(holder.stdout.readline(), "held\n")


def wrapped_corvane(folder, wrapper, **values):
    """A copy of the built programs in `folder`/bin whose corvane is the shell
    script `wrapper`, formatted with `values` and {real}, the real corvane's path
    (which it should exec); the copy's path."""
    bin_dir = os.path.join(folder, "bin")
    shutil.copytree(velk_env.BIN, bin_dir)
    os.chmod(bin_dir, 0o755)
    real = os.path.join(bin_dir, "corvane.real")
    os.rename(os.path.join(bin_dir, "corvane"), real)
    with open(os.path.join(bin_dir, "corvane"), "w") as f:
        f.write(wrapper.format(real=real, **values))
    os.chmod(os.path.join(bin_dir, "corvane"), 0o755)
    return bin_dir


@unittest.skipUnless(velk_env.IS_ROOT, "the run command's accounts and modes are tried as root")
class RunningSystem(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = reachable_folder()
        cls.addClassCleanup(shutil.rmtree, cls.dir, True)
        cls.https_port, cls.http_port = velk_env.free_port(), velk_env.free_port()
        cls.velk = Run(args=["--state", os.path.join(cls.dir, "state"), "--https-port", str(cls.https_port),
                             "--http-port", str(cls.http_port)])
        cls.addClassCleanup(cls.velk.interrupt)
        cls.banner = cls.velk.banner()
        cls.state = state_of(cls.banner)
        cls.server_crt = os.path.join(cls.state, "tls", "server.crt")
        # What the start itself logged, before any test's request adds to it.
        with open(os.path.join(cls.state, "log", "velk.log")) as f:
            cls.start_log = f.read()

    def curl(self, url, *args, failures=()):
        """(final status, body); a "100 Continue" before the answer is skipped. A curl
        failure listed in `failures` gives (None, its message)."""
        p = subprocess.run(["curl", "-sS", "--http1.1", "--max-time", "60", "--cacert", self.server_crt,
                            "-w", "\n%{http_code}"] + list(args) + [url],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=90)
        if p.returncode in failures:
            return None, p.stderr
        self.assertEqual(p.returncode, 0, p.stderr)
        body, _, code = p.stdout.rpartition(b"\n")
        return int(code), body

    def test_banner_keeps_its_lines(self):
        self.assertEqual(self.banner[0], "velk is running (state in %s)" % os.path.join(self.dir, "state"))
        https, http = "https://127.0.0.1:%d/" % self.https_port, "http://localhost:%d/relay" % self.http_port
        for line in ["  SOAP service: " + https, "  WSDL:         %s?WSDL" % https, "  Relay:        " + http,
                     "  Log:          %s/log/velk.log" % self.state, "Try it (getSettings, anonymous):",
                     "  export VELK_STATE=%s VELK_URL=%s" % (self.state, https)]:
            self.assertIn(line, self.banner)

    def test_a_clean_start_logs_no_error(self):
        self.assertIn("[inf]", self.start_log)
        self.assertNotIn("[err]", self.start_log)

    def test_each_port_serves_only_what_it_is_for(self):
        https, http = "https://127.0.0.1:%d" % self.https_port, "http://127.0.0.1:%d" % self.http_port
        soap = ["-H", "Content-Type: text/xml", "--data-binary", soap_client.envelope("getSettings").decode()]
        cases = [
            (https + "/?WSDL", [], 200, b"definitions"),
            (https + "/", soap, 200, b"getSettingsResponse"),
            (http + "/?WSDL", [], 404, None),
            (http + "/", soap, 404, None),
            (http + "/", [], 404, None),
            (http + "/index.html", [], 404, None),
            (http + "/relay?url=http%3A%2F%2Fapp.test%2F", [], 302, None),
        ]
        for url, args, status, text in cases:
            with self.subTest(url=url, post=bool(args)):
                code, body = self.curl(url, *args)
                self.assertEqual(code, status, body[:300])
                if text:
                    self.assertIn(text, body)

    def test_no_other_account_reads_a_secret_or_reaches_a_socket(self):
        assert_closed(self, self.state)
        secrets = ["ca/velk-ca.pem", "tls/server.pem", "tls/server.key", "db/velk.db"]
        sockets = sorted(n for n in os.listdir(os.path.join(self.state, "run")) if ".sock" in n)
        self.assertEqual(len(sockets), 2 * PROCS, sockets)
        for path in [os.path.join(self.state, p) for p in secrets]:
            self.assertTrue(os.path.exists(path), path)
            for name in OTHER_ACCOUNTS:
                with self.subTest(account=name, path=path):
                    self.assertNotEqual(as_account(name, ["cat", path]).returncode, 0)
        for path in [os.path.join(self.state, "run", s) for s in sockets]:
            # The service account itself connects: the refusals below are not a broken socket.
            self.assertEqual(as_account(velk_deploy.SERVICE_ACCOUNT, ["/usr/bin/python3", "-c", CONNECT, path]).returncode, 0)
            for name in OTHER_ACCOUNTS:
                with self.subTest(account=name, path=path):
                    p = as_account(name, ["/usr/bin/python3", "-c", CONNECT, path])
                    self.assertNotEqual(p.returncode, 0)
                    self.assertIn("PermissionError", p.stderr)

    def test_a_large_body_is_refused_before_it_reaches_the_service(self):
        body = os.path.join(self.dir, "64mb")
        with open(body, "wb") as f:
            f.truncate(64 * 1024 * 1024)
        url = "https://127.0.0.1:%d/" % self.https_port
        code, _ = self.curl(url, "-H", "Content-Type: text/xml", "--data-binary", "@" + body)
        self.assertEqual(code, 413)
        # A chunked body shows its size only as it arrives: lighttpd answers 413 once it
        # has read 1 MiB and closes, which the sender may see as a broken pipe first.
        code, _ = self.curl(url, "-H", "Content-Type: text/xml", "-H", "Transfer-Encoding: chunked",
                            "--data-binary", "@" + body, failures=(55, 56))
        self.assertIn(code, (413, None))
        pids = velk_load.program_pids("corvane", self.state)
        self.assertEqual(len(pids), PROCS)
        for pid in pids:
            self.assertLess(velk_load.memory_kb(pid, "VmHWM"), 48 * 1024, pid)

    def test_pasted_lines_register_an_application_and_administer_it(self):
        work = tempfile.mkdtemp(dir=self.dir)
        register = "umask 022; " + after(self.banner, "Register an application")
        # Pasted while the service is down, the line fails and leaves no file; once it
        # runs again, the same line works.
        ports = ["--https-port", str(velk_env.free_port()), "--http-port", str(velk_env.free_port())]
        other = ["--state", os.path.join(self.dir, "down")] + ports
        first = Run(args=other)
        line = after(first.banner(), "Register an application")
        self.assertEqual(first.interrupt(), 0)
        down = shell(line, cwd=work)
        self.assertNotEqual(down.returncode, 0)
        self.assertEqual(down.stdout, "")
        self.assertIn("registerApplication failed: app_down.pem not kept", down.stderr)
        self.assertEqual(os.listdir(work), [])
        again = Run(args=other)
        try:
            self.assertEqual(after(again.banner(), "Register an application"), line)
            up = shell(line, cwd=work)
            self.assertEqual((up.returncode, up.stderr), (0, ""))
            self.assertRegex(up.stdout, r"^application id: \S+\n$")
            self.assertEqual(os.listdir(work), ["app_down.pem"])
        finally:
            self.assertEqual(again.interrupt(), 0)
        p = shell(register, cwd=work)
        self.assertEqual((p.returncode, p.stderr), (0, ""))
        printed = re.fullmatch(r"application id: (\S+)\n", p.stdout)
        self.assertTrue(printed, p.stdout)
        # It holds a private key: closed to others whatever the caller's umask.
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(work, "app.pem")).st_mode), 0o600)
        with open(os.path.join(work, "app.pem")) as f:
            pem = f.read()
        self.assertTrue(pem.startswith("-----BEGIN PRIVATE KEY-----\n"), pem[:100])
        self.assertTrue(pem.endswith("-----END CERTIFICATE-----\n"), pem[-100:])
        # Pasted again, it registers nothing and keeps the first key.
        again = shell(register, cwd=work)
        self.assertNotEqual(again.returncode, 0, again.stdout)
        self.assertIn("app.pem: cannot overwrite existing file", again.stderr)
        with open(os.path.join(work, "app.pem")) as f:
            self.assertEqual(f.read(), pem)
        p = shell(after(self.banner, "Call as that application"), cwd=work)
        self.assertIn("<velk:userId>", p.stdout, p.stdout + p.stderr)
        p = shell(after(self.banner, "Administer it"))
        self.assertEqual((p.returncode, p.stderr), (0, ""))
        # The id printed is the application's, and the second paste made none.
        self.assertEqual(re.findall(r"^Application-Id: (\S+)\n", p.stdout, re.M), [printed.group(1)])
        self.assertIn("Display-Name: Demo\n", p.stdout)
        # olmarde ran as the service account: what SQLite made beside the database is still its.
        db = os.path.join(self.state, "db")
        self.assertEqual({os.stat(os.path.join(db, n)).st_uid for n in os.listdir(db)},
                         {pwd.getpwnam(velk_deploy.SERVICE_ACCOUNT).pw_uid})

    def test_scripts_of_an_ordinary_user_say_why_they_cannot_run_on_root_state(self):
        # Each would fail on a file it may not open (olmarde itself would end with
        # status 10 and no word). The checkout is copied where that user can run it from.
        checkout = tempfile.mkdtemp(dir=self.dir)
        os.chmod(checkout, 0o755)
        for part in ("scripts", "deploy", "db"):
            shutil.copytree(os.path.join(velk_env.SOURCE_DIR, part), os.path.join(checkout, part))
        out = os.path.join(checkout, "out")
        os.mkdir(out)
        os.chmod(out, 0o777)
        cases = [  # (script, its arguments after --state)
            ("olmarde", ["--bin", velk_env.BIN, "list-applications"]),
            ("backup", ["--save", os.path.join(out, "copy.db")]),
            ("restore", []),
            ("clean-domain-sessions", []),
        ]
        for script, args in cases:
            with self.subTest(script):
                cmd = [os.path.join(checkout, "scripts", script), "--state", self.state] + args
                p = subprocess.run(velk_deploy.as_account(pwd.getpwnam("nobody"), cmd), stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=60)
                self.assertEqual((p.returncode, p.stdout, p.stderr),
                                 (1, "", "%s: the state in %s is root's: run scripts/%s as root\n"
                                  % (script, self.state, script)))
        self.assertEqual(os.listdir(out), [])

    def test_a_second_start_says_why_it_cannot_and_prints_no_banner(self):
        free = velk_env.free_port()
        cases = [
            ("taken HTTPS port", ["--state", os.path.join(self.dir, "other"),
                                  "--https-port", str(self.https_port), "--http-port", str(free)],
             "velk: port %d is already in use\n" % self.https_port),
            ("taken HTTP port", ["--state", os.path.join(self.dir, "other"),
                                 "--https-port", str(free), "--http-port", str(self.http_port)],
             "velk: port %d is already in use\n" % self.http_port),
            ("state in use", ["--state", os.path.join(self.dir, "state")],
             re.compile(re.escape("velk: the state in %s is held by process " % self.state) + r"\d+ \(\w+: .*run .*\) "
                        + re.escape("(fuser -v %s lists what has it open): start the run once it has ended\n"
                                    % self.state))),
        ]
        for name, args, message in cases:
            with self.subTest(name):
                p = subprocess.run([RUN, "--no-build", "--bin", velk_env.BIN] + args, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, text=True, timeout=60)
                if isinstance(message, re.Pattern):  # it names the first run's process
                    self.assertRegex(p.stderr, message)
                    message = p.stderr
                self.assertEqual((p.returncode, p.stdout, p.stderr), (1, "", message))


@unittest.skipUnless(velk_env.IS_ROOT, "the run command's accounts and modes are tried as root")
class LowDescriptorLimit(unittest.TestCase):
    """A root start where the hard descriptor limit is below the 32768 descriptors
    lighttpd would take: lighttpd may not raise it (and, without CAP_SYS_RESOURCE,
    root may not either), so the run asks for no more than it and sizes the
    connection limit from it."""

    HARD = 3000

    def test_asks_for_no_more_descriptors_than_it_may_have_and_serves(self):
        folder = reachable_folder()
        self.addCleanup(shutil.rmtree, folder, True)
        run = Run(args=["--state", os.path.join(folder, "state"), "--https-port", str(velk_env.free_port()),
                        "--http-port", str(velk_env.free_port())],
                  preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (1024, self.HARD)))
        try:
            banner = run.banner()
            state = state_of(banner)
            code, _, body = velk_env.curl(["--cacert", os.path.join(state, "tls", "server.crt"),
                                           field(banner, "WSDL")])
            self.assertEqual(code, 200, body[:300])
            lighttpd = [pid for pid in processes_of(state) if command_name(pid) == "lighttpd"]
            self.assertEqual(len(lighttpd), 1, lighttpd)
            with open("/proc/%d/limits" % lighttpd[0]) as f:
                limit = next(l for l in f if l.startswith("Max open files")).split()[3:5]
            self.assertEqual(limit, [str(self.HARD)] * 2)
            with open(os.path.join(state, "lighttpd.conf")) as f:
                self.assertRegex(f.read(), r"\nserver\.max-connections *= %d\n" % (self.HARD // 4))
        finally:
            self.assertEqual(run.interrupt(), 0)
        with open(os.path.join(state, "log", "lighttpd-error.log")) as f:
            log = f.read()
        self.assertNotIn("setrlimit", log)


def make_earlier(state):
    """Gives the whole state to the service account, as earlier versions kept it."""
    account = pwd.getpwnam(velk_deploy.SERVICE_ACCOUNT)
    os.chown(state, account.pw_uid, account.pw_gid)
    for root, dirs, files in os.walk(state):
        for name in dirs + files:
            os.lchown(os.path.join(root, name), account.pw_uid, account.pw_gid)


def assert_closed(test, state):
    """The service account owns the folders it writes and what is in them, root owns
    everything else (so nothing root reads or runs is the account's to change), no
    entry is a link, and nothing is open to other accounts."""
    account = pwd.getpwnam(velk_deploy.SERVICE_ACCOUNT)
    test.assertEqual(os.lstat(state).st_uid, 0)
    for root, dirs, files in os.walk(state):
        for name in dirs + files:
            path = os.path.join(root, name)
            st = os.lstat(path)
            service = os.path.relpath(path, state).split(os.sep)[0] in velk_deploy.SERVICE_DIRS
            test.assertFalse(stat.S_ISLNK(st.st_mode), path)
            test.assertEqual(st.st_uid, account.pw_uid if service else 0, path)
            test.assertIn(st.st_gid, (account.pw_gid, 0), path)
            test.assertEqual(stat.S_IMODE(st.st_mode) & 0o007, 0, (path, oct(st.st_mode)))


@unittest.skipUnless(velk_env.IS_ROOT, "the run command's accounts and modes are tried as root")
class EarlierState(unittest.TestCase):
    def test_an_open_state_is_closed_and_keeps_its_contents(self):
        """A state as earlier versions left it (open to all, everything the service
        account's, a static page) is converted on the next start; its CA and database
        are kept, the TLS key the account could read is made anew."""
        folder = reachable_folder()
        self.addCleanup(shutil.rmtree, folder, True)
        state = os.path.join(folder, "state")
        dep = velk_env.Deployment(state, velk_env.BIN, relay=None, soap=True, procs=1)
        with dep:
            caller = velk_load.SoapCaller(dep)
            status, answer = caller.call("registerApplication", [("name", "earlier"), ("displayName", "Earlier"),
                                                                 ("version", "1"), ("capabilities", "")])
            caller.close()
            self.assertEqual(status, 200)
        os.makedirs(os.path.join(state, "www"))
        with open(os.path.join(state, "www", "index.html"), "w") as f:
            f.write("velk\n")
        make_earlier(state)
        os.chmod(state, 0o755)
        for root, dirs, files in os.walk(state):
            for name in dirs + files:
                os.chmod(os.path.join(root, name), 0o755 if name in dirs else 0o644)
        kept = {}
        for name in ("ca/velk-ca.pem", "tls/server.pem"):
            with open(os.path.join(state, name), "rb") as f:
                kept[name] = f.read()

        run = Run(args=["--state", state, "--https-port", str(velk_env.free_port()),
                        "--http-port", str(velk_env.free_port())])
        try:
            banner = run.banner()
            assert_closed(self, state)
            for name, content in kept.items():
                with open(os.path.join(state, name), "rb") as f:
                    self.assertEqual(f.read() == content, name == "ca/velk-ca.pem", name)
            p = shell(after(banner, "Administer it"))
            self.assertIn("Application-Id: %s\n" % answer["applicationId"], p.stdout, p.stderr)
            code, _, _ = velk_env.curl([field(banner, "Relay").replace("/relay", "/")])
            self.assertEqual(code, 404)
        finally:
            self.assertEqual(run.interrupt(), 0)


def private_checkout(test):
    """A copy of what `scripts/run --no-build` needs (its programs in build/bin) in a
    folder only root can enter, removed when `test` ends; its path."""
    private = tempfile.mkdtemp(prefix="velk-private-")
    test.addCleanup(shutil.rmtree, private, True)
    checkout = os.path.join(private, "velk")
    for part in ("scripts", "deploy", "db"):
        shutil.copytree(os.path.join(velk_env.SOURCE_DIR, part), os.path.join(checkout, part))
    os.makedirs(os.path.join(checkout, "src", "soap"))
    shutil.copy(os.path.join(velk_env.SOURCE_DIR, "src", "soap", "velk.h"), os.path.join(checkout, "src", "soap"))
    bin_dir = os.path.join(checkout, "build", "bin")
    os.makedirs(bin_dir)
    for name in velk_deploy.PROGRAMS:
        shutil.copy2(velk_env.program(name), bin_dir)
    test.assertEqual(stat.S_IMODE(os.stat(private).st_mode), 0o700)
    return checkout


@unittest.skipUnless(velk_env.IS_ROOT, "the run command's accounts and modes are tried as root")
class PrivateCheckout(unittest.TestCase):
    """A checkout in a folder only root can enter: the service account cannot reach
    its ./state, so the state lives elsewhere, and the folder is left as it was."""

    def test_runs_and_leaves_the_folder_as_it_was_and_nothing_running(self):
        checkout = private_checkout(self)
        private = os.path.dirname(checkout)
        modes = {p: os.stat(p).st_mode for p in (private, checkout, os.path.dirname(private))}

        run = Run(os.path.join(checkout, "scripts", "run"), cwd="/", bin_dir=os.path.join(checkout, "build", "bin"))
        try:
            banner = run.banner()
            state = state_of(banner)
            self.addCleanup(shutil.rmtree, state, True)
            self.assertTrue(state.startswith("/var/lib/velk-"), banner[0])
            self.assertIn(os.path.join(checkout, "state"), banner[1])
            code, _, body = velk_env.curl(["--cacert", os.path.join(state, "tls", "server.crt"),
                                           field(banner, "WSDL")])
            self.assertEqual(code, 200)
            p = shell(after(banner, "Administer it"))
            self.assertEqual((p.returncode, p.stdout, p.stderr), (0, "", ""))
            self.assertTrue(processes_of(state))
            # The check scripts/run makes before it installs and builds finds the state
            # where the start keeps it, and refuses it while it is served.
            p = subprocess.run(["/usr/bin/python3", os.path.join(checkout, "deploy", "velk_run.py"), "--prog",
                                "scripts/run", "--check-options"], cwd="/", stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True, timeout=60)
            self.assertEqual((p.returncode, p.stdout), (1, ""), p.stderr)
            self.assertRegex(p.stderr, r"^velk: the state in %s is held by process \d+ \(root: \S+python3 \S+velk_run"
                                       r"\.py .*\) \(fuser -v %s lists what has it open\): start the run once it "
                                       r"has ended\n$" % (re.escape(state), re.escape(state)))
        finally:
            status = run.interrupt()
        self.assertEqual(status, 0)
        velk_load.wait_until(lambda: not processes_of(state), 15, "the processes of %s to end" % state)
        self.assertEqual({p: os.stat(p).st_mode for p in modes}, modes)
        self.assertFalse(os.path.exists(os.path.join(checkout, "state")))


if __name__ == "__main__":
    unittest.main()
