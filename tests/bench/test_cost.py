"""scripts/bench cost and its parts: callgrind's output read into the split
by library and the inclusive functions, the libraries' classification, the
cost file, its report and comparison, and the runs (a failed one marks its
configuration alone; one real short run)."""

import contextlib
import io
import os
import re
import subprocess
import sys
import tempfile
import unittest
from unittest import mock

from bench_common import (SCRIPT, fixture, run_main, A, FORGED, Files, changed, results, small_disk, steady,
                          update_docs_twice)
from benchlib import comparison, cost, counting, report  # scripts/, which bench_common puts on the path
from harness import boot, environment, processes  # the same

PROGRAM = "/build/src/random_triangles"


def profiles():
    return cost.read_profile(fixture("callgrind-base.out")), cost.read_profile(fixture("callgrind-long.out"))


def a_config(name, per_frame, split=None, status="ok", frames=(4, 12)):
    """A configuration's record as `bench cost` writes it: `per_frame`
    instructions a frame over frames[1] - frames[0] frames."""
    n = frames[1] - frames[0]
    entry = {"name": name, "env": {}, "video": "x11", "status": status,
             "runs": [{"frames": frames[0], "presents": frames[0] + 1, "instructions": 1000, "other_threads": 5},
                      {"frames": frames[1], "presents": frames[1] + 1, "instructions": 1000 + per_frame * n,
                       "other_threads": 9}]}
    if status != "ok":
        entry.update(error="the 12-frame run under callgrind ended with status 1: boom")
        return entry
    split = split or {"sdl": 0.5, "mesa": 0.5}
    total = per_frame * n
    parts = {k: round(total * split.get(k, 0.0)) for k in cost.LIBRARIES}
    entry["measured"] = {"instructions": total, "split": parts,
                         "top": [{"function": "SDL_RenderPresent", "object": "/usr/lib/libSDL2-2.0.so.0.2600.5",
                                  "library": "sdl", "inclusive": total * 9 // 10, "self": 10}]}
    return entry


def a_cost_file(configs, cpu="CPU A", sha="a" * 64, lp="0"):
    return {"schema": cost.SCHEMA, "date": "2026-12-31T10:00:00+00:00", "command": "scripts/bench cost",
            "budget": {"frames": 12, "base_frames": 4, "timeout_s": 1200, "jobs": 4}, "wall_seconds": 60.0,
            "machine": {"cpu": cpu, "cores": 15, "kernel": "6.1", "display": "a private Xvfb per run"},
            "sdl": {"version": "2.26.5", "libdir": None},
            "environment": {"children": {"program": {"DISPLAY": ":5", "PATH": "/usr/bin"}}, "dropped": ["GALLIVM_PERF"],
                            "sdl_libdir": None},
            "lp_num_threads": lp, "valgrind": "valgrind-3.19.0",
            "libraries": [{"path": "/usr/lib/libSDL2-2.0.so.0.2600.5", "library": "sdl", "size": 1, "sha256": sha}],
            "configs": configs}


class Callgrind(unittest.TestCase):
    def test_the_split_and_the_inclusive_functions_of_two_runs_differenced(self):
        base, long = profiles()
        self.assertEqual((base.total, long.total), (1000, 2400))
        # Every instruction is some object's: the split adds up to the total.
        self.assertEqual(sum(base.by_object.values()), base.total)
        m = cost.measured(base, long, PROGRAM)
        self.assertEqual(m["instructions"], 1400)
        self.assertEqual(m["split"], {"program": 200, "sdl": 460, "mesa": 0, "jit": 500, "x11": 0, "libc": 200,
                                      "shim": 40, "other": 0})
        top = {(r["function"], r["library"]): (r["inclusive"], r["self"]) for r in m["top"]}
        # The shim's SDL_RenderPresent and SDL's share a name and no file: two functions all the same.
        self.assertEqual(top["SDL_RenderPresent", "shim"], (1200, 40))
        self.assertEqual(top["SDL_RenderPresent", "sdl"], (1160, 60))
        self.assertEqual(top["main", "program"], (1400, 200))
        # A call's cost line is the callee's inclusive cost, a cost line under
        # a file of its own (fi=, *) still its function's.
        self.assertEqual(top["0x0000000000098870", "sdl"], (1100, 200))
        self.assertEqual(top["memset", "libc"], (200, 200))
        # JIT code moves between runs: in the split, never in the functions.
        self.assertNotIn("jit", {r["library"] for r in m["top"]})
        self.assertEqual([r["inclusive"] for r in m["top"]], sorted((r["inclusive"] for r in m["top"]), reverse=True))

    def test_output_it_cannot_read_is_an_error(self):
        cases = [
            ("cut before its total", "events: Ir\nob=(1) /p\nfn=(1) main\n0 5\n"),
            ("a name used before it is given", "events: Ir\nob=(1) /p\nfn=(7)\n0 5\nsummary: 5\n"),
            ("a cost outside any function", "events: Ir\n0 5\nsummary: 5\n"),
        ]
        for label, text in cases:
            with self.subTest(label):
                with self.assertRaises(boot.Failure):
                    cost.parse_profile(io.StringIO(text))

    def test_each_object_s_library(self):
        cases = [
            (PROGRAM, "program"),
            ("???", "jit"),
            ("/build/preload/libsdl_shim.so", "shim"),
            ("/usr/lib/x86_64-linux-gnu/libSDL2-2.0.so.0.2600.5", "sdl"),
            ("/home/u/.cache/random_triangles/sdl/3.2/libSDL3.so.0.2.10", "sdl"),
            ("/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so", "mesa"),
            ("/usr/lib/x86_64-linux-gnu/libGLX_mesa.so.0.0.0", "mesa"),
            ("/usr/lib/x86_64-linux-gnu/libGL.so.1.7.0", "mesa"),
            ("/usr/lib/x86_64-linux-gnu/libEGL_mesa.so.0.0.0", "mesa"),
            ("/usr/lib/x86_64-linux-gnu/libglapi.so.0.0.0", "mesa"),
            ("/usr/lib/x86_64-linux-gnu/libgallium-24.2.so", "mesa"),
            ("/usr/lib/x86_64-linux-gnu/libLLVM-15.so.1", "mesa"),
            ("/usr/lib/x86_64-linux-gnu/libX11.so.6.4.0", "x11"),
            ("/usr/lib/x86_64-linux-gnu/libxcb-shm.so.0.0.0", "x11"),
            ("/usr/lib/x86_64-linux-gnu/libXext.so.6.4.0", "x11"),
            ("/usr/lib/x86_64-linux-gnu/libwayland-client.so.0.21.0", "x11"),
            ("/usr/lib/x86_64-linux-gnu/libc.so.6", "libc"),
            ("/usr/lib/x86_64-linux-gnu/libm.so.6", "libc"),
            ("/usr/lib/x86_64-linux-gnu/ld-linux-x86-64.so.2", "libc"),
            ("/usr/lib/x86_64-linux-gnu/libstdc++.so.6.0.30", "other"),
            ("/usr/lib/x86_64-linux-gnu/libdbus-1.so.3.32.4", "other"),
            ("/usr/libexec/valgrind/vgpreload_core-amd64-linux.so", "other"),
            # A name that only begins like one of them.
            ("/usr/lib/x86_64-linux-gnu/libcrypt.so.1", "other"),
        ]
        for path, kind in cases:
            with self.subTest(path=path):
                self.assertEqual(cost.library(path, PROGRAM), kind)


class CostFiles(Files):
    def write(self, raw, name="cost.json", folder=""):
        return self.file(os.path.join(folder, name), raw)

    def test_figures_per_frame_are_derived_on_reading(self):
        view = cost.read(self.write(a_cost_file([a_config("software-lines", 1_000_000, {"sdl": 0.75, "mesa": 0.25}),
                                                 a_config("plain", 0, status="failed")])))
        ok, failed = view["configs"]
        self.assertEqual(ok["frames_measured"], 8)
        self.assertEqual(ok["per_frame"], 1_000_000)
        self.assertAlmostEqual(ok["shares"]["sdl"], 0.75)
        self.assertAlmostEqual(report.present_share(ok), 0.9)
        self.assertEqual(failed["status"], "failed")

    def test_a_file_of_the_version_before_reads_without_the_environment(self):
        first = {k: v for k, v in a_cost_file([a_config("plain", 100)]).items() if k != "environment"}
        view = cost.read(self.write({**first, "schema": cost.SCHEMA_1}))
        self.assertEqual(view["configs"][0]["per_frame"], 100)

    def test_bad_cost_files_are_refused_with_one_line(self):
        good = a_cost_file([a_config("plain", 100)])
        cases = [
            ("another version", {**good, "schema": "random_triangles-cost/0"}, "another version" and "cost/0"),
            ("no environment", {k: v for k, v in good.items() if k != "environment"},
             "lacks the field 'environment'"),
            ("an environment of the version before", {**good, "schema": cost.SCHEMA_1}, "environment"),
            ("a child's setting not text", changed(good, ["environment", "children", "program", "PATH"], 1),
             "environment.children.program.PATH: expected a string"),
            ("a field missing", {k: v for k, v in good.items() if k != "valgrind"}, "valgrind"),
            ("a split without a library", changed(good, ["configs", 0, "measured", "split"], {"sdl": 1}),
             "lacks the field"),
            ("an ok run without figures", changed(good, ["configs", 0, "runs", 1, "instructions"], None),
             "expected a whole number"),
            ("a base run longer than the long one", changed(good, ["configs", 0, "runs", 0, "frames"], 40),
             "not the shorter"),
            ("two runs of as many presents", changed(good, ["configs", 0, "runs", 1, "presents"], 5),
             "configs[0].runs: 5 and 5 presents, not 8 apart as their frames are"),
            ("a long run of fewer presents", changed(good, ["configs", 0, "runs", 1, "presents"], 1),
             "configs[0].runs: 5 and 1 presents, not 8 apart"),
            ("instructions of 400 digits",
             changed(good, ["configs", 0, "runs", 1, "instructions"], 10**400),
             "configs[0].runs[1].instructions: 100000000000... (401 digits) is out of range"),
            ("a split past any counter", changed(good, ["configs", 0, "measured", "split", "sdl"], -2**64),
             "configs[0].measured.split.sdl: -18446744073709551616 is out of range"),
            ("measured not the runs' difference",
             changed(good, ["configs", 0, "measured", "instructions"], 1),
             "configs[0].measured.instructions: 1, not the long run's less the base run's (800)"),
        ]
        results_file = self.write(results(configs=[("plain", steady(50.0))]), "results.json")
        for label, raw, says in cases:
            with self.subTest(label):
                with self.assertRaises(boot.UsageError) as caught:
                    cost.read(self.write(raw))
                self.assertIn(says, str(caught.exception))
                self.assertEqual(len(str(caught.exception).splitlines()), 1)
                # Beside a results file, or given itself: one line and status 2 alike.
                for argv in (["report", results_file], ["compare", self.write(raw), self.write(good, "good.json")]):
                    code, out, err = run_main(argv)
                    self.assertEqual((code, out), (2, ""), err)
                    self.assertEqual(len(err.splitlines()), 1, err)
                    self.assertIn(says, err)

    def test_a_cost_file_s_text_cannot_forge_a_marker_nor_reach_a_terminal_raw(self):
        good = a_cost_file([a_config("plain", 1000)])
        for label, raw in [
            ("the command", changed(good, ["command"], FORGED)),
            ("valgrind's version", changed(good, ["valgrind"], FORGED)),
        ]:
            with self.subTest(label):
                update_docs_twice(self, os.path.join(self.tmp.name, "repo"), A, raw)
        # bench cost's own lines: the top functions by name.
        forged = changed(good, ["configs", 0, "measured", "top", 0, "function"], FORGED)
        text = report.top_functions_text(cost.read(self.write(forged)))
        self.assertIn("`y` ?]0;owned? ?[2J [libSDL2-2.0.so.0.2600.5]", text)

    def test_compare_calls_a_change_only_beyond_the_spread(self):
        a = cost.read(self.write(a_cost_file([a_config(n, 1_000_000) for n in ("same", "more", "fewer", "gone")]),
                                 "a.json"))
        b = cost.read(self.write(a_cost_file([a_config("same", 1_004_000), a_config("more", 1_006_000),
                                              a_config("fewer", 900_000), a_config("gone", 0, status="failed"),
                                              a_config("new", 5)]), "b.json"))
        text, verdicts = comparison.compare_costs(a, b)
        self.assertEqual(verdicts, {"same": "same", "more": "more", "fewer": "fewer", "gone": "failed in B",
                                    "new": "not in A"})
        self.assertIn("| more | 1,000,000 | 1,006,000 | 1.0060× | **more** |", text)

    def test_compare_warns_when_machines_or_libraries_differ(self):
        configs = [a_config("plain", 100)]
        a = self.write(a_cost_file(configs), "a.json")
        cases = [
            ("the same", a_cost_file(configs), None),
            ("another CPU", a_cost_file(configs, cpu="CPU B"), "cpu 'CPU A' vs 'CPU B'"),
            ("another SDL library", a_cost_file(configs, sha="b" * 64), "libraries changed: libSDL2-2.0.so.0.2600.5"),
            ("other llvmpipe threads", a_cost_file(configs, lp="4"), "LP_NUM_THREADS 0 vs 4"),
            ("other run lengths", a_cost_file([a_config("plain", 100, frames=(2, 12))]), "run lengths"),
        ]
        for label, raw, says in cases:
            with self.subTest(label):
                code, out, err = run_main(["compare", a, self.write(raw, "b.json")])
                self.assertEqual(code, 0, err)
                self.assertIn("| plain |", out)
                if says is None:
                    self.assertEqual(err, "")
                    continue
                self.assertEqual(len(err.splitlines()), 1, err)
                self.assertIn(says, err)
                self.assertIn(report.md(err.split(": ", 1)[1].strip()), out)  # and on the page, as Markdown

    def test_compare_takes_the_cost_files_beside_two_results_files(self):
        raw = results(configs=[("plain", steady(50.0))])
        paths = []
        for name, per_frame in (("a", 1_000_000), ("b", 2_000_000)):
            folder = os.path.join(self.tmp.name, name)
            paths.append(self.write(raw, "results.json", folder))
            self.write(a_cost_file([a_config("plain", per_frame)]), "cost.json", folder)
        code, out, err = run_main(["compare", *paths])
        self.assertEqual(code, 0, err)
        self.assertIn("| plain | 1,000,000 | 2,000,000 | 2.0000× | **more** |", out)
        code, _, err = run_main(["compare", paths[0], os.path.join(self.tmp.name, "a", "cost.json")])
        self.assertEqual(code, 2)
        self.assertIn("is a cost file, the other is not", err)
        # Two results files of one folder share its cost file: no instructions to set side by side.
        second = self.write(raw, "results-2.json", os.path.join(self.tmp.name, "a"))
        code, out, err = run_main(["compare", paths[0], second])
        self.assertEqual(code, 0, err)
        self.assertNotIn("instructions/frame", out)

    def test_report_shows_the_cost_beside_its_results_file(self):
        raw = results(configs=[("plain", steady(50.0)), ("software-lines", steady(300.0))])
        results_path = self.write(raw, "results.json")
        code, out, err = run_main(["report", results_path])
        self.assertEqual(code, 0, err)
        self.assertNotIn("instructions per frame", out)
        self.write(a_cost_file([a_config("plain", 800_000_000), a_config("software-lines", 0, status="failed")]))
        code, out, err = run_main(["report", results_path])
        self.assertEqual(code, 0, err)
        # The FPS table's rows, their last column the instructions.
        fps_rows = {line.split(" | ")[0][2:]: line for line in out.splitlines() if line.count(" % | ") > 2
                    and " / " in line}
        self.assertTrue(fps_rows["plain"].endswith("| 800,000,000 |"), fps_rows["plain"])
        self.assertTrue(fps_rows["software-lines"].endswith("| failed |"), fps_rows["software-lines"])
        self.assertIn("X server's (or the compositor's) own work is not counted", out)
        self.assertIn("| plain | 800,000,000 | 90.0 % |", out)
        self.assertTrue(os.path.getsize(os.path.join(self.tmp.name, "cost.png")) > 0)


class FakeRun:
    """A callgrind run that has ended: a profile of the fixtures, or a
    failure for the configurations named in `failing`."""

    failing = set()
    started = []

    def __init__(self, config, frames, paths, timeout):
        self.config, self.frames = config, frames
        FakeRun.started.append((config["name"], frames))
        self.stopped = False

    def poll(self):
        if self.config["name"] in FakeRun.failing:
            return f"the {self.frames}-frame run under callgrind ended with status 1: no display"
        base, long = profiles()
        return (base, 5, 0) if self.frames == 4 else (long, 13, 0)

    def stop(self):
        self.stopped = True


class Runs(unittest.TestCase):
    def test_a_failed_run_marks_its_configuration_alone(self):
        configs = [{"name": n, "env": {}, "video": v} for n, v in (("plain", "x11"), ("opengl-lines", "x11"),
                                                                   ("software-lines", "x11"),
                                                                   ("plain-wayland", "wayland"))]
        FakeRun.failing, FakeRun.started = {"opengl-lines"}, []
        with mock.patch.object(counting, "CallgrindRun", FakeRun), mock.patch.object(counting.time, "sleep"), \
                contextlib.redirect_stderr(io.StringIO()) as err:
            records = counting.measure(configs, {"program": PROGRAM}, 12, 4, 60, jobs=2)
        self.assertEqual({n: r["status"] for n, r in records.items()},
                         {"plain": "ok", "opengl-lines": "failed", "software-lines": "ok",
                          "plain-wayland": "not measured"})
        self.assertIn("ended with status 1: no display", records["opengl-lines"]["error"])
        self.assertEqual(records["plain"]["measured"]["instructions"], 1400)
        self.assertIn("opengl-lines: FAILED", err.getvalue())
        self.assertNotIn(("plain-wayland", 4), FakeRun.started)
        raw = a_cost_file([{k: v for k, v in r.items() if k != "_objects"} for r in records.values()])
        cost.checked(raw)  # what the runs give is what the file holds

    def test_without_valgrind_it_says_what_to_install(self):
        out = tempfile.mkdtemp(prefix="rt-cost-test.")
        self.addCleanup(subprocess.run, ["rm", "-rf", out], check=False)
        done = subprocess.run([sys.executable, SCRIPT, "cost", "--no-build", "--build-dir", "/nonexistent", "--out",
                               out], env={**os.environ, "PATH": "/nonexistent"}, capture_output=True, text=True,
                              timeout=processes.allowed(60), check=False)
        self.assertEqual(done.returncode, 1, done.stderr)
        self.assertEqual(len(done.stderr.splitlines()), 1, done.stderr)
        self.assertIn("./scripts/setup --bench", done.stderr)


class CostRuns(unittest.TestCase):
    """Real runs under callgrind on what this build made (RT_BUILD_DIR)."""

    def setUp(self):
        self.build = os.environ.get("RT_BUILD_DIR")
        if not self.build:
            self.skipTest("RT_BUILD_DIR is not set (run through ctest)")
        self.out = tempfile.mkdtemp(prefix="rt-cost-test.")
        self.addCleanup(subprocess.run, ["rm", "-rf", self.out], check=False)

    def cost(self, *args, out=None, wrap=(), env=None):
        out = out or self.out
        done = subprocess.run([*wrap, sys.executable, SCRIPT, "cost", "--config", "software-lines", "--frames", "4",
                               "--base-frames", "2", "--no-build", "--build-dir", self.build, "--out", out,
                               *args], env=env or environment.child_env(), capture_output=True, text=True,
                              timeout=processes.allowed(280), check=False)
        return done, os.path.join(out, "cost.json")

    def test_a_full_output_folder_leaves_the_counts_in_the_temporary_folder(self):
        wrap, out = small_disk(self, self.out, 65536, 0)
        done, _ = self.cost(out=out, wrap=wrap, env={**environment.child_env(), "TMPDIR": self.out})
        self.assertEqual(done.returncode, 1, done.stderr)
        last = done.stderr.splitlines()[-1]
        self.assertRegex(last, rf"^bench: --out {re.escape(out)}: cost.json cannot be written \(No space left on "
                               rf"device\); what finished \(1 configuration\) is in "
                               rf"{re.escape(self.out)}/bench-cost-\w+\.json$")
        c, = cost.read(last.rsplit(" ", 1)[1])["configs"]
        self.assertEqual(c["status"], "ok")

    def test_a_short_run_counts_each_frame_and_where_it_goes(self):
        done, path = self.cost(env={**environment.child_env(), "GALLIVM_PERF": "nopt"})
        self.assertEqual(done.returncode, 0, done.stderr)
        view = cost.read(path)
        # Each kind of child's whole environment, and the caller's setting none of them got.
        children = view["environment"]["children"]
        self.assertTrue({"program", "probe", "xvfb", "valgrind"} <= set(children), children)
        self.assertEqual(children["program"]["LP_NUM_THREADS"], cost.LP_NUM_THREADS)
        self.assertIn("GALLIVM_PERF", view["environment"]["dropped"])
        c, = view["configs"]
        self.assertEqual(c["status"], "ok")
        self.assertEqual(c["frames_measured"], 2)
        self.assertEqual(sum(c["measured"]["split"].values()), c["measured"]["instructions"])
        # With batching on, SDL draws inside SDL_RenderPresent: most of a frame.
        self.assertGreater(report.present_share(c), 0.5)
        self.assertGreater(c["shares"]["program"], 0)
        self.assertEqual(view["lp_num_threads"], cost.LP_NUM_THREADS)
        libraries = {f["library"] for f in view["libraries"]}
        self.assertTrue({"program", "sdl", "mesa", "libc"} <= libraries, libraries)
        self.assertIn("| software-lines |", done.stdout)

    def test_a_run_that_outlasts_its_timeout_fails_its_configuration(self):
        done, path = self.cost("--timeout", "1")
        self.assertEqual(done.returncode, 1, done.stderr)
        c, = cost.read(path)["configs"]
        self.assertEqual(c["status"], "failed")
        self.assertIn("did not end within 1 s", c["error"])


if __name__ == "__main__":
    unittest.main()
