"""The project's scripts seen from outside: bad usage, interrupts, the demo in
a private Xvfb, and the faults of lint and scripts/test.

Run by CTest with the build's artefacts in the environment: RT_PROGRAM,
RT_XCLOSE, RT_SHIM and RT_BUILD_DIR (a build folder with
compile_commands.json). Each class can run alone:
    /usr/bin/python3 tests/scripts/scripts_test.py InterruptTest
"""

import os
import shutil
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
import harness  # noqa: E402  (a plain unittest program: no conftest.py puts scripts/ on the path)


TEMP_DIRS = set()  # removed when the test is over, or when it is stopped (on_signal)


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

    def __init__(self, argv, env=None, redirect=None):
        """redirect: a shell redirection of the script's own streams, such as
        ">/dev/full" or "2>&-"; what it leaves alone is captured."""
        self.tag = uuid.uuid4().hex
        self.tmp = tempfile.mkdtemp(prefix="rt-scripts-test.")
        # As on a machine with no display, and none of the caller's SDL settings.
        self.env = harness.child_env(RT_TEST_TAG=self.tag, TMPDIR=self.tmp, **(env or {}))
        if redirect is not None:
            argv = ["/bin/sh", "-c", f'exec "$@" {redirect}', "sh", *argv]
        self.proc = subprocess.Popen(argv, env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True, start_new_session=True)
        self.started = time.monotonic()
        self.out = self.err = ""
        Run.live.add(self)

    def finish(self, timeout=60):
        try:
            self.out, self.err = self.proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            # What it left running may hold its output open.
            self.kill()
            self.out, self.err = self.proc.communicate()
            raise AssertionError(f"{self.proc.args} still running after {timeout} s; stderr: {self.err}") from None
        return self.proc.returncode

    def tagged(self):
        """The pids of the processes that carry the run's tag."""
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                if harness.environ_of(pid).get("RT_TEST_TAG") == self.tag:
                    yield int(pid)
            except OSError:
                continue

    def left_behind(self):
        """Processes other than the script itself that carry its tag."""
        found = []
        for pid in self.tagged():
            try:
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

    def kill(self):
        """SIGKILL to the script and to whatever carries its tag."""
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
        for pid in self.tagged():
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                continue

    def clean_up(self):
        Run.live.discard(self)
        self.kill()
        if self.proc.returncode is None:
            self.proc.kill()
            self.proc.communicate()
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
        ("chroot-test", ["--bogus"]),
        ("chroot-test", ["--release"]),
        ("chroot-test", ["--release", "sid"]),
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
        # The rest is looked at before the program is, so it stands in here.
        ("soak", ["--duration", "5", "--program", "/bin/true", "--xclose", "/bin/true"], "default warm-up of 10 s"),
        ("soak", ["--env", "DISPLAY=:99", "--program", "/bin/true", "--xclose", "/bin/true"], "DISPLAY"),
        ("soak", ["--env", "=1", "--program", "/bin/true", "--xclose", "/bin/true"], "'=1'"),
        ("soak", ["--out", "/dev/null"], "not a folder"),
        ("soak", ["--out", "/etc/passwd/soak"], "lies below /etc/passwd"),
        ("soak", ["--out", "/proc/self"], "cannot write there"),
        ("bench", ["cost", "--bogus"]),
        ("bench", ["cost", "--frames", "many"]),
        ("bench", ["cost", "--frames", "5", "--base-frames", "5"], "--base-frames (5)"),
        ("bench", ["cost", "--jobs", "0"]),
        ("bench", ["--bogus"]),
        ("bench", ["--rounds", "0"]),
        ("bench", ["--seed", "soon"]),
        ("bench", ["compare", "only-one.json"]),
        ("bench", ["run", "--fail-slower", "5"]),
        ("bench", ["report", "/nonexistent/results.json"]),
        ("sdl-build", []),
        ("sdl-build", ["--bogus", "2.32"]),
        ("sdl-build", ["2.4"]),
        ("sdl-build", ["2.26", "2.32"]),
        ("sdl-build", ["--windows", "3.2"]),
        ("sdl-build", ["--jobs", "0", "2.32"]),
        ("sdl-build", ["--prefix"]),
    ]

    def check_refused(self, name, args, says=None):
        run = Run([script(name), *args])
        try:
            status = run.finish(timeout=30)
            lines = run.err.splitlines()
            self.assertEqual(status, 2, run.err)
            self.assertEqual(len(lines), 1, run.err)
            self.assertTrue(lines[0].startswith(f"{name}: "), lines[0])
            if says is not None:
                self.assertIn(says, lines[0])
            self.assertEqual(run.out, "")
            self.assertNotIn("Traceback", run.err)
            self.assertEqual(run.left_behind(), [])
        finally:
            run.clean_up()

    def test_bad_usage(self):
        for name, args, *says in self.CASES:
            with self.subTest(script=name, args=args):
                self.check_refused(name, args, *says)

    def test_screenshot_checks_where_its_picture_goes_first(self):
        # Before the fix the whole run was made, then thrown away at the end.
        folder = temp_dir(self)
        a_file = os.path.join(folder, "a-file")
        with open(a_file, "w", encoding="utf-8"):
            pass
        build_dir = os.path.dirname(os.path.dirname(artefact("RT_XCLOSE")))
        for out, says in [
            (os.path.join(a_file, "shot.png"), "not a folder"),
            (os.path.join(a_file, "deeper", "shot.png"), "not a folder"),
            (folder, "is a folder"),
            ("/proc/self/shot.png", "cannot write in /proc/self"),
            ("/dev/null", "not a regular file"),
        ]:
            with self.subTest(out=out):
                self.check_refused("screenshot", ["--out", out, "--build-dir", build_dir], says)

    def test_a_bad_sdl_folder_is_said_before_anything_is_done(self):
        # RT_SDL_LIBDIR chooses the SDL the children load; never the system's in its place.
        empty = temp_dir(self)
        for folder, says in (("/nonexistent/lib", "RT_SDL_LIBDIR=/nonexistent/lib: no such folder"),
                             (empty, f"RT_SDL_LIBDIR={empty} holds no libSDL2-2.0.so.0")):
            with self.subTest(folder=folder):
                run = Run([script("screenshot"), "--build-dir", "/nonexistent"], env={"RT_SDL_LIBDIR": folder})
                try:
                    self.assertEqual(run.finish(timeout=30), 2, run.err)
                    self.assertEqual(run.err.splitlines(), [f"screenshot: {says}"])
                    self.assertEqual(run.out, "")
                finally:
                    run.clean_up()

    def test_help(self):
        for name in ("setup", "demo", "test", "chroot-test", "lint", "screenshot", "soak", "bench", "sdl-build"):
            with self.subTest(script=name):
                run = Run([script(name), "--help"])
                try:
                    self.assertEqual(run.finish(timeout=30), 0, run.err)
                    self.assertIn("sage", run.out)
                finally:
                    run.clean_up()


class OutputTest(unittest.TestCase):
    """A script's own standard output or error failing: the script carries
    on, says so on the stream that still works and its status says so (1);
    bad usage stays 2. Never a traceback."""

    PYTHON_SCRIPTS = (("demo",), ("screenshot",), ("soak",), ("bench", "cost"), ("bench",))
    FULL = "No space left on device"
    CLOSED = "Bad file descriptor"

    def check(self, argv, redirect, status, says=None):
        run = Run(argv, redirect=redirect)
        self.addCleanup(run.clean_up)
        self.assertEqual(run.finish(timeout=60), status, run.err)
        self.assertNotIn("Traceback", run.err + run.out)
        if says is not None:
            self.assertEqual(run.err.splitlines(), [f"{os.path.basename(argv[0])}: cannot write to standard output: "
                                                    f"{says}"])
        return run

    def test_help_and_usage_errors(self):
        cases = [
            (["--help"], ">/dev/full", 1, self.FULL),
            (["--help"], ">&-", 1, self.CLOSED),
            (["--help"], "2>&-", 0, None),
            (["--bogus"], "2>&-", 2, None),
            (["--bogus"], "2>/dev/full", 2, None),
        ]
        for name, *command in self.PYTHON_SCRIPTS:
            for args, redirect, status, says in cases:
                with self.subTest(script=" ".join([name, *command]), args=args, redirect=redirect):
                    self.check([script(name), *command, *args], redirect, status, says)

    def test_bench_report_and_compare(self):
        results = os.path.join(ROOT, "docs", "benchmark", "results.json")
        first = os.path.join(ROOT, "docs", "benchmark", "results-first.json")
        for label, command, redirect, says in [
            ("report onto a full disk", "report", ">/dev/full", self.FULL),
            ("report with stdout closed", "report", ">&-", self.CLOSED),
            ("compare onto a full disk", "compare", ">/dev/full", self.FULL),
        ]:
            with self.subTest(label):
                out = temp_dir(self)
                args = ["report", results, "--out", out] if command == "report" else ["compare", first, results]
                self.check([script("bench"), *args], redirect, 1, says)
                if command == "report":  # what it wrote before printing stands
                    self.assertIn("table.md", os.listdir(out))


class InterruptTest(unittest.TestCase):
    """Ctrl+C (SIGINT), SIGTERM, SIGHUP, SIGQUIT or SIGUSR1 at any moment: the
    script ends at once with 128 + the signal, and leaves no X server, program
    or temporary file."""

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

    def test_a_signal_inside_a_weakref_callback_still_ends_it(self):
        # Python drops an exception raised in a weakref callback (importlib's
        # module locks have one): the signal's must be raised again.
        probe = os.path.join(self.out, "probe")
        with open(probe, "w", encoding="utf-8") as f:
            f.write(f"""import os, signal, sys, time, weakref
sys.path.insert(0, {SCRIPTS!r})
import harness


class Thing:
    pass


def body():
    thing = Thing()

    def callback(_ref):
        os.kill(os.getpid(), signal.SIGINT)
        for _ in range(1000):  # the handler runs here, inside the callback
            pass
    ref = weakref.ref(thing, callback)
    del thing
    time.sleep(20)
    return ref and 0


if sys.argv[1] == "main":
    harness.main("probe", body)
body()
""")
        for where in ("main", "before main"):
            with self.subTest(where=where):
                run = Run([sys.executable, "-S", probe, where])
                self.addCleanup(run.clean_up)
                status = run.finish(timeout=30)
                self.assertLess(time.monotonic() - run.started, 10, run.err)
                self.assertEqual(status, 130, run.err)
                self.assertNotIn("Exception ignored", run.err)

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

    def bench_cost(self):
        return [script("bench"), "cost", "--config", "software-lines", "--frames", "40", "--base-frames", "2",
                "--no-build", "--build-dir", artefact("RT_BUILD_DIR"), "--out", os.path.join(self.out, "cost")]

    def test_bench_cost_ends_its_callgrind_runs_at_once(self):
        # By then the probe is done and both runs are under callgrind.
        self.interrupt(self.bench_cost(), self.after(4.0))

    def test_lint_ends_clang_tidy(self):
        self.interrupt([script("lint"), "--only", "tidy", "--build-dir", artefact("RT_BUILD_DIR")], self.after(1.0))

    def test_screenshot(self):
        build_dir = os.path.dirname(os.path.dirname(artefact("RT_XCLOSE")))
        self.interrupt([script("screenshot"), "--build-dir", build_dir, "--out", os.path.join(self.out, "shot.png")],
                       self.after(0.5))

    def test_scripts_test_ends_a_build_under_way(self):
        fakes = FakeTools(dict(PASSING_TOOLS, cmake='case " $* " in *" --build "*) exec sleep 60 ;; esac; exit 0'))
        self.addCleanup(fakes.remove)
        for signum in (signal.SIGINT, signal.SIGUSR1):
            with self.subTest(signal=signal.Signals(signum).name):
                started = len(fakes.calls())
                self.interrupt([script("test"), "--jobs", "2"],
                               lambda run, n=started: any("--build" in c for c in fakes.calls()[n:]), signum,
                               env=fakes.env())

    def test_hangup_quit_and_user_signals(self):
        # A closed terminal (SIGHUP) is the common case; each signal is sent to
        # a few scripts, and each kind of script gets one.
        build_dir = os.path.dirname(os.path.dirname(artefact("RT_XCLOSE")))
        bench = [script("bench"), "--quick", "--rounds", "3", "--config", "software-lines", "--no-build",
                 "--build-dir", artefact("RT_BUILD_DIR"), "--out", os.path.join(self.out, "bench")]
        cases = [
            ("soak", self.soak(), signal.SIGHUP, self.after(3.0)),
            ("soak", self.soak(), signal.SIGQUIT, self.after(3.0)),
            ("soak", self.soak(), signal.SIGUSR1, self.after(3.0)),
            ("soak, as soon as it can", self.soak(), signal.SIGHUP, lambda run: run.handles(signal.SIGHUP)),
            ("screenshot", [script("screenshot"), "--build-dir", build_dir, "--out",
                            os.path.join(self.out, "shot.png")], signal.SIGQUIT, self.after(0.5)),
            ("bench", bench, signal.SIGUSR1, self.after(2.5)),
            ("bench cost", self.bench_cost(), signal.SIGHUP, self.after(4.0)),
            ("lint", [script("lint"), "--only", "tidy", "--build-dir", artefact("RT_BUILD_DIR")], signal.SIGHUP,
             self.after(1.0)),
            ("lint", [script("lint"), "--only", "tidy", "--build-dir", artefact("RT_BUILD_DIR")], signal.SIGQUIT,
             self.after(1.0)),
        ]
        for label, argv, signum, when in cases:
            with self.subTest(script=label, signal=signal.Signals(signum).name):
                self.interrupt(argv, when, signum)

    def test_demo_closes_the_window_then_exits(self):
        for signum in (signal.SIGINT, signal.SIGHUP):
            with self.subTest(signal=signal.Signals(signum).name):
                run = self.interrupt([script("demo"), "--build-dir",
                                      os.path.dirname(os.path.dirname(artefact("RT_XCLOSE"))), "--no-build",
                                      "--last-frame", os.path.join(self.out, "last.png")],
                                     # A close request can go to the window SDL is about to replace, and
                                     # then goes again.
                                     self.after(2.0), signum, env={"SDL_RENDER_DRIVER": "software"}, deadline=15.0)
                self.assertIn("closing the window", run.err)
                self.assertIn("the demo ended normally", run.err)


class DemoTest(unittest.TestCase):
    """scripts/demo on a machine with no display."""

    def test_private_server_says_when_rates_come_and_keeps_the_last_picture(self):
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

    def demo(self, args, env=None, redirect=None):
        """A demo run with the software renderer (quick to show a window)."""
        build_dir = os.path.dirname(os.path.dirname(artefact("RT_XCLOSE")))
        run = Run([script("demo"), "--build-dir", build_dir, "--no-build", *args],
                  env={"SDL_RENDER_DRIVER": "software", **(env or {})}, redirect=redirect)
        self.addCleanup(run.clean_up)
        return run

    def assert_nothing_left(self, run):
        self.assertNotIn("Traceback", run.err)
        self.assertEqual(run.left_behind(), [])
        self.assertEqual(os.listdir(run.tmp), [])

    def test_a_video_driver_without_an_x_window(self):
        # Nothing can close such a window: the demo used to wait for ever.
        for driver, signum, status in [("dummy", None, 1), ("offscreen", None, 1), ("dummy", signal.SIGINT, 130)]:
            with self.subTest(driver=driver, signal=signum and signal.Signals(signum).name):
                run = self.demo([] if signum else ["--seconds", "2"], env={"SDL_VIDEODRIVER": driver})
                if signum:
                    time.sleep(2)
                    run.proc.send_signal(signum)
                self.assertEqual(run.finish(timeout=60), status, run.err)
                self.assertIn("no X window to close", run.err)
                self.assert_nothing_left(run)

    def test_a_last_picture_that_cannot_be_saved(self):
        folder = temp_dir(self)
        a_file = os.path.join(folder, "a-file")
        with open(a_file, "w", encoding="utf-8"):
            pass
        for path in (os.path.join(a_file, "last.png"), "/proc/last.png", "/dev/full"):
            with self.subTest(path=path):
                run = self.demo(["--seconds", "2", "--last-frame", path])
                self.assertEqual(run.finish(timeout=60), 0, run.err)
                said = [line for line in run.err.splitlines() if path in line]
                self.assertEqual(len(said), 1, run.err)
                self.assertTrue(said[0].startswith(f"demo: could not save the window's last picture as {path}: "),
                                said[0])
                self.assertIn("the demo ended normally", run.err)
                self.assert_nothing_left(run)

    def test_its_own_output_closed(self):
        # Standard output is the program's: it says whether its rate lines were lost.
        run = self.demo(["--seconds", "2"], redirect=">&-")
        status = run.finish(timeout=60)
        if "cannot write the rate lines" in run.err:
            self.assertEqual(status, 1, run.err)
            self.assertIn("the demo ended with status 1", run.err)
        else:
            self.assertEqual(status, 0, run.err)
            self.assertIn("the demo ended normally", run.err)
        self.assert_nothing_left(run)
        # Its messages lost, the demo still goes through to the close.
        png = os.path.join(temp_dir(self), "last.png")
        run = self.demo(["--seconds", "2", "--last-frame", png], redirect="2>&-")
        self.assertEqual(run.finish(timeout=60), 1)
        self.assertTrue(os.path.exists(png), "the demo did not get as far as the close")
        self.assert_nothing_left(run)

    def test_a_stopped_x_server_on_display(self):
        server = harness.Xvfb()
        os.kill(server.proc.pid, signal.SIGSTOP)
        self.addCleanup(harness.clean_up)
        self.addCleanup(os.kill, server.proc.pid, signal.SIGCONT)
        with self.subTest("falls back to a private Xvfb"):
            run = self.demo(["--seconds", "2"], env={"DISPLAY": server.display})
            self.assertEqual(run.finish(timeout=60), 0, run.err)
            self.assertIn(f"no X server answers on DISPLAY={server.display}", run.err)
            self.assertIn("private Xvfb", run.err)
            self.assert_nothing_left(run)
        for moment, after in [("while it waits for an answer", 2.0), ("once it runs on its own server", 8.0)]:
            with self.subTest(f"Ctrl+C {moment}"):
                run = self.demo([], env={"DISPLAY": server.display})
                time.sleep(after)
                run.proc.send_signal(signal.SIGINT)
                self.assertEqual(run.finish(timeout=30), 130, run.err)
                self.assert_nothing_left(run)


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
    def test_chroot_test_skips_without_root_or_debootstrap_and_says_why(self):
        bare = temp_dir(self)  # a PATH of bash and dirname only
        for tool in ("bash", "dirname"):
            os.symlink(shutil.which(tool), os.path.join(bare, tool))
        # A copy that another user can read, wherever the checkout is.
        copy = temp_dir(self)
        os.mkdir(os.path.join(copy, "scripts"))
        for name in ("chroot-test", "lib.bash"):
            shutil.copy(script(name), os.path.join(copy, "scripts", name))
        for folder in (copy, os.path.join(copy, "scripts")):
            os.chmod(folder, 0o755)
        for why, prefix, env, says in [
            ("not root", ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"], None,
             "need root (running as uid 65534)"),
            ("no debootstrap", [], {"PATH": bare}, "debootstrap is not installed"),
        ]:
            with self.subTest(why):
                if prefix and os.geteuid() != 0:
                    self.skipTest("changing user needs root")
                run = Run([*prefix, os.path.join(copy, "scripts", "chroot-test")], env=env)
                self.addCleanup(run.clean_up)
                self.assertEqual(run.finish(timeout=30), 0, run.err)
                (line,) = run.out.splitlines()
                self.assertTrue(line.startswith("chroot-test: skipped: ") and says in line, line)

    def test_lint_fails_when_a_tool_cannot_run(self):
        # A tool that dies prints no finding, which is no reason to call it clean.
        for step, tool, path in [("tidy", "clang-tidy", "src/random_triangles.cpp"),
                                 ("flake8", "flake8", "scripts/harness.py")]:
            with self.subTest(tool):
                fakes = FakeTools({tool: "kill -KILL $$"})
                self.addCleanup(fakes.remove)
                run = Run([script("lint"), "--only", step, "--build-dir", artefact("RT_BUILD_DIR"), path],
                          env=fakes.env())
                self.addCleanup(run.clean_up)
                self.assertEqual(run.finish(timeout=60), 1, run.out + run.err)
                self.assertNotIn("clean", run.out)
                self.assertIn(tool, run.err)

    def test_lint_without_a_checkout_git_can_read(self):
        # git refuses a checkout owned by another user, and an export has no .git.
        for label, as_git, owner in [("an export of the sources", False, None),
                                     ("a checkout owned by another user", True, "nobody")]:
            with self.subTest(label):
                if owner is not None and os.geteuid() != 0:
                    self.skipTest("making a checkout another user owns takes root")
                copy = temp_dir(self)
                for name in ("scripts", "src", "tools", "preload", "tests", "bench", ".clang-format", ".clang-tidy",
                             ".flake8"):
                    source = os.path.join(ROOT, name)
                    if os.path.isdir(source):
                        shutil.copytree(source, os.path.join(copy, name))
                    else:
                        shutil.copy2(source, copy)
                # A finding in a script without an extension shows that the Python files are found too.
                with open(os.path.join(copy, "scripts", "soak"), "a", encoding="utf-8") as soak:
                    soak.write("unused = 1 \n")
                if as_git:
                    subprocess.run(["git", "init", "-q", copy], check=True)
                    subprocess.run(["git", "-C", copy, "add", "."], check=True)
                if owner is not None:
                    subprocess.run(["chown", "-R", f"{owner}:", copy], check=True)
                run = Run([os.path.join(copy, "scripts", "lint"), "--only", "format"])
                self.addCleanup(run.clean_up)
                self.assertEqual(run.finish(timeout=120), 0, run.out + run.err)
                self.assertRegex(run.out, r"clang-format: [1-9][0-9]* files")
                self.assertIn("lint: all clean", run.out)
                run = Run([os.path.join(copy, "scripts", "lint"), "--only", "flake8"])
                self.addCleanup(run.clean_up)
                self.assertEqual(run.finish(timeout=120), 1, run.out + run.err)
                self.assertIn("scripts/soak:", run.out)
                self.assertEqual(run.err, "lint: FAILED: flake8 (1 findings)\n")

    def test_lint_named_files_with_quotes(self):
        # Each file goes to its tool (a script by its first line), and a finding names the file.
        folder = temp_dir(self)
        for name, tool, body, failed in [
            ("it's clean.cpp", "cppcheck", "int main() { return 0; }\n", None),
            ("it's wrong.cpp", "cppcheck", "int main() {\n    int a[2] = {1, 2};\n    return a[2];\n}\n", "cppcheck"),
            ("it's clean.py", "flake8", "import os\n\nprint(os.sep)\n", None),
            ("it's wrong.py", "flake8", "import os\n", "flake8 (1 findings)"),
            ("it's a script", "flake8", "#!/usr/bin/python3 -S\nimport os\n", "flake8 (1 findings)"),
        ]:
            with self.subTest(name):
                path = os.path.join(folder, name)
                with open(path, "w", encoding="utf-8") as source:
                    source.write(body)
                run = Run([script("lint"), "--only", tool, path])
                self.addCleanup(run.clean_up)
                self.assertEqual(run.finish(timeout=120), 0 if failed is None else 1, run.out + run.err)
                # Whatever else lint's stderr holds is a step of its own that failed.
                self.assertEqual(run.err, "" if failed is None else f"lint: FAILED: {failed}\n")
                if failed is not None:
                    self.assertIn(path, run.out)

    def test_a_failed_build_ends_scripts_test(self):
        cmake = 'case " $* " in *" --build "*) echo "make: *** bad usage" >&2; exit 2 ;; esac; exit 0'
        fakes = FakeTools(dict(PASSING_TOOLS, cmake=cmake))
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
