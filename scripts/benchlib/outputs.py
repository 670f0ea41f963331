"""Where a bench writes: whole files only, the output folder (checked by the
harness before any work) locked while it is written, and the other benches
measuring on this machine."""

import fcntl
import os
import tempfile
import time

from harness import boot
from harness.boot import Failure
from benchlib import UsageError, say

UMASK = os.umask(0)
os.umask(UMASK)


def write_atomic(path, data):
    """Write to a temporary file beside path, then rename: never half a file."""
    folder = os.path.dirname(os.path.abspath(path))
    os.makedirs(folder, exist_ok=True)
    fd, tmp = tempfile.mkstemp(dir=folder, prefix=".tmp-", suffix=os.path.basename(path))
    try:
        with os.fdopen(fd, "wb" if isinstance(data, bytes) else "w") as f:
            f.write(data)
        os.chmod(tmp, 0o666 & ~UMASK)  # mkstemp's 0600 is for the temporary name only
        os.replace(tmp, path)
    except BaseException:
        os.unlink(tmp)
        raise


class Kept:
    """A file of a command's results, written whole (write(path, raw): a
    temporary file renamed) as its work goes, so that a signal, a kill or a
    full disk keeps what finished. Where the output folder cannot take it,
    it goes into a file of its own in the temporary folder instead, and the
    command stops there: Failure naming where it is."""

    SHARE = 0.05  # of the run's time, at most, spent writing it as it goes (a sweep of --all's is large)

    def __init__(self, path, named, write, marked=True):
        self.path, self.named, self._write, self.marked = path, named, write, marked  # marked: it takes cut_short
        self.took, self.ended = 0.0, None

    def step(self, observed, what):
        """write(observed()) unless the last write ended so lately that this
        one would take more than SHARE of the time."""
        if self.ended is not None and time.monotonic() - self.ended < self.took / self.SHARE:
            return
        self.write(observed(), what)

    def write(self, raw, what):
        """raw written; `what` says what it holds, should it be lost."""
        started = time.monotonic()
        try:
            with boot.signals_held():
                self._write(self.path, raw)
        except OSError as e:
            raise Failure(self._elsewhere(raw, what, e.strerror or str(e))) from None
        self.ended = time.monotonic()
        self.took = self.ended - started

    def _elsewhere(self, raw, what, why):
        name = os.path.basename(self.path)
        if self.marked:
            raw = {**raw, "cut_short": f"{name} could not be written ({why})"}
        stem, suffix = os.path.splitext(name)
        other = None
        try:
            with boot.signals_held():
                fd, other = tempfile.mkstemp(prefix=f"bench-{stem}-", suffix=suffix)
                os.close(fd)
                self._write(other, raw)
        except OSError as e:
            if other is not None:
                os.unlink(other)
            return (f"{self.named}: {name} cannot be written ({why}), nor in {tempfile.gettempdir()} "
                    f"({e.strerror or e}): what finished ({what}) is lost")
        return f"{self.named}: {name} cannot be written ({why}); what finished ({what}) is in {other}"


_locks = []  # the output folders' descriptors, open (and locked) until the end


def release_folders():
    """Lets go of the output folders (the end of the process does too)."""
    while _locks:
        os.close(_locks.pop())


def _lock_holder(folder):
    """The pid holding a lock on folder, from /proc/locks, or None."""
    try:
        st = os.stat(folder)
        with open("/proc/locks", encoding="ascii", errors="replace") as f:
            lines = f.read().splitlines()
    except OSError:
        return None
    wanted = f"{os.major(st.st_dev):02x}:{os.minor(st.st_dev):02x}:{st.st_ino}"
    for line in lines:
        fields = line.split()
        if len(fields) > 5 and fields[1] == "FLOCK" and fields[5] == wanted and fields[4].isdigit() \
                and int(fields[4]) != os.getpid():
            return int(fields[4])
    return None


def lock_folder(folder, named):
    """Holds the output folder for the rest of the run, so that a second
    bench (or report) into it is refused rather than writing over this one."""
    fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        os.close(fd)
        holder = _lock_holder(folder)
        who = "another bench" if holder is None else f"another bench (pid {holder})"
        raise UsageError(f"{named}: {who} is writing its results there; wait for it or choose another --out") from None
    except OSError as e:  # a file system without flock: run, unguarded
        os.close(fd)
        say(f"warning: {named} cannot be locked ({e.strerror}); a second bench into it would write over this one")
        return
    _locks.append(fd)


QUIET_COMMANDS = ("report", "compare", "list")


def _measuring_bench(argv, cwd):
    """Whether a command line (run in cwd, None when unknown) is a bench
    that measures: not a report, a comparison, a list or its help."""
    args = list(argv)
    if args and os.path.basename(args[0]).startswith("python"):
        args = args[1:]
        while args and args[0].startswith("-"):
            args = args[1:]
    if not args or os.path.basename(args[0]) != "bench":
        return False
    script = os.path.join(cwd or "", args[0])
    if os.path.basename(os.path.dirname(os.path.normpath(script))) != "scripts":
        return False
    if len(args) > 1 and args[1] in QUIET_COMMANDS:
        return False
    return not any(arg in ("--help", "-h") for arg in args[1:])


def other_benches():
    """(pid, command line) of every other bench measuring on this machine."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                argv = [arg.decode(errors="replace") for arg in f.read().split(b"\0")[:-1]]
        except OSError:
            continue
        try:
            cwd = os.readlink(f"/proc/{entry}/cwd")
        except OSError:  # another user's
            cwd = None
        if _measuring_bench(argv, cwd):
            found.append((int(entry), " ".join(argv)))
    return sorted(found)


class Neighbours:
    """Says once for each other bench it finds measuring on this machine that
    the figures of both are off."""

    def __init__(self):
        self.seen = set()

    def look(self):
        for pid, command in other_benches():
            if pid not in self.seen:
                self.seen.add(pid)
                say(f"warning: another bench is measuring on this machine (pid {pid}: {command}); each measures "
                    "the other's load, so the figures of both are off")
