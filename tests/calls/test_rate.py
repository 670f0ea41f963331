"""The rate line: its value, single precision, the 32-bit clock, and when it
comes."""

import pytest


@pytest.mark.parametrize("ticks, line", [
    # The start-up reading, then the report's first reading. In double
    # precision the first would be 333.333333.
    pytest.param("0,3000", "FPS 333.333344", id="three_seconds_single_precision"),
    pytest.param("4294966296,2000", "FPS 333.333344", id="across_the_clock_wrap"),
    pytest.param("7,7", "FPS inf", id="no_time_at_all"),
    pytest.param("0,1", "FPS 1000000.000000", id="one_millisecond"),
    pytest.param("100,107", "FPS 142857.140625", id="seven_milliseconds"),
    pytest.param("5000,65000", "FPS 16.666668", id="one_minute"),
    pytest.param("0,4294967295", "FPS 0.000233", id="longest_interval"),
])
def test_rate_line_shows_thousand_frames_over_the_elapsed_time(fake, ticks, line):
    # Closed in the pass that reports, so there is exactly one line.
    run = fake({"SHIM_TICKS": ticks, "SHIM_CLOSE_AFTER": "999", "SHIM_LOG_FRAMES": "0"})
    assert run.result.exited_with(0), run.result
    assert run.result.out == line + "\n"
    assert run.lines_named("printf") == [f"printf {line}"]


def around_printf(calls):
    """Each printf with the two calls before and after it."""
    return [[call.text for call in calls[i - 2:i + 3]]
            for i in range(2, len(calls) - 2) if calls[i].name == "printf"]


# Every 1000 passes, starting with the 1000th (after 999 presents, before its
# drain); the reading after the print is the next reference.
def test_rate_timing_every_thousand_passes_measured_from_the_reading_after_the_print(fake):
    # Measured from the reading before the print, lines 2 and 3 would say
    # 499.750122 (2001 ms) and 999.001038 (1001 ms).
    run = fake({"SHIM_TICKS": "0,3000,3001,5001,5002,6002", "SHIM_CLOSE_AFTER": "2999", "SHIM_LOG_FRAMES": "0"})
    assert run.result.exited_with(0), run.result
    assert run.result.out == "FPS 333.333344\nFPS 500.000000\nFPS 1000.000000\n"
    assert around_printf(run.calls) == [
        ["RenderPresent 999", "GetTicks -> 3000", "printf FPS 333.333344", "GetTicks -> 3001", "PollEvent -> 0"],
        ["RenderPresent 1999", "GetTicks -> 5001", "printf FPS 500.000000", "GetTicks -> 5002", "PollEvent -> 0"],
        ["RenderPresent 2999", "GetTicks -> 6002", "printf FPS 1000.000000", "GetTicks -> 6003",
         "PollEvent -> 1 0x200 14"],
    ]


@pytest.mark.parametrize("close_after, count", [
    pytest.param(close_after, count, id=f"close_after_{close_after}")
    for close_after, count in ((998, 0), (999, 1), (1500, 1), (1998, 1), (1999, 2))])
def test_rate_lines_until_close_no_line_for_the_unfinished_stretch(fake, close_after, count):
    run = fake({"SHIM_CLOSE_AFTER": str(close_after), "SHIM_LOG_FRAMES": "0"})
    assert run.result.exited_with(0), run.result
    # Clock steps of 1 ms: every stretch measures 1 ms.
    assert run.out_lines == ["FPS 1000000.000000"] * count
