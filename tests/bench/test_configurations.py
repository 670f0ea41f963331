"""The configurations the bench runs (benchlib/running.py,
benchlib/hints.py, `bench list`)."""

import contextlib
import io
import unittest
from unittest import mock

from bench_common import run_main, a_round, results, derived, A, changed, table_rows
from harness import environment, hints  # scripts/, which bench_common puts on the path
import benchlib
from benchlib import prepare, report, results as results_io, running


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


if __name__ == "__main__":
    unittest.main()
