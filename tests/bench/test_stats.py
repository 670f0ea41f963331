"""The bench's statistics (benchlib/stats.py): frame times, the median's interval,
the verdicts of two runs, paired and not, and the rounds' order."""

import unittest

from bench_common import fixture, read
from harness import boot, shimlog  # scripts/, which bench_common puts on the path
from benchlib import running, stats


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


if __name__ == "__main__":
    unittest.main()
