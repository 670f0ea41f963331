"""Child environments: what a child keeps of the caller's environment
(scripts/child-env.rules, two profiles) and the whole environment of a
compositor's side (scripts/compositor.env), both read by one parser; the X
authority of a child's display; the SDL folder RT_SDL_LIBDIR names, checked
before any work; the sanitizers' settings of a sanitized build's
children."""

import os
import pwd
import re
import stat

from . import boot
from .boot import ROOT, fail, usage_error
from .files import preload_path, workdir

# The one list of what a child keeps of the caller's.
CHILD_ENV_RULES = os.path.join(ROOT, "scripts", "child-env.rules")


PROFILES = ("private", "demo")


_rules = {}


NAME = r"[A-Za-z_][A-Za-z0-9_]*"


def read_rules(path, sections=None):
    """The rules of one of the rules files (child-env.rules, compositor.env),
    in order: (section, name, value) each, value None for a name passed on,
    the text for one set as written (NAME=value, no blanks). "#" starts a
    comment. With `sections` ({name: whether it takes NAME=value}) every rule
    stands under a "[name]" heading of those, and a name passed on may be a
    prefix ending in "*"; without, there are no headings. A line that is
    none of these fails, naming its line."""
    try:
        with open(path, encoding="utf-8") as f:
            lines = f.read().splitlines()
    except OSError as error:
        fail(f"cannot read {path}: {error.strerror}")
    rules, section = [], None
    for number, line in enumerate(lines, 1):
        text = line.split("#", 1)[0].strip()
        if not text:
            continue
        heading = re.fullmatch(r"\[(\w+)\]", text)
        if heading and sections and heading.group(1) in sections:
            section = heading.group(1)
            continue
        name, eq, value = text.partition("=")
        pattern = name[:-1] if sections and name.endswith("*") and not eq else name
        if heading or (sections and section is None) or not re.fullmatch(NAME, pattern) or \
                (eq and ((sections and not sections[section]) or not re.fullmatch(r"\S*", value))):
            fail(f"{path}, line {number}: not a rule: {line.strip()!r}")
        rules.append((section, name, value if eq else None))
    return rules


def child_env_rules(path=CHILD_ENV_RULES):
    """The rules as the file gives them, read once: {"private": {"kept":
    [pattern], "set": {name: value}}, "demo": {"removed": [pattern]}}, a
    pattern being a name or a prefix ending in "*"."""
    if path in _rules:
        return _rules[path]
    rules = {"private": {"kept": [], "set": {}}, "demo": {"removed": []}}
    for section, name, value in read_rules(path, {"private": True, "demo": False}):
        if value is not None:
            rules["private"]["set"][name] = value
        else:
            rules[section]["kept" if section == "private" else "removed"].append(name)
    _rules[path] = rules
    return rules


def _matches(name, patterns):
    return any(name == pattern or (pattern.endswith("*") and name.startswith(pattern[:-1])) for pattern in patterns)


def _kept(name, profile):
    rules = child_env_rules()
    if profile == "private":
        return _matches(name, rules["private"]["kept"])
    return not _matches(name, rules["demo"]["removed"])


def removed_from_child(profile="private", environ=None):
    """The names of the caller's environment (`environ`, os.environ by
    default) that a child in `profile` does not get, sorted: only names, as
    their values are the caller's and may be anything."""
    environ = os.environ if environ is None else environ
    return sorted(name for name in environ if not _kept(name, profile))


def child_env(profile="private", *, loads_sdl=False, **settings):
    """The caller's environment as child-env.rules leaves it for `profile`
    ("private": tests and measurements on a private server, only the names
    the rules list; "demo": the demo on the user's own display, with the
    user's SDL hints, X authority and GL settings), plus exactly `settings`
    (None leaves a name out). XAUTHORITY is, unless `settings` name one, a
    private Xvfb's cookie on its display, and the caller's on the caller's
    DISPLAY. For a child that loads SDL (the program, the probe)
    RT_SDL_LIBDIR becomes LD_LIBRARY_PATH; the others (the X tools, Wine)
    keep the system's libraries. LD_PRELOAD names one library, which goes
    through preload_path()."""
    if profile not in PROFILES:
        raise ValueError(f"no such profile: {profile!r}")
    env = {name: value for name, value in os.environ.items() if _kept(name, profile)}
    if profile == "private":
        env.update(child_env_rules()["private"]["set"])
        env.update(run_folder_settings())
    folder = sdl_libdir() if loads_sdl else None
    if folder is not None:
        env["LD_LIBRARY_PATH"] = folder
    # The one place a child gets the X authority of the display it is on: a
    # private server's cookie, or on the caller's own display the caller's,
    # by the file Xlib would read.
    display = settings.get("DISPLAY", env.get("DISPLAY"))
    authority = x_authority(display)
    if authority is None and display and display == os.environ.get("DISPLAY"):
        authority = os.environ.get("XAUTHORITY") or os.path.expanduser("~/.Xauthority")
        if not os.path.isfile(authority):
            authority = None
    if authority is not None:
        env["XAUTHORITY"] = authority
    for name, value in settings.items():
        if value is None:
            env.pop(name, None)
        else:
            env[name] = str(value)
    if settings.get("LD_PRELOAD"):
        env["LD_PRELOAD"] = preload_path(settings["LD_PRELOAD"])
    if os.environ.get(SANITIZED):
        _add_sanitizer_options(env)
    return env


def run_folder_settings():
    """What keeps a child's libraries from leaving anything in the user's
    home or /tmp. Mesa keeps no shader cache: one in this run's folder would
    be cold in every run, and Mesa 25 calls rand() as it starts a cold one,
    the generator whose sequence the program draws its frames from.
    SDL_Init(everything) starts audio, and PulseAudio's client makes a
    runtime folder (and a link to it in ~/.config/pulse): in this run's
    folder, removed with it."""
    return {"MESA_SHADER_CACHE_DISABLE": "true", "PULSE_RUNTIME_PATH": os.path.join(workdir(), "pulse")}


# Set by the sanitized build's tests: the programs they run were built with
# AddressSanitizer and UBSan.
SANITIZED = "RT_SANITIZED"


LSAN_SUPPRESSIONS = os.path.join(ROOT, "tests", "lsan.supp")


def _sanitizer_value(value):
    """A sanitizer's options are split at blanks, commas and colons unless quoted."""
    if not any(c in value for c in " ,:\t\n\r"):
        return value
    quote = "'" if '"' in value else '"'
    return f"{quote}{value}{quote}"


def sanitizer_settings(suppressions=None, preloaded=False):
    """What a sanitized build's child adds to its sanitizers' options:
    LeakSanitizer gets the suite's suppressions (`suppressions`, a copy of
    them, or LSAN_SUPPRESSIONS; libdbus keeps memory for the life of the
    process); under a preload, the sanitizers' runtime is told to accept a
    library loaded ahead of it."""
    found = {"LSAN_OPTIONS": f"suppressions={_sanitizer_value(suppressions or LSAN_SUPPRESSIONS)}"
                             ":print_suppressions=0"}
    if preloaded:
        found["ASAN_OPTIONS"] = "verify_asan_link_order=0"
    return found


def _add_sanitizer_options(env):
    for name, option in sanitizer_settings(preloaded=bool(env.get("LD_PRELOAD"))).items():
        env[name] = f"{env[name]}:{option}" if env.get(name) else option


SDL_LIBDIR = "RT_SDL_LIBDIR"
SDL2_LIBRARY = "libSDL2-2.0.so.0"
SDL3_LIBRARY = "libSDL3.so.0"


def _owner_name(uid):
    try:
        return pwd.getpwuid(uid).pw_name
    except KeyError:
        return f"uid {uid}"


def untrusted(path):
    """Why `path`, its links resolved, could have been written by another
    user than the caller: it or a folder above it belongs to someone else
    than the caller or root, or others can write it. A folder above may be
    writable by all when it is sticky (/tmp): no one else can rename or
    remove what is the caller's in it. None when no one else could have."""
    path = os.path.realpath(path)
    below = False
    while True:
        try:
            info = os.stat(path)
        except OSError as error:
            return f"{path}: {error.strerror}"
        if info.st_uid not in (os.geteuid(), 0):
            return f"{path} belongs to {_owner_name(info.st_uid)}"
        if info.st_mode & 0o022 and not (below and info.st_mode & stat.S_ISVTX):
            return f"{path} can be written by others"
        if path == "/":
            return None
        path = os.path.dirname(path)
        below = True


def elf_kind(path):
    """(class, byte order, machine) of an ELF file, None for anything else."""
    try:
        with open(path, "rb") as f:
            head = f.read(20)
    except OSError:
        return None
    if len(head) < 20 or head[:4] != b"\x7fELF" or head[5] not in (1, 2):
        return None
    return head[4], head[5], int.from_bytes(head[18:20], "little" if head[5] == 1 else "big")


def sdl_libdir():
    """The folder RT_SDL_LIBDIR names, whose libSDL2 the children that load
    SDL get instead of the system's (child_env(loads_sdl=True)), or None
    when it is unset. Everything that would let a child load something else
    is a usage error, one line, before any work: a run must never pass on
    the system's SDL in place of the one asked for, nor load a library
    someone else could have written. A relative path is refused: it would
    mean another folder to each test, which runs where CTest puts it."""
    folder = os.environ.get(SDL_LIBDIR)
    if not folder:
        return None
    named = f"{SDL_LIBDIR}={folder}"
    if ":" in folder or ";" in folder:
        usage_error(f"{named}: the dynamic linker would take a name with ':' or ';' for more than one folder")
    if not os.path.isabs(folder):
        usage_error(f"{named}: give the folder's absolute path (the children run in other folders)")
    # The folder is checked and handed on with its links resolved, so that
    # none can be turned elsewhere after the check.
    real = os.path.realpath(folder)
    if not os.path.isdir(real):
        usage_error(f"{named}: no such folder")
    if not os.path.exists(os.path.join(real, SDL2_LIBRARY)):
        usage_error(f"{named} holds no {SDL2_LIBRARY}")
    why = untrusted(real) or _foreign_inside(real)
    if why:
        usage_error(f"{named}: will not load from there: {why}")
    ours = elf_kind("/proc/self/exe")
    for name in (SDL2_LIBRARY, SDL3_LIBRARY):
        library = os.path.join(real, name)
        if os.path.lexists(library) and elf_kind(library) != ours:
            usage_error(f"{named}: its {name} is not a library this machine's programs can load")
    return real


def _foreign_inside(folder):
    """Why something the dynamic linker could take from `folder` (every
    library there, in place of the system's, and its subfolders, which it
    searches first) could have been written by another user, or None."""
    top = folder
    for where, folders, files in os.walk(top):
        for name in (*folders, *files):
            path = os.path.join(where, name)
            real = os.path.realpath(path)
            try:
                info = os.stat(real)
            except OSError:
                continue  # a dangling link loads nothing
            if os.path.dirname(real) != where and not real.startswith(top + os.sep):
                why = untrusted(real)
            elif info.st_uid not in (os.geteuid(), 0):
                why = f"{real} belongs to {_owner_name(info.st_uid)}"
            else:
                why = f"{real} can be written by others" if info.st_mode & 0o022 else None
            if why:
                return why
    return None


# An X server that lets in every client shows its windows, takes input and
# closes windows for any user of the machine: each private server asks for a
# cookie of its own, and the children on its display get it.
_authorities = {}  # display: the Xauthority file of a private server of ours


def x_authority(display):
    """The Xauthority file of the private server on `display`, or None when
    the display is not one of ours."""
    return _authorities.get(display)


def set_x_authority(display, path):
    """Hands the children on `display` the Xauthority file `path` (None:
    that display is no longer one of ours)."""
    if path is None:
        _authorities.pop(display, None)
    else:
        _authorities[display] = path


# The compositor's side's whole environment, the one list of it.
COMPOSITOR_ENV = os.path.join(ROOT, "scripts", "compositor.env")


def compositor_env(path=COMPOSITOR_ENV):
    """(the names passed on from the caller's environment, {name: value}
    set), as the file lists them."""
    rules = read_rules(path)
    return [name for _, name, value in rules if value is None], \
        {name: value for _, name, value in rules if value is not None}


boot.before_work(sdl_libdir)
