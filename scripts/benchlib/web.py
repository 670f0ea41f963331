"""bench run --video web: the browser's renderers as configurations of
their own, and one run of one of them, in headless Chromium, a fresh load
of the page with its hints in the address; the rounds are running's."""

import os
import re
import shutil
import time
import urllib.parse

from harness import browser, environment, processes, hints
from harness.boot import Failure, printable
from benchlib import UsageError, say
from benchlib import prepare, running

VIDEO = "web"
# SDL's renderers in a browser: WebGL through GLES2, and the 2D canvas.
RENDER_DRIVERS = ("opengles2", "software")


def chosen(args):
    """Whether a command's --video asks for the web."""
    return bool(args.video) and VIDEO in args.video


def refuse_others(args):
    """UsageError for what the web cannot take with it: its SDL is
    Emscripten's, from the cache, and its hints the page's."""
    if os.environ.get(environment.SDL_LIBDIR):
        raise UsageError(f"--video web runs Emscripten's SDL from the cache, not {environment.SDL_LIBDIR}'s: "
                         f"unset {environment.SDL_LIBDIR}")
    for option, given in (("--sdl", getattr(args, "sdl", None)), ("--hint", args.hint), ("--all", args.all)):
        if given:
            raise UsageError(f"--video web takes no {option}: it runs each renderer with each line method")


def configurations(wanted=None):
    """Each of the browser's renderers with each line method, batching on,
    named NAME-web; those of `wanted` when given."""
    configs = [{**c, "name": f"{c['name']}-web", "video": VIDEO}
               for c in hints.base_configurations(list(RENDER_DRIVERS), {}) if c["name"] != "plain"]
    return prepare.select(configs, wanted, list(RENDER_DRIVERS))


def web_build_dir(build_dir):
    return os.path.join(build_dir, "web")


def build(build_dir, no_build):
    """The web build's paths (its page folder, the reference for node),
    built first unless `no_build`."""
    folder = web_build_dir(build_dir)
    if not no_build:
        browser.build_web(folder)
    paths = {"page": os.path.join(folder, "page"), "reference": os.path.join(folder, "web", "rt_reference.js")}
    for path in [*(os.path.join(paths["page"], name) for name in browser.PAGE_FILES), paths["reference"]]:
        if not os.path.isfile(path):
            raise Failure(f"{path} is missing: build first (drop --no-build)")
    return paths


def sdl_version(build_dir):
    """The version of the SDL the web build was made with, from its header."""
    cache = os.path.join(web_build_dir(build_dir), "CMakeCache.txt")
    try:
        with open(cache, encoding="utf-8", errors="replace") as f:
            found = re.search(r"^SDL2_DIR:[A-Z]+=(.*)/lib/cmake/SDL2$", f.read(), re.M)
        with open(os.path.join(found.group(1), "include", "SDL2", "SDL_version.h"), encoding="utf-8") as f:
            header = f.read()
    except (OSError, AttributeError):
        raise Failure(f"cannot tell the SDL of the web build in {web_build_dir(build_dir)} (build it again)") from None
    parts = [re.search(rf"#define SDL_{part}\s+([0-9]+)", header)
             for part in ("MAJOR_VERSION", "MINOR_VERSION", "PATCHLEVEL")]
    if None in parts:
        raise Failure("the web build's SDL_version.h has no version")
    return ".".join(p.group(1) for p in parts)


def reference_command(paths):
    """The web's CPU reference, under node."""
    node = shutil.which("node")
    if node is None:
        raise Failure("node is not installed (scripts/setup --web installs it)")
    return [node, paths["reference"]]


class Session:
    """The one headless Chromium and the one page server of a run, ended
    with it; what the set-up records of them."""

    def __init__(self, page):
        self.server = browser.PageServer(page)
        try:
            self.chromium = browser.Chromium()
        except BaseException:
            self.server.close()
            raise
        prepare.note_env("chromium", self.chromium.env)
        try:
            self.browser = {"version": printable(self.chromium.send("Browser.getVersion", top=True)["product"], 64),
                            "webgl_renderer": self._webgl()}
        except BaseException:
            self.close()
            raise

    def _webgl(self):
        found = self.chromium.js(browser.WEBGL_RENDERER)
        return None if found is None else printable(found, 128)

    def sdl(self, version):
        """What the run records as its SDL: the web's."""
        return {"sdl_version": version, "video_driver": "emscripten", "render_drivers": list(RENDER_DRIVERS),
                "gl_renderer": self.browser["webgl_renderer"]}

    def close(self):
        try:
            self.chromium.quit()
        finally:
            self.server.close()

    def __enter__(self):
        return self

    def __exit__(self, *_exc):
        self.close()


# Asks the program to close once its frames or its time are up, as the
# shim does: after the first present that reaches `frames`, or that comes
# `ms` or more after present 1 (its time from the page's log, should this
# be set up after it).
CLOSE_AT = """
const d = window.demo, m = window.Module;
if (!d || !m || typeof m.onPresent !== "function") return false;
const shown = m.onPresent;
let first = null;
m.onPresent = (count, now) => {
  shown(count, now);
  if (first === null) {
    const line = d.log.find((l) => l.startsWith("RenderPresent "));
    first = line ? Number(line.split("@")[1]) / 1e6 : now;
  }
  if (d.closeAsked === undefined && (count >= %(frames)d || now - first >= %(ms)d)) {
    d.closeAsked = {after: count, reason: count >= %(frames)d ? "frames" : "time"};
    m._rt_request_close();
  }
};
return true;
"""
STATE = "const d = window.demo || {}; return {state: d.state, presents: d.presents, closing: d.closeAsked || null};"
END = ("const d = window.demo; return {status: d.status, message: d.message, log: d.log, dropped: d.dropped,"
       " rates: d.rates.map((r) => r.line), errors: d.errors, closing: d.closeAsked || null};")


def address(server, config):
    return server.url + ("?" + urllib.parse.urlencode(config["env"]) if config["env"] else "")


def run_config(config, paths, _display, budget, reference_image, round_number, tick=lambda: None):
    """One round of one configuration in the page: its round record and
    frame 1's picture (None when there is none), as running.run_config."""
    session = paths["web"]
    chromium = session.chromium
    failed = {"round": round_number, "status": "failed"}
    deadline = time.monotonic() + processes.allowed(budget["ms"] / 1000 + 60)
    try:
        chromium.open(address(session.server, config))
        if not chromium.js(CLOSE_AT % {"frames": budget["frames"], "ms": budget["ms"]}):
            return {**failed, "error": f"the page did not start the program: {chromium.demo()['message']}"}, None
        while True:
            state = chromium.js(STATE)
            if state["state"] in ("ended", "failed"):
                break
            if time.monotonic() > deadline:
                return {**failed, "error": f"still running after {budget['ms'] / 1000 + 60:.0f} s "
                                           f"({state['presents']} presents)"}, None
            tick()
            time.sleep(0.05)
        end = chromium.js(END)
        shot = chromium.frame1()
    except Failure as e:
        return {**failed, "error": str(e)}, None
    if state["state"] == "failed":
        return {**failed, "error": f"the page says: {printable(end['message'])}"}, None
    if end["status"] != 0:
        why = prepare.last_line("\n".join(end["errors"]), f"exit code {end['status']}")
        return {**failed, "error": f"exit {end['status']}: {why}"}, None
    fallback = running.fell_back("\n".join(end["errors"]))
    if fallback is not None:
        return {**failed, "error": f"the renderer asked for did not start: {fallback}"}, None
    if end["dropped"]:
        return {**failed, "error": f"the page's log dropped {end['dropped']} lines"}, None
    log = running.timings("\n".join(end["log"]))
    record = {"round": round_number, "status": "ok", "ticks": log["ticks"], "presents": log["presents"],
              "stopped_by": (end["closing"] or {}).get("reason"),
              "rate_lines": running.parse_rate_lines("\n".join(end["rates"])), "frame1": None}
    picture = None
    if shot is None:
        record["frame1_error"] = printable("; ".join(end["errors"]) or "the page read no frame 1")
    else:
        width, height, rgb = shot
        try:
            picture = running.read_frame(b"P6\n%d %d\n255\n" % (width, height) + rgb, reference_image.shape)
            equal, pixels, _ = running.compare_frames(picture, reference_image)
        except Failure as e:
            return {**failed, "error": str(e)}, None
        record["frame1"] = {"equal": equal, "pixels": pixels}
    return running.checked_record(record, picture)


def list_command(args):
    """The web's configurations; nothing is built."""
    refuse_others(args)
    print(prepare.describe(configurations(args.config)))
    return 0


def run_command(args):
    """bench run --video web: the web build, its reference under node, and
    one Chromium and one page server for the whole run; the rounds,
    running's, with one fresh page load a run and the ceiling beside."""
    refuse_others(args)
    configs = configurations(args.config)
    place = running.begin(args)
    build_dir = os.path.abspath(args.build_dir)
    if not args.no_build:
        prepare.build(build_dir, ["rt_ceiling"])
    paths = prepare.artefacts(build_dir, ["ceiling"])
    paths.update(build(build_dir, args.no_build))
    version = sdl_version(build_dir)
    running.results.check_reader()
    reference_image, work = running.reference_frames(reference_command(paths))
    with Session(paths["page"]) as session:
        paths["web"] = session
        kind = f"headless {session.browser['version']}, its page served on 127.0.0.1"
        say(f"browser: {kind}; WebGL: {session.browser['webgl_renderer']}")
        say(f"SDL {version} for Emscripten, render drivers: {', '.join(RENDER_DRIVERS)}")
        found = running.Sweep.Setup(paths, None, None, session.sdl(version), configs, None, kind, reference_image,
                                    work)
        return running.measure(args, place, found, run_config, session.browser)
