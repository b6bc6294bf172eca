#!/usr/bin/python3
"""Soak: mixed SOAP calls and relay requests through lighttpd with 8 FastCGI
processes of corvane and of mirrane, for minutes. Counts failed requests, samples
every process's resident memory over time, and prints requests per second and
p50/p99 latency per kind of request.

Run it after building into build/. A failed request is a connection error or a
status the request should not get.
"""

import os
import random
import tempfile
import threading
import time
import urllib.parse

from bench_common import PROCS, SOURCE_DIR, arguments, positive, seconds_option

os.environ.setdefault("VELK_SOURCE_DIR", SOURCE_DIR)
import velk_env  # noqa: E402
from velk_load import SoapCaller, RelayCaller, program_pids, memory_kb  # noqa: E402

RETURN_URL = "https://app.test/back"


class Stats:
    def __init__(self):
        self.lock = threading.Lock()
        self.latency = {}
        self.failed = {}

    def add(self, kind, seconds, ok):
        with self.lock:
            self.latency.setdefault(kind, []).append(seconds)
            if not ok:
                self.failed[kind] = self.failed.get(kind, 0) + 1


def worker(n, app, relay, stats, stop):
    rng = random.Random(n)
    mine = []  # (login, user id, relay token)
    i = 0
    while not stop.is_set():
        i += 1
        roll = rng.random()
        start = time.monotonic()
        if roll < 0.10 or not mine:
            login = "soak-%d-%d" % (n, i)
            status, a = app.call("createUser", [("login", login), ("password", "pw")])
            ok = status == 200
            if ok:
                status, b = app.call("authenticate", [("login", login), ("password", "pw"),
                                                      ("baseUrl", RETURN_URL)])
                ok = status == 200
                if ok:
                    mine.append((login, a["userId"], b["relayToken"]))
            kind = "createUser+authenticate"
        elif roll < 0.40:
            status, _ = app.call("verifySession", [("sessionId", rng.choice(mine)[2])])
            ok, kind = status == 200, "verifySession"
        elif roll < 0.50:
            status, a = app.call("getUserId", [("login", rng.choice(mine)[0])])
            ok, kind = status == 200, "getUserId"
        elif roll < 0.55:
            status, a = app.call("getSettings")
            ok, kind = status == 200, "getSettings"
        elif roll < 0.90:
            target = "/relay?url=" + urllib.parse.quote(RETURN_URL, safe="")
            status, headers = relay.get(target, cookie="sid=" + rng.choice(mine)[2])
            ok = status == 302 and "velksid=https%3A%2F%2Fapp.test%3A443%2F" in headers.get("location", "")
            kind = "relay cookie"
        else:
            token = rng.choice(mine)[2]
            status, headers = relay.get("/relay?token=%s&url=%s" % (token, urllib.parse.quote(RETURN_URL,
                                                                                             safe="")))
            ok, kind = status == 302 and "set-cookie" in headers, "relay token"
        stats.add(kind, time.monotonic() - start, ok)
    app.close()
    relay.close()


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(p / 100.0 * len(values)))]


def threads_option(parser):
    parser.add_argument("threads", nargs="?", type=positive, default=16,
                        help="client threads (default %(default)s)")


def main():
    args = arguments(__doc__, seconds_option(180), threads_option)
    state = tempfile.mkdtemp(prefix="velk-soak-")
    dep = velk_env.Deployment(state, velk_env.BIN, relay="fastcgi", soap=True, procs=PROCS,
                              domain="relay.test")
    try:
        dep.start()
        ws = velk_env.Workspace()
        try:
            anonymous = SoapCaller(dep)
            _, cert = anonymous.register(ws, "soak")
            anonymous.close()
            stats, stop = Stats(), threading.Event()
            threads = [threading.Thread(target=worker, args=(n, SoapCaller(dep, cert), RelayCaller(dep), stats,
                                                             stop)) for n in range(args.threads)]
            samples = []  # (seconds, {pid: kB})
            started = time.monotonic()
            for t in threads:
                t.start()
            while time.monotonic() - started < args.seconds:
                pids = program_pids("corvane", dep.state) + program_pids("mirrane", dep.state)
                samples.append((time.monotonic() - started, {p: memory_kb(p) for p in pids}))
                time.sleep(5)
            stop.set()
            for t in threads:
                t.join()
            elapsed = time.monotonic() - started
            report(stats, samples, elapsed, dep, args.threads)
        finally:
            ws.remove()
    finally:
        dep.remove()


def report(stats, samples, elapsed, dep, threads):
    total = sum(len(v) for v in stats.latency.values())
    failed = sum(stats.failed.values())
    print("soak: %d s, %d client threads, %d FastCGI processes each of corvane and mirrane"
          % (elapsed, threads, PROCS))
    print("%-26s %9s %8s %9s %9s %7s" % ("request", "count", "req/s", "p50 ms", "p99 ms", "failed"))
    for kind, values in sorted(stats.latency.items()):
        print("%-26s %9d %8.1f %9.2f %9.2f %7d" % (kind, len(values), len(values) / elapsed,
                                                   1000 * percentile(values, 50), 1000 * percentile(values, 99),
                                                   stats.failed.get(kind, 0)))
    all_values = [v for values in stats.latency.values() for v in values]
    print("%-26s %9d %8.1f %9.2f %9.2f %7d" % ("all", total, total / elapsed, 1000 * percentile(all_values, 50),
                                               1000 * percentile(all_values, 99), failed))
    # Memory: each process's resident size at the first sample after warm-up and at the end.
    names = {p: "corvane" for p in program_pids("corvane", dep.state)}
    names.update({p: "mirrane" for p in program_pids("mirrane", dep.state)})
    warm = next((s for s in samples if s[0] >= min(30, elapsed / 4)), samples[0])
    last = samples[-1]
    print("resident memory (kB) at %.0f s -> %.0f s:" % (warm[0], last[0]))
    for pid in sorted(last[1], key=lambda p: (names.get(p, "?"), p)):
        series = [s[1].get(pid) for s in samples if s[1].get(pid)]
        print("  %-8s %7d: %6s -> %6s (min %d, max %d)" % (names.get(pid, "gone"), pid, warm[1].get(pid, "-"),
                                                           last[1][pid], min(series), max(series)))
    respawned = set(last[1]) - set(samples[0][1])
    print("processes started during the run: %d" % len(respawned))


if __name__ == "__main__":
    main()
