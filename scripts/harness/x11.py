"""X11: a private Xvfb (its own cookie, handed to its children; its loss
noticed; a start whose number was taken tried again; the socket a killed one
leaves removed at the clean-up), the program's window (found, its picture,
its geometry), its close request, short commands on a display."""

import contextlib
import io
import os
import re
import select
import shutil
import stat
import subprocess
import tempfile
import time

from . import boot
from .boot import Failure, fail, lines, need
from .environment import child_env, set_x_authority
from .files import imaging, workdir
from .processes import allowed, end, run, spawn

TITLE = "demo window"


X_LOCKS = "/tmp"  # where X servers reserve their display numbers (wlroots' Xwayland too)
_servers = []  # every private Xvfb started: what one killed leaves on its number goes at the clean-up


# Xvfb's words when a number it tried is held by a server starting at the
# same moment (a compositor's Xwayland reserves numbers by lock files).
DISPLAY_TAKEN = ("server already running", "Server is already active")


STARTS = 5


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
    lets in only the clients that hold its cookie (environment.x_authority)."""

    def __init__(self, screen="1024x768x24", timeout=15.0):
        need("Xvfb")
        self.authority = _write_authority()
        for start in range(1, STARTS + 1):
            reason = self._start(screen, timeout)
            if reason is None:
                break
            if start == STARTS or not any(words in reason for words in DISPLAY_TAKEN):
                fail(f"Xvfb did not start: {reason}")
        set_x_authority(self.display, self.authority)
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
        set_x_authority(self.display, None)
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
    numpy, image = imaging()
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


def request_close(proc, display, xclose, timeout=10.0, resend=2.0, by_title=False):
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


NO_DISPLAY = ":65534"  # nobody serves it: an X client pointed there fails to connect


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


def _release_numbers():
    for server in _servers:
        server.release_number()


boot.at_clean_up(_release_numbers)
