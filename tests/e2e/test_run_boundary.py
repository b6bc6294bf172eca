"""The run command's privilege boundary, tried as root with the programs already
built: links that the service account plants in a state it used to own, and state
folders that another account made, are refused before root reads or writes
anything there, so nothing outside the state changes and nothing runs as root;
once converted, the state gives the account nothing root reads. Deployments
started at once create one consistent service account. Ctrl-C leaves no program
process behind, even one that does not end on SIGTERM."""

import os
import pwd
import resource
import shutil
import signal
import socket
import stat
import subprocess
import unittest

import velk_env
import velk_deploy
import velk_root
import velk_load
from test_run_command import Run, make_earlier, processes_of, reachable_folder
from soap_client import envelope


def as_user(account, *cmd):
    """`cmd` run as `account` (a password entry)."""
    return subprocess.run(velk_deploy.as_account(account, cmd), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          text=True, timeout=30)


def snapshot(folder, skip=None):
    """Every entry under `folder` outside the `skip` subtree: type, owner, mode, and
    content or link target."""
    seen = {}
    for root, dirs, files in os.walk(folder):
        dirs[:] = [d for d in dirs if os.path.join(root, d) != skip]
        for name in dirs + files:
            path = os.path.join(root, name)
            st = os.lstat(path)
            if stat.S_ISLNK(st.st_mode):
                content = os.readlink(path)
            elif stat.S_ISREG(st.st_mode):
                with open(path, "rb") as f:
                    content = f.read()
            else:
                content = None
            seen[path] = (stat.S_IFMT(st.st_mode), st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode), content)
    return seen


def entries(folder):
    """lstat of `folder` and of every entry under it: type, owner, mode, inode, names, size."""
    seen = {}
    for root, dirs, files in os.walk(folder):
        for path in [root] + [os.path.join(root, name) for name in dirs + files]:
            st = os.lstat(path)
            seen[path] = (stat.S_IFMT(st.st_mode), st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode), st.st_ino,
                          st.st_nlink, st.st_size)
    return seen


def start_once(state):
    """scripts/run on `state`: (status, stdout, stderr) when it ends by itself;
    when it serves instead, Ctrl-C and (status, the banner, None)."""
    run = Run(args=["--state", state, "--https-port", str(velk_env.free_port()),
                    "--http-port", str(velk_env.free_port())])
    try:
        banner = run.wait_for_banner()
        if banner is None:
            run.process.wait(timeout=30)
            return run.process.returncode, "\n".join(run.seen), run.process.stderr.read()
    finally:
        status = run.interrupt()
    return status, banner, None


def include_shell(proof):
    """A lighttpd line that, read by root, would run a command as root."""
    return "include_shell \"/bin/sh -c 'id > %s'\"\n" % proof


class PreparedState(unittest.TestCase):
    """A prepared state of root's in a folder of its own."""

    @classmethod
    def setUpClass(cls):
        cls.account = velk_deploy.service_account()

    def setUp(self):
        self.dir = reachable_folder()
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.state = os.path.join(self.dir, "state")
        velk_env.Deployment(self.state, velk_env.BIN, procs=1).prepare()


@unittest.skipUnless(velk_env.IS_ROOT, "the privilege boundary is tried as root")
class PlantedLinks(PreparedState):
    """A state an earlier version left to the service account, with a link the
    account planted in it. The run refuses it, naming the link (it does not
    replace it); once the link is gone the next run converts the state."""

    def setUp(self):
        super().setUp()
        make_earlier(self.state)
        # Outside the state: a folder of the account's, and files of root's it must not reach.
        self.outside = os.path.join(self.dir, "outside")
        os.mkdir(self.outside)
        os.chown(self.outside, self.account.pw_uid, self.account.pw_gid)
        self.proof = os.path.join(self.dir, "proof")
        self.write(os.path.join(self.outside, "lighttpd.conf"), include_shell(self.proof), self.account.pw_uid)
        self.write(os.path.join(self.dir, "root-secret"), "root's alone\n", 0)
        self.write(os.path.join(self.dir, "root-program"), "#!/bin/sh\n", 0)

    @staticmethod
    def write(path, text, uid):
        with open(path, "w") as f:
            f.write(text)
        os.chown(path, uid, -1)
        os.chmod(path, 0o600)

    def test_each_planted_link_is_refused_and_nothing_outside_changes(self):
        cases = [
            # (entry the account makes a link, where it points)
            ("lighttpd.conf", os.path.join(self.outside, "lighttpd.conf")),
            ("velk.conf", os.path.join(self.dir, "root-secret")),
            ("bin/corvane.new", os.path.join(self.dir, "root-program")),
            ("log/velk.log", os.path.join(self.outside, "made-by-root")),
            ("log/breakage.log", os.path.join(self.dir, "root-secret")),
            ("tls/server.pem", os.path.join(self.outside, "lighttpd.conf")),
        ]
        before = snapshot(self.dir, self.state)
        for entry, target in cases:
            with self.subTest(entry):
                make_earlier(self.state)  # the refused run converted what it met before the link
                link = os.path.join(self.state, entry)
                if entry == "bin/corvane.new":
                    self.assertEqual(as_user(self.account, "rm", "-f", os.path.join(self.state, "bin", "corvane")).returncode, 0)
                p = as_user(self.account, "ln", "-sfn", target, link)
                self.assertEqual(p.returncode, 0, p.stderr)
                status, out, err = start_once(self.state)
                self.assertEqual((status, out, err),
                                 (1, "", "velk: %s is a symbolic link; the state holds none: remove it\n" % link))
                self.assertEqual(os.readlink(link), target)
                # Given back as found, so that the next start converts it once more.
                self.assertEqual(os.lstat(self.state).st_uid, self.account.pw_uid)
                os.unlink(link)
                self.assertEqual(snapshot(self.dir, self.state), before)
        self.assertFalse(os.path.exists(self.proof))
        status, banner, _ = start_once(self.state)
        self.assertTrue(banner and banner[0].startswith("velk is running"), (status, banner))
        self.assertEqual(os.lstat(self.state).st_uid, 0)

    def test_a_folder_deeper_than_a_state_is_refused(self):
        deep = os.path.join(self.state, *["d"] * 12)
        self.assertEqual(as_user(self.account, "mkdir", "-p", deep).returncode, 0)
        status, out, err = start_once(self.state)
        self.assertEqual(status, 1)
        self.assertRegex(err, r"^velk: %s(/d)+ is deeper than a state goes: remove it\n$"
                         % os.path.join(self.state, "d"))

    def test_once_converted_the_account_changes_nothing_root_reads(self):
        # The account holds the CA certificate (which lighttpd reads as root) open for
        # writing from before the conversion, and writes through it afterwards.
        ca_crt = os.path.join(self.state, "ca", "ca.crt")
        with open(ca_crt) as f:
            ca = f.read()
        holder = subprocess.Popen(velk_deploy.as_account(self.account, [
            "/usr/bin/python3", "-c", "import sys; f = open(sys.argv[1], 'a'); print('open', flush=True); "
            "sys.stdin.read(); f.write(sys.argv[2]); f.close()", ca_crt, include_shell(self.proof)]),
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.addCleanup(holder.wait, 30)
        self.addCleanup(holder.stdin.close)
        self.assertEqual(holder.stdout.readline(), "open\n")

        status, banner, _ = start_once(self.state)
        self.assertEqual(status, 0)
        self.assertEqual(banner[-1], "Press Ctrl-C to stop.")
        holder.stdin.close()
        self.assertEqual(holder.wait(30), 0)
        with open(ca_crt) as f:
            self.assertEqual(f.read(), ca)
        # Nothing root reads or runs is the account's to write, nor any folder it sits in.
        for name in ("", "bin", "ca", "cgi", "tls"):
            folder = os.path.join(self.state, name)
            self.assertNotEqual(as_user(self.account, "ln", "-s", "/etc/shadow",
                                        os.path.join(folder, "planted")).returncode, 0, folder)
        for name in ("lighttpd.conf", "velk.conf", "ca/ca.crt", "bin/corvane", "tls/server.pem"):
            path = os.path.join(self.state, name)
            self.assertEqual(os.stat(path).st_uid, 0, name)
            self.assertNotEqual(as_user(self.account, "sh", "-c", 'echo >> "$0"', path).returncode, 0, name)
        self.assertFalse(os.path.exists(self.proof))
        self.assertEqual(status, start_once(self.state)[0])  # and it starts again on its own state


@unittest.skipUnless(velk_env.IS_ROOT, "the privilege boundary is tried as root")
class ForeignState(unittest.TestCase):
    """A state folder, or a folder above it, made by another account (with a link
    in it to a file of that account's that a root lighttpd would obey), a folder
    above it that others may change, or another account's link on the way to it."""

    def test_is_refused_and_left_as_it_is(self):
        nobody = pwd.getpwnam("nobody")
        folder = reachable_folder()
        self.addCleanup(shutil.rmtree, folder, True)
        shared = os.path.join(folder, "shared")
        os.mkdir(shared)
        os.chmod(shared, 0o1777)  # like /tmp
        proof = os.path.join(folder, "proof")
        # Not sticky: anyone may rename what is in the first; its group, in the second.
        opened, grouped = os.path.join(folder, "open"), os.path.join(folder, "grouped")
        for path, mode in ((opened, 0o777), (grouped, 0o771)):
            os.mkdir(path)
            os.chmod(path, mode)
        os.chown(grouped, 0, nobody.pw_gid)
        deep = os.path.join(opened, "root's", "state")  # two folders below the open one
        os.mkdir(os.path.dirname(deep), 0o755)
        # A folder of root's with a state of root's, which a link of nobody's leads to.
        target = os.path.join(folder, "target")
        os.makedirs(os.path.join(target, "state"))
        os.chmod(target, 0o711)
        with open(os.path.join(target, "state", "root-secret"), "w") as f:
            f.write("root's alone\n")
        open_message = ("velk: %s, above the state, is writable by other accounts: keep the state in a folder only "
                        "its owner may change\n")
        cases = [
            # (case, state, the folder the message names, message, what nobody plants)
            ("state made by nobody", os.path.join(shared, "state"), os.path.join(shared, "state"),
             "velk: the state folder %s belongs to nobody; a state is used only when it belongs to root or "
             "velk: choose another --state\n", "state"),
            ("folder above made by nobody", os.path.join(shared, "mine", "state"), os.path.join(shared, "mine"),
             "velk: %s, above the state, belongs to nobody: keep the state in folders of root\n", "state"),
            ("folder above open to others", os.path.join(opened, "state"), opened, open_message, "state"),
            ("folder two above open to others", deep, opened, open_message, None),
            ("folder above writable by another group", os.path.join(grouped, "state"), grouped, open_message, None),
            ("link of nobody's on the way", os.path.join(shared, "link", "state"), os.path.join(shared, "link"),
             "velk: %s, on the way to the state, is a link of nobody: give the state's path without it\n", "link"),
        ]
        for i, (name, state, made, message, plant) in enumerate(cases):
            with self.subTest(name):
                conf = os.path.join(shared, "%d.conf" % i)
                commands = {"link": [["ln", "-s", target, made]],
                            "state": [["mkdir", "-p", state],
                                      ["sh", "-c", 'printf "%s" "$1" > "$0"', conf, include_shell(proof)],
                                      ["ln", "-s", conf, os.path.join(state, "lighttpd.conf")]]}
                for cmd in commands.get(plant, []):
                    p = as_user(nobody, *cmd)
                    self.assertEqual(p.returncode, 0, p.stderr)
                before = snapshot(folder)
                self.assertEqual(start_once(state), (1, "", message % made))
                self.assertEqual(snapshot(folder), before)
        self.assertFalse(os.path.exists(proof))

    def test_a_link_of_root_on_the_way_is_followed(self):
        folder = reachable_folder()
        self.addCleanup(shutil.rmtree, folder, True)
        os.mkdir(os.path.join(folder, "real"), 0o711)
        os.symlink("real", os.path.join(folder, "alias"))
        status, banner, _ = start_once(os.path.join(folder, "alias", "state"))
        self.assertEqual((status, banner[0]), (0, "velk is running (state in %s/real/state)" % folder))


@unittest.skipUnless(velk_env.IS_ROOT, "the privilege boundary is tried as root")
class OwnState(PreparedState):
    """What root finds in a state of its own, and in one an earlier version left to
    the account, before it reads or runs anything there."""

    def path(self, name):
        return os.path.join(self.state, name)

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()

    def plant(self, name, kind, uid):
        """Makes the entry `name` in the state: a "file", "folder" (with a file in it),
        "fifo", "socket" or "linked file" (a file with another name outside), owned by `uid`."""
        path = self.path(name)
        if kind == "fifo":
            os.mkfifo(path, 0o600)
        elif kind == "socket":
            sock = socket.socket(socket.AF_UNIX)
            sock.bind(path)
            sock.close()
        elif kind == "folder":
            os.mkdir(path, 0o700)
            self.plant(os.path.join(name, "inside"), "file", uid)
        else:
            with open(path, "w") as f:
                f.write("planted\n")
            os.chmod(path, 0o600)
            if kind == "linked file":
                os.link(path, os.path.join(self.dir, "other-name-" + os.path.basename(name)))
        os.lchown(path, uid, uid and self.account.pw_gid)
        return os.lstat(path)

    def test_the_walk_refuses_what_is_not_of_a_state_and_leaves_the_service_its_own(self):
        velk = self.account.pw_uid
        nobody = pwd.getpwnam("nobody").pw_uid
        cases = [
            # (entry, kind, owner, the refusal, or None when the state is used and the entry left as it is)
            ("ca/planted", "file", velk, "%s belongs to velk, not to root: remove it"),
            ("bin/planted", "file", velk, "%s belongs to velk, not to root: remove it"),
            ("ca/planted", "folder", velk, "%s belongs to velk, not to root: remove it"),
            ("db/planted", "file", nobody, "%s belongs to nobody, not to root or velk: remove it"),
            ("tls/server.key", "linked file", 0, "%s has other names (hard links): remove it"),
            ("log/handed", "linked file", 0, "%s has other names (hard links): remove it"),
            ("ca/fifo", "fifo", 0, "%s is neither a file nor a folder: remove it"),
            ("run/socket", "socket", velk, None),
            ("upload/fifo", "fifo", velk, None),
            ("log/own", "folder", velk, None),
        ]
        for name, kind, uid, refusal in cases:
            with self.subTest(name=name, kind=kind):
                if os.path.lexists(self.path(name)):
                    os.unlink(self.path(name))  # (tls/server.key is made anew)
                before = self.plant(name, kind, uid)
                deployment = velk_env.Deployment(self.state, velk_env.BIN, procs=1)
                if refusal:
                    with self.assertRaises(velk_root.UnsafeState) as refused:
                        deployment.prepare()
                    self.assertEqual(str(refused.exception), refusal % self.path(name))
                else:
                    deployment.prepare()
                after = os.lstat(self.path(name))
                self.assertEqual((after.st_ino, after.st_uid, after.st_mode), (before.st_ino, uid, before.st_mode))
                shutil.rmtree(self.path(name)) if kind == "folder" else os.unlink(self.path(name))

    def test_a_start_refuses_what_the_service_would_take_for_its_database(self):
        """A FIFO beside the database (the service would wait on it forever), or a
        log without its database (it would be applied to a new one): the start
        says so before lighttpd starts."""
        velk = self.account.pw_uid
        os.makedirs(self.path("db"), exist_ok=True)
        for name, kind, refusal in (("db/velk.db-journal", "fifo", "%s is not a file: remove it"),
                                    ("db/velk.db-wal", "file", "%s is there without " + self.path("db/velk.db"))):
            with self.subTest(name):
                if os.path.lexists(self.path("db/velk.db")):
                    os.unlink(self.path("db/velk.db"))
                self.plant(name, kind, velk)
                with self.assertRaises(RuntimeError) as refused:
                    velk_env.Deployment(self.state, velk_env.BIN, procs=1).prepare()
                self.assertIn(refusal % self.path(name), str(refused.exception))
                self.assertFalse(os.path.lexists(self.path("db/velk.db")))
                os.unlink(self.path(name))

    def test_a_start_refuses_a_fifo_at_the_programs_log(self):
        """The programs open log/velk.log as the account: a FIFO there would hold
        each of them at its start, and lighttpd would only not answer. The start
        says so before lighttpd starts, as for lighttpd's own logs."""
        if os.path.lexists(self.path("log/velk.log")):
            os.unlink(self.path("log/velk.log"))
        self.plant("log/velk.log", "fifo", self.account.pw_uid)
        with self.assertRaises(velk_root.UnsafeState) as refused:
            velk_env.Deployment(self.state, velk_env.BIN, procs=1).prepare()
        self.assertEqual(str(refused.exception), "log/velk.log cannot be opened (No such device or address): "
                                                 "remove it")
        self.assertTrue(stat.S_ISFIFO(os.lstat(self.path("log/velk.log")).st_mode))

    def test_what_root_runs_or_reads_is_made_afresh(self):
        """Programs are compared by content, the configuration is written on every
        start, the unused copy of the CA's key goes: in a state of root's and in one
        the account changed before it was converted."""
        def alter(name, uid):
            # Same size and times: only the bytes tell.
            st = os.stat(self.path(name))
            p = as_user(pwd.getpwuid(uid), "/usr/bin/python3", "-c",
                        "import os, sys; f = open(sys.argv[1], 'r+b'); f.write(b'#!/bin/sh\\nexit 7\\n'); "
                        "f.close(); os.utime(sys.argv[1], ns=(int(sys.argv[2]), int(sys.argv[3])))",
                        self.path(name), str(st.st_atime_ns), str(st.st_mtime_ns))
            self.assertEqual(p.returncode, 0, p.stderr)
            self.assertEqual(os.stat(self.path(name)).st_size, st.st_size)

        for owner in ("root", "the account, in an earlier state"):
            with self.subTest(owner):
                uid = 0
                if owner != "root":
                    make_earlier(self.state)
                    uid = self.account.pw_uid
                for name in ("bin/corvane", "bin/mirrane"):
                    alter(name, uid)
                for name in ("velk.conf", "lighttpd.conf"):
                    self.assertEqual(as_user(pwd.getpwuid(uid), "sh", "-c", 'echo "# planted" >> "$0"',
                                             self.path(name)).returncode, 0)
                p = as_user(pwd.getpwuid(uid), "sh", "-c", 'umask 077; echo key > "$0"', self.path("ca/ca.key"))
                self.assertEqual(p.returncode, 0, p.stderr)

                status, banner, _ = start_once(self.state)
                self.assertEqual(status, 0)
                for name in ("corvane", "mirrane"):
                    with open(velk_env.program(name), "rb") as f:
                        self.assertEqual(self.read("bin/" + name), f.read(), name)
                    self.assertEqual(os.stat(self.path("bin/" + name)).st_uid, 0)
                for name in ("velk.conf", "lighttpd.conf"):
                    self.assertNotIn(b"planted", self.read(name), name)
                self.assertFalse(os.path.lexists(self.path("ca/ca.key")))

    def test_what_a_killed_start_left_under_a_temporary_name_goes(self):
        # A start killed between writing a file and renaming it into place leaves
        # it there, root's and closed; the next start would otherwise give it the
        # folder's owner and mode: a TLS key's copy the account's group could read.
        velk = self.account.pw_uid
        cases = [
            # (entry, owner, gone after the next start)
            ("tls/.server.key.0123456789ab", 0, True),
            ("tls/.server.pem.0123456789ab", 0, True),
            ("ca/.velk-ca.pem.0123456789ab", 0, True),
            ("bin/.corvane.0123456789ab", 0, True),
            (".velk.conf.0123456789ab", 0, True),
            # Not a name the start writes under: left to the walk's other rules.
            ("tls/.server.key.not-hex", 0, False),
            # The service's folders hold no file of a start's.
            ("log/.velk.log.0123456789ab", velk, False),
        ]
        for name, uid, gone in cases:
            with self.subTest(name):
                before = self.plant(name, "file", uid)
                velk_env.Deployment(self.state, velk_env.BIN, procs=1).prepare()
                self.assertEqual(not os.path.lexists(self.path(name)), gone)
                if not gone:
                    self.assertEqual(os.lstat(self.path(name)).st_ino, before.st_ino)
                    os.unlink(self.path(name))

    def test_keys_are_closed_to_the_account(self):
        # lighttpd reads the TLS key as root; corvane needs the CA's key and certificate.
        status, _, _ = start_once(self.state)
        self.assertEqual(status, 0)
        for name, readable in (("tls/server.key", False), ("tls/server.pem", False), ("ca/velk-ca.pem", True)):
            with self.subTest(name):
                p = as_user(self.account, "head", "-c", "1", self.path(name))
                self.assertEqual(p.returncode == 0, readable, p.stderr)

    def as_account(self, code, *args):
        p = as_user(self.account, "/usr/bin/python3", "-c", code, *args)
        self.assertEqual(p.returncode, 0, p.stderr)

    def sparse(self, name, size):
        """The account makes `name` (and its folder) a file of `size` bytes that
        takes no room on its disk."""
        self.as_account("import os, sys; os.makedirs(os.path.dirname(sys.argv[1]), exist_ok=True); "
                        "f = open(sys.argv[1] + '.new', 'wb'); f.truncate(int(sys.argv[2])); f.close(); "
                        "os.rename(sys.argv[1] + '.new', sys.argv[1])", self.path(name), str(size))

    def test_conversion_keeps_the_ca_alone_and_makes_a_new_tls_key(self):
        """Of what the account had, conversion keeps only the CA (the service's to
        use anyway), copied bounded; the TLS key, which the account could read, is
        made anew without the old one being read; anything else is dropped unread,
        each named on its own line, escaped."""
        ca = {name: self.read(name) for name in ("ca/ca.crt", "ca/velk-ca.pem")}
        tls = {name: self.read(name) for name in ("tls/server.key", "tls/server.pem", "tls/server.crt")}
        make_earlier(self.state)
        for name in ("tls/server.pem", "tls/server.crt", "tls/earlier.pem"):
            self.sparse(name, 512 << 20)  # were it read, it would be refused
        for i in range(64):
            self.sparse("www/%02d" % i, 1 << 20)
        hostile = os.fsencode(self.path("ca")) + b"/\x1b[2J\xe2\x81\xa6\xff"
        self.as_account("import sys; open(sys.argv[1], 'w').close()", hostile)
        dropped = sorted([self.path("www/%02d" % i) for i in range(64)] + [self.path("ca") + "/\\x1B[2J\\u2066\\xFF"])

        run = Run(args=["--state", self.state, "--https-port", str(velk_env.free_port()),
                        "--http-port", str(velk_env.free_port())])
        self.addCleanup(run.interrupt)
        run.banner()
        run.process.send_signal(signal.SIGINT)
        self.assertEqual(run.process.wait(timeout=60), 0)
        said = run.process.stderr.read().splitlines()
        self.assertEqual(sorted(said), ["velk: %s is no part of a state: dropped it" % p for p in dropped])
        for name, content in ca.items():
            self.assertEqual(self.read(name), content, name)
        for name, content in tls.items():
            self.assertNotEqual(self.read(name), content, name)
            self.assertEqual(os.stat(self.path(name)).st_uid, 0)
        self.assertEqual(sorted(os.listdir(self.path("ca"))), ["ca.crt", "velk-ca.pem"])
        self.assertEqual(sorted(os.listdir(self.path("tls"))), ["server.crt", "server.key", "server.pem"])
        self.assertEqual(os.listdir(self.path("www")), [])

    def test_an_oversized_ca_file_is_refused_unread_on_conversion(self):
        name = "ca/velk-ca.pem"
        pem = self.read(name)
        make_earlier(self.state)
        self.sparse(name, 512 << 20)
        self.assertEqual(start_once(self.state), (1, "", "velk: %s is larger than 65536 bytes, more than it "
                                                  "can be: remove it\n" % self.path(name)))
        self.assertEqual(os.stat(self.path(name)).st_size, 512 << 20)
        self.assertLess(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss, 100 * 1024)
        # Once the file is back, the state converts.
        os.unlink(self.path(name))
        with open(self.path(name), "wb") as f:
            f.write(pem)
        make_earlier(self.state)
        self.assertEqual(start_once(self.state)[0], 0)
        self.assertEqual(self.read(name), pem)

    def test_a_refused_conversion_leaves_the_state_as_found(self):
        """Everything is checked before anything changes: nothing is dropped, copied
        or taken, whether the cause comes first or last in the walk. A CA file with
        other names is refused before it is read, whoever owns it: another name of a
        root-only file (which the account can make where fs.protected_hardlinks is
        0), or of one of the account's."""
        secret = os.path.join(self.dir, "root-secret")
        with open(secret, "wb") as f:
            f.write(b"root's alone\n")
        os.chmod(secret, 0o600)
        ca_crt = self.read("ca/ca.crt")

        def link_secret():
            os.unlink(self.path("ca/ca.crt"))
            os.link(secret, self.path("ca/ca.crt"))

        def unlink_secret():
            os.unlink(self.path("ca/ca.crt"))
            self.as_account("import sys; open(sys.argv[1], 'wb').write(bytes.fromhex(sys.argv[2]))",
                            self.path("ca/ca.crt"), ca_crt.hex())

        cases = [
            # (entry, how it is planted, undone, refusal)
            ("ca/ca.crt", link_secret, unlink_secret, "%s has other names (hard links): remove it"),
            ("ca/velk-ca.pem", lambda: self.as_account("import os, sys; os.link(*sys.argv[1:])",
                                                        self.path("ca/velk-ca.pem"), self.path("db/other-name")),
             lambda: os.unlink(self.path("db/other-name")), "%s has other names (hard links): remove it"),
            ("upload/planted", lambda: self.as_account("import os, sys; os.symlink('/etc/shadow', sys.argv[1])",
                                                        self.path("upload/planted")),
             lambda: os.unlink(self.path("upload/planted")), "%s is a symbolic link; the state holds none: remove it"),
        ]
        def copies_of_secret():
            found = []
            for folder, _, files in os.walk(self.state):
                for path in (os.path.join(folder, name) for name in files):
                    with open(path, "rb") as f:
                        if b"root's alone" in f.read() and not os.path.samefile(path, secret):
                            found.append(path)
            return found

        make_earlier(self.state)
        for name, plant, undo, refusal in cases:
            with self.subTest(name):
                plant()
                try:
                    before = entries(self.state)
                    outcome = start_once(self.state)
                    self.assertEqual(copies_of_secret(), [])
                    self.assertEqual(outcome, (1, "", "velk: %s\n" % (refusal % self.path(name))))
                    self.assertEqual(entries(self.state), before)
                finally:
                    undo()

    def test_the_logs_lighttpd_is_handed_are_only_the_service_own(self):
        # Planted after the state was checked, before lighttpd (root) would open the path:
        # a link to a file of root's, or another name of a file of nobody's, which
        # handed over would become the account's.
        secret = os.path.join(self.dir, "root-secret")
        with open(secret, "w") as f:
            f.write("root's alone\n")
        os.chmod(secret, 0o600)
        nobody = pwd.getpwnam("nobody")
        foreign = os.path.join(self.dir, "nobody's")
        with open(foreign, "w") as f:
            f.write("nobody's\n")
        os.chown(foreign, nobody.pw_uid, nobody.pw_gid)
        os.chmod(foreign, 0o666)  # which lets the account give it another name
        state = velk_root.State(self.account)
        fd = state.open(self.state)
        self.addCleanup(os.close, fd)
        for name, plant, target, owner in (("lighttpd-error.log", "-sf", secret, (0, 0o600)),
                                           ("breakage.log", "-sf", secret, (0, 0o600)),
                                           ("breakage.log", "-f", foreign, (nobody.pw_uid, 0o666))):
            with self.subTest(name=name, target=target):
                p = as_user(self.account, "ln", plant, target, self.path("log/" + name))
                self.assertEqual(p.returncode, 0, p.stderr)
                with self.assertRaises(velk_root.UnsafeState):
                    state.open_log(fd, name)
                st = os.stat(target)
                self.assertEqual((st.st_uid, stat.S_IMODE(st.st_mode)), owner)


@unittest.skipUnless(velk_env.IS_ROOT, "the service account is created as root")
class AccountCreation(unittest.TestCase):
    """Deployments started at once on a machine without the account: one lookup and
    creation at a time, and every caller gets an entry whose group exists. Tried on
    a throwaway account through the same function."""

    def remove(self):
        subprocess.run(["userdel", self.name], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        subprocess.run(["groupdel", self.name], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def test_parallel_creation_gives_one_consistent_account(self):
        # A name of this run's own: suites run side by side on one machine.
        self.name = "velk-race-" + os.urandom(5).hex()
        self.assertRaises(KeyError, pwd.getpwnam, self.name)
        self.addCleanup(self.remove)
        code = ("import sys; sys.path.insert(0, sys.argv[1]); import velk_deploy, grp; "
                "e = velk_deploy.service_account(sys.argv[2]); print(e.pw_uid, e.pw_gid, grp.getgrgid(e.pw_gid).gr_name)")
        callers = [subprocess.Popen(["/usr/bin/python3", "-c", code, os.path.join(velk_env.SOURCE_DIR, "deploy"),
                                     self.name], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                   for _ in range(16)]
        for c in callers:  # ended before the account is removed
            self.addCleanup(lambda c=c: c.poll() is not None or (c.kill(), c.wait()))
        answers = set()
        for c in callers:
            out, err = c.communicate(timeout=120)
            self.assertEqual(c.returncode, 0, err)
            answers.add(out)
        self.assertEqual(len(answers), 1, answers)
        uid, gid, group = answers.pop().split()
        self.assertEqual(group, self.name)
        for table, key in (("/etc/passwd", uid), ("/etc/group", gid)):
            with open(table) as f:
                entries = [l.split(":") for l in f if l.startswith(self.name + ":")]
            self.assertEqual(len(entries), 1, (table, entries))
            self.assertEqual(entries[0][2], key, table)


@unittest.skipUnless(velk_env.IS_ROOT, "the run command's accounts are tried as root")
class Stop(unittest.TestCase):
    def test_ctrl_c_leaves_no_program_even_a_stopped_one(self):
        folder = reachable_folder()
        self.addCleanup(shutil.rmtree, folder, True)
        run = Run(args=["--state", os.path.join(folder, "state"), "--https-port", str(velk_env.free_port()),
                        "--http-port", str(velk_env.free_port())])
        self.addCleanup(run.interrupt)
        banner = run.banner()
        state = banner[0][len("velk is running (state in "):-1]
        started = processes_of(state)
        corvanes = velk_load.program_pids("corvane", state)
        self.assertTrue(corvanes)
        # A wrong password holds its corvane for a pause: the request is in flight when
        # Ctrl-C comes, and that process is stopped, so it never finishes it.
        url = next(l for l in banner if l.startswith("  SOAP service:")).split()[-1]
        client = subprocess.Popen(["curl", "-sS", "-k", "--max-time", "30", "-H", "Content-Type: text/xml",
                                   "--data-binary", envelope("authenticate", [("login", "nobody-here"),
                                                                              ("password", "wrong")]).decode(), url],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(client.wait, 60)
        busy = velk_load.wait_until(lambda: next((p for p in corvanes if pausing(p)), None), 10,
                                    "a corvane to pause on the wrong password")
        os.kill(busy, signal.SIGSTOP)

        run.process.send_signal(signal.SIGINT)
        self.assertEqual(run.process.wait(timeout=60), 0)
        # lighttpd cuts the stalled request once its graceful stop has waited long
        # enough; the stopped corvane ends with the run's namespace.
        self.assertEqual(run.rest()[-1:], ["velk stopped."])
        # Gone by the time it says so: no waiting here.
        self.assertEqual(processes_of(state), [])
        self.assertEqual([p for p in started if alive(p)], [])


def pausing(pid):
    """True while the process sleeps in a timed pause (nanosleep or clock_nanosleep)."""
    try:
        with open("/proc/%d/syscall" % pid) as f:
            return f.read().split()[0] in ("35", "230")
    except (OSError, IndexError):
        return False


def alive(pid):
    """True while the process exists and has not ended (a zombie has)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


if __name__ == "__main__":
    unittest.main()
