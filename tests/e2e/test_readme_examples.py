"""The README's olmarde and tressik examples, run as printed by root from a checkout
the service account cannot enter (so both states are kept under /var/lib): two
services started with the run command, the lines the README says to paste from
their banners, then the README's code blocks line by line, with nothing replaced
but the placeholders (<user id>, <application id>) and the run lines' ports (free
ones instead of the README's, which a busy machine may hold). What the README says
of them is checked too: where reissue-cert's key goes, that a second tressik
auto stops until the users it moved have left the target, and how tressik refuses
app.pem once the reissued file has been used."""

import os
import re
import shlex
import shutil
import signal
import stat
import subprocess
import unittest

import soap_client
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

    def paste(self, line):
        """`line` pasted into a shell in the checkout where the export lines were pasted
        before it."""
        return subprocess.run(["bash", "-c", "\n".join(self.pasted + [line])], cwd=self.checkout, timeout=60,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def shell(self, line):
        """`line` pasted as above; its standard output, once it has succeeded."""
        p = self.paste(line)
        self.assertEqual((p.returncode, p.stderr), (0, ""), "%s\n%s" % (line, p.stdout))
        return p.stdout

    def list_users(self, pem):
        """The first service's answer to listUsers called with the application file `pem`."""
        return self.paste("curl -sS --cacert \"$VELK_STATE/tls/server.crt\" --cert %s -H 'Content-Type: text/xml' "
                          "--data-binary %s \"$VELK_URL\"" % (pem, shlex.quote(soap_client.envelope("listUsers").decode()))
                          ).stdout

    def test_olmarde_and_tressik_examples_as_printed(self):
        (olmarde,) = code_blocks("olmarde against the running state")
        (run_second,), tressik, again = code_blocks("tressik between two running services")

        first = self.start("scripts/run")
        registered = self.shell(after(first, "Register an application"))
        app_id = re.fullmatch(r"application id: (\S+)\n", registered).group(1)
        answer = self.shell(after(first, "Call as that application"))
        alice = re.search(r"<velk:userId>([^<]+)<", answer).group(1)
        second = self.start(run_second)
        self.shell(after(second, "Register an application"))
        for name in ("app.pem", "app2.pem"):
            self.assertTrue(os.path.exists(os.path.join(self.checkout, name)), name)

        # With a wrong id the reissue line fails, says why and leaves no file, so that
        # it can be run again.
        reissue = olmarde[-1]
        wrong = self.paste(reissue.replace("<application id>", "no-such-application"))
        self.assertEqual((wrong.returncode, wrong.stdout), (1, ""), wrong.stderr)
        self.assertEqual(wrong.stderr, "Passed application id (no-such-application) is not registered in VELKd\n")
        self.assertFalse(os.path.lexists(os.path.join(self.checkout, "app-new.pem")))
        out = {}
        for line in olmarde:
            line = line.replace("<user id>", alice).replace("<application id>", app_id)
            words = [w for w in shlex.split(line) if w not in ("--save", "app-new.pem")]
            out[words[words.index("--state") + 2]] = self.shell(line)
        self.assertIn("Application-Id: %s\nUrl: \nDisplay-Name: Demo\n" % app_id, out["list-applications"])
        self.assertIn("User-Id: %s\nLogin: alice\n" % alice, out["list-users"])
        self.assertIn("Login: alice\n", out["user-info"])
        # The new key went to a file of the owner's alone, none of it to the terminal.
        self.assertEqual(out["reissue-cert"], "")
        new_pem = os.path.join(self.checkout, "app-new.pem")
        self.assertEqual(stat.S_IMODE(os.stat(new_pem).st_mode), 0o600)
        with open(new_pem) as f:
            issued = f.read()
        self.assertTrue(issued.startswith("-----BEGIN PRIVATE KEY-----\n"), issued[:40])
        self.assertTrue(issued.endswith("-----END CERTIFICATE-----\n"), issued[-40:])
        # Pasted again, the line refuses and keeps that file (whether it issued nothing
        # is seen below: a second new certificate would make this one refused).
        refused = self.paste(reissue.replace("<application id>", app_id))
        self.assertNotEqual(refused.returncode, 0)
        self.assertIn("olmarde: app-new.pem is there already: nothing was done", refused.stderr)
        with open(new_pem) as f:
            self.assertEqual(f.read(), issued)

        # The servers' certificates: a state that is not there fails the line and leaves no file.
        self.assertTrue(tressik[0].startswith("(cat "), tressik)
        failed = self.paste("VELK_STATE2=/nonexistent\n" + tressik[0])
        self.assertNotEqual(failed.returncode, 0)
        self.assertFalse(os.path.lexists(os.path.join(self.checkout, "servers.crt")))
        # app.pem still works: app-new.pem has not been used yet.
        said = [self.shell(line) for line in tressik]
        self.assertEqual(said[1], "NO CONFLICTS. It is safe to perform migration\n")
        self.assertIn("User-Id: %s\nLogin: alice\n" % alice, said[-1])
        self.assertEqual(len(tressik), 4, tressik)

        # A second auto stops at alice, whom the first one moved, as the README says...
        auto = tressik[2]
        failed = self.paste(auto)
        self.assertEqual((failed.returncode, failed.stdout, failed.stderr),
                         (1, "", "Error registering user: (SOAP-ENV:Sender) Supplied userId is already registered\n"
                                 "ERROR: stopped at user alice (%s): moved the 0 users listed before it, not the 0 "
                                 "after it\n" % alice))
        # ... and runs again once she has left the target.
        self.assertEqual(len(again), 2, again)
        self.assertEqual(again[1], auto)
        for line in again:
            self.shell(line.replace("<user id>", alice))
        self.assertIn("User-Id: %s\nLogin: alice\n" % alice, self.shell(tressik[-1]))

        # The reissued file is the application's; from its first use on app.pem is refused.
        self.assertIn("<velk:login>alice</velk:login>", self.list_users("app-new.pem"))
        self.assertIn("<faultcode>velk:FailedAuthentication</faultcode>", self.list_users("app.pem"))
        # tressik then refuses app.pem before it moves anything, with the line the README
        # gives, and takes the file it says to name instead.
        with open(README) as f:
            said = re.search(r"`(ERROR: application <id> of\s+--app-from-cert cannot act[^`]*)`",
                             f.read()).group(1)
        replaced = self.paste(tressik[1])
        self.assertEqual((replaced.returncode, replaced.stdout, replaced.stderr),
                         (1, "", " ".join(said.split()).replace("<id>", app_id) + "\n"))
        current = tressik[1].replace("--app-from-cert=app.pem", "--app-from-cert=app-new.pem")
        self.assertNotEqual(current, tressik[1])
        self.assertEqual(self.shell(current), "NO CONFLICTS. It is safe to perform migration\n")

if __name__ == "__main__":
    unittest.main()
