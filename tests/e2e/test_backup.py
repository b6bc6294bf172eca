"""scripts/backup, scripts/restore and scripts/clean-domain-sessions run by root as
the README prints them, against a deployment of the service account: a backup
beside a steady load of createUser calls holds every write acknowledged before it
began; a restore refuses what is not a whole velk database, and a state a run
holds, leaving the database and its log byte for byte; a good copy comes back
exactly, in write-ahead-log mode, the account's, and is served again. Links the
account leaves in its folder lead root nowhere, and nothing of root's
environment reaches the account's processes, from olmarde either. --save FILE
ends with root's whole file at FILE, or a line that says what is there and where
the output is; an empty FILE, a folder another account could change and a link
of theirs on the way there are refused before anything runs."""

import os
import pty
import pwd
import re
import select
import shutil
import signal
import sqlite3
import stat
import subprocess
import threading
import time
import unittest

import velk_env
import velk_load
import velk_deploy  # noqa: E402 (found through velk_env)
import velk_run  # noqa: E402
from velk_scripts import (DEPLOY, SCRIPTS, account_sql, as_printed, contents, deployment, ended, hooked_tool,
                          logins_in, offsite, orphan_holds, part_of, parts_of, readme_line, snapshot, start_script,
                          stopped, tool_with, wait_held)

WRITERS = 16
PASSWORD = "backup-password"
SECRET = b"root-only secret 7c1e"
MARKER = "VELK_ROOT_ONLY_MARKER"
# A view that never ends, and triggers that read it.
FOREVER = ["CREATE VIEW forever AS WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) "
           "SELECT count(*) FROM n",
           "CREATE TRIGGER forever_d BEFORE DELETE ON users_domain_sessions BEGIN SELECT * FROM forever; END",
           "CREATE TRIGGER forever_s BEFORE DELETE ON users_sessions BEGIN SELECT * FROM forever; END"]


class Writers:
    """Threads calling createUser until stopped; `acknowledged` lists the logins the
    service confirmed, in order."""

    def __init__(self, deployment, cert):
        self.soap = velk_load.SoapCaller(deployment, cert=cert)
        self.acknowledged, self.failures = [], []
        self.running = True
        self.threads = [threading.Thread(target=self._write, args=(i,)) for i in range(WRITERS)]
        for t in self.threads:
            t.start()

    def _write(self, thread):
        n = 0
        while self.running:
            n += 1
            login = "w%d-%d" % (thread, n)
            status, answer = self.soap.call("createUser", [("login", login), ("password", PASSWORD)])
            if status == 200 and answer is not None and not answer.fault:
                self.acknowledged.append(login)
            else:
                self.failures.append((status, answer and answer.body[:200]))
        self.soap.close()

    def stop(self):
        self.running = False
        for t in self.threads:
            t.join()


@unittest.skipUnless(velk_env.IS_ROOT, "the scripts run the account's part as the service account")
class BackupAndRestore(unittest.TestCase):
    def setUp(self):
        self.ws, self.dep = deployment(self, soap=True, procs=8)
        self.account = self.dep.account
        self.db_dir = os.path.join(self.dep.state, "db")
        self.offsite = offsite(self.ws)
        registrar = velk_load.SoapCaller(self.dep)
        _, self.cert = registrar.register(self.ws, "writer")
        registrar.close()

    def backup(self, name="velk-backup.db"):
        """The README's backup line run in the offsite folder; (result, path of the copy)."""
        line = readme_line("scripts/backup")
        self.assertIn("--save velk-backup.db", line)
        p = as_printed(line.replace("velk-backup.db", name), self.offsite, self.dep.state)
        return p, os.path.join(self.offsite, name)

    def restore(self, copy):
        return as_printed(readme_line("scripts/restore").replace("velk-backup.db", copy), self.offsite,
                          self.dep.state)

    def plant(self, name, kind="link"):
        """What the account could leave at `name` in its folder: a link to a file of
        root's alone, or a FIFO."""
        path = os.path.join(self.db_dir, name)
        if os.path.lexists(path):
            os.unlink(path)
        if kind == "link":
            os.symlink(self.secret, path)
        else:
            os.mkfifo(path, 0o600)
        os.lchown(path, self.account.pw_uid, self.account.pw_gid)

    @property
    def secret(self):
        path = os.path.join(self.offsite, "secret")
        if not os.path.exists(path):
            with open(path, "wb") as f:
                f.write(SECRET * 100)
            os.chmod(path, 0o600)
        return path

    def test_backup_beside_writers_holds_every_acknowledged_user_and_restores(self):
        writers = Writers(self.dep, self.cert)
        try:
            velk_load.wait_until(lambda: len(writers.acknowledged) >= 500, 60, "500 acknowledged writes")
            before = list(writers.acknowledged)
            started = time.monotonic()
            p, copy = self.backup()
            took = time.monotonic() - started
            during = len(writers.acknowledged) - len(before)
        finally:
            writers.stop()
        self.assertEqual((p.returncode, p.stdout, p.stderr), (0, b"", b""))
        self.assertEqual(writers.failures, [])
        # How many writes were answered while it ran depends on the machine's load: reported only.
        print("backup took %.2f s beside %d writers; %d writes acknowledged meanwhile" % (took, WRITERS, during))
        st = os.stat(copy)
        self.assertEqual((st.st_uid, stat.S_IMODE(st.st_mode)), (0, 0o600))
        logins = logins_in(copy)
        self.assertEqual(set(before) - logins, set())
        self.assertLessEqual(logins, set(writers.acknowledged))
        # Run again, the line leaves the copy it made alone.
        with open(copy, "rb") as f:
            kept = f.read()
        again, _ = self.backup()
        self.assertEqual(again.returncode, 1)
        self.assertIn(b"velk-backup.db is there already: nothing was done", again.stderr)
        with open(copy, "rb") as f:
            self.assertEqual(f.read(), kept)
        # The backup left nothing in the account's folder.
        self.assertEqual(sorted(n for n in os.listdir(self.db_dir) if not n.startswith("velk.db")), [])

        # Written after the backup and left in the log: the restore must not apply it to the copy.
        self.dep.stop()
        account_sql(self.account, self.dep.database,
                    "INSERT INTO users VALUES ('late', 'late-user', 'x', 'sha1', NULL)", write=True)
        self.assertTrue(os.path.getsize(self.dep.database + "-wal") > 0)
        p = self.restore(copy)
        self.assertEqual((p.returncode, p.stderr), (0, b""))
        self.assertRegex(p.stdout.decode(), r"^restored \S+velk\.db \(journal mode: wal\)\n$")
        st = os.stat(self.dep.database)
        self.assertEqual((st.st_uid, stat.S_IMODE(st.st_mode)), (self.account.pw_uid, 0o600))
        self.assertEqual(sorted(os.listdir(self.db_dir)), ["velk.db"])
        restored = {r[0] for r in account_sql(self.account, self.dep.database, "SELECT login FROM users")}
        self.assertEqual(restored, logins)
        self.assertEqual(account_sql(self.account, self.dep.database, "PRAGMA journal_mode"), [("wal",)])

        # Served again, with what the copy holds.
        self.dep.start()
        anonymous = velk_load.SoapCaller(self.dep)
        status, answer = anonymous.call("authenticate", [("login", before[0]), ("password", PASSWORD)])
        self.assertEqual((status, answer.fault), (200, None))
        owner = velk_load.SoapCaller(self.dep, cert=self.cert)
        status, answer = owner.call("createUser", [("login", "after-restore"), ("password", PASSWORD)])
        self.assertEqual((status, answer.fault), (200, None))
        anonymous.close()
        owner.close()

    def test_restore_refuses_and_leaves_the_database_and_its_log_as_they_were(self):
        p, good = self.backup()
        self.assertEqual(p.returncode, 0, p.stderr)
        with open(good, "rb") as f:
            data = f.read()
        other = os.path.join(self.offsite, "other.db")
        db = sqlite3.connect(other)
        db.execute("CREATE TABLE users (id TEXT)")
        db.commit()
        db.close()
        copies = {"empty": b"", "garbage": b"not a database\n" * 500, "cut": data[:len(data) // 2]}
        for name, content in copies.items():
            with open(os.path.join(self.offsite, name), "wb") as f:
                f.write(content)
        self.dep.stop()
        account_sql(self.account, self.dep.database,
                    "INSERT INTO users VALUES ('late', 'late-user', 'x', 'sha1', NULL)", write=True)
        before = contents(self.db_dir)
        self.assertIn("velk.db-wal", before)

        lock = velk_run.lock_state(self.dep.state, self.account)  # as a run holds its state
        try:
            p = self.restore(good)
        finally:
            os.close(lock)
        cases = [
            ("a run holds the state", p, "restore: waiting up to 10 s for the state in %s, which another process "
                                         "holds\nrestore: the state in %s is held by process %d (root: "
                                         % (self.dep.state, self.dep.state, os.getpid())),
            ("empty", self.restore("empty"), "restore: the copy is empty\n"),
            ("garbage", self.restore("garbage"), "restore: the copy is not an SQLite database\n"),
            ("cut", self.restore("cut"), "restore: the copy is cut short"),
            ("another database", self.restore(other), "restore: the copy is not a velk database: it has no table "
                                                      "applications; it has no table users_domain_sessions; "
                                                      "it has no table users_sessions; and "),
        ]
        for what, p, reason in cases:
            with self.subTest(what):
                self.assertNotEqual(p.returncode, 0)
                self.assertEqual(p.stdout, b"")
                self.assertTrue(p.stderr.decode().startswith(reason), p.stderr)
                self.assertEqual(contents(self.db_dir), before)
        self.assertEqual(account_sql(self.account, self.dep.database, "SELECT id FROM users WHERE id = 'late'"),
                         [("late",)])

    def test_links_left_by_the_account_lead_nowhere(self):
        self.plant("velk-backup.db")
        p, copy = self.backup()
        self.assertEqual(p.returncode, 0, p.stderr)
        with open(copy, "rb") as f:
            self.assertNotIn(SECRET, f.read())
        # A log or index that is no file of the account's stops the backup (SQLite would
        # open it), with a line that says so, before anything is written.
        for name, kind in (("velk.db-wal", "link"), ("velk.db-shm", "fifo")):
            with self.subTest(name):
                self.plant(name, kind)
                p, refused = self.backup("refused.db")
                self.assertNotEqual(p.returncode, 0)
                self.assertIn(b"backup: %s is not a file" % os.path.join(self.db_dir, name).encode(), p.stderr)
                self.assertFalse(os.path.lexists(refused))
                os.unlink(os.path.join(self.db_dir, name))
        # The restore and olmarde (which would wait on a FIFO) refuse, touching nothing, while they are there.
        self.dep.stop()
        before = contents(self.db_dir)
        olmarde = 'scripts/olmarde --state "$VELK_STATE" list-users'  # as the README prints it
        for name, kind in (("velk.db-wal", "link"), ("velk.db-shm", "fifo"), ("velk.db-journal", "fifo")):
            for script, run in (("restore", lambda: self.restore(copy)),
                                ("olmarde", lambda: as_printed(olmarde, self.offsite, self.dep.state))):
                with self.subTest(script, place=name):
                    self.plant(name, kind)
                    p = run()
                    self.assertNotEqual(p.returncode, 0)
                    self.assertTrue(p.stderr.startswith(b"%s: %s is not a file: remove it"
                                                        % (script.encode(), os.path.join(self.db_dir, name).encode())),
                                    p.stderr)
                    os.unlink(os.path.join(self.db_dir, name))
                    self.assertEqual(contents(self.db_dir), before)
        st = os.stat(self.secret)
        self.assertEqual((st.st_uid, stat.S_IMODE(st.st_mode), st.st_size), (0, 0o600, len(SECRET) * 100))
        with open(self.secret, "rb") as f:
            self.assertEqual(f.read(), SECRET * 100)

    def test_olmarde_refuses_a_fifo_left_while_it_waits_for_the_state(self):
        # The account can open the state's bin/ and hold it, so that scripts/olmarde
        # waits for it, and leave a FIFO at the database meanwhile: olmarde must be
        # refused it as one left before, not wait on it for its whole bound.
        self.dep.stop()
        bin_dir = os.path.join(self.dep.state, "bin")
        database = os.path.join(self.db_dir, "velk.db")
        holder = subprocess.Popen(velk_deploy.as_account(self.account, [
            "/usr/bin/python3", "-c", "import fcntl, os, sys; fd = os.open(sys.argv[1], os.O_RDONLY); "
            "fcntl.flock(fd, fcntl.LOCK_EX); print('held', flush=True); sys.stdin.read()", bin_dir]),
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.addCleanup(holder.wait, 30)
        self.addCleanup(holder.stdin.close)
        self.assertEqual(holder.stdout.readline(), "held\n")
        p = subprocess.Popen([os.path.join(SCRIPTS, "olmarde"), "--state", self.dep.state, "list-users"],
                             cwd=self.offsite, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE)
        self.addCleanup(lambda: p.poll() is None and (p.kill(), p.wait()))
        self.addCleanup(p.stdout.close)
        self.addCleanup(p.stderr.close)

        def waits_for_bin():  # root's script has bin/ open only while it takes the hold
            try:
                return any(os.readlink("/proc/%d/fd/%s" % (p.pid, fd)) == bin_dir
                           for fd in os.listdir("/proc/%d/fd" % p.pid))
            except OSError:
                return False
        deadline = time.monotonic() + 60
        while not waits_for_bin():
            self.assertIsNone(p.poll(), p.stderr.read() if p.poll() is not None else b"")
            self.assertLess(time.monotonic(), deadline, "olmarde never came to the hold")
            time.sleep(0.01)
        os.rename(database, database + ".aside")
        self.addCleanup(os.rename, database + ".aside", database)
        self.plant("velk.db", "fifo")
        self.addCleanup(os.unlink, database)
        holder.stdin.close()
        out, err = p.communicate(timeout=120)
        self.assertEqual((p.returncode, out, err),
                         (1, b"", b"olmarde: %s is not a file: remove it; olmarde was not run\n" % database.encode()))

    def test_cleanup_removes_the_domain_sessions_of_ended_sessions(self):
        db = self.dep.database
        account_sql(self.account, db, "INSERT INTO users_sessions VALUES ('open', 'u', 4102444800, 600)")
        account_sql(self.account, db, "INSERT INTO users_sessions VALUES ('expired', 'u', 1000, 600)")
        for row in (("d1", "open", "https://a.test:443/"), ("d2", "gone", "https://a.test:443/"),
                    ("d3", "gone", "https://b.test:443/"), ("d4", "expired", "https://a.test:443/")):
            account_sql(self.account, db, "INSERT INTO users_domain_sessions VALUES ('%s', '%s', '%s')" % row)
        line = readme_line("scripts/clean-domain-sessions")
        said = [as_printed(line, self.offsite, self.dep.state) for _ in range(2)]
        self.assertEqual([(p.returncode, p.stdout, p.stderr) for p in said],
                         [(0, b"3 domain sessions removed\n", b""), (0, b"0 domain sessions removed\n", b"")])
        self.assertEqual(account_sql(self.account, db, "SELECT id FROM users_domain_sessions"), [("d1",)])

    def test_a_copy_that_cannot_be_written_or_a_state_that_is_not_there_fails_plainly(self):
        with open("/dev/full", "wb") as full:  # every write: no space left
            p = subprocess.run([os.path.join(SCRIPTS, "backup"), "--state", self.dep.state], stdin=subprocess.DEVNULL,
                               stdout=full, stderr=subprocess.PIPE, text=True, timeout=120)
        self.assertEqual((p.returncode, p.stderr), (1, "backup: the copy could not be written: No space left on "
                                                       "device\nbackup: no copy was made (what standard output "
                                                       "holds is not one)\n"))
        # A file that cannot be made: one line that says what was not done.
        for args, said in (
                (["backup", "--save", "/nonexistent/dir/b.db"],
                 "backup: cannot write /nonexistent/dir/b.db: No such file or directory: no copy was made\n"),
                (["olmarde", "--save", "/nonexistent/a.pem", "reissue-cert", "x"],
                 "olmarde: cannot write /nonexistent/a.pem: No such file or directory: olmarde was not run, so "
                 "nothing was changed or issued\n")):
            with self.subTest(args[0], save=args[2]):
                p = subprocess.run([os.path.join(SCRIPTS, args[0]), "--state", self.dep.state] + args[1:],
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   text=True, timeout=60)
                self.assertEqual((p.returncode, p.stdout, p.stderr), (1, "", said))
        nowhere = self.ws.file("nowhere")
        for script, *more in (["backup"], ["restore"], ["clean-domain-sessions"], ["olmarde", "list-users"]):
            with self.subTest(script):
                p = subprocess.run([os.path.join(SCRIPTS, script), "--state", nowhere] + more, input="",
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=60)
                self.assertEqual(p.returncode, 1)
                self.assertTrue(p.stderr.startswith("%s: there is no state in %s: start scripts/run on it first"
                                                    % (script, nowhere)), p.stderr)


@unittest.skipUnless(velk_env.IS_ROOT, "the scripts run the account's part as the service account")
class AccountEnvironment(unittest.TestCase):
    def test_nothing_of_roots_environment_reaches_the_account(self):
        """Every process a script starts as the account is started through setpriv;
        a stand-in records the environment it is given, which it passes on."""
        ws = velk_env.Workspace()
        self.addCleanup(ws.remove)
        dep = velk_env.Deployment(ws.file("state"), velk_env.BIN, relay=None, soap=False, procs=1)
        dep.prepare()
        spy = ws.file("spy")
        os.mkdir(spy, 0o700)
        with open(os.path.join(spy, "setpriv"), "w") as f:
            f.write("#!/bin/sh\nenv > \"%s/env.$$\"\nexec /usr/bin/setpriv \"$@\"\n" % spy)
        os.chmod(os.path.join(spy, "setpriv"), 0o700)
        env = dict(os.environ, PATH=spy + ":" + os.environ.get("PATH", "/usr/bin:/bin"), **{MARKER: "x"},
                   PYTHONPATH=ws.path, LD_PRELOAD="")
        copy = ws.file("copy.db")
        account = pwd.getpwnam(velk_deploy.SERVICE_ACCOUNT)
        lines = [("olmarde", "scripts/olmarde --state \"$VELK_STATE\" list-applications"),
                 ("backup", "scripts/backup --state \"$VELK_STATE\" > %s" % copy),
                 ("restore", "scripts/restore --state \"$VELK_STATE\" < %s" % copy),
                 ("clean-domain-sessions", "scripts/clean-domain-sessions --state \"$VELK_STATE\"")]
        for name, line in lines:
            with self.subTest(name):
                for old in os.listdir(spy):
                    if old.startswith("env."):
                        os.unlink(os.path.join(spy, old))
                p = as_printed(line, velk_env.SOURCE_DIR, dep.state, env=env)
                self.assertEqual(p.returncode, 0, p.stderr)
                seen = [n for n in os.listdir(spy) if n.startswith("env.")]
                self.assertTrue(seen)
                for n in seen:
                    with open(os.path.join(spy, n)) as f:
                        given = dict(l.split("=", 1) for l in f.read().splitlines() if "=" in l)
                    given.pop("PWD", None)  # the shell of the stand-in sets it
                    self.assertNotIn(MARKER, given)
                    # Names first: a failure shows no value of root's.
                    self.assertEqual(sorted(given), ["HOME", "LANG", "LOGNAME", "PATH", "USER"])
                    self.assertEqual(given, {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C.UTF-8",
                                             "HOME": account.pw_dir, "USER": account.pw_name,
                                             "LOGNAME": account.pw_name})


@unittest.skipUnless(velk_env.IS_ROOT, "the scripts run the account's part as the service account")
class Bounds(unittest.TestCase):
    """What the account can make stall, and root's Ctrl-C, end the scripts'
    account part; a restore stopped at any stage says truthfully whether it
    replaced the database, and otherwise leaves it and its log as they were."""

    def setUp(self):
        self.ws, self.dep = deployment(self)
        self.account = self.dep.account
        self.db_dir = os.path.join(self.dep.state, "db")

    def start(self, script, args, bound=60, tool=None, stdin=None):
        return start_script(self, script, self.dep.state, args, bound, tool, stdin)

    def test_a_part_that_never_ends_is_stopped_at_its_bound(self):
        rows = ["INSERT INTO users_sessions VALUES ('s1', 'u', 4102444800, 600)",
                "INSERT INTO users_domain_sessions VALUES ('d1', 'gone', 'https://a.test/')"]
        for statement in FOREVER + rows:
            account_sql(self.account, self.dep.database, statement)
        for script, args in (("clean-domain-sessions", []), ("olmarde", ["destroy-session", "s1"])):
            with self.subTest(script):
                p = self.start(script, args, bound=1)
                out, err = p.communicate(timeout=120)
                self.assertEqual((p.returncode, out), (124, b""), err)
                said = "%s: it did not finish within 1 s and was stopped\n" % script
                self.assertTrue(err.decode().endswith(said), err)
        db = self.dep.database
        self.assertEqual(account_sql(self.account, db, "SELECT id FROM users_domain_sessions"), [("d1",)])
        self.assertEqual(account_sql(self.account, db, "SELECT id FROM users_sessions"), [("s1",)])

    def test_no_run_starts_while_a_script_that_writes_the_database_lives(self):
        """The cleanup and olmarde write beside a run, but a run's start waits for
        them, for their account's part too once root is gone: the part is asked
        to stop then."""
        # Each script's statement fires a trigger that never ends: the part lives until it is stopped.
        for statement in FOREVER + ["INSERT INTO users_sessions VALUES ('s1', 'u', 4102444800, 600)",
                                    "INSERT INTO users_domain_sessions VALUES ('d1', 'gone', 'https://a.test/')"]:
            account_sql(self.account, self.dep.database, statement)
        for script, args in (("clean-domain-sessions", []), ("olmarde", ["destroy-session", "s1"])):
            with self.subTest(script):
                p = self.start(script, args)
                part = part_of(p)
                os.kill(part, signal.SIGSTOP)
                orphan_holds(self, p, part, self.dep.state, self.account, "the state's folder %s/bin" % self.dep.state)
                self.assertTrue(ended(part))
        self.assertEqual(account_sql(self.account, self.dep.database, "SELECT id FROM users_sessions"), [("s1",)])
        self.assertEqual(account_sql(self.account, self.dep.database, "SELECT id FROM users_domain_sessions"),
                         [("d1",)])

    def test_cleanup_keeps_the_rows_of_a_session_at_its_expiry_second(self):
        """The service still serves a session at the second of its expiry; the
        cleanup run then keeps its rows, and removes them a second later."""
        now = 2000000000
        account_sql(self.account, self.dep.database,
                    "INSERT INTO users_sessions VALUES ('s', 'u', %d, 600)" % (now - 600))
        account_sql(self.account, self.dep.database,
                    "INSERT INTO users_domain_sessions VALUES ('d', 's', 'https://a.test:443/')")
        for at, said, left in ((now, b"0 domain sessions removed\n", [("d",)]),
                               (now + 1, b"1 domain session removed\n", [])):
            with self.subTest(at=at):
                p = self.start("clean-domain-sessions", [], tool=tool_with(self.ws, "time.time = lambda: %d\n" % at))
                out, err = p.communicate(timeout=60)
                self.assertEqual((p.returncode, out, err), (0, said, b""))
                self.assertEqual(account_sql(self.account, self.dep.database, "SELECT id FROM users_domain_sessions"),
                                 left)

    def test_a_restore_whose_copy_stalls_stops_on_ctrl_c(self):
        """The account's part waits for the copy's next bytes, and stops there."""
        account_sql(self.account, self.dep.database,
                    "INSERT INTO users VALUES ('late', 'late', 'x', 'sha1', NULL)", write=True)
        before = contents(self.db_dir)
        read_end, feed = os.pipe()
        self.addCleanup(os.close, feed)
        with open(self.dep.database, "rb") as f:
            os.write(feed, f.read(4096))
        p = self.start("restore", [], stdin=read_end)
        os.close(read_end)
        velk_load.wait_until(lambda: any(name.startswith(".restore-") and
                                         os.path.getsize(os.path.join(self.db_dir, name))
                                         for name in os.listdir(self.db_dir)), 60, "the copy arriving")
        p.send_signal(signal.SIGINT)
        out, err = p.communicate(timeout=120)
        self.assertEqual((p.returncode, out), (130, b""), err)
        self.assertTrue(err.decode().endswith("restore: nothing was restored: the database and its log are as "
                                              "they were\n"), err)
        self.assertEqual(contents(self.db_dir), before)


class Terminals(unittest.TestCase):
    def test_no_copy_or_key_goes_to_or_comes_from_a_terminal(self):
        """Refused before anything is looked up or run."""
        main, tty = pty.openpty()
        self.addCleanup(os.close, main)
        self.addCleanup(os.close, tty)
        nowhere = "/nonexistent/state"
        cases = [
            (["backup", "--state", nowhere], "stdout",
             "backup: the copy is binary: save it to a file"),
            (["restore", "--state", nowhere], "stdin", "restore: the copy is read from standard input"),
            (["olmarde", "--state", nowhere, "reissue-cert", "x"], "stdout",
             "olmarde: reissue-cert prints a private key: save it with --save FILE"),
        ]
        for args, where, said in cases:
            with self.subTest(args[0]):
                streams = {"stdin": subprocess.DEVNULL, "stdout": subprocess.PIPE, where: tty}
                p = subprocess.run([os.path.join(SCRIPTS, args[0])] + args[1:], stderr=subprocess.PIPE,
                                   text=True, timeout=60, **streams)
                self.assertEqual(p.returncode, 2)
                self.assertTrue(p.stderr.startswith(said), p.stderr)


APP = "6f1c2f0e-4a7b-4c39-9d53-0000000000aa"
# NewFile with os.link made to move the new name away and put a link of root's
# at it at once, as a folder's owner could between the link and the look after.
SWAPPED_AFTER_LINK = """
import os, sys
sys.path.insert(0, sys.argv[1])
import velk_ops
link = os.link


def link_then_swap(source, name, **kw):
    link(source, name, **kw)
    if name == "f":
        os.rename(name, "f.moved", src_dir_fd=kw["dst_dir_fd"], dst_dir_fd=kw["dst_dir_fd"])
        os.symlink("/etc/passwd", name, dir_fd=kw["dst_dir_fd"])


os.link = link_then_swap
os.chdir(sys.argv[2])
with velk_ops.NewFile("f", "nothing was done", **({"ran": "it ran"} if sys.argv[3] == "ran" else {})) as out:
    out.file.write(b"written")
    try:
        out.keep_if(0)
    except velk_ops.Failure as e:
        print(e)
"""
# An olmarde of an ordinary user's (--bin): it prints a key, then holds (stops
# itself) for the test to go on.
STAND_IN = "#!/bin/sh\nprintf 'KEY\\n'\nkill -STOP $$\n"


@unittest.skipUnless(velk_env.IS_ROOT, "the scripts run the account's part as the service account")
class SaveTo(unittest.TestCase):
    """--save FILE ends with root's whole file at FILE, or a line that says what
    is there instead and where the output is."""

    def setUp(self):
        self.ws, self.dep = deployment(self)
        self.account = self.dep.account
        self.db_dir = os.path.join(self.dep.state, "db")
        self.offsite = offsite(self.ws)
        account_sql(self.account, self.dep.database,
                    "INSERT INTO applications VALUES ('%s', 'app', 'App', '1.0', '', 'cert', '', NULL, NULL, NULL)"
                    % APP)

    def certificate(self):
        return account_sql(self.account, self.dep.database, "SELECT cert, cert_old FROM applications")

    def script(self, script, save, stdout=subprocess.PIPE):
        more = ["reissue-cert", APP] if script == "olmarde" else []
        return subprocess.run([os.path.join(SCRIPTS, script), "--state", self.dep.state, "--save", save] + more,
                              stdin=subprocess.DEVNULL, stdout=stdout, stderr=subprocess.PIPE, text=True, timeout=120)

    def test_an_empty_name_is_refused_before_anything_runs(self):
        """As a variable left unset gives it: nothing reaches the terminal, and no
        certificate is issued."""
        main, tty = pty.openpty()
        self.addCleanup(os.close, main)
        self.addCleanup(os.close, tty)
        before = self.certificate()
        for script in ("backup", "olmarde"):
            with self.subTest(script):
                p = self.script(script, "", stdout=tty)
                self.assertEqual(p.returncode, 2, p.stderr)
                self.assertIn("argument --save: '' names no file to make", p.stderr)
                # All the script wrote comes before this mark on the terminal.
                os.write(tty, b"MARK")
                shown, deadline = b"", time.monotonic() + 60
                while not shown.endswith(b"MARK"):
                    ready, _, _ = select.select([main], [], [], max(0, deadline - time.monotonic()))
                    self.assertTrue(ready, shown)
                    shown += os.read(main, 1 << 16)
                self.assertEqual(shown, b"MARK")
        self.assertEqual(self.certificate(), before)

    def test_a_folder_another_account_can_change_or_a_link_of_theirs_is_refused_before_anything_runs(self):
        nobody = pwd.getpwnam("nobody")
        open_folder = self.ws.file("open")
        os.mkdir(open_folder)
        os.chmod(open_folder, 0o777)
        link = self.ws.file("link")  # in a sticky folder: only its owner can change it
        os.symlink(self.offsite, link)
        os.lchown(link, nobody.pw_uid, nobody.pw_gid)
        cases = [
            (os.path.join(self.db_dir, "saved"), "its folder %s can be changed by its owner, %s"
             % (self.db_dir, self.account.pw_name)),
            (os.path.join(open_folder, "saved"), "its folder %s can be changed by anyone (it is writable by all, "
             "and not sticky)" % open_folder),
            (os.path.join(link, "saved"), "%s, on the way to its folder, is a link of nobody" % link),
        ]
        before = (contents(self.db_dir), contents(self.offsite), os.listdir(open_folder), self.certificate())
        for save, why in cases:
            for script, undone in (("backup", "no copy was made"),
                                   ("olmarde", "olmarde was not run, so nothing was changed or issued")):
                with self.subTest(script, save=save):
                    p = self.script(script, save)
                    self.assertEqual((p.returncode, p.stdout, p.stderr),
                                     (1, "", "%s: cannot save to %s: %s: %s\n" % (script, save, why, undone)))
                    self.assertEqual((contents(self.db_dir), contents(self.offsite), os.listdir(open_folder),
                                      self.certificate()), before)

    def test_what_a_watcher_does_to_the_names_while_the_copy_is_written_never_takes_its_place(self):
        """Root's own folder, where the temporary's name is made to hold a link
        (as its owner could); a sticky folder, where another account puts a link
        of theirs at the name."""
        nobody = pwd.getpwnam("nobody")
        secret = os.path.join(self.offsite, "secret")
        with open(secret, "wb") as f:
            f.write(SECRET)
        os.chmod(secret, 0o600)

        def swap_temporary(folder, save):
            (part,) = [n for n in os.listdir(folder) if n.endswith(".part")]
            os.rename(os.path.join(folder, part), os.path.join(folder, part + ".stolen"))
            os.symlink(secret, os.path.join(folder, part))
            os.lchown(os.path.join(folder, part), nobody.pw_uid, nobody.pw_gid)

        def plant_at_name(folder, save):
            os.symlink(secret, save)
            os.lchown(save, nobody.pw_uid, nobody.pw_gid)

        cases = [(self.offsite, swap_temporary, 0, ""),
                 (self.ws.path, plant_at_name, 1, "backup: {save} appeared while it was written and was left as it "
                                                  "is; what was written is removed: no copy was made\n")]
        hold = hooked_tool(self.ws, "    if name == 'sending':\n        held(name)")
        for folder, watcher, code, said in cases:
            with self.subTest(watcher.__name__):
                save = os.path.join(folder, "saved.db")
                p = start_script(self, "backup", self.dep.state, ["--save", save], tool=hold)
                wait_held(p, "sending")
                watcher(folder, save)
                os.kill(part_of(p), signal.SIGCONT)
                out, err = p.communicate(timeout=120)
                self.assertEqual((p.returncode, out, err.decode()), (code, b"", said.format(save=save)))
                self.assertEqual([n for n in os.listdir(folder) if n.endswith(".part") and
                                  not os.path.islink(os.path.join(folder, n))], [])
                with open(secret, "rb") as f:
                    self.assertEqual(f.read(), SECRET)
                if code == 0:
                    st = os.lstat(save)
                    self.assertEqual((stat.S_IFMT(st.st_mode), st.st_uid, stat.S_IMODE(st.st_mode)),
                                     (stat.S_IFREG, 0, 0o600))
                    self.assertEqual(logins_in(save), set())
                else:
                    self.assertEqual(os.readlink(save), secret)

    def test_a_name_that_holds_something_else_once_linked_fails_and_says_where_the_output_is(self):
        for ran, said in (
                ("", "once linked, f was found to be a link of root; what was written is removed: nothing was done"),
                ("ran", "it ran, but the output could not be put at f: once linked, f was found to be a link of "
                        "root; it is kept at (f\\.[0-9a-f]{12}\\.kept), which only its owner can read")):
            with self.subTest(ran=ran):
                folder = self.ws.file("swapped-" + ran)
                os.mkdir(folder, 0o700)
                p = subprocess.run(["/usr/bin/python3", "-c", SWAPPED_AFTER_LINK, DEPLOY, folder, ran],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=60)
                self.assertEqual(p.stderr, "")
                self.assertRegex(p.stdout, "^%s\n$" % said)
                kept = ({re.match("^%s\n$" % said, p.stdout).group(1): b"written"} if ran else {})
                self.assertEqual(snapshot(folder), dict(kept, **{"f": stat.S_IFLNK, "f.moved": b"written"}))

    def test_olmarde_whose_file_appears_while_it_runs_says_it_ran_and_where_the_key_is(self):
        """An ordinary user's olmarde (the test's stand-in) held once it has
        printed; FILE is made meanwhile."""
        nobody = pwd.getpwnam("nobody")
        checkout = self.ws.file("checkout")
        for part in ("scripts", "deploy"):
            shutil.copytree(os.path.join(velk_env.SOURCE_DIR, part), os.path.join(checkout, part))
        standin = self.ws.file("standin")
        os.mkdir(standin, 0o755)
        with open(os.path.join(standin, "olmarde"), "w") as f:
            f.write(STAND_IN)
        os.chmod(os.path.join(standin, "olmarde"), 0o755)
        state, out = self.ws.file("state-of-nobody"), self.ws.file("out")
        for folder in (state, out):
            os.mkdir(folder, 0o700)
            os.chown(folder, nobody.pw_uid, nobody.pw_gid)
        with open(os.path.join(state, "velk.conf"), "w") as f:
            f.write("PORT=8443\n")
        os.chown(os.path.join(state, "velk.conf"), nobody.pw_uid, nobody.pw_gid)
        save = os.path.join(out, "app-new.pem")
        p = subprocess.Popen(velk_deploy.as_account(nobody, [
            os.path.join(checkout, "scripts", "olmarde"), "--state", state, "--bin", standin, "--save", save,
            "reissue-cert", APP]), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(lambda: p.poll() is None and (p.kill(), p.wait()))
        # Run by an ordinary user, root's fork is that user's too: only the stand-in stops.
        held = velk_load.wait_until(lambda: [c for c in parts_of(p, nobody.pw_uid) if stopped(c)], 60,
                                    "the stand-in held")
        with open(save, "wb") as f:
            f.write(b"other")
        os.kill(held[0], signal.SIGCONT)
        said, err = p.communicate(timeout=120)
        kept = ("%s\\.[0-9a-f]{12}\\.kept" % re.escape(save))
        self.assertEqual((p.returncode, said), (1, b""), err)
        self.assertRegex(err.decode(), "^olmarde: olmarde ran and succeeded \\(exit status 0\\), so what it "
                                       "changed or issued stays, but its output \\(the new private key and its "
                                       "certificate\\) could not be put at {save}: {save} appeared while it was "
                                       "written and was left as it is; it is kept at ({kept}), which only its "
                                       "owner can read\n$".format(save=re.escape(save), kept=kept))
        path = re.search(kept, err.decode()).group(0)
        st = os.lstat(path)
        self.assertEqual((stat.S_IFMT(st.st_mode), st.st_uid, stat.S_IMODE(st.st_mode)),
                         (stat.S_IFREG, nobody.pw_uid, 0o600))
        self.assertEqual(snapshot(out), {"app-new.pem": b"other", os.path.basename(path): b"KEY\n"})


if __name__ == "__main__":
    unittest.main()
