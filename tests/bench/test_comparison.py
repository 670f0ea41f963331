"""Two runs compared (benchlib/comparison.py, `bench compare`)."""

import copy
import os
import unittest
from unittest import mock

from bench_common import fixture, read, run_main, results, derived, steady, A, B, changed, Files, table_rows
from benchlib import comparison, report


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


if __name__ == "__main__":
    unittest.main()
