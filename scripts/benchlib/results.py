"""The results file: what a run observed and its metadata, written once,
read back checked against results.schema.json (this version and the two
before), and the figures every page shows derived from it when it is read."""

from harness import boot, environment
from harness.boot import Failure
from benchlib import UsageError, schemafile, stats

SCHEMA = "random_triangles-bench/7"
# Version 5 kept, in "environment", the caller's settings the runs left out
# (with their values) and RT_SDL_LIBDIR; 6 keeps each child's whole
# environment and the names of the caller's that none of them got; 7 has
# the web's runs too, with the browser they ran in.
SCHEMA_5 = "random_triangles-bench/5"
SCHEMA_6 = "random_triangles-bench/6"
READS = (SCHEMA_5, SCHEMA_6, SCHEMA)
FILE = schemafile.SchemaFile("results file", "results.schema.json", READS, "run the benchmark again to get one")
Invalid = schemafile.Invalid
check_reader = FILE.check_reader
write = FILE.write


def schema_part(name):
    """The results schema's definition `name` (of its $defs), for the cost
    file's schema, which records some things alike."""
    return schemafile.load_schema(FILE.schema_file)["$defs"][name]


def checked(raw):
    """raw itself when it is what a run writes; Invalid with the first place
    where it strays otherwise."""
    FILE.check_schema(raw)
    schemafile.names_once(raw["configs"])
    _check_web(raw)
    for i, c in enumerate(raw["configs"]):
        _check_rounds(raw, f"configs[{i}].rounds", c["name"], c["rounds"])
        for j, r in enumerate(c["rounds"]):
            _check_frame1(r, f"configs[{i}].rounds[{j}]")
        if c["timed"] is not None:
            if c["timed"]["round"] is not None:
                raise Invalid(f"configs[{i}].timed.round: {c['timed']['round']}, but the run with the calls timed "
                              "is of no round")
            _check_frame1(c["timed"], f"configs[{i}].timed")
    _check_rounds(raw, "ceiling_rounds", CEILING, raw["ceiling_rounds"])
    for i, r in enumerate(raw["ceiling_rounds"]):
        counts = [point["threads"] for point in r["all_cores"]]
        if any(a >= b for a, b in zip(counts, counts[1:])) or counts[-1] != r["usable_cpus"]:
            raise Invalid(f"ceiling_rounds[{i}].all_cores: threads {', '.join(map(str, counts))} do not rise to "
                          f"the usable CPUs ({r['usable_cpus']})")
        if r["copies"]["threads"] != r["usable_cpus"]:
            raise Invalid(f"ceiling_rounds[{i}].copies.threads: {r['copies']['threads']} copies, not one per usable "
                          f"CPU ({r['usable_cpus']})")
    return raw


CEILING = "ceiling"  # its name in a round's order


def _check_rounds(raw, where, name, rounds):
    """Invalid unless each of `rounds` (of the configuration or ceiling
    `name`) is numbered once, within the run's rounds, and `name` is in that
    round's order."""
    if len(raw["orders"]) != raw["rounds"]:
        raise Invalid(f"orders: {len(raw['orders'])} orders for {raw['rounds']} rounds")
    seen = set()
    for j, r in enumerate(rounds):
        number = r["round"]
        if number is None or number > raw["rounds"]:
            raise Invalid(f"{where}[{j}].round: {number}, not one of the run's {raw['rounds']} rounds")
        if number in seen:
            raise Invalid(f"{where}[{j}]: round {number} comes twice")
        seen.add(number)
        if name not in raw["orders"][number - 1]:
            raise Invalid(f"{where}[{j}]: the order of round {number} has no {name!r}")


def _check_web(raw):
    """Invalid unless the web's runs, and only they, come with the browser
    they ran in, in a file of a version that has them; a run is on the web
    alone (its SDL is Emscripten's)."""
    web = [c["name"] for c in raw["configs"] if c["video"] == "web"]
    if web and raw["schema"] != SCHEMA:
        raise Invalid(f"configs: {web[0]!r} ran on the web, which version {raw['schema']} has not")
    if web and len(web) != len(raw["configs"]):
        other = next(c["name"] for c in raw["configs"] if c["video"] != "web")
        raise Invalid(f"configs: {other!r} is not on the web, as {web[0]!r} is: a run is on the web alone")
    if web and "browser" not in raw:
        raise Invalid("browser: missing, and the configurations ran on the web")
    if not web and "browser" in raw:
        raise Invalid("browser: given, and no configuration ran on the web")


def _check_frame1(run, where):
    frame1 = run.get("frame1")
    if frame1 is not None and frame1["equal"] > frame1["pixels"]:
        raise Invalid(f"{where}.frame1: {frame1['equal']} pixels equal of {frame1['pixels']}")


def read_raw(path):
    """A results file as written, checked; UsageError with one line when it
    is not one of this version."""
    return FILE.read(path, checked)


def read(path):
    """derive() of the results file at path."""
    raw = read_raw(path)
    try:
        return derive(raw)
    except Failure as e:
        raise UsageError(f"{path}: not a valid results file: {e}") from None


def derive(raw):
    """The run as the pages show it: every round's figures, and over the
    rounds each configuration's and the ceiling's median, interval, shares
    and ratios."""
    ceiling = stats.summarise_ceiling(raw["ceiling_rounds"])
    machine = {**raw["machine"], "sdl": raw["sdl"]["version"], "gl_renderer": raw["sdl"]["gl_renderer"],
               "usable_cpus": min(r["usable_cpus"] for r in raw["ceiling_rounds"])}
    view = {key: raw[key] for key in ("schema", "date", "command", "mode", "budget", "rounds", "seed", "orders",
                                      "wall_seconds", "environment", "reference", "breakdown_order")}
    view.update({key: raw.get(key) for key in ("stopping", "sweep", "cut_short")})
    view["settings"] = settings(raw)
    view["render_drivers"] = raw["sdl"]["render_drivers"]
    view.update({"machine": machine, "ceiling": ceiling, "configs": []})
    for c in raw["configs"]:
        rounds = [stats.run_figures(r) for r in c["rounds"]]
        timed = None if c["timed"] is None else stats.run_figures(c["timed"])
        images = {key: c[key] for key in ("frame1_png", "diff_png") if key in c}
        view["configs"].append(stats.summarise_config(c, rounds, ceiling, raw["reference"], images, timed))
    view["arms"] = raw.get("arms")
    view["pairs"] = stats.arm_pairs(raw["arms"], view["configs"]) if raw.get("arms") else []
    return view


def machine_differences(a, b):
    """The machine facts two runs differ in, as "what: A vs B"."""
    differ = [f"{key} {a['machine'][key]!r} vs {b['machine'][key]!r}"
              for key in ("cpu", "cores", "sdl", "gl_renderer") if a["machine"][key] != b["machine"][key]]
    cpus = [run["machine"]["usable_cpus"] for run in (a, b)]
    if cpus[0] != cpus[1]:
        differ.append(f"usable CPUs {cpus[0]} vs {cpus[1]}")
    environments = [run["settings"] for run in (a, b)]
    if environments[0] != environments[1]:
        differ.append(f"environment {_settings(environments[0])} vs {_settings(environments[1])}")
    return differ


def settings(raw):
    """The caller's settings a run records as its own, to be told apart from
    another run's: in version 5 those the runs left out, and RT_SDL_LIBDIR; in
    6 only RT_SDL_LIBDIR, the one that reached the runs and chose for them."""
    if raw["schema"] == SCHEMA_5:
        return dict(raw["environment"])
    folder = raw["environment"]["sdl_libdir"]
    return {} if folder is None else {environment.SDL_LIBDIR: folder}


def _settings(env):
    return boot.printable(" ".join(f"{k}={v}" for k, v in env.items())) or "none set"
