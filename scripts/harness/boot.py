"""The scripts' start and end: signal handlers, the standard streams, site,
messages and exit statuses, and main(). Imported first by every script, for
its side effects: the handlers are in place before anything else loads.

A script (#!/usr/bin/python3 -S, in scripts/) imports it first and hands its
body to main():

    from harness import boot
    ...
    if __name__ == "__main__":
        boot.main("soak", run)

Exit statuses: 0 done, 1 failed (fail(), or the script's own standard output
or error could not be written), 2 bad usage (usage_error(), or an
ArgumentParser error), 128 + the signal's number after SIGINT (130), SIGTERM
(143), SIGHUP (129), SIGQUIT (131) or SIGUSR1 (138). Whatever way the script
ends, clean_up() runs first: every child it started through the harness is
ended and its temporary folder removed.
"""

import os
import signal
import sys

_state = {"held": 0, "pending": None, "handler": None, "in_main": False, "closing": False, "raised": None}


# What ends a script as Ctrl+C does; SIGHUP is a closed terminal.
SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT, signal.SIGUSR1)


class Interrupted(BaseException):
    """One of SIGNALS; a BaseException so that `except Exception` lets it by."""

    def __init__(self, signum):
        super().__init__(signal.Signals(signum).name)
        self.signum = signum


def _on_signal(signum, _frame):
    if _state["closing"]:
        return
    if _state["held"]:
        _state["pending"] = _state["pending"] or signum
        return
    if _state["handler"] is not None:
        _state["handler"](signum)
        return
    # The script is on its way out from here on; further signals change nothing.
    _state["closing"] = True
    _state["raised"] = (SystemExit(128 + signum) if not _state["in_main"] else Interrupted(signum), signum)
    raise _state["raised"][0]


def _on_unraisable(unraisable):
    # Python drops an exception raised where nothing can catch it: in a weakref
    # callback (importlib's module locks have one), a __del__, a GC callback.
    # When that is the signal's, the script is not on its way out after all:
    # the signal is handled again a moment later, back in the script's code.
    raised = _state["raised"]
    if raised is None or unraisable.exc_value is not raised[0]:
        _python_unraisablehook(unraisable)
        return
    _state["raised"] = None
    _state["closing"] = False

    def again(_alarm, frame):
        signal.signal(signal.SIGALRM, previous)
        _on_signal(raised[1], frame)
    previous = signal.signal(signal.SIGALRM, again)
    signal.setitimer(signal.ITIMER_REAL, 0.05)


# On import, not in main(): a script imports this module first, under -S, so
# the handlers are in place before site and the rest of the standard library
# load, and a signal in its first milliseconds ends it with 128 + the signal,
# not a traceback. Until main() runs that is all a script gets (nothing runs
# yet that needs ending); inside main() the signal is Interrupted, raised where
# the work is, and main() ends the children, then exits with that status. A
# test that imports the module gets the same handlers.
for _signum in SIGNALS:
    signal.signal(_signum, _on_signal)
_python_unraisablehook, sys.unraisablehook = sys.unraisablehook, _on_unraisable

# A standard stream closed by the caller is opened on /dev/null, read-only,
# before anything else can take its number: a pipe or a file of the script's
# would otherwise become a child's standard output. Writes to it then fail, as
# the caller meant, and the status says so (main()).
for _fd in range(3):
    try:
        os.fstat(_fd)
    except OSError:
        _null = os.open(os.devnull, os.O_RDONLY)
        if _null != _fd:
            os.dup2(_null, _fd)
            os.close(_null)

# The scripts start with `python3 -S`, so that the handlers above are in place
# before site's start-up work; the site folders (numpy, Pillow) come now.
if sys.flags.no_site:
    import site

    site.main()

# After the handlers and the streams on purpose, hence the E402 pragmas.
import argparse  # noqa: E402
import contextlib  # noqa: E402
import shutil  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

_name = os.path.basename(sys.argv[0]) or "script"
# What main() checks before the body runs, and what clean_up() does, in
# order: the modules that start things hand them in (before_work,
# at_clean_up), so that this one imports none of them.
_checks = []
_clean_ups = {"first": [], "last": []}


class Failure(Exception):
    status = 1


class UsageError(Failure):
    status = 2


def printable(text, limit=300):
    """`text` fit to be shown on a terminal: control characters as "?", at
    most `limit` characters (None: all). What a run wrote, or a file read,
    may come from anyone."""
    text = "".join(c if c.isprintable() else "?" for c in str(text))
    return text if limit is None or len(text) <= limit else text[:limit] + "..."


def say(message):
    print(f"{_name}: {message}", file=sys.stderr, flush=True)


def fail(message):
    raise Failure(message)


def usage_error(message):
    raise UsageError(message)


class ArgumentParser(argparse.ArgumentParser):
    """argparse with its errors as one line and status 2."""

    def error(self, message):
        raise UsageError(f"{message} (see --help)")


def need(*tools, hint="scripts/setup --test"):
    for tool in tools:
        if shutil.which(tool) is None:
            fail(f"{tool} is not installed (run {hint})")


def set_name(name):
    """The name say() puts before a message."""
    global _name
    _name = name


def script_name():
    return _name


def before_work(check):
    """check() runs as main() starts, before the body: a bad setting is
    told before any work is done."""
    if check not in _checks:
        _checks.append(check)


def at_clean_up(action, last=False):
    """action() runs at clean_up(), in the order handed in; the `last` ones
    after all the others (the temporary folder goes once nothing uses it)."""
    actions = _clean_ups["last" if last else "first"]
    if action not in actions:
        actions.append(action)


def clean_up():
    """Ends every child still running, newest first, and removes the
    temporary folder (the actions of at_clean_up). The script's last act:
    signals are ignored from here."""
    _state["closing"] = True
    for action in (*_clean_ups["first"], *_clean_ups["last"]):
        action()


def resume_signals():
    """Signals act again after a clean_up(): for a process that goes on
    after one (a test that ran a script's main in-process)."""
    _state["closing"] = False


class _Stream:
    """A standard stream whose failures are noted rather than raised: the
    script carries on with its work and its status says so at the end."""

    def __init__(self, stream):
        self._stream = stream
        self.error = None

    def _guarded(self, action, *args):
        if self.error is not None:
            return None
        try:
            return action(*args)
        except (OSError, ValueError) as error:
            self.error = getattr(error, "strerror", None) or str(error)
            return None

    def write(self, text):
        self._guarded(self._stream.write, text)
        return len(text)

    def flush(self):
        self._guarded(self._stream.flush)

    def __getattr__(self, name):
        return getattr(self._stream, name)


def _guard_streams():
    for name, fd in (("stdout", 1), ("stderr", 2)):
        stream = getattr(sys, name)
        if isinstance(stream, _Stream):
            continue
        if stream is None:  # closed at start-up, on /dev/null since
            stream = open(fd, "w", buffering=1 if name == "stderr" else -1,
                          encoding="utf-8", errors="backslashreplace", closefd=False)
        setattr(sys, name, _Stream(stream))


# Python's own warning filters, latest first, as a run without -W has them.
_PYTHON_WARNINGS = (("ignore", ResourceWarning, ""), ("ignore", ImportWarning, ""),
                    ("ignore", PendingDeprecationWarning, ""), ("ignore", DeprecationWarning, ""),
                    ("default", DeprecationWarning, "__main__"))


def _own_warnings():
    """A caller's -W or PYTHONWARNINGS is for their own Python: under the
    scripts it would turn a library's notes (pyparsing's, which reads the
    options when matplotlib loads it) into tracebacks. The scripts keep
    Python's defaults."""
    if not sys.warnoptions:
        return
    import warnings
    sys.warnoptions.clear()
    warnings.resetwarnings()
    for action, category, module in _PYTHON_WARNINGS:
        warnings.filterwarnings(action, category=category, module=module)


def main(name, body):
    """Runs body() as the script `name` and exits with its status."""
    set_name(name)
    _guard_streams()
    _own_warnings()
    _state["in_main"] = True
    status = 1
    try:
        for check in _checks:
            check()
        status = body() or 0
    except Interrupted as interrupt:
        say(f"interrupted ({interrupt}); stopping")
        status = 128 + interrupt.signum
    except Failure as failure:
        say(str(failure))
        status = failure.status
    except SystemExit as done:  # argparse's --help, say
        if isinstance(done.code, str):
            say(done.code)
        status = 0 if done.code is None else done.code if isinstance(done.code, int) else 1
    finally:
        clean_up()
    # Straight out: the interpreter's own shutdown puts SIGINT back to its
    # default, and a late Ctrl+C there would end the script by that signal.
    sys.stdout.flush()
    if sys.stdout.error is not None:
        say(f"cannot write to standard output: {sys.stdout.error}")
    sys.stderr.flush()
    if status == 0 and (sys.stdout.error is not None or sys.stderr.error is not None):
        status = 1
    os._exit(status)


@contextlib.contextmanager
def signals_held():
    """A signal that comes inside is handled once the block is over, so that
    what the block starts is on record before the signal is acted on."""
    _state["held"] += 1
    try:
        yield
    finally:
        _state["held"] -= 1
        if not _state["held"] and _state["pending"] is not None:
            signum, _state["pending"] = _state["pending"], None
            _on_signal(signum, None)


@contextlib.contextmanager
def signals_to(handler):
    """Inside the block SIGNALS call handler(signum) instead of ending the
    script."""
    old, _state["handler"] = _state["handler"], handler
    try:
        yield
    finally:
        _state["handler"] = old


def lines(text):
    """The lines of a text, without their newlines; a last one without its
    newline counts."""
    found = text.split("\n")
    if found and found[-1] == "":
        found.pop()
    return found
