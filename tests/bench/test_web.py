"""bench run --video web on its own: the web's configurations, the
results file's versions with and without the web's runs, and what the web
refuses (bench cost, RT_SDL_LIBDIR, the options of other SDLs)."""

import json
import os
import re
from unittest import mock

import pytest

from bench_common import DROP, a_round, changed, results, run_main  # the bench's fixtures and entry point
from benchlib import report, results as results_io, web

PAGE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "web", "index.html")


def page_hints():
    """The hints the page takes, with their values, from its own table."""
    with open(PAGE, encoding="utf-8") as f:
        table = re.search(r"const HINTS = (\{.*?\});", f.read(), re.S).group(1)
    return json.loads(re.sub(r",(\s*\})", r"\1", re.sub(r"(\w+):", r'"\1":', table)))


@pytest.fixture(autouse=True)
def no_sdl_of_the_callers(monkeypatch):
    """The web's own rules, whichever SDL the suite's other runs load: with
    RT_SDL_LIBDIR set, the web is refused (test_rt_sdl_libdir_is_refused_on_the_web)."""
    monkeypatch.delenv("RT_SDL_LIBDIR", raising=False)


def test_list_shows_each_renderer_with_each_line_method_in_hints_the_page_takes():
    code, out, err = run_main(["list", "--video", "web", "--no-build", "--build-dir", "/nonexistent"])
    assert code == 0, err
    listed = [line.split()[0] for line in out.splitlines()]
    assert listed == [f"{driver}-{method}-web" for driver in ("opengles2", "software")
                      for method in ("default", "points", "lines", "geometry")]
    taken = page_hints()
    for config in web.configurations():
        assert config["video"] == "web"
        for name, value in config["env"].items():
            assert value in taken.get(name, ()), (config["name"], name, value)


@pytest.mark.parametrize("argv, message", [
    (["cost", "--video", "web"], "cost leaves the web out"),
    (["run", "--video", "web", "--sdl", "2.32"], "--video web takes no --sdl"),
    (["run", "--video", "web", "--hint", "SDL_RENDER_BATCHING=0"], "--video web takes no --hint"),
    (["run", "--video", "web,x11"], "web runs alone, not beside x11 or wayland"),
    (["list", "--video", "wayland,web"], "web runs alone"),
    (["run", "--video", "web", "--config", "software-lines"], "unknown configuration 'software-lines'"),
])
def test_what_the_web_cannot_take_is_bad_usage(argv, message, tmp_path):
    code, _, err = run_main([*argv, "--no-build", "--build-dir", "/nonexistent", *(
        ["--out", str(tmp_path / "out")] if argv[0] == "run" else [])])
    assert (code, message in err) == (2, True), err


def test_rt_sdl_libdir_is_refused_on_the_web(tmp_path):
    with mock.patch.dict(os.environ, {"RT_SDL_LIBDIR": str(tmp_path)}):
        code, _, err = run_main(["run", "--video", "web", "--no-build", "--build-dir", "/nonexistent",
                                 "--out", str(tmp_path / "out")])
    assert code == 2 and "Emscripten's SDL from the cache, not RT_SDL_LIBDIR's" in err, err
    assert not os.path.exists(tmp_path / "out")


BROWSER = {"version": "HeadlessChrome/120.0.6099.224", "webgl_renderer": "ANGLE (Google, SwiftShader)"}


def web_results():
    """A web run's results file, as a run writes it."""
    raw = results(configs=[("software-lines-web", [130.0, 131.0]), ("opengles2-lines-web", [6.0, 6.1])],
                  ceiling=(800.0, 800.0))
    raw.update(browser=dict(BROWSER), breakdown_order=[])
    raw["sdl"] = {"version": "2.26.5", "video_driver": "emscripten", "render_drivers": ["opengles2", "software"],
                  "gl_renderer": BROWSER["webgl_renderer"]}
    envs = {c["name"]: c["env"] for c in web.configurations()}
    for config in raw["configs"]:
        config.update(video="web", env=envs[config["name"]], timed=None)
    return raw


def test_a_version_6_file_still_reads():
    six = changed(results(configs=[("plain", [13.0, 13.1])], ceiling=(800.0, 800.0)), ["schema"],
                  results_io.SCHEMA_6)
    view = results_io.derive(results_io.checked(six))
    assert view["configs"][0]["fps_median"] == pytest.approx(13.05)


def test_a_web_run_reads_and_its_report_gives_the_pages_address():
    raw = web_results()
    view = results_io.derive(results_io.checked(raw))
    assert [c["status"] for c in view["configs"]] == ["ok", "ok"]
    assert report.paste_line(view["configs"][0], view) == (
        "http://127.0.0.1:PORT/PATH/?SDL_RENDER_DRIVER=software&SDL_RENDER_BATCHING=1&SDL_RENDER_LINE_METHOD=2")
    assert "**Fastest on the web** drawing the reference's frame 1: software-lines-web" in report.summary_text(view)


@pytest.mark.parametrize("where, value, message", [
    (["schema"], results_io.SCHEMA_6, "ran on the web, which version random_triangles-bench/6 has not"),
    (["browser"], DROP, "browser: missing, and the configurations ran on the web"),
    (["browser", "version"], DROP, "browser: lacks the field 'version'"),
    (["browser", "user"], "someone", "browser"),
    (["configs", 1, "video"], "x11", "'opengles2-lines-web' is not on the web"),
])
def test_a_web_run_that_strays_is_refused(where, value, message):
    with pytest.raises(results_io.Invalid, match=re.escape(message)):
        results_io.checked(changed(web_results(), where, value))


def test_a_browser_without_a_web_run_is_refused():
    raw = results(configs=[("plain", [13.0])], ceiling=(800.0,))
    raw["browser"] = dict(BROWSER)
    with pytest.raises(results_io.Invalid, match="browser: given, and no configuration ran on the web"):
        results_io.checked(raw)


def test_a_web_round_without_frame_1_reads():
    raw = web_results()
    raw["configs"][0]["rounds"][0] = {**a_round(1, 130.0), "frame1": None, "frame1_error": "not read back"}
    assert results_io.derive(results_io.checked(raw))["configs"][0]["status"] == "ok"
