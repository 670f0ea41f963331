"""The shim's log as the harness reads it while the shim still writes it
(shimlog.LiveLog), and the timing lines both its readers refuse.

    /usr/bin/python3 -m pytest tests/scripts/test_shim_log.py
"""

import os

import pytest

from harness import shimlog  # scripts/, which tests/conftest.py puts on the path


# A line cut short is taken once it is whole, forward mode's time stamps are
# not arguments but kept, its own lines are noted in order, a present that
# does not count on from the last is told, and lines the reader does not
# know are kept but counted nowhere.
def test_shim_log_reader_takes_lines_as_they_come(tmp_path):
    path = tmp_path / "shim.log"
    log = shimlog.LiveLog(str(path))
    with open(path, "wb", buffering=0) as out:
        def write(text):
            out.write(text.encode())
            log.update()

        write("GetTicks -> 3000 @81234000000\nPollEvent -> 1 0x200 14\nPollEvent -> 1 0x3")
        assert log.drained(shimlog.WINDOW_EVENT) == 1
        assert log.drained(shimlog.WINDOW_EVENT, 14) == 1
        assert log.drained(shimlog.KEY_DOWN) == 0
        write("00\nPollEvent -> 0\nShot 512 512 /tmp/a b.ppm\nRenderPresent 12 @81234567890\nprintf FPS 333.333344\n")
        assert log.drained(shimlog.KEY_DOWN) == 1
        assert log.drained_events == 2
        assert log.presents == 12
        assert log.empty_drains_in_a_row == 0
        assert log.rate_lines == ["FPS 333.333344"]
        write("PollEvent -> 0\nCloseQueued 13 frames\nRenderPresent 13 @81234577890\n")
        assert log.presents == 13
        assert log.empty_drains_in_a_row == 1
        assert log.misnumbered == 1, "none, then 12"
        write("ShotFailed cannot write /x/f.ppm: No such file or directory\nRenderPresent 13\nGetTicks -> 3100\n")
    assert log.misnumbered == 2, "13 twice"
    assert log.present_times == [81234567890, 81234577890]
    assert log.tick_times == [81234000000]
    assert (log.lines_of("GetTicks"), log.lines_of("RenderPresent"), log.lines_of("Init")) == (2, 3, 0)
    assert log.notes == ["Shot 512 512 /tmp/a b.ppm", "CloseQueued 13 frames",
                         "ShotFailed cannot write /x/f.ppm: No such file or directory"]

    assert len(log.calls) == 13
    ticks = log.calls[0]
    assert (ticks.name, ticks.rest, ticks.at_ns) == ("GetTicks", "-> 3000", 81234000000)
    assert log.calls[5].numbers() == [12]
    assert (log.calls[4].rest, log.calls[4].at_ns) == ("512 512 /tmp/a b.ppm", None)


def read_whole(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return shimlog.parse_preload_log(f.read())


READERS = [
    pytest.param(lambda path: shimlog.LiveLog(path).update(), id="live"),
    pytest.param(read_whole, id="whole"),
]


# The timing lines feed figures: one that does not read as the shim writes
# it stops either reader rather than leave a frame out.
@pytest.mark.parametrize("read", READERS)
@pytest.mark.parametrize("line", [
    pytest.param("CallTimes 1 2 3 4 5", id="five_fields"),
    pytest.param("CallTimes 1 2 3 4 5 6 7", id="seven_fields"),
    pytest.param("CallTimes 2 10 20 30 40 4", id="another_present"),
    pytest.param("CallTimes x", id="not_a_number"),
    pytest.param("ClockCost", id="clock_cost_empty"),
    pytest.param("ClockCost 20 30", id="clock_cost_twice"),
])
def test_shim_log_reader_refuses_a_timing_line_it_cannot_read(tmp_path, read, line):
    path = tmp_path / "shim.log"
    path.write_bytes(f"RenderPresent 1 @100\n{line}\n".encode())
    with pytest.raises(shimlog.LogError):
        read(str(path))
    path.write_bytes(b"RenderPresent 1 @100\nCallTimes 1 10 20 30 40 4\nClockCost 25\n")
    log = read(str(path))
    assert [times["calls"] for times in log.call_times] == [4]
    assert log.clock_cost == 25


# A line cut short is taken once it is whole; a window event counts by type
# and by its event; a pass whose drain found nothing counts towards the
# empty drains in a row, one that found some starts them again; a present
# that does not count on from the last is told; forward mode's time stamps
# are not arguments. Read by path, or through a descriptor as a compositor's
# client hands it back.
@pytest.mark.parametrize("by", ["path", "descriptor"])
def test_shim_log_reader_takes_a_growing_log_by_path_or_descriptor(tmp_path, by):
    path = tmp_path / "shim.log"
    with open(path, "wb", buffering=0) as out:
        fd = os.open(path, os.O_RDONLY)
        try:
            log = shimlog.LiveLog(str(path) if by == "path" else fd)

            def write(text):
                out.write(text.encode())
                return log.update()
            write("GetTicks -> 3000 @81234000000\nPollEvent -> 1 0x200 14\nPollEvent -> 1 0x3")
            assert (log.drained(shimlog.WINDOW_EVENT), log.drained(shimlog.WINDOW_EVENT, 14)) == (1, 1)
            assert log.drained(shimlog.KEY_DOWN) == 0 and log.drained(0x3) == 0
            write("00\nPollEvent -> 0\nRenderPresent 1 @81234567890\nprintf FPS 333.333344\n")
            assert (log.drained(shimlog.KEY_DOWN), log.presents, log.empty_drains_in_a_row) == (1, 1, 0)
            assert log.rate_lines == ["FPS 333.333344"]
            write("PollEvent -> 0\nRenderPresent 2 @81234577890\nPollEvent -> 0\nRenderPresent 2\n")
            assert (log.presents, log.empty_drains_in_a_row, log.misnumbered) == (2, 2, 1)
            write("PollEvent -> 1 0x100\nPollEvent -> 0\nRenderPresent 4\nRender")
            assert log.drained(shimlog.QUIT_EVENT) == 1
            assert (log.presents, log.empty_drains_in_a_row, log.misnumbered) == (4, 0, 2)
            assert log.drained_events == 3  # the window event, the key press, the quit
        finally:
            os.close(fd)


@pytest.mark.parametrize("line", ["RenderPresent x", "RenderPresent", "PollEvent -> 1 zz", "PollEvent -> 1 0x200 x"])
def test_shim_log_reader_refuses_a_line_the_shim_would_not_write(tmp_path, line):
    path = tmp_path / "shim.log"
    path.write_text(f"RenderPresent 1\n{line}\n", encoding="utf-8")
    with pytest.raises(shimlog.LogError):
        shimlog.LiveLog(str(path)).update()
