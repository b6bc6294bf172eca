"""What the benchmarks share: paths, the command line (every benchmark's --help
shows its documentation and options, and runs nothing), wrk runs, the minimal
FastCGI responder that sets the ceiling, and the memory of the processes under
test. A module of the benchmarks, not one itself."""

import argparse
import os
import subprocess
import sys

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BIN = os.environ.get("VELK_BIN", os.path.join(SOURCE_DIR, "build", "bin"))
sys.path.insert(0, os.path.join(SOURCE_DIR, "deploy"))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "e2e"))

PROCS = 8


def positive(text):
    """A command-line count: an integer of at least 1."""
    try:
        value = int(text)
    except ValueError:
        value = 0
    if value < 1:
        raise argparse.ArgumentTypeError("%r is not a whole number of at least 1" % text)
    return value


def arguments(doc, *options, programs=True):
    """The benchmark's command line, parsed. --help prints `doc` (its docstring)
    and its options, and exits 0 before anything runs; a wrong option is refused
    as early (exit status 2). Each of `options` is a function that adds options
    to the parser: the ones below, or a benchmark's own. With `programs`, a
    folder of built programs it names (--bin, --before, --after; else BIN) that
    holds no corvane ends it too (exit status 1): before a build, a benchmark
    would fail far from the cause (a program lighttpd cannot start, a call
    never answered)."""
    parser = argparse.ArgumentParser(description=doc, formatter_class=argparse.RawDescriptionHelpFormatter)
    for add in options:
        add(parser)
    args = parser.parse_args()
    folders = [getattr(args, n) for n in ("bin", "before", "after") if getattr(args, n, None)] or [BIN]
    for folder in folders if programs else ():
        if not os.path.isfile(os.path.join(folder, "corvane")):
            parser.exit(1, "%s: no built programs in %s: build them first (scripts/run builds them into %s)\n"
                        % (parser.prog, folder, os.path.join(SOURCE_DIR, "build", "bin")))
    return args


def seconds_option(default=10):
    def add(parser):
        parser.add_argument("seconds", nargs="?", type=positive, default=default,
                            help="seconds each load runs (default %(default)s)")
    return add


def rounds_option(what="rounds of side-by-side runs"):
    def add(parser):
        parser.add_argument("--rounds", type=positive, default=3, metavar="N", help="%s (default %%(default)s)" % what)
    return add


def wal_option(parser):
    parser.add_argument("--wal", action="store_true",
                        help="switch the benchmark's database to write-ahead logging first, to show what the "
                             "journal mode costs under 8 concurrent writers")


def wrk(url, seconds, headers=(), script=None):
    """Requests per second of `url` under wrk -t4 -c32 for `seconds`, and wrk's lines about failures."""
    cmd = ["wrk", "-t4", "-c32", "-d%ds" % seconds]
    for h in headers:
        cmd += ["-H", h]
    if script:
        cmd += ["-s", script]
    out = subprocess.run(cmd + [url], check=True, stdout=subprocess.PIPE, text=True).stdout
    rps = float(next(l for l in out.splitlines() if l.startswith("Requests/sec:")).split()[1])
    bad = [l.strip() for l in out.splitlines() if "Non-2xx or 3xx" in l or "Socket errors" in l]
    return rps, bad


def minimal_responder(state, url_condition=None):
    """lighttpd configuration serving bench_min_fcgi on "/min" with as many processes,
    started at once, as the programs under test get. `url_condition` keeps it apart
    from a program that answers on "/"."""
    conf = """fastcgi.server += (
  "/min" => ((
    "socket"      => "%s/run/min.sock",
    "bin-path"    => "%s/bench_min_fcgi",
    "max-procs"   => %d,
    "min-procs"   => %d,
    "check-local" => "disable"
  ))
)
""" % (state, BIN, PROCS, PROCS)
    if url_condition:
        conf = '$HTTP["url"] =~ "%s" {\n%s}\n' % (url_condition, conf.replace("fastcgi.server +=", "fastcgi.server ="))
    return conf


def memory_kb(name, state, field):
    """`field` of /proc/<pid>/status (VmRSS, VmHWM) for every `name` process serving `state`."""
    sizes = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                args = f.read().split(b"\0")
            if not args[0].endswith(b"/" + name.encode()) or state.encode() not in b" ".join(args):
                continue
            with open("/proc/%s/status" % pid) as f:
                sizes += [int(l.split()[1]) for l in f if l.startswith(field + ":")]
        except OSError:
            pass
    return sorted(sizes)


def print_program_errors(deployment):
    with open(deployment.breakage_log) as f:
        errors = f.read()
    if errors:
        print("standard error of the programs:\n" + errors[-2000:])


if __name__ == "__main__":
    arguments(__doc__, programs=False)
    raise SystemExit("bench/bench_common.py is not a benchmark: run one of the others (each has --help)")
