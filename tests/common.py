"""What the tests share besides their fixtures (tests/conftest.py): the
build's artefacts they run, and the calls the program draws a frame with.
A plain module, so that the unittest files run by hand take it too."""

import os
import unittest

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# CTest names them in the environment; by hand, they are build/'s.
ARTEFACTS = {
    "RT_PROGRAM": "src/random_triangles",
    "RT_SHIM": "preload/libsdl_shim.so",
    "RT_XCLOSE": "tools/xclose",
    "RT_REFERENCE": "bench/rt_reference",
    "RT_XFLOOD": "tests/robustness/xflood",
}

# A frame's drawing, as the shim logs it: everything after the pass's events
# and before its present.
DRAW_CALLS = ("SetRenderDrawColor", "RenderClear", "RenderDrawLines")


def artefact(name):
    """The path in the environment variable `name`: one of ARTEFACTS (build/'s
    by default, and it must exist), or a folder CTest names (the test is
    skipped without it)."""
    path = os.environ.get(name)
    if name not in ARTEFACTS:
        if not path:
            raise unittest.SkipTest(f"{name} is not set (run through ctest)")
        return path
    path = path or os.path.join(ROOT, "build", ARTEFACTS[name])
    if not os.path.exists(path):
        pytest.fail(f"{path} not found: build it, or name it in {name} (ctest does)", pytrace=False)
    return path


def draws(one_pass):
    """The draw calls of a pass: everything after its drain, present excluded."""
    return [call for call in one_pass if call.name in DRAW_CALLS]
