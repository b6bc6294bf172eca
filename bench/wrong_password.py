#!/usr/bin/python3
"""Wrong passwords against the run command: CALLERS authenticate calls with a
wrong password at once (each is answered only after the service's pause), then,
while they wait, one anonymous getSettings. Prints how long the getSettings and
the wrong-password calls took.

Run it as root (like the run command) after building into build/.
"""

import threading
import time

from bench_common import positive
from run_command import RunCommand, arguments


def main():
    args = arguments(__doc__,
                     lambda parser: parser.add_argument("--callers", type=positive, default=10, metavar="N",
                                                        help="wrong-password calls at once (default %(default)s)"))
    run = RunCommand(args)
    try:
        print("run command of %s, programs from %s" % (args.source, args.bin))
        for line in run.banner:
            if "FastCGI processes" in line:
                print(line.strip())
        run.application_with_user("bench-user", "right")
        for attempt in range(2):
            wrong = []

            def guess():
                seconds, _, answer = run.call("authenticate", [("login", "bench-user"), ("password", "wrong")])
                wrong.append((seconds, answer.fault and answer.code))

            threads = [threading.Thread(target=guess) for _ in range(args.callers)]
            for t in threads:
                t.start()
            time.sleep(0.3)  # the guesses reach the service first
            seconds, status, _ = run.call("getSettings")
            for t in threads:
                t.join()
            print("round %d: anonymous getSettings behind %d wrong passwords: %.2f s (status %d); "
                  "wrong-password calls took %.2f-%.2f s (%s)"
                  % (attempt + 1, args.callers, seconds, status, min(w[0] for w in wrong),
                     max(w[0] for w in wrong), ", ".join(sorted(set(str(w[1]) for w in wrong)))))
    finally:
        run.stop()


if __name__ == "__main__":
    main()
