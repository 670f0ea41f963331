"""The project's scripts seen from outside: bad usage, interrupts, the demo in
a private Xvfb, and the faults of lint and scripts/test.

Run by CTest with the build's artefacts in the environment: RT_PROGRAM,
RT_XCLOSE, RT_SHIM and RT_BUILD_DIR (a build folder with
compile_commands.json). Each class can run alone:
    /usr/bin/python3 tests/scripts/scripts_test.py InterruptTest
"""

import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import uuid

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCRIPTS = os.path.join(ROOT, "scripts")
sys.path.insert(0, SCRIPTS)
import harness  # noqa: E402  pylint: disable=wrong-import-position


TEMP_DIRS = set()


def temp_dir(test):
    """A folder removed when `test` is over (or the run is stopped)."""
    path = tempfile.mkdtemp(prefix="rt-scripts-out.")
    TEMP_DIRS.add(path)
    test.addCleanup(lambda: (TEMP_DIRS.discard(path), subprocess.run(["rm", "-rf", path], check=False)))
    return path


def artefact(name):
    path = os.environ.get(name)
    if not path:
        raise unittest.SkipTest(f"{name} is not set (run through ctest)")
    return path


class Run:
    """One script run with a tag in its environment, so that whatever it
    started can be found afterwards however it was parented, and a TMPDIR of
    its own, so that what it left there can be seen."""

    live = set()

    def __init__(self, argv, env=None):
        self.tag = uuid.uuid4().hex
        self.tmp = tempfile.mkdtemp(prefix="rt-scripts-test.")
        # As on a machine with no display, and none of the caller's SDL settings.
        self.env = harness.child_env(RT_TEST_TAG=self.tag, TMPDIR=self.tmp, **(env or {}))
        self.proc = subprocess.Popen(argv, env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True, start_new_session=True)
        self.started = time.monotonic()
        self.out = self.err = ""
        Run.live.add(self)

    def finish(self, timeout=60):
        try:
            self.out, self.err = self.proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.out, self.err = self.proc.communicate()
            raise AssertionError(f"{self.proc.args} still running after {timeout} s; stderr: {self.err}") from None
        return self.proc.returncode

    def left_behind(self):
        """Processes other than the script itself that carry its tag."""
        marker = f"RT_TEST_TAG={self.tag}".encode()
        found = []
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open(f"/proc/{pid}/environ", "rb") as environ:
                    if marker not in environ.read().split(b"\0"):
                        continue
                with open(f"/proc/{pid}/cmdline", "rb") as cmdline:
                    found.append(cmdline.read().replace(b"\0", b" ").decode(errors="replace").strip())
            except OSError:
                continue
        return found

    def handles(self, signum):
        """Whether the script catches `signum` yet (its handler is in place)."""
        try:
            with open(f"/proc/{self.proc.pid}/status", encoding="ascii") as status:
                for line in status:
                    if line.startswith("SigCgt:"):
                        return bool(int(line.split()[1], 16) & (1 << (signum - 1)))
        except OSError:
            pass
        return False

    def clean_up(self):
        Run.live.discard(self)
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open(f"/proc/{pid}/environ", "rb") as environ:
                    if f"RT_TEST_TAG={self.tag}".encode() in environ.read().split(b"\0"):
                        os.kill(int(pid), signal.SIGKILL)
            except OSError:
                continue
        subprocess.run(["rm", "-rf", self.tmp], check=False)


def script(name):
    return os.path.join(SCRIPTS, name)


class UsageTest(unittest.TestCase):
    """A bad command line: one line on stderr naming the script, status 2,
    and nothing done (no output, nothing started)."""

    CASES = [
        ("setup", ["--bogus"]),
        ("setup", ["demo"]),
        ("demo", ["--bogus"]),
        ("demo", ["--seconds"]),
        ("demo", ["--seconds", "soon"]),
        ("demo", ["--seconds", "-3"]),
        ("demo", ["--build-dir", ""]),
        ("test", ["--bogus"]),
        ("test", ["--jobs"]),
        ("test", ["--jobs", "0"]),
        ("test", ["--jobs", "-5"]),
        ("test", ["--jobs", "99999999999999999999999"]),
        ("test", ["--jobs", "4x"]),
        ("lint", ["--bogus"]),
        ("lint", ["-j", "abc", "--only", "tidy"]),
        ("lint", ["-j", "-5", "--only", "tidy"]),
        ("lint", ["-j", "99999999999999999999"]),
        ("lint", ["-j"]),
        ("lint", ["--build-dir"]),
        ("lint", ["--only"]),
        ("lint", ["--only", "everything"]),
        ("screenshot", ["--bogus"]),
        ("screenshot", ["--out"]),
        ("soak", ["--bogus"]),
        ("soak", ["--duration", "forever"]),
        ("soak", ["--duration", "10", "--warmup", "20"]),
        ("soak", ["--interval", "0"]),
        ("soak", ["--env", "NO_EQUALS_SIGN"]),
        ("soak", ["--program", "/nonexistent/random_triangles"]),
        ("program-cost", ["--bogus"]),
        ("program-cost", ["--frames", "many"]),
        ("program-cost", ["--frames", "5", "--base-frames", "10"]),
        ("program-cost", ["--program", "/bin/true"]),
        ("bench", ["--bogus"]),
        ("bench", ["--rounds", "0"]),
        ("bench", ["--seed", "soon"]),
        ("bench", ["compare", "only-one.json"]),
        ("bench", ["run", "--fail-slower", "5"]),
        ("bench", ["report", "/nonexistent/results.json"]),
    ]

    def test_bad_usage(self):
        for name, args in self.CASES:
            with self.subTest(script=name, args=args):
                run = Run([script(name), *args])
                try:
                    status = run.finish(timeout=30)
                    lines = run.err.splitlines()
                    self.assertEqual(status, 2, run.err)
                    self.assertEqual(len(lines), 1, run.err)
                    self.assertTrue(lines[0].startswith(f"{name}: "), lines[0])
                    self.assertEqual(run.out, "")
                    self.assertNotIn("Traceback", run.err)
                finally:
                    run.clean_up()

    def test_help(self):
        for name in ("setup", "demo", "test", "lint", "screenshot", "soak", "program-cost", "bench"):
            with self.subTest(script=name):
                run = Run([script(name), "--help"])
                try:
                    self.assertEqual(run.finish(timeout=30), 0, run.err)
                    self.assertIn("sage", run.out)
                finally:
                    run.clean_up()


class InterruptTest(unittest.TestCase):
    """Ctrl+C (SIGINT) or SIGTERM at any moment: the script ends at once with
    128 + the signal, and leaves no X server, program or temporary file."""

    def soak(self):
        return [script("soak"), "--duration", "60", "--no-plot", "--program", artefact("RT_PROGRAM"),
                "--xclose", artefact("RT_XCLOSE"), "--out", os.path.join(self.out, "soak")]

    def setUp(self):
        self.out = temp_dir(self)

    def interrupt(self, argv, when, signum=signal.SIGINT, env=None, deadline=5.0):
        """Sends `signum` once `when(run)` is true and checks the aftermath."""
        run = Run(argv, env=env)
        self.addCleanup(run.clean_up)
        limit = time.monotonic() + 60
        while not when(run):
            if run.proc.poll() is not None:
                run.finish()
                self.fail(f"ended before the signal with {run.proc.returncode}: {run.err}")
            self.assertLess(time.monotonic(), limit, "the moment to interrupt never came")
            time.sleep(0.005)
        sent = time.monotonic()
        run.proc.send_signal(signum)
        status = run.finish(timeout=30)
        took = time.monotonic() - sent
        self.assertEqual(status, 128 + signum, run.err)
        self.assertLess(took, deadline, f"took {took:.1f} s to stop")
        self.assertNotIn("Traceback", run.err)
        self.assertEqual(run.left_behind(), [])
        self.assertEqual(os.listdir(run.tmp), [])
        return run

    @staticmethod
    def after(seconds):
        return lambda run: time.monotonic() - run.started >= seconds

    @staticmethod
    def once_ready(run):
        # The earliest moment a script can answer: its SIGTERM handler (which
        # comes with the SIGINT one) is in place.
        return run.handles(signal.SIGTERM)

    def test_soak(self):
        moments = [
            ("as soon as it can", self.once_ready, signal.SIGINT),
            ("while Xvfb starts", self.after(0.1), signal.SIGINT),
            ("while the window comes", self.after(0.4), signal.SIGINT),
            ("during the run", self.after(3.0), signal.SIGINT),
            ("SIGTERM during the run", self.after(3.0), signal.SIGTERM),
        ]
        for label, when, signum in moments:
            with self.subTest(moment=label):
                self.interrupt(self.soak(), when, signum)

    def test_bench(self):
        argv = [script("bench"), "--quick", "--rounds", "3", "--config", "software-lines", "--no-build",
                "--build-dir", artefact("RT_BUILD_DIR"), "--out", os.path.join(self.out, "bench")]
        for label, when in [
            ("as soon as it can", self.once_ready),
            ("while Xvfb starts", self.after(0.2)),
            ("during a run", self.after(2.5)),
            ("later on", self.after(6.0)),
        ]:
            with self.subTest(moment=label):
                self.interrupt(argv, when)

    def test_program_cost_ends_its_callgrind_runs_at_once(self):
        self.interrupt([script("program-cost"), "--program", artefact("RT_PROGRAM"), "--shim", artefact("RT_SHIM")],
                       self.after(2.0))

    def test_lint_ends_clang_tidy(self):
        self.interrupt([script("lint"), "--only", "tidy", "--build-dir", artefact("RT_BUILD_DIR")], self.after(1.0))

    def test_screenshot(self):
        build_dir = os.path.dirname(os.path.dirname(artefact("RT_XCLOSE")))
        self.interrupt([script("screenshot"), "--build-dir", build_dir, "--out", os.path.join(self.out, "shot.png")],
                       self.after(0.5))

    def test_scripts_test_ends_a_build_under_way(self):
        fakes = FakeTools(dict(PASSING_TOOLS, cmake='case " $* " in *" --build "*) exec sleep 60 ;; esac; exit 0'))
        self.addCleanup(fakes.remove)
        self.interrupt([script("test"), "--jobs", "2"], lambda run: any("--build" in c for c in fakes.calls()),
                       env=fakes.env())

    def test_demo_closes_the_window_then_exits(self):
        run = self.interrupt([script("demo"), "--build-dir", os.path.dirname(os.path.dirname(artefact("RT_XCLOSE"))),
                              "--no-build", "--last-frame", os.path.join(self.out, "last.png")],
                             # A close request can go to the window SDL is about to replace, and
                             # then goes again.
                             self.after(2.0), env={"SDL_RENDER_DRIVER": "software"}, deadline=15.0)
        self.assertIn("closing the window", run.err)
        self.assertIn("the demo ended normally", run.err)


class DemoTest(unittest.TestCase):
    """scripts/demo on a machine with no display."""

    def test_private_server_says_when_rates_come_and_keeps_the_last_picture(self):
        sys.path.insert(0, SCRIPTS)
        import harness  # pylint: disable=import-outside-toplevel

        out = temp_dir(self)
        png = os.path.join(out, "last.png")
        build_dir = os.path.dirname(os.path.dirname(artefact("RT_XCLOSE")))
        run = Run([script("demo"), "--seconds", "4", "--build-dir", build_dir, "--no-build", "--last-frame", png],
                  env={"SDL_RENDER_DRIVER": "software"})
        self.addCleanup(run.clean_up)
        self.assertEqual(run.finish(timeout=60), 0, run.err)
        self.assertIn("private Xvfb", run.err)
        self.assertIn("first rate line comes after 999 frames", run.err)
        self.assertIn(png, run.err)
        picture = harness.read_image(png)
        self.assertEqual(picture.shape, (512, 512, 3))
        self.assertGreater((picture.sum(axis=2) > 0).mean(), 0.05, "the picture is (nearly) black")
        self.assertEqual(run.left_behind(), [])
        self.assertEqual(os.listdir(run.tmp), [])


# What scripts/test runs, all passing at once.
PASSING_TOOLS = {
    "cmake": "exit 0",
    "ctest": "exit 0",
    "clang-format": "exit 0",
    "clang-tidy": "exit 0",
    "cppcheck": "exit 0",
    # Every package installed, and nothing installed for real.
    "dpkg-query": "printf 'ii '",
    "apt-get": "exit 1",
}


class FakeTools:
    """A folder of stand-ins put first on PATH; each logs its arguments."""

    def __init__(self, tools):
        self.dir = tempfile.mkdtemp(prefix="rt-fake-tools.")
        TEMP_DIRS.add(self.dir)
        self.log = os.path.join(self.dir, "calls.log")
        for name, body in tools.items():
            path = os.path.join(self.dir, name)
            with open(path, "w", encoding="utf-8") as tool:
                tool.write(f'#!/bin/sh\necho "{name} $*" >>"{self.log}"\n{body}\n')
            os.chmod(path, 0o755)

    def env(self):
        return {"PATH": f"{self.dir}:{os.environ['PATH']}"}

    def calls(self):
        if not os.path.exists(self.log):
            return []
        with open(self.log, encoding="utf-8") as log:
            return log.read().splitlines()

    def remove(self):
        TEMP_DIRS.discard(self.dir)
        subprocess.run(["rm", "-rf", self.dir], check=False)


class FaultTest(unittest.TestCase):
    def test_lint_fails_when_clang_tidy_cannot_run(self):
        # A clang-tidy that dies prints no finding, which is no reason to call it clean.
        fakes = FakeTools({"clang-tidy": "kill -KILL $$"})
        self.addCleanup(fakes.remove)
        run = Run([script("lint"), "--only", "tidy", "--build-dir", artefact("RT_BUILD_DIR"),
                   "src/random_triangles.cpp"], env=fakes.env())
        self.addCleanup(run.clean_up)
        self.assertEqual(run.finish(timeout=60), 1, run.out + run.err)
        self.assertNotIn("clean", run.out)
        self.assertIn("clang-tidy", run.err)

    def test_a_failed_build_ends_scripts_test(self):
        fakes = FakeTools(dict(PASSING_TOOLS, cmake='case " $* " in *" --build "*) echo "make: *** bad usage" >&2; '
                                                   'exit 2 ;; esac; exit 0'))
        self.addCleanup(fakes.remove)
        run = Run([script("test"), "--jobs", "2"], env=fakes.env())
        self.addCleanup(run.clean_up)
        self.assertEqual(run.finish(timeout=120), 1, run.out + run.err)
        calls = fakes.calls()
        self.assertEqual([c for c in calls if c.startswith("ctest")], [], calls)
        self.assertFalse(any("build-san" in c for c in calls), calls)
        self.assertIn("FAILED", run.out)


def on_signal(signum, _frame):
    # The scripts run in sessions of their own, out of reach of a signal to
    # this process group: a test stopped from outside ends them itself.
    for run in list(Run.live):
        run.clean_up()
    for path in list(TEMP_DIRS):
        subprocess.run(["rm", "-rf", path], check=False)
    os._exit(128 + signum)


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)
    unittest.main()
