"""The bench's output folders (benchlib/outputs.py)."""

import os
import subprocess
import sys
import unittest

from bench_common import run_script, A, Files, small_disk, SCRIPT


class OutputFolders(Files):
    """A place the results cannot go is refused before any work: by a bench
    before its build and its runs, by a report before its charts."""

    def test_an_unusable_output_folder_is_refused_at_once(self):
        tmp = self.tmp.name
        self.file("a-file", "x")
        os.makedirs(os.path.join(tmp, "taken", "results.json"))
        os.makedirs(os.path.join(tmp, "frames-taken"))
        self.file(os.path.join("frames-taken", "frames"), "x")
        results_file = self.file("results.json", A)
        empty_build = os.path.join(tmp, "no-build")
        os.mkdir(empty_build)
        # A bench that got past the check would stop at the empty build folder instead, with status 1.
        commands = {"bench": ["run", "--quick", "--no-build", "--build-dir", empty_build],
                    "report": ["report", results_file]}
        for label, out, message, which in [
            ("a file", f"{tmp}/a-file", "is not a folder", ("bench", "report")),
            ("below a file", f"{tmp}/a-file/out", f"lies below {tmp}/a-file, which is not a folder",
             ("bench", "report")),
            ("a folder that takes no files", "/proc/self", "cannot write there", ("bench", "report")),
            ("a device", "/dev/null", "is not a folder", ("bench", "report")),
            ("a folder where the results file goes", f"{tmp}/taken", "results.json there is a folder", ("bench",)),
            ("a file where the frames go", f"{tmp}/frames-taken", "frames there is not a folder", ("bench",)),
        ]:
            for command in which:
                with self.subTest(label, command=command):
                    code, stdout, err = run_script([*commands[command], "--out", out])
                    self.assertEqual(code, 2, err)
                    self.assertEqual(stdout, "")
                    self.assertEqual(len(err.splitlines()), 1, err)
                    self.assertTrue(err.startswith(f"bench: --out {out}: "), err)
                    self.assertIn(message, err)
        self.assertEqual(sorted(os.listdir(tmp)), ["a-file", "frames-taken", "no-build", "results.json", "taken"])

    def test_a_missing_output_folder_is_made(self):
        out = os.path.join(self.tmp.name, "new", "report")
        code, _, err = run_script(["report", self.file("results.json", A), "--out", out])
        self.assertEqual(code, 0, err)
        self.assertEqual(sorted(os.listdir(out)), ["breakdown.png", "chart.png", "scaling.png", "table.md"])

    def test_a_full_output_folder_is_one_line(self):
        wrap, out = small_disk(self, self.tmp.name, 65536, 0)
        done = subprocess.run([*wrap, sys.executable, SCRIPT, "report", self.file("results.json", A), "--out", out],
                              stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120, check=False)
        self.assertEqual((done.returncode, done.stdout), (1, ""), done.stderr)
        self.assertEqual(done.stderr, f"bench: --out {out}: table.md cannot be written (No space left on device)\n")


if __name__ == "__main__":
    unittest.main()
