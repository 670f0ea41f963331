"""Two runs side by side: a verdict per configuration from their rounds,
and the gate of --fail-slower."""

import os

from harness.boot import printable
from harness import hints
from benchlib import UsageError, cost, numpy, outputs, report, results, say
from benchlib.report import fmt, md, n_rounds
from benchlib.stats import ALPHA, BOOTSTRAP_RESAMPLES, CANNOT_TELL, COMPARE_LEVEL, lowest_p, ratio_test


RAW, NORMALISED, MOVED = "FPS", "÷ ceiling", "FPS, all cores' load moved"
DOC_NOISE = os.path.join(os.path.dirname(report.DOC_COMPARE), "false-alarms.md")


def per_ceiling(run, config):
    """A configuration's rounds' FPS over the one-core ceiling of the same
    round: the machine's drift between runs, which moves both, cancels."""
    ceiling = {r["round"]: r["fps"] for r in run["ceiling"]["rounds"]}
    return [r["fps_median"] / ceiling[r["round"]] for r in config["rounds"] if r["round"] in ceiling]


def drifted(a, b, key):
    """Whether a ceiling (the same code in both runs) tells two runs apart:
    the machine itself changed between them."""
    xa = [r[key] for r in a["ceiling"]["rounds"]]
    xb = [r[key] for r in b["ceiling"]["rounds"]]
    return ratio_test(xa, xb)["verdict"] in ("faster", "slower")


def config_test(raw, normalised, basis):
    """(A's figures, B's, their ratio_test) of one configuration of two runs
    on `basis`, from its rounds' FPS (`raw`, A's and B's) or the same over
    the round's one-core ceiling (`normalised`)."""
    xa, xb = raw if basis != NORMALISED or len(normalised[0]) != len(raw[0]) or \
        len(normalised[1]) != len(raw[1]) else normalised
    return xa, xb, ratio_test(xa, xb)


def draws_on_all_cores(run, config):
    """Whether llvmpipe's threads draw a configuration or put it on the
    screen (a GL renderer, SDL's default among them, or the software
    renderer's surface through a GL texture), so that load on the other
    cores moves it."""
    return hints.uses_gl(config["env"], run.get("render_drivers") or ["opengl"])


def compare_rows(a, b, basis=None):
    """The bound, the ceilings, then every configuration of either run:
    (name, A's rounds, B's rounds, their ratio_test), each of the last three
    None when a run lacks the configuration or it failed there, and for a
    configuration also its records in A and in B (None when missing) and
    what its test is on. A configuration drawn on one core is decided on
    its FPS over the round's one-core ceiling when that ceiling tells the
    runs apart (the drift cancels), on its FPS otherwise (dividing by a
    figure that did not move only adds its noise). One that llvmpipe draws
    on every core cannot tell when the all-cores ceiling tells the runs
    apart: load on the other cores moves it, but not in proportion to that
    ceiling. basis=RAW decides every one on its FPS alone."""
    one_core = basis is None and drifted(a, b, "fps")
    all_cores = basis is None and drifted(a, b, "all_cores_fps")
    out = []
    for label, key in (("bound", "bound_fps"), ("one-core ceiling", "fps"), ("all-cores ceiling", "all_cores_fps"),
                       ("independent one-core copies", "copies_fps")):
        xa = [r[key] for r in a["ceiling"]["rounds"]]
        xb = [r[key] for r in b["ceiling"]["rounds"]]
        out.append((label, xa, xb, ratio_test(xa, xb)))
    by_a = {c["name"]: c for c in a["configs"]}
    by_b = {c["name"]: c for c in b["configs"]}
    names = list(by_a) + [n for n in by_b if n not in by_a]
    for name in names:
        ca, cb = by_a.get(name), by_b.get(name)
        if ca is None or cb is None or ca["status"] != "ok" or cb["status"] != "ok":
            xa = [r["fps_median"] for r in ca["rounds"]] if ca is not None and ca["status"] == "ok" else None
            xb = [r["fps_median"] for r in cb["rounds"]] if cb is not None and cb["status"] == "ok" else None
            out.append((name, xa, xb, None, ca, cb, None))
            continue
        raw = ([r["fps_median"] for r in ca["rounds"]], [r["fps_median"] for r in cb["rounds"]])
        if draws_on_all_cores(a, ca):
            on = MOVED if all_cores else RAW
        else:
            on = NORMALISED if one_core else RAW
        _, _, test = config_test(raw, (per_ceiling(a, ca), per_ceiling(b, cb)), on)
        if on == MOVED:
            test = {**test, "verdict": CANNOT_TELL}
        out.append((name, raw[0], raw[1], test, ca, cb, on))
    return out


def compare(a, b, name_a="A", name_b="B", fail_slower=None, basis=None):
    """The comparison as Markdown, and what --fail-slower makes of it: why
    configurations fail it ("failing": missing, failed or undecided in B,
    and with fail_slower slower beyond it) and those that got a verdict
    ("compared"). A
    configuration that ran well in A fails the gate unless B has it and it
    is decided there and no slower; one that failed in A is not gated. The
    bound and the ceilings are rows of the table, never of the gate."""
    np = numpy()
    rows = [
        f"- {name_a}: {md(a['date'])}, {a['mode']}, {n_rounds(a['rounds'])}, on {md(a['machine']['cpu'])}",
        f"- {name_b}: {md(b['date'])}, {b['mode']}, {n_rounds(b['rounds'])}, on {md(b['machine']['cpu'])}",
        "",
        f"| configuration | {name_a} FPS | {name_b} FPS | {name_b}/{name_a} | interval | p | on | verdict |",
        "|---|---:|---:|---:|---:|---:|---|---|",
    ]
    gate = {"failing": [], "compared": []}
    smallest = []
    for row in compare_rows(a, b, basis):
        name, xa, xb, test = row[:4]
        configuration = len(row) > 4
        cell_a = "–" if xa is None else fmt(float(np.median(xa)))
        cell_b = "–" if xb is None else fmt(float(np.median(xb)))
        if test is None:
            rec_a, rec_b = row[4], row[5]
            state = []
            for who, rec in ((name_a, rec_a), (name_b, rec_b)):
                if rec is None:
                    state.append(f"not in {who}")
                elif rec["status"] != "ok":
                    state.append(f"failed in {who}")
            rows.append(f"| {md(name)} | {cell_a} | {cell_b} | – | – | – | – | {', '.join(state)} |")
            if rec_a is not None and rec_a["status"] == "ok":
                gate["failing"].append(f"{printable(name)} {state[0]}")
            continue
        smallest.append(lowest_p(len(xa), len(xb)))
        verdict = test["verdict"]
        if verdict not in ("within noise", CANNOT_TELL):
            verdict = f"**{verdict}**"
        interval = "–" if test["low"] is None else f"{test['low']:.3f}–{test['high']:.3f}"
        p = "–" if test["p"] is None else f"{test['p']:.3f}"
        on = row[6] if configuration else RAW
        rows.append(f"| {md(name)} | {cell_a} | {cell_b} | {test['ratio']:.3f}× | {interval} | {p} | {on} "
                    f"| {verdict} |")
        if not configuration:
            continue
        if test["verdict"] == CANNOT_TELL:
            why = "all cores' load moved" if on == MOVED else "too few rounds"
            gate["failing"].append(f"{printable(name)} cannot tell ({why})")
            continue
        gate["compared"].append(name)
        if fail_slower is not None and test["verdict"] == "slower" and test["high"] < 1.0 - fail_slower / 100.0:
            gate["failing"].append(f"{printable(name)} is slower by {100 * (1 - test['ratio']):.1f} % "
                                   f"(at least {100 * (1 - test['high']):.1f} %)")
    rows += [
        "",
        f"**{name_b}/{name_a}**: the ratio of the two runs' medians over their rounds, of what **on** says: "
        f"{RAW} as measured, or {NORMALISED}, each round's FPS over the one-core ceiling measured in the same "
        "round, so that the machine's drift between the runs, which moves both, cancels. A configuration drawn "
        f"on one core is decided on {NORMALISED} when the one-core ceiling itself (the same code in both runs) "
        "comes out faster or slower, on the measured FPS otherwise; one that llvmpipe draws on every core (a GL "
        "renderer, or the software renderer's window surface through a GL texture) says "
        f"{CANNOT_TELL} ({MOVED}) when the all-cores ceiling comes out faster or slower, as load on the other "
        "cores moves it, but not in proportion to that ceiling. **interval**: its "
        f"{100 * COMPARE_LEVEL:g} % percentile bootstrap over the rounds ({BOOTSTRAP_RESAMPLES} resamples). "
        f"**p** and **verdict**: the two-sided Mann–Whitney U test of the rounds' FPS; faster or slower when "
        f"p < {ALPHA:g}, within noise otherwise, and {CANNOT_TELL} when a run has fewer than 2 rounds (no interval, "
        f"no test) or too few for any p to fall below {ALPHA:g}. Each row is a test of its own: over many rows, "
        f"about one in {1 / ALPHA:.0f} can come out faster or slower by noise alone, even between two runs of the "
        "same code. --fail-slower wants every configuration that ran well in A compared and decided, none of them "
        "slower with the whole interval past its threshold (the bound and the ceilings are shown, not gated).",
    ]
    if smallest and min(smallest) >= ALPHA:
        rows += ["", f"With this few rounds no p can fall below {ALPHA:g} (the least is {min(smallest):.3f}): "
                     f"every row says {CANNOT_TELL}; run more rounds (4 or more in each run)."]
    return "\n".join(rows) + "\n", gate


def false_alarms(pairs):
    """Over pairs of runs of the same code, where any verdict of faster or
    slower is a false alarm: per pair and in all, the configuration rows
    with a verdict and how many of them are alarms, decided on the measured
    FPS alone and as compare decides (config_test)."""
    found = []
    for a, b in pairs:
        counts = {}
        for basis in (RAW, None):
            rows = [row for row in compare_rows(a, b, basis) if len(row) > 4 and row[3] is not None
                    and row[3]["verdict"] != CANNOT_TELL]
            counts[basis or "chosen"] = (len(rows), sum(row[3]["verdict"] in ("faster", "slower") for row in rows))
        found.append(counts)
    return found


def false_alarms_text(pairs, names):
    counts = false_alarms(pairs)
    rows = ["| A | B | rows | alarms on FPS | alarms as compare decides |", "|---|---|---:|---:|---:|"]
    for (a, b), c in zip(names, counts):
        rows.append(f"| {md(a)} | {md(b)} | {c[RAW][0]} | {c[RAW][1]} | {c['chosen'][1]} |")
    told = [sum(c[key][0] for c in counts) for key in (RAW, "chosen")]
    alarms = [sum(c[key][1] for c in counts) for key in (RAW, "chosen")]
    rates = [f"{100 * n / t:.1f} %" if t else "–" for n, t in zip(alarms, told)]
    rows += ["", f"Over {len(pairs)} pairs of runs of the same code, {told[0]} configuration rows with a verdict: "
                 f"**{rates[0]}** called faster or slower on the measured FPS alone ({alarms[0]}), **{rates[1]}** "
                 f"as `compare` decides, with the ceilings measured in the same rounds as controls "
                 f"({alarms[1]} of {told[1]} rows with a verdict). At the test's level, about {100 * ALPHA:g} % "
                 "is what chance alone gives; more is the machine's drift between the runs."]
    return "\n".join(rows) + "\n"


def _run_name(path):
    """A results file's name in a table: its own, or its folder's for a
    results.json."""
    stem = os.path.splitext(os.path.basename(path))[0]
    return os.path.basename(os.path.dirname(os.path.abspath(path))) if stem == "results" else stem


def false_alarms_command(paths, update_docs=False):
    if len(paths) < 2 or len(paths) % 2:
        raise UsageError("give results files in pairs: A1.json B1.json [A2.json B2.json ...]")
    runs = [results.read(p) for p in paths]
    pairs = list(zip(runs[::2], runs[1::2]))
    names = [(_run_name(a), _run_name(b)) for a, b in zip(paths[::2], paths[1::2])]
    text = false_alarms_text(pairs, names)
    if update_docs:
        outputs.write_atomic(DOC_NOISE, text)
        say(f"rewrote {os.path.relpath(DOC_NOISE, os.path.dirname(report.README))}")
    print(text, end="")
    return 0


def compare_costs(a, b, name_a="A", name_b="B"):
    """Instructions per frame of B against A, as Markdown: a change is one
    beyond SAME_WITHIN, the spread between runs of the same code."""
    rows = [f"| configuration | {name_a} instructions/frame | {name_b} instructions/frame | {name_b}/{name_a} "
            "| verdict |", "|---|---:|---:|---:|---|"]
    by_a = {c["name"]: c for c in a["configs"]}
    by_b = {c["name"]: c for c in b["configs"]}
    verdicts = {}
    for name in list(by_a) + [n for n in by_b if n not in by_a]:
        ca, cb = by_a.get(name), by_b.get(name)
        cells = ["–" if c is None or c["status"] != "ok" else f"{c['per_frame']:,.0f}" for c in (ca, cb)]
        if ca is None or cb is None or ca["status"] != "ok" or cb["status"] != "ok":
            state = [f"{'not in' if c is None else c['status'] + ' in'} {who}"
                     for who, c in ((name_a, ca), (name_b, cb)) if c is None or c["status"] != "ok"]
            verdicts[name] = ", ".join(state)
            rows.append(f"| {md(name)} | {cells[0]} | {cells[1]} | – | {verdicts[name]} |")
            continue
        ratio = cb["per_frame"] / ca["per_frame"]
        verdict = verdict_of(ratio)
        verdicts[name] = verdict
        shown = verdict if verdict == "same" else f"**{verdict}**"
        rows.append(f"| {md(name)} | {cells[0]} | {cells[1]} | {ratio:.4f}× | {shown} |")
    rows += ["", f"Instructions per frame counted by callgrind (deterministic): **same** within "
                 f"{100 * cost.SAME_WITHIN:g} % (the spread between two runs of the same code), more or fewer "
                 "beyond it. "
                 + cost.NOT_COUNTED]
    return "\n".join(rows) + "\n", verdicts


def verdict_of(ratio):
    if abs(ratio - 1.0) <= cost.SAME_WITHIN:
        return "same"
    return "more" if ratio > 1.0 else "fewer"


def cost_warning(a, b):
    """One line when two cost runs differ beside the code, or None."""
    differ = cost.differences(a, b)
    if not differ:
        return None
    return printable(f"warning: the two cost runs are not of the same machine and libraries ({'; '.join(differ)}); "
                     "their instructions are not the code's alone", None)


def compare_cost_command(path_a, path_b):
    a, b = cost.read(path_a), cost.read(path_b)
    text, _ = compare_costs(a, b)
    warning = cost_warning(a, b)
    if warning is not None:
        say(warning)
        text = f"{md(warning)}\n\n{text}"
    print(text, end="")
    return 0


def compare_command(path_a, path_b, fail_slower=None, update_docs=False):
    kinds = [cost.is_cost_file(p) for p in (path_a, path_b)]
    if all(kinds):
        if fail_slower is not None or update_docs:
            raise UsageError("--fail-slower and --update-docs are for results files; two cost files compare alone")
        return compare_cost_command(path_a, path_b)
    if any(kinds):
        raise UsageError(f"{(path_a, path_b)[kinds.index(True)]} is a cost file, the other is not: compare two "
                         "results files or two cost files")
    a, b = (results.read(p) for p in (path_a, path_b))
    counted = [cost.beside(p) for p in (path_a, path_b)]
    # Two results files of one folder share its cost file: nothing to compare.
    costs = None if None in counted or counted[0] == counted[1] else [cost.read(p) for p in counted]
    differences = results.machine_differences(a, b)
    if differences:
        say(f"warning: the two runs come from different machines ({'; '.join(differences)}); "
            "their ratios are not the code's alone")
    text, gate = compare(a, b, fail_slower=fail_slower)
    if costs is not None:
        cost_text, _ = compare_costs(*costs)
        warning = cost_warning(*costs)
        if warning is not None:
            say(warning)
            cost_text = f"{md(warning)}\n\n{cost_text}"
        text += "\n" + cost_text
    if update_docs:
        outputs.write_atomic(report.DOC_COMPARE, text)
        say(f"rewrote {os.path.relpath(report.DOC_COMPARE, os.path.dirname(report.README))}")
    print(text, end="")
    if fail_slower is None:
        return 0
    if not gate["compared"] and not gate["failing"]:
        say(f"--fail-slower {fail_slower:g}: no configuration of A and B was compared; nothing was gated")
        return 1
    if gate["failing"]:
        say(f"B fails --fail-slower {fail_slower:g} (every configuration of A compared, none slower by more than "
            f"{fail_slower:g} % beyond the noise): {'; '.join(gate['failing'])}")
        return 1
    return 0
