"""A checkout and a TMPDIR whose paths hold spaces. The dynamic linker splits
LD_PRELOAD at spaces, so a shim named by such a path never loads and no
close request ever comes. The sources, as they are, are copied into such a
folder and built there; then a fake-mode test, a forward-mode test and a
script that preloads the shim run from there with such a TMPDIR.

Run by CTest (label slow: it builds) with RT_CMAKE, RT_CTEST and RT_CXX, the
build's own, in the environment; alone, with those on PATH:
    python3 tests/scripts/test_spaced_paths.py
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "scripts"))
# A plain unittest program: no conftest.py puts scripts/ on the path, hence E402.
from harness import environment, processes  # noqa: E402

# Preloaded test suites, one per mode: the shim's own (fake; among them, that
# it answers the program's SDL calls), and runs that only end through the
# close request the shim hands over (forward).
PRELOADED_SUITES = ["shim/test_shim.py::test_shim_", "startup/test_faults.py::test_x11_offscreen_"]
BUILD_TIMEOUT = 1200


def tool(variable, name):
    return os.environ.get(variable) or shutil.which(name)


def copy_sources(source, destination):
    """The files git tracks or would track, as they are in the working tree."""
    listed = subprocess.run(["git", "-C", source, "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
                            check=True, capture_output=True).stdout
    for name in filter(None, listed.decode().split("\0")):
        path = os.path.join(source, name)
        if not os.path.lexists(path):
            continue  # deleted, not yet committed
        target = os.path.join(destination, name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copy2(path, target, follow_symlinks=False)


class SpacedPathsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.cmake, cls.ctest = tool("RT_CMAKE", "cmake"), tool("RT_CTEST", "ctest")
        if shutil.which("git") is None or not cls.cmake or not cls.ctest:
            raise unittest.SkipTest("git, cmake or ctest is not installed")
        if subprocess.run(["git", "-C", ROOT, "rev-parse"], capture_output=True, check=False).returncode != 0:
            raise unittest.SkipTest(f"{ROOT} is not a git checkout")
        cls.base = tempfile.mkdtemp(prefix="rt-spaced-paths.")
        try:
            cls.source = os.path.join(cls.base, "check out", "random triangles")
            cls.build = os.path.join(cls.source, "build")
            tmp = os.path.join(cls.base, "tmp dir")
            os.mkdir(tmp)
            cls.env = environment.child_env(TMPDIR=tmp)
            copy_sources(ROOT, cls.source)
            compiler = [f"-DCMAKE_CXX_COMPILER={os.environ['RT_CXX']}"] if os.environ.get("RT_CXX") else []
            for argv in ([cls.cmake, "-S", cls.source, "-B", cls.build, "-DRT_BUILD_BENCH=ON", *compiler],
                         [cls.cmake, "--build", cls.build, "-j4", "--target", "random_triangles", "sdl_shim",
                          "rt_probe"]):
                done = processes.run(argv, env=cls.env, timeout=BUILD_TIMEOUT)
                if done.returncode != 0:
                    output = (done.stdout + done.stderr)[-3000:]
                    raise AssertionError(f"{os.path.basename(argv[0])} {argv[1]} failed:\n{output}")
        except BaseException:
            shutil.rmtree(cls.base, ignore_errors=True)
            raise

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.base, ignore_errors=True)

    def test_preloaded_tests_pass(self):
        pattern = "|".join(f"^{re.escape(suite)}" for suite in PRELOADED_SUITES)
        done = processes.run([self.ctest, "--test-dir", self.build, "-j4", "--no-tests=error", "--output-on-failure",
                              "-R", pattern], env=self.env, timeout=300)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertIn("100% tests passed", done.stdout)
        for suite in PRELOADED_SUITES:
            self.assertIn(f": {suite}", done.stdout, "no test of the suite ran")

    def test_a_script_preloads_the_shim(self):
        if shutil.which("valgrind") is None:
            self.skipTest("valgrind is not installed")
        done = processes.run([os.path.join(self.source, "scripts", "bench"), "cost", "--config", "software-lines",
                              "--frames", "4", "--base-frames", "2", "--no-build", "--build-dir", self.build, "--out",
                              os.path.join(self.base, "cost out")], env=self.env, timeout=300)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("| software-lines |", done.stdout)


if __name__ == "__main__":
    unittest.main()
