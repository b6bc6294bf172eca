"""What the operator's commands on a state of the run command share
(scripts/olmarde, scripts/backup, scripts/restore, scripts/clean-domain-sessions):
the state is found as the run finds it, and each command's work on the
database is done by the account that owns the database's folder.

Started as root, that is the service account, and the state must be root's as
the run leaves it (and every folder above it root's, closed to others); started
as an ordinary user, it is that user. Either way the account's part runs
through velk_root.spawn: a session of its own, no terminal, a fixed
environment. What it says passes through here escaped (only a copy of the
database passes unchanged, and never to a terminal). Root opens nothing in the
account's folders.

Root holds the state while the part works (Command.hold), so that no run starts
meanwhile, and hands the holds to the part. A hold another process keeps is
waited for PATIENCE seconds, never in the kernel's blocking wait, then refused
on a line that says what keeps it.

The account's part runs for a bounded time. At the bound, on Ctrl-C, SIGTERM,
SIGHUP (the terminal closed) or SIGQUIT, it is asked to stop (SIGTERM to its
session), and its session is killed if it has not ended GRACE seconds later (a line
says so once it has not ended QUIET seconds after the request);
if this process itself is killed, the part is asked to stop by the kernel (its
parent-death signal, set in the fork that starts it). Every wait here ends at
once on a stop. Command.run follows the part in one loop and returns how it
ended (Ended), which is settled when the part has ended, whoever keeps its pipes
open; Command.conclude turns that into the exit status, as a shell's would after
a stop (128 + the signal), or as timeout(1)'s (124).
"""

import argparse
import codecs
import errno
import fcntl
import grp
import os
import pwd
import re
import select
import selectors
import signal
import stat
import sys
import threading
import time
import typing

# The signals that ask a command to stop, noted from the moment this is
# imported (the scripts import it first): a stop that comes while the rest
# loads is acted on as one that comes later.
STOPS = (signal.SIGTERM, signal.SIGINT, signal.SIGHUP, signal.SIGQUIT)
_early = []
for _signum in STOPS:
    signal.signal(_signum, lambda signum, _frame: _early.append(signum))

import velk_db_tool  # noqa: E402
import velk_root  # noqa: E402
import velk_run  # noqa: E402

DB_TOOL = velk_root.DB_TOOL
CHUNK = 1 << 16
# Bounds of the account's part, in seconds. olmarde and the cleanup end in
# seconds on any real database. A backup or a restore grows with the database
# (0.3 s per 100,000 users here), and its long steps (VACUUM INTO, the integrity
# check) print nothing, so a bound on silence would need to be as long as the
# whole: an hour is beyond any database of this service.
QUICK = 300
LONG = 3600
# Seconds the account's part has to end once asked to stop; after it is killed,
# the seconds it may take to be gone.
GRACE = 10
# Seconds a hold on the state that another process keeps is waited for.
PATIENCE = 10
# Seconds a wait that the account can make last to its end goes unsaid: for a
# hold on the state, and for the part's end once it was asked to stop.
QUIET = 2
# Seconds the part's pipes are waited for once it has ended: whoever it handed
# them to (the account may take them) may keep them open for ever.
DRAIN = 1
TIMED_OUT = 124
# Why the account's part was asked to stop (Ended.cause).
STOPPED = "stopped"  # a signal above (Command.stopped_by)
BOUND = "bound"  # it ran out of time
OUTPUT = "output"  # what it printed could not be written (Ended.output_error)
# The phases of following the part (Command._follow). Its end, in any of the
# first three, leads to DRAINING.
RUNNING = "running"  # until the bound, a stop, or an output that fails: then ASKED
ASKED = "asked to stop"  # SIGTERM sent to its session; GRACE seconds later KILLED
KILLED = "killed"  # SIGKILL sent to its session; GRACE seconds later given up on
DRAINING = "draining"  # it has ended: what it left in its pipes is passed on (DRAIN)
ENDED = "ended"


class Failure(Exception):
    """A reason to stop, said on one line; `status` is the exit status."""

    def __init__(self, message, status=1):
        super().__init__(message)
        self.status = status


class Ended(typing.NamedTuple):
    """How the account's part ended."""
    status: typing.Optional[int]  # its exit status, -N when signal N ended it, None when none ran
    cause: typing.Optional[str]  # why it was asked to stop: None, STOPPED, BOUND or OUTPUT
    killed: bool  # it had not ended GRACE seconds after that, and SIGKILL to its session ended it
    bound: float = 0  # the seconds it was given
    output_error: typing.Optional[OSError] = None  # why its output could not be written


def _feed(source, fd):
    """Copies the binary file `source` into the pipe `fd` in frames (a 4-byte
    length, then that many bytes) closed by an empty one: a copy cut short by a
    read error lacks the end, and the account's part refuses it."""
    try:
        while True:
            # Read unbuffered: a thread blocked here then holds no lock that the
            # interpreter's exit would wait for.
            data = os.read(source.fileno(), CHUNK)
            frame = len(data).to_bytes(4, "big") + data
            while frame:
                frame = frame[os.write(fd, frame):]
            if not data:
                break
    except OSError:  # the account's part ended, or the source failed: no end marker
        pass
    finally:
        os.close(fd)


def _signal_session(process, signum):
    """Sends `signum` to the session of `process`, which is not reaped yet (its
    id is still its own)."""
    try:
        os.killpg(process.pid, signum)
    except ProcessLookupError:
        pass


class _Outputs:
    """Where what the account's part says goes: each of its pipes is passed on,
    escaped unless it is `raw`, to its file ({pipe: binary file, or None to
    drop it}) until it is closed. A file that cannot be written is dropped, and
    the first such error kept (`error`). Once the part has ended (part_ended),
    a pipe passes on no more than it held then at most, its capacity: whatever
    comes after that was written by another process, which the part handed it
    to, and which may write for ever."""

    def __init__(self, files, raw):
        self.files, self.error, self.room = dict(files), None, None
        self.decoders = {pipe: None if pipe is raw else codecs.getincrementaldecoder("utf-8")("velk-escape")
                         for pipe in files}

    def part_ended(self):
        self.room = {pipe: fcntl.fcntl(pipe.fileno(), fcntl.F_GETPIPE_SZ) for pipe in self.decoders}

    def read(self, pipe):
        """Passes on what `pipe` holds now; True when it is done with (closed,
        or all the part may have left in it is passed on)."""
        chunk = os.read(pipe.fileno(), CHUNK if self.room is None else min(CHUNK, self.room[pipe]))
        done = not chunk
        if self.room is not None:
            self.room[pipe] -= len(chunk)
            done = done or self.room[pipe] <= 0
        self._write(pipe, chunk, final=done)
        if done:
            del self.decoders[pipe]
        return done

    def finish(self):
        """Passes on what a pipe left open still has half-decoded."""
        for pipe in list(self.decoders):
            self._write(pipe, b"", final=True)

    def _write(self, pipe, chunk, final):
        decoder = self.decoders[pipe]
        data = chunk if decoder is None else velk_root.escape(decoder.decode(chunk, final=final), lines=True).encode()
        if self.files[pipe] is not None and data:
            try:
                self.files[pipe].write(data)
                self.files[pipe].flush()
            except OSError as e:  # a full disk, a closed terminal: what follows goes nowhere
                self.files[pipe], self.error = None, self.error or e


class Command:
    """One run of an operator command called `name` (its messages begin with it)."""

    def __init__(self, name):
        self.name = name
        self.stopped_by = None  # the first signal that asked for a stop
        self.undone = None  # the line that says nothing was done, when no part was started
        self._wake, wake = os.pipe2(os.O_NONBLOCK | os.O_CLOEXEC)
        signal.set_wakeup_fd(wake)  # wakes every wait of this command at once
        for signum in STOPS:
            signal.signal(signum, self._stop)
        # Read once the handlers are ours: a stop that came before is in _early,
        # and none is lost in between.
        if _early:
            self.stopped_by = _early[0]

    def _stop(self, signum, _frame):
        # Only noted: every wait acts on it, and a command that runs no part yet
        # ends when it would start one.
        if self.stopped_by is None:
            self.stopped_by = signum

    def _pause(self, seconds):
        """Waits `seconds` at most, less when a stop comes; True once one has."""
        if not self.stopped_by:
            select.select([self._wake], [], [], seconds)
            self._drain_wake()
        return bool(self.stopped_by)

    def _waiting(self, what):
        """A pause for a wait on a hold that another keeps (velk_root.lock): once
        it has lasted QUIET seconds, one line says what it waits for."""
        started, said = time.monotonic(), []

        def pause(seconds):
            if not said and time.monotonic() - started >= QUIET:
                said.append(True)
                self.say("waiting up to %g s for %s, which another process holds" % (PATIENCE, what))
            return self._pause(seconds)
        return pause

    def _drain_wake(self):
        try:
            while os.read(self._wake, 64):
                pass
        except BlockingIOError:
            pass

    def parser(self, usage, description):
        """An argument parser with --state, as scripts/run takes it."""
        parser = argparse.ArgumentParser(prog="scripts/" + self.name, usage="%(prog)s " + usage,
                                         description=description)
        parser.add_argument("--state", metavar="DIR", default=velk_run.DEFAULT_STATE,
                            help="the state folder, as given to scripts/run (default: %(default)s)")
        return parser

    def locate(self, state, program=None):
        """(the state folder, the account to run as: None for this user) for
        `state` as given to scripts/run, a state kept in /var/lib/velk-<hash>
        found from it. As root the state, and `program` in it when given, must be
        root's and no link: the account's part then runs from what root made. As
        an ordinary user the state must be that user's own."""
        account = None
        if os.geteuid() == 0:
            try:
                account = pwd.getpwnam(velk_root.SERVICE_ACCOUNT)
            except KeyError:
                raise velk_root.UnsafeState("there is no account %s: start scripts/run first"
                                            % velk_root.SERVICE_ACCOUNT)
        folder = velk_run.runtime_state(state, account)
        if not os.path.lexists(folder):
            raise Failure("there is no state in %s: start scripts/run on it first" % velk_root.escape(folder))
        if account is None:
            # An ordinary user works only on a state of its own, as its run does;
            # root's, or the service account's, is root's to work on.
            owner = os.lstat(folder).st_uid
            if owner != os.geteuid():
                name = velk_root.user_name(owner)
                runner = "root" if name in ("root", velk_root.SERVICE_ACCOUNT) else name
                raise Failure("the state in %s is %s's: run scripts/%s as %s"
                              % (velk_root.escape(folder), name, self.name, runner))
        else:
            velk_root.check_ancestors(folder, {0})
            for path in [folder] + ([os.path.join(folder, program)] if program else []):
                st = os.lstat(path)
                if st.st_uid != 0 or stat.S_ISLNK(st.st_mode):
                    raise velk_root.UnsafeState("%s is not root's: start scripts/run on that state first"
                                                % velk_root.escape(path))
        return folder, account

    def hold(self, state, account, exclusive=False):
        """Holds the state so that no run starts meanwhile, and returns the
        descriptors that hold it, to be handed to the account's part (run's
        `hold`), so that the holds last as long as any process of the command.
        `exclusive` (a restore): the state's folder, as a run holds it, and its
        velk_root.WRITERS folder, so that no script that writes the database
        starts either; else only that folder, shared, as the scripts that write
        the database beside a run hold it. A hold another keeps is waited for
        PATIENCE seconds, then refused on a line that says what keeps it; a stop
        ends the wait at once, holding nothing (run then starts nothing)."""
        fd = os.open(state, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC)
        holds = []
        try:
            if exclusive:
                if not velk_root.lock(fd, patience=PATIENCE, pause=self._waiting("the state in %s" % state)):
                    raise velk_root.Held("the state in %s" % velk_root.escape(state), state, fd, account)
                holds.append(fd)
            writers = velk_root.hold_writers(
                state, fd, shared=not exclusive, patience=PATIENCE, account=account,
                pause=self._waiting("the state's folder %s" % os.path.join(state, velk_root.WRITERS)))
            if writers is not None:
                holds.append(writers)
            return tuple(holds)
        except BaseException as e:
            holds = []  # none is kept: the state's is closed below
            if not isinstance(e, velk_root.Held):
                raise
            if self.stopped_by:
                return ()
            raise Failure(str(e))
        finally:
            if fd not in holds:
                os.close(fd)

    def db_tool(self, action, state, *args):
        """The account's part of a database command on the state's database, as
        a command line (velk_root.db_tool_command)."""
        return velk_root.db_tool_command(action, os.path.join(state, "db", "velk.db"), *args, tool=DB_TOOL)

    def run(self, cmd, account, stdout=None, raw=False, feed=None, timeout=None, hold=()):
        """Runs `cmd` as `account` (velk_root.spawn) to its end, for `timeout`
        seconds at most (by default QUICK), and returns how it ended (Ended).
        Its standard output goes to `stdout` (by default this one's), escaped
        unless `raw`; its standard error to this one's, escaped. With `feed` (a
        binary file), the command reads it from a pipe whose descriptor number
        is given as its last argument. `hold` (descriptors: the state's locks,
        see hold) is handed to it, so that the holds last as long as the part
        does. Once a stop has come, nothing is started."""
        if self.stopped_by:
            return Ended(None, STOPPED, False, 0)
        read_end = write_end = None
        if feed is not None:
            read_end, write_end = os.pipe()
            cmd = list(cmd) + [str(read_end)]
        passed = ((read_end,) if read_end is not None else ()) + tuple(hold)
        # A part that takes the stop signals (the database tool) is born with them
        # blocked, so that none ends it before its handlers are set: ended by a
        # signal, it was killed.
        blocked = signal.pthread_sigmask(signal.SIG_BLOCK, STOPS) if cmd[:1] == [velk_root.PYTHON] else None
        try:
            p = velk_root.spawn(cmd, account, pass_fds=passed)
        except BaseException:
            if write_end is not None:
                os.close(write_end)
            raise
        finally:
            if blocked is not None:
                signal.pthread_sigmask(signal.SIG_SETMASK, blocked)
            if read_end is not None:
                os.close(read_end)
        if feed is not None:
            threading.Thread(target=_feed, args=(feed, write_end), daemon=True).start()
        outputs = _Outputs({p.stdout: stdout if stdout is not None else sys.stdout.buffer,
                            p.stderr: sys.stderr.buffer}, p.stdout if raw else None)
        try:
            return self._follow(p, outputs, QUICK if timeout is None else timeout)
        finally:
            p.stdout.close()
            p.stderr.close()
            if p.poll() is None:
                velk_root.end_session(p)

    def _follow(self, p, outputs, bound):
        """Follows the part `p` through its phases (RUNNING, ASKED, KILLED,
        DRAINING, ENDED) and returns how it ended. Its end, seen by its pidfd and
        reaped, is the one fact the outcome rests on: from then on nothing is
        asked of it, and its pipes, which any process it handed them to may keep
        open, are passed on until closed, but only what the part may have left
        in them (_Outputs), and waited for DRAIN seconds at most."""
        selector = selectors.DefaultSelector()
        for pipe in outputs.files:
            selector.register(pipe, selectors.EVENT_READ)
        selector.register(self._wake, selectors.EVENT_READ)
        pidfd = os.pidfd_open(p.pid)
        selector.register(pidfd, selectors.EVENT_READ)
        phase, cause, sent_kill = RUNNING, None, False
        deadline = time.monotonic() + bound
        # Once asked to stop, when a wait for its end is said (the account can keep
        # the part stopped, or deaf to the signal, for the whole grace).
        say_at = None
        try:
            while phase != ENDED:
                now = time.monotonic()
                if phase != DRAINING and p.poll() is not None:
                    selector.unregister(pidfd)
                    outputs.part_ended()
                    phase, deadline = DRAINING, now + DRAIN
                    continue  # its pipes may all be closed already: nothing to wait for
                elif phase == RUNNING and (self.stopped_by or outputs.error or now >= deadline):
                    cause = STOPPED if self.stopped_by else OUTPUT if outputs.error else BOUND
                    _signal_session(p, signal.SIGTERM)
                    _signal_session(p, signal.SIGCONT)  # one that was stopped (SIGSTOP) acts on it too
                    phase, deadline, say_at = ASKED, now + GRACE, now + QUIET
                elif phase == ASKED and say_at is not None and now >= say_at and now < deadline:
                    say_at = None
                    self.say("its part, asked to stop, has not ended: it is killed if it has not within %g s"
                             % GRACE)
                    continue
                elif phase == ASKED and now >= deadline:
                    _signal_session(p, signal.SIGKILL)
                    phase, deadline, sent_kill = KILLED, now + GRACE, True
                elif phase == KILLED and now >= deadline:
                    break  # the kernel holds it: give up waiting
                elif phase == DRAINING and (now >= deadline or not outputs.decoders):
                    phase = ENDED
                    continue
                # Drained on a stop: what the pipes hold already is passed on, nothing more waited for.
                draining_stopped = phase == DRAINING and self.stopped_by
                wake_at = min(deadline, say_at) if phase == ASKED and say_at is not None else deadline
                events = selector.select(0 if draining_stopped else max(0.0, wake_at - now))
                if draining_stopped and not any(key.fileobj not in (self._wake, pidfd) for key, _ in events):
                    phase = ENDED
                for key, _ in events:
                    if key.fileobj is self._wake:
                        self._drain_wake()
                    elif key.fileobj is not pidfd:
                        began = time.monotonic()
                        if outputs.read(key.fileobj):
                            selector.unregister(key.fileobj)
                        if phase == DRAINING:  # only its waits count: passing on what the part left takes its time
                            deadline += time.monotonic() - began
        finally:
            selector.close()
            os.close(pidfd)
        outputs.finish()
        status = p.returncode if p.returncode is not None else -signal.SIGKILL
        # Killed is what SIGKILL ended: a part that ended by itself just before it was sent was not.
        return Ended(status, cause, sent_kill and status == -signal.SIGKILL, bound, outputs.error)

    def conclude(self, ended):
        """The exit status of a command whose outcome is its part's, after the
        lines that say why the part did not end by itself (or, when a stop came
        before it was started, `undone`). A part that ended with 0 succeeded,
        whatever stop came since."""
        if ended.status is None:
            if self.undone:
                self.say(self.undone)
            return 128 + self.stopped_by
        if ended.cause == BOUND and ended.status != 0:
            self.say("it did not finish within %g s and was stopped" % ended.bound)
        if ended.killed:
            self.say("it did not end within %g s of being asked to stop: its session was killed" % GRACE)
        if ended.cause == STOPPED and ended.status != 0:
            return 128 + self.stopped_by
        if ended.output_error is not None:
            if isinstance(ended.output_error, BrokenPipeError):  # whoever read it stopped reading
                return 128 + signal.SIGPIPE
            self.say("its output could not be written: %s" % (ended.output_error.strerror or ended.output_error))
            return 1
        if ended.cause == BOUND and ended.status != 0:
            return TIMED_OUT
        return ended.status if ended.status >= 0 else 128 - ended.status

    def say(self, message):
        """One line on standard error; a terminal that has gone away changes
        nothing of what was done."""
        try:
            print("%s: %s" % (self.name, velk_root.escape(message)), file=sys.stderr, flush=True)
        except OSError:
            pass


def save_path(text):
    """The argparse type of --save: a name of a file to make. An empty one (a
    variable left unset) names no file: taken as none, the output would go
    elsewhere (a terminal, a job's log)."""
    if _names_no_file(text):
        raise argparse.ArgumentTypeError("%r names no file to make" % text)
    return text


def _names_no_file(path):
    return os.path.basename(path) in ("", ".", "..")


class _Refused(Exception):
    """Why a file is not made in a folder (the line's middle)."""


def _open_folder(folder):
    """A descriptor of the folder at the absolute path `folder`, reached from /
    one component at a time by descriptors, so that nothing is swapped between
    a look and the next step. Only links of root's or this user's are followed:
    whoever owns a link can point it elsewhere at any moment, a folder of theirs
    or one they picked (fs.protected_symlinks, off on some systems, is not
    relied on). The folder itself must be one that no other account can change
    (root's or this user's, writable by no one else), or a sticky one of theirs,
    where others may add names but not rename or remove this user's; else
    _Refused says who could."""
    trusted = {0, os.geteuid()}
    parts = [p for p in folder.split("/") if p]
    fd, done, links = os.open("/", os.O_PATH | os.O_DIRECTORY | os.O_CLOEXEC), "/", 0
    try:
        while parts:
            part = parts.pop(0)
            if part == ".":
                continue
            st = os.stat(part, dir_fd=fd, follow_symlinks=False)
            if stat.S_ISLNK(st.st_mode):
                if st.st_uid not in trusted:
                    raise _Refused("%s, on the way to its folder, is a link of %s"
                                   % (os.path.join(done, part), velk_root.user_name(st.st_uid)))
                links += 1
                if links > 40:
                    raise OSError(errno.ELOOP, os.strerror(errno.ELOOP))
                target = os.readlink(part, dir_fd=fd)
                parts = [p for p in target.split("/") if p] + parts
                if target.startswith("/"):
                    top = os.open("/", os.O_PATH | os.O_DIRECTORY | os.O_CLOEXEC)
                    os.close(fd)
                    fd, done = top, "/"
                continue
            # A link put there since the look fails here (O_NOFOLLOW): it is not followed.
            step = os.open(part, os.O_PATH | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC, dir_fd=fd)
            os.close(fd)
            fd, done = step, os.path.normpath(os.path.join(done, part))
        folder_fd = os.open(".", os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC, dir_fd=fd)
    finally:
        os.close(fd)
    st = os.fstat(folder_fd)
    who = None
    if st.st_uid not in trusted:
        who = "its owner, " + velk_root.user_name(st.st_uid)
    elif not st.st_mode & stat.S_ISVTX:
        if st.st_mode & 0o002:
            who = "anyone (it is writable by all, and not sticky)"
        elif st.st_mode & 0o020 and st.st_gid != 0:
            who = "the group " + _group_name(st.st_gid)
    if who is not None:
        os.close(folder_fd)
        raise _Refused("its folder %s can be changed by %s" % (done, who))
    return folder_fd


def _group_name(gid):
    try:
        return grp.getgrgid(gid).gr_name
    except KeyError:
        return "%d" % gid


class NewFile:
    """The file at `path`, made whole or not at all, and said which: refused when
    anything is there (a link included), or when its folder is one that another
    account could change (_open_folder); written under a temporary name beside it
    (".NAME.<hex>.part"), closed to others from its creation and locked while
    this process holds it, and linked to `path` only once keep_if() is told of a
    success and its content is on disk. The link is made from the open file
    itself, not from the temporary's name, so that whatever bears that name then
    is never what appears at `path`; and `path` is looked at once linked. The
    temporary goes on leaving the `with`; one left by a killed run of the same
    line is removed by the next.

    `undone` says, in a refusal, what was not done. `ran`, for a command whose
    work stays once it succeeded (what olmarde changed or issued), begins the
    line of a file that could not be put at `path` afterwards: the output, `what`,
    is then kept beside it under a name of its own, given in that line. Without
    `ran`, the output is removed and the line ends with `undone`."""

    def __init__(self, path, undone, ran=None, what="the output"):
        self.path, self.undone, self.ran, self.what = path, undone, ran, what
        self.file, self._leave = None, False
        if _names_no_file(path):
            raise Failure("%r names no file to make: %s" % (path, undone), 2)
        # Not os.path.abspath: ".." after a link leads where the link leads.
        folder, self.name = os.path.join(os.getcwd(), os.path.dirname(path)), os.path.basename(path)
        try:
            self._dir = _open_folder(folder)
        except _Refused as e:
            raise Failure("cannot save to %s: %s: %s" % (path, e, undone))
        except OSError as e:
            raise Failure("cannot write %s: %s: %s" % (path, e.strerror, undone))
        try:
            if self._found(self.name) != "nothing":
                raise Failure("%s is there already: nothing was done (remove it or name another file)" % path)
            self._tidy()
            fd, self._tmp = self._fresh(".%s.%%s.part" % self.name, lambda name: os.open(
                name, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600, dir_fd=self._dir))
        except OSError as e:
            os.close(self._dir)
            raise Failure("cannot write %s: %s: %s" % (path, e.strerror, undone))
        except BaseException:
            os.close(self._dir)
            raise
        fcntl.flock(fd, fcntl.LOCK_EX)
        self.file = os.fdopen(fd, "wb")

    def _fresh(self, pattern, make):
        """(make(name), name) for a new name of `pattern` with a random part in
        it, another one while make() finds the name taken."""
        while True:
            name = pattern % os.urandom(6).hex()
            try:
                return make(name), name
            except FileExistsError:
                continue

    def _tidy(self):
        """Removes this name's temporaries that no running command holds (left
        by one that was killed): only files of this user's."""
        pattern = re.compile(r"^\.%s\.[0-9a-f]{12}\.part$" % re.escape(self.name))
        for name in os.listdir(self._dir):
            if pattern.match(name):
                velk_db_tool.remove_unheld(self._dir, name)

    def _written(self):
        st = os.fstat(self.file.fileno())
        return st.st_dev, st.st_ino

    def _found(self, name):
        """What is at `name` in the folder: "nothing", "the file written", or the
        kind of entry and whose."""
        try:
            st = os.stat(name, dir_fd=self._dir, follow_symlinks=False)
        except FileNotFoundError:
            return "nothing"
        if self.file is not None and (st.st_dev, st.st_ino) == self._written():
            return "the file written"
        kind = ("a link" if stat.S_ISLNK(st.st_mode) else "a file" if stat.S_ISREG(st.st_mode)
                else "a folder" if stat.S_ISDIR(st.st_mode) else "a special file")
        return "%s of %s" % (kind, velk_root.user_name(st.st_uid))

    def _link(self, name):
        """Gives the file written the new name `name` in the folder, from its
        descriptor (through /proc, which follows it to the file this process
        holds); without /proc, from the temporary's name, which the look that
        follows then judges."""
        source = "/proc/self/fd/%d" % self.file.fileno()
        if os.path.exists(source):
            os.link(source, name, dst_dir_fd=self._dir, follow_symlinks=True)
        else:
            os.link(self._tmp, name, src_dir_fd=self._dir, dst_dir_fd=self._dir, follow_symlinks=False)

    def keep_if(self, status):
        """Puts the file at its name when `status` is 0, once its content is on
        disk, and checks that the name holds it: a file of this user's, with
        that name and the temporary's alone. Returns `status`, or raises Failure
        when the file could not be kept there."""
        if status != 0:
            return status
        try:
            self.file.flush()
            os.fsync(self.file.fileno())
            self._link(self.name)
        except FileExistsError:
            self._failed("%s appeared while it was written and was left as it is" % self.path)
        except OSError as e:
            self._failed("cannot write %s: %s" % (self.path, e.strerror or e))
        found = self._found(self.name)
        if found == "the file written":
            mine = os.fstat(self.file.fileno())
            if mine.st_uid != os.geteuid():
                found = "the file written, made %s's" % velk_root.user_name(mine.st_uid)
            elif mine.st_nlink != 2:  # the name and the temporary's
                found = "the file written, with %d names where 2 were expected" % mine.st_nlink
            else:
                found = None
            if found is not None:
                os.unlink(self.name, dir_fd=self._dir)
                found += " (that name is removed)"
        if found is not None:
            self._failed("once linked, %s was found to be %s" % (self.path, found))
        try:
            os.fsync(self._dir)
        except OSError as e:
            raise Failure("%s was made but may not be on disk yet: %s" % (self.path, e.strerror or e))
        return 0

    def _failed(self, problem):
        """Raises the Failure of an output that could not be put at its name,
        once it is kept elsewhere when it must be (`ran`)."""
        if self.ran is None:
            raise Failure("%s; what was written is removed: %s" % (problem, self.undone))
        try:
            _, kept = self._fresh("%s.%%s.kept" % self.name, self._link)
            where = "it is kept at %s, which only its owner can read" % os.path.join(os.path.dirname(self.path), kept)
        except OSError as e:
            self._leave = True
            where = ("it could not be kept under another name (%s) and is left at %s, which only its owner can "
                     "read: move it before this line runs again, which removes it"
                     % (e.strerror or e, os.path.join(os.path.dirname(self.path), self._tmp)))
        raise Failure("%s, but %s could not be put at %s: %s; %s" % (self.ran, self.what, self.path, problem, where))

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        try:
            if not self._leave and self._found(self._tmp) == "the file written":
                os.unlink(self._tmp, dir_fd=self._dir)
        finally:
            self.file.close()
            os.close(self._dir)


def main(name, body):
    """Runs body(Command(name)) and ends this process with its exit status. A
    refusal (Failure, an unsafe state, a system error) is one line on standard
    error, escaped; whoever stopped reading the output makes it end as a
    shell's command would. It ends at once, without the interpreter's
    shutdown, which gives the stop signals back their default action: a stop
    asked for then would end it by that signal, with another status."""
    command = Command(name)
    try:
        status = body(command)
    except BrokenPipeError:
        status = 128 + signal.SIGPIPE
    except (Failure, velk_root.UnsafeState, OSError) as e:
        command.say(str(e))
        status = e.status if isinstance(e, Failure) else 1
    for stream in (sys.stdout, sys.stderr):
        try:
            stream.flush()
        except OSError:  # a reader gone, a terminal closed: nothing more can be said
            pass
    os._exit(status)
