"""What the operator's commands on a state of the run command share
(scripts/olmarde, scripts/backup, scripts/restore, scripts/clean-domain-sessions):
the state is found as the run finds it, and each command's work on the
database is done by the account that owns the database's folder.

Started as root, that is the service account, and the state must be root's as
the run leaves it (and every folder above it root's, closed to others); started
as an ordinary user, it is that user. Either way the account's part runs
through velk_root.spawn: a session of its own, no terminal, a fixed
environment. What it says passes through here escaped (only a copy of the
database passes unchanged, and never to a terminal). Ctrl-C or SIGTERM ends
it, and the exit status says which, as a shell's would (130, 143). Root opens
nothing in the account's folders.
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


class Failure(Exception):
    """A reason to stop, said on one line; `status` is the exit status."""

    def __init__(self, message, status=1):
        super().__init__(message)
        self.status = status


class _Interrupted(BaseException):
    """Ctrl-C or SIGTERM while the account's part runs."""


def _feed(source, fd):
    """Copies the binary file `source` into the pipe `fd` in frames (a 4-byte
    length, then that many bytes) closed by an empty one: a copy cut short by a
    read error lacks the end, and the account's part refuses it."""
    try:
        while True:
            data = source.read1(CHUNK) if hasattr(source, "read1") else source.read(CHUNK)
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
        self.caught, self._running = [], []
        signal.signal(signal.SIGTERM, self._interrupted)
        signal.signal(signal.SIGINT, self._interrupted)

    def _interrupted(self, signum, _frame):
        self.caught.append(signum)
        if self._running:
            self._running.clear()
            raise _Interrupted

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

    def run(self, cmd, account, stdout=None, raw=False, feed=None):
        """Runs `cmd` as `account` (velk_root.spawn) to its end; its exit status
        (128 + the signal when Ctrl-C or SIGTERM ended it). Its standard output goes
        to `stdout` (by default this one's), escaped unless `raw`; its standard
        error to this one's, escaped. With `feed` (a binary file), the command reads
        it from a pipe whose descriptor number is given as its last argument."""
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
        try:
            self._running.append(p)
            if self.caught:
                raise _Interrupted
            status = velk_root.stream(p, {p.stdout: out, p.stderr: sys.stderr.buffer},
                                      raw=(p.stdout,) if raw else ())
            self._running.clear()
        except _Interrupted:
            if p.returncode is None:  # (stream ends it when interrupted inside)
                velk_root.end_session(p)
            return 128 + self.caught[0]
        finally:
            p.stdout.close()
            p.stderr.close()
        return status if status >= 0 else 128 - status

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
