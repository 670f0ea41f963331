"""What the black-box tests share: the artefacts under test, a private Xvfb,
the program run under the fake shim, and the clean-up of every child.

CTest names the artefacts in the environment (RT_PROGRAM, RT_SHIM, RT_XCLOSE,
RT_REFERENCE, and RT_XFLOOD for the input flood) and, for the sanitized
build, sets RT_SANITIZED, on which environment.child_env gives every child the
sanitizers' settings. By hand, from the checkout, the artefacts default to
those in build/:

    /usr/bin/python3 -m pytest tests/calls

scripts/ goes on the import path of every test pytest runs here: the tests
share the harness package (scripts/harness/) with the scripts, and scripts/
is a folder of commands, not a package (the unittest files, which also run
by hand as programs, do it themselves).
"""

import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "scripts"))
# scripts/ is a folder of commands, not a package: hence after the path, E402.
from harness import boot, environment, files, processes, runs, sdl, x11  # noqa: E402
from common import ARTEFACTS, ROOT, artefact  # noqa: E402  (tests/, where this file is)

boot.set_name("tests")


@pytest.hookimpl(tryfirst=True)
def pytest_configure(config):
    # tmp_path's folders go in the harness's, which the session's end removes.
    if config.option.basetemp is None:
        config.option.basetemp = os.path.join(files.workdir(), "pytest")
    # A bad RT_SDL_LIBDIR, or one whose SDL the program would not load, is
    # said in one line, before any test runs.
    program = os.environ.get("RT_PROGRAM") or os.path.join(ROOT, "build", ARTEFACTS["RT_PROGRAM"])
    try:
        environment.sdl_libdir()
        if os.path.exists(program):
            sdl.check_sdl_loaded(program)
    except boot.Failure as failure:
        raise pytest.UsageError(f"tests: {failure}") from None


def pytest_report_header():
    sanitized = " (sanitized build)" if os.environ.get(environment.SANITIZED) else ""
    return [f"children run on {sdl.describe_sdl()}{sanitized}",
            f"time limits: an idle machine's times the load factor, now {processes.load_factor():.2f}"]


@pytest.hookimpl(hookwrapper=True, tryfirst=True)
def pytest_runtest_protocol(item):
    """pytest-timeout's limit (a marker's, or CTest's -o timeout=N), set for
    an idle machine, as the load allows when the case starts: as every wait
    of the harness."""
    if item.config.pluginmanager.hasplugin("timeout"):
        marker = item.get_closest_marker("timeout")
        base = marker.args[0] if marker is not None and marker.args else \
            item.config.getoption("timeout", None) or item.config.getini("timeout")
        if base and float(base) > 0:
            item.add_marker(pytest.mark.timeout(float(processes.allowed(float(base)))), append=False)
    yield


@pytest.fixture(scope="session", autouse=True)
def harness_session():
    yield
    boot.clean_up()


@pytest.fixture(autouse=True)
def no_child_left():
    """A test's children end with it, even when it fails half-way; those of
    fixtures of a wider scope, set up before this one, live on."""
    before = processes.children()
    yield
    processes.end_children(keep=before)


@pytest.fixture(name="program", scope="session")
def fixture_program():
    return artefact("RT_PROGRAM")


@pytest.fixture(name="shim", scope="session")
def fixture_shim():
    return artefact("RT_SHIM")


@pytest.fixture(name="xclose", scope="session")
def fixture_xclose():
    return artefact("RT_XCLOSE")


@pytest.fixture(name="reference", scope="session")
def fixture_reference():
    return artefact("RT_REFERENCE")


@pytest.fixture(name="xflood", scope="session")
def fixture_xflood():
    return artefact("RT_XFLOOD")


@pytest.fixture(name="fake")
def fixture_fake(program, shim):
    """fake(settings, args=(), stdout="file", ...): the program run to its end
    under the fake shim, a runs.FakeRun."""
    def run(settings=None, args=(), **options):
        return runs.run_faked(program, shim, settings, args, **options)
    return run


@pytest.fixture(name="xvfb")
def fixture_xvfb():
    """xvfb(): a private Xvfb (1024x768x24), stopped at the test's end."""
    servers = []

    def start():
        servers.append(x11.Xvfb())
        return servers[-1]
    yield start
    for server in reversed(servers):
        server.stop()
