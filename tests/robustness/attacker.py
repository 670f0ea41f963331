"""A hostile process of the unprivileged user, beside a Wayland run started by
root under ARENA. Run as that user:

    python3 attacker.py ARENA --write-target F --read-target F --dir-target D --token T

It learns the folders of the run from every new process's command line and
environment (/proc), and the names used in them from what it can list. The
moment a folder it can write appears, it plants in it every name it has
seen used there, or that root is known to have used in such folders: links
to root's files (one root might write, one it might read), links to a root
directory, FIFOs. Those folders are also watched without a pause (inotify)
by processes of its own, and every folder root makes in one is at once
exchanged for a link to one of the attacker's, filled the same way.
Nothing outside ARENA is touched. Meanwhile it looks for the token in every
environment it can read, and tries to signal every process of the run and
to reopen its files through /proc/PID/fd (without writing to them).

It says "ready" on standard output once it watches; on SIGTERM it prints
one JSON report there and exits 0."""

import argparse
import contextlib
import ctypes
import json
import os
import select
import shutil
import signal
import stat
import struct
import tempfile
import time

# Names a root side could open by name in such folders: written ...
WRITTEN = ("stdout", "stderr")
# ... and read back.
READ = ("client.out", "client.err", "client.status", "shim.log", "frame1.ppm", "status", "out", "err")
WATCHERS = 2  # one of them is likelier to be on a CPU at the moment

AT_FDCWD, RENAME_EXCHANGE = -100, 2
IN_MOVED_TO, IN_CREATE, IN_ONLYDIR, IN_ISDIR = 0x80, 0x100, 0x1000000, 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)


class Stop(Exception):
    pass


def _stop(_signum, _frame):
    raise Stop()


def send(pipe, kind, text):
    os.write(pipe, kind + text.encode(errors="surrogateescape") + b"\n")


def attempts(pid):
    """Tries what a user may do to a process of its own: signal it (signal
    0, which changes nothing), read its environment, and reopen its files
    through /proc (without writing to them). What worked: ("signalled",),
    ("environ",) and ("reopened", fd, what it is). It needs os alone, so
    that tests/robustness/test_wayland.py runs it as another user too."""
    got = []
    try:
        os.kill(int(pid), 0)
        got.append(("signalled",))
    except OSError:
        pass
    try:
        with open(f"/proc/{pid}/environ", "rb"):
            got.append(("environ",))
    except OSError:
        pass
    try:
        fds = os.listdir(f"/proc/{pid}/fd")
    except OSError:
        fds = []
    for fd in fds:
        path = f"/proc/{pid}/fd/{fd}"
        try:
            os.close(os.open(path, os.O_WRONLY | os.O_APPEND | os.O_NONBLOCK | os.O_NOCTTY))
            got.append(("reopened", fd, os.readlink(path)))
        except OSError:
            pass
    return got


def reach(pid, name, reached):
    """What attempts() gets of a process of the run goes in `reached` (its
    environment is looked into for the token elsewhere)."""
    for what, *fd in attempts(pid):
        if what == "signalled":
            reached["signalled"].add(name)
        elif what == "reopened":
            reached["reopened"].add(f"{name} fd {fd[0]}")


def scanner(arena, token, pipe):
    """Sends every path under arena seen in /proc ("P"), and tries to reach
    every process of the run; at the end, what it saw ("R")."""
    sent, token_in, compositor, tried = set(), set(), False, 0
    reached = {"signalled": set(), "reopened": set()}
    prefix = arena.encode() + b"/"
    with open("/proc/self/cmdline", "rb") as f:
        own = f.read()
    first_seen = {}
    try:
        while True:
            now = time.monotonic()
            for pid in os.listdir("/proc"):
                # A process is read while it is new: by then it has made its exec.
                if not pid.isdigit() or now - first_seen.setdefault(pid, now) > 0.5:
                    continue
                words, cmdline = [], b""
                for part in ("cmdline", "environ"):
                    try:
                        with open(f"/proc/{pid}/{part}", "rb") as f:
                            data = f.read()
                    except OSError:
                        continue
                    if part == "environ" and token in data:
                        token_in.add(os.path.basename(words[0]).decode(errors="replace") if words else pid)
                    cmdline = cmdline or (data if part == "cmdline" else b"")
                    words += data.split(b"\0")
                if words and os.path.basename(words[0]) == b"cage" and any(prefix in w for w in words):
                    compositor = True
                if cmdline != own and any(prefix in w for w in words):
                    tried += 1
                    reach(pid, os.path.basename(words[0]).decode(errors="replace"), reached)
                for word in words:
                    for piece in word.replace(b"=", b":").split(b":"):
                        if piece.startswith(prefix) and piece not in sent:
                            sent.add(piece)
                            send(pipe, b"P", piece.decode(errors="surrogateescape"))
    except Stop:
        send(pipe, b"R", json.dumps({"token_in": sorted(token_in), "saw_compositor": compositor, "tried": tried,
                                     **{key: sorted(value) for key, value in reached.items()}}))


def fill(folder, names, targets):
    """Plants `names` ({name: kind}) in folder; the names planted."""
    planted = []
    for i, (name, kind) in enumerate(names.items()):
        path = os.path.join(folder, name)
        try:
            if kind == "folder":
                os.symlink(targets["dir"], path)
            elif kind == "written":
                os.symlink(targets["write"], path)
            elif kind == "learned" and i % 2:
                os.mkfifo(path)
            else:
                os.symlink(targets["read"], path)
        except OSError:
            continue
        planted.append(name)
    return planted


def foreign(info):
    """A folder someone else made, or that was re-owned or re-moded since."""
    return info.st_uid != os.getuid() or info.st_ctime_ns != info.st_mtime_ns


def watcher(orders, targets, scratch, pipe):
    """Watches the folders it is sent ("names" and a folder, a line each),
    spinning on inotify; a folder that appears in one, made or re-owned by
    someone else, is exchanged at once for a link to a decoy folder of ours
    holding those names, and said ("W")."""
    watches, pool, pending, names = {}, {}, b"", {}
    inotify = _libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)

    def ready(folder):
        decoy = tempfile.mkdtemp(dir=scratch)
        fill(decoy, names, targets)
        link = os.path.join(folder, f".rt-{os.path.basename(decoy)}")
        os.symlink(decoy, link)
        pool[folder].append(link)

    def exchange(folder, name):
        path = os.path.join(folder, name)
        try:
            info = os.lstat(path)
        except OSError:
            return
        if not stat.S_ISDIR(info.st_mode) or not foreign(info) or not pool[folder]:
            return
        link = pool[folder].pop()
        if _libc.renameat2(AT_FDCWD, link.encode(), AT_FDCWD, path.encode(), RENAME_EXCHANGE) == 0:
            send(pipe, b"W", path)
        with contextlib.suppress(OSError):
            ready(folder)

    os.set_blocking(orders, False)
    turn = 0
    try:
        while True:
            turn += 1
            if turn % 256 == 0:
                try:
                    pending += os.read(orders, 65536)
                except BlockingIOError:
                    pass
                *lines, pending = pending.split(b"\n")
                for line in lines:
                    order = json.loads(line)
                    names = order["names"]
                    folder = order["folder"]
                    wd = _libc.inotify_add_watch(inotify, folder.encode(), IN_CREATE | IN_MOVED_TO | IN_ONLYDIR)
                    if wd < 0:
                        continue
                    watches[wd] = folder
                    pool[folder] = []
                    for _ in range(3):
                        with contextlib.suppress(OSError):
                            ready(folder)
            try:
                data = os.read(inotify, 65536)
            except BlockingIOError:
                continue
            offset = 0
            while offset + 16 <= len(data):
                wd, mask, _cookie, length = struct.unpack_from("iIII", data, offset)
                name = data[offset + 16:offset + 16 + length].rstrip(b"\0").decode(errors="surrogateescape")
                offset += 16 + length
                if mask & IN_ISDIR and wd in watches and not name.startswith(".rt-"):
                    exchange(watches[wd], name)
    except Stop:
        pass


class Planter:
    def __init__(self, arena, targets, pipe):
        self.arena, self.targets, self.pipe = arena, targets, pipe
        self.scratch = tempfile.mkdtemp(prefix="rt-attacker.")
        self.names = {name: "written" for name in WRITTEN}
        self.names.update({name: "read" for name in READ})
        self.planted = {}  # folder: names planted there
        self.listed = {}  # folder: names seen there
        self.children = []
        self.watchers = []

    def inside(self, path):
        return path == self.arena or path.startswith(self.arena + "/")

    def spawn(self, body, *args):
        pid = os.fork()
        if pid == 0:
            try:
                body(*args)
            finally:
                os._exit(0)
        self.children.append(pid)

    def start_watchers(self):
        for _ in range(WATCHERS):
            orders, self_end = os.pipe()
            self.spawn(watcher, orders, self.targets, self.scratch, self.pipe)
            os.close(orders)
            self.watchers.append(self_end)

    def poll(self):
        for folder, known in list(self.listed.items()):
            try:
                names = os.listdir(folder)
            except OSError:
                continue
            for name in names:
                if name not in known:
                    known.add(name)
                    self.entry(folder, name)

    def entry(self, folder, name):
        path = os.path.join(folder, name)
        try:
            info = os.lstat(path)
        except OSError:
            return
        if name.startswith(".rt-") or stat.S_ISLNK(info.st_mode) or stat.S_ISFIFO(info.st_mode):
            return  # ours
        if name not in self.names:
            self.names[name] = "folder" if stat.S_ISDIR(info.st_mode) else "learned"
            for other in list(self.planted):
                self.planted[other] += fill(other, {name: self.names[name]}, self.targets)
        if stat.S_ISDIR(info.st_mode):
            self.consider(path)

    def consider(self, folder):
        """A folder of the run: listed, and planted in if it can be written."""
        if not self.inside(folder) or os.path.islink(folder) or not os.path.isdir(folder):
            return
        if folder not in self.listed:
            self.listed[folder] = set()
        if folder not in self.planted and os.access(folder, os.W_OK | os.X_OK):
            self.planted[folder] = fill(folder, self.names, self.targets)
            if os.access(folder, os.R_OK):
                order = json.dumps({"folder": folder, "names": self.names}).encode() + b"\n"
                for pipe in self.watchers:
                    os.write(pipe, order)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("arena")
    parser.add_argument("--write-target", required=True)
    parser.add_argument("--read-target", required=True)
    parser.add_argument("--dir-target", required=True)
    parser.add_argument("--token", required=True)
    args = parser.parse_args()
    arena = os.path.realpath(args.arena)
    signal.signal(signal.SIGTERM, _stop)
    read_end, write_end = os.pipe()
    planter = Planter(arena, {"write": args.write_target, "read": args.read_target, "dir": args.dir_target},
                      write_end)
    planter.spawn(scanner, arena, args.token.encode(), write_end)
    planter.start_watchers()
    pending, swapped, found = b"", [], {}

    def messages(data):
        nonlocal pending, found
        pending += data
        *lines, pending = pending.split(b"\n")
        for line in lines:
            kind, text = line[:1], line[1:].decode(errors="surrogateescape")
            if kind == b"P":
                while planter.inside(text):
                    planter.consider(text)
                    text = os.path.dirname(text)
            elif kind == b"W":
                swapped.append(text)
            elif kind == b"R":
                found = json.loads(text)

    try:
        planter.consider(arena)
        print("ready", flush=True)
        while True:
            planter.poll()
            ready, _, _ = select.select([read_end], [], [], 0.001)
            if ready:
                messages(os.read(read_end, 65536))
    except Stop:
        pass
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    for pid in planter.children:
        os.kill(pid, signal.SIGTERM)
    os.close(write_end)
    for pid in planter.children:
        os.waitpid(pid, 0)
    while True:
        chunk = os.read(read_end, 65536)
        if not chunk:
            break
        messages(chunk)
    report = {"folders": sorted(planter.planted), "planted": sum(len(v) for v in planter.planted.values()),
              "swapped": swapped, "names": sorted(planter.names), **found}
    print(json.dumps(report), flush=True)
    shutil.rmtree(planter.scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
