"""The private X servers: each lets in only the children it was started for,
says when it is lost, and starts again when the number it took was taken
at the same moment."""

import os
import shlex
import shutil
import signal
import socket as sock
import subprocess

import pytest

from harness import boot, processes, x11

# A user that no process has, as another user's program would be.
STRANGER_UID = 61999


def as_user(uid):
    """The prefix that runs a command as `uid`, group and all, without root's
    groups."""
    return ["setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups", "--"]


# Whoever is not the harness's child is refused, even knowing where the
# cookie is: the caller's own processes without it, nobody, and an
# unrelated user.
@pytest.mark.parametrize("who", [
    pytest.param(None, id="the_caller_without_the_cookie"),
    pytest.param(65534, id="nobody"),
    pytest.param(STRANGER_UID, id="an_unrelated_user"),
])
def test_private_x_server_lets_in_its_own_children_only(xvfb, who):
    if who is not None and os.geteuid() != 0:
        pytest.skip("only root can run a command as another user")
    server = xvfb()
    own = x11.on_display(server.display, ["xdotool", "search", "--maxdepth", "0", ""])
    assert own.returncode == 0 and own.stdout.strip(), own.stderr
    info = os.stat(server.authority)
    assert (info.st_uid, info.st_mode & 0o077) == (os.geteuid(), 0), "the cookie is readable by others"

    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "DISPLAY": server.display}
    if who is not None:
        env["XAUTHORITY"] = server.authority
    prefix = [] if who is None else as_user(who)
    intruder = subprocess.run([*prefix, "xdotool", "search", "--name", f"^{x11.TITLE}$"], env=env, cwd="/",
                              stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=30, check=False)
    assert intruder.returncode != 0 and "Can't open display" in intruder.stderr, \
        f"status {intruder.returncode}: {intruder.stderr}"


def file_on(path):
    """Which file stands at `path` (an inode is reused at once: its making
    time tells them apart), or None."""
    try:
        info = os.lstat(path)
    except FileNotFoundError:
        return None
    return info.st_ino, info.st_ctime_ns


# Killed, it leaves its socket on its number; that goes all the same, but
# not one another server made there since. (A server of a test beside this
# one may take the free number too.)
@pytest.mark.parametrize("taken", [pytest.param(False, id="left"), pytest.param(True, id="taken_since")])
def test_private_x_server_killed_leaves_nothing_reserving_its_number(xvfb, taken):
    server = xvfb()
    socket = server.socket_path()
    made = file_on(socket)
    assert made is not None
    os.kill(server.proc.pid, signal.SIGKILL)
    server.proc.wait(10)
    if file_on(socket) != made:
        pytest.skip("the socket went at once (Xvfb, or a server beside this test on the number): nothing to show")
    later = None
    if taken:  # a later server's socket on the number
        os.unlink(socket)
        later = sock.socket(sock.AF_UNIX)
        later.bind(socket)
        made_later = file_on(socket)
    server.stop()
    assert file_on(socket) != made
    if later is not None:
        assert file_on(socket) == made_later
        later.close()
        os.unlink(socket)


# Killed, its number taken by another server (one that lets anyone in): the
# harness does not take that one for its own.
def test_private_x_server_lost_is_said(xvfb):
    server = xvfb()
    assert server.lost() is None
    os.kill(server.proc.pid, signal.SIGKILL)
    server.proc.wait(10)
    stranger = processes.spawn(["Xvfb", server.display, "-nolisten", "tcp"], stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    # A server of a test beside this one may take the free number first, and
    # the stranger then ends: another server on the number all the same.
    assert processes.eventually(lambda: stranger.poll() is not None or processes.run(
        ["xdpyinfo"], env={"DISPLAY": server.display, "PATH": os.environ["PATH"]}).returncode == 0, 15), \
        "the other server did not start"
    assert server.lost() == f"the private X server on {server.display} ended (signal 9)"
    processes.end(stranger)


# Its settings are written into it: a private server gets no setting of
# the caller's.
FAKE_XVFB = """#!/bin/sh
n=$(cat "$0.count" 2>/dev/null || echo 0)
echo $((n + 1)) >"$0.count"
if [ "$n" -lt {fails} ]; then
    echo {says} >&2
    exit 1
fi
exec {xvfb} "$@"
"""


# A number another server was taking at that moment is tried again (Xvfb
# picks another); any other failure is said at once.
@pytest.mark.parametrize("says, fails, starts, error", [
    pytest.param("_XSERVTransMakeAllCOTSServerListeners: server already running", 2, 3, None, id="taken_twice"),
    pytest.param("Server is already active for display 3", 1, 2, None, id="lock_held"),
    pytest.param("Server is already active for display 3", 99, x11.STARTS,
                 "Xvfb did not start: Server is already active for display 3", id="taken_every_time"),
    pytest.param("Unrecognized option: -bogus", 1, 1, "Xvfb did not start: Unrecognized option: -bogus",
                 id="another_failure"),
])
def test_private_x_server_start_is_tried_again_when_its_number_was_taken(tmp_path, monkeypatch, says, fails, starts,
                                                                         error):
    fake = tmp_path / "Xvfb"
    xvfb = shlex.quote(shutil.which("Xvfb"))
    fake.write_text(FAKE_XVFB.format(fails=fails, says=shlex.quote(says), xvfb=xvfb))
    fake.chmod(0o755)
    monkeypatch.setenv("PATH", f"{tmp_path}{os.pathsep}{os.environ['PATH']}")
    if error is None:
        server = x11.Xvfb()
        assert server.lost() is None
        server.stop()
    else:
        with pytest.raises(boot.Failure) as failed:
            x11.Xvfb()
        assert str(failed.value) == error
    assert int((tmp_path / "Xvfb.count").read_text()) == starts
