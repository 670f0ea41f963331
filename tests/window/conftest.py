"""The window tests' start: the program under the forwarding shim with SDL's
software renderer on a private Xvfb, its window drawn and a few frames
presented."""

import pytest

from harness import runs, shimlog, x11


@pytest.fixture(name="drawing")
def fixture_drawing(program, shim, xvfb):
    def start(presents):
        """(display, run, its LiveLog, window) once `presents` frames are out."""
        display = xvfb().display
        run = runs.ProgramRun(program, shim=shim, mode="forward", display=display,
                              settings={"SDL_RENDER_DRIVER": "software"})
        log = shimlog.LiveLog(run.log_path)
        window, _ = x11.drawn_window(run.proc, display)
        assert log.wait_until(lambda log: log.presents >= presents, run.proc, 20), run.wait(0)
        return display, run, log, window
    return start
