"""The SDL hints that change how this program's frames are drawn or shown,
per SDL line, with the values each takes; and the configurations swept from
them.

SDL ignores a value it does not know and runs as without the hint, so a
figure measured with a mistyped value would be named after a path it never
took: only the values listed here are taken. Names and values are those of
each line's SDL_hints.h (sdl2-compat reads the SDL 2 names and hands them to
SDL 3 under SDL 3's).

Left out on purpose: SDL_RENDER_VSYNC (it holds each present to the
display's refresh, which measures the display, not the drawing),
SDL_RENDER_SCALE_QUALITY and SDL_RENDER_LOGICAL_SIZE_MODE (this program
scales nothing), and Mesa's own variables (not SDL's; the child's
environment rules remove them).
"""

import shlex

from .boot import UsageError

DRIVER = "SDL_RENDER_DRIVER"
LINE_METHOD = "SDL_RENDER_LINE_METHOD"
BATCHING = "SDL_RENDER_BATCHING"
SHADERS = "SDL_RENDER_OPENGL_SHADERS"
SURFACE = "SDL_FRAMEBUFFER_ACCELERATION"
FORCE_EGL = "SDL_VIDEO_X11_FORCE_EGL"
ES_LIBRARY = "SDL_OPENGL_ES_DRIVER"
BYPASS_COMPOSITOR = "SDL_VIDEO_X11_NET_WM_BYPASS_COMPOSITOR"
TRANSPARENCY = "SDL_VIDEO_EGL_ALLOW_TRANSPARENCY"

# The line methods by the names the configurations carry; "default" leaves
# the hint unset, which SDL reads as its "0".
LINE_METHODS = [("default", None), ("points", "1"), ("lines", "2"), ("geometry", "3")]
DEFAULT_LINE_METHOD = "0"
GL_RENDERERS = ("opengl", "opengles2", "opengles")


class Axis:
    """One hint: every value SDL takes (`values`, for checking), those the
    sweep tries beside the base configurations' (`swept`: value -> the label
    a configuration's name gets), where it changes anything (`applies`, on a
    configuration's settings and video driver), and whether the default
    full run sweeps it or only --all does."""

    def __init__(self, name, values, swept, applies, where, default_run=True, drivers=False):
        self.name, self.values, self.swept, self.applies = name, tuple(values), dict(swept), applies
        self.where = where
        self.default_run, self.drivers = default_run, drivers  # drivers: a render driver's name is a value too

    def takes(self, value, render_drivers):
        return value in self.values or (self.drivers and value in render_drivers)

    def choices(self, render_drivers):
        return [*self.values, *(render_drivers if self.drivers else ())]


def renderer(env, render_drivers):
    """The render driver a configuration gets: the one it names, else SDL's
    first that starts (its list's first)."""
    return env.get(DRIVER) or (render_drivers[0] if render_drivers else None)


def _surface_uses_gl(env):
    """Whether the software renderer's window surface reaches the screen
    through a GL texture (SDL's choice on X11 unless told otherwise)."""
    value = env.get(SURFACE)
    if value is None or value == "1":
        return True
    return value in GL_RENDERERS


def uses_gl(env, render_drivers):
    """Whether GL (here llvmpipe, on every core) draws a configuration's
    frames or puts them on the screen."""
    r = renderer(env, render_drivers)
    return r in GL_RENDERERS or (r == "software" and _surface_uses_gl(env))


def _uses_egl(env, video, render_drivers):
    return uses_gl(env, render_drivers) and (video == "wayland" or env.get(FORCE_EGL) == "1")


def _sdl2_axes(shaders=True):
    axes = [
        Axis(BATCHING, ("0", "1"), {"0": "unbatched"}, lambda env, video, drivers: True,
             "every renderer"),
        Axis(SHADERS, ("0", "1"), {"0": "no-shaders"},
             lambda env, video, drivers: renderer(env, drivers) == "opengl", "the opengl renderer"),
    ]
    if not shaders:
        # SDL 3's OpenGL renderer always has them; sdl2-compat reads
        # batching itself and hands it on.
        axes = [a for a in axes if a.name != SHADERS]
    axes += [
        Axis(SURFACE, ("0", "1"), {"0": "surface-native", "1": "surface-gl", "opengl": "surface-opengl",
                                   "opengles2": "surface-opengles2", "software": "surface-software"},
             lambda env, video, drivers: renderer(env, drivers) == "software",
             "the software renderer: how its window surface reaches the screen", drivers=True),
        Axis(FORCE_EGL, ("0", "1"), {"1": "egl"},
             lambda env, video, drivers: video == "x11" and uses_gl(env, drivers), "X11, where GL draws"),
        Axis(ES_LIBRARY, ("0", "1"), {"1": "es-library"},
             lambda env, video, drivers: renderer(env, drivers) in ("opengles2", "opengles"),
             "the opengles2 renderer"),
        Axis(BYPASS_COMPOSITOR, ("0", "1"), {"0": "composited"},
             lambda env, video, drivers: video == "x11", "X11, under a compositing window manager",
             default_run=False),
        Axis(TRANSPARENCY, ("0", "1"), {"1": "transparent"}, _uses_egl, "EGL windows",
             default_run=False),
    ]
    return axes


# Per SDL line: the hints besides the driver and the line method (which
# every line has, with the same values).
TABLES = {
    "2.26": _sdl2_axes(),
    "2.32": _sdl2_axes(),
    "sdl2-compat": _sdl2_axes(shaders=False),
}
LINE_METHOD_VALUES = tuple(DEFAULT_LINE_METHOD if method is None else method for _, method in LINE_METHODS)


def line_method(value):
    """The name of the line method --hint gives as SDL's value or by its
    name, or None when it is neither."""
    for (label, _), method in zip(LINE_METHODS, LINE_METHOD_VALUES):
        if value in (label, method):
            return label
    return None


def sdl_line(version):
    """The table's key for an SDL version as rt_probe prints it: sdl2-compat
    numbers its releases 2.x.50 and up. None for a line the bench has no
    table of."""
    try:
        major, minor, patch = (int(part) for part in version.split("."))
    except ValueError:
        return None
    if major == 2 and patch >= 50:
        return "sdl2-compat"
    key = f"{major}.{minor}"
    return key if key in TABLES else None


def table_for(version):
    """(line, axes) for an SDL version; an SDL of no known line gets the
    oldest table, whose hints every later SDL 2 takes."""
    line = sdl_line(version)
    return (line, TABLES[line]) if line is not None else (None, TABLES["2.26"])


def describe(version, render_drivers):
    """The table for `version` as `bench list --hints` prints it."""
    line, axes = table_for(version)
    lines = [f"SDL {version}: " + (f"the hints of SDL {line}" if line else "a line the bench has no table of: "
                                   "the hints of SDL 2.26")]
    lines.append(f"  {DRIVER}: {', '.join(render_drivers)} (each with batching on: the base configurations)")
    lines.append(f"  {LINE_METHOD}: {', '.join(LINE_METHOD_VALUES)} ({', '.join(label for label, _ in LINE_METHODS)}: "
                 "each render driver's)")
    for axis in axes:
        swept = ", ".join(f"{v} ({label})" for v, label in axis.swept.items()
                          if not axis.drivers or v in render_drivers or v in axis.values)
        when = "" if axis.default_run else "; swept by --all only"
        lines.append(f"  {axis.name}: takes {', '.join(axis.choices(render_drivers))}; sweeps {swept} on {axis.where}"
                     f"{when}")
    return "\n".join(lines)


# Every hint name some SDL line's table knows; a name outside it in a
# configuration's settings is none of the bench's.
KNOWN = {DRIVER, LINE_METHOD, *(axis.name for axes in TABLES.values() for axis in axes)}
VIDEO_DRIVERS = ("x11", "wayland")


def unknown_setting(env, version, render_drivers):
    """Why `env` is not settings SDL `version`, offering `render_drivers`,
    takes (a name outside its table, or a value it does not take), or None
    when it is."""
    known = all_axes(table_for(version)[1])
    for name, value in env.items():
        if name not in known:
            return f"{name!r} is not an SDL hint the bench knows"
        if name == DRIVER:
            takes = value in render_drivers
        elif name == LINE_METHOD:
            takes = value in LINE_METHOD_VALUES
        else:
            takes = known[name].takes(value, render_drivers)
        if not takes:
            return f"SDL {version} does not take {name}={value!r}"
    return None


def paste_line(env, video, command):
    """The shell line that runs `command` with settings `env` on `video`,
    each setting quoted for the shell."""
    if video != "x11":
        env = {"SDL_VIDEODRIVER": video, **env}
    return " ".join([*(shlex.quote(f"{name}={value}") for name, value in env.items()), command])


def all_axes(axes):
    return {DRIVER: None, LINE_METHOD: None, **{a.name: a for a in axes}}


def parse_choices(given, axes, render_drivers, version):
    """--hint NAME=VALUE[,VALUE...] as {name: [values]}; UsageError naming
    the hint or value this SDL does not take."""
    known = all_axes(axes)
    chosen = {}
    for choice in given or ():
        name, eq, text = choice.partition("=")
        values = [v for v in text.split(",") if v]
        if not eq or not values:
            raise UsageError(f"--hint {choice!r}: give NAME=VALUE[,VALUE...]")
        if name not in known:
            raise UsageError(f"--hint {name}: not a hint that changes these frames on SDL {version} "
                             f"(those are: {', '.join(known)})")
        if name == DRIVER:
            allowed = list(render_drivers)
        elif name == LINE_METHOD:
            allowed = [*LINE_METHOD_VALUES, *(label for label, _ in LINE_METHODS)]
        else:
            allowed = known[name].choices(render_drivers)
        wrong = [v for v in values if v not in allowed]
        if wrong:
            raise UsageError(f"--hint {name}={wrong[0]}: SDL {version} here does not take {wrong[0]!r} "
                             f"(it takes: {', '.join(allowed)})")
        if name == LINE_METHOD:
            values = [line_method(v) for v in values]
        chosen.setdefault(name, [])
        chosen[name] += [v for v in values if v not in chosen[name]]
    return chosen


def base_configurations(render_drivers, chosen):
    """plain, and each render driver with each line method, batching on."""
    configs = [] if DRIVER in chosen or LINE_METHOD in chosen else [{"name": "plain", "env": {}}]
    for driver in chosen.get(DRIVER, render_drivers):
        for label, method in LINE_METHODS:
            if LINE_METHOD in chosen and label not in chosen[LINE_METHOD]:
                continue
            env = {DRIVER: driver, BATCHING: "1"}
            if method is not None:
                env[LINE_METHOD] = method
            configs.append({"name": f"{driver}-{label}", "env": env})
    return configs


def _values(axis, chosen, render_drivers):
    wanted = chosen.get(axis.name)
    swept = {v: label for v, label in axis.swept.items() if not axis.drivers or v in render_drivers
             or v in axis.values}
    if wanted is None:
        return swept
    return {v: axis.swept.get(v, f"{_short(axis.name)}-{v}") for v in wanted}


def _short(name):
    return name.removeprefix("SDL_").lower().replace("_", "-")


def variants(base, video, axes, render_drivers, chosen, everything):
    """The configurations swept from one base configuration on one video
    driver: with --all (`everything`) every combination of the hints that
    apply; otherwise, on plain and the software renderer's, each hint's
    values one at a time; a hint given with --hint is swept on every base
    configuration. The base itself comes first."""
    found = [dict(base, env=dict(base["env"]))]
    if everything:
        for axis in axes:
            grown = []
            for config in found:
                grown.append(config)
                if not axis.applies(config["env"], video, render_drivers):
                    continue
                for value, label in _values(axis, chosen, render_drivers).items():
                    if config["env"].get(axis.name) == value:
                        continue
                    grown.append({"name": f"{config['name']}+{label}", "env": {**config["env"], axis.name: value}})
            found = grown
        return found
    swept_here = not base["env"] or renderer(base["env"], render_drivers) == "software"
    for axis in axes:
        if not axis.applies(base["env"], video, render_drivers):
            continue
        if axis.name not in chosen and not (swept_here and axis.default_run):
            continue
        for value, label in _values(axis, chosen, render_drivers).items():
            if base["env"].get(axis.name) != value:
                found.append({"name": f"{base['name']}+{label}", "env": {**base["env"], axis.name: value}})
    return found
