#!/usr/bin/python3 -S
"""Sets up, builds and runs the random_triangles demo (scripts/demo runs this
once python3 is there)."""

# From this script's folder, first, whatever the caller's PYTHONSAFEPATH or
# -P say; before anything else, so that its signal handlers are in place at
# once.
import os
import sys

if sys.path[:1] != [os.path.dirname(os.path.realpath(__file__))]:
    sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))

from harness import boot, environment, files, hints, processes, runs, x11

import argparse
import json
import math
import re
import shutil
import signal
import time

LAST_FRAME = os.path.join(boot.ROOT, "out", "demo", "last-frame.png")
# How long after its launch the program may take to show a window on X before
# the script takes it that SDL's video driver makes none (dummy, offscreen or
# Wayland), so that nothing can close it.
WINDOW_GRACE = 5.0

# The fastest settings of the committed benchmark run that draw the
# reference's frame 1, per video driver (scripts/bench report --update-docs
# writes it).
ADVICE = os.path.join(boot.ROOT, "docs", "benchmark", "advice.json")
ADVICE_SCHEMA = "random_triangles-advice/1"
ADVICE_LIMIT = 1 << 20
# What advice may set: the hints the bench sweeps (harness/hints.py), each
# value a word; which of them the SDL in use takes is checked when one is chosen.
ADVICE_VALUE = re.compile(r"[A-Za-z0-9_.-]{1,32}")
# The caller's SDL hints and GL settings, which the demo passes on
# (child-env.rules): any of them is a choice the demo leaves alone.
USER_SETTINGS = re.compile(r"(SDL_|LIBGL_|MESA_|GALLIUM_|LP_|__GLX_|__EGL_).*|EGL_PLATFORM")
# What glxinfo names a renderer that draws on the CPU.
SOFTWARE_GL = re.compile(r"llvmpipe|softpipe|swrast|software rasterizer", re.I)
# The render drivers of the SDL the program loads, asked in a child so that
# the SDL is the one its environment gives.
SDL_QUERY = r"""
import ctypes, json
sdl = ctypes.CDLL("libSDL2-2.0.so.0")
class Info(ctypes.Structure):
    _fields_ = [("name", ctypes.c_char_p), ("flags", ctypes.c_uint32), ("num_texture_formats", ctypes.c_uint32),
                ("texture_formats", ctypes.c_uint32 * 16), ("max_texture_width", ctypes.c_int),
                ("max_texture_height", ctypes.c_int)]
version = (ctypes.c_uint8 * 3)()
sdl.SDL_GetVersion(version)
drivers = []
for i in range(sdl.SDL_GetNumRenderDrivers()):
    info = Info()
    if sdl.SDL_GetRenderDriverInfo(i, ctypes.byref(info)) == 0 and info.name:
        drivers.append(info.name.decode("ascii", "replace"))
print(json.dumps({"version": "%d.%d.%d" % tuple(version), "render_drivers": drivers}))
"""

DESCRIPTION = """\
Installs any missing Debian packages (scripts/setup --demo), builds the demo
in Release mode and runs it.

The window opens on $DISPLAY when an X server answers there. Otherwise the
demo runs inside a private Xvfb, which is said on standard error, and when it
ends there the window's last picture is saved as a PNG (default
out/demo/last-frame.png in the repository) so that you can see what was
drawn. The rate lines ("FPS ...": the first after 999 frames, then one per 1000
frames) go to standard output.

Ctrl+C (or SIGTERM, or SIGHUP when the terminal goes) sends the window a
close request, as a window manager's close button does, and waits for the
demo to finish on its own, so no rate line is lost. A second Ctrl+C kills it.
When SDL's video driver makes no X window (SDL_VIDEODRIVER=dummy, say) there
is nothing to close: the script says so and kills the demo.

Where SDL's default renderer draws on the CPU (OpenGL by Mesa's llvmpipe or
another software GL, as glxinfo tells on the display used), the demo takes
the fastest settings of the committed benchmark run that draw the same
pixels (docs/benchmark/advice.json), for a renderer this SDL offers, and says
so; --sdl-defaults runs SDL's defaults instead. An SDL hint or GL setting of
your own (SDL_*, LIBGL_*, MESA_*, GALLIUM_*, LP_*, __GLX_*, __EGL_*,
EGL_PLATFORM) turns that off; they all pass through, e.g.
  SDL_RENDER_DRIVER=software scripts/demo

With --web it runs in a web browser: the program built for it with
Emscripten (SDL too, the first time: scripts/sdl-build --web, minutes), its
page served on 127.0.0.1 under a random path that is printed. With a display
the page opens in your browser, whose Close control ends the program, and
Ctrl+C stops the server. With none it runs in headless Chromium, the rate
lines printed here as they come, and Ctrl+C sends the close request; where
WebGL draws on the CPU it takes SDL's software renderer (--sdl-defaults runs
SDL's defaults). See docs/web.md.

Exit status: the demo's (0 when its window was closed); 128 + the signal's
number after one (130 after Ctrl+C, 143 after SIGTERM, 129 after SIGHUP); 1
when the set-up or the build fails, when there is no window to close, or when
the script cannot write its messages; 2 for bad usage."""


def seconds(text):
    try:
        value = float(text)
    except ValueError:
        value = -1.0
    if not 0 < value < 1e6:
        raise argparse.ArgumentTypeError(f"not a number of seconds: {text!r}")
    return value


def parse_args():
    parser = boot.ArgumentParser(prog="scripts/demo", description=DESCRIPTION,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--seconds", type=seconds, metavar="N",
                        help="send that close request by itself after N seconds")
    parser.add_argument("--build-dir", metavar="DIR",
                        help="build folder (default build-demo/ in the repository)")
    parser.add_argument("--no-build", action="store_true",
                        help="run what DIR already holds: no set-up, no build")
    parser.add_argument("--last-frame", metavar="FILE", default=LAST_FRAME,
                        help="where a private Xvfb's last picture goes (default out/demo/last-frame.png)")
    parser.add_argument("--sdl-defaults", action="store_true",
                        help="run SDL's defaults even where they draw on the CPU")
    parser.add_argument("--web", action="store_true",
                        help="run it in a web browser instead (see below; default build folder build-web/)")
    parser.add_argument("--advice", metavar="FILE", default=ADVICE,
                        help="the benchmark's advice to take where SDL's defaults draw on the CPU "
                             "(default docs/benchmark/advice.json)")
    args = parser.parse_args()
    if args.build_dir is None:
        args.build_dir = os.path.join(boot.ROOT, "build-web" if args.web else "build-demo")
    if not args.build_dir or not args.last_frame or not args.advice:
        boot.usage_error("--build-dir, --last-frame and --advice need a name")
    return args


def build(build_dir):
    # The user's own set-up (sudo, apt's proxy): their whole environment.
    if processes.call([os.path.join(boot.ROOT, "scripts", "setup"), "--demo"], env=os.environ,
                      stdout=sys.stderr) != 0:
        boot.fail("could not install the packages the demo needs")
    # The program and xclose, which closes its window; nothing else.
    processes.build(build_dir, ["TOOLS"])


def save_last_frame(proc, display, path):
    """Saves what the window shows now as a PNG and says what came of it."""
    for window in reversed(x11.windows(proc.pid, display)):
        picture = x11.grab(window, display)
        if proc.poll() is not None:
            break
        if picture is not None and picture.any():
            try:
                if path == LAST_FRAME:  # the checkout's out/ is made when first used
                    os.makedirs(os.path.dirname(path), exist_ok=True)
                files.save_png(picture, path)
            except OSError as error:
                # The picture is a by-product: the close and the demo's status stand.
                reason = files.output_file_problem(path) or error.strerror or str(error)
                boot.say(f"could not save the window's last picture as {path}: {reason}")
            else:
                boot.say(f"the window's last picture: {path}")
            return
    boot.say("the window showed nothing yet: no picture saved")


def has_window(proc, display, launched):
    """Whether the program has an X window to close. One that has none yet is
    given until WINDOW_GRACE seconds (as the load allows: processes.allowed)
    after its launch, and a second at least, as SDL replaces its first
    window while it makes the renderer."""
    until = max(launched + processes.allowed(WINDOW_GRACE), time.monotonic() + 1.0)
    while proc.poll() is None:
        if x11.windows(proc.pid, display):
            return True
        if time.monotonic() >= until:
            return False
        time.sleep(0.2)
    return True  # ended by itself: its status says how


class AdviceError(Exception):
    """Advice the demo cannot take: one line saying why."""


def read_advice(path):
    """The advice file's settings on X11, each checked, as [(fps, name, env)]
    fastest first; AdviceError when it is not an advice file to take."""
    try:
        advice = files.read_json(path, limit=ADVICE_LIMIT, file_only=True)
    except OSError as error:
        raise AdviceError(f"{path} cannot be read ({error.strerror})") from None
    except files.NotJSON as error:
        if error.kind == "file":
            raise AdviceError(f"{path} is not a file") from None
        if error.kind == "size":
            raise AdviceError(f"{path} is larger than an advice file ({ADVICE_LIMIT} bytes)") from None
        raise AdviceError(f"{path} is not readable advice ({error})") from None
    if not isinstance(advice, dict) or advice.get("schema") != ADVICE_SCHEMA:
        raise AdviceError(f"{path} is not advice of this version (schema {ADVICE_SCHEMA})")
    found = advice.get("fastest_drawing")
    if not isinstance(found, dict) or not isinstance(found.get("x11", []), list):
        raise AdviceError(f"{path}: fastest_drawing is not a list per video driver")
    taken = []
    for number, entry in enumerate(found.get("x11", [])):
        where = f"{path}: fastest_drawing.x11[{number}]"
        if not isinstance(entry, dict) or set(entry) != {"name", "env", "fps"}:
            raise AdviceError(f"{where} is not a name, settings and FPS")
        name, env, fps = entry["name"], entry["env"], entry["fps"]
        if not isinstance(name, str) or not 0 < len(name) <= 200 or not name.isprintable():
            raise AdviceError(f"{where}: its name is not a configuration's")
        if isinstance(fps, bool) or not isinstance(fps, (int, float)) or not 0 < fps < 1e9 or not math.isfinite(fps):
            raise AdviceError(f"{where}: its FPS is not a rate")
        if not isinstance(env, dict) or len(env) > 20:
            raise AdviceError(f"{where}: its settings are not a few names and values")
        for key, value in env.items():
            if key not in hints.KNOWN:
                raise AdviceError(f"{where}: {boot.printable(repr(key[:40]))} is not an SDL hint the bench knows")
            if not isinstance(value, str) or not ADVICE_VALUE.fullmatch(value):
                raise AdviceError(f"{where}: {key} has a value no SDL takes")
        taken.append((fps, name, env))
    return sorted(taken, key=lambda t: -t[0])


def sdl_offers(display):
    """(version, render drivers) of the SDL the program loads."""
    try:
        r = processes.run([sys.executable, "-S", "-c", SDL_QUERY],
                          env=environment.child_env("demo", DISPLAY=display, loads_sdl=True))
        found = json.loads(r.stdout) if r.returncode == 0 else None
    except (boot.Failure, ValueError, RecursionError):
        found = None
    if not isinstance(found, dict) or not isinstance(found.get("version"), str) or \
            not isinstance(found.get("render_drivers"), list):
        raise AdviceError("the SDL the demo loads does not say which renderers it offers")
    return found["version"], [d for d in found["render_drivers"] if isinstance(d, str)]


def software_gl(display):
    """glxinfo's name of the OpenGL renderer on display when it draws on the
    CPU, None when it does not; AdviceError when that cannot be told."""
    if shutil.which("glxinfo") is None:
        raise AdviceError("glxinfo is not installed (scripts/setup --demo installs mesa-utils)")
    try:
        r = processes.run(["glxinfo", "-B"], env=environment.child_env("demo", DISPLAY=display), timeout=15)
    except boot.Failure as failure:
        raise AdviceError(str(failure)) from None
    named = re.search(r"^OpenGL renderer string: (.*)$", r.stdout, re.M)
    if r.returncode != 0 or named is None:
        raise AdviceError("glxinfo names no OpenGL renderer")
    cpu = re.search(r"^\s*Accelerated: no\s*$", r.stdout, re.M) or SOFTWARE_GL.search(named.group(1))
    return boot.printable(named.group(1).strip()) if cpu else None


def chosen_settings(args, display):
    """The settings the program gets beyond the caller's, and the line that
    says so (or None)."""
    # Where a library keeps its cache (the harness's run-folder settings)
    # changes nothing of what is drawn.
    caches = environment.run_folder_settings()
    if args.sdl_defaults or any(USER_SETTINGS.fullmatch(name) and name not in caches for name in os.environ):
        return {}, None
    try:
        renderer = software_gl(display)
    except AdviceError as error:
        return {}, f"running SDL's defaults: cannot tell whether they draw on the CPU here ({error})"
    if renderer is None:
        return {}, None
    on_cpu = f"SDL's default renderer draws on the CPU here ({renderer})"
    try:
        advice = read_advice(args.advice)
        version, drivers = sdl_offers(display)
    except AdviceError as error:
        return {}, boot.printable(f"{on_cpu}; running SDL's defaults, as {error}", None)
    for fps, name, env in advice:
        if hints.unknown_setting(env, version, drivers) is None:
            return env, boot.printable(
                f"{on_cpu}, so the demo takes the fastest settings of the committed benchmark that draw the same "
                f"pixels, as `{hints.paste_line(env, 'x11', 'scripts/demo')}` would ({name}, {fps:.0f} FPS where "
                "they were measured); --sdl-defaults runs SDL's defaults instead", None)
    return {}, boot.printable(f"{on_cpu}; running SDL's defaults, as no settings of {args.advice} suit SDL "
                              f"{version} here (its renderers: {', '.join(drivers) or 'none'})", None)


def main():
    args = parse_args()
    if args.web:
        from harness import browser  # the web's own: the native demo does without it

        if not args.no_build:
            page = browser.build_web(args.build_dir, setup=True)
        else:
            page = os.path.join(args.build_dir, "page")
        return browser.demo(page, sdl_defaults=args.sdl_defaults, seconds=args.seconds)
    if not args.no_build:
        build(args.build_dir)
    program = os.path.join(args.build_dir, "src", "random_triangles")
    xclose = os.path.join(args.build_dir, "tools", "xclose")
    for path in (program, xclose):
        if not os.access(path, os.X_OK):
            boot.fail(f"{path} is missing" + (" (build first, or leave out --no-build)" if args.no_build else ""))
    boot.need("xdotool", hint="scripts/setup --demo")

    display = os.environ.get("DISPLAY", "")
    private = not x11.display_answers(display)
    if not private:
        boot.say(f"showing the window on {display}")
    else:
        if display:
            boot.say(f"no X server answers on DISPLAY={display}")
        boot.need("Xvfb", "import", hint="scripts/setup --demo")
        display = x11.Xvfb().display
        boot.say(f"no display: running inside a private Xvfb on {display}; nobody can see the window, "
                 f"so its last picture is saved when the demo ends")

    settings, said = chosen_settings(args, display)
    if said:
        boot.say(said)
    boot.say("waiting for the first rate line: it comes after 999 frames")

    # The user's own SDL hints and GL settings go through on purpose.
    proc = runs.launch(program, environment.child_env("demo", DISPLAY=display, loads_sdl=True, **settings),
                       stdout=None)
    launched = time.monotonic()

    signals = []

    def on_signal(signum):
        signals.append(signum)
        if len(signals) == 1:
            boot.say("closing the window (Ctrl+C again to kill the demo)")
        elif proc.poll() is None:
            boot.say("killing the demo")
            proc.kill()
            # A picture being taken of its window could hang once it is gone.
            processes.end_commands()

    with boot.signals_to(on_signal):
        deadline = None if args.seconds is None else time.monotonic() + args.seconds
        while proc.poll() is None and not signals:
            if deadline is not None and time.monotonic() >= deadline:
                boot.say(f"{args.seconds:g} s are up: closing the window")
                break
            time.sleep(0.05)
        if proc.poll() is None and not has_window(proc, display, launched):
            driver = os.environ.get("SDL_VIDEODRIVER")
            boot.say(f"there is no X window to close ({f'SDL_VIDEODRIVER={driver}' if driver else 'SDL made none'}"
                     "): ending the demo with SIGKILL, which loses its buffered rate lines")
            processes.end(proc)
            return 128 + signals[0] if signals else 1
        if proc.poll() is None:
            if private:
                save_last_frame(proc, display, args.last_frame)
            status = x11.request_close(proc, display, xclose, timeout=None)
        else:
            status = proc.returncode

    if status == 0:
        boot.say("the demo ended normally")
    elif status < 0:
        boot.say(f"the demo was killed ({signal.Signals(-status).name})")
    else:
        boot.say(f"the demo ended with status {status}")
    if signals:
        return 128 + signals[0]
    return status if status >= 0 else 128 - status


if __name__ == "__main__":
    boot.main("demo", main)
