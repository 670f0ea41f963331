"""Where the scripts' and tests' temporary files go, and how a library is
named in LD_PRELOAD, whatever folder either is in.

    /usr/bin/python3 -m pytest tests/scripts/test_temp_files.py
"""

import os
import sys
import tempfile

import pytest

from harness import boot, environment, files, processes  # scripts/, which tests/conftest.py puts on the path

# A process of its own, as the temporary folder is chosen once per process.
WHERE = """
import os, sys
sys.path.insert(0, sys.argv[1])
from harness import boot, files, runs
run = runs.ProgramRun("true")
print(files.workdir())
print(run.folder)
run.wait(10)
boot.clean_up()
"""


# An empty TMPDIR means none, as for the shell and Python, not the root
# folder; one the dynamic linker would cut in LD_PRELOAD is passed over, so
# a library copied there can still be preloaded.
@pytest.mark.parametrize("tmpdir, used", [
    pytest.param(None, False, id="unset"),
    pytest.param("", False, id="empty"),
    pytest.param("tmp", True, id="plain"),
    pytest.param("my tmp", False, id="with_space"),
    pytest.param("tmp:1", False, id="with_colon"),
    pytest.param("$LIB", False, id="with_dollar"),
])
def test_temporary_files_go_under_tmpdir_or_else_tmp(tmpdir, used):
    if tmpdir:
        tmpdir = os.path.join(tempfile.mkdtemp(dir=files.workdir()), tmpdir)
        os.mkdir(tmpdir)
    found = processes.run([sys.executable, "-c", WHERE, os.path.join(boot.ROOT, "scripts")],
                          env=environment.child_env(TMPDIR=tmpdir))
    assert found.returncode == 0, found.stderr
    workdir, run_folder = boot.lines(found.stdout)
    assert os.path.dirname(workdir) == (tmpdir if used else "/tmp")
    assert os.path.dirname(run_folder) == workdir, "a run's files"


# Whatever folder the library is in, LD_PRELOAD gets one path to the very
# file, and a path that is fine as it is stays as it is.
@pytest.mark.parametrize("folder", [
    pytest.param("plain", id="plain"),
    pytest.param("a b", id="space"),
    pytest.param("a:b", id="colon"),
    pytest.param("$ORIGIN", id="dollar"),
])
def test_preload_path_names_the_library_in_one_piece(folder):
    library = os.path.join(tempfile.mkdtemp(dir=files.workdir()), folder, "libx.so")
    os.mkdir(os.path.dirname(library))
    with open(library, "w", encoding="utf-8") as f:
        f.write("x")
    path = files.preload_path(library)
    assert files.preload_safe(path), path
    assert os.path.samefile(path, library), path
    if files.preload_safe(library):
        assert path == library
    assert files.preload_path(library) == path, "one link per library"
