"""The report of a run (benchlib/report.py, benchlib/charts.py, `bench
report`) and the committed pages it makes."""

import copy
import json
import os
import subprocess
import sys
import unittest
from datetime import datetime
from unittest import mock

from bench_common import (read, run_main, a_round, results, derived, steady, A, B, changed, FORGED, update_docs_twice,
                          Files, table_rows, DOCS)
from harness import files  # scripts/, which bench_common puts on the path
from benchlib import charts, comparison, cost as cost_io, report, results as results_io
import demo  # scripts/demo.py, whose advice the committed run gives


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


if __name__ == "__main__":
    unittest.main()
