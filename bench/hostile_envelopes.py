#!/usr/bin/python3
"""The cost of reading hostile envelope shapes: each shape, at 250 KB and 1 MB, is
sent as an anonymous getSettings call to build/bin/corvane run as a plain CGI
program, and its time is printed beside a plain envelope of the same size (one
long text), run in turn with it, and as a ratio to it, with the process's peak
resident memory. The ratio is of processor time (user and system), which the
load of a shared machine distorts less than elapsed time (also shown). Every
time is the median of several runs, every peak the largest of them (the peak
needs GNU time, /usr/bin/time).

The hostile shapes are the ones the SOAP engine reads in time growing with the
square of their count, bare; the multi-reference shapes (ids and the hrefs or
refs to them, which the engine would resolve by copying what they refer to), with
and without their ids; and the many-attribute one again behind each
framing or construct that a scan could take for the end of the markup while the
engine reads on (HTTP header blocks, MIME parts, a document type declaration, a
comment or instruction the engine ends early, a reference the engine reads on
past the quote or '<' that ends it). Below them: what the limits still let
through (read from src/soap/envelope_guard.h), each shape at its limits and the
rest of the size as text; and tiny elements alone, which is what markup itself
would cost.

Run it after building into build/. With a word, only the hostile shapes whose
name holds it are measured. VELK_BIN names another folder of built programs (to
measure a build of another branch). With --https the calls go over HTTPS to one
corvane FastCGI process under lighttpd instead: processor time is then read from
/proc in clock ticks (too coarse for a call of a few milliseconds, so the worst
ratio is of elapsed time), and the peak is the process's high-water mark so far.
"""

import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from bench_common import SOURCE_DIR, arguments, positive
import soap_client  # noqa: E402
import velk_env  # noqa: E402
import velk_load  # noqa: E402

SIZES = (250 * 1000, 1000 * 1000)
TIMEOUT = 600
GNU_TIME = shutil.which("time", path="/usr/bin:/bin")


def limits():
    with open(os.path.join(SOURCE_DIR, "src", "soap", "envelope_guard.h")) as f:
        return {m.group(1): int(m.group(2))
                for m in re.finditer(r"const std::size_t (\w+) = (\d+);", f.read())}


LIMITS = limits()
# Attribute names an element may carry besides the envelope's two namespace declarations.
ROOM = LIMITS["max_attribute_names"] - 2
HEAD = '<?xml version="1.0"?><e:Envelope xmlns:e="%s" xmlns:velk="%s"'
XSI = ' xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" xmlns:xsd="http://www.w3.org/2001/XMLSchema"'
ENC12 = ' xmlns:enc="http://www.w3.org/2003/05/soap-encoding"'


def envelope(attributes="", body="", header="", soap=soap_client.SOAP11):
    return ((HEAD % (soap, soap_client.NS)) + attributes + ">" + header + "<e:Body><velk:getSettings>" +
            body + "</velk:getSettings></e:Body></e:Envelope>").encode()


def fill(size, unit):
    """unit(0) + unit(1) + ... up to at least `size` bytes."""
    parts, total, i = [], 0, 0
    while total < size:
        part = unit(i)
        parts.append(part)
        total += len(part)
        i += 1
    return "".join(parts)


def nested(size, opening, closing):
    """opening(0) + opening(1) + ... with as many closings, up to at least `size` bytes."""
    parts, total = [], 0
    while total < size:
        parts.append(opening(len(parts)))
        total += len(parts[-1]) + len(closing)
    return "".join(parts) + closing * len(parts)


def at_limits_attributes():
    # The envelope already declares two namespaces.
    return "".join(' a%d="1"' % i for i in range(ROOM))


def at_limits_namespaces():
    return "".join(' xmlns:n%d="urn:n%d"' % (i, i) for i in range(LIMITS["max_namespaces_in_scope"] - 2))


def deep_at_limit(elements):
    depth = LIMITS["max_envelope_depth"] - 4  # Envelope, Body and the operation are open
    return ("<a>" * depth + "</a>" * depth) * (elements // depth)


def many_attributes(size):
    return envelope(fill(size, lambda i: ' a%d="1"' % i))


# Each hides the "<!--" that has no end inside text the engine does not read as markup.
HTTP_HEAD = "POST / HTTP/1.1\r\nHost: soap.test\r\nContent-Type: text/xml\r\nX-Note: <!--\r\n"
DOCTYPE = b'<!DOCTYPE e:Envelope [ <!ENTITY z "> <!--"> ]>'


def behind_http_head(body):
    return (HTTP_HEAD + "Content-Length: %d\r\n\r\n" % len(body)).encode() + body


def in_http_chunks(body):
    return ((HTTP_HEAD + "Transfer-Encoding: chunked\r\n\r\n").encode() +
            b"%x\r\n" % len(body) + body + b"\r\n0\r\n\r\n")


def in_mime_part(body):
    return (b"--velk\r\nContent-Type: text/xml\r\nContent-Description: <!--\r\n\r\n" + body +
            b"\r\n--velk--\r\n")


def after_declaration(text, body):
    return body.replace(b"?>", b"?>" + text, 1)


def shared_text(size, soap12=False, ids=True):
    """One long text with an id, a user record (with an id) that refers to it
    twice, and a user list (with an id) of 251 references to the record:
    resolved, a megabyte is copied five hundred times."""
    if soap12:
        ident, ref, soap = ' enc:id="%s"', ' enc:ref="%s"', soap_client.SOAP12
    else:
        ident, ref, soap = ' id="%s"', ' href="#%s"', soap_client.SOAP11
    if not ids:
        ident = "%.0s"
    record = ('<r xsi:type="velk:userId-login"%s><velk:userId%s/><velk:login%s/></r>' %
              (ident % "r", ref % "t", ref % "t"))
    users = ('<l xsi:type="velk:users-list"%s>' % (ident % "l") +
             "".join("<velk:userIdLogin%s/>" % (ref % "r") for _ in range(251)) + "</l>")
    text_open = '<t xsi:type="xsd:string"%s>' % (ident % "t")
    fixed = len(envelope(XSI + ENC12, text_open + "</t>" + record + users, soap=soap))
    return envelope(XSI + ENC12, text_open + "x" * max(0, size - fixed) + "</t>" + record + users, soap=soap)


def typed_list(size, type_name, item, ids=True):
    """An element of type `type_name` (carrying an id, or not) holding tiny items."""
    return envelope(XSI, '<l%s xsi:type="%s">' % (' id="l"' if ids else "", type_name) +
                    fill(size, lambda i: item) + "</l>")


def attributes_on_every_element(count):
    return lambda n: envelope(body=fill(n, lambda i: "<x%s/>" % "".join(' a%d=""' % k for k in range(count))))

HOSTILE = [
    ("one text, a record, 251 hrefs to it", lambda n: shared_text(n)),
    ("the same in SOAP 1.2 (enc:id, enc:ref)", lambda n: shared_text(n, soap12=True)),
    ("the same, hrefs without ids", lambda n: shared_text(n, ids=False)),
    ("list with an id, tiny items", lambda n: typed_list(n, "velk:applications-list", "<velk:item/>")),
    ("list without an id, tiny items", lambda n: typed_list(n, "velk:applications-list", "<velk:item/>", False)),
    ("list with an id, user records", lambda n: typed_list(n, "velk:users-list", "<velk:userIdLogin/>")),
    ("list without an id, user records",
     lambda n: typed_list(n, "velk:users-list", "<velk:userIdLogin/>", False)),
    ("hashType items under an id", lambda n: typed_list(n, "velk:getSettingsResponse", "<velk:hashType/>")),
    ("hashType items, no id",
     lambda n: typed_list(n, "velk:getSettingsResponse", "<velk:hashType/>", False)),
    ("undefined element with an id and xsi:type", lambda n: typed_list(n, "velk:undefined", "<x/>")),
    ("undefined element with xsi:type, no id", lambda n: typed_list(n, "velk:undefined", "<x/>", False)),
    ("thirty attribute names on every element", attributes_on_every_element(30)),
    ("as many as the name limit on every element", attributes_on_every_element(ROOM)),
    ("one attribute on every element", attributes_on_every_element(1)),
    ("attributes on one element", many_attributes),
    ("attributes behind an HTTP header block", lambda n: behind_http_head(many_attributes(n))),
    ("attributes in chunks behind an HTTP header", lambda n: in_http_chunks(many_attributes(n))),
    ("attributes in a MIME part", lambda n: in_mime_part(many_attributes(n))),
    ("attributes behind a document type", lambda n: after_declaration(DOCTYPE, many_attributes(n))),
    # The engine ends a comment at "--" and an instruction at "?", each then at the next '>'.
    ("attributes behind a comment ended at --", lambda n: after_declaration(b"<!-- -- >", many_attributes(n)) + b"-->"),
    ("attributes behind an instruction ended at ?", lambda n: after_declaration(b"<?x ?y>", many_attributes(n)) + b"?>"),
    # The engine reads "&quot" on through the closing quote: the next value's text is attributes to it.
    ("attributes after an open reference", lambda n: envelope(' x="&quot" y="' + fill(n, lambda i: " a%d='1'" % i) + '"')),
    ("attribute names after an open reference",
     lambda n: envelope(body='<velk:pad>&x<y z="</velk:pad>' + fill(n, lambda i: "<x a%d='1'/>" % i) + '"/>')),
    ("attribute names over elements", lambda n: envelope(body=fill(n, lambda i: '<x a%d=""/>' % i))),
    ("namespaces on one element", lambda n: envelope(fill(n, lambda i: ' xmlns:n%d="urn:n%d"' % (i, i)))),
    ("namespace prefixes over elements",
     lambda n: envelope(body=fill(n, lambda i: '<x xmlns:q%d="urn:a"/>' % i))),
    ("namespaces, then prefixed elements",
     lambda n: envelope(fill(n // 2, lambda i: ' xmlns:n%d="urn:n%d"' % (i, i)),
                        fill(n // 2, lambda i: "<n0:x/>"))),
    ("nested namespace declarations",
     lambda n: envelope(body=nested(n, lambda i: '<a xmlns:n%d="urn:%d">' % (i, i), "</a>"))),
    ("one prefix declared again at every level",
     lambda n: envelope(body=nested(n, lambda i: '<a xmlns:n="urn:%d">' % i, "</a>"))),
    ("deep nesting", lambda n: envelope(body=nested(n, lambda i: "<a>", "</a>"))),
    ("long element name", lambda n: envelope(body="<velk:%s>x</velk:%s>" % ("n" * (n // 2), "n" * (n // 2)))),
    ("long attribute name", lambda n: envelope(" %s=\"1\"" % ("n" * n))),
    ("ids and hrefs", lambda n: envelope(body=fill(n // 2, lambda i: '<x href="#i%d"/>' % i) +
                                         fill(n // 2, lambda i: '<x id="i%d">1</x>' % i))),
]


def tiny_elements(size):
    return envelope(body=fill(size, lambda i: "<x/>"))


def then_text(size, markup, attributes=""):
    """`markup` inside the operation element, and text up to `size` bytes."""
    pad = max(0, size - len(envelope(attributes, markup + "<velk:pad></velk:pad>")))
    return envelope(attributes, markup + "<velk:pad>%s</velk:pad>" % ("x" * pad))


# Envelope, Body, the operation and the pad are elements too.
ELEMENTS = LIMITS["max_elements"] - 4

AT_LIMITS = [
    ("elements, then text", lambda n: then_text(n, "<x/>" * ELEMENTS)),
    ("attributes and names on elements, then text",
     lambda n: then_text(n, "<x%s/>" % at_limits_attributes() * (LIMITS["max_attributes"] // ROOM) +
                         "<x/>" * (ELEMENTS - LIMITS["max_attributes"] // ROOM))),
    ("namespaces in scope, prefixed elements, text",
     lambda n: then_text(n, "<velk:x/>" * ELEMENTS, at_limits_namespaces())),
    ("depth, over and over, then text", lambda n: then_text(n, deep_at_limit(ELEMENTS))),
]



def plain(size):
    return envelope(body="<velk:pad>%s</velk:pad>" % ("x" * size))


class Service:
    def __init__(self):
        self.ws = velk_env.Workspace()
        _, _, ca_pem = velk_env.make_ca(self.ws.file("ca"))
        with open(ca_pem) as f:
            self.cgi = soap_client.CgiService(self.ws, f.read())
        self.peak_file = self.ws.file("peak")

    def run(self, body):
        """One CGI run: wall seconds, processor seconds, peak resident bytes of
        the process (None without GNU time), and its response."""
        env = {"PATH": "/usr/bin:/bin", "REQUEST_METHOD": "POST", "QUERY_STRING": "",
               "GATEWAY_INTERFACE": "CGI/1.1", "SERVER_PROTOCOL": "HTTP/1.1", "HTTP_HOST": "soap.test",
               "CONTENT_TYPE": "text/xml", "CONTENT_LENGTH": str(len(body))}
        cmd = velk_env.unprivileged([velk_env.program("corvane"), "-c", self.cgi.config])
        # A process started from this one would inherit its peak (Linux keeps the
        # largest resident size across exec): GNU time starts corvane from a small
        # process and reports its own peak.
        if GNU_TIME:
            cmd = [GNU_TIME, "-f", "%M", "-o", self.peak_file] + cmd
        with tempfile.TemporaryFile() as request, tempfile.TemporaryFile() as response:
            request.write(body)
            request.seek(0)
            started = time.perf_counter()
            p = subprocess.Popen(cmd, stdin=request, stdout=response, stderr=subprocess.DEVNULL, env=env)
            # The processor time of the child and of what it waited for (corvane).
            _, _, usage = os.wait4(p.pid, 0)
            p.returncode = 0
            seconds = time.perf_counter() - started
            response.seek(0)
            answer = velk_env.CgiResponse(response.read(), "", 0)
        peak = None
        if GNU_TIME:
            with open(self.peak_file) as f:
                peak = int(f.read().split()[-1]) * 1024
        return seconds, usage.ru_utime + usage.ru_stime, peak, answer

    def remove(self):
        self.ws.remove()

    def compare(self, body, base, runs):
        """`body` and `base` run in turn `runs` times: the medians of wall and of
        processor seconds of each, the largest peak of `body`, and the last
        answer's status and fault string."""
        walls, cpus, base_walls, base_cpus, peaks = [], [], [], [], []
        for _ in range(runs):
            wall, cpu, peak, r = self.run(body)
            walls.append(wall)
            cpus.append(cpu)
            peaks.append(peak)
            wall, cpu, _, _ = self.run(base)
            base_walls.append(wall)
            base_cpus.append(cpu)
        fault = re.search(rb"<faultstring>([^<]*)</faultstring>", r.body)
        median = statistics.median
        return (median(walls), median(cpus), median(base_walls), median(base_cpus),
                None if None in peaks else max(peaks), r.status, fault.group(1).decode() if fault else "")


class HttpsService:
    """One corvane FastCGI process under lighttpd, called anonymously over HTTPS."""

    def __init__(self):
        self.ws = velk_env.Workspace()
        self.deployment = velk_env.Deployment(self.ws.file("state"), velk_env.BIN, relay=None, soap=True,
                                              procs=1)
        self.deployment.start()
        self.caller = velk_load.SoapCaller(self.deployment, timeout=TIMEOUT)
        self.pid = velk_load.program_pids("corvane", self.deployment.state)[0]

    def ticks(self):
        with open("/proc/%d/stat" % self.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])  # utime, stime

    def run(self, body):
        ticks = self.ticks()
        started = time.perf_counter()
        status, answer = self.caller.post(body)
        return time.perf_counter() - started, self.ticks() - ticks, status, answer

    def compare(self, body, base, runs):
        walls, base_walls, ticks, base_ticks = [], [], 0, 0
        for _ in range(runs):
            wall, used, status, answer = self.run(body)
            walls.append(wall)
            ticks += used
            wall, used, _, _ = self.run(base)
            base_walls.append(wall)
            base_ticks += used
        hz = os.sysconf("SC_CLK_TCK")
        fault = re.search(rb"<faultstring>([^<]*)</faultstring>", answer)
        return (statistics.median(walls), ticks / hz / runs, statistics.median(base_walls),
                max(base_ticks, 1) / hz / runs, velk_load.memory_kb(self.pid, "VmHWM") * 1024, status,
                fault.group(1).decode() if fault else "")

    def remove(self):
        try:
            self.caller.close()
            self.deployment.stop()
        finally:
            self.ws.remove()


def megabytes(size):
    return "-" if size is None else "%.1f" % (size / 1e6)


def options(parser):
    parser.add_argument("runs", nargs="?", type=positive, default=5,
                        help="runs per figure, of which the median is shown (default %(default)s)")
    parser.add_argument("word", nargs="?", default="",
                        help="measure only the hostile shapes whose name holds it")
    parser.add_argument("--https", action="store_true",
                        help="call one corvane FastCGI process under lighttpd over HTTPS")


def main():
    args = arguments(__doc__, options)
    service = HttpsService() if args.https else Service()
    row = "%-44s %7s %8s %8s %6s %6s %7s  %s"
    heading = ("bytes", "cpu s", "base", "ratio", "wall", "peak MB", "answer")

    def measure(name, body, base):
        wall, cpu, base_wall, base_cpu, peak, status, fault = service.compare(body, base, args.runs)
        print(row % (name, len(body), "%.4f" % cpu, "%.4f" % base_cpu, "%.2f" % (cpu / base_cpu),
                     "%.2f" % (wall / base_wall), megabytes(peak), "%s %s" % (status, fault)))
        sys.stdout.flush()
        # Over HTTPS a call takes a few clock ticks of processor time: elapsed time says more.
        return (wall / base_wall if args.https else cpu / base_cpu), wall / base_wall, peak, status

    try:
        print("corvane %s, anonymous getSettings, median of %d runs, each in turn with its base" %
              ("over HTTPS, one FastCGI process under lighttpd" if args.https else "as plain CGI", args.runs))
        print("ratio: processor time (user + system) to the base's; wall: the same for elapsed time")
        print("limits: %s" % ", ".join("%s=%d" % kv for kv in sorted(LIMITS.items())))
        worst, worst_wall, most = 0.0, 0.0, 0
        for size in SIZES:
            base = plain(size)
            print("\n" + row % (("hostile shape, base: plain envelope",) + heading))
            _, _, _, status = measure("plain envelope (beside itself)", base, base)
            if status != 200:
                raise SystemExit("the plain envelope of %d bytes was not answered: %s" % (size, status))
            for name, make in HOSTILE:
                if args.word not in name:
                    continue
                ratio, wall, peak, _ = measure(name, make(size), base)
                worst, worst_wall, most = max(worst, ratio), max(worst_wall, wall), max(most, peak or 0)
            print("\n" + row % (("at the limits, base: plain envelope",) + heading))
            for name, make in AT_LIMITS:
                ratio, wall, peak, _ = measure(name, make(size), base)
                worst, worst_wall, most = max(worst, ratio), max(worst_wall, wall), max(most, peak or 0)
            measure("tiny elements alone", tiny_elements(size), base)
        print("\nworst ratio to the plain envelope: %.2f (%s); largest peak: %s MB" %
              (worst, "elapsed" if args.https else "processor; elapsed %.2f" % worst_wall,
               megabytes(most if GNU_TIME or args.https else None)))
    finally:
        service.remove()


if __name__ == "__main__":
    main()
