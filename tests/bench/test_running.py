"""The bench for real, on what this build made: the all-cores ceiling's
threads, two benches at once, a lost display, a caller's shell, results
kept on Ctrl+C or a full disk, `bench list`, the progress lines, and each
run's bounds."""

import contextlib
import io
import json
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
from unittest import mock

from bench_common import read, run_script, A, CEILING_BINARY, BUILD_DIR, ceiling_threads, small_disk, SCRIPT
from harness import boot, processes, x11  # scripts/, which bench_common puts on the path
from benchlib import counting, results as results_io, running
from caller_shell import caller_shell, recorded, stand_in  # tests/, which bench_common puts on the path


@unittest.skipUnless(CEILING_BINARY, "needs rt_ceiling in RT_CEILING (ctest sets it)")
class UsableCpus(unittest.TestCase):
    def test_the_all_cores_ceiling_and_the_copies_take_a_thread_per_cpu_it_may_use(self):
        # A CPU quota, if the test runs under one, caps what taskset gives.
        *_, anyway = ceiling_threads(CEILING_BINARY)
        allowed = sorted(os.sched_getaffinity(0))
        self.assertLessEqual(anyway, len(allowed))
        for cpus, counts in ((allowed[:1], [1]), (allowed[:2], [1, 2]), (allowed[:3], [1, 2, 3]),
                             (allowed[:5], [1, 2, 4, 5])):
            if len(cpus) > anyway:
                continue
            with self.subTest(cpus=cpus):
                self.assertEqual(ceiling_threads(CEILING_BINARY, cpus), (counts, len(cpus), len(cpus)))


def display_of(pid):
    """The display number an X server `pid` listens on, from its sockets in
    /proc/net/unix, or None."""
    inodes = set()
    with contextlib.suppress(OSError):
        for fd in os.listdir(f"/proc/{pid}/fd"):
            with contextlib.suppress(OSError):
                link = os.readlink(f"/proc/{pid}/fd/{fd}")
                if link.startswith("socket:["):
                    inodes.add(link[8:-1])
    with open("/proc/net/unix", encoding="ascii", errors="replace") as f:
        for fields in (line.split() for line in f):
            if len(fields) == 8 and fields[6] in inodes and re.fullmatch(r"@?/tmp/\.X11-unix/X\d+", fields[7]):
                return int(fields[7].rsplit("X", 1)[1])
    return None


@unittest.skipUnless(BUILD_DIR, "needs a build in RT_BUILD_DIR (ctest sets it)")
class LostDisplay(unittest.TestCase):
    """The bench's private Xvfb killed after a round, and another server (one
    that lets anyone in) started on its number: nothing more is measured on
    it, and the bench says why it stopped."""

    def test_the_runs_after_its_server_is_lost_are_not_measured_on_another(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        env = {name: value for name, value in os.environ.items() if name != "DISPLAY"}
        err_path = os.path.join(tmp.name, "err")
        with open(err_path, "w", encoding="utf-8") as err:
            bench_run = subprocess.Popen(
                [sys.executable, SCRIPT, "run", "--quick", "--rounds", "3", "--config", "software-lines", "--no-build",
                 "--build-dir", BUILD_DIR, "--out", os.path.join(tmp.name, "out")],
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err, env=env)
        self.addCleanup(bench_run.wait)
        self.addCleanup(bench_run.kill)
        deadline = time.monotonic() + 120
        while " FPS over " not in read(err_path):  # a round measured, its line whole
            self.assertIsNone(bench_run.poll(), read(err_path))
            self.assertLess(time.monotonic(), deadline, read(err_path))
            time.sleep(0.05)
        with open(f"/proc/{bench_run.pid}/task/{bench_run.pid}/children", encoding="ascii") as f:
            children = [int(pid) for pid in f.read().split()]
        servers = [pid for pid in children if os.path.basename(os.readlink(f"/proc/{pid}/exe")) == "Xvfb"]
        self.assertEqual(len(servers), 1, read(err_path))
        number = display_of(servers[0])
        self.assertIsNotNone(number)
        # What it said before the kill: a loaded machine may have run more rounds by then.
        before = len(read(err_path))
        os.kill(servers[0], 9)
        while display_of(servers[0]) is not None:
            time.sleep(0.01)
        stranger = subprocess.Popen(["Xvfb", f":{number}", "-nolisten", "tcp"], stdin=subprocess.DEVNULL,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            code = bench_run.wait(240)
        finally:
            stranger.terminate()  # it removes its lock and socket itself
            stranger.wait()
        said = read(err_path)
        self.assertEqual(code, 1, said)
        # Whichever it sees first: its server gone, or a server there that
        # does not take its cookie.
        self.assertRegex(said, rf"bench: lost the display: the private X server on :{number} "
                               r"(ended \(signal 9\)|does not answer its own cookie); no more runs are measured")
        self.assertNotIn(" FPS over ", said[before:], "a run was measured on the other server")


@unittest.skipUnless(BUILD_DIR, "needs a build in RT_BUILD_DIR (ctest sets it)")
class TwoBenches(unittest.TestCase):
    """A bench under way (on two CPUs, through taskset) holds its output
    folder: a second bench or a report into it is refused, a bench elsewhere
    says that the two measure each other's load, and the first one's results
    are whole."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        tmp = cls.tmp.name
        cls.out = os.path.join(tmp, "out")
        cls.cpus = sorted(os.sched_getaffinity(0))[:2]
        env = {name: value for name, value in os.environ.items() if name != "DISPLAY"}
        env["MESA_RT_BENCH_MARK"] = "x y"  # a setting the GL stack would see, which Mesa does not read
        err_path = os.path.join(tmp, "first.err")
        with open(err_path, "w", encoding="utf-8") as err:
            cls.first = subprocess.Popen(
                ["taskset", "-c", ",".join(map(str, cls.cpus)), sys.executable, SCRIPT, "run", "--quick", "--rounds",
                 "2", "--config", "software-lines", "--no-build", "--build-dir", BUILD_DIR, "--out", cls.out],
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err, env=env)
        try:
            # It holds the folder before it says anything.
            deadline = time.monotonic() + processes.allowed(60)
            while not read(err_path) and cls.first.poll() is None and time.monotonic() < deadline:
                time.sleep(0.05)
            cls.second = run_script(["run", "--quick", "--rounds", "1", "--config", "software-lines", "--no-build",
                                     "--build-dir", BUILD_DIR, "--out", cls.out], env=env)
            results_file = os.path.join(tmp, "a.json")
            with open(results_file, "w", encoding="utf-8") as f:
                json.dump(A, f)
            cls.report = run_script(["report", results_file, "--out", cls.out], env=env)
            os.mkdir(os.path.join(tmp, "no-build"))
            cls.elsewhere = run_script(["--quick", "--no-build", "--build-dir", os.path.join(tmp, "no-build"),
                                        "--out", os.path.join(tmp, "elsewhere")], env=env)
            cls.met_under_way = cls.first.poll() is None
            cls.first_code = cls.first.wait(240)
        except BaseException:
            cls.first.kill()
            cls.first.wait()
            cls.tmp.cleanup()
            raise
        cls.first_err = read(err_path)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_a_second_bench_or_a_report_into_its_folder_is_refused(self):
        self.assertTrue(self.met_under_way, "the first bench ended before the others ran")
        for label, (code, out, err) in (("bench", self.second), ("report", self.report)):
            with self.subTest(label):
                self.assertEqual(code, 2, err)
                self.assertEqual(out, "")
                self.assertEqual(err.splitlines(), [
                    f"bench: --out {self.out}: another bench (pid {self.first.pid}) is writing its results there; "
                    "wait for it or choose another --out"])

    def test_a_bench_elsewhere_says_the_other_is_measuring(self):
        code, _, err = self.elsewhere
        self.assertEqual(code, 1, err)  # it stops at the empty build folder
        self.assertIn(f"bench: warning: another bench is measuring on this machine (pid {self.first.pid}: ", err)
        self.assertIn("each measures the other's load", err)

    def test_the_first_one_s_results_are_whole_and_record_the_cpus_and_settings_it_ran_with(self):
        self.assertEqual(self.first_code, 0, self.first_err)
        self.assertNotIn("is writing its results there", self.first_err)
        results_ = results_io.read(os.path.join(self.out, "results.json"))
        *_, anyway = ceiling_threads(os.path.join(BUILD_DIR, "bench", "rt_ceiling"))
        want = min(len(self.cpus), anyway)
        self.assertEqual(results_["machine"]["usable_cpus"], want)
        self.assertEqual(results_["ceiling"]["all_cores_threads"], want)
        self.assertEqual([p["threads"] for p in results_["ceiling"]["scaling"]], [1, 2][:want])
        code, out, err = run_script(["report", os.path.join(self.out, "results.json")])
        self.assertEqual(code, 0, err)
        self.assertIn(f"frames in flight on {want} threads, each drawing whole frames, a frame done only once every "
                      f"frame before it is; the run could use {want} of the machine's {os.cpu_count()} CPUs", out)
        self.assertIn(f"{want} independent copies of its one-core loop", out)
        # Left out by name: the caller's values are not the results' to keep.
        self.assertIn("MESA_RT_BENCH_MARK", results_["environment"]["dropped"])
        self.assertNotIn("x y", read(os.path.join(self.out, "results.json")))
        self.assertIn("the caller's settings left out of the runs: ", out)
        self.assertIn("`MESA_RT_BENCH_MARK`", out)


def reached(env, shell):
    """The caller's settings in `shell` that `env` holds as the caller set them."""
    return sorted(name for name, value in shell.items() if env.get(name) == value)


@unittest.skipUnless(BUILD_DIR, "needs a build in RT_BUILD_DIR (ctest sets it)")
class CallerShell(unittest.TestCase):
    """A bench run from a shell full of settings that would change what it
    measures: none reaches any of its children (each stood in for by a
    program that keeps its environment, then runs the real one), the run
    succeeds, and its results record each child's environment as it was and
    the names it left out."""

    KINDS = {"program": "src/random_triangles", "reference": "bench/rt_reference", "ceiling": "bench/rt_ceiling",
             "probe": "bench/rt_probe"}

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        tmp = cls.tmp.name
        cls.records = os.path.join(tmp, "records")
        os.mkdir(cls.records)
        build = os.path.join(tmp, "build")
        for kind, part in cls.KINDS.items():
            stand_in(os.path.join(build, part), os.path.join(cls.records, kind), os.path.join(BUILD_DIR, part))
        os.mkdir(os.path.join(build, "preload"))
        cls.shim = os.path.join(build, "preload", "libsdl_shim.so")
        os.symlink(os.path.join(BUILD_DIR, "preload", "libsdl_shim.so"), cls.shim)
        cls.tools = os.path.join(tmp, "bin")
        stand_in(os.path.join(cls.tools, "Xvfb"), os.path.join(cls.records, "xvfb"), shutil.which("Xvfb"))
        stand_in(os.path.join(cls.tools, "valgrind"), os.path.join(cls.records, "valgrind"))
        cls.shell = caller_shell()
        cls.env = {**{name: value for name, value in os.environ.items() if name != "DISPLAY"}, **cls.shell,
                   "PATH": cls.tools + os.pathsep + os.environ["PATH"]}
        cls.out = os.path.join(tmp, "out")
        cls.ran = run_script(["run", "--quick", "--rounds", "1", "--config", "software-lines", "--no-build",
                              "--build-dir", build, "--out", cls.out], env=cls.env, timeout=240)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_no_child_of_a_run_gets_the_caller_s_settings(self):
        code, _, err = self.ran
        self.assertEqual(code, 0, err)
        for kind in (*self.KINDS, "xvfb"):
            with self.subTest(kind):
                envs = recorded(os.path.join(self.records, kind))
                self.assertTrue(envs, f"no {kind} ran")
                for env in envs:
                    self.assertEqual(reached(env, self.shell), [])

    def test_the_results_keep_each_child_s_environment_and_the_names_left_out(self):
        raw = results_io.read_raw(os.path.join(self.out, "results.json"))
        environment = raw["environment"]
        self.assertEqual(sorted(set(self.shell) - set(environment["dropped"])), [])
        own = raw["configs"][0]["env"]
        for kind in (*self.KINDS, "xvfb"):
            with self.subTest(kind):
                kept = [{name: value for name, value in env.items() if name not in own}
                        for env in recorded(os.path.join(self.records, kind))]
                self.assertIn(environment["children"][kind], kept)
        code, out, err = run_script(["report", os.path.join(self.out, "results.json")])
        self.assertEqual(code, 0, err)
        self.assertIn("`GALLIVM_PERF`", out)

    def test_valgrind_does_not_get_the_caller_s_settings(self):
        # bench cost's runs: the program under valgrind, each in an Xvfb of its own.
        config = {"name": "software-lines", "env": {"SDL_RENDER_DRIVER": "software"}, "video": "x11"}
        paths = {"program": os.path.join(BUILD_DIR, "src", "random_triangles"), "shim": self.shim}
        self.addCleanup(boot.clean_up)
        with mock.patch.dict(os.environ, self.env):
            run = counting.CallgrindRun(config, 4, paths, 30)
            self.assertTrue(processes.eventually(lambda: run.poll() is not None, 30))
        (env,) = recorded(os.path.join(self.records, "valgrind"))
        self.assertEqual(reached(env, self.shell), [])
        self.assertEqual(env["SHIM_CLOSE_AFTER"], "4")


@unittest.skipUnless(BUILD_DIR, "needs a build in RT_BUILD_DIR (ctest sets it)")
class KeptResults(unittest.TestCase):
    """What finished is kept: the results file is written as the runs end,
    whole, before anything made from it; a Ctrl+C in the last pass leaves it
    in --out, a full --out leaves it in the temporary folder, each said in
    one line."""

    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.tmp = tmp.name
        self.env = {**{k: v for k, v in os.environ.items() if k != "DISPLAY"}, "TMPDIR": self.tmp}

    def bench(self, out, wrap=()):
        argv = [*wrap, sys.executable, SCRIPT, "run", "--quick", "--rounds", "1", "--config", "software-lines",
                "--no-build", "--build-dir", BUILD_DIR, "--out", out]
        err = open(os.path.join(self.tmp, "bench.err"), "w+", encoding="utf-8")
        self.addCleanup(err.close)
        proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err, env=self.env)
        self.addCleanup(lambda: proc.poll() is None and (proc.kill(), proc.wait()))
        return proc, err

    def test_ctrl_c_in_the_last_pass_keeps_every_round_that_finished(self):
        out = os.path.join(self.tmp, "a b;c")
        proc, err = self.bench(out)
        deadline = time.monotonic() + 180
        while "bench: calls timed: software-lines" not in read(err.name):
            self.assertIsNone(proc.poll(), read(err.name))
            self.assertLess(time.monotonic(), deadline, read(err.name))
            time.sleep(0.05)
        proc.send_signal(signal.SIGINT)
        self.assertEqual(proc.wait(60), 130, read(err.name))
        path = os.path.join(out, "results.json")
        self.assertEqual(read(err.name).splitlines()[-1],
                         f"bench: interrupted (SIGINT); what finished (2 of 3 runs) is in {path}")
        kept = results_io.read(path)
        self.assertEqual(kept["cut_short"], "interrupted (SIGINT)")
        [config] = kept["configs"]
        self.assertEqual((config["status"], len(config["rounds"]), config["breakdown"]["status"]), ("ok", 1, "none"))
        self.assertEqual(len(kept["ceiling"]["rounds"]), 1)
        self.assertTrue(kept["command"].endswith(f" --out {shlex.quote(out)}"), kept["command"])
        self.assertIn("each run: up to 1000 frames or 1.5 s", read(err.name))
        self.assertEqual(sorted(os.listdir(out)), ["results.json"])  # no by-product before it

    def bench_into_a_small_disk(self, size, free):
        """A bench into a tmpfs of `size` with `free` left (a mount of its
        own namespace, gone with it): its status, its standard error, and
        --out, copied to --out.kept once it has ended."""
        wrap, out = small_disk(self, self.tmp, size, free)
        proc, err = self.bench(out, wrap=wrap)
        code = proc.wait(240)
        return code, read(err.name), out

    def test_a_full_output_folder_leaves_what_finished_in_the_temporary_folder(self):
        code, err, out = self.bench_into_a_small_disk(65536, 0)
        self.assertEqual(code, 1, err)
        last = err.splitlines()[-1]
        self.assertRegex(last, rf"^bench: --out {re.escape(out)}: results.json cannot be written \(No space left on "
                               rf"device\); what finished \([12] of 3 runs\) is in {re.escape(self.tmp)}/bench-results-"
                               r"\w+\.json$")
        kept = results_io.read(last.rsplit(" ", 1)[1])
        self.assertEqual(kept["cut_short"], "results.json could not be written (No space left on device)")
        self.assertEqual(len(kept["ceiling"]["rounds"]), 1)
        self.assertNotIn("calls timed", err)  # it stopped there

    def test_the_results_come_before_the_pictures_a_full_disk_refuses(self):
        # Room for the results file twice over (a temporary name, then renamed), not for a frame's picture.
        code, err, out = self.bench_into_a_small_disk(1 << 20, 400 << 10)
        self.assertEqual(code, 1, err)
        path = os.path.join(out, "results.json")
        self.assertEqual(err.splitlines()[-1], f"bench: --out {out}: frames/ cannot be written (No space left on "
                                               f"device); results.json is written there, and scripts/bench report "
                                               f"{path} makes the table and the pictures again")
        kept = results_io.read_raw(os.path.join(self.tmp, "out.kept", "results.json"))
        self.assertNotIn("cut_short", kept)
        [config] = kept["configs"]
        self.assertEqual((len(config["rounds"]), config["timed"]["round"]), (1, None))
        self.assertNotIn("frame1_png", config)  # it names no picture that is not there


@unittest.skipUnless(BUILD_DIR, "needs a build in RT_BUILD_DIR (ctest sets it)")
class Listing(unittest.TestCase):
    """list needs rt_probe alone, and a private Xvfb only when no display
    answers."""

    def test_list_takes_the_probe_alone_and_a_server_only_without_a_display(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        build = os.path.join(tmp.name, "build")
        os.makedirs(os.path.join(build, "bench"))
        os.symlink(os.path.join(BUILD_DIR, "bench", "rt_probe"), os.path.join(build, "bench", "rt_probe"))
        tools = os.path.join(tmp.name, "bin")
        os.mkdir(tools)
        with open(os.path.join(tools, "Xvfb"), "w", encoding="utf-8") as f:
            f.write("#!/bin/sh\necho 'no server from this one' >&2\nexit 1\n")
        os.chmod(os.path.join(tools, "Xvfb"), 0o755)
        self.addCleanup(boot.clean_up)
        server = x11.Xvfb()
        clean = {name: value for name, value in os.environ.items() if name != "DISPLAY"}
        no_xvfb = {**clean, "PATH": tools + os.pathsep + os.environ["PATH"]}
        for label, env, status in [
            ("a display that answers, no Xvfb to start",
             {**no_xvfb, "DISPLAY": server.display, "XAUTHORITY": server.authority}, 0),
            ("no display, no Xvfb to start", no_xvfb, 1),
            ("no display", clean, 0),
        ]:
            with self.subTest(label):
                code, out, err = run_script(["list", "--no-build", "--build-dir", build], env=env)
                self.assertEqual(code, status, err)
                if status == 0:
                    self.assertIn("plain  (x11) \n", out)
                    self.assertIn("software-lines-wayland  (wayland) SDL_RENDER_DRIVER=software", out)
                else:
                    self.assertEqual((out, err), ("", "bench: Xvfb did not start: no server from this one\n"))


class ProgressLines(unittest.TestCase):
    def test_without_a_terminal_each_step_is_a_line_with_the_time_left(self):
        progress = running.Progress([(1, "ceiling"), (1, "plain"), (2, "plain"), (2, "ceiling")],
                                    lambda name: 10.0 if name == "ceiling" else 100.0)
        err = io.StringIO()
        self.addCleanup(boot.set_name, boot.script_name())
        boot.set_name("bench")
        with contextlib.redirect_stderr(err):
            progress.live = False
            progress.begin(1, 2, "ceiling")
            progress.end("ceiling", "1000 FPS")
            progress.begin(1, 2, "plain")
        lines = err.getvalue().splitlines()
        self.assertEqual(lines[0], "bench: round 1/2: ceiling (1/4), about 4 min left")
        self.assertEqual(lines[1], "bench:   ceiling: 1000 FPS")
        # The ceiling has taken (next to) nothing: what is left is the two plain runs.
        self.assertEqual(lines[2], "bench: round 1/2: plain (2/4), about 3 min left")


if __name__ == "__main__":
    unittest.main()


class RunBounds(unittest.TestCase):
    def test_each_run_is_closed_at_its_budget_s_frames_or_milliseconds_on_either_video_driver(self):
        # Every figure of a configuration covers the same frames: a run that
        # went past the budget's frames would measure another part of the
        # sequence than the reference and the other runs.
        seen = {}

        def on_x11(_program, _shim, _display, settings, *_rest):
            seen["x11"] = settings
            return "stopped before the launch"

        def on_wayland(_compositor, settings, *_rest):
            seen["wayland"] = settings
            return "stopped before the launch"

        paths = {"program": "random_triangles", "shim": "libsdl_shim.so", "compositor": object()}
        with mock.patch.object(running, "_run_on_x11", on_x11), \
                mock.patch.object(running, "_run_on_wayland", on_wayland):
            for mode, budget in running.BUDGETS.items():
                for video in ("x11", "wayland"):
                    config = {"name": "software-lines", "env": {"SDL_RENDER_DRIVER": "software"}, "video": video}
                    record, _ = running.run_config(config, paths, ":0", budget, None, 1)
                    with self.subTest(mode=mode, video=video):
                        self.assertEqual(record["error"], "stopped before the launch")
                        self.assertEqual((seen[video]["SHIM_CLOSE_AFTER"], seen[video]["SHIM_CLOSE_AFTER_MS"]),
                                         (budget["frames"], budget["ms"]))
