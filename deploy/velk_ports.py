"""Loopback ports for servers that are started after their port is chosen.

Binding port 0 and closing the socket again is not enough: the kernel hands
out port 0 from its ephemeral range, the range outgoing connections take their
local ports from, so any connection (or any other bind to port 0) made before
the server binds may take it. free_port() therefore chooses outside that range
(and outside the privileged ports and the run command's own defaults), and
keeps each port it returns reserved for the life of the calling process: a
socket bound to it on each loopback address (127.0.0.1, and ::1 where the
machine has it), never listening, with SO_REUSEADDR set only
once it holds the port. Every chooser probes without SO_REUSEADDR, which such a
socket refuses, so two processes never get the same port, whatever account
runs them; a server that sets SO_REUSEADDR itself (lighttpd, openssl s_server,
Python's http.server) binds and listens beside the reservation. The kernel
keeps the reservations, so no shared folder or lock file is involved, and they
end with the process. claim() holds one of the fixed ports the run command tries
first in the same spirit.
"""

import random
import socket

EPHEMERAL_RANGE_FILE = "/proc/sys/net/ipv4/ip_local_port_range"
RESERVED_PORTS_FILE = "/proc/sys/net/ipv4/ip_local_reserved_ports"
# The kernel's default, for a system that does not say.
DEFAULT_EPHEMERAL = (32768, 60999)
# Below this only root may listen, and well-known services live there.
FIRST_UNPRIVILEGED = 1024
LAST_PORT = 65535
# What the run command tries first (HTTPS, HTTP) and what a second service beside it is
# usually given: never handed out, so that a test cannot take them from a run.
RUN_DEFAULTS = frozenset((8443, 8080, 9443, 9080))
# Candidates tried before giving up; most are free on any ordinary machine.
ATTEMPTS = 2000

# Reservations and claims of this process, by port; held until it exits.
_reserved = {}
_claimed = {}
# loopbacks(), once found.
_loopbacks = None
_random = random.SystemRandom()


def _read(path):
    try:
        with open(path) as f:
            return f.read(4096)
    except OSError:
        return None


def ephemeral_range(text=None):
    """(first, last) port of the kernel's ephemeral range."""
    text = _read(EPHEMERAL_RANGE_FILE) if text is None else text
    try:
        first, last = (int(v) for v in text.split())
    except (AttributeError, ValueError):
        return DEFAULT_EPHEMERAL
    if not 0 < first <= last <= LAST_PORT:
        return DEFAULT_EPHEMERAL
    return first, last


def reserved_ports(text=None):
    """Ports the administrator reserved for services ("8080,9000-9010")."""
    text = _read(RESERVED_PORTS_FILE) if text is None else text
    ports = set()
    for item in (text or "").replace("\n", ",").split(","):
        first, _, last = item.strip().partition("-")
        try:
            ports.update(range(int(first), int(last or first) + 1))
        except ValueError:
            continue
    return ports


def candidate_ranges(ephemeral=None):
    """Ranges (first, last) free_port() chooses from: the unprivileged ports
    outside the ephemeral range, or all unprivileged ones when that range
    covers them all (the reservation still keeps connections off a port)."""
    first, last = ephemeral or ephemeral_range()
    ranges = [(FIRST_UNPRIVILEGED, min(first - 1, LAST_PORT)), (max(last + 1, FIRST_UNPRIVILEGED), LAST_PORT)]
    ranges = [(a, b) for a, b in ranges if a <= b]
    return ranges or [(FIRST_UNPRIVILEGED, LAST_PORT)]


def _candidates():
    ranges = candidate_ranges()
    avoid = RUN_DEFAULTS | reserved_ports() | set(_reserved)
    sizes = [b - a + 1 for a, b in ranges]
    for _ in range(ATTEMPTS):
        a, b = _random.choices(ranges, weights=sizes)[0]
        port = _random.randint(a, b)
        if port not in avoid:
            yield port


def loopbacks():
    """The loopback addresses a server on this machine listens on: 127.0.0.1, and
    ::1 when the machine has an IPv6 loopback. A browser tries ::1 first for
    "localhost": a port the run names as localhost must be its own on both."""
    global _loopbacks
    if _loopbacks is None:
        probe = _bind("::1", 0, reuse=False)
        _loopbacks = ("127.0.0.1", "::1") if probe else ("127.0.0.1",)
        if probe:
            probe.close()
    return _loopbacks


def _bind(address, port, reuse):
    """A socket bound to address:port (SO_REUSEADDR before the bind when
    `reuse`), or None when the port is taken there. An IPv6 socket holds the
    IPv6 address alone."""
    s = socket.socket(socket.AF_INET6 if ":" in address else socket.AF_INET, socket.SOCK_STREAM)
    try:
        if ":" in address:
            s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        if reuse:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((address, port))
        return s
    except OSError:
        s.close()
        return None


def reserve(port):
    """True when `port` on every loopback address is now reserved for this
    process: nothing else was bound to it (or listening, or lingering in
    TIME_WAIT), and no other chooser can have it until this process ends."""
    if port in _reserved:
        return False
    held = []
    for address in loopbacks():
        s = _bind(address, port, reuse=False)
        if s is None:
            for h in held:
                h.close()
            return False
        # Set after the bind, which it would otherwise have let through beside
        # another holder; from now on the server's own bind may join it.
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        held.append(s)
    _reserved[port] = held
    return True


def free_port():
    """A loopback port outside the ephemeral range, reserved for this process
    (see reserve), on which a server that sets SO_REUSEADDR can listen later.
    A port is never handed out twice in one process."""
    for port in _candidates():
        if reserve(port):
            return port
    raise RuntimeError("no free port outside the ephemeral range %d-%d after %d tries"
                       % (ephemeral_range() + (ATTEMPTS,)))


def claim(port):
    """True when `port`, one that free_port() never hands out (the run command's
    defaults), is now this process's to start a server on: nothing listens there
    (port_is_free) and no other process holds a claim on it. The claim is a lock
    named after the port in the abstract socket namespace, which every account
    shares and no file can stand in for; unlike a reservation it lets a port
    still in TIME_WAIT from an earlier run be used again. Held until the process
    ends."""
    if port in _claimed:
        return False
    lock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        lock.bind("\0velk-port-%d" % port)
    except OSError:
        lock.close()
        return False
    if not port_is_free(port):
        lock.close()
        return False
    _claimed[port] = lock
    return True


def port_is_free(port):
    """True when a server could listen on `port` of every loopback address now,
    as lighttpd binds (with SO_REUSEADDR): nothing listens there. Ports this or
    another process reserved count as free, since reserving one is meant for
    such a server."""
    for address in loopbacks():
        s = _bind(address, port, reuse=True)
        if s is None:
            return False
        s.close()
    return True
