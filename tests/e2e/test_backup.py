"""The README's backup and restore of the database, run as printed by root against a
deployment under a steady load of createUser calls: the copy is intact and holds
every write acknowledged before the backup began, and the restored database is in
write-ahead-log mode, the service account's, and served again."""

import os
import re
import shutil
import sqlite3
import subprocess
import threading
import time
import unittest

import velk_env
import velk_load

README = os.path.join(velk_env.SOURCE_DIR, "README.md")
WRITERS = 16
PASSWORD = "backup-password"


def readme_commands(marker):
    """The README's indented code block that holds `marker`, as printed."""
    with open(README) as f:
        text = f.read()
    blocks = [b for b in re.findall(r"(?:^      \S.*\n(?:^        .*\n)*)+", text, re.M) if marker in b]
    assert len(blocks) == 1, (marker, blocks)
    return re.sub(r"(?m)^      ", "", blocks[0])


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


def as_printed(block, cwd, state):
    """Runs a README block in bash the way it is pasted, with $VELK_STATE set: every
    line must succeed. Returns what it printed."""
    done = subprocess.run(["bash", "-e", "-o", "pipefail", "-c", block], cwd=cwd, timeout=120,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          env=dict(os.environ, VELK_STATE=state))
    assert done.returncode == 0, (block, done.stdout)
    return done.stdout.decode(errors="replace")


def journal_mode_in_header(path):
    """"wal" when the file's header asks for write-ahead logging (read without opening
    the database, which would make files of root's beside it)."""
    with open(path, "rb") as f:
        header = f.read(20)
    return "wal" if header[18:20] == b"\x02\x02" else "rollback"


@unittest.skipUnless(velk_env.IS_ROOT, "the README's commands become the service account")
class BackupUnderLoad(unittest.TestCase):
    def setUp(self):
        self.ws = velk_env.Workspace()
        self.addCleanup(self.ws.remove)
        self.dep = velk_env.Deployment(self.ws.file("state"), velk_env.BIN, relay=None, soap=True, procs=8)
        self.addCleanup(self.dep.stop)
        self.dep.start()
        self.offsite = self.ws.file("offsite")  # root's own folder, where the copy is kept
        os.mkdir(self.offsite, 0o700)

    def test_backup_under_writers_and_restore(self):
        backup, restore = readme_commands("VACUUM INTO"), readme_commands("journal_mode=WAL")
        registrar = velk_load.SoapCaller(self.dep)
        _, cert = registrar.register(self.ws, "writer")
        registrar.close()
        writers = Writers(self.dep, cert)
        try:
            velk_load.wait_until(lambda: len(writers.acknowledged) >= 500, 60, "500 acknowledged writes")
            before = list(writers.acknowledged)
            started = time.monotonic()
            said = as_printed(backup, self.offsite, self.dep.state)
            took = time.monotonic() - started
            during = len(writers.acknowledged) - len(before)
        finally:
            writers.stop()
        self.assertEqual(said, "")
        self.assertEqual(writers.failures, [])
        # How many writes were answered while it ran depends on the machine's load (a
        # loaded machine may answer none in a short backup): reported, not asserted.
        print("backup took %.2f s beside %d writers; %d writes acknowledged meanwhile" % (took, WRITERS, during))

        # Kept away from the state: the copy is whole and holds every acknowledged write.
        copy = os.path.join(self.offsite, "velk-backup.db")
        shutil.copyfile(os.path.join(self.dep.state, "db", "velk-backup.db"), copy)
        db = sqlite3.connect("file:%s?mode=ro" % copy, uri=True)
        try:
            self.assertEqual(db.execute("PRAGMA integrity_check").fetchall(), [("ok",)])
            logins = {row[0] for row in db.execute("SELECT login FROM users")}
        finally:
            db.close()
        self.assertEqual(set(before) - logins, set())
        self.assertLessEqual(len(logins), len(writers.acknowledged))

        # The service is stopped and the copy put back as printed.
        self.dep.stop()
        database = self.dep.database
        self.assertEqual(as_printed(restore, self.offsite, self.dep.state), "wal\n")
        st = os.stat(database)
        self.assertEqual((st.st_uid, st.st_mode & 0o7777), (self.dep.account.pw_uid, 0o600))
        self.assertEqual(journal_mode_in_header(database), "wal")
        for leftover in ("-wal", "-shm"):
            self.assertFalse(os.path.exists(database + leftover), leftover)

        # Served again, with what the copy holds and in write-ahead-log mode.
        self.dep.start()
        anonymous = velk_load.SoapCaller(self.dep)
        status, answer = anonymous.call("authenticate", [("login", before[0]), ("password", PASSWORD)])
        self.assertEqual((status, answer.fault), (200, None))
        owner = velk_load.SoapCaller(self.dep, cert=cert)
        status, answer = owner.call("createUser", [("login", "after-restore"), ("password", PASSWORD)])
        self.assertEqual((status, answer.fault), (200, None))
        anonymous.close()
        owner.close()
        mode = subprocess.run(["setsid", "--wait", "runuser", "-u", self.dep.account.pw_name, "--", "sqlite3",
                               database, "PRAGMA journal_mode;"], stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60)
        self.assertEqual(mode.stdout, b"wal\n")


if __name__ == "__main__":
    unittest.main()
