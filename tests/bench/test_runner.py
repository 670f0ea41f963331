"""scripts/bench: its statistics, its reading of the program's output and of
the shim's log (scripts/harness.py), its results files and its comparison of
two runs."""

import contextlib
import copy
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
DOCS = os.path.join(os.path.dirname(os.path.abspath(SCRIPT)), "..", "docs", "benchmark")

_loader = importlib.machinery.SourceFileLoader("bench_script", SCRIPT)
_spec = importlib.util.spec_from_loader("bench_script", _loader)
bench = importlib.util.module_from_spec(_spec)
_loader.exec_module(bench)
harness = bench.harness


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
        presents = harness.parse_preload_log(read(fixture("shim-forward.log"))).present_ns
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

    def test_shim_log(self):
        log = harness.parse_preload_log(read(fixture("shim-forward.log")))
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
        log = harness.parse_preload_log("GetTicks -> 3000\nRenderPresent 1\nRenderPresent 2\nshim: frame limit\n")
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
        ]:
            with self.subTest(text=text), self.assertRaises(harness.LogError):
                harness.parse_preload_log(text)

    def test_the_runner_wants_timestamps(self):
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "shim.log")
            with open(path, "w") as f:
                f.write("RenderPresent 1\n")
            with self.assertRaisesRegex(bench.BenchError, "no timestamps"):
                bench.read_timings(path)
            with self.assertRaisesRegex(bench.BenchError, "cannot be read"):
                bench.read_timings(os.path.join(tmp, "missing.log"))

    def test_rate_lines_are_checked_against_the_presents_of_their_stretch(self):
        log = bench.read_timings(fixture("shim-forward.log"))
        # Stretch 1: presents 1-5, 10 ms apart (100 FPS); stretch 2: presents 6-9, 20 ms apart.
        checks = bench.rate_checks(log["ticks"], log["presents"], [101.0, 49.5, 60.0])
        self.assertEqual(len(checks), 2)  # no clock readings for a third line
        self.assertEqual([c["presents"] for c in checks], [5, 4])
        self.assertAlmostEqual(checks[0]["from_presents"], 100.0)
        self.assertAlmostEqual(checks[0]["diff_pct"], 1.0)
        self.assertAlmostEqual(checks[1]["from_presents"], 50.0)
        self.assertAlmostEqual(checks[1]["diff_pct"], -1.0)

    def test_an_infinite_rate_never_agrees(self):
        log = bench.read_timings(fixture("shim-forward.log"))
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


def results(cpu="CPU A", ceiling=800.0, configs=()):
    """A results file as bench() writes it, with the configurations given as
    (name, fps) pairs, fps None for a failed one."""
    out = {
        "schema": bench.SCHEMA, "date": "2026-12-30T10:00:00+00:00", "mode": "quick",
        "budget": {"frames": 999, "ms": 7000},
        "machine": {"cpu": cpu, "cores": 2, "kernel": "6.1.0", "sdl": "2.26.5", "video_driver": "x11",
                    "render_drivers": ["opengl", "software"], "gl_renderer": "llvmpipe", "display": "a private Xvfb"},
        "ceiling": {"fps": ceiling, "tuned_fps": ceiling * 1.1, "textbook_fps": ceiling / 2, "tuned_over_textbook": 2.2,
                    "store_floor_fps": None, "note": "one core"},
        "reference": {"frames": 2000, "segments_per_frame": 3000.0, "pixels_per_frame": 716800.0},
        "configs": [],
    }
    for name, fps in configs:
        if fps is None:
            out["configs"].append({"name": name, "env": {}, "status": "failed", "error": "exit 1: no renderer"})
            continue
        out["configs"].append({
            "name": name, "env": {"SDL_RENDER_DRIVER": "software"}, "status": "ok", "frames": 1000, "seconds": 5.0,
            "stopped_by": "frames", "frames_timed": 994, "frame_ms_median": 1000.0 / fps, "frame_ms_p10": 900.0 / fps,
            "frame_ms_p90": 1100.0 / fps, "frame_ms_stdev": 0.5, "fps_median": fps, "fps_mean": fps * 0.98,
            "rate_lines": [fps * 1.01], "rate_checks": [{"printed": fps * 1.01, "from_presents": fps, "presents": 990,
                                                         "diff_pct": 1.0}],
            "lines_per_s": 3000.0 * fps, "mpix_per_s": 0.7168 * fps, "frame1_agreement_pct": 100.0,
        })
    return out


A = results("CPU A", 800.0, [("plain", 13.0), ("software-default", 100.0), ("opengl-lines", None)])
B = results("CPU A", 1000.0, [("software-default", 150.0), ("plain", 26.0), ("opengl-lines", 125.0),
                              ("software-geometry", 90.0)])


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


class ResultsFiles(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)

    def file(self, name, content):
        """A file in the test's folder: text as it stands, anything else as JSON."""
        path = os.path.join(self.tmp.name, name)
        with open(path, "w", encoding="utf-8") as f:
            f.write(content if isinstance(content, str) else json.dumps(content))
        return path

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
            ("other_version", changed(A, ["schema"], "random_triangles-bench/2"), "another version"),
            ("other_schema", {"schema": "something-else/3", "configs": []}, "another version"),
            ("machine_a_string", changed(A, ["machine"], "x"), "machine: expected an object, got a string"),
            ("ceiling_an_array", changed(A, ["ceiling"], [1]), "ceiling: expected an object, got an array"),
            ("no_ceiling", changed(A, ["ceiling"], DROP), "lacks the field 'ceiling'"),
            ("no_fps", changed(A, ["configs", 0, "fps_median"], DROP), "configs[0]: lacks the field 'fps_median'"),
            ("fps_a_string", changed(A, ["configs", 0, "fps_median"], "10"), "configs[0].fps_median: expected a number"),
            ("fps_true", changed(A, ["configs", 0, "fps_median"], True), "configs[0].fps_median: expected a number"),
            ("name_an_array", changed(A, ["configs", 0, "name"], ["x"]), "configs[0].name: expected a string"),
            ("name_empty", changed(A, ["configs", 0, "name"], ""), "configs[0].name: is empty"),
            ("name_twice", changed(A, ["configs", 1, "name"], "plain"), "configs[1].name: 'plain' comes twice"),
            ("status_unknown", changed(A, ["configs", 0, "status"], "fine"), "configs[0].status: 'fine' is none of"),
            ("configs_an_object", changed(A, ["configs"], {}), "configs: expected an array"),
            ("cores_fractional", changed(A, ["machine", "cores"], 1.5), "machine.cores: expected a whole number"),
            ("ceiling_negative", changed(A, ["ceiling", "fps"], -800.0), "ceiling.fps: -800 is out of range"),
            ("ceiling_zero", changed(A, ["ceiling", "fps"], 0), "ceiling.fps: 0 is out of range"),
            ("fps_negative", changed(A, ["configs", 0, "fps_median"], -13.0), "fps_median: -13 is out of range"),
            ("agreement_past_100", changed(A, ["configs", 0, "frame1_agreement_pct"], 101), "out of range"),
            ("failed_without_error", changed(A, ["configs", 2, "error"], DROP), "configs[2]: lacks the field 'error'"),
        ]:
            with self.subTest(name=name):
                path = os.path.join(self.tmp.name, name) if content is None else self.file(name, content)
                code, out, err = run_main(["--compare", path, self.file("b.json", B)])
                self.assertEqual(code, 2, err)
                self.assertEqual(out, "")
                self.assertEqual(len(err.splitlines()), 1, err)
                self.assertTrue(err.startswith(f"bench: {path}: "), err)
                self.assertIn(message, err)

    def test_numbers_json_can_hold_but_a_rate_cannot_be(self):
        # Python's json reads NaN, Infinity and 1e400 (as inf); none is a measurement.
        for field, text in [("fps_median", "NaN"), ("fps_median", "Infinity"), ("mpix_per_s", "1e400"),
                            ("fps_median", "-Infinity")]:
            with self.subTest(field=field, text=text):
                body = json.dumps(changed(A, ["configs", 0, field], 12345.5)).replace("12345.5", text)
                code, out, err = run_main(["--compare", self.file("a.json", body), self.file("b.json", B)])
                self.assertEqual(code, 2, err)
                self.assertIn(f"configs[0].{field}: ", err)
                self.assertIn("is not a finite number", err)
                self.assertEqual(out, "")

    def test_an_infinite_rate_line_is_what_the_program_printed(self):
        a = changed(A, ["configs", 0, "rate_lines"], [math.inf])
        code, out, err = run_main(["--compare", self.file("a.json", a), self.file("b.json", B)])
        self.assertEqual(code, 0, err)

    def test_the_files_this_bench_wrote_read_back(self):
        for name in ["results.json", "results-rerun.json"]:
            with self.subTest(name=name):
                bench.load_results(os.path.join(DOCS, name))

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
    def rows(self, text):
        return {r.split(" | ")[0][2:]: [c.strip() for c in r.split(" | ")[1:]] for r in text.splitlines()
                if r.startswith("| ") and "---" not in r}

    def test_configurations_are_matched_by_name_with_ratios(self):
        rows = self.rows(bench.compare_table(A, B))
        self.assertEqual(rows["CPU ceiling"][:3], ["800.0", "1,000.0", "1.25×"])
        self.assertEqual(rows["plain"][:3], ["13.0", "26.0", "2.00×"])
        self.assertEqual(rows["software-default"][:3], ["100.0", "150.0", "1.50×"])

    def test_failed_or_missing_configurations_have_no_ratio(self):
        rows = self.rows(bench.compare_table(A, B))
        self.assertEqual(rows["opengl-lines"][:3], ["–", "125.0", "–"])
        self.assertEqual(rows["software-geometry"][:3], ["–", "90.0", "–"])

    def test_names_cannot_break_the_table(self):
        for name, cell in [
            ("a|b", "a\\|b"),
            ("two\nlines", "two lines"),
            ("*bold* _it_ `code`", "\\*bold\\* \\_it\\_ \\`code\\`"),
            ("<b>&amp;</b>", "\\<b\\>\\&amp;\\</b\\>"),
            ("back\\slash", "back\\\\slash"),
        ]:
            with self.subTest(name=name):
                a = results(configs=[(name, 10.0)])
                b = results(configs=[(name, 20.0)])
                for table in (bench.compare_table(a, b), bench.markdown_table(a)):
                    row = [r for r in table.splitlines() if r.startswith("| ") and "---" not in r][-1]
                    self.assertTrue(row.startswith(f"| {cell} | "), row)
                    # Every row has as many unescaped bars as the header.
                    header = [r for r in table.splitlines() if r.startswith("| configuration")][0]
                    self.assertEqual(row.replace("\\\\", "").replace("\\|", "").count("|"), header.count("|"), row)

    def test_compare_from_the_command_line(self):
        with tempfile.TemporaryDirectory() as tmp:
            paths = []
            for name, content in [("a.json", A), ("b.json", B)]:
                paths.append(os.path.join(tmp, name))
                with open(paths[-1], "w") as f:
                    json.dump(content, f)
            code, out, err = run_main(["--compare", *paths])
            self.assertEqual(code, 0, err)
            self.assertEqual(err, "")
            self.assertIn("CPU A", out)
            self.assertIn("| plain | 13.0 | 26.0 | 2.00×", out)

    def test_runs_from_different_machines_compare_with_a_warning(self):
        with tempfile.TemporaryDirectory() as tmp:
            paths = []
            other = changed(changed(B, ["machine", "cpu"], "CPU B"), ["machine", "cores"], 15)
            for name, content in [("a.json", A), ("b.json", other)]:
                paths.append(os.path.join(tmp, name))
                with open(paths[-1], "w") as f:
                    json.dump(content, f)
            code, out, err = run_main(["--compare", *paths])
            self.assertEqual(code, 0, err)
            self.assertIn("| plain | 13.0 | 26.0 | 2.00×", out)
            self.assertEqual(len(err.splitlines()), 1, err)
            self.assertIn("warning", err)
            self.assertIn("cpu 'CPU A' vs 'CPU B'", err)
            self.assertIn("cores 2 vs 15", err)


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
        with self.assertRaisesRegex(bench.UsageError, "no 'metal' render driver.*opengl, software"):
            bench.select(configs, ["metal-lines"], ["opengl", "software"])
        with self.assertRaisesRegex(bench.UsageError, "unknown configuration 'software-fast'"):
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
