"""A flood of real input through XTEST while the program runs: it must drain
every event, keep presenting, hold its memory and still close on request.

The flood comes in rounds, each sent once the program has drained the one
before, so the backlog never outgrows a round whatever the machine's speed.
Sent at a fixed pace instead, a program slowed by a loaded machine falls
behind, and SDL's X11 event pump gives way under the backlog: every key
release costs time in proportion to the X events still pending (SDL looks
ahead in the queue for the press that would make it an auto-repeat), and
SDL's own queue drops what exceeds 65,535 events. That measures the
machine, not the program."""

import os

from harness import boot, environment, processes, runs, shimlog, x11

# SDL keeps its event queue's entries for reuse, so the longest backlog of
# any round stays resident: the rounds are short enough (3,050 events, under
# 1 MiB with Xlib's copies were none drained during one) that it stays well
# under the memory bound below, however much a loaded machine slows the drain.
ROUNDS = 40
# Per round, spread over ROUND_MS (xflood's walk round the keys keeps one
# key's presses apart, so SDL never takes them for auto-repeat): presses
# and as many releases, clicks as presses and releases.
MOTIONS, KEYS, CLICKS, ROUND_MS = 2500, 250, 25, 75
PER_ROUND = {"motion": (shimlog.MOUSE_MOTION, MOTIONS), "keydown": (shimlog.KEY_DOWN, KEYS),
             "keyup": (shimlog.KEY_UP, KEYS), "buttondown": (shimlog.MOUSE_BUTTON_DOWN, CLICKS),
             "buttonup": (shimlog.MOUSE_BUTTON_UP, CLICKS)}

# The whole flood is 122,000 X events; were none of them drained, SDL would
# hold them at 56 bytes each (sizeof(SDL_Event)), about 6.5 MiB, plus Xlib's
# own copies (some 200 bytes each); a leak of a few dozen bytes an event
# would show as much. 4 MiB is under that and well over the noise of a
# running renderer. Memory is
# counted from the end of the first round, when every kind of input has been
# through once (the first key loads the keymap, say), and as RssAnon: what
# only the process holds, not the pages of its libraries, which a loaded
# machine drops and brings back as it likes.
RSS_BOUND_KIB = 4 * 1024


def test_input_flood_every_event_is_drained_while_frames_go_on_and_close_still_works(
        program, shim, xclose, xflood, xvfb, capsys):
    display = xvfb().display
    run = runs.ProgramRun(program, shim=shim, mode="forward", display=display,
                          settings={"SDL_RENDER_DRIVER": "software"})
    x11.drawn_window(run.proc, display, timeout=30)
    log = shimlog.LiveLog(run.log_path, keep_calls=False)

    def running():
        return run.proc.poll() is None

    # Past start-up, so memory is measured from a settled program.
    assert processes.eventually(lambda: log.update().presents >= 200 or not running(), 30) and running(), \
        f"presents: {log.presents}"
    # Start-up brings a few events of its own (the pointer entering, say).
    before = {kind: log.drained(kind) for kind, _ in PER_ROUND.values()}

    def drained():
        return {name: log.drained(kind) - before[kind] for name, (kind, _) in PER_ROUND.items()}

    def all_drained(rounds):
        now = drained()
        return all(now[name] >= rounds * count for name, (_, count) in PER_ROUND.items())

    rss_before = None
    for round_number in range(1, ROUNDS + 1):
        # The window sits at (100, 100) on the root window with no manager to
        # move it; the pointer stays well inside it, so it has the pointer
        # and, with the server's default focus following the pointer, the
        # keyboard.
        flood = processes.run([xflood, "110", "110", "490", "490", str(MOTIONS), str(KEYS), str(CLICKS),
                               str(ROUND_MS)], env=environment.child_env(DISPLAY=display), timeout=20)
        assert flood.returncode == 0, f"round {round_number}: xflood exit {flood.returncode}: {flood.stderr}"
        # Drawing goes on with input arriving: a frame after each round's
        # drain. The deadline only guards against a hang.
        drained_by = None

        def caught_up():
            nonlocal drained_by
            log.update()
            if drained_by is None and all_drained(round_number):
                drained_by = log.presents
            return (drained_by is not None and log.presents > drained_by) or not running()
        assert processes.eventually(caught_up, 60) and running(), \
            f"round {round_number}: drained {drained()}; presents {log.presents}; running: {running()}"
        if round_number == 1:
            rss_before = (processes.resident_kib(run.pid) or (None, None))[1]
    # Then the queue stays empty: passes in a row whose drain finds nothing.
    assert processes.eventually(lambda: log.update().empty_drains_in_a_row >= 20 or not running(), 60) and running(), \
        f"empty drains in a row: {log.empty_drains_in_a_row}"
    rss_after = (processes.resident_kib(run.pid) or (None, None))[1]
    assert rss_before is not None and rss_after is not None
    with capsys.disabled():
        print(f"\ndrained: {drained()}; then {log.empty_drains_in_a_row} empty drains in a row\n"
              f"frames presented during the flood: {log.presents}; RssAnon {rss_before} KiB after the first round, "
              f"{rss_after} KiB at the end ({rss_after - rss_before:+} KiB)")
    # Nothing is lost or made up: XTEST motions to fresh spots are not
    # merged by the server or by SDL, so every count is exact.
    assert drained() == {name: ROUNDS * count for name, (_, count) in PER_ROUND.items()}
    if os.environ.get(environment.SANITIZED):
        # AddressSanitizer holds freed blocks back (its quarantine) on
        # purpose, so resident memory says nothing about leaks in this build.
        with capsys.disabled():
            print("flood: memory bound not checked under AddressSanitizer")
    else:
        assert rss_after - rss_before <= RSS_BOUND_KIB

    # At least one rate line is due, so the exit has output to write.
    assert processes.eventually(lambda: log.update().rate_lines or not running(), 60) and log.rate_lines, \
        f"no rate line; presents {log.presents}"
    x11.request_close(run.proc, display, xclose, timeout=5, resend=5)  # one request must do
    ended = run.wait(5)
    assert ended.exited_with(0), ended
    out = boot.lines(ended.out)
    assert out == log.update().rate_lines
    assert len(out) >= 1
