#!/usr/bin/python3
"""Runs the whole system on this machine: lighttpd on 127.0.0.1 with corvane on
"/" (HTTPS) and mirrane on "/relay", state (CA, server certificate, database,
configuration, logs) kept in one folder between runs. Prints where to reach it
and a ready-to-paste call, then serves until Ctrl-C (SIGINT) or SIGTERM.

Usage: velk_run.py [--state DIR] [--bin DIR] [--https-port N] [--http-port N] [--procs N]
"""

import argparse
import os
import re
import shlex
import signal
import socket
import sys

import velk_deploy

DEFAULT_HTTPS_PORT = 8443
DEFAULT_HTTP_PORT = 8080


def port_is_free(port):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("127.0.0.1", port))
            return True
        except OSError:
            return False


def pick_port(requested, default):
    """The requested port; else the default when it is free; else any free port."""
    if requested:
        return requested
    return default if port_is_free(default) else velk_deploy.free_port()


def service_namespace():
    text = open(os.path.join(velk_deploy.SOURCE_DIR, "src", "soap", "velk.h")).read()
    return re.search(r"//gsoap velk service namespace:\s*(\S+)", text).group(1)


def example_call(deployment):
    envelope = ('<?xml version="1.0" encoding="UTF-8"?>'
                '<SOAP-ENV:Envelope xmlns:SOAP-ENV="http://schemas.xmlsoap.org/soap/envelope/" '
                'xmlns:velk="%s"><SOAP-ENV:Body><velk:getSettings/></SOAP-ENV:Body>'
                '</SOAP-ENV:Envelope>' % service_namespace())
    return " ".join(["curl", "-sS", "--cacert", shlex.quote(deployment.server_crt),
                     "-H", shlex.quote("Content-Type: text/xml; charset=utf-8"),
                     "--data-binary", shlex.quote(envelope), deployment.service_url()])


def main():
    parser = argparse.ArgumentParser(description="Run velk behind lighttpd on 127.0.0.1.")
    parser.add_argument("--state", default=os.path.join(velk_deploy.SOURCE_DIR, "state"))
    parser.add_argument("--bin", default=os.path.join(velk_deploy.SOURCE_DIR, "build", "bin"))
    parser.add_argument("--https-port", type=int, default=0)
    parser.add_argument("--http-port", type=int, default=0)
    parser.add_argument("--procs", type=int, default=2)
    args = parser.parse_args()

    https_port = pick_port(args.https_port, DEFAULT_HTTPS_PORT)
    http_port = pick_port(args.http_port, DEFAULT_HTTP_PORT)
    deployment = velk_deploy.Deployment(args.state, args.bin, relay="fastcgi", soap=True,
                                        procs=args.procs, https_port=https_port,
                                        http_port=http_port, domain="localhost")

    stopping = []

    # The handler only asks lighttpd to end (with its FastCGI processes, which
    # share its process group); the main loop waits for it. Waiting inside the
    # handler would race the main loop's own wait.
    def stop(signum, _frame):
        stopping.append(signum)
        process = deployment.process
        if process is not None and process.poll() is None:
            try:
                os.killpg(process.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass

    signal.signal(signal.SIGINT, stop)
    signal.signal(signal.SIGTERM, stop)

    deployment.start()
    print("velk is running (state in %s)" % deployment.state)
    print("  SOAP service: %s" % deployment.service_url())
    print("  WSDL:         %s?WSDL" % deployment.service_url())
    print("  Relay:        %s" % deployment.relay_url())
    print("  Log:          %s" % deployment.log_file)
    print("Try it (getSettings, anonymous):")
    print("  " + example_call(deployment))
    print("Press Ctrl-C to stop.", flush=True)

    process = deployment.process
    if not stopping:
        process.wait()
    deployment.stop()  # makes sure, by process group, that nothing is left behind
    if stopping:
        print("velk stopped.")
        return 0
    print("lighttpd ended by itself (status %s):\n%s" % (process.returncode, deployment.error_log()),
          file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main())
