#!/usr/bin/python3 -S
"""Sets up, builds and runs the random_triangles demo (scripts/demo runs this
once python3 is there)."""

# From this script's folder, where Python looks first; before anything else,
# so that its signal handlers are in place at once.
import harness

import argparse
import os
import signal
import sys
import time

from benchlib import results

LAST_FRAME = os.path.join(harness.ROOT, "out", "demo", "last-frame.png")
# How long after its launch the program may take to show a window on X before
# the script takes it that SDL's video driver makes none (dummy, offscreen or
# Wayland), so that nothing can close it.
WINDOW_GRACE = 5.0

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

SDL's own environment hints pass through, e.g.
  SDL_RENDER_DRIVER=software scripts/demo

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
    parser = harness.ArgumentParser(prog="scripts/demo", description=DESCRIPTION,
                                    formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--seconds", type=seconds, metavar="N",
                        help="send that close request by itself after N seconds")
    parser.add_argument("--build-dir", metavar="DIR", default=os.path.join(harness.ROOT, "build-demo"),
                        help="build folder (default build-demo/ in the repository)")
    parser.add_argument("--no-build", action="store_true",
                        help="run what DIR already holds: no set-up, no build")
    parser.add_argument("--last-frame", metavar="FILE", default=LAST_FRAME,
                        help="where a private Xvfb's last picture goes (default out/demo/last-frame.png)")
    args = parser.parse_args()
    if not args.build_dir or not args.last_frame:
        harness.usage_error("--build-dir and --last-frame need a name")
    return args


def build(build_dir):
    if harness.call([os.path.join(harness.ROOT, "scripts", "setup"), "--demo"], stdout=sys.stderr) != 0:
        harness.fail("could not install the packages the demo needs")
    # The program and xclose, which closes its window; nothing else.
    harness.build(build_dir, ["TOOLS"])


def save_last_frame(proc, display, path):
    """Saves what the window shows now as a PNG and says what came of it."""
    for window in reversed(harness.windows(proc.pid, display)):
        picture = harness.grab(window, display)
        if proc.poll() is not None:
            break
        if picture is not None and picture.any():
            try:
                harness.save_png(picture, path)
            except OSError as error:
                # The picture is a by-product: the close and the demo's status stand.
                reason = harness.output_file_problem(path) or error.strerror or str(error)
                harness.say(f"could not save the window's last picture as {path}: {reason}")
            else:
                harness.say(f"the window's last picture: {path}")
            return
    harness.say("the window showed nothing yet: no picture saved")


def has_window(proc, display, launched):
    """Whether the program has an X window to close. One that has none yet is
    given until WINDOW_GRACE seconds (as the load allows: harness.allowed)
    after its launch, and a second at least, as SDL replaces its first
    window while it makes the renderer."""
    until = max(launched + harness.allowed(WINDOW_GRACE), time.monotonic() + 1.0)
    while proc.poll() is None:
        if harness.windows(proc.pid, display):
            return True
        if time.monotonic() >= until:
            return False
        time.sleep(0.2)
    return True  # ended by itself: its status says how


def main():
    args = parse_args()
    if not args.no_build:
        build(args.build_dir)
    program = os.path.join(args.build_dir, "src", "random_triangles")
    xclose = os.path.join(args.build_dir, "tools", "xclose")
    for path in (program, xclose):
        if not os.access(path, os.X_OK):
            harness.fail(f"{path} is missing" + (" (build first, or leave out --no-build)" if args.no_build else ""))
    harness.need("xdotool", hint="scripts/setup --demo")

    display = os.environ.get("DISPLAY", "")
    private = not harness.display_answers(display)
    if not private:
        harness.say(f"showing the window on {display}")
    else:
        if display:
            harness.say(f"no X server answers on DISPLAY={display}")
        harness.need("Xvfb", "import", hint="scripts/setup --demo")
        display = harness.Xvfb().display
        harness.say(f"no display: running inside a private Xvfb on {display}; nobody can see the window, "
                    f"so its last picture is saved when the demo ends")
        hint = "the first rate line comes after 999 frames"
        fastest = results.fastest_drawing()
        if fastest is not None and any(os.environ.get(k) != v for k, v in fastest[0].items()):
            settings = " ".join(f"{k}={v}" for k, v in fastest[0].items())
            hint += (f"; the fastest settings of the committed benchmark results that draw the same pixels "
                     f"({fastest[1]:.0f} FPS on the machine they were measured on): {settings} scripts/demo")
        harness.say(hint)

    # The user's own SDL hints and GL settings go through on purpose.
    proc = harness.launch(program, harness.child_env("demo", DISPLAY=display), stdout=None)
    launched = time.monotonic()

    signals = []

    def on_signal(signum):
        signals.append(signum)
        if len(signals) == 1:
            harness.say("closing the window (Ctrl+C again to kill the demo)")
        elif proc.poll() is None:
            harness.say("killing the demo")
            proc.kill()
            # A picture being taken of its window could hang once it is gone.
            harness.end_commands()

    with harness.signals_to(on_signal):
        deadline = None if args.seconds is None else time.monotonic() + args.seconds
        while proc.poll() is None and not signals:
            if deadline is not None and time.monotonic() >= deadline:
                harness.say(f"{args.seconds:g} s are up: closing the window")
                break
            time.sleep(0.05)
        if proc.poll() is None and not has_window(proc, display, launched):
            driver = os.environ.get("SDL_VIDEODRIVER")
            harness.say(f"there is no X window to close ({f'SDL_VIDEODRIVER={driver}' if driver else 'SDL made none'}"
                        "): ending the demo with SIGKILL, which loses its buffered rate lines")
            harness.end(proc)
            return 128 + signals[0] if signals else 1
        if proc.poll() is None:
            if private:
                save_last_frame(proc, display, args.last_frame)
            status = harness.close(proc, display, xclose, timeout=None)
        else:
            status = proc.returncode

    if status == 0:
        harness.say("the demo ended normally")
    elif status < 0:
        harness.say(f"the demo was killed ({signal.Signals(-status).name})")
    else:
        harness.say(f"the demo ended with status {status}")
    if signals:
        return 128 + signals[0]
    return status if status >= 0 else 128 - status


if __name__ == "__main__":
    harness.main("demo", main)
