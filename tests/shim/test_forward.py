"""The shim's forward mode on the real program in a private Xvfb, as the
benchmark uses it: it must count and time every present, end the run
through the program's close path (exit 0, rate lines written), and read the
chosen frame back as drawn."""

import pytest

from harness import boot, files, processes, runs, shimlog

TRIANGLES = 1000  # a frame's


@pytest.fixture(name="forward")
def fixture_forward(program, shim, xvfb):
    """forward(settings): the program started on a private Xvfb under the
    shim in forward mode, on SDL's software renderer; a runs.ProgramRun."""
    def start(settings):
        return runs.ProgramRun(program, shim=shim, mode="forward", display=xvfb().display,
                               settings={"SDL_RENDER_DRIVER": "software", **settings})
    return start


def finished(run, timeout=90):
    """The run's Ended, and its whole log as a shimlog.LiveLog."""
    ended = run.wait(timeout)
    return ended, shimlog.LiveLog(run.log_path).update()


def unstamped(log):
    """What is wrong with the log's time stamps, or None: every present and
    clock reading carries its time, and the presents count 1, 2, 3, ..."""
    if log.misnumbered:
        return f"{log.misnumbered} presents out of sequence"
    if len(log.present_times) != log.lines_of("RenderPresent"):
        return f"{len(log.present_times)} of {log.lines_of('RenderPresent')} presents stamped"
    if len(log.tick_times) != log.lines_of("GetTicks"):
        return f"{len(log.tick_times)} of {log.lines_of('GetTicks')} clock readings stamped"
    return None


def increasing(values):
    return all(a < b for a, b in zip(values, values[1:]))


def test_shim_forward_stops_after_the_frames_asked_for_with_the_rate_line_written(forward):
    # 999 presents, then the close request; the pass that takes it is the
    # 1000th, which prints the first rate line and presents once more. The
    # time limit, at its largest, must not come first.
    ended, log = finished(forward({"SHIM_CLOSE_AFTER": "999", "SHIM_CLOSE_AFTER_MS": "9223372036854",
                                   "SDL_RENDER_LINE_METHOD": "2"}))
    assert ended.exited_with(0), str(ended)
    out = boot.lines(ended.out)
    assert len(out) == 1 and out[0].startswith("FPS "), ended.out
    assert unstamped(log) is None, unstamped(log)
    assert log.lines_of("RenderPresent") == 1000
    presents = log.present_times
    assert increasing(presents)
    # The start reading, then two per rate line; they bracket the presents.
    ticks = log.tick_times
    assert len(ticks) == 3
    assert ticks[0] < presents[0]
    assert ticks[1] > presents[998]
    assert ticks[2] < presents[999]
    assert log.notes == ["CloseQueued 999 frames"]
    assert log.lines_of("CallTimes") == 0, "calls timed without SHIM_TIME_CALLS"
    # Thousands of lines a frame: a forward run leaves them out of its log.
    assert log.lines_of("RenderDrawLines") == 0, "draw calls logged"


# The times must account for every call the program makes into SDL (the
# clear's colour, then a colour and a triangle per line, the clear and the
# present) and fit inside their frames, or the bench's shares mislead.
def test_shim_forward_times_every_drawing_call_once_per_frame(forward):
    ended, log = finished(forward({"SHIM_CLOSE_AFTER": "20", "SHIM_TIME_CALLS": "1"}))
    assert ended.exited_with(0), str(ended)
    assert unstamped(log) is None, unstamped(log)
    assert log.clock_cost is not None
    assert 0 < log.clock_cost < 100000, "one clock reading, in ns"
    times, presents = log.call_times, log.present_times
    assert len(times) == len(presents) == log.lines_of("RenderPresent")
    for i, frame in enumerate(times):
        assert frame["frame"] == i + 1
        assert frame["calls"] == 2 * TRIANGLES + 3, f"frame {i + 1}"
        spent = [frame[part] for part in ("colour", "clear", "lines", "present")]
        assert all(part > 0 for part in spent), f"frame {i + 1}: {frame}"
        if i > 0:
            assert sum(spent) <= presents[i] - presents[i - 1], f"frame {i + 1}: {frame}"


def test_shim_forward_stops_at_the_first_present_past_the_time_asked_for(forward):
    ended, log = finished(forward({"SHIM_CLOSE_AFTER_MS": "400"}))
    assert ended.exited_with(0), str(ended)
    assert unstamped(log) is None, unstamped(log)
    presents = log.present_times
    assert len(presents) >= 3
    queued = len(presents) - 1  # the close request's pass presents once more
    assert log.notes == [f"CloseQueued {queued} time"]
    limit = 400 * 1000 * 1000
    assert presents[queued - 1] - presents[0] >= limit
    assert presents[queued - 2] - presents[0] < limit


@pytest.mark.parametrize("frame", [pytest.param(1, id="frame1"), pytest.param(3, id="frame3")])
def test_shim_forward_shot_saves_the_frame_as_sdls_software_renderer_drew_it(forward, reference, tmp_path, frame):
    shot = str(tmp_path / "frame.ppm")
    ended, log = finished(forward({"SHIM_CLOSE_AFTER": "3", "SHIM_SHOT": shot, "SHIM_SHOT_FRAME": str(frame)}))
    assert ended.exited_with(0), str(ended)
    assert unstamped(log) is None, unstamped(log)
    assert log.notes == [f"Shot 512 512 {shot}", "CloseQueued 3 frames"]
    assert log.renderer == "software"  # the one SDL made, as the bench checks it
    want = str(tmp_path / "reference.ppm")
    made = processes.run([reference, "image", want, str(frame)])
    assert made.returncode == 0, made.stderr
    drawn, expected = files.read_image(shot, size=(512, 512)), files.read_image(want)
    assert int((drawn != expected).any(axis=2).sum()) == 0, "pixels unlike the reference's"


# The picture is the shim's business: whatever stops it, the run goes on to
# its close request, and a FIFO nobody reads never holds it up.
@pytest.mark.parametrize("file, fifo, reason", [
    pytest.param("no-such-folder/frame.ppm", None, "No such file or directory", id="no_such_folder"),
    pytest.param("frame.fifo", "without_reader", "No such device or address", id="fifo_without_reader"),
    # A reader takes a line and leaves.
    pytest.param("frame.fifo", "reader_gone", "Broken pipe", id="fifo_reader_gone"),
])
def test_shim_forward_unwritable_shot_is_logged_and_the_run_goes_on(forward, tmp_path, file, fifo, reason):
    shot = str(tmp_path / file)
    reader = shimlog.Fifo(shot, fifo == "reader_gone") if fifo else None
    try:
        run = forward({"SHIM_CLOSE_AFTER": "2", "SHIM_SHOT": shot})
        if fifo == "reader_gone":
            assert reader.read_line_and_leave(60) == "P6\n"
    finally:
        if reader:
            reader.close()
    ended, log = finished(run)
    assert ended.exited_with(0), str(ended)
    assert unstamped(log) is None, unstamped(log)
    assert log.lines_of("RenderPresent") == 3
    assert log.notes == [f"ShotFailed cannot write {shot}: {reason}", "CloseQueued 2 frames"]
