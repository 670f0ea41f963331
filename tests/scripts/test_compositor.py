"""The harness's private Wayland compositor (harness/wayland.py): its client's
output, status and environment, a frame shot through it, a full disk on its
side, and its end ending the client.

    /usr/bin/python3 tests/scripts/test_compositor.py -v
"""

import contextlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
from unittest import mock

SCRIPTS = os.path.dirname(os.path.abspath(os.environ.get(
    "RT_BENCH_SCRIPT", os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "bench"))))
# pytest's tests/conftest.py puts scripts/ on the path; run by hand, this does.
sys.path.insert(0, SCRIPTS)
from harness import boot, processes, wayland  # noqa: E402
import benchlib  # noqa: E402
from benchlib import running  # noqa: E402


@unittest.skipUnless(shutil.which("cage"), "cage is not installed")
class Compositor(unittest.TestCase):
    """wayland.HeadlessCompositor: a client runs in it and its status is kept;
    ending the compositor ends the client."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        self.addCleanup(boot.clean_up)
        boot.resume_signals()  # after an earlier test's clean_up()

    def client(self, body):
        path = os.path.join(self.tmp.name, "client")
        with open(path, "w", encoding="utf-8") as f:
            f.write(f"#!/bin/sh\n{body}\n")
        os.chmod(path, 0o755)
        return wayland.HeadlessCompositor({"client": path})

    def test_the_client_s_output_and_status_come_back(self):
        compositor = self.client('echo "on $WAYLAND_DISPLAY"; echo "log line" >"$SHIM_LOG"; exit 3')
        proc, client = compositor.launch(compositor.paths["client"], {}, handed=("SHIM_LOG",))
        self.addCleanup(client.close)
        proc.wait(30)
        processes.end(proc)
        self.assertEqual(client.status(), 3)
        self.assertTrue(client.text("out").startswith("on wayland-"), client.text("out"))
        self.assertEqual(client.text("SHIM_LOG"), "log line\n")

    def test_the_client_gets_the_listed_environment_and_its_own_settings_only(self):
        compositor = self.client("env")
        with mock.patch.dict(os.environ, {"RT_ROOT_ONLY": "x", "LANG": "C.UTF-8", "WLR_RENDERER": "gles2"}):
            proc, client = compositor.launch(compositor.paths["client"], {"SDL_RENDER_DRIVER": "software"})
        self.addCleanup(client.close)
        proc.wait(30)
        processes.end(proc)
        env = dict(line.split("=", 1) for line in client.text("out").splitlines() if "=" in line)
        self.assertEqual((env["LANG"], env["SDL_RENDER_DRIVER"], env["WLR_RENDERER"]),
                         ("C.UTF-8", "software", "pixman"))
        # Beside the list's: cage's and the shell's own, the launch's runtime
        # folder and home, and the preload (empty here), set inside.
        self.assertEqual(set(env) - {"PATH", "LC_ALL", "PWD", "WAYLAND_DISPLAY", "DISPLAY"},
                         {"LANG", "WLR_BACKENDS", "WLR_RENDERER", "WLR_LIBINPUT_NO_DEVICES", "SDL_VIDEODRIVER",
                          "SDL_VIDEO_WAYLAND_ALLOW_LIBDECOR", "MESA_SHADER_CACHE_DISABLE", "SDL_RENDER_DRIVER",
                          "XDG_RUNTIME_DIR", "HOME", "RT_CLIENT_PRELOAD", "LD_PRELOAD"})

    def test_what_a_client_leaves_is_read_back_as_its_word(self):
        # The client holds the descriptors it was handed, its status's too.
        junk_status = ('for f in /proc/self/fd/*; do case "$(readlink "$f")" in '
                       '*/status) echo junk >>"/dev/fd/${f##*/}";; esac; done')
        too_large = "the client's out is larger than 67108864 bytes"
        for body, check in [
            (junk_status, lambda client: self.assertIsNone(client.status())),
            ("head -c 67108865 /dev/zero",
             lambda client: self.assertRaisesRegex(wayland.ClientError, too_large, client.text, "out")),
        ]:
            with self.subTest(body=body):
                compositor = self.client(body)
                proc, client = compositor.launch(compositor.paths["client"], {})
                self.addCleanup(client.close)
                proc.wait(60)
                processes.end(proc)
                check(client)

    def test_a_wayland_run_takes_what_its_client_left_as_untrusted(self):
        np = benchlib.numpy()
        log = "GetTicks -> 0 @1000\nRenderPresent 1 @2000\nRenderPresent 2 @3000\nShot 512 512 x\n"
        for body, error in [
            # Escapes for the terminal, and a line without end.
            (r'printf "\033]0;owned\007%05000d\n" 0 >&2; exit 1', r"exit 1: \?\]0;owned\?0{290}\.\.\.$"),
            ('echo "RenderPresent x" >"$SHIM_LOG"', r"the shim's log, line 1 unreadable: 'RenderPresent x'$"),
            (f'printf "{log}" >"$SHIM_LOG"; printf "P6\\n5000 5000\\n255\\n" >"$SHIM_SHOT"',
             r"frame 1 does not read back: 5000x5000, not 512x512 to 4096x4096$"),
            # Times that no clock gives: the run is failed, not the results file.
            ('printf "GetTicks -> 0 @1000\\nRenderPresent 1 @3000\\nRenderPresent 2 @2000\\n" >"$SHIM_LOG"',
             r"^present timestamps do not increase$"),
        ]:
            with self.subTest(body=body):
                path = os.path.join(self.tmp.name, "client")
                with open(path, "w", encoding="utf-8") as f:
                    f.write(f"#!/bin/sh\n{body}\n")
                os.chmod(path, 0o755)
                compositor = wayland.HeadlessCompositor({"program": path, "shim": os.devnull})
                record, picture = running.run_config({"name": "c", "env": {}, "video": "wayland"},
                                                     {"compositor": compositor}, None, {"frames": 10, "ms": 1000},
                                                     np.zeros((512, 512, 3), dtype=np.uint8), 1)
                self.assertEqual((record["status"], picture), ("failed", None))
                self.assertRegex(record["error"], error)

    def test_a_full_file_system_is_named_as_the_cause(self):
        # In a mount namespace of its own, on a tmpfs filled once the
        # compositor's files are in: the shell cannot record the status.
        script = """if True:
            import os, subprocess, sys, tempfile
            subprocess.run(["mount", "--make-rprivate", "/"], check=True)
            top, client = sys.argv[1:]
            subprocess.run(["mount", "-t", "tmpfs", "-o", "size=8m,mode=755", "tmpfs", top], check=True)
            os.environ["TMPDIR"] = top
            sys.path.insert(0, os.path.dirname(os.path.abspath(sys.argv[0])))
            from benchlib import running
            from harness import boot, wayland
            compositor = wayland.HeadlessCompositor({"program": client, "shim": os.devnull})
            with open(os.path.join(top, "filler"), "wb", buffering=0) as f:
                try:
                    while True:
                        f.write(bytes(65536))
                except OSError:
                    pass
            record, _ = running.run_config({"name": "c", "env": {}, "video": "wayland"},
                                           {"compositor": compositor}, None, {"frames": 10, "ms": 1000}, None, 1)
            print(record.get("error"))
            boot.clean_up()
        """
        client = os.path.join(self.tmp.name, "client")
        with open(client, "w", encoding="utf-8") as f:
            f.write("#!/bin/sh\necho on\n")
        os.chmod(client, 0o755)
        top = os.path.join(self.tmp.name, "small")
        os.mkdir(top)
        os.chmod(self.tmp.name, 0o755)
        done = subprocess.run(["unshare", "--mount", sys.executable, "-c", script, top, client],
                              cwd=SCRIPTS, capture_output=True, text=True,
                              timeout=120, check=False)
        if done.returncode != 0 and "unshare" in done.stderr:
            self.skipTest(f"no mount namespace here: {done.stderr.strip()}")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertRegex(done.stdout, r"^the compositor's side could not write its files: no space left on the file "
                                      rf"system of {re.escape(top)}/\S+\n$")

    def test_ending_the_compositor_ends_its_client(self):
        compositor = self.client("exec sleep 300")
        proc, client = compositor.launch(compositor.paths["client"], {})
        processes.end(proc)
        self.assertIsNone(client.status())
        left = []
        for pid in filter(str.isdigit, os.listdir("/proc")):
            with contextlib.suppress(OSError):
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    if compositor.folder.encode() in f.read():
                        left.append(pid)
        self.assertEqual(left, [])
        client.close()
        boot.clean_up()
        self.assertFalse(os.path.exists(compositor.folder))


if __name__ == "__main__":
    unittest.main()
