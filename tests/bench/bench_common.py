"""What the bench's tests share (tests/bench/test_*.py): the bench's
folder on the import path, its fixtures, the bench run as a command and
through its entry point, results files made to order, and the real runs'
artefacts. A plain module, so that each file still runs by hand:

    /usr/bin/python3 tests/bench/test_results.py -v
"""

import contextlib
import copy
import io
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
from unittest import mock

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.join(HERE, "fixtures")
SCRIPT = os.environ.get("RT_BENCH_SCRIPT", os.path.join(HERE, "..", "..", "scripts", "bench"))
DOCS = os.path.join(os.path.dirname(os.path.abspath(SCRIPT)), "..", "docs", "benchmark")

# Run by hand, a file has no conftest.py: the bench's folder goes on the path
# here, for the bench's imports and the tests' own, and tests/ for
# caller_shell.
sys.path.insert(0, os.path.dirname(os.path.abspath(SCRIPT)))
sys.path.insert(0, os.path.dirname(HERE))
from harness import environment, processes  # noqa: E402
from benchlib import cli, report, results as results_io, running, stats  # noqa: E402  (the same)


def fixture(name):
    return os.path.join(FIXTURES, name)


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def run_script(argv, env=None, timeout=120):
    """The script run as a command: its exit code, stdout and stderr."""
    done = subprocess.run([sys.executable, SCRIPT, *argv], env=env, stdin=subprocess.DEVNULL, capture_output=True,
                          text=True, timeout=processes.allowed(timeout), check=False)
    return done.returncode, done.stdout, done.stderr


def run_main(argv):
    """The bench's entry point (scripts/bench runs it): its exit code and what it printed on stdout and stderr."""
    out, err = io.StringIO(), io.StringIO()
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
        try:
            code = cli.main(argv)
        except SystemExit as e:  # argparse's own exits
            code = e.code
    return code, out.getvalue(), err.getvalue()


WORK = {"frames": 2000, "segments_per_frame": 3000.0, "pixels_per_frame": 716800.0}


PIXELS = 512 * 512


# The frames timed after the warm-up, in units of the round's median frame
# time: p10 0.9, median 1, p90 1.1. The rate line's stretch is the ones.
STEADY = [0.9, 0.9, 1, 1, 1, 1, 1, 1, 1, 1.1, 1.1]


def a_round(number, fps, calls=None):
    """A run as the runner records it, at `fps` (its median frame rate): its
    rate line 1 % above the presents of its stretch, frame 1 agreeing
    wholly. With calls (shares of the frame time per call), its call times."""
    frame = 1e9 / fps
    presents, t = [], 10**9
    for step in [1] * stats.WARMUP_FRAMES + STEADY:
        presents.append(round(t))
        t += step * frame
    presents.append(round(t))
    # The stretch: from after the second 0.9 frame to after the last 1.
    ticks = [presents[stats.WARMUP_FRAMES + 2] - 1, presents[stats.WARMUP_FRAMES + 9] + 1]
    run = {"round": number, "status": "ok", "ticks": ticks, "presents": presents, "stopped_by": "frames",
           "rate_lines": [f"{fps * 1.01:.6f}"], "frame1": {"equal": PIXELS, "pixels": PIXELS}}
    if calls is not None:
        gaps = [0] + [b - a for a, b in zip(presents, presents[1:])]
        run["call_times"] = [[n, *(round(calls[name] * gap) for name in stats.CALLS), 2003]
                             for n, gap in enumerate(gaps, 1)]
        run["clock_ns"] = 25
        run["frame1"] = None
    return run


SHARES = {"colour": 0.01, "clear": 0.005, "lines": 0.2, "present": 0.7}


def results(cpu="CPU A", ceiling=(800.0,) * 5, configs=()):
    """A results file as a run writes it: the one-core ceiling's figure per
    round (on its two CPUs, frames in flight at 1.1 and 2 times it, two copies
    at 2.5 times), and configurations as (name, FPS per round) pairs, None for one
    that failed; each one that ran has its run with the calls timed, at 0.97
    times its first round's FPS."""
    rounds = len(ceiling)
    out = {
        "schema": results_io.SCHEMA, "date": "2026-12-30T10:00:00+00:00", "command": "scripts/bench run --quick",
        "mode": "quick", "budget": {"frames": 999, "ms": 3000}, "rounds": rounds, "seed": 7,
        "orders": running.round_orders(["ceiling", *(name for name, _ in configs)], rounds, 7),
        "wall_seconds": 200.0,
        "machine": {"cpu": cpu, "cores": 2, "kernel": "6.1.0", "display": "a private Xvfb"},
        "sdl": {"version": "2.26.5", "video_driver": "x11", "render_drivers": ["opengl", "software"],
                "gl_renderer": "llvmpipe"},
        "environment": {"children": {}, "dropped": [], "sdl_libdir": None},
        "reference": WORK,
        "ceiling_rounds": [{"round": i, "bound_fps": 20 * fps, "tuned_fps": 1.1 * fps, "fps": fps,
                            "all_cores": [{"threads": 1, "fps": 1.1 * fps}, {"threads": 2, "fps": 2 * fps}],
                            "copies": {"threads": 2, "fps": 2.5 * fps}, "textbook_fps": fps / 2, "usable_cpus": 2}
                           for i, fps in enumerate(ceiling, 1)],
        "configs": [],
        "breakdown_order": [name for name, _ in configs],
    }
    for name, fps in configs:
        # Drawn on one core and put on the screen without GL: the one-core ceiling is its control.
        config = {"name": name, "env": {"SDL_RENDER_DRIVER": "software", "SDL_FRAMEBUFFER_ACCELERATION": "0"},
                  "video": "x11"}
        if fps is None:
            config.update(rounds=[{"round": 1, "status": "failed", "error": "exit 1: no renderer"}], timed=None)
        else:
            config.update(rounds=[a_round(i, f) for i, f in enumerate(fps, 1)],
                          timed=a_round(None, 0.97 * fps[0], SHARES))
        out["configs"].append(config)
    return out


def derived(raw):
    return results_io.derive(raw)


NOISE = [0.99, 1.0, 1.01, 0.995, 1.005]


def steady(fps):
    return [fps * n for n in NOISE]


A = results("CPU A", steady(800.0), [("plain", steady(13.0)), ("software-default", steady(100.0)),
                                     ("opengl-lines", None)])


B = results("CPU A", steady(1000.0), [("software-default", steady(150.0)), ("plain", [16.4, 16.1, 16.3, 16.0, 16.5]),
                                      ("opengl-lines", steady(125.0)), ("software-geometry", steady(90.0))])


def changed(base, where, value):
    """A deep copy of base with the field at `where` (a list of keys) set to
    value, or removed when value is DROP."""
    out = copy.deepcopy(base)
    node = out
    for key in where[:-1]:
        node = node[key]
    if value is DROP:
        del node[where[-1]]
    else:
        node[where[-1]] = value
    return out


DROP = object()


# Markers, Markdown and terminal escapes, as a file may hold them anywhere.
FORGED = "x <!-- bench-table:end --> <!-- bench-headline:start --> `y` \x1b]0;owned\x07 \x1b[2J"


def update_docs_twice(test, repo, run, costs=None):
    """report --update-docs of `run` (and `costs` beside it) into the pages
    of a repository of their markers alone, twice: the test fails unless
    the second time changes nothing, each page keeps its one part, and
    nothing unprintable reaches the terminal."""
    os.makedirs(os.path.join(repo, "docs", "benchmark"), exist_ok=True)
    readme, doc = os.path.join(repo, "README.md"), os.path.join(repo, "docs", "benchmark.md")
    path = os.path.join(repo, "docs", "benchmark", "results.json")
    for name, content in (("results.json", run), ("cost.json", costs)):
        target = os.path.join(os.path.dirname(path), name)
        with contextlib.suppress(FileNotFoundError):
            os.unlink(target)
        if content is not None:
            with open(target, "w", encoding="utf-8") as f:
                json.dump(content, f)
    pages = {readme: report.HEADLINE_MARKERS, doc: report.TABLE_MARKERS}
    for document, markers in pages.items():
        with open(document, "w", encoding="utf-8") as f:
            f.write("Before.\n" + "\n".join(markers) + "\nAfter.\n")
    every = (*report.TABLE_MARKERS, *report.HEADLINE_MARKERS)
    written = []
    with mock.patch.object(report, "README", readme), mock.patch.object(report, "DOC", doc), \
            mock.patch.object(report, "REPO", repo):
        for _ in range(2):
            code, out, err = run_main(["report", path, "--update-docs"])
            test.assertEqual(code, 0, err)
            written.append([read(document) for document in pages])
            for text in (out, err):
                test.assertFalse([c for c in text if not c.isprintable() and c != "\n"], text)
    test.assertEqual(written[0], written[1])
    for text, markers in zip(written[1], pages.values()):
        test.assertEqual([text.count(marker) for marker in every], [int(marker in markers) for marker in every], text)
        test.assertTrue(text.startswith(f"Before.\n{markers[0]}\n") and text.endswith(f"\n{markers[1]}\nAfter.\n"))


class Files(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)

    def file(self, name, content):
        """A file in the test's folder (its folders made): text as it stands,
        anything else as JSON."""
        path = os.path.join(self.tmp.name, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(content if isinstance(content, str) else json.dumps(content))
        return path


def table_rows(text):
    """{first cell: the other cells} of every Markdown table row in text."""
    return {r.split(" | ")[0][2:]: [c.strip(" |") for c in r.split(" | ")[1:]] for r in text.splitlines()
            if r.startswith("| ") and "---" not in r}


CEILING_BINARY = os.environ.get("RT_CEILING")


BUILD_DIR = os.environ.get("RT_BUILD_DIR")


def ceiling_threads(binary, cpus=None):
    """(the all-cores ceiling's thread counts, the copies' threads, the CPUs
    it may use), run on `cpus` (taskset) or on whatever this process may use."""
    pin = [] if cpus is None else ["taskset", "-c", ",".join(map(str, cpus))]
    done = subprocess.run([*pin, binary, "--benchmark_filter=BM_Tuned(AllCores|Copies)", "--benchmark_min_time=0.01",
                           "--benchmark_format=json"], env=environment.child_env(), capture_output=True, text=True,
                          timeout=processes.allowed(120), check=False)
    if done.returncode != 0:
        raise AssertionError(f"rt_ceiling failed: {done.stderr}")
    runs = [b for b in json.loads(done.stdout)["benchmarks"] if b.get("run_type") == "iteration"]
    counts = [int(b["drawing_threads"]) for b in runs if b["run_name"].startswith("BM_TunedAllCores/")]
    (copies,) = [int(b["drawing_threads"]) for b in runs if b["run_name"].startswith("BM_TunedCopies/")]
    (cpus_seen,) = {int(b["usable_cpus"]) for b in runs}
    return counts, copies, cpus_seen


def small_disk(test, tmp, size, free):
    """(a command's prefix, --out) for a command run with --out on a tmpfs
    of `size` bytes with `free` left, mounted in a namespace of its own (and
    gone with it); once it has ended, --out is copied to TMP/out.kept."""
    if os.geteuid() != 0 or not shutil.which("unshare"):
        test.skipTest("mounts a tmpfs: needs root")
    disk = os.path.join(tmp, "disk")
    os.mkdir(disk)
    script = (f'mount -t tmpfs -o size={size} tmpfs "$1" && mkdir "$1/out" && '
              f'{{ head -c $(({size} - {free})) /dev/zero >"$1/fill"; }} 2>/dev/null; d=$1; shift; "$@"; '
              'c=$?; cp -a "$d/out" "$d/../out.kept"; exit $c')
    return ("unshare", "-m", "sh", "-c", script, "sh", disk), os.path.join(disk, "out")
