"""How long root's scripts wait, and on what: a hold on the state that another
process keeps (the service account may take one) is waited for a short bound,
then refused on a line that names what keeps it as far as can be known; a stop
ends that wait at once and starts nothing; a stop that comes once the
account's part has succeeded leaves the success as it is."""

import os
import re
import signal
import unittest

import velk_env
import velk_load
from velk_scripts import (HOLDER, HOOK, TAKER, account_helper, deployment, ended, has_open, part_of, start_script,
                          stopped, tool_with, wait_held)

# (script, its arguments, the line that says a stop came before it did anything)
SCRIPTS = [
    ("olmarde", ["list-applications"], "olmarde was not run, so nothing was changed or issued"),
    ("clean-domain-sessions", [], "nothing was removed"),
    ("restore", [], "nothing was restored: the database and its log are as they were"),
]


@unittest.skipUnless(velk_env.IS_ROOT, "the scripts run the account's part as the service account")
class Holds(unittest.TestCase):
    def setUp(self):
        self.ws, self.dep = deployment(self)
        self.writers = os.path.join(self.dep.state, "bin")

    def test_a_hold_another_keeps_ends_the_wait_with_a_line_that_says_what_keeps_it(self):
        state, writers = self.dep.state, self.writers
        # (what the account holds, whether the process that took it has handed it to
        # another and closed its own, the scripts that wait for it, what the line says)
        cases = [(writers, False, ("olmarde", "clean-domain-sessions", "restore"), "the state's folder " + writers),
                 (state, False, ("restore",), "the state in " + state),
                 (writers, True, ("clean-domain-sessions", "restore"), "the state's folder " + writers)]
        for path, handed, scripts, what in cases:
            helper, line = account_helper(self, HOLDER, path, "handed" if handed else "kept")
            keeper = line.split()[1]
            if handed:  # the process the kernel names holds it no more
                who = re.escape("a process of the service account velk")
            else:
                who = r"process %s \(velk: /usr/bin/python3 -c .*\)" % keeper
            for script, args, _ in SCRIPTS:
                if script in scripts:
                    with self.subTest(script, held=path, handed=handed):
                        p = start_script(self, script, state, args, PATIENCE=1, QUIET=0.2)
                        out, err = p.communicate(timeout=60)
                        self.assertEqual((p.returncode, out), (1, b""), err)
                        self.assertRegex(err.decode(), r"^%s: waiting up to 1 s for %s, which another process holds\n"
                                                       r"%s: %s is held by %s \(fuser -v %s lists what has it "
                                                       r"open\)\n$" % (script, re.escape(what), script,
                                                                        re.escape(what), who, re.escape(path)))
            os.killpg(helper.pid, signal.SIGKILL)
            helper.wait()

    def test_a_stop_ends_the_wait_for_a_hold_and_starts_nothing(self):
        account_helper(self, HOLDER, self.writers, "kept")
        signals = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT)
        for n, (script, args, undone) in enumerate(SCRIPTS):
            signum = signals[n % len(signals)]
            with self.subTest(script, signal=signum.name):
                p = start_script(self, script, self.dep.state, args, PATIENCE=3600, QUIET=3600)
                velk_load.wait_until(lambda: has_open(p.pid, self.writers), 60, "root waiting for the hold")
                p.send_signal(signum)
                out, err = p.communicate(timeout=60)
                # Only root's line: no part ran, which would have said something.
                self.assertEqual((p.returncode, out, err.decode()), (128 + signum, b"", "%s: %s\n" % (script, undone)))


@unittest.skipUnless(velk_env.IS_ROOT, "the scripts run the account's part as the service account")
class AfterTheEnd(unittest.TestCase):
    def test_a_stop_after_the_part_succeeded_leaves_the_success(self):
        """The account keeps the part's output open, so that root reads it
        until its bound after the part's end; a stop then ends that at once,
        and the outcome is the part's."""
        ws, dep = deployment(self)
        held_clean = (HOOK % "    pass") + "_plain_clean = clean\n\n\ndef clean(database):\n" \
                                          "    held('clean')\n    _plain_clean(database)\n\n\n"
        p = start_script(self, "clean-domain-sessions", dep.state, tool=tool_with(ws, held_clean), DRAIN=3600)
        wait_held(p, "clean")
        part = part_of(p)
        velk_load.wait_until(lambda: stopped(part), 30, "the part held")
        account_helper(self, TAKER, str(part))
        os.kill(part, signal.SIGCONT)
        velk_load.wait_until(lambda: ended(part), 60, "the part's end")
        self.assertIsNone(p.poll())  # reading what the account keeps open
        p.send_signal(signal.SIGTERM)
        out, err = p.communicate(timeout=60)
        self.assertEqual((p.returncode, out, err), (0, b"0 domain sessions removed\n", b""))


if __name__ == "__main__":
    unittest.main()
