#!/usr/bin/python3
"""What the operator's backup and restore cost: seconds of scripts/backup (beside
a running, idle service) and of scripts/restore (with it stopped) on a database
of N users, and of the bare VACUUM INTO they are built on, run by the service
account (or, started as an ordinary user, by that user) on the same file; and,
of a restore's work, each check of the copy alone (its schema, its integrity,
the values it holds), run here on the copy the backup made.

Run it after building into build/.
The users are written straight into the database by the account, as createUser
would store them (a UUID, a login, a sha1 hash), so that filling it costs seconds.
"""

import os
import sqlite3
import subprocess
import tempfile
import time

from bench_common import BIN, SOURCE_DIR, arguments, positive, rounds_option
import velk_db_tool  # noqa: E402
import velk_deploy  # noqa: E402
import velk_root  # noqa: E402

SCRIPTS = os.path.join(SOURCE_DIR, "scripts")

FILL = """
import sqlite3, sys, uuid
db = sqlite3.connect(sys.argv[1], isolation_level=None)
owner = db.execute("SELECT id FROM applications LIMIT 1").fetchone()
owner = owner[0] if owner else "bench-app"
db.execute("BEGIN")
for n in range(int(sys.argv[2])):
    db.execute("INSERT INTO users (id, login, password, password_hash_type, owner_id) VALUES (?, ?, ?, ?, ?)",
               (str(uuid.uuid4()), "user-%d@bench.test" % n, "0123456789abcdef0123456789abcdef01234567",
                "sha1", owner))
db.execute("COMMIT")
"""

VACUUM = """
import os, sqlite3, sys
db = sqlite3.connect(sys.argv[1], isolation_level=None)
db.execute("VACUUM INTO ?", (sys.argv[2],))
db.close()
os.unlink(sys.argv[2])
"""


def as_account(deployment, program, *args):
    """Runs the Python `program` as the deployment's account, to its end."""
    account = deployment.account if os.geteuid() == 0 else None
    p = velk_root.spawn(["/usr/bin/python3", "-c", program] + list(args), account)
    out, err = p.communicate()
    if p.returncode != 0:
        raise RuntimeError("the account's program failed: %s" % velk_root.escape(err))


def timed(command, **kw):
    started = time.monotonic()
    subprocess.run(command, check=True, stderr=subprocess.PIPE, **kw)
    return time.monotonic() - started


def checks(copy):
    """{name: seconds} of each check a restore makes of `copy`, run once."""
    with open(velk_deploy.SCHEMA_SQL) as f:
        schema = f.read()
    db = sqlite3.connect("file:%s?mode=ro" % copy, uri=True)
    try:
        took = {}
        for name, check in (("schema", lambda: velk_db_tool.check_schema(db, schema)),
                            ("integrity", lambda: velk_db_tool.check_copy(db)),
                            ("values", lambda: velk_db_tool.check_values(db))):
            started = time.monotonic()
            check()
            took[name] = time.monotonic() - started
        return took
    finally:
        db.close()


def users_option(parser):
    parser.add_argument("users", nargs="?", type=positive, default=100000,
                        help="users in the database (default %(default)s)")


def main():
    args = arguments(__doc__, users_option, rounds_option("rounds of backup and of restore"))
    work = tempfile.mkdtemp(prefix="velk-bench-backup-")
    os.chmod(work, 0o755)
    deployment = velk_deploy.Deployment(os.path.join(work, "state"), BIN, relay=None, soap=True, procs=2)
    copy = os.path.join(work, "copy.db")
    try:
        deployment.start()
        as_account(deployment, FILL, deployment.database, str(args.users))
        state = ["--state", deployment.state]
        backups, vacuums, restores, checked = [], [], [], []
        for _ in range(args.rounds):
            with open(copy, "wb") as out:
                backups.append(timed([os.path.join(SCRIPTS, "backup")] + state, stdout=out))
            started = time.monotonic()
            as_account(deployment, VACUUM, deployment.database,
                       os.path.join(deployment.state, "db", ".bench-%s.db" % os.urandom(4).hex()))
            vacuums.append(time.monotonic() - started)
            checked.append(checks(copy))
        deployment.stop()
        for _ in range(args.rounds):
            with open(copy, "rb") as source:
                restores.append(timed([os.path.join(SCRIPTS, "restore")] + state, stdin=source,
                                      stdout=subprocess.DEVNULL))
        size = os.path.getsize(copy) / 1e6
        print("%d users, copy of %.1f MB, %d rounds (best / median of the rounds, seconds):"
              % (args.users, size, args.rounds))
        rows = [("scripts/backup", backups), ("VACUUM INTO alone", vacuums), ("scripts/restore", restores)]
        rows += [("  its %s check" % name, [c[name] for c in checked]) for name in checked[0]]
        for name, values in rows:
            values = sorted(values)
            print("  %-24s %6.3f / %6.3f" % (name, values[0], values[len(values) // 2]))
    finally:
        deployment.remove()
        subprocess.run(["rm", "-rf", "--one-file-system", "--", work])


if __name__ == "__main__":
    main()
