"""The program on SDLs other than Debian 12's own, each built from Debian's
sources by scripts/sdl-build into the user's cache (shared by every run, so
only the first one builds):

- SDL 2.26 without its Wayland driver: the program built against it in a
  build folder of its own, and that build's X11 tests;
- SDL 2.32, and SDL 3.2 through sdl2-compat 2.32: the tests that use the
  real SDL, in a build of their own against Debian 12's SDL, the library
  chosen by RT_SDL_LIBDIR;
- what the program says, per SDL, where SDL's behaviour differs;
- SDL 2.26 for Windows (mingw-w64): the program cross-built with the
  project's CMake and run under Wine on a private Xvfb.

Run by CTest, which sets RT_BUILD_DIR (this build), RT_PROGRAM, RT_SHIM,
RT_XCLOSE, RT_WORK_DIR (where the other builds go) and RT_NESTED_JOBS.
"""

import glob
import os
import re
import shutil
import stat
import subprocess
import sys
import time

import pytest

# From scripts/, which tests/conftest.py puts on the path.
from harness import environment, processes, runs, shimlog, x11
from harness import sdl as harness_sdl  # `sdl` is the fixture
from common import artefact  # tests/, where tests/conftest.py is

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

JOBS = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", "")
JOBS = JOBS if re.fullmatch(r"[1-9][0-9]{0,3}", JOBS) else str(os.cpu_count() or 2)
NESTED_JOBS = os.environ.get("RT_NESTED_JOBS", "4")
BUILD_MINUTES = 30

# How each SDL is asked of scripts/sdl-build.
SDL_BUILDS = {
    "2.26": ["2.26"],
    "2.26-no-wayland": ["--no-wayland", "2.26"],
    "2.32": ["2.32"],
    "3.2": ["3.2"],
    "2.26-windows": ["--windows", "2.26"],
}


@pytest.fixture(scope="session", name="sdl")
def fixture_sdl():
    """sdl(name) is the prefix of that SDL, built on first use."""
    built = {}

    def prefix(name):
        if name not in built:
            argv = [os.path.join(ROOT, "scripts", "sdl-build"), "--jobs", JOBS, *SDL_BUILDS[name]]
            done = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True,
                                  timeout=processes.allowed(BUILD_MINUTES * 60), check=False)
            assert done.returncode == 0, f"{' '.join(argv)} failed with status {done.returncode}"
            built[name] = done.stdout.strip()
        return built[name]

    return prefix


def cmake(*args):
    """Runs cmake to its end, its output passed on; returns that output.
    The builds configure --fresh: a folder kept from an earlier run would
    keep the SDL it found then."""
    done = subprocess.run(["cmake", *args], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True, timeout=processes.allowed(BUILD_MINUTES * 60),
                          check=False)
    print(done.stdout, flush=True)
    if done.returncode != 0:
        pytest.fail(f"cmake {' '.join(args)} failed (status {done.returncode})")
    return done.stdout


def suite(build, name, sdl_lib, *selection):
    """Runs `build`'s tests chosen by `selection` (ctest's options) with the
    children on the SDL in `sdl_lib`. ctest keeps its records in a folder of
    its own, not in `build`, where a ctest running this test keeps its own."""
    records = os.path.join(artefact("RT_WORK_DIR"), f"suite-{name}")
    os.makedirs(records, exist_ok=True)
    with open(os.path.join(records, "CTestTestfile.cmake"), "w", encoding="utf-8") as testfile:
        testfile.write(f'subdirs("{build}")\n')
    env = environment.child_env(RT_SDL_LIBDIR=sdl_lib)
    loads(os.path.join(build, "src", "random_triangles"), sdl_lib)
    print(f"the suite on {describe(sdl_lib)}", flush=True)
    done = subprocess.run(["ctest", "--test-dir", records, "-j", NESTED_JOBS, "--output-on-failure",
                           "--no-tests=error", *selection], env=env, stdin=subprocess.DEVNULL,
                          timeout=processes.allowed(1800), check=False)
    if done.returncode != 0:
        pytest.fail(f"the tests failed on {describe(sdl_lib)}")


def describe(sdl_lib):
    saved = os.environ.get(environment.SDL_LIBDIR)
    os.environ[environment.SDL_LIBDIR] = sdl_lib
    try:
        return harness_sdl.describe_sdl()
    finally:
        if saved is None:
            del os.environ[environment.SDL_LIBDIR]
        else:
            os.environ[environment.SDL_LIBDIR] = saved


def loads(program, sdl_lib):
    """`program`, its SDL taken from sdl_lib (None: the system's), loads the
    libSDL2 there, as the dynamic linker finds it: not one it passes over
    for another, as it does a library of the wrong class."""
    env = {name: value for name, value in os.environ.items() if name != "LD_LIBRARY_PATH"}
    if sdl_lib:
        env["LD_LIBRARY_PATH"] = sdl_lib
    loaded = harness_sdl.loaded_sdl(program, env)
    if sdl_lib:
        assert loaded == os.path.realpath(os.path.join(sdl_lib, environment.SDL2_LIBRARY)), f"{program} loads {loaded}"
    else:
        assert loaded == (harness_sdl.system_sdl() or {}).get("library"), f"{program} loads {loaded}"


def sdl_arm(sdl, name):
    """The lib/ folder of the SDL `name` names, None for the system's: the
    system's is "2.26" only where it is 2.26 (Debian 12's), else it is built."""
    system = harness_sdl.system_sdl()
    if name == "2.26" and system and system["sdl2"].startswith("2.26."):
        return None
    return os.path.join(sdl(name), "lib")


def test_without_wayland_the_program_builds_and_passes_the_x11_tests(sdl):
    prefix = sdl("2.26-no-wayland")
    build = os.path.join(artefact("RT_WORK_DIR"), "build-2.26-no-wayland")
    # The Wayland tests need the check this SDL leaves out, so the tests'
    # parts are taken as found; the configure must say which were built.
    configured = cmake("--fresh", "-S", ROOT, "-B", build, f"-DCMAKE_PREFIX_PATH={prefix}",
                       "-DCMAKE_BUILD_TYPE=Release", "-DRT_WERROR=ON", "-DRT_BUILD_SHIM=ON", "-DRT_BUILD_TOOLS=ON",
                       "-DRT_BUILD_BENCH=ON", "-DRT_BUILD_TESTS=AUTO")
    for line in ("program's lost-compositor check: left out: this SDL has no Wayland driver",
                 "tests (tests/): built", "Wayland tests: left out: they need the program's lost-compositor check"):
        assert line in configured
    cmake("--build", build, "--parallel", JOBS)
    linked = processes.run(["ldd", os.path.join(build, "src", "random_triangles")]).stdout
    assert os.path.join(prefix, "lib", "libSDL2-2.0.so.0") in linked, linked
    assert "libwayland" not in linked, linked
    suite(build, "2.26-no-wayland", os.path.join(prefix, "lib"), "-L", "x11", "-LE", "web")


# The shim's forward-mode tests (the bench label) check frame 1 against the
# CPU reference; the Wayland ones run the program as another user, who
# cannot read the cache in the caller's home. The web's tests load no SDL of
# the machine's (the page has Emscripten's), so none of them runs here.
# They run in a build folder of their own, built against Debian 12's SDL as
# this one is: tests that write into their build folder (the bench's smoke
# run, say) would otherwise meet their twins of the ctest running this one.
@pytest.mark.parametrize("name", ["2.32", "3.2"])
def test_the_tests_on_the_real_sdl_pass_on(sdl, name):
    sdl_lib = os.path.join(sdl(name), "lib")
    build = os.path.join(artefact("RT_WORK_DIR"), f"build-{name}")
    cmake("--fresh", "-S", ROOT, "-B", build, "-DCMAKE_BUILD_TYPE=Release", "-DRT_WERROR=ON", "-DRT_BUILD_SHIM=ON",
          "-DRT_BUILD_TOOLS=ON", "-DRT_BUILD_BENCH=ON", "-DRT_BUILD_TESTS=ON", f"-DPython3_EXECUTABLE={sys.executable}")
    cmake("--build", build, "--parallel", NESTED_JOBS)
    suite(build, name, sdl_lib, "-L", "x11|bench", "-LE", "wayland|web")


# ---- what the program says, per SDL

XDG = "error: XDG_RUNTIME_DIR is invalid or not set in the environment."  # libwayland's
ADVICE = ("none is set, or the one set refused the connection or could not be reached; "
          "run it in a desktop session, check DISPLAY and XAUTHORITY, or use xvfb-run")
NO_DISPLAY = f'random_triangles: no display available (SDL fell back to its "offscreen" video driver): {ADVICE}'
SDL3_NO_DEVICE = ["random_triangles: SDL_Init(everything) failed: No available video device; trying video alone",
                  "random_triangles: SDL_Init(video) failed: No available video device; "
                  f"no display available: {ADVICE}"]

# Each run has no XDG_RUNTIME_DIR, so that every try of SDL's Wayland driver
# shows (libwayland says it has nowhere to look), and no XDG_SESSION_TYPE, as
# outside a desktop session (x11 there keeps SDL 3 from trying Wayland
# first); the shim closes the window after 5 frames unless the case says
# otherwise; DISPLAY=XVFB is a private X server. (settings, {SDL: (status, standard error, rate lines)});
# "2.26" is the system's where that is 2.26 (Debian 12's own), else built like the others.
TRANSCRIPTS = {
    # SDL 2 falls back to its invisible offscreen driver, which the program
    # refuses; SDL 2.26 with Wayland tries it after X11. SDL 3 tries Wayland
    # twice, first and after X11, and has no fallback: SDL_Init fails.
    "no display": ({}, {
        "2.26": (1, [XDG, NO_DISPLAY], 0),
        "2.26-no-wayland": (1, [NO_DISPLAY], 0),
        "2.32": (1, [XDG, NO_DISPLAY], 0),
        "3.2": (1, [XDG, XDG, SDL3_NO_DEVICE[0], XDG, XDG, SDL3_NO_DEVICE[1]], 0),
    }),
    # SDL 3 starts its offscreen driver only for exactly "offscreen".
    "offscreen in capitals": ({"SDL_VIDEODRIVER": "OFFSCREEN", "SDL_RENDER_DRIVER": "software"}, {
        "2.26": (0, [], 0),
        "2.26-no-wayland": (0, [], 0),
        "2.32": (0, [], 0),
        "3.2": (1, ["random_triangles: SDL_Init(everything) failed: OFFSCREEN not available; trying video alone",
                    "random_triangles: SDL_Init(video) failed: OFFSCREEN not available"], 0),
    }),
    # SDL 2 takes its default renderer in place of one it does not have;
    # sdl2-compat means to, but cannot clear a hint set in the environment,
    # so the program overrides the hint and tries once more, as SDL 2 would.
    "unknown renderer": ({"DISPLAY": "XVFB", "SDL_RENDER_DRIVER": "nosuch"}, {
        "2.26": (0, [], 0),
        "2.26-no-wayland": (0, [], 0),
        "2.32": (0, [], 0),
        "3.2": (0, [XDG, "random_triangles: SDL_CreateRenderer failed: An environment variable is taking priority; "
                         "trying SDL's default renderer"], 0),
    }),
    # SDL 3 tries Wayland before X11.
    "on X": ({"DISPLAY": "XVFB", "SDL_RENDER_DRIVER": "software", "SHIM_CLOSE_AFTER": "1100"}, {
        "2.26": (0, [], 1),
        "2.26-no-wayland": (0, [], 1),
        "2.32": (0, [], 1),
        "3.2": (0, [XDG], 1),
    }),
}


@pytest.fixture(scope="module", name="xvfb")
def fixture_xvfb():
    server = x11.Xvfb()
    yield server
    server.stop()


@pytest.mark.parametrize("case", TRANSCRIPTS)
@pytest.mark.parametrize("name", ["2.26", "2.26-no-wayland", "2.32", "3.2"])
def test_what_the_program_says_on(sdl, xvfb, monkeypatch, name, case):
    settings, outcomes = TRANSCRIPTS[case]
    sdl_lib = sdl_arm(sdl, name)
    if sdl_lib is None:
        monkeypatch.delenv(environment.SDL_LIBDIR, raising=False)
    else:
        monkeypatch.setenv(environment.SDL_LIBDIR, sdl_lib)
    loads(artefact("RT_PROGRAM"), sdl_lib)
    print(f"{case} on {harness_sdl.describe_sdl()}")
    settings = {name: xvfb.display if value == "XVFB" else value for name, value in settings.items()}
    env = environment.child_env(**{"LD_PRELOAD": artefact("RT_SHIM"), "SHIM_MODE": "forward", "SHIM_LOG": "/dev/null",
                                   "SHIM_CLOSE_AFTER": "5", "XDG_SESSION_TYPE": None, **settings}, loads_sdl=True)
    env.pop("XDG_RUNTIME_DIR", None)
    done = processes.run([artefact("RT_PROGRAM")], env=env, timeout=120)
    rates = [line for line in done.stdout.splitlines() if shimlog.rate(line) is not None]
    assert (done.returncode, done.stderr.splitlines(), len(rates)) == outcomes[name], done.stderr


# ---- Windows, under Wine

def test_the_windows_build_runs_under_wine(sdl, xvfb, tmp_path):
    prefix = sdl("2.26-windows")
    build = os.path.join(artefact("RT_WORK_DIR"), "build-windows")
    cmake("--fresh", "-S", ROOT, "-B", build, f"-DCMAKE_TOOLCHAIN_FILE={ROOT}/cmake/mingw-w64-x86_64.cmake",
          f"-DCMAKE_PREFIX_PATH={prefix}", "-DCMAKE_BUILD_TYPE=Release", "-DRT_WERROR=ON")
    cmake("--build", build, "--parallel", JOBS)
    exe = os.path.join(build, "src", "random_triangles.exe")
    # A console program: a windowed one's standard output goes nowhere.
    headers = processes.run(["x86_64-w64-mingw32-objdump", "-p", exe]).stdout
    assert re.search(r"Subsystem\s+00000003\s+\(Windows CUI\)", headers), headers
    app = tmp_path / "app"
    app.mkdir()
    shutil.copy(exe, app)
    shutil.copy(os.path.join(prefix, "bin", "SDL2.dll"), app)

    # A prefix of its own (of Wine's own architecture: the caller's WINE*
    # settings are not a child's), kept from offering Mono and Gecko, which
    # cannot be fetched here, and from making menu entries and file types for
    # the user's desktop (winemenubuilder); a home of its own, which the
    # prefix's user folders link into. No TMPDIR: Debian 13's Wine 10 aborts
    # in wineboot with any ("free(): invalid pointer"), so the folders it
    # makes in /tmp go when the test ends.
    (tmp_path / "home").mkdir()
    env = environment.child_env(DISPLAY=xvfb.display, SDL_RENDER_DRIVER="software", WINEPREFIX=tmp_path / "wine",
                                HOME=tmp_path / "home",
                                WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d", WINEDEBUG="-all",
                                TMPDIR=None)
    before = set(glob.glob("/tmp/wine-*"))
    try:
        assert processes.run(["wine", "wineboot", "--init"], env=env, timeout=180).returncode == 0
        out = tmp_path / "out.txt"
        with open(out, "wb") as stdout, open(tmp_path / "err.txt", "wb") as stderr:
            proc = runs.launch(str(app / "random_triangles.exe"), env, stdout=stdout, stderr=stderr,
                               wrapper=("wine",))
        window, _picture = x11.drawn_window(proc, xvfb.display, timeout=60, by_title=True)
        geometry = x11.window_geometry(window, xvfb.display)
        assert geometry is not None and (geometry["title"], geometry["x"], geometry["y"], geometry["width"],
                                         geometry["height"]) == ("demo window", 100, 100, 512, 512), geometry
        # The rate lines are block-buffered: they come out at the end.
        time.sleep(processes.allowed(15))
        assert x11.request_close(proc, xvfb.display, artefact("RT_XCLOSE"), timeout=30, by_title=True) == 0
        lines = out.read_text(encoding="utf-8", errors="replace").splitlines()
        print("\n".join(lines))
        assert lines and all(shimlog.rate(line) for line in lines), lines
    finally:
        processes.run(["wineserver", "-k"], env=env, timeout=30)
        for folder in set(glob.glob("/tmp/wine-*")) - before:
            info = os.lstat(folder)
            if stat.S_ISDIR(info.st_mode) and info.st_uid == os.geteuid():
                shutil.rmtree(folder, ignore_errors=True)
