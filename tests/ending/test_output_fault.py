"""Rate lines that cannot be written must neither hang the program nor pass
for success. They are block-buffered (stdout is not a terminal), so a short
run writes them only at exit, after the close request: a full device fails
that write, and the program says so and exits 1; a pipe without a reader
raises SIGPIPE, which ends it there, the ordinary Unix outcome."""

import signal

import pytest

from harness import runs, sdl, shimlog, x11


@pytest.mark.parametrize("stdout, status, reason", [
    pytest.param("full", 1, "No space left on device", id="FullDevice"),
    pytest.param("dead_pipe", -signal.SIGPIPE, None, id="DeadPipe"),
])
def test_output_fault_program_runs_on_and_ends_promptly_on_close(program, shim, xclose, xvfb, stdout, status,
                                                                 reason):
    display = xvfb().display
    run = runs.ProgramRun(program, shim=shim, mode="forward", display=display, stdout=stdout,
                          settings={"SDL_RENDER_DRIVER": "software"})
    log = shimlog.LiveLog(run.log_path)
    x11.drawn_window(run.proc, display, timeout=30)

    # A rate line is in the buffer, so leaving has something to write.
    assert log.wait_until(lambda log: log.rate_lines, run.proc, 30), f"presents: {log.presents}"
    presents = log.presents
    assert log.wait_until(lambda log: log.presents >= presents + 20, run.proc, 20), \
        "stopped drawing after its output failed"
    x11.request_close(run.proc, display, xclose, timeout=5, resend=5)
    ended = run.wait(5)
    print(f"{stdout}: status {ended.status} after {log.update().presents} presents and {len(log.rate_lines)} "
          "rate lines")
    assert ended.exited_with(status), ended
    if reason is not None:
        assert runs.own_lines(ended.err) == [f"random_triangles: cannot write the rate lines: {reason}"]
        assert runs.foreign_lines(ended.err) == [], sdl.describe_sdl()


# Closed, stdout is the lowest free descriptor when SDL connects to the X
# server. Written line by line, the first rate line would then go into the X
# protocol stream, and the program would wait for a reply for ever. It must
# instead draw on to the close request the shim sends after 1100 presents
# (the rate line comes at 999), then report the lost line. No shim log: the
# shim would then hold the descriptor itself, and the program's own care
# would go untested.
def test_closed_output_is_not_taken_by_the_display_connection(program, shim, xvfb):
    display = xvfb().display
    run = runs.ProgramRun(program, shim=shim, mode="forward", display=display, stdout="closed",
                          wrapper=["stdbuf", "-oL"],
                          settings={"SDL_RENDER_DRIVER": "software", "SHIM_LOG": None, "SHIM_CLOSE_AFTER": "1100"})
    ended = run.wait(60)
    assert not ended.timed_out, f"hung: {ended}"
    assert ended.exited_with(1), ended
    assert runs.own_lines(ended.err) == ["random_triangles: cannot write the rate lines: Bad file descriptor"]
    assert runs.foreign_lines(ended.err) == [], sdl.describe_sdl()
