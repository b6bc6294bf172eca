"""What the operator's commands on a state of the run command share
(scripts/olmarde, scripts/backup, scripts/restore, scripts/clean-domain-sessions):
the state is found as the run finds it, and each command's work on the
database is done by the account that owns the database's folder.

Started as root, that is the service account, and the state must be root's as
the run leaves it (and every folder above it root's, closed to others); started
as an ordinary user, it is that user. Either way the account's part runs
through velk_root.spawn: a session of its own, no terminal, a fixed
environment. What it says passes through here escaped (only a copy of the
database passes unchanged, and never to a terminal). It runs for a bounded
time; at the bound, or on Ctrl-C or SIGTERM, it is asked to stop (SIGTERM to
its session) and its session is killed if it has not ended GRACE seconds
later. The exit status then says why, as a shell's would (130, 143), or as
timeout(1)'s (124). Root opens nothing in the account's folders.
"""

import argparse
import os
import pwd
import signal
import stat
import sys
import threading

import velk_deploy
import velk_root
import velk_run

DB_TOOL = os.path.join(velk_deploy.DEPLOY_DIR, "velk_db_tool.py")
PYTHON = "/usr/bin/python3"
CHUNK = 1 << 16
# Bounds of the account's part, in seconds. olmarde and the cleanup end in
# seconds on any real database. A backup or a restore grows with the database
# (0.3 s per 100,000 users here), and its long steps (VACUUM INTO, the integrity
# check) print nothing, so a bound on silence would need to be as long as the
# whole: an hour is beyond any database of this service.
QUICK = 300
LONG = 3600
# Seconds the account's part has to end once asked to stop: a restore first
# finishes moving the database's files, a few renames.
GRACE = 10
TIMED_OUT = 124


class Failure(Exception):
    """A reason to stop, said on one line; `status` is the exit status."""

    def __init__(self, message, status=1):
        super().__init__(message)
        self.status = status


class _Interrupted(BaseException):
    """The account's part did not end within GRACE seconds of being asked to stop."""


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


class Command:
    """One run of an operator command called `name` (its messages begin with it)."""

    def __init__(self, name):
        self.name = name
        # The signals that asked for a stop; whether a part ran out of time; the
        # exit status of the last part (negative: the signal that ended it; None
        # when none ran).
        self.caught, self.timed_out, self.part_status = [], False, None
        self._part, self._stopping = None, False
        for signum in (signal.SIGTERM, signal.SIGINT, signal.SIGALRM):
            signal.signal(signum, self._signalled)

    def _signalled(self, signum, _frame):
        if signum == signal.SIGALRM:
            if self._part is None:
                return
            if self._stopping:  # the grace is over
                raise _Interrupted
            self.timed_out = True
        else:
            self.caught.append(signum)
        if self._part is not None and not self._stopping:
            self._ask_to_stop()

    def _ask_to_stop(self):
        self._stopping = True
        if self._part.returncode is None:  # not reaped: its session's id is still its own
            try:
                os.killpg(self._part.pid, signal.SIGTERM)
                os.killpg(self._part.pid, signal.SIGCONT)  # one that was stopped (SIGSTOP) acts on it too
            except ProcessLookupError:
                pass
        signal.setitimer(signal.ITIMER_REAL, GRACE)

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
        root's and no link: the account's part then runs from what root made."""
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
        if account is not None:
            velk_root.check_ancestors(folder, {0})
            for path in [folder] + ([os.path.join(folder, program)] if program else []):
                st = os.lstat(path)
                if st.st_uid != 0 or stat.S_ISLNK(st.st_mode):
                    raise velk_root.UnsafeState("%s is not root's: start scripts/run on that state first"
                                                % velk_root.escape(path))
        return folder, account

    def hold(self, state):
        """Holds the state as a run does (an exclusive flock on its folder), so that
        no run starts meanwhile; refused while one serves it. The descriptor keeps
        the hold until this process ends."""
        fd = os.open(state, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC)
        if not velk_root.lock(fd):
            os.close(fd)
            raise Failure("a run is serving the state in %s: stop it first (Ctrl-C)" % state)
        return fd

    def db_tool(self, action, state, *args):
        """The account's part of a database command (velk_db_tool.py) on the
        state's database, as a command line: its text goes along, so the account
        needs no access to this checkout."""
        with open(DB_TOOL) as f:
            program = f.read()
        return [PYTHON, "-I", "-c", program, action, os.path.join(state, "db", "velk.db")] + list(args)

    def run(self, cmd, account, stdout=None, raw=False, feed=None, timeout=None):
        """Runs `cmd` as `account` (velk_root.spawn) to its end, for `timeout`
        seconds at most (by default QUICK); its exit status (128 + the signal
        when Ctrl-C or SIGTERM stopped it, TIMED_OUT when it ran out of time and
        did not succeed meanwhile; part_status then tells how it ended). Its
        standard output goes to `stdout` (by default this one's), escaped unless
        `raw`; its standard error to this one's, escaped. With `feed` (a binary
        file), the command reads it from a pipe whose descriptor number is given
        as its last argument."""
        self.part_status = None
        timeout = QUICK if timeout is None else timeout
        if self.caught:
            return 128 + self.caught[0]
        read_end = write_end = None
        if feed is not None:
            read_end, write_end = os.pipe()
            cmd = list(cmd) + [str(read_end)]
        try:
            p = velk_root.spawn(cmd, account, pass_fds=(read_end,) if feed is not None else ())
        except BaseException:
            if write_end is not None:
                os.close(write_end)
            raise
        finally:
            if read_end is not None:
                os.close(read_end)
        if feed is not None:
            threading.Thread(target=_feed, args=(feed, write_end), daemon=True).start()
        out = stdout if stdout is not None else sys.stdout.buffer
        killed = False
        try:
            try:
                self._part = p
                signal.setitimer(signal.ITIMER_REAL, timeout)
                if self.caught:
                    self._ask_to_stop()
                velk_root.stream(p, {p.stdout: out, p.stderr: sys.stderr.buffer},
                                 raw=(p.stdout,) if raw else ())
            finally:
                self._part = None  # no signal acts on it from here on
                signal.setitimer(signal.ITIMER_REAL, 0)
        except _Interrupted:  # (stream killed its session)
            killed = True
        finally:
            self._stopping = False
            p.stdout.close()
            p.stderr.close()
            if p.poll() is None:
                velk_root.end_session(p)
        self.part_status = p.returncode if p.returncode is not None else -signal.SIGKILL
        late = self.timed_out and self.part_status != 0
        if late:
            self.say("it did not finish within %d s and was stopped" % timeout)
        if killed:
            self.say("it did not end within %d s of being asked to stop: its session was killed" % GRACE)
        if self.caught:
            return 128 + self.caught[0]
        if late:
            return TIMED_OUT
        return self.part_status if self.part_status >= 0 else 128 - self.part_status

    def say(self, message):
        print("%s: %s" % (self.name, velk_root.escape(message)), file=sys.stderr, flush=True)


class NewFile:
    """A new file at `path`, refused when anything is there (a link included),
    closed to others from its creation; removed again on leaving the `with`
    unless keep_if() was told of a success."""

    def __init__(self, path):
        try:
            fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
        except FileExistsError:
            raise Failure("%s is there already: nothing was done (remove it or name another file)" % path)
        self.path, self.file, self.kept = path, os.fdopen(fd, "wb"), False
        self._id = os.fstat(fd)

    def keep_if(self, status):
        """Keeps the file when `status` is 0, once its content is on disk; returns `status`."""
        if status == 0:
            self.file.flush()
            os.fsync(self.file.fileno())
            self.kept = True
        return status

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.file.close()
        if not self.kept:
            try:
                st = os.lstat(self.path)
                if (st.st_dev, st.st_ino) == (self._id.st_dev, self._id.st_ino):
                    os.unlink(self.path)
            except FileNotFoundError:
                pass


def main(name, body):
    """Runs body(Command(name)) and returns its exit status. A refusal (Failure,
    an unsafe state, a system error) is one line on standard error, escaped;
    whoever stopped reading the output makes it end as a shell's command would."""
    command = Command(name)
    try:
        return body(command)
    except BrokenPipeError:
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 128 + signal.SIGPIPE
    except (Failure, velk_root.UnsafeState, OSError) as e:
        command.say(str(e))
        return e.status if isinstance(e, Failure) else 1
