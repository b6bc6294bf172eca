"""Ports chosen for servers started later: outside the kernel's ephemeral range,
never the same for two processes (of any account) at once, and still open to the
server they were chosen for."""

import os
import socket
import subprocess
import unittest

import velk_env
import velk_ports

# Chooses ports, prints them, and holds them until its standard input closes.
CHOOSER = """
import sys
%s
print(" ".join(str(free_port()) for _ in range(int(sys.argv[1]))), flush=True)
sys.stdin.read()
"""


def bind_plain(port):
    """True when a bind without SO_REUSEADDR (what any other chooser tries) succeeds."""
    with socket.socket() as s:
        try:
            s.bind(("127.0.0.1", port))
            return True
        except OSError:
            return False


class PortChoice(unittest.TestCase):
    def test_parallel_choosers_of_two_accounts_never_share_a_port(self):
        with open(velk_ports.__file__) as f:
            code = CHOOSER % f.read()
        choosers = []
        try:
            for i in range(12):
                cmd = ["/usr/bin/python3", "-c", code, "40"]
                # As root, half of them as another account: the exclusion is the kernel's, not a folder's.
                if velk_env.IS_ROOT and i % 2:
                    cmd = velk_env.unprivileged(cmd)
                choosers.append(subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                                 stderr=subprocess.PIPE, text=True))
            chosen = []
            for c in choosers:
                line = c.stdout.readline()
                self.assertTrue(line, c.stderr.read() if c.poll() is not None else "no answer")
                chosen += [int(p) for p in line.split()]
            self.assertEqual(len(chosen), len(set(chosen)), "a port was handed out twice")
            first, last = velk_ports.ephemeral_range()
            bad = [p for p in chosen if first <= p <= last or p < 1024 or p in velk_ports.RUN_DEFAULTS]
            self.assertEqual(bad, [])
            # While held: no other chooser gets it, the run command sees it free, and a
            # server binding as lighttpd does listens on it.
            port = chosen[0]
            self.assertFalse(bind_plain(port))
            self.assertTrue(velk_ports.port_is_free(port))
            with socket.socket() as server:
                server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                server.bind(("127.0.0.1", port))
                server.listen()
                socket.create_connection(("127.0.0.1", port), timeout=10).close()
                self.assertFalse(velk_ports.port_is_free(port))
        finally:
            for c in choosers:
                c.communicate(timeout=30)
        # Released with the processes that held them.
        self.assertTrue(bind_plain(chosen[-1]))

    def test_ranges_chosen_from(self):
        cases = [
            ("32768 60999\n", [(1024, 32767), (61000, 65535)]),
            ("1024\t65535\n", [(1024, 65535)]),  # nothing outside: reservation alone
            ("500 40000", [(40001, 65535)]),
            ("2000 65535", [(1024, 1999)]),
            ("garbage", [(1024, 32767), (61000, 65535)]),  # the kernel's default
            ("60999 32768", [(1024, 32767), (61000, 65535)]),
        ]
        for text, ranges in cases:
            with self.subTest(text):
                self.assertEqual(velk_ports.candidate_ranges(velk_ports.ephemeral_range(text)), ranges)
        self.assertEqual(velk_ports.reserved_ports("8081,9000-9002\n"), {8081, 9000, 9001, 9002})
        self.assertEqual(velk_ports.reserved_ports("\n"), set())


if __name__ == "__main__":
    unittest.main()
