"""The program as the one client of a headless Wayland compositor (cage, on
wlroots' headless backend; as the user nobody when root). When the
compositor goes, no window is left to close: the program must end at once,
say why, and keep its rate lines. While it lives, Ctrl+C and SIGTERM (the
same quit event from SDL) must still leave it running."""

import signal
import subprocess
import time

import pytest

import harness

LOST = "random_triangles: lost the connection to the display: "


@pytest.fixture(name="wayland")
def fixture_wayland(program, shim):
    """wayland(settings): the program started under a compositor of its own,
    a harness.CompositorClient, ended with the test."""
    why = harness.compositor_unavailable()
    if why:
        pytest.skip(why)
    started = []

    def start(settings=None):
        # A thousand frames in seconds (no GPU here).
        started.append(harness.CompositorClient(program, shim, {"SDL_RENDER_DRIVER": "software", **(settings or {})}))
        return started[-1]
    yield start
    for run in reversed(started):
        run.stop()


def log_said(run):
    """What the log held at the last look: presents and quit events drained."""
    return f"{run.log.presents} presents, {run.log.drained(harness.QUIT_EVENT)} quit events drained"


def wait_log(run, condition, timeout):
    """Whether condition(log) comes true while the program runs."""
    return run.log.wait_until(condition, run.running, timeout)


def test_wayland_compositor_signals_leave_it_running_its_loss_ends_it(wayland, capsys):
    run = wayland()
    limit = harness.allowed(60)
    assert wait_log(run, lambda log: log.rate_lines, limit), \
        f"no rate line within {limit}; presents: {run.log.presents}\n--- stderr ---\n{run.err()}"

    # Each signal becomes one quit event; the program takes it and draws on.
    for quits, signum in enumerate((signal.SIGTERM, signal.SIGINT), 1):
        run.signal(signum)
        assert wait_log(run, lambda log: log.drained(harness.QUIT_EVENT) >= quits, 10), \
            f"{signum.name} ended it, or no quit event came: {log_said(run)}"
        presents = run.log.presents
        assert wait_log(run, lambda log: log.presents >= presents + 20, 20), \
            f"stopped drawing after {signum.name}: {presents} presents before it, {log_said(run)}"

    err_before = run.err()
    killed = time.monotonic()
    run.lose_display()
    limit = harness.allowed(5)
    status = run.status(limit)
    assert status is not None, f"still running {limit} after the compositor went"
    with capsys.disabled():
        print(f"\nended {(time.monotonic() - killed) * 1000:.0f} ms after the compositor was killed")
    assert status == 1

    # Libraries may have printed at start-up; after the loss, only the program's line.
    err = run.err()
    assert err.startswith(err_before)
    after = harness.lines(err[len(err_before):])
    assert len(after) == 1, err
    assert after[0].startswith(LOST), after[0]

    # Every line it printed reached the file: the buffer was flushed.
    rates = harness.lines(run.out())
    assert len(rates) == len(run.log.update().rate_lines), run.out()
    assert [line for line in rates if not line.startswith("FPS ")] == []


# The program's environment is scripts/compositor.env's and the run's own
# settings: nothing else of the caller's (root's, in CI) reaches the other
# user.
def test_wayland_compositor_its_environment_is_the_listed_one_only(wayland, monkeypatch):
    monkeypatch.setenv("RT_CALLERS_OWN", "not for the compositor's side")
    run = wayland()
    monkeypatch.delenv("RT_CALLERS_OWN")
    env = harness.environ_of(run.pid)
    listed, set_as_written = harness.compositor_env()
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
    limit = harness.allowed(90)
    status = run.status(limit)
    assert status is not None, f"not ended by the close request within {limit}; presents: {run.log.update().presents}"
    assert status == 0, run.err()
    assert "random_triangles:" not in run.err()
    assert run.out().startswith("FPS "), run.out()
    try:
        cage = run.cage.wait(harness.allowed(10))
    except subprocess.TimeoutExpired:
        cage = None
    assert cage == 0, "cage did not end with its one client"
