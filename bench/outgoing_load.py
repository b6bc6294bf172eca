#!/usr/bin/python3
"""A load of short outgoing connections, to run beside the tests.

Worker processes, each with THREADS threads, connect to a local listener and
close again in a loop, the client first (each local port then lingers in
TIME_WAIT, as on a machine whose clients make many short calls), or after HOLD
seconds, so that the kernel hands out ports of its ephemeral range all the time
(and with HOLD, many of them stay taken at once); BINDERS threads
bind port 0 and let go of it, as programs choosing a port that way do. Runs for
SECONDS (0: until SIGINT or SIGTERM) and prints connections per second and the
failures (a refused or unavailable local port counts as one).

--probe ROUNDS measures what such a load does to a port chosen for a server that
starts later: each round chooses a port the old way (bind port 0, close) and
one with velk_ports.free_port(), waits DELAY seconds while the load runs, and
then binds each as lighttpd does; it prints how many of each were taken.

Usage: bench/outgoing_load.py [--procs N] [--threads N] [--binders N] [--hold S] [--seconds N]
                              [--probe ROUNDS] [--delay S]
"""

import argparse
import collections
import multiprocessing
import os
import resource
import signal
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "deploy"))
import velk_ports  # noqa: E402


def accept_forever(listener):
    while True:
        try:
            conn, _ = listener.accept()
        except OSError:
            return
        conn.close()


def connect_forever(port, hold, stop, counts, index):
    """Connects and closes; with `hold`, each connection (and so its local
    port) stays open that many seconds first."""
    held = collections.deque()
    while not stop.is_set():
        try:
            held.append((time.monotonic() + hold, socket.create_connection(("127.0.0.1", port), timeout=5)))
            counts[index] += 1
        except OSError:
            counts[index + 1] += 1
        while held and held[0][0] <= time.monotonic():
            held.popleft()[1].close()
    for _, s in held:
        s.close()


def bind_forever(stop, counts, index):
    while not stop.is_set():
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
        counts[index] += 1


def worker(port, threads, binders, hold, counts, stop):
    """One process of the load (threads of one process share its interpreter lock).
    It ends when `stop` is set; signals are the main process's to handle."""
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    local = threading.Event()
    threading.Thread(target=lambda: (stop.wait(), local.set()), daemon=True).start()
    totals = [0, 0, 0]
    pool = [threading.Thread(target=connect_forever, args=(port, hold, local, totals, 0)) for _ in range(threads)]
    pool += [threading.Thread(target=bind_forever, args=(local, totals, 2)) for _ in range(binders)]
    for t in pool:
        t.start()
    for t in pool:
        t.join()
    with counts.get_lock():
        for i, n in enumerate(totals):
            counts[i] += n


def taken(port):
    """True when lighttpd could not bind `port` now."""
    return not velk_ports.port_is_free(port)


def probe(rounds, delay):
    old = new = 0
    for _ in range(rounds):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            old_port = s.getsockname()[1]
        new_port = velk_ports.free_port()
        time.sleep(delay)
        old += taken(old_port)
        new += taken(new_port)
    return old, new


def main():
    parser = argparse.ArgumentParser(description="Short outgoing connections in a loop, beside the tests.")
    parser.add_argument("--procs", type=int, default=4, help="worker processes (default %(default)s)")
    parser.add_argument("--threads", type=int, default=16,
                        help="connecting threads per process (default %(default)s)")
    parser.add_argument("--binders", type=int, default=1,
                        help="threads per process binding port 0 (default %(default)s)")
    parser.add_argument("--hold", type=float, default=0,
                        help="seconds each connection stays open (default %(default)s: closed at once, "
                        "by the client first)")
    parser.add_argument("--seconds", type=float, default=0, help="0: until SIGINT/SIGTERM (default)")
    parser.add_argument("--probe", type=int, default=0, metavar="ROUNDS",
                        help="measure ports taken under the load (default: no)")
    parser.add_argument("--delay", type=float, default=0.5,
                        help="seconds between choosing a port and binding it, with --probe (default %(default)s)")
    args = parser.parse_args()

    # Held connections take a descriptor each, on both sides.
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))  # listening at once: nothing can take it
    listener.listen(4096)
    port = listener.getsockname()[1]
    for _ in range(2):
        threading.Thread(target=accept_forever, args=(listener,), daemon=True).start()

    stop = multiprocessing.Event()
    counts = multiprocessing.Array("q", 3)  # connections, failed connections, port-0 binds
    # The handlers only note the signal: setting the event from inside one could
    # wait forever on the lock that the interrupted main loop holds.
    signalled = []
    signal.signal(signal.SIGTERM, lambda *_: signalled.append(1))
    signal.signal(signal.SIGINT, lambda *_: signalled.append(1))
    procs = [multiprocessing.Process(target=worker, args=(port, args.threads, args.binders, args.hold, counts, stop))
             for _ in range(args.procs)]
    for p in procs:
        p.start()
    start = time.monotonic()
    print("outgoing load: %d processes x %d threads connecting to 127.0.0.1:%d, %d binding port 0 each"
          % (args.procs, args.threads, port, args.binders), flush=True)
    if args.probe:
        time.sleep(args.hold)  # until the held connections are at their steady number
        old, new = probe(args.probe, args.delay)
        print("ports taken within %.2f s of being chosen: bind to port 0 %d of %d, free_port() %d of %d"
              % (args.delay, old, args.probe, new, args.probe), flush=True)
        stop.set()
    while not stop.is_set():
        if signalled or (args.seconds and time.monotonic() - start >= args.seconds):
            stop.set()
        time.sleep(0.2)
    for p in procs:
        p.join()
    elapsed = time.monotonic() - start
    print("%.0f connections/s (%d failed), %.0f port-0 binds/s over %.0f s"
          % (counts[0] / elapsed, counts[1], counts[2] / elapsed, elapsed), flush=True)
    listener.close()


if __name__ == "__main__":
    main()
