"""The build in parts, seen from outside: what the configure builds, leaves
out and says, with what it needs missing.

Run by CTest with RT_SOURCE_DIR (the checkout), RT_CMAKE and RT_CXX (the
cmake and the C++ compiler of the build) in the environment. Each case
configures a folder of its own; nothing is compiled."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest


def hidden(*packages):
    """Settings with which find_package finds none of these."""
    return [f"-DCMAKE_DISABLE_FIND_PACKAGE_{name}=ON" for name in packages]


NO_SDL = hidden("SDL2") + ["-DPKG_CONFIG_EXECUTABLE=/nonexistent/pkg-config"]
ONLY_PROGRAM = ["-DRT_BUILD_SHIM=OFF", "-DRT_BUILD_TOOLS=OFF", "-DRT_BUILD_BENCH=OFF", "-DRT_BUILD_TESTS=OFF"]


def environment(name):
    value = os.environ.get(name)
    if not value:
        raise unittest.SkipTest(f"{name} is not set (run through ctest)")
    return value


class Configure:
    """The checkout configured into a folder of its own, removed after the
    test: the status, the output (stdout and stderr) and the cache."""

    def __init__(self, test, args, path=None):
        self.dir = tempfile.mkdtemp(prefix="rt-configure.")
        test.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)
        env = dict(os.environ)
        if path is not None:
            env["PATH"] = path
        run = subprocess.run([environment("RT_CMAKE"), "-S", environment("RT_SOURCE_DIR"), "-B", self.dir,
                              f"-DCMAKE_CXX_COMPILER={environment('RT_CXX')}", *args],
                             env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                             text=True, timeout=120, check=False)
        self.status = run.returncode
        self.out = run.stdout
        self.lines = [line.strip() for line in run.stdout.splitlines()]

    def cached(self, name):
        with open(os.path.join(self.dir, "CMakeCache.txt"), encoding="utf-8") as cache:
            for line in cache:
                key, _, value = line.rstrip("\n").partition("=")
                if key.split(":")[0] == name:
                    return value
        return None


class PartsTest(unittest.TestCase):
    """Each line names the part and, when it is left out, why; a failure's
    reason is one line, start to end."""

    CASES = [
        # name, configure arguments, status, texts each found whole in one line
        ("the program alone, nothing else found", hidden("X11", "benchmark", "GTest") + ["-DRT_BUILD_SHIM=OFF"], 0,
         ["-- program: built against SDL ",
          "-- shim (preload/): left out (RT_BUILD_SHIM=OFF)",
          "-- xclose (tools/): left out: Xlib not found (Debian: libx11-dev)",
          "-- benchmark (bench/): left out: Google Benchmark not found (Debian: libbenchmark-dev); "
          "it needs the shim; it needs xclose",
          "-- tests (tests/): left out: it needs the shim; it needs xclose"]),
        ("SDL by pkg-config", hidden("SDL2") + ONLY_PROGRAM, 0,
         ["-- program: built against SDL 2.", ", found by pkg-config"]),
        ("no pkg-config", ONLY_PROGRAM + ["-DPKG_CONFIG_EXECUTABLE=/nonexistent/pkg-config"], 0,
         ["-- program: built against SDL ",
          "-- program's lost-compositor check: left out: wayland-client (by pkg-config) not found "
          "(Debian: libwayland-dev pkg-config)"]),
        ("no SDL", NO_SDL, 1,
         ["SDL2 not found: install its development files (Debian, Ubuntu: libsdl2-dev; Fedora: SDL2-devel; "
          "Arch, Homebrew: sdl2), or name their folder in CMAKE_PREFIX_PATH"]),
        ("a part set ON without what it needs", hidden("benchmark") + ["-DRT_BUILD_BENCH=ON", "-DRT_BUILD_TESTS=OFF"],
         1, ["benchmark (bench/): RT_BUILD_BENCH=ON, but Google Benchmark not found (Debian: libbenchmark-dev)"]),
        ("a setting that is no setting", ONLY_PROGRAM + ["-DRT_BUILD_TOOLS=sometimes"], 1,
         ["RT_BUILD_TOOLS is 'sometimes': it takes AUTO, ON or OFF"]),
        ("a switch that is neither on nor off", ONLY_PROGRAM + ["-DRT_SANITIZE=maybe"], 1,
         ["RT_SANITIZE is 'maybe': it takes ON or OFF"]),
        ("warnings as errors, neither on nor off", ONLY_PROGRAM + ["-DRT_WERROR=banana"], 1,
         ["RT_WERROR is 'banana': it takes ON or OFF"]),
    ]

    def test_parts(self):
        for name, args, status, expected in self.CASES:
            with self.subTest(name):
                run = Configure(self, args)
                self.assertEqual(run.status, status, run.out)
                for text in expected:
                    self.assertTrue(any(text in line for line in run.lines), f"no line with {text!r} in:\n{run.out}")


class PythonTest(unittest.TestCase):
    """The Python tests need an interpreter with their modules; a python3
    without them (a virtualenv's, pyenv's) is named or passed over."""

    def setUp(self):
        # An interpreter without its site packages: no numpy, no Pillow.
        self.bare = tempfile.mkdtemp(prefix="rt-bare-python.")
        self.addCleanup(shutil.rmtree, self.bare, ignore_errors=True)
        self.python = os.path.join(self.bare, "python3")
        with open(self.python, "w", encoding="utf-8") as wrapper:
            wrapper.write(f'#!/bin/sh\nexec "{sys.executable}" -S "$@"\n')
        os.chmod(self.python, 0o755)

    def test_python_without_the_modules_is_named(self):
        run = Configure(self, ["-DRT_BUILD_BENCH=OFF", f"-DPython3_EXECUTABLE={self.python}"])
        self.assertEqual(run.status, 0, run.out)
        self.assertIn(f"-- tests run by Python (pytest groups, scripts, soak, bench runner): left out: {self.python} "
                      "cannot import numpy, PIL, matplotlib, pytest, pytest_timeout (Debian: python3-numpy python3-pil "
                      "python3-matplotlib python3-pytest python3-pytest-timeout, "
                      "or name another Python with -DPython3_EXECUTABLE=...)", run.lines)

    def test_a_python_that_does_not_run_is_named_once(self):
        run = Configure(self, ["-DRT_BUILD_BENCH=OFF", "-DPython3_EXECUTABLE=/bin/false"])
        self.assertEqual(run.status, 0, run.out)
        self.assertIn("-- tests run by Python (pytest groups, scripts, soak, bench runner): left out: "
                      "Python3_EXECUTABLE is /bin/false, which is not a Python 3 that runs "
                      "(name another, or leave the setting out)", run.lines)
        self.assertEqual([line for line in run.lines if "/bin/false" in line and "left out" in line][1:], [], run.out)

    def test_first_python_on_the_path_without_the_modules_is_passed_over(self):
        path = os.pathsep.join([self.bare, os.path.dirname(sys.executable), os.environ.get("PATH", "")])
        run = Configure(self, ["-DRT_BUILD_BENCH=OFF"], path=path)
        self.assertEqual(run.status, 0, run.out)
        self.assertIn("-- tests run by Python (pytest groups, scripts, soak, bench runner): built", run.lines)
        self.assertNotEqual(run.cached("Python3_EXECUTABLE"), self.python)


if __name__ == "__main__":
    unittest.main()
