"""scripts/restore and scripts/backup cut at any moment, as root runs them on a
deployment of the service account: a restore leaves the database as it was,
with the commits only its log holds, or exactly the copy, whichever process
dies and wherever; no run starts while any process of it lives; a copy that is
not exactly the service's database is refused, the database and its log left
byte for byte; the copies a killed part leaves are removed by the next backup,
restore or run start, and a file a killed backup --save leaves never stands in
a copy's place."""

import os
import pwd
import re
import signal
import sqlite3
import subprocess
import time
import unittest

import velk_env
import velk_load
import velk_deploy  # noqa: E402 (found through velk_env)
import velk_root  # noqa: E402
import velk_run  # noqa: E402
from velk_scripts import (DATABASE_FILES, SCRIPTS, TAKER, account_helper, account_sql, as_printed, contents,
                          deployment, holding, hooked_tool, kill_part, let_go, logins_in, offsite, orphan_holds,
                          part_of, processes_on, put_back, read_line, readme_line, snapshot, start_script, stopped,
                          tool_with, wait_held)

PASSWORD = "restore-password"
CUT = ("restore: the restore was cut (signal 9) before it could say how it ended: the database is as it "
       "was or the copy, whole either way; run the restore again to make it the copy\n")
UNTOUCHED = "restore: nothing was restored: the database and its log are as they were\n"
RESTORED = r"^restored \S+velk\.db \(journal mode: wal\)\n$"


def hold_at(name, hit=1):
    return "    if name == %r and _hits[name] == %d:\n        held(name)" % (name, hit)


def make_copy(path, schema, applications, password, users, extra=(), first=()):
    """A database of the service's schema at `path` (root's), with the given
    application rows and `users` users f0, f1, ... whose password hash is
    `password` ((hash, type)); `first` statements run before the schema (a
    pragma that only a new database takes), `extra` statements last."""
    db = sqlite3.connect(path, isolation_level=None)
    try:
        for statement in first:
            db.execute(statement)
        db.executescript(schema)
        db.execute("BEGIN")
        for row in applications:
            db.execute("INSERT INTO applications VALUES (%s)" % ", ".join("?" * len(row)), row)
        owner = applications[0][0] if applications else None
        db.execute("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < ?) "
                   "INSERT INTO users SELECT 'id-' || i, 'f' || i, ?, ?, ? FROM n",
                   (users, password[0], password[1], owner))
        for statement in extra:
            db.execute(statement)
        db.execute("COMMIT")
        db.execute("PRAGMA journal_mode = DELETE")
    finally:
        db.close()


def restore_from(test, state, copy, tool=None):
    """(exit status, standard output, standard error as text) of scripts/restore
    on `state`, the file `copy` on its standard input, with `tool` (see
    hooked_tool) as the account's part when given."""
    with open(copy, "rb") as source:
        p = start_script(test, "restore", state, tool=tool, stdin=source)
        out, err = p.communicate(timeout=120)
    return p.returncode, out, err.decode()


@unittest.skipUnless(velk_env.IS_ROOT, "the scripts run the account's part as the service account")
class _Restores(unittest.TestCase):
    """A deployment whose database holds alice and, in its log only, late; and
    a copy in root's folder holding alice's application and USERS users f0, ...,
    with alice's password."""
    USERS = 40000

    def setUp(self):
        self.ws, self.dep = deployment(self, soap=True, procs=2)
        self.account = self.dep.account
        self.database = self.dep.database
        self.db_dir = os.path.dirname(self.database)
        registrar = velk_load.SoapCaller(self.dep)
        _, self.cert = registrar.register(self.ws, "cuts")
        registrar.close()
        owner = velk_load.SoapCaller(self.dep, cert=self.cert)
        status, answer = owner.call("createUser", [("login", "alice"), ("password", PASSWORD)])
        owner.close()
        self.assertEqual((status, answer.fault), (200, None))
        self.dep.stop()
        (hashed,) = account_sql(self.account, self.database,
                                "SELECT password, password_hash_type FROM users WHERE login = 'alice'")
        applications = account_sql(self.account, self.database, "SELECT * FROM applications")
        account_sql(self.account, self.database, "INSERT INTO users VALUES ('late', 'late', '%s', '%s', NULL)"
                    % hashed, write=True)
        self.old_files = snapshot(self.db_dir)
        self.old = contents(self.db_dir)
        self.assertIn("velk.db-wal", self.old)
        self.offsite = self.ws.file("offsite")
        os.mkdir(self.offsite, 0o700)
        self.copy = os.path.join(self.offsite, "velk-backup.db")
        with open(velk_deploy.SCHEMA_SQL) as f:
            self.schema = f.read()
        make_copy(self.copy, self.schema, applications, hashed, self.USERS)

    def database_is(self):
        """"old" or "copy", after checking that the database is whole and is
        exactly one of them."""
        found = account_sql(self.account, self.database, "PRAGMA integrity_check")
        self.assertEqual(found, [("ok",)])
        logins = {r[0] for r in account_sql(self.account, self.database, "SELECT login FROM users")}
        if logins == {"alice", "late"}:
            return "old"
        self.assertEqual(logins, {"f%d" % i for i in range(self.USERS)})
        return "copy"

    def serves(self, login):
        """The deployment, started on the state, lets `login` log in."""
        self.dep.start()
        try:
            caller = velk_load.SoapCaller(self.dep)
            status, answer = caller.call("authenticate", [("login", login), ("password", PASSWORD)])
            caller.close()
            self.assertEqual((status, answer.fault), (200, None))
        finally:
            self.dep.stop()


class Cuts(_Restores):
    def test_a_part_killed_at_any_step_leaves_the_old_database_whole_or_the_copy(self):
        # (where the account's part is held and then killed, what the database is afterwards)
        cases = [("receiving", 3, "old"), ("received", 1, "old"), ("checked", 1, "old"), ("writing", 1, "old"),
                 ("copying", 1, "old"), ("committed", 1, "copy"), ("checkpointed", 1, "copy")]
        for at, hit, after in cases:
            with self.subTest(at):
                put_back(self.db_dir, self.old_files, self.account)
                with open(self.copy, "rb") as source:
                    p = start_script(self, "restore", self.dep.state, tool=hooked_tool(self.ws, hold_at(at, hit)),
                                     stdin=source)
                wait_held(p, at)
                if at == "copying":  # cut inside the transaction, with pages of it in the log already
                    self.assertGreater(os.path.getsize(self.database + "-wal"),
                                       len(self.old_files["velk.db-wal"]))
                kill_part(p)
                out, err = p.communicate(timeout=60)
                self.assertEqual(p.returncode, 128 + signal.SIGKILL, err)
                self.assertTrue(err.decode().endswith(CUT), err)
                self.assertEqual(self.database_is(), after)
                # The next run's start removes what the killed part left, and serves the database.
                self.serves("late" if after == "old" else "f1")
                self.assertLessEqual(set(os.listdir(self.db_dir)), DATABASE_FILES)
                self.assertEqual(self.database_is(), after)


class RootCut(_Restores):
    USERS = 100000

    def test_a_run_starts_only_after_every_process_of_a_cut_restore_ended_and_loses_no_write(self):
        started = time.monotonic()
        p = self.restore()
        self.assertEqual(p.wait(timeout=120), 0, p.stderr.read())
        took = time.monotonic() - started
        self.assertEqual(self.database_is(), "copy")
        for signum in (signal.SIGHUP, signal.SIGKILL):
            for fraction in (0.15, 0.5, 0.85):
                with self.subTest(signal=signum.name, at=fraction):
                    put_back(self.db_dir, self.old_files, self.account)
                    p = self.restore()
                    time.sleep(took * fraction)  # a moment of its work, not a wait for readiness
                    p.send_signal(signum)
                    lock = self.lock_as_a_run_would(p)
                    try:
                        self.dep.start(hold=lock)
                    finally:
                        os.close(lock)  # the run's processes hold it now
                    try:
                        owner = velk_load.SoapCaller(self.dep, cert=self.cert)
                        written = []
                        for n in range(20):
                            login = "after-%s-%d" % (signum.name, n)
                            status, answer = owner.call("createUser", [("login", login), ("password", PASSWORD)])
                            self.assertEqual((status, answer.fault), (200, None))
                            written.append(login)
                        owner.close()
                    finally:
                        self.dep.stop()
                    found = {r[0] for r in account_sql(self.account, self.database,
                                                       "SELECT login FROM users WHERE login LIKE 'after-%'")}
                    self.assertEqual(found, set(written))
                    account_sql(self.account, self.database, "DELETE FROM users WHERE login LIKE 'after-%'")
                    after = self.database_is()
                    err = p.stderr.read().decode()
                    if p.returncode == 0:  # the signal came once the copy was in place, or after the end
                        self.assertEqual((after, err), ("copy", ""))
                    elif signum == signal.SIGKILL:
                        self.assertEqual((p.returncode, err), (-signum, ""))
                    elif p.returncode == 128 + signum:
                        self.assertEqual(after, "old")
                        self.assertTrue(err.endswith(UNTOUCHED), err)
                    elif p.returncode == 1:  # the run took the state first
                        self.assertEqual(after, "old")
                        self.assertRegex(err, r"^(restore: waiting up to .*\n)?restore: the state in %s is held by "
                                         % re.escape(self.dep.state))
                    else:  # before it could take the signal, so before it started anything
                        self.assertEqual((p.returncode, err, after), (-signum, "", "old"))

    def restore(self):
        with open(self.copy, "rb") as source:
            p = subprocess.Popen([os.path.join(SCRIPTS, "restore"), "--state", self.dep.state], stdin=source,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.addCleanup(lambda: p.poll() is None and (p.kill(), p.wait()))
        self.addCleanup(p.stderr.close)
        return p

    def lock_as_a_run_would(self, p):
        """The state's lock, taken as a run's start takes it, retried while it is
        refused: only while a process of the restore `p` lives."""
        deadline, gone = time.monotonic() + 60, None
        while True:
            try:
                lock = velk_run.lock_state(self.dep.state, self.account)
                break
            except velk_run.Refusal:
                self.assertLess(time.monotonic(), deadline)
                if p.poll() is None or processes_on(self.database):
                    gone = None
                else:
                    # A process that is ending has left /proc's command line before it lets
                    # go of its files: only a moment.
                    gone = gone or time.monotonic()
                    self.assertLess(time.monotonic() - gone, 5, "the run is refused while nothing "
                                                                 "of the restore lives")
                time.sleep(0.01)
        self.assertEqual(processes_on(self.database), [])
        p.wait(timeout=10)
        return lock


class Holds(_Restores):
    USERS = 1000

    def test_the_accounts_part_holds_the_state_after_root_is_killed(self):
        """No run starts while the account's part of a restore lives, root gone;
        asked to stop by root's end, it stops if the copy is not in place yet,
        and finishes if it is."""
        for at, after in (("checked", "old"), ("committed", "copy")):
            with self.subTest(at):
                put_back(self.db_dir, self.old_files, self.account)
                with open(self.copy, "rb") as source:
                    p = start_script(self, "restore", self.dep.state, tool=hooked_tool(self.ws, hold_at(at)),
                                     stdin=source)
                wait_held(p, at)
                part = part_of(p)
                orphan_holds(self, p, part, self.dep.state, self.account, "the state in %s" % self.dep.state)
                velk_load.wait_until(lambda: not processes_on(self.database), 30, "the part's end")
                self.assertEqual(self.database_is(), after)
                self.assertLessEqual(set(os.listdir(self.db_dir)), DATABASE_FILES)


@unittest.skipUnless(velk_env.IS_ROOT, "the scripts run the account's part as the service account")
class CopyChecks(unittest.TestCase):
    """Copies that are not exactly the service's database, and copies swapped
    while the account's part works, are refused; the database and its log stay
    byte for byte."""

    def setUp(self):
        self.ws, self.dep = deployment(self)
        self.account = self.dep.account
        self.db_dir = os.path.dirname(self.dep.database)
        account_sql(self.account, self.dep.database,
                    "INSERT INTO users VALUES ('late', 'late', 'x', 'sha1', NULL)", write=True)
        self.before = contents(self.db_dir)
        self.assertIn("velk.db-wal", self.before)
        with open(velk_deploy.SCHEMA_SQL) as f:
            self.schema = f.read()

    def copy(self, name, extra=(), users=10, first=()):
        path = self.ws.file(name)
        make_copy(path, self.schema, [], ("x", "sha1"), users, extra, first)
        return path

    def glued(self, space):
        """Statements that make the users table anew, its constraints glued to
        their column's type by `space`: SQLite reads one long type name and no
        constraint there, and makes no index for them."""
        start = self.schema.index("CREATE TABLE IF NOT EXISTS users (")
        end = self.schema.index(");", start) + 1
        users = re.sub(r"TEXT NOT NULL (PRIMARY KEY|UNIQUE)", lambda m: m.group(0).replace(" ", space),
                       self.schema[start:end])
        return ["DROP TABLE users", users, "CREATE INDEX users_owner ON users(owner_id)"]

    def restore(self, copy, tool=None):
        return restore_from(self, self.dep.state, copy, tool)

    def assert_refused(self, result, reason):
        status, out, err = result
        self.assertEqual((status, out), (1, b""), err)
        self.assertTrue(err.startswith("restore: " + reason), err)
        self.assertTrue(err.endswith(UNTOUCHED), err)
        self.assertEqual(contents(self.db_dir), self.before)

    def test_a_copy_that_is_not_exactly_the_service_database_is_refused(self):
        wipe = ("CREATE TRIGGER wipe AFTER INSERT ON users_sessions BEGIN DELETE FROM users; "
                "DELETE FROM applications; END")
        cases = [
            ("a view", ["CREATE VIEW everyone AS SELECT login FROM users"],
             "the copy is not a velk database: it has a view everyone, which the service's has not"),
            ("a trigger", [wipe],
             "the copy is not a velk database: it has a trigger wipe, which the service's has not"),
            ("another table", ["CREATE TABLE extra (x)"],
             "the copy is not a velk database: it has a table extra, which the service's has not"),
            ("another index", ["CREATE INDEX users_password ON users(password)"],
             "the copy is not a velk database: it has an index users_password, which the service's has not"),
            ("users a view over a table of another name",
             ["CREATE TABLE people AS SELECT * FROM users", "DROP TABLE users",
              "CREATE VIEW users AS SELECT * FROM people"],
             "the copy is not a velk database: it has no table users"),
            ("a column of another type",
             ["DROP TABLE users_domain_sessions",
              "CREATE TABLE users_domain_sessions (id TEXT NOT NULL PRIMARY KEY, session_id BLOB, domain TEXT, "
              "UNIQUE (session_id, domain))"],
             "the copy is not a velk database: its table users_domain_sessions is not the service's"),
            ("a column missing",
             ["DROP TABLE users_domain_sessions",
              "CREATE TABLE users_domain_sessions (id TEXT NOT NULL PRIMARY KEY, session_id TEXT, "
              "UNIQUE (session_id))"],
             "the copy is not a velk database: its table users_domain_sessions is not the service's"),
            ("an automatic index's row made a trigger",
             ["PRAGMA writable_schema = ON",
              "UPDATE sqlite_master SET type = 'trigger' WHERE name = 'sqlite_autoindex_users_1'"],
             "the copy is not a velk database: it has no index sqlite_autoindex_users_1; it has a trigger "
             "sqlite_autoindex_users_1, which the service's has not\n"),
        ]
        # Spaces that are letters of a name to SQLite: the login is no longer unique.
        cases += [("users' constraints glued by U+%04X" % ord(space), self.glued(space),
                   "the copy is not a velk database: it has no index sqlite_autoindex_users_1; it has no index "
                   "sqlite_autoindex_users_2; its table users is not the service's (statement, columns, indexes)")
                  for space in ("\u00a0", "\u3000", "\u0085", "\u2028")]
        for n, (what, extra, reason) in enumerate(cases):
            with self.subTest(what):
                self.assert_refused(self.restore(self.copy("copy-%d.db" % n, extra)), reason)

    def test_a_copy_holding_values_the_service_never_stores_is_refused(self):
        app = "INSERT INTO applications (id, display_name, url) VALUES ('app-%d', hex(zeroblob(%d)), NULL)"
        cases = [
            ("a 1 MiB login", ["UPDATE users SET login = hex(zeroblob(524288)) WHERE id = 'id-3'"],
             "1 row of users.login is over 256 bytes\n"),
            # Bytes, not characters: 129 two-byte characters are 258 bytes.
            ("a login of 258 bytes", ["UPDATE users SET login = replace(hex(zeroblob(129)), '00', '\u00e9') "
                                      "WHERE id = 'id-3'"],
             "1 row of users.login is over 256 bytes\n"),
            ("display names over their bound, and one at it", [app % (0, 513), app % (1, 513), app % (2, 512)],
             "2 rows of applications.display_name are over 1024 bytes\n"),
            ("a BLOB where text is stored", ["UPDATE users SET password = x'00' WHERE id = 'id-3'"],
             "1 row of users.password is not text\n"),
            ("text where an integer is stored", ["INSERT INTO users_sessions VALUES ('s', 'id-3', 'soon', 60)"],
             "1 row of users_sessions.last_access is not an integer\n"),
        ]
        for n, (what, extra, reason) in enumerate(cases):
            with self.subTest(what):
                self.assert_refused(self.restore(self.copy("values-%d.db" % n, extra)),
                                    "the copy is not a velk database: " + reason)

    def test_a_copy_in_another_text_encoding_is_refused(self):
        path = self.copy("utf16.db", first=["PRAGMA encoding = 'UTF-16le'"])
        self.assert_refused(self.restore(path), "the copy's text encoding is UTF-16le, the service's database's "
                                                "is UTF-8: a copy in another encoding is not restored\n")

    def test_a_copy_with_a_damaged_page_is_refused(self):
        path = self.copy("damaged.db", users=5000)
        with open(path, "r+b") as f:
            page_size = int.from_bytes(f.read(18)[16:18], "big")
            pages = os.path.getsize(path) // page_size
            f.seek(page_size * (pages // 2) + 8)  # past the page's header: its cell pointers
            f.write(b"\xff\x7f" * 64)
        status, out, err = self.restore(path)
        self.assertTrue(err.startswith("restore: the copy is damaged") or
                        err.startswith("restore: the copy is not a whole database"), err)
        self.assert_refused((status, out, err), "the copy is ")

    def test_a_copy_replaced_while_the_account_works_is_refused(self):
        """The account's part checks that the file it checks and sends is the one
        it made: what else bears the name is never sent or restored."""
        swap = ("    if name == %r:\n"
                "        import glob, shutil\n"
                "        (made,) = glob.glob(os.path.join(os.path.dirname(sys.argv[3]), %r))\n"
                "        shutil.copyfile(%s, made + '.new')\n"
                "        os.rename(made + '.new', made)")
        good = self.copy("good.db")
        other = self.copy("other.db", users=3)
        os.chmod(self.ws.path, 0o755)
        os.chmod(other, 0o644)
        self.assert_refused(self.restore(good, hooked_tool(self.ws, swap % ("received", ".restore-*.db",
                                                                              repr(other)))),
                            "the copy %s/.restore-" % self.db_dir)
        # The backup: VACUUM INTO writes into whatever bears the name.
        save = self.ws.file("saved.db")
        empty = self.ws.file("empty")
        open(empty, "wb").close()
        os.chmod(empty, 0o644)
        p = start_script(self, "backup", self.dep.state, ["--save", save],
                         tool=hooked_tool(self.ws, swap % ("vacuuming", ".backup-*.db", repr(empty))))
        out, err = p.communicate(timeout=120)
        self.assertEqual(p.returncode, 1, err)
        self.assertRegex(err.decode(), r"^backup: the copy \S+/\.backup-[0-9a-f]{12}\.db was replaced while it "
                                       r"was written\nbackup: no copy was made \(\S+saved\.db is not kept\)\n$")
        self.assertFalse(os.path.lexists(save))
        self.assertLessEqual(set(os.listdir(self.db_dir)), DATABASE_FILES)
        self.assertEqual(account_sql(self.account, self.dep.database, "SELECT id FROM users"), [("late",)])


@unittest.skipUnless(velk_env.IS_ROOT, "the scripts run the account's part as the service account")
class Stops(_Restores):

    def test_a_stopped_restore_says_truthfully_what_it_did(self):
        def until_asked(name):
            return "    if name == %r and _hits[name] == 1:\n        until_asked(name)" % name

        # (where the part waits, the signal root is sent (None: none, the bound of 1 s runs out),
        # root's exit status, what the database is afterwards, root's last line)
        cases = [
            ("received", signal.SIGTERM, 143, "old", UNTOUCHED),
            ("checked", signal.SIGHUP, 129, "old", UNTOUCHED),
            ("checked", signal.SIGQUIT, 131, "old", UNTOUCHED),
            # The first look for the copy's bytes comes right after the start, well within the bound.
            ("receiving", None, 124, "old", "restore: it did not finish within 5 s and was stopped\n" + UNTOUCHED),
            ("copying", signal.SIGINT, 130, "old", UNTOUCHED),
            ("committed", signal.SIGTERM, 0, "copy", None),
        ]
        for at, signum, status, after, last in cases:
            with self.subTest(at=at, signal=signum):
                put_back(self.db_dir, self.old_files, self.account)
                with open(self.copy, "rb") as source:
                    p = start_script(self, "restore", self.dep.state, bound=3600 if signum else 5,
                                     tool=hooked_tool(self.ws, until_asked(at)), stdin=source)
                wait_held(p, at)
                if signum is not None:
                    p.send_signal(signum)
                out, err = p.communicate(timeout=120)
                self.assertEqual(p.returncode, status, err)
                if at in ("receiving", "received", "checked"):  # the database was not even opened
                    self.assertEqual(contents(self.db_dir), self.old)
                self.assertLessEqual(set(os.listdir(self.db_dir)), DATABASE_FILES)
                self.assertEqual(self.database_is(), after)
                if last is None:
                    self.assertRegex(out.decode(), RESTORED)
                    self.assertEqual(err, b"")
                else:
                    self.assertEqual(out, b"")
                    self.assertTrue(err.decode().endswith(last), err)

    def test_the_outcome_rests_on_the_parts_end_whoever_keeps_its_output(self):
        """The account takes the part's standard output and error and keeps them
        open: root concludes from the part's end all the same."""
        with open(self.copy, "rb") as source:
            p = start_script(self, "restore", self.dep.state, tool=hooked_tool(self.ws, hold_at("received")),
                             stdin=source)
        wait_held(p, "received")
        part = part_of(p)
        velk_load.wait_until(lambda: stopped(part), 30, "the part held")
        account_helper(self, TAKER, str(part))
        os.kill(part, signal.SIGCONT)
        out, err = p.communicate(timeout=60)  # its bound is an hour
        self.assertEqual((p.returncode, err), (0, b""))
        self.assertRegex(out.decode(), RESTORED)
        self.assertEqual(self.database_is(), "copy")

    def test_a_part_that_ignores_the_stop_is_killed_after_the_grace(self):
        deaf = "    if name == 'received':\n        deaf(name)"
        with open(self.copy, "rb") as source:
            p = start_script(self, "restore", self.dep.state, tool=hooked_tool(self.ws, deaf), stdin=source, GRACE=1)
        wait_held(p, "received")
        p.send_signal(signal.SIGTERM)
        out, err = p.communicate(timeout=60)
        self.assertEqual((p.returncode, out), (128 + signal.SIGTERM, b""), err)
        self.assertTrue(err.decode().endswith("restore: it did not end within 1 s of being asked to stop: its "
                                              "session was killed\n" + CUT), err)
        # Killed, it leaves its copy beside the database (the next restore removes it).
        left = contents(self.db_dir)
        self.assertEqual({name: left[name] for name in DATABASE_FILES if name in left}, self.old)

    def test_a_part_that_ignores_the_stop_is_said_to_be_waited_for(self):
        deaf = "    if name == 'received':\n        deaf(name)"
        with open(self.copy, "rb") as source:
            p = start_script(self, "restore", self.dep.state, tool=hooked_tool(self.ws, deaf), stdin=source,
                             GRACE=3600, QUIET=0)
        wait_held(p, "received")
        p.send_signal(signal.SIGINT)
        self.assertEqual(read_line(p.stderr, 60), b"restore: its part, asked to stop, has not ended: it is killed "
                                                  b"if it has not within 3600 s\n")

    def test_a_failure_after_the_commit_says_the_database_is_the_copy(self):
        fail = "    if name == 'committed':\n        raise OSError('the disk went away')"
        with open(self.copy, "rb") as source:
            p = start_script(self, "restore", self.dep.state, tool=hooked_tool(self.ws, fail), stdin=source)
            out, err = p.communicate(timeout=120)
        self.assertEqual((p.returncode, out), (0, b""), err)
        self.assertEqual(err.decode(), "restore: the copy is in place, but then: the disk went away\n")
        self.assertEqual(self.database_is(), "copy")


class Writes(_Restores):
    """How the copy is written into the database, and what its failure says."""

    def test_a_failure_of_the_backup_api_before_the_commit_restores_nothing(self):
        # Raised in the backup's progress callback, after its first pages went into the transaction.
        fail = "    if name == 'copying':\n        raise sqlite3.OperationalError('disk I/O error')"
        status, out, err = restore_from(self, self.dep.state, self.copy, hooked_tool(self.ws, fail))
        self.assertEqual((status, out), (1, b""), err)
        self.assertEqual(err, "restore: the database %s cannot be written: disk I/O error\n%s"
                         % (self.database, UNTOUCHED))
        self.assertEqual(self.database_is(), "old")

    def test_a_copy_of_another_page_size_is_converted_and_served(self):
        # The database is in write-ahead-log mode, which takes no copy of another page size as it is.
        (size,) = account_sql(self.account, self.database, "PRAGMA page_size")
        for page_size in (1024, 65536):
            with self.subTest(page_size=page_size):
                put_back(self.db_dir, self.old_files, self.account)
                copy = os.path.join(self.offsite, "pages-%d.db" % page_size)
                with open(self.copy, "rb") as f, open(copy, "wb") as g:
                    g.write(f.read())
                db = sqlite3.connect(copy, isolation_level=None)
                db.execute("PRAGMA page_size = %d" % page_size)
                db.execute("VACUUM")
                self.assertEqual(db.execute("PRAGMA page_size").fetchone(), (page_size,))
                db.close()
                status, out, err = restore_from(self, self.dep.state, copy)
                self.assertEqual((status, err), (0, ""))
                self.assertRegex(out.decode(), r"^restored \S+velk\.db \(journal mode: wal\)\n$")
                self.assertEqual(self.database_is(), "copy")
                self.assertEqual(account_sql(self.account, self.database, "PRAGMA page_size"), [size])
                self.serves("f1")


@unittest.skipUnless(velk_env.IS_ROOT, "the scripts run the account's part as the service account")
class Leftovers(unittest.TestCase):
    def setUp(self):
        self.ws, self.dep = deployment(self)
        self.account = self.dep.account
        self.db_dir = os.path.dirname(self.dep.database)
        self.offsite = offsite(self.ws)

    def plant(self, name, owner):
        path = os.path.join(self.db_dir, name)
        with open(path, "wb") as f:
            f.write(b"left")
        os.chown(path, owner.pw_uid, owner.pw_gid)
        return name

    def test_only_the_copies_killed_parts_left_are_removed_by_the_next_backup_or_restore(self):
        root = pwd.getpwuid(0)
        kept = {self.plant(".backup-aaaaaaaaaaaa.db", root),  # not the account's
                self.plant(".backup-notacopy.db", self.account),  # not a name the parts make
                self.plant(".restore-cccccccccccc.db.old-wal", self.account)}
        gone = {self.plant(".restore-bbbbbbbbbbbb.db", self.account),
                self.plant(".restore-bbbbbbbbbbbb.db-journal", self.account),
                self.plant(".backup-dddddddddddd.db-journal", self.account)}
        # A backup held while it sends: the next backup leaves its copy alone.
        held = start_script(self, "backup", self.dep.state, ["--save", self.ws.file("held.db")],
                            tool=hooked_tool(self.ws, hold_at("sending")))
        wait_held(held, "sending")
        (running,) = [n for n in os.listdir(self.db_dir) if n.startswith(".backup-") and n not in kept | gone]
        line = readme_line("scripts/backup")
        p = as_printed(line, self.offsite, self.dep.state)
        self.assertEqual((p.returncode, p.stderr), (0, b""))
        self.assertEqual(set(os.listdir(self.db_dir)) - DATABASE_FILES, kept | {running})
        # Killed, it leaves its copy; the next restore removes it.
        kill_part(held)
        self.assertNotEqual(held.wait(timeout=60), 0)
        self.assertIn(running, os.listdir(self.db_dir))
        p = as_printed(readme_line("scripts/restore"), self.offsite, self.dep.state,
                       stdin=os.path.join(self.offsite, "velk-backup.db"))
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(set(os.listdir(self.db_dir)) - DATABASE_FILES, kept)
        self.assertFalse(os.path.lexists(self.ws.file("held.db")))


# Put into the account-side tool: the process kills itself as SQLite compiles
# the statement of the schema named CUT_AT (a pragma, a table, an index), with
# the statements before it done.
CUT_AT = """
_connect = sqlite3.connect


def _cut_connect(*args, **kw):
    db = _connect(*args, **kw)

    def authorize(action, name, *_):
        if action in (sqlite3.SQLITE_PRAGMA, sqlite3.SQLITE_CREATE_TABLE, sqlite3.SQLITE_CREATE_INDEX) \\
                and name == %r:
            os.kill(os.getpid(), signal.SIGKILL)
        return sqlite3.SQLITE_OK
    db.set_authorizer(authorize)
    return db


sqlite3.connect = _cut_connect


"""


@unittest.skipUnless(velk_env.IS_ROOT, "the start runs the account's part as the service account")
class CreateCuts(unittest.TestCase):
    def test_a_start_killed_while_it_makes_the_database_leaves_none_and_the_next_makes_it_whole(self):
        ws, dep = deployment(self)
        db_dir = os.path.dirname(dep.database)
        with open(velk_deploy.SCHEMA_SQL) as f:
            schema = f.read()
        model = sqlite3.connect(":memory:")
        model.executescript(schema)
        tables = set(model.execute("SELECT type, name FROM sqlite_master"))
        model.close()
        # Where the part making the database dies: before the first statement wrote
        # anything (the file made, empty), after some tables, before the last index.
        for at in ("journal_mode", "applications", "users_sessions_expiry"):
            with self.subTest(at):
                for name in os.listdir(db_dir):
                    os.unlink(os.path.join(db_dir, name))
                status, said = velk_root.run_as(dep.account, velk_root.db_tool_command(
                    "prepare", dep.database, schema, tool=tool_with(ws, CUT_AT % at)))
                self.assertEqual(status, -signal.SIGKILL, said)
                self.assertNotIn("velk.db", os.listdir(db_dir))
                velk_deploy.create_database(dep.database, dep.account)
                self.assertEqual(os.listdir(db_dir), ["velk.db"])
                self.assertEqual(account_sql(dep.account, dep.database, "PRAGMA integrity_check"), [("ok",)])
                self.assertEqual(set(account_sql(dep.account, dep.database, "SELECT type, name FROM sqlite_master")),
                                 tables)


@unittest.skipUnless(velk_env.IS_ROOT, "the scripts run the account's part as the service account")
class SaveCuts(unittest.TestCase):
    def test_a_killed_backup_leaves_no_file_in_the_copys_place_and_the_line_runs_again(self):
        ws, dep = deployment(self)
        account_sql(dep.account, dep.database,
                    "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < 100000) "
                    "INSERT INTO users SELECT 'id-' || i, 'f' || i, 'x', 'sha1', NULL FROM n")
        folder = offsite(ws)
        line = readme_line("scripts/backup")
        saved = os.path.join(folder, "velk-backup.db")
        for signum in (signal.SIGHUP, signal.SIGKILL):
            with self.subTest(signum.name):
                p = subprocess.Popen(["bash", "-c", "exec " + line], cwd=folder, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     env=dict(os.environ, VELK_STATE=dep.state))
                self.addCleanup(lambda: p.poll() is None and (p.kill(), p.wait()))
                velk_load.wait_until(lambda: [n for n in os.listdir(folder) if n.endswith(".part")], 60,
                                     "the copy's temporary file")
                p.send_signal(signum)
                out, err = p.communicate(timeout=60)
                self.assertEqual(p.returncode, 128 + signum if signum == signal.SIGHUP else -signum, err)
                if os.path.lexists(saved):  # only ever the whole copy
                    self.assertEqual(len(logins_in(saved)), 100000)
                    os.unlink(saved)
                if signum == signal.SIGHUP:
                    self.assertTrue(err.decode().endswith("backup: no copy was made (velk-backup.db is not "
                                                          "kept)\n"), err)
                    self.assertEqual([n for n in os.listdir(folder) if n.endswith(".part")], [])
                again = as_printed(line, folder, dep.state)
                self.assertEqual((again.returncode, again.stderr), (0, b""))
                self.assertEqual(len(logins_in(saved)), 100000)
                self.assertEqual(sorted(os.listdir(folder)), ["scripts", "velk-backup.db"])
                os.unlink(saved)
                velk_load.wait_until(lambda: not processes_on(dep.database), 30, "the killed backup's part")
                self.assertLessEqual(set(os.listdir(os.path.dirname(dep.database))), DATABASE_FILES)


@unittest.skipUnless(velk_env.IS_ROOT, "the scripts run the account's part as the service account")
class Locks(unittest.TestCase):
    """Another process of the account holds the database: the parts of restore,
    backup and the cleanup say what they wait for, heed a stop at once and give
    up at their bound, leaving the database as it was; a reader's snapshot holds
    no restore up."""
    READER = ["BEGIN", "SELECT count(*) FROM users"]
    # {what holds the database: (the statements of the process that holds it, what a part waits for)}
    HOLDERS = {
        "writer": (["BEGIN IMMEDIATE"], "a writer of %s to finish (another process holds its write lock)"),
        "exclusive": (["PRAGMA locking_mode = EXCLUSIVE", "BEGIN EXCLUSIVE"],
                      "another process to let go of %s (it holds the database locked against readers too)"),
        # Out of write-ahead-log mode (the account switched it), the restore's switch back waits for readers.
        "reader": (["PRAGMA journal_mode = DELETE"] + READER,
                   "the readers of %s to finish (it is not in write-ahead-log mode, where readers hold up no "
                   "writer)"),
    }

    def setUp(self):
        self.ws, self.dep = deployment(self)
        self.account = self.dep.account
        self.database = self.dep.database
        self.db_dir = os.path.dirname(self.database)
        account_sql(self.account, self.database, "INSERT INTO users VALUES ('late', 'late', 'x', 'sha1', NULL)",
                    write=True)
        with open(velk_deploy.SCHEMA_SQL) as f:
            schema = f.read()
        self.copy = self.ws.file("copy.db")
        make_copy(self.copy, schema, [], ("x", "sha1"), 10)
        self.saved = self.ws.file("saved.db")

    def start(self, script, tool=None):
        if script == "restore":
            with open(self.copy, "rb") as source:
                return start_script(self, script, self.dep.state, tool=tool, stdin=source)
        args = ["--save", self.saved] if script == "backup" else []
        return start_script(self, script, self.dep.state, args, tool=tool)

    def logins(self):
        return {row[0] for row in account_sql(self.account, self.database, "SELECT login FROM users")}

    def test_a_held_database_is_waited_for_saying_so_and_a_stop_or_the_bound_ends_the_wait(self):
        # (script, what holds the database, the part's name in its lines, SIGTERM or None: the part's
        # bound of 3 s runs out, root's exit status, root's last lines)
        cases = [
            ("restore", "writer", "restore", signal.SIGTERM, 143, "restore: stopped on request\n" + UNTOUCHED),
            ("clean-domain-sessions", "writer", "clean", signal.SIGTERM, 143, "clean: stopped on request\n"),
            ("backup", "exclusive", "backup", signal.SIGTERM, 143,
             "backup: stopped on request\nbackup: no copy was made (%s is not kept)\n" % self.saved),
            ("restore", "writer", "restore", None, 1,
             "restore: gave up after 3 s of waiting for %s\n%s" % (self.HOLDERS["writer"][1] % self.database,
                                                                  UNTOUCHED)),
            ("restore", "reader", "restore", signal.SIGTERM, 143, "restore: stopped on request\n" + UNTOUCHED),
        ]
        for script, holder, part, signum, status, last in cases:
            with self.subTest(script=script, holder=holder, signal=signum):
                statements, waits_for = self.HOLDERS[holder]
                held = holding(self, self.account, self.database, statements)
                try:
                    before = contents(self.db_dir)
                    p = self.start(script, tool=None if signum else tool_with(self.ws, "BUSY_SECONDS = 3\n"))
                    line = read_line(p.stderr, 60).decode()
                    self.assertEqual(line, "%s: waiting for %s\n" % (part, waits_for % self.database))
                    if signum is not None:
                        p.send_signal(signum)
                    asked = time.monotonic()
                    out, err = p.communicate(timeout=60)
                    err = line + err.decode()
                    self.assertEqual(p.returncode, status, err)
                    self.assertTrue(err.endswith(last), err)
                    # Heeded where it waits: not left to root's grace of 10 s, which ends in a kill.
                    self.assertLess(time.monotonic() - asked, 10)
                    self.assertNotIn("killed", err)
                    self.assertEqual(contents(self.db_dir), before)
                finally:
                    let_go(held)  # the next case's holder could not hold it otherwise
                self.assertLessEqual(set(os.listdir(self.db_dir)), DATABASE_FILES)
                self.assertIn("late", self.logins())

    def test_a_reader_holding_a_snapshot_holds_no_restore_up(self):
        reader = holding(self, self.account, self.database, self.READER)
        p = self.start("restore")
        # Well before SQLite's wait of 60 s, on a busy machine too.
        out, err = p.communicate(timeout=30)
        self.assertEqual((p.returncode, err), (0, b""))
        self.assertRegex(out.decode(), r"^restored \S+velk\.db \(journal mode: wal\)\n$")
        expected = {"f%d" % i for i in range(10)}
        self.assertEqual(self.logins(), expected)  # beside the reader's snapshot
        let_go(reader)
        self.assertEqual(self.logins(), expected)


if __name__ == "__main__":
    unittest.main()
