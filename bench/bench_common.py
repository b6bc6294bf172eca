"""What the lighttpd benchmarks share: paths, the command line ([seconds] [--wal] [--rounds=N]),
wrk runs, the minimal FastCGI responder that sets the ceiling, and the memory
of the processes under test."""

import os
import subprocess
import sys

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BIN = os.environ.get("VELK_BIN", os.path.join(SOURCE_DIR, "build", "bin"))
sys.path.insert(0, os.path.join(SOURCE_DIR, "deploy"))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "e2e"))

PROCS = 8
ARGS = [a for a in sys.argv[1:] if not a.startswith("--")]
SECONDS = int(ARGS[0]) if ARGS else 10
WAL = "--wal" in sys.argv[1:]
# Rounds of side-by-side runs where a benchmark alternates two responders (--rounds=N).
ROUNDS = next((int(a.split("=", 1)[1]) for a in sys.argv[1:] if a.startswith("--rounds=")), 3)


def wrk(url, headers=(), script=None):
    """Requests per second of `url` under wrk -t4 -c32, and wrk's lines about failures."""
    cmd = ["wrk", "-t4", "-c32", "-d%ds" % SECONDS]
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
