#!/usr/bin/python3
"""Relay throughput: cookie-branch requests per second through lighttpd with 8
FastCGI mirrane processes, beside the same lighttpd serving a static file of the
relay answer's size and a minimal FastCGI responder of our own (bench_min_fcgi)
under the same lighttpd. Prints requests per second and the ratios.

Run it after building into build/.
"""

import os
import secrets
import shutil
import sqlite3
import subprocess
import tempfile
import time
import urllib.parse
from statistics import median

from bench_common import (BIN, PROCS, arguments, memory_kb, minimal_responder, print_program_errors, rounds_option,
                          seconds_option, wal_option, wrk)
import velk_deploy  # noqa: E402

RETURN_URL = "http://app.test/back"


def main():
    args = arguments(__doc__, seconds_option(), wal_option, rounds_option())
    state = tempfile.mkdtemp(prefix="velk-bench-relay-")
    # The relay's port maps "/relay" only and serves no files: URL conditions add
    # "/min" and the static file there.
    minimal = minimal_responder(state, url_condition="^/min")
    static = '$HTTP["url"] == "/answer.bin" {\n  server.document-root = "%s/www"\n}\n' % state
    d = velk_deploy.Deployment(state, BIN, relay="fastcgi", soap=False, procs=PROCS,
                               extra_conf=minimal + static)
    try:
        d.start()
        sid = secrets.token_hex(16)
        db = sqlite3.connect(d.database)
        if args.wal:
            db.execute("PRAGMA journal_mode=WAL")
        db.execute("INSERT INTO users_sessions VALUES (?, 'u1', ?, 3600)", (sid, int(time.time())))
        db.commit()
        db.close()

        base = "http://127.0.0.1:%d" % d.http_port
        relay = base + "/relay?" + urllib.parse.urlencode({"url": RETURN_URL})
        cookie = "Cookie: sid=" + sid
        probe = subprocess.run(["curl", "-s", "-D", "-", "-o", "/dev/null", "-H", cookie, relay],
                               check=True, stdout=subprocess.PIPE, text=True).stdout
        if "velksid=http" not in probe:
            raise SystemExit("the relay did not answer with a domain session id:\n" + probe)
        answer_size = len(probe.encode())
        os.makedirs(os.path.join(state, "www"), mode=0o755, exist_ok=True)
        with open(os.path.join(state, "www", "answer.bin"), "wb") as f:
            f.write(b"x" * answer_size)

        print("wrk -t4 -c32 -d%ds, lighttpd with %d FastCGI processes per responder, journal mode %s"
              % (args.seconds, PROCS, "WAL" if args.wal else "as the schema leaves it"))
        static_name = "static file (%d bytes)" % answer_size
        rps, bad = wrk(base + "/answer.bin", args.seconds)
        print("%-30s %10.0f req/s %s" % (static_name, rps, " ".join(bad)))
        static_rps = rps
        # The two FastCGI figures alternate, round by round, so that a change in the
        # machine's load falls on both; the median round's ratio is the result.
        ratios, relay_rps = [], []
        for round_no in range(1, args.rounds + 1):
            minimal_rps, bad_min = wrk(base + "/min", args.seconds)
            mirrane_rps, bad_relay = wrk(relay, args.seconds, (cookie,))
            ratios.append(mirrane_rps / minimal_rps)
            relay_rps.append(mirrane_rps)
            print("round %d: minimal FastCGI %8.0f req/s, mirrane cookie branch %8.0f req/s, "
                  "ratio %.2f %s" % (round_no, minimal_rps, mirrane_rps, ratios[-1],
                                     " ".join(bad_min + bad_relay)))
        print("mirrane / minimal FastCGI      %10.2f (median of %d rounds)" % (median(ratios), args.rounds))
        print("mirrane / static file          %10.2f" % (median(relay_rps) / static_rps))
        print("mirrane resident sizes (kB)    %s" % memory_kb("mirrane", state, "VmRSS"))
        print("mirrane peak resident (kB)     %s" % memory_kb("mirrane", state, "VmHWM"))
        print_program_errors(d)
    finally:
        d.stop()
        shutil.rmtree(state, ignore_errors=True)


if __name__ == "__main__":
    main()
