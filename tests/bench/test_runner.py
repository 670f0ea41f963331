"""scripts/bench: its statistics, its reading of the program's output and of
the frame timer's log, its results files and its comparison of two runs."""

import contextlib
import importlib.machinery
import importlib.util
import io
import json
import math
import os
import tempfile
import unittest
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.join(HERE, "fixtures")
SCRIPT = os.environ.get("RT_BENCH_SCRIPT", os.path.join(HERE, "..", "..", "scripts", "bench"))

_loader = importlib.machinery.SourceFileLoader("bench_script", SCRIPT)
_spec = importlib.util.spec_from_loader("bench_script", _loader)
bench = importlib.util.module_from_spec(_spec)
_loader.exec_module(bench)


def fixture(name):
    return os.path.join(FIXTURES, name)


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def run_main(argv):
    """main()'s exit code and what it printed on stdout and stderr."""
    out, err = io.StringIO(), io.StringIO()
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
        try:
            code = bench.main(argv)
        except SystemExit as e:  # argparse's own exits
            code = e.code
    return code, out.getvalue(), err.getvalue()


class Statistics(unittest.TestCase):
    def test_percentiles_interpolate_between_ranks(self):
        for values, fraction, expected in [
            ([5.0], 0.9, 5.0),
            ([1.0, 2.0, 3.0, 4.0], 0.5, 2.5),
            ([4.0, 1.0, 3.0, 2.0], 0.0, 1.0),
            ([4.0, 1.0, 3.0, 2.0], 1.0, 4.0),
            ([10.0] * 5 + [20.0] * 4, 0.9, 20.0),
            ([0.0, 10.0], 0.25, 2.5),
        ]:
            with self.subTest(values=values, fraction=fraction):
                self.assertAlmostEqual(bench.percentile(values, fraction), expected)

    def test_frame_times_skip_the_warm_up(self):
        presents = bench.parse_timer_log(read(fixture("timer.log")))["presents"]
        steady = bench.frame_stats(presents)  # the first five frames dropped: all 20 ms
        self.assertEqual(steady["frames_timed"], 4)
        self.assertAlmostEqual(steady["frame_ms_median"], 20.0)
        self.assertAlmostEqual(steady["fps_median"], 50.0)
        self.assertAlmostEqual(steady["frame_ms_stdev"], 0.0)

        everything = bench.frame_stats(presents, warmup=0)  # five of 10 ms, four of 20 ms
        self.assertAlmostEqual(everything["frame_ms_median"], 10.0)
        self.assertAlmostEqual(everything["frame_ms_p10"], 10.0)
        self.assertAlmostEqual(everything["frame_ms_p90"], 20.0)
        self.assertAlmostEqual(everything["fps_mean"], 9 / 0.13)

    def test_too_few_frames_give_nothing_and_time_going_back_is_an_error(self):
        self.assertIsNone(bench.frame_stats([1000]))
        self.assertIsNotNone(bench.frame_stats([1000, 2000]))
        with self.assertRaisesRegex(bench.BenchError, "do not increase"):
            bench.frame_stats([1000, 2000, 2000], warmup=0)


class ProgramOutput(unittest.TestCase):
    def test_rate_lines_are_read_wherever_they_are(self):
        for text, expected in [
            ("", []),
            ("FPS 333.333344\n", [333.333344]),
            ("FPS 100.000000\nsomething else\nFPS 99.500000\n", [100.0, 99.5]),
            ("FPS 101.0", [101.0]),  # no final newline: the last line of a run
            ("FPS inf\n", [math.inf]),
        ]:
            with self.subTest(text=text):
                self.assertEqual(bench.parse_rate_lines(text), expected)

    def test_a_mangled_rate_line_is_an_error(self):
        with self.assertRaisesRegex(bench.BenchError, "unreadable rate line"):
            bench.parse_rate_lines("FPS 12.5\nFPS twelve\n")

    def test_timer_log(self):
        log = bench.parse_timer_log(read(fixture("timer.log")))
        self.assertEqual(len(log["presents"]), 10)
        self.assertEqual(len(log["ticks"]), 5)
        self.assertEqual(log["shot"], {"width": 512, "height": 512, "path": "/tmp/x/frame1.ppm"})
        self.assertEqual(log["close"], {"after": 9, "reason": "frames"})

    def test_timer_log_out_of_order_or_cut_is_an_error(self):
        for text in ["present 1 10\npresent 3 20\n", "present 1\n", "ticks abc\n"]:
            with self.subTest(text=text), self.assertRaises(bench.BenchError):
                bench.parse_timer_log(text)

    def test_rate_lines_are_checked_against_the_presents_of_their_stretch(self):
        log = bench.parse_timer_log(read(fixture("timer.log")))
        # Stretch 1: presents 1-5, 10 ms apart (100 FPS); stretch 2: presents 6-9, 20 ms apart.
        checks = bench.rate_checks(log["ticks"], log["presents"], [101.0, 49.5, 60.0])
        self.assertEqual(len(checks), 2)  # no clock readings for a third line
        self.assertEqual([c["presents"] for c in checks], [5, 4])
        self.assertAlmostEqual(checks[0]["from_presents"], 100.0)
        self.assertAlmostEqual(checks[0]["diff_pct"], 1.0)
        self.assertAlmostEqual(checks[1]["from_presents"], 50.0)
        self.assertAlmostEqual(checks[1]["diff_pct"], -1.0)

    def test_an_infinite_rate_never_agrees(self):
        log = bench.parse_timer_log(read(fixture("timer.log")))
        self.assertEqual(bench.rate_checks(log["ticks"], log["presents"], [math.inf])[0]["diff_pct"], math.inf)


class Images(unittest.TestCase):
    def test_frames_compare_pixel_by_pixel(self):
        black, red, blue = b"\0\0\0", b"\x90\x30\x60", b"\x00\x00\xff"
        shot = (2, 2, black + red + blue + black)
        reference = (2, 2, black + red + black + black)
        agreement, diff = bench.compare_frames(shot, reference)
        self.assertAlmostEqual(agreement, 75.0)
        self.assertEqual(diff, black + b"\x30\x10\x20" + b"\xff\x00\x00" + black)
        with self.assertRaisesRegex(bench.BenchError, "1x4"):
            bench.compare_frames((1, 4, shot[2]), reference)

    def test_ppm_in_png_out(self):
        with tempfile.TemporaryDirectory() as tmp:
            ppm = os.path.join(tmp, "f.ppm")
            with open(ppm, "wb") as f:
                f.write(b"P6\n# made by hand\n2 1\n255\n" + b"\x01\x02\x03\x04\x05\x06")
            w, h, rgb = bench.read_ppm(ppm)
            self.assertEqual((w, h, rgb), (2, 1, b"\x01\x02\x03\x04\x05\x06"))
            png = os.path.join(tmp, "f.png")
            bench.write_png(png, w, h, rgb)
            with open(png, "rb") as f:
                data = f.read()
            self.assertTrue(data.startswith(b"\x89PNG\r\n\x1a\n"))
            idat = data.index(b"IDAT")
            length = int.from_bytes(data[idat - 4 : idat], "big")
            self.assertEqual(zlib.decompress(data[idat + 4 : idat + 4 + length]), b"\0" + rgb)
            with open(ppm, "wb") as f:
                f.write(b"P6\n2 2\n255\n" + b"\x01\x02\x03")
            with self.assertRaisesRegex(bench.BenchError, "truncated"):
                bench.read_ppm(ppm)


class ResultsFiles(unittest.TestCase):
    def test_bad_results_files_are_named_and_refused(self):
        for name, message in [
            ("missing.json", "no such results file"),
            ("truncated.json", "not a readable results file"),
            ("other-schema.json", "not a results file of this benchmark"),
        ]:
            with self.subTest(name=name):
                code, out, err = run_main(["--compare", fixture(name), fixture("b.json")])
                self.assertEqual(code, 2)
                self.assertIn(name, err)
                self.assertIn(message, err)
                self.assertEqual(out, "")

    def test_an_unknown_option_is_refused(self):
        code, out, err = run_main(["--fastest"])
        self.assertEqual(code, 2)
        self.assertIn("unrecognized arguments: --fastest", err)

    def test_a_write_that_fails_leaves_the_old_file_and_no_debris(self):
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "results.json")
            bench.write_atomic(path, '{"old": true}\n')

            with self.assertRaises(TypeError):  # fails inside the write, after the file is open
                bench.write_atomic(path, 12345)
            self.assertEqual(read(path), '{"old": true}\n')
            self.assertEqual(os.listdir(tmp), ["results.json"])


class Comparison(unittest.TestCase):
    def setUp(self):
        self.a = bench.load_results(fixture("a.json"))
        self.b = bench.load_results(fixture("b.json"))

    def rows(self, text):
        return {r.split("|")[1].strip(): [c.strip() for c in r.split("|")[2:-1]] for r in text.splitlines() if r.startswith("| ") and "---" not in r}

    def test_configurations_are_matched_by_name_with_ratios(self):
        rows = self.rows(bench.compare_table(self.a, self.b))
        self.assertEqual(rows["CPU ceiling"][:3], ["800.0", "1,000.0", "1.25×"])
        self.assertEqual(rows["plain"][:3], ["13.0", "26.0", "2.00×"])
        self.assertEqual(rows["software-default"][:3], ["100.0", "150.0", "1.50×"])

    def test_failed_or_missing_configurations_have_no_ratio(self):
        rows = self.rows(bench.compare_table(self.a, self.b))
        self.assertEqual(rows["opengl-lines"][:3], ["–", "125.0", "–"])
        self.assertEqual(rows["software-geometry"][:3], ["–", "90.0", "–"])

    def test_compare_from_the_command_line(self):
        code, out, err = run_main(["--compare", fixture("a.json"), fixture("b.json")])
        self.assertEqual(code, 0, err)
        self.assertIn("CPU A", out)
        self.assertIn("| plain | 13.0 | 26.0 | 2.00×", out)


class Configurations(unittest.TestCase):
    def test_every_driver_with_every_line_method_and_the_plain_one(self):
        configs = bench.configurations(["opengl", "software"])
        names = [c["name"] for c in configs]
        self.assertEqual(names[0], "plain")
        self.assertEqual(configs[0]["env"], {})
        self.assertEqual(len(names), 9)
        by_name = {c["name"]: c["env"] for c in configs}
        self.assertEqual(by_name["opengl-default"], {"SDL_RENDER_DRIVER": "opengl", "SDL_RENDER_BATCHING": "1"})
        self.assertEqual(by_name["software-geometry"]["SDL_RENDER_LINE_METHOD"], "3")

    def test_a_driver_sdl_lacks_or_an_unknown_name_is_refused(self):
        configs = bench.configurations(["opengl", "software"])
        self.assertEqual(bench.select(configs, ["software-lines"], ["opengl", "software"])[0]["name"], "software-lines")
        with self.assertRaisesRegex(bench.BenchError, "no 'metal' render driver.*opengl, software"):
            bench.select(configs, ["metal-lines"], ["opengl", "software"])
        with self.assertRaisesRegex(bench.BenchError, "unknown configuration 'software-fast'"):
            bench.select(configs, ["software-fast"], ["opengl", "software"])


class Table(unittest.TestCase):
    def test_each_kind_of_row(self):
        results = {
            "ceiling": {"fps": 1000.0, "textbook_fps": 500.0},
            "configs": [
                {"name": "software-lines", "status": "ok", "fps_median": 170.0, "frame_ms_p10": 5.5, "frame_ms_p90": 6.5,
                 "frames": 2000, "rate_checks": [{"printed": 168.0, "diff_pct": 0.4}, {"printed": 171.0, "diff_pct": -0.6}],
                 "lines_per_s": 510000.0, "mpix_per_s": 122.0, "frame1_agreement_pct": 100.0},
                {"name": "opengl-points", "status": "ok", "fps_median": 13.0, "frame_ms_p10": 70.0, "frame_ms_p90": 90.0,
                 "frames": 320, "rate_checks": [], "lines_per_s": 39000.0, "mpix_per_s": 9.3, "frame1_agreement_pct": None},
                {"name": "opengles2-lines", "status": "failed", "error": "exit 1: no renderer"},
            ],
        }
        table = bench.markdown_table(results)
        self.assertIn("| software-lines | 170.0 | 5.50–6.50 | 168.0, 171.0 | ≤ 0.60 % | 510 k | 122.0 | 17.0 % | 100.000 % |", table)
        self.assertIn("none (320 frames, presents only)", table)
        self.assertIn("| opengles2-lines | failed: exit 1: no renderer |", table)


if __name__ == "__main__":
    unittest.main()
