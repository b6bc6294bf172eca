"""The service account's part of the operator's database commands and of the
run's start, run through velk_ops and velk_root as the account that owns the
database's folder, in a session of its own. A program of its own, passed as
text to python3 -c, so that the account runs it from a checkout it cannot read.

    PARENT prepare DATABASE SCHEMA   DATABASE made from SCHEMA when missing
    PARENT backup DATABASE           a consistent copy of DATABASE on standard output
    PARENT restore DATABASE SCHEMA FD
                                     the copy read from descriptor FD written into
                                     DATABASE, once it proved to be a whole database
                                     of exactly the service's schema
    PARENT clean DATABASE            domain sessions of ended sessions removed

PARENT is the process id of whoever started it: when that process ends, this
one is asked to stop (SIGTERM), as Ctrl-C would. prepare, backup and restore
first remove the temporary copies and new databases that a part killed earlier
left beside the database (only those, only the account's, and none a running
part holds).

The exit status is the outcome: 0 when the command did what it says (for a
restore: the database is the copy), 1 when it did not (for a restore: the
database is as it was, with every commit it had). A restore writes the copy
into the database with SQLite's backup API as one transaction, so whatever ends
it (a stop, a kill, a power loss) leaves the database as it was or the copy,
whole either way; SIGTERM is heeded only before that transaction commits, and
from the commit on the exit status is 0. Every refusal is one line on standard
error.

A lock that another process holds on the database (a writer, or one that holds
it against readers) is waited for in tries of BUSY_TRY seconds, with a look at
a pending stop between them; a wait of more than QUIET_SECONDS says on standard
error what it waits for, and one of BUSY_SECONDS is given up (exit status 1).
"""

import ctypes
import fcntl
import os
import re
import select
import signal
import sqlite3
import stat
import sys
import time
import urllib.parse

# SQLite's files beside a database: a log or journal left there is applied to
# whatever file then bears the database's name.
COMPANIONS = ("-wal", "-shm", "-journal")
# The temporary copies a backup or a restore makes beside the database, and the
# new database a start or a restore builds there before it takes the database's name.
TEMPORARY = re.compile(r"^\.(backup|restore|create)-[0-9a-f]{12}\.db(-wal|-shm|-journal)?$")
MAGIC = b"SQLite format 3\x00"
# Seconds SQLite itself waits for a lock another process holds before it hands
# the wait back (it looks at no stop meanwhile): the waits are made of such
# tries, with a look at a pending stop between them.
BUSY_TRY = 0.1
# Seconds a wait for a lock goes unsaid, and the seconds after which the command
# gives up waiting.
QUIET_SECONDS = 2
BUSY_SECONDS = 60
CHUNK = 1 << 20
# The largest frame of a copy on its way in (the sender's are 64 KiB).
MAX_FRAME = 1 << 20
# Pages written into the database per step of a restore, between looks at a
# pending stop; all of them in one transaction.
PAGES_PER_STEP = 1024
# SQLite virtual machine steps between looks at a pending stop.
STEPS = 10000
SQLITE_BUSY = 5
SQLITE_LOCKED = 6
SQLITE_NOTADB = 26
SQLITE_DONE = 101
PR_SET_PDEATHSIG = 1


class Refusal(Exception):
    """A reason to stop, said on one line."""


class Stopped(Refusal):
    """A stop was asked for while the database was untouched."""

    def __init__(self):
        super().__init__("stopped on request")


_stops = []
_wake = []


def _stop(signum, _frame):
    # Only noted: the work looks at it where a stop leaves nothing behind.
    _stops.append(signum)


def step(name):
    """A point between two steps of the work (`name` says which), where a
    pending stop ends it."""
    if _stops:
        raise Stopped()


def _stop_with_parent(parent):
    """Asks this process to stop (SIGTERM) when `parent` ends, and at once when
    it has ended already."""
    stops = (signal.SIGTERM, signal.SIGINT, signal.SIGHUP, signal.SIGQUIT)
    for signum in stops:
        signal.signal(signum, _stop)
    r, w = os.pipe2(os.O_NONBLOCK | os.O_CLOEXEC)
    signal.set_wakeup_fd(w)
    _wake.append(r)
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGTERM)
    if os.getppid() != parent:
        _stops.append(signal.SIGTERM)
    # Started with them blocked (velk_ops), so that none came before the
    # handlers: one that did is taken now.
    signal.pthread_sigmask(signal.SIG_UNBLOCK, stops)


def say(text, file=None):
    """Writes a line; whoever reads it may be gone (a closed terminal), which
    changes nothing of what was done."""
    try:
        print(text, file=file or sys.stdout, flush=True)
    except OSError:
        pass


def check_places(database, missing_ok=False):
    """The database is a file and its companions are files or missing: SQLite
    would block on a FIFO left at one of those names, and follow a link."""
    for path in [database] + [database + s for s in COMPANIONS]:
        try:
            st = os.lstat(path)
        except FileNotFoundError:
            continue
        if not stat.S_ISREG(st.st_mode):
            raise Refusal("%s is not a file: remove it" % path)
    if not os.path.lexists(database):
        there = [database + s for s in COMPANIONS if os.path.lexists(database + s)]
        if there:  # a log without its database: someone moved the database
            raise Refusal("%s is there without %s: put the database back, or remove it"
                          % (there[0], database))
        if not missing_ok:
            raise Refusal("there is no database at %s" % database)


def connect(path, create=False):
    """A connection to the database at `path`, never creating one unless
    `create`. A long statement looks up now and then and is interrupted by a
    pending stop; one that finds a lock held gives up after BUSY_TRY seconds
    (Waits.run tries it again)."""
    db = sqlite3.connect("file:%s?mode=%s" % (urllib.parse.quote(path), "rwc" if create else "rw"), uri=True,
                         timeout=BUSY_TRY, isolation_level=None)
    db.set_progress_handler(lambda: 1 if _stops else 0, STEPS)
    return db


def interrupted(error):
    """The error a statement ended with, or Stopped when a stop interrupted it."""
    return Stopped() if _stops else error


def locked(code):
    """True when the SQLite result `code` (extended or not) says only that a
    lock was held: the same work tried later may pass."""
    return code is not None and code & 0xff in (SQLITE_BUSY, SQLITE_LOCKED)


# What a command waits for, by what the other process holds (% the database).
WRITER = "a writer of %s to finish (another process holds its write lock)"
READERS = "the readers of %s to finish (it is not in write-ahead-log mode, where readers hold up no writer)"
EXCLUSIVE = "another process to let go of %s (it holds the database locked against readers too)"


def write_held(database):
    """What keeps a write of `database` from starting: a writer while the
    database can still be read, else a process that holds it against readers."""
    try:
        probe = connect(database)
        try:
            probe.execute("SELECT count(*) FROM sqlite_master").fetchall()
        finally:
            probe.close()
    except sqlite3.Error:
        return EXCLUSIVE
    return WRITER


class Waits:
    """The waits of `command` for locks that other processes hold on
    `database`: a pending stop ends them (Stopped); one that lasts
    QUIET_SECONDS is said once, on standard error; one that lasts BUSY_SECONDS
    is given up with a refusal that says what held the database."""

    def __init__(self, command, database):
        self.command, self.database = command, database
        self.since = self.said = None

    def held(self, holder):
        """After a try that found the database locked: `holder` is what holds
        it (WRITER, READERS or EXCLUSIVE), or a function that finds out, asked
        only when that is to be said."""
        step("locked")
        now = time.monotonic()
        if self.since is None:
            self.since = now
        waited = now - self.since
        if waited < QUIET_SECONDS or (self.said and waited < BUSY_SECONDS):
            return
        what = (holder() if callable(holder) else holder) % self.database
        if waited >= BUSY_SECONDS:
            raise Refusal("gave up after %d s of waiting for %s" % (BUSY_SECONDS, what))
        say("%s: waiting for %s" % (self.command, what), sys.stderr)
        self.said = what

    def free(self):
        """After a try that found no lock in its way."""
        self.since = None

    def run(self, attempt, holder):
        """attempt() tried until no lock keeps it from its end; its result. A
        try that finds a lock held undoes itself: SQLite ends the statement or
        the transaction it began."""
        while True:
            try:
                result = attempt()
            except sqlite3.Error as e:
                if _stops or not locked(getattr(e, "sqlite_errorcode", None)):
                    raise
                self.held(holder)
                continue
            self.free()
            return result


def new_file(folder, prefix):
    """(path, descriptor) of a new file only this account can open, at a name no
    one chose before us, locked (flock) for as long as this process holds it:
    tidy() leaves it alone meanwhile."""
    while True:
        path = os.path.join(folder, "%s%s.db" % (prefix, os.urandom(6).hex()))
        try:
            fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
        except FileExistsError:
            continue
        fcntl.flock(fd, fcntl.LOCK_EX)
        if same_file(fd, path):  # not removed by a tidy() that took it for a leftover
            return path, fd
        os.close(fd)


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


def remove_unheld(dir_fd, name, suffixes=()):
    """Removes `name` in the folder `dir_fd`, with `name` + each of `suffixes`,
    when it is a file of this user's that no process holds (flock): one that a
    process killed before it could remove it left. Shared with root's side
    (velk_ops), for the temporary files of --save."""
    try:
        fd = os.open(name, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC, dir_fd=dir_fd)
    except OSError:
        return
    try:
        st = os.fstat(fd)
        if not stat.S_ISREG(st.st_mode) or st.st_uid != os.geteuid():
            return
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            return  # a process that runs now holds it
        now = os.lstat(name, dir_fd=dir_fd)
        if (now.st_dev, now.st_ino) == (st.st_dev, st.st_ino):
            for each in [name] + [name + s for s in suffixes]:
                try:
                    os.unlink(each, dir_fd=dir_fd)
                except FileNotFoundError:
                    pass
    finally:
        os.close(fd)


def tidy(folder):
    """Removes the temporary copies, with their companions, that a backup, a
    restore or a start killed before it could remove them left in `folder`: only files of
    this account's, of the names they make, that no running part holds."""
    dir_fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    try:
        for name in sorted(os.listdir(dir_fd)):
            match = TEMPORARY.match(name)
            if match and not match.group(2):
                remove_unheld(dir_fd, name, COMPANIONS)
        for name in os.listdir(dir_fd):  # companions whose copy is gone
            match = TEMPORARY.match(name)
            if match and match.group(2) and not os.path.lexists(os.path.join(folder, name[:-len(match.group(2))])):
                try:
                    if os.lstat(name, dir_fd=dir_fd).st_uid == os.geteuid():
                        os.unlink(name, dir_fd=dir_fd)
                except FileNotFoundError:
                    pass
    finally:
        os.close(dir_fd)


def prepare(database, schema):
    """What a run's start needs: leftovers of killed parts removed, the database
    and its companions refused when they are not files (the service would hang
    on a FIFO), and the database made from `schema` when nothing is there."""
    tidy(os.path.dirname(database))
    check_places(database, missing_ok=True)
    create(database, schema)


def create(database, schema):
    """The database made from `schema` when nothing is there. It is built whole
    under a temporary name beside it and only then given the database's name:
    one cut half-way at that name (an empty file, some of the tables) would be
    taken for made by every start after it, and served without its tables."""
    if os.path.lexists(database):
        return
    folder = os.path.dirname(database)
    path, fd = new_file(folder, ".create-")
    try:
        db = sqlite3.connect(path, isolation_level=None)
        try:
            db.executescript(schema)
            # All of it into the file itself: the log stays with the temporary name.
            busy, log, done = db.execute("PRAGMA wal_checkpoint(TRUNCATE)").fetchone()
            if busy or log != done:
                raise Refusal("the new database %s could not be completed" % path)
        finally:
            db.close()
        os.fsync(fd)
        try:
            os.link(path, database)
        except FileExistsError:
            return  # made meanwhile by another: that one stays
        dir_fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
        try:
            os.fsync(dir_fd)
        finally:
            os.close(dir_fd)
    finally:
        os.close(fd)
        remove(path)


def backup(database):
    """VACUUM INTO reads one snapshot while the writers go on, into a file made
    for it, which is then streamed to standard output and removed."""
    folder = os.path.dirname(database)
    tidy(folder)
    check_places(database)
    path, fd = new_file(folder, ".backup-")
    try:
        step("vacuuming")
        db = connect(database)

        def vacuum():
            os.ftruncate(fd, 0)  # VACUUM INTO writes only into an empty file
            db.execute("VACUUM INTO ?", (path,))
        try:
            # Writers do not hold it up (it reads one snapshot); a process that
            # holds the database against readers does.
            Waits("backup", database).run(vacuum, EXCLUSIVE)
        except sqlite3.Error as e:
            raise interrupted(e)
        finally:
            db.close()
        # VACUUM INTO writes to whatever bears the name: the copy is sent only
        # when that was the file made for it.
        if not same_file(fd, path):
            raise Refusal("the copy %s was replaced while it was written" % path)
        step("sending")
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


def _read(source, size):
    """Up to `size` bytes of descriptor `source` (fewer only at its end)."""
    data = []
    left = size
    while left:
        step("receiving")
        ready, _, _ = select.select([source] + _wake, [], [])
        for fd in _wake:
            if fd in ready:
                os.read(fd, 64)
        if source not in ready:
            continue
        chunk = os.read(source, min(left, CHUNK))
        if not chunk:
            break
        data.append(chunk)
        left -= len(chunk)
    return b"".join(data)


def receive(source, fd):
    """Writes the copy that arrives on descriptor `source` to `fd`. It comes in
    frames (a 4-byte length, then that many bytes) closed by an empty one: a copy
    whose sender failed half-way lacks the end, and is refused."""
    try:
        while True:
            head = _read(source, 4)
            size = int.from_bytes(head, "big")
            if len(head) < 4 or size > MAX_FRAME:
                raise Refusal("the copy did not arrive whole")
            data = _read(source, size)
            if len(data) < size:
                raise Refusal("the copy did not arrive whole")
            if not size:
                return
            while data:
                data = data[os.write(fd, data):]
    finally:
        os.close(source)


def check_header(fd):
    """Refuses what is not an SQLite database, or one cut short."""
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


# The kinds of schema entries, in the order a refusal names them.
KINDS = ("table", "index", "view", "trigger")
# SQLite's own white space between the words of a statement. Every other
# character, U+00A0 or U+3000 included, is part of a name to its tokenizer:
# folded as a space, "TEXT<U+00A0>UNIQUE" would read as a constraint that the
# column has not.
SQL_SPACE = re.compile(r"[ \t\n\f\r]+")
# A refusal names this many reasons, then how many more there are.
SHOWN = 3
# The most characters of a name a refusal shows.
NAMED = 100


def _folded(sql):
    # A row may hold a statement of another type (a BLOB): kept as it is, it
    # differs from the service's.
    return SQL_SPACE.sub(" ", sql).strip(" ") if isinstance(sql, str) else sql


def _rows(db, pragma, name):
    return db.execute("SELECT * FROM pragma_%s(?, 'main')" % pragma, (name,)).fetchall()


def _table_of(db, name, kind):
    """What SQLite made of the table `name`, whose kind table_list says: its
    columns, its indexes (those it made for the table's own constraints
    included), its foreign keys. Only an ordinary table is looked into: any other
    kind differs from the service's already, and a virtual one would be
    connected to its module to answer."""
    found = {"kind": kind}
    if kind is not None and kind[0] == "table":
        found["columns"] = _rows(db, "table_xinfo", name)
        # By name: the order of the list follows the order the rows were written in.
        found["indexes"] = sorted((index, unique, origin, partial, tuple(_rows(db, "index_xinfo", index)))
                                  for _, index, unique, origin, partial in _rows(db, "index_list", name))
        found["foreign keys"] = sorted(_rows(db, "foreign_key_list", name))
    return found


def schema_of(db):
    """{(kind, name): {aspect: value}} of every row of the schema of `db`, the
    indexes SQLite made for a table's own constraints included: the table the row
    belongs to and its statement (with SQLite's own white space folded; None
    where the row has none, as those indexes have), and for a table what SQLite
    made of it (_table_of)."""
    kinds = {name: (kind, columns, without_rowid, strict)
             for _, name, kind, columns, without_rowid, strict in db.execute("PRAGMA main.table_list")}
    found = {}
    for kind, name, table, sql in db.execute("SELECT type, name, tbl_name, sql FROM main.sqlite_master"):
        if (kind, name) in found:
            raise Refusal("the copy is not a velk database: it has two rows for the %s %s"
                          % (_named(kind), _named(name)))
        found[(kind, name)] = {"table": table, "statement": _folded(sql)}
        if kind == "table":
            found[(kind, name)].update(_table_of(db, name, kinds.get(name)))
    return found


def _named(text):
    """A kind or name of the copy's, for a refusal's one line: root escapes what
    the line holds but for line breaks, and the line shows no more of a name
    than one can read."""
    text = str(text).replace("\n", "\\n").replace("\r", "\\r")
    return text if len(text) <= NAMED else text[:NAMED] + "..."


def _in_order(keys):
    # A kind or name of the copy's may be of any type, or NULL.
    return sorted(keys, key=lambda k: (KINDS.index(k[0]) if k[0] in KINDS else len(KINDS), str(k[0]), str(k[1])))


def _refuse(reasons):
    """Refuses the copy as no velk database, for the first reasons of `reasons`."""
    if reasons:
        shown = "; ".join(reasons[:SHOWN])
        if len(reasons) > SHOWN:
            shown += "; and %d more" % (len(reasons) - SHOWN)
        raise Refusal("the copy is not a velk database: %s" % shown)


def check_schema(db, schema):
    """Refuses a copy whose schema is not exactly the one `schema` makes, as
    SQLite reads the two: the same rows (tables, indexes, the automatic ones
    included, and nothing more: no view, trigger, other table or index), each of
    the same statement, and each table with the same kind, columns (names,
    declared types, NOT NULL, defaults, primary key), indexes (origin,
    uniqueness, partial, columns with their collation and order) and foreign
    keys."""
    if sqlite3.sqlite_version_info < (3, 37, 0):
        # table_list, which tells a STRICT or WITHOUT ROWID table, came with 3.37.
        raise Refusal("SQLite %s cannot check a copy: 3.37 or later is needed" % sqlite3.sqlite_version)
    model = sqlite3.connect(":memory:")
    try:
        model.executescript(schema)
        wanted = schema_of(model)
    finally:
        model.close()
    try:
        have = schema_of(db)
    except sqlite3.Error as e:
        raise interrupted(Refusal("the copy's schema cannot be read: %s" % e))
    # Rows first: a row more or less also makes its table's indexes differ.
    reasons = ["it has no %s %s" % key for key in _in_order(wanted.keys() - have.keys())]
    reasons += ["it has %s %s %s, which the service's has not"
                % ("an" if kind == "index" else "a", _named(kind), _named(name))
                for kind, name in _in_order(have.keys() - wanted.keys())]
    for key in _in_order(wanted.keys() & have.keys()):
        differ = [aspect for aspect in wanted[key] if wanted[key][aspect] != have[key].get(aspect)]
        if differ:
            reasons.append("its %s %s is not the service's (%s)" % (key + (", ".join(differ),)))
    _refuse(reasons)


def check_encoding(db):
    """Refuses a copy in another text encoding than the service's databases
    (made from db/schema.sql, in SQLite's default): the backup API writes its
    pages as they are, and the database would change its encoding under the
    connections that read it."""
    try:
        encoding = db.execute("PRAGMA encoding").fetchone()[0]
    except sqlite3.Error as e:
        raise interrupted(Refusal("the copy's schema cannot be read: %s" % e))
    if encoding != "UTF-8":
        raise Refusal("the copy's text encoding is %s, the service's database's is UTF-8: a copy in another "
                      "encoding is not restored" % encoding)


def check_copy(db):
    """Refuses a copy that is not whole (integrity_check)."""
    try:
        found = db.execute("PRAGMA integrity_check").fetchall()
    except sqlite3.DatabaseError as e:
        raise interrupted(Refusal("the copy is not a whole database: %s" % e))
    if found != [("ok",)]:
        raise Refusal("the copy is damaged: %s" % "; ".join(str(r[0]) for r in found[:3]))


# A column the service stores integers in (or NULL).
INTEGER = "integer"
# What the service stores in each column of its tables: in a text column, text
# (or NULL) of at most this many bytes, the bound its C++ applies before it
# stores one (base/stored_text.h; an imported password hash, base/password.h).
# Where it stores only texts it makes itself it applies none, and the bound here
# is 256 bytes, far above any it makes: ids and owners (a UUID, 36 bytes, or an
# id checked against max_id_length), session ids (32 bytes), certificate
# fingerprints (SHA-1 in dotted hex, 59 bytes, out of a 256-byte buffer), hash
# type names (at most 16 bytes). A domain session's id is its origin followed by
# a session id. A copy holding more was written by something else, and every
# call that reads such a value would hand its megabytes to its caller.
STORED = {
    "users": {"id": 256, "login": 256, "password": 2048, "password_hash_type": 256, "owner_id": 256},
    "applications": {"id": 256, "name": 256, "display_name": 1024, "version": 256, "capabilities": 4096,
                     "cert": 256, "cert_old": 256, "restore_password_url": 8192, "change_password_url": 8192,
                     "url": 8192},
    "users_sessions": {"id": 256, "user_id": 256, "last_access": INTEGER, "expiration_period": INTEGER},
    "users_domain_sessions": {"id": 8192 + 256, "session_id": 256, "domain": 8192},
}


def check_values(db):
    """Refuses a copy that holds a value the service never stores (STORED): a
    text over its column's bound, a BLOB, or anything but an integer where the
    service stores integers. One pass over each table."""
    reasons = []
    for table, columns in STORED.items():
        tests = []
        for column, bound in columns.items():
            named = '"%s"' % column
            if bound == INTEGER:
                tests.append(("typeof(%s) NOT IN ('integer', 'null')" % named, column, "not an integer"))
            else:
                tests.append(("typeof(%s) = 'blob'" % named, column, "not text"))
                # Bytes, as the service bounds them: length() of a text counts characters.
                tests.append(("length(CAST(%s AS BLOB)) > %d" % (named, bound), column, "over %d bytes" % bound))
        try:
            counts = db.execute("SELECT %s FROM main.%s" % (", ".join("count(CASE WHEN %s THEN 1 END)" % test
                                                                      for test, _, _ in tests), table)).fetchone()
        except sqlite3.Error as e:
            raise interrupted(Refusal("the copy cannot be read: %s" % e))
        reasons += ["%d row%s of %s.%s %s %s" % (count, "" if count == 1 else "s", table, column,
                                                 "is" if count == 1 else "are", what)
                    for count, (_, column, what) in zip(counts, tests) if count]
    _refuse(reasons)


class Restore:
    """One restore: `committed` turns true in the one place that knows, when the
    transaction that wrote the copy into the database has committed."""

    def __init__(self, database, schema, source):
        self.database, self.schema, self.source = database, schema, source
        self.committed = False
        self.waits = Waits("restore", database)

    def _copied(self, status, remaining, total):
        # Called after every step of the backup API, the last one included, and
        # after each that found the database locked (the loop tries it again).
        if status == SQLITE_DONE:
            self.committed = True
        elif locked(status):
            # Locked with every page written, it is the commit that waits: for
            # readers, in a journal mode other than write-ahead logging.
            self.waits.held(READERS if total and not remaining else lambda: write_held(self.database))
        else:
            self.waits.free()
            step("copying")  # a stop here rolls the transaction back

    def run(self):
        folder = os.path.dirname(self.database)
        tidy(folder)
        check_places(self.database, missing_ok=True)
        path, fd = new_file(folder, ".restore-")
        copy = live = None
        try:
            receive(self.source, fd)
            os.fsync(fd)
            step("received")
            check_header(fd)
            copy = connect(path)
            # Checked and read as it is, with its schema unused for anything else.
            copy.execute("PRAGMA trusted_schema = OFF")
            if not same_file(fd, path):
                raise Refusal("the copy %s was replaced before it was checked" % path)
            check_encoding(copy)
            check_schema(copy, self.schema)
            check_copy(copy)
            check_values(copy)
            step("checked")
            create(self.database, self.schema)
            live = connect(self.database)
            self._write(copy, live, path, fd)
        finally:
            for db in (copy, live):
                if db is not None:
                    db.close()
            os.close(fd)
            remove(path)

    def _write(self, copy, live, path, fd):
        waits = self.waits
        try:
            size = waits.run(lambda: live.execute("PRAGMA page_size").fetchone()[0], EXCLUSIVE)
            # Written into a database in write-ahead-log mode, the copy ends in
            # that mode, which the service expects, whatever its own.
            if waits.run(lambda: live.execute("PRAGMA journal_mode").fetchone()[0], EXCLUSIVE) != "wal":
                waits.run(lambda: live.execute("PRAGMA journal_mode = WAL").fetchone(), READERS)
            if copy.execute("PRAGMA page_size").fetchone()[0] != size:
                # A database in write-ahead-log mode takes no copy of another page size.
                copy.execute("PRAGMA journal_mode = DELETE")
                copy.execute("PRAGMA page_size = %d" % size)
                copy.execute("VACUUM")
            live.execute("PRAGMA synchronous = FULL")
        except sqlite3.Error as e:
            hint = (" (to restore into a new one, move it and its -wal and -shm files aside)"
                    if getattr(e, "sqlite_errorcode", None) == SQLITE_NOTADB else "")
            raise interrupted(Refusal("the database %s cannot be written: %s%s" % (self.database, e, hint)))
        if not same_file(fd, path):
            raise Refusal("the copy %s was replaced while it was checked" % path)
        step("writing")
        try:
            # Python's loop tries a step that found the database locked again
            # (at once: sleep=0, as SQLite waited BUSY_TRY already), calling
            # _copied in between. A locked step that ends the loop all the same
            # leaves no transaction open, and the copy is written again.
            waits.run(lambda: copy.backup(live, pages=PAGES_PER_STEP, progress=self._copied, sleep=0),
                      lambda: write_held(self.database))
        except sqlite3.Error as e:
            if not self.committed:
                raise interrupted(Refusal("the database %s cannot be written: %s" % (self.database, e)))
        step_done("committed")
        # The database is the copy now: what follows only tidies up, and no stop cuts it.
        live.set_progress_handler(None, 0)
        try:
            mode = live.execute("PRAGMA journal_mode = WAL").fetchone()[0]
            # The copy is whole in the log, synced, so its way back into the
            # database file is worth no wait: a passive checkpoint copies what
            # no reader's snapshot still needs and waits for no one (a full one
            # would hold the write lock until every reader left); the last
            # connection to close, or the service's next writes, copy the rest.
            live.execute("PRAGMA wal_checkpoint(PASSIVE)")
        except sqlite3.Error as e:
            mode = "unknown"
            say("restore: the copy is in place; tidying its log failed (%s), which the service's next "
                "writes make up for" % e, sys.stderr)
        step_done("checkpointed")
        say("restored %s (journal mode: %s)" % (self.database, mode))


def step_done(name):
    """A point after the restore's commit: nothing stops it any more."""


def clean(database):
    """Domain sessions whose session is gone or has expired (the service verifies
    neither again, and purges expired sessions only when someone logs in); one
    statement, so it is safe while the service writes."""
    check_places(database)
    db = connect(database)
    try:
        gone = Waits("clean", database).run(
            lambda: db.execute("DELETE FROM users_domain_sessions WHERE session_id NOT IN "
                               "(SELECT id FROM users_sessions WHERE ? <= last_access + expiration_period)",
                               (int(time.time()),)).rowcount,
            lambda: write_held(database))
    except sqlite3.Error as e:
        raise interrupted(e)
    finally:
        db.close()
    say("%d domain session%s removed" % (gone, "" if gone == 1 else "s"))


def main(argv):
    """The outcome of one command as its exit status (see the module's text)."""
    os.umask(0o077)
    parent, command, args = int(argv[0]), argv[1], argv[2:]
    _stop_with_parent(parent)
    restore = None
    try:
        if command == "prepare":
            prepare(*args)
        elif command == "backup":
            backup(*args)
        elif command == "restore":
            restore = Restore(args[0], args[1], int(args[2]))
            restore.run()
        elif command == "clean":
            clean(*args)
        else:
            raise Refusal("unknown command %s" % command)
    except BaseException as e:
        if restore is not None and restore.committed:
            # Only what followed the commit failed: the database is the copy.
            say("restore: the copy is in place, but then: %s" % (str(e) or type(e).__name__), sys.stderr)
            return 0
        if isinstance(e, (Refusal, sqlite3.Error, OSError)):
            say("%s: %s" % (command, str(e) or type(e).__name__), sys.stderr)
        else:
            say("%s: unexpected %s: %s" % (command, type(e).__name__, e), sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    status = main(sys.argv[1:])
    # Whoever read the output may be gone: that leaves the outcome as it is.
    for stream in (sys.stdout, sys.stderr):
        try:
            stream.flush()
        except OSError:
            pass
    os._exit(status)
