"""xclose, the tests' close button: what it refuses to read, and how it
fails on a window it cannot close. That it closes the program's window is
seen wherever a test ends the program through x11.request_close."""

import pytest

from harness import boot, runs, x11

# `argv` in a private mount namespace whose /dev is empty.
WITHOUT_DEV = ["unshare", "--mount", "--map-root-user", "/bin/sh", "-c", 'mount -t tmpfs tmpfs /dev && exec "$@"',
               "sh"]


def failed_with(ended, message):
    """Exit status 1 and one line on stderr, not Xlib's report of the X error."""
    return ended.exited_with(1) and boot.lines(ended.err) == [f"xclose: {message}"]


# Refused before any X server is asked: the child has no DISPLAY.
@pytest.mark.parametrize("args", [
    pytest.param([], id="no_argument"),
    pytest.param(["0x400001", "0x400002"], id="two_arguments"),
    pytest.param(["abc"], id="letters"),
    pytest.param(["-5"], id="negative"),
    pytest.param(["0"], id="zero"),
    pytest.param(["0x20000000"], id="past_29_bits"),
    pytest.param(["99999999999999999999"], id="past_64_bits"),
])
def test_xclose_usage_is_a_bad_usage(xclose, args):
    ended = runs.ProgramRun(xclose, args=args).wait(10)
    assert ended.exited_with(2), ended
    assert ended.out == ""
    assert "usage: xclose WINDOW_ID" in ended.err


# Usage asked for goes to standard output, and a failure to write it there is
# a failure like any other.
@pytest.mark.parametrize("stdout, status, err", [
    pytest.param("file", 0, "", id="to_a_file"),
    pytest.param("full", 1, "xclose: cannot write the usage: No space left on device\n", id="to_a_full_device"),
    pytest.param("closed", 1, "xclose: cannot write the usage: Bad file descriptor\n", id="closed"),
])
def test_xclose_help_says_whether_the_usage_was_written(xclose, stdout, status, err):
    ended = runs.ProgramRun(xclose, args=["--help"], stdout=stdout).wait(10)
    assert ended.exited_with(status), ended
    assert ended.err == err
    if status == 0:
        assert ended.out.startswith("usage: xclose WINDOW_ID\n"), ended.out


@pytest.fixture(name="root_window", scope="module")
def fixture_root_window():
    """(a private Xvfb's display, its root window's id as xdotool prints it)."""
    server = x11.Xvfb()
    root = x11.on_display(server.display, ["xdotool", "search", "--maxdepth", "0", ""])
    assert root.returncode == 0 and root.stdout.strip(), root.stderr
    yield server.display, boot.lines(root.stdout)[0]
    server.stop()


# The largest id there can be, one in decimal, and a window with no
# WM_DELETE_WINDOW among its protocols, in decimal as xdotool prints it, and
# with a leading zero, which is still decimal, not octal.
@pytest.mark.parametrize("window, message", [
    pytest.param("0x1FFFFFFF", "no such window", id="largest_id"),
    pytest.param("209715201", "no such window", id="decimal_id"),
    pytest.param("ROOT", "the window does not accept WM_DELETE_WINDOW", id="root"),
    pytest.param("0ROOT", "the window does not accept WM_DELETE_WINDOW", id="root_leading_zero"),
])
def test_xclose_fails_on_a_window_it_cannot_close(xclose, root_window, window, message):
    display, root = root_window
    ended = runs.ProgramRun(xclose, args=[window.replace("ROOT", root)], display=display).wait(20)
    assert failed_with(ended, message), ended


# A closed standard descriptor that cannot be held on /dev/null could become
# the X connection: xclose stops before anything else, as the program does.
def test_xclose_fails_when_a_closed_descriptor_cannot_be_held(xclose):
    if not runs.ProgramRun("true", wrapper=WITHOUT_DEV, stdout="closed").wait(10).exited_with(0):
        pytest.skip("no private mount namespace here (unshare --mount --map-root-user)")
    ended = runs.ProgramRun(xclose, args=["0x400001"], wrapper=WITHOUT_DEV, stdout="closed",
                            display=x11.NO_DISPLAY).wait(10)
    assert failed_with(ended, "cannot open /dev/null: No such file or directory"), ended


def test_xclose_fails_without_an_x_server(xclose):
    ended = runs.ProgramRun(xclose, args=["0x400001"], display=x11.NO_DISPLAY).wait(10)
    assert failed_with(ended, "cannot open the X display (is DISPLAY set?)"), ended
