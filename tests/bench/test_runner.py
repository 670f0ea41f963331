"""scripts/bench and its parts (scripts/benchlib): its statistics, its
reading of the program's output and of the shim's log (scripts/harness/),
its results files, its reports and its comparison of two runs."""

import contextlib
import copy
import io
import json
import math
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
from datetime import datetime
from unittest import mock

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.join(HERE, "fixtures")
SCRIPT = os.environ.get("RT_BENCH_SCRIPT", os.path.join(HERE, "..", "..", "scripts", "bench"))
DOCS = os.path.join(os.path.dirname(os.path.abspath(SCRIPT)), "..", "docs", "benchmark")

# A plain unittest program (no conftest.py): it puts the script's folder on the
# path itself, for the bench's imports and its own.
sys.path.insert(0, os.path.dirname(os.path.abspath(SCRIPT)))
from harness import boot, environment, files, hints, processes, sdl, shimlog, wayland, x11  # noqa: E402
import benchlib  # noqa: E402  (the same)
from benchlib import charts, cli, comparison, cost as cost_io, counting, outputs, prepare  # noqa: E402
from benchlib import report, results as results_io, running, stats  # noqa: E402  (the same)
sys.path.insert(0, os.path.dirname(HERE))
from caller_shell import caller_shell, recorded, stand_in  # noqa: E402  (tests/, put on the path above)
import demo  # noqa: E402  (scripts/demo.py, whose advice the committed run gives)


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


class Statistics(unittest.TestCase):
    def test_frame_times_skip_the_warm_up(self):
        presents = shimlog.parse_preload_log(read(fixture("shim-forward.log"))).present_ns
        steady = stats.frame_stats(presents)  # the first five frames dropped: all 20 ms
        self.assertAlmostEqual(steady["fps_median"], 50.0)
        self.assertAlmostEqual(steady["frame_ms_p10"], 20.0)

        everything = stats.frame_stats(presents, warmup=0)  # five of 10 ms, four of 20 ms
        self.assertAlmostEqual(everything["fps_median"], 100.0)
        self.assertAlmostEqual(everything["frame_ms_p10"], 10.0)
        self.assertAlmostEqual(everything["frame_ms_p90"], 20.0)

    def test_too_few_frames_give_nothing_and_time_going_back_is_an_error(self):
        self.assertIsNone(stats.frame_stats([1000]))
        self.assertIsNotNone(stats.frame_stats([1000, 2000]))
        with self.assertRaisesRegex(boot.Failure, "do not increase"):
            stats.frame_stats([1000, 2000, 2000], warmup=0)

    def test_the_median_interval_takes_the_order_statistics_that_cover_it(self):
        for values, expected in [
            ([7.0], (7.0, 7.0, 7.0, 0.0)),
            ([3.0, 1.0], (2.0, 1.0, 3.0, 0.5)),
            ([4.0, 1.0, 3.0, 2.0], (2.5, 1.0, 4.0, 0.875)),  # 90 % out of reach: the widest, and its coverage
            ([5.0, 1.0, 4.0, 2.0, 3.0], (3.0, 1.0, 5.0, 0.9375)),
            # Nine rounds: the second lowest and second highest already cover 96 %.
            ([9.0, 1.0, 8.0, 2.0, 7.0, 3.0, 6.0, 4.0, 5.0], (5.0, 2.0, 8.0, 1 - 2 * 10 / 512)),
        ]:
            with self.subTest(values=values):
                for got, wanted in zip(stats.median_interval(values), expected):
                    self.assertAlmostEqual(got, wanted)

    def test_verdicts(self):
        base = [100.0, 101.0, 99.0, 100.5, 99.5]
        for label, a, b, verdict, ratio in [
            ("clearly faster", base, [v * 1.2 for v in base], "faster", 1.2),
            ("clearly slower", base, [v * 0.8 for v in base], "slower", 0.8),
            ("within noise", base, [100.2, 98.8, 101.5, 99.7, 100.1], "within noise", 1.001),
            ("the same rounds", base, list(reversed(base)), "within noise", 1.0),
            # Three rounds each can never reach p < 0.05, however far apart.
            ("too few rounds", base[:3], [v * 2 for v in base[:3]], "cannot tell", 2.0),
        ]:
            with self.subTest(label):
                test = stats.ratio_test(a, b)
                self.assertEqual(test["verdict"], verdict, test)
                self.assertAlmostEqual(test["ratio"], ratio, places=3)
                self.assertLessEqual(test["low"], test["ratio"])
                self.assertGreaterEqual(test["high"], test["ratio"])
                if verdict in ("faster", "slower"):
                    self.assertLess(test["p"], stats.ALPHA)
                    self.assertFalse(test["low"] <= 1.0 <= test["high"], test)

    def test_paired_verdicts_from_the_rounds_side_by_side(self):
        # The load moves from round to round; B is 10 % slower within every round.
        load = [100.0, 80.0, 120.0, 95.0, 70.0, 110.0]
        for label, pairs, verdict, ratio in [
            ("slower in every round", [(a, 0.9 * a) for a in load], "slower", 0.9),
            ("faster in every round", [(a, 1.1 * a) for a in load], "faster", 1.1),
            ("either way", [(a, a * f) for a, f in zip(load, [1.01, 0.99, 1.02, 0.98, 1.0, 1.005])],
             "within noise", 1.0025),
            # Five pairs, however far apart: the exact test cannot go below 0.0625.
            ("five pairs", [(a, 0.5 * a) for a in load[:5]], "cannot tell", 0.5),
            ("none", [], "cannot tell", None),
        ]:
            with self.subTest(label):
                test = stats.paired_test(pairs)
                self.assertEqual(test["verdict"], verdict, test)
                self.assertEqual(test["pairs"], len(pairs))
                if ratio is not None:
                    self.assertAlmostEqual(test["ratio"], ratio, places=4)
        # The same figures unpaired cannot see it: the load's spread hides 10 %.
        self.assertEqual(stats.ratio_test(load, [0.9 * a for a in load])["verdict"], "within noise")

    def test_the_bootstrap_is_seeded(self):
        a, b = [100.0, 103.0, 98.0, 101.0], [110.0, 104.0, 112.0, 108.0]
        self.assertEqual(stats.ratio_test(a, b), stats.ratio_test(a, b))

    def test_rounds_are_shuffled_alike_for_a_seed(self):
        names = ["ceiling", "plain", "software-lines", "opengl-lines"]
        orders = running.round_orders(names, 6, seed=42)
        self.assertEqual(orders, running.round_orders(names, 6, seed=42))
        self.assertNotEqual(orders, running.round_orders(names, 6, seed=43))
        self.assertEqual(len(orders), 6)
        for order in orders:
            self.assertEqual(sorted(order), sorted(names))
        self.assertGreater(len({tuple(o) for o in orders}), 1)


class ProgramOutput(unittest.TestCase):
    def test_rate_lines_are_read_wherever_they_are(self):
        for text, expected in [
            ("", []),
            ("FPS 333.333344\n", ["333.333344"]),
            ("FPS 100.000000\nsomething else\nFPS 99.500000\n", ["100.000000", "99.500000"]),
            ("FPS 101.000000", ["101.000000"]),  # no final newline: the last line of a run
            ("FPS inf\n", ["inf"]),
        ]:
            with self.subTest(text=text):
                self.assertEqual(running.parse_rate_lines(text), expected)

    def test_a_mangled_rate_line_is_an_error(self):
        # The program prints printf's %f (six decimals) or inf, nothing else.
        for line in ("FPS twelve", "FPS 12.5", "FPS -1.000000", "FPS 1e3", "FPS nan", "FPS 12.500000 extra"):
            with self.subTest(line=line), self.assertRaisesRegex(boot.Failure, "unreadable rate line"):
                running.parse_rate_lines(f"FPS 100.000000\n{line}\n")

    def test_shim_log(self):
        log = shimlog.parse_preload_log(read(fixture("shim-forward.log")))
        self.assertEqual(log.presents, 10)
        self.assertEqual(log.present_ns[:2], [1010000000, 1020000000])
        self.assertEqual(log.ticks[:2], [(40, 1000000000), (95, 1055000000)])
        self.assertEqual(len(log.ticks), 5)
        self.assertEqual(log.printed, ["FPS 100.000000", "FPS 50.000000"])
        self.assertEqual(log.shot, {"width": 512, "height": 512, "path": "/tmp/x/frame 1.ppm"})
        self.assertEqual(log.close, {"after": 9, "reason": "frames"})
        self.assertTrue(log.timed())
        self.assertFalse(log.frame_limit)

    def test_fake_mode_lines_read_without_timestamps(self):
        log = shimlog.parse_preload_log("GetTicks -> 3000\nRenderPresent 1\nRenderPresent 2\nshim: frame limit\n")
        self.assertEqual((log.presents, log.present_ns, log.ticks), (2, [None, None], [(3000, None)]))
        self.assertTrue(log.frame_limit)
        self.assertFalse(log.timed())

    def test_shim_log_out_of_order_or_cut_is_an_error(self):
        for text in [
            "RenderPresent 1 @10\nRenderPresent 3 @20\n",
            "RenderPresent\n",
            "RenderPresent 1 @\n",
            "RenderPresent 1 @-5\n",
            "RenderPresent 1 2 @10\n",
            "GetTicks -> abc @10\n",
            "GetTicks 5 @10\n",
            "Shot 512\n",
            "CloseQueued 9 soon\n",
            "CloseQueued nine frames\n",
            "RenderPresent 1 @10\nCallTimes 2 5 6 7 8 2003\n",
            "RenderPresent 1 @10\nCallTimes 1 5 6 7 8\n",
            "RenderPresent 1 @10\nCallTimes 1 5 -6 7 8 2003\n",
            "ClockCost 25 ns\n",
        ]:
            with self.subTest(text=text), self.assertRaises(shimlog.LogError):
                shimlog.parse_preload_log(text)

    def test_call_times_are_read_per_present(self):
        log = shimlog.parse_preload_log("ClockCost 25\nRenderPresent 1 @10\nCallTimes 1 5 6 7 8 2003\n")
        self.assertEqual(log.clock_cost, 25)
        self.assertEqual(log.call_times, [{"frame": 1, "colour": 5, "clear": 6, "lines": 7, "present": 8,
                                           "calls": 2003}])
        self.assertIsNone(shimlog.parse_preload_log("RenderPresent 1 @10\n").clock_cost)

    def test_time_shares_over_the_frames_after_the_warm_up(self):
        def frame(n, colour, lines, present):
            return {"frame": n, "colour": colour, "clear": 1000, "lines": lines, "present": present, "calls": 2003}

        # Seven frames of 1 ms: the first five's calls (huge) are left out,
        # as is frame 6's, which falls before the first present timed.
        presents = [i * 1_000_000 for i in range(1, 9)]
        times = [frame(n, 900_000, 0, 0) for n in range(1, 7)] + [frame(7, 10_000, 200_000, 700_000),
                                                                  frame(8, 30_000, 400_000, 500_000)]
        shares = stats.time_shares(presents, times, 25)
        self.assertEqual(shares["frames"], 2)
        for name, wanted in [("colour", 0.02), ("clear", 0.001), ("lines", 0.3), ("present", 0.6),
                             ("outside", 0.079), ("calls_per_frame", 2003), ("timing_share", 2 * 25 * 4006 / 2e6)]:
            self.assertAlmostEqual(shares[name], wanted, msg=name)
        self.assertIsNone(stats.time_shares(presents, times, None)["timing_share"])
        self.assertIsNone(stats.time_shares(presents, times[:-1], 25), "a frame without its times")
        self.assertIsNone(stats.time_shares(presents[:1], times[:1], 25))
        with self.assertRaisesRegex(boot.Failure, "more than the frames"):
            stats.time_shares(presents, times[:-1] + [frame(8, 0, 2_000_000, 0)], 25)

    def test_the_runner_wants_timestamps(self):
        with self.assertRaisesRegex(boot.Failure, "no timestamps"):
            running.timings("RenderPresent 1\n")

    def test_rate_lines_are_checked_against_the_presents_of_their_stretch(self):
        log = running.timings(read(fixture("shim-forward.log")))
        # Stretch 1: presents 1-5, 10 ms apart (100 FPS); stretch 2: presents 6-9, 20 ms apart.
        checks = stats.rate_checks(log["ticks"], log["presents"], [101.0, 49.5, 60.0])
        self.assertEqual(len(checks), 2)  # no clock readings for a third line
        self.assertEqual([c["presents"] for c in checks], [5, 4])
        self.assertAlmostEqual(checks[0]["from_presents"], 100.0)
        self.assertAlmostEqual(checks[0]["diff_pct"], 1.0)
        self.assertAlmostEqual(checks[1]["from_presents"], 50.0)
        self.assertAlmostEqual(checks[1]["diff_pct"], -1.0)

    def test_an_infinite_rate_never_agrees(self):
        log = running.timings(read(fixture("shim-forward.log")))
        self.assertEqual(stats.rate_checks(log["ticks"], log["presents"], [math.inf])[0]["diff_pct"], math.inf)


class Images(unittest.TestCase):
    def test_frames_compare_pixel_by_pixel(self):
        np = benchlib.numpy()
        black, red, blue = [0, 0, 0], [0x90, 0x30, 0x60], [0, 0, 0xFF]
        shot = np.array([[black, red], [blue, black]], dtype=np.uint8)
        reference = np.array([[black, red], [black, black]], dtype=np.uint8)
        equal, pixels, diff = running.compare_frames(shot, reference)
        self.assertEqual((equal, pixels), (3, 4))
        self.assertEqual(diff.tolist(), [[black, [0x30, 0x10, 0x20]], [[255, 0, 0], black]])
        with self.assertRaisesRegex(boot.Failure, "1x4"):
            running.compare_frames(shot.reshape(4, 1, 3), reference)

    def test_frame_1_is_the_top_left_of_a_larger_window(self):
        def ppm(w, h):
            return f"P6\n{w} {h}\n255\n".encode() + bytes(i % 256 for i in range(w * h * 3))
        for (w, h), error in [((2, 2), None), ((3, 4), None), ((1, 2), "1x2, not 2x2 to 4096x4096"),
                              ((4097, 2), "4097x2, not 2x2 to 4096x4096")]:
            with self.subTest(size=(w, h)):
                if error:
                    with self.assertRaisesRegex(boot.Failure, f"frame 1 does not read back: {error}$"):
                        running.read_frame(ppm(w, h), (2, 2, 3))
                    continue
                pixels = [list(range(i, i + 3)) for i in range(0, w * h * 3, 3)]
                rows = [pixels[y * w:y * w + 2] for y in range(2)]
                self.assertEqual(running.read_frame(ppm(w, h), (2, 2, 3)).tolist(), rows)

    def test_the_shim_s_ppm_in_png_out(self):
        with tempfile.TemporaryDirectory() as tmp:
            ppm = os.path.join(tmp, "f.ppm")
            with open(ppm, "wb") as f:
                f.write(b"P6\n# made by hand\n2 1\n255\n" + b"\x01\x02\x03\x04\x05\x06")
            picture = files.read_image(ppm)
            self.assertEqual(picture.tolist(), [[[1, 2, 3], [4, 5, 6]]])
            png = os.path.join(tmp, "f.png")
            outputs.write_atomic(png, files.png_bytes(picture))
            self.assertEqual(files.read_image(png).tolist(), picture.tolist())
            self.assertEqual(files.png_bytes(picture), files.png_bytes(picture.copy()))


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
        """A file in the test's folder: text as it stands, anything else as JSON."""
        path = os.path.join(self.tmp.name, name)
        with open(path, "w", encoding="utf-8") as f:
            f.write(content if isinstance(content, str) else json.dumps(content))
        return path


class Build(unittest.TestCase):
    def test_the_build_keeps_its_temporary_files_in_the_run_s_folder(self):
        with tempfile.TemporaryDirectory() as tmp:
            record = os.path.join(tmp, "tmpdirs")
            fake = os.path.join(tmp, "cmake")
            with open(fake, "w", encoding="utf-8") as f:
                f.write(f'#!/bin/sh\nprintf "%s\\n" "$TMPDIR" >>{shlex.quote(record)}\n')
            os.chmod(fake, 0o755)
            with mock.patch.dict(os.environ, {"PATH": f"{tmp}:{os.environ['PATH']}"}):
                prepare.build(os.path.join(tmp, "build"))
            tmpdirs = read(record).splitlines()
            self.assertEqual(len(tmpdirs), 2)  # the configure and the build
            for folder in tmpdirs:
                self.assertEqual(os.path.dirname(folder), files.workdir())


class ResultsFiles(Files):
    def test_bad_results_files_are_refused_with_one_line(self):
        deep = "[" * 100000 + "]" * 100000
        for name, content, message in [
            ("missing", None, "no such results file"),
            ("empty", "", "not a readable results file"),
            ("truncated", json.dumps(A)[:200], "not a readable results file"),
            ("not_json", "schema: 1\n", "not a readable results file"),
            ("nested", deep, "nested too deeply"),
            ("an_array", [A], "not a results file of this benchmark"),
            ("no_schema", changed(A, ["schema"], DROP), "not a results file of this benchmark"),
            ("older_version", changed(A, ["schema"], "random_triangles-bench/1"), "another version"),
            ("without_the_call_times", changed(A, ["schema"], "random_triangles-bench/2"), "another version"),
            ("of derived figures", changed(A, ["schema"], "random_triangles-bench/3"), "another version"),
            ("of the banded all-cores ceiling", changed(A, ["schema"], "random_triangles-bench/4"), "another version"),
            ("other_schema", {"schema": "something-else/3", "configs": []}, "another version"),
            ("machine_a_string", changed(A, ["machine"], "x"), "machine: expected an object, got a string"),
            ("ceiling_an_object", changed(A, ["ceiling_rounds"], {}),
             "ceiling_rounds: expected an array, got an object"),
            ("no_ceiling", changed(A, ["ceiling_rounds"], DROP), "lacks the field 'ceiling_rounds'"),
            ("no_bound", changed(A, ["ceiling_rounds", 0, "bound_fps"], DROP),
             "ceiling_rounds[0]: lacks the field 'bound_fps'"),
            ("no_ceiling_rounds", changed(A, ["ceiling_rounds"], []), "ceiling_rounds: has 0 entries"),
            ("threads_fractional", changed(A, ["ceiling_rounds", 0, "all_cores", 1, "threads"], 1.5),
             "ceiling_rounds[0].all_cores[1].threads: expected a whole number"),
            ("no_scaling", changed(A, ["ceiling_rounds", 0, "all_cores"], []),
             "ceiling_rounds[0].all_cores: has 0 entries"),
            ("threads_falling", changed(A, ["ceiling_rounds", 0, "all_cores"],
                                        [{"threads": 2, "fps": 1.0}, {"threads": 1, "fps": 1.0}]),
             "ceiling_rounds[0].all_cores: threads 2, 1 do not rise to the usable CPUs (2)"),
            ("short_of_the_usable_cpus", changed(A, ["ceiling_rounds", 0, "all_cores"], [{"threads": 1, "fps": 1.0}]),
             "ceiling_rounds[0].all_cores: threads 1 do not rise to the usable CPUs (2)"),
            ("no_copies", changed(A, ["ceiling_rounds", 0, "copies"], DROP),
             "ceiling_rounds[0]: lacks the field 'copies'"),
            ("fewer_copies", changed(A, ["ceiling_rounds", 0, "copies", "threads"], 1),
             "ceiling_rounds[0].copies.threads: 1 copies, not one per usable CPU (2)"),
            ("ceiling_negative", changed(A, ["ceiling_rounds", 1, "fps"], -800.0),
             "ceiling_rounds[1].fps: -800 is out of range"),
            ("ceiling_zero", changed(A, ["ceiling_rounds", 1, "fps"], 0), "ceiling_rounds[1].fps: 0 is out of range"),
            ("ceiling_a_string", changed(A, ["ceiling_rounds", 1, "fps"], "10"),
             "ceiling_rounds[1].fps: expected a number, got a string"),
            ("ceiling_true", changed(A, ["ceiling_rounds", 1, "fps"], True),
             "ceiling_rounds[1].fps: expected a number, got a truth value"),
            ("no_presents", changed(A, ["configs", 0, "rounds", 2, "presents"], DROP),
             "configs[0].rounds[2]: lacks the field 'presents'"),
            ("one_present", changed(A, ["configs", 0, "rounds", 2, "presents"], [5]),
             "configs[0].rounds[2].presents: has 1 entries, fewer than 2"),
            ("a_present_negative", changed(A, ["configs", 0, "rounds", 2, "presents", 3], -13),
             "configs[0].rounds[2].presents[3]: -13 is out of range"),
            ("a_present_fractional", changed(A, ["configs", 0, "rounds", 2, "presents", 3], 1.5),
             "configs[0].rounds[2].presents[3]: expected a whole number"),
            ("presents_going_back", changed(A, ["configs", 0, "rounds", 2, "presents", 8], 0),
             "present timestamps do not increase"),
            ("a_tick_a_string", changed(A, ["configs", 0, "rounds", 0, "ticks", 0], "0"),
             "configs[0].rounds[0].ticks[0]: expected a whole number, got a string"),
            ("a_rate_line_a_number", changed(A, ["configs", 0, "rounds", 0, "rate_lines"], [13.0]),
             "configs[0].rounds[0].rate_lines[0]: expected a string, got a number"),
            ("a_rate_line_not_printed_so", changed(A, ["configs", 0, "rounds", 0, "rate_lines"], ["-1.000000"]),
             "configs[0].rounds[0].rate_lines[0]: '-1.000000' is not a figure as the program prints it"),
            ("stopped_by_unknown", changed(A, ["configs", 0, "rounds", 0, "stopped_by"], "boredom"),
             "configs[0].rounds[0].stopped_by: 'boredom' is none of frames, time, None"),
            ("agreement_past_all", changed(A, ["configs", 0, "rounds", 0, "frame1", "pixels"], 0),
             "configs[0].rounds[0].frame1.pixels: 0 is out of range"),
            ("agreement_without_pixels", changed(A, ["configs", 0, "rounds", 0, "frame1"], {"equal": 3}),
             "configs[0].rounds[0].frame1: lacks the field 'pixels'"),
            ("a_round_zero", changed(A, ["configs", 0, "rounds", 0, "round"], 0),
             "configs[0].rounds[0].round: 0 is out of range"),
            ("a_round_a_string", changed(A, ["configs", 0, "rounds", 0], "ok"),
             "configs[0].rounds[0]: expected an object, got a string"),
            ("status_unknown", changed(A, ["configs", 0, "rounds", 0, "status"], "fine"),
             "configs[0].rounds[0].status: 'fine' is none of ok, failed"),
            ("failed_without_error", changed(A, ["configs", 2, "rounds", 0, "error"], DROP),
             "configs[2].rounds[0]: lacks the field 'error'"),
            ("no_rounds", changed(A, ["configs", 0, "rounds"], DROP), "configs[0]: lacks the field 'rounds'"),
            ("orders_short", changed(A, ["orders"], [["plain"]]), "orders: 1 orders for 5 rounds"),
            ("name_an_array", changed(A, ["configs", 0, "name"], ["x"]), "configs[0].name: expected a string"),
            ("name_empty", changed(A, ["configs", 0, "name"], ""), "configs[0].name: is empty"),
            ("name_twice", changed(A, ["configs", 1, "name"], "plain"), "configs[1].name: 'plain' comes twice"),
            ("an_env_a_number", changed(A, ["configs", 0, "env", "SDL_RENDER_DRIVER"], 1),
             "configs[0].env.SDL_RENDER_DRIVER: expected a string, got a number"),
            ("configs_an_object", changed(A, ["configs"], {}), "configs: expected an array"),
            ("cores_fractional", changed(A, ["machine", "cores"], 1.5), "machine.cores: expected a whole number"),
            ("no_usable_cpus", changed(A, ["ceiling_rounds", 0, "usable_cpus"], 0),
             "ceiling_rounds[0].usable_cpus: 0 is out of range"),
            ("usable_cpus_a_string", changed(A, ["ceiling_rounds", 0, "usable_cpus"], "2"),
             "ceiling_rounds[0].usable_cpus: expected a whole number, got a string"),
            ("usable_cpus_not_recorded", changed(A, ["ceiling_rounds", 0, "usable_cpus"], DROP),
             "ceiling_rounds[0]: lacks the field 'usable_cpus'"),
            ("no_sdl", changed(A, ["sdl"], DROP), "lacks the field 'sdl'"),
            ("sdl_version_a_number", changed(A, ["sdl", "version"], 2), "sdl.version: expected a string"),
            ("environment_a_list", changed(A, ["environment"], ["LIBGL_ALWAYS_SOFTWARE=1"]),
             "environment: expected an object, got an array"),
            # Version 6 keeps the caller's names that were left out, never their values.
            ("environment_of_version_5", changed(A, ["environment"], {"LIBGL_ALWAYS_SOFTWARE": "1"}),
             "environment: lacks the field 'children'"),
            ("dropped_with_values", changed(A, ["environment", "dropped"], {"GALLIVM_PERF": "nopt"}),
             "environment.dropped: expected an array, got an object"),
            ("a_child_s_value_a_number", changed(A, ["environment", "children"], {"ceiling": {"PATH": 1}}),
             "environment.children.ceiling.PATH: expected a string, got a number"),
            ("version_5_with_the_environment_of_6",
             changed(changed(A, ["schema"], results_io.SCHEMA_5), ["environment"], {"children": {}}),
             "environment.children: expected a string, got an object"),
            ("a_name_of_escapes", changed(A, ["environment", "children"], {"ceiling": {"\x1b]0;owned\x07": 1}}),
             "environment.children.ceiling.?]0;owned?: expected a string, got a number"),
            ("no_timed_run", changed(A, ["configs", 0, "timed"], DROP), "configs[0]: lacks the field 'timed'"),
            ("timed_status_unknown", changed(A, ["configs", 0, "timed", "status"], "partly"),
             "configs[0].timed.status: 'partly' is none of ok, failed"),
            ("timed_failed_without_error", changed(A, ["configs", 0, "timed"], {"round": None, "status": "failed"}),
             "configs[0].timed: lacks the field 'error'"),
            ("call_times_short", changed(A, ["configs", 0, "timed", "call_times", 3], [4, 5, 6, 7, 8]),
             "configs[0].timed.call_times[3]: has 5 entries, fewer than 6"),
            ("a_call_time_negative", changed(A, ["configs", 0, "timed", "call_times", 3, 2], -6),
             "configs[0].timed.call_times[3][2]: -6 is out of range"),
            ("a_call_time_a_string", changed(A, ["configs", 0, "timed", "call_times", 3, 3], "20 %"),
             "configs[0].timed.call_times[3][3]: expected a whole number, got a string"),
            ("calls_longer_than_the_frames", changed(A, ["configs", 0, "timed", "call_times", 9, 3], 10**12),
             "the calls' times add up to more than the frames'"),
            ("clock_cost_fractional", changed(A, ["configs", 0, "timed", "clock_ns"], 25.5),
             "configs[0].timed.clock_ns: expected a whole number or null"),
            ("video_unknown", changed(A, ["configs", 1, "video"], "mir"),
             "configs[1].video: 'mir' is none of x11, wayland"),
            # Figures past what a counter or a clock holds, or than a machine draws.
            ("a_present_past_any_clock", changed(A, ["configs", 0, "rounds", 2, "presents", 3], 10**30),
             "configs[0].rounds[2].presents[3]: 100000000000... (31 digits) is out of range (no 64-bit counter "
             "holds it)"),
            ("a_present_of_2**63", changed(A, ["configs", 0, "rounds", 2, "presents", 3], 2**63),
             "configs[0].rounds[2].presents[3]: 9223372036854775808 is out of range"),
            ("a_wall_time_of_400_digits", changed(A, ["wall_seconds"], 10**400), "wall_seconds: 100000000000... "
             "(401 digits) is out of range"),
            ("a_ceiling_of_1e308", changed(A, ["ceiling_rounds", 1, "fps"], 1e308),
             "ceiling_rounds[1].fps: 1e+308 is out of range (it must be at most 1e+09)"),
            ("more_pixels_equal_than_there_are",
             changed(A, ["configs", 0, "rounds", 0, "frame1"], {"equal": 10**9, "pixels": 1}),
             "configs[0].rounds[0].frame1: 1000000000 pixels equal of 1"),
            # Rounds that the run's orders do not have.
            ("every_round_99",
             changed(A, ["configs", 0, "rounds"], [{**r, "round": 99} for r in A["configs"][0]["rounds"]]),
             "configs[0].rounds[0].round: 99, not one of the run's 5 rounds"),
            ("a_round_twice", changed(A, ["configs", 1, "rounds", 3, "round"], 2),
             "configs[1].rounds[3]: round 2 comes twice"),
            ("a_round_not_in_its_order", changed(A, ["orders", 2], [n for n in A["orders"][2] if n != "plain"]),
             "configs[0].rounds[2]: the order of round 3 has no 'plain'"),
            ("a_ceiling_round_99", changed(A, ["ceiling_rounds", 4, "round"], 99),
             "ceiling_rounds[4].round: 99, not one of the run's 5 rounds"),
            ("a_round_without_a_number", changed(A, ["configs", 0, "rounds", 0, "round"], None),
             "configs[0].rounds[0].round: None, not one of the run's 5 rounds"),
            ("the_timed_run_in_a_round", changed(A, ["configs", 0, "timed", "round"], 3),
             "configs[0].timed.round: 3, but the run with the calls timed is of no round"),
            ("no_breakdown_order", changed(A, ["breakdown_order"], DROP), "lacks the field 'breakdown_order'"),
            ("breakdown_order_numbers", changed(A, ["breakdown_order"], [1]),
             "breakdown_order[0]: expected a string"),
        ]:
            with self.subTest(name=name):
                path = os.path.join(self.tmp.name, name) if content is None else self.file(name, content)
                for argv in (["compare", path, self.file("b.json", B)], ["report", path]):
                    code, out, err = run_main(argv)
                    self.assertEqual(code, 2, err)
                    self.assertEqual(out, "")
                    self.assertEqual(len(err.splitlines()), 1, err)
                    self.assertTrue(err.startswith(f"bench: {path}: "), err)
                    self.assertIn(message, err)

    def test_the_names_left_out_are_those_no_child_got_as_the_caller_set_them(self):
        # On the user's own display the program gets the caller's DISPLAY; on a private server another one.
        for label, display, dropped in [("the user's display", ":0", ["GALLIVM_PERF", "HOME"]),
                                        ("a private server", ":5", ["DISPLAY", "GALLIVM_PERF", "HOME"])]:
            with self.subTest(label), \
                    mock.patch.dict(os.environ, {"DISPLAY": ":0", "GALLIVM_PERF": "nopt", "HOME": "/root",
                                                 "PATH": "/usr/bin"}, clear=True), \
                    mock.patch.dict(prepare._environments, clear=True):
                prepare.child_env("program", DISPLAY=display)
                recorded = prepare.recorded_environment()
                self.assertEqual(recorded["dropped"], dropped)
                self.assertEqual(recorded["children"]["program"]["DISPLAY"], display)

    def test_numbers_json_can_hold_but_a_rate_cannot_be(self):
        # Python's json reads NaN, Infinity and 1e400 (as inf); none is a measurement.
        for where, text in [(["ceiling_rounds", 0, "fps"], "NaN"), (["ceiling_rounds", 0, "fps"], "Infinity"),
                            (["reference", "pixels_per_frame"], "1e400"), (["ceiling_rounds", 0, "fps"], "-Infinity"),
                            (["configs", 0, "rounds", 0, "presents", 6], "1e400")]:
            with self.subTest(where=where, text=text):
                body = json.dumps(changed(A, where, 12345.5)).replace("12345.5", text)
                code, out, err = run_main(["compare", self.file("a.json", body), self.file("b.json", B)])
                self.assertEqual(code, 2, err)
                self.assertIn("not a readable results file", err)
                self.assertIn("is not a finite number", err)
                self.assertEqual(out, "")

    def test_an_infinite_rate_line_is_what_the_program_printed(self):
        a = changed(A, ["configs", 0, "rounds", 0, "rate_lines"], ["inf"])
        code, out, err = run_main(["compare", self.file("a.json", a), self.file("b.json", B)])
        self.assertEqual(code, 0, err)
        self.assertEqual(derived(a)["configs"][0]["rate_worst_diff_pct"], math.inf)

    def test_what_is_written_reads_back_as_it_was(self):
        path = os.path.join(self.tmp.name, "results.json")
        results_io.write(path, A)
        self.assertEqual(results_io.read_raw(path), A)
        # Only what was observed: the figures shown are derived when read.
        self.assertNotIn("fps_median", read(path))
        self.assertEqual(results_io.read(path), derived(A))

    def test_bad_command_lines(self):
        for argv, message in [
            (["--fastest"], "unrecognized arguments: --fastest"),
            (["reprot", "a.json"],
             "unknown command 'reprot' (run, list, cost, report, compare or false-alarms; see --help)"),
            (["--rounds", "0"], "--rounds: 0 is below 1"),
            (["run", "--rounds", "many"], "--rounds: not a whole number"),
            # A bound, or the rounds' orders would fill the memory before anything ran.
            (["run", "--rounds", "99999999999999999999", "--no-build", "--build-dir", "/nonexistent"],
             "--rounds: 99999999999999999999 is above 1000"),
            (["--rounds", "1001", "--no-build", "--build-dir", "/nonexistent"], "--rounds: 1001 is above 1000"),
            (["run", "--fail-slower", "5"], "unrecognized arguments: --fail-slower 5"),
            (["compare", "a.json", "b.json", "--fail-slower", "-1"], "not a percentage"),
            (["compare", "a.json", "b.json", "--fail-slower", "ten"], "not a number"),
            (["compare", "a.json"], "the following arguments are required: B.json"),
            (["report"], "the following arguments are required: RESULTS.json"),
            (["run", "--update-docs"], "unrecognized arguments: --update-docs"),
            (["list", "--out", "x"], "unrecognized arguments: --out x"),
            (["report", "a.json", "b.json"], "unrecognized arguments: b.json"),
            (["list", "--video", "mir"], "a list of x11 and wayland"),
            (["run", "--sdl", "2.28"], "a list of SDL arms without repeats, of 2.26, 2.32, 3.2"),
            (["run", "--sdl", "3.2,3.2"], "without repeats"),
            (["false-alarms", "a.json"], "give results files in pairs"),
            # Callgrind runs the program itself: the compositor leaves it no place.
            (["cost", "--config", "software-lines-wayland", "--no-build", "--build-dir", "/nonexistent"],
             "--config software-lines-wayland: cost counts on X11 only"),
            (["cost", "--config", "plain", "--config", "plain-wayland+unbatched", "--no-build", "--build-dir",
              "/nonexistent"], "--config plain-wayland+unbatched: cost counts on X11 only"),
            (["cost", "--video", "x11,wayland", "--no-build", "--build-dir", "/nonexistent"],
             "--video x11,wayland: cost counts on X11 only"),
        ]:
            with self.subTest(argv=argv):
                code, out, err = run_main(argv)
                self.assertEqual(code, 2)
                self.assertEqual(out, "")
                self.assertIn(message, err)
                self.assertEqual(len(err.splitlines()), 1, err)

    def test_the_help_names_the_command_as_it_is_run(self):
        for argv, usage in [(["--help"], "usage: scripts/bench [-h] COMMAND ..."),
                            (["report", "--help"], "usage: scripts/bench report [-h]")]:
            with self.subTest(argv=argv):
                code, out, err = run_main(argv)
                self.assertEqual((code, err), (0, ""))
                self.assertTrue(out.startswith(usage), out[:200])

    def test_an_sdl_arm_not_built_is_refused_without_a_build(self):
        debian_12 = {"library": "/usr/lib/libSDL2.so", "sdl2": "2.26.5"}
        with tempfile.TemporaryDirectory() as cache, mock.patch.dict(os.environ, {"XDG_CACHE_HOME": cache}):
            with self.assertRaisesRegex(benchlib.UsageError, r"--sdl 2\.32: that SDL is not built \(scripts/sdl-build "
                                                             r"2\.32 builds it"), \
                    mock.patch.object(sdl, "system_sdl", return_value=debian_12):
                prepare.prepare_arms(["2.26", "2.32"], build_missing=False)
            # The system's SDL is the arm of its own version alone: on Debian 13 "2.26" is built too.
            for system, arm in (("2.26.5", [{"arm": "2.26", "folder": None}]), ("2.32.4", None)):
                with self.subTest(system=system), mock.patch.object(
                        sdl, "system_sdl", return_value={"library": "/usr/lib/libSDL2.so", "sdl2": system}):
                    if arm is None:
                        with self.assertRaisesRegex(benchlib.UsageError, r"--sdl 2\.26: that SDL is not built"):
                            prepare.prepare_arms(["2.26"], build_missing=False)
                    else:
                        self.assertEqual(prepare.prepare_arms(["2.26"], build_missing=False), arm)
        with mock.patch.dict(os.environ, {"RT_SDL_LIBDIR": "/somewhere"}):
            code, _, err = run_main(["run", "--sdl", "2.26,3.2", "--no-build", "--build-dir", "/nonexistent"])
        self.assertEqual(code, 2, err)
        self.assertIn("--sdl and RT_SDL_LIBDIR both choose the SDL", err)

    def test_an_arm_is_the_sdl_it_loaded_or_the_run_fails(self):
        system = {"library": "/usr/lib/x86_64-linux-gnu/libSDL2-2.0.so.0.2600.5", "sdl2": "2.26.5"}
        ours = "/cache/sdl/2.32/lib"
        for folder, arm, version, loaded, says in [
            (None, "2.26", "2.26.5", system["library"], None),
            (ours, "2.32", "2.32.4", f"{ours}/libSDL2-2.0.so.0", None),
            ("/cache/sdl/3.2-compat/lib", "3.2", "2.32.54", "/cache/sdl/3.2-compat/lib/libSDL2-2.0.so.0", None),
            # The prefix's lib/ gone, or a library the linker passed over: the system's is loaded.
            (ours, "2.32", "2.26.5", system["library"], f"the children loaded SDL 2.26.5 from {system['library']}, "
                                                        f"not the SDL in {ours}"),
            (None, "2.26", "2.26.5", "/elsewhere/libSDL2-2.0.so.0", "not the system's"),
            (None, "2.26", "2.32.4", system["library"], "SDL arm 2.26 loaded SDL 2.32.4 from"),
            (ours, "2.32", "2.32.4", None, "rt_probe does not say which SDL it loaded"),
        ]:
            with self.subTest(arm=arm, loaded=loaded, version=version), \
                    mock.patch.object(sdl, "system_sdl", return_value=system), \
                    mock.patch.object(os.path, "realpath", side_effect=lambda path: path):
                probe = {"sdl_version": version, "sdl_library": loaded}
                if says is None:
                    prepare.check_loaded(probe, folder, arm)
                else:
                    with self.assertRaisesRegex(boot.Failure, re.escape(says)):
                        prepare.check_loaded(probe, folder, arm)

    def test_a_write_that_fails_leaves_the_old_file_and_no_debris(self):
        path = os.path.join(self.tmp.name, "results.json")
        outputs.write_atomic(path, '{"old": true}\n')
        with self.assertRaises(TypeError):  # fails inside the write, after the file is open
            outputs.write_atomic(path, 12345)
        self.assertEqual(read(path), '{"old": true}\n')
        self.assertEqual(os.listdir(self.tmp.name), ["results.json"])


class OutputFolders(Files):
    """A place the results cannot go is refused before any work: by a bench
    before its build and its runs, by a report before its charts."""

    def test_an_unusable_output_folder_is_refused_at_once(self):
        tmp = self.tmp.name
        self.file("a-file", "x")
        os.makedirs(os.path.join(tmp, "taken", "results.json"))
        os.makedirs(os.path.join(tmp, "frames-taken"))
        self.file(os.path.join("frames-taken", "frames"), "x")
        results_file = self.file("results.json", A)
        empty_build = os.path.join(tmp, "no-build")
        os.mkdir(empty_build)
        # A bench that got past the check would stop at the empty build folder instead, with status 1.
        commands = {"bench": ["run", "--quick", "--no-build", "--build-dir", empty_build],
                    "report": ["report", results_file]}
        for label, out, message, which in [
            ("a file", f"{tmp}/a-file", "is not a folder", ("bench", "report")),
            ("below a file", f"{tmp}/a-file/out", f"lies below {tmp}/a-file, which is not a folder",
             ("bench", "report")),
            ("a folder that takes no files", "/proc/self", "cannot write there", ("bench", "report")),
            ("a device", "/dev/null", "is not a folder", ("bench", "report")),
            ("a folder where the results file goes", f"{tmp}/taken", "results.json there is a folder", ("bench",)),
            ("a file where the frames go", f"{tmp}/frames-taken", "frames there is not a folder", ("bench",)),
        ]:
            for command in which:
                with self.subTest(label, command=command):
                    code, stdout, err = run_script([*commands[command], "--out", out])
                    self.assertEqual(code, 2, err)
                    self.assertEqual(stdout, "")
                    self.assertEqual(len(err.splitlines()), 1, err)
                    self.assertTrue(err.startswith(f"bench: --out {out}: "), err)
                    self.assertIn(message, err)
        self.assertEqual(sorted(os.listdir(tmp)), ["a-file", "frames-taken", "no-build", "results.json", "taken"])

    def test_a_missing_output_folder_is_made(self):
        out = os.path.join(self.tmp.name, "new", "report")
        code, _, err = run_script(["report", self.file("results.json", A), "--out", out])
        self.assertEqual(code, 0, err)
        self.assertEqual(sorted(os.listdir(out)), ["breakdown.png", "chart.png", "scaling.png", "table.md"])

    def test_a_full_output_folder_is_one_line(self):
        wrap, out = small_disk(self, self.tmp.name, 65536, 0)
        done = subprocess.run([*wrap, sys.executable, SCRIPT, "report", self.file("results.json", A), "--out", out],
                              stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120, check=False)
        self.assertEqual((done.returncode, done.stdout), (1, ""), done.stderr)
        self.assertEqual(done.stderr, f"bench: --out {out}: table.md cannot be written (No space left on device)\n")


def table_rows(text):
    """{first cell: the other cells} of every Markdown table row in text."""
    return {r.split(" | ")[0][2:]: [c.strip(" |") for c in r.split(" | ")[1:]] for r in text.splitlines()
            if r.startswith("| ") and "---" not in r}


class Comparison(Files):
    def compare(self, a, b, *options):
        return run_main(["compare", self.file("a.json", a), self.file("b.json", b), *options])

    def test_each_configuration_gets_its_ratio_and_verdict(self):
        code, out, err = self.compare(A, B)
        self.assertEqual(code, 0, err)
        self.assertEqual(err, "")
        rows = table_rows(out)
        self.assertEqual(rows["one-core ceiling"][:3], ["800.0", "1,000.0", "1.250×"])
        self.assertEqual(rows["one-core ceiling"][-1], "**faster**")
        # B's machine drew the ceiling 1.25 times as fast: the rest is the code's.
        self.assertEqual(rows["software-default"][:3], ["100.0", "150.0", "1.200×"])
        self.assertEqual(rows["software-default"][-2:], ["÷ ceiling", "**faster**"])
        self.assertEqual(rows["plain"][-1], "within noise")
        low, high = (float(x) for x in rows["plain"][3].split("–"))
        self.assertLess(low, 1.0)
        self.assertGreater(high, 1.0)
        self.assertEqual(rows["opengl-lines"], ["–", "125.0", "–", "–", "–", "–", "failed in A"])
        self.assertEqual(rows["software-geometry"], ["–", "90.0", "–", "–", "–", "–", "not in A"])
        self.assertIn("Mann–Whitney U", out)
        self.assertIn("95 % percentile bootstrap", out)

    def test_fail_slower_gates_on_a_slowdown_beyond_the_noise(self):
        slower = results("CPU A", steady(800.0), [("plain", steady(13.0)), ("software-default", steady(80.0)),
                                                  ("opengl-lines", None)])
        for label, b, threshold, status in [
            ("20 % slower, gate at 5 %", slower, "5", 1),
            ("20 % slower, gate at 30 %", slower, "30", 0),
            ("no slower configuration", B, "5", 0),
            ("the same run", A, "0", 0),
            ("failed in B only", changed(B, ["configs", 0, "rounds"], [{"round": 1, "status": "failed",
                                                                        "error": "exit 1"}]), "50", 1),
        ]:
            with self.subTest(label):
                code, out, err = self.compare(A, b, "--fail-slower", threshold)
                self.assertEqual(code, status, err)
                self.assertIn("| configuration |", out)
                if status:
                    self.assertEqual(len(err.splitlines()), 1, err)
                    self.assertIn("software-default", err)
                    self.assertIn(f"by more than {threshold} %", err)
                else:
                    self.assertEqual(err, "")
        code, out, err = self.compare(A, slower)
        self.assertEqual(code, 0, err)
        self.assertEqual(table_rows(out)["software-default"][-1], "**slower**")

    def test_the_machine_s_drift_between_runs_cancels_against_the_round_s_ceiling(self):
        drift = [1.0, 1.02, 0.98, 1.01, 0.99]  # within a run the load barely moves ...
        base = results("CPU A", [1000.0 * d for d in drift],
                       [("plain", [13.0 * d for d in drift]), ("software-lines", [300.0 * d for d in drift])])
        # ... between runs it took a fifth of the machine: the ceiling and plain both lose it;
        # software-lines lost a fifth more of its own.
        later = results("CPU A", [800.0 * d for d in drift],
                        [("plain", [13.0 * 0.8 * d for d in drift]),
                         ("software-lines", [300.0 * 0.64 * d for d in drift])])
        raw = {row[0]: row for row in comparison.compare_rows(derived(base), derived(later), comparison.RAW)}
        chosen = {row[0]: row for row in comparison.compare_rows(derived(base), derived(later))}
        self.assertEqual(raw["plain"][3]["verdict"], "slower")
        self.assertEqual((chosen["plain"][6], chosen["plain"][3]["verdict"]), ("÷ ceiling", "within noise"))
        self.assertEqual(chosen["software-lines"][3]["verdict"], "slower")
        self.assertAlmostEqual(chosen["software-lines"][3]["ratio"], 0.8)
        # Where the ceiling does not tell the runs apart, dividing would add its noise: it is not done.
        jumpy = results("CPU A", [1000.0, 1300.0, 700.0, 1200.0, 800.0], [("plain", [13.0 * d for d in drift])])
        self.assertEqual(comparison.compare_rows(derived(base), derived(jumpy))[4][6], "FPS")
        # llvmpipe draws a GL renderer on every core: when the all-cores ceiling moved, it cannot tell.
        gl = copy.deepcopy(later)
        gl["configs"][1]["env"] = {"SDL_RENDER_DRIVER": "opengl"}
        base_gl = changed(base, ["configs", 1, "env"], {"SDL_RENDER_DRIVER": "opengl"})
        row = comparison.compare_rows(derived(base_gl), derived(gl))[5]
        self.assertEqual((row[6], row[3]["verdict"]), ("FPS, all cores' load moved", "cannot tell"))
        steady_cores = changed(gl, ["ceiling_rounds"], base["ceiling_rounds"])
        row = comparison.compare_rows(derived(base_gl), derived(steady_cores))[5]
        self.assertEqual((row[6], row[3]["verdict"]), ("FPS", "slower"))
        # Counted as runs of the same code: plain is an alarm on FPS alone, not as compare decides.
        self.assertEqual(comparison.false_alarms([(derived(base), derived(later))]),
                         [{"FPS": (2, 2), "chosen": (2, 1)}])
        code, out, err = run_main(["false-alarms", fixture("shim-forward.log")])
        self.assertEqual(code, 2, err)
        self.assertIn("in pairs", err)

    def test_a_comparison_of_few_rounds_says_it_cannot_decide(self):
        a = results(ceiling=(800.0, 810.0, 790.0), configs=[("plain", [10.0, 10.1, 9.9])])
        b = results(ceiling=(800.0, 810.0, 790.0), configs=[("plain", [20.0, 20.1, 19.9])])
        code, out, err = self.compare(a, b)
        self.assertEqual(code, 0, err)
        self.assertEqual(table_rows(out)["plain"][-1], "cannot tell")
        self.assertIn("no p can fall below 0.05 (the least is 0.100)", out)

    def test_too_few_rounds_for_an_interval_or_a_test_cannot_tell(self):
        one = results(ceiling=(800.0,), configs=[("plain", [10.0]), ("software-default", [100.0])])
        five = results(ceiling=steady(800.0), configs=[("plain", steady(10.0)), ("software-default", steady(50.0))])
        two = results(ceiling=(800.0, 810.0), configs=[("plain", [10.0, 10.1]), ("software-default", [100.0, 101.0])])
        two_halved = results(ceiling=(800.0, 810.0), configs=[("plain", [10.0, 10.1]),
                                                              ("software-default", [50.0, 50.5])])
        for label, a, b, interval in [
            ("one round in A", one, five, False),
            ("one round in B", five, one, False),
            ("one round in each", one, one, False),
            ("two rounds in each, halved", two, two_halved, True),  # an interval, but no p can reach 0.05
        ]:
            with self.subTest(label):
                code, out, err = self.compare(a, b)
                self.assertEqual((code, err), (0, ""))
                rows = table_rows(out)
                for name in ("bound", "one-core ceiling", "all-cores ceiling", "plain", "software-default"):
                    self.assertEqual(rows[name][-1], "cannot tell", name)
                    self.assertEqual(rows[name][3] != "–", interval, rows[name])
                    self.assertEqual(rows[name][4] != "–", interval, rows[name])
                self.assertIn("no p can fall below 0.05", out)
                # Not one configuration decided: the gate cannot pass, nor call any of them slower.
                code, out, err = self.compare(a, b, "--fail-slower", "5")
                self.assertEqual(code, 1, err)
                self.assertIn("| software-default |", out)
                self.assertEqual(len(err.splitlines()), 1, err)
                self.assertIn(": plain cannot tell (too few rounds); software-default cannot tell (too few rounds)\n",
                              err)
                self.assertNotIn(" is slower by", err)

    def test_the_gate_is_on_the_configurations_compared(self):
        def ceiling_times(run, factor):
            out = copy.deepcopy(run)
            for r in out["ceiling_rounds"]:
                for figure in (r, *r["all_cores"], r["copies"]):
                    for key in ("bound_fps", "fps"):
                        if key in figure:
                            figure[key] *= factor
            return out

        none = results(ceiling=steady(800.0))
        failed = results(ceiling=steady(800.0), configs=[("plain", None), ("software-default", None)])
        one_round = changed(B, ["configs", 1, "rounds"], B["configs"][1]["rounds"][:1])
        gl_a = changed(A, ["configs", 1, "env"], {"SDL_RENDER_DRIVER": "opengl"})
        gl_b = changed(ceiling_times(B, 0.5), ["configs", 0, "env"], {"SDL_RENDER_DRIVER": "opengl"})
        for label, a, b, status, message in [
            ("the bound and the ceilings halved, the configurations alike", A, ceiling_times(A, 0.5), 0, None),
            ("no configuration in B", A, none, 1, ": plain not in B; software-default not in B\n"),
            ("one missing from B", A, changed(B, ["configs"], B["configs"][:1]), 1, ": plain not in B\n"),
            ("one of one round in B", A, one_round, 1, ": plain cannot tell (too few rounds)\n"),
            ("one drawn on every core while their load moved", gl_a, gl_b, 1,
             ": software-default cannot tell (all cores' load moved)\n"),
            ("none in either", none, none, 1, "no configuration of A and B was compared; nothing"),
            ("every one failed in A", failed, B, 1, "no configuration of A and B was compared; nothing"),
        ]:
            with self.subTest(label):
                code, out, err = self.compare(a, b, "--fail-slower", "5")
                self.assertEqual(code, status, err)
                self.assertIn("| all-cores ceiling |", out)
                if message is None:
                    self.assertEqual(err, "")
                    self.assertEqual(table_rows(out)["all-cores ceiling"][-1], "**slower**")
                else:
                    self.assertEqual(len(err.splitlines()), 1, err)
                    self.assertIn(message, err)

    def test_names_cannot_break_the_tables(self):
        for name, cell in [
            ("a|b", "a\\|b"),
            ("two\nlines", "two lines"),
            ("*bold* _it_ `code`", "\\*bold\\* \\_it\\_ \\`code\\`"),
            ("<b>&amp;</b>", "\\<b\\>\\&amp;\\</b\\>"),
            ("back\\slash", "back\\\\slash"),
        ]:
            with self.subTest(name=name):
                a = results(configs=[(name, steady(10.0))])
                b = results(configs=[(name, steady(20.0))])
                for table in (comparison.compare(derived(a), derived(b))[0], report.markdown_table(derived(a))):
                    row = [r for r in table.splitlines() if r.startswith(f"| {cell} | ")]
                    self.assertEqual(len(row), 1, table)
                    # Every row has as many unescaped bars as the header.
                    header = [r for r in table.splitlines() if r.startswith("| configuration")][0]
                    self.assertEqual(row[0].replace("\\\\", "").replace("\\|", "").count("|"), header.count("|"), row)

    def test_update_docs_writes_the_comparison_s_page_alone(self):
        page = os.path.join(self.tmp.name, "docs", "compare.md")
        os.mkdir(os.path.dirname(page))
        with mock.patch.object(report, "DOC_COMPARE", page), mock.patch.object(report, "REPO", self.tmp.name), \
                mock.patch.object(report, "DOC", os.path.join(self.tmp.name, "missing.md")), \
                mock.patch.object(report, "README", os.path.join(self.tmp.name, "missing-too.md")):
            code, out, err = self.compare(A, B, "--update-docs")
        self.assertEqual(code, 0, err)
        self.assertEqual(read(page), out)
        self.assertEqual(err, "bench: rewrote docs/compare.md\n")

    def test_runs_from_different_machines_compare_with_a_warning(self):
        other = changed(changed(B, ["machine", "cpu"], "CPU B"), ["machine", "cores"], 15)
        for r in other["ceiling_rounds"]:
            r["usable_cpus"] = r["all_cores"][-1]["threads"] = r["copies"]["threads"] = 15
        other["environment"]["sdl_libdir"] = "/opt/sdl/lib"
        code, out, err = self.compare(A, other)
        self.assertEqual(code, 0, err)
        self.assertIn("| software-default | 100.0 | 150.0 | 1.200×", out)
        self.assertEqual(len(err.splitlines()), 1, err)
        self.assertIn("warning", err)
        self.assertIn("cpu 'CPU A' vs 'CPU B'", err)
        self.assertIn("cores 2 vs 15", err)
        self.assertIn("usable CPUs 2 vs 15", err)
        self.assertIn("environment none set vs RT_SDL_LIBDIR=/opt/sdl/lib", err)


class Report(Files):
    RESULTS = results("CPU A", [1000.0, 980.0, 1020.0, 990.0, 1010.0], [
        ("plain", [13.0, 12.0, 14.0, 12.5, 13.5]),
        ("software-lines", [300.0, 290.0, 310.0, 295.0, 305.0]),
        ("opengl-lines", None),
    ])

    def test_the_wayland_runs_are_rows_of_their_own(self):
        both = results("CPU A", [1000.0] * 5, [("software-lines", [300.0] * 5), ("software-lines-wayland", [280.0] * 5),
                                               ("opengl-lines-wayland", None)])
        for c in both["configs"]:
            c["video"] = "wayland" if c["name"].endswith("-wayland") else "x11"
        rows = table_rows(report.markdown_table(derived(both)))
        self.assertEqual(rows["software-lines"][0], "300.0")
        self.assertEqual(rows["software-lines-wayland"][0], "280.0")
        self.assertEqual(rows["opengl-lines-wayland"][0], "failed: round 1: exit 1: no renderer")
        code, _, err = run_main(["report", self.file("both.json", both)])
        self.assertEqual(code, 0, err)
        code, _, err = run_main(["report", self.file("mir.json", changed(both, ["configs", 1, "video"], "mir"))])
        self.assertEqual(code, 2)
        self.assertIn("configs[1].video: 'mir' is none of x11, wayland", err)

    def test_the_summary_and_the_table_of_a_run(self):
        path = self.file("results.json", self.RESULTS)
        code, out, err = run_main(["report", path])
        self.assertEqual(code, 0, err)
        self.assertEqual(err, "")
        # Bound 20x and all cores 2x the one-core ceiling; tuned alone 1.1x it.
        for line in ["- **Bound** (the stores a frame cannot do without, at this CPU's fastest store rate): "
                     "**20,000 FPS**.",
                     "**1,000 FPS** (980–1,020); the tuned rasteriser alone draws 1,100 FPS, 5.5 % of the bound, "
                     "and 2.20 times the textbook Bresenham (500 FPS).",
                     "frames in flight on 2 threads, each drawing whole frames, a frame done only once every frame "
                     "before it is; the run could use 2 of the machine's 2 CPUs): **2,000 FPS** (1,960–2,040), "
                     "1.8 times the tuned rasteriser alone on one core; 2 independent copies of its one-core loop, "
                     "measured beside it in every round, draw 2,500 FPS together, and the ceiling is **80.0 %** of "
                     "them (80.0 %–80.0 %, the rounds' own ratios).",
                     "- **Fastest on X11** drawing the reference's frame 1: software-lines, 300.0 FPS (30.0 % of "
                     "the one-core ceiling, 15.0 % of the all-cores one), to paste: "
                     "`SDL_RENDER_DRIVER=software SDL_FRAMEBUFFER_ACCELERATION=0 random_triangles`.",
                     "- **plain** (no hint, what a user gets): 13.0 FPS, 1.3 % of the one-core ceiling; "
                     "the fastest configuration is 23.1 times as fast.",
                     "5 rounds in shuffled order (seed 7), 3.3 minutes in all",
                     "coverage 93.8 %",
                     "frames in flight on 1 to 2 threads (the median of the rounds and its interval; [chart]"
                     "(scaling.png)); 2 independent copies of the one-core loop: 2,500 FPS."]:
            self.assertIn(line, out)
        self.assertEqual(table_rows(report.scaling_table(derived(self.RESULTS))),
                         {"threads": ["1", "2"], "FPS": ["1,100", "2,000"], "interval": ["1,078–1,122", "1,960–2,040"],
                          "times 1 thread": ["1.00", "1.82"]})
        rows = table_rows(out)
        self.assertEqual(rows["software-lines"], ["300.0", "290.0–310.0", "5", "3.00–3.67", "5, ≤ 1.00 %", "215.0",
                                                  "30.0 %", "15.0 %", "100.000 %", "1.0 / 0.5 / 20.0 / 70.0 / 8.5"])
        # The timed runs at 0.97 times the first round: 13/13 and 300/300.
        # 2 x 25 ns x 2003 calls in a frame of 1 / (0.97 x 13) s, and of 1 / (0.97 x 300) s.
        self.assertIn("the timed runs' FPS are 0.97–0.97 times the rounds' median; the timing's own cost, two clock "
                      "readings of 25 ns per call at 2003 calls a frame, is 0.13 %–2.91 % of the frame time.", out)
        self.assertEqual(rows["plain"][:2], ["13.0", "12.0–14.0"])
        self.assertEqual(rows["opengl-lines"][0], "failed: round 1: exit 1: no renderer")
        self.assertEqual(read(os.path.join(self.tmp.name, "table.md")), report.markdown_table(derived(self.RESULTS)))
        for chart in ("chart.png", "breakdown.png", "scaling.png"):
            with open(os.path.join(self.tmp.name, chart), "rb") as f:
                self.assertTrue(f.read(8).startswith(b"\x89PNG"), chart)

    def test_the_summary_says_what_the_runs_left_out_of_the_caller_s_settings(self):
        # Version 5 kept them with their values; 6 by name, with the SDL folder chosen apart.
        new = {"children": {"ceiling": {"PATH": "/usr/bin"}}, "dropped": ["GALLIVM_PERF", "HOME"],
               "sdl_libdir": "/opt/sdl/lib"}
        for label, schema, recorded_env, says in [
            ("version 5", results_io.SCHEMA_5, {"LIBGL_ALWAYS_SOFTWARE": "1", "RT_SDL_LIBDIR": "/opt/sdl/lib"},
             "; the caller's settings (left out of the runs but RT_SDL_LIBDIR): `LIBGL_ALWAYS_SOFTWARE=1`, "
             "`RT_SDL_LIBDIR=/opt/sdl/lib`. "),
            ("version 5, none", results_io.SCHEMA_5, {}, "in all. From"),
            ("version 6", results_io.SCHEMA, new, "; the SDL from `RT_SDL_LIBDIR=/opt/sdl/lib`; the caller's "
             "settings left out of the runs: `GALLIVM_PERF`, `HOME`. "),
            ("version 6, none", results_io.SCHEMA, {"children": {}, "dropped": [], "sdl_libdir": None}, "in all. From"),
        ]:
            with self.subTest(label):
                raw = {**self.RESULTS, "schema": schema, "environment": recorded_env}
                code, out, err = run_main(["report", self.file("results.json", raw)])
                self.assertEqual(code, 0, err)
                self.assertIn(says, out)

    def test_a_configuration_whose_timed_run_failed_says_so(self):
        failed = changed(self.RESULTS, ["configs", 0, "timed"], {"round": None, "status": "failed",
                                                                 "error": "exit 1: gone"})
        table = report.markdown_table(derived(failed))
        rows = table_rows(table)
        self.assertEqual(rows["plain"][-1], "failed: exit 1: gone")
        self.assertEqual(rows["software-lines"][-1], "1.0 / 0.5 / 20.0 / 70.0 / 8.5")
        lines = table.splitlines()
        widths = {line.count("|") for line in lines[:2]}
        self.assertEqual(widths, {line.count("|") for line in lines if "opengl" in line})
        for label, timed, error in [
            ("without call times", a_round(None, 290.0), "the shim logged no call times"),
        ]:
            with self.subTest(label):
                run = derived(changed(self.RESULTS, ["configs", 1, "timed"], timed))
                self.assertEqual(run["configs"][1]["breakdown"], {"status": "failed", "error": error})
        # A configuration swept from a base one is not timed: no figure, and no failure.
        untimed = derived(changed(self.RESULTS, ["configs", 1, "timed"], None))
        self.assertEqual(untimed["configs"][1]["breakdown"]["status"], "none")
        self.assertEqual(table_rows(report.markdown_table(untimed))["software-lines"][-1], "–")

    def test_the_headline_figures_name_the_fastest_and_plain_when_they_ran(self):
        first = ("A quick run on 2026-12-30: CPU A, 2 cores, SDL 2.26.5 on a private Xvfb; each figure the median of "
                 "5 rounds ([results file](docs/benchmark/results.json)).")
        plain = "- **plain** (no hint, what a user gets): **13.0 FPS**."
        ceilings = ("- **CPU ceilings** of this run on this machine (the same frames drawn by a tuned rasteriser, no "
                    "present; they move with the machine and its load): **1,000 FPS** on one core, **2,000 FPS** with "
                    "frames in flight on 2 threads (80.0 % of what 2 independent one-core copies draw together); the "
                    "bound, which no rasteriser of these frames could beat on this machine in this run: 20,000 FPS.")
        fastest = "- **Fastest on X11** drawing the reference's frame 1: software-lines, **300.0 FPS**"
        line = "`SDL_RENDER_DRIVER=software SDL_FRAMEBUFFER_ACCELERATION=0 random_triangles`."
        only_plain = changed(results("CPU A", [1000.0] * 5, [("plain", [13.0] * 5)]), ["configs", 0, "env"], {})
        # software-lines draws a frame 1 of its own: plain is the fastest that draws the reference's.
        astray = copy.deepcopy(self.RESULTS)
        for r in astray["configs"][1]["rounds"]:
            r["frame1"]["equal"] = r["frame1"]["pixels"] - 300
        for label, run, lines in [
            ("plain and a faster one", self.RESULTS, [plain, fastest + ", 23.1 times plain: " + line]),
            ("the fastest on Wayland", changed(self.RESULTS, ["configs", 1, "video"], "wayland"),
             [plain, "- **Fastest on X11** drawing the reference's frame 1: plain, **13.0 FPS**: "
                     "`SDL_RENDER_DRIVER=software SDL_FRAMEBUFFER_ACCELERATION=0 random_triangles`.",
              "- **Fastest on Wayland** drawing the reference's frame 1: software-lines, **300.0 FPS**, 23.1 times "
              "plain: `SDL_VIDEODRIVER=wayland SDL_RENDER_DRIVER=software SDL_FRAMEBUFFER_ACCELERATION=0 "
              "random_triangles`."]),
            ("the fastest draws another frame 1", astray,
             [plain, "- **Fastest on X11** drawing the reference's frame 1: plain, **13.0 FPS**: "
                     "`SDL_RENDER_DRIVER=software SDL_FRAMEBUFFER_ACCELERATION=0 random_triangles` (fastest whatever "
                     "it draws: software-lines, "
                     "300.0 FPS, frame 1 99.89 % the same)."]),
            ("plain the fastest", only_plain,
             [plain, "- **Fastest on X11** drawing the reference's frame 1: plain, **13.0 FPS**: `random_triangles`."]),
            ("no plain", results("CPU A", [1000.0] * 5, [("software-lines", [300.0] * 5)]), [fastest + ": " + line]),
            ("every configuration failed", results("CPU A", [1000.0] * 5, [("plain", None)]), []),
        ]:
            with self.subTest(label):
                self.assertEqual(report.headline_block(derived(run), "docs/benchmark/").splitlines(),
                                 [first, "", *lines, ceilings])

    def test_paste_lines_carry_only_the_sdl_hints_the_bench_knows(self):
        # A results file is input like any other: its settings reach a shell line only when they are SDL's.
        for env, said in [
            ({"LD_PRELOAD": "/tmp/x.so"}, "'LD_PRELOAD' is not an SDL hint the bench knows"),
            ({"PATH": "/tmp/evil", "SDL_RENDER_DRIVER": "software"}, "'PATH' is not an SDL hint"),
            ({"X": "$(touch /tmp/owned)"}, "'X' is not an SDL hint"),
            ({"SDL_RENDER_DRIVER": "software\x1b]0;owned\x07"},
             "does not take SDL_RENDER_DRIVER='software\\x1b]0;owned"),
            ({"SDL_RENDER_DRIVER": "vulkan"}, "SDL 2.26.5 does not take SDL_RENDER_DRIVER='vulkan'"),
            ({"SDL_RENDER_LINE_METHOD": "9"}, "does not take SDL_RENDER_LINE_METHOD='9'"),
        ]:
            with self.subTest(env=env):
                path = self.file("crafted.json", changed(self.RESULTS, ["configs", 1, "env"], env))
                code, out, err = run_main(["report", path])
                self.assertEqual((code, out), (2, ""), err)
                self.assertTrue(err.startswith("bench: configuration 'software-lines': ") and said in err, err)
                self.assertTrue(err.endswith("\n") and err[:-1].isprintable(), repr(err))
                # Refused before anything is written.
                self.assertEqual(os.listdir(self.tmp.name), ["crafted.json"])

    def test_the_documents_get_the_report_between_their_markers_only(self):
        docs = os.path.join(self.tmp.name, "repo")
        os.makedirs(os.path.join(docs, "docs", "benchmark"))
        path = os.path.join(docs, "docs", "benchmark", "results.json")
        with open(path, "w", encoding="utf-8") as f:
            json.dump(self.RESULTS, f)
        readme, doc = os.path.join(docs, "README.md"), os.path.join(docs, "docs", "benchmark.md")
        run = derived(self.RESULTS)
        pages = ((readme, report.HEADLINE_MARKERS, report.headline_block(run, "docs/benchmark/"),
                  "(docs/benchmark/results.json)"),
                 (doc, report.TABLE_MARKERS, report.report_block(run, "benchmark/"), "(benchmark/chart.png)"))
        for document, (start, end), _, _ in pages:
            with open(document, "w", encoding="utf-8") as f:
                f.write(f"# Title\n\nBefore.\n\n{start}\nold table\n| 1 |\n{end}\n\nAfter.\n")
        with mock.patch.object(report, "README", readme), mock.patch.object(report, "DOC", doc), \
                mock.patch.object(report, "REPO", docs):
            code, _, err = run_main(["report", path, "--update-docs"])
            self.assertEqual(code, 0, err)
            for document, (start, end), block, link in pages:
                text = read(document)
                self.assertEqual(text, f"# Title\n\nBefore.\n\n{start}\n{block}{end}\n\nAfter.\n")
                self.assertIn(link, text)
            # The table's one home is the page: no table.md beside it.
            self.assertEqual(sorted(os.listdir(os.path.dirname(path))),
                             ["advice.json", "breakdown.png", "chart.png", "results.json", "scaling.png"])

            with open(doc, "w", encoding="utf-8") as f:
                f.write("no markers here\n")
            code, _, err = run_main(["report", path, "--update-docs"])
            self.assertEqual(code, 1)
            self.assertIn("docs/benchmark.md has no single <!-- bench-table:start -->", err)

    def test_a_file_s_text_cannot_forge_a_marker_nor_reach_a_terminal_raw(self):
        a5 = changed(A, ["schema"], results_io.SCHEMA_5)  # version 5 kept the caller's values
        for label, run in [
            ("an environment value", changed(a5, ["environment"], {"X": FORGED})),
            ("a child's environment value", changed(A, ["environment", "children"], {"program": {"X": FORGED}})),
            ("a name left out", changed(A, ["environment", "dropped"], [FORGED])),
            ("the command", changed(A, ["command"], FORGED)),
        ]:
            with self.subTest(label):
                update_docs_twice(self, os.path.join(self.tmp.name, "repo"), run)
        # The warnings of a comparison are for the terminal too.
        code, out, err = run_main(["compare", self.file("a.json", changed(a5, ["environment"], {"X": FORGED})),
                                   self.file("b.json", B)])
        self.assertEqual(code, 0, err)
        self.assertIn("environment X=x <!-- bench-table:end --> <!-- bench-headline:start --> `y` ?]0;owned? ?[2J vs "
                      "none set", err)

    def test_a_name_is_shown_as_it_stands_in_the_charts(self):
        # matplotlib takes what lies between two $ for TeX, and fails on a macro it does not know.
        name = r"soft$\nosuchmacro$lines"
        run = changed(self.RESULTS, ["configs", 1, "name"], name)
        run["orders"] = [[name if n == "software-lines" else n for n in order] for order in run["orders"]]
        code, out, err = run_main(["report", self.file("results.json", run)])
        self.assertEqual((code, err), (0, ""))
        self.assertIn(f"| {report.md(name)} | 300.0 |", out)

    def test_the_breakdown_s_legend_leaves_its_axis_label_clear(self):
        plt = files.pyplot()
        drawn = []
        save = charts._save_figure

        def kept(fig, plt_, path, **kwargs):
            save(fig, plt_, path, **kwargs)
            drawn.append(fig)

        for count in (1, 2, 12):
            with self.subTest(configurations=count):
                run = results("CPU A", steady(800.0), [(f"software-{i}", steady(100.0)) for i in range(count)])
                with mock.patch.object(charts, "_save_figure", kept):
                    charts.write_breakdown_chart(os.path.join(self.tmp.name, "breakdown.png"), derived(run))
                fig = drawn.pop()
                renderer = fig.canvas.get_renderer()
                [ax] = fig.axes
                legend = ax.get_legend() or fig.legends[0]
                label = ax.xaxis.label.get_window_extent(renderer)
                box = legend.get_window_extent(renderer)
                self.assertFalse(box.overlaps(label), (box, label))
                self.assertGreaterEqual(box.y0, 0)
                plt.close(fig)

    def test_update_docs_checks_every_page_before_it_writes_any(self):
        repo = os.path.join(self.tmp.name, "repo")
        os.makedirs(os.path.join(repo, "docs", "benchmark"))
        readme, doc = os.path.join(repo, "README.md"), os.path.join(repo, "docs", "benchmark.md")
        runs = os.path.join(self.tmp.name, "runs")
        os.mkdir(runs)
        a = os.path.join(runs, "a.json")
        with open(a, "w", encoding="utf-8") as f:
            json.dump(A, f)
        tables = "\n".join(report.TABLE_MARKERS) + "\n"
        headline = "\n".join(report.HEADLINE_MARKERS) + "\n"

        def update_docs(pages):
            for path, text in pages.items():
                with open(path, "w", encoding="utf-8") as f:
                    f.write(text)
            with mock.patch.object(report, "README", readme), mock.patch.object(report, "DOC", doc), \
                    mock.patch.object(report, "REPO", repo):
                return run_main(["report", a, "--update-docs"])

        for label, pages, broken in [
            ("the second page's markers missing", {readme: headline, doc: "none\n"}, "docs/benchmark.md"),
            ("the first page's markers missing", {readme: "none\n", doc: tables}, "README.md"),
            ("README with the table's markers, not its own", {readme: tables, doc: tables}, "README.md"),
            ("a part twice", {readme: headline, doc: tables + tables}, "docs/benchmark.md"),
        ]:
            with self.subTest(label):
                for name in os.listdir(runs):
                    if name != "a.json":
                        os.unlink(os.path.join(runs, name))
                code, out, err = update_docs(pages)
                self.assertEqual(code, 1, err)
                self.assertEqual(out, "")
                self.assertEqual(len(err.splitlines()), 1, err)
                self.assertTrue(err.startswith(f"bench: {broken} has no single "), err)
                for path, text in pages.items():
                    self.assertEqual(read(path), text, f"{path} was written")
                self.assertEqual(os.listdir(runs), ["a.json"])
                # With both pages whole, the same command writes them all.
                whole = {readme: headline, doc: tables}
                code, _, err = update_docs(whole)
                self.assertEqual(code, 0, err)
                self.assertTrue(all(read(path) != text for path, text in whole.items()))


class CommittedDocs(unittest.TestCase):
    """What README.md, docs/benchmark.md and docs/benchmark/compare.md show of
    the committed runs is what the report and the comparison make of them,
    the table in one page only."""

    def test_the_pages_hold_the_committed_run_s_report(self):
        path = os.path.join(DOCS, "results.json")
        results_ = results_io.read(path)
        counted = cost_io.beside(path)
        costs = None if counted is None else cost_io.read(counted)
        for document, markers, block in (
                (report.README, report.HEADLINE_MARKERS, report.headline_block(results_, "docs/benchmark/")),
                (report.DOC, report.TABLE_MARKERS, report.report_block(results_, "benchmark/", costs))):
            with self.subTest(document=os.path.basename(document)):
                self.assertEqual(report.block_of(read(document), markers), block,
                                 "run scripts/bench report docs/benchmark/results.json --update-docs")
        header = report.markdown_table(results_, costs).splitlines()[0]
        self.assertEqual(read(report.DOC).count(header), 1)
        self.assertNotIn(header, read(report.README))

    def test_the_demo_s_advice_is_what_the_report_makes_of_the_committed_run(self):
        run = results_io.read(os.path.join(DOCS, "results.json"))
        self.assertEqual(read(report.advice_path()), report.advice_text(run),
                         "run scripts/bench report docs/benchmark/results.json --update-docs")
        # The demo takes every entry on X11, in the report's order.
        x11 = report.advice(run)["fastest_drawing"]["x11"]
        self.assertEqual(demo.read_advice(report.advice_path()), [(e["fps"], e["name"], e["env"]) for e in x11])

    def test_the_demo_reads_its_advice_without_the_bench(self):
        # The demo runs where the bench's packages (jsonschema, scipy) are not installed.
        listed = "import sys, demo; print(sorted(name for name in sys.modules if name.split('.')[0] == 'benchlib'))"
        done = subprocess.run([sys.executable, "-S", "-c", listed],
                              cwd=os.path.dirname(demo.__file__), capture_output=True, text=True, timeout=60)
        self.assertEqual((done.returncode, done.stdout), (0, "[]\n"), done.stderr)

    def test_the_sdl_arms_shown_are_the_committed_run_s(self):
        path = os.path.join(DOCS, "sdl-arms", "results.json")
        run = results_io.read(path)
        self.assertEqual([a["arm"] for a in run["arms"]], ["2.26", "2.32", "3.2"])
        self.assertEqual(read(os.path.join(DOCS, "sdl-arms", "table.md")), report.markdown_table(run),
                         "run scripts/bench report docs/benchmark/sdl-arms/results.json")

    def test_the_false_alarms_shown_are_the_committed_pairs(self):
        folder = os.path.join(DOCS, "same-code")
        pairs = sorted({name[1:-5] for name in os.listdir(folder)}, key=int)
        paths = [os.path.join(folder, f"{side}{n}.json") for n in pairs for side in "ab"]
        code, out, err = run_main(["false-alarms", *paths])
        self.assertEqual(code, 0, err)
        self.assertEqual(read(os.path.join(DOCS, "false-alarms.md")), out,
                         "run scripts/bench false-alarms docs/benchmark/same-code/{a1,b1,...}.json --update-docs")

    def test_the_comparison_shown_is_the_committed_runs_in_time_order(self):
        first, second = (results_io.read(os.path.join(DOCS, name))
                         for name in ("results-first.json", "results.json"))
        self.assertLess(datetime.fromisoformat(first["date"]), datetime.fromisoformat(second["date"]))
        text, _ = comparison.compare(first, second)
        self.assertEqual(read(report.DOC_COMPARE), text,
                         "run scripts/bench compare docs/benchmark/results-first.json docs/benchmark/results.json "
                         "--update-docs")


class Configurations(unittest.TestCase):
    DRIVERS = ["opengl", "opengles2", "software"]

    def names(self, video=None, version="2.26.5", given=None, everything=False, drivers=None):
        return [c["name"] for c in prepare.configurations(drivers or self.DRIVERS, video, version, given, everything)]

    def test_on_another_sdl_wayland_is_left_out_or_refused(self):
        # The compositor's side loads the system's SDL, whatever RT_SDL_LIBDIR names.
        configs = prepare.configurations(self.DRIVERS, ["x11", "wayland"], "2.26.5")
        x11 = [c["name"] for c in configs if c["video"] == "x11"]
        for label, libdir, video, wanted, kept, refused in [
            ("the system's SDL", None, ["x11", "wayland"], None, [c["name"] for c in configs], None),
            ("another SDL, the default matrix", "/opt/sdl/lib", None, None, x11, None),
            ("another SDL, --video wayland", "/opt/sdl/lib", ["x11", "wayland"], None, None, "--video wayland"),
            ("another SDL, a Wayland one by name", "/opt/sdl/lib", None, ["software-lines-wayland"], None,
             "software-lines-wayland"),
        ]:
            with self.subTest(label), mock.patch.object(environment, "sdl_libdir", return_value=libdir), \
                    mock.patch.object(prepare, "say"):
                if refused is None:
                    self.assertEqual([c["name"] for c in prepare.on_the_sdl_in_use(configs, video, wanted)], kept)
                else:
                    with self.assertRaises(benchlib.UsageError) as error:
                        prepare.on_the_sdl_in_use(configs, video, wanted)
                    self.assertTrue(str(error.exception).endswith(f"the system's SDL): {refused}"), error.exception)

    def test_every_driver_with_every_line_method_and_the_plain_one(self):
        configs = prepare.configurations(["opengl", "software"], ["x11"])
        by_name = {c["name"]: c["env"] for c in configs}
        self.assertEqual(configs[0], {"name": "plain", "env": {}, "video": "x11"})
        self.assertEqual([n for n in by_name if "+" not in n],
                         ["plain", *(f"{d}-{m}" for d in ("opengl", "software")
                                     for m in ("default", "points", "lines", "geometry"))])
        self.assertEqual(by_name["opengl-default"], {"SDL_RENDER_DRIVER": "opengl", "SDL_RENDER_BATCHING": "1"})
        self.assertEqual(by_name["software-geometry"]["SDL_RENDER_LINE_METHOD"], "3")

    def test_the_default_sweeps_each_hint_alone_on_plain_and_the_software_renderer(self):
        by_name = {c["name"]: c["env"] for c in prepare.configurations(self.DRIVERS, ["x11"], "2.26.5")}
        swept = [n for n in by_name if "+" in n]
        self.assertEqual(sorted({n.split("+")[0] for n in swept}),
                         ["plain", "software-default", "software-geometry", "software-lines", "software-points"])
        self.assertEqual([n.split("+", 1)[1] for n in swept if n.startswith("plain+")],
                         ["unbatched", "no-shaders", "egl"])  # plain is drawn by OpenGL, SDL's first driver
        self.assertEqual([n.split("+", 1)[1] for n in swept if n.startswith("software-lines+")],
                         ["unbatched", "surface-native", "surface-gl", "surface-opengl", "surface-opengles2",
                          "surface-software", "egl"])
        self.assertEqual(by_name["software-lines+surface-native"],
                         {**by_name["software-lines"], "SDL_FRAMEBUFFER_ACCELERATION": "0"})
        self.assertEqual(by_name["software-lines+unbatched"]["SDL_RENDER_BATCHING"], "0")
        self.assertFalse(any("+" in n for n in self.names(["x11"], given=["SDL_RENDER_DRIVER=opengl"])))

    def test_all_takes_every_combination_where_each_hint_applies(self):
        names = self.names(everything=True)
        self.assertEqual(len(names), len(set(names)))
        for name, there in [
            ("software-lines+unbatched+surface-native", True),
            ("software-lines+unbatched+surface-opengl+egl", True),
            ("software-lines+surface-native+egl", False),  # no GL left to put on EGL
            ("opengles2-lines+unbatched+egl+es-library+composited+transparent", True),
            ("opengl-lines+es-library", False),
            ("software-lines-wayland+surface-opengl+transparent", True),
            ("software-lines-wayland+egl", False),  # Wayland is EGL already
        ]:
            with self.subTest(name):
                self.assertEqual(name in names, there)

    def test_hint_values_come_from_the_table_of_the_sdl_in_use(self):
        for version, line in [("2.26.5", "2.26"), ("2.32.10", "2.32"), ("2.32.54", "sdl2-compat"),
                              ("2.30.0", None), ("3.2.0", None), ("two", None)]:
            with self.subTest(version):
                self.assertEqual(hints.sdl_line(version), line)
        # SDL 3's OpenGL renderer has no shaders switch: sdl2-compat's table has none to sweep.
        self.assertIn("plain+no-shaders", self.names(["x11"]))
        self.assertNotIn("plain+no-shaders", self.names(["x11"], "2.32.54"))
        chosen = self.names(["x11"], given=["SDL_RENDER_DRIVER=software", "SDL_RENDER_LINE_METHOD=lines,3",
                                            "SDL_FRAMEBUFFER_ACCELERATION=0"])
        self.assertEqual(chosen, ["software-lines", "software-lines+unbatched", "software-lines+surface-native",
                                  "software-lines+egl", "software-geometry", "software-geometry+unbatched",
                                  "software-geometry+surface-native", "software-geometry+egl"])
        # Each value list --hints offers is taken, by its figure or its name: 0 is SDL's default.
        software = ["SDL_RENDER_DRIVER=software"]
        for given, names in [
            (["SDL_RENDER_LINE_METHOD=0"], ["software-default"]),
            (["SDL_RENDER_LINE_METHOD=0,2"], ["software-default", "software-lines"]),
            (["SDL_RENDER_LINE_METHOD=default,lines,2"], ["software-default", "software-lines"]),
            (["SDL_RENDER_LINE_METHOD=3,1"], ["software-points", "software-geometry"]),
        ]:
            with self.subTest(given):
                self.assertEqual([n for n in self.names(["x11"], given=software + given) if "+" not in n], names)
        offered = hints.describe("2.26.5", self.DRIVERS).splitlines()
        [line] = [line for line in offered if line.startswith("  SDL_RENDER_LINE_METHOD: ")]
        for value in line.split(": ", 1)[1].split(" (")[0].split(", "):
            with self.subTest(offered=value):
                self.assertTrue(self.names(["x11"], given=software + [f"SDL_RENDER_LINE_METHOD={value}"]))
        # A hint asked for is swept wherever it applies, not only on plain and software.
        self.assertIn("opengl-lines+no-shaders", self.names(["x11"], given=["SDL_RENDER_OPENGL_SHADERS=0"]))
        for choice, message in [
            ("SDL_RENDER_FAST=1", "not a hint that changes these frames on SDL 2.26.5"),
            ("SDL_FRAMEBUFFER_ACCELERATION=metal", "does not take 'metal' .*0, 1, opengl, opengles2, software"),
            ("SDL_RENDER_LINE_METHOD=4", "does not take '4'"),
            ("SDL_RENDER_LINE_METHOD=2,9", "SDL_RENDER_LINE_METHOD=9: .*does not take '9'"),
            ("SDL_RENDER_LINE_METHOD=lines,fast", "does not take 'fast'"),
            ("SDL_RENDER_BATCHING=0,2", "SDL_RENDER_BATCHING=2: .*does not take '2'"),
            ("SDL_RENDER_DRIVER=direct3d", "does not take 'direct3d'"),
            ("SDL_RENDER_BATCHING", "give NAME=VALUE"),
            ("SDL_RENDER_BATCHING=", "give NAME=VALUE"),
        ]:
            with self.subTest(choice):
                with self.assertRaisesRegex(benchlib.UsageError, message):
                    self.names(given=[choice])

    def test_the_video_axis(self):
        drivers = ["opengl", "software"]
        x11 = self.names(["x11"], drivers=drivers)
        bases = [n for n in x11 if "+" not in n]
        for video, wayland_names, on_x11 in [
            (None, ["plain-wayland", "software-lines-wayland"], True),  # the default: the chosen few on Wayland
            (["x11"], [], True),
            (["wayland"], self.names(["wayland"], drivers=drivers), False),
            (["x11", "wayland"], self.names(["wayland"], drivers=drivers), True),
        ]:
            with self.subTest(video=video):
                configs = prepare.configurations(drivers, video)
                self.assertEqual([c["name"] for c in configs if c["video"] == "x11"], x11 if on_x11 else [])
                self.assertEqual([c["name"] for c in configs if c["video"] == "wayland"], wayland_names)
        on_wayland = self.names(["wayland"], drivers=drivers)
        self.assertEqual([n for n in on_wayland if "+" not in n], [f"{n}-wayland" for n in bases])
        self.assertIn("software-lines-wayland+surface-native", on_wayland)
        by_name = {c["name"]: c for c in prepare.configurations(drivers)}
        self.assertEqual(by_name["software-lines-wayland"]["env"], by_name["software-lines"]["env"])
        self.assertEqual(prepare.select(list(by_name.values()), ["plain-wayland"], drivers)[0]["video"], "wayland")
        for text in ("mir", "", "x11,mir"):
            with self.subTest(text=text):
                code, _, err = run_main(["list", "--video", text])
                self.assertEqual(code, 2)
                self.assertIn("a list of x11 and wayland", err)

    def test_sdl_arms_are_paired_round_by_round_on_what_both_ran(self):
        load = [1.0, 0.8, 1.2, 0.95, 0.7, 1.1]
        wobble = [1.01, 0.99, 1.0, 1.02, 0.98, 1.0]
        run = results("CPU A", [1000.0] * 6, [
            ("plain@2.26", [13.0 * f for f in load]),
            ("software-lines@2.26", [300.0 * f for f in load]),
            ("plain@3.2", [11.7 * f for f in load]),
            ("software-lines@3.2", [300.0 * f * g for f, g in zip(load, wobble)]),
            ("software-lines+no-shaders@2.26", [300.0] * 6),
        ])
        run["arms"] = [{"arm": "2.26", "folder": None, "version": "2.26.5", "render_drivers": ["software"]},
                       {"arm": "3.2", "folder": "/cache/3.2-compat/lib", "version": "2.32.54",
                        "render_drivers": ["software"]}]
        view = derived(results_io.checked(run))
        [pair] = view["pairs"]
        self.assertEqual((pair["a"], pair["b"]), ("2.26", "3.2"))
        rows = {r["name"]: r for r in pair["rows"]}
        self.assertEqual(list(rows), ["plain", "software-lines"])  # the arm without it has no row
        self.assertEqual(rows["plain"]["verdict"], "slower")
        self.assertAlmostEqual(rows["plain"]["ratio"], 0.9)
        self.assertEqual(rows["software-lines"]["verdict"], "within noise")
        table = report.markdown_table(view)
        self.assertIn("| plain | 3.2 / 2.26 | 0.900 | 0.900–0.900 | 6 | 0.031 | **slower** |", table)
        self.assertIn("SDL 3.2 (sdl2-compat 2.32.54)", table)

    def test_a_run_the_program_drew_with_sdl_s_default_renderer_is_not_the_configuration_s(self):
        # SDL 3 (sdl2-compat) fails and the program says it takes SDL's default ...
        said = ("random_triangles: SDL_CreateRenderer failed: No hardware accelerated renderers available; "
                "trying SDL's default renderer\n")
        self.assertEqual(running.fell_back(said),
                         "random_triangles: SDL_CreateRenderer failed: No hardware accelerated renderers available")
        self.assertIsNone(running.fell_back("random_triangles: SDL_Init failed: no display\n"))
        self.assertIsNone(running.fell_back(""))
        # ... SDL 2 takes it in silence, and the shim's log names the renderer it made.
        software = {"env": {"SDL_RENDER_DRIVER": "software"}}
        for label, record, config, wrong in [
            ("another one", {"status": "ok", "renderer": "opengl"}, software,
             "SDL made its opengl renderer, not the software one asked for"),
            ("the one asked for", {"status": "ok", "renderer": "software"}, software, None),
            ("none asked for", {"status": "ok", "renderer": "opengl"}, {"env": {}}, None),
            ("not logged", {"status": "ok"}, software, None),
        ]:
            with self.subTest(label):
                self.assertEqual(running.wrong_renderer(record, config), wrong)

    def test_a_figure_the_ceilings_make_impossible_is_refused_by_name(self):
        ceilings = [{"bound_fps": 40000.0, "all_cores": [{"threads": 1, "fps": 2000.0}, {"threads": 8, "fps": 9000.0}]},
                    {"bound_fps": 42000.0, "all_cores": [{"threads": 8, "fps": 10000.0}]}]
        software, plain = {"env": {"SDL_RENDER_DRIVER": "software"}}, {"env": {}}
        for label, config, record, why in [
            ("one core below the all-cores ceiling", software, a_round(1, 9500), None),
            ("one core above it", software, a_round(1, 12000),
             r"^12000\.0 FPS on the one-core software renderer is above the all-cores ceiling of 10000\.0 FPS$"),
            ("one core as the log names it", plain, {**a_round(1, 12000), "renderer": "software"}, "all-cores"),
            ("every core above the all-cores ceiling", plain, a_round(1, 12000), None),
            ("above the bound", plain, a_round(1, 50000),
             r"^50000\.0 FPS is above the bound of 42000\.0 FPS that no rasteriser of these frames can beat$"),
            ("a failed round", software, {"round": 1, "status": "failed", "error": "exit 1"}, None),
        ]:
            with self.subTest(label):
                found = running.impossible(record, config, ceilings)
                if why is None:
                    self.assertIsNone(found)
                else:
                    self.assertRegex(found or "", why)
        # The run's rounds and its timed run are failed with the reason; the others stand.
        rounds, timed = {"software": [a_round(1, 9500), a_round(2, 12000)]}, {"software": a_round(None, 12000)}
        with contextlib.redirect_stderr(io.StringIO()) as said:
            running.refuse_impossible({"software": software}, rounds, timed, ceilings)
        self.assertEqual([r["status"] for r in rounds["software"]], ["ok", "failed"])
        self.assertRegex(rounds["software"][1]["error"], "^refused: 12000.0 FPS on the one-core")
        self.assertEqual((timed["software"]["status"], timed["software"]["round"]), ("failed", None))
        self.assertIn("software: round 2 refused: 12000.0 FPS", said.getvalue())

    def test_a_configuration_stops_once_its_rounds_agree(self):
        budget = {"min_rounds": 4, "narrow": 0.05}
        failed = {"round": 1, "status": "failed", "error": "exit 1"}
        for label, fps, fixed, enough in [
            ("none yet", [], False, False),
            ("failed at once", [None], False, True),
            ("fewer than the least", [100.0, 100.0, 100.0], False, False),
            ("within 5 %", [100.0, 102.0, 98.0, 101.0], False, True),
            ("wider", [100.0, 110.0, 98.0, 101.0], False, False),
            ("a failed round is not counted", [100.0, None, 100.0, 100.0], False, False),
            ("--rounds asks for all", [100.0, 100.0, 100.0, 100.0], True, False),
        ]:
            with self.subTest(label):
                records = [failed if f is None else a_round(i, f) for i, f in enumerate(fps, 1)]
                self.assertEqual(running.done(records, budget, fixed), enough)

    def test_a_driver_sdl_lacks_or_an_unknown_name_is_refused(self):
        configs = prepare.configurations(["opengl", "software"])
        chosen = prepare.select(configs, ["software-lines"], ["opengl", "software"])
        self.assertEqual(chosen[0]["name"], "software-lines")
        with self.assertRaisesRegex(benchlib.UsageError, "no 'metal' render driver.*opengl, software"):
            prepare.select(configs, ["metal-lines"], ["opengl", "software"])
        with self.assertRaisesRegex(benchlib.UsageError, "unknown configuration 'software-fast'"):
            prepare.select(configs, ["software-fast"], ["opengl", "software"])

    def test_a_round_that_did_not_finish_leaves_the_others_standing(self):
        lost = {"round": 2, "status": "failed", "error": "still running after 62 s, killed"}
        run = derived(changed(A, ["configs", 0, "rounds", 1], lost))
        record = run["configs"][0]
        self.assertEqual(record["status"], "ok")
        self.assertEqual([r["round"] for r in record["rounds"]], [1, 3, 4, 5])
        self.assertEqual(record["failed_rounds"], [lost])
        self.assertEqual(table_rows(report.markdown_table(run))["plain"][2],
                         "4 of 5 (round 2 did not finish: still running after 62 s, killed)")
        # With no round that ran well it is failed, naming the first.
        record = derived(changed(A, ["configs", 0, "rounds"], [lost]))["configs"][0]
        self.assertEqual(record["status"], "failed")
        self.assertEqual(record["error"], "round 2: still running after 62 s, killed")


@unittest.skipUnless(shutil.which("cage"), "cage is not installed")
class Compositor(unittest.TestCase):
    """wayland.HeadlessCompositor: a client runs in it and its status is kept;
    ending the compositor ends the client."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        self.addCleanup(boot.clean_up)
        boot.resume_signals()  # after an earlier test's clean_up()

    def client(self, body):
        path = os.path.join(self.tmp.name, "client")
        with open(path, "w", encoding="utf-8") as f:
            f.write(f"#!/bin/sh\n{body}\n")
        os.chmod(path, 0o755)
        return wayland.HeadlessCompositor({"client": path})

    def test_the_client_s_output_and_status_come_back(self):
        compositor = self.client('echo "on $WAYLAND_DISPLAY"; echo "log line" >"$SHIM_LOG"; exit 3')
        proc, client = compositor.launch(compositor.paths["client"], {}, handed=("SHIM_LOG",))
        self.addCleanup(client.close)
        proc.wait(30)
        processes.end(proc)
        self.assertEqual(client.status(), 3)
        self.assertTrue(client.text("out").startswith("on wayland-"), client.text("out"))
        self.assertEqual(client.text("SHIM_LOG"), "log line\n")

    def test_the_client_gets_the_listed_environment_and_its_own_settings_only(self):
        compositor = self.client("env")
        with mock.patch.dict(os.environ, {"RT_ROOT_ONLY": "x", "LANG": "C.UTF-8", "WLR_RENDERER": "gles2"}):
            proc, client = compositor.launch(compositor.paths["client"], {"SDL_RENDER_DRIVER": "software"})
        self.addCleanup(client.close)
        proc.wait(30)
        processes.end(proc)
        env = dict(line.split("=", 1) for line in client.text("out").splitlines() if "=" in line)
        self.assertEqual((env["LANG"], env["SDL_RENDER_DRIVER"], env["WLR_RENDERER"]),
                         ("C.UTF-8", "software", "pixman"))
        # Beside the list's: cage's and the shell's own, the launch's runtime
        # folder and home, and the preload (empty here), set inside.
        self.assertEqual(set(env) - {"PATH", "LC_ALL", "PWD", "WAYLAND_DISPLAY", "DISPLAY"},
                         {"LANG", "WLR_BACKENDS", "WLR_RENDERER", "WLR_LIBINPUT_NO_DEVICES", "SDL_VIDEODRIVER",
                          "SDL_VIDEO_WAYLAND_ALLOW_LIBDECOR", "MESA_SHADER_CACHE_DISABLE", "SDL_RENDER_DRIVER",
                          "XDG_RUNTIME_DIR", "HOME", "RT_CLIENT_PRELOAD", "LD_PRELOAD"})

    def test_what_a_client_leaves_is_read_back_as_its_word(self):
        # The client holds the descriptors it was handed, its status's too.
        junk_status = ('for f in /proc/self/fd/*; do case "$(readlink "$f")" in '
                       '*/status) echo junk >>"/dev/fd/${f##*/}";; esac; done')
        too_large = "the client's out is larger than 67108864 bytes"
        for body, check in [
            (junk_status, lambda client: self.assertIsNone(client.status())),
            ("head -c 67108865 /dev/zero",
             lambda client: self.assertRaisesRegex(wayland.ClientError, too_large, client.text, "out")),
        ]:
            with self.subTest(body=body):
                compositor = self.client(body)
                proc, client = compositor.launch(compositor.paths["client"], {})
                self.addCleanup(client.close)
                proc.wait(60)
                processes.end(proc)
                check(client)

    def test_a_wayland_run_takes_what_its_client_left_as_untrusted(self):
        np = benchlib.numpy()
        log = "GetTicks -> 0 @1000\nRenderPresent 1 @2000\nRenderPresent 2 @3000\nShot 512 512 x\n"
        for body, error in [
            # Escapes for the terminal, and a line without end.
            (r'printf "\033]0;owned\007%05000d\n" 0 >&2; exit 1', r"exit 1: \?\]0;owned\?0{290}\.\.\.$"),
            ('echo "RenderPresent x" >"$SHIM_LOG"', r"the shim's log, line 1 unreadable: 'RenderPresent x'$"),
            (f'printf "{log}" >"$SHIM_LOG"; printf "P6\\n5000 5000\\n255\\n" >"$SHIM_SHOT"',
             r"frame 1 does not read back: 5000x5000, not 512x512 to 4096x4096$"),
            # Times that no clock gives: the run is failed, not the results file.
            ('printf "GetTicks -> 0 @1000\\nRenderPresent 1 @3000\\nRenderPresent 2 @2000\\n" >"$SHIM_LOG"',
             r"^present timestamps do not increase$"),
        ]:
            with self.subTest(body=body):
                path = os.path.join(self.tmp.name, "client")
                with open(path, "w", encoding="utf-8") as f:
                    f.write(f"#!/bin/sh\n{body}\n")
                os.chmod(path, 0o755)
                compositor = wayland.HeadlessCompositor({"program": path, "shim": os.devnull})
                record, picture = running.run_config({"name": "c", "env": {}, "video": "wayland"},
                                                     {"compositor": compositor}, None, {"frames": 10, "ms": 1000},
                                                     np.zeros((512, 512, 3), dtype=np.uint8), 1)
                self.assertEqual((record["status"], picture), ("failed", None))
                self.assertRegex(record["error"], error)

    def test_a_full_file_system_is_named_as_the_cause(self):
        # In a mount namespace of its own, on a tmpfs filled once the
        # compositor's files are in: the shell cannot record the status.
        script = """if True:
            import os, subprocess, sys, tempfile
            subprocess.run(["mount", "--make-rprivate", "/"], check=True)
            top, client = sys.argv[1:]
            subprocess.run(["mount", "-t", "tmpfs", "-o", "size=8m,mode=755", "tmpfs", top], check=True)
            os.environ["TMPDIR"] = top
            sys.path.insert(0, os.path.dirname(os.path.abspath(sys.argv[0])))
            from benchlib import running
            from harness import boot, wayland
            compositor = wayland.HeadlessCompositor({"program": client, "shim": os.devnull})
            with open(os.path.join(top, "filler"), "wb", buffering=0) as f:
                try:
                    while True:
                        f.write(bytes(65536))
                except OSError:
                    pass
            record, _ = running.run_config({"name": "c", "env": {}, "video": "wayland"},
                                           {"compositor": compositor}, None, {"frames": 10, "ms": 1000}, None, 1)
            print(record.get("error"))
            boot.clean_up()
        """
        client = os.path.join(self.tmp.name, "client")
        with open(client, "w", encoding="utf-8") as f:
            f.write("#!/bin/sh\necho on\n")
        os.chmod(client, 0o755)
        top = os.path.join(self.tmp.name, "small")
        os.mkdir(top)
        os.chmod(self.tmp.name, 0o755)
        done = subprocess.run(["unshare", "--mount", sys.executable, "-c", script, top, client],
                              cwd=os.path.dirname(os.path.abspath(SCRIPT)), capture_output=True, text=True,
                              timeout=120, check=False)
        if done.returncode != 0 and "unshare" in done.stderr:
            self.skipTest(f"no mount namespace here: {done.stderr.strip()}")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertRegex(done.stdout, r"^the compositor's side could not write its files: no space left on the file "
                                      rf"system of {re.escape(top)}/\S+\n$")

    def test_ending_the_compositor_ends_its_client(self):
        compositor = self.client("exec sleep 300")
        proc, client = compositor.launch(compositor.paths["client"], {})
        processes.end(proc)
        self.assertIsNone(client.status())
        left = []
        for pid in filter(str.isdigit, os.listdir("/proc")):
            with contextlib.suppress(OSError):
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    if compositor.folder.encode() in f.read():
                        left.append(pid)
        self.assertEqual(left, [])
        client.close()
        boot.clean_up()
        self.assertFalse(os.path.exists(compositor.folder))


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


@unittest.skipUnless(CEILING_BINARY, "needs rt_ceiling in RT_CEILING (CTest runs it as bench_runner_cpus)")
class UsableCpus(unittest.TestCase):
    def test_the_all_cores_ceiling_and_the_copies_take_a_thread_per_cpu_it_may_use(self):
        # A CPU quota, if the test runs under one, caps what taskset gives.
        *_, anyway = ceiling_threads(CEILING_BINARY)
        allowed = sorted(os.sched_getaffinity(0))
        self.assertLessEqual(anyway, len(allowed))
        for cpus, counts in ((allowed[:1], [1]), (allowed[:2], [1, 2]), (allowed[:3], [1, 2, 3]),
                             (allowed[:5], [1, 2, 4, 5])):
            if len(cpus) > anyway:
                continue
            with self.subTest(cpus=cpus):
                self.assertEqual(ceiling_threads(CEILING_BINARY, cpus), (counts, len(cpus), len(cpus)))


def display_of(pid):
    """The display number an X server `pid` listens on, from its sockets in
    /proc/net/unix, or None."""
    inodes = set()
    with contextlib.suppress(OSError):
        for fd in os.listdir(f"/proc/{pid}/fd"):
            with contextlib.suppress(OSError):
                link = os.readlink(f"/proc/{pid}/fd/{fd}")
                if link.startswith("socket:["):
                    inodes.add(link[8:-1])
    with open("/proc/net/unix", encoding="ascii", errors="replace") as f:
        for fields in (line.split() for line in f):
            if len(fields) == 8 and fields[6] in inodes and re.fullmatch(r"@?/tmp/\.X11-unix/X\d+", fields[7]):
                return int(fields[7].rsplit("X", 1)[1])
    return None


@unittest.skipUnless(BUILD_DIR, "needs a build in RT_BUILD_DIR (CTest runs it as bench_runner_lost_display)")
class LostDisplay(unittest.TestCase):
    """The bench's private Xvfb killed after a round, and another server (one
    that lets anyone in) started on its number: nothing more is measured on
    it, and the bench says why it stopped."""

    def test_the_runs_after_its_server_is_lost_are_not_measured_on_another(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        env = {name: value for name, value in os.environ.items() if name != "DISPLAY"}
        err_path = os.path.join(tmp.name, "err")
        with open(err_path, "w", encoding="utf-8") as err:
            bench_run = subprocess.Popen(
                [sys.executable, SCRIPT, "run", "--quick", "--rounds", "3", "--config", "software-lines", "--no-build",
                 "--build-dir", BUILD_DIR, "--out", os.path.join(tmp.name, "out")],
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err, env=env)
        self.addCleanup(bench_run.wait)
        self.addCleanup(bench_run.kill)
        deadline = time.monotonic() + 120
        while " FPS over " not in read(err_path):  # a round measured, its line whole
            self.assertIsNone(bench_run.poll(), read(err_path))
            self.assertLess(time.monotonic(), deadline, read(err_path))
            time.sleep(0.05)
        with open(f"/proc/{bench_run.pid}/task/{bench_run.pid}/children", encoding="ascii") as f:
            children = [int(pid) for pid in f.read().split()]
        servers = [pid for pid in children if os.path.basename(os.readlink(f"/proc/{pid}/exe")) == "Xvfb"]
        self.assertEqual(len(servers), 1, read(err_path))
        number = display_of(servers[0])
        self.assertIsNotNone(number)
        # What it said before the kill: a loaded machine may have run more rounds by then.
        before = len(read(err_path))
        os.kill(servers[0], 9)
        while display_of(servers[0]) is not None:
            time.sleep(0.01)
        stranger = subprocess.Popen(["Xvfb", f":{number}", "-nolisten", "tcp"], stdin=subprocess.DEVNULL,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            code = bench_run.wait(240)
        finally:
            stranger.terminate()  # it removes its lock and socket itself
            stranger.wait()
        said = read(err_path)
        self.assertEqual(code, 1, said)
        # Whichever it sees first: its server gone, or a server there that
        # does not take its cookie.
        self.assertRegex(said, rf"bench: lost the display: the private X server on :{number} "
                               r"(ended \(signal 9\)|does not answer its own cookie); no more runs are measured")
        self.assertNotIn(" FPS over ", said[before:], "a run was measured on the other server")


@unittest.skipUnless(BUILD_DIR, "needs a build in RT_BUILD_DIR (CTest runs it as bench_runner_two_benches)")
class TwoBenches(unittest.TestCase):
    """A bench under way (on two CPUs, through taskset) holds its output
    folder: a second bench or a report into it is refused, a bench elsewhere
    says that the two measure each other's load, and the first one's results
    are whole."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        tmp = cls.tmp.name
        cls.out = os.path.join(tmp, "out")
        cls.cpus = sorted(os.sched_getaffinity(0))[:2]
        env = {name: value for name, value in os.environ.items() if name != "DISPLAY"}
        env["MESA_RT_BENCH_MARK"] = "x y"  # a setting the GL stack would see, which Mesa does not read
        err_path = os.path.join(tmp, "first.err")
        with open(err_path, "w", encoding="utf-8") as err:
            cls.first = subprocess.Popen(
                ["taskset", "-c", ",".join(map(str, cls.cpus)), sys.executable, SCRIPT, "run", "--quick", "--rounds",
                 "2", "--config", "software-lines", "--no-build", "--build-dir", BUILD_DIR, "--out", cls.out],
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err, env=env)
        try:
            # It holds the folder before it says anything.
            deadline = time.monotonic() + processes.allowed(60)
            while not read(err_path) and cls.first.poll() is None and time.monotonic() < deadline:
                time.sleep(0.05)
            cls.second = run_script(["run", "--quick", "--rounds", "1", "--config", "software-lines", "--no-build",
                                     "--build-dir", BUILD_DIR, "--out", cls.out], env=env)
            results_file = os.path.join(tmp, "a.json")
            with open(results_file, "w", encoding="utf-8") as f:
                json.dump(A, f)
            cls.report = run_script(["report", results_file, "--out", cls.out], env=env)
            os.mkdir(os.path.join(tmp, "no-build"))
            cls.elsewhere = run_script(["--quick", "--no-build", "--build-dir", os.path.join(tmp, "no-build"),
                                        "--out", os.path.join(tmp, "elsewhere")], env=env)
            cls.met_under_way = cls.first.poll() is None
            cls.first_code = cls.first.wait(240)
        except BaseException:
            cls.first.kill()
            cls.first.wait()
            cls.tmp.cleanup()
            raise
        cls.first_err = read(err_path)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_a_second_bench_or_a_report_into_its_folder_is_refused(self):
        self.assertTrue(self.met_under_way, "the first bench ended before the others ran")
        for label, (code, out, err) in (("bench", self.second), ("report", self.report)):
            with self.subTest(label):
                self.assertEqual(code, 2, err)
                self.assertEqual(out, "")
                self.assertEqual(err.splitlines(), [
                    f"bench: --out {self.out}: another bench (pid {self.first.pid}) is writing its results there; "
                    "wait for it or choose another --out"])

    def test_a_bench_elsewhere_says_the_other_is_measuring(self):
        code, _, err = self.elsewhere
        self.assertEqual(code, 1, err)  # it stops at the empty build folder
        self.assertIn(f"bench: warning: another bench is measuring on this machine (pid {self.first.pid}: ", err)
        self.assertIn("each measures the other's load", err)

    def test_the_first_one_s_results_are_whole_and_record_the_cpus_and_settings_it_ran_with(self):
        self.assertEqual(self.first_code, 0, self.first_err)
        self.assertNotIn("is writing its results there", self.first_err)
        results_ = results_io.read(os.path.join(self.out, "results.json"))
        *_, anyway = ceiling_threads(os.path.join(BUILD_DIR, "bench", "rt_ceiling"))
        want = min(len(self.cpus), anyway)
        self.assertEqual(results_["machine"]["usable_cpus"], want)
        self.assertEqual(results_["ceiling"]["all_cores_threads"], want)
        self.assertEqual([p["threads"] for p in results_["ceiling"]["scaling"]], [1, 2][:want])
        code, out, err = run_script(["report", os.path.join(self.out, "results.json")])
        self.assertEqual(code, 0, err)
        self.assertIn(f"frames in flight on {want} threads, each drawing whole frames, a frame done only once every "
                      f"frame before it is; the run could use {want} of the machine's {os.cpu_count()} CPUs", out)
        self.assertIn(f"{want} independent copies of its one-core loop", out)
        # Left out by name: the caller's values are not the results' to keep.
        self.assertIn("MESA_RT_BENCH_MARK", results_["environment"]["dropped"])
        self.assertNotIn("x y", read(os.path.join(self.out, "results.json")))
        self.assertIn("the caller's settings left out of the runs: ", out)
        self.assertIn("`MESA_RT_BENCH_MARK`", out)


def reached(env, shell):
    """The caller's settings in `shell` that `env` holds as the caller set them."""
    return sorted(name for name, value in shell.items() if env.get(name) == value)


@unittest.skipUnless(BUILD_DIR, "needs a build in RT_BUILD_DIR (CTest runs it as bench_runner_caller_shell)")
class CallerShell(unittest.TestCase):
    """A bench run from a shell full of settings that would change what it
    measures: none reaches any of its children (each stood in for by a
    program that keeps its environment, then runs the real one), the run
    succeeds, and its results record each child's environment as it was and
    the names it left out."""

    KINDS = {"program": "src/random_triangles", "reference": "bench/rt_reference", "ceiling": "bench/rt_ceiling",
             "probe": "bench/rt_probe"}

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        tmp = cls.tmp.name
        cls.records = os.path.join(tmp, "records")
        os.mkdir(cls.records)
        build = os.path.join(tmp, "build")
        for kind, part in cls.KINDS.items():
            stand_in(os.path.join(build, part), os.path.join(cls.records, kind), os.path.join(BUILD_DIR, part))
        os.mkdir(os.path.join(build, "preload"))
        cls.shim = os.path.join(build, "preload", "libsdl_shim.so")
        os.symlink(os.path.join(BUILD_DIR, "preload", "libsdl_shim.so"), cls.shim)
        cls.tools = os.path.join(tmp, "bin")
        stand_in(os.path.join(cls.tools, "Xvfb"), os.path.join(cls.records, "xvfb"), shutil.which("Xvfb"))
        stand_in(os.path.join(cls.tools, "valgrind"), os.path.join(cls.records, "valgrind"))
        cls.shell = caller_shell()
        cls.env = {**{name: value for name, value in os.environ.items() if name != "DISPLAY"}, **cls.shell,
                   "PATH": cls.tools + os.pathsep + os.environ["PATH"]}
        cls.out = os.path.join(tmp, "out")
        cls.ran = run_script(["run", "--quick", "--rounds", "1", "--config", "software-lines", "--no-build",
                              "--build-dir", build, "--out", cls.out], env=cls.env, timeout=240)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_no_child_of_a_run_gets_the_caller_s_settings(self):
        code, _, err = self.ran
        self.assertEqual(code, 0, err)
        for kind in (*self.KINDS, "xvfb"):
            with self.subTest(kind):
                envs = recorded(os.path.join(self.records, kind))
                self.assertTrue(envs, f"no {kind} ran")
                for env in envs:
                    self.assertEqual(reached(env, self.shell), [])

    def test_the_results_keep_each_child_s_environment_and_the_names_left_out(self):
        raw = results_io.read_raw(os.path.join(self.out, "results.json"))
        environment = raw["environment"]
        self.assertEqual(sorted(set(self.shell) - set(environment["dropped"])), [])
        own = raw["configs"][0]["env"]
        for kind in (*self.KINDS, "xvfb"):
            with self.subTest(kind):
                kept = [{name: value for name, value in env.items() if name not in own}
                        for env in recorded(os.path.join(self.records, kind))]
                self.assertIn(environment["children"][kind], kept)
        code, out, err = run_script(["report", os.path.join(self.out, "results.json")])
        self.assertEqual(code, 0, err)
        self.assertIn("`GALLIVM_PERF`", out)

    def test_valgrind_does_not_get_the_caller_s_settings(self):
        # bench cost's runs: the program under valgrind, each in an Xvfb of its own.
        config = {"name": "software-lines", "env": {"SDL_RENDER_DRIVER": "software"}, "video": "x11"}
        paths = {"program": os.path.join(BUILD_DIR, "src", "random_triangles"), "shim": self.shim}
        self.addCleanup(boot.clean_up)
        with mock.patch.dict(os.environ, self.env):
            run = counting.CallgrindRun(config, 4, paths, 30)
            self.assertTrue(processes.eventually(lambda: run.poll() is not None, 30))
        (env,) = recorded(os.path.join(self.records, "valgrind"))
        self.assertEqual(reached(env, self.shell), [])
        self.assertEqual(env["SHIM_CLOSE_AFTER"], "4")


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


@unittest.skipUnless(BUILD_DIR, "needs a build in RT_BUILD_DIR (CTest runs it as bench_runner_kept)")
class KeptResults(unittest.TestCase):
    """What finished is kept: the results file is written as the runs end,
    whole, before anything made from it; a Ctrl+C in the last pass leaves it
    in --out, a full --out leaves it in the temporary folder, each said in
    one line."""

    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.tmp = tmp.name
        self.env = {**{k: v for k, v in os.environ.items() if k != "DISPLAY"}, "TMPDIR": self.tmp}

    def bench(self, out, wrap=()):
        argv = [*wrap, sys.executable, SCRIPT, "run", "--quick", "--rounds", "1", "--config", "software-lines",
                "--no-build", "--build-dir", BUILD_DIR, "--out", out]
        err = open(os.path.join(self.tmp, "bench.err"), "w+", encoding="utf-8")
        self.addCleanup(err.close)
        proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err, env=self.env)
        self.addCleanup(lambda: proc.poll() is None and (proc.kill(), proc.wait()))
        return proc, err

    def test_ctrl_c_in_the_last_pass_keeps_every_round_that_finished(self):
        out = os.path.join(self.tmp, "a b;c")
        proc, err = self.bench(out)
        deadline = time.monotonic() + 180
        while "bench: calls timed: software-lines" not in read(err.name):
            self.assertIsNone(proc.poll(), read(err.name))
            self.assertLess(time.monotonic(), deadline, read(err.name))
            time.sleep(0.05)
        proc.send_signal(signal.SIGINT)
        self.assertEqual(proc.wait(60), 130, read(err.name))
        path = os.path.join(out, "results.json")
        self.assertEqual(read(err.name).splitlines()[-1],
                         f"bench: interrupted (SIGINT); what finished (2 of 3 runs) is in {path}")
        kept = results_io.read(path)
        self.assertEqual(kept["cut_short"], "interrupted (SIGINT)")
        [config] = kept["configs"]
        self.assertEqual((config["status"], len(config["rounds"]), config["breakdown"]["status"]), ("ok", 1, "none"))
        self.assertEqual(len(kept["ceiling"]["rounds"]), 1)
        self.assertTrue(kept["command"].endswith(f" --out {shlex.quote(out)}"), kept["command"])
        self.assertIn("each run: up to 1000 frames or 1.5 s", read(err.name))
        self.assertEqual(sorted(os.listdir(out)), ["results.json"])  # no by-product before it

    def bench_into_a_small_disk(self, size, free):
        """A bench into a tmpfs of `size` with `free` left (a mount of its
        own namespace, gone with it): its status, its standard error, and
        --out, copied to --out.kept once it has ended."""
        wrap, out = small_disk(self, self.tmp, size, free)
        proc, err = self.bench(out, wrap=wrap)
        code = proc.wait(240)
        return code, read(err.name), out

    def test_a_full_output_folder_leaves_what_finished_in_the_temporary_folder(self):
        code, err, out = self.bench_into_a_small_disk(65536, 0)
        self.assertEqual(code, 1, err)
        last = err.splitlines()[-1]
        self.assertRegex(last, rf"^bench: --out {re.escape(out)}: results.json cannot be written \(No space left on "
                               rf"device\); what finished \([12] of 3 runs\) is in {re.escape(self.tmp)}/bench-results-"
                               r"\w+\.json$")
        kept = results_io.read(last.rsplit(" ", 1)[1])
        self.assertEqual(kept["cut_short"], "results.json could not be written (No space left on device)")
        self.assertEqual(len(kept["ceiling"]["rounds"]), 1)
        self.assertNotIn("calls timed", err)  # it stopped there

    def test_the_results_come_before_the_pictures_a_full_disk_refuses(self):
        # Room for the results file twice over (a temporary name, then renamed), not for a frame's picture.
        code, err, out = self.bench_into_a_small_disk(1 << 20, 400 << 10)
        self.assertEqual(code, 1, err)
        path = os.path.join(out, "results.json")
        self.assertEqual(err.splitlines()[-1], f"bench: --out {out}: frames/ cannot be written (No space left on "
                                               f"device); results.json is written there, and scripts/bench report "
                                               f"{path} makes the table and the pictures again")
        kept = results_io.read_raw(os.path.join(self.tmp, "out.kept", "results.json"))
        self.assertNotIn("cut_short", kept)
        [config] = kept["configs"]
        self.assertEqual((len(config["rounds"]), config["timed"]["round"]), (1, None))
        self.assertNotIn("frame1_png", config)  # it names no picture that is not there


@unittest.skipUnless(BUILD_DIR, "needs a build in RT_BUILD_DIR (CTest runs it as bench_runner_list)")
class Listing(unittest.TestCase):
    """list needs rt_probe alone, and a private Xvfb only when no display
    answers."""

    def test_list_takes_the_probe_alone_and_a_server_only_without_a_display(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        build = os.path.join(tmp.name, "build")
        os.makedirs(os.path.join(build, "bench"))
        os.symlink(os.path.join(BUILD_DIR, "bench", "rt_probe"), os.path.join(build, "bench", "rt_probe"))
        tools = os.path.join(tmp.name, "bin")
        os.mkdir(tools)
        with open(os.path.join(tools, "Xvfb"), "w", encoding="utf-8") as f:
            f.write("#!/bin/sh\necho 'no server from this one' >&2\nexit 1\n")
        os.chmod(os.path.join(tools, "Xvfb"), 0o755)
        self.addCleanup(boot.clean_up)
        server = x11.Xvfb()
        clean = {name: value for name, value in os.environ.items() if name != "DISPLAY"}
        no_xvfb = {**clean, "PATH": tools + os.pathsep + os.environ["PATH"]}
        for label, env, status in [
            ("a display that answers, no Xvfb to start",
             {**no_xvfb, "DISPLAY": server.display, "XAUTHORITY": server.authority}, 0),
            ("no display, no Xvfb to start", no_xvfb, 1),
            ("no display", clean, 0),
        ]:
            with self.subTest(label):
                code, out, err = run_script(["list", "--no-build", "--build-dir", build], env=env)
                self.assertEqual(code, status, err)
                if status == 0:
                    self.assertIn("plain  (x11) \n", out)
                    self.assertIn("software-lines-wayland  (wayland) SDL_RENDER_DRIVER=software", out)
                else:
                    self.assertEqual((out, err), ("", "bench: Xvfb did not start: no server from this one\n"))


class ProgressLines(unittest.TestCase):
    def test_without_a_terminal_each_step_is_a_line_with_the_time_left(self):
        progress = running.Progress([(1, "ceiling"), (1, "plain"), (2, "plain"), (2, "ceiling")],
                                    lambda name: 10.0 if name == "ceiling" else 100.0)
        err = io.StringIO()
        self.addCleanup(boot.set_name, boot.script_name())
        boot.set_name("bench")
        with contextlib.redirect_stderr(err):
            progress.live = False
            progress.begin(1, 2, "ceiling")
            progress.end("ceiling", "1000 FPS")
            progress.begin(1, 2, "plain")
        lines = err.getvalue().splitlines()
        self.assertEqual(lines[0], "bench: round 1/2: ceiling (1/4), about 4 min left")
        self.assertEqual(lines[1], "bench:   ceiling: 1000 FPS")
        # The ceiling has taken (next to) nothing: what is left is the two plain runs.
        self.assertEqual(lines[2], "bench: round 1/2: plain (2/4), about 3 min left")


if __name__ == "__main__":
    unittest.main()
