#!/usr/bin/python3
"""Slow clients against the run command: opens CLIENTS connections to the plain
HTTP port, each holding a request that never ends (a header line now and then
keeps it from looking idle), then times a normal relay request on the same port
and an anonymous getSettings over HTTPS while they hang on. Prints how long each
took (or that it got no answer within the bound) and how many of the slow
connections the server still holds.

Run it as root (like the run command) after building into build/.
"""

import http.client
import resource
import socket
import threading
import time

from bench_common import positive
from run_command import RunCommand, arguments

BOUND = 75  # seconds a measured request may take before it counts as no answer


def slow_connection(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.setblocking(False)
    try:
        s.send(b"GET /relay?url=http%3A%2F%2Fapp.test%2F HTTP/1.1\r\nHost: localhost\r\n")
    except OSError:
        pass
    return s


def still_open(s):
    try:
        return s.recv(1, socket.MSG_PEEK) != b""
    except BlockingIOError:
        return True
    except OSError:
        return False


def timed(what, fn):
    start = time.monotonic()
    try:
        status = fn()
        return "%-34s %6.2f s  (status %s)" % (what, time.monotonic() - start, status)
    except Exception as e:  # a time-out or a refused connection is the figure here
        return "%-34s no answer after %.1f s (%s)" % (what, time.monotonic() - start, type(e).__name__)


def main():
    args = arguments(__doc__,
                     lambda parser: parser.add_argument("--clients", type=positive, default=1100, metavar="N",
                                                        help="slow connections (default %(default)s)"))

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(soft, args.clients + 256)), hard))
    run = RunCommand(args)
    slow, stop = [], threading.Event()
    try:
        print("run command of %s, programs from %s" % (args.source, args.bin))
        for line in run.banner:
            if "FastCGI processes" in line:
                print(line.strip())

        def relay():
            conn = http.client.HTTPConnection("127.0.0.1", run.http_port, timeout=BOUND)
            try:
                conn.request("GET", "/relay?url=http%3A%2F%2Fapp.test%2F", headers={"Host": "localhost"})
                return conn.getresponse().status
            finally:
                conn.close()

        def settings():
            return run.call("getSettings", timeout=BOUND)[1]

        print(timed("relay request, no slow clients", relay))
        print(timed("HTTPS getSettings, no slow clients", settings))
        start = time.monotonic()
        failed = 0
        for _ in range(args.clients):
            try:
                slow.append(slow_connection(run.http_port))
            except OSError:
                failed += 1
        print("%d slow connections opened on the HTTP port in %.1f s (%d failed to connect)"
              % (len(slow), time.monotonic() - start, failed))

        def trickle():
            while not stop.wait(5):
                for s in slow:
                    try:
                        s.send(b"X-Slow: 1\r\n")
                    except OSError:
                        pass

        threading.Thread(target=trickle, daemon=True).start()
        time.sleep(1)
        print(timed("relay request, with slow clients", relay))
        print(timed("HTTPS getSettings, with slow clients", settings))
        print("slow connections the server still holds: %d of %d" % (sum(map(still_open, slow)), len(slow)))
    finally:
        stop.set()
        for s in slow:
            s.close()
        run.stop()


if __name__ == "__main__":
    main()
