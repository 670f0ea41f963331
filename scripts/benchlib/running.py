"""The runs: the build, the display, the configurations and their rounds,
the ceiling, and what each run observed, as the results file keeps it."""

import io
import json
import os
import platform
import random
import shlex
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from datetime import datetime, timezone

from harness import boot, environment, files, processes, runs, sdl, shimlog, wayland, x11
from harness.boot import Failure, printable
from benchlib import REPO, UsageError, numpy, say
from benchlib import hints, outputs, report, results, stats

# On Wayland by default: what a user gets and the fastest backend; each one
# more there adds a run to every round (all of them: --video x11,wayland).
WAYLAND_DEFAULT = ("plain", "software-lines")
TARGETS = ["random_triangles", "sdl_shim", "rt_reference", "rt_ceiling", "rt_probe"]
CEILING = results.CEILING
DEFAULT_OUT = os.path.join(REPO, "out", "bench")
DEFAULT_BUILD = os.path.join(REPO, "build-bench")
RUN_FILES = ("results.json", "reference-frame1.png", *report.REPORT_FILES)

# Per configuration and round: ask to close after FRAMES presents or MS
# milliseconds, whichever comes first. The pass that takes the request still
# ticks the rate counter and presents, so 999 give one rate line and 1999 two
# (the second one free of start-up). The time cap bounds the slow backends,
# which are then timed by their presents alone; it is short so that a full
# run's sweep fits in ten minutes on a machine of 15 cores.
#
# A configuration runs at least min_rounds rounds and at most rounds; it
# stops once its rounds' range is within `narrow` of their median (unless
# --rounds asks for that many of every one), or after a first round that
# failed: what is left is --all's and --rounds' to measure.
BUDGETS = {
    "full": {"frames": 1999, "ms": 2000, "rounds": 5, "min_rounds": 4, "narrow": 0.05, "ceiling_min_time": "0.5"},
    "quick": {"frames": 999, "ms": 1500, "rounds": 4, "min_rounds": 4, "narrow": 0.1, "ceiling_min_time": "0.1"},
}
MAX_ROUNDS = 1000  # a full run's round takes minutes: more is a typing slip


def presented(budget):
    """The most frames a run of `budget` presents: the close request comes
    after its frames, and the pass that takes it presents one more."""
    return budget["frames"] + 1


def parse_rate_lines(text):
    """The figures of the program's rate lines (shimlog.RATE_LINE), in
    order, as printed; a line that starts as one and is not, a Failure."""
    rates = []
    for line in text.splitlines():
        if line.split()[:1] == ["FPS"]:
            figure = shimlog.rate_text(line)
            if figure is None:
                raise Failure(f"unreadable rate line: {line!r}")
            rates.append(figure)  # "inf" included
    return rates


def read_timings(path):
    """timings() of the shim's log at `path`."""
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return timings(f.read())
    except OSError as e:
        raise Failure(f"the shim's log cannot be read: {e}") from None


def timings(text):
    """The present and clock-reading timestamps (ns) of the shim's log, and
    what else the runner needs from it (the shot, the close request)."""
    try:
        log = shimlog.parse_preload_log(text)
    except shimlog.LogError as e:
        raise Failure(f"the shim's log, {e}") from None
    if not log.timed():
        raise Failure("the shim's log has no timestamps (was it in forward mode?)")
    return {"ticks": [t for _, t in log.ticks], "presents": log.present_ns, "shot": log.shot,
            "renderer": log.renderer,
            "shot_error": log.shot_error, "close": log.close, "call_times": log.call_times,
            "clock_cost": log.clock_cost}


# A compositor may give the window more than it asks for (cage 0.2 its whole
# output); the program draws in its top-left corner all the same.
SHOT_LIMIT = (4096, 4096)


def read_frame(data, shape):
    """Frame 1 from the bytes of the shim's picture: its top-left area as
    large as the reference (`shape`), of a picture at most SHOT_LIMIT. They
    may come from another user's side, so anything in them may be wrong."""
    try:
        return files.read_image(io.BytesIO(data), size=(shape[1], shape[0]), up_to=SHOT_LIMIT)
    except Exception as e:
        raise Failure(f"frame 1 does not read back: {e}") from None


def compare_frames(shot, reference):
    """How many pixels are equal, of how many, and a difference image: red
    where they differ, the colour dimmed where both drew the same, black
    where both are empty."""
    np = numpy()
    if shot.shape != reference.shape:
        raise Failure(f"frame 1 is {shot.shape[1]}x{shot.shape[0]}, the reference "
                      f"{reference.shape[1]}x{reference.shape[0]}")
    same = (shot == reference).all(axis=2)
    diff = np.where(same[..., None], shot // 3, np.array([255, 0, 0], dtype=np.uint8)).astype(np.uint8)
    return int(same.sum()), int(same.size), diff


def build(build_dir, targets=TARGETS):
    # The parts the bench runs must be there: on, a missing one fails the configure.
    processes.build(build_dir, ["SHIM", "TOOLS", "BENCH"], targets, hint="./scripts/setup --bench")


def artefacts(build_dir, wanted=None):
    """The paths of what the bench runs, those of `wanted` (all when None)."""
    paths = {
        "program": os.path.join(build_dir, "src", "random_triangles"),
        "shim": os.path.join(build_dir, "preload", "libsdl_shim.so"),
        "reference": os.path.join(build_dir, "bench", "rt_reference"),
        "ceiling": os.path.join(build_dir, "bench", "rt_ceiling"),
        "probe": os.path.join(build_dir, "bench", "rt_probe"),
    }
    if wanted is not None:
        paths = {key: paths[key] for key in wanted}
    for path in paths.values():
        if not os.path.exists(path):
            raise Failure(f"{path} is missing: build first (drop --no-build)")
    return paths


# Each kind of child's environment as the run's first one of that kind got
# it, for the results; its own settings (a configuration's) left out.
_environments = {}


def clear_environments():
    """A new record of the children's environments, for a run of its own."""
    _environments.clear()


def child_env(kind, own=(), **settings):
    """environment.child_env(**settings), on record as `kind`'s but for the names
    in `own`."""
    env = environment.child_env(**settings)
    note_env(kind, env, own)
    return env


def note_env(kind, env, own=()):
    """Keeps `env` as `kind`'s, but for the names in `own`, unless one is kept."""
    if kind not in _environments:
        _environments[kind] = {name: value for name, value in sorted(env.items()) if name not in own}


def open_display():
    """(display, what it is, the private server or None): the user's X
    display when it answers, or a private Xvfb owned by the clean-up."""
    current = os.environ.get("DISPLAY")
    if current and x11.display_answers(current):
        return current, f"your display {current}", None
    server = x11.Xvfb()
    note_env("xvfb", server.env)
    why = "no DISPLAY set" if not current else f"{current} does not answer"
    return server.display, f"a private Xvfb ({why})", server


def check_server(server):
    """Stops the run once its private server is lost: whatever answers on
    its number now is not the server the runs so far were measured on."""
    lost = server.lost() if server is not None else None
    if lost is not None:
        raise Failure(f"lost the display: {lost}; no more runs are measured")


def probe_sdl(probe, display, arm=None):
    """What SDL offers, that of an SDL arm (prepare_arms) when given; the
    library the probe loaded must be the one asked for (RT_SDL_LIBDIR's, the
    arm's), of the arm's version."""
    extra = {} if arm is None else {"LD_LIBRARY_PATH": arm["folder"]}
    r = processes.run([probe], env=child_env("probe", extra, DISPLAY=display, loads_sdl=True, **extra), timeout=30)
    if r.returncode != 0:
        raise Failure(f"rt_probe failed: {r.stderr.strip()}")
    sdl = json.loads(r.stdout)
    check_loaded(sdl, environment.sdl_libdir() if arm is None else arm["folder"], None if arm is None else arm["arm"])
    return sdl


def check_loaded(probed, folder, arm):
    """Failure unless the probe's SDL (`probed`: its version and the file it
    loaded) came from `folder` (None: the system's) and, for an arm, is of
    its version (SDL 2 of the 3.2 arm is sdl2-compat 2.32)."""
    loaded = probed.get("sdl_library")
    if not loaded:
        raise Failure("rt_probe does not say which SDL it loaded (is the build up to date?)")
    loaded = os.path.realpath(loaded)
    where = f"SDL {probed['sdl_version']} from {loaded}"
    expected = sdl.sdl_library_for(folder)
    if expected is not None and loaded != expected:
        raise Failure(f"the children loaded {where}, not " +
                      (f"the SDL in {folder}" if folder is not None else f"the system's {expected}"))
    series = {"3.2": "2.32"}.get(arm, arm)
    if arm is not None and not probed["sdl_version"].startswith(f"{series}."):
        raise Failure(f"SDL arm {arm} loaded {where}, not SDL {series}")


def run_ceiling(binary, budget, round_number):
    """One round of the ceiling: the bound, the tuned rasteriser on one core
    (alone and with the frame's rand() calls), with frames in flight on 1, 2,
    4, ... threads up to every CPU it may use, as many independent copies of
    the one-core loop, the textbook; and how many CPUs it could use."""
    cmd = [binary, "--benchmark_format=json", f"--benchmark_min_time={budget['ceiling_min_time']}"]
    r = processes.run(cmd, env=child_env("ceiling"), timeout=600)
    if r.returncode != 0:
        raise Failure(f"rt_ceiling failed: {r.stderr.strip()[-500:]}")
    found = {b["run_name"]: b for b in json.loads(r.stdout)["benchmarks"] if b.get("run_type") == "iteration"}
    all_cores = sorted((b for b in found.values() if b["run_name"].startswith("BM_TunedAllCores/")),
                       key=lambda b: b["drawing_threads"] if "drawing_threads" in b else 0)
    copies = [b for b in found.values() if b["run_name"].startswith("BM_TunedCopies/")]
    unread = any("drawing_threads" not in b or "usable_cpus" not in b for b in (*all_cores, *copies))
    if not all_cores or len(copies) != 1 or unread:
        raise Failure("rt_ceiling does not measure every core as this bench reads it (is the build up to date?)")
    wanted = ["BM_Bound", "BM_Tuned", "BM_TunedWithGenerator", "BM_Textbook"]
    missing = [name for name in wanted if name not in found]
    if missing:
        raise Failure(f"rt_ceiling has no {', '.join(missing)} (is the build up to date?)")
    return {"round": round_number, "bound_fps": found["BM_Bound"]["fps"], "tuned_fps": found["BM_Tuned"]["fps"],
            "fps": found["BM_TunedWithGenerator"]["fps"], "textbook_fps": found["BM_Textbook"]["fps"],
            "all_cores": [{"threads": int(b["drawing_threads"]), "fps": b["fps"]} for b in all_cores],
            "copies": {"threads": int(copies[0]["drawing_threads"]), "fps": copies[0]["fps"]},
            "usable_cpus": int(all_cores[-1]["usable_cpus"])}


# The SDL arms a run can set side by side, each named by the version its
# library is: the system's where it is of that version (2.26 on Debian 12),
# else what scripts/sdl-build makes (3.2: sdl2-compat over SDL 3.2).
ARMS = ("2.26", "2.32", "3.2")
PAIRED_ROUNDS = 6  # the fewest with which the exact paired test can reach p < 0.05


def prepare_arms(names, build_missing):
    """Each SDL arm named, in order, as {"arm", "folder"} (folder: its lib/,
    None for the system's SDL, when that is of the arm's version: Debian
    12's 2.26). An arm not built yet is built first, before anything is
    timed; with build_missing False that is a UsageError."""
    arms = []
    system = sdl.system_sdl()
    for name in names:
        if system and system["sdl2"].startswith(f"{name}.") and name != "3.2":
            arms.append({"arm": name, "folder": None})
            continue
        script = os.path.join(REPO, "scripts", "sdl-build")
        # The cache is the caller's, where their HOME or XDG_CACHE_HOME says.
        env = environment.child_env(**{key: os.environ.get(key) for key in ("HOME", "XDG_CACHE_HOME")})
        cached = processes.run([script, "--cached", name], env=env, timeout=60)
        if cached.returncode != 0 and not build_missing:
            raise UsageError(f"--sdl {name}: that SDL is not built (scripts/sdl-build {name} builds it; or drop "
                             "--no-build)")
        if cached.returncode != 0:
            say(f"SDL {name} is not built yet: building it first (scripts/sdl-build {name}), outside the timed part")
            cached = processes.run([script, name], env=env, timeout=3600)
            if cached.returncode != 0:
                raise Failure(f"scripts/sdl-build {name} failed: {last_line(cached.stderr, 'no message')}")
        prefix = cached.stdout.strip()
        arms.append({"arm": name, "folder": os.path.join(prefix, "lib")})
    return arms


def arm_configurations(arms, probes, wanted, hint_choices, everything):
    """The X11 configurations of every arm, named NAME@ARM, those of
    `wanted` (names without the arm) when given."""
    configs = []
    for arm, probed in zip(arms, probes):
        mine = configurations(probed["render_drivers"], ["x11"], probed["sdl_version"], hint_choices, everything)
        if wanted:
            known = {c["name"] for c in mine}
            mine = select(mine, [name for name in wanted if name in known], probed["render_drivers"]) if \
                any(name in known for name in wanted) else []
        configs += [{**c, "name": f"{c['name']}@{arm['arm']}", "sdl": arm["arm"], "libdir": arm["folder"]}
                    for c in mine]
    if wanted:
        found = {c["name"].rsplit("@", 1)[0] for c in configs}
        missing = [name for name in wanted if name not in found]
        if missing:
            raise UsageError(f"unknown configuration '{missing[0]}' on every SDL arm (see scripts/bench list)")
    return configs


def configurations(drivers, video=None, sdl_version=None, hint_choices=None, everything=False):
    """Every configuration swept from SDL's hints (hints.variants) on X11
    and, on Wayland, those of video (None: WAYLAND_DEFAULT, or all of them
    with `everything`; ["x11"]: none; ["x11", "wayland"]: all). A hint's
    values are this SDL's (its table: hints.table_for); hint_choices are
    --hint's NAME=VALUE[,VALUE...], UsageError when SDL does not take them."""
    version = sdl_version or "2.26.0"
    _, axes = hints.table_for(version)
    chosen = hints.parse_choices(hint_choices, axes, drivers, version)
    bases = hints.base_configurations(drivers, chosen)
    if video is None:
        video = ["x11", "wayland"] if everything else ["x11"]
        wayland_bases = bases if everything else [b for b in bases if b["name"] in WAYLAND_DEFAULT]
    else:
        wayland_bases = bases if "wayland" in video else []
    configs = []
    if "x11" in video:
        for base in bases:
            configs += [{**c, "video": "x11"} for c in hints.variants(base, "x11", axes, drivers, chosen, everything)]
    for base in wayland_bases:
        base = {**base, "name": f"{base['name']}-wayland"}
        swept = hints.variants(base, "wayland", axes, drivers, chosen, everything) if "wayland" in video else [base]
        configs += [{**c, "video": "wayland"} for c in swept]
    return configs


def select(configs, wanted, drivers):
    if not wanted:
        return configs
    by_name = {c["name"]: c for c in configs}
    chosen = []
    for name in wanted:
        if name not in by_name:
            driver = name.split("+")[0].rsplit("-", 1)[0]
            if name != "plain" and driver not in drivers and name.split("+")[0].rsplit("-", 1)[-1] in \
                    dict(hints.LINE_METHODS):
                raise UsageError(f"SDL here has no '{driver}' render driver (it offers: {', '.join(drivers)})")
            raise UsageError(f"unknown configuration '{name}' (see scripts/bench list)")
        if by_name[name] not in chosen:
            chosen.append(by_name[name])
    return chosen


def on_the_sdl_in_use(configs, video, wanted):
    """`configs` less Wayland's when RT_SDL_LIBDIR names the SDL: the
    compositor's side loads the system's, so they would be measured on
    another SDL than the results name. Asked for by --video or by name, that
    is a usage error."""
    wayland = [c["name"] for c in configs if c["video"] == "wayland"]
    if environment.sdl_libdir() is None or not wayland:
        return configs
    asked = [name for name in wanted or () if name in wayland]
    if asked or (video and "wayland" in video):
        raise UsageError(f"{environment.SDL_LIBDIR} runs on X11 only (the compositor's side loads the system's SDL): "
                         f"{', '.join(asked) or '--video wayland'}")
    say(f"the Wayland configurations are left out: the compositor's side loads the system's SDL, not "
        f"{environment.SDL_LIBDIR}'s")
    return [c for c in configs if c["video"] != "wayland"]


def done(records, budget, fixed):
    """Whether a configuration's rounds so far (`records`) are enough."""
    if not records:
        return False
    if records[0]["status"] != "ok" and len(records) == 1:
        return True
    if fixed:
        return False
    fps = [stats.run_figures(r)["fps_median"] for r in records if r["status"] == "ok"]
    if len(fps) < budget["min_rounds"]:
        return False
    return max(fps) - min(fps) <= budget["narrow"] * statistics.median(fps)


def round_orders(names, rounds, seed):
    """Each round's order of `names`, shuffled by a generator seeded once."""
    generator = random.Random(seed)
    orders = []
    for _ in range(rounds):
        order = list(names)
        generator.shuffle(order)
        orders.append(order)
    return orders


class Progress:
    """The run's progress on standard error: a bar redrawn in place on a
    terminal, a plain line per step otherwise. The time left is each
    remaining step's time so far (its budget until it has run once)."""

    def __init__(self, steps, guess):
        self.steps, self.guess = steps, guess  # guess(name) -> seconds
        self.taken = {}
        self.done = 0
        self.started = time.monotonic()
        self.live = sys.stderr.isatty()

    def more(self, steps):
        """Steps to take next that were not planned (a round more)."""
        self.steps[self.done:self.done] = steps

    def left(self):
        remaining = self.steps[self.done:]
        return sum(self.taken.get(name, self.guess(name)) for _, name in remaining)

    def begin(self, round_number, rounds, name):
        self.step_started = time.monotonic()
        self.current = (round_number, rounds, name)
        if self.live:
            self.tick()
        else:
            say(self._text(self.left()))

    def _text(self, left):
        round_number, rounds, name = self.current
        stage = "calls timed" if round_number is None else f"round {round_number}/{rounds}"
        return f"{stage}: {name} ({self.done + 1}/{len(self.steps)}), about {_duration(left)} left"

    def tick(self):
        """On a terminal, the bar again with the time left counting down."""
        if not self.live:
            return
        _, _, name = self.current
        spent = time.monotonic() - self.step_started
        left = self.left() - min(spent, self.taken.get(name, self.guess(name)))
        width = 24
        filled = round(width * self.done / len(self.steps))
        print(f"\r\033[K[{'#' * filled}{'.' * (width - filled)}] {self._text(left)}", end="", file=sys.stderr,
              flush=True)

    def end(self, name, message):
        took = time.monotonic() - self.step_started
        self.taken[name] = took
        self.done += 1
        if self.live:
            print("\r\033[K", end="", file=sys.stderr, flush=True)
        if message:
            say(f"  {name}: {message}")

    def finish(self):
        return time.monotonic() - self.started


def _duration(seconds):
    return f"{seconds:.0f} s" if seconds < 90 else f"{seconds / 60:.0f} min"


def run_config(config, paths, display, budget, reference_image, round_number, tick=lambda: None, time_calls=False):
    """One round of one configuration: its round record, and frame 1's
    picture (None when there is none). With time_calls, the shim times the
    calls into SDL instead of reading frame 1 back, and the record has their
    times."""
    tmp = tempfile.mkdtemp(prefix=f"{config['name']}.", dir=files.workdir())
    try:
        return _run_config(config, paths, display, budget, reference_image, round_number, tmp, tick, time_calls)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def _run_config(config, paths, display, budget, reference_image, round_number, tmp, tick, time_calls):
    compositor = paths.get("compositor") if config.get("video") == "wayland" else None
    settings = {**config["env"], **({"LD_LIBRARY_PATH": config["libdir"]} if "sdl" in config else {}),
                "SHIM_CLOSE_AFTER": budget["frames"], "SHIM_CLOSE_AFTER_MS": budget["ms"]}
    if time_calls:
        settings["SHIM_TIME_CALLS"] = "1"
    # The configuration's own, recorded with it.
    own = {*config["env"], *(["LD_LIBRARY_PATH"] if "sdl" in config else [])}
    deadline = processes.allowed(budget["ms"] / 1000 + 60)
    failed = {"round": round_number, "status": "failed"}
    if compositor is None:
        ended = _run_on_x11(paths["program"], paths["shim"], display, settings, own, not time_calls, tmp, deadline,
                            tick)
    else:
        ended = _run_on_wayland(compositor, settings, own, not time_calls, deadline, tick)
    if isinstance(ended, str):
        return {**failed, "error": ended}, None
    code, stdout, stderr, log_text, shot = ended
    if code != 0:
        return {**failed, "error": f"exit {code}: {last_line(stderr, f'exit code {code}')}"}, None
    fallback = fell_back(stderr)
    if fallback is not None:
        # What ran is SDL's default renderer, not the configuration named.
        return {**failed, "error": f"the renderer asked for did not start: {fallback}"}, None
    try:
        record, picture = _round_record(round_number, log_text, stdout, shot, reference_image, time_calls)
        wrong = wrong_renderer(record, config)
        if wrong is not None:
            return {**failed, "error": wrong}, None
        return record, picture
    except Failure as e:
        if compositor is None:
            raise
        # What the compositor's side wrote is only its word: this run failed.
        return {**failed, "error": str(e)}, None


def wrong_renderer(record, config):
    """Why a run that went well is not its configuration's, or None: SDL 2
    takes another renderer in silence when the one a hint names cannot
    start, and the shim logs the one SDL made."""
    made, wanted = record.get("renderer"), config["env"].get(hints.DRIVER)
    if record["status"] != "ok" or wanted is None or made is None or made == wanted:
        return None
    return f"SDL made its {made} renderer, not the {wanted} one asked for"


def impossible(record, config, ceiling_rounds):
    """Why the ceilings make a run's figure impossible, or None: above the
    bound no rasteriser of these frames can beat, or, drawn on one core (the
    software renderer), above the all-cores ceiling. Each against its
    highest round: what the log says is the other side's word."""
    if record["status"] != "ok" or not ceiling_rounds:
        return None
    fps = stats.run_figures(record)["fps_median"]
    bound = max(c["bound_fps"] for c in ceiling_rounds)
    all_cores = max(c["all_cores"][-1]["fps"] for c in ceiling_rounds)
    if fps > bound:
        return f"{fps:.1f} FPS is above the bound of {bound:.1f} FPS that no rasteriser of these frames can beat"
    if (record.get("renderer") or config["env"].get(hints.DRIVER)) == "software" and fps > all_cores:
        return (f"{fps:.1f} FPS on the one-core software renderer is above the all-cores ceiling of "
                f"{all_cores:.1f} FPS")
    return None


def refuse_impossible(by_name, config_rounds, timed, ceiling_rounds):
    """Fails, saying so, each round and timed run whose figure the ceilings
    make impossible."""
    def checked(name, record):
        why = None if record is None else impossible(record, by_name[name], ceiling_rounds)
        if why is None:
            return record
        which = "its timed run" if record["round"] is None else f"round {record['round']}"
        say(f"  {name}: {which} refused: {why}")
        return {"round": record["round"], "status": "failed", "error": f"refused: {why}"}
    for name in by_name:
        config_rounds[name][:] = [checked(name, record) for record in config_rounds[name]]
        if name in timed:
            timed[name] = checked(name, timed[name])


FALLBACK = "; trying SDL's default renderer"  # the program's line when the renderer asked for fails


def fell_back(stderr):
    """The program's line saying the renderer asked for did not start and it
    took SDL's default instead, or None."""
    for line in stderr.splitlines():
        if line.endswith(FALLBACK):
            return printable(line.removesuffix(FALLBACK))
    return None


def _run_on_x11(program, shim, display, settings, own, shot, tmp, deadline, tick):
    """(status, output, error, the shim's log, frame 1 or None) of one run,
    or why there are none."""
    log_path, shot_path = os.path.join(tmp, "shim.log"), os.path.join(tmp, "frame1.ppm")
    env = child_env("program", own, **runs.forward_settings(shim, log_path, {
        **settings, "DISPLAY": display, "SHIM_SHOT": shot_path if shot else None}), loads_sdl=True)
    with open(os.path.join(tmp, "stdout"), "w+", encoding="utf-8", errors="replace") as out, \
            open(os.path.join(tmp, "stderr"), "w+", encoding="utf-8", errors="replace") as err:
        child = runs.launch(program, env, stdout=out, stderr=err)
        code = _wait_run(child, deadline, tick)
        if code is None:
            return f"still running after {deadline:.0f} s, killed"
        out.seek(0)
        err.seek(0)
        stdout, stderr = out.read(), err.read()
    try:
        with open(log_path, encoding="utf-8", errors="replace") as f:
            log_text = f.read()
    except OSError as e:
        if code != 0:
            log_text = ""
        else:
            raise Failure(f"the shim's log cannot be read: {e}") from None
    picture = None
    if shot and os.path.exists(shot_path):
        with open(shot_path, "rb") as f:
            picture = f.read()
    return code, stdout, stderr, log_text, picture


def _run_on_wayland(compositor, settings, own, shot, deadline, tick):
    """As _run_on_x11, the program the one client of a private compositor."""
    handed = ("SHIM_LOG", "SHIM_SHOT") if shot else ("SHIM_LOG",)
    try:
        child, client = compositor.launch(compositor.paths["program"],
                                          runs.forward_settings(compositor.paths["shim"], settings=settings), handed)
    except wayland.ClientError as e:
        return str(e)
    note_env("compositor", client.env, own)
    try:
        code = _wait_run(child, deadline, tick)
        if code is None:
            return f"still running after {deadline:.0f} s, killed"
        stdout, stderr = client.text("out"), client.text("err")
        code = client.status()
        full = client.full() if code is None else None
        if full is not None:
            return f"the compositor's side could not write its files: no space left on the file system of {full}"
        if code is None:
            return f"the compositor ended without the program's exit status: {last_line(stderr, 'no message')}"
        return code, stdout, stderr, client.text("SHIM_LOG"), client.data("SHIM_SHOT") if shot else None
    except wayland.ClientError as e:
        return str(e)
    finally:
        processes.end(child)
        client.close()


def _wait_run(child, deadline, tick):
    """The child's exit status, or None when it outlasted `deadline` s and
    was killed."""
    started = time.monotonic()
    code = None
    while code is None:
        try:
            code = child.wait(1.0)
        except subprocess.TimeoutExpired:
            if time.monotonic() - started > deadline:
                processes.end(child)
                return None
            tick()
    processes.end(child)
    return code


def _round_record(round_number, log_text, stdout, shot, reference_image, time_calls):
    """What a run that ended well observed, and frame 1's picture. Failure
    when it cannot be read or its figures cannot be derived."""
    log = timings(log_text)
    record = {"round": round_number, "status": "ok", "ticks": log["ticks"], "presents": log["presents"],
              "stopped_by": (log["close"] or {}).get("reason"), "rate_lines": parse_rate_lines(stdout),
              "frame1": None}
    if log["renderer"] is not None:
        record["renderer"] = printable(log["renderer"], 64)
    if time_calls:
        record["call_times"] = [[t[name] for name in shimlog.CALL_TIMES] for t in log["call_times"]]
        record["clock_ns"] = log["clock_cost"]
    picture = None
    if log["shot"] is not None and shot:
        picture = read_frame(shot, reference_image.shape)
        equal, pixels, _ = compare_frames(picture, reference_image)
        record["frame1"] = {"equal": equal, "pixels": pixels}
    elif log["shot_error"]:
        record["frame1_error"] = printable(log["shot_error"])
    if stats.run_figures(record)["status"] != "ok":
        return {"round": round_number, "status": "failed", "error": "fewer than two frames"}, None
    return record, picture


def last_line(text, otherwise):
    """The last line of `text` that is not blank, printable(), or `otherwise`."""
    lines = text.strip().splitlines()
    return printable(lines[-1]) if lines else otherwise


def machine_info(display_kind):
    cpu = platform.processor() or "?"
    try:
        with open("/proc/cpuinfo", encoding="utf-8") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return {"cpu": cpu, "cores": os.cpu_count(), "kernel": platform.release(), "display": display_kind}


def recorded_environment():
    """Each kind of child's whole environment (the child's environment rules
    keep only what they list of the caller's, so every value is safe to
    keep), the names of the caller's settings that no child got as the
    caller set them (DISPLAY does, on the user's display), and the SDL folder
    RT_SDL_LIBDIR chose."""
    given = {(name, value) for env in _environments.values() for name, value in env.items()}
    dropped = [name for name in environment.removed_from_child("private") if (name, os.environ[name]) not in given]
    return {"children": dict(sorted(_environments.items())), "dropped": dropped, "sdl_libdir": environment.sdl_libdir()}


UNDER_WAY = "the run had not finished when this was written"


def save_frames(out_dir, name, picture, reference_image):
    """frames/NAME-frame1.png and frames/NAME-diff.png; their paths from out_dir."""
    _, _, diff = compare_frames(picture, reference_image)
    names = {}
    for key, suffix, image in (("frame1_png", "frame1", picture), ("diff_png", "diff", diff)):
        path = os.path.join(out_dir, "frames", f"{name}-{suffix}.png")
        outputs.write_atomic(path, files.png_bytes(image))
        names[key] = os.path.relpath(path, out_dir)
    return names


def list_command(args):
    """The configurations this machine offers: only the probe is built, and
    a private Xvfb started only when no display answers."""
    build_dir = os.path.abspath(args.build_dir)
    if not args.no_build:
        build(build_dir, ["rt_probe"])
    probe = artefacts(build_dir, ["probe"])["probe"]
    display, _, _ = open_display()
    sdl = probe_sdl(probe, display)
    if args.hints:
        print(hints.describe(sdl["sdl_version"], sdl["render_drivers"]))
        return 0
    configs = select(configurations(sdl["render_drivers"], args.video, sdl["sdl_version"], args.hint, args.all),
                     args.config, sdl["render_drivers"])
    print("\n".join(c["name"] + f"  ({c['video']}) " + " ".join(f"{k}={v}" for k, v in c["env"].items())
                    for c in configs))
    return 0


def _progress_line(record):
    if record["status"] != "ok":
        return f"FAILED: {record['error']}"
    figures = stats.run_figures(record)
    agree = figures["frame1_agreement_pct"]
    return (f"{figures['fps_median']:.1f} FPS over {figures['frames']} frames, {len(figures['rate_lines'])} rate "
            f"line(s), frame 1 agrees {'–' if agree is None else f'{agree:.2f} %'}")


def _timed_line(record):
    if record["status"] != "ok":
        return f"FAILED with the calls timed: {record['error']}"
    figures = stats.run_figures(record)
    shares = figures.get("shares")
    if shares is None:
        return "no call times logged"
    return (f"{figures['fps_median']:.1f} FPS with the calls timed; "
            + ", ".join(f"{n} {report.pct(shares[n])}" for n in (*stats.CALLS, "outside")))


def run_command(args):
    mode = "quick" if args.quick else "full"
    budget = BUDGETS[mode]
    paired = len(args.sdl or ()) > 1
    # Arms are compared round by round: every configuration runs every round.
    rounds = args.rounds or (max(budget["rounds"], PAIRED_ROUNDS) if paired else budget["rounds"])
    if args.sdl and os.environ.get(environment.SDL_LIBDIR):
        raise UsageError(f"--sdl and {environment.SDL_LIBDIR} both choose the SDL: give one of them")
    seed = args.seed if args.seed is not None else random.SystemRandom().randrange(2**31)
    clear_environments()
    build_dir = os.path.abspath(args.build_dir)
    neighbours = outputs.Neighbours()
    # Before the build: a place the results cannot go would throw the whole run away at its end.
    named = f"--out {args.out}" if args.out else f"{DEFAULT_OUT} (the default output folder; see --out)"
    out_dir = files.output_folder(args.out or DEFAULT_OUT, named, RUN_FILES, ("frames",))
    outputs.lock_folder(out_dir, named)
    neighbours.look()
    if not args.no_build:
        build(build_dir)
    paths = artefacts(build_dir)
    results.check_reader()
    arms = prepare_arms(args.sdl, not args.no_build) if args.sdl else None
    display, display_kind, server = open_display()
    say(f"display: {display_kind}")
    if arms:
        if args.video and "wayland" in args.video:
            raise UsageError("--sdl runs on X11 only (the compositor's side cannot load an SDL of the cache)")
        probes = [probe_sdl(paths["probe"], display, arm) for arm in arms]
        for arm, probe in zip(arms, probes):
            arm.update(version=probe["sdl_version"], render_drivers=probe["render_drivers"])
            where = "the system's " if arm["folder"] is None else ""
            say(f"SDL arm {arm['arm']}: SDL {probe['sdl_version']} loaded from {where}"
                f"{os.path.realpath(probe['sdl_library'])}, render drivers: {', '.join(probe['render_drivers'])}")
        sdl = probes[0]
        configs = arm_configurations(arms, probes, args.config, args.hint, args.all)
    else:
        sdl = probe_sdl(paths["probe"], display)
        configs = select(configurations(sdl["render_drivers"], args.video, sdl["sdl_version"], args.hint, args.all),
                         args.config, sdl["render_drivers"])
        configs = on_the_sdl_in_use(configs, args.video, args.config)
    if any(c["video"] == "wayland" for c in configs):
        paths["compositor"] = wayland.HeadlessCompositor({"program": paths["program"], "shim": paths["shim"]})
        say(f"wayland: a private headless cage per run, in {paths['compositor'].folder}")
    say(f"SDL {sdl['sdl_version']}, render drivers: {', '.join(sdl['render_drivers'])}; GL: {sdl['gl_renderer']}")
    ref_ppm = os.path.join(files.workdir(), "reference-frame1.ppm")
    r = processes.run([paths["reference"], "image", ref_ppm], env=child_env("reference"))
    if r.returncode != 0:
        raise Failure(f"rt_reference failed: {r.stderr.strip()}")
    reference_image = files.read_image(ref_ppm)
    r = processes.run([paths["reference"], "work", "2000"], env=child_env("reference"), timeout=120)
    if r.returncode != 0:
        raise Failure(f"rt_reference failed: {r.stderr.strip()}")
    work = json.loads(r.stdout)
    by_name = {c["name"]: c for c in configs}
    orders = round_orders([CEILING, *by_name], rounds, seed)
    fixed = args.rounds is not None or paired
    least = rounds if fixed else min(rounds, budget["min_rounds"])
    say(f"{len(configs)} configuration(s) and the ceiling, "
        + (f"{rounds} round(s)" if fixed or least == rounds else
           f"{least} to {rounds} rounds (fewer once a configuration's rounds agree within {budget['narrow']:.0%})")
        + f" in shuffled order (seed {seed}); each run: up to {presented(budget)} frames or "
          f"{budget['ms'] / 1000:g} s")
    # The calls timed in a pass of their own, so that the rounds' figures
    # stay free of the timing; the base configurations only (a hint swept
    # on top of one moves the time inside the same calls).
    timed_order = [name for name in by_name if "+" not in name]
    random.Random(f"{seed}-timed").shuffle(timed_order)
    # The steps planned: every configuration's least rounds, the timed pass.
    steps = [(i, name) for i, order in enumerate(orders, 1) for name in order if i <= least or name == CEILING]
    steps += [(None, name) for name in timed_order]
    progress = Progress(steps, lambda name: 8.0 if name == CEILING else budget["ms"] / 1000 + 1.5)
    ceiling_rounds, config_rounds, timed, pictures = [], {name: [] for name in by_name}, {}, {}
    ran = []

    def observed(cut_short=UNDER_WAY):
        """The results file of what has finished so far."""
        raw = {"schema": results.SCHEMA, "date": datetime.now(timezone.utc).isoformat(timespec="seconds"),
               "command": shlex.join(["scripts/bench", *args.argv]), "mode": mode,
               "budget": {"frames": budget["frames"], "ms": budget["ms"]}, "rounds": len(ran), "seed": seed,
               "orders": ran, "stopping": {"min_rounds": least, "max_rounds": rounds,
                                           "narrow": None if fixed else budget["narrow"]},
               "sweep": {"sdl_line": hints.sdl_line(sdl["sdl_version"]), "all": bool(args.all),
                         "hints": list(args.hint or [])},
               "wall_seconds": round(progress.finish(), 1), "machine": machine_info(display_kind),
               "sdl": {"version": sdl["sdl_version"], "video_driver": sdl["video_driver"],
                       "render_drivers": sdl["render_drivers"], "gl_renderer": sdl["gl_renderer"]},
               "environment": recorded_environment(),
               "reference": {"frames": work["frames"], "segments_per_frame": work["segments_per_frame"],
                             "pixels_per_frame": work["pixels_per_frame"]},
               "ceiling_rounds": ceiling_rounds, "configs": [], "breakdown_order": timed_order}
        if cut_short is not None:
            raw["cut_short"] = cut_short
        if arms:
            raw["arms"] = [{key: arm[key] for key in ("arm", "folder", "version", "render_drivers")} for arm in arms]
        for name, config in by_name.items():
            entry = {"name": name, "env": config["env"], "video": config["video"], "rounds": config_rounds[name],
                     "timed": timed.get(name)}
            if "sdl" in config:
                entry["sdl"] = config["sdl"]
            raw["configs"].append(entry)
        return raw

    kept = outputs.Kept(os.path.join(out_dir, "results.json"), named, results.write)

    def finished(name, message):
        progress.end(name, message)
        if ceiling_rounds:  # a results file holds one at least
            kept.step(observed, f"{progress.done} of {len(progress.steps)} runs")

    try:
        for round_number, order in enumerate(orders, 1):
            order = [name for name in order if name == CEILING or not done(config_rounds[name], budget, fixed)]
            if order == [CEILING] and round_number > least:
                break
            if round_number > least:
                progress.more([(round_number, name) for name in order])
            ran.append(order)
            neighbours.look()
            for name in order:
                progress.begin(round_number, rounds, name)
                if name == CEILING:
                    c = run_ceiling(paths["ceiling"], budget, round_number)
                    ceiling_rounds.append(c)
                    top = c["all_cores"][-1]
                    finished(name, f"{c['fps']:.0f} FPS one core, {top['fps']:.0f} on {top['threads']} threads "
                                   f"({top['fps'] / c['copies']['fps']:.0%} of as many copies), "
                                   f"bound {c['bound_fps']:.0f}")
                    continue
                check_server(server)
                record, picture = run_config(by_name[name], paths, display, budget, reference_image, round_number,
                                             progress.tick)
                config_rounds[name].append(record)
                if picture is not None and name not in pictures:
                    pictures[name] = picture
                finished(name, _progress_line(record))
        for name in timed_order:
            progress.begin(None, rounds, name)
            check_server(server)
            timed[name], _ = run_config(by_name[name], paths, display, budget, reference_image, None, progress.tick,
                                        time_calls=True)
            finished(name, _timed_line(timed[name]))
    except boot.Interrupted as interrupt:
        if progress.live:
            print("\r\033[K", end="", file=sys.stderr, flush=True)
        if not ceiling_rounds:
            say(f"interrupted ({interrupt}) before the ceiling's first round finished: no results to keep")
        else:
            try:
                what = f"{progress.done} of {len(progress.steps)} runs"
                kept.write(observed(f"interrupted ({interrupt})"), what)
                say(f"interrupted ({interrupt}); what finished ({what}) is in {kept.path}")
            except Failure as e:
                say(f"interrupted ({interrupt}); {e}")
        return 128 + interrupt.signum
    wall = progress.finish()
    refuse_impossible(by_name, config_rounds, timed, ceiling_rounds)
    cpus = sorted({c["usable_cpus"] for c in ceiling_rounds})
    if len(cpus) > 1:
        say(f"warning: the CPUs the run could use changed between rounds ({', '.join(map(str, cpus))}); "
            "the results give the fewest")
    # The results first, whole; then what is made from them, which a full
    # disk may yet refuse.
    raw = observed(None)
    kept.write(raw, f"all {progress.done} runs")
    try:
        view = results.derive(results.checked(raw))
    except (results.Invalid, Failure) as e:
        raise Failure(f"the results do not read back ({e}); this is a fault of the bench") from None
    made = "frames/"
    try:
        for entry in raw["configs"]:
            if entry["name"] in pictures:
                entry.update(save_frames(out_dir, entry["name"], pictures[entry["name"]], reference_image))
        made = "results.json with the frames' names"
        with boot.signals_held():
            results.write(kept.path, raw)
        made = "reference-frame1.png"
        outputs.write_atomic(os.path.join(out_dir, made), files.png_bytes(reference_image))
        report.report_command(kept.path, locked=True)
    except (OSError, Failure) as e:
        why = e if isinstance(e, Failure) else f"{named}: {made} cannot be written ({e.strerror or e})"
        raise Failure(f"{why}; results.json is written there, and scripts/bench report {shlex.quote(kept.path)} "
                      "makes the table and the pictures again") from None
    say(f"took {_duration(wall)}; results in {out_dir}: results.json, table.md, chart.png, breakdown.png, "
        "scaling.png, frames/")
    failed = [c["name"] if c["status"] != "ok" else f"{c['name']} (with the calls timed)" for c in view["configs"]
              if c["status"] != "ok" or c["breakdown"]["status"] not in ("ok", "none")]
    if failed:
        say(f"failed: {', '.join(failed)}")
        return 1
    return 0
