"""The README's olmarde and tressik examples, run as printed by root from a checkout
the service account cannot enter (so both states are kept under /var/lib): two
services started with the run command, the lines the README says to paste from
their banners, then the README's code blocks line by line, with nothing replaced
but the placeholders (<user id>, <application id>) and the run lines' ports (free
ones instead of the README's, which a busy machine may hold)."""

import os
import re
import shlex
import shutil
import signal
import subprocess
import unittest

import velk_env
from test_run_command import Run, after, private_checkout, state_of

README = os.path.join(velk_env.SOURCE_DIR, "README.md")


def code_blocks(heading):
    """The indented code blocks of the README section under `heading`, each a list of
    commands as printed (a line ending in a backslash goes on in the next)."""
    with open(README) as f:
        text = f.read()
    start = text.index("\n### %s\n" % heading)
    end = min(i for i in (text.find("\n## ", start + 1), text.find("\n### ", start + 1), len(text)) if i > 0)
    blocks = []
    for block in re.findall(r"(?:^    .+\n)+", text[start:end], re.M):
        blocks.append(re.split(r"(?<!\\)\n", re.sub(r"(?m)^    ", "", block).rstrip("\n")))
    return blocks


def with_free_ports(line):
    """A README run line with free ports in place of the ones it names."""
    words = shlex.split(line)
    for option in ("--https-port", "--http-port"):
        if option in words:
            words[words.index(option) + 1] = str(velk_env.free_port())
        else:
            words += [option, str(velk_env.free_port())]
    return words


@unittest.skipUnless(velk_env.IS_ROOT, "the state moves only for root")
class ReadmeExamples(unittest.TestCase):
    def setUp(self):
        self.checkout = private_checkout(self)
        self.pasted = []  # the banners' export lines, in the order the README gives them

    def start(self, line):
        """A README run line (`scripts/run ...`) started in the checkout, with the
        programs already built; its banner."""
        words = with_free_ports(line)
        self.assertEqual(words[0], "scripts/run")
        run = Run(os.path.join(self.checkout, words[0]), args=words[1:], cwd=self.checkout,
                  bin_dir=os.path.join(self.checkout, "build", "bin"))
        states = []

        def stop():  # the run first, then its state
            status = run.interrupt(signal.SIGTERM)
            for state in states:
                shutil.rmtree(state, True)
            self.assertEqual(status, 0)
        self.addCleanup(stop)
        banner = run.banner()
        state = state_of(banner)
        states.append(state)
        self.assertTrue(state.startswith("/var/lib/velk-"), banner[:2])
        self.pasted.append(after(banner, "The README's examples"))
        return banner

    def shell(self, line):
        """`line` pasted into a shell in the checkout where the export lines were pasted
        before it; its standard output, once it has succeeded."""
        p = subprocess.run(["bash", "-c", "\n".join(self.pasted + [line])], cwd=self.checkout, timeout=60,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.assertEqual((p.returncode, p.stderr), (0, ""), "%s\n%s" % (line, p.stdout))
        return p.stdout

    def test_olmarde_and_tressik_examples_as_printed(self):
        (olmarde,) = code_blocks("olmarde against the running state")
        (run_second,), tressik = code_blocks("tressik between two running services")

        first = self.start("scripts/run")
        self.shell(after(first, "Register an application"))
        answer = self.shell(after(first, "Call as that application"))
        alice = re.search(r"<velk:userId>([^<]+)<", answer).group(1)
        second = self.start(run_second)
        self.shell(after(second, "Register an application"))
        for name in ("app.pem", "app2.pem"):
            self.assertTrue(os.path.exists(os.path.join(self.checkout, name)), name)

        out = {}
        for line in olmarde:
            app = re.search(r"Application-Id: (\S+)", out.get("list-applications", ""))
            line = line.replace("<user id>", alice).replace("<application id>", app.group(1) if app else "")
            out[shlex.split(line)[3]] = self.shell(line)
        self.assertIn("Display-Name: Demo\n", out["list-applications"])
        self.assertIn("User-Id: %s\nLogin: alice\n" % alice, out["list-users"])
        self.assertIn("Login: alice\n", out["user-info"])
        self.assertIn("-----BEGIN CERTIFICATE-----", out["reissue-cert"])

        said = [self.shell(line) for line in tressik]
        self.assertTrue(tressik[0].startswith("cat "), tressik)
        self.assertEqual(said[1], "NO CONFLICTS. It is safe to perform migration\n")
        self.assertIn("User-Id: %s\nLogin: alice\n" % alice, said[-1])
        self.assertEqual(len(tressik), 4, tressik)


if __name__ == "__main__":
    unittest.main()
