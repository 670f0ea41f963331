"""The close request ends the program at once, and every rate line it owes
comes out, whatever buffering its standard output gets."""

import re
import time

from harness import boot, runs, shimlog, x11

# Fast frames: SDL's software renderer instead of OpenGL on llvmpipe.
SOFTWARE = {"SDL_RENDER_DRIVER": "software", "SDL_RENDER_LINE_METHOD": "2"}
# printf's %f of a finite rate.
PRINTED_RATE = re.compile(r"FPS [0-9]+\.[0-9]{6}")


def not_rate_lines(out):
    return [line for line in boot.lines(out) if not PRINTED_RATE.fullmatch(line)]


def test_x11_close_close_button_ends_it_promptly(program, xclose, xvfb):
    display = xvfb().display
    run = runs.ProgramRun(program, display=display, settings=SOFTWARE)
    x11.drawn_window(run.proc, display, timeout=30)
    time.sleep(0.5)  # well into the frame loop

    x11.request_close(run.proc, display, xclose, timeout=5, resend=5)
    ended = run.wait(5)
    assert ended.exited_with(0), ended
    assert not_rate_lines(ended.out) == []


# Standard output to a file is block-buffered, so the rate lines only show
# once the program ends: a close request must let them all out. The shim's
# log says how many frames were presented, and so how many lines are due.
def test_x11_close_redirected_output_holds_every_rate_line(program, shim, xclose, xvfb):
    display = xvfb().display
    run = runs.ProgramRun(program, shim=shim, mode="forward", display=display, settings=SOFTWARE)
    log = shimlog.LiveLog(run.log_path)
    x11.drawn_window(run.proc, display, timeout=30)
    assert log.wait_until(lambda log: log.presents >= 2000, run.proc, 120), f"presents: {log.presents}"

    x11.request_close(run.proc, display, xclose, timeout=5, resend=5)
    ended = run.wait(5)
    assert ended.exited_with(0), ended

    # A line at the top of pass 1000, 2000, ...; the pass that took the close
    # request presents too, so presents = passes.
    log.update()
    assert log.misnumbered == 0
    out_lines = boot.lines(ended.out)
    assert len(out_lines) == log.presents // 1000, f"presents: {log.presents}"
    assert out_lines == log.rate_lines
    assert not_rate_lines(ended.out) == []
