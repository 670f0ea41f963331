"""The close request ends the loop; every other event is ignored. Seen
through the shim in fake mode."""

import pytest

from common import draws  # tests/, where tests/conftest.py is

CLOSE = "1 0x200 14"


def drain(one_pass):
    """The PollEvent results of a pass, as "1 0x200 14", ..., "0"."""
    return [call.rest.removeprefix("-> ") for call in one_pass if call.name == "PollEvent"]


@pytest.mark.parametrize("events, passes, last_drain", [
    pytest.param("2:motion,close,keydown:a,exposed", 3, ["1 0x400", CLOSE, "1 0x300", "1 0x200 3", "0"],
                 id="among_other_events"),
    pytest.param("2:close,close", 3, [CLOSE, CLOSE, "0"], id="twice_in_one_drain"),
    pytest.param("0:close", 1, [CLOSE, "0"], id="before_the_first_drain"),
    pytest.param("1:quit;4:close", 5, [CLOSE, "0"], id="after_quiet_passes_and_a_quit"),
])
def test_close_request_ends_the_loop_after_that_pass_presents(fake, events, passes, last_drain):
    run = fake({"SHIM_EVENTS": events})
    assert run.result.exited_with(0), run.result
    assert run.result.out + run.result.err == "", "nothing on stdout or stderr"
    assert len(run.passes) == passes
    # Every queued event is still polled, then the queue is found empty.
    assert drain(run.passes[-1]) == last_drain
    # The pass that took the request draws its whole frame and presents it;
    # the log ends there: no clock, no polling, no drawing after it.
    assert len(draws(run.passes[-1])) == 2002
    assert run.calls[-1].text == f"RenderPresent {len(run.passes)}"


@pytest.mark.parametrize("event, polled", [
    pytest.param("quit", "1 0x100", id="quit"),
    pytest.param("keydown:escape", "1 0x300", id="escape_down"),
    pytest.param("keyup:escape", "1 0x301", id="escape_up"),
    pytest.param("keydown:a", "1 0x300", id="a_down"),
    pytest.param("keydown:q", "1 0x300", id="q_down"),
    pytest.param("keydown:return", "1 0x300", id="return_down"),
    pytest.param("motion", "1 0x400", id="motion"),
    pytest.param("buttondown", "1 0x401", id="button_down"),
    pytest.param("buttonup", "1 0x402", id="button_up"),
    pytest.param("wheel", "1 0x403", id="wheel"),
    pytest.param("shown", "1 0x200 1", id="shown"),
    pytest.param("hidden", "1 0x200 2", id="hidden"),
    pytest.param("exposed", "1 0x200 3", id="exposed"),
    pytest.param("moved", "1 0x200 4", id="moved"),
    pytest.param("resized", "1 0x200 5", id="resized"),
    pytest.param("minimized", "1 0x200 7", id="minimized"),
    pytest.param("focusgained", "1 0x200 12", id="focus_gained"),
    pytest.param("focuslost", "1 0x200 13", id="focus_lost"),
])
def test_ignored_event_keeps_the_program_running(fake, event, polled):
    run = fake({"SHIM_EVENTS": f"1:{event}", "SHIM_CLOSE_AFTER": "3", "SHIM_LOG_FRAMES": "0"})
    assert run.result.exited_with(0), run.result
    assert len(run.passes) == 4, "the program must go on until the close request after 3 presents"
    assert drain(run.passes[1]) == [polled, "0"]
    assert drain(run.passes[2]) == ["0"]
