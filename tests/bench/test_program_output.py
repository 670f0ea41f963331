"""The program's output and the shim's log as the bench reads them: rate
lines, presents, clock readings and call times (benchlib/running.py,
benchlib/stats.py, harness/shimlog.py)."""

import math
import unittest

from bench_common import fixture, read
from harness import boot, shimlog  # scripts/, which bench_common puts on the path
from benchlib import running, stats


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


if __name__ == "__main__":
    unittest.main()
