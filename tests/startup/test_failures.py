"""Refusals from SDL and an unusable video driver, injected through the shim
in fake mode (no display)."""

import pytest

NO_DISPLAY = "no display available"
WINDOW_MADE = 'CreateWindow "demo window" 100 100 512 512 0x0 -> ok'

# settings, exit status, the pieces each line of stderr must hold (one list a
# line), calls the log must show in this order (not necessarily adjacent),
# and a call that must not happen.
CASES = [
    pytest.param({"SHIM_FAIL": "renderer"}, 1, [["SDL_CreateRenderer", "shim: SDL_CreateRenderer refused"]],
                 [WINDOW_MADE, "CreateRenderer -1 0x0 -> NULL"], "GetTicks", id="renderer_refused"),
    pytest.param({"SHIM_FAIL": "window"}, 1, [["SDL_CreateWindow", "shim: SDL_CreateWindow refused"]],
                 ['CreateWindow "demo window" 100 100 512 512 0x0 -> NULL'], "CreateRenderer", id="window_refused"),
    pytest.param({"SHIM_FAIL": "init"}, 1,
                 [["SDL_Init", "shim: SDL_Init refused"], ["SDL_Init", "shim: SDL_Init refused"]],
                 ["Init 0xffff -> -1", "Init 0x4021 -> -1"], "CreateWindow", id="every_init_refused"),
    pytest.param({"SHIM_FAIL": "init_all"}, 0, [["SDL_Init", "shim: SDL_Init refused"]],
                 ["Init 0xffff -> -1", "Init 0x4021 -> 0", WINDOW_MADE, "RenderPresent 3"], "printf",
                 id="init_of_everything_refused"),
    pytest.param({"SHIM_VIDEO_DRIVER": "offscreen"}, 1, [[NO_DISPLAY, "offscreen"]], ["Init 0xffff -> 0"],
                 "CreateWindow", id="offscreen_by_accident"),
    pytest.param({"SHIM_VIDEO_DRIVER": "dummy"}, 1, [[NO_DISPLAY, "dummy"]], ["Init 0xffff -> 0"], "CreateWindow",
                 id="dummy_by_accident"),
    pytest.param({"SHIM_VIDEO_DRIVER": "dummy", "SDL_VIDEODRIVER": "x11"}, 1, [[NO_DISPLAY, "dummy"]],
                 ["Init 0xffff -> 0"], "CreateWindow", id="dummy_when_x11_was_asked_for"),
    pytest.param({"SHIM_VIDEO_DRIVER": "offscreen", "SDL_VIDEODRIVER": "offscreen"}, 0, [],
                 [WINDOW_MADE, "RenderPresent 3"], "GetError", id="offscreen_asked_for"),
    pytest.param({"SHIM_VIDEO_DRIVER": "dummy", "SDL_VIDEODRIVER": "dummy"}, 0, [],
                 [WINDOW_MADE, "RenderPresent 3"], "GetError", id="dummy_asked_for"),
    # SDL matches the names without regard to case.
    pytest.param({"SHIM_VIDEO_DRIVER": "offscreen", "SDL_VIDEODRIVER": "OFFSCREEN"}, 0, [],
                 [WINDOW_MADE, "RenderPresent 3"], "GetError", id="offscreen_asked_for_in_capitals"),
    pytest.param({"SHIM_VIDEO_DRIVER": "dummy", "SDL_VIDEODRIVER": "x11,Dummy"}, 0, [],
                 [WINDOW_MADE, "RenderPresent 3"], "GetError", id="dummy_asked_for_after_x11"),
    # A whole entry must match, not a part of one.
    pytest.param({"SHIM_VIDEO_DRIVER": "offscreen", "SDL_VIDEODRIVER": "x11,xoffscreen"}, 1,
                 [[NO_DISPLAY, "offscreen"]], ["Init 0xffff -> 0"], "CreateWindow",
                 id="offscreen_only_inside_another_name"),
]


def missing_in_order(calls, in_order, never):
    """What the log lacks of `in_order` (or shows of `never`), or None."""
    wanted = iter(in_order)
    next_one = next(wanted, None)
    for call in calls:
        if call.name == never:
            return f"unexpected {call.text}"
        if next_one is not None and call.text == next_one:
            next_one = next(wanted, None)
    return None if next_one is None else f"missing from the log (in order): {next_one}"


@pytest.mark.parametrize("settings, status, err_pieces, calls, never", CASES)
def test_failure_reports_on_stderr_only(fake, settings, status, err_pieces, calls, never):
    run = fake({**settings, "SHIM_CLOSE_AFTER": "2"})  # ends the runs that get through
    assert run.result.exited_with(status), run.result
    assert run.result.out == ""
    assert len(run.err_lines) == len(err_pieces), run.result.err
    for line, pieces in zip(run.err_lines, err_pieces):
        assert all(piece in line for piece in pieces), (line, pieces)
    missing = missing_in_order(run.calls, calls, never)
    assert missing is None, missing
    assert run.presents() == (3 if status == 0 else 0)
