"""bench run --video web for real: one configuration of the browser's, two
quick rounds in headless Chromium on the web build beside this build."""

import os
import re
import subprocess
import sys

from harness import processes

from benchlib import results

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def test_bench_run_on_the_web_gives_figures_and_frame_1_agrees(web_build, tmp_path):
    # The bench takes the web build in its build folder's web/, as ctest lays them out.
    build_dir = os.path.dirname(os.path.abspath(web_build))
    out = tmp_path / "out"
    done = subprocess.run([sys.executable, os.path.join(ROOT, "scripts", "bench"), "run", "--video", "web", "--quick",
                           "--rounds", "2", "--config", "software-lines-web", "--no-build", "--build-dir", build_dir,
                           "--out", str(out)], stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          timeout=processes.allowed(240), check=False)
    assert done.returncode == 0, done.stderr
    view = results.read(str(out / "results.json"))
    assert view["schema"] == results.SCHEMA and view["budget"] == {"frames": 999, "ms": 1500}
    [config] = view["configs"]
    assert (config["name"], config["video"], config["status"]) == ("software-lines-web", "web", "ok")
    assert [r["round"] for r in config["rounds"]] == [1, 2]
    assert all(r["stopped_by"] in ("frames", "time") and r["frames"] >= 2 for r in config["rounds"])
    assert config["fps_median"] > 0 and config["frame1_agreement_pct"] == 100.0
    raw = results.read_raw(str(out / "results.json"))
    assert re.fullmatch(r"(Headless)?Chrome/[0-9.]+", raw["browser"]["version"]) and raw["browser"]["webgl_renderer"]
    assert raw["sdl"]["video_driver"] == "emscripten"
    assert os.path.isfile(out / "frames" / "software-lines-web-frame1.png")
