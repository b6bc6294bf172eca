#!/usr/bin/python3
"""What syncing the database costs: authenticate (sha1) and createUser calls per
second and their 95th-percentile latency over HTTPS through lighttpd with 8
FastCGI corvane processes, at 64 clients and at one, for two builds side by side
in one run (say, one from before a change to the database's durability and one
from after it). Each build gets its own deployment, its state on the same disk;
the loads alternate between the two, each round in the other order, so that a
machine that slows down in between weighs on both alike.

A last load of createUser at 64 clients runs beside a reader that holds one
snapshot of the database open (as a long backup does), which keeps the log
from starting over. The "log" columns give the largest size of the write-ahead
log's file seen during the load (sampled every 0.1 s); below each load where it
went past the size the service cuts it back to (journal_size_limit), the peak
of every round and the longest time it stayed past that size; below the
reader's load, how fast the log's file grew while the reader held it, and its
size when the load ended, two seconds after the reader went.

Run it after building each build; the same folder as both builds measures one
build twice.

The callers are Python processes (8 threads each, one keep-alive connection per
thread), the same for both builds: the figures are for comparison, not a ceiling.
"""

import multiprocessing
import os
import queue
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

from bench_common import PROCS, SOURCE_DIR, arguments, rounds_option, seconds_option
import velk_deploy  # noqa: E402
import velk_load  # noqa: E402

THREADS_PER_PROCESS = 8
PASSWORD = "bench-password"


def log_file_limit_mb():
    """The size, in MB, that the service cuts the log's file back to once the log
    starts over (LOG_FILE_LIMIT of src/base/database.h: a header, then one frame
    of a 24-byte header and a 4 kB page for each of LOG_BOUND_PAGES)."""
    with open(os.path.join(SOURCE_DIR, "src", "base", "database.h")) as f:
        pages = int(re.search(r"LOG_BOUND_PAGES = (\d+);", f.read()).group(1))
    return (32 + pages * (4096 + 24)) / 1e6


LIMIT_MB = log_file_limit_mb()


class Target:
    """What a caller process needs to reach one deployment (picklable)."""

    def __init__(self, deployment, cert):
        self.https_port = deployment.https_port
        self.server_crt = deployment.server_crt
        self.cert = cert


def _caller(target, operation, tag, threads, seconds, out):
    """One process of `threads` callers of `operation` for `seconds`; puts
    (calls, failures, latencies in ms) on `out`."""
    soap = velk_load.SoapCaller(target, cert=target.cert if operation == "createUser" else None)
    latencies, failures = [], []
    stop_at = time.monotonic() + seconds

    def run(thread):
        n = 0
        while time.monotonic() < stop_at:
            n += 1
            if operation == "createUser":
                fields = [("login", "u-%s-%d-%d" % (tag, thread, n)), ("password", PASSWORD)]
            else:
                fields = [("login", "bench-user"), ("password", PASSWORD)]
            start = time.perf_counter()
            status, answer = soap.call(operation, fields)
            took = (time.perf_counter() - start) * 1000
            if status == 200 and answer is not None and not answer.fault:
                latencies.append(took)
            else:
                failures.append(status)
        soap.close()

    workers = [threading.Thread(target=run, args=(i,)) for i in range(threads)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    out.put((len(latencies), len(failures), latencies))


def hold_snapshot(deployment, start, seconds):
    """A thread that, `start` s from now, reads the database in one transaction held
    open for `seconds` s, as the service account (as a long backup would)."""
    program = ("import sqlite3, sys, time\n"
               "db = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
               "time.sleep(%f)\n"
               "db.execute('BEGIN')\n"
               "db.execute('SELECT count(*) FROM users').fetchall()\n"
               "time.sleep(%f)\n"
               "db.execute('COMMIT')\n" % (start, seconds))
    command = ["python3", "-c", program, deployment.database]
    if os.geteuid() == 0:
        command = ["runuser", "-u", deployment.account.pw_name, "--"] + command
    thread = threading.Thread(target=subprocess.run, args=(command,), kwargs={"check": True})
    thread.start()
    return thread


def load(target, operation, clients, seconds, tag, log_file):
    """(calls per second, 95th-percentile latency in ms, failures, largest size of
    `log_file` in MB, its sizes in MB seen every 0.1 s as (seconds since the start,
    size), the last once the callers are done) of `clients` callers."""
    processes = max(1, clients // THREADS_PER_PROCESS)
    out = multiprocessing.Queue()
    workers = [multiprocessing.Process(target=_caller, args=(target, operation, "%s-%d" % (tag, p),
                                                              clients // processes, seconds, out))
               for p in range(processes)]
    for w in workers:
        w.start()
    results = []
    sizes = []
    started = time.monotonic()

    def look():
        try:
            sizes.append((time.monotonic() - started, os.stat(log_file).st_size / 1e6))
        except OSError:
            pass

    while len(results) < len(workers):
        look()
        try:
            results.append(out.get(timeout=0.1))
        except queue.Empty:
            pass
    for w in workers:
        w.join()
    look()
    latencies = sorted(l for r in results for l in r[2])
    calls = sum(r[0] for r in results)
    p95 = latencies[int(len(latencies) * 0.95)] if latencies else float("nan")
    return calls / seconds, p95, sum(r[1] for r in results), max([0] + [s for _, s in sizes]), sizes


def longest_past(sizes, limit):
    """The longest time, in seconds, that the sampled `sizes` stayed above `limit`
    (from the first sample past it to the first one back under it)."""
    longest, since = 0.0, None
    for t, size in sizes:
        if size > limit and since is None:
            since = t
        elif size <= limit and since is not None:
            longest, since = max(longest, t - since), None
    if since is not None:
        longest = max(longest, sizes[-1][0] - since)
    return longest


def growth(sizes, since, until):
    """MB per second the log's file grew between `since` and `until` s into a load,
    counted from its first growth there: before that the log may still be filling a
    file that an earlier load made larger."""
    seen = [(t, s) for t, s in sizes if since <= t <= until]
    first = next((i for i in range(1, len(seen)) if seen[i][1] > seen[0][1]), None)
    if first is None:
        return 0.0
    (t0, s0), (t1, s1) = seen[first - 1], seen[-1]
    return (s1 - s0) / (t1 - t0) if t1 > t0 else 0.0


def deploy(bin_dir, name):
    state = tempfile.mkdtemp(prefix="velk-bench-durability-%s-" % name)
    d = velk_deploy.Deployment(state, bin_dir, relay=None, soap=True, procs=PROCS)
    d.start()
    soap = velk_load.SoapCaller(d)
    status, app = soap.call("registerApplication", [("name", "bench"), ("displayName", "bench"),
                                                    ("version", "1"), ("capabilities", "")])
    assert status == 200 and app is not None and not app.fault, (status, app and app.body)
    key, cert = velk_load.soap_client.split_certificate(app["certificate"])
    files = []
    for file_name, text in (("app.crt", cert), ("app.key", key)):
        path = os.path.join(state, file_name)
        with open(path, "w") as f:
            f.write(text)
        files.append(path)
    target = Target(d, tuple(files))
    owner = velk_load.SoapCaller(target, cert=target.cert)
    status, answer = owner.call("createUser", [("login", "bench-user"), ("password", PASSWORD)])
    assert status == 200 and answer is not None and not answer.fault, (status, answer and answer.body)
    with open(d.database, "rb") as f:  # read from the header: opening it here would make files of root's
        journal = "wal" if f.read(20)[18] == 2 else "rollback"
    return d, target, journal


def builds_option(parser):
    for name in ("before", "after"):
        parser.add_argument("--" + name, required=True, metavar="BIN_DIR",
                            help="the folder of the programs of the build %s the change" % name)


def main():
    args = arguments(__doc__, seconds_option(), builds_option, rounds_option())
    bins = {name: os.path.abspath(getattr(args, name)) for name in ("before", "after")}
    seconds, rounds = args.seconds, args.rounds
    deployments = {}
    try:
        for name, bin_dir in bins.items():
            deployments[name] = deploy(bin_dir, name)
        print("%d s per load and build, %d rounds, lighttpd with %d FastCGI corvane processes, "
              "state on %s" % (seconds, rounds, PROCS, os.path.dirname(deployments["before"][0].state)))
        for name, bin_dir in bins.items():
            print("%-6s %s (journal mode %s)" % (name, bin_dir, deployments[name][2]))
        print("%-32s %9s %9s %9s %9s %9s %8s %8s %9s" % ("load", "before/s", "after/s", "after/bef", "p95 bef",
                                                         "p95 aft", "log bef", "log aft", "failures"))
        # The last load has a reader hold one snapshot for all but two seconds at
        # each end: the log cannot start over meanwhile (it comes last because the
        # log's file keeps the size it grew to).
        for operation, clients, reader in [("authenticate", 64, False), ("authenticate", 1, False),
                                           ("createUser", 64, False), ("createUser", 1, False),
                                           ("createUser", 64, True)]:
            totals = {name: [0.0, [], 0, 0.0, 0.0, 0.0] for name in bins}
            peaks = {name: [] for name in bins}  # (largest size, longest time past the limit) per round
            for r in range(rounds):
                order = list(bins) if r % 2 == 0 else list(reversed(list(bins)))
                for name in order:
                    d, target, _ = deployments[name]
                    held = hold_snapshot(d, 2, max(seconds - 4, 1)) if reader else None
                    rate, p95, failed, log_mb, sizes = load(target, operation, clients, seconds,
                                                     "%s-%d-%d-%d" % (name, clients, reader, r), d.database + "-wal")
                    if held:
                        held.join()
                    totals[name][0] += rate / rounds
                    peaks[name].append((log_mb, longest_past(sizes, LIMIT_MB)))
                    totals[name][1].append(p95)
                    totals[name][2] += failed
                    totals[name][3] = max(totals[name][3], log_mb)
                    if reader:
                        totals[name][4] = max(totals[name][4], growth(sizes, 2, seconds - 2))
                        totals[name][5] = max(totals[name][5], sizes[-1][1] if sizes else 0.0)
            before, after = totals["before"], totals["after"]
            print("%-32s %9.0f %9.0f %9.2f %7.1fms %7.1fms %6.0fMB %6.0fMB %5d/%d" % (
                "%s, %d client%s%s" % (operation, clients, "s" if clients > 1 else "", ", reader" if reader else ""),
                before[0], after[0], after[0] / before[0], sorted(before[1])[len(before[1]) // 2],
                sorted(after[1])[len(after[1]) // 2], before[3], after[3], before[2], after[2]))
            if any(size > LIMIT_MB for name in bins for size, _ in peaks[name]):
                for name in bins:
                    print("  log past %.1f MB, %-6s peak per round %s MB, longest %.1f s" % (
                        LIMIT_MB, name, " ".join("%.0f" % size for size, _ in peaks[name]),
                        max(t for _, t in peaks[name])))
            if reader:
                print("%-32s %18s %6.0fMB/s %6.0fMB/s" % ("  log growth, reader held", "", before[4], after[4]))
                print("%-32s %18s %7.0fMB %7.0fMB" % ("  log at the end, reader gone", "", before[5], after[5]))
            sys.stdout.flush()
        print("(calls per second: mean of the rounds; p95: median of the rounds; log: the largest\n"
              " size of the write-ahead log's file seen in the rounds, sampled every 0.1 s; log past:\n"
              " the largest size in each round and the longest time the file stayed past the size\n"
              " it is cut back to; log growth: its file's, while the reader\n"
              " held its snapshot, the largest of the rounds (a round may not outgrow the file an\n"
              " earlier one left); log at the end: the largest of the rounds' file sizes at the end\n"
              " of the load, two seconds after the reader went)")
    finally:
        for d, _, _ in deployments.values():
            d.stop()
            shutil.rmtree(d.state, ignore_errors=True)


if __name__ == "__main__":
    main()
