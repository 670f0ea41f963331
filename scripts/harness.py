"""What the project's Python scripts share: messages and exit statuses, child
processes that never outlive the script, a private Xvfb, the child's
environment, the demo's window, its close request, its rate lines and its
pictures.

A script hands its body to main():

    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import harness
    ...
    if __name__ == "__main__":
        harness.main("soak", run)

Exit statuses: 0 done, 1 failed (fail()), 2 bad usage (usage_error(), or an
ArgumentParser error), 128 + the signal's number after SIGINT (130) or
SIGTERM (143). Whatever way the script ends, every child it started through
this module is ended first and its temporary folder removed.
"""

import signal
import sys

# Installed before anything else is imported, so that even a Ctrl+C in the
# first milliseconds ends the script with its status and not a traceback.
_state = {"held": 0, "pending": None, "handler": None, "in_main": False, "closing": False}


class Interrupted(BaseException):
    """SIGINT or SIGTERM; a BaseException so that `except Exception` lets it by."""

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
    if not _state["in_main"]:
        raise SystemExit(128 + signum)
    raise Interrupted(signum)


signal.signal(signal.SIGINT, _on_signal)
signal.signal(signal.SIGTERM, _on_signal)

# The scripts start with `python3 -S`, so that the handlers above are in place
# before site's start-up work; the site folders (numpy, Pillow) come now.
if sys.flags.no_site:
    import site  # noqa: E402

    site.main()

# pylint: disable=wrong-import-position
import argparse  # noqa: E402
import contextlib  # noqa: E402
import io  # noqa: E402
import os  # noqa: E402
import pwd  # noqa: E402
import re  # noqa: E402
import select  # noqa: E402
import shutil  # noqa: E402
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
    global _name  # pylint: disable=global-statement
    _name = name


def main(name, body):
    """Runs body() as the script `name` and exits with its status."""
    set_name(name)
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
    finally:
        clean_up()
    # Straight out: the interpreter's own shutdown puts SIGINT back to its
    # default, and a late Ctrl+C there would end the script by that signal.
    for stream in (sys.stdout, sys.stderr):
        with contextlib.suppress(OSError, ValueError):
            stream.flush()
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
    """Inside the block SIGINT and SIGTERM call handler(signum) instead of
    ending the script."""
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
    clean-up from the moment it exists."""
    with signals_held():
        try:
            proc = subprocess.Popen(argv, start_new_session=True, **popen_args)  # pylint: disable=consider-using-with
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
            proc.wait(grace)
        except subprocess.TimeoutExpired:
            pass
        # The group outlives its leader only while a member is left, so the id
        # cannot have been handed to anyone else yet.
        with contextlib.suppress(ProcessLookupError, PermissionError):
            os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()
    _children[:] = [(child, sig) for child, sig in _children if child is not proc]


def workdir():
    """This run's temporary folder (under $TMPDIR), removed by the clean-up."""
    with signals_held():
        if _temp["dir"] is None:
            _temp["dir"] = tempfile.mkdtemp(prefix=f"rt-{_name}.")
    return _temp["dir"]


def clean_up():
    """Ends every child still running, newest first, and removes the
    temporary folder. The script's last act: signals are ignored from here."""
    _state["closing"] = True
    for proc, _sig in reversed(list(_children)):
        end(proc)
    if _temp["dir"] is not None:
        shutil.rmtree(_temp["dir"], ignore_errors=True)
        _temp["dir"] = None


_commands = set()  # pids of the short commands of run()


def end_commands():
    """Ends the short commands under way (a picture being taken, say)."""
    for proc, _sig in list(_children):
        if proc.pid in _commands:
            end(proc)


def run(argv, *, env=None, timeout=30, text=True, stdin=subprocess.DEVNULL):
    """Runs a short command to its end and returns its CompletedProcess (output
    captured); one that outlasts `timeout` seconds is a failure."""
    proc = spawn(argv, env=env, stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=text)
    _commands.add(proc.pid)
    try:
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        end(proc)
        fail(f"{os.path.basename(argv[0])} did not finish within {timeout:g} s")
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


# ---- the child's environment

_BACKEND_PREFIXES = ("SDL_", "SHIM_")
_BACKEND_NAMES = ("WAYLAND_DISPLAY", "XDG_SESSION_TYPE", "DISPLAY", "LD_PRELOAD")


def child_env(keep_sdl=False, **settings):
    """The caller's environment without anything that would choose SDL's
    backend or preload a library, plus exactly `settings` (None leaves a name
    out). keep_sdl keeps the user's SDL_* hints (the demo passes them on)."""
    env = {}
    for name, value in os.environ.items():
        if name in _BACKEND_NAMES or name.startswith("SHIM_"):
            continue
        if name.startswith("SDL_") and not keep_sdl:
            continue
        env[name] = value
    env.pop("LD_LIBRARY_PATH", None)
    folder = sdl_libdir()
    if folder is not None:
        env["LD_LIBRARY_PATH"] = folder
    env.update({name: str(value) for name, value in settings.items() if value is not None})
    return env


# ---- the SDL the children load

SDL_LIBDIR = "RT_SDL_LIBDIR"


def sdl_libdir():
    """The folder RT_SDL_LIBDIR names, whose libSDL2 every child loads instead
    of the system's, or None when it is unset. A folder that does not exist or
    holds no libSDL2-2.0.so.0 is a usage error: a run must never pass on the
    system's SDL in place of the one asked for."""
    folder = os.environ.get(SDL_LIBDIR)
    if not folder:
        return None
    if not os.path.isdir(folder):
        usage_error(f"{SDL_LIBDIR}={folder}: no such folder")
    if not os.path.exists(os.path.join(folder, "libSDL2-2.0.so.0")):
        usage_error(f"{SDL_LIBDIR}={folder} holds no libSDL2-2.0.so.0")
    return os.path.abspath(folder)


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


def sdl_in_use():
    """Which SDL the children load, for a run's report: {"folder", "sdl2",
    "sdl3"} (versions from the libraries' file names; sdl3 is sdl2-compat's
    SDL 3 underneath, or None), or None for the system's SDL."""
    folder = sdl_libdir()
    if folder is None:
        return None
    found = {"folder": folder, "sdl2": None, "sdl3": None}
    for key, link in (("sdl2", "libSDL2-2.0.so.0"), ("sdl3", "libSDL3.so.0")):
        path = os.path.join(folder, link)
        if os.path.exists(path):
            found[key] = _library_version(os.path.basename(os.path.realpath(path))) or "of unknown version"
    return found


def describe_sdl():
    """One line on the SDL in use, as the C++ tests print it."""
    found = sdl_in_use()
    if found is None:
        return "the system's SDL"
    text = f"SDL {found['sdl2']} (in {found['folder']})"
    if found["sdl3"]:
        text += f" over SDL {found['sdl3']}"
    return text


# ---- a private X server

class Xvfb:
    """A private Xvfb on a display number it picks itself (-displayfd)."""

    def __init__(self, screen="1024x768x24", timeout=15.0):
        need("Xvfb")
        log_path = os.path.join(workdir(), "xvfb.log")
        read_end, write_end = os.pipe()
        try:
            with open(log_path, "wb") as log:
                self.proc = spawn(["Xvfb", "-displayfd", str(write_end), "-screen", "0", screen, "-nolisten", "tcp",
                                   "-noreset"], pass_fds=(write_end,), stdin=subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL, stderr=log)
        finally:
            os.close(write_end)
        number = b""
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
                last = [line.strip() for line in log if line.strip()][-1:] or ["no message"]
            fail(f"Xvfb did not start: {last[0]}")
        self.display = ":" + number.decode().strip()

    def stop(self):
        end(self.proc)


def display_answers(display):
    """Whether an X server answers on `display`."""
    if not display or shutil.which("xdpyinfo") is None:
        return False
    return run(["xdpyinfo"], env=child_env(DISPLAY=display), timeout=10).returncode == 0


# ---- a private headless Wayland compositor

COMPOSITOR_USER = "nobody"  # wlroots refuses to run as root


class HeadlessCompositor:
    """Runs a program as the one client of a private headless wlroots
    compositor (cage, software rendering, no input devices), which ends with
    it. Its folder, inside this run's temporary one, holds copies of `files`
    ({name: path}, in .paths) and the compositor's runtime folder (0700), all
    owned by the user who runs them: as root, the user nobody (setpriv), as
    the build folder may be out of that user's reach. Each launch's output,
    error and exit status go to files there, as cage does not hand on its
    client's status. Weston's headless backend is no use: it offers no seat,
    on which SDL 2.26 crashes in SDL_Init."""

    def __init__(self, files):
        need("cage", "setpriv", hint="./scripts/setup --bench")
        self.as_user, owner = [], None
        if os.geteuid() == 0:
            try:
                entry = pwd.getpwnam(COMPOSITOR_USER)
            except KeyError:
                fail(f"running as root, and there is no user {COMPOSITOR_USER} to run the compositor as "
                     "(wlroots refuses root)")
            owner = (entry.pw_uid, entry.pw_gid)
            self.as_user = ["setpriv", f"--reuid={entry.pw_uid}", f"--regid={entry.pw_gid}", "--clear-groups", "--"]
        os.chmod(workdir(), 0o711)  # passable, not readable, for that user
        self.folder = tempfile.mkdtemp(prefix="wayland.", dir=workdir())
        os.chmod(self.folder, 0o755)
        self.paths = {}
        for name, path in files.items():
            self.paths[name] = os.path.join(self.folder, os.path.basename(path))
            shutil.copy2(path, self.paths[name])
        self.runtime = os.path.join(self.folder, "run")
        os.mkdir(self.runtime, 0o700)
        self.owner = owner
        self._own(self.folder)
        if run([*self.as_user, "test", "-w", self.folder], timeout=10).returncode != 0:
            fail(f"user {COMPOSITOR_USER} cannot reach {self.folder} (is TMPDIR private?)")

    def _own(self, path):
        if self.owner is None:
            return
        for folder, subfolders, names in os.walk(path):
            os.chown(folder, *self.owner)
            for name in subfolders + names:
                os.lchown(os.path.join(folder, name), *self.owner)

    def file(self, name):
        """A path in the folder, which the compositor's user can write."""
        return os.path.join(self.folder, name)

    def run_folder(self):
        """A new folder for one launch's files, which the user can write."""
        folder = tempfile.mkdtemp(prefix="run.", dir=self.folder)
        os.chmod(folder, 0o755)
        self._own(folder)
        return folder

    def launch(self, program, env, folder):
        """Starts cage with `program` as its client; env is the child's
        (child_env), its LD_PRELOAD set inside the compositor, not on it.
        Returns the Popen and the paths of the client's output, error and
        exit status files (in folder, from run_folder)."""
        env = dict(env)
        preload = env.pop("LD_PRELOAD", "")
        outputs = [os.path.join(folder, f"client.{kind}") for kind in ("out", "err", "status")]
        env.update({"XDG_RUNTIME_DIR": self.runtime, "HOME": self.folder, "WLR_BACKENDS": "headless",
                    "WLR_RENDERER": "pixman", "WLR_LIBINPUT_NO_DEVICES": "1", "SDL_VIDEODRIVER": "wayland",
                    "RT_CLIENT_PRELOAD": preload})
        script = 'LD_PRELOAD=$RT_CLIENT_PRELOAD "$0" >"$1" 2>"$2"; echo $? >"$3"'
        proc = spawn([*self.as_user, "cage", "--", "/bin/sh", "-c", script, program, *outputs],
                     stop_signal=signal.SIGKILL, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                     stderr=subprocess.DEVNULL)
        return proc, outputs


def client_status(path):
    """The exit status a launch recorded, or None when it recorded none."""
    try:
        with open(path, encoding="utf-8") as f:
            return int(f.read().strip())
    except (OSError, ValueError):
        return None


# ---- the program and its window

def launch(program, env, *, stdout=subprocess.DEVNULL, stderr=None, wrapper=()):
    """Starts the program (behind `wrapper`, valgrind say). It is ended with
    SIGKILL: SDL turns SIGTERM into a quit event the program ignores."""
    return spawn([*wrapper, program], stop_signal=signal.SIGKILL, env=env, stdin=subprocess.DEVNULL,
                 stdout=stdout, stderr=stderr)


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
        shot = run(["import", "-window", str(window), "-depth", "8", "ppm:-"], env=child_env(DISPLAY=display),
                   text=False, timeout=10)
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
    deadline = time.monotonic() + timeout
    while True:
        if proc.poll() is not None:
            fail(f"the program ended (status {proc.returncode}) before its window showed anything")
        for window in reversed(windows(None if by_title else proc.pid, display)):
            picture = grab(window, display)
            if picture is not None and picture.any():
                return window, picture
        if time.monotonic() > deadline:
            fail(f"no drawing in a window titled \"{TITLE}\" within {timeout:g} s")
        time.sleep(0.1)


def close(proc, display, xclose, timeout=10.0, resend=2.0, by_title=False):
    """Sends the program's window a close request, as a window manager's close
    button does, and returns the program's exit status once it has ended.
    The window is looked up again for every request: one sent to a window
    SDL has just replaced is lost. timeout None waits for ever. by_title:
    the window is found by its title alone (see windows())."""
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
                fail(f"the program did not end within {timeout:g} s of the close request")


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
            import numpy  # pylint: disable=import-outside-toplevel
            from PIL import Image  # pylint: disable=import-outside-toplevel
    except ImportError:
        fail("python3-numpy and python3-pil are needed (run scripts/setup)")
    return numpy, Image


def read_image(path):
    numpy, image = _imaging()
    with image.open(path) as picture:
        return numpy.asarray(picture.convert("RGB"))


def png_bytes(picture):
    """An RGB array encoded as PNG (no time stamp, so the same picture gives
    the same bytes)."""
    _, image = _imaging()
    out = io.BytesIO()
    image.fromarray(picture).save(out, format="PNG")
    return out.getvalue()


def save_png(picture, path):
    """Writes an RGB array as PNG."""
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    with open(path, "wb") as f:
        f.write(png_bytes(picture))


# ---- the preload's log -------------------------------------------------------
# The format is described at the top of preload/shim.cpp. Only the lines the
# scripts need are read; the others (Init, PollEvent, the draw calls, ...) are
# passed over.


class LogError(ValueError):
    """A line of the preload's log that does not read as the shim writes it."""


class PreloadLog:
    """What a run under the shim left in its log.

    presents    the number of RenderPresent lines (1, 2, ... in order)
    present_ns  each present's CLOCK_MONOTONIC nanoseconds (forward mode), or
                None for a present logged without a timestamp (fake mode)
    ticks       (milliseconds read, nanoseconds or None) per GetTicks call
    printed     the text of each printf line, as logged
    shot        {"width", "height", "path"} of the "Shot" line, or None
    shot_error  the reason of a "ShotFailed" line, or None
    close       {"after": N, "reason": "frames" | "time"} of "CloseQueued"
    frame_limit True when the shim's runaway limit ended the run
    clock_cost  ns per clock reading of "ClockCost" (SHIM_TIME_CALLS=1), or None
    call_times  per "CallTimes" line, {"frame", "colour", "clear", "lines",
                "present", "calls"}: the frame (its present's number), the
                ns inside each call over it, how many calls were timed
    """

    def __init__(self):
        self.presents = 0
        self.present_ns = []
        self.ticks = []
        self.printed = []
        self.shot = None
        self.shot_error = None
        self.close = None
        self.frame_limit = False
        self.clock_cost = None
        self.call_times = []

    def timed(self):
        """True when every present and clock reading carries a timestamp."""
        return all(t is not None for t in self.present_ns) and all(t is not None for _, t in self.ticks)


def _number(text):
    if not text.isdigit() or not text.isascii():
        raise ValueError(text)
    return int(text)


def _stamped(fields):
    """The fields without a final "@T", and T (None when there is none)."""
    if fields and fields[-1].startswith("@"):
        return fields[:-1], _number(fields[-1][1:])
    return fields, None


def parse_preload_log(text):
    """A PreloadLog from the text of the log; LogError on a line the shim would
    not write. A last line without its newline (a run killed mid-write) is
    read like the others."""
    log = PreloadLog()
    for number, line in enumerate(text.splitlines(), 1):
        name, _, rest = line.partition(" ")
        fields = rest.split()
        try:
            if name == "RenderPresent":
                fields, at = _stamped(fields)
                if len(fields) != 1:
                    raise ValueError(line)
                if _number(fields[0]) != log.presents + 1:
                    raise LogError(f"line {number}: present {fields[0]} out of order (after {log.presents}): {line!r}")
                log.presents += 1
                log.present_ns.append(at)
            elif name == "GetTicks":
                fields, at = _stamped(fields)
                if len(fields) != 2 or fields[0] != "->":
                    raise ValueError(line)
                log.ticks.append((_number(fields[1]), at))
            elif name == "printf":
                log.printed.append(rest)
            elif name == "Shot":
                width, height = _number(fields[0]), _number(fields[1])
                path = rest.split(" ", 2)[2]
                log.shot = {"width": width, "height": height, "path": path}
            elif name == "ShotFailed":
                log.shot_error = rest
            elif name == "CloseQueued":
                if len(fields) != 2 or fields[1] not in ("frames", "time"):
                    raise ValueError(line)
                log.close = {"after": _number(fields[0]), "reason": fields[1]}
            elif name == "ClockCost":
                if len(fields) != 1:
                    raise ValueError(line)
                log.clock_cost = _number(fields[0])
            elif name == "CallTimes":
                if len(fields) != 6:
                    raise ValueError(line)
                values = [_number(f) for f in fields]
                if values[0] != log.presents:
                    raise LogError(f"line {number}: call times of present {values[0]} after present "
                                   f"{log.presents}: {line!r}")
                log.call_times.append(dict(zip(("frame", "colour", "clear", "lines", "present", "calls"),
                                               values)))
            elif line == "shim: frame limit":
                log.frame_limit = True
        except (IndexError, ValueError) as e:
            if isinstance(e, LogError):
                raise
            raise LogError(f"line {number} unreadable: {line!r}") from None
    return log


def read_preload_log(path):
    """parse_preload_log of a file; OSError when it cannot be read."""
    with open(path, encoding="utf-8", errors="replace") as f:
        return parse_preload_log(f.read())
