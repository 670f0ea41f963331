"""The web tests' start: the web build (test_build.py makes it, in
RT_WEB_BUILD, or build/web by hand), its page served on 127.0.0.1, and
headless Chromium, each ended with the test."""

import os
import shutil

import pytest

from harness import browser, files, processes

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


@pytest.fixture(name="web_build_dir", scope="session")
def fixture_web_build_dir():
    """Where the web build goes: RT_WEB_BUILD (ctest names it), else build/web."""
    return os.environ.get("RT_WEB_BUILD") or os.path.join(ROOT, "build", "web")


@pytest.fixture(name="web_build", scope="session")
def fixture_web_build(web_build_dir):
    for name in browser.PAGE_FILES:
        if not os.path.isfile(os.path.join(web_build_dir, "page", name)):
            pytest.fail(f"{web_build_dir}/page/{name} not found: run tests/web/test_build.py first, or name the "
                        "web build in RT_WEB_BUILD (ctest does)", pytrace=False)
    return web_build_dir


@pytest.fixture(name="page")
def fixture_page(web_build):
    """The page's folder, served: a browser.PageServer."""
    with browser.PageServer(os.path.join(web_build, "page")) as server:
        yield server


@pytest.fixture(name="page_copy")
def fixture_page_copy(web_build, tmp_path):
    """A copy of the page's folder to damage, and its server once made:
    serve() gives it."""
    folder = tmp_path / "page"
    shutil.copytree(os.path.join(web_build, "page"), folder)
    servers = []

    def serve():
        servers.append(browser.PageServer(str(folder)))
        return servers[-1]
    yield folder, serve
    for server in servers:
        server.close()


@pytest.fixture(name="chromium")
def fixture_chromium():
    with browser.Chromium() as started:
        yield started


@pytest.fixture(name="web_reference", scope="session")
def fixture_web_reference(web_build, tmp_path_factory):
    """frame(n): frame n of the CPU reference built for the web (Emscripten's
    generator), run under node, as an RGB array."""
    program = os.path.join(web_build, "web", "rt_reference.js")
    folder = tmp_path_factory.mktemp("reference")

    def frame(number):
        path = str(folder / f"frame{number}.ppm")
        done = processes.run(["node", program, "image", path, str(number)], timeout=60)
        assert done.returncode == 0, done.stderr
        return files.read_image(path)
    return frame
