"""The program as the one client of a headless Wayland compositor (cage, on
wlroots' headless backend; as root, as a user of its own). When the
compositor goes, no window is left to close: the program must end at once,
say why, and keep its rate lines. While it lives, Ctrl+C and SIGTERM (the
same quit event from SDL) must still leave it running."""

import grp
import inspect
import os
import pwd
import re
import signal
import subprocess
import time

import pytest

from harness import boot, environment, processes, shimlog
from harness import wayland as harness_wayland  # `wayland` is the fixture
import attacker  # beside this file

LOST = "random_triangles: lost the connection to the display: "


@pytest.fixture(name="wayland")
def fixture_wayland(program, shim):
    """wayland(settings): the program started under a compositor of its own,
    a harness_wayland.CompositorClient, ended with the test."""
    why = harness_wayland.compositor_unavailable()
    if why:
        pytest.skip(why)
    started = []

    def start(settings=None):
        # A thousand frames in seconds (no GPU here).
        started.append(harness_wayland.CompositorClient(program, shim,
                                                        {"SDL_RENDER_DRIVER": "software", **(settings or {})}))
        return started[-1]
    yield start
    for run in reversed(started):
        run.stop()


def log_said(run):
    """What the log held at the last look: presents and quit events drained."""
    return f"{run.log.presents} presents, {run.log.drained(shimlog.QUIT_EVENT)} quit events drained"


def wait_log(run, condition, timeout):
    """Whether condition(log) comes true while the program runs."""
    return run.log.wait_until(condition, run.running, timeout)


def test_wayland_compositor_signals_leave_it_running_its_loss_ends_it(wayland, capsys):
    run = wayland()
    limit = processes.allowed(60)
    assert wait_log(run, lambda log: log.rate_lines, limit), \
        f"no rate line within {limit}; presents: {run.log.presents}\n--- stderr ---\n{run.err()}"

    # Each signal becomes one quit event; the program takes it and draws on.
    for quits, signum in enumerate((signal.SIGTERM, signal.SIGINT), 1):
        run.signal(signum)
        assert wait_log(run, lambda log: log.drained(shimlog.QUIT_EVENT) >= quits, 10), \
            f"{signum.name} ended it, or no quit event came: {log_said(run)}"
        presents = run.log.presents
        assert wait_log(run, lambda log: log.presents >= presents + 20, 20), \
            f"stopped drawing after {signum.name}: {presents} presents before it, {log_said(run)}"

    err_before = run.err()
    killed = time.monotonic()
    run.lose_display()
    limit = processes.allowed(5)
    status = run.status(limit)
    assert status is not None, f"still running {limit} after the compositor went"
    with capsys.disabled():
        print(f"\nended {(time.monotonic() - killed) * 1000:.0f} ms after the compositor was killed")
    assert status == 1

    # Libraries may have printed at start-up; after the loss, only the program's line.
    err = run.err()
    assert err.startswith(err_before)
    after = boot.lines(err[len(err_before):])
    assert len(after) == 1, err
    assert after[0].startswith(LOST), after[0]

    # Every line it printed reached the file: the buffer was flushed.
    rates = boot.lines(run.out())
    assert len(rates) == len(run.log.update().rate_lines), run.out()
    assert [line for line in rates if not line.startswith("FPS ")] == []


# The program's environment is scripts/compositor.env's and the run's own
# settings: nothing else of the caller's (root's, in CI) reaches the other
# user.
def test_wayland_compositor_its_environment_is_the_listed_one_only(wayland, monkeypatch):
    monkeypatch.setenv("RT_CALLERS_OWN", "not for the compositor's side")
    run = wayland()
    monkeypatch.delenv("RT_CALLERS_OWN")
    env = processes.environ_of(run.pid)
    listed, set_as_written = environment.compositor_env()
    # Beside the list and the run's settings: the shim's log handed over,
    # the launch's runtime folder, home and preload, and cage's and the
    # shell's own.
    allowed = {*listed, *set_as_written, *run.settings, "SHIM_LOG", "XDG_RUNTIME_DIR", "HOME", "RT_CLIENT_PRELOAD",
               "WAYLAND_DISPLAY", "DISPLAY", "PWD"}
    assert env
    assert sorted(set(env) - allowed) == [], "reached the program"
    assert {name: env.get(name) for name in set_as_written} == set_as_written


# No stock tool sends a Wayland close request; the shim delivers one after
# the first rate line. The run then ends as anywhere else.
def test_wayland_compositor_close_request_ends_it_normally(wayland):
    run = wayland({"SHIM_CLOSE_AFTER": "1010"})
    limit = processes.allowed(90)
    status = run.status(limit)
    assert status is not None, f"not ended by the close request within {limit}; presents: {run.log.update().presents}"
    assert status == 0, run.err()
    assert "random_triangles:" not in run.err()
    assert run.out().startswith("FPS "), run.out()
    try:
        cage = run.cage.wait(processes.allowed(10))
    except subprocess.TimeoutExpired:
        cage = None
    assert cage == 0, "cage did not end with its one client"


def x_locks(uid):
    """{display number: the pid it names} of the X lock files owned by `uid`."""
    found = {}
    for name in os.listdir("/tmp"):
        number = re.fullmatch(r"\.X(\d+)-lock", name)
        if not number:
            continue
        path = os.path.join("/tmp", name)
        # Other servers of the machine make and remove theirs meanwhile.
        try:
            if os.lstat(path).st_uid == uid:
                with open(path, encoding="ascii", errors="replace") as f:
                    found[int(number.group(1))] = f.read().strip("\0 \n")
        except FileNotFoundError:
            continue
    return found


def x_socket_of(uid, number):
    """Whether the socket of display `number` is there, owned by `uid`."""
    try:
        return os.lstat(f"/tmp/.X11-unix/X{number}").st_uid == uid
    except FileNotFoundError:
        return False


# cage's Xwayland reserves a display number by a lock file and a socket in
# /tmp: however the compositor ends, they go with it, or the next X server
# to start there may find its number taken.
@pytest.mark.parametrize("ending", ["killed_under_the_program", "stopped"])
def test_wayland_compositor_ended_takes_its_xwayland_locks_along(wayland, ending):
    run = wayland()
    uid, cage = run.compositor.uid, str(run.cage.pid)
    assert processes.eventually(lambda: cage in x_locks(uid).values(), 20), f"no X lock of cage's: {x_locks(uid)}"
    held = {number for number, pid in x_locks(uid).items() if pid == cage}
    assert all(x_socket_of(uid, number) for number in held)
    if ending == "killed_under_the_program":
        run.lose_display()
        assert held <= set(x_locks(uid)), "nothing left to remove: the test shows nothing"
    run.stop()
    left = {number for number in held if number in x_locks(uid) or x_socket_of(uid, number)}
    assert left == set(), f"left behind: the lock or socket of display(s) {sorted(left)}"


def status_of(pid):
    with open(f"/proc/{pid}/status", encoding="ascii") as f:
        return dict(line.rstrip("\n").partition(":\t")[::2] for line in f)


def try_as(uid, code, *args):
    """What a Python snippet run as `uid` printed."""
    done = subprocess.run(["setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups", "--", "/usr/bin/python3",
                           "-c", code, *map(str, args)], env={"PATH": "/usr/bin:/bin"}, cwd="/",
                          capture_output=True, text=True, timeout=30, check=False)
    assert done.returncode == 0, done.stderr
    return done.stdout.strip()


# What another user would try on the program (attacker.attempts, which
# needs os alone), as a snippet that user runs: what worked, or "nothing".
ATTEMPTS = f"""import os, sys
{inspect.getsource(attacker.attempts)}
print(", ".join(" ".join(got) for got in attempts(sys.argv[1])) or "nothing")
"""


# As root, the compositor's side is a user of its own: from systemd's range
# for dynamic users, in no passwd or group entry, every process of it the
# run's, home in the run's folder; nobody, or any other user, can do nothing
# to it, and the files it writes are not theirs to reopen.
def test_wayland_compositor_side_is_a_user_of_its_own(wayland):
    if os.geteuid() != 0:
        pytest.skip("not root: the compositor's side is the caller")
    run = wayland()
    status = status_of(run.pid)
    uid = int(status["Uid"].split()[0])
    assert status["Uid"].split() == [str(uid)] * 4 and status["Gid"].split() == [str(uid)] * 4, status
    assert status["Groups"].split() == []
    assert uid in harness_wayland.DYNAMIC_IDS
    with pytest.raises(KeyError):
        pwd.getpwuid(uid)
    with pytest.raises(KeyError):
        grp.getgrgid(uid)
    home = processes.environ_of(run.pid)["HOME"]
    assert home.startswith(run.compositor.folder + "/"), home
    # Every process of that user is the compositor or one of its own.
    for pid in [int(p) for p in os.listdir("/proc") if p.isdigit()]:
        try:
            ids = status_of(pid)
        except OSError:
            continue
        if str(uid) in ids["Uid"].split() + ids["Gid"].split() + ids.get("Groups", "").split():
            chain = pid
            try:
                while chain not in (run.cage.pid, 0, 1):
                    chain = int(status_of(chain)["PPid"])
            except OSError:
                continue  # gone meanwhile
            assert chain == run.cage.pid, f"process {pid} ({ids['Name']}) has the run's ids"
    for name in run.client.fds():
        info = os.fstat(name)
        assert (info.st_uid, info.st_mode & 0o7777) == (0, 0o620), "a launch's file is not root's, for its group"
    for other in (65534, 61999):
        assert try_as(other, ATTEMPTS, run.pid) == "nothing", f"uid {other}"


# The ids' lock files, and their folder, go with the runs: the machine is
# left as found. (The folder is a test's own here, so that the runs of other
# tests at the same time do not hold it.)
def test_wayland_compositor_id_locks_go_and_their_folder_with_the_last(wayland, monkeypatch, tmp_path):
    if os.geteuid() != 0:
        pytest.skip("not root: the compositor's side is the caller, with no id to hold")
    folder = tmp_path / "ids"
    monkeypatch.setattr(harness_wayland, "IDS_FOLDER", str(folder))
    other = harness_wayland.RunUser()
    try:
        run = wayland()
        assert sorted(os.listdir(folder)) == sorted([str(other.uid), str(run.compositor.user.uid)])
        run.stop()
        assert os.listdir(folder) == [str(other.uid)]
    finally:
        other.release()
    assert not folder.exists()
