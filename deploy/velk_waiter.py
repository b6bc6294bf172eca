"""The waiter of a run: started by root (or the ordinary user) in a session of
its own, it starts the server as the first process of a PID namespace with a
/proc of its own, waits for it outside that namespace, and ends it when the run
command that started it dies.

    velk_waiter.py MODE HOLD PARENT -- COMMAND [ARGS...]

MODE "root": a PID namespace and a mount namespace; "user": the same inside a
user namespace of its own (an ordinary user's), or, where the system refuses
one, a process group of its own (the stop kills that group). HOLD: a descriptor
kept until every process of the run is gone (the state's lock), or -1; the
server never gets it. PARENT: the process id of the run command.

Its exit status is the server's, a signal as a shell reports it (128 + its
number), once no process of the run is left: waitpid on a namespace's first
process returns only when the kernel has ended every other process in it.
SIGTERM, SIGHUP or SIGINT to the waiter, and the death of the run command
(which sends SIGTERM here), kill the server and with it the whole namespace.
"""

import ctypes
import errno
import os
import signal
import sys

CLONE_NEWNS = 0x00020000
CLONE_NEWUSER = 0x10000000
CLONE_NEWPID = 0x20000000
MS_NOSUID, MS_NODEV, MS_NOEXEC, MS_REC, MS_PRIVATE = 0x2, 0x4, 0x8, 0x4000, 0x40000
PR_SET_PDEATHSIG = 1
ENDING = (signal.SIGTERM, signal.SIGHUP, signal.SIGINT)

_libc = ctypes.CDLL(None, use_errno=True)


def _call(name, *args):
    if getattr(_libc, name)(*args) != 0:
        e = ctypes.get_errno()
        raise OSError(e, "%s: %s" % (name, os.strerror(e)))


def _write(path, text):
    with open(path, "w") as f:
        f.write(text)


def _user_namespace():
    """Enters a user namespace of our own that maps this user to itself (so that
    what runs in it has no privilege once it runs a program) and a PID namespace
    for the children; False where the system refuses user namespaces."""
    uid, gid = os.getuid(), os.getgid()
    try:
        _call("unshare", CLONE_NEWUSER | CLONE_NEWPID)
    except OSError as e:
        if e.errno in (errno.EPERM, errno.EINVAL, errno.ENOSPC, errno.EUSERS, errno.ENOSYS):
            return False
        raise
    _write("/proc/self/setgroups", "deny")
    _write("/proc/self/uid_map", "%d %d 1" % (uid, uid))
    _write("/proc/self/gid_map", "%d %d 1" % (gid, gid))
    return True


def _become_first(namespaced, command):
    """In the child: the server, as the namespace's first process with the
    namespace's own /proc (mounted from inside it, in a mount namespace whose
    mounts do not propagate back), or as the leader of a process group."""
    for s in ENDING:
        signal.signal(s, signal.SIG_DFL)
    try:
        # The waiter keeps itself from the out-of-memory killer; the server must not.
        _write("/proc/self/oom_score_adj", "0")
    except OSError:
        pass
    # Holds until the server changes its credentials (lighttpd's setuid clears
    # it); as an ordinary user's it holds throughout.
    _call("prctl", PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)
    if namespaced:
        _call("unshare", CLONE_NEWNS)
        _call("mount", None, b"/", None, MS_REC | MS_PRIVATE, None)
        _call("mount", b"proc", b"/proc", b"proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, None)
    else:
        os.setpgid(0, 0)
    os.execvp(command[0], command)


def main(argv):
    mode, hold, parent = argv[0], int(argv[1]), int(argv[2])
    command = argv[4:]
    child, ending = [], []

    def end(signum=signal.SIGTERM, _frame=None):
        ending.append(signum)
        if child:
            try:
                # The namespace's first process: the kernel ends all of it. In a
                # process group instead, the group.
                if namespaced:
                    os.kill(child[0], signal.SIGKILL)
                else:
                    os.killpg(child[0], signal.SIGKILL)
            except ProcessLookupError:
                pass

    for s in ENDING:
        signal.signal(s, end)
    # The run command's death reaches us as SIGTERM; one that died before this
    # was set is seen in our parent's id.
    _call("prctl", PR_SET_PDEATHSIG, signal.SIGTERM, 0, 0, 0)
    if os.getppid() != parent:
        return 128 + signal.SIGTERM
    if hold >= 0:
        os.set_inheritable(hold, False)
    try:
        _write("/proc/self/oom_score_adj", "-1000")  # root only: the lock holder outlives the run's processes
    except OSError:
        pass
    if mode == "root":
        _call("unshare", CLONE_NEWPID)
        namespaced = True
    else:
        namespaced = _user_namespace()
    pid = os.fork()
    if pid == 0:
        try:
            _become_first(namespaced, command)
        except BaseException as e:
            os.write(2, ("velk: cannot start %s: %s\n" % (command[0], e)).encode(errors="replace"))
        os._exit(127)
    child.append(pid)
    if ending:
        end()
    _, status = os.waitpid(pid, 0)
    if not namespaced:
        end()  # what the group left
    code = os.waitstatus_to_exitcode(status)
    return 128 - code if code < 0 else code


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
