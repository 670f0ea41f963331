"""Wayland: a private headless compositor (cage) whose one client is the
program. As root its side runs as a user of its own (RunUser: a uid and gid
picked for the run that no other process has), which gets descriptors, not
paths (ClientRun), and only the environment scripts/compositor.env lists;
its processes and its Xwayland's locks are ended and removed with it.
CompositorClient is the forward run on it, followed while it runs."""

import contextlib
import fcntl
import grp
import os
import pwd
import random
import re
import shutil
import signal
import stat
import subprocess
import tempfile
import time

from . import boot
from .boot import Failure, fail, lines, need
from .environment import LSAN_SUPPRESSIONS, SANITIZED, compositor_env, sanitizer_settings
from .files import workdir
from .processes import allowed, end, eventually, run, running_from, spawn
from .runs import forward_settings
from .shimlog import LiveLog
from .x11 import X_LOCKS

# The most read back of any one file a client wrote.
CLIENT_FILE_LIMIT = 64 << 20


class ClientError(Failure):
    """One launch on the compositor failed, not the run: its files could not
    be made, or what its client left does not read back (too large, say)."""


# wlroots refuses to run as root. As root, the compositor's side runs as a
# user of its own, as systemd's DynamicUser does: a uid and gid from
# systemd's range for them that no passwd or group entry names and no
# process has, held for the run, so that no other process can signal, trace
# or reopen anything of that side.
DYNAMIC_IDS = range(61184, 65520)


# A file per id taken by a run under way, locked for as long as it lasts.
IDS_FOLDER = "/run/random_triangles-ids"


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
        # The log is handed to the client as a descriptor; the preload is the
        # copy that user can read, whatever `settings` say.
        self.settings = {**forward_settings(paths["shim"], settings=settings), "LD_PRELOAD": paths["shim"]}
        if sanitized:
            # The preload is set inside the compositor, ahead of the sanitizers' runtime.
            self.settings.update(sanitizer_settings(paths["lsan"], preloaded=True))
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


def _release_users():
    for user in reversed(_run_users):
        user.release()


boot.at_clean_up(_release_users)
