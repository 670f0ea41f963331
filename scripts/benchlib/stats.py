"""The statistics of the runs: frame times, the rate lines against the
presents, the calls' shares, the median and its interval over the rounds,
and the test of two runs."""

import math

from harness.boot import Failure
from harness.shimlog import CALL_PARTS as CALLS  # the calls the shim's CallTimes line times

from benchlib import numpy, scipy_stats

WARMUP_FRAMES = 5  # the first frames include mapping the window and reading frame 1 back
INTERVAL_COVERAGE = 0.90  # the order-statistic interval's target
COMPARE_LEVEL = 0.95  # the bootstrap interval of a ratio
ALPHA = 0.05  # the Mann-Whitney test's level
BOOTSTRAP_RESAMPLES = 9999
AGREES_PCT = 99.9  # frame 1's pixels equal to the reference's, for "draws the same"


def frame_stats(present_ns, warmup=WARMUP_FRAMES):
    """Frame-time statistics from present timestamps (ns), first frames skipped.

    Returns None when fewer than two frames remain."""
    np = numpy()
    times = present_ns[warmup:] if len(present_ns) > warmup + 2 else present_ns
    if len(times) < 2:
        return None
    intervals = np.diff(np.asarray(times, dtype=np.int64)) / 1e6
    if (intervals <= 0).any():
        raise Failure("present timestamps do not increase")
    median = float(np.median(intervals))
    p10, p90 = np.percentile(intervals, [10, 90])
    return {"fps_median": 1000.0 / median, "frame_ms_p10": float(p10), "frame_ms_p90": float(p90)}


def n_things(n, thing):
    return f"{n} {thing}" + ("" if n == 1 else "s")


def n_rounds(n):
    return n_things(n, "round")


def rounds_held(results):
    """How many rounds the configurations' figures come from: "5 rounds",
    or "4 to 5 rounds" when they stopped apart."""
    held = sorted({len(c["rounds"]) for c in results["configs"] if c["status"] == "ok"})
    if len(held) < 2:
        return n_rounds(held[0] if held else results["rounds"])
    return f"{held[0]} to {held[-1]} rounds"


def median_interval(values, coverage=INTERVAL_COVERAGE):
    """(median, low, high, coverage): the distribution-free interval
    [x(k), x(n+1-k)] of the sorted values for their population median, with
    the largest k whose coverage (from the binomial distribution of how many
    values fall below the median) is at least `coverage`; k = 1 when none
    reaches it, with the lower coverage it has."""
    np = numpy()
    ordered = np.sort(np.asarray(values, dtype=float))
    n = len(ordered)
    if n == 0:
        raise ValueError("no values")
    binom = scipy_stats().binom
    k, reached = 1, 1.0 - 2.0 * float(binom.cdf(0, n, 0.5))
    for j in range(2, n // 2 + 1):
        c = 1.0 - 2.0 * float(binom.cdf(j - 1, n, 0.5))
        if c < coverage:
            break
        k, reached = j, c
    return float(np.median(ordered)), float(ordered[k - 1]), float(ordered[n - k]), max(reached, 0.0)


CANNOT_TELL = "cannot tell"


def ratio_test(a, b, seed=0):
    """B against A from their rounds: the ratio of medians, its percentile
    bootstrap interval, the two-sided Mann-Whitney U test's p and a verdict.
    With fewer than two rounds on a side there is no interval and no test
    (low, high and p None), and the verdict, as when the test could never
    reach its level with these rounds, is CANNOT_TELL."""
    np = numpy()
    stats = scipy_stats()
    a, b = np.asarray(a, dtype=float), np.asarray(b, dtype=float)
    ratio = float(np.median(b) / np.median(a))
    if len(a) < 2 or len(b) < 2:
        return {"ratio": ratio, "low": None, "high": None, "p": None, "verdict": CANNOT_TELL}
    if np.ptp(a) == 0 and np.ptp(b) == 0:
        low = high = ratio
    else:
        boot = stats.bootstrap((a, b), lambda x, y, axis: np.median(y, axis=axis) / np.median(x, axis=axis),
                               vectorized=True, paired=False, confidence_level=COMPARE_LEVEL, method="percentile",
                               n_resamples=BOOTSTRAP_RESAMPLES, random_state=np.random.default_rng(seed))
        low, high = float(boot.confidence_interval.low), float(boot.confidence_interval.high)
    if np.array_equal(np.sort(a), np.sort(b)):
        p = 1.0
    else:
        p = float(stats.mannwhitneyu(b, a, alternative="two-sided").pvalue)
    verdict = "within noise"
    if lowest_p(len(a), len(b)) >= ALPHA:
        verdict = CANNOT_TELL
    elif p < ALPHA and ratio != 1.0:
        verdict = "faster" if ratio > 1.0 else "slower"
    return {"ratio": ratio, "low": low, "high": high, "p": p, "verdict": verdict}


def paired_test(pairs, seed=0):
    """B against A from rounds measured side by side: `pairs` of (A's FPS,
    B's FPS) from the same round. The median of the per-round ratios B/A,
    its order-statistic interval, the exact two-sided Wilcoxon signed-rank
    test's p on their logarithms, and a verdict; CANNOT_TELL when the test
    could never reach its level with this many pairs (fewer than 6)."""
    np = numpy()
    ratios = [b / a for a, b in pairs]
    if not ratios:
        return {"ratio": None, "low": None, "high": None, "p": None, "pairs": 0, "verdict": CANNOT_TELL}
    ratio, low, high, _ = median_interval(ratios)
    logs = np.log(np.asarray(ratios))
    if len(ratios) < 2 or not logs.any():
        p = None if len(ratios) < 2 else 1.0
    else:
        p = float(scipy_stats().wilcoxon(logs, alternative="two-sided", method="exact").pvalue)
    verdict = "within noise"
    if 2.0 / 2 ** len(ratios) >= ALPHA or p is None:
        verdict = CANNOT_TELL
    elif p < ALPHA:
        verdict = "faster" if ratio > 1.0 else "slower"
    return {"ratio": ratio, "low": low, "high": high, "p": p, "pairs": len(ratios), "verdict": verdict}


def arm_pairs(arms, configs):
    """For each pair of SDL arms (earlier, later) and each configuration both
    ran well: the paired test of the later against the earlier, on the rounds
    both ran well."""
    by_key = {(c["name"].rsplit("@", 1)[0], c["name"].rsplit("@", 1)[-1]): c for c in configs}
    out = []
    names = list(dict.fromkeys(c["name"].rsplit("@", 1)[0] for c in configs))
    for i, a in enumerate(arms):
        for b in arms[i + 1:]:
            rows = []
            for name in names:
                ca, cb = by_key.get((name, a["arm"])), by_key.get((name, b["arm"]))
                if ca is None or cb is None or ca["status"] != "ok" or cb["status"] != "ok":
                    continue
                fps_b = {r["round"]: r["fps_median"] for r in cb["rounds"]}
                pairs = [(r["fps_median"], fps_b[r["round"]]) for r in ca["rounds"] if r["round"] in fps_b]
                rows.append({"name": name, **paired_test(pairs)})
            out.append({"a": a["arm"], "b": b["arm"], "rows": rows})
    return out


def lowest_p(n, m):
    """The smallest two-sided p the exact Mann-Whitney test can give n and m
    rounds: one sample wholly above the other."""
    return min(1.0, 2.0 / math.comb(n + m, n))


def rate_checks(ticks, presents, rates):
    """Each rate line against the presents timed over the same stretch.

    The program reads SDL's clock once at start and twice per rate line (the
    end of a stretch, then the start of the next), so rate line j covers the
    presents between clock readings 2j-2 and 2j-1."""
    checks = []
    for j, printed in enumerate(rates):
        if 2 * j + 1 >= len(ticks):
            break
        start, end = ticks[2 * j], ticks[2 * j + 1]
        inside = [t for t in presents if start < t < end]
        if len(inside) < 2:
            continue
        from_presents = (len(inside) - 1) * 1e9 / (inside[-1] - inside[0])
        diff = (printed / from_presents - 1.0) * 100.0 if math.isfinite(printed) else math.inf
        checks.append({"printed": printed, "from_presents": from_presents, "presents": len(inside), "diff_pct": diff})
    return checks


def time_shares(presents, call_times, clock_cost, warmup=WARMUP_FRAMES):
    """The share of the frame time (first frames skipped, as frame_stats)
    spent inside each timed SDL call and outside them, and the timing's own
    estimated share: two clock readings per timed call. None when fewer than
    two frames remain or a frame's call times are missing."""
    times = call_times[warmup:] if len(presents) > warmup + 2 else call_times
    first = len(presents) - len(times)
    if len(times) < 2 or len(call_times) != len(presents):
        return None
    span = presents[-1] - presents[first]
    if span <= 0:
        raise Failure("present timestamps do not increase")
    frames = times[1:]  # the calls between each present and the one before
    shares = {name: sum(t[name] for t in frames) / span for name in CALLS}
    inside = sum(shares.values())
    if inside > 1.0 + 1e-9:
        raise Failure("the calls' times add up to more than the frames'")
    calls = sum(t["calls"] for t in frames)
    return {"frames": len(frames), **shares, "outside": max(0.0, 1.0 - inside), "calls_per_frame": calls / len(frames),
            "clock_ns": clock_cost,
            "timing_share": None if clock_cost is None else min(1.0, 2 * clock_cost * calls / span)}


def summarise_ceiling(rounds):
    """The ceiling over the rounds. Each round's all-cores ceiling is its
    frames in flight on the most threads, one per usable CPU; its ratio to as
    many copies is taken within the round, where both met the same load."""
    np = numpy()
    rounds = [{**r, "all_cores_fps": r["all_cores"][-1]["fps"], "copies_fps": r["copies"]["fps"],
               "of_copies": r["all_cores"][-1]["fps"] / r["copies"]["fps"]} for r in rounds]
    med = {key: float(np.median([r[key] for r in rounds]))
           for key in ("bound_fps", "tuned_fps", "fps", "all_cores_fps", "copies_fps", "of_copies", "textbook_fps")}
    fps, fps_low, fps_high, coverage = median_interval([r["fps"] for r in rounds])
    _, all_low, all_high, _ = median_interval([r["all_cores_fps"] for r in rounds])
    _, copies_low, copies_high, _ = median_interval([r["of_copies"] for r in rounds])
    return {"rounds": rounds, **med, "fps": fps, "fps_low": fps_low, "fps_high": fps_high,
            "all_cores_low": all_low, "all_cores_high": all_high, "of_copies_low": copies_low,
            "of_copies_high": copies_high,
            "all_cores_threads": int(np.median([r["all_cores"][-1]["threads"] for r in rounds])),
            "scaling": scaling(rounds),
            "tuned_over_bound": med["tuned_fps"] / med["bound_fps"],
            "tuned_over_textbook": med["tuned_fps"] / med["textbook_fps"], "interval_coverage": coverage}


def scaling(rounds):
    """Per thread count, the median over the rounds that ran it of frames in
    flight's FPS and their interval, and that median over one thread's."""
    by_threads = {}
    for r in rounds:
        for point in r["all_cores"]:
            by_threads.setdefault(point["threads"], []).append(point["fps"])
    curve = []
    for threads in sorted(by_threads):
        fps, low, high, _ = median_interval(by_threads[threads])
        curve.append({"threads": threads, "fps": fps, "low": low, "high": high, "rounds": len(by_threads[threads])})
    one = curve[0]["fps"] if curve[0]["threads"] == 1 else None
    for point in curve:
        point["speedup"] = None if one is None else point["fps"] / one
    return curve


def summarise_config(config, rounds, ceiling, work, images=None, timed=None):
    """A configuration's record from its rounds and its run with the calls
    timed (a round record with "shares"): failed when no round ran well; the
    figures of those that did, with the others' failures kept beside them
    (`failed_rounds`), otherwise."""
    record = {"name": config["name"], "env": config["env"], "video": config.get("video", "x11")}
    failed = [r for r in rounds if r["status"] != "ok"]
    everything = rounds
    rounds = [r for r in rounds if r["status"] == "ok"]
    if not rounds:
        why = failed[0]["error"] if failed else "no round ran"
        where = f"round {failed[0]['round']}: " if failed else ""
        return {**record, "status": "failed", "error": where + why, "rounds": everything}
    np = numpy()
    fps, low, high, coverage = median_interval([r["fps_median"] for r in rounds])
    checks = [c for r in rounds for c in r["rate_checks"]]
    agreements = [r["frame1_agreement_pct"] for r in rounds if r["frame1_agreement_pct"] is not None]
    record.update({
        "status": "ok", "rounds": rounds, "failed_rounds": failed, "fps_median": fps, "fps_low": low, "fps_high": high,
        "interval_coverage": coverage,
        "frame_ms_p10": float(np.median([r["frame_ms_p10"] for r in rounds])),
        "frame_ms_p90": float(np.median([r["frame_ms_p90"] for r in rounds])),
        "rate_lines": sum(len(r["rate_lines"]) for r in rounds),
        "rate_worst_diff_pct": max((abs(c["diff_pct"]) for c in checks), default=None),
        "mpix_per_s": work["pixels_per_frame"] * fps / 1e6,
        "of_one_core": fps / ceiling["fps"], "of_all_cores": fps / ceiling["all_cores_fps"],
        "frame1_agreement_pct": min(agreements) if agreements else None,
        "breakdown": summarise_breakdown(timed, fps),
    })
    record.update(images or {})
    return record


def summarise_breakdown(timed, fps):
    if timed is None:
        return {"status": "none", "error": "not timed (the base configurations are)"}
    if timed["status"] != "ok":
        return {"status": "failed", "error": timed["error"]}
    if timed.get("shares") is None:
        return {"status": "failed", "error": "the shim logged no call times"}
    return {"status": "ok", "fps": timed["fps_median"], "fps_ratio": timed["fps_median"] / fps, **timed["shares"]}


# Each run's figures, derived once: (the record, its figures) by the record's
# id. A record is whole when first asked for (the runner finishes it, then
# judges it) and no one changes it after; holding it keeps its id its own.
_figures = {}


def run_figures(run):
    """A run as observed (its presents, clock readings, rate lines, frame 1's
    agreement and maybe its call times) with the figures derived from it:
    the frame-time statistics, the rate lines' checks, the shares. A run
    with fewer than two frames timed is failed. Derived once per record;
    the figures are not to be changed."""
    held = _figures.get(id(run))
    if held is None or held[0] is not run:
        held = _figures[id(run)] = (run, _derived(run))
    return held[1]


def _derived(run):
    if run["status"] != "ok":
        return dict(run)
    stats = frame_stats(run["presents"])
    if stats is None:
        return {"round": run["round"], "status": "failed", "error": "fewer than two frames"}
    rates = [float(text) for text in run["rate_lines"]]
    ticks = run["ticks"]
    frame1 = run.get("frame1")
    figures = {"round": run["round"], "status": "ok", "frames": len(run["presents"]),
               "stopped_by": run["stopped_by"], **stats, "rate_lines": rates,
               "rate_checks": rate_checks(ticks, run["presents"], rates),
               "frame1_agreement_pct": None if frame1 is None else 100.0 * frame1["equal"] / frame1["pixels"]}
    if "call_times" in run:
        times = [dict(zip(("frame", *CALLS, "calls"), row)) for row in run["call_times"]]
        figures["shares"] = time_shares(run["presents"], times, run.get("clock_ns"))
    return figures
