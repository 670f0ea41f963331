"""memcheck over a short real run (software renderer on Xvfb, closed by the
shim after a few frames): no invalid access anywhere, and no definite leak
other than the library-owned ones listed, with reasons, in valgrind.supp."""

import os

from harness import boot, runs

VALGRIND_ERROR = 99
SUPPRESSIONS = os.path.join(boot.ROOT, "tests", "valgrind.supp")
SUMMARIES = ("ERROR SUMMARY:", "definitely lost:", "indirectly lost:", "possibly lost:", "still reachable:",
             "suppressed:")


def test_valgrind_short_run_has_no_invalid_access_and_no_leak_of_its_own(program, shim, xvfb, tmp_path, capsys):
    log = tmp_path / "memcheck.log"
    memcheck = ["valgrind", f"--error-exitcode={VALGRIND_ERROR}", "--leak-check=full",
                "--errors-for-leak-kinds=definite", "--num-callers=40", f"--suppressions={SUPPRESSIONS}",
                f"--log-file={log}"]
    run = runs.ProgramRun(program, shim=shim, mode="forward", display=xvfb().display, wrapper=memcheck,
                          settings={"SHIM_CLOSE_AFTER": "10", "SDL_RENDER_DRIVER": "software"})
    ended = run.wait(240)
    report = log.read_text(encoding="utf-8", errors="replace") if log.exists() else ""
    assert not ended.timed_out, ended

    # The figures, for whoever reads the test's output (a child SDL forks
    # before it execs anything writes a report of its own).
    figures = []
    for line in boot.lines(report):
        found = next((line.find(key) for key in SUMMARIES if line.startswith("==") and key in line), -1)
        if found >= 0:
            figures.append(f"memcheck: {line[found:]}")
    with capsys.disabled():
        print("", *figures, sep="\n")

    assert [fault for fault in ("Invalid read", "Invalid write", "are definitely lost") if fault in report] == [], \
        report[:20000]
    # The run itself went as it should: ten frames, the close, exit 0.
    assert run.log().presents == 11
    assert ended.exited_with(0), f"{ended}\n{report[:20000]}"
