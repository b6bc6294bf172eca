"""The run and test commands with the machine's tools replaced by recording fakes:
which packages each asks for when every package is reported missing, how each
configures the shared build tree, the run command's help and option errors (ports
out of range or taken, a --bin without the programs, a state it could not use)
before anything is installed or built, every script's and benchmark's help before
a build, and the test command's last line for the results ctest and the fuzzers
report."""

import fcntl
import os
import shutil
import socket
import stat
import subprocess
import tempfile
import unittest

import velk_env

SCRIPTS = os.path.join(velk_env.SOURCE_DIR, "scripts")

# Packages only the tests, benchmarks and fuzzers use.
TEST_ONLY = ("chromium", "chromium-driver", "python3-selenium", "python3-zeep", "wrk", "apache2-utils",
             "clang-14", "libclang-rt-14-dev", "libgtest-dev", "gsoap-doc")
# Without these the four programs neither build nor run behind lighttpd.
RUN_NEEDS = ("build-essential", "cmake", "pkg-config", "gsoap", "libgsoap-dev", "libfcgi-dev",
             "libsqlite3-dev", "libssl-dev", "libcrypt-dev", "uuid-dev", "libboost-program-options-dev",
             "lighttpd", "lighttpd-mod-openssl", "openssl", "python3", "util-linux", "passwd")

# Each fake appends its name and arguments to $RECORD. dpkg-query knows no package.
# cmake and ctest do as FAKE_CMAKE (an exit status) and FAKE_CTEST (a status, then
# a junit file copied to --output-junit, or "-" for none) say.
FAKES = {
    "dpkg-query": "exit 1\n",
    "apt-get": "exit 0\n",
    "sudo": 'exec "$@"\n',
    "cmake": """for a; do [ "${prev:-}" = -B ] && mkdir -p "$a"; prev=$a; done
exit ${FAKE_CMAKE:-0}
""",
    "ctest": """while [ $# -gt 0 ]; do
  if [ "$1" = --output-junit ] && [ "${FAKE_JUNIT:--}" != - ]; then cp "$FAKE_JUNIT" "$2"; fi
  shift
done
exit ${FAKE_CTEST:-0}
""",
}


def junit(*cases):
    """A ctest junit file's text: cases are (name, status[, child element])."""
    body = "".join('<testcase name="%s" classname="%s" time="0.1" status="%s">%s</testcase>'
                   % (c[0], c[0], c[1], c[2] if len(c) > 2 else "") for c in cases)
    return '<?xml version="1.0" encoding="UTF-8"?>\n<testsuite name="(empty)">%s</testsuite>\n' % body


GREEN = junit(("Url.Parses", "run"), ("Hashes.Sha1", "run"), ("e2e_test_relay", "run"))


class FakeMachine:
    """A copy of the scripts (and of deploy/, which reads the run command's options)
    in a folder of its own, so that nothing lands in the real build tree, and a PATH
    whose first folder holds the fakes."""

    def __init__(self, fuzz_lines=("url        ok         1000 runs      300 exec/s",), fuzz_status=0):
        self.root = tempfile.mkdtemp(prefix="velk-scripts-")
        os.makedirs(os.path.join(self.root, "scripts"))
        for name in ("run", "install-deps", "test"):
            shutil.copy2(os.path.join(SCRIPTS, name), os.path.join(self.root, "scripts"))
        shutil.copytree(os.path.join(velk_env.SOURCE_DIR, "deploy"), os.path.join(self.root, "deploy"))
        # The fuzz stage is faked as a whole: its own output is what the test command reads.
        self.write("scripts/fuzz", "".join("echo '%s'\n" % l for l in fuzz_lines) + "exit %d\n" % fuzz_status)
        self.fakes = os.path.join(self.root, "fakes")
        os.makedirs(self.fakes)
        self.record = os.path.join(self.root, "record")
        for name, text in FAKES.items():
            self.write("fakes/" + name, '#!/bin/bash\necho "%s $*" >> "$RECORD"\n%s' % (name, text), 0o755)

    def write(self, relative, text, mode=0o644):
        path = os.path.join(self.root, relative)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, mode)
        return path

    def run(self, script, args=(), **env):
        e = {"PATH": self.fakes + ":/usr/bin:/bin", "RECORD": self.record, "HOME": self.root}
        e.update(env)
        p = subprocess.run(["bash", os.path.join(self.root, "scripts", script)] + list(args),
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=e, timeout=120)
        return p.returncode, p.stdout, p.stderr

    def calls(self, program):
        """The argument lists `program` was called with, in order."""
        try:
            with open(self.record) as f:
                return [l.split()[1:] for l in f if l.split()[0] == program]
        except FileNotFoundError:
            return []

    def installed(self):
        """The packages apt-get was asked to install."""
        return [a for call in self.calls("apt-get") if "install" in call for a in call if not a.startswith("-")
                and a != "install"]

    def remove(self):
        shutil.rmtree(self.root, ignore_errors=True)


class ScriptsTest(unittest.TestCase):
    def machine(self, *args):
        m = FakeMachine(*args)
        self.addCleanup(m.remove)
        return m


class InstallSets(ScriptsTest):
    def test_the_run_command_asks_only_for_what_the_programs_need(self):
        m = self.machine()
        # The build "fails" at once, so the run ends before it starts anything.
        status, _, err = m.run("run", ["--state", os.path.join(m.root, "state")], FAKE_CMAKE="1")
        self.assertEqual(status, 1, err)
        self.assertIn("the build failed", err)
        asked = m.installed()
        self.assertEqual([p for p in TEST_ONLY if p in asked], [])
        self.assertEqual([p for p in RUN_NEEDS if p not in asked], [])
        configure, = m.calls("cmake")
        self.assertIn("-DVELK_BUILD_TESTS=OFF", configure)

    def test_the_test_command_asks_for_everything_and_turns_the_tests_on(self):
        m = self.machine()
        m.write("green.xml", GREEN)
        status, out, err = m.run("test", FAKE_JUNIT=os.path.join(m.root, "green.xml"))
        self.assertEqual(status, 0, out + err)
        asked = m.installed()
        self.assertEqual([p for p in TEST_ONLY + RUN_NEEDS if p not in asked], [])
        configures = [c for c in m.calls("cmake") if "-S" in c]
        self.assertEqual([c[c.index("-B") + 1] for c in configures], ["build", "build-asan"])
        for c in configures:
            self.assertIn("-DVELK_BUILD_TESTS=ON", c)

    def test_unknown_set_is_refused(self):
        m = self.machine()
        status, _, err = m.run("install-deps", ["tests"])
        self.assertEqual((status, m.calls("apt-get")), (2, []))
        self.assertIn("usage", err)


class RunOptions(ScriptsTest):
    OPTIONS = ("--https-port", "--http-port", "--state", "--bin", "--procs", "--no-build")

    def test_help_and_wrong_options_answer_before_anything_is_installed_or_built(self):
        # A port something listens on, and a folder without the programs.
        listener = socket.socket()
        self.addCleanup(listener.close)
        listener.bind(("127.0.0.1", 0))
        listener.listen()
        taken = listener.getsockname()[1]
        empty = tempfile.mkdtemp(prefix="velk-bin-")
        self.addCleanup(os.rmdir, empty)
        # States the start could not use: a file, a link, one below a folder that is
        # not there, and one that a run serves (its lock held by this test, as a run
        # holds it). The service account must reach the folder above the held one,
        # or a root start would keep the state elsewhere.
        places = tempfile.mkdtemp(prefix="velk-states-")
        self.addCleanup(shutil.rmtree, places, True)
        os.chmod(places, 0o711)
        a_file, link, served, other = (os.path.join(places, n) for n in ("notes.txt", "link", "served", "other"))
        with open(a_file, "w") as f:
            f.write("not a state\n")
        # A folder of the user's that is no state (a home, /etc): taking it over would
        # change its owner and mode, and every entry's.
        os.mkdir(other, 0o755)
        open(os.path.join(other, "notes"), "w").close()
        os.symlink(empty, link)
        os.mkdir(served)
        held = os.open(served, os.O_RDONLY | os.O_DIRECTORY)
        self.addCleanup(os.close, held)
        fcntl.flock(held, fcntl.LOCK_EX)
        cases = [  # (arguments, exit status, what the answer begins with)
            (["--help"], 0, "usage: scripts/run "),
            (["--no-build", "-h"], 0, "usage: scripts/run "),
            (["--bogus"], 2, "usage: scripts/run "),
            (["--no-b"], 2, "usage: scripts/run "),  # no abbreviation the script itself would miss
            (["--procs", "0"], 2, "usage: scripts/run "),
            (["--https-port", "x"], 2, "usage: scripts/run "),
            (["--https-port", "0"], 2, "usage: scripts/run "),
            (["--http-port", "70000"], 2, "usage: scripts/run "),
            (["--https-port", str(taken)], 1, "velk: port %d is already in use" % taken),
            (["--bin", empty], 1, "velk: --bin %s lacks corvane, mirrane, olmarde, tressik: build them" % empty),
            (["--bin", empty + "/none"], 1, "velk: --bin %s/none: there is no such folder\n" % empty),
            (["--state", a_file], 1, "velk: the state %s is a file, not a folder: choose another --state\n"
             % a_file),
            (["--state", link], 1, "velk: the state %s is a link, not a folder: give the folder it points to\n"
             % link),
            (["--state", a_file + "/state"], 1, "velk: --state %s/state: there is no folder %s to keep it in\n"
             % (a_file, a_file)),
            (["--state", other], 1, "velk: %s is not a state folder (it holds notes, which no state holds)"
             % other),
            (["--state", served], 1, "velk: the state in %s is held by process %d (root: " % (served, os.getpid())),
        ]
        for args, status, begins in cases:
            with self.subTest(args=args):
                m = self.machine()
                code, out, err = m.run("run", args)
                self.assertEqual(code, status, err)
                self.assertTrue((out if status == 0 else err).startswith(begins), out + err)
                self.assertNotIn("Traceback", err)
                self.assertEqual(m.calls("dpkg-query") + m.calls("apt-get") + m.calls("cmake"), [])
                self.assertFalse(os.path.exists(os.path.join(m.root, "build")))
                self.assertEqual(stat.S_IMODE(os.stat(other).st_mode), 0o755)
                if status == 0:
                    for option, text in help_entries(out).items():
                        self.assertIn("default", text, option)
                    self.assertEqual(sorted(help_entries(out)), sorted(self.OPTIONS))


def fresh_clone():
    """A copy of the checkout as a clone has it before a build (no build/, no
    state/); its path."""
    root = tempfile.mkdtemp(prefix="velk-clone-")
    shutil.copytree(velk_env.SOURCE_DIR, os.path.join(root, "velk"), symlinks=True,
                    ignore=lambda folder, names: [n for n in names if n in (".git", "state", "__pycache__")
                                                  or n.startswith("build") and folder == velk_env.SOURCE_DIR])
    return os.path.join(root, "velk")


class HelpAtOnce(unittest.TestCase):
    """Every script's and benchmark's --help, in a clone before its first build,
    shows the usage on standard output and exits 0 at once; a wrong argument is
    refused with the usage on standard error (exit status 2), as early. Either way
    nothing runs: every program one could start is a recording fake first on PATH,
    no temporary folder is made, and no build/ (or build-fuzz/, build-asan/, state/)
    appears."""

    PROGRAMS = ("lighttpd", "wrk", "curl", "openssl", "setpriv", "runuser", "sqlite3", "unshare", "cmake",
                "ctest", "make", "apt-get", "dpkg-query", "sudo", "clang-14", "clang++-14", "useradd")
    SCRIPTS = ("backup", "clean-domain-sessions", "fuzz", "install-deps", "olmarde", "restore", "run", "test")
    WRONG = [  # (script, arguments)
        ("fuzz", ["--no-such-option"]),
        ("fuzz", ["0"]),  # libFuzzer would take 0 for no limit at all
        ("fuzz", ["60", "no-such-target"]),
        ("test", ["--no-such-option"]),
        ("install-deps", ["run", "all"]),
        ("run", ["--no-such-option"]),
        ("backup", ["--no-such-option"]),
    ]

    @classmethod
    def setUpClass(cls):
        cls.clone = fresh_clone()
        cls.addClassCleanup(shutil.rmtree, os.path.dirname(cls.clone), True)
        work = os.path.dirname(cls.clone)
        cls.fakes, cls.tmp, cls.record = (os.path.join(work, n) for n in ("fakes", "tmp", "record"))
        os.mkdir(cls.fakes)
        for name in cls.PROGRAMS:
            path = os.path.join(cls.fakes, name)
            with open(path, "w") as f:
                f.write('#!/bin/sh\necho "%s $*" >> "$RECORD"\nexit 1\n' % name)
            os.chmod(path, 0o755)
        # Nothing of the tests' own environment (VELK_BIN, VELK_SOURCE_DIR) points
        # the commands at the shared build.
        cls.env = {"PATH": cls.fakes + ":/usr/bin:/bin", "RECORD": cls.record, "TMPDIR": cls.tmp, "HOME": work,
                   "PYTHONDONTWRITEBYTECODE": "1"}

    def commands(self):
        """(the name its usage gives, its command line) of every script and benchmark."""
        for name in self.SCRIPTS:
            yield "scripts/" + name, [os.path.join(self.clone, "scripts", name)]
        bench = os.path.join(self.clone, "bench")
        for name in sorted(n for n in os.listdir(bench) if n.endswith(".py")):
            yield name, ["/usr/bin/python3", os.path.join(bench, name)]

    def answer(self, cmd):
        shutil.rmtree(self.tmp, True)  # what an earlier case left
        os.mkdir(self.tmp)
        if os.path.exists(self.record):
            os.unlink(self.record)
        # The bound is what "at once" allows on a busy machine; a build or a fuzzer runs far longer.
        p = subprocess.run(cmd, env=self.env, cwd=self.clone, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, text=True, timeout=60)
        self.assertEqual(os.listdir(self.tmp), [])
        try:
            with open(self.record) as f:
                self.fail("it ran %s" % f.read())
        except FileNotFoundError:
            pass
        self.assertEqual([n for n in os.listdir(self.clone) if n.startswith("build") or n == "state"], [])
        return p

    def test_help_answers_on_standard_output_and_runs_nothing(self):
        names = [name for name, _ in self.commands()]
        self.assertIn("durability.py", names)
        for name, cmd in self.commands():
            for option in ("--help", "-h"):
                with self.subTest(command=name, option=option):
                    p = self.answer(cmd + [option])
                    self.assertEqual((p.returncode, p.stderr), (0, ""), p.stdout)
                    self.assertEqual(p.stdout.split()[:2], ["usage:", name], p.stdout)

    def test_a_wrong_argument_is_refused_with_the_usage(self):
        cases = [(name, cmd + ["--no-such-option"]) for name, cmd in self.commands() if name.endswith(".py")]
        cases += [("scripts/" + n, [os.path.join(self.clone, "scripts", n)] + args) for n, args in self.WRONG]
        for name, cmd in cases:
            with self.subTest(command=name, args=cmd[-2:]):
                p = self.answer(cmd)
                self.assertEqual((p.returncode, p.stdout), (2, ""), p.stderr)
                self.assertIn("usage: %s" % name, p.stderr)
                self.assertNotIn("Traceback", p.stderr)

    def test_a_benchmark_before_a_build_says_so_and_runs_nothing(self):
        built = os.path.join(self.clone, "build", "bin")
        cases = [  # (benchmark, arguments, the folder it names)
            ("soap.py", ["1"], built),
            ("backup.py", ["10"], built),
            ("durability.py", ["--before", velk_env.BIN, "--after", "/nonexistent"], "/nonexistent"),
            ("wrong_password.py", ["--bin", "/nonexistent"], "/nonexistent"),
        ]
        for name, args, folder in cases:
            with self.subTest(name):
                p = self.answer(["/usr/bin/python3", os.path.join(self.clone, "bench", name)] + args)
                self.assertEqual((p.returncode, p.stdout), (1, ""), p.stderr)
                self.assertEqual(p.stderr, "%s: no built programs in %s: build them first (scripts/run builds "
                                           "them into %s)\n" % (name, folder, built))

    def test_a_benchmark_is_runnable_exactly_when_it_has_a_first_line_for_it(self):
        bench = os.path.join(velk_env.SOURCE_DIR, "bench")
        for name in sorted(n for n in os.listdir(bench) if n.endswith(".py")):
            with self.subTest(name), open(os.path.join(bench, name)) as f:
                self.assertEqual(f.readline().startswith("#!"), os.access(f.name, os.X_OK))


def help_entries(text):
    """{option: its description} of a --help text, -h/--help itself aside."""
    entries, option = {}, None
    for line in text.splitlines():
        words = line.split()
        if line.startswith("  -") and words[0].startswith("--"):
            option = words[0]
            entries[option] = " ".join(words[1:])
        elif line.startswith("  -"):
            option = None
        elif option and line.startswith("    "):
            entries[option] += " " + line.strip()
        else:
            option = None
    return entries


class Verdict(ScriptsTest):
    def test_last_line(self):
        one_failed = junit(("Url.Parses", "run"), ("Hashes.Sha1", "fail", '<failure message="Failed"/>'),
                           ("e2e_test_relay", "run"))
        skipped = junit(("Url.Parses", "run"), ("e2e_test_root", "notrun", '<skipped message="root"/>'))
        cases = [  # (junit text or None, fake settings, fuzz lines and status, exit status, last line)
            (GREEN, {}, None, 0,
             "scripts/test: PASSED main build 3/3 (2 unit, 1 e2e), sanitizers 3/3 (2 unit, 1 e2e), "
             "fuzz smoke 1/1 targets"),
            (one_failed, {"FAKE_CTEST": "8"}, None, 1,
             "scripts/test: FAILED main build 2/3 (failed: Hashes.Sha1), sanitizers 2/3 (failed: "
             "Hashes.Sha1), fuzz smoke 1/1 targets"),
            (skipped, {}, None, 0,
             "scripts/test: PASSED main build 1/1 +1 skipped, sanitizers 1/1 +1 skipped, fuzz smoke 1/1 targets"),
            # ctest failing on its own, with or without results, is never a pass.
            (GREEN, {"FAKE_CTEST": "8"}, None, 1,
             "scripts/test: FAILED main build 3/3 (2 unit, 1 e2e) (ctest exit status 8), sanitizers 3/3 "
             "(2 unit, 1 e2e) (ctest exit status 8), fuzz smoke 1/1 targets"),
            (None, {"FAKE_CTEST": "8"}, None, 1,
             "scripts/test: FAILED main build recorded no results, sanitizers recorded no results, "
             "fuzz smoke 1/1 targets"),
            (junit(), {}, None, 1,
             "scripts/test: FAILED main build ran no tests, sanitizers ran no tests, fuzz smoke 1/1 targets"),
            (GREEN, {"FAKE_CMAKE": "1"}, ((), 1), 1,
             "scripts/test: FAILED main build did not build, sanitizers did not build, "
             "fuzz smoke did not build"),
            (GREEN, {}, (("url        ok   10 runs", "cookie     FAILED   3 runs (exit 1)"), 1), 1,
             "scripts/test: FAILED main build 3/3 (2 unit, 1 e2e), sanitizers 3/3 (2 unit, 1 e2e), "
             "fuzz smoke 1/2 targets (failed: cookie)"),
        ]
        for text, fakes, fuzz, status, last in cases:
            with self.subTest(last=last):
                m = self.machine(*(fuzz or ()))
                fakes = dict(fakes, FAKE_JUNIT=m.write("results.xml", text) if text is not None else "-")
                code, out, err = m.run("test", **fakes)
                self.assertEqual((code, out.rstrip("\n").splitlines()[-1]), (status, last), err)

    def test_failed_installation_builds_nothing(self):
        m = self.machine()
        m.write("fakes/apt-get", '#!/bin/bash\necho "apt-get $*" >> "$RECORD"\nexit 100\n', 0o755)
        code, out, _ = m.run("test")
        self.assertEqual(code, 1)
        self.assertEqual(out.splitlines()[-1], "scripts/test: FAILED installing the packages; nothing was built or run")
        self.assertEqual(m.calls("cmake"), [])


if __name__ == "__main__":
    unittest.main()
