"""Start-up, the order of work in each pass, and arguments that change
nothing, seen through the shim in fake mode."""

import pytest

from harness import runs
from common import DRAW_CALLS  # tests/, where tests/conftest.py is


def test_startup_init_window_renderer_then_one_clock_reading(fake):
    run = fake({"SHIM_CLOSE_AFTER": "0", "SHIM_TICKS": "42"})
    assert run.result.exited_with(0), run.result
    assert [call.text for call in run.startup] == [
        "Init 0xffff -> 0",
        "GetCurrentVideoDriver -> x11",
        'CreateWindow "demo window" 100 100 512 512 0x0 -> ok',
        "CreateRenderer -1 0x0 -> ok",
        "GetTicks -> 42",
    ]
    assert run.result.err == ""


def pass_problem(one_pass, number, draws_logged):
    """What is out of order in one pass, or None: on report passes the clock,
    the line, the clock again; then the drain until PollEvent gives 0; then
    the frame (when draws are logged) and its present."""
    i = 0

    def problem(what):
        text = one_pass[i].text if i < len(one_pass) else "end"
        return f"pass {number}, call {i} ({text}): {what}"
    if number % 1000 == 0:
        for name in ("GetTicks", "printf", "GetTicks"):
            if i >= len(one_pass) or one_pass[i].name != name:
                return problem(f"expected {name}")
            i += 1
    while i < len(one_pass) and one_pass[i].text != "PollEvent -> 0":
        if one_pass[i].name != "PollEvent":
            return problem("expected PollEvent until it gives 0")
        i += 1
    if i == len(one_pass):
        return problem("the drain never reached 0")
    i += 1
    frame_start = i
    while i < len(one_pass) and one_pass[i].name != "RenderPresent":
        if one_pass[i].name not in DRAW_CALLS:
            return problem("expected a draw call")
        i += 1
    if i - frame_start != (2002 if draws_logged else 0):
        return problem(f"frame of {i - frame_start} draw calls")
    if i + 1 != len(one_pass) or one_pass[i].text != f"RenderPresent {number}":
        return problem(f"expected RenderPresent {number} to end the pass")
    return None


def test_passes_clock_only_on_report_passes_then_drain_then_frame(fake):
    run = fake({"SHIM_CLOSE_AFTER": "2500", "SHIM_LOG_FRAMES": "3"})
    assert run.result.exited_with(0), run.result
    assert len(run.passes) == 2501
    for number, one_pass in enumerate(run.passes, 1):
        problem = pass_problem(one_pass, number, number <= 3)
        assert problem is None, problem
    assert len(run.lines_named("GetTicks")) == 1 + 2 * 2


def garbage():
    """300 arguments of every kind."""
    args = []
    for i in range(300):
        if i % 3 == 0:
            args.append(f"--frames={i}")
        elif i % 3 == 1:
            args.append("-" + "abcdefghijklmnopqrstuvwxyz"[i % 26])
        else:
            args.append("x" * (i % 40))
    return args


# A run long enough for a rate line, so stdout is compared too.
ARGUMENTS_SETTINGS = {"SHIM_CLOSE_AFTER": "1000", "SHIM_LOG_FRAMES": "2", "SHIM_TICKS": "0,250"}


@pytest.fixture(name="plain_run", scope="module")
def fixture_plain_run(program, shim):
    return runs.run_faked(program, shim, ARGUMENTS_SETTINGS)


@pytest.mark.parametrize("args", [
    pytest.param(["--help"], id="help"),
    pytest.param(["-x", "5"], id="short_option"),
    pytest.param(["--version", ""], id="version_and_empty"),
    pytest.param(garbage(), id="long_garbage"),
])
def test_ignored_arguments_run_as_without(fake, plain_run, args):
    assert plain_run.result.exited_with(0), plain_run.result
    assert plain_run.out_lines == ["FPS 4000.000000"]
    run = fake(ARGUMENTS_SETTINGS, args)
    assert run.result.exited_with(0), run.result
    assert run.result.out == plain_run.result.out
    assert run.result.err == plain_run.result.err
    # The first call where the two logs part, if they do.
    parted = next((i for i, (got, want) in enumerate(zip(run.calls, plain_run.calls)) if got.text != want.text),
                  None)
    assert parted is None, f"call {parted} is {run.calls[parted].text}, not {plain_run.calls[parted].text}"
    assert len(run.calls) == len(plain_run.calls)
