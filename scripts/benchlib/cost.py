"""The instructions a frame costs, as valgrind's callgrind counts them in the
program's main thread: its output read, split by library and by function,
and the cost file (written, read back checked against cost.schema.json, its
figures per frame derived when read); the runs are counting's.

callgrind_annotate keys a function by its file and name alone, so the
shim's SDL_RenderPresent and SDL's own, both in files callgrind cannot name,
come out as one function of one library; the output is read here instead,
by (object, file, function)."""

import collections
import hashlib
import os
import re

from harness import processes
from harness.boot import Failure
from benchlib import results, schemafile

SCHEMA = "random_triangles-cost/2"
# Version 2 adds "environment", as a results file of version 6 keeps it:
# each kind of child's whole environment and the caller's names dropped.
SCHEMA_1 = "random_triangles-cost/1"
READS = (SCHEMA_1, SCHEMA)
FILES = ("cost.json", "cost.png")
DEFAULTS = {"frames": 12, "base_frames": 4, "timeout": 1200, "jobs": 4}
# llvmpipe's threads interleave differently from run to run, and what each
# waits for is counted; with none it rasterises on the program's thread.
LP_NUM_THREADS = "0"
TOP_FUNCTIONS = 20
# A change of instructions per frame beyond the spread between two runs of
# the same code (measured: docs/benchmark.md, "Instructions per frame").
SAME_WITHIN = 0.005
NOT_COUNTED = ("The X server's (or the compositor's) own work is not counted, being another process's, nor the "
               "program's threads but its main one (SDL's audio thread works by the clock, not by the frame).")

LIBRARIES = ("program", "sdl", "mesa", "jit", "x11", "libc", "shim", "other")
LABELS = {"program": "the program", "sdl": "SDL", "mesa": "Mesa (GL, DRI, LLVM)", "jit": "JIT code (no object)",
          "x11": "X and Wayland client libraries", "libc": "libc, libm, ld.so", "shim": "the shim (measuring)",
          "other": "other"}
JIT = "???"  # callgrind's object for code in no mapped file: llvmpipe's shaders
_RULES = [
    ("shim", re.compile(r"libsdl_shim\.so")),
    ("sdl", re.compile(r"libSDL[23]")),
    ("mesa", re.compile(r"libGL|libEGL|libOpenGL|libgbm|libglapi|libgallium|libLLVM|.*_dri\.so")),
    ("x11", re.compile(r"libX|libxcb|libxshmfence|libxkbcommon|libwayland-")),
    ("libc", re.compile(r"libc\.so|libm\.so|libmvec\.so|ld-linux|libpthread\.so|libdl\.so|librt\.so")),
]


def library(path, program):
    """Which of LIBRARIES an object callgrind names (its path) belongs to;
    `program` is the program's path."""
    if path == JIT:
        return "jit"
    if os.path.realpath(path) == os.path.realpath(program):
        return "program"
    name = os.path.basename(path)
    for kind, pattern in _RULES:
        if pattern.match(name):
            return kind
    return "other"


# ---- callgrind's output

class Profile:
    """One callgrind output file: its total, each object's self cost, and
    each function's self and inclusive cost, a function being (object,
    function); JIT code is one function, its addresses moving from run to
    run. Costs are the first event (Ir)."""

    def __init__(self, total, by_object, functions):
        self.total, self.by_object, self.functions = total, by_object, functions


def read_profile(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return parse_profile(f)
    except OSError as e:
        raise Failure(f"callgrind's output cannot be read: {e.strerror}") from None


def parse_profile(lines):
    """Profile of callgrind's output format (name compression, relative
    positions, the cost line after calls= being the callee's inclusive
    cost)."""
    names = {"ob": {}, "fl": {}, "fn": {}}
    kind_of = {"ob": "ob", "cob": "ob", "fl": "fl", "fi": "fl", "fe": "fl", "cfi": "fl", "cfl": "fl",
               "fn": "fn", "cfn": "fn"}
    name_line = re.compile(r"^(c?ob|fl|fi|fe|cf[il]|c?fn)=(?:\((\d+)\))?\s*(.*)$")
    self_cost, calls_cost = collections.Counter(), collections.Counter()
    by_object = collections.Counter()
    ob = fn = None
    cob = cfn = None
    in_call = False
    total = None
    positions = 1
    for number, line in enumerate(lines, 1):
        line = line.rstrip("\n")
        if not line or line[0] == "#":
            continue
        head = line[0]
        if head.isdigit() or head in "+-*":
            if fn is None:
                raise Failure(f"callgrind's output, line {number}: a cost outside any function")
            fields = line.split()
            value = int(fields[positions]) if len(fields) > positions else 0
            if in_call:
                callee = (cob or ob, cfn)
                if _merged(callee) != _merged((ob, fn)):
                    calls_cost[_merged((ob, fn)), _merged(callee)] += value
                in_call = False
                cob = cfn = None
            else:
                self_cost[_merged((ob, fn))] += value
                by_object[ob] += value
            continue
        m = name_line.match(line)
        if m:
            key, ident, name = m.groups()
            table = names[kind_of[key]]
            if ident is not None:
                if name:
                    table[ident] = name
                elif ident not in table:
                    raise Failure(f"callgrind's output, line {number}: ({ident}) used before it is named")
                name = table[ident]
            if key == "ob":
                ob = name
            elif key == "fn":
                fn = name
            elif key == "cob":
                cob = name
            elif key == "cfn":
                cfn = name
            continue
        if line.startswith("calls="):
            if cfn is None:
                raise Failure(f"callgrind's output, line {number}: a call to no function")
            in_call = True
        elif line.startswith("positions:"):
            positions = len(line.split()) - 1
        elif line.startswith("summary:") or line.startswith("totals:"):
            total = int(line.split()[1])
    if total is None:
        raise Failure("callgrind's output has no total (was the run cut short?)")
    functions = {}
    for key, own in self_cost.items():
        functions[key] = [own, own]
    for (caller, callee), value in calls_cost.items():
        functions.setdefault(caller, [0, 0])[1] += value
    return Profile(total, dict(by_object), functions)


def _merged(function):
    ob, fn = function
    return (JIT, "JIT code") if ob == JIT else (ob, fn)


def measured(base, long, program, top=TOP_FUNCTIONS):
    """What the long run did beyond the base one: its instructions, their
    split by library, and the functions of the most inclusive cost."""
    split = dict.fromkeys(LIBRARIES, 0)
    for ob in set(base.by_object) | set(long.by_object):
        split[library(ob, program)] += long.by_object.get(ob, 0) - base.by_object.get(ob, 0)
    rows = []
    # JIT code calls into Mesa and is called back from it: its inclusive
    # cost counts such cycles twice. Its self cost is in the split.
    for key in (set(base.functions) | set(long.functions)) - {_merged((JIT, None))}:
        own_b, incl_b = base.functions.get(key, (0, 0))
        own_l, incl_l = long.functions.get(key, (0, 0))
        rows.append({"function": key[1], "object": key[0], "library": library(key[0], program),
                     "inclusive": incl_l - incl_b, "self": own_l - own_b})
    rows.sort(key=lambda r: (-r["inclusive"], r["function"], r["object"]))
    return {"instructions": long.total - base.total, "split": split, "top": rows[:top]}


# ---- the cost file

def library_files(objects, program):
    """Each object the runs executed code in, as found on disk now: its path,
    size and SHA-256, so that two runs can be said to have used the same
    libraries."""
    found = []
    for path in sorted({os.path.realpath(ob) for ob in objects if ob != JIT}):
        entry = {"path": path, "library": library(path, program), "size": None, "sha256": None}
        try:
            digest = hashlib.sha256()
            with open(path, "rb") as f:
                for chunk in iter(lambda: f.read(1 << 20), b""):
                    digest.update(chunk)
            entry.update(size=os.path.getsize(path), sha256=digest.hexdigest())
        except OSError:
            pass
        found.append(entry)
    return found


def valgrind_version(env=None):
    r = processes.run(["valgrind", "--version"], env=env, timeout=30)
    return r.stdout.strip() or "unknown"


def _with_environment(schema):
    # The environment is recorded as in the results files: their schema's part, not a copy of it.
    schema["$defs"] = {"environment": results.schema_part("environment_6")}


FILE = schemafile.SchemaFile("cost file", "cost.schema.json", READS, "run scripts/bench cost again to get one",
                             extend=_with_environment)
check_reader = FILE.check_reader
write = FILE.write
is_cost_file = FILE.says_it_is


def checked(raw):
    """raw itself when it is what `bench cost` writes; results.Invalid with
    the first place where it strays otherwise."""
    FILE.check_schema(raw)
    schemafile.names_once(raw["configs"])
    for i, c in enumerate(raw["configs"]):
        base, long = c["runs"]
        if base["frames"] >= long["frames"]:
            raise results.Invalid(f"configs[{i}].runs: the base run is not the shorter")
        if c["status"] != "ok":
            continue
        # What the runner keeps as ok: the long run presented its extra frames, and measured is its excess.
        if long["presents"] - base["presents"] != long["frames"] - base["frames"]:
            raise results.Invalid(f"configs[{i}].runs: {base['presents']} and {long['presents']} presents, not "
                                  f"{long['frames'] - base['frames']} apart as their frames are")
        if c["measured"]["instructions"] != long["instructions"] - base["instructions"]:
            raise results.Invalid(f"configs[{i}].measured.instructions: {c['measured']['instructions']}, not the long "
                                  f"run's less the base run's ({long['instructions'] - base['instructions']})")
    return raw


def read(path):
    """The cost file at path, checked, with each configuration's figures per
    frame; UsageError with one line when it is not one of the versions
    read."""
    raw = FILE.read(path, checked)
    return {**raw, "configs": [derive_config(c) for c in raw["configs"]]}


def derive_config(c):
    """A configuration's figures per frame, and each library's share."""
    view = dict(c)
    if c["status"] != "ok":
        return view
    m = c["measured"]
    frames = c["runs"][1]["presents"] - c["runs"][0]["presents"]
    total = m["instructions"]
    view.update(frames_measured=frames, per_frame=total / frames,
                shares={k: (v / total if total > 0 else 0.0) for k, v in m["split"].items()},
                top=[{**r, "per_frame": r["inclusive"] / frames, "share": r["inclusive"] / total if total > 0 else 0.0}
                     for r in m["top"]])
    return view


def beside(results_path):
    """The cost file beside a results file, or None."""
    path = os.path.join(os.path.dirname(os.path.abspath(results_path)), "cost.json")
    return path if os.path.exists(path) else None


def differences(a, b):
    """What the two cost runs differ in beside the code: the machine, the
    libraries, valgrind, llvmpipe's threads, the run lengths."""
    differ = [f"{key} {a['machine'][key]!r} vs {b['machine'][key]!r}" for key in ("cpu", "kernel")
              if a["machine"][key] != b["machine"][key]]
    for label, key in (("SDL", "version"), ("RT_SDL_LIBDIR", "libdir")):
        if a["sdl"][key] != b["sdl"][key]:
            differ.append(f"{label} {a['sdl'][key]} vs {b['sdl'][key]}")
    libraries = [{f["path"]: f["sha256"] for f in run["libraries"] if f["library"] != "program"} for run in (a, b)]
    changed = sorted(p for p in set(libraries[0]) & set(libraries[1]) if libraries[0][p] != libraries[1][p])
    only = sorted(set(libraries[0]) ^ set(libraries[1]))
    if changed:
        differ.append("libraries changed: " + ", ".join(os.path.basename(p) for p in changed[:4])
                      + (" ..." if len(changed) > 4 else ""))
    if only:
        differ.append("libraries in one run only: " + ", ".join(os.path.basename(p) for p in only[:4])
                      + (" ..." if len(only) > 4 else ""))
    for label, key in (("valgrind", "valgrind"), ("LP_NUM_THREADS", "lp_num_threads")):
        if a[key] != b[key]:
            differ.append(f"{label} {a[key]} vs {b[key]}")
    lengths = [{c["name"]: [r["frames"] for r in c["runs"]] for c in run["configs"]} for run in (a, b)]
    other = sorted(n for n in set(lengths[0]) & set(lengths[1]) if lengths[0][n] != lengths[1][n])
    if other:
        differ.append("run lengths (other frames counted) of " + ", ".join(other))
    return differ
