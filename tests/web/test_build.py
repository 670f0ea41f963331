"""The web build: SDL for Emscripten (scripts/sdl-build --web, into the
user's cache, minutes the first time) and the unchanged program with its
page and the CPU reference for node. The other web tests take what it
makes (CTest's fixture web_build)."""

import os

from harness import browser


def test_the_web_build_makes_the_page_and_the_reference_from_the_unchanged_source(web_build_dir):
    page = browser.build_web(web_build_dir)
    assert sorted(os.listdir(page)) == sorted(browser.PAGE_FILES)
    assert os.path.isfile(os.path.join(web_build_dir, "web", "rt_reference.js"))
