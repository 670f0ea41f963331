"""The project's scripts seen from outside: bad usage, interrupts, the demo in
a private Xvfb, the caller's shell, and the faults of lint, scripts/test and
soak.

Run by CTest with the build's artefacts in the environment: RT_PROGRAM,
RT_XCLOSE, RT_SHIM and RT_BUILD_DIR (a build folder with
compile_commands.json). Each class can run alone:
    /usr/bin/python3 tests/scripts/test_scripts.py InterruptTest
"""

import json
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
sys.path.insert(0, os.path.join(ROOT, "tests"))
# A plain unittest program: no conftest.py puts scripts/ and tests/ on the path, hence E402.
from harness import boot, environment, files, processes, x11  # noqa: E402
from common import artefact  # noqa: E402
import demo  # noqa: E402  (scripts/demo.py, whose advice reader is tried on crafted files)


TEMP_DIRS = set()  # removed when the test is over, or when it is stopped (on_signal)


def temp_dir(test):
    """A folder removed when `test` is over (or the run is stopped)."""
    path = tempfile.mkdtemp(prefix="rt-scripts-out.")
    TEMP_DIRS.add(path)
    test.addCleanup(lambda: (TEMP_DIRS.discard(path), subprocess.run(["rm", "-rf", path], check=False)))
    return path


class Run:
    """One script run with a tag in its environment, so that whatever it
    started can be found afterwards however it was parented, and a TMPDIR of
    its own, so that what it left there can be seen."""

    live = set()

    def __init__(self, argv, env=None, redirect=None, cwd=None):
        """redirect: a shell redirection of the script's own streams, such as
        ">/dev/full" or "2>&-"; what it leaves alone is captured. cwd: where
        it starts (by default, where the test stands)."""
        self.tag = uuid.uuid4().hex
        self.tmp = tempfile.mkdtemp(prefix="rt-scripts-test.")
        # As on a machine with no display, and none of the caller's SDL settings.
        self.env = environment.child_env(RT_TEST_TAG=self.tag, TMPDIR=self.tmp, **(env or {}))
        if redirect is not None:
            argv = ["/bin/sh", "-c", f'exec "$@" {redirect}', "sh", *argv]
        self.proc = subprocess.Popen(argv, env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True, start_new_session=True, cwd=cwd)
        self.started = time.monotonic()
        self.out = self.err = ""
        Run.live.add(self)

    def finish(self, timeout=60):
        """Its exit status, once it has ended within `timeout` seconds (an
        idle machine's: processes.allowed)."""
        timeout = processes.allowed(timeout)
        try:
            self.out, self.err = self.proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            # What it left running may hold its output open.
            self.kill()
            self.out, self.err = self.proc.communicate()
            raise AssertionError(f"{self.proc.args} still running after {timeout}; stderr: {self.err}") from None
        return self.proc.returncode

    def tagged(self):
        """The pids of the processes that carry the run's tag."""
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                if processes.environ_of(pid).get("RT_TEST_TAG") == self.tag:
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
        # A file named that no tool chosen checks would pass unchecked.
        ("lint", ["--only", "format", "/nonexistent/lint.cpp"], "/nonexistent/lint.cpp: no such file"),
        ("lint", ["--only", "tidy", os.path.join(ROOT, "preload", "shim.hpp")], "checks C/C++ sources"),
        ("lint", ["--only", "flake8", os.path.join(ROOT, "src", "random_triangles.cpp")], "checks Python files"),
        ("lint", ["--only", "format", os.path.join(SCRIPTS, "soak")], "checks C/C++ files"),
        ("lint", [os.path.join(ROOT, "README.md")], "is neither C/C++"),
        ("screenshot", ["--bogus"]),
        ("screenshot", ["--out"]),
        ("soak", ["--bogus"]),
        ("soak", ["--duration", "forever"]),
        ("soak", ["--duration", "10", "--warmup", "20"]),
        ("soak", ["--interval", "0"]),
        ("soak", ["--env", "NO_EQUALS_SIGN"]),
        ("soak", ["--program", "/nonexistent/random_triangles"]),
        ("soak", ["--shim", "/nonexistent/libsdl_shim.so", "--program", "/bin/true", "--xclose", "/bin/true"],
         "shim not found"),
        # The rest is looked at before the program is, so it stands in here.
        ("soak", ["--duration", "5", "--program", "/bin/true", "--xclose", "/bin/true"], "default warm-up of 10 s"),
        ("soak", ["--env", "DISPLAY=:99", "--program", "/bin/true", "--xclose", "/bin/true"], "DISPLAY"),
        ("soak", ["--env", "LD_PRELOAD=/tmp/x.so", "--program", "/bin/true", "--xclose", "/bin/true"], "LD_PRELOAD"),
        ("soak", ["--env", "SHIM_LOG=/tmp/x", "--program", "/bin/true", "--xclose", "/bin/true"], "SHIM_LOG"),
        ("soak", ["--env", "=1", "--program", "/bin/true", "--xclose", "/bin/true"], "'=1'"),
        ("soak", ["--out", "/dev/null"], "not a folder"),
        ("soak", ["--out", "/etc/passwd/soak"], "lies below /etc/passwd"),
        ("soak", ["--out", "/proc/self"], "cannot write there"),
        # Every option is read before the build is looked for.
        ("soak", ["--build-dir", "/nonexistent", "--out", "/etc/passwd/soak"], "lies below /etc/passwd"),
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
        ("sdl-build", ["--web", "3.2"]),
        ("sdl-build", ["--web", "--windows", "2.26"]),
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
        # Where the picture goes is checked before the run, not after a run made only to be thrown away.
        folder = temp_dir(self)
        a_file = os.path.join(folder, "a-file")
        with open(a_file, "w", encoding="utf-8"):
            pass
        build_dir = os.path.dirname(os.path.dirname(artefact("RT_XCLOSE")))
        missing = os.path.join(folder, "missing", "dir")
        for out, says in [
            (os.path.join(folder, "new") + "/", "that names a folder, not a file"),
            (os.path.join(missing, "shot.png"), f"there is no folder {missing}"),
            (os.path.join(a_file, "shot.png"), "not a folder"),
            (os.path.join(a_file, "deeper", "shot.png"), "not a folder"),
            (folder, "is a folder"),
            ("/proc/self/shot.png", "cannot write in /proc/self"),
            ("/dev/null", "not a regular file"),
        ]:
            with self.subTest(out=out):
                self.check_refused("screenshot", ["--out", out, "--build-dir", build_dir], says)
        self.assertEqual(sorted(os.listdir(folder)), ["a-file"], "a folder was made")

    def test_a_bad_sdl_folder_is_said_before_anything_is_done(self):
        # RT_SDL_LIBDIR chooses the SDL the children load; never the system's in its place, nor
        # a library another user left: nobody's prefix, whose library has a constructor.
        empty = temp_dir(self)
        planted = os.path.join(temp_dir(self), "prefix")
        marker = os.path.join(empty, "constructor-ran")
        os.makedirs(os.path.join(planted, "lib"))
        library = os.path.join(planted, "lib", "libSDL2-2.0.so.0")
        code = f'__attribute__((constructor)) static void f(void) {{ fclose(fopen("{marker}", "w")); }}'
        done = subprocess.run(["cc", "-shared", "-fPIC", "-include", "stdio.h", "-o", library, "-x", "c", "-"],
                              input=code, text=True, capture_output=True, check=False)
        self.assertEqual(done.returncode, 0, done.stderr)
        for path in (library, os.path.dirname(library), planted):
            os.chown(path, 65534, 65534)
        cases = [("screenshot", "/nonexistent/lib", "RT_SDL_LIBDIR=/nonexistent/lib: no such folder"),
                 ("screenshot", empty, f"RT_SDL_LIBDIR={empty} holds no libSDL2-2.0.so.0"),
                 ("screenshot", "lib", "RT_SDL_LIBDIR=lib: give the folder's absolute path (the children run in "
                                       "other folders)"),
                 ("screenshot", f"{empty}:/usr/lib", f"RT_SDL_LIBDIR={empty}:/usr/lib: the dynamic linker would "
                                                     "take a name with ':' or ';' for more than one folder")]
        if os.geteuid() == 0:
            cases.append(("bench", os.path.dirname(library), f"RT_SDL_LIBDIR={planted}/lib: will not load from "
                                                             f"there: {planted}/lib belongs to nobody"))
        for name, folder, says in cases:
            with self.subTest(folder=folder):
                argv = ["list"] if name == "bench" else []
                run = Run([script(name), *argv, "--build-dir", "/nonexistent"], env={"RT_SDL_LIBDIR": folder})
                try:
                    self.assertEqual(run.finish(timeout=30), 2, run.err)
                    self.assertEqual(run.err.splitlines(), [f"{name}: {says}"])
                    self.assertEqual(run.out, "")
                finally:
                    run.clean_up()
        self.assertFalse(os.path.exists(marker))

    def test_help(self):
        for name in ("setup", "demo", "test", "chroot-test", "lint", "screenshot", "soak", "bench", "sdl-build"):
            with self.subTest(script=name):
                run = Run([script(name), "--help"])
                try:
                    self.assertEqual(run.finish(timeout=30), 0, run.err)
                    self.assertIn("sage", run.out)
                finally:
                    run.clean_up()


class CallerShellTest(unittest.TestCase):
    """The scripts from a shell whose settings are meant for other programs:
    each works as from a plain one. The Python scripts' settings (their
    module path without the script's folder, warnings as errors, Wine's
    architecture) one at a time and all at once; the bash scripts' (a CDPATH,
    with which cd prints where it went, no HOME, an exported
    SHELLOPTS=noclobber), each started by a relative name from the checkout,
    as a user types it."""

    PYTHON_SHELLS = {
        "PYTHONSAFEPATH=1": {"PYTHONSAFEPATH": "1"},
        "PYTHONWARNINGS=error": {"PYTHONWARNINGS": "error"},
        "WINEARCH=win32": {"WINEARCH": "win32"},
    }
    PYTHON_SHELLS["all of them"] = {name: value for shell in list(PYTHON_SHELLS.values())
                                    for name, value in shell.items()}

    def cases(self):
        """(script, arguments, status): usage and help of each, and the work
        of those that need no display."""
        results = os.path.join(ROOT, "docs", "benchmark", "results.json")
        first = os.path.join(ROOT, "docs", "benchmark", "results-first.json")
        cases = [(name, args, status) for name in ("demo", "screenshot", "soak", "bench")
                 for args, status in ((["--help"], 0), (["--bogus"], 2))]
        return cases + [("bench", ["report", results, "--out", temp_dir(self)], 0),
                        ("bench", ["compare", first, results], 0)]

    def test_the_python_scripts(self):
        for label, shell in self.PYTHON_SHELLS.items():
            for name, args, status in self.cases():
                with self.subTest(shell=label, script=name, args=args[:1]):
                    run = Run([script(name), *args], env=shell)
                    self.addCleanup(run.clean_up)
                    self.assertEqual(run.finish(timeout=60), status, run.err)
                    self.assertNotIn("Traceback", run.err)
                    self.assertNotIn("Warning", run.err)
                    if args == ["--help"]:
                        self.assertEqual(run.err, "")
                    if status == 0:
                        self.assertNotEqual(run.out, "")

    BASH_SHELLS = [("CDPATH=.", {"CDPATH": "."}), ("HOME unset", {"HOME": None}),
                   ("SHELLOPTS=noclobber", {"SHELLOPTS": "noclobber"})]

    def run_script(self, argv, env):
        run = Run(argv, env=env, cwd=ROOT)
        self.addCleanup(run.clean_up)
        return run.finish(timeout=120), run

    def test_bash_scripts(self):
        fakes = FakeTools(dict(PASSING_TOOLS, flake8="exit 0"))
        self.addCleanup(fakes.remove)
        two_files = [os.path.join("src", "random_triangles.cpp"), os.path.join("tools", "xclose.cpp")]
        prefix = os.path.join(temp_dir(self), "sdl")
        cases = [
            # argv, environment, status, a line of stdout, the whole of stderr
            (["scripts/setup", "--test"], fakes.env(), 0, "packages for --test are installed", ""),
            (["scripts/demo", "--help"], {}, 0, "usage: scripts/demo", ""),
            (["scripts/lint", "--only", "format", *two_files], {}, 0, "lint: all clean", ""),
            (["scripts/test", "--jobs", "2", "--no-sanitize"], fakes.env(), 0, "test: all passed", None),
            (["scripts/sdl-build", "--cached", "--prefix", prefix, "2.32"], {"XDG_CACHE_HOME": None}, 1, None,
             f"sdl-build: SDL 2.32 is not built in {prefix} (scripts/sdl-build 2.32 builds it)\n"),
        ]
        for label, shell in self.BASH_SHELLS:
            for argv, env, status, says, err in cases:
                with self.subTest(shell=label, script=" ".join(argv)):
                    code, run = self.run_script(argv, {**env, **shell})
                    self.assertEqual(code, status, run.out + run.err)
                    if says is not None:
                        self.assertTrue(any(says in line for line in run.out.splitlines()), run.out + run.err)
                    if err is not None:
                        self.assertEqual(run.err, err)


class OutputTest(unittest.TestCase):
    """A script's own standard output or error failing: the script carries
    on, says so on the stream that still works, as coreutils do, and its
    status says so (1); bad usage stays 2. Never a traceback."""

    SCRIPTS = (("demo",), ("screenshot",), ("soak",), ("bench", "cost"), ("bench",), ("setup",), ("test",),
               ("lint",), ("sdl-build",))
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
        for name, *command in self.SCRIPTS:
            for args, redirect, status, says in cases:
                with self.subTest(script=" ".join([name, *command]), args=args, redirect=redirect):
                    self.check([script(name), *command, *args], redirect, status, says)

    def test_bash_scripts_work_onto_a_full_disk(self):
        fakes = FakeTools({"dpkg-query": "printf 'ii '"})
        self.addCleanup(fakes.remove)
        # Their work goes on; the status says the output was lost.
        for name, args, env in [("lint", ["--only", "format", os.path.join(ROOT, "src", "random_triangles.cpp")], {}),
                                ("setup", ["--test"], fakes.env())]:
            with self.subTest(script=name):
                run = Run([script(name), *args], env=env, redirect=">/dev/full")
                self.addCleanup(run.clean_up)
                self.assertEqual(run.finish(timeout=60), 1, run.err)
                self.assertEqual(run.err.splitlines(), [f"{name}: cannot write to standard output: {self.FULL}"])

    def test_bench_report_and_compare(self):
        results = os.path.join(ROOT, "docs", "benchmark", "results.json")
        first = os.path.join(ROOT, "docs", "benchmark", "results-first.json")
        # Each with what it wrote into its folder before printing, which stands.
        for label, args, redirect, says, kept in [
            ("report onto a full disk", lambda out: ["report", results, "--out", out], ">/dev/full", self.FULL,
             ["table.md"]),
            ("report with stdout closed", lambda out: ["report", results, "--out", out], ">&-", self.CLOSED,
             ["table.md"]),
            ("compare onto a full disk", lambda out: ["compare", first, results], ">/dev/full", self.FULL, []),
        ]:
            with self.subTest(label):
                out = temp_dir(self)
                self.check([script("bench"), *args(out)], redirect, 1, says)
                for name in kept:
                    self.assertIn(name, os.listdir(out))


class InterruptTest(unittest.TestCase):
    """Ctrl+C (SIGINT), SIGTERM, SIGHUP, SIGQUIT or SIGUSR1 at any moment: the
    script ends at once with 128 + the signal, and leaves no X server, program
    or temporary file."""

    def soak(self):
        return [script("soak"), "--duration", "60", "--no-plot", "--program", artefact("RT_PROGRAM"),
                "--xclose", artefact("RT_XCLOSE"), "--shim", artefact("RT_SHIM"), "--out",
                os.path.join(self.out, "soak")]

    def setUp(self):
        self.out = temp_dir(self)

    def interrupt(self, argv, when, signum=signal.SIGINT, env=None, deadline=5.0, group=False):
        """Sends `signum` once `when(run)` is true and checks the aftermath;
        with `group`, to the script's whole process group, as a terminal does."""
        run = Run(argv, env=env)
        self.addCleanup(run.clean_up)
        limit = time.monotonic() + processes.allowed(60)
        while not when(run):
            if run.proc.poll() is not None:
                run.finish()
                self.fail(f"ended before the signal with {run.proc.returncode}: {run.err}")
            self.assertLess(time.monotonic(), limit, "the moment to interrupt never came")
            time.sleep(0.005)
        sent = time.monotonic()
        if group:
            os.killpg(run.proc.pid, signum)
        else:
            run.proc.send_signal(signum)
        status = run.finish(timeout=30)
        took = time.monotonic() - sent
        self.assertEqual(status, 128 + signum, run.err)
        deadline = processes.allowed(deadline)
        self.assertLess(took, deadline, f"took {took:.1f} s to stop, more than {deadline}")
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
from harness import boot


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
    boot.main("probe", body)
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

    def test_setup_lets_an_install_under_way_finish_its_step(self):
        # apt-get, in the foreground, takes the terminal's Ctrl+C itself and
        # ends the step it is in: the script waits for it, then ends with 130.
        fakes = FakeTools({"dpkg-query": "exit 1", "sudo": 'exec "$@"', "apt-get": """trap '' INT
case " $* " in *" install "*) sleep 1; echo "apt-get finished its step" >>"${0%/*}/calls.log" ;; esac"""})
        self.addCleanup(fakes.remove)
        self.interrupt([script("setup"), "--demo"], lambda run: any(" install " in c for c in fakes.calls()),
                       env=fakes.env(), group=True)
        self.assertIn("apt-get finished its step", fakes.calls())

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
        self.assertIn("waiting for the first rate line: it comes after 999 frames", run.err)
        self.assertIn(png, run.err)
        picture = files.read_image(png)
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
        # Nothing can close such a window: the demo must stop by itself, not wait for ever.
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

    def program_env(self, run):
        """The environment the demo gave the program, once it runs."""
        program = artefact("RT_PROGRAM")

        env = {}

        def found():
            for pid in run.tagged():
                try:
                    if os.path.samefile(os.readlink(f"/proc/{pid}/exe"), program):
                        env.update(processes.environ_of(pid))
                        return True
                except OSError:
                    continue
            return False
        self.assertTrue(processes.eventually(found, timeout=30), "the program did not start")
        return env

    def test_where_gl_draws_on_the_cpu_it_takes_the_fastest_settings_that_draw_the_same(self):
        # This machine has no GPU: llvmpipe draws, and SDL's defaults wait a long time for a rate line.
        folder = temp_dir(self)
        owned = os.path.join(folder, "owned")

        def advice(*entries):
            path = os.path.join(folder, f"advice-{uuid.uuid4().hex}.json")
            with open(path, "w", encoding="utf-8") as f:
                json.dump({"schema": demo.ADVICE_SCHEMA, "fastest_drawing": {"x11": list(entries)}}, f)
            return path

        crafted = advice({"name": "evil", "fps": 9999.0,
                          "env": {"LD_PRELOAD": "/tmp/x.so", "PATH": "/tmp/evil", "X": f"$(touch {owned})"}})
        escape = advice({"name": "fast", "fps": 900.0, "env": {"SDL_RENDER_DRIVER": "software\x1b]0;owned\x07"}})
        vulkan = advice({"name": "vulkan-lines", "fps": 900.0, "env": {"SDL_RENDER_DRIVER": "vulkan"}})
        fastest = demo.read_advice(demo.ADVICE)[0][2]
        for label, args, env, taken, said in [
            ("the committed advice", [], {}, fastest, "--sdl-defaults runs SDL's defaults instead"),
            ("--sdl-defaults", ["--sdl-defaults"], {}, {}, None),
            ("a GL setting of the user's", [], {"LIBGL_ALWAYS_SOFTWARE": "1"}, {}, None),
            ("an SDL hint of the user's", [], {"SDL_RENDER_BATCHING": "0"}, {"SDL_RENDER_BATCHING": "0"}, None),
            ("advice of names that are not SDL's", ["--advice", crafted], {}, {},
             "'LD_PRELOAD' is not an SDL hint"),
            ("a value with a terminal's escapes", ["--advice", escape], {}, {}, "SDL_RENDER_DRIVER has a value no SDL"),
            ("a renderer this SDL lacks", ["--advice", vulkan], {}, {}, "no settings of"),
        ]:
            with self.subTest(label):
                build_dir = os.path.dirname(os.path.dirname(artefact("RT_XCLOSE")))
                run = Run([script("demo"), "--build-dir", build_dir, "--no-build", "--seconds", "2", *args], env=env)
                self.addCleanup(run.clean_up)
                got = self.program_env(run)
                self.assertEqual(run.finish(timeout=60), 0, run.err)
                self.assertEqual({name: got[name] for name in fastest if name in got}, taken)
                self.assertNotIn("/tmp/x.so", got.get("LD_PRELOAD", ""))
                self.assertNotEqual(got.get("PATH"), "/tmp/evil")
                told = [line for line in run.err.splitlines() if "on the CPU" in line]
                self.assertEqual(len(told), 0 if said is None else 1, run.err)
                if said:
                    self.assertIn(said, told[0])
                self.assertIn("waiting for the first rate line: it comes after 999 frames", run.err)
                self.assertTrue(all(line.isprintable() for line in run.err.splitlines()), repr(run.err))
                self.assertFalse(os.path.exists(owned))
                self.assert_nothing_left(run)

    def test_advice_that_cannot_be_taken_is_said_in_one_line(self):
        folder = temp_dir(self)
        entry = {"name": "software-lines", "fps": 500.0, "env": {"SDL_RENDER_DRIVER": "software"}}

        def advice(*entries, schema=demo.ADVICE_SCHEMA):
            return json.dumps({"schema": schema, "fastest_drawing": {"x11": list(entries)}})

        for label, text, said in [
            ("missing", None, "cannot be read (No such file or directory)"),
            ("a FIFO, which nobody writes", "fifo", "is not a file"),
            ("empty", "", "is not readable advice"),
            ("not UTF-8", b"\xff\xfe{}", "is not readable advice"),
            ("nested 100,000 deep", "[" * 100_000 + "]" * 100_000, "nested too deeply"),
            ("too large", " " * (demo.ADVICE_LIMIT + 1), "is larger than an advice file"),
            ("another version", advice(entry, schema="random_triangles-advice/0"), "is not advice of this version"),
            ("a list", "[]", "is not advice of this version"),
            ("NaN", advice(dict(entry, fps=float("nan"))), "is not readable advice (NaN is not a finite number)"),
            ("an FPS of 0", advice(dict(entry, fps=0)), "its FPS is not a rate"),
            ("an FPS of 2**64", advice(dict(entry, fps=2 ** 64)), "its FPS is not a rate"),
            ("an FPS of 1e999", advice(entry).replace("500.0", "1e999"), "(1e999 is not a finite number)"),
            ("an FPS of true", advice(dict(entry, fps=True)), "its FPS is not a rate"),
            ("a name with escapes", advice(dict(entry, name="x\x1b[2J")), "its name is not a configuration's"),
            ("settings not an object", advice(dict(entry, env=["SDL_RENDER_DRIVER=software"])), "its settings"),
            ("LD_PRELOAD", advice(dict(entry, env={"LD_PRELOAD": "/tmp/x.so"})), "'LD_PRELOAD' is not an SDL hint"),
            ("PATH", advice(dict(entry, env={"PATH": "/tmp/evil"})), "'PATH' is not an SDL hint"),
            ("a command", advice(dict(entry, env={"X": "$(touch /tmp/owned)"})), "'X' is not an SDL hint"),
            ("a hint's value a command", advice(dict(entry, env={"SDL_RENDER_DRIVER": "$(touch /tmp/owned)"})),
             "SDL_RENDER_DRIVER has a value no SDL takes"),
            ("a hint's value not text", advice(dict(entry, env={"SDL_RENDER_BATCHING": 1})),
             "SDL_RENDER_BATCHING has a value no SDL takes"),
            ("an entry of more", advice(dict(entry, extra=1)), "is not a name, settings and FPS"),
        ]:
            with self.subTest(label):
                path = os.path.join(folder, "advice.json")
                if text is None:
                    path += ".missing"
                elif text == "fifo":
                    path = os.path.join(folder, "fifo")
                    os.mkfifo(path)
                else:
                    with open(path, "wb") as f:
                        f.write(text if isinstance(text, bytes) else text.encode())
                with self.assertRaises(demo.AdviceError) as caught:
                    demo.read_advice(path)
                message = str(caught.exception)
                self.assertIn(said, message)
                self.assertTrue(message.isprintable(), repr(message))
        with self.subTest("the fastest first"):
            path = os.path.join(folder, "advice.json")
            with open(path, "w", encoding="utf-8") as f:
                f.write(advice(entry, dict(entry, name="faster", fps=600)))
            self.assertEqual([name for _, name, _ in demo.read_advice(path)], ["faster", "software-lines"])

    def test_a_stopped_x_server_on_display(self):
        server = x11.Xvfb()
        os.kill(server.proc.pid, signal.SIGSTOP)
        self.addCleanup(boot.clean_up)
        self.addCleanup(os.kill, server.proc.pid, signal.SIGCONT)
        with self.subTest("falls back to a private Xvfb"):
            run = self.demo(["--seconds", "2"], env={"DISPLAY": server.display})
            self.assertEqual(run.finish(timeout=60), 0, run.err)
            self.assertIn(f"no X server answers on DISPLAY={server.display}", run.err)
            self.assertIn("private Xvfb", run.err)
            self.assert_nothing_left(run)
        # The demo waits for an answer as long as the load allows (x11.display_answers).
        for moment, after in [("while it waits for an answer", 2.0), ("once it runs on its own server", 8.0)]:
            with self.subTest(f"Ctrl+C {moment}"):
                run = self.demo([], env={"DISPLAY": server.display})
                time.sleep(processes.allowed(after))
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
                                 ("flake8", "flake8", "scripts/harness/boot.py")]:
            with self.subTest(tool):
                fakes = FakeTools({tool: "kill -KILL $$"})
                self.addCleanup(fakes.remove)
                run = Run([script("lint"), "--only", step, "--build-dir", artefact("RT_BUILD_DIR"),
                           os.path.join(ROOT, path)], env=fakes.env())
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

    def test_setup_without_root_or_sudo_prints_the_apt_line_it_would_run(self):
        # The stand-ins and the system's tools but sudo, whatever this machine has.
        fakes = FakeTools({"dpkg-query": "exit 1", "apt-get": "exit 1"})
        self.addCleanup(fakes.remove)
        os.chmod(fakes.dir, 0o755)
        for name in os.listdir("/usr/bin"):
            if name != "sudo" and not os.path.lexists(os.path.join(fakes.dir, name)):
                os.symlink(os.path.join("/usr/bin", name), os.path.join(fakes.dir, name))
        # A copy another user can read, wherever the checkout is (under /root, say).
        for name in ("setup", "lib.bash"):
            shutil.copy(os.path.join(SCRIPTS, name), os.path.join(fakes.dir, name))
        argv = ["/bin/bash", os.path.join(fakes.dir, "setup"), "--demo"]
        if os.geteuid() == 0:
            setpriv = shutil.which("setpriv")
            if setpriv is None:
                self.skipTest("setpriv is missing: cannot leave root")
            argv = [setpriv, "--reuid=nobody", "--regid=nogroup", "--clear-groups", *argv]
        run = subprocess.run(argv, env={"PATH": fakes.dir, "HOME": "/nonexistent"}, capture_output=True, text=True,
                             timeout=60, check=False)
        self.assertEqual(run.returncode, 1, run.stderr)
        line = run.stderr.splitlines()[-1].strip()
        self.assertTrue(line.startswith("apt-get update && apt-get install --no-install-recommends "), run.stderr)
        self.assertIn(" mesa-utils", line)
        self.assertEqual([call for call in fakes.calls() if call.startswith("apt-get")], [])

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

    def test_scripts_test_hands_its_jobs_to_lint(self):
        fakes = FakeTools(dict(PASSING_TOOLS, flake8="exit 0", nproc="echo 64"))
        self.addCleanup(fakes.remove)
        run = Run([script("test"), "--jobs", "2"], env=fakes.env())
        self.addCleanup(run.clean_up)
        self.assertEqual(run.finish(timeout=120), 0, run.out + run.err)
        self.assertRegex(run.out, r"== clang-tidy: [0-9]+ files, 2 at a time")

    def test_lint_takes_file_names_from_where_the_user_stands(self):
        # A file of the checkout is checked however it is named; one no tool chosen can check is an error.
        outside = temp_dir(self)
        with open(os.path.join(outside, "outside.cpp"), "w", encoding="utf-8") as source:
            source.write("int main() { return 0; }\n")
        build_dir = artefact("RT_BUILD_DIR")
        for cwd, args, status, says in [
            (os.path.join(ROOT, "src"), ["--only", "format", "random_triangles.cpp"], 0, "clang-format: 1 files"),
            (ROOT, ["--only", "tidy", "./src/random_triangles.cpp"], 0, "clang-tidy: 1 files"),
            ("/", ["--only", "tidy", os.path.join(ROOT, "src", "random_triangles.cpp")], 0, "clang-tidy: 1 files"),
            (outside, ["--only", "tidy", "outside.cpp"], 2,
             f"lint: clang-tidy cannot check {outside}/outside.cpp: it is not in {build_dir}/compile_commands.json"),
            (os.path.join(ROOT, "src"), ["--only", "format", "nosuch.cpp"], 2, "lint: nosuch.cpp: no such file"),
        ]:
            with self.subTest(cwd=cwd, args=args):
                run = Run([script("lint"), "--build-dir", build_dir, *args], cwd=cwd)
                self.addCleanup(run.clean_up)
                self.assertEqual(run.finish(timeout=120), status, run.out + run.err)
                if status == 0:
                    self.assertIn(says, run.out)
                    self.assertIn("lint: all clean", run.out)
                else:
                    self.assertEqual(run.err.splitlines(), [says])

    def test_soak_names_the_renderer_sdl_made(self):
        # SDL 2 takes its default renderer in silence when the one a hint names cannot start.
        soak = [script("soak"), "--duration", "3", "--warmup", "1", "--interval", "0.5", "--no-plot", "--program",
                artefact("RT_PROGRAM"), "--xclose", artefact("RT_XCLOSE"), "--shim", artefact("RT_SHIM")]
        for args in (["--renderer", "nosuch"], ["--renderer", "default", "--env", "SDL_RENDER_DRIVER=nosuch"]):
            with self.subTest(args=args):
                run = Run([*soak, *args, "--out", temp_dir(self)])
                self.addCleanup(run.clean_up)
                self.assertEqual(run.finish(timeout=60), 1, run.err)
                self.assertRegex(run.err, r"^soak: SDL made its \S+ renderer, not the nosuch one asked for\n$")
        run = Run([*soak, "--renderer", "default", "--out", temp_dir(self)])
        self.addCleanup(run.clean_up)
        run.finish(timeout=60)
        self.assertNotIn("Traceback", run.err)
        made = [line.split("renderer ", 1)[1] for line in run.out.splitlines() if line.startswith("run:")]
        self.assertEqual(len(made), 1, run.out + run.err)
        self.assertRegex(made[0], r"^(software|opengl|opengles2|opengles|vulkan)$", run.out)


def on_signal(signum, _frame):
    # The scripts run in sessions of their own, out of reach of a signal to
    # this process group: a test stopped from outside ends them itself.
    for run in list(Run.live):
        run.clean_up()
    for path in list(TEMP_DIRS):
        subprocess.run(["rm", "-rf", path], check=False)
    boot.clean_up()
    os._exit(128 + signum)


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)
    unittest.main()
