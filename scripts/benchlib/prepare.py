"""A bench's set-up, which its commands share: the build and what it made,
the display, the SDL (the system's, RT_SDL_LIBDIR's or an arm's) and what
it offers, the configurations to run, the output folder, the machine, and
the environment each kind of child got, as the results keep it."""

import json
import os
import platform

from harness import environment, files, hints, processes, sdl, x11
from harness.boot import Failure, printable
from benchlib import REPO, UsageError, say
from benchlib import outputs

# On Wayland by default: what a user gets and the fastest backend; each one
# more there adds a run to every round (all of them: --video x11,wayland).
WAYLAND_DEFAULT = ("plain", "software-lines")
TARGETS = ["random_triangles", "sdl_shim", "rt_reference", "rt_ceiling", "rt_probe"]
DEFAULT_OUT = os.path.join(REPO, "out", "bench")
DEFAULT_BUILD = os.path.join(REPO, "build-bench")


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


def claim_output(out, names, subfolders=()):
    """(the output folder, how messages name it): --out's, or the default
    one, checked for the files `names` and `subfolders` and locked, before any work is
    done: a place the results cannot go would throw a whole run away at its
    end."""
    named = f"--out {out}" if out else f"{DEFAULT_OUT} (the default output folder; see --out)"
    folder = files.output_folder(out or DEFAULT_OUT, named, names, subfolders)
    outputs.lock_folder(folder, named)
    return folder, named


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


# The SDL arms a run can set side by side, each named by the version its
# library is: the system's where it is of that version (2.26 on Debian 12),
# else what scripts/sdl-build makes (3.2: sdl2-compat over SDL 3.2).
ARMS = ("2.26", "2.32", "3.2")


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


def chosen_configurations(args, sdl):
    """The configurations of what `sdl` (the probe's) offers that a
    command's --video, --hint, --all and --config choose."""
    return select(configurations(sdl["render_drivers"], args.video, sdl["sdl_version"], args.hint, args.all),
                  args.config, sdl["render_drivers"])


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
    print(describe(chosen_configurations(args, sdl)))
    return 0


def describe(configs):
    """The configurations as list shows them, one a line."""
    return "\n".join(c["name"] + f"  ({c['video']}) " + " ".join(f"{k}={v}" for k, v in c["env"].items())
                     for c in configs)
