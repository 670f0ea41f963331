"""The run's charts: frames per second per configuration beside the
ceilings and the bound, where each configuration's frame time goes, and the
all-cores ceiling over its thread counts."""

import contextlib
import io
import warnings

from harness import files
from harness.boot import Failure
from benchlib import SETUP_HINT, cost, outputs
from benchlib.stats import CALLS, n_rounds, rounds_held


def _pyplot():
    plt = files.pyplot()
    if plt is None:
        raise Failure(f"python3-matplotlib is missing, no chart; {SETUP_HINT}")
    return plt


def text(value):
    """A file's text as a chart shows it, as it stands: matplotlib reads
    what lies between two $ as TeX, which a name may not be."""
    return str(value).replace("$", r"\$")


@contextlib.contextmanager
def _quiet():
    """matplotlib's and numpy's warnings kept off the user's terminal: the
    figures were checked when the file was read."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        yield


@_quiet()
def write_chart(path, results):
    plt = _pyplot()
    ok = [c for c in results["configs"] if c["status"] == "ok"]
    c = results["ceiling"]
    fig, ax = plt.subplots(figsize=(9, 0.42 * len(ok) + 2.0))
    if ok:
        fps = [x["fps_median"] for x in ok]
        low = [f - x["fps_low"] for f, x in zip(fps, ok)]
        high = [x["fps_high"] - f for f, x in zip(fps, ok)]
        palette = {"plain": "#777777", "opengl": "#1f77b4", "opengles2": "#2ca02c", "software": "#d62728"}
        colours = [palette.get(x["name"].split("-")[0], "#9467bd") for x in ok]
        y = list(range(len(ok)))[::-1]
        ax.barh(y, fps, color=colours, xerr=[low, high], capsize=3)
        for yy, f, h in zip(y, fps, high):
            ax.text((f + h) * 1.08, yy, f"{f:.0f}", va="center", fontsize=8)
        ax.set_yticks(y)
        ax.set_yticklabels([text(x["name"]) for x in ok])
        ax.set_xlim(min(fps) / 2, c["bound_fps"] * 2.5)
    for value, label, style in ((c["fps"], "one-core ceiling", "--"),
                                (c["all_cores_fps"], f"all-cores ceiling ({c['all_cores_threads']} threads)", "-."),
                                (c["bound_fps"], "bound", ":")):
        ax.axvline(value, color="black", linestyle=style, label=f"{label}: {value:,.0f} FPS")
    ax.legend(loc="lower right", fontsize=8, framealpha=0.9)
    ax.set_xscale("log")
    ax.set_xlabel(f"frames per second: median of {rounds_held(results)}, bars its interval; log scale")
    m = results["machine"]
    ax.set_title(text(f"random_triangles, SDL {m['sdl']}, {results['date'][:10]} — {m['cpu']}, {m['cores']} cores"),
                 fontsize=9)
    _save_figure(fig, plt, path)


@_quiet()
def write_breakdown_chart(path, results):
    """Per configuration, its frame time's shares as one stacked bar."""
    plt = _pyplot()

    timed = [c for c in results["configs"] if c["status"] == "ok" and c["breakdown"]["status"] == "ok"]
    # The legend in a band of its own below the axes, so that it never
    # covers their label however few bars there are.
    band = 0.45
    height = 0.42 * len(timed) + 2.0 + band
    fig, ax = plt.subplots(figsize=(9, height))
    y = list(range(len(timed)))[::-1]
    left = [0.0] * len(timed)
    labels = {"colour": "SDL_SetRenderDrawColor", "clear": "SDL_RenderClear", "lines": "SDL_RenderDrawLines",
              "present": "SDL_RenderPresent", "outside": "outside SDL"}
    colours = {"colour": "#ff7f0e", "clear": "#8c564b", "lines": "#1f77b4", "present": "#2ca02c", "outside": "#bbbbbb"}
    for part in (*CALLS, "outside"):
        widths = [100 * c["breakdown"][part] for c in timed]
        ax.barh(y, widths, left=left, color=colours[part], label=labels[part])
        left = [a + b for a, b in zip(left, widths)]
    ax.set_yticks(y)
    ax.set_yticklabels([text(c["name"]) for c in timed])
    ax.set_xlim(0, 100)
    ax.set_xlabel("share of the frame time, %, in a run with the calls timed (first frames left out)")
    fig.legend(*ax.get_legend_handles_labels(), loc="lower center", bbox_to_anchor=(0.5, 0.0), ncol=3, fontsize=8,
               frameon=False)
    m = results["machine"]
    ax.set_title(text(f"random_triangles, where the frame time goes, SDL {m['sdl']}, {results['date'][:10]} — "
                      f"{m['cpu']}"), fontsize=9)
    _save_figure(fig, plt, path, rect=(0, band / height, 1, 1))


@_quiet()
def write_scaling_chart(path, results):
    """The all-cores ceiling's FPS over its thread counts, beside a line of
    one thread's FPS times the count and the independent copies."""
    plt = _pyplot()
    c = results["ceiling"]
    curve = c["scaling"]
    threads = [p["threads"] for p in curve]
    fps = [p["fps"] for p in curve]
    fig, ax = plt.subplots(figsize=(6, 4))
    ax.errorbar(threads, fps, yerr=[[f - p["low"] for f, p in zip(fps, curve)],
                                    [p["high"] - f for f, p in zip(fps, curve)]],
                marker="o", capsize=3, color="#d62728", label="all-cores ceiling: frames in flight")
    if curve[0]["threads"] == 1:
        ax.plot(threads, [fps[0] * n for n in threads], linestyle=":", color="#777777",
                label="one thread's FPS times the threads")
    ax.plot([c["all_cores_threads"]], [c["copies_fps"]], marker="s", linestyle="none", color="#1f77b4",
            label=f"{c['all_cores_threads']} independent one-core copies")
    ax.set_xticks(threads)
    ax.set_xlabel("threads")
    ax.set_ylabel(f"FPS: median of {n_rounds(results['rounds'])}, bars its interval", fontsize=8)
    ax.set_ylim(bottom=0)
    ax.legend(loc="upper left", fontsize=8, framealpha=0.9)
    m = results["machine"]
    ax.set_title(text(f"the tuned rasteriser on every core, {results['date'][:10]} — {m['cpu']}, {m['cores']} cores"),
                 fontsize=9)
    _save_figure(fig, plt, path)


@_quiet()
def write_cost_chart(path, costs):
    """Per configuration, its instructions per frame as one bar of each
    library's share, the count itself in its label."""
    plt = _pyplot()
    ok = [c for c in costs["configs"] if c["status"] == "ok"]
    fig, ax = plt.subplots(figsize=(9, 0.42 * len(ok) + 2.2))
    y = list(range(len(ok)))[::-1]
    left = [0.0] * len(ok)
    colours = {"program": "#d62728", "sdl": "#1f77b4", "mesa": "#2ca02c", "jit": "#98df8a", "x11": "#9467bd",
               "libc": "#ff7f0e", "shim": "#8c564b", "other": "#bbbbbb"}
    for part in cost.LIBRARIES:
        widths = [100 * max(c["shares"][part], 0.0) for c in ok]
        ax.barh(y, widths, left=left, color=colours[part], label=cost.LABELS[part])
        left = [a + b for a, b in zip(left, widths)]
    ax.set_yticks(y)
    ax.set_yticklabels([text(f"{c['name']} ({c['per_frame'] / 1e6:,.1f} M)") for c in ok])
    ax.set_xlim(0, 100)
    ax.set_xlabel("share of the instructions per frame (millions per frame in brackets), by library; "
                  "the X server's own not counted", fontsize=8)
    ax.legend(loc="upper center", bbox_to_anchor=(0.5, -0.14 - 0.6 / (len(ok) + 4)), ncol=4, fontsize=8)
    m = costs["machine"]
    ax.set_title(text(f"random_triangles, instructions per frame by callgrind, SDL {costs['sdl']['version']}, "
                      f"{costs['date'][:10]} — {m['cpu']}"), fontsize=9)
    _save_figure(fig, plt, path)


def _save_figure(fig, plt, path, rect=None):
    try:
        fig.tight_layout(rect=rect)
        png = io.BytesIO()
        fig.savefig(png, format="png", dpi=100, metadata={"Software": None})
    finally:
        plt.close(fig)
    outputs.write_atomic(path, png.getvalue())
