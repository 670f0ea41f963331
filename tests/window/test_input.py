"""Real X input and the signals SDL turns into SDL_QUIT: the program sees
them all (the forwarding shim's log shows each event arrive) and goes on
drawing; only the close request ends it."""

import signal

import pytest

from harness import shimlog, x11

WINDOW = "ID"  # stands for the window's id in xdotool's arguments


# xdotool's arguments, or the signal sent; the SDL event type the program
# must drain.
@pytest.mark.parametrize("xdotool, signum, event", [
    pytest.param(["mousemove", "--window", WINDOW, "20", "20", "key", "Escape"], None, shimlog.KEY_DOWN,
                 id="Escape"),
    pytest.param(["mousemove", "--window", WINDOW, "20", "20", "key", "q"], None, shimlog.KEY_DOWN, id="KeyQ"),
    pytest.param(["key", "--window", WINDOW, "Escape"], None, shimlog.KEY_DOWN, id="SentEscape"),
    pytest.param(["mousemove", "--window", WINDOW, "10", "10", "click", "1"], None, shimlog.MOUSE_BUTTON_DOWN,
                 id="Click"),
    pytest.param(["mousemove", "--window", WINDOW, "10", "10", "click", "4"], None, shimlog.MOUSE_WHEEL,
                 id="Wheel"),
    pytest.param(None, signal.SIGINT, shimlog.QUIT_EVENT, id="SIGINT"),
    pytest.param(None, signal.SIGTERM, shimlog.QUIT_EVENT, id="SIGTERM"),
])
def test_x11_ignored_input_keeps_drawing_until_closed(xclose, drawing, xdotool, signum, event):
    display, run, log, window = drawing(5)

    if signum is not None:
        run.proc.send_signal(signum)
    else:
        sent = x11.on_display(display, ["xdotool", *(str(window) if arg == WINDOW else arg for arg in xdotool)])
        assert sent.returncode == 0, sent.stderr
    assert log.wait_until(lambda log: log.drained(event) > 0, run.proc, 20), \
        f"no event {event:#x} drained; see {run.log_path}"
    then = log.presents
    assert log.wait_until(lambda log: log.presents >= then + 10, run.proc, 20), run.wait(0)

    x11.request_close(run.proc, display, xclose, timeout=5, resend=5)
    ended = run.wait(5)
    assert ended.exited_with(0), ended
