"""Helpers of the fault, bad-input and load runs: the processes of a deployment
and their memory, configuration overrides, and callers of corvane (HTTPS, with or
without a client certificate) and of the relay (HTTP) that many threads can share
(each thread keeps its own keep-alive connection)."""

import http.client
import os
import socket
import ssl
import subprocess
import threading
import time

import soap_client
import velk_env


def program_pids(name, state_dir):
    """Process ids of the `name` processes serving the deployment in state_dir (run
    from the build or from the deployment's own copy)."""
    pids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            if os.path.basename(os.readlink("/proc/%s/exe" % entry)).split(" ")[0] != name:
                continue
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                cmdline = f.read().decode(errors="replace")
        except OSError:
            continue
        if state_dir in cmdline:
            pids.append(int(entry))
    return sorted(pids)


def memory_kb(pid, field="VmRSS"):
    """A size line of /proc/<pid>/status (VmRSS, VmHWM), in kB; None once the process is gone."""
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        return None
    return None


def wait_until(predicate, timeout, what, interval=0.05):
    """Polls `predicate` until it returns a true value, which is returned; raises after `timeout` s."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out after %.0f s waiting for %s" % (timeout, what))
        time.sleep(interval)


class Deployment(velk_env.Deployment):
    """A deployment whose velk.conf keys can be replaced (the configuration reader
    refuses a key given twice, so `settings` can only add keys)."""

    def __init__(self, *args, overrides=None, **kw):
        super().__init__(*args, **kw)
        self.overrides = dict(overrides or {})

    def prepare(self):
        super().prepare()
        with open(self.config) as f:
            lines = [l for l in f.read().splitlines() if l.partition("=")[0] not in self.overrides]
        lines += ["%s=%s" % kv for kv in self.overrides.items()]
        with open(self.config, "w") as f:
            f.write("\n".join(lines) + "\n")


class _PerThread:
    """One keep-alive connection per thread, made again after a failure."""

    def __init__(self, timeout):
        self.local = threading.local()
        self.timeout = timeout

    def _new(self):
        raise NotImplementedError

    def request(self, method, path, body=None, headers=None):
        """(status, headers, body); status 0 when the connection failed. A kept
        connection that the server closed while idle is replaced once."""
        for attempt in (0, 1):
            conn = getattr(self.local, "conn", None)
            reused = conn is not None
            if conn is None:
                conn = self.local.conn = self._new()
            try:
                conn.request(method, path, body=body, headers=headers or {})
                r = conn.getresponse()
                return r.status, r.getheaders(), r.read()
            except (OSError, http.client.HTTPException):
                conn.close()
                self.local.conn = None
                if not (reused and attempt == 0):
                    return 0, [], b""
        return 0, [], b""

    def close(self):
        conn = getattr(self.local, "conn", None)
        if conn is not None:
            conn.close()
            self.local.conn = None


class SoapCaller(_PerThread):
    """corvane over HTTPS; `cert` is (certificate file, key file) or None for an anonymous caller."""

    def __init__(self, deployment, cert=None, timeout=60):
        super().__init__(timeout)
        self.port = deployment.https_port
        self.tls = ssl.create_default_context(cafile=deployment.server_crt)
        if cert:
            self.tls.load_cert_chain(*cert)

    def _new(self):
        return http.client.HTTPSConnection("127.0.0.1", self.port, context=self.tls, timeout=self.timeout)

    def post(self, body, content_type="text/xml"):
        status, _, answer = self.request("POST", "/", body, {"Content-Type": content_type})
        return status, answer

    def call(self, operation, fields=()):
        """(status, Answer or None when the reply was not an envelope)."""
        status, body = self.post(soap_client.envelope(operation, fields))
        try:
            return status, soap_client.Answer(body)
        except Exception:
            return status, None

    def register(self, workspace, name):
        """Registers an application anonymously; returns (id, (certificate file, key file))."""
        status, a = self.call("registerApplication", [("name", name), ("displayName", name),
                                                      ("version", "1"), ("capabilities", "")])
        assert status == 200 and a is not None, (status, a and a.body)
        key, cert = soap_client.split_certificate(a["certificate"])
        return a["applicationId"], (workspace.write(name + ".crt", cert, 0o600),
                                    workspace.write(name + ".key", key, 0o600))


class RelayCaller(_PerThread):
    """The relay over plain HTTP, as the browser reaches it by the deployment's domain."""

    def __init__(self, deployment, timeout=60):
        super().__init__(timeout)
        self.port = deployment.http_port
        self.host = "%s:%d" % (deployment.domain, deployment.http_port)

    def _new(self):
        return http.client.HTTPConnection("127.0.0.1", self.port, timeout=self.timeout)

    def get(self, target, cookie=None):
        """(status, {lower-case header name: value}) of GET target."""
        headers = {"Host": self.host}
        if cookie is not None:
            headers["Cookie"] = cookie
        status, header_list, _ = self.request("GET", target, headers=headers)
        return status, {k.lower(): v for k, v in header_list}


def _fastcgi_record(kind, content=b""):
    return bytes([1, kind, 0, 1, len(content) >> 8, len(content) & 0xff, 0, 0]) + content


def _fastcgi_stream(kind, data):
    out = b"".join(_fastcgi_record(kind, data[i:i + 65535]) for i in range(0, len(data), 65535))
    return out + _fastcgi_record(kind)


def _fastcgi_pair(name, value):
    def size(n):
        return bytes([n]) if n < 128 else (n | 0x80000000).to_bytes(4, "big")
    return size(len(name)) + size(len(value)) + name + value


def fastcgi_request(params, body=b""):
    """One whole FastCGI responder request (begin, parameters, input) as bytes;
    names and values are texts or bytes."""
    def raw(t):
        return t if isinstance(t, bytes) else t.encode()
    pairs = b"".join(_fastcgi_pair(raw(k), raw(v)) for k, v in params.items())
    return (_fastcgi_record(1, bytes([0, 1, 0, 0, 0, 0, 0, 0])) + _fastcgi_stream(4, pairs)
            + _fastcgi_stream(5, body))


def read_until_closed(sock):
    """Everything the peer sends until it closes its end."""
    data = b""
    while True:
        chunk = sock.recv(65536)
        if not chunk:
            return data
        data += chunk


class FastCgiProgram:
    """A web program run as a FastCGI responder on a socket of our own, without a
    web server: requests can then carry parameters of any size (a CGI environment
    string is limited to 128 kB) and any bytes."""

    def __init__(self, workspace, argv):
        self.path = workspace.file("fcgi-%d.sock" % len(os.listdir(workspace.path)))
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        listener.bind(self.path)
        listener.listen(8)
        try:
            # A FastCGI program accepts on the listening socket it finds as its standard input.
            self.process = subprocess.Popen(velk_env.unprivileged(argv), stdin=listener.fileno(),
                                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        finally:
            listener.close()

    def request(self, params, body=b"", timeout=30):
        """Sends one request; returns the CGI response text the program wrote."""
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(timeout)
            s.connect(self.path)
            s.sendall(fastcgi_request(params, body))
            data = read_until_closed(s)
        out, pos = b"", 0
        while pos + 8 <= len(data):
            kind, length, padding = data[pos + 1], int.from_bytes(data[pos + 4:pos + 6], "big"), data[pos + 6]
            if kind == 6:
                out += data[pos + 8:pos + 8 + length]
            pos += 8 + length + padding
        return out

    def stop(self):
        """Ends the program (once); returns what it wrote to standard error."""
        if self.process.stderr.closed:
            return ""
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()
        err = self.process.stderr.read().decode(errors="replace")
        self.process.stderr.close()
        return err
