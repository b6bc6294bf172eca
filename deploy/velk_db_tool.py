"""The service account's part of the operator's database commands, run by
scripts/backup, scripts/restore and scripts/clean-domain-sessions through
velk_ops (as the account that owns the database's folder, in a session of its
own). A program of its own, passed as text to python3 -c, so that the account
runs it from a checkout it cannot read.

    backup DATABASE            a consistent copy of DATABASE on standard output
    restore DATABASE SCHEMA FD the copy read from descriptor FD put in DATABASE's
                               place, once it proved to be a whole velk database
    clean DATABASE             domain sessions of closed sessions removed

Every refusal is one line on standard error and exit status 1; the database
and its log are then as they were. A restore that fails once the copy is in
the database's place exits REPLACED_BUT_FAILED; one whose old log could not be
put back exits LOG_NOT_BACK; a fault of this program exits UNEXPECTED. SIGTERM
(or SIGINT) asks for a stop: a refusal while nothing is touched yet, ignored
from the moment a restore starts moving the database's files, so that no stop
parts the database from its log.
"""

import os
import signal
import sqlite3
import stat
import sys
import time
import urllib.parse

# SQLite's files beside a database: a log or journal left there is applied to
# whatever file then bears the database's name.
COMPANIONS = ("-wal", "-shm", "-journal")
MAGIC = b"SQLite format 3\x00"
BUSY_SECONDS = 60
CHUNK = 1 << 20
# Exit statuses beyond 0 (done) and 1 (refused, nothing touched).
REPLACED_BUT_FAILED = 3
LOG_NOT_BACK = 4
UNEXPECTED = 5
# SQLite virtual machine steps between looks at a pending stop.
STEPS = 10000


class Refusal(Exception):
    """A reason to stop, said on one line."""


class Stopped(Refusal):
    """SIGTERM arrived while nothing was touched yet."""


STOP_SIGNALS = (signal.SIGTERM, signal.SIGINT)
_stops = []


def _stop(signum, _frame):
    _stops.append(signum)
    raise Stopped("stopped on request")


def hold_off_stops():
    """From here on a stop is ignored."""
    for signum in STOP_SIGNALS:
        signal.signal(signum, signal.SIG_IGN)


class Replaced(Exception):
    """The copy is in the database's place, but a later step failed."""


class LogNotBack(Exception):
    """The database is as it was but its old log could not be put back."""


def check_places(database):
    """The database is a file and its companions are files or missing: SQLite
    would block on a FIFO left at one of those names."""
    for path in [database] + [database + s for s in COMPANIONS]:
        try:
            st = os.lstat(path)
        except FileNotFoundError:
            if path == database:
                raise Refusal("there is no database at %s" % path)
            continue
        if not stat.S_ISREG(st.st_mode):
            raise Refusal("%s is not a file: remove it" % path)


def connect(path):
    """A connection to the existing database at `path`, never creating one. A
    long statement looks up now and then, so that a stop (SIGTERM) ends it: the
    handler's exception aborts the statement, which then fails as "interrupted"."""
    db = sqlite3.connect("file:%s?mode=rw" % urllib.parse.quote(path), uri=True,
                         timeout=BUSY_SECONDS, isolation_level=None)
    db.set_progress_handler(lambda: 0, STEPS)
    return db


def new_file(folder, prefix):
    """(path, descriptor) of a new file only this account can open, at a name no
    one chose before us."""
    while True:
        path = os.path.join(folder, "%s%s.db" % (prefix, os.urandom(6).hex()))
        try:
            return path, os.open(path, os.O_RDWR | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
        except FileExistsError:
            continue


def remove(path):
    for name in [path] + [path + s for s in COMPANIONS]:
        try:
            os.unlink(name)
        except FileNotFoundError:
            pass


def same_file(fd, path):
    """True while `path` still names the file open at `fd` (and is no link)."""
    try:
        a, b = os.fstat(fd), os.lstat(path)
    except FileNotFoundError:
        return False
    return (a.st_dev, a.st_ino) == (b.st_dev, b.st_ino)


def backup(database):
    """VACUUM INTO reads one snapshot while the writers go on, into a file made
    for it, which is then streamed to standard output and removed."""
    check_places(database)
    path, fd = new_file(os.path.dirname(database), ".backup-")
    try:
        db = connect(database)
        try:
            db.execute("VACUUM INTO ?", (path,))
        finally:
            db.close()
        if not same_file(fd, path):
            raise Refusal("the copy %s was replaced while it was written" % path)
        out = sys.stdout.buffer
        while True:
            data = os.read(fd, CHUNK)
            if not data:
                break
            out.write(data)
        out.flush()
    finally:
        os.close(fd)
        remove(path)


def receive(source, fd):
    """Writes the copy that arrives on descriptor `source` to `fd`. It comes in
    frames (a 4-byte length, then that many bytes) closed by an empty one: a copy
    whose sender failed half-way lacks the end, and is refused."""
    with os.fdopen(source, "rb") as pipe:
        while True:
            head = pipe.read(4)
            size = int.from_bytes(head, "big")
            data = pipe.read(size) if len(head) == 4 else b""
            if len(head) < 4 or len(data) < size:
                raise Refusal("the copy did not arrive whole")
            if not size:
                return
            while data:
                data = data[os.write(fd, data):]


def check_copy(path, fd, schema):
    """Refuses a copy that is not a whole SQLite database holding the service's
    tables (with their columns)."""
    size = os.fstat(fd).st_size
    if size == 0:
        raise Refusal("the copy is empty")
    header = os.pread(fd, 100, 0)
    if len(header) < 100 or not header.startswith(MAGIC):
        raise Refusal("the copy is not an SQLite database")
    page_size = int.from_bytes(header[16:18], "big")
    page_size = 65536 if page_size == 1 else page_size
    pages = int.from_bytes(header[28:32], "big")
    # The page count in the header holds when it was written by the version that
    # last changed the file (offsets 24 and 92 agree); a cut copy then shows.
    if header[24:28] == header[92:96] and pages * page_size != size:
        raise Refusal("the copy is cut short (%d bytes of %d)" % (size, pages * page_size))
    db = connect(path)
    try:
        try:
            found = db.execute("PRAGMA integrity_check").fetchall()
        except sqlite3.DatabaseError as e:
            raise Refusal("the copy is not a whole database: %s" % e)
        if found != [("ok",)]:
            raise Refusal("the copy is damaged: %s" % "; ".join(str(r[0]) for r in found[:3]))
        model = sqlite3.connect(":memory:")
        try:
            model.executescript(schema)
            for (table,) in model.execute("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"):
                wanted = {r[1] for r in model.execute("PRAGMA table_info(%s)" % table)}
                have = {r[1] for r in db.execute("PRAGMA table_info(%s)" % table)}
                if not have:
                    raise Refusal("the copy has no table %s: it is not a velk database" % table)
                if wanted - have:
                    raise Refusal("the copy's table %s lacks %s" % (table, ", ".join(sorted(wanted - have))))
        finally:
            model.close()
        # The service runs in write-ahead-log mode; a backup is made with a
        # rollback journal. Switched here, the log is folded back in on close.
        mode = db.execute("PRAGMA journal_mode=WAL").fetchone()[0]
        if mode != "wal":
            raise Refusal("the copy cannot be switched to write-ahead logging (%s)" % mode)
    finally:
        db.close()


def restore(database, schema, source):
    """The copy from descriptor `source` written to a new file beside the
    database and checked; only then are the database's log and index removed
    and the copy renamed in its place."""
    folder = os.path.dirname(database)
    for suffix in ("",) + COMPANIONS:
        try:
            if stat.S_ISDIR(os.lstat(database + suffix).st_mode):
                raise Refusal("%s is a folder: remove it" % (database + suffix))
        except FileNotFoundError:
            pass
    path, fd = new_file(folder, ".restore-")
    try:
        receive(source, fd)
        os.fsync(fd)
        check_copy(path, fd, schema)
        for suffix in COMPANIONS:
            if os.path.lexists(path + suffix):
                raise Refusal("the copy kept a %s file" % suffix)
        os.fsync(fd)
        if not same_file(fd, path):
            raise Refusal("the copy %s was replaced while it was checked" % path)
        # From here on the database's files move: a stop would leave them apart.
        hold_off_stops()
        # The log and index go first (moved aside, so that a failing rename can put
        # them back): no log of the old file ever meets the new one.
        aside = []
        try:
            for suffix in COMPANIONS:
                if os.path.lexists(database + suffix):
                    os.rename(database + suffix, path + ".old" + suffix)
                    aside.append(suffix)
            os.rename(path, database)
        except OSError as e:
            lost = []
            for suffix in aside:
                try:
                    os.rename(path + ".old" + suffix, database + suffix)
                except OSError as back:
                    lost.append("%s is at %s (%s)" % (database + suffix, path + ".old" + suffix, back))
            if lost:
                raise LogNotBack("%s; the database is as it was but not all its files are back: %s"
                                 % (e, "; ".join(lost)))
            raise
    except BaseException:
        remove(path)
        raise
    finally:
        os.close(fd)
    try:
        for suffix in aside:
            os.unlink(path + ".old" + suffix)
        dir_fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
        try:
            os.fsync(dir_fd)
        finally:
            os.close(dir_fd)
        with open(database, "rb") as f:
            header = f.read(20)
    except OSError as e:
        raise Replaced(str(e))
    print("restored %s (journal mode: %s)" % (database, "wal" if header[18:20] == b"\x02\x02" else "rollback"))


def clean(database):
    """Domain sessions whose session is gone or has expired (the service verifies
    neither again, and purges expired sessions only when someone logs in); one
    statement, so it is safe while the service writes."""
    check_places(database)
    db = connect(database)
    try:
        gone = db.execute("DELETE FROM users_domain_sessions WHERE session_id NOT IN "
                          "(SELECT id FROM users_sessions WHERE ? <= last_access + expiration_period)",
                          (int(time.time()),)).rowcount
    finally:
        db.close()
    print("%d domain session%s removed" % (gone, "" if gone == 1 else "s"))


def main(argv):
    os.umask(0o077)
    for signum in STOP_SIGNALS:
        signal.signal(signum, _stop)
    command, args = argv[0], argv[1:]
    try:
        if command == "backup":
            backup(*args)
        elif command == "restore":
            restore(args[0], args[1], int(args[2]))
        elif command == "clean":
            clean(*args)
        else:
            raise Refusal("unknown command %s" % command)
    except Replaced as e:
        print("%s: the copy is in place, but then: %s" % (command, e), file=sys.stderr)
        return REPLACED_BUT_FAILED
    except LogNotBack as e:
        print("%s: %s" % (command, e), file=sys.stderr)
        return LOG_NOT_BACK
    except (Refusal, sqlite3.Error, OSError) as e:
        # A stop inside a statement shows as that statement's failure.
        print("%s: %s" % (command, "stopped on request" if _stops else str(e) or type(e).__name__),
              file=sys.stderr)
        return 1
    except BaseException as e:  # a fault of this program: no longer sure what was done
        print("%s: unexpected %s: %s" % (command, type(e).__name__, e), file=sys.stderr)
        return UNEXPECTED
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
