"""The shim itself in fake mode, as far as the other tests lean on it: it
really stands in for SDL, it refuses settings it cannot read, it stops a
runaway program, and its log neither takes what the program writes nor
holds up or ends a run. No display."""

import re
import signal

import pytest

from harness import boot, runs, shimlog

# "binding file /x/random_triangles [0] to /x/libsdl_shim.so [0]: normal
# symbol `SDL_Init' [...]", from LD_DEBUG=bindings. Paths may hold spaces.
BINDING = re.compile(r"binding file (.+?) \[\d+\] to (.+?) \[\d+\]: normal symbol `([^']+)'")
# The calls the program must make, each of which the shim scripts.
MUST_CALL = ("SDL_Init", "SDL_GetCurrentVideoDriver", "SDL_CreateWindow", "SDL_CreateRenderer", "SDL_GetTicks",
             "SDL_PollEvent", "SDL_SetRenderDrawColor", "SDL_RenderClear", "SDL_RenderDrawLines", "SDL_RenderPresent",
             "SDL_GetWindowWMInfo")


def program_bindings(err_lines, program):
    """{symbol: library} for the symbols the program itself had bound."""
    bound = {}
    for line in err_lines:
        match = BINDING.search(line)
        if match and match.group(1) == program:
            bound[match.group(3)] = match.group(2)
    return bound


def past_the_shim(bound):
    """The program's SDL and printf symbols bound to anything but the shim.
    SDL_GetHint and SDL's string functions (SDL_strlen, ...) may stay SDL's:
    they need no SDL_Init and touch nothing the shim scripts."""
    return [f"{symbol} -> {library}" for symbol, library in sorted(bound.items())
            if (symbol.startswith("SDL_") or symbol in ("printf", "__printf_chk"))
            and symbol != "SDL_GetHint" and not symbol.startswith("SDL_str") and "libsdl_shim" not in library]


# Were any of the program's SDL calls to reach libSDL2, the fake clock,
# events and failures would silently not apply to it. A rate line (printf),
# the headless check (SDL_GetHint) and a quit event (SDL_GetWindowWMInfo)
# are in the run.
def test_shim_answers_every_sdl_call_of_the_program_but_hint_and_strings(fake, program):
    run = fake({"LD_DEBUG": "bindings", "SHIM_EVENTS": "1:quit", "SHIM_CLOSE_AFTER": "999", "SHIM_LOG_FRAMES": "0",
                "SHIM_VIDEO_DRIVER": "dummy", "SDL_VIDEODRIVER": "dummy"})
    assert run.result.exited_with(0), str(run.result)
    bound = program_bindings(run.err_lines, program)
    assert past_the_shim(bound) == []
    assert [symbol for symbol in MUST_CALL if symbol not in bound] == []
    assert "printf" in bound or "__printf_chk" in bound, "the rate line's printf"
    # No window system behind the fake window, so the quit is not a lost display.
    assert run.lines_named("GetWindowWMInfo") == ["GetWindowWMInfo -> 0"]


FORWARD = {"SHIM_MODE": "forward"}


# A typo in a test's settings must stop the run, never be taken as "unset"
# or as some other number.
@pytest.mark.parametrize("settings, message", [
    pytest.param({"SHIM_MODE": "real"}, "SHIM_MODE", id="mode"),
    pytest.param({"SHIM_EVENTS": "1:explode"}, "explode", id="event_name"),
    pytest.param({"SHIM_EVENTS": "x:close"}, "not a number", id="event_count"),
    pytest.param({"SHIM_EVENTS": "-1:close"}, "not a number", id="event_count_negative"),
    pytest.param({"SHIM_EVENTS": "close"}, "N:event", id="event_group"),
    pytest.param({"SHIM_EVENTS": "1:keydown:f13"}, "keydown:f13", id="key"),
    pytest.param({"SHIM_TICKS": "0,3000ms"}, "3000ms", id="ticks"),
    pytest.param({"SHIM_TICKS": "-1,0"}, "not a number", id="ticks_negative"),
    pytest.param({"SHIM_TICKS": "0,4294967296"}, "out of range", id="ticks_past_32_bits"),
    pytest.param({"SHIM_TICK_STEP": "-1"}, "not a number", id="tick_step_negative"),
    pytest.param({"SHIM_TICK_STEP": "4294967297"}, "out of range", id="tick_step_past_32_bits"),
    pytest.param({"SHIM_CLOSE_AFTER": "soon"}, "not a number", id="close_after"),
    pytest.param({"SHIM_CLOSE_AFTER": "-5"}, "not a number", id="close_after_negative"),
    pytest.param({"SHIM_CLOSE_AFTER": " 5"}, "not a number", id="leading_blank"),
    pytest.param({"SHIM_CLOSE_AFTER": "5 "}, "not a number", id="trailing_blank"),
    pytest.param({"SHIM_CLOSE_AFTER": "+5"}, "not a number", id="plus_sign"),
    pytest.param({"SHIM_CLOSE_AFTER": "0x10"}, "not a number", id="hexadecimal"),
    pytest.param({"SHIM_CLOSE_AFTER": "9223372036854775808"}, "out of range", id="count_past_63_bits"),
    pytest.param({"SHIM_CLOSE_AFTER": "18446744073709551617"}, "out of range", id="count_past_64_bits"),
    pytest.param({"SHIM_MAX_FRAMES": "-1"}, "not a number", id="max_frames_negative"),
    pytest.param({"SHIM_LOG_FRAMES": "all"}, "SHIM_LOG_FRAMES", id="log_frames"),
    pytest.param({"SHIM_FAIL": "disk"}, "disk", id="failure"),
    # 9223372036855 ms in nanoseconds would not fit 64 bits.
    pytest.param({**FORWARD, "SHIM_CLOSE_AFTER_MS": "9223372036855"}, "out of range",
                 id="close_after_ms_past_64_bit_ns"),
    pytest.param({**FORWARD, "SHIM_CLOSE_AFTER_MS": "-400"}, "not a number", id="close_after_ms_negative"),
    pytest.param({**FORWARD, "SHIM_SHOT_FRAME": "0"}, "out of range", id="shot_frame_zero"),
    pytest.param({**FORWARD, "SHIM_TIME_CALLS": "2"}, "out of range", id="time_calls_two"),
    pytest.param({**FORWARD, "SHIM_TIME_CALLS": "yes"}, "not a number", id="time_calls_yes"),
    pytest.param({"SHIM_SHOT": "/tmp/frame.ppm"}, "only in forward", id="forward_setting_in_fake_mode"),
    pytest.param({"SHIM_TIME_CALLS": "1"}, "only in forward", id="call_timing_in_fake_mode"),
    pytest.param({**FORWARD, "SHIM_TICKS": "0,3000"}, "only in fake", id="fake_setting_in_forward_mode"),
])
def test_shim_setting_unreadable_value_is_a_usage_error(fake, settings, message):
    run = fake({"SHIM_CLOSE_AFTER": "1", **settings})
    assert run.result.exited_with(shimlog.SHIM_BAD_SETTING), str(run.result)
    assert run.result.err.startswith("shim: "), run.result.err
    assert message in run.result.err
    assert run.result.out == ""


def test_shim_frame_limit_stops_a_program_that_never_ends(fake):
    run = fake({"SHIM_MAX_FRAMES": "5", "SHIM_LOG_FRAMES": "0"})
    assert run.result.exited_with(shimlog.SHIM_FRAME_LIMIT), str(run.result)
    assert [call.text for call in run.calls[-2:]] == ["RenderPresent 5", "shim: frame limit"]


# Past its script the clock goes on from the last reading, never back into
# the script.
def test_shim_clock_steps_on_from_the_end_of_its_script(fake):
    run = fake({"SHIM_TICKS": "0,3000", "SHIM_TICK_STEP": "1000", "SHIM_CLOSE_AFTER": "2999", "SHIM_LOG_FRAMES": "0"})
    assert run.result.exited_with(0), str(run.result)
    assert run.lines_named("GetTicks") == [f"GetTicks -> {ms}" for ms in (0, 3000, 4000, 5000, 6000, 7000, 8000)]
    assert run.out_lines == ["FPS 333.333344", "FPS 1000.000000", "FPS 1000.000000"]


# A program started without a standard output or error must not find what
# it writes there in the log, which the shim would open on the first free
# descriptor.
@pytest.mark.parametrize("stdout, stderr_closed, settings, status, foreign", [
    # The rate line, flushed at exit (and failing there, as on the closed
    # descriptor), and its printf line in the log.
    pytest.param("closed", False, {"SHIM_CLOSE_AFTER": "999", "SHIM_LOG_FRAMES": "0"}, 1, "FPS", id="stdout"),
    # The program's complaint about the renderer.
    pytest.param("file", True, {"SHIM_FAIL": "renderer"}, 1, "random_triangles:", id="stderr"),
])
def test_closed_descriptor_log_keeps_to_the_calls(fake, stdout, stderr_closed, settings, status, foreign):
    run = fake(settings, stdout=stdout, stderr_closed=stderr_closed)
    assert run.result.exited_with(status), str(run.result)
    assert run.calls and run.calls[0].text == "Init 0xffff -> 0", run.calls[:1]
    assert [call.text for call in run.calls if foreign in call.text and call.name != "printf"] == []


# A log nobody reads fails as a log that cannot be opened, at once; a reader
# that goes away costs the shim its log, not the program its run; and the
# program's own SIGPIPE on a standard output nobody reads stays its own.
# Each with the rate lines its standard output gets (None: nobody reads it).
@pytest.mark.parametrize("reader, stdout, status, err, rate_lines", [
    pytest.param(False, "file", 1, "shim: SHIM_LOG: cannot open", 0, id="without_reader"),
    pytest.param(True, "file", 0, "", 2, id="reader_gone"),
    pytest.param(True, "dead_pipe", -signal.SIGPIPE, "", None, id="reader_gone_and_stdout_unread"),
])
def test_log_fifo_never_blocks_nor_ends_the_run(program, shim, tmp_path, reader, stdout, status, err, rate_lines):
    fifo = shimlog.Fifo(str(tmp_path / "log.fifo"), reader)
    try:
        # Three frames of draw calls: far more than a pipe holds, so the shim
        # writes on after the reader has gone.
        run = runs.ProgramRun(program, shim=shim, mode="fake", stdout=stdout, settings={
            "SHIM_LOG": fifo.path, "SHIM_LOG_FRAMES": "3", "SHIM_CLOSE_AFTER": "1999"})
        if reader:
            assert fifo.read_line_and_leave(20) == "Init 0xffff -> 0\n"
    finally:
        fifo.close()
    ended = run.wait(60)
    assert ended.exited_with(status), str(ended)
    assert err in ended.err
    if rate_lines is not None:
        assert len(boot.lines(ended.out)) == rate_lines, ended.out
