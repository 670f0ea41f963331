"""harness.LiveLog, the shim's log read while the shim still writes it: a
mistake there would quietly change the counts the flood and Wayland tests
check."""

import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts"))
import harness  # noqa: E402  (scripts/ is a folder of commands, not a package)


# A line cut short is taken once it is whole; a window event counts by type
# and by its event; a pass whose drain found nothing counts towards the
# empty drains in a row, one that found some starts them again; a present
# that does not count on from the last is told; forward mode's time stamps
# are not arguments. Read by path, or through a descriptor as a compositor's
# client hands it back.
@pytest.mark.parametrize("by", ["path", "descriptor"])
def test_a_log_is_taken_in_as_it_grows(tmp_path, by):
    path = tmp_path / "shim.log"
    with open(path, "wb", buffering=0) as out:
        fd = os.open(path, os.O_RDONLY)
        try:
            log = harness.LiveLog(str(path) if by == "path" else fd)

            def write(text):
                out.write(text.encode())
                return log.update()
            write("GetTicks -> 3000 @81234000000\nPollEvent -> 1 0x200 14\nPollEvent -> 1 0x3")
            assert (log.drained[harness.WINDOW_EVENT], log.drained[harness.WINDOW_EVENT << 8 | 14]) == (1, 1)
            assert log.drained[harness.KEY_DOWN] == 0 and log.drained[0x3] == 0
            write("00\nPollEvent -> 0\nRenderPresent 1 @81234567890\nprintf FPS 333.333344\n")
            assert (log.drained[harness.KEY_DOWN], log.presents, log.empty_drains) == (1, 1, 0)
            assert log.rate_lines == ["FPS 333.333344"]
            write("PollEvent -> 0\nRenderPresent 2 @81234577890\nPollEvent -> 0\nRenderPresent 2\n")
            assert (log.presents, log.empty_drains, log.misnumbered) == (2, 2, 1)
            write("PollEvent -> 1 0x100\nPollEvent -> 0\nRenderPresent 4\nRender")
            assert (log.drained[harness.QUIT_EVENT], log.presents, log.empty_drains, log.misnumbered) == (1, 4, 0, 2)
            assert sum(log.drained.values()) == 4
        finally:
            os.close(fd)


@pytest.mark.parametrize("line", ["RenderPresent x", "RenderPresent", "PollEvent -> 1 zz", "PollEvent -> 1 0x200 x"])
def test_a_line_the_shim_would_not_write_stops_the_reader(tmp_path, line):
    path = tmp_path / "shim.log"
    path.write_text(f"RenderPresent 1\n{line}\n", encoding="utf-8")
    with pytest.raises(harness.LogError):
        harness.LiveLog(str(path)).update()
