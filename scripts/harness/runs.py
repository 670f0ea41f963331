"""The program run: launched (bare, under the fake or the forward shim,
behind a wrapper such as valgrind), followed to its end (Ended, ProgramRun),
a fake-mode run taken apart into passes (FakeRun), its own and foreign
lines on standard error."""

import contextlib
import os
import signal
import subprocess
import tempfile

from .boot import lines
from .environment import child_env
from .files import workdir
from .processes import allowed, end, spawn
from .sdl import on_sdl3
from .shimlog import parse_calls, parse_preload_log
from .x11 import NO_DISPLAY


def launch(program, env, *, stdout=subprocess.DEVNULL, stderr=None, wrapper=(), args=(), closed=()):
    """Starts the program (behind `wrapper`, valgrind say) with `args`, and
    the descriptors in `closed` (1, 2) closed. It is ended with SIGKILL: SDL
    turns SIGTERM into a quit event the program ignores."""
    def close_them():
        for fd in closed:
            os.close(fd)
    return spawn([*wrapper, program, *args], stop_signal=signal.SIGKILL, env=env, stdin=subprocess.DEVNULL,
                 stdout=stdout, stderr=stderr, preexec_fn=close_them if closed else None)


def forward_settings(shim, log=None, settings=None):
    """The one forward run's settings: the program under `shim` in forward
    mode (the real SDL, every call logged to `log`; None when the log is
    handed over otherwise, as to a compositor's client), the draw calls left
    out, as they would be most of its log; `settings` (the close request's
    SHIM_CLOSE_AFTER, SDL hints, ...) last. ProgramRun (X11, behind an
    optional wrapper such as valgrind) and wayland.CompositorClient run the
    program with them, as the bench does."""
    found = {"LD_PRELOAD": shim, "SHIM_MODE": "forward", "SHIM_LOG_FRAMES": "0"}
    if log is not None:
        found["SHIM_LOG"] = log
    found.update(settings or {})
    return found


# libwayland's complaint when it has no XDG_RUNTIME_DIR to look for a compositor in.
NO_RUNTIME_DIR = "error: XDG_RUNTIME_DIR is invalid or not set in the environment."


OWN_PREFIX = "random_triangles: "


def own_lines(err):
    """The program's own lines of a standard error."""
    return [line for line in lines(err) if line.startswith(OWN_PREFIX)]


def foreign_lines(err):
    """The other lines, less those the SDL in use is known to print: SDL 3
    tries its Wayland driver before X11, and without XDG_RUNTIME_DIR
    libwayland says so, once per try."""
    wayland_complains = on_sdl3() and not child_env().get("XDG_RUNTIME_DIR")
    return [line for line in lines(err)
            if not line.startswith(OWN_PREFIX) and not (wayland_complains and line == NO_RUNTIME_DIR)]


class Ended:
    """How a child ended and what it wrote: status is Popen's returncode
    (-N after signal N), None when it was killed at its deadline (limit)."""

    def __init__(self, status, out, err, limit=None):
        self.status, self.out, self.err, self.limit = status, out, err, limit

    @property
    def timed_out(self):
        return self.status is None

    def exited_with(self, code):
        return self.status == code

    def __str__(self):
        if self.timed_out:
            how = "timed out (killed)" if self.limit is None else f"still running after {self.limit} (killed)"
        elif self.status < 0:
            how = f"ended by signal {-self.status}"
        else:
            how = f"exit status {self.status}"
        return f"{how}\n--- stderr ---\n{self.err[:4000]}\n--- stdout (start) ---\n{self.out[:2000]}"

    # What an assertion's message shows.
    __repr__ = __str__


class ProgramRun:
    """The program started bare, or with the shim preloaded: "fake" (the shim
    is SDL: no display, a scripted clock, events and failures) or "forward"
    (the real SDL, every call logged, the draw calls left out unless
    `settings` say otherwise). Its standard output goes to a file, to
    /dev/full ("full"), to a pipe nobody reads ("dead_pipe") or nowhere
    ("closed"); its standard error to a file unless stderr_closed.
    `settings` (SDL_*, SHIM_*, ...; None unsets) come last. With no display,
    a fake run is pointed at one nobody serves, so a call that slipped past
    the shim fails."""

    def __init__(self, program, *, shim=None, mode=None, settings=None, args=(), display=None, stdout="file",
                 stderr_closed=False, wrapper=()):
        if (shim is None) != (mode is None) or mode not in (None, "fake", "forward"):
            raise ValueError("a shim needs its mode, fake or forward")
        if stdout not in ("file", "full", "closed", "dead_pipe"):
            raise ValueError(f"no such output: {stdout!r}")
        self.folder = tempfile.mkdtemp(prefix="run.", dir=workdir())
        self.log_path = os.path.join(self.folder, "shim.log")
        self.out_path = os.path.join(self.folder, "stdout")
        self.err_path = os.path.join(self.folder, "stderr")
        env = {}
        if display is not None:
            env["DISPLAY"] = display
        if mode is not None:
            if mode == "forward":
                env.update(forward_settings(shim, self.log_path))
            else:
                env.update(LD_PRELOAD=shim, SHIM_LOG=self.log_path, SHIM_MODE=mode)
            if mode == "fake" and display is None:
                env["DISPLAY"] = NO_DISPLAY
        env.update(settings or {})
        closed = ([1] if stdout == "closed" else []) + ([2] if stderr_closed else [])
        with contextlib.ExitStack() as files:
            out = None if stdout == "closed" else files.enter_context(
                dead_pipe() if stdout == "dead_pipe" else
                open("/dev/full" if stdout == "full" else self.out_path, "wb"))
            err = None if stderr_closed else files.enter_context(open(self.err_path, "wb"))
            self.proc = launch(program, child_env(loads_sdl=True, **env), stdout=out, stderr=err, wrapper=wrapper,
                               args=args, closed=closed)

    @property
    def pid(self):
        return self.proc.pid

    def wait(self, timeout):
        """The Ended of the run; past `timeout` seconds (allowed()) it is
        killed."""
        timeout = allowed(timeout)
        try:
            self.proc.wait(timeout)
            status = self.proc.returncode
        except subprocess.TimeoutExpired:
            status = None
        end(self.proc)
        return Ended(status, self._text(self.out_path), self._text(self.err_path), timeout)

    def log_text(self):
        """The shim's log as far as it is written."""
        return self._text(self.log_path)

    def log(self):
        """parse_preload_log of the log as far as it is written."""
        return parse_preload_log(self.log_text())

    @staticmethod
    def _text(path):
        try:
            with open(path, encoding="utf-8", errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""


class FakeRun:
    """A whole run under the fake shim, its log cut into passes.

    result     its Ended
    calls      every Call logged
    startup    the calls up to and including the first GetTicks (the
               clock's reference)
    passes     the calls after it, cut after each RenderPresent; anything
               after the last present is one more, unfinished pass
    out_lines, err_lines   its standard output and error, as lines
    """

    def __init__(self, result, calls):
        self.result, self.calls = result, calls
        self.out_lines, self.err_lines = lines(result.out), lines(result.err)
        self.startup, self.passes = [], []
        rest = iter(calls)
        for call in rest:
            self.startup.append(call)
            if call.name == "GetTicks":
                break
        current = []
        for call in rest:
            current.append(call)
            if call.name == "RenderPresent":
                self.passes.append(current)
                current = []
        if current:
            self.passes.append(current)

    def presents(self):
        return sum(1 for call in self.calls if call.name == "RenderPresent")

    def lines_named(self, name):
        """The logged lines of the calls named `name`."""
        return [call.text for call in self.calls if call.name == name]


def run_faked(program, shim, settings=None, args=(), stdout="file", stderr_closed=False, timeout=60.0):
    """The program run to its end under the fake shim (see ProgramRun), as a
    FakeRun. Nothing ends it but the settings (SHIM_CLOSE_AFTER, a refusal,
    the shim's frame limit) or `timeout`."""
    started = ProgramRun(program, shim=shim, mode="fake", settings=settings, args=args, stdout=stdout,
                         stderr_closed=stderr_closed)
    result = started.wait(timeout)
    return FakeRun(result, parse_calls(started.log_text()))


def dead_pipe():
    """The writing end of a pipe whose reader is gone, as a file: a write to
    it raises SIGPIPE."""
    reader, writer = os.pipe()
    os.close(reader)
    return open(writer, "wb")
