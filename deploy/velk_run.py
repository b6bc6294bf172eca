#!/usr/bin/python3
"""Runs the whole system on this machine: lighttpd on the loopback addresses
(127.0.0.1, and ::1 where there is one) with corvane over HTTPS and mirrane on
"/relay" over plain HTTP, state (CA, server certificate, database, configuration,
logs, sockets, programs) kept in one folder between runs.
Started as root, everything runs as the service account. Prints where to reach it
and ready-to-paste calls once lighttpd answers on both ports, then serves until
Ctrl-C (SIGINT), SIGTERM, SIGHUP (its terminal closed) or SIGQUIT (Ctrl-\). If it
dies instead, the waiter it started ends every process of the run (velk_root.Server).
Changes nothing outside its state folder.

scripts/run starts it (after installing and building, unless --no-build); its
options and their defaults are listed by options() below, the one list of them.
"""

import argparse
import errno
import fcntl
import hashlib
import os
import pwd
import re
import shlex
import signal
import stat
import sys

import velk_deploy
import velk_ports
import velk_root

DEFAULT_HTTPS_PORT = 8443
DEFAULT_HTTP_PORT = 8080
PROCESS_MB = 10  # resident size of one corvane or mirrane FastCGI process
DEFAULT_STATE = os.path.join(velk_deploy.SOURCE_DIR, "state")
DEFAULT_BIN = os.path.join(velk_deploy.SOURCE_DIR, "build", "bin")


# The signals that stop the run as Ctrl-C does.
STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT)


class _Stopping(Exception):
    """A stop signal came while the run served."""


class Refusal(Exception):
    """A reason not to start, said plainly to the user."""


def default_procs():
    """FastCGI processes per program: a wrong password holds its process for a
    two-second pause while using no processor, so many more processes than cores
    keep everyone else served; both programs together take at most a quarter of
    the memory."""
    cores = os.cpu_count() or 1
    try:
        with open("/proc/meminfo") as f:
            total_mb = next(int(l.split()[1]) for l in f if l.startswith("MemTotal:")) // 1024
    except (OSError, StopIteration):
        total_mb = 1024
    by_memory = total_mb // 4 // (2 * PROCESS_MB)
    return max(2, min(max(8, 4 * cores), by_memory))


def check_ports(https_port, http_port):
    """Refuses a port given that is taken, or one port given for both."""
    if https_port and https_port == http_port:
        raise Refusal("the HTTPS and the HTTP port must differ (both %d)" % https_port)
    for port in (https_port, http_port):
        if port and not velk_deploy.port_is_free(port):
            raise Refusal("port %d is already in use" % port)


def check_bin(folder):
    """Refuses a folder that is not there, or that lacks one of the programs the
    run starts."""
    if not os.path.isdir(folder):
        said = "there is no such folder" if not os.path.lexists(folder) else "it is not a folder"
        if folder == DEFAULT_BIN:
            said += ": build the programs with scripts/run (without --no-build), which puts them there"
        raise Refusal("--bin %s: %s" % (velk_root.escape(folder), said))
    missing = [p for p in velk_root.PROGRAMS
               if not (os.path.isfile(os.path.join(folder, p)) and os.access(os.path.join(folder, p), os.X_OK))]
    if missing:
        raise Refusal("--bin %s lacks %s: build them with scripts/run (without --no-build), which puts them "
                      "in %s, the default --bin" % (velk_root.escape(folder), ", ".join(missing), DEFAULT_BIN))


def pick_port(requested, default):
    """The requested port, which must be free on every loopback address; else the
    default when it is free there; else any port free there."""
    if requested:
        if not velk_deploy.port_is_free(requested):
            raise Refusal("port %d is already in use" % requested)
        return requested
    # Claimed, so that two runs started at once do not both take the default.
    return default if velk_ports.claim(default) else velk_ports.free_port()


def runtime_state(state, account):
    """The state folder the service account can reach. A checkout under a private
    folder (/root, say) is out of its reach: its state then lives under /var/lib,
    named after the folder asked for, so that each checkout keeps its own."""
    state = velk_deploy.state_path(state)
    if os.geteuid() != 0 or velk_root.reachable_by(account, os.path.dirname(state)):
        return state
    digest = hashlib.sha256(os.path.realpath(state).encode()).hexdigest()[:12]
    return "/var/lib/velk-" + digest


def find_state(given, account):
    """(the --state `given` as a path, the folder runtime_state keeps it in),
    refused in words when the way to it is not there or holds a link another
    account could change."""
    try:
        return velk_deploy.state_path(given), runtime_state(given, account)
    except velk_root.UnsafeState as e:
        raise Refusal(str(e))
    except OSError as e:
        raise _no_way(given, e)


def _no_way(given, error):
    """The refusal of a state whose way down failed with `error`."""
    path = error.filename or given
    if isinstance(error, (FileNotFoundError, NotADirectoryError)):
        # Missing: the folder named; not a folder: the one above what was looked up in it.
        folder = path if isinstance(error, FileNotFoundError) else os.path.dirname(path)
        return Refusal("--state %s: there is no folder %s to keep it in"
                       % (velk_root.escape(given), velk_root.escape(folder)))
    return Refusal("--state %s: %s: %s" % (velk_root.escape(given), velk_root.escape(path), error.strerror))


# What a state that is not a folder is, in words, and what to do instead.
_KINDS = ((stat.S_ISREG, "a file"), (stat.S_ISLNK, "a link"), (stat.S_ISFIFO, "a FIFO"),
          (stat.S_ISSOCK, "a socket"), (stat.S_ISCHR, "a device"), (stat.S_ISBLK, "a device"))


def _refuse_other_than_folder(path, given):
    """Refuses what is at `path` when it is there and not a folder (looked at
    with lstat: nothing is followed or opened)."""
    try:
        mode = os.lstat(path).st_mode
    except FileNotFoundError:
        return
    except OSError as e:
        raise _no_way(given, e)
    if not stat.S_ISDIR(mode):
        kind = next((k for test, k in _KINDS if test(mode)), "something other than a folder")
        advice = "give the folder it points to" if kind == "a link" else "choose another --state"
        raise Refusal("the state %s is %s, not a folder: %s" % (velk_root.escape(path), kind, advice))


def check_state(paths, given, account):
    """Refuses, creating nothing, the state (`paths` and `given` from find_state)
    where the start would refuse it, or where the user's word cannot have meant a
    state (a file given, even when the state is kept elsewhere): anything but a
    folder at either path; above the state, a folder another account could
    change; a state that a run (or a restore) holds, tried with a shared lock let
    go at once. The start refuses all of it again (lock_state), for what changes
    meanwhile."""
    asked, state = paths
    for path in (asked, state):
        _refuse_other_than_folder(path, given)
    try:
        velk_root.check_ancestors(state, {0, os.geteuid()})
        fd = os.open(state, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC)
    except velk_root.UnsafeState as e:
        raise Refusal(str(e))
    except FileNotFoundError as e:
        if e.filename == state:
            return  # a new state: the start makes it
        raise _no_way(given, e)
    except OSError as e:
        if e.errno in (errno.ELOOP, errno.ENOTDIR):  # replaced since it was looked at
            _refuse_other_than_folder(state, given)
        raise _no_way(given, e)
    try:
        fcntl.flock(fd, fcntl.LOCK_SH | fcntl.LOCK_NB)
        if os.fstat(fd).st_uid == os.geteuid():
            velk_root.check_state_names(fd, state)
    except BlockingIOError:
        raise Refusal("%s: start the run once it has ended"
                      % velk_root.Held("the state in %s" % velk_root.escape(state), state, fd, account))
    except velk_root.UnsafeState as e:
        raise Refusal(str(e))
    finally:
        os.close(fd)  # lets the lock go


def check_account():
    """The account a start would run as, looked up without creating it: as root,
    before the service account exists, nobody, which like the account the start
    makes owns nothing on the way to the state and is in none of its groups (so
    runtime_state finds the same folder)."""
    if os.geteuid() != 0:
        return velk_root.run_account()
    for name in (velk_root.SERVICE_ACCOUNT, "nobody"):
        try:
            return pwd.getpwnam(name)
        except KeyError:
            pass
    raise Refusal("there is no account %s, nor nobody, to check the state with" % velk_root.SERVICE_ACCOUNT)


def lock_state(state, account):
    """Holds the state folder for this run: two runs on one state would take each
    other's sockets and database. The folder is made, or checked and taken over,
    as the deployment would (see velk_root.State). Refused at once while another
    holds the state (a run, a restore) or its velk_root.WRITERS folder (a script
    at work on its database), with a line that says what holds it."""
    fd = velk_root.State(account).open(state)
    try:
        if not velk_root.lock(fd):
            raise velk_root.Held("the state in %s" % velk_root.escape(state), state, fd, account)
        # Only a look: the scripts may start beside the run.
        writers = velk_root.hold_writers(state, fd, shared=False, account=account)
    except velk_root.Held as e:
        os.close(fd)
        raise Refusal("%s: start the run once it has ended" % e)
    if writers is not None:
        os.close(writers)
    return fd


def service_namespace():
    text = open(os.path.join(velk_deploy.SOURCE_DIR, "src", "soap", "velk.h")).read()
    return re.search(r"//gsoap velk service namespace:\s*(\S+)", text).group(1)


def soap_call(deployment, operation, fields=(), cert=None):
    """A ready-to-paste curl line that calls `operation` with (name, value) fields."""
    body = "".join("<velk:%s>%s</velk:%s>" % (n, v, n) for n, v in fields)
    envelope = ('<?xml version="1.0" encoding="UTF-8"?>'
                '<SOAP-ENV:Envelope xmlns:SOAP-ENV="http://schemas.xmlsoap.org/soap/envelope/" '
                'xmlns:velk="%s"><SOAP-ENV:Body><velk:%s>%s</velk:%s></SOAP-ENV:Body>'
                '</SOAP-ENV:Envelope>' % (service_namespace(), operation, body, operation))
    cmd = ["curl", "-sS", "--cacert", deployment.server_crt]
    if cert:
        cmd += ["--cert", cert]
    cmd += ["-H", "Content-Type: text/xml; charset=utf-8", "--data-binary", envelope,
            deployment.service_url()]
    return " ".join(shlex.quote(c) for c in cmd)


def example_call(deployment):
    return soap_call(deployment, "getSettings")


def save_registration(pem):
    """Shell commands that read a registerApplication answer: a sed that prints the
    application's id (its hex digits and dashes only, so nothing else of the answer
    reaches the terminal) and writes the key and certificate lines to the file
    `pem`; then, unless `pem` ends in a whole certificate (the service was down, or
    answered a fault), the file is removed and the commands fail."""
    return ("sed -n -e 's|.*<velk:applicationId>\\([0-9a-f-]*\\)</velk:applicationId>.*|application id: \\1|p' "
            "-e '/-----BEGIN/,/-----END CERTIFICATE-----/"
            "{s/.*-----BEGIN/-----BEGIN/;s/\\(-----END CERTIFICATE-----\\).*/\\1/;w %s' -e '}'; "
            "grep -q '^-----END CERTIFICATE-----$' %s || "
            "{ rm -f %s; echo 'registerApplication failed: %s not kept' >&2; exit 1; }" % (pem, pem, pem, pem))


def olmarde_line(deployment, command="list-applications"):
    """olmarde on the running state through scripts/olmarde, which runs it as the
    account that owns the database (so that the files SQLite makes beside it keep
    their owner) without giving it this terminal."""
    cmd = [os.path.join(velk_deploy.SOURCE_DIR, "scripts", "olmarde"), "--state", deployment.state]
    if os.geteuid() != 0 and deployment.bin != DEFAULT_BIN:
        cmd += ["--bin", deployment.bin]
    return " ".join(shlex.quote(c) for c in cmd + [command])


def example_suffix(state):
    """What tells one state's examples from another's, after the folder's name as
    asked for: "state" gives $VELK_STATE, $VELK_URL and app.pem; "state2" gives
    $VELK_STATE2, $VELK_URL2 and app2.pem; any other name its own ("demo": _demo),
    so that a second run's lines do not overwrite the first one's."""
    name = os.path.basename(velk_deploy.state_path(state))
    suffix = name[len("state"):] if name.startswith("state") else "_" + name
    return re.sub(r"[^A-Za-z0-9_]", "_", suffix)


def banner(deployment, moved_from, suffix=""):
    app_pem = "app%s.pem" % suffix
    lines = ["velk is running (state in %s)" % deployment.state]
    if moved_from:
        lines.append("  (the service account %s cannot reach %s, so the state is kept here)"
                     % (deployment.account.pw_name, moved_from))
    lines += [
        "  SOAP service: %s" % deployment.service_url(),
        "  WSDL:         %s?WSDL" % deployment.service_url(),
        "  Relay:        %s" % deployment.relay_url(),
        "  Log:          %s" % deployment.log_file,
        "  Runs as:      %s, %d FastCGI processes per program"
        % (deployment.account.pw_name, deployment.procs),
        "The README's examples name this state $VELK_STATE%s and its URL $VELK_URL%s; set them in your shell:"
        % (suffix, suffix),
        "  export VELK_STATE%s=%s VELK_URL%s=%s" % (suffix, shlex.quote(deployment.state), suffix,
                                                   shlex.quote(deployment.service_url())),
        "Try it (getSettings, anonymous):",
        "  " + example_call(deployment),
        "Register an application; it prints the application's id (olmarde's reissue-cert takes it) and saves "
        "its key, then its certificate, to %s, a new file:" % app_pem,
        # The file holds a private key: closed to everyone else from its creation, and
        # made new before registering (noclobber), so that pasting the line again
        # registers nothing rather than overwrite the key of the first registration.
        # A call that saved no whole certificate removes the file it made and fails,
        # so that the line can be pasted again.
        "  (umask 077; set -C; : > %s || exit; " % app_pem
        + soap_call(deployment, "registerApplication",
                    [("name", "demo"), ("displayName", "Demo"), ("version", "1"), ("capabilities", "")])
        + " | " + save_registration(app_pem) + ")",
        "Call as that application (it owns the users it creates):",
        "  " + soap_call(deployment, "createUser", [("login", "alice"), ("password", "secret")],
                         cert=app_pem),
        "Administer it (olmarde works on the database directly):",
        "  " + olmarde_line(deployment),
        "Press Ctrl-C to stop.",
    ]
    return "\n".join(lines)


def start(args):
    """The started deployment and what holds its state; raises Refusal."""
    check_bin(args.bin)
    check_ports(args.https_port, args.http_port)
    https_requested = pick_port(args.https_port, DEFAULT_HTTPS_PORT) if args.https_port else 0
    http_requested = pick_port(args.http_port, DEFAULT_HTTP_PORT) if args.http_port else 0
    account = velk_deploy.run_account()
    paths = find_state(args.state, account)
    check_state(paths, args.state, account)
    asked, state = paths
    try:
        lock = lock_state(state, account)
    except velk_root.UnsafeState as e:
        raise Refusal(str(e))
    https_port = https_requested or pick_port(0, DEFAULT_HTTPS_PORT)
    http_port = http_requested or pick_port(0, DEFAULT_HTTP_PORT)
    if https_port == http_port:
        raise Refusal("the HTTPS and the HTTP port must differ (both %d)" % https_port)
    deployment = velk_deploy.Deployment(state, args.bin, relay="fastcgi", soap=True,
                                        procs=args.procs, https_port=https_port,
                                        http_port=http_port, domain="localhost")
    try:
        deployment.start(hold=lock)
    except velk_root.UnsafeState as e:
        os.close(lock)
        raise Refusal(str(e))
    except (RuntimeError, OSError) as e:
        os.close(lock)
        # Taken between our check and lighttpd's bind.
        for port in (https_port, http_port):
            if "Address already in use" in str(e) and not velk_deploy.port_is_free(port):
                raise Refusal("port %d is already in use" % port)
        tail = "\n".join(str(e).strip().splitlines()[-15:])
        raise Refusal("lighttpd did not start:\n%s" % tail)
    moved_from = asked if state != asked else None
    return deployment, lock, moved_from


class _Name(argparse.Action):
    """--prog NAME: the name usage and errors give the command, set as soon as it is
    read (scripts/run puts it first), so that they name what the user typed."""

    def __call__(self, parser, namespace, values, option_string=None):
        parser.prog = values


def port(text):
    """A port number given as an option: 1 to 65535."""
    try:
        number = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError("%s is not a port number" % velk_root.escape(text))
    if not 1 <= number <= 65535:
        raise argparse.ArgumentTypeError("%d is not a port number (1 to 65535)" % number)
    return number


def options(argv):
    """The parsed options; exits with usage on --help (status 0) or a wrong option (2)."""
    parser = argparse.ArgumentParser(
        allow_abbrev=False,
        description="Runs velk on this machine: lighttpd on 127.0.0.1 (and ::1) serves the SOAP service over "
                    "HTTPS and the browser relay on /relay over plain HTTP until Ctrl-C (or SIGTERM, SIGHUP, "
                    "SIGQUIT), then lets it finish the requests it accepted and ends every process of the run. "
                    "Started as root, the "
                    "programs run as the service account %s. The banner says where everything is and prints "
                    "ready-to-paste examples."
                    % velk_deploy.SERVICE_ACCOUNT)
    parser.add_argument("--prog", action=_Name, help=argparse.SUPPRESS)
    parser.add_argument("--check-options", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--https-port", type=port, default=0, metavar="N",
                        help="port of the SOAP service and its WSDL (default %d, or a free one when %d is "
                             "taken; a port given here must be free)" % (DEFAULT_HTTPS_PORT, DEFAULT_HTTPS_PORT))
    parser.add_argument("--http-port", type=port, default=0, metavar="N",
                        help="port of the relay on /relay (default %d, or a free one when %d is taken; a port "
                             "given here must be free)" % (DEFAULT_HTTP_PORT, DEFAULT_HTTP_PORT))
    parser.add_argument("--state", metavar="DIR", default=DEFAULT_STATE,
                        help="folder kept between runs: CA, server certificate, database, configuration, "
                             "logs, sockets (default %(default)s; kept under /var/lib/velk-<hash> instead "
                             "when the service account cannot reach it); one run at a time per state")
    parser.add_argument("--bin", metavar="DIR",
                        help="where the built programs are: corvane, mirrane, olmarde, tressik (default %s)"
                             % DEFAULT_BIN)
    parser.add_argument("--procs", type=int, metavar="N", default=default_procs(),
                        help="FastCGI processes per program (default from cores and memory: %(default)s)")
    parser.add_argument("--no-build", action="store_true",
                        help="run the programs already in --bin, installing and building nothing (by default "
                             "scripts/run installs the missing packages and builds the programs first)")
    args = parser.parse_args(argv)
    if args.procs < 1:
        parser.error("--procs must be at least 1")
    # Only a folder given is checked before the build: the build fills the default one.
    args.bin_given, args.bin = args.bin is not None, args.bin or DEFAULT_BIN
    return args


def say(text, file=sys.stdout):
    """Prints a line, when there is still somewhere to print it (a closed
    terminal stops nothing of the stop)."""
    try:
        print(text, file=file, flush=True)
    except OSError:
        pass


def main(argv=None):
    stopping = []
    waiting = []

    # A stop signal while it serves ends the wait below at once (then the stop
    # lets lighttpd finish what it accepted); while it starts, it is noted, and
    # the start's end is not interrupted halfway (every program the start runs
    # is in a session of its own: the terminal's Ctrl-C is for this process alone).
    def stop(signum, _frame):
        stopping.append(signum)
        if waiting:
            waiting.clear()
            raise _Stopping

    for signum in STOP_SIGNALS:
        signal.signal(signum, stop)

    args = options(sys.argv[1:] if argv is None else argv)
    try:
        if args.check_options:  # scripts/run, before it installs and builds
            check_ports(args.https_port, args.http_port)
            if args.bin_given:
                check_bin(args.bin)
            account = check_account()
            check_state(find_state(args.state, account), args.state, account)
            return 0
        deployment, _lock, moved_from = start(args)
    except Refusal as e:
        say("velk: %s" % e, sys.stderr)
        return 1
    server = deployment.server
    try:
        if not stopping:  # else a stop signal came while it was starting
            say(banner(deployment, moved_from, example_suffix(args.state)))
            waiting.append(True)
            if not stopping:
                server.waiter.wait()
            waiting.clear()
    except _Stopping:
        pass
    # Every process of the run is gone before the lock is let go.
    for said in deployment.stop():
        say("velk: %s" % said)
    if stopping:
        say("velk stopped.")
        return 0
    say("lighttpd ended by itself (%s); the end of its error log:\n%s"
        % (server.ended(), deployment.error_log().rstrip("\n")), sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main())
