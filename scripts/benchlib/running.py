"""bench run: the configurations and the ceiling in rounds, the pass with
the calls timed, what each run observed, as the results file keeps it, and
that file written as each run ends; the set-up is prepare's."""

import collections
import io
import json
import os
import random
import shlex
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from datetime import datetime, timezone

from harness import boot, environment, files, hints, processes, runs, shimlog, wayland
from harness.boot import Failure, printable
from benchlib import UsageError, numpy, say
from benchlib import outputs, report, results, stats
from benchlib.prepare import (arm_configurations, artefacts, build, check_server, child_env, chosen_configurations,
                              claim_output, clear_environments, last_line, machine_info, note_env,
                              on_the_sdl_in_use, open_display, prepare_arms, probe_sdl, recorded_environment)

CEILING = results.CEILING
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
PAIRED_ROUNDS = 6  # the fewest with which the exact paired test can reach p < 0.05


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
    return checked_record(record, picture)


def checked_record(record, picture):
    """(a run's record, frame 1's picture), or a failed record and None
    when its figures cannot be derived."""
    if stats.run_figures(record)["status"] != "ok":
        return {"round": record["round"], "status": "failed", "error": "fewer than two frames"}, None
    return record, picture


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


class Plan:
    """How a run measures: its budget, its rounds (`least` of every
    configuration, at most `rounds`; `fixed`: all of them, whether they
    agree or not) and the seed of their orders."""

    def __init__(self, args):
        self.mode = "quick" if args.quick else "full"
        self.budget = BUDGETS[self.mode]
        paired = len(args.sdl or ()) > 1
        # Arms are compared round by round: every configuration runs every round.
        self.rounds = args.rounds or (max(self.budget["rounds"], PAIRED_ROUNDS) if paired else self.budget["rounds"])
        self.fixed = args.rounds is not None or paired
        self.least = self.rounds if self.fixed else min(self.rounds, self.budget["min_rounds"])
        self.seed = args.seed if args.seed is not None else random.SystemRandom().randrange(2**31)


def build_what_runs(args):
    """The paths of what the bench runs, built first unless --no-build."""
    build_dir = os.path.abspath(args.build_dir)
    if not args.no_build:
        build(build_dir)
    paths = artefacts(build_dir)
    results.check_reader()
    return paths


def choose_configurations(args, probe, display, arms):
    """(what the SDL offers, the configurations to run): those of every SDL
    arm, each arm told what its SDL is, or those of the SDL in use."""
    if not arms:
        sdl = probe_sdl(probe, display)
        return sdl, on_the_sdl_in_use(chosen_configurations(args, sdl), args.video, args.config)
    if args.video and "wayland" in args.video:
        raise UsageError("--sdl runs on X11 only (the compositor's side cannot load an SDL of the cache)")
    probes = [probe_sdl(probe, display, arm) for arm in arms]
    for arm, found in zip(arms, probes):
        arm.update(version=found["sdl_version"], render_drivers=found["render_drivers"])
        where = "the system's " if arm["folder"] is None else ""
        say(f"SDL arm {arm['arm']}: SDL {found['sdl_version']} loaded from {where}"
            f"{os.path.realpath(found['sdl_library'])}, render drivers: {', '.join(found['render_drivers'])}")
    return probes[0], arm_configurations(arms, probes, args.config, args.hint, args.all)


def start_compositor(paths, configs):
    """paths["compositor"], the private headless cage of every Wayland run,
    when a configuration runs on Wayland."""
    if any(c["video"] == "wayland" for c in configs):
        paths["compositor"] = wayland.HeadlessCompositor({"program": paths["program"], "shim": paths["shim"]})
        say(f"wayland: a private headless cage per run, in {paths['compositor'].folder}")


def reference_frames(command):
    """The CPU reference's frame 1 (a picture) and its work per frame;
    `command` runs it (its binary, or node and its script)."""
    ref_ppm = os.path.join(files.workdir(), "reference-frame1.ppm")
    r = processes.run([*command, "image", ref_ppm], env=child_env("reference"))
    if r.returncode != 0:
        raise Failure(f"rt_reference failed: {r.stderr.strip()}")
    reference_image = files.read_image(ref_ppm)
    r = processes.run([*command, "work", "2000"], env=child_env("reference"), timeout=120)
    if r.returncode != 0:
        raise Failure(f"rt_reference failed: {r.stderr.strip()}")
    return reference_image, json.loads(r.stdout)


class Sweep:
    """A run's rounds, and the timed pass after them, on what the set-up
    found (the SDL, its arms, the display, the reference's work); what has
    finished so far, and the results file made of it, kept in `kept` as
    each run ends."""

    # What the set-up found, for the rounds.
    Setup = collections.namedtuple("Setup", "paths display server sdl configs arms display_kind reference_image work")

    def __init__(self, args, plan, configs, sdl, arms, display_kind, work, kept, runner=None, browser=None):
        self.args, self.plan, self.sdl, self.arms, self.display_kind, self.work, self.kept = \
            args, plan, sdl, arms, display_kind, work, kept
        # One run of a configuration (run_config's arguments), and the
        # browser it runs in, for the web's.
        self.runner, self.browser = runner or run_config, browser
        budget, rounds, least = plan.budget, plan.rounds, plan.least
        self.by_name = {c["name"]: c for c in configs}
        self.orders = round_orders([CEILING, *self.by_name], rounds, plan.seed)
        say(f"{len(configs)} configuration(s) and the ceiling, "
            + (f"{rounds} round(s)" if plan.fixed or least == rounds else
               f"{least} to {rounds} rounds (fewer once a configuration's rounds agree within {budget['narrow']:.0%})")
            + f" in shuffled order (seed {plan.seed}); each run: up to {presented(budget)} frames or "
              f"{budget['ms'] / 1000:g} s")
        # The calls timed in a pass of their own, so that the rounds' figures
        # stay free of the timing; the base configurations only (a hint swept
        # on top of one moves the time inside the same calls).
        self.timed_order = [name for name in self.by_name if "+" not in name] if runner is None else []
        random.Random(f"{plan.seed}-timed").shuffle(self.timed_order)
        # The steps planned: every configuration's least rounds, the timed pass.
        steps = [(i, name) for i, order in enumerate(self.orders, 1) for name in order
                 if i <= least or name == CEILING]
        steps += [(None, name) for name in self.timed_order]
        self.progress = Progress(steps, lambda name: 8.0 if name == CEILING else budget["ms"] / 1000 + 1.5)
        self.ceiling_rounds, self.config_rounds, self.timed, self.pictures = \
            [], {name: [] for name in self.by_name}, {}, {}
        self.ran = []

    def observed(self, cut_short=UNDER_WAY):
        """The results file of what has finished so far."""
        args, plan, budget, sdl = self.args, self.plan, self.plan.budget, self.sdl
        raw = {"schema": results.SCHEMA, "date": datetime.now(timezone.utc).isoformat(timespec="seconds"),
               "command": shlex.join(["scripts/bench", *args.argv]), "mode": plan.mode,
               "budget": {"frames": budget["frames"], "ms": budget["ms"]}, "rounds": len(self.ran),
               "seed": plan.seed, "orders": self.ran,
               "stopping": {"min_rounds": plan.least, "max_rounds": plan.rounds,
                            "narrow": None if plan.fixed else budget["narrow"]},
               "sweep": {"sdl_line": hints.sdl_line(sdl["sdl_version"]), "all": bool(args.all),
                         "hints": list(args.hint or [])},
               "wall_seconds": round(self.progress.finish(), 1), "machine": machine_info(self.display_kind),
               "sdl": {"version": sdl["sdl_version"], "video_driver": sdl["video_driver"],
                       "render_drivers": sdl["render_drivers"], "gl_renderer": sdl["gl_renderer"]},
               "environment": recorded_environment(),
               "reference": {"frames": self.work["frames"], "segments_per_frame": self.work["segments_per_frame"],
                             "pixels_per_frame": self.work["pixels_per_frame"]},
               "ceiling_rounds": self.ceiling_rounds, "configs": [], "breakdown_order": self.timed_order}
        if cut_short is not None:
            raw["cut_short"] = cut_short
        if self.browser is not None:
            raw["browser"] = self.browser
        if self.arms:
            raw["arms"] = [{key: arm[key] for key in ("arm", "folder", "version", "render_drivers")}
                           for arm in self.arms]
        for name, config in self.by_name.items():
            entry = {"name": name, "env": config["env"], "video": config["video"],
                     "rounds": self.config_rounds[name], "timed": self.timed.get(name)}
            if "sdl" in config:
                entry["sdl"] = config["sdl"]
            raw["configs"].append(entry)
        return raw

    def finished(self, name, message):
        """A step's end: its line, and the results file kept so far."""
        self.progress.end(name, message)
        if self.ceiling_rounds:  # a results file holds one at least
            self.kept.step(self.observed, f"{self.progress.done} of {len(self.progress.steps)} runs")

    def run_rounds(self, paths, display, server, reference_image, neighbours):
        """Each round in its order, of the ceiling and of each configuration
        that has not had enough; rounds past the least only while one has
        not."""
        budget, progress = self.plan.budget, self.progress
        for round_number, order in enumerate(self.orders, 1):
            order = [name for name in order
                     if name == CEILING or not done(self.config_rounds[name], budget, self.plan.fixed)]
            if order == [CEILING] and round_number > self.plan.least:
                break
            if round_number > self.plan.least:
                progress.more([(round_number, name) for name in order])
            self.ran.append(order)
            neighbours.look()
            for name in order:
                progress.begin(round_number, self.plan.rounds, name)
                if name == CEILING:
                    c = run_ceiling(paths["ceiling"], budget, round_number)
                    self.ceiling_rounds.append(c)
                    top = c["all_cores"][-1]
                    self.finished(name, f"{c['fps']:.0f} FPS one core, {top['fps']:.0f} on {top['threads']} threads "
                                        f"({top['fps'] / c['copies']['fps']:.0%} of as many copies), "
                                        f"bound {c['bound_fps']:.0f}")
                    continue
                check_server(server)
                record, picture = self.runner(self.by_name[name], paths, display, budget, reference_image,
                                              round_number, progress.tick)
                self.config_rounds[name].append(record)
                if picture is not None and name not in self.pictures:
                    self.pictures[name] = picture
                self.finished(name, _progress_line(record))

    def run_timed_pass(self, paths, display, server, reference_image):
        """Each base configuration once more, the shim timing its calls."""
        for name in self.timed_order:
            self.progress.begin(None, self.plan.rounds, name)
            check_server(server)
            self.timed[name], _ = run_config(self.by_name[name], paths, display, self.plan.budget, reference_image,
                                             None, self.progress.tick, time_calls=True)
            self.finished(name, _timed_line(self.timed[name]))

    def keep_interrupted(self, interrupt):
        """What finished before the signal, kept, and the status it gives."""
        progress = self.progress
        if progress.live:
            print("\r\033[K", end="", file=sys.stderr, flush=True)
        if not self.ceiling_rounds:
            say(f"interrupted ({interrupt}) before the ceiling's first round finished: no results to keep")
        else:
            try:
                what = f"{progress.done} of {len(progress.steps)} runs"
                self.kept.write(self.observed(f"interrupted ({interrupt})"), what)
                say(f"interrupted ({interrupt}); what finished ({what}) is in {self.kept.path}")
            except Failure as e:
                say(f"interrupted ({interrupt}); {e}")
        return 128 + interrupt.signum

    def refuse_impossible(self):
        """The runs the ceilings make impossible failed, and a word when the
        CPUs the ceiling could use changed."""
        refuse_impossible(self.by_name, self.config_rounds, self.timed, self.ceiling_rounds)
        cpus = sorted({c["usable_cpus"] for c in self.ceiling_rounds})
        if len(cpus) > 1:
            say(f"warning: the CPUs the run could use changed between rounds ({', '.join(map(str, cpus))}); "
                "the results give the fewest")


def read_back(raw):
    """The results as a reader derives them; a fault of the bench when they
    do not read."""
    try:
        return results.derive(results.checked(raw))
    except (results.Invalid, Failure) as e:
        raise Failure(f"the results do not read back ({e}); this is a fault of the bench") from None


def write_made(raw, kept, out_dir, named, pictures, reference_image):
    """What is made from the written results: the frames (their names into
    the results), the reference's frame 1, the table and the charts."""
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


def failures(view):
    """The names of the configurations that failed, in a round or with the
    calls timed."""
    return [c["name"] if c["status"] != "ok" else f"{c['name']} (with the calls timed)" for c in view["configs"]
            if c["status"] != "ok" or c["breakdown"]["status"] not in ("ok", "none")]


def run_command(args):
    """bench run: the set-up, the rounds and the timed pass, the results
    file, written first, and what is made from it; its exit status."""
    if args.sdl and os.environ.get(environment.SDL_LIBDIR):
        raise UsageError(f"--sdl and {environment.SDL_LIBDIR} both choose the SDL: give one of them")
    place = begin(args)
    paths = build_what_runs(args)
    arms = prepare_arms(args.sdl, not args.no_build) if args.sdl else None
    display, display_kind, server = open_display()
    say(f"display: {display_kind}")
    sdl, configs = choose_configurations(args, paths["probe"], display, arms)
    start_compositor(paths, configs)
    say(f"SDL {sdl['sdl_version']}, render drivers: {', '.join(sdl['render_drivers'])}; GL: {sdl['gl_renderer']}")
    reference_image, work = reference_frames([paths["reference"]])
    return measure(args, place, Sweep.Setup(paths, display, server, sdl, configs, arms, display_kind,
                                            reference_image, work))


def begin(args):
    """(the plan, the neighbours, the output folder and how messages name
    it): what every run settles first, before anything is built."""
    plan = Plan(args)
    clear_environments()
    neighbours = outputs.Neighbours()
    out_dir, named = claim_output(args.out, RUN_FILES, ("frames",))
    neighbours.look()
    return plan, neighbours, out_dir, named


def measure(args, place, found, runner=None, browser=None):
    """The rounds and the timed pass on what the set-up `found`, the
    results file, written first, and what is made from it; the exit status."""
    plan, neighbours, out_dir, named = place
    paths, display, server, reference_image = found.paths, found.display, found.server, found.reference_image
    kept = outputs.Kept(os.path.join(out_dir, "results.json"), named, results.write)
    sweep = Sweep(args, plan, found.configs, found.sdl, found.arms, found.display_kind, found.work, kept, runner,
                  browser)
    try:
        sweep.run_rounds(paths, display, server, reference_image, neighbours)
        sweep.run_timed_pass(paths, display, server, reference_image)
    except boot.Interrupted as interrupt:
        return sweep.keep_interrupted(interrupt)
    wall = sweep.progress.finish()
    sweep.refuse_impossible()
    # The results first, whole; then what is made from them, which a full
    # disk may yet refuse.
    raw = sweep.observed(None)
    kept.write(raw, f"all {sweep.progress.done} runs")
    view = read_back(raw)
    write_made(raw, kept, out_dir, named, sweep.pictures, reference_image)
    say(f"took {_duration(wall)}; results in {out_dir}: results.json, table.md, chart.png, breakdown.png, "
        "scaling.png, frames/")
    failed = failures(view)
    if failed:
        say(f"failed: {', '.join(failed)}")
        return 1
    return 0
