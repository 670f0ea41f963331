"""Two runs side by side: a verdict per configuration from their rounds,
and the gate of --fail-slower."""

import os

from benchlib import UsageError, cost, numpy, outputs, report, results, say
from benchlib.report import fmt, md, n_rounds
from benchlib.stats import ALPHA, BOOTSTRAP_RESAMPLES, CANNOT_TELL, COMPARE_LEVEL, lowest_p, ratio_test


def compare_rows(a, b):
    """The bound, the ceilings, then every configuration of either run:
    (name, A's rounds, B's rounds, their ratio_test), each of the last three
    None when a run lacks the configuration or it failed there, and for a
    configuration also its records in A and in B (None when missing)."""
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
        xa = [r["fps_median"] for r in by_a[name]["rounds"]] if by_a.get(name, {}).get("status") == "ok" else None
        xb = [r["fps_median"] for r in by_b[name]["rounds"]] if by_b.get(name, {}).get("status") == "ok" else None
        out.append((name, xa, xb, ratio_test(xa, xb) if xa and xb else None,
                    by_a.get(name), by_b.get(name)))
    return out


def compare(a, b, name_a="A", name_b="B", fail_slower=None):
    """The comparison as Markdown, and what --fail-slower makes of it: the
    configurations that fail it ("failing", none when fail_slower is None),
    those that got a verdict ("compared") and those that cannot tell. The
    bound and the ceilings are rows of the table, never of the gate."""
    np = numpy()
    rows = [
        f"- {name_a}: {md(a['date'])}, {a['mode']}, {n_rounds(a['rounds'])}, on {md(a['machine']['cpu'])}",
        f"- {name_b}: {md(b['date'])}, {b['mode']}, {n_rounds(b['rounds'])}, on {md(b['machine']['cpu'])}",
        "",
        f"| configuration | {name_a} FPS | {name_b} FPS | {name_b}/{name_a} | interval | p | verdict |",
        "|---|---:|---:|---:|---:|---:|---|",
    ]
    gate = {"failing": [], "compared": [], "untold": []}
    smallest = []
    for row in compare_rows(a, b):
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
            rows.append(f"| {md(name)} | {cell_a} | {cell_b} | – | – | – | {', '.join(state)} |")
            if rec_a is not None and rec_a["status"] == "ok" and rec_b is not None and rec_b["status"] != "ok":
                gate["failing"].append(f"{name} failed in {name_b}")
            continue
        smallest.append(lowest_p(len(xa), len(xb)))
        verdict = test["verdict"]
        if verdict not in ("within noise", CANNOT_TELL):
            verdict = f"**{verdict}**"
        interval = "–" if test["low"] is None else f"{test['low']:.3f}–{test['high']:.3f}"
        p = "–" if test["p"] is None else f"{test['p']:.3f}"
        rows.append(f"| {md(name)} | {cell_a} | {cell_b} | {test['ratio']:.3f}× | {interval} | {p} | {verdict} |")
        if not configuration:
            continue
        if test["verdict"] == CANNOT_TELL:
            gate["untold"].append(name)
            continue
        gate["compared"].append(name)
        if fail_slower is not None and test["verdict"] == "slower" and test["high"] < 1.0 - fail_slower / 100.0:
            gate["failing"].append(f"{name} is slower by {100 * (1 - test['ratio']):.1f} % "
                                   f"(at least {100 * (1 - test['high']):.1f} %)")
    rows += [
        "",
        f"**{name_b}/{name_a}**: the ratio of the two runs' medians over their rounds; **interval**: its "
        f"{100 * COMPARE_LEVEL:g} % percentile bootstrap over the rounds ({BOOTSTRAP_RESAMPLES} resamples). "
        f"**p** and **verdict**: the two-sided Mann–Whitney U test of the rounds' FPS; faster or slower when "
        f"p < {ALPHA:g}, within noise otherwise, and {CANNOT_TELL} when a run has fewer than 2 rounds (no interval, "
        f"no test) or too few for any p to fall below {ALPHA:g}. Each row is a test of its own: over many rows, "
        f"about one in {1 / ALPHA:.0f} can come out faster or slower by noise alone, even between two runs of the "
        "same code. --fail-slower gates only the configurations with a verdict (the bound and the ceilings are shown, "
        "not gated), and wants the whole interval past its threshold.",
    ]
    if smallest and min(smallest) >= ALPHA:
        rows += ["", f"With this few rounds no p can fall below {ALPHA:g} (the least is {min(smallest):.3f}): "
                     f"every row says {CANNOT_TELL}; run more rounds (4 or more in each run)."]
    return "\n".join(rows) + "\n", gate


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
    return (f"warning: the two cost runs are not of the same machine and libraries ({'; '.join(differ)}); "
            "their instructions are not the code's alone")


def compare_cost_command(path_a, path_b):
    a, b = cost.read(path_a), cost.read(path_b)
    text, _ = compare_costs(a, b)
    warning = cost_warning(a, b)
    if warning is not None:
        say(warning)
        text = f"{warning}\n\n{text}"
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
    costs = None if None in counted else [cost.read(p) for p in counted]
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
            cost_text = f"{warning}\n\n{cost_text}"
        text += "\n" + cost_text
    if update_docs:
        outputs.write_atomic(report.DOC_COMPARE, text)
        say(f"rewrote {os.path.relpath(report.DOC_COMPARE, os.path.dirname(report.README))}")
    print(text, end="")
    if fail_slower is None:
        return 0
    if gate["failing"]:
        say(f"B fails --fail-slower {fail_slower:g} (slower by more than {fail_slower:g} % beyond the noise, "
            f"or failed): {'; '.join(gate['failing'])}")
        return 1
    if not gate["compared"]:
        why = f"; too few rounds to tell: {', '.join(gate['untold'])}" if gate["untold"] else ""
        say(f"--fail-slower {fail_slower:g}: no configuration of A and B was compared{why}; nothing was gated")
        return 1
    return 0
