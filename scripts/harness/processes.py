"""Processes: children that never outlive the script (started in a session
of their own, owned by the clean-up from the moment they exist, ended by
their own stop signal then SIGKILL), short commands run to their end, time
limits scaled by the load, the build, and what /proc says of a process."""

import contextlib
import os
import signal
import subprocess
import tempfile
import time

from . import boot
from .boot import ROOT, fail, need, say, signals_held
from .environment import child_env
from .files import workdir

_children = []  # (Popen, the signal that ends it), in start order


def spawn(argv, *, stop_signal=signal.SIGTERM, **popen_args):
    """Starts a child in a session of its own (a Ctrl+C in the terminal then
    reaches only this script, which ends its children in order), owned by the
    clean-up from the moment it exists. With no `env` it gets child_env():
    the caller's whole environment only when asked for by name."""
    if popen_args.get("env") is None:
        popen_args["env"] = child_env()
    with signals_held():
        try:
            proc = subprocess.Popen(argv, start_new_session=True, **popen_args)
        except OSError as error:
            fail(f"cannot run {argv[0]}: {error.strerror}")
        _children.append((proc, stop_signal))
    return proc


def end(proc, grace=3.0):
    """Ends a child and its process group: its own stop signal, then SIGKILL."""
    stop_signal = next((sig for child, sig in _children if child is proc), signal.SIGTERM)
    if proc.poll() is None:
        with contextlib.suppress(ProcessLookupError, PermissionError):
            os.killpg(proc.pid, stop_signal)
        try:
            proc.wait(allowed(grace))
        except subprocess.TimeoutExpired:
            pass
        # The group outlives its leader only while a member is left, so the id
        # cannot have been handed to anyone else yet.
        with contextlib.suppress(ProcessLookupError, PermissionError):
            os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()
        # Members killed with the leader can take a moment to go on a loaded
        # machine; the script does not end before them.
        deadline = time.monotonic() + allowed(5.0)
        while group_running(proc.pid) and time.monotonic() < deadline:
            time.sleep(0.01)
    _children[:] = [(child, sig) for child, sig in _children if child is not proc]


def group_running(pgid):
    """Whether a process of the group is still running. A zombie does not
    count: it only waits to be reaped by init, which on some machines takes
    seconds."""
    try:
        os.killpg(pgid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        pass
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", "rb") as stat:
                fields = stat.read().rpartition(b")")[2].split()
        except OSError:
            continue
        if len(fields) > 2 and int(fields[2]) == pgid and fields[0] not in (b"Z", b"X"):
            return True
    return False


def children():
    """The children still in the clean-up's care, oldest first."""
    return [proc for proc, _sig in _children]


def end_children(keep=()):
    """Ends every child still running but those in `keep`, newest first."""
    for proc, _sig in reversed(list(_children)):
        if not any(proc is kept for kept in keep):
            end(proc)


def usable_cpus():
    """The CPUs this process may run on (its affinity mask), at least 1."""
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except OSError:
        return os.cpu_count() or 1


def load_factor():
    """How many times as long as on an idle machine anything may take here:
    the load average of the last minute over the usable CPUs, at least 1."""
    try:
        load = os.getloadavg()[0]
    except OSError:
        return 1.0
    return max(1.0, load / usable_cpus())


class Limit(float):
    """A time limit in seconds: one set for an idle machine (base), times the
    load factor when it was made. Said as "62 s (30 s at load 2.07 a CPU)"."""

    def __new__(cls, base, factor):
        limit = super().__new__(cls, base * factor)
        limit.base, limit.factor = base, factor
        return limit

    def __str__(self):
        if self.factor == 1.0:
            return f"{self.base:g} s"
        return f"{float(self):.0f} s ({self.base:g} s at load {self.factor:.2f} a CPU)"


def allowed(seconds):
    """The time limit `seconds`, set for an idle machine, as the load here
    allows: every wait of the tests and scripts is one of these. None (no
    limit) and a Limit already made stay as they are."""
    if seconds is None or isinstance(seconds, Limit):
        return seconds
    return Limit(seconds, load_factor())


_commands = set()  # pids of the short commands of run()


def end_commands():
    """Ends the short commands under way (a picture being taken, say)."""
    for proc, _sig in list(_children):
        if proc.pid in _commands:
            end(proc)


def run(argv, *, env=None, timeout=30, text=True, stdin=subprocess.DEVNULL):
    """Runs a short command to its end and returns its CompletedProcess (output
    captured); one that outlasts `timeout` seconds (allowed()) is a failure."""
    timeout = allowed(timeout)
    proc = spawn(argv, env=env, stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=text)
    _commands.add(proc.pid)
    try:
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        end(proc)
        fail(f"{os.path.basename(argv[0])} did not finish within {timeout}")
    finally:
        _commands.discard(proc.pid)
    end(proc)
    return subprocess.CompletedProcess(argv, proc.returncode, out, err)


def call(argv, *, env=None, stdout=None, stderr=None):
    """Runs a command whose output passes through (a build, say) to its end
    and returns its exit status."""
    proc = spawn(argv, env=env, stdin=subprocess.DEVNULL, stdout=stdout, stderr=stderr)
    status = proc.wait()
    end(proc)
    return status


BUILD_PARTS = ("SHIM", "TOOLS", "BENCH", "TESTS")


def build(build_dir, parts, targets=(), hint=None):
    """Configures `build_dir` (Release) with the named parts of BUILD_PARTS on
    and the others off, so that a part a script needs and cannot have fails
    the configure, naming what to install, then builds `targets` (every
    target of those parts when none). cmake's errors pass through; its
    progress does not."""
    need("cmake", hint=hint or "scripts/setup")
    say(f"building in {build_dir}")
    configure = ["cmake", "-S", ROOT, "-B", build_dir, "-DCMAKE_BUILD_TYPE=Release",
                 *(f"-DRT_BUILD_{part}={'ON' if part in parts else 'OFF'}" for part in BUILD_PARTS)]
    make = ["cmake", "--build", build_dir, "--parallel", str(os.cpu_count() or 2),
            *(["--target", *targets] if targets else [])]
    advice = f"; if a package is missing, run {hint}" if hint else ""
    # What the build's tools leave behind when killed (make's jobserver FIFO)
    # goes with this run's folder, not into /tmp.
    env = child_env(TMPDIR=tempfile.mkdtemp(prefix="build-tmp.", dir=workdir()))
    if call(configure, env=env, stdout=subprocess.DEVNULL) != 0:
        fail(f"cmake could not configure {build_dir}{advice}")
    if call(make, env=env, stdout=subprocess.DEVNULL) != 0:
        fail(f"the build in {build_dir} failed{advice}")


def eventually(condition, timeout, step=0.05):
    """Whether condition() comes true within `timeout` seconds (allowed())."""
    deadline = time.monotonic() + allowed(timeout)
    while not condition():
        if time.monotonic() >= deadline:
            return False
        time.sleep(step)
    return True


def resident_kib(pid):
    """(VmRSS, RssAnon) of the process in KiB, or None once it is gone. The
    kernel may drop a library's pages from VmRSS under memory pressure (they
    come back from the file); RssAnon is what only the process holds."""
    fields = {}
    try:
        with open(f"/proc/{pid}/status", encoding="ascii") as status:
            for line in status:
                name, _, rest = line.partition(":")
                if name in ("VmRSS", "RssAnon"):
                    fields[name] = int(rest.split()[0])
    except OSError:
        return None
    if "VmRSS" not in fields:
        return None
    return fields["VmRSS"], fields.get("RssAnon", fields["VmRSS"])


def environ_of(pid):
    """{name: value} of a process's environment as it was started with
    (/proc/PID/environ)."""
    with open(f"/proc/{pid}/environ", "rb") as f:
        entries = f.read().decode("utf-8", errors="replace").split("\0")
    return dict(entry.partition("=")[::2] for entry in entries if entry)


def running_from(path):
    """The pid of a process whose program is the file at `path` (a private
    copy, so only this run's), or None."""
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            with contextlib.suppress(OSError):
                if os.readlink(f"/proc/{entry}/exe") == path:
                    return int(entry)
    return None


# The children go first at the clean-up, newest first: what the other
# modules release there (a server's number, a user's ids) is free once
# they have ended.
boot.at_clean_up(end_children)
