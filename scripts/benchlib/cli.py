"""The bench's command line: its usage text, the parsers of its commands
and their options, and the dispatch to the module that does each."""

import argparse
import os
import sys

from harness import boot
from benchlib import comparison, cost, counting, outputs, prepare, report, running, web
from benchlib.prepare import ARMS, DEFAULT_BUILD, WAYLAND_DEFAULT
from benchlib.running import BUDGETS, MAX_ROUNDS, PAIRED_ROUNDS

USAGE = """Benchmark random_triangles on every SDL render backend this machine offers.

  scripts/bench run [OPTIONS]         measure (scripts/bench with options only, or nothing, runs too)
  scripts/bench list [OPTIONS]        the configurations this machine offers
  scripts/bench cost [OPTIONS]        instructions per frame, counted by callgrind
  scripts/bench report RESULTS.json [--out DIR] [--update-docs]
  scripts/bench compare A.json B.json [--fail-slower PCT] [--update-docs]
  scripts/bench false-alarms A1.json B1.json [A2.json B2.json ...] [--update-docs]

run: the unchanged program in a real X window (the user's display, or a
private Xvfb when there is none) under the shim preload in forward mode,
which times every present and ends the run through the program's own close
path. The configurations: the plain one a user gets with no hint at all,
every render driver with every line method (SDL's default, 1 points, 2
lines, 3 geometry), batching on, and on plain and the software renderer's
each other SDL hint that changes how the frames are drawn or shown, one at a
time (NAME+LABEL: batching off, the window surface's path to the screen,
EGL, ...; `list --hints` shows the hints and values of the SDL in use; --all
takes every combination of them on every configuration, X11 and Wayland;
--hint NAME=V1,V2 sweeps only those values, wherever the hint applies). A
value the SDL in use does not take is refused. They run in rounds: each
configuration, and the CPU ceiling, once per round, in an order shuffled
anew each round (seeded; the seed and the orders are recorded), so that
every configuration meets the machine's load alike and the spread over the
rounds measures the noise; a configuration runs at least 4 rounds and stops
once they agree within 5 % (at most 5; --rounds N runs N of every one).
After the rounds each base configuration runs once more (in an order of its
own) with the shim timing the program's calls into SDL (SHIM_TIME_CALLS=1).
Each configuration runs on X11; plain and software-lines also on Wayland
(NAME-wayland), each run as the one client of a private headless compositor
(cage; as root both run as a user of their own, picked for the run, from
a private copy of the program and the shim). --video x11,wayland runs every configuration on both,
--video x11 on X11 only.

--video web, asked for alone, runs the web build (docs/web.md; built into
the build folder's web/ first) in one headless Chromium with a private
profile: the software renderer on the 2D canvas and WebGL through SDL's
GLES2 renderer, each with each line method (NAME-web), each run a fresh
load of the page with its hints in the address, in the same rounds and
budget, the presents timed in the page, frame 1 checked against the CPU
reference built for the web (run under node), the browser's version and
its WebGL renderer recorded. There is no pass with the calls timed. It
takes Emscripten's SDL from the cache, not RT_SDL_LIBDIR's, and no --sdl.

The results file keeps what each run observed (the presents' times, the
clock readings, the rate lines as printed, frame 1's agreement with the CPU
reference in pixels, the call times), the ceiling's rounds, the machine, the
SDL library, each child's environment and the caller's settings left out
(by name); the medians, intervals and shares
are worked out whenever it is read. run writes results.json, table.md,
chart.png, breakdown.png, scaling.png, reference-frame1.png and per
configuration frame 1 and difference images (frames/) into the output
folder, and prints the table. results.json comes first: it is written each
time a run ends, so that Ctrl+C keeps what finished (exit 130), and when the
output folder cannot take it (a full disk) the run stops, saying where in the
temporary folder what finished went instead.

  scripts/bench run                      full run: 4 to 5 rounds, each run up to 2000 frames or 2 s
  scripts/bench run --quick              4 rounds, each run up to 1000 frames or 1.5 s
  scripts/bench run --config software-lines --quick --rounds 2
  scripts/bench run --hint SDL_RENDER_DRIVER=software --hint SDL_FRAMEBUFFER_ACCELERATION=0,1
  scripts/bench list --hints
  scripts/bench list --video x11,wayland
  scripts/bench run --video web --quick
  scripts/bench report docs/benchmark/results.json --update-docs
  scripts/bench compare A.json B.json --fail-slower 5

cost: each configuration under valgrind's callgrind, twice (--base-frames
and --frames frames, closed by the shim), each run in a private Xvfb of its
own, LP_NUM_THREADS=0; the difference of the two runs is its instructions
per frame, start-up taken off, split by library (the program, SDL, Mesa,
llvmpipe's JIT code, the X client libraries, libc, the shim, other) and by
function (the most inclusive ones). An instruction count, not a time: the
same from run to run whatever the machine's load. The X server's own work
is not counted. It writes cost.json (and cost.png) into the output folder;
report and compare read it when it sits beside the results file, or compare
two cost files given themselves. A run that fails or outlasts --timeout
marks its configuration failed (exit 1 at the end). It counts on X11 only:
the Wayland configurations of the default sweep are marked not measured, and
one asked for by --config or --video is refused. It leaves the web out:
--video web is refused.

  scripts/bench cost --config software-lines --frames 8 --base-frames 2

list builds only rt_probe and starts a private Xvfb only when no display
answers. report writes the table and the charts of a results file beside it
(or into --out); with --update-docs the table goes into docs/benchmark.md,
between its bench-table markers, in place of table.md, a few headline
figures into README.md, between its bench-headline markers, and the demo's
advice into docs/benchmark/advice.json. compare sets two
runs side by side with a verdict per configuration (faster, slower or within
noise, from a Mann-Whitney U test on the rounds); with --update-docs it also
writes docs/benchmark/compare.md. A row whose runs have too few rounds for an
interval (fewer than 2) or for the test ever to reach its level says
"cannot tell". --fail-slower PCT passes only when every configuration that
ran in A was compared and decided: compare exits 1, naming them, when one is
slower in B by more than PCT per cent beyond the noise, missing or failed in
B, or cannot tell, and when A has none; the bound and the ceilings are shown,
not gated, and so is a configuration that failed in A.

run's output folder is checked, and locked, before anything runs: a second
bench into the same folder is refused, and a bench that finds another one
measuring on this machine says so, as each then measures the other's load.

Exit status: 0 done, 1 failed (a configuration, the build, --fail-slower),
2 bad usage (a results file that is not one of this version, an output
folder that cannot be written or that another bench holds, included),
130 after Ctrl+C.
"""

COMMANDS = ("run", "list", "cost", "report", "compare", "false-alarms")


def _whole(low, high=None):
    def parse(text):
        shown = text if len(text) <= 30 else text[:27] + "..."
        try:
            value = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"not a whole number: {shown!r}") from None
        if value < low:
            raise argparse.ArgumentTypeError(f"{shown} is below {low}")
        if high is not None and value > high:
            raise argparse.ArgumentTypeError(f"{shown} is above {high}")
        return value

    return parse


def _percent(text):
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if not 0 <= value < 100:
        raise argparse.ArgumentTypeError(f"{text} is not a percentage from 0 to below 100")
    return value


def _videos(text):
    chosen = [word for word in text.split(",") if word]
    unknown = [word for word in chosen if word not in ("x11", "wayland", "web")]
    if unknown or not chosen:
        raise argparse.ArgumentTypeError(f"{text!r}: a list of x11 and wayland, or web")
    # The web's SDL is another (Emscripten's), and results name one.
    if "web" in chosen and chosen != ["web"]:
        raise argparse.ArgumentTypeError(f"{text!r}: web runs alone, not beside x11 or wayland")
    return chosen


def _arms(text):
    chosen = [word for word in text.split(",") if word]
    unknown = [word for word in chosen if word not in ARMS]
    if unknown or not chosen or len(set(chosen)) != len(chosen):
        raise argparse.ArgumentTypeError(f"{text!r}: a list of SDL arms without repeats, of {', '.join(ARMS)}")
    return chosen


def _add_selection(parser):
    parser.add_argument("--config", action="append", metavar="NAME", help="only this configuration (repeatable)")
    parser.add_argument("--video", type=_videos, metavar="LIST",
                        help="x11, wayland or x11,wayland: the video drivers every configuration runs on "
                             f"(default: x11 for all, wayland for {' and '.join(WAYLAND_DEFAULT)} only); web: "
                             "the browser's renderers, in headless Chromium, alone")
    parser.add_argument("--build-dir", default=DEFAULT_BUILD, help="build folder (default: build-bench)")
    parser.add_argument("--no-build", action="store_true", help="use what is in the build folder as it is")


def parse_args(argv):
    argv = list(argv)
    if argv and not argv[0].startswith("-") and argv[0] not in COMMANDS:
        boot.usage_error(f"unknown command '{argv[0]}' (run, list, cost, report, compare or false-alarms; "
                         "see --help)")
    if not argv or argv[0] not in (*COMMANDS, "-h", "--help"):
        argv.insert(0, "run")  # options alone, or nothing: measure
    parser = boot.ArgumentParser(prog="scripts/bench", description=USAGE,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)

    run = commands.add_parser("run", help="measure every configuration (the default)",
                              description="Measure; see scripts/bench --help.")
    run.add_argument("--quick", action="store_true", help="shorter runs and fewer rounds")
    run.add_argument("--rounds", type=_whole(1, MAX_ROUNDS), metavar="N",
                     help=f"rounds, at most {MAX_ROUNDS} (default {BUDGETS['full']['rounds']}, with --quick "
                          f"{BUDGETS['quick']['rounds']})")
    run.add_argument("--seed", type=_whole(0), metavar="N", help="the rounds' order seed (default: a random one)")
    run.add_argument("--out", help="output folder (default: out/bench)")
    _add_selection(run)
    run.add_argument("--all", action="store_true",
                     help="every combination of the hints on every configuration, on X11 and Wayland (long)")
    run.add_argument("--sdl", type=_arms, metavar="LIST",
                     help=f"SDL arms side by side in the same rounds, of {', '.join(ARMS)} (3.2: sdl2-compat "
                          "over SDL 3), on X11, with a paired verdict for each pair; one not built yet is built "
                          f"first by scripts/sdl-build (default rounds {PAIRED_ROUNDS})")
    run.add_argument("--hint", action="append", metavar="NAME=VALUE[,VALUE...]",
                     help="sweep only these values of this SDL hint, on every configuration it applies to "
                          "(repeatable; scripts/bench list --hints shows them)")

    listing = commands.add_parser("list", help="the configurations this machine offers",
                                  description="List the configurations; builds only rt_probe.")
    _add_selection(listing)
    listing.add_argument("--all", action="store_true", help="the configurations of run --all")
    listing.add_argument("--hint", action="append", metavar="NAME=VALUE[,VALUE...]", help="as run's")
    listing.add_argument("--hints", action="store_true", help="the hints swept and the values SDL here takes")

    counted = commands.add_parser("cost", help="instructions per frame of each configuration, by callgrind",
                                  description="Count instructions per frame; see scripts/bench --help.")
    counted.add_argument("--frames", type=_whole(2), default=cost.DEFAULTS["frames"], metavar="N",
                         help=f"frames of the long run (default {cost.DEFAULTS['frames']})")
    counted.add_argument("--base-frames", type=_whole(1), default=cost.DEFAULTS["base_frames"], metavar="N",
                         help="frames of the short run, taken off so that start-up cancels, below --frames "
                              f"(default {cost.DEFAULTS['base_frames']})")
    counted.add_argument("--timeout", type=_whole(1), default=cost.DEFAULTS["timeout"], metavar="S",
                         help=f"seconds a callgrind run may take (default {cost.DEFAULTS['timeout']})")
    counted.add_argument("--jobs", type=_whole(1, 64), default=cost.DEFAULTS["jobs"], metavar="N",
                         help=f"callgrind runs at a time (default {cost.DEFAULTS['jobs']})")
    counted.add_argument("--out", help="output folder (default: out/bench)")
    _add_selection(counted)
    counted.add_argument("--all", action="store_true", help="the configurations of run --all")
    counted.add_argument("--hint", action="append", metavar="NAME=VALUE[,VALUE...]", help="as run's")

    shown = commands.add_parser("report", help="the summary, the table and the charts of a results file",
                                description="Report a results file; see scripts/bench --help.")
    shown.add_argument("results", metavar="RESULTS.json")
    shown.add_argument("--out", help="output folder (default: the results file's folder)")
    shown.add_argument("--update-docs", action="store_true",
                       help="rewrite the table of docs/benchmark.md, the headline figures of README.md and "
                            "docs/benchmark/advice.json")

    compared = commands.add_parser("compare", help="run B against run A",
                                   description="Compare two results files; see scripts/bench --help.")
    compared.add_argument("a", metavar="A.json")
    compared.add_argument("b", metavar="B.json")
    compared.add_argument("--fail-slower", type=_percent, metavar="PCT",
                          help="exit 1 unless every configuration that ran in A is in B, decided, and not slower by "
                               "more than PCT %% beyond the noise")
    compared.add_argument("--update-docs", action="store_true", help="rewrite docs/benchmark/compare.md")

    alarms = commands.add_parser("false-alarms", help="how often compare calls noise a change",
                                 description="Compare pairs of runs of the same code: how many verdicts say faster "
                                             "or slower, on FPS alone and as compare decides.")
    alarms.add_argument("results", nargs="+", metavar="A.json B.json", help="results files, in pairs")
    alarms.add_argument("--update-docs", action="store_true", help="rewrite docs/benchmark/false-alarms.md")
    args = parser.parse_args(argv)
    args.argv = argv
    return args


def dispatch(args):
    """The status of the command `args` names."""
    try:
        if args.command == "report":
            return report.report_command(args.results, args.out, args.update_docs)
        if args.command == "compare":
            return comparison.compare_command(args.a, args.b, fail_slower=args.fail_slower,
                                              update_docs=args.update_docs)
        if args.command == "false-alarms":
            return comparison.false_alarms_command(args.results, args.update_docs)
        if args.command == "list":
            return web.list_command(args) if web.chosen(args) else prepare.list_command(args)
        if args.command == "cost":
            return counting.cost_command(args)
        return web.run_command(args) if web.chosen(args) else running.run_command(args)
    except BrokenPipeError:  # the reader (head, say) has gone: no traceback
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 1


def main(argv=None):
    """The bench's status for `argv` (the command line's when None), its
    failures said in one line. scripts/bench runs it under boot.main,
    which exits with it (and with 128+N after signal N)."""
    boot.set_name("bench")
    try:
        return dispatch(parse_args(sys.argv[1:] if argv is None else argv))
    except boot.Failure as failure:
        boot.say(str(failure))
        return failure.status
    finally:
        outputs.release_folders()
