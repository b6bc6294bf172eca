#!/usr/bin/python3
"""SOAP service throughput: verifySession and authenticate (sha1 password)
calls per second over HTTPS through lighttpd with 8 FastCGI corvane processes,
beside a minimal FastCGI responder of our own (bench_min_fcgi) under the same
lighttpd, TLS and load. Callers present no client certificate (anonymous).
Prints requests per second, the ratios and the peak resident size of the
corvane processes.

Run it after building into build/.
"""

import http.client
import os
import shutil
import sqlite3
import ssl
import tempfile

from bench_common import (BIN, PROCS, arguments, memory_kb, minimal_responder, print_program_errors, seconds_option,
                          wal_option, wrk)
import velk_deploy  # noqa: E402
import soap_client  # noqa: E402

LUA = """wrk.method = "POST"
wrk.headers["Content-Type"] = "text/xml; charset=utf-8"
wrk.body = [[%s]]
"""


def main():
    args = arguments(__doc__, seconds_option(), wal_option)
    state = tempfile.mkdtemp(prefix="velk-bench-soap-")
    # corvane answers on "/", which would also take "/min": a URL condition keeps it apart.
    minimal = minimal_responder(state, url_condition="^/min")
    d = velk_deploy.Deployment(state, BIN, relay=None, soap=True, procs=PROCS, extra_conf=minimal)
    try:
        d.start()
        if args.wal:
            db = sqlite3.connect(d.database)
            db.execute("PRAGMA journal_mode=WAL")
            db.close()
        tls = ssl.create_default_context(cafile=d.server_crt)
        anonymous = http.client.HTTPSConnection("127.0.0.1", d.https_port, context=tls)

        def call(conn, operation, fields=()):
            conn.request("POST", "/", body=soap_client.envelope(operation, fields),
                         headers={"Content-Type": "text/xml"})
            answer = soap_client.Answer(conn.getresponse().read())
            if answer.fault:
                raise SystemExit("%s failed: %s" % (operation, answer.fault))
            return answer

        app = call(anonymous, "registerApplication", [("name", "bench"), ("displayName", "bench"),
                                                      ("version", "1"), ("capabilities", "")])
        key, cert = soap_client.split_certificate(app["certificate"])
        for name, text in (("app.key", key), ("app.crt", cert)):
            with open(os.path.join(state, name), "w") as f:
                f.write(text)
        app_tls = ssl.create_default_context(cafile=d.server_crt)
        app_tls.load_cert_chain(os.path.join(state, "app.crt"), os.path.join(state, "app.key"))
        owner = http.client.HTTPSConnection("127.0.0.1", d.https_port, context=app_tls)
        call(owner, "createUser", [("login", "bench-user"), ("password", "bench-password")])
        login = [("login", "bench-user"), ("password", "bench-password")]
        session = call(anonymous, "authenticate", login)
        token = call(anonymous, "authenticate", login + [("baseUrl", "https://app.test/")])["sessionId"]
        del session
        anonymous.close()
        owner.close()

        scripts = {}
        for name, operation, fields in [("verifySession", "verifySession", [("sessionId", token)]),
                                        ("getSettings", "getSettings", []),
                                        ("authenticate", "authenticate", login)]:
            path = os.path.join(state, name + ".lua")
            with open(path, "w") as f:
                f.write(LUA % soap_client.envelope(operation, fields).decode())
            scripts[name] = path

        base = "https://127.0.0.1:%d" % d.https_port
        print("wrk -t4 -c32 -d%ds over HTTPS, lighttpd with %d FastCGI processes per responder, "
              "no client certificate, journal mode %s"
              % (args.seconds, PROCS, "WAL" if args.wal else "as the schema leaves it"))
        results = {}
        for name, url, script in [("minimal FastCGI responder", base + "/min", scripts["verifySession"]),
                                  ("corvane getSettings", base + "/", scripts["getSettings"]),
                                  ("corvane verifySession", base + "/", scripts["verifySession"]),
                                  ("corvane authenticate (sha1)", base + "/", scripts["authenticate"])]:
            rps, bad = wrk(url, args.seconds, script=script)
            results[name] = rps
            print("%-30s %10.0f req/s %s" % (name, rps, " ".join(bad)))
        ceiling = results["minimal FastCGI responder"]
        print("getSettings / minimal          %10.2f" % (results["corvane getSettings"] / ceiling))
        print("verifySession / minimal        %10.2f" % (results["corvane verifySession"] / ceiling))
        print("authenticate / minimal         %10.2f" % (results["corvane authenticate (sha1)"] / ceiling))
        print("corvane peak resident (kB)     %s" % memory_kb("corvane", state, "VmHWM"))
        print_program_errors(d)
    finally:
        d.stop()
        shutil.rmtree(state, ignore_errors=True)


if __name__ == "__main__":
    main()
