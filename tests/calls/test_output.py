"""Rate lines that could not be written make the run a failure, reported on
stderr; a run that printed none has lost nothing."""

import pytest


@pytest.mark.parametrize("close_after, status, err_lines", [
    pytest.param("2", 0, [], id="no_rate_line"),
    # 999 presents take one rate line. Block-buffered: the write, and its
    # failure, come with the flush at the end.
    pytest.param("999", 1, ["random_triangles: cannot write the rate lines: No space left on device"],
                 id="one_rate_line"),
])
def test_full_output_fails_only_when_a_line_was_lost(fake, close_after, status, err_lines):
    run = fake({"SHIM_CLOSE_AFTER": close_after, "SHIM_LOG_FRAMES": "0"}, stdout="full")
    assert run.result.exited_with(status), run.result
    assert run.err_lines == err_lines
