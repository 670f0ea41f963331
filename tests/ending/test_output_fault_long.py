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


@pytest.mark.parametrize("stdout", [
    pytest.param("full", id="FullDevice"),
    pytest.param("dead_pipe", id="DeadPipe"),
])
def test_output_fault_mid_run_full_device_runs_on_and_dead_pipe_ends_by_sigpipe(program, shim, stdout):
    run = runs.ProgramRun(program, shim=shim, mode="fake", stdout=stdout, settings={
        "SHIM_LOG_FRAMES": "0", "SHIM_CLOSE_AFTER": str(CLOSE_AFTER), "SHIM_MAX_FRAMES": str(CLOSE_AFTER + 10000)})
    ended = run.wait(150)
    presents = shimlog.LiveLog(run.log_path).update().presents
    print(f"{stdout}: status {ended.status} after {presents} presents")
    assert not ended.timed_out, ended
    if stdout == "full":
        # Drawing goes on to the close request; the failed write, met
        # mid-run, is still reported at the end.
        assert ended.exited_with(1), ended
        assert boot.lines(ended.err) == ["random_triangles: cannot write the rate lines: No space left on device"]
        # The pass that takes the close request still presents.
        assert presents == CLOSE_AFTER + 1
    else:
        # The first write of the full buffer, at the top of pass 216,000.
        assert ended.exited_with(-signal.SIGPIPE), ended
        assert 200000 <= presents <= CLOSE_AFTER
