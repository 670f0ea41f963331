"""Start-up on a machine without the display or drivers it expects: the real
program, bare or under the shim in forward mode."""

import time

import pytest

from harness import processes, runs, sdl, x11

NO_DISPLAY = ["no display available", '"offscreen"', "refused the connection or could not be reached"]
# SDL 3 tries every driver it has and fails; the advice comes after its reason.
NO_DISPLAY_SDL3 = ["SDL_Init(video) failed: No available video device; no display available: ",
                   "refused the connection or could not be reached"]
# Room for the standard three and one more, which a descriptor the test was
# handed (ctest's log) must not take.
FEW_DESCRIPTORS = ["/bin/sh", "-c", 'exec 3>&- && ulimit -n 4 && exec "$@"', "sh"]


# Without an X server it can use, SDL 2 falls back to a driver nobody sees,
# and says nothing of why; SDL 3 never does so by itself, and its SDL_Init
# fails. A driver that does not exist stops SDL_Init itself. Either way:
# exit 1 at once, the reason on stderr, nothing on stdout. The server is
# none, one that wants a cookie the program lacks, or a good one while the
# program may open only four descriptors.
@pytest.mark.parametrize("settings, server, message, sdl3_message", [
    pytest.param({}, None, NO_DISPLAY, NO_DISPLAY_SDL3, id="NoDisplay"),
    pytest.param({}, "refusing", NO_DISPLAY, NO_DISPLAY_SDL3, id="DisplayRefusesTheConnection"),
    pytest.param({}, "few_descriptors", NO_DISPLAY, NO_DISPLAY_SDL3, id="DisplayOutOfReach"),
    # SDL's own reason names the driver it could not find.
    pytest.param({"SDL_VIDEODRIVER": "nosuch"}, None, ["SDL_Init(video) failed: nosuch"], None,
                 id="NoSuchVideoDriver"),
])
def test_x11_refusal_exits_at_once_with_the_reason(program, xvfb, tmp_path, settings, server, message, sdl3_message):
    if sdl.on_sdl3() and sdl3_message:
        message = sdl3_message
    display = None
    if server is not None:
        display = xvfb().display
    if server == "refusing":
        # Every private server wants its cookie: the program is given none.
        settings = {**settings, "XAUTHORITY": str(tmp_path / "no-cookies")}
    start = time.monotonic()
    run = runs.ProgramRun(program, settings=settings, display=display,
                          wrapper=FEW_DESCRIPTORS if server == "few_descriptors" else ())
    ended = run.wait(15)
    assert ended.exited_with(1), ended
    took, limit = time.monotonic() - start, processes.allowed(5)
    assert took < limit, f"took {took:.1f} s to fail, more than {limit}"
    for piece in message:
        assert piece in ended.err, f"{sdl.describe_sdl()}\n{ended.err}"
    assert ended.out == ""


# Asking for the offscreen driver is a choice, not an accident: it runs, and
# a close request still ends it (the shim delivers one; nobody can see an
# offscreen window to press its close button). SDL 2 takes the name in any
# case, and from any place in a list of drivers to try. SDL 3 starts it only
# when SDL_VIDEODRIVER is exactly "offscreen", and SDL_Init fails on anything
# else. With no display, x11 cannot start and SDL goes on down the list.
@pytest.mark.parametrize("drivers, runs_on_sdl3", [
    pytest.param("offscreen", True, id="LowerCase"),
    pytest.param("OFFSCREEN", False, id="Capitals"),
    pytest.param("x11,Offscreen", False, id="AfterX11"),
])
def test_x11_offscreen_runs_when_asked_for(program, shim, drivers, runs_on_sdl3):
    run = runs.ProgramRun(program, shim=shim, mode="forward", settings={
        "SDL_VIDEODRIVER": drivers, "SDL_RENDER_DRIVER": "software", "SHIM_CLOSE_AFTER": "20"})
    ended = run.wait(60)
    if sdl.on_sdl3() and not runs_on_sdl3:
        assert ended.exited_with(1), ended
        assert f"SDL_Init(video) failed: {drivers} not available" in ended.err
        assert run.log().presents == 0
        return
    assert ended.exited_with(0), ended
    assert run.log().presents == 21


# Audio is never used: when it cannot start, one warning and on with video.
def test_x11_audio_unusable_driver_only_warns(program, xclose, xvfb):
    display = xvfb().display
    run = runs.ProgramRun(program, display=display,
                          settings={"SDL_AUDIODRIVER": "nosuch", "SDL_RENDER_DRIVER": "software"})
    x11.drawn_window(run.proc, display, timeout=30)
    x11.request_close(run.proc, display, xclose, timeout=5, resend=5)  # one request must do
    ended = run.wait(5)
    assert ended.exited_with(0), ended
    assert runs.foreign_lines(ended.err) == [], sdl.describe_sdl()
    own = runs.own_lines(ended.err)
    assert len(own) == 1, ended.err
    assert "SDL_Init" in own[0] and "nosuch" in own[0]


# SDL_Init(everything) starts audio, whose client makes a runtime folder
# (in /tmp without XDG_RUNTIME_DIR) and a link to it in the home; Mesa keeps
# a shader cache. Both go in the run's folder, which goes with the run.
def test_x11_libraries_leave_nothing_in_the_home_or_temporary_folder(program, shim, xvfb, tmp_path, monkeypatch):
    home, temporary = tmp_path / "home", tmp_path / "tmp"
    home.mkdir()
    temporary.mkdir()
    display = xvfb().display
    monkeypatch.setenv("HOME", str(home))
    monkeypatch.setenv("XDG_CACHE_HOME", str(home / ".cache"))
    monkeypatch.setenv("TMPDIR", str(temporary))
    monkeypatch.delenv("XDG_RUNTIME_DIR", raising=False)
    monkeypatch.delenv("XDG_CONFIG_HOME", raising=False)
    run = runs.ProgramRun(program, shim=shim, mode="forward", display=display, settings={"SHIM_CLOSE_AFTER": "5"})
    ended = run.wait(60)
    assert ended.exited_with(0), ended
    left = sorted(str(path.relative_to(tmp_path)) for path in (*home.rglob("*"), *temporary.rglob("*")))
    assert left == [], f"expected nothing in {home} or {temporary}"
