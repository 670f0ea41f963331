"""The runs of `bench cost`: each configuration under valgrind's callgrind
twice, a short and a long run, each in a private Xvfb of its own, several
at a time; their difference, so that start-up cancels, into cost.json."""

import collections
import glob
import os
import shlex
import shutil
import tempfile
import time
from datetime import datetime, timezone

from harness import boot, environment, files, processes, runs, shimlog, x11
from harness.boot import Failure
from benchlib import UsageError, cost, outputs, prepare, report, results, say
from benchlib.cost import LP_NUM_THREADS


class CallgrindRun:
    """One run of the program under callgrind in a private Xvfb of its own,
    closed by the shim after `frames` presents."""

    def __init__(self, config, frames, paths, timeout):
        self.config, self.frames, self.timeout = config, frames, timeout
        self.folder = tempfile.mkdtemp(prefix=f"{config['name']}.{frames}.", dir=files.workdir())
        self.out = os.path.join(self.folder, "callgrind.out")
        self.log = os.path.join(self.folder, "shim.log")
        self.err_path = os.path.join(self.folder, "stderr")
        self.program = paths["program"]
        self.xvfb = x11.Xvfb()
        prepare.note_env("xvfb", self.xvfb.env)
        # valgrind's, and so the program's: on record as a results file records the program's.
        env = prepare.child_env("program", config["env"], **runs.forward_settings(paths["shim"], self.log, {
            **config["env"], "DISPLAY": self.xvfb.display, "SHIM_CLOSE_AFTER": frames,
            "LP_NUM_THREADS": LP_NUM_THREADS}), loads_sdl=True)
        self.started = time.monotonic()
        with open(self.err_path, "wb") as err:
            # No gdbserver: its pipes in $TMPDIR would outlive a killed run.
            self.proc = runs.launch(self.program, env, stderr=err,
                                    wrapper=("valgrind", "--tool=callgrind", "--vgdb=no", "--separate-threads=yes",
                                             f"--callgrind-out-file={self.out}"))

    def poll(self):
        """None while it runs; then (the main thread's Profile, presents, the
        other threads' instructions) or the reason it failed."""
        code = self.proc.poll()
        if code is None:
            if time.monotonic() - self.started <= self.timeout:
                return None
            self.stop()
            return f"the {self.frames}-frame run under callgrind did not end within {self.timeout:g} s, killed"
        lost = self.xvfb.lost()
        self.stop()
        if lost is not None:
            shutil.rmtree(self.folder, ignore_errors=True)
            return f"the {self.frames}-frame run lost its display: {lost}"
        try:
            if code != 0:
                return f"the {self.frames}-frame run under callgrind ended with status {code}: {self._last_line()}"
            try:
                with open(self.log, encoding="utf-8", errors="replace") as f:
                    presents = len(shimlog.parse_preload_log(f.read()).present_ns)
            except (OSError, shimlog.LogError) as e:
                return f"the {self.frames}-frame run's shim log does not read: {e}"
            try:
                # The program's own thread, where it draws (llvmpipe has no threads of its own here). SDL's
                # audio thread and the like work by the clock, not by the frame.
                threads = sorted(glob.glob(glob.escape(self.out) + "-[0-9]*"))
                if not threads or not threads[0].endswith("-01"):
                    return f"the {self.frames}-frame run left no callgrind output of its main thread"
                others = sum(cost.read_profile(path).total for path in threads[1:])
                return cost.read_profile(threads[0]), presents, others
            except Failure as e:
                return f"the {self.frames}-frame run: {e}"
        finally:
            shutil.rmtree(self.folder, ignore_errors=True)

    def _last_line(self):
        try:
            with open(self.err_path, encoding="utf-8", errors="replace") as f:
                lines = [line.strip() for line in f if line.strip() and not line.startswith("==")]
        except OSError:
            lines = []
        return boot.printable(lines[-1]) if lines else "no message"

    def stop(self):
        processes.end(self.proc)
        self.xvfb.stop()


def measure(configs, paths, frames, base_frames, timeout, jobs):
    """Each configuration's record, its runs `jobs` at a time."""
    records = {}
    pending = []
    for c in configs:
        if c["video"] == "wayland":
            records[c["name"]] = {**_entry(c, frames, base_frames), "status": "not measured",
                                  "error": "the private compositor runs the program itself, with no wrapper "
                                           "for valgrind"}
        else:
            records[c["name"]] = None
            pending += [(c, base_frames), (c, frames)]
    done = collections.defaultdict(dict)
    live = []
    while pending or live:
        while pending and len(live) < jobs:
            config, n = pending.pop(0)
            if config["name"] in records and isinstance(records[config["name"]], dict):
                continue  # its other run failed
            live.append(CallgrindRun(config, n, paths, timeout))
        time.sleep(0.2)
        for run in list(live):
            if run not in live:  # ended with its configuration's other run
                continue
            outcome = run.poll()
            if outcome is None:
                continue
            live.remove(run)
            name = run.config["name"]
            if isinstance(outcome, str):
                records[name] = {**_entry(run.config, frames, base_frames), "status": "failed", "error": outcome}
                for other in [r for r in live if r.config["name"] == name]:
                    other.stop()
                    live.remove(other)
                say(f"  {name}: FAILED: {outcome}")
                continue
            done[name][run.frames] = outcome
            if len(done[name]) == 2:
                records[name] = _record(run.config, frames, base_frames, done.pop(name), paths["program"])
                say(f"  {name}: {_line(records[name])}")
    return records


def _entry(config, frames, base_frames):
    return {"name": config["name"], "env": config["env"], "video": config["video"],
            "runs": [{"frames": base_frames, "presents": None, "instructions": None, "other_threads": None},
                     {"frames": frames, "presents": None, "instructions": None, "other_threads": None}]}


def _record(config, frames, base_frames, done, program):
    (base, base_presents, base_others), (long, long_presents, long_others) = done[base_frames], done[frames]
    entry = _entry(config, frames, base_frames)
    entry["runs"] = [{"frames": base_frames, "presents": base_presents, "instructions": base.total,
                      "other_threads": base_others},
                     {"frames": frames, "presents": long_presents, "instructions": long.total,
                      "other_threads": long_others}]
    if long_presents - base_presents != frames - base_frames:
        return {**entry, "status": "failed",
                "error": f"the runs presented {base_presents} and {long_presents} frames, not {frames - base_frames} "
                         "apart"}
    return {**entry, "status": "ok", "measured": cost.measured(base, long, program), "_objects": sorted(long.by_object)}


def _line(record):
    if record["status"] != "ok":
        return f"{record['status'].upper()}: {record['error']}"
    view = cost.derive_config(record)
    return f"{view['per_frame']:,.0f} instructions per frame, " + ", ".join(
        f"{key} {100 * view['shares'][key]:.1f} %" for key in cost.LIBRARIES if view["shares"][key] >= 0.0005)


def cost_command(args):
    """Each configuration's instructions per frame, into cost.json."""
    if not 1 <= args.base_frames < args.frames:
        raise UsageError(f"--base-frames ({args.base_frames}) must be at least 1 and below --frames ({args.frames})")
    if args.video == ["web"]:
        raise UsageError("--video web: cost leaves the web out (callgrind counts the program on X11; in a browser "
                         "it is WebAssembly in Chromium)")
    on_wayland = [f"--config {name}" for name in args.config or () if name.split("+")[0].endswith("-wayland")]
    if args.video and "wayland" in args.video:
        on_wayland.insert(0, f"--video {','.join(args.video)}")
    if on_wayland:
        raise UsageError(f"{on_wayland[0]}: cost counts on X11 only (the private compositor runs the program itself, "
                         "with no wrapper for valgrind)")
    prepare.clear_environments()
    build_dir = os.path.abspath(args.build_dir)
    out_dir, named = prepare.claim_output(args.out, cost.FILES)
    if shutil.which("valgrind") is None:
        raise Failure("valgrind is not installed; run ./scripts/setup --bench")
    if not args.no_build:
        prepare.build(build_dir, ["random_triangles", "sdl_shim", "rt_probe"])
    paths = prepare.artefacts(build_dir, ["program", "shim", "probe"])
    cost.check_reader()
    display, _, _ = prepare.open_display()
    sdl = prepare.probe_sdl(paths["probe"], display)
    configs = prepare.chosen_configurations(args, sdl)
    say(f"SDL {sdl['sdl_version']}; {len(configs)} configuration(s), {args.base_frames} and {args.frames} frames "
        f"each under callgrind, {args.jobs} run(s) at a time, each in a private Xvfb, LP_NUM_THREADS="
        f"{LP_NUM_THREADS}")
    started = time.monotonic()
    records = measure(configs, paths, args.frames, args.base_frames, args.timeout, args.jobs)
    objects = set()
    for record in records.values():
        objects.update(record.pop("_objects", ()))
    valgrind = cost.valgrind_version(prepare.child_env("valgrind"))
    raw = {"schema": cost.SCHEMA, "date": datetime.now(timezone.utc).isoformat(timespec="seconds"),
           "command": shlex.join(["scripts/bench", *args.argv]),
           "budget": {"frames": args.frames, "base_frames": args.base_frames, "timeout_s": args.timeout,
                      "jobs": args.jobs},
           "wall_seconds": round(time.monotonic() - started, 1),
           "machine": prepare.machine_info("a private Xvfb per run"),
           "sdl": {"version": sdl["sdl_version"], "libdir": os.environ.get(environment.SDL_LIBDIR) or None},
           "environment": prepare.recorded_environment(),
           "lp_num_threads": LP_NUM_THREADS, "valgrind": valgrind,
           "libraries": cost.library_files(objects, paths["program"]),
           "configs": [records[c["name"]] for c in configs]}
    try:
        cost.checked(raw)
    except results.Invalid as e:
        raise Failure(f"the cost file does not read back ({e}); this is a fault of the bench") from None
    path = os.path.join(out_dir, "cost.json")
    kept = outputs.Kept(path, named, cost.write, marked=False)
    kept.write(raw, report.n_things(len(raw["configs"]), "configuration"))
    try:
        report.cost_report(cost.read(path), out_dir)
    except OSError as e:
        raise Failure(f"{named}: cost.png cannot be written ({e.strerror or e}); cost.json is written "
                      "there") from None
    failed = [c["name"] for c in raw["configs"] if c["status"] == "failed"]
    say(f"results in {path}")
    if failed:
        say(f"failed: {', '.join(failed)}")
        return 1
    return 0
