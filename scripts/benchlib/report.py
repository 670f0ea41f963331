"""The report of a run: its summary, its table, the headline figures, and
the pages they go into (between their markers, every page checked before
any is written)."""

import json
import math
import os
import re
import urllib.parse

from harness import environment, files, hints
from harness.boot import Failure, printable
from benchlib import REPO, UsageError, charts, cost, outputs, results, say
from benchlib.stats import AGREES_PCT, ALPHA, CALLS, CANNOT_TELL, WARMUP_FRAMES, n_rounds, rounds_held
from benchlib.stats import n_things  # noqa: F401 (bench cost says its count in these words too)

# The table's one home is docs/benchmark.md; README.md shows a few headline
# figures of the same run; the comparison is a page of its own.
TABLE_MARKERS = ("<!-- bench-table:start -->", "<!-- bench-table:end -->")
HEADLINE_MARKERS = ("<!-- bench-headline:start -->", "<!-- bench-headline:end -->")
README = os.path.join(REPO, "README.md")
DOC = os.path.join(REPO, "docs", "benchmark.md")
DOC_COMPARE = os.path.join(REPO, "docs", "benchmark", "compare.md")
ADVICE_SCHEMA = "random_triangles-advice/1"
REPORT_FILES = ("table.md", "chart.png", "breakdown.png", "scaling.png", "cost.png")


def md(text):
    """text as it reads in a Markdown table cell: what Markdown would take for
    markup escaped, line breaks and other unprintable characters as blanks."""
    return "".join("\\" + ch if ch in "\\`*_[]<>|~&" else ch if ch.isprintable() else " " for ch in str(text))


def code(text):
    """text as it reads in a Markdown code span, where nothing can be escaped:
    a backtick as a quote, line breaks and other unprintable characters as
    blanks, and an HTML comment's opening broken, so that no page's marker
    can be forged."""
    text = "".join("'" if ch == "`" else ch if ch.isprintable() else " " for ch in str(text))
    while "<!--" in text:
        text = text.replace("<!--", "<!- -")
    return text


def fmt(value, digits=1):
    if value is None:
        return "–"
    if isinstance(value, float) and not math.isfinite(value):
        return str(value)
    return f"{value:,.{digits}f}"


def pct(share, digits=1):
    return f"{100 * share:.{digits}f} %"


def interval_legend(results):
    coverages = sorted({round(100 * c["interval_coverage"], 1) for c in results["configs"] if c["status"] == "ok"}
                       | {round(100 * results["ceiling"]["interval_coverage"], 1)})
    return " or ".join(f"{c:g} %" for c in coverages)


def summary_text(results, base=""):
    """The run's headline figures: the machine, the bound and the ceilings."""
    m, c = results["machine"], results["ceiling"]
    wall = "" if results["wall_seconds"] is None else f", {results['wall_seconds'] / 60:.1f} minutes in all"
    if results.get("cut_short"):
        wall += f" (cut short: {md(results['cut_short'])}; its figures are of the rounds that finished)"
    lines = [
        f"{'A full' if results['mode'] == 'full' else 'A quick'} run, `{code(results['command'])}`, "
        f"on {md(results['date'][:10])}: {md(m['cpu'])}, {m['cores']} cores, SDL {md(m['sdl'])} on "
        f"{md(m['display'])}, OpenGL by {md(m['gl_renderer'] or 'none')}; {n_rounds(results['rounds'])} in shuffled "
        f"order (seed {results['seed']}){wall}{settings_text(results)}. From [its results file]({base}results.json) "
        f"by `scripts/bench report`.",
        "",
        f"- **Bound** (the stores a frame cannot do without, at this CPU's fastest store rate): "
        f"**{fmt(c['bound_fps'], 0)} FPS**.",
        f"- **One-core ceiling** (the tuned rasteriser with the frame's `rand()` calls, no present): "
        f"**{fmt(c['fps'], 0)} FPS** ({fmt(c['fps_low'], 0)}–{fmt(c['fps_high'], 0)}); the tuned rasteriser "
        f"alone draws {fmt(c['tuned_fps'], 0)} FPS, {pct(c['tuned_over_bound'])} of the bound, and "
        f"{c['tuned_over_textbook']:.2f} times the textbook Bresenham ({fmt(c['textbook_fps'], 0)} FPS).",
        f"- **All-cores ceiling** (the tuned rasteriser with frames in flight on {c['all_cores_threads']} threads, "
        f"each drawing whole frames, a frame done only once every frame before it is; {usable_cpus(m)}): "
        f"**{fmt(c['all_cores_fps'], 0)} FPS** ({fmt(c['all_cores_low'], 0)}–{fmt(c['all_cores_high'], 0)}), "
        f"{c['all_cores_fps'] / c['tuned_fps']:.1f} times the tuned rasteriser alone on one core; "
        f"{c['all_cores_threads']} independent copies of its one-core loop, measured beside it in every round, draw "
        f"{fmt(c['copies_fps'], 0)} FPS together, and the ceiling is **{pct(c['of_copies'])}** of them "
        f"({pct(c['of_copies_low'])}–{pct(c['of_copies_high'])}, the rounds' own ratios).",
    ]
    ok = [x for x in results["configs"] if x["status"] == "ok"]
    for video, best, drawn in fastest_by_video(results):
        lines.append(f"- **Fastest on {VIDEO_NAMES.get(video, video)}** drawing the reference's frame 1: "
                     + (f"{md(drawn['name'])}, {fmt(drawn['fps_median'])} FPS ({pct(drawn['of_one_core'])} of the "
                        f"one-core ceiling, {pct(drawn['of_all_cores'])} of the all-cores one), to paste: "
                        f"`{code(paste_line(drawn, results))}`" if drawn else "none")
                     + ("." if best is drawn else
                        f"; fastest whatever it draws: {md(best['name'])}, {fmt(best['fps_median'])} FPS, frame 1 "
                        f"{agreement(best)} as the reference's."))
    if ok:
        best = max(ok, key=lambda x: x["fps_median"])
        plain = next((x for x in ok if x["name"] == "plain"), None)
        if plain is not None and plain is not best:
            lines.append(f"- **plain** (no hint, what a user gets): {fmt(plain['fps_median'])} FPS, "
                         f"{pct(plain['of_one_core'])} of the one-core ceiling; the fastest configuration is "
                         f"{best['fps_median'] / plain['fps_median']:.1f} times as fast.")
    where = breakdown_text(results)
    if where is not None:
        lines.append(where.replace("](breakdown.png)", f"]({base}breakdown.png)"))
    return "\n".join(lines) + "\n"


VIDEO_NAMES = {"x11": "X11", "wayland": "Wayland", "web": "the web"}


def agrees(config):
    return config["frame1_agreement_pct"] is not None and config["frame1_agreement_pct"] >= AGREES_PCT


def agreement(config):
    share = config["frame1_agreement_pct"]
    return "not read back" if share is None else f"{share:.2f} % the same"


def fastest_by_video(results):
    """Per video driver, in the order the run has them: (video, the fastest
    configuration, the fastest whose frame 1 agrees with the reference or
    None)."""
    found = []
    for video in dict.fromkeys(c["video"] for c in results["configs"]):
        ok = [c for c in results["configs"] if c["status"] == "ok" and c["video"] == video]
        if not ok:
            continue
        drawn = [c for c in ok if agrees(c)]
        found.append((video, max(ok, key=lambda c: c["fps_median"]),
                      max(drawn, key=lambda c: c["fps_median"]) if drawn else None))
    return found


def checked_env(config, results):
    """A configuration's settings, UsageError unless they are SDL hints the
    bench knows with values the run's SDL (one of its arms') takes."""
    sdls = [(a["version"], a["render_drivers"]) for a in results.get("arms") or ()] or \
        [(results["machine"]["sdl"], results["render_drivers"])]
    wrong = [hints.unknown_setting(config["env"], *sdl) for sdl in sdls]
    if config["video"] not in (*hints.VIDEO_DRIVERS, "web"):
        wrong = [f"video driver {config['video']!r} is not one the bench runs"]
    if None not in wrong:
        raise UsageError(f"configuration {config['name']!r}: {wrong[0]}")
    return dict(config["env"])


def paste_line(config, results):
    """The environment that gives a configuration, as a shell line; on the
    web, the page's address with its hints."""
    env = checked_env(config, results)
    if config["video"] == "web":
        return "http://127.0.0.1:PORT/PATH/?" + urllib.parse.urlencode(env)
    return hints.paste_line(env, config["video"], "random_triangles")


def advice(results):
    """What the demo takes of a run: per video driver, every configuration
    whose frame 1 agrees with the reference, the fastest first."""
    found = {}
    for video in dict.fromkeys(c["video"] for c in results["configs"]):
        drawn = sorted((c for c in results["configs"] if c["status"] == "ok" and c["video"] == video and agrees(c)),
                       key=lambda c: -c["fps_median"])
        if drawn:
            found[video] = [{"name": c["name"], "env": checked_env(c, results), "fps": round(c["fps_median"], 1)}
                            for c in drawn]
    return {"schema": ADVICE_SCHEMA, "date": results["date"][:10], "sdl": results["machine"]["sdl"],
            "fastest_drawing": found}


def advice_path():
    """Where --update-docs puts the advice: beside the committed run, where
    the demo reads it without the bench."""
    return os.path.join(os.path.dirname(DOC), "benchmark", "advice.json")


def advice_text(results):
    return json.dumps(advice(results), indent=2, ensure_ascii=True) + "\n"


def settings_text(view):
    """The caller's settings that the runs left out, and the SDL folder it
    chose, when there were any: with their values in a file of version 5,
    by name in later ones."""
    env = view["environment"]
    if view["schema"] == results.SCHEMA_5:
        if not env:
            return ""
        settings = ", ".join(f"`{code(f'{k}={v}')}`" for k, v in env.items())
        return f"; the caller's settings (left out of the runs but RT_SDL_LIBDIR): {settings}"
    text = ""
    if env["sdl_libdir"] is not None:
        chosen = f"{environment.SDL_LIBDIR}={env['sdl_libdir']}"
        text += f"; the SDL from `{code(chosen)}`"
    if env["dropped"]:
        names = ", ".join(f"`{code(name)}`" for name in env["dropped"])
        text += f"; the caller's settings left out of the runs: {names}"
    return text


def usable_cpus(machine):
    if "usable_cpus" not in machine:
        return "the CPUs the run could use not recorded"
    return f"the run could use {machine['usable_cpus']} of the machine's {machine['cores']} CPUs"


def markdown_table(results, costs=None):
    """The configurations' table; with `costs` (a cost file read) a column
    of instructions per frame too."""
    per_frame = {} if costs is None else {c["name"]: c for c in costs["configs"]}
    rows = [
        "| configuration | FPS | interval | rounds | frame ms p10–p90 | rate lines vs presents | Mpx/s "
        "| of one-core ceiling | of all-cores ceiling | frame 1 agrees | time in SDL, % |"
        + (" instructions per frame |" if costs is not None else ""),
        "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|" + ("---:|" if costs is not None else ""),
    ]
    for c in results["configs"]:
        counted = "" if costs is None else f" {instructions_cell(per_frame.get(c['name']))} |"
        if c["status"] != "ok":
            rows.append(f"| {md(c['name'])} | failed: {md(c['error'])} | | | | | | | | | |{counted}")
            continue
        held = str(len(c["rounds"]))
        if c["failed_rounds"]:
            first = c["failed_rounds"][0]
            held += (f" of {len(c['rounds']) + len(c['failed_rounds'])} (round {first['round']} did not finish: "
                     f"{md(first['error'])})")
        if c["rate_lines"] == 0:
            rates = "none (presents only)"
        elif c["rate_worst_diff_pct"] is None:
            rates = f"{c['rate_lines']}, unchecked"
        else:
            rates = f"{c['rate_lines']}, ≤ {c['rate_worst_diff_pct']:.2f} %"
        agree = "–" if c["frame1_agreement_pct"] is None else f"{c['frame1_agreement_pct']:.3f} %"
        rows.append(
            f"| {md(c['name'])} | {fmt(c['fps_median'])} | {fmt(c['fps_low'])}–{fmt(c['fps_high'])} | {held} "
            f"| {fmt(c['frame_ms_p10'], 2)}–{fmt(c['frame_ms_p90'], 2)} | {rates} | {fmt(c['mpix_per_s'])} "
            f"| {pct(c['of_one_core'])} | {pct(c['of_all_cores'])} | {agree} | {breakdown_cell(c['breakdown'])} |"
            f"{counted}")
    rows += [
        "",
        f"**FPS**: the median over the rounds of each round's rate (1000 / its median frame time, the first "
        f"{WARMUP_FRAMES} frames left out). **interval**: a distribution-free interval for that median, the "
        f"order statistics of the rounds (coverage {interval_legend(results)}, from the binomial distribution). "
        f"**rounds**: {rounds_legend(results)} "
        "**frame ms p10–p90**: the rounds' median p10 and p90 frame times. **rate lines vs presents**: how many "
        "rate lines the program printed over the rounds and the worst gap between one and the presents timed over "
        "its stretch. **Mpx/s**: pixel writes per second (FPS times the reference's writes per frame). **of ... "
        "ceiling**: FPS over the ceiling's median. **frame 1 agrees**: the share of frame 1's pixels equal to the "
        "reference's, the worst round. **time in SDL, %**: from a run of its own with the shim timing the "
        "program's calls, the share of the frame time spent inside SDL_SetRenderDrawColor / SDL_RenderClear / "
        "SDL_RenderDrawLines / SDL_RenderPresent / outside them (the program's own work, the event drain, the "
        "shim's logging)."
        + ("" if costs is None else " **instructions per frame**: counted by callgrind in a run of its own "
           "(`scripts/bench cost`, [below](#instructions-per-frame)).")
    ]
    if results.get("pairs"):
        rows += ["", arms_table(results)]
    return "\n".join(rows) + "\n"


def p_text(p):
    return "–" if p is None else f"{p:.3f}"


def arm_name(results, arm):
    found = next((a for a in results["arms"] if a["arm"] == arm), None)
    if found is None:
        return f"SDL {arm}"
    compat = "sdl2-compat " if hints.sdl_line(found["version"]) == "sdl2-compat" else ""
    return f"SDL {arm} ({compat}{md(found['version'])})"


def arms_table(results):
    """Each pair of SDL arms, configuration by configuration: the paired
    verdict from the rounds they shared."""
    rows = ["| configuration | arms | ratio | interval | pairs | p | verdict |", "|---|---|---:|---:|---:|---:|---|"]
    for pair in results["pairs"]:
        for r in pair["rows"]:
            verdict = r["verdict"] if r["verdict"] in ("within noise", "cannot tell") else f"**{r['verdict']}**"
            rows.append(f"| {md(r['name'])} | {md(pair['b'])} / {md(pair['a'])} | {fmt(r['ratio'], 3)} "
                        f"| {fmt(r['low'], 3)}–{fmt(r['high'], 3)} | {r['pairs']} "
                        f"| {p_text(r['p'])} | {verdict} |")
    arms = ", ".join(arm_name(results, a["arm"]) for a in results["arms"])
    rows += ["", f"**SDL arms** ({arms}), measured in the same rounds: **ratio** is the median of the per-round "
                 "ratios of the later arm's FPS to the earlier's, **interval** their order-statistic interval, "
                 "**p** the exact two-sided Wilcoxon signed-rank test of the ratios' logarithms, and the verdict "
                 f"faster or slower when p < {ALPHA:g} (it cannot fall below that with fewer than 6 pairs: "
                 f"{CANNOT_TELL})."]
    return "\n".join(rows)


def rounds_legend(results):
    stop = results.get("stopping")
    if stop is None or stop["narrow"] is None or stop["min_rounds"] == stop["max_rounds"]:
        return "the rounds that ran well, of the run's " + f"{results['rounds']}."
    return (f"the rounds that ran well: at least {stop['min_rounds']}, and no more once their range was within "
            f"{stop['narrow']:.0%} of their median (at most {stop['max_rounds']}); a round that did not finish is "
            "named, and the others stand.")


def instructions_cell(c):
    if c is None:
        return "–"
    if c["status"] != "ok":
        return c["status"]
    return fmt(c["per_frame"], 0)


SPLIT_COLUMNS = ("program", "sdl", "mesa", "jit", "x11", "libc", "shim", "other")


def cost_table(costs, base=""):
    """Instructions per frame and their split by library, per configuration,
    and the run they come from."""
    b = costs["budget"]
    lines = [
        "### Instructions per frame",
        "",
        f"Counted by valgrind's callgrind, `{code(costs['command'])}`, on {md(costs['date'][:10])}: "
        f"{md(costs['machine']['cpu'])}, SDL {md(costs['sdl']['version'])}, {md(costs['valgrind'])}, "
        f"LP_NUM_THREADS={md(costs['lp_num_threads'])}; each configuration run for {b['base_frames']} and for "
        f"{b['frames']} frames and the one taken from the other, so that start-up cancels "
        f"([cost file]({base}cost.json), [chart]({base}cost.png)). An instruction count, not a time: the same from "
        f"run to run whatever the machine's load. {cost.NOT_COUNTED}",
        "",
        "| configuration | instructions per frame | in SDL_RenderPresent | "
        + " | ".join(md(cost.LABELS[k]) for k in SPLIT_COLUMNS) + " |",
        "|---|---:|---:|" + "---:|" * len(SPLIT_COLUMNS),
    ]
    for c in costs["configs"]:
        if c["status"] != "ok":
            lines.append(f"| {md(c['name'])} | {md(c['status'])}: {md(c['error'])} | |" + " |" * len(SPLIT_COLUMNS))
            continue
        present = present_share(c)
        lines.append(f"| {md(c['name'])} | {fmt(c['per_frame'], 0)} | {'–' if present is None else pct(present)} | "
                     # A library's start-up that the two runs did not share alike can leave a trace below 0.
                     + " | ".join(pct(max(c["shares"][k], 0.0)) for k in SPLIT_COLUMNS) + " |")
    lines += ["", "**in SDL_RenderPresent**: the share of the frame's instructions inside SDL's SDL_RenderPresent "
                  "(its inclusive cost; with batching on SDL draws there). The rest: each library's own "
                  "instructions (callgrind's self cost by object) as a share of the frame's; JIT code is what "
                  "llvmpipe compiled, in no library."]
    return "\n".join(lines) + "\n"


def present_share(c):
    """The share of SDL's own SDL_RenderPresent among a configuration's top
    functions, or None when it is not among them."""
    return next((r["share"] for r in c["top"] if r["function"] == "SDL_RenderPresent" and r["library"] == "sdl"),
                None)


def top_functions_text(costs, count=10):
    """Per configuration, its functions of the most inclusive cost."""
    lines = []
    for c in costs["configs"]:
        if c["status"] != "ok":
            continue
        lines.append(f"{printable(c['name'])}: {fmt(c['per_frame'], 0)} instructions per frame over "
                     f"{c['frames_measured']} frames; the most inclusive functions from main on:")
        main = next((r["inclusive"] for r in c["top"] if r["function"] == "main" and r["library"] == "program"), None)
        # What lies above main (the C library's start-up) holds everything.
        inside = [r for r in c["top"] if main is None or r["inclusive"] < main or r["function"] == "main"]
        for r in inside[:count]:
            lines.append(f"  {100 * r['share']:6.1f} %  {r['per_frame']:>15,.0f}  {printable(r['function'])} "
                         f"[{printable(os.path.basename(r['object']))}]")
    return "\n".join(lines) + ("\n" if lines else "")


def cost_report(costs, out_dir):
    """What `bench cost` shows of its run: the split, the top functions and
    cost.png."""
    charts.write_cost_chart(os.path.join(out_dir, "cost.png"), costs)
    print(cost_table(costs) + "\n" + top_functions_text(costs), end="")


def breakdown_cell(b):
    if b["status"] == "none":
        return "–"
    if b["status"] != "ok":
        return f"failed: {md(b['error'])}"
    return " / ".join(f"{100 * b[name]:.1f}" for name in (*CALLS, "outside"))


def breakdown_text(results):
    """What the timing of the calls costs, from the runs with it."""
    timed = [c["breakdown"] for c in results["configs"] if c["status"] == "ok" and c["breakdown"]["status"] == "ok"]
    if not timed:
        return None
    ratios = [b["fps_ratio"] for b in timed]
    costs = [b["timing_share"] for b in timed if b["timing_share"] is not None]
    clocks = sorted({b["clock_ns"] for b in timed if b["clock_ns"] is not None})
    text = (f"- **Where the time goes** (one more run per configuration after the rounds, with the shim timing the "
            f"program's calls into SDL; [chart](breakdown.png)): the timed runs' FPS are "
            f"{min(ratios):.2f}–{max(ratios):.2f} times the rounds' median")
    if costs:
        clock = f"{clocks[0]}" if len(clocks) == 1 else f"{clocks[0]}–{clocks[-1]}"
        text += (f"; the timing's own cost, two clock readings of {clock} ns per call at "
                 f"{min(b['calls_per_frame'] for b in timed):.0f} calls a frame, is "
                 f"{pct(min(costs), 2)}–{pct(max(costs), 2)} of the frame time")
    return text + "."


def scaling_table(results, base=""):
    """The all-cores ceiling on 1, 2, 4, ... threads: a column per count."""
    c = results["ceiling"]
    curve = c["scaling"]
    cells = {"FPS": [fmt(p["fps"], 0) for p in curve],
             "interval": [f"{fmt(p['low'], 0)}–{fmt(p['high'], 0)}" for p in curve],
             "times 1 thread": ["–" if p["speedup"] is None else f"{p['speedup']:.2f}" for p in curve]}
    lines = [f"**Scaling** of the all-cores ceiling, frames in flight on 1 to {curve[-1]['threads']} threads (the "
             f"median of the rounds and its interval; [chart]({base}scaling.png)); {curve[-1]['threads']} independent "
             f"copies of the one-core loop: {fmt(c['copies_fps'], 0)} FPS.",
             "",
             "| threads | " + " | ".join(str(p["threads"]) for p in curve) + " |",
             "|---|" + "---:|" * len(curve)]
    lines += [f"| {label} | " + " | ".join(row) + " |" for label, row in cells.items()]
    return "\n".join(lines) + "\n"


def report_block(results, base, costs=None):
    """What README.md and docs/benchmark.md show of a run; base is the path
    from the document to the results file's folder."""
    parts = [
        summary_text(results, base),
        scaling_table(results, base),
        f"![frames per second per configuration with their intervals, log scale, the ceilings and the bound marked]"
        f"({base}chart.png)",
        "",
        markdown_table(results, costs),
    ]
    if costs is not None:
        parts += [cost_table(costs, base),
                  f"![instructions per frame per configuration, stacked by library]({base}cost.png)", ""]
    return "\n".join(parts)


def headline_block(results, base):
    """The few figures README.md shows of a run; base is the path from
    README.md to the results file's folder."""
    m, c = results["machine"], results["ceiling"]
    lines = [
        f"{'A full' if results['mode'] == 'full' else 'A quick'} run on {md(results['date'][:10])}: {md(m['cpu'])}, "
        f"{m['cores']} cores, SDL {md(m['sdl'])} on {md(m['display'])}; each figure the median of "
        f"{rounds_held(results)} ([results file]({base}results.json)).",
        "",
    ]
    ok = [x for x in results["configs"] if x["status"] == "ok"]
    plain = next((x for x in ok if x["name"] == "plain"), None)
    if plain is not None:
        lines.append(f"- **plain** (no hint, what a user gets): **{fmt(plain['fps_median'])} FPS**.")
    for video, best, drawn in fastest_by_video(results):
        if drawn is None:
            lines.append(f"- **Fastest on {VIDEO_NAMES.get(video, video)}**: no configuration drew the reference's "
                         "frame 1.")
            continue
        times = ""
        if plain is not None and plain is not drawn:
            times = f", {drawn['fps_median'] / plain['fps_median']:.1f} times plain"
        lines.append(f"- **Fastest on {VIDEO_NAMES.get(video, video)}** drawing the reference's frame 1: "
                     f"{md(drawn['name'])}, **{fmt(drawn['fps_median'])} FPS**{times}: "
                     f"`{code(paste_line(drawn, results))}`"
                     + ("." if best is drawn else f" (fastest whatever it draws: {md(best['name'])}, "
                        f"{fmt(best['fps_median'])} FPS, frame 1 {agreement(best)})."))
    lines.append(f"- **CPU ceilings** of this run on this machine (the same frames drawn by a tuned rasteriser, no "
                 f"present; they move with the machine and its load): **{fmt(c['fps'], 0)} FPS** on one core, "
                 f"**{fmt(c['all_cores_fps'], 0)} FPS** with frames in flight on {c['all_cores_threads']} threads "
                 f"({pct(c['of_copies'])} of what {c['all_cores_threads']} independent one-core copies draw "
                 f"together); the bound, which no rasteriser of these frames could beat on this machine in this "
                 f"run: {fmt(c['bound_fps'], 0)} FPS.")
    return "\n".join(lines) + "\n"


def _block_pattern(markers):
    """The part between two markers, each a line of its own."""
    start, end = markers
    return re.compile(r"^" + re.escape(start) + r"\n(.*?)^" + re.escape(end) + r"$", re.S | re.M)


def replace_block(text, markers, block, where):
    """text with what lies between the two markers replaced by block."""
    start, end = markers
    pattern = _block_pattern(markers)
    if len(pattern.findall(text)) != 1:
        raise Failure(f"{where} has no single {start} ... {end} part to rewrite")
    return pattern.sub(lambda _: f"{start}\n{block}{end}", text)


def block_of(text, markers):
    """What lies between the two markers, or None."""
    match = _block_pattern(markers).search(text)
    return None if match is None else match.group(1)


def relative_base(document, results_path):
    folder = os.path.relpath(os.path.dirname(os.path.abspath(results_path)), os.path.dirname(os.path.abspath(document)))
    return "" if folder == "." else folder + "/"


def checked_pages(changes):
    """Each (document, markers, block) read and rewritten in memory, and
    where it is to be written checked, before any of them is written: one
    page without its markers, or that cannot be written, leaves them all as
    they are. The pages that change, as (document, markers, new text)."""
    pages = []
    for document, markers, block in changes:
        where = os.path.relpath(document, _repo())
        try:
            with open(document, encoding="utf-8") as f:
                text = f.read()
        except (OSError, UnicodeDecodeError) as e:
            raise Failure(f"{where} cannot be read ({getattr(e, 'strerror', None) or e})") from None
        new = replace_block(text, markers, block, where)
        if new != text:
            files.writable_folder(os.path.dirname(os.path.abspath(document)), where, Failure)
            pages.append((document, markers, new))
    return pages


def write_pages(pages):
    for document, markers, text in pages:
        outputs.write_atomic(document, text)
        say(f"rewrote the {markers[0][5:].split(':')[0]} part of {os.path.relpath(document, _repo())}")


def _repo():
    """The folder the pages' names are given from (the repository's)."""
    return os.path.dirname(README)


def report_command(path, out_dir=None, update_docs=False, locked=False):
    run = results.read(path)
    advised = advice_text(run)  # every paste line checked before anything is written
    counted = cost.beside(path)
    costs = None if counted is None else cost.read(counted)
    if out_dir is None:
        out_dir = os.path.dirname(os.path.abspath(path))
        named = f"{out_dir} (the results file's folder; choose another with --out)"
    else:
        named = f"--out {out_dir}"
    out_dir = files.output_folder(out_dir, named, REPORT_FILES)
    if not locked:
        outputs.lock_folder(out_dir, named)
    pages = []
    if update_docs:
        pages = checked_pages([(README, HEADLINE_MARKERS, headline_block(run, relative_base(README, path))),
                               (DOC, TABLE_MARKERS, report_block(run, relative_base(DOC, path), costs))])
        files.writable_folder(os.path.dirname(advice_path()), os.path.relpath(advice_path(), _repo()), Failure)
    table = markdown_table(run, costs)
    writes = [] if update_docs else [("table.md", lambda path: outputs.write_atomic(path, table))]
    writes += [("chart.png", lambda path: charts.write_chart(path, run)),
               ("breakdown.png", lambda path: charts.write_breakdown_chart(path, run)),
               ("scaling.png", lambda path: charts.write_scaling_chart(path, run))]
    if costs is not None:
        writes.append(("cost.png", lambda path: charts.write_cost_chart(path, costs)))
        table += "\n" + cost_table(costs)
    for name, write in writes:  # with --update-docs, the table's one home is docs/benchmark.md
        try:
            write(os.path.join(out_dir, name))
        except OSError as e:
            raise Failure(f"{named}: {name} cannot be written ({e.strerror or e})") from None
    write_pages(pages)
    if update_docs:
        outputs.write_atomic(advice_path(), advised)
        say(f"wrote {os.path.relpath(advice_path(), _repo())}")
    print(summary_text(run) + "\n" + scaling_table(run) + "\n" + table, end="")
    return 0
