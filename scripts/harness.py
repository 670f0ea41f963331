"""What the project's Python scripts and black-box tests share: messages and
exit statuses, child processes that never outlive the script, a private
Xvfb, the child's environment, the program run bare or under the shim, the
demo's window, its close request, its rate lines, its pictures and the
shim's log. The tests use it from pytest (tests/conftest.py) as a module:
main() is the scripts'.

A script (#!/usr/bin/python3 -S, in this folder) imports it first and hands
its body to main():

    import harness
    ...
    if __name__ == "__main__":
        harness.main("soak", run)

Exit statuses: 0 done, 1 failed (fail(), or the script's own standard output
or error could not be written), 2 bad usage (usage_error(), or an
ArgumentParser error), 128 + the signal's number after SIGINT (130), SIGTERM
(143), SIGHUP (129), SIGQUIT (131) or SIGUSR1 (138). Whatever way the script
ends, every child it started through this module is ended first and its
temporary folder removed.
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
import atexit  # noqa: E402
import contextlib  # noqa: E402
import errno  # noqa: E402
import fcntl  # noqa: E402
import grp  # noqa: E402
import io  # noqa: E402
import json  # noqa: E402
import pwd  # noqa: E402
import random  # noqa: E402
import re  # noqa: E402
import select  # noqa: E402
import shutil  # noqa: E402
import stat  # noqa: E402
import subprocess  # noqa: E402
import tempfile  # noqa: E402
import time  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TITLE = "demo window"

_name = os.path.basename(sys.argv[0]) or "script"


# ---- messages and exit statuses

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
        sdl_libdir()  # a bad setting is told before any work is done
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


# ---- children and temporary files

_children = []  # (Popen, the signal that ends it), in start order
_temp = {"dir": None}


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
        while _group_running(proc.pid) and time.monotonic() < deadline:
            time.sleep(0.01)
    _children[:] = [(child, sig) for child, sig in _children if child is not proc]


def _group_running(pgid):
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


def preload_safe(path):
    """Whether the dynamic linker reads `path` as one path in LD_PRELOAD: it
    splits the list at spaces and colons and expands $ORIGIN, $LIB and
    $PLATFORM in it."""
    return not any(c in path for c in " :$")


def workdir():
    """This run's temporary folder, removed by the clean-up: under $TMPDIR,
    or /tmp when that is not preload_safe, so that a library copied into it
    can be preloaded from there. A program that does not end by main() (a
    test run by unittest, say) has it removed at its exit."""
    with signals_held():
        if _temp["dir"] is None:
            root = tempfile.gettempdir()
            _temp["dir"] = tempfile.mkdtemp(prefix=f"rt-{_name}.", dir=root if preload_safe(root) else "/tmp")
            if not _temp.get("at_exit"):
                atexit.register(clean_up)
                _temp["at_exit"] = True
    return _temp["dir"]


_preload_links = {}


def preload_path(library):
    """`library` as LD_PRELOAD can name it: its absolute path when that is
    preload_safe, otherwise a link to it in workdir()."""
    path = os.path.abspath(library)
    if preload_safe(path):
        return path
    if path not in _preload_links:
        name = "".join("_" if c in " :$" else c for c in os.path.basename(path))
        link = os.path.join(workdir(), f"preload{len(_preload_links)}-{name}")
        try:
            os.symlink(path, link)
        except OSError as error:
            fail(f"cannot link {path} as {link}: {error.strerror}")
        _preload_links[path] = link
    return _preload_links[path]


def children():
    """The children still in the clean-up's care, oldest first."""
    return [proc for proc, _sig in _children]


def end_children(keep=()):
    """Ends every child still running but those in `keep`, newest first."""
    for proc, _sig in reversed(list(_children)):
        if not any(proc is kept for kept in keep):
            end(proc)


def clean_up():
    """Ends every child still running, newest first, and removes the
    temporary folder. The script's last act: signals are ignored from here."""
    _state["closing"] = True
    end_children()
    for server in _servers:
        server.release_number()
    for user in reversed(_run_users):
        user.release()
    if _temp["dir"] is not None:
        shutil.rmtree(_temp["dir"], ignore_errors=True)
        _temp["dir"] = None


# ---- time limits under load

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


# ---- the build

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


# ---- the child's environment

# The one list of what a child keeps of the caller's.
CHILD_ENV_RULES = os.path.join(ROOT, "scripts", "child-env.rules")
PROFILES = ("private", "demo")
_rules = {}


def child_env_rules(path=CHILD_ENV_RULES):
    """The rules as the file gives them, read once: {"private": {"kept":
    [pattern], "set": {name: value}}, "demo": {"removed": [pattern]}}, a
    pattern being a name or a prefix ending in "*"."""
    if path in _rules:
        return _rules[path]
    try:
        with open(path, encoding="utf-8") as f:
            lines = f.read().splitlines()
    except OSError as error:
        fail(f"cannot read {path}: {error.strerror}")
    rules = {"private": {"kept": [], "set": {}}, "demo": {"removed": []}}
    section = None
    for number, line in enumerate(lines, 1):
        text = line.split("#", 1)[0].strip()
        if not text:
            continue
        heading = re.fullmatch(r"\[(\w+)\]", text)
        if heading and heading.group(1) in rules:
            section = heading.group(1)
            continue
        name, eq, value = text.partition("=")
        pattern = name[:-1] if name.endswith("*") and not eq else name
        if section is None or heading or not re.fullmatch(r"[A-Za-z_][A-Za-z0-9_]*", pattern) or \
                (eq and (section != "private" or not re.fullmatch(r"\S*", value))):
            fail(f"{path}, line {number}: not a rule: {line.strip()!r}")
        if eq:
            rules["private"]["set"][name] = value
        else:
            rules[section]["kept" if section == "private" else "removed"].append(name)
    _rules[path] = rules
    return rules


def _matches(name, patterns):
    return any(name == pattern or (pattern.endswith("*") and name.startswith(pattern[:-1])) for pattern in patterns)


def _kept(name, profile):
    rules = child_env_rules()
    if profile == "private":
        return _matches(name, rules["private"]["kept"])
    return not _matches(name, rules["demo"]["removed"])


def removed_from_child(profile="private", environ=None):
    """The names of the caller's environment (`environ`, os.environ by
    default) that a child in `profile` does not get, sorted: only names, as
    their values are the caller's and may be anything."""
    environ = os.environ if environ is None else environ
    return sorted(name for name in environ if not _kept(name, profile))


def child_env(profile="private", *, loads_sdl=False, **settings):
    """The caller's environment as child-env.rules leaves it for `profile`
    ("private": tests and measurements on a private server, only the names
    the rules list; "demo": the demo on the user's own display, with the
    user's SDL hints, X authority and GL settings), plus exactly `settings`
    (None leaves a name out). XAUTHORITY is, unless `settings` name one, a
    private Xvfb's cookie on its display, and the caller's on the caller's
    DISPLAY. For a child that loads SDL (the program, the probe)
    RT_SDL_LIBDIR becomes LD_LIBRARY_PATH; the others (the X tools, Wine)
    keep the system's libraries. LD_PRELOAD names one library, which goes
    through preload_path()."""
    if profile not in PROFILES:
        raise ValueError(f"no such profile: {profile!r}")
    env = {name: value for name, value in os.environ.items() if _kept(name, profile)}
    if profile == "private":
        env.update(child_env_rules()["private"]["set"])
        env.update(run_folder_settings())
    folder = sdl_libdir() if loads_sdl else None
    if folder is not None:
        env["LD_LIBRARY_PATH"] = folder
    # The one place a child gets the X authority of the display it is on: a
    # private server's cookie, or on the caller's own display the caller's,
    # by the file Xlib would read.
    display = settings.get("DISPLAY", env.get("DISPLAY"))
    authority = x_authority(display)
    if authority is None and display and display == os.environ.get("DISPLAY"):
        authority = os.environ.get("XAUTHORITY") or os.path.expanduser("~/.Xauthority")
        if not os.path.isfile(authority):
            authority = None
    if authority is not None:
        env["XAUTHORITY"] = authority
    for name, value in settings.items():
        if value is None:
            env.pop(name, None)
        else:
            env[name] = str(value)
    if settings.get("LD_PRELOAD"):
        env["LD_PRELOAD"] = preload_path(settings["LD_PRELOAD"])
    if os.environ.get(SANITIZED):
        _add_sanitizer_options(env)
    return env


def run_folder_settings():
    """What keeps a child's libraries from leaving anything in the user's
    home or /tmp. Mesa keeps no shader cache: one in this run's folder would
    be cold in every run, and Mesa 25 calls rand() as it starts a cold one,
    the generator whose sequence the program draws its frames from.
    SDL_Init(everything) starts audio, and PulseAudio's client makes a
    runtime folder (and a link to it in ~/.config/pulse): in this run's
    folder, removed with it."""
    return {"MESA_SHADER_CACHE_DISABLE": "true", "PULSE_RUNTIME_PATH": os.path.join(workdir(), "pulse")}


# ---- children of a sanitized build

# Set by the sanitized build's tests: the programs they run were built with
# AddressSanitizer and UBSan.
SANITIZED = "RT_SANITIZED"
LSAN_SUPPRESSIONS = os.path.join(ROOT, "tests", "lsan.supp")


def _sanitizer_value(value):
    """A sanitizer's options are split at blanks, commas and colons unless quoted."""
    if not any(c in value for c in " ,:\t\n\r"):
        return value
    quote = "'" if '"' in value else '"'
    return f"{quote}{value}{quote}"


def _add_sanitizer_options(env):
    """LeakSanitizer gets the suite's suppressions (libdbus keeps memory for
    the life of the process); under a preload, the sanitizers' runtime is told
    to accept a library loaded ahead of it."""
    def append(name, option):
        env[name] = f"{env[name]}:{option}" if env.get(name) else option
    append("LSAN_OPTIONS", f"suppressions={_sanitizer_value(LSAN_SUPPRESSIONS)}:print_suppressions=0")
    if env.get("LD_PRELOAD"):
        append("ASAN_OPTIONS", "verify_asan_link_order=0")


# ---- the SDL the children load

SDL_LIBDIR = "RT_SDL_LIBDIR"
SDL2_LIBRARY = "libSDL2-2.0.so.0"
SDL3_LIBRARY = "libSDL3.so.0"


def _owner_name(uid):
    try:
        return pwd.getpwuid(uid).pw_name
    except KeyError:
        return f"uid {uid}"


def untrusted(path):
    """Why `path`, its links resolved, could have been written by another
    user than the caller: it or a folder above it belongs to someone else
    than the caller or root, or others can write it. A folder above may be
    writable by all when it is sticky (/tmp): no one else can rename or
    remove what is the caller's in it. None when no one else could have."""
    path = os.path.realpath(path)
    below = False
    while True:
        try:
            info = os.stat(path)
        except OSError as error:
            return f"{path}: {error.strerror}"
        if info.st_uid not in (os.geteuid(), 0):
            return f"{path} belongs to {_owner_name(info.st_uid)}"
        if info.st_mode & 0o022 and not (below and info.st_mode & stat.S_ISVTX):
            return f"{path} can be written by others"
        if path == "/":
            return None
        path = os.path.dirname(path)
        below = True


def _elf_kind(path):
    """(class, byte order, machine) of an ELF file, None for anything else."""
    try:
        with open(path, "rb") as f:
            head = f.read(20)
    except OSError:
        return None
    if len(head) < 20 or head[:4] != b"\x7fELF" or head[5] not in (1, 2):
        return None
    return head[4], head[5], int.from_bytes(head[18:20], "little" if head[5] == 1 else "big")


def sdl_libdir():
    """The folder RT_SDL_LIBDIR names, whose libSDL2 the children that load
    SDL get instead of the system's (child_env(loads_sdl=True)), or None
    when it is unset. Everything that would let a child load something else
    is a usage error, one line, before any work: a run must never pass on
    the system's SDL in place of the one asked for, nor load a library
    someone else could have written. A relative path is refused: it would
    mean another folder to each test, which runs where CTest puts it."""
    folder = os.environ.get(SDL_LIBDIR)
    if not folder:
        return None
    named = f"{SDL_LIBDIR}={folder}"
    if ":" in folder or ";" in folder:
        usage_error(f"{named}: the dynamic linker would take a name with ':' or ';' for more than one folder")
    if not os.path.isabs(folder):
        usage_error(f"{named}: give the folder's absolute path (the children run in other folders)")
    # The folder is checked and handed on with its links resolved, so that
    # none can be turned elsewhere after the check.
    real = os.path.realpath(folder)
    if not os.path.isdir(real):
        usage_error(f"{named}: no such folder")
    if not os.path.exists(os.path.join(real, SDL2_LIBRARY)):
        usage_error(f"{named} holds no {SDL2_LIBRARY}")
    why = untrusted(real) or _foreign_inside(real)
    if why:
        usage_error(f"{named}: will not load from there: {why}")
    ours = _elf_kind("/proc/self/exe")
    for name in (SDL2_LIBRARY, SDL3_LIBRARY):
        library = os.path.join(real, name)
        if os.path.lexists(library) and _elf_kind(library) != ours:
            usage_error(f"{named}: its {name} is not a library this machine's programs can load")
    return real


def _foreign_inside(folder):
    """Why something the dynamic linker could take from `folder` (every
    library there, in place of the system's, and its subfolders, which it
    searches first) could have been written by another user, or None."""
    top = folder
    for where, folders, files in os.walk(top):
        for name in (*folders, *files):
            path = os.path.join(where, name)
            real = os.path.realpath(path)
            try:
                info = os.stat(real)
            except OSError:
                continue  # a dangling link loads nothing
            if os.path.dirname(real) != where and not real.startswith(top + os.sep):
                why = untrusted(real)
            elif info.st_uid not in (os.geteuid(), 0):
                why = f"{real} belongs to {_owner_name(info.st_uid)}"
            else:
                why = f"{real} can be written by others" if info.st_mode & 0o022 else None
            if why:
                return why
    return None


def _library_version(file):
    """SDL's version from its library's file name: libSDL2-2.0.so.0.MMPP.P
    (minor times 100 plus patch, then the patch) or libSDL3.so.0.M.P."""
    sdl2 = re.fullmatch(r"libSDL2-2\.0\.so\.0\.(\d+)\.(\d+)", file)
    if sdl2:
        return f"2.{int(sdl2.group(1)) // 100}.{sdl2.group(2)}"
    sdl3 = re.fullmatch(r"libSDL3\.so\.0\.(\d+)\.(\d+)", file)
    if sdl3:
        return f"3.{sdl3.group(1)}.{sdl3.group(2)}"
    return None


def system_sdl():
    """The system's libSDL2, as the dynamic linker's cache names it:
    {"library": its file, "sdl2": its version}, or None when there is none."""
    try:
        done = subprocess.run(["/sbin/ldconfig", "-p"], env=child_env(), stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, check=False)
    except OSError:
        return None
    ours = _elf_kind("/proc/self/exe")
    for line in done.stdout.splitlines():
        name, _, path = line.strip().partition(" => ")
        if name.split(" ", 1)[0] == SDL2_LIBRARY and _elf_kind(path) == ours:
            library = os.path.realpath(path)
            return {"library": library,
                    "sdl2": _library_version(os.path.basename(library)) or "of unknown version"}
    return None


def sdl_library_for(folder):
    """The libSDL2 file a child that loads SDL should load: that of `folder`
    (RT_SDL_LIBDIR's, an SDL arm's), or with None the system's (None when
    there is none)."""
    if folder is not None:
        return os.path.realpath(os.path.join(folder, SDL2_LIBRARY))
    system = system_sdl()
    return system["library"] if system else None


def sdl_in_use():
    """Which SDL the children load, for a run's report: {"folder", "library"
    (the libSDL2 file), "sdl2", "sdl3"} (versions from the libraries' file
    names; sdl3 is sdl2-compat's SDL 3 underneath, or None), or None for the
    system's SDL."""
    folder = sdl_libdir()
    if folder is None:
        return None
    found = {"folder": folder, "library": sdl_library_for(folder), "sdl2": None, "sdl3": None}
    for key, link in (("sdl2", SDL2_LIBRARY), ("sdl3", SDL3_LIBRARY)):
        path = os.path.join(folder, link)
        if os.path.exists(path):
            found[key] = _library_version(os.path.basename(os.path.realpath(path))) or "of unknown version"
    return found


def describe_sdl():
    """One line on the SDL in use, named by the library loaded, as pytest's
    header shows it."""
    found = sdl_in_use()
    if found is None:
        system = system_sdl()
        return "the system's SDL" + (f" {system['sdl2']} ({system['library']})" if system else "")
    text = f"SDL {found['sdl2']} (in {found['folder']})"
    if found["sdl3"]:
        text += f" over SDL {found['sdl3']}"
    return text


def check_sdl_loaded(binary):
    """A usage error unless `binary`, as a child that loads SDL runs it, gets
    the libSDL2 of RT_SDL_LIBDIR's folder (when that is set): the dynamic
    linker passes over a library it cannot load for the next, the system's."""
    folder = sdl_libdir()
    if folder is None:
        return
    loaded = loaded_sdl(binary, child_env(loads_sdl=True))
    if loaded != sdl_library_for(folder):
        usage_error(f"{SDL_LIBDIR}={os.environ[SDL_LIBDIR]}: {binary} would load {loaded or 'no libSDL2'}, "
                    "not the one there")


def loaded_sdl(binary, env):
    """The libSDL2 file the dynamic linker gives `binary` in `env`, found as
    ldd finds it (the linker's trace: nothing of the library runs), or None."""
    done = subprocess.run(["ldd", binary], env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          check=False)
    for line in done.stdout.splitlines():
        name, _, rest = line.strip().partition(" => ")
        if name == SDL2_LIBRARY and rest.startswith("/"):
            return os.path.realpath(rest.rsplit(" (", 1)[0])
    return None


# ---- a private X server

# An X server that lets in every client shows its windows, takes input and
# closes windows for any user of the machine: each private server asks for a
# cookie of its own, and the children on its display get it (child_env).
_authorities = {}  # display: the Xauthority file of a private server of ours
_servers = []  # every private Xvfb started: what one killed leaves on its number goes at the clean-up
# Xvfb's words when a number it tried is held by a server starting at the
# same moment (a compositor's Xwayland reserves numbers by lock files).
DISPLAY_TAKEN = ("server already running", "Server is already active")
STARTS = 5


def x_authority(display):
    """The Xauthority file of the private server on `display`, or None when
    the display is not one of ours."""
    return _authorities.get(display)


def _write_authority():
    """A new Xauthority file, readable by the caller alone, holding one fresh
    MIT-MAGIC-COOKIE-1 for any address and display: the server reads every
    entry's cookie, and Xlib takes an entry without address or number for
    any display."""
    def counted(data):
        return len(data).to_bytes(2, "big") + data
    cookie = os.urandom(16)
    fd, path = tempfile.mkstemp(prefix="xauth.", dir=workdir())
    with os.fdopen(fd, "wb") as f:
        f.write((0xFFFF).to_bytes(2, "big") + counted(b"") + counted(b"") + counted(b"MIT-MAGIC-COOKIE-1")
                + counted(cookie))
    return path


class Xvfb:
    """A private Xvfb on a display number it picks itself (-displayfd), which
    lets in only the clients that hold its cookie (x_authority)."""

    def __init__(self, screen="1024x768x24", timeout=15.0):
        need("Xvfb")
        self.authority = _write_authority()
        for start in range(1, STARTS + 1):
            reason = self._start(screen, timeout)
            if reason is None:
                break
            if start == STARTS or not any(words in reason for words in DISPLAY_TAKEN):
                fail(f"Xvfb did not start: {reason}")
        _authorities[self.display] = self.authority
        # Its socket as it made it: one a later server made on the number is
        # another file.
        try:
            made = os.lstat(self.socket_path())
            self._socket = (self.socket_path(), (made.st_ino, made.st_ctime_ns))
        except OSError:
            self._socket = None
        _servers.append(self)

    def socket_path(self):
        return os.path.join(X_LOCKS, ".X11-unix", f"X{self.display.lstrip(':')}")

    def release_number(self):
        """Once the server has ended, removes the socket it left reserving its
        number (Xvfb removes it itself, unless it was killed)."""
        if self.proc.poll() is None or self._socket is None:
            return
        path, made = self._socket
        with contextlib.suppress(OSError):
            info = os.lstat(path)  # an inode is reused at once: its making time tells
            if (info.st_ino, info.st_ctime_ns) == made and stat.S_ISSOCK(info.st_mode) and info.st_uid == os.geteuid():
                os.unlink(path)
        self._socket = None

    def _start(self, screen, timeout):
        """Starts the server; why it did not start, or None."""
        # One log a start: servers of one run may start side by side.
        fd, log_path = tempfile.mkstemp(prefix="xvfb.", suffix=".log", dir=workdir())
        os.close(fd)
        self.env = child_env()
        read_end, write_end = os.pipe()
        try:
            with open(log_path, "wb") as log:
                self.proc = spawn(["Xvfb", "-displayfd", str(write_end), "-screen", "0", screen, "-nolisten", "tcp",
                                   "-noreset", "-auth", self.authority], pass_fds=(write_end,), env=self.env,
                                  stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=log)
        finally:
            os.close(write_end)
        number = b""
        timeout = allowed(timeout)
        try:
            deadline = time.monotonic() + timeout
            while not number.endswith(b"\n") and time.monotonic() < deadline:
                ready, _, _ = select.select([read_end], [], [], 0.5)
                if ready:
                    chunk = os.read(read_end, 32)
                    if not chunk:
                        break
                    number += chunk
        finally:
            os.close(read_end)
        if not re.fullmatch(rb"\d+\n", number):
            end(self.proc)
            with open(log_path, encoding="utf-8", errors="replace") as log:
                said = [line.strip() for line in log if line.strip()]
            return next((line for line in said if any(words in line for words in DISPLAY_TAKEN)),
                        (said or ["no message"])[-1])
        self.display = ":" + number.decode().strip()
        return None

    def lost(self):
        """Why the server on .display can no longer be taken for this one, or
        None: it ended (another may have taken its number since), or it does
        not let its own cookie in."""
        status = self.proc.poll()
        if status is not None:
            how = f"signal {-status}" if status < 0 else f"status {status}"
            return f"the private X server on {self.display} ended ({how})"
        if not display_answers(self.display):
            return f"the private X server on {self.display} does not answer its own cookie"
        return None

    def stop(self):
        end(self.proc)
        self.release_number()
        _authorities.pop(self.display, None)
        with contextlib.suppress(OSError):
            os.unlink(self.authority)


def display_answers(display, timeout=5):
    """Whether an X server answers on `display` within `timeout` seconds: one
    that is stopped (SIGSTOP) takes the connection and never answers."""
    if not display or shutil.which("xdpyinfo") is None:
        return False
    try:
        return run(["xdpyinfo"], env=child_env(DISPLAY=display), timeout=timeout).returncode == 0
    except Failure:
        return False


# ---- a private headless Wayland compositor

# The compositor's side's whole environment, the one list of it.
COMPOSITOR_ENV = os.path.join(ROOT, "scripts", "compositor.env")
# The most read back of any one file a client wrote.
CLIENT_FILE_LIMIT = 64 << 20


class ClientError(Failure):
    """One launch on the compositor failed, not the run: its files could not
    be made, or what its client left does not read back (too large, say)."""


def compositor_env(path=COMPOSITOR_ENV):
    """(the names passed on from the caller's environment, {name: value}
    set), as the file lists them."""
    names, settings = [], {}
    try:
        with open(path, encoding="utf-8") as f:
            lines = f.read().splitlines()
    except OSError as error:
        fail(f"cannot read {path}: {error.strerror}")
    for line in lines:
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        name, eq, value = line.partition("=")
        if not re.fullmatch(r"[A-Za-z_][A-Za-z0-9_]*", name):
            fail(f"{path}: not a variable: {line!r}")
        if eq:
            settings[name] = value
        else:
            names.append(name)
    return names, settings


# wlroots refuses to run as root. As root, the compositor's side runs as a
# user of its own, as systemd's DynamicUser does: a uid and gid from
# systemd's range for them that no passwd or group entry names and no
# process has, held for the run, so that no other process can signal, trace
# or reopen anything of that side.
DYNAMIC_IDS = range(61184, 65520)
# A file per id taken by a run under way, locked for as long as it lasts.
IDS_FOLDER = "/run/random_triangles-ids"
X_LOCKS = "/tmp"  # where Xwayland's display numbers are reserved (wlroots writes there)
_run_users = []


def ids_in_use():
    """(uids, gids) of every process: real, effective, saved and file-system
    ids, and supplementary groups."""
    uids, gids = set(), set()
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        with contextlib.suppress(OSError, ValueError):
            with open(f"/proc/{entry}/status", encoding="ascii", errors="replace") as status:
                for line in status:
                    name, _, rest = line.partition(":")
                    if name == "Uid":
                        uids.update(map(int, rest.split()))
                    elif name in ("Gid", "Groups"):
                        gids.update(map(int, rest.split()))
    return uids, gids


def _named(number):
    """Whether a passwd or group entry names `number`."""
    for lookup in (pwd.getpwuid, grp.getgrgid):
        try:
            lookup(number)
            return True
        except KeyError:
            pass
    return False


def _take(path):
    """A descriptor of `path` holding its lock, or None when another run
    holds it."""
    fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        # A run that was ending may have removed the file under us.
        if os.fstat(fd).st_ino == os.stat(path).st_ino:
            return fd
    except OSError:
        pass
    os.close(fd)
    return None


def _ids_folder():
    """IDS_FOLDER, made if need be: root's alone, or refused. The files of
    runs that ended without letting their ids go are removed. The folder
    may go at any moment, when another run lets the last id go."""
    with contextlib.suppress(FileExistsError):
        os.mkdir(IDS_FOLDER, 0o700)
    try:
        info = os.lstat(IDS_FOLDER)
    except FileNotFoundError:
        return _ids_folder()
    if not stat.S_ISDIR(info.st_mode) or info.st_uid != 0 or info.st_mode & 0o022:
        fail(f"{IDS_FOLDER} is not a folder of root's that only root can write")
    try:
        names = os.listdir(IDS_FOLDER)
    except FileNotFoundError:
        names = []
    for name in names:
        with contextlib.suppress(OSError):
            fd = _take(os.path.join(IDS_FOLDER, name))
            if fd is not None:
                os.unlink(os.path.join(IDS_FOLDER, name))
                os.close(fd)
    return IDS_FOLDER


def _ids_folder_done():
    """IDS_FOLDER removed once no run holds an id in it: the machine is left
    as found. A run that takes one meanwhile keeps it (it is not empty), or
    finds it gone and makes it again."""
    with contextlib.suppress(FileNotFoundError, OSError):
        os.rmdir(IDS_FOLDER)


def _state_as(pid, uid):
    """The state letter of process `pid` when one of its uids (real,
    effective, saved, file system) is `uid`, or None."""
    with contextlib.suppress(OSError, ValueError, KeyError, IndexError):
        with open(f"/proc/{pid}/status", encoding="ascii", errors="replace") as status:
            fields = dict(line.partition(":")[::2] for line in status)
        if uid in map(int, fields["Uid"].split()):
            return fields["State"].split()[0]
    return None


def _running_as(uid):
    """The processes of `uid` that are not zombies."""
    return {int(pid) for pid in os.listdir("/proc") if pid.isdigit() and _state_as(pid, uid) not in (None, "Z", "X")}


class RunUser:
    """A uid and gid (the same number) of DYNAMIC_IDS for one run: no entry
    names it, no process had it, and no other run of ours takes it while the
    lock on its file in IDS_FOLDER is held. Every process of it is this
    run's, so its processes are ended by that uid at the end."""

    def __init__(self):
        folder = _ids_folder()
        uids, gids = ids_in_use()
        candidates = list(DYNAMIC_IDS)
        random.SystemRandom().shuffle(candidates)
        for number in candidates:
            if number in uids or number in gids or _named(number):
                continue
            path = os.path.join(folder, str(number))
            while True:
                try:
                    fd = _take(path)
                    break
                except FileNotFoundError:  # the folder went with another run's last id
                    _ids_folder()
            if fd is None:
                continue
            now_uids, now_gids = ids_in_use()
            if number in now_uids or number in now_gids:
                os.unlink(path)
                os.close(fd)
                continue
            self.uid = self.gid = number
            self._lock = (fd, path)
            _run_users.append(self)
            return
        _ids_folder_done()
        fail(f"no uid and gid of {DYNAMIC_IDS.start}-{DYNAMIC_IDS.stop - 1} is free to run the compositor as")

    def setpriv(self):
        return ["setpriv", f"--reuid={self.uid}", f"--regid={self.gid}", "--clear-groups", "--"]

    def end_processes(self, timeout=5.0):
        """Kills every process of this user, each through a pidfd taken while
        it was still of this user, so that no other process is ever hit."""
        deadline = time.monotonic() + timeout
        while True:
            left = _running_as(self.uid)
            if not left or time.monotonic() > deadline:
                return
            for pid in left:
                try:
                    pidfd = os.pidfd_open(pid)
                except OSError:
                    continue
                try:
                    if _state_as(pid, self.uid) is not None:
                        signal.pidfd_send_signal(pidfd, signal.SIGKILL)
                except OSError:
                    pass
                finally:
                    os.close(pidfd)
            time.sleep(0.01)

    def release(self):
        """Ends the user's processes and lets its ids go."""
        if self not in _run_users:
            return
        self.end_processes()
        fd, path = self._lock
        with contextlib.suppress(OSError):
            if os.stat(path).st_ino == os.fstat(fd).st_ino:
                os.unlink(path)
        os.close(fd)
        _run_users.remove(self)
        _ids_folder_done()


def remove_x_locks(uid, pid=None):
    """Removes what a compositor's Xwayland left reserving its display
    numbers (after SIGKILL, say): the lock files X_LOCKS/.X<n>-lock and
    sockets X_LOCKS/.X11-unix/X<n> owned by `uid`; with `pid`, only the
    numbers whose lock names that process (wlroots writes its own pid)."""
    try:
        names = os.listdir(X_LOCKS)
    except OSError:
        return
    for name in names:
        number = re.fullmatch(r"\.X(\d+)-lock", name)
        lock = os.path.join(X_LOCKS, name)
        try:
            info = os.lstat(lock)
            if number is None or not stat.S_ISREG(info.st_mode) or info.st_uid != uid:
                continue
            if pid is not None:
                fd = os.open(lock, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC)
                with os.fdopen(fd, "rb") as f:
                    if f.read(64).strip(b"\0 \n") != str(pid).encode():
                        continue
            socket = os.path.join(X_LOCKS, ".X11-unix", f"X{number.group(1)}")
            with contextlib.suppress(OSError):
                held = os.lstat(socket)
                if stat.S_ISSOCK(held.st_mode) and held.st_uid == uid:
                    os.unlink(socket)
            os.unlink(lock)
        except OSError:
            continue


def _copy_readable(source, folder):
    """A copy of `source` in `folder` (a new one of ours), readable and
    runnable by all; a name already there is refused, never followed."""
    target = os.path.join(folder, os.path.basename(source))
    try:
        with open(source, "rb") as src:
            fd = os.open(target, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o700)
            with os.fdopen(fd, "wb") as dst:
                shutil.copyfileobj(src, dst)
                os.fchmod(dst.fileno(), 0o755)
    except OSError as error:
        fail(f"cannot copy {source} to {folder}: {error.strerror}")
    return target


class HeadlessCompositor:
    """Runs a program as the one client of a private headless wlroots
    compositor (cage, software rendering, no input devices), which ends with
    it. As root, cage and its client run as a RunUser of their own
    (setpriv), and nothing that user can write is ever opened by path,
    followed or re-owned here:

    - what they run, copies of `files` ({name: path}, in .paths), is ours, in
      a folder of ours that user can read but not write;
    - each launch's output, error, exit status and the files it writes are
      ours too, in a folder only we can enter, handed over as open
      descriptors that user's group may write and read back through them
      (ClientRun), as untrusted;
    - the compositor's runtime folder and home is a new folder of that
      user's in ours, which we never open, removed with the launch;
    - their environment is compositor.env's short list and the run's own
      settings, nothing else of ours.

    Weston's headless backend is no use: it offers no seat, on which SDL 2.26
    crashes in SDL_Init."""

    def __init__(self, files):
        need("cage", "setpriv", hint="./scripts/setup --bench")
        self.user = RunUser() if os.geteuid() == 0 else None
        self.as_user = self.user.setpriv() if self.user else []
        self.uid = self.user.uid if self.user else os.getuid()
        self._names, self._settings = compositor_env()
        self._cage = shutil.which("cage")
        os.chmod(workdir(), 0o711)  # passable, not readable, for that user
        self.folder = tempfile.mkdtemp(prefix="wayland.", dir=workdir())
        os.chmod(self.folder, 0o711)
        shared = os.path.join(self.folder, "bin")
        os.mkdir(shared)
        os.chmod(shared, 0o755)
        self.paths = {name: _copy_readable(path, shared) for name, path in files.items()}
        # Each launch's home, that user's own, in a folder of ours.
        self.homes = os.path.join(self.folder, "homes")
        os.mkdir(self.homes)
        os.chmod(self.homes, 0o711)
        if run([*self.as_user, "test", "-x", shared], env=self.environment(), timeout=10).returncode != 0:
            fail(f"the compositor's user cannot reach {self.folder} (is TMPDIR private?)")

    def environment(self, settings=None):
        """The compositor's side's environment: `settings` and, over them,
        compositor.env's."""
        env = dict(settings or {})
        env.update({name: os.environ[name] for name in self._names if name in os.environ})
        env.update(self._settings)
        return env

    def launch(self, program, settings, handed=()):
        """Starts cage with `program` (one of .paths) as its client, with
        `settings` (SDL_*, SHIM_*; LD_PRELOAD is set inside the compositor,
        not on it) on top of environment(). Each name in `handed` (SHIM_LOG,
        say) is set to a file of ours the client writes by that name. Returns
        the Popen and the launch's ClientRun."""
        settings = {name: str(value) for name, value in settings.items() if value is not None}
        preload = settings.pop("LD_PRELOAD", "")
        try:
            client = ClientRun(self, ("out", "err", "status"), handed)
        except OSError as error:
            raise ClientError(f"cannot make the launch's files in {self.folder}: {error.strerror}") from None
        env = self.environment({**settings, **{name: f"/dev/fd/{client.fd(name)}" for name in handed},
                                "XDG_RUNTIME_DIR": client.home, "HOME": client.home, "RT_CLIENT_PRELOAD": preload})
        client.env = env
        # cage does not hand on its client's status: the shell records it.
        # The files by /dev/fd/N, appended to as through the descriptors:
        # dash's >&N takes no N above 9, and a caller holding descriptors of
        # its own (pytest's captures) pushes ours past it.
        script = 'LD_PRELOAD=$RT_CLIENT_PRELOAD "$0" >>/dev/fd/"$1" 2>>/dev/fd/"$2"; echo $? >>/dev/fd/"$3"'
        try:
            # SIGTERM: cage then ends its client and removes its Xwayland's
            # locks itself (ClientRun.close removes those SIGKILL leaves).
            proc = spawn([*self.as_user, self._cage, "--", "/bin/sh", "-c", script, program,
                          *(str(client.fd(name)) for name in ("out", "err", "status"))],
                         env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                         pass_fds=client.fds())
        except Failure:
            client.close()
            raise
        client.cage_pid = proc.pid
        return proc, client

    def close(self):
        """Removes the compositor's files and lets its user go; its launches
        must have been closed."""
        shutil.rmtree(self.folder, ignore_errors=True)
        if self.user:
            self.user.release()


class ClientRun:
    """One launch's files: ours, in a folder only we can enter, each kept open
    and handed to the client as a descriptor it opens as /dev/fd/N ("out",
    "err" and "status" the shell, the `handed` settings the client itself),
    and the launch's home. What is read back is the client's word: at most
    CLIENT_FILE_LIMIT bytes."""

    def __init__(self, compositor, direct, handed):
        self._compositor = compositor
        self.cage_pid = None
        self.env = None  # cage's, once launched
        self.folder = tempfile.mkdtemp(prefix="launch.", dir=compositor.folder)
        self.home = tempfile.mkdtemp(prefix="home.", dir=compositor.homes)
        user = compositor.user
        if user:
            os.chown(self.home, user.uid, user.gid)
        self._fds = {}
        for name in (*direct, *handed):
            self._fds[name] = os.open(os.path.join(self.folder, name),
                                      os.O_RDWR | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
            if user:
                # Opening /dev/fd/N checks the file's mode: writable by the
                # run's group alone, reachable only through the descriptor.
                os.fchown(self._fds[name], 0, user.gid)
                os.fchmod(self._fds[name], 0o620)

    def fd(self, name):
        return self._fds[name]

    def fds(self):
        return tuple(self._fds.values())

    def data(self, name):
        """The bytes the client wrote to `name`; ClientError past the limit."""
        fd = self._fds[name]
        chunks, size = [], 0
        while True:
            chunk = os.pread(fd, CLIENT_FILE_LIMIT + 1 - size, size)
            if not chunk:
                return b"".join(chunks)
            chunks.append(chunk)
            size += len(chunk)
            if size > CLIENT_FILE_LIMIT:
                raise ClientError(f"the client's {name} is larger than {CLIENT_FILE_LIMIT} bytes")

    def text(self, name):
        return self.data(name).decode("utf-8", errors="replace")

    def status(self):
        """The exit status the launch recorded, or None when it recorded none
        (or something that is not one)."""
        recorded = self.data("status").decode("ascii", errors="replace").strip()
        if not re.fullmatch(r"[0-9]{1,3}", recorded) or int(recorded) > 255:
            return None
        return int(recorded)

    def full(self):
        """The launch's folder that has no space left for the client, or None:
        a shell that cannot record a status says nothing either."""
        for path in (self.home, self.folder):
            with contextlib.suppress(OSError):
                if os.statvfs(path).f_bavail == 0:
                    return path
        return None

    def close(self):
        """Ends what is left of the launch (the compositor must have ended):
        the user's processes, the locks of its Xwayland; closes the files
        and removes them and the home."""
        compositor = self._compositor
        if compositor.user:
            compositor.user.end_processes()
        if self.cage_pid is not None:
            # As root every file of the run's user is the run's; otherwise the
            # lock names the compositor.
            remove_x_locks(compositor.uid, None if compositor.user else self.cage_pid)
        for fd in self._fds.values():
            os.close(fd)
        self._fds = {}
        shutil.rmtree(self.folder, ignore_errors=True)
        shutil.rmtree(self.home, ignore_errors=True)


# ---- the program and its window

def launch(program, env, *, stdout=subprocess.DEVNULL, stderr=None, wrapper=(), args=(), closed=()):
    """Starts the program (behind `wrapper`, valgrind say) with `args`, and
    the descriptors in `closed` (1, 2) closed. It is ended with SIGKILL: SDL
    turns SIGTERM into a quit event the program ignores."""
    def close_them():
        for fd in closed:
            os.close(fd)
    return spawn([*wrapper, program, *args], stop_signal=signal.SIGKILL, env=env, stdin=subprocess.DEVNULL,
                 stdout=stdout, stderr=stderr, preexec_fn=close_them if closed else None)


def windows(pid, display):
    """Ids of the program's windows titled "demo window", oldest first. pid
    None: any process's (under Wine the window is a Wine process's, not that
    of the process launched)."""
    owner = [] if pid is None else ["--pid", str(pid)]
    found = run(["xdotool", "search", *owner, "--name", f"^{TITLE}$"], env=child_env(DISPLAY=display))
    return [int(word) for word in found.stdout.split() if word.isdigit()]


def grab(window, display):
    """The window's picture as an RGB array (height, width, 3), or None when
    it cannot be taken (the window is gone)."""
    need("import")
    try:
        # Its own temporary files go in ours, which the clean-up removes even
        # when import is ended before it could remove them itself.
        shot = run(["import", "-window", str(window), "-depth", "8", "ppm:-"],
                   env=child_env(DISPLAY=display, MAGICK_TEMPORARY_PATH=workdir()), text=False, timeout=10)
    except Failure:  # import can hang on a window destroyed under it
        return None
    if shot.returncode != 0 or not shot.stdout:
        return None
    numpy, image = _imaging()
    return numpy.asarray(image.open(io.BytesIO(shot.stdout)).convert("RGB"))


def drawn_window(proc, display, timeout=20.0, by_title=False):
    """(id, picture) of the program's window once something is drawn in it.
    SDL maps a first window and swaps it for another while it makes the
    renderer; only the second is ever drawn in. by_title: the window is
    found by its title alone (see windows())."""
    timeout = allowed(timeout)
    deadline = time.monotonic() + timeout
    while True:
        if proc.poll() is not None:
            fail(f"the program ended (status {proc.returncode}) before its window showed anything")
        for window in reversed(windows(None if by_title else proc.pid, display)):
            picture = grab(window, display)
            if picture is not None and picture.any():
                return window, picture
        if time.monotonic() > deadline:
            fail(f"no drawing in a window titled \"{TITLE}\" within {timeout}")
        time.sleep(0.1)


def close(proc, display, xclose, timeout=10.0, resend=2.0, by_title=False):
    """Sends the program's window a close request, as a window manager's close
    button does, and returns the program's exit status once it has ended.
    The window is looked up again for every request: one sent to a window
    SDL has just replaced is lost. timeout None waits for ever. by_title:
    the window is found by its title alone (see windows()). Both times are
    allowed()'s."""
    timeout, resend = allowed(timeout), allowed(resend)
    deadline = None if timeout is None else time.monotonic() + timeout
    while True:
        if proc.poll() is None:
            for window in windows(None if by_title else proc.pid, display):
                run([xclose, str(window)], env=child_env(DISPLAY=display))
        wait = resend if deadline is None else max(0.0, min(resend, deadline - time.monotonic()))
        try:
            return proc.wait(wait)
        except subprocess.TimeoutExpired:
            if deadline is not None and time.monotonic() >= deadline:
                fail(f"the program did not end within {timeout} of the close request")


# ---- the program run to its end, as the tests run it

NO_DISPLAY = ":65534"  # nobody serves it: an X client pointed there fails to connect
# libwayland's complaint when it has no XDG_RUNTIME_DIR to look for a compositor in.
NO_RUNTIME_DIR = "error: XDG_RUNTIME_DIR is invalid or not set in the environment."
OWN_PREFIX = "random_triangles: "


def lines(text):
    """The lines of a text, without their newlines; a last one without its
    newline counts."""
    found = text.split("\n")
    if found and found[-1] == "":
        found.pop()
    return found


def on_sdl3():
    """Whether the children run on sdl2-compat over SDL 3."""
    found = sdl_in_use()
    return bool(found and found["sdl3"])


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
            env.update(LD_PRELOAD=shim, SHIM_LOG=self.log_path, SHIM_MODE=mode)
            if mode == "fake" and display is None:
                env["DISPLAY"] = NO_DISPLAY
            if mode == "forward":
                # The draw calls of a forward run would be most of its log.
                env["SHIM_LOG_FRAMES"] = "0"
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


# ---- rate lines

RATE_LINE = re.compile(r"FPS (\S+)")


def rate(line):
    """The figure of a rate line ("FPS %f"), or None for any other line."""
    match = RATE_LINE.fullmatch(line.rstrip("\r\n"))
    if not match:
        return None
    try:
        return float(match.group(1))
    except ValueError:
        return None


# ---- pictures

def _imaging():
    try:
        # A Ctrl+C in the middle of numpy's import would come out of it as an
        # ImportError; held, it is acted on once the import is over.
        with signals_held():
            import numpy
            from PIL import Image
    except ImportError:
        fail("python3-numpy and python3-pil are needed (run scripts/setup)")
    return numpy, Image


def pyplot():
    """matplotlib's pyplot, drawing into files (Agg), or None when
    python3-matplotlib is missing. Its configuration folder (MPLCONFIGDIR:
    settings, font cache) is in this run's folder: a chart takes no
    settings from the user's home, and leaves nothing there."""
    if "matplotlib" not in sys.modules:
        os.environ["MPLCONFIGDIR"] = os.path.join(workdir(), "matplotlib")
    try:
        with signals_held():  # as for numpy: a Ctrl+C mid-import is no ImportError
            import matplotlib

            matplotlib.use("Agg")
            import matplotlib.pyplot as plt
    except ImportError:
        return None
    return plt


def read_image(source, size=None, up_to=None):
    """An image (a path or a binary file) as an RGB array. With size
    (width, height), one of another size is refused (ValueError) before it
    is decoded; with up_to (width, height) as well, one from size to up_to is
    taken, cut to its top-left size."""
    numpy, image = _imaging()
    with image.open(source) as picture:
        if size is not None:
            (w, h), top = picture.size, tuple(up_to or size)
            if not (size[0] <= w <= top[0] and size[1] <= h <= top[1]):
                wanted = f"{size[0]}x{size[1]}" + ("" if top == tuple(size) else f" to {top[0]}x{top[1]}")
                raise ValueError(f"{w}x{h}, not {wanted}")
            if (w, h) != tuple(size):
                return numpy.asarray(picture.crop((0, 0, size[0], size[1])).convert("RGB"))
        return numpy.asarray(picture.convert("RGB"))


def png_bytes(picture):
    """An RGB array encoded as PNG (no time stamp, so the same picture gives
    the same bytes)."""
    _, image = _imaging()
    out = io.BytesIO()
    image.fromarray(picture).save(out, format="PNG")
    return out.getvalue()


def _cannot_write_in(folder):
    """Why no new file can be made in `folder`, or None. Permission bits do
    not bind root, and /proc or a read-only mount refuse what they allow:
    only a file made there tells."""
    try:
        fd, probe = tempfile.mkstemp(prefix=".rt-probe.", dir=folder)
    except OSError as error:
        # ENOENT in a folder that is there: one that takes no new files (/proc's)
        return "it takes no new files" if error.errno == errno.ENOENT else (error.strerror or str(error))
    os.close(fd)
    os.unlink(probe)
    return None


def output_file_problem(path):
    """Why no file can be written at `path`, or None when one can. Checked
    before the work that makes the file, which would otherwise be lost. The
    folder it goes in must be there: none is made."""
    if os.path.isdir(path):
        return "that is a folder"
    if path.endswith(os.sep):
        return "that names a folder, not a file"
    path = os.path.abspath(path)
    if os.path.lexists(path) and not os.path.isfile(path):
        return "that is not a regular file"
    folder = above = os.path.dirname(path)
    while not os.path.lexists(above):
        above = os.path.dirname(above)
    if not os.path.isdir(above):
        return f"{above} is not a folder"
    if above != folder:
        return f"there is no folder {folder}"
    if os.path.exists(path) and not os.access(path, os.W_OK):
        return "that file is read-only"
    problem = _cannot_write_in(folder)
    return f"cannot write in {folder}: {problem}" if problem else None


def writable_folder(folder, named, error=UsageError):
    """error with one line unless a file can be made in folder."""
    problem = _cannot_write_in(folder)
    if problem:
        raise error(f"{named}: cannot write there ({problem})")


def output_folder(path, named, files=(), subfolders=(), make=True):
    """The output folder as an absolute path, made when missing and checked
    before any work is done: a folder where `files` and `subfolders` can be
    written. UsageError with one line otherwise. make False checks a
    missing one without making it: whether it could be made."""
    folder = os.path.abspath(path)
    above = folder
    while not os.path.lexists(above):
        above = os.path.dirname(above)
    if not os.path.isdir(above):
        where = "is" if above == folder else f"lies below {above}, which is"
        raise UsageError(f"{named}: {where} not a folder")
    if not make and above != folder:
        writable_folder(above, named)
        return folder
    try:
        os.makedirs(folder, exist_ok=True)
    except OSError as e:
        raise UsageError(f"{named}: cannot make the folder ({e.strerror or e})") from None
    writable_folder(folder, named)
    for name in files:
        if os.path.isdir(os.path.join(folder, name)):
            raise UsageError(f"{named}: {name} there is a folder, so the {name} of this run cannot be written")
    for name in subfolders:
        target = os.path.join(folder, name)
        if os.path.lexists(target) and not os.path.isdir(target):
            raise UsageError(f"{named}: {name} there is not a folder, so the run's {name}/ cannot be written")
    return folder


def save_png(picture, path):
    """Writes an RGB array as PNG into a folder that is there."""
    with open(path, "wb") as f:
        f.write(png_bytes(picture))


# ---- the preload's log -------------------------------------------------------
# The format is described at the top of preload/shim.hpp. Only the lines the
# scripts need are read; the others (Init, PollEvent, the draw calls, ...) are
# passed over.


class LogError(ValueError):
    """A line of the preload's log that does not read as the shim writes it."""


def _number(text):
    if not text.isdigit() or not text.isascii():
        raise ValueError(text)
    return int(text)


def parse_preload_log(text):
    """A finished run's log, as a LiveLog read at once; LogError on a line the
    shim would not write, and on a present out of order, which no run of the
    program makes. A last line without its newline (a run killed mid-write)
    is read like the others."""
    log = LiveLog(None, keep_calls=False).take_text(text)
    if log.first_misnumbered is not None:
        raise LogError(log.first_misnumbered)
    return log


class Call:
    """One line of the log as a call: "GetTicks -> 3000 @81234000000" has the
    name "GetTicks", the rest "-> 3000" and at_ns 81234000000 (None without
    a time stamp); text is the line as written."""

    __slots__ = ("name", "rest", "text", "at_ns")

    def __init__(self, text):
        self.text, self.at_ns = text, None
        body = text
        head, sep, stamp = body.rpartition(" @")
        if sep and stamp.isdigit() and stamp.isascii():
            body, self.at_ns = head, int(stamp)
        self.name, _, self.rest = body.partition(" ")

    def numbers(self):
        """The integers in the arguments: "RenderDrawLines 4 1,2 3,4" gives
        [4, 1, 2, 3, 4]."""
        found = []
        for word in self.rest.replace(",", " ").split():
            if not re.fullmatch(r"[-+]?[0-9]+", word):
                break
            found.append(int(word))
        return found

    def __repr__(self):
        return repr(self.text)


def parse_calls(text):
    """Every line of the log, as a Call."""
    return [Call(line) for line in lines(text)]


def read_preload_log(path):
    """parse_preload_log of a file; OSError when it cannot be read."""
    with open(path, encoding="utf-8", errors="replace") as f:
        return parse_preload_log(f.read())


# ---- pipes nobody reads; the shim's log read as it grows ---------------------
# A test that watches a run under way (events drained, presents numbered)
# reads the log again and again; parse_preload_log reads a finished one.

# The shim's own exit statuses.
SHIM_BAD_SETTING = 2  # a SHIM_* value it cannot read: bad usage
SHIM_FRAME_LIMIT = 1  # SHIM_MAX_FRAMES reached (its log says "shim: frame limit")

# SDL's event types as the log shows them (SDL_events.h).
QUIT_EVENT = 0x100
WINDOW_EVENT = 0x200
KEY_DOWN = 0x300
KEY_UP = 0x301
MOUSE_MOTION = 0x400
MOUSE_BUTTON_DOWN = 0x401
MOUSE_BUTTON_UP = 0x402
MOUSE_WHEEL = 0x403
WINDOWEVENT_RESIZED = 5  # SDL_WINDOWEVENT_RESIZED: a size set from outside

CALL_TIMES = ("frame", "colour", "clear", "lines", "present", "calls")


def dead_pipe():
    """The writing end of a pipe whose reader is gone, as a file: a write to
    it raises SIGPIPE."""
    reader, writer = os.pipe()
    os.close(reader)
    return open(writer, "wb")


class Fifo:
    """A FIFO made at `path`, with a reader held from the start (a writer's
    open then succeeds and does not wait) or without one (a writer that
    will not wait fails to open it)."""

    def __init__(self, path, reader):
        os.mkfifo(path, 0o600)
        self.path = path
        # Non-blocking, as no writer is there yet; Python's descriptors are
        # not inherited, so no child holds the reader too.
        self._reader = os.open(path, os.O_RDONLY | os.O_NONBLOCK) if reader else None

    def read_line_and_leave(self, timeout):
        """Reads up to the first newline, then lets go of the reader, as
        `head -n 1` does: every later write finds nobody reading. "" when no
        whole line came within `timeout` seconds (allowed())."""
        line = b""
        deadline = time.monotonic() + allowed(timeout)
        try:
            while self._reader is not None and not line.endswith(b"\n"):
                left = deadline - time.monotonic()
                if left <= 0 or not select.select([self._reader], [], [], left)[0]:
                    return ""
                try:
                    byte = os.read(self._reader, 1)
                except BlockingIOError:
                    continue
                if not byte:
                    return ""
                line += byte
        finally:
            self.close()
        return line.decode("utf-8", errors="replace")

    def read_log_until(self, until, proc, timeout):
        """A LiveLog of the shim's lines written into the FIFO, taken in
        until until(log) holds, the run `proc` (its Popen) has ended or
        `timeout` seconds (allowed()) have passed; then the reader is let go, and the
        shim, its next line refused, stops logging."""
        log, pending = LiveLog(self.path, keep_calls=False), b""
        deadline = time.monotonic() + allowed(timeout)
        try:
            while self._reader is not None and not until(log) and time.monotonic() < deadline:
                chunk = b""
                if select.select([self._reader], [], [], 0.1)[0]:
                    try:
                        chunk = os.read(self._reader, 1 << 16)
                    except BlockingIOError:
                        continue
                if chunk:
                    *whole, pending = (pending + chunk).split(b"\n")
                    for line in whole:
                        log.take_text(line.decode("utf-8", errors="replace"))
                elif proc.poll() is not None:
                    break
                else:  # no writer yet: the FIFO reads as ended
                    time.sleep(0.02)
        finally:
            self.close()
        return log

    def close(self):
        if self._reader is not None:
            os.close(self._reader)
            self._reader = None


class LiveLog:
    """The shim's log at `path` (or a descriptor open on it, as a compositor's
    client hands it back), taken in by update() as far as it is written;
    a line cut short is taken once it is whole.

    calls          every Call (unless keep_calls is false: a long forward run
                   logs a line per event)
    presents       the count of the last RenderPresent
    misnumbered    presents whose count is not one more than the last one's
                   (first_misnumbered: what the first of them was)
    present_ns     each present's CLOCK_MONOTONIC ns (forward mode), or None
                   for a present logged without one (fake mode)
    ticks          (milliseconds read, ns or None) per GetTicks call
    present_times, tick_times   the time stamps alone
    printed        the text of each printf line; rate_lines those of "FPS"
    renderer       the name of the renderer SDL made ("Renderer" line), or None
    shot           {"width", "height", "path"} of the "Shot" line, or None;
                   shot_error the reason of a "ShotFailed" line, or None
    close          {"after": N, "reason": "frames" | "time"} of "CloseQueued"
    notes          forward mode's lines of its own about the run ("Shot ...",
                   "ShotFailed ...", "CloseQueued ..."), as written
    frame_limit    True when the shim's runaway limit ended the run
    call_times     per CallTimes line, a dict of CALL_TIMES
    clock_cost     ClockCost's ns per clock reading, or None
    empty_drains_in_a_row   passes in a row, up to the last present, whose
                   drain found no event
    A line of the shim's own kinds that does not read as the shim writes it,
    or call times of another present than the last, is a LogError: the
    figures made from them would quietly lose a frame."""

    def __init__(self, path, keep_calls=True):
        self.path, self._keep_calls = path, keep_calls
        self._offset, self._partial = 0, b""
        self.calls, self.present_ns, self.ticks, self.printed, self.rate_lines, self.notes = [], [], [], [], [], []
        self.call_times, self.clock_cost, self.shot, self.shot_error, self.close = [], None, None, None, None
        self.renderer = None
        self.frame_limit, self.first_misnumbered, self._line = False, None, 0
        self.presents = self.misnumbered = self.drained_events = self.empty_drains_in_a_row = 0
        self._lines, self._drained, self._drained_this_pass = {}, {}, 0

    def update(self):
        """Takes in what was written since the last update; the log not there
        yet is an empty one."""
        if isinstance(self.path, int):  # a descriptor, as a compositor's client hands it back
            chunks = []
            while True:
                chunks.append(os.pread(self.path, 1 << 20, self._offset + sum(map(len, chunks))))
                if not chunks[-1]:
                    break
            chunk = b"".join(chunks)
        else:
            try:
                with open(self.path, "rb") as f:
                    f.seek(self._offset)
                    chunk = f.read()
            except FileNotFoundError:
                return self
        self._offset += len(chunk)
        *whole, self._partial = (self._partial + chunk).split(b"\n")
        for line in whole:
            self._take(line.decode("utf-8", errors="replace"))
        return self

    def take_text(self, text):
        """Takes in the lines of `text` (a log read whole)."""
        for line in text.splitlines():
            self._take(line)
        return self

    @property
    def present_times(self):
        return [t for t in self.present_ns if t is not None]

    @property
    def tick_times(self):
        return [t for _, t in self.ticks if t is not None]

    def timed(self):
        """True when every present and clock reading carries a time stamp."""
        return None not in self.present_ns and all(t is not None for _, t in self.ticks)

    def lines_of(self, name):
        """The lines logged for the call `name` ("RenderPresent", ...)."""
        return self._lines.get(name, 0)

    def drained(self, event_type, window_event=None):
        """Events of `event_type` drained; with window_event, those window
        events of that kind (SDL_WINDOWEVENT_RESIZED is 5, ...)."""
        return self._drained.get((event_type, window_event), 0)

    def wait_until(self, condition, proc, timeout):
        """Whether condition(self) holds within `timeout` seconds (allowed()),
        the log read as it grows; the end of `proc` (the run's Popen, or a
        function that says whether the run goes on) ends the wait early."""
        ended = (lambda: not proc()) if callable(proc) else (lambda: proc.poll() is not None)
        eventually(lambda: condition(self.update()) or ended(), timeout)
        return bool(condition(self.update()))

    def _take(self, text):
        call = Call(text)
        self._line += 1
        self._lines[call.name] = self._lines.get(call.name, 0) + 1
        where = f"{self.path}, line {self._line}" if isinstance(self.path, str) else f"line {self._line}"
        fields = call.rest.split()
        try:
            if call.name == "RenderPresent":
                count = _number(call.rest)
                if count != self.presents + 1:
                    self.misnumbered += 1
                    if self.first_misnumbered is None:
                        self.first_misnumbered = f"{where}: present {count} out of order (after {self.presents}): " \
                                                 f"{text!r}"
                self.presents = count
                self.present_ns.append(call.at_ns)
                self.empty_drains_in_a_row = 0 if self._drained_this_pass else self.empty_drains_in_a_row + 1
                self._drained_this_pass = 0
            elif call.name == "PollEvent" and call.rest.startswith("-> 1 "):
                event = fields[2:]
                kind = int(event[0], 16)
                for key in ((kind, None), *([(kind, int(event[1]))] if len(event) > 1 else [])):
                    self._drained[key] = self._drained.get(key, 0) + 1
                self.drained_events += 1
                self._drained_this_pass += 1
            elif call.name == "printf":
                self.printed.append(call.rest)
                if call.rest.startswith("FPS "):
                    self.rate_lines.append(call.rest)
            elif call.name == "GetTicks":
                if len(fields) != 2 or fields[0] != "->":
                    raise ValueError(text)
                self.ticks.append((_number(fields[1]), call.at_ns))
            elif call.name == "CallTimes":
                values = [_number(word) for word in call.rest.split(" ")]
                if len(values) != len(CALL_TIMES):
                    raise ValueError(text)
                if values[0] != self.presents:
                    raise LogError(f"{where}: call times of present {values[0]} after present {self.presents}: "
                                   f"{text!r}")
                self.call_times.append(dict(zip(CALL_TIMES, values)))
            elif call.name == "ClockCost":
                self.clock_cost = _number(call.rest)
            elif call.name == "Renderer":
                if not call.rest:
                    raise ValueError(text)
                self.renderer = call.rest
            elif call.name == "Shot":
                width, height, path = call.rest.split(" ", 2)
                self.shot = {"width": _number(width), "height": _number(height), "path": path}
                self.notes.append(text)
            elif call.name == "ShotFailed":
                self.shot_error = call.rest
                self.notes.append(text)
            elif call.name == "CloseQueued":
                if len(fields) != 2 or fields[1] not in ("frames", "time"):
                    raise ValueError(text)
                self.close = {"after": _number(fields[0]), "reason": fields[1]}
                self.notes.append(text)
            elif text == "shim: frame limit":
                self.frame_limit = True
        except (IndexError, ValueError) as e:
            if isinstance(e, LogError):
                raise
            raise LogError(f"{where} unreadable: {text!r}") from None
        if self._keep_calls:
            self.calls.append(call)


def eventually(condition, timeout, step=0.05):
    """Whether condition() comes true within `timeout` seconds (allowed())."""
    deadline = time.monotonic() + allowed(timeout)
    while not condition():
        if time.monotonic() >= deadline:
            return False
        time.sleep(step)
    return True


def on_display(display, argv, timeout=20):
    """A short command (xdotool, xwininfo, xclose, ...) run against `display`
    (None: no display at all): its CompletedProcess."""
    return run(argv, env=child_env(DISPLAY=display), timeout=timeout)


XWININFO_FIELDS = {"Absolute upper-left X": "x", "Absolute upper-left Y": "y", "Width": "width", "Height": "height"}


def parse_xwininfo(text):
    """{"title", "x", "y", "width", "height", "viewable"} from what `xwininfo
    -id` prints (x and y on the root window), or None when a field is
    missing (a window with no name, say)."""
    geometry = {}
    for line in lines(text):
        line = line.strip()
        label, _, value = line.partition(":")
        title = re.fullmatch(r'xwininfo: Window id: \S+ "(.*)"', line)
        if title:
            geometry["title"] = title.group(1)
        elif label in XWININFO_FIELDS and re.fullmatch(r"-?[0-9]+", value.strip()):
            geometry[XWININFO_FIELDS[label]] = int(value)
        elif label == "Map State":
            geometry["viewable"] = value.strip() == "IsViewable"
    return geometry if len(geometry) == 2 + len(XWININFO_FIELDS) else None


def window_geometry(window, display):
    """parse_xwininfo of the window, or None when xwininfo cannot measure it."""
    measured = on_display(display, ["xwininfo", "-id", str(window)])
    return parse_xwininfo(measured.stdout) if measured.returncode == 0 else None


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


def rss_anon_kib(pid):
    """The process's RssAnon in KiB (resident_kib), or None once it is gone."""
    resident = resident_kib(pid)
    return None if resident is None else resident[1]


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


def compositor_unavailable():
    """Why there can be no HeadlessCompositor here, or None."""
    for tool in ("cage", "setpriv"):
        if shutil.which(tool) is None:
            return f"{tool} is not installed (run ./scripts/setup --bench)"
    return None


class CompositorClient:
    """The program under the shim in forward mode, the one client of a
    HeadlessCompositor of its own, followed while it runs.

    cage      the compositor's Popen; its process group holds the program too,
              so the display is lost under the program by signalling cage's
              pid alone (lose_display)
    client    the launch's ClientRun: the program's output, error, status
    log       a LiveLog of the shim's log
    pid       the program's
    settings  what the launch set on top of the compositor's environment
    """

    def __init__(self, program, shim, settings=None, timeout=30.0):
        files = {"program": program, "shim": shim}
        sanitized = bool(os.environ.get(SANITIZED))
        if sanitized:
            files["lsan"] = LSAN_SUPPRESSIONS  # ours are out of that user's reach
        self.compositor = HeadlessCompositor(files)
        paths = self.compositor.paths
        self.settings = {"SHIM_MODE": "forward", "SHIM_LOG_FRAMES": "0", **(settings or {}),
                         "LD_PRELOAD": paths["shim"]}
        if sanitized:
            # The preload is set inside the compositor, ahead of the sanitizers' runtime.
            self.settings["ASAN_OPTIONS"] = "verify_asan_link_order=0"
            self.settings["LSAN_OPTIONS"] = f"suppressions={_sanitizer_value(paths['lsan'])}:print_suppressions=0"
        self.cage, self.client = self.compositor.launch(paths["program"], self.settings, handed=("SHIM_LOG",))
        self.log = LiveLog(self.client.fd("SHIM_LOG"))
        self.pid = None

        def started():
            self.pid = running_from(paths["program"])
            return self.pid is not None or self.cage.poll() is not None
        timeout = allowed(timeout)
        eventually(started, timeout)
        if self.pid is None:
            said = (lines(self.err()) or ["nothing on its standard error"])[-1]
            status = self.cage.poll()
            cage = f"cage still running after {timeout}" if status is None else f"cage ended, status {status}"
            self.stop()
            fail(f"the program did not start under cage ({cage}): {said}")

    def running(self):
        """Whether the program runs: it has not ended, and the shell has not
        recorded its status."""
        try:
            os.kill(self.pid, 0)
        except ProcessLookupError:
            return False
        return self.client.status() is None

    def signal(self, signum):
        os.kill(self.pid, signum)

    def lose_display(self):
        """Kills the compositor alone, under the program."""
        os.kill(self.cage.pid, signal.SIGKILL)
        self.cage.wait()

    def status(self, timeout):
        """The program's exit status once the shell has recorded it, or None
        after `timeout` seconds."""
        eventually(lambda: self.client.status() is not None, timeout)
        return self.client.status()

    def out(self):
        return self.client.text("out")

    def err(self):
        return self.client.text("err")

    def stop(self):
        """Ends the program (when the compositor went without it), the
        compositor, and removes their files."""
        if self.pid is not None and running_from(self.compositor.paths["program"]) == self.pid:
            with contextlib.suppress(ProcessLookupError):
                os.kill(self.pid, signal.SIGKILL)
            eventually(lambda: running_from(self.compositor.paths["program"]) is None, 5)
        end(self.cage)
        self.client.close()
        self.compositor.close()


# ---- JSON files anyone may have written -------------------------------------
# Results, cost and advice files are read alike, as untrusted: what they hold
# is checked after.

class NotJSON(ValueError):
    """A file that is not JSON to take, and why, in a few words; its kind
    "file" (not a regular one), "size" (beyond the limit) or "content"."""

    def __init__(self, why, kind="content"):
        super().__init__(why)
        self.kind = kind


def _not_finite(text):
    raise ValueError(f"{text} is not a finite number")


def _finite(text):
    value = float(text)
    if value in (float("inf"), float("-inf")):
        _not_finite(text)
    return value


def read_json(path, limit=None, file_only=False):
    """The JSON value of the file at path, every number in it finite. With
    `limit`, no more than that many bytes; with `file_only`, a regular file
    only, a FIFO refused rather than waited on. OSError when it cannot be
    read; NotJSON saying why when it holds no such JSON."""
    if file_only:
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
        with open(fd, "rb") as f:
            if not stat.S_ISREG(os.fstat(fd).st_mode):
                raise NotJSON("not a file", "file")
            data = f.read() if limit is None else f.read(limit + 1)
    else:
        with open(path, "rb") as f:
            data = f.read() if limit is None else f.read(limit + 1)
    if limit is not None and len(data) > limit:
        raise NotJSON(f"larger than {limit} bytes", "size")
    try:
        return json.loads(data.decode("utf-8"), parse_float=_finite, parse_constant=_not_finite)
    except RecursionError:
        raise NotJSON("nested too deeply") from None
    except (UnicodeDecodeError, ValueError) as e:
        raise NotJSON(printable(e)) from None
