"""Ports chosen for servers started later: outside the kernel's ephemeral range,
never the same for two processes (of any account) at once, and still open to the
server they were chosen for. A claim on a fixed port (the run command's default)
holds it against other claimers, yet takes it while it lingers in TIME_WAIT."""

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

    def test_a_claim_excludes_other_claimers_but_not_a_port_in_time_wait(self):
        with open(velk_ports.__file__) as f:
            module = f.read()
        # A port nobody holds any more: its chooser has ended.
        port = int(subprocess.run(["/usr/bin/python3", "-c", module + "\nprint(free_port())"], check=True,
                                  stdout=subprocess.PIPE, text=True, timeout=30).stdout)
        # A server on it closes a connection first and goes: the port lingers in TIME_WAIT,
        # as after a run that served a client, which keeps reservations off it.
        with socket.socket() as server:
            server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            server.bind(("127.0.0.1", port))
            server.listen()
            with socket.create_connection(("127.0.0.1", port), timeout=10) as client:
                server.accept()[0].close()
                self.assertEqual(client.recv(1), b"")
        self.assertFalse(bind_plain(port))
        code = "import sys\n%s\nprint(claim(int(sys.argv[1])), flush=True)\nsys.stdin.read()\n" % module

        def claimer(other_account):
            cmd = ["/usr/bin/python3", "-c", code, str(port)]
            return subprocess.Popen(velk_env.unprivileged(cmd) if other_account else cmd,
                                    stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

        first, second = claimer(True), None
        try:
            self.assertEqual(first.stdout.readline(), "True\n")
            second = claimer(False)
            self.assertEqual(second.stdout.readline(), "False\n")
        finally:
            for p in (first, second):
                if p:
                    p.communicate(timeout=30)
        self.assertTrue(velk_ports.claim(port))  # free again once its holder ended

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
