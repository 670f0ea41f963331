"""Results files (benchlib/results.py): read, checked against their schema,
written, and their derived figures."""

import json
import math
import os
import re
import tempfile
import unittest
from unittest import mock

from bench_common import read, run_main, derived, A, B, changed, DROP, Files
from harness import boot, sdl  # scripts/, which bench_common puts on the path
import benchlib
from benchlib import outputs, prepare, results as results_io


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
            ("schema_version_1", changed(A, ["schema"], "random_triangles-bench/1"), "another version"),
            ("schema_version_2", changed(A, ["schema"], "random_triangles-bench/2"), "another version"),
            ("schema_version_3", changed(A, ["schema"], "random_triangles-bench/3"), "another version"),
            ("schema_version_4", changed(A, ["schema"], "random_triangles-bench/4"), "another version"),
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


if __name__ == "__main__":
    unittest.main()
