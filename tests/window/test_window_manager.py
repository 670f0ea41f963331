"""What a window manager may do to the window (hide it, show it, move it,
resize it) is not for the program to answer: it keeps drawing the same
512 x 512 picture until the close request. Under Xvfb there is no manager,
so xdotool acts on the window directly, as a manager's requests would."""

from harness import shimlog, x11


def test_window_manager_unmap_map_move_and_resize_leave_the_program_drawing_until_closed(xclose, drawing):
    display, run, log, window = drawing(20)
    actions = [
        ("unmap", ["windowunmap", str(window)]),
        ("map", ["windowmap", str(window)]),
        # Far enough to tell, near enough that the 800-wide window stays on
        # the 1024-wide screen, where the server can give a picture of it.
        ("move", ["windowmove", str(window), "200", "150"]),
        ("resize", ["windowsize", str(window), "800", "300"]),
    ]
    for name, args in actions:
        done = x11.on_display(display, ["xdotool", *args])
        assert done.returncode == 0, f"{name}: {done.stderr}"
        presents = log.update().presents
        # Still presenting, whatever state the window is in.
        assert log.wait_until(lambda log: log.presents >= presents + 30, run.proc, 15), \
            f"{name}: stuck at {log.presents} presents, running: {run.proc.poll() is None}"

    # The server did what was asked (no manager to overrule it) and the
    # program put nothing back: it faces a window it did not size.
    geometry = x11.window_geometry(window, display)
    assert geometry is not None, f"xwininfo could not measure window {window}"
    assert (geometry["x"], geometry["y"], geometry["width"], geometry["height"]) == (200, 150, 800, 300)
    assert geometry["viewable"]

    # SDL reports the change to the program, which lets it pass.
    assert log.drained(shimlog.WINDOW_EVENT, shimlog.WINDOWEVENT_RESIZED) >= 1, "no SDL_WINDOWEVENT_RESIZED drained"

    # A picture taken after a few more frames: triangles only where the
    # 512 x 512 canvas is (what lies beyond has the window's 800 x 300 size
    # but no drawing: one colour, the same in every pixel).
    presents = log.presents
    assert log.wait_until(lambda log: log.presents >= presents + 10, run.proc, 20), run.wait(0)
    picture = x11.grab(window, display)
    assert picture is not None, f"import could not photograph window {window}"
    assert picture.shape == (300, 800, 3)
    beyond = {"#{:02x}{:02x}{:02x}".format(*pixel) for pixel in picture[:, 512:].reshape(-1, 3)}
    drawn_inside = int(picture[:, :512].any(axis=2).sum())
    print(f"after resize to 800 x 300: {drawn_inside} lit pixels in the 512 x 300 canvas, {len(beyond)} colour(s) "
          f"beyond x = 512, first {sorted(beyond)[0]}")
    assert len(beyond) == 1, "triangle colours beyond the canvas"
    assert drawn_inside > 10000, "the canvas is not being drawn any more"

    x11.request_close(run.proc, display, xclose, timeout=5, resend=5)
    ended = run.wait(5)
    assert ended.exited_with(0), ended
