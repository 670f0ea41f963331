#!/usr/bin/python3 -S
"""Sets up, builds and runs the random_triangles demo (scripts/demo runs this
once python3 is there)."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402  (first, so that a Ctrl+C at once is handled)

import argparse  # noqa: E402
import signal  # noqa: E402
import subprocess  # noqa: E402
import time  # noqa: E402

LAST_FRAME = os.path.join(harness.ROOT, "out", "demo", "last-frame.png")

DESCRIPTION = """\
Installs any missing Debian packages (scripts/setup --demo), builds the demo
in Release mode and runs it.

The window opens on $DISPLAY when an X server answers there. Otherwise the
demo runs inside a private Xvfb, which is said on standard error, and when it
ends there the window's last picture is saved as a PNG (default
out/demo/last-frame.png in the repository) so that you can see what was
drawn. The rate lines ("FPS ...", one per 1000 frames) go to standard output.

Ctrl+C (or SIGTERM) sends the window a close request, as a window manager's
close button does, and waits for the demo to finish on its own, so no rate
line is lost. A second Ctrl+C kills it.

SDL's own environment hints pass through, e.g.
  SDL_RENDER_DRIVER=software scripts/demo

Exit status: the demo's (0 when its window was closed); 130 after Ctrl+C,
143 after SIGTERM; 1 when the set-up or the build fails; 2 for bad usage."""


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
    harness.say(f"building in {build_dir}")
    # The program and xclose, which closes its window; nothing else.
    if harness.call(["cmake", "-S", harness.ROOT, "-B", build_dir, "-DCMAKE_BUILD_TYPE=Release",
                     "-DRT_BUILD_TOOLS=ON", "-DRT_BUILD_SHIM=OFF", "-DRT_BUILD_TESTS=OFF", "-DRT_BUILD_BENCH=OFF"],
                    stdout=subprocess.DEVNULL) != 0:
        harness.fail(f"cmake could not configure {build_dir}")
    if harness.call(["cmake", "--build", build_dir, "--parallel", str(os.cpu_count() or 2)],
                    stdout=subprocess.DEVNULL) != 0:
        harness.fail(f"the build in {build_dir} failed")


def save_last_frame(proc, display, path):
    """What the window shows now, as a PNG; False when there is nothing yet."""
    for window in reversed(harness.windows(proc.pid, display)):
        picture = harness.grab(window, display)
        if proc.poll() is not None:
            return False
        if picture is not None and picture.any():
            harness.save_png(picture, path)
            return True
    return False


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
        hint = "the first rate line comes after 1000 frames"
        if os.environ.get("SDL_RENDER_DRIVER", "").lower() != "software":
            hint += (", which with OpenGL (SDL's default, drawn by the CPU when there is no GPU) can take a "
                     "minute; for a faster backend: SDL_RENDER_DRIVER=software scripts/demo")
        harness.say(hint)

    # The user's SDL hints go through on purpose; nothing else that would
    # change the backend does.
    proc = harness.launch(program, harness.child_env(keep_sdl=True, DISPLAY=display), stdout=None)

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
        if proc.poll() is None:
            if private:
                if save_last_frame(proc, display, args.last_frame):
                    harness.say(f"the window's last picture: {args.last_frame}")
                else:
                    harness.say("the window showed nothing yet: no picture saved")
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
