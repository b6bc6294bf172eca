"""The run's processes, as root runs them: whatever the service account does, it
gets none of root's environment, cannot take an address the run names
"localhost", and leaves no process behind once the run has stopped, however many
it made, in whatever session, ignoring SIGTERM. The run ends with its command:
SIGHUP and SIGQUIT stop it as Ctrl-C does, a killed run command takes every
process of the run with it before its state is free (during the start too, the
program the start runs, leaving no file behind), and Ctrl-C during the start
ends it cleanly. A stop under load answers what lighttpd accepted, and a request
in flight at the stop is answered; lighttpd dying by itself is reported as what
it was; the banner's olmarde line ends with its olmarde on SIGTERM."""

import os
import random
import select
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import types
import unittest

import soap_client
import velk_deploy
import velk_env
import velk_load
import velk_ports
from test_run_command import (RUN, PROCS, Run, field, hold_database, processes_of, reachable_folder, state_of,
                              wrapped_corvane)
from test_run_boundary import pausing

MARKER = "VELK_TEST_MARKER"
# Processes a FastCGI program makes as the account, per program process.
STORM = 750

# In place of corvane: a storm of processes that ignore SIGTERM (each in a session
# of its own, double-forked, still being made while the run stops), then the
# real corvane. Every one sleeps for NAME seconds, a number no one else uses.
STORM_WRAPPER = """#!/bin/sh
(
  trap '' TERM
  i=0
  while [ $i -lt {count} ]; do
    (setsid sleep {name} </dev/null >/dev/null 2>&1 &)
    i=$((i + 1))
  done
  while :; do
    (setsid sleep {name} </dev/null >/dev/null 2>&1 &)
    sleep 0.1
  done
) </dev/null >/dev/null 2>&1 &
exec {real} "$@"
"""


def pids_with(text):
    """Processes whose command line holds `text`."""
    return processes_of(text)


def owner(pid):
    try:
        return os.stat("/proc/%d" % pid).st_uid
    except OSError:
        return None


def program(pid):
    try:
        return os.path.basename(os.readlink("/proc/%d/exe" % pid))
    except OSError:
        return None


def environ(pid):
    """{name: value} of a process's environment; None once it is gone."""
    try:
        with open("/proc/%d/environ" % pid, "rb") as f:
            items = f.read().decode(errors="replace").split("\0")
    except OSError:
        return None
    return dict(i.partition("=")[::2] for i in items if i)


def listen_as(account, address, port):
    """The error a process of `account` gets when it listens on address:port (as a
    server that sets SO_REUSEADDR would), or "" when it listens."""
    code = ("import socket, sys\n"
            "s = socket.socket(socket.AF_INET6 if ':' in sys.argv[1] else socket.AF_INET)\n"
            "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
            "try:\n    s.bind((sys.argv[1], int(sys.argv[2]))); s.listen()\n"
            "except OSError as e:\n    print(e.strerror)\n")
    p = subprocess.run(velk_deploy.as_account(account, ["/usr/bin/python3", "-c", code, address, str(port)]),
                       stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                       timeout=30)
    assert p.returncode == 0, p.stderr
    return p.stdout.strip()


def start_run(test, bin_dir=velk_env.BIN, env=None, state=None):
    """(run, its HTTPS port, its HTTP port) of a run on free ports with a state in
    a folder of its own (or `state`), its banner read (run.seen)."""
    if state is None:
        folder = reachable_folder()
        test.addCleanup(shutil.rmtree, folder, True)
        state = os.path.join(folder, "state")
    https_port, http_port = velk_env.free_port(), velk_env.free_port()
    run = Run(args=["--state", state, "--https-port", str(https_port), "--http-port", str(http_port)],
              bin_dir=bin_dir, env=env)
    test.addCleanup(run.interrupt)
    run.banner()
    return run, https_port, http_port


def assert_stopped(test, run, status=0):
    """The run ended as a stop ends it: "velk stopped.", no traceback, nothing left."""
    state = state_of(run.seen)
    test.assertEqual(run.process.wait(timeout=60), status)
    rest, err = run.rest(), run.process.stderr.read()
    test.assertEqual(rest[-1:], ["velk stopped."], err)
    test.assertNotIn("Traceback", err)
    # Gone by the time the run says so: no waiting here.
    test.assertEqual(processes_of(state), [])


def soap_call(url, operation, fields, cert=None):
    """The parsed answer of a SOAP call made by curl (the server's certificate unchecked)."""
    _, _, body = velk_env.curl(["-k", "-H", "Content-Type: text/xml", "--data-binary",
                                soap_client.envelope(operation, fields).decode()]
                               + (["--cert", cert] if cert else []) + [url])
    return soap_client.Answer(body)


@unittest.skipUnless(velk_env.IS_ROOT, "the service account's processes are tried as root")
class AccountStorm(unittest.TestCase):
    """A run whose corvane makes a storm of processes as the account."""

    def test_the_account_gets_nothing_of_root_cannot_take_localhost_and_leaves_nothing(self):
        work = reachable_folder()
        self.addCleanup(shutil.rmtree, work, True)
        name = "86400.%09d" % random.randrange(10 ** 9)
        self.addCleanup(self.kill_leftovers, name)
        bin_dir = wrapped_corvane(work, STORM_WRAPPER, count=STORM, name=name)

        marker = "root-secret-%d" % random.randrange(10 ** 9)
        run, https_port, http_port = start_run(self, bin_dir, dict(os.environ, **{MARKER: marker}))
        banner = run.seen
        state = state_of(banner)
        velk_load.wait_until(lambda: len(pids_with(name)) >= PROCS * STORM, 120, "the storm")

        account = velk_deploy.service_account()
        with self.subTest("nothing of root's environment reaches the account"):
            theirs = [p for p in pids_with(state) + pids_with(name) if owner(p) == account.pw_uid]
            programs = {program(p) for p in theirs}
            self.assertTrue({"lighttpd", "corvane.real", "mirrane", "sleep"} <= programs, programs)
            for pid in theirs:
                env = environ(pid)
                if env is not None:
                    self.assertFalse(MARKER in env, (pid, program(pid)))
                    self.assertEqual(env["HOME"], account.pw_dir, pid)

        with self.subTest("the relay's address is the run's on ::1 too"):
            self.assertIn("localhost:%d" % http_port, field(banner, "Relay"))
            code, _, _ = velk_env.curl(["http://[::1]:%d/relay?url=http%%3A%%2F%%2Fapp.test%%2F" % http_port])
            self.assertEqual(code, 302)
            # The HTTPS port on ::1 asks for and passes on the client certificate as on 127.0.0.1.
            app = self.register(https_port, work)
            answer = soap_call("https://[::1]:%d/" % https_port, "createUser",
                               [("login", "alice"), ("password", "secret")], cert=app)
            self.assertTrue(answer["userId"], answer.body)
            for port in (https_port, http_port):
                for address in ("::1", "127.0.0.1"):
                    self.assertEqual(listen_as(velk_env.NOBODY, address, port), "Address already in use",
                                     (address, port))

        run.process.send_signal(signal.SIGINT)
        assert_stopped(self, run)
        self.assertEqual(pids_with(name), [])

    @staticmethod
    def register(https_port, folder):
        """The key and certificate file of a new application."""
        answer = soap_call("https://127.0.0.1:%d/" % https_port, "registerApplication",
                           [("name", "demo"), ("displayName", "Demo"), ("version", "1"), ("capabilities", "")])
        key, cert = soap_client.split_certificate(answer["certificate"])
        path = os.path.join(folder, "app.pem")
        with open(path, "w") as f:
            f.write(key + cert)
        return path

    @staticmethod
    def kill_leftovers(name):
        """What a failed stop left, so that it does not burden the machine."""
        for pid in pids_with(name):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass


@unittest.skipUnless(velk_env.IS_ROOT, "the run is tried as root")
class LighttpdEndsByItself(unittest.TestCase):
    def test_the_run_says_how_shows_whole_lines_and_leaves_nothing(self):
        run, https_port, _ = start_run(self)
        state = state_of(run.seen)
        # Plain HTTP on the HTTPS port: a line in the error log each, more than the run shows.
        for _ in range(60):
            with socket.create_connection(("127.0.0.1", https_port)) as s:
                s.sendall(b"GET / HTTP/1.0\r\n\r\n")
                s.recv(100)
        lighttpd = velk_load.program_pids("lighttpd", state)
        self.assertEqual(len(lighttpd), 1)
        os.kill(lighttpd[0], signal.SIGKILL)
        self.assertEqual(run.process.wait(timeout=60), 1)
        err = run.process.stderr.read()
        head, _, tail = err.partition("\n")
        self.assertEqual(head, "lighttpd ended by itself (signal SIGKILL); the end of its error log:")
        lines = tail.splitlines()
        self.assertGreater(len(lines), 10, err)
        for line in lines:
            # Each line whole, from its time stamp on (the shell that waited for lighttpd says "Killed").
            self.assertRegex(line, r"^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d: \(|Killed$)")
        self.assertEqual(processes_of(state), [])


@unittest.skipUnless(velk_env.IS_ROOT, "the run is tried as root")
class StopBound(unittest.TestCase):
    def test_a_lighttpd_that_never_finishes_is_killed_with_everything(self):
        """A stopped lighttpd, then SIGTERM to the run: the graceful stop's wait is
        bounded."""
        run = start_run(self)[0]
        state = state_of(run.seen)
        lighttpd = velk_load.program_pids("lighttpd", state)
        self.assertEqual(len(lighttpd), 1)
        held = os.pidfd_open(lighttpd[0])
        self.addCleanup(os.close, held)
        # Should the stop fail, the stopped lighttpd (and with it the run) goes all the same.
        self.addCleanup(lambda: processes_of(state) and signal.pidfd_send_signal(held, signal.SIGKILL))
        os.kill(lighttpd[0], signal.SIGSTOP)
        run.process.send_signal(signal.SIGTERM)
        self.assertEqual(run.process.wait(timeout=60), 0)
        self.assertEqual(run.rest()[-2:], ["velk: lighttpd had not finished within %.0f s of the stop: killed "
                                           "every process of the run" % velk_deploy.STOP_GRACE, "velk stopped."])
        self.assertEqual(processes_of(state), [])


@unittest.skipUnless(velk_env.IS_ROOT, "the service account's programs are tried as root")
class StopUnderLoad(unittest.TestCase):
    THREADS = 16

    def test_every_kept_write_is_answered(self):
        """A steady load of writes, then Ctrl-C: every write the database kept was
        answered 200, and the run stops with nothing left."""
        work = velk_env.Workspace()
        self.addCleanup(work.remove)
        run, https_port, _ = start_run(self)
        state = state_of(run.seen)
        served = types.SimpleNamespace(https_port=https_port, server_crt=os.path.join(state, "tls", "server.crt"))
        _, cert = velk_load.SoapCaller(served).register(work, "load")
        caller = velk_load.SoapCaller(served, cert=cert)
        results, stopping = [], threading.Event()

        def write(n):
            i = 0
            while True:
                login = "u%d-%d" % (n, i)
                status, answer = caller.call("createUser", [("login", login), ("password", "pw")])
                results.append((login, status, answer is not None))
                if stopping.is_set() and status == 0:
                    return
                i += 1

        threads = [threading.Thread(target=write, args=(n,)) for n in range(self.THREADS)]
        for t in threads:
            t.start()
        velk_load.wait_until(lambda: len(results) >= 200, 60, "a steady load")
        stopping.set()
        run.process.send_signal(signal.SIGINT)
        assert_stopped(self, run)
        for t in threads:
            t.join(60)
        kept = {row[0] for row in velk_env.sql(os.path.join(state, "db", "velk.db"), "SELECT login FROM users")}
        self.assertEqual([r for r in results if r[0] in kept and (r[1] != 200 or not r[2])], [])


@unittest.skipUnless(velk_env.IS_ROOT, "the run is tried as root")
class InFlight(unittest.TestCase):
    def test_a_request_in_flight_at_the_stop_is_answered(self):
        """A wrong password holds corvane for a pause: Ctrl-C during it lets the
        request finish, and its answer arrives."""
        run, https_port, _ = start_run(self)
        state = state_of(run.seen)
        corvanes = velk_load.program_pids("corvane", state)
        body = soap_client.envelope("authenticate", [("login", "nobody-here"), ("password", "wrong")])
        client = subprocess.Popen(["curl", "-sS", "-k", "--max-time", "60", "-o", "-", "-w", "\n%{http_code}",
                                   "-H", "Content-Type: text/xml", "--data-binary", body.decode(),
                                   "https://127.0.0.1:%d/" % https_port],
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(lambda: client.poll() is not None or (client.kill(), client.wait()))
        velk_load.wait_until(lambda: any(pausing(p) for p in corvanes), 30, "a corvane to pause on the wrong password")
        run.process.send_signal(signal.SIGINT)
        out, err = client.communicate(timeout=90)
        answer, _, code = out.rpartition("\n")
        self.assertEqual((client.returncode, code), (0, "500"), err)
        self.assertIn("invalidCredentials", answer)
        assert_stopped(self, run)

    def test_a_stalled_request_is_cut_by_lighttpd_own_bound(self):
        """A request whose corvane is stopped never finishes: lighttpd gives up on
        it after its graceful timeout and ends by itself, well before a stop that
        waits a minute would kill it (so an unbounded graceful stop fails here)."""
        folder = reachable_folder()
        self.addCleanup(shutil.rmtree, folder, True)
        dep = velk_deploy.Deployment(os.path.join(folder, "state"), velk_env.BIN, relay=None, procs=2)
        self.addCleanup(dep.stop)
        dep.start()
        corvanes = velk_load.program_pids("corvane", dep.state)
        body = soap_client.envelope("authenticate", [("login", "nobody-here"), ("password", "wrong")])
        client = subprocess.Popen(["curl", "-sS", "-k", "--max-time", "90", "-H", "Content-Type: text/xml",
                                   "--data-binary", body.decode(), dep.service_url()],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: client.poll() is not None or (client.kill(), client.wait()))
        busy = velk_load.wait_until(lambda: next((p for p in corvanes if pausing(p)), None), 30,
                                    "a corvane to pause on the wrong password")
        os.kill(busy, signal.SIGSTOP)
        self.assertEqual(dep.stop(grace=60), [])
        self.assertEqual(processes_of(dep.state), [])


@unittest.skipUnless(velk_env.IS_ROOT, "the run is tried as root")
class EndsWithItsCommand(unittest.TestCase):
    def test_hangup_and_quit_stop_it_as_ctrl_c_does(self):
        for signum in (signal.SIGHUP, signal.SIGQUIT):
            with self.subTest(signal=signum.name):
                run = start_run(self)[0]
                run.process.send_signal(signum)
                assert_stopped(self, run)

    def test_a_killed_run_command_takes_the_run_with_it_and_frees_the_state(self):
        run = start_run(self)[0]
        state = state_of(run.seen)
        self.assertTrue(processes_of(state))
        run.process.kill()
        velk_load.wait_until(lambda: processes_of(state) == [], 15, "the run's processes to end")
        again = start_run(self, state=state)[0]
        self.assertEqual(state_of(again.seen), state)
        again.process.send_signal(signal.SIGINT)
        assert_stopped(self, again)

    def test_a_run_command_killed_during_the_start_leaves_neither_program_nor_file(self):
        """The run command killed while the start runs a program (openssl making the
        keys of a new state as root, a program run as the account): that program
        ends with it, however long it would have taken, no file of the start's
        is left in the temporary folder (a key, say), and a new run on the state
        starts."""
        for program in ("openssl", "setpriv"):
            with self.subTest(program):
                folder = reachable_folder()
                self.addCleanup(shutil.rmtree, folder, True)
                spy, scratch = os.path.join(folder, "spy"), os.path.join(folder, "tmp")
                os.mkdir(spy)
                os.mkdir(scratch)
                said = os.path.join(spy, "pid")
                # A stand-in that never finishes by itself.
                with open(os.path.join(spy, program), "w") as f:
                    f.write('#!/bin/sh\necho $$ > %s.new && mv %s.new %s\nexec sleep 3600\n' % (said, said, said))
                os.chmod(os.path.join(spy, program), 0o755)
                state = os.path.join(folder, "state")
                p = subprocess.Popen([RUN, "--no-build", "--bin", velk_env.BIN, "--procs", str(PROCS),
                                      "--state", state, "--https-port", str(velk_env.free_port()),
                                      "--http-port", str(velk_env.free_port())],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                     env=dict(os.environ, PATH=spy + ":" + os.environ.get("PATH", "/usr/bin"),
                                              TMPDIR=scratch),
                                     start_new_session=True)
                self.addCleanup(lambda p=p: p.poll() is not None or (p.kill(), p.wait()))
                velk_load.wait_until(lambda: os.path.exists(said), 60, "the start to run " + program)
                with open(said) as f:
                    pid = int(f.read())
                try:
                    held = os.pidfd_open(pid)
                except ProcessLookupError:
                    held = None
                if held is not None:
                    self.addCleanup(os.close, held)
                    self.addCleanup(lambda held=held: signal.pidfd_send_signal(held, signal.SIGKILL)
                                    if not select.select([held], [], [], 0)[0] else None)
                p.kill()
                p.wait()
                if held is not None:
                    self.assertTrue(select.select([held], [], [], 15)[0], "%s outlived the run command" % program)
                self.assertEqual(os.listdir(scratch), [])
                self.assertEqual(processes_of(velk_deploy.state_path(state)), [])
                again = start_run(self, state=state)[0]
                again.process.send_signal(signal.SIGINT)
                assert_stopped(self, again)

    def test_ctrl_c_during_the_start_ends_it_cleanly(self):
        """Ctrl-C (SIGINT to the run's process group, as a terminal sends it) at the
        moment the start runs a program (openssl making the keys of a new state, a
        program run as the account) stops the run without a traceback."""
        for program in ("openssl", "setpriv"):
            with self.subTest(program):
                folder = reachable_folder()
                self.addCleanup(shutil.rmtree, folder, True)
                spy = os.path.join(folder, "spy")
                os.mkdir(spy)
                with open(os.path.join(spy, program), "w") as f:
                    f.write('#!/bin/sh\nkill -INT -$(ps -o pgid= -p $PPID | tr -d " ")\nexec %s "$@"\n'
                            % shutil.which(program))
                os.chmod(os.path.join(spy, program), 0o755)
                state = os.path.join(folder, "state")
                with tempfile.TemporaryFile("w+") as out, tempfile.TemporaryFile("w+") as err:
                    p = subprocess.Popen([RUN, "--no-build", "--bin", velk_env.BIN, "--procs", str(PROCS),
                                          "--state", state, "--https-port", str(velk_env.free_port()),
                                          "--http-port", str(velk_env.free_port())], stdout=out, stderr=err,
                                         env=dict(os.environ, PATH=spy + ":" + os.environ.get("PATH", "/usr/bin")),
                                         start_new_session=True)
                    self.addCleanup(lambda p=p: p.poll() is not None or (p.kill(), p.wait()))
                    self.assertEqual(p.wait(timeout=120), 0)
                    out.seek(0)
                    err.seek(0)
                    said, complaint = out.read(), err.read()
                self.assertEqual(said.splitlines()[-1:], ["velk stopped."], said + complaint)
                self.assertNotIn("velk is running", said)
                self.assertNotIn("Traceback", complaint)
                self.assertEqual(processes_of(velk_deploy.state_path(state)), [])


@unittest.skipUnless(velk_env.IS_ROOT, "scripts/olmarde is tried as root")
class OlmardeOnSignals(unittest.TestCase):
    """scripts/olmarde while its olmarde waits on a database another process holds."""

    def setUp(self):
        self.dir = reachable_folder()
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.state = os.path.join(self.dir, "state")
        velk_env.Deployment(self.state, velk_env.BIN, procs=1).prepare()
        hold_database(self, self.state)

    def olmarde(self, signum=None):
        """scripts/olmarde with a marker in its environment; with `signum`, the
        signal comes as olmarde is being started (from setpriv's stand-in)."""
        spy = os.path.join(self.dir, "spy")
        os.makedirs(spy, exist_ok=True)
        with open(os.path.join(spy, "setpriv"), "w") as f:
            f.write("#!/bin/sh\n%sexec /usr/bin/setpriv \"$@\"\n" % ("kill -%d $PPID\n" % signum if signum else ""))
        os.chmod(os.path.join(spy, "setpriv"), 0o755)
        env = dict(os.environ, PATH=spy + ":" + os.environ.get("PATH", "/usr/bin:/bin"), **{MARKER: "x"})
        return subprocess.Popen([os.path.join(velk_env.SOURCE_DIR, "scripts", "olmarde"), "--state", self.state,
                                 "list-applications"], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                start_new_session=True)

    def test_a_signal_ends_olmarde_and_says_which(self):
        cases = [("SIGTERM while it waits", signal.SIGTERM, False), ("SIGINT while it waits", signal.SIGINT, False),
                 ("SIGTERM as it starts", signal.SIGTERM, True)]
        for what, signum, at_start in cases:
            with self.subTest(what):
                p = self.olmarde(signum if at_start else None)
                self.addCleanup(lambda p=p: p.poll() is not None or (p.kill(), p.wait()))
                if not at_start:
                    pids = velk_load.wait_until(lambda: velk_load.program_pids("olmarde", self.state), 30,
                                                "olmarde to run")
                    env = environ(pids[0])
                    self.assertFalse(MARKER in env)
                    self.assertEqual(env["HOME"], velk_deploy.service_account().pw_dir)
                    p.send_signal(signum)
                self.assertEqual(p.wait(timeout=30), 128 + signum)
                err = p.stderr.read().decode()
                p.stdout.close()
                p.stderr.close()
                self.assertEqual(velk_load.program_pids("olmarde", self.state), [])
                if not at_start:  # olmarde, killed while it waited, said nothing: root's last line does
                    self.assertEqual(err.splitlines()[-1:], ["olmarde: olmarde was stopped before it ended: what it "
                                                             "had changed by then stays, nothing more was changed"],
                                     err)


class PortChoice(unittest.TestCase):
    def test_free_port_never_gives_the_run_defaults(self):
        saved = velk_ports.candidate_ranges
        self.addCleanup(setattr, velk_ports, "candidate_ranges", saved)
        velk_ports.candidate_ranges = lambda: [(8079, 8081), (8442, 8444)]
        given = []
        self.addCleanup(lambda: [s.close() for p in given for s in velk_ports._reserved.pop(p)])
        with self.assertRaises(RuntimeError):
            for _ in range(7):
                given.append(velk_ports.free_port())
        self.assertFalse({8080, 8443} & set(given), given)

    @unittest.skipUnless(len(velk_ports.loopbacks()) == 2, "the machine has no IPv6 loopback")
    def test_a_port_taken_on_ipv6_only_is_not_free(self):
        with socket.socket(socket.AF_INET6) as s:
            s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
            s.bind(("::1", 0))
            s.listen()
            port = s.getsockname()[1]
            self.assertFalse(velk_ports.port_is_free(port))
            self.assertFalse(velk_ports.reserve(port))
            p = subprocess.run([RUN, "--no-build", "--bin", velk_env.BIN, "--https-port", str(port),
                                "--http-port", str(velk_env.free_port()), "--state", "/nonexistent/state"],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=60)
            self.assertEqual((p.returncode, p.stderr), (1, "velk: port %d is already in use\n" % port))


if __name__ == "__main__":
    unittest.main()
