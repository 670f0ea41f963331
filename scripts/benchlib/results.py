"""The results file: what a run observed and its metadata, written once,
read back checked against results.schema.json (this version and the one
before), and the figures every page shows derived from it when it is read."""

import json
import math
import os

from harness import boot, environment
from harness.boot import Failure
from benchlib import SETUP_HINT, UsageError, outputs, stats

SCHEMA = "random_triangles-bench/6"
# Version 5 kept, in "environment", the caller's settings the runs left out
# (with their values) and RT_SDL_LIBDIR; 6 keeps each child's whole
# environment and the names of the caller's that none of them got.
SCHEMA_5 = "random_triangles-bench/5"
READS = (SCHEMA_5, SCHEMA)
SCHEMA_FILE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "results.schema.json")


class Invalid(Exception):
    pass


def _jsonschema():
    try:
        with boot.signals_held():  # a Ctrl+C mid-import would read as a missing package
            import jsonschema
    except ImportError:
        raise Failure(f"python3-jsonschema is missing; {SETUP_HINT}") from None
    return jsonschema


def check_reader():
    """Failure unless results files can be checked: before a run, not
    after it."""
    _validator()


_cache = {}


def _validator():
    if "validator" not in _cache:
        jsonschema = _jsonschema()
        with open(SCHEMA_FILE, encoding="utf-8") as f:
            schema = json.load(f)
        _cache["validator"] = jsonschema.Draft202012Validator(schema)
        _cache["best_match"] = jsonschema.exceptions.best_match
    return _cache["validator"]


def schema_part(name):
    """The results schema's definition `name` (of its $defs), for the cost
    file's schema, which records some things alike."""
    with open(SCHEMA_FILE, encoding="utf-8") as f:
        return json.load(f)["$defs"][name]


def _where(path):
    """A place in a file as a message names it; a name of the file's own
    (an environment's, say) fit for the terminal."""
    where = ""
    for key in path:
        where += f"[{key}]" if isinstance(key, int) else (f".{key}" if where else key)
    return boot.printable(where, None) or "the file"


_KINDS = {"object": "an object", "array": "an array", "string": "a string", "boolean": "a truth value",
          "null": "null", "integer": "a whole number", "number": "a number"}


def _kind(value):
    names = {bool: "a truth value", dict: "an object", list: "an array", str: "a string", type(None): "null"}
    for kind, name in names.items():
        if isinstance(value, kind):
            return name
    return "a number"


def _message(error):
    """The schema's complaint in words of our own: jsonschema's own change
    from one release to the next."""
    rule, value, bound = error.validator, error.instance, error.validator_value
    if rule == "type":
        wanted = [bound] if isinstance(bound, str) else bound
        return f"expected {' or '.join(_KINDS[w] for w in wanted)}, got {_kind(value)}"
    if rule == "required":
        return f"lacks the field '{next(name for name in bound if name not in value)}'"
    if rule in ("minimum", "exclusiveMinimum", "maximum"):
        words = {"minimum": "at least", "exclusiveMinimum": "above", "maximum": "at most"}[rule]
        return f"{figure(value)} is out of range (it must be {words} {bound:g})"
    if rule in ("enum", "const"):
        choices = bound if rule == "enum" else [bound]
        return f"{value!r} is none of {', '.join(str(c) for c in choices)}"
    if rule == "minItems":
        return f"has {len(value)} entries, fewer than {bound}"
    if rule == "maxItems":
        return f"has {len(value)} entries, more than {bound}"
    if rule == "minLength":
        return "is empty"
    if rule == "pattern":
        return f"{value!r} is not a figure as the program prints it"
    return error.message


def figure(value):
    """A number of a file as a message shows it: one of thousands of digits
    too."""
    text = f"{value:g}" if isinstance(value, float) else str(value)
    return text if len(text) <= 24 else f"{text[:12]}... ({len(text)} digits)"


# What a 64-bit counter or clock holds: no figure of a run lies beyond.
WHOLE_RANGE = (-2**63, 2**63 - 1)


def whole_numbers_in_range(value, path=()):
    """Invalid naming the first whole number of `value` (a file read) that no
    64-bit counter holds: numpy, float() and the charts fail on them."""
    stack = [(value, path)]
    while stack:
        node, where = stack.pop()
        if isinstance(node, dict):
            stack.extend((v, (*where, k)) for k, v in reversed(node.items()))
        elif isinstance(node, list):
            stack.extend((v, (*where, i)) for i, v in reversed(list(enumerate(node))))
        elif isinstance(node, int) and not isinstance(node, bool) and not WHOLE_RANGE[0] <= node <= WHOLE_RANGE[1]:
            raise Invalid(f"{_where(where)}: {figure(node)} is out of range (no 64-bit counter holds it)")


def checked(raw):
    """raw itself when it is what a run writes; Invalid with the first place
    where it strays otherwise."""
    validator = _validator()
    whole_numbers_in_range(raw)
    error = _cache["best_match"](validator.iter_errors(raw))
    if error is not None:
        raise Invalid(f"{_where(error.absolute_path)}: {_message(error)}")
    seen = set()
    for i, c in enumerate(raw["configs"]):
        if c["name"] in seen:
            raise Invalid(f"configs[{i}].name: {c['name']!r} comes twice")
        seen.add(c["name"])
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


def _check_frame1(run, where):
    frame1 = run.get("frame1")
    if frame1 is not None and frame1["equal"] > frame1["pixels"]:
        raise Invalid(f"{where}.frame1: {frame1['equal']} pixels equal of {frame1['pixels']}")


def _flat(value):
    return not isinstance(value, (dict, list)) or (isinstance(value, list) and all(map(_flat, value)))


def _text(value, depth=0):
    """JSON with a line per field, but each list of figures (thousands of
    presents) on one line."""
    if isinstance(value, list) and all(isinstance(v, list) and _flat(v) for v in value) and value:
        return json.dumps(value, separators=(",", ":"), allow_nan=False)
    if _flat(value) or value == {}:
        return json.dumps(value, separators=(", ", ": "), allow_nan=False)
    pad, inner = " " * depth, " " * (depth + 1)
    if isinstance(value, dict):
        fields = [f"{inner}{json.dumps(k)}: {_text(v, depth + 1)}" for k, v in value.items()]
        return "{\n" + ",\n".join(fields) + f"\n{pad}}}"
    return "[\n" + ",\n".join(inner + _text(v, depth + 1) for v in value) + f"\n{pad}]"


def write(path, raw):
    outputs.write_atomic(path, _text(raw) + "\n")


def _finite(text):
    value = float(text)
    if not math.isfinite(value):
        raise ValueError(f"{text} is not a finite number")
    return value


def _no_constant(text):
    raise ValueError(f"{text} is not a finite number")


def read_raw(path):
    """A results file as written, checked; UsageError with one line when it
    is not one of this version."""
    try:
        with open(path, encoding="utf-8") as f:
            raw = json.load(f, parse_float=_finite, parse_constant=_no_constant)
    except FileNotFoundError:
        raise UsageError(f"{path}: no such results file") from None
    except RecursionError:
        raise UsageError(f"{path}: not a readable results file (nested too deeply)") from None
    except (OSError, UnicodeDecodeError, ValueError) as e:
        raise UsageError(f"{path}: not a readable results file ({e})") from None
    if not isinstance(raw, dict) or "schema" not in raw:
        raise UsageError(f"{path}: not a results file of this benchmark (no schema {SCHEMA})")
    if raw["schema"] not in READS:
        found = raw["schema"] if isinstance(raw["schema"], str) else type(raw["schema"]).__name__
        raise UsageError(f"{path}: a results file of another version ({found}; this bench reads "
                         f"{' and '.join(READS)}; run the benchmark again to get one)")
    try:
        return checked(raw)
    except Invalid as e:
        raise UsageError(f"{path}: not a valid results file: {e}") from None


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
