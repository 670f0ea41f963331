"""The bench's set-up (benchlib/prepare.py): the build it runs first."""

import os
import shlex
import tempfile
import unittest
from unittest import mock

from bench_common import read
from harness import files  # scripts/, which bench_common puts on the path
from benchlib import prepare


class Build(unittest.TestCase):
    def test_the_build_keeps_its_temporary_files_in_the_run_s_folder(self):
        with tempfile.TemporaryDirectory() as tmp:
            record = os.path.join(tmp, "tmpdirs")
            fake = os.path.join(tmp, "cmake")
            with open(fake, "w", encoding="utf-8") as f:
                f.write(f'#!/bin/sh\nprintf "%s\\n" "$TMPDIR" >>{shlex.quote(record)}\n')
            os.chmod(fake, 0o755)
            with mock.patch.dict(os.environ, {"PATH": f"{tmp}:{os.environ['PATH']}"}):
                prepare.build(os.path.join(tmp, "build"))
            tmpdirs = read(record).splitlines()
            self.assertEqual(len(tmpdirs), 2)  # the configure and the build
            for folder in tmpdirs:
                self.assertEqual(os.path.dirname(folder), files.workdir())


if __name__ == "__main__":
    unittest.main()
