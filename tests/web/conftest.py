"""The web tests' start: the web build (CTest's web_build test makes it, in
RT_WEB_BUILD; by hand, build/web: scripts/browser.py build/web), its page
served on 127.0.0.1, and headless Chromium, each ended with the test."""

import os
import shutil

import pytest

import browser
import harness

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


@pytest.fixture(name="web_build", scope="session")
def fixture_web_build():
    folder = os.environ.get("RT_WEB_BUILD") or os.path.join(ROOT, "build", "web")
    for name in browser.PAGE_FILES:
        if not os.path.isfile(os.path.join(folder, "page", name)):
            pytest.fail(f"{folder}/page/{name} not found: run scripts/browser.py {folder}, or name the web build "
                        "in RT_WEB_BUILD (ctest does)", pytrace=False)
    return folder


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
        done = harness.run(["node", program, "image", path, str(number)], timeout=60)
        assert done.returncode == 0, done.stderr
        return harness.read_image(path)
    return frame
