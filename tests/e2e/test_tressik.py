"""tressik end to end: two corvane instances behind lighttpd over HTTPS, each with
its own database and CA. Applications register and create users through plain
SOAP calls; tressik then checks, maps and migrates them from one to the other.
Fake services over plain HTTP answer with faults and texts no real service
sends, to show how tressik prints them."""

import hashlib
import http.client
import http.server
import os
import re
import shutil
import socket
import ssl
import subprocess
import tempfile
import threading
import unittest
import uuid
import xml.etree.ElementTree as ET
from xml.sax.saxutils import escape

import velk_env

TRESSIK = velk_env.program("tressik")
NS = "http://velk.example.org/schemas/velk/1"
SOAP11 = "http://schemas.xmlsoap.org/soap/envelope/"


class SoapFault(Exception):
    def __init__(self, code, text):
        super().__init__("%s: %s" % (code, text))
        self.code = code


class Service:
    """One running instance, called over HTTPS as one application (or anonymously)."""

    def __init__(self, deployment):
        self.deployment = deployment
        self.url = deployment.service_url()

    def call(self, operation, fields=(), cert=None):
        body = "".join("<velk:%s>%s</velk:%s>" % (k, escape(v), k) for k, v in fields)
        envelope = ('<?xml version="1.0" encoding="UTF-8"?>'
                    '<SOAP-ENV:Envelope xmlns:SOAP-ENV="%s" xmlns:velk="%s"><SOAP-ENV:Body>'
                    '<velk:%s>%s</velk:%s></SOAP-ENV:Body></SOAP-ENV:Envelope>'
                    % (SOAP11, NS, operation, body, operation))
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        tls.check_hostname = False
        tls.verify_mode = ssl.CERT_NONE
        if cert:
            tls.load_cert_chain(cert)
        conn = http.client.HTTPSConnection("127.0.0.1", self.deployment.https_port, context=tls,
                                           timeout=30)
        try:
            conn.request("POST", "/", envelope.encode(),
                         {"Content-Type": "text/xml; charset=utf-8", "SOAPAction": '""'})
            answer = conn.getresponse().read()
        finally:
            conn.close()
        root = ET.fromstring(answer)
        fault = root.find(".//{%s}Fault" % SOAP11)
        if fault is not None:
            raise SoapFault(fault.findtext("faultcode"), fault.findtext("faultstring"))
        # Leaf elements of the response by local name (every name used here is unique).
        return {e.tag.split("}")[-1]: (e.text or "") for e in root.iter() if len(e) == 0}

    def register(self, workdir, name):
        """Registers an application; returns (id, path of its key+certificate file)."""
        r = self.call("registerApplication", [("name", name), ("displayName", name),
                                              ("version", "1"), ("capabilities", "")])
        path = os.path.join(workdir, "%s.pem" % name)
        with open(path, "w") as f:
            f.write(r["certificate"])
        return r["applicationId"], path

    def create_user(self, cert, login, password_hash, hash_type, user_id=None):
        user_id = user_id or str(uuid.uuid4())
        self.call("createUser", [("login", login), ("password", password_hash),
                                 ("passwordHashType", hash_type), ("userId", user_id)], cert)
        return user_id

    def store_login(self, user_id, login):
        """Writes a login straight into the database, as the service account, the
        way a text stored before the service checked it would stand."""
        subprocess.run(velk_env.velk_deploy.as_account(self.deployment.account, [
            "sqlite3", self.deployment.database,
            "UPDATE users SET login = '%s' WHERE id = '%s'" % (login.replace("'", "''"), user_id)]),
            check=True, stdout=subprocess.DEVNULL)

    def user_id(self, login):
        return self.call("getUserId", [("login", login)])["userId"]

    def owner(self, user_id):
        return self.call("getUser", [("userId", user_id)])["applicationId"]

    def authenticate(self, login, password):
        """The user's id when the password opens a session (anonymous callers may)."""
        return self.call("authenticate", [("login", login), ("password", password)])["userId"]


def stored_hash(hash_type, password):
    if hash_type in ("sha1", "md5"):
        return hashlib.new(hash_type, password.encode()).hexdigest()
    if hash_type == "md5_crypt":
        return subprocess.run(["openssl", "passwd", "-1", "-salt", "mig8salt", password],
                              check=True, stdout=subprocess.PIPE, text=True).stdout.strip()
    raise ValueError(hash_type)


# A minimal authority configuration for `openssl ca`, which (unlike `openssl x509
# -req` on OpenSSL 3.0) sets any validity, a past one included.
CA_CONFIG = """[ca]
default_ca = issuer
[issuer]
database = index.txt
new_certs_dir = .
rand_serial = yes
default_md = sha256
policy = any
unique_subject = no
[any]
commonName = supplied
"""


def issue(ca_dir, workdir, name, cn, san=None, dates=None):
    """A key and a certificate for CN=cn signed by the CA of `ca_dir` (ca.crt, and
    its key in velk-ca.pem): valid for two days from now, or between `dates` (start, end as
    YYYYMMDDHHMMSSZ); with subjectAltName `san` when given. Returns (key, crt)."""
    scratch = tempfile.mkdtemp(dir=workdir)
    with open(os.path.join(scratch, "ca.cnf"), "w") as f:
        f.write(CA_CONFIG)
    open(os.path.join(scratch, "index.txt"), "w").close()
    key, csr, crt = (os.path.join(workdir, name + ext) for ext in (".key", ".csr", ".crt"))
    cmd = ["openssl", "ca", "-batch", "-notext", "-config", "ca.cnf", "-in", csr, "-out", crt,
           "-cert", os.path.join(ca_dir, "ca.crt"), "-keyfile", os.path.join(ca_dir, "velk-ca.pem")]
    cmd += ["-startdate", dates[0], "-enddate", dates[1]] if dates else ["-days", "2"]
    if san:
        with open(os.path.join(scratch, "ext"), "w") as f:
            f.write("subjectAltName=%s\n" % san)
        cmd += ["-extfile", "ext"]
    for args, cwd in ((["openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=" + cn,
                        "-keyout", key, "-out", csr], None), (cmd, scratch)):
        subprocess.run(args, cwd=cwd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return key, crt


def concatenate(path, *parts):
    """The files `parts` one after the other in a new file `path`."""
    with open(path, "w") as f:
        for part in parts:
            with open(part) as p:
                f.write(p.read())
    return path


class LocalServer:
    """A server on 127.0.0.1 that hands each connection it accepts to handle()."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return  # closed
            with conn:
                # Generous: a handshake cut by this bound on a busy machine reads as
                # another fault than the one a test looks for.
                conn.settimeout(60)
                try:
                    self.handle(conn)
                except OSError:  # ssl.SSLError included
                    pass

    def close(self):
        self.sock.close()


class BrokenService(LocalServer):
    """Reads each HTTP request and then either answers with status 500 and no
    body (what corvane answers when it cannot open its database) or, with
    answer None, closes the connection without a word."""

    def __init__(self, answer):
        self.answer = answer
        super().__init__()
        self.url = "http://127.0.0.1:%d/" % self.port

    def handle(self, conn):
        request = b""
        while b"\r\n\r\n" not in request:
            chunk = conn.recv(4096)
            if not chunk:
                break
            request += chunk
        if self.answer:
            conn.sendall(self.answer)


class StalledService(LocalServer):
    """Reads a request (over https: takes the connection and starts no
    handshake) and then says nothing until closed."""

    def __init__(self, scheme="http"):
        self.scheme = scheme
        self.closed = threading.Event()
        super().__init__()
        self.url = "%s://127.0.0.1:%d/" % (scheme, self.port)

    def handle(self, conn):
        request = b""
        while self.scheme == "http" and b"Envelope>" not in request:
            chunk = conn.recv(65536)
            if not chunk:
                return
            request += chunk
        self.closed.wait(120)

    def close(self):
        self.closed.set()
        super().close()


class Endless:
    """An answer of FakeSoapService: status 200, the envelope up to `opening`,
    and then a text that never ends, sent as fast as the client takes it."""

    def __init__(self, opening):
        self.opening = opening


class FakeTlsService(LocalServer):
    """Speaks TLS with a certificate for another name (elsewhere.test only):
    self-signed, or the (key, crt) given; records whatever a client sends once
    the handshake is done, and answers nothing."""

    def __init__(self, workdir, key_crt=None):
        if key_crt:
            key, crt = key_crt
        else:
            crt, key = os.path.join(workdir, "fake.crt"), os.path.join(workdir, "fake.key")
            subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-sha256",
                            "-days", "2", "-subj", "/CN=elsewhere.test",
                            "-addext", "subjectAltName=DNS:elsewhere.test", "-keyout", key,
                            "-out", crt],
                           check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.crt = crt
        self.tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.tls.load_cert_chain(crt, key)
        self.received = []
        super().__init__()

    def handle(self, conn):
        with self.tls.wrap_socket(conn, server_side=True) as tls:
            chunk = tls.recv(65536)
            while chunk:
                self.received.append(chunk)
                chunk = tls.recv(65536)


class FakeSoapService:
    """A service over http://127.0.0.1:PORT that answers each operation (the
    request body's first velk element) with the next of its canned answers,
    the last one again once they run out: an answer is an HTTP status and a
    body, an Endless one, or None for none at all (the connection is held until
    close()). `operations` lists the operations asked for, in order. It
    stops on close() and, should a test never call that, after a minute on its
    own."""

    ENVELOPE = ('<?xml version="1.0" encoding="UTF-8"?>\n<SOAP-ENV:Envelope xmlns:SOAP-ENV='
                '"http://www.w3.org/2003/05/soap-envelope" xmlns:velk="%s"><SOAP-ENV:Body>%%s'
                '</SOAP-ENV:Body></SOAP-ENV:Envelope>' % NS)

    @classmethod
    def ok(cls, operation, **fields):
        body = "".join("<velk:%s>%s</velk:%s>" % (k, escape(v), k) for k, v in fields.items())
        return 200, cls.ENVELOPE % ("<velk:%sResponse>%s</velk:%sResponse>"
                                    % (operation, body, operation))

    @classmethod
    def fault(cls, reason, detail=None, subcode="velk:internalError"):
        return 500, cls.ENVELOPE % (
            "<SOAP-ENV:Fault><SOAP-ENV:Code><SOAP-ENV:Value>SOAP-ENV:Receiver</SOAP-ENV:Value>"
            "<SOAP-ENV:Subcode><SOAP-ENV:Value>%s</SOAP-ENV:Value></SOAP-ENV:Subcode>"
            "</SOAP-ENV:Code><SOAP-ENV:Reason><SOAP-ENV:Text xml:lang=\"en\">%s</SOAP-ENV:Text>"
            "</SOAP-ENV:Reason>%s</SOAP-ENV:Fault>"
            % (subcode, escape(reason),
               "" if detail is None else "<SOAP-ENV:Detail>%s</SOAP-ENV:Detail>" % escape(detail)))

    def __init__(self, answers):
        self.answers = {op: list(a) for op, a in answers.items()}
        self.operations = []
        self.closed = threading.Event()
        fake = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"  # tressik keeps its connection
            timeout = 10

            def do_POST(self):
                request = self.rfile.read(int(self.headers.get("Content-Length", 0)))
                operation = re.search(rb"<velk:(\w+)", request).group(1).decode()
                fake.operations.append(operation)
                queue = fake.answers[operation]
                answer = queue.pop(0) if len(queue) > 1 else queue[0]
                self.close_connection = answer is None or isinstance(answer, Endless)
                if answer is None:
                    fake.closed.wait(60)
                    return
                if isinstance(answer, Endless):
                    self.send_response(200)
                    self.send_header("Content-Type", "application/soap+xml; charset=utf-8")
                    self.end_headers()
                    self.wfile.write((fake.ENVELOPE.split("%s")[0] + answer.opening).encode())
                    text = b"a" * 65536
                    try:
                        while not fake.closed.is_set():
                            self.wfile.write(text)
                    except OSError:
                        pass  # the client has given up
                    return
                status, body = answer
                data = body.encode()
                self.send_response(status)
                self.send_header("Content-Type", "application/soap+xml; charset=utf-8")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.url = "http://127.0.0.1:%d/" % self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, args=(0.05,), daemon=True).start()
        self.deadline = threading.Timer(60, self.server.shutdown)
        self.deadline.daemon = True
        self.deadline.start()

    def close(self):
        self.closed.set()
        self.deadline.cancel()
        self.server.shutdown()
        self.server.server_close()


class Tressik(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="velk-tressik-")
        os.chmod(cls.dir, 0o711)  # the service account reaches the states inside
        cls.addClassCleanup(shutil.rmtree, cls.dir, True)
        # The source's server certificate is the deployment's self-signed one; the
        # target's is issued by an authority, as in production, for 127.0.0.1 and
        # localhost (the authority itself names neither).
        cls.server_ca = os.path.join(cls.dir, "server-ca")
        velk_env.make_ca(cls.server_ca, cn="velk test servers' CA")
        key, crt = issue(cls.server_ca, cls.server_ca, "target", "localhost",
                         san="IP:127.0.0.1,DNS:localhost")
        tls = os.path.join(cls.dir, "target", "tls")  # the deployment keeps what it finds there
        os.makedirs(tls)
        # lighttpd sends the chain it finds after the certificate.
        chain = (crt, os.path.join(cls.server_ca, "ca.crt"))
        for name, parts in (("server.pem", chain + (key,)), ("server.crt", (crt,)),
                            ("server.key", (key,))):
            concatenate(os.path.join(tls, name), *parts)
        cls.services = []
        for name in ("source", "target"):
            d = velk_env.Deployment(os.path.join(cls.dir, name), velk_env.BIN, relay=None,
                                    soap=True, procs=1)
            cls.addClassCleanup(d.stop)
            d.start()
            cls.services.append(Service(d))
        cls.source, cls.target = cls.services
        # tressik trusts what OpenSSL's default locations hold: the source's
        # self-signed certificate is its own authority, the target's is not.
        cls.trusted = concatenate(os.path.join(cls.dir, "trusted.pem"),
                                  cls.source.deployment.server_crt,
                                  os.path.join(cls.server_ca, "ca.crt"))

    def setUp(self):
        # Logins are unique over a whole service: each test keeps its own.
        self.prefix = self.id().rsplit(".", 1)[-1].replace("test_", "")[:6] + "-"
        self.work = tempfile.mkdtemp(dir=self.dir)

    def login(self, name):
        return self.prefix + name

    def tressik(self, mode, from_cert, to_cert, *extra, from_url=None, to_url=None, trusted=None):
        cmd = [TRESSIK, mode, "--app-from-cert=" + from_cert, "--app-to-cert=" + to_cert,
               "--velk-from-url=" + (from_url or self.source.url),
               "--velk-to-url=" + (to_url or self.target.url)] + list(extra)
        env = dict(os.environ, SSL_CERT_FILE=trusted or self.trusted)
        env.pop("SSL_CERT_DIR", None)
        p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                           timeout=60, env=env)
        return p.returncode, p.stdout, p.stderr

    def write(self, name, text):
        path = os.path.join(self.work, name)
        with open(path, "w") as f:
            f.write(text)
        return path

    def source_users(self, cert, users):
        """Creates (name, hash type, password) users on the source; returns {name: id}."""
        return {name: self.source.create_user(cert, self.login(name), stored_hash(t, pw), t)
                for name, t, pw in users}

    def assert_migrated(self, login, password, user_id):
        self.assertEqual(self.target.authenticate(login, password), user_id, login)
        self.assertEqual(self.target.user_id(login), user_id, login)

    def test_check_reports_conflicts_with_other_applications_only(self):
        _, src = self.source.register(self.work, "chk-src")
        to_id, dst = self.target.register(self.work, "chk-dst")
        _, other = self.target.register(self.work, "chk-other")
        ids = self.source_users(src, [("alice", "sha1", "a-pw"), ("bob", "md5", "b-pw")])

        code, out, err = self.tressik("check", src, dst)
        self.assertEqual((code, out, err), (0, "NO CONFLICTS. It is safe to perform migration\n", ""))
        with self.assertRaises(SoapFault) as free:
            self.target.user_id(self.login("alice"))
        self.assertEqual(free.exception.code, "velk:noSuchUser")  # check mode creates nothing

        taken = self.target.create_user(other, self.login("bob"), stored_hash("sha1", "x"), "sha1")
        self.target.create_user(dst, self.login("alice"), stored_hash("sha1", "y"), "sha1")
        code, out, err = self.tressik("check", src, dst)
        self.assertEqual(code, 1, err)
        self.assertEqual(out, "CONFLICT: %s(%s>%s)\n" % (self.login("bob"), ids["bob"], taken))

        # A map file renaming the taken login clears the conflict.
        mapfile = self.write("map", "%s %s\n" % (self.login("bob"), self.login("bobby")))
        code, out, err = self.tressik("check", src, dst, "--mapfile=" + mapfile)
        self.assertEqual((code, out, err), (0, "NO CONFLICTS. It is safe to perform migration\n", ""))

    def test_logins_print_escaped(self):
        # A login stored by an earlier version may hold control bytes (the service
        # now refuses them): it must not drive the operator's terminal or add a
        # line that reads as tressik's own.
        _, src = self.source.register(self.work, "esc-src")
        _, dst = self.target.register(self.work, "esc-dst")
        _, other = self.target.register(self.work, "esc-other")
        login = self.login("\x1b]0;owned\x07eve\nNO CONFLICTS")
        shown = self.login("\\x1B]0;owned\\x07eve\\nNO CONFLICTS")
        eve = self.source.create_user(src, self.login("eve"), stored_hash("sha1", "e-pw"), "sha1")
        taken = self.target.create_user(other, self.login("eve"), stored_hash("sha1", "x"), "sha1")
        for service, user in ((self.source, eve), (self.target, taken)):
            service.store_login(user, login)

        code, out, _ = self.tressik("check", src, dst)
        self.assertEqual((code, out), (1, "CONFLICT: %s(%s>%s)\n" % (shown, eve, taken)))
        # The target refuses to store the renamed login; whatever tressik says of it
        # holds no raw control byte.
        code, out, err = self.tressik("auto", src, dst)
        self.assertTrue(out.startswith("CONFLICT: %s(%s>%s)\n" % (shown, eve, taken)), out)
        for text in (out, err):
            self.assertFalse(any(ord(c) < 0x20 and c != "\n" for c in text), repr(text))
            self.assertNotIn("\nNO CONFLICTS", text)

    def test_map_renames_then_a_second_run_meets_the_ids(self):
        _, src = self.source.register(self.work, "map-src")
        _, dst = self.target.register(self.work, "map-dst")
        ids = self.source_users(src, [("mia", "sha1", "m-pw"), ("max", "md5_crypt", "x-pw")])

        unknown = self.write("bad-map", "%s nobody-new\n" % self.login("nobody"))
        code, _, err = self.tressik("map", src, dst, "--mapfile=" + unknown)
        self.assertEqual(code, 1)
        self.assertEqual(err, "ERROR: Wrong old login in mapfile (%s)\nMapfile contain unmatched logins\n"
                         % self.login("nobody"))
        missing = os.path.join(self.work, "no-such-map")
        code, _, err = self.tressik("map", src, dst, "--mapfile=" + missing)
        self.assertEqual((code, err), (1, "ERROR: can't read map file %s\n" % missing))

        mapfile = self.write("map", "%s %s\n" % (self.login("mia"), self.login("anna")))
        code, out, err = self.tressik("map", src, dst, "--mapfile=" + mapfile)
        self.assertEqual((code, out, err), (0, "", ""))
        self.assert_migrated(self.login("anna"), "m-pw", ids["mia"])
        self.assert_migrated(self.login("max"), "x-pw", ids["max"])
        with self.assertRaises(SoapFault):
            self.target.user_id(self.login("mia"))

        code, out, err = self.tressik("map", src, dst, "--mapfile=" + mapfile)
        self.assertEqual(code, 1)
        self.assertEqual(err, "Error registering user: (SOAP-ENV:Sender) "
                              "Supplied userId is already registered\n"
                              "ERROR: stopped at user %s (%s): moved the 0 users listed before "
                              "it, not the 1 after it\n" % (self.login("anna"), ids["mia"]))

    def test_auto_renames_taken_logins_replaces_own_ones_and_cleans_up(self):
        from_id, src = self.source.register(self.work, "auto-src")
        to_id, dst = self.target.register(self.work, "auto-dst")
        _, other = self.target.register(self.work, "auto-other")
        users = [("bob", "md5", "b-pw"), ("agent7", "sha1", "7-pw"),
                 ("carol", "md5_crypt", "c-pw"), ("alice", "sha1", "a-pw")]
        ids = self.source_users(src, users)
        taken = {name: self.target.create_user(other, self.login(name), stored_hash("sha1", "x"),
                                               "sha1")
                 for name in ("bob", "agent7", "agent7_1")}
        old_carol = self.target.create_user(dst, self.login("carol"), stored_hash("sha1", "y"), "sha1")

        code, out, err = self.tressik("auto", src, dst, "--cleanup")
        self.assertEqual((code, err), (0, ""))
        # The conflict check reports what creation then renames; carol is no conflict.
        self.assertEqual(out.splitlines(), [
            "CONFLICT: %s(%s>%s)" % (self.login("bob"), ids["bob"], taken["bob"]),
            "CONFLICT: %s(%s>%s)" % (self.login("agent7"), ids["agent7"], taken["agent7"]),
            "MANGLED(%s:%s): %s" % (self.login("bob"), ids["bob"], self.login("bob1")),
            "MANGLED(%s:%s): %s" % (self.login("agent7"), ids["agent7"], self.login("agent7_2"))])

        for name, target_login in (("bob", "bob1"), ("agent7", "agent7_2"), ("carol", "carol"),
                                   ("alice", "alice")):
            password = dict((n, pw) for n, _, pw in users)[name]
            self.assert_migrated(self.login(target_login), password, ids[name])
            self.assertEqual(self.target.owner(ids[name]), to_id)
        with self.assertRaises(SoapFault) as gone:
            self.target.owner(old_carol)
        self.assertEqual(gone.exception.code, "velk:noSuchUser")

        with self.assertRaises(SoapFault) as unregistered:
            self.source.call("getApplication", [("applicationId", from_id)])
        self.assertEqual(unregistered.exception.code, "velk:noSuchApplication")

    def test_renaming_tries_a_hundred_logins(self):
        _, src = self.source.register(self.work, "hun-src")
        _, dst = self.target.register(self.work, "hun-dst")
        _, other = self.target.register(self.work, "hun-other")
        ids = self.source_users(src, [("zed", "sha1", "z-pw")])
        for n in range(99):  # zed, zed1 .. zed98
            self.target.create_user(other, self.login("zed%s" % (n or "")), stored_hash("sha1", "x"),
                                    "sha1")

        code, out, err = self.tressik("auto", src, dst)
        self.assertEqual((code, err), (0, ""))
        self.assertIn("MANGLED(%s:%s): %s\n" % (self.login("zed"), ids["zed"], self.login("zed99")),
                      out)
        # Every candidate for zed is taken now: zoe, mapped to zed, gets no login, and the
        # run stops saying so.
        other_src = self.source.register(self.work, "hun-src2")[1]
        zoe = self.source.create_user(other_src, self.login("zoe2"), stored_hash("sha1", "p"), "sha1")
        mapfile = self.write("map", "%s %s\n" % (self.login("zoe2"), self.login("zed")))
        code, out, err = self.tressik("map", other_src, dst, "--mapfile=" + mapfile)
        self.assertEqual((code, err), (1, "Error registering user: %s and the 99 logins made from "
                                          "it are all taken\nERROR: stopped at user %s (%s): moved "
                                          "the 0 users listed before it, not the 0 after it\n"
                                          % (self.login("zed"), self.login("zed"), zoe)))
        self.assertNotIn("MANGLED", out)
        with self.assertRaises(SoapFault):
            self.target.owner(zoe)

    def test_unreachable_service_and_unreadable_certificate(self):
        _, src = self.source.register(self.work, "err-src")
        _, dst = self.target.register(self.work, "err-dst")
        closed = "https://127.0.0.1:%d/" % velk_env.free_port()

        code, out, err = self.tressik("check", src, dst, from_url=closed, to_url=closed)
        self.assertEqual((code, out), (1, ""))
        self.assertEqual(err, "ERROR: velk-from-url check failed\nERROR: velk-to-url check failed\n")
        code, _, err = self.tressik("check", src, dst, "-v", to_url=closed)
        self.assertEqual(code, 1)
        self.assertIn("Failed to get VELK settings (", err)
        self.assertNotIn("velk-from-url check failed", err)
        self.assertIn("ERROR: velk-to-url check failed\n", err)

        code, out, err = self.tressik("check", os.path.join(self.work, "missing.pem"), dst)
        self.assertEqual((code, out, err), (10, "", "Certificate file is not readable\n"))

    def test_a_failing_service_is_named_with_its_cause(self):
        _, src = self.source.register(self.work, "cause-src")
        _, dst = self.target.register(self.work, "cause-dst")
        empty_500 = BrokenService(b"HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n"
                                  b"Connection: close\r\n\r\n")
        self.addCleanup(empty_500.close)
        hang_up = BrokenService(None)
        self.addCleanup(hang_up.close)

        code, out, err = self.tressik("check", src, dst, "-v", from_url=empty_500.url,
                                      to_url=hang_up.url)
        self.assertEqual((code, out), (1, ""))
        lines = err[err.index("Checking VELK URLs...\n"):].splitlines()[1:]
        self.assertEqual(len(lines), 4, err)
        self.assertEqual(lines[0], "Failed to get VELK settings ((SOAP-ENV:Sender) "
                                   "Error 500: HTTP 500 Internal Server Error)")
        self.assertEqual(lines[1], "ERROR: velk-from-url check failed")
        self.assertRegex(lines[2], r"^Failed to get VELK settings \(\(SOAP-ENV:\w+\) End of file")
        self.assertEqual(lines[3], "ERROR: velk-to-url check failed")

        # Plain HTTP sent to the TLS port: whatever the engine makes of the
        # answer, the line names it.
        plain = self.source.url.replace("https://", "http://")
        code, _, err = self.tressik("check", src, dst, "-v", from_url=plain)
        self.assertEqual(code, 1)
        self.assertRegex(err, r"\nFailed to get VELK settings \(\(SOAP-ENV:\w+\) \w.*\)\n"
                              r"ERROR: velk-from-url check failed\n")

    def test_a_server_that_does_not_verify_is_sent_nothing(self):
        from_id, src = self.source.register(self.work, "tls-src")
        _, dst = self.target.register(self.work, "tls-dst")
        ids = self.source_users(src, [("tina", "sha1", "t-pw")])
        fake = FakeTlsService(self.work)
        self.addCleanup(fake.close)
        with open(self.trusted) as trusted, open(fake.crt) as fake_crt:
            trusting_fake = self.write("trusting-fake.pem", trusted.read() + fake_crt.read())
        only_source = self.source.deployment.server_crt

        cases = [
            ("an authority nobody trusts", self.target.url, only_source,
             "self-signed certificate in certificate chain"),
            ("a fake of another name", "https://127.0.0.1:%d/" % fake.port, self.trusted,
             "self-signed certificate"),
            ("trusted, not for this address", "https://127.0.0.1:%d/" % fake.port, trusting_fake,
             "IP address mismatch"),
            ("trusted, not for this name", "https://localhost:%d/" % fake.port, trusting_fake,
             "hostname mismatch"),
        ]
        for what, to_url, trusted, reason in cases:
            with self.subTest(what):
                code, out, err = self.tressik("auto", src, dst, "--cleanup", to_url=to_url,
                                              trusted=trusted)
                self.assertEqual((code, out), (1, ""))
                self.assertEqual(err, "Failed to get VELK settings ((SOAP-ENV:Sender) certificate "
                                      "verify failed: %s)\nERROR: velk-to-url check failed\n" % reason)
        self.assertEqual(fake.received, [])
        with self.assertRaises(SoapFault) as absent:
            self.target.owner(ids["tina"])
        self.assertEqual(absent.exception.code, "velk:noSuchUser")
        self.assertEqual(self.source.call("getApplication", [("applicationId", from_id)])["name"],
                         "tls-src")

    def test_a_server_certificate_from_an_authority_must_name_the_host(self):
        # The target's certificate comes from an authority that names no host:
        # the name check applies to the server's own certificate, not to the chain.
        _, src = self.source.register(self.work, "auth-src")
        _, dst = self.target.register(self.work, "auth-dst")
        ids = self.source_users(src, [("ada", "sha1", "a-pw")])
        by_name = "https://localhost:%d/" % self.target.deployment.https_port
        code, out, err = self.tressik("auto", src, dst, to_url=by_name)
        self.assertEqual((code, out, err), (0, "", ""))
        self.assert_migrated(self.login("ada"), "a-pw", ids["ada"])

        # The same authority's certificate for another host.
        elsewhere = FakeTlsService(self.work, issue(self.server_ca, self.work, "elsewhere",
                                                    "elsewhere.test", san="DNS:elsewhere.test"))
        self.addCleanup(elsewhere.close)
        for host, reason in (("localhost", "hostname mismatch"), ("127.0.0.1", "IP address mismatch")):
            code, out, err = self.tressik("auto", src, dst,
                                          to_url="https://%s:%d/" % (host, elsewhere.port))
            self.assertEqual((code, out), (1, ""), host)
            self.assertEqual(err, "Failed to get VELK settings ((SOAP-ENV:Sender) certificate "
                                  "verify failed: %s)\nERROR: velk-to-url check failed\n" % reason)
        self.assertEqual(elsewhere.received, [])

    def test_an_expired_certificate_stops_the_run_before_anything_moves(self):
        # Signed by the service's own authority for the right application, but
        # expired: the service takes its bearer for an anonymous caller, to whom
        # the source lists no users; a run would move nobody and succeed.
        from_id, src = self.source.register(self.work, "exp-src")
        to_id, dst = self.target.register(self.work, "exp-dst")
        ids = self.source_users(src, [("eli", "sha1", "e-pw")])
        past = ("20200101000000Z", "20200102000000Z")
        expired = {}
        for side, service, app_id in (("from", self.source, from_id), ("to", self.target, to_id)):
            expired[side] = concatenate(os.path.join(self.work, side + "-expired.pem"),
                                        *issue(service.deployment.ca_dir, self.work, side + "-expired",
                                               app_id, dates=past))
        line = ("ERROR: application %s of --app-%s-cert is an anonymous caller at --velk-%s-url: "
                "its certificate expired on 2020-01-02 00:00:00Z\n")

        code, out, err = self.tressik("check", expired["from"], dst)
        self.assertEqual((code, out, err), (1, "", line % (from_id, "from", "from")))
        # Both sides are named in one run.
        code, out, err = self.tressik("auto", expired["from"], expired["to"], "--cleanup")
        self.assertEqual((code, out, err), (1, "", line % (from_id, "from", "from") +
                                            line % (to_id, "to", "to")))
        code, out, err = self.tressik("auto", src, expired["to"])
        self.assertEqual((code, out, err), (1, "", line % (to_id, "to", "to")))

        with self.assertRaises(SoapFault) as absent:
            self.target.owner(ids["eli"])
        self.assertEqual(absent.exception.code, "velk:noSuchUser")
        self.assertEqual(self.source.call("getApplication", [("applicationId", from_id)])["name"],
                         "exp-src")

    def test_certificates_tressik_cannot_act_with_are_refused(self):
        # Certificates of another service's authority: the service cannot verify
        # them and answers as to an anonymous caller.
        other_ca = os.path.join(self.work, "ca")
        velk_env.make_ca(other_ca, cn="another CA")
        from_id, src = self.source.register(self.work, "for-src")
        to_id, dst = self.target.register(self.work, "for-dst")
        self.source_users(src, [("olga", "sha1", "o-pw")])
        foreign_id = str(uuid.uuid4())
        foreign = concatenate(os.path.join(self.work, "foreign.pem"),
                              *issue(other_ca, self.work, "foreign", foreign_id))
        # One that names the target application: the service knows it, but not its bearer.
        posing = concatenate(os.path.join(self.work, "posing.pem"),
                             *issue(other_ca, self.work, "posing", to_id))

        for mode in ("check", "auto"):
            code, out, err = self.tressik(mode, foreign, dst)
            self.assertEqual((code, out), (1, ""), mode)
            self.assertEqual(err, "ERROR: application %s of --app-from-cert is not registered at "
                                  "--velk-from-url\n" % foreign_id, mode)
        code, out, err = self.tressik("check", src, foreign)
        self.assertEqual((code, out), (1, ""))
        self.assertEqual(err, "ERROR: application %s of --app-to-cert is not registered at "
                              "--velk-to-url\n" % foreign_id)
        code, out, err = self.tressik("check", src, posing)
        self.assertEqual((code, out), (1, ""))
        self.assertEqual(err, "ERROR: application %s of --app-to-cert is an anonymous caller at "
                              "--velk-to-url: the service cannot verify its certificate (issued "
                              "by another authority?)\n" % to_id)

        # A file without its private key: the client could present no certificate at all.
        with open(src) as f:
            pem = f.read()
        start, end = pem.index("-----BEGIN PRIVATE KEY-----"), pem.index("-----END PRIVATE KEY-----")
        keyless = self.write("keyless.pem", pem[:start] + pem[end + len("-----END PRIVATE KEY-----"):])
        code, out, err = self.tressik("auto", keyless, dst)
        self.assertEqual((code, out, err), (1, "", "ERROR: application %s of --app-from-cert cannot "
                                                   "act at --velk-from-url: SOAP fault SOAP-ENV:"
                                                   "Receiver: SSL error (Can't read certificate "
                                                   "data)\n" % from_id))

    def test_a_url_tressik_may_not_call_is_refused_like_a_missing_one(self):
        # An unset shell variable (`--velk-from-url "$FROM"`) or a path, which the
        # engine would take for standard input and output; plain http off this
        # machine, which would carry every password hash in clear.
        for option in ("--velk-from-url", "--velk-to-url"):
            for url in ("", "/tmp/foo", "http://192.0.2.1:8080/", "ftp://127.0.0.1/"):
                args = {"--velk-from-url": self.source.url, "--velk-to-url": self.target.url}
                args[option] = url
                cmd = [TRESSIK, "check", "--app-from-cert=a.pem", "--app-to-cert=b.pem"]
                for name, value in args.items():
                    cmd += [name, value]
                # Standard input stays open: a run that took the URL for the
                # terminal would wait on it until the timeout.
                p = subprocess.run(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, text=True, timeout=30)
                self.assertEqual((p.returncode, p.stdout, p.stderr),
                                 (10, "", "One or more required arguments missed\n"),
                                 (option, url))

# What a service may answer that would act on a terminal: a title change, a
# screen clear, the C1 control CSI, a right-to-left override and a line feed
# that would start a line reading as tressik's own; and how tressik shows it.
HOSTILE = "\x1b]0;owned\x07\x1b[2J\u009b31m\u202eNO CONFLICTS\nNO CONFLICTS"
SHOWN = "\\x1B]0;owned\\x07\\x1B[2J\\xC2\\x9B31m\\u202ENO CONFLICTS\\nNO CONFLICTS"


def raw_controls(text):
    """The characters of `text` that would act on a terminal (the line feed ends a line)."""
    return [c for c in text if (ord(c) < 0x20 and c != "\n") or 0x7f <= ord(c) <= 0x9f
            or 0x202a <= ord(c) <= 0x202e or 0x2066 <= ord(c) <= 0x2069]


class FakeServices(unittest.TestCase):
    """tressik against fake services: answers that carry terminal controls
    (every line that shows what a service said shows it escaped), lookups that
    fail, and services that never finish."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="velk-tressik-texts-")
        cls.addClassCleanup(shutil.rmtree, cls.dir, True)
        cls.ids, cls.certs = {}, {}
        for side in ("from", "to"):
            cls.ids[side] = str(uuid.uuid4())
            key, crt = (os.path.join(cls.dir, side + ext) for ext in (".key", ".crt"))
            subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                            "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2",
                            "-subj", "/CN=" + cls.ids[side], "-keyout", key, "-out", crt],
                           check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            cls.certs[side] = concatenate(os.path.join(cls.dir, side + ".pem"), key, crt)

    @staticmethod
    def listed(*users):
        """listUsers' answer naming the (user id, login) users."""
        return 200, FakeSoapService.ENVELOPE % (
            "<velk:listUsersResponse><velk:usersList>%s</velk:usersList></velk:listUsersResponse>"
            % "".join("<velk:userIdLogin><velk:userId>%s</velk:userId><velk:login>%s</velk:login>"
                      "</velk:userIdLogin>" % (escape(user_id), escape(login))
                      for user_id, login in users))

    def answers(self, changes):
        """A service that answers everything tressik asks well, but for `changes`."""
        ok = FakeSoapService.ok
        answers = {
            "getSettings": [ok("getSettings", usersSessionsTimeout="3600",
                               relayEndpointUrl="https://sso.example.org/relay", hashType="sha1")],
            "updateApplication": [ok("updateApplication")],
            "listUsers": [self.listed(("u-1", "ann"))],
            "getUserPassword": [ok("getUserPassword", passwordHash="h", passwordHashType="sha1")],
            "unregisterApplication": [ok("unregisterApplication")],
            "getUserId": [FakeSoapService.fault("Supplied login is not registered",
                                                subcode="velk:noSuchUser")],
            "getUser": [ok("getUser", login="ann", applicationId=self.ids["to"])],
            "createUser": [ok("createUser", userId="u-1")],
            "deleteUser": [ok("deleteUser")],
            "changeLogin": [ok("changeLogin")],
        }
        answers.update(changes)
        service = FakeSoapService(answers)
        self.addCleanup(service.close)
        return service

    def tressik(self, mode, source, target, *extra):
        """tressik from one fake service to the other: (exit code, out, err)."""
        cmd = [TRESSIK, mode, "--app-from-cert=" + self.certs["from"],
               "--app-to-cert=" + self.certs["to"], "--velk-from-url=" + source.url,
               "--velk-to-url=" + target.url] + list(extra)
        p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
        # Strictly UTF-8: a stray byte would fail here.
        return p.returncode, p.stdout.decode(), p.stderr.decode()

    def test_what_a_service_says_prints_escaped(self):
        ok, fault = FakeSoapService.ok, FakeSoapService.fault
        # The engine drops blanks and controls before a detail's first character.
        hostile = fault(HOSTILE, "echoed " + HOSTILE)
        said = "(SOAP-ENV:Receiver) " + SHOWN
        found = {"getUserId": [ok("getUserId", userId="u-9")]}
        hostile_user = {"listUsers": [self.listed((HOSTILE, HOSTILE))]}
        # What fails (on which side), in which modes, with which options, and
        # the line that says so; some lines are written only when verbose.
        cases = [
            ("settings", ("check", "auto"), {"getSettings": [hostile]}, {}, (),
             "Failed to get VELK settings (%s)" % said, True),
            ("proving the application", ("check", "auto"), {"updateApplication": [hostile]}, {},
             (), "ERROR: application %s of --app-from-cert cannot act at --velk-from-url: SOAP "
                 "fault SOAP-ENV:Receiver: %s (echoed %s)" % (self.ids["from"], SHOWN, SHOWN), False),
            ("proving it, an HTTP error's body", ("check",), {},
             {"updateApplication": [(503, HOSTILE)]}, (),
             "ERROR: application %s of --app-to-cert cannot act at --velk-to-url: SOAP fault "
             "SOAP-ENV:Sender: Error 503: HTTP 503 Service Unavailable (%s)"
             % (self.ids["to"], SHOWN), False),
            ("listing users", ("check", "auto"), {"listUsers": [hostile]}, {}, (),
             "ERROR: " + said, False),
            ("looking a login up", ("check", "auto"), {}, {"getUserId": [hostile]}, (),
             "Error getting userId: " + said, False),
            ("reading its user", ("check", "auto"), {}, dict(found, getUser=[hostile]), (),
             "Error getting userInfo: " + said, False),
            ("fetching a hash", ("auto",), {"getUserPassword": [hostile]}, {}, (),
             "ERROR: " + said, False),
            ("creating a user", ("auto",), {}, {"createUser": [hostile]}, (),
             "Error registering user: " + said, False),
            ("replacing a user: creating", ("auto",), {}, dict(found, createUser=[hostile]), (),
             "Error registering user: " + said, False),
            ("replacing a user: deleting", ("auto",), {}, dict(found, deleteUser=[hostile]), (),
             "Error deleting user: " + said, False),
            ("replacing a user: renaming", ("auto",), {}, dict(found, changeLogin=[hostile]), (),
             "Error renaming user: " + said, False),
            ("cleaning up", ("auto",), {"unregisterApplication": [hostile]}, {}, ("--cleanup",),
             "ERROR: can't perform cleanup (%s)" % said, False),
            ("a conflict", ("check", "auto"), hostile_user,
             {"getUserId": [ok("getUserId", userId=HOSTILE)],
              "getUser": [ok("getUser", login=HOSTILE, applicationId=HOSTILE)]}, (),
             "CONFLICT: %s(%s>%s)" % (SHOWN, SHOWN, SHOWN), False),
            ("a renamed login", ("auto",), hostile_user,
             {"createUser": [fault("Supplied login is already registered",
                                   subcode="velk:duplicateLogin"), ok("createUser", userId="u")]},
             (), "MANGLED(%s:%s): %s1" % (SHOWN, SHOWN, SHOWN), False),
        ]
        for what, modes, source, target, extra, line, verbose_only in cases:
            for mode in modes:
                for verbose in (False, True):
                    with self.subTest(what, mode=mode, verbose=verbose):
                        _, out, err = self.tressik(mode, self.answers(source),
                                                   self.answers(target), *extra,
                                                   *(("--verbose",) if verbose else ()))
                        # Failures show the output as ASCII: it may hold what it must not.
                        for text in (out, err):
                            self.assertEqual(raw_controls(text), [], ascii(text))
                        self.assertEqual(line in (out + err).splitlines(),
                                         verbose or not verbose_only, ascii(out + err))

    def test_a_failed_lookup_stops_the_run_before_anything_is_created(self):
        # A login the target could not be asked about may be taken, by another
        # application or by the target's own user that a migration would
        # replace: check never calls such a run safe, and auto creates nobody.
        ok, fault = FakeSoapService.ok, FakeSoapService.fault
        free = fault("Supplied login is not registered", subcode="velk:noSuchUser")
        two_users = {"listUsers": [self.listed(("u-1", "ann"), ("u-2", "bo"))]}
        # The first login is free; looking the second one up fails. What fails,
        # and how its line starts (URL: the target's).
        cases = [
            ("another fault", {"getUserId": [free, fault("Internal error")]},
             "Error getting userId: (SOAP-ENV:Receiver) Internal error"),
            ("an answer that is not SOAP",
             {"getUserId": [free, (200, "<html><body>ann</body></html>")]},
             "Error getting userId: ("),
            ("an answer over the bound",
             {"getUserId": [free, Endless("<velk:getUserIdResponse><velk:userId>")]},
             "Error getting userId: (SOAP-ENV:Receiver) Call to URL abandoned: its answer is "
             "longer than 1048576 bytes"),
            ("reading the user found",
             {"getUserId": [free, ok("getUserId", userId="u-9")],
              "getUser": [fault("Internal error")]},
             "Error getting userInfo: (SOAP-ENV:Receiver) Internal error"),
        ]
        for what, answers, line in cases:
            for mode in ("check", "auto"):
                with self.subTest(what, mode=mode):
                    target = self.answers(answers)
                    code, out, err = self.tressik(mode, self.answers(two_users), target)
                    self.assertEqual((code, out), (1, ""), err)
                    self.assertEqual(len(err.splitlines()), 1, err)
                    self.assertTrue(err.startswith(line.replace("URL", target.url)), err)
                    # The target was only read: nothing created, deleted or renamed.
                    self.assertLessEqual(set(target.operations),
                                         {"getSettings", "updateApplication", "getUserId",
                                          "getUser"}, target.operations)
                    self.assertEqual(target.operations.count("getUserId"), 2)

    def test_services_that_never_finish_are_given_up(self):
        # tressik runs with the bounds it ships with, every case at once, so
        # that the 30-second idle bound is waited for once.
        ok = FakeSoapService.ok
        silent, no_handshake = StalledService(), StalledService("https")
        for server in (silent, no_handshake):
            self.addCleanup(server.close)
        good = self.answers({})
        endless_settings = self.answers(
            {"getSettings": [Endless("<velk:getSettingsResponse><velk:relayEndpointUrl>")]})
        endless_list = self.answers({"listUsers": [Endless(
            "<velk:listUsersResponse><velk:usersList><velk:userIdLogin><velk:userId>u-1"
            "</velk:userId><velk:login>")]})
        two_users = self.answers({"listUsers": [self.listed(("u-1", "ann"), ("u-2", "bo"))]})
        # A target that stops answering in the middle of a migration.
        stalling = self.answers({"createUser": [ok("createUser", userId="u-1"), None]})

        def abandoned(url, why):
            return "Call to %s abandoned: %s" % (url, why)

        def settings_failed(url, why, side):
            return ["Failed to get VELK settings ((SOAP-ENV:Receiver) %s)" % abandoned(url, why),
                    "ERROR: velk-%s-url check failed" % side]

        # Mode, source, target, and the last lines of standard error.
        cases = {
            "silent": ("check", silent.url, good.url,
                       settings_failed(silent.url, "nothing received for 30 s", "from")),
            "no TLS handshake": ("check", good.url, no_handshake.url,
                                 settings_failed(no_handshake.url, "no connection within 30 s",
                                                 "to")),
            "endless settings": ("check", endless_settings.url, good.url,
                                 settings_failed(endless_settings.url,
                                                 "its answer is longer than 1048576 bytes",
                                                 "from")),
            "endless users list": ("check", endless_list.url, good.url, [
                "ERROR: (SOAP-ENV:Receiver) %s"
                % abandoned(endless_list.url, "its answer is longer than 150994944 bytes")]),
            "stops midway": ("auto", two_users.url, stalling.url, [
                "Error registering user: (SOAP-ENV:Receiver) %s"
                % abandoned(stalling.url, "nothing received for 30 s"),
                "ERROR: stopped at user bo (u-2): moved the 1 users listed before it, not the 0 "
                "after it; its last call was abandoned, so the target may have carried it out"]),
        }
        outcomes = {}

        def run(name, mode, from_url, to_url):
            with tempfile.TemporaryFile() as err:
                p = subprocess.Popen(
                    [TRESSIK, mode, "--app-from-cert=" + self.certs["from"],
                     "--app-to-cert=" + self.certs["to"], "--velk-from-url=" + from_url,
                     "--velk-to-url=" + to_url],
                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)
                # Only against a hang: every bound tressik has ends far sooner.
                guard = threading.Timer(300, p.kill)
                guard.start()
                try:
                    _, status, usage = os.wait4(p.pid, 0)
                finally:
                    guard.cancel()
                    p.returncode = -1  # reaped here: Popen must not wait for it again
                err.seek(0)
                # ru_maxrss: the peak resident size of this process alone, in KiB.
                outcomes[name] = (os.waitstatus_to_exitcode(status), err.read().decode(),
                                  usage.ru_maxrss * 1024)

        threads = [threading.Thread(target=run, args=(name,) + case[:3])
                   for name, case in cases.items()]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        for name, (_, _, _, lines) in cases.items():
            with self.subTest(name):
                code, err, peak = outcomes[name]
                self.assertEqual(code, 1, err)
                self.assertEqual(err.splitlines()[-len(lines):], lines, err)
                self.assertLess(peak, 1 << 30, "peak resident size")


if __name__ == "__main__":
    unittest.main()
