"""What the benchmarks of the run command share: the run command itself
(deploy/velk_run.py of this checkout, or of another one given with --source, so
that two versions can be measured with the same script), started on free ports
with a state of its own and the programs of this build, and SOAP calls to it."""

import http.client
import os
import shutil
import signal
import ssl
import subprocess
import sys
import tempfile
import time

import bench_common
from bench_common import BIN, SOURCE_DIR, positive
import soap_client  # noqa: E402
import velk_deploy  # noqa: E402


def run_options(parser):
    parser.add_argument("--source", default=SOURCE_DIR,
                        help="checkout whose deploy/velk_run.py runs (default: this one)")
    parser.add_argument("--bin", default=BIN, help="folder of the built programs (default: %(default)s)")
    parser.add_argument("--procs", type=positive,
                        help="FastCGI processes per program (default: the run command's own)")


def arguments(doc, *options):
    """The command line of a benchmark of the run command (`doc`, its docstring,
    is what --help shows): the run command's options, then `options`."""
    return bench_common.arguments(doc, run_options, *options)


class RunCommand:
    """deploy/velk_run.py running in the background until stop()."""

    def __init__(self, args):
        self.dir = tempfile.mkdtemp(prefix="velk-bench-run-")
        os.chmod(self.dir, 0o711)  # the service account must reach the state inside
        self.state = os.path.join(self.dir, "state")
        self.https_port, self.http_port = velk_deploy.free_port(), velk_deploy.free_port()
        cmd = [sys.executable, os.path.join(args.source, "deploy", "velk_run.py"),
               "--state", self.state, "--bin", args.bin,
               "--https-port", str(self.https_port), "--http-port", str(self.http_port)]
        if args.procs:
            cmd += ["--procs", str(args.procs)]
        self.banner = []
        self.process = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        for line in self.process.stdout:
            self.banner.append(line.rstrip("\n"))
            if line.startswith("Press Ctrl-C"):
                break
        else:
            raise SystemExit("the run command did not start:\n" + "\n".join(self.banner))
        # The banner names the state actually used (a private checkout moves it).
        for line in self.banner:
            if line.startswith("velk is running (state in "):
                self.state = line[len("velk is running (state in "):].split(")")[0]
        self.server_crt = os.path.join(self.state, "tls", "server.crt")

    def tls(self, cert=None):
        context = ssl.create_default_context(cafile=self.server_crt)
        if cert:
            context.load_cert_chain(*cert)
        return context

    def call(self, operation, fields=(), cert=None, timeout=120):
        """(seconds, status, Answer) of one SOAP call on a connection of its own."""
        start = time.monotonic()
        conn = http.client.HTTPSConnection("127.0.0.1", self.https_port, context=self.tls(cert),
                                           timeout=timeout)
        try:
            conn.request("POST", "/", body=soap_client.envelope(operation, fields),
                         headers={"Content-Type": "text/xml"})
            r = conn.getresponse()
            body = r.read()
            return time.monotonic() - start, r.status, soap_client.Answer(body)
        finally:
            conn.close()

    def application_with_user(self, login, password):
        """Registers an application and creates one user; returns its (certificate, key) files."""
        _, status, a = self.call("registerApplication", [("name", "bench"), ("displayName", "bench"),
                                                         ("version", "1"), ("capabilities", "")])
        assert status == 200, a.body
        key, cert = soap_client.split_certificate(a["certificate"])
        files = (os.path.join(self.dir, "app.crt"), os.path.join(self.dir, "app.key"))
        for path, text in zip(files, (cert, key)):
            with open(path, "w") as f:
                f.write(text)
        _, status, a = self.call("createUser", [("login", login), ("password", password)], cert=files)
        assert status == 200, a.body
        return files

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGINT)
            try:
                self.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process.stdout.close()
        shutil.rmtree(self.dir, ignore_errors=True)
        if self.state.startswith("/var/lib/"):
            shutil.rmtree(self.state, ignore_errors=True)


if __name__ == "__main__":
    bench_common.arguments(__doc__, programs=False)
    raise SystemExit("bench/run_command.py is not a benchmark: run bench/wrong_password.py or "
                     "bench/slow_clients.py (each has --help)")
