"""The same faults met in the middle of a run: once about 4 KiB of rate lines
(the stdio buffer) have piled up, they are written while the program is
drawing. That takes some 216,000 frames, so the shim stands in for SDL here
(no display, no drawing) to get there without drawing them. With a clock
that moves 1 ms per reading every line is the longest there is,
"FPS 1000000.000000": 215 fit in the buffer."""

import signal

import pytest

from harness import boot, runs, shimlog

CLOSE_AFTER = 240000  # past the first full buffer


# Each output, with the status it ends with, what it says, and the range
# its presents fall in.
@pytest.mark.parametrize("stdout, status, says, presents", [
    # Drawing goes on to the close request, and the pass that takes it
    # still presents; the failed write, met mid-run, is still reported at
    # the end.
    pytest.param("full", 1, ["random_triangles: cannot write the rate lines: No space left on device"],
                 (CLOSE_AFTER + 1, CLOSE_AFTER + 1), id="full_device"),
    # The first write of the full buffer, at the top of pass 216,000.
    pytest.param("dead_pipe", -signal.SIGPIPE, None, (200000, CLOSE_AFTER), id="dead_pipe"),
])
def test_output_fault_mid_run_full_device_runs_on_and_dead_pipe_ends_by_sigpipe(
        program, shim, stdout, status, says, presents):
    run = runs.ProgramRun(program, shim=shim, mode="fake", stdout=stdout, settings={
        "SHIM_LOG_FRAMES": "0", "SHIM_CLOSE_AFTER": str(CLOSE_AFTER), "SHIM_MAX_FRAMES": str(CLOSE_AFTER + 10000)})
    ended = run.wait(150)
    presented = shimlog.LiveLog(run.log_path).update().presents
    print(f"{stdout}: status {ended.status} after {presented} presents")
    assert not ended.timed_out, ended
    assert ended.exited_with(status), ended
    if says is not None:
        assert boot.lines(ended.err) == says
    assert presents[0] <= presented <= presents[1]
