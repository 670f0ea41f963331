"""The program on its page in headless Chromium: the window it makes, its
frames, its rate lines, its close, the input it ignores, the SDL hints the
address gives, and what the page says when the program cannot run."""

import io
import time

import numpy
import pytest

from harness import files, hints, shimlog

# Fast frames: SDL's software renderer on the page's 2D canvas.
SOFTWARE = "?SDL_RENDER_DRIVER=software"
CLOSE_ENABLED = "return !document.getElementById('close').disabled;"
# A frame is black with outlines in random colours whose channels stay below
# 255, so no pixel is ever white or saturated.
BLACK_SHARE = (0.03, 0.60)


def canvas_picture(chromium):
    """What the canvas shows, as the browser composites it."""
    return files.read_image(io.BytesIO(chromium.screenshot("canvas")))


def test_the_page_has_its_title_and_canvas(chromium, page):
    chromium.open_running(page.url + SOFTWARE)
    shown = chromium.js("const c = document.getElementById('canvas');"
                        " return [document.title, c.width, c.height, c.clientWidth, c.clientHeight];")
    assert shown == ["demo window", 512, 512, 512, 512]


@pytest.mark.parametrize("address", ["", SOFTWARE], ids=["sdl_default_webgl", "software"])
def test_the_canvas_shows_coloured_outlines_on_black(chromium, page, address):
    chromium.open_running(page.url + address, presents=3, timeout=120)
    picture = canvas_picture(chromium)
    assert picture.shape == (512, 512, 3)
    black_share = (picture == 0).all(axis=2).mean()
    assert BLACK_SHARE[0] < black_share < BLACK_SHARE[1]
    assert not (picture == 255).any(), "a saturated channel"


def test_frame_1_on_the_software_renderer_is_the_references(chromium, page, web_reference):
    chromium.open_running(page.url + SOFTWARE)
    chromium.wait("window.demo.frame1", 30, "no frame 1 read back")
    width, height, rgb = chromium.frame1()
    drawn = numpy.frombuffer(rgb, numpy.uint8).reshape(height, width, 3)
    expected = web_reference(1)
    assert drawn.shape == expected.shape
    differ = (drawn != expected).any(axis=2)
    assert not differ.any(), f"{differ.sum()} pixels differ, the first at (y, x) {tuple(numpy.argwhere(differ)[0])}"


def test_the_rate_lines_come_after_999_presents_then_every_1000(chromium, page):
    chromium.open_running(page.url + SOFTWARE)
    chromium.wait("window.demo.rates.length >= 2", 180, "no two rate lines")
    rates = chromium.demo()["rates"][:2]
    assert [r["presents"] for r in rates] == [999, 1999]
    for r in rates:
        assert shimlog.rate(r["line"]) is not None and shimlog.rate(r["line"]) > 0, r
    # As they come: on the page, and on the browser's console.
    shown = chromium.js("return document.getElementById('rates').textContent;").splitlines()
    assert shown[:2] == [r["line"] for r in rates]
    assert [m for m in chromium.console() if m.startswith("FPS ")][:2] == [r["line"] for r in rates]
    # The page's log of the run, in the shim's format: the presents numbered
    # and timed in order, the first rate line after the 999th.
    lines = chromium.js("return window.demo.log;")
    log = shimlog.parse_preload_log("\n".join(lines))
    assert log.presents >= 1999 and log.misnumbered == 0
    assert len(log.present_times) == log.presents and log.present_times == sorted(log.present_times)
    assert log.rate_lines[:2] == [r["line"] for r in rates]
    assert lines.index(f"printf {rates[0]['line']}") == 999


def test_the_close_control_ends_the_program_with_0_and_no_frame_follows(chromium, page):
    chromium.open_running(page.url + SOFTWARE, presents=5)
    assert chromium.js(CLOSE_ENABLED)
    chromium.click("close")
    chromium.wait("window.demo.state === 'ended'", 30, "the program did not end")
    ended = chromium.demo()
    assert ended["status"] == 0
    assert ended["said"] == "The demo ended normally (status 0)."
    assert not chromium.js(CLOSE_ENABLED)
    time.sleep(1)
    assert chromium.demo()["presents"] == ended["presents"], "a frame after the program ended"


def press_keys(chromium):
    chromium.click("canvas")
    for key in (("Escape", "Escape", 27), ("q", "KeyQ", 81), (" ", "Space", 32), ("Enter", "Enter", 13)):
        chromium.key(*key)


def use_the_mouse(chromium):
    x, y = chromium.centre("canvas")
    chromium.click("canvas")
    for kind in ("mousePressed", "mouseReleased"):
        chromium.mouse(kind, x, y, button="left", clickCount=2)
    chromium.click("canvas", button="right")
    chromium.mouse("mouseMoved", x + 100, y + 100)
    chromium.mouse("mouseWheel", x, y, deltaX=0, deltaY=200)


def resize(chromium):
    for width, height in ((400, 300), (1200, 1000)):
        chromium.resize(width, height)


def hide(chromium):
    """Another tab in front for a while, then the page's own again."""
    chromium.js("window.hiddenOnce = false; document.addEventListener('visibilitychange',"
                " () => { if (document.hidden) window.hiddenOnce = true; });")
    chromium.behind_another_tab(2)
    assert chromium.js("return window.hiddenOnce;"), "the page was never hidden"


@pytest.mark.parametrize("act", [press_keys, use_the_mouse, resize, hide], ids=["keys", "mouse", "resize", "hide"])
def test_input_resizing_and_hiding_leave_it_drawing_until_closed(chromium, page, act):
    chromium.open_running(page.url + SOFTWARE, presents=5)
    act(chromium)
    before = chromium.demo()["presents"]
    chromium.wait(f"window.demo.presents >= {before + 5}", 30, "no frames after it")
    assert chromium.demo()["state"] == "running"
    chromium.click("close")
    chromium.wait("window.demo.state === 'ended'", 30, "the program did not end")
    assert chromium.demo()["status"] == 0


# The canvas keeps the kind of context SDL's renderer made: another kind is
# refused (null), the same kind is given again.
@pytest.mark.parametrize("address, context", [
    ("", "webgl"),
    ("?SDL_RENDER_DRIVER=opengles2", "webgl"),
    (SOFTWARE, "2d"),
], ids=["none", "opengles2", "software"])
def test_a_hint_in_the_address_reaches_sdl(chromium, page, address, context):
    chromium.open_running(page.url + address)
    made = chromium.js("const c = document.getElementById('canvas');"
                       " return c.getContext('webgl') !== null ? 'webgl' : c.getContext('2d') !== null ? '2d' : null;")
    assert made == context


@pytest.mark.parametrize("address, says", [
    ("?SDL_VIDEODRIVER=dummy", 'the address names "SDL_VIDEODRIVER", which is not an SDL hint this page takes'),
    ("?SDL_RENDER_DRIVER=vulkan", 'SDL_RENDER_DRIVER takes opengles2, software, not "vulkan"'),
    ("?SDL_RENDER_BATCHING=0&SDL_RENDER_BATCHING=1", "the address gives SDL_RENDER_BATCHING twice"),
], ids=["not_a_hint_it_takes", "a_value_sdl_does_not_take", "twice"])
def test_an_address_with_other_settings_is_refused_in_words(chromium, page, address, says):
    chromium.open(page.url + address)
    chromium.wait("window.demo.state !== 'loading'", 30, "nothing said")
    said = chromium.demo()
    assert said["state"] == "failed"
    assert said["said"].startswith(f"The demo could not run: {says}"), said["said"]
    time.sleep(1)
    assert chromium.js("return typeof window.Module;") == "undefined", "the program was started all the same"


def test_the_pages_hints_are_those_the_bench_takes(chromium, page):
    chromium.open(page.url)
    table = chromium.js("return window.demo.takes;")
    for name, values in table.items():
        for value in values:
            assert hints.unknown_setting({name: value}, "2.26", ["opengles2", "software"]) is None, (name, value)


def no_webassembly(chromium, folder):
    chromium.on_every_page("delete window.WebAssembly;")


def wasm_missing(chromium, folder):
    (folder / "random_triangles.wasm").unlink()


def wasm_corrupt(chromium, folder):
    data = bytearray((folder / "random_triangles.wasm").read_bytes())
    data[len(data) // 2:] = b"\0" * (len(data) - len(data) // 2)
    (folder / "random_triangles.wasm").write_bytes(bytes(data))


def script_missing(chromium, folder):
    (folder / "random_triangles.js").unlink()


def no_canvas_context(chromium, folder):
    """SDL's own JavaScript fails half-way through the start."""
    chromium.on_every_page("HTMLCanvasElement.prototype.getContext = () => null;")


@pytest.mark.parametrize("fault, says", [
    (no_webassembly, "this browser does not run WebAssembly"),
    (wasm_missing, "random_triangles.wasm could not be loaded (the server answered 404"),
    (wasm_corrupt, "random_triangles.wasm is not a program this page can run"),
    (script_missing, "random_triangles.js could not be loaded."),
    (no_canvas_context, ""),
], ids=["no_webassembly", "wasm_missing", "wasm_corrupt", "script_missing", "a_failed_start"])
def test_a_page_that_cannot_run_the_program_says_why(chromium, page_copy, fault, says):
    folder, serve = page_copy
    fault(chromium, folder)
    chromium.open(serve().url)
    chromium.wait("window.demo.state === 'failed'", 30, "no failure said")
    said = chromium.demo()["said"]
    assert said.startswith(f"The demo could not run: {says}"), said
    assert not chromium.js(CLOSE_ENABLED)
