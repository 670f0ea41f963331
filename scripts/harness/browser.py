"""The demo in a web browser: its build (SDL for Emscripten by
scripts/sdl-build, the program by Emscripten's CMake toolchain), a server
for its page on 127.0.0.1, and headless Chromium driven through the
DevTools protocol on a pipe."""

import base64
import contextlib
import fcntl
import functools
import http.server
import json
import os
import re
import secrets
import shutil
import stat
import subprocess
import sys
import tempfile
import threading
import time

from harness import boot, environment, files, processes, x11

# The SDL the web build takes: Debian 12's, built for Emscripten.
WEB_SDL = "2.26"
# What the server gives, and as what.
PAGE_FILES = {
    "index.html": "text/html; charset=utf-8",
    "random_triangles.js": "text/javascript; charset=utf-8",
    "random_triangles.wasm": "application/wasm",
}
FILE_LIMIT = 64 << 20
# Debian's emcc finds its JavaScript parser (acorn) among Debian's node
# modules, which a node of another origin does not search.
DEBIAN_NODE_MODULES = "/usr/share/nodejs"


# ---- the web build

def node_path():
    """NODE_PATH with Debian's node modules after the caller's own."""
    given = os.environ.get("NODE_PATH", "")
    return f"{given}:{DEBIAN_NODE_MODULES}" if given else DEBIAN_NODE_MODULES


def emscripten_toolchain():
    """The CMake toolchain file of the emcc on the PATH."""
    emcc = shutil.which("emcc")
    if emcc is None:
        boot.fail("emcc is not installed (scripts/setup --web installs emscripten)")
    path = os.path.join(os.path.dirname(os.path.realpath(emcc)), "cmake", "Modules", "Platform", "Emscripten.cmake")
    if not os.path.isfile(path):
        boot.fail(f"{emcc} has no CMake toolchain beside it ({path})")
    return path


def web_sdl(version=WEB_SDL):
    """The prefix of SDL `version` built for Emscripten, built when the
    cache lacks it (scripts/sdl-build says so on standard error)."""
    # The user's cache, sudo and apt settings: their whole environment, as
    # any build of the SDLs takes it.
    proc = processes.spawn([os.path.join(boot.ROOT, "scripts", "sdl-build"), "--web", version],
                           env=os.environ, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True)
    out, _err = proc.communicate()
    processes.end(proc)
    if proc.returncode != 0:
        boot.fail(f"scripts/sdl-build --web {version} failed")
    return out.strip()


def build_web(build_dir, setup=False):
    """Configures and builds the web build in `build_dir`, after installing
    the missing packages when `setup`; returns its page folder."""
    # The user's own set-up (sudo, apt's proxy): their whole environment.
    if setup and processes.call([os.path.join(boot.ROOT, "scripts", "setup"), "--web"], env=os.environ,
                                stdout=sys.stderr) != 0:
        boot.fail("could not install the packages the web build needs")
    boot.need("cmake", hint="scripts/setup --web")
    toolchain = emscripten_toolchain()
    prefix = web_sdl()
    boot.say(f"building the web build in {build_dir}")
    env = environment.child_env(TMPDIR=tempfile.mkdtemp(prefix="build-tmp.", dir=files.workdir()),
                                NODE_PATH=node_path())
    configure = ["cmake", "-S", boot.ROOT, "-B", build_dir, "-DCMAKE_BUILD_TYPE=Release",
                 f"-DCMAKE_TOOLCHAIN_FILE={toolchain}", f"-DSDL2_DIR={prefix}/lib/cmake/SDL2"]
    if processes.call(configure, env=env, stdout=subprocess.DEVNULL) != 0:
        boot.fail(f"cmake could not configure the web build in {build_dir}")
    make = ["cmake", "--build", build_dir, "--parallel", str(os.cpu_count() or 2)]
    if processes.call(make, env=env, stdout=subprocess.DEVNULL) != 0:
        boot.fail(f"the web build in {build_dir} failed")
    return os.path.join(build_dir, "page")


# ---- the server

class _PageHandler(http.server.BaseHTTPRequestHandler):
    """GET and HEAD of the page's files under the server's path; nothing
    else (other methods get 501 from the base class)."""

    server_version = "random_triangles"
    sys_version = ""

    def __init__(self, page, *args, **kwargs):
        self.page = page
        super().__init__(*args, **kwargs)

    def log_message(self, format, *args):  # noqa: A002 (the base class's name)
        pass

    def _file(self):
        """(name, content) of the file asked for, or None."""
        # A page of another site that a DNS name turned to this address says
        # so in its Host.
        if self.headers.get("Host") != self.page.host:
            return None
        path = self.path.split("?", 1)[0]
        prefix = f"/{self.page.token}/"
        if not path.startswith(prefix):
            return None
        name = path[len(prefix):] or "index.html"
        if name not in PAGE_FILES:
            return None
        return name, self.page.read(name)

    def _answer(self, body):
        found = self._file()
        if found is None or found[1] is None:
            self.send_error(404)
            return
        name, content = found
        self.send_response(200)
        self.send_header("Content-Type", PAGE_FILES[name])
        self.send_header("Content-Length", str(len(content)))
        self.send_header("Cache-Control", "no-store")
        self.send_header("X-Content-Type-Options", "nosniff")
        self.send_header("Referrer-Policy", "no-referrer")
        self.end_headers()
        if body:
            self.wfile.write(content)

    def do_GET(self):  # noqa: N802 (the base class's name)
        self._answer(True)

    def do_HEAD(self):  # noqa: N802
        self._answer(False)


class PageServer:
    """The page's folder served on 127.0.0.1 at a free port, under a random
    path (`url`): another local user can reach the address, not guess the
    path. Only the page's files are given, read as they are at each request;
    nothing the browser sends is kept or passed on."""

    def __init__(self, folder):
        self.folder = folder
        self.token = secrets.token_urlsafe(18)
        self._server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(_PageHandler, self))
        self._server.daemon_threads = True
        self.host = f"127.0.0.1:{self._server.server_address[1]}"
        self.url = f"http://{self.host}/{self.token}/"
        self._thread = threading.Thread(target=self._server.serve_forever, name="page server", daemon=True)
        self._thread.start()

    def read(self, name):
        """A plain file of the page's folder, or None."""
        try:
            fd = os.open(os.path.join(self.folder, name), os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK)
        except OSError:
            return None
        with open(fd, "rb") as f:
            if not stat.S_ISREG(os.fstat(fd).st_mode):
                return None
            content = f.read(FILE_LIMIT + 1)
        return content if len(content) <= FILE_LIMIT else None

    def close(self):
        self._server.shutdown()
        self._server.server_close()
        self._thread.join()

    def __enter__(self):
        return self

    def __exit__(self, *_exc):
        self.close()


# ---- the browser

def chromium_args(folder, width=800, height=800):
    """Headless Chromium with a profile of its own, reaching nothing but the
    page: no first-run, sync or background connections (the closed network
    here refuses them, many at a time)."""
    args = ["--headless", f"--user-data-dir={os.path.join(folder, 'profile')}", f"--window-size={width},{height}",
            "--no-first-run", "--no-default-browser-check", "--disable-background-networking",
            "--disable-component-update", "--disable-sync", "--disable-quic", "--disable-extensions",
            # WebGL on the CPU where there is no GPU, as on most headless machines.
            "--enable-unsafe-swiftshader",
            # DevTools on descriptors 3 and 4: a port would let any local
            # user drive the browser.
            "--remote-debugging-pipe"]
    # Chromium refuses to start its sandbox as root, and only as root is it
    # turned off.
    if os.geteuid() == 0:
        args.append("--no-sandbox")
    return args


SHORT_PATH = 36


def _above_4(fd):
    """`fd` moved to a number above 4."""
    moved = fcntl.fcntl(fd, fcntl.F_DUPFD_CLOEXEC, 5)
    os.close(fd)
    return moved


COMMAND_LIMIT = 60  # seconds one DevTools command may take, at an idle machine


class Chromium:
    """Headless Chromium in a session of its own, with a private profile,
    home and TMPDIR that go with it, driven through the DevTools protocol on
    a pipe (its descriptors 3 and 4): no port that another local user could
    reach to drive it."""

    def __init__(self, width=800, height=800):
        boot.need("chromium", hint="scripts/setup --web")
        # Chromium's singleton socket goes under the TMPDIR it is given, and a
        # socket's path holds 107 bytes at most.
        base = files.workdir() if len(files.workdir()) <= SHORT_PATH else "/tmp"
        self.folder = tempfile.mkdtemp(prefix="chromium.", dir=base)
        for sub in ("profile", "tmp", "home"):
            os.mkdir(os.path.join(self.folder, sub))
        home = os.path.join(self.folder, "home")
        env = environment.child_env(HOME=home, TMPDIR=os.path.join(self.folder, "tmp"),
                                    XDG_CONFIG_HOME=os.path.join(home, ".config"),
                                    XDG_CACHE_HOME=os.path.join(home, ".cache"), DISPLAY=None)
        self.env = env
        self._next_id, self._answers, self._lock = 0, {}, threading.Lock()
        self._messages, self._loaded, self.session = [], threading.Event(), None
        commands, self._to_browser = os.pipe()
        self._from_browser, answers = os.pipe()
        # Above 4, so that placing them on 3 and 4 overwrites neither.
        commands, answers = (_above_4(fd) for fd in (commands, answers))
        # bash: dash takes no descriptor above 9 in a redirection.
        argv = ["bash", "-c", f'exec "$@" 3<&{commands} 4>&{answers} {commands}<&- {answers}>&-', "bash",
                shutil.which("chromium"), *chromium_args(self.folder, width, height), "about:blank"]
        self.proc = processes.spawn(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL, pass_fds=(commands, answers))
        self.group = self.proc.pid
        os.close(commands)
        os.close(answers)
        self._reader = threading.Thread(target=self._read, name="DevTools", daemon=True)
        self._reader.start()
        try:
            page = next(t for t in self.send("Target.getTargets", top=True)["targetInfos"] if t["type"] == "page")
            self.target = page["targetId"]
            self.session = self.send("Target.attachToTarget", {"targetId": self.target, "flatten": True},
                                     top=True)["sessionId"]
            self.send("Page.enable")
            self.send("Runtime.enable")
        except boot.Failure:
            self.quit()
            raise

    def _read(self):
        buffered = b""
        while True:
            try:
                chunk = os.read(self._from_browser, 1 << 16)
            except OSError:
                chunk = b""
            if not chunk:
                break
            buffered += chunk
            *whole, buffered = buffered.split(b"\0")
            for raw in whole:
                try:
                    message = json.loads(raw)
                except ValueError:
                    continue
                self._take(message)
        with self._lock:
            for waiting in self._answers.values():
                waiting[0].set()

    def _take(self, message):
        if "id" in message:
            with self._lock:
                waiting = self._answers.get(message["id"])
            if waiting is not None:
                waiting[1].append(message)
                waiting[0].set()
            return
        method, params = message.get("method"), message.get("params", {})
        if method == "Page.loadEventFired":
            self._loaded.set()
        elif method == "Runtime.consoleAPICalled":
            self._messages.append(" ".join(str(a.get("value", a.get("description", ""))) for a in params["args"]))

    def send(self, method, params=None, top=False, timeout=COMMAND_LIMIT):
        """One DevTools command (to the page unless `top`); its result, or a
        Failure naming the error."""
        with self._lock:
            self._next_id += 1
            number = self._next_id
            waiting = self._answers[number] = (threading.Event(), [])
        message = {"id": number, "method": method, "params": params or {}}
        if not top:
            message["sessionId"] = self.session
        try:
            os.write(self._to_browser, json.dumps(message).encode() + b"\0")
        except OSError as error:
            boot.fail(f"Chromium is not there to take {method} ({error.strerror})")
        limit = processes.allowed(timeout)
        done = waiting[0].wait(limit)
        with self._lock:
            del self._answers[number]
        if not waiting[1]:
            boot.fail(f"Chromium did not answer {method} " + (f"within {limit}" if not done else "(it ended)"))
        answer = waiting[1][0]
        if "error" in answer:
            boot.fail(f"Chromium refused {method}: {boot.printable(answer['error'].get('message', ''))}")
        return answer.get("result", {})

    def quit(self):
        """Ends the browser, then whatever of its session is left, and
        removes the private folder."""
        if self.proc is not None:
            if self.proc.poll() is None:
                with contextlib.suppress(boot.Failure):
                    self.send("Browser.close", top=True, timeout=10)
                with contextlib.suppress(subprocess.TimeoutExpired):
                    self.proc.wait(processes.allowed(10))
            processes.end(self.proc)
            self.proc = None
            for fd in (self._to_browser, self._from_browser):
                with contextlib.suppress(OSError):
                    os.close(fd)
            self._reader.join(processes.allowed(10))
        shutil.rmtree(self.folder, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *_exc):
        self.quit()

    def open(self, url):
        """Goes to `url` and waits for its load event."""
        self._loaded.clear()
        navigated = self.send("Page.navigate", {"url": url})
        if navigated.get("errorText"):
            boot.fail(f"Chromium could not open {url}: {navigated['errorText']}")
        if not self._loaded.wait(processes.allowed(30)):
            boot.fail(f"{url} did not load within {processes.allowed(30)}")

    def open_running(self, url, presents=1, timeout=60):
        """Opens `url` and waits for the program's `presents`th frame."""
        self.open(url)
        self.wait(f"window.demo && window.demo.presents >= {presents}", timeout, f"no {presents} presents")

    def js(self, body):
        """The value the JavaScript function body `body` returns on the page."""
        result = self.send("Runtime.evaluate", {"expression": f"(() => {{ {body} }})()", "returnByValue": True,
                                                "awaitPromise": True})
        if "exceptionDetails" in result:
            details = result["exceptionDetails"]
            boot.fail(f"the page's JavaScript failed: "
                      f"{boot.printable(details.get('exception', {}).get('description') or details.get('text'))}")
        return result["result"].get("value")

    def on_every_page(self, source):
        """JavaScript run in every page opened from now on, before its own."""
        self.send("Page.addScriptToEvaluateOnNewDocument", {"source": source})

    def demo(self):
        """The page's record of the run, without its pictures and log."""
        return self.js("const d = window.demo || {}; return {state: d.state, status: d.status, message: d.message,"
                       " presents: d.presents, rates: d.rates, errors: d.errors, hints: d.hints,"
                       " title: document.title, said: (document.getElementById('said') || {}).textContent};")

    def wait(self, condition, timeout, what):
        """Waits until the JavaScript expression `condition` holds on the
        page; a Failure naming `what` when it does not within `timeout`."""
        limit = processes.allowed(timeout)
        deadline = time.monotonic() + limit
        while not self.js(f"return Boolean({condition});"):
            if time.monotonic() >= deadline:
                boot.fail(f"{what} within {limit}: the page says {self.demo()!r}")
            time.sleep(0.1)

    def frame1(self):
        """Frame 1 as the page read it back: (width, height, RGB bytes), or None."""
        found = self.js("const f = window.demo && window.demo.frame1; if (!f) return null;"
                        " let s = ''; for (let i = 0; i < f.pixels.length; i += 4) {"
                        " s += String.fromCharCode(f.pixels[i], f.pixels[i + 1], f.pixels[i + 2]); }"
                        " return [f.width, f.height, btoa(s)];")
        if found is None:
            return None
        return found[0], found[1], base64.b64decode(found[2])

    def console(self):
        """The page's console messages so far, each one's arguments joined by spaces."""
        return list(self._messages)

    def centre(self, element_id):
        """The centre of the element `element_id` in the page's viewport."""
        return self.js(f"const r = document.getElementById({json.dumps(element_id)}).getBoundingClientRect();"
                       " return [r.left + r.width / 2, r.top + r.height / 2];")

    def click(self, element_id, button="left"):
        """A mouse click, pressed and released, at the element's centre."""
        x, y = self.centre(element_id)
        self.send("Input.dispatchMouseEvent", {"type": "mouseMoved", "x": x, "y": y})
        for kind in ("mousePressed", "mouseReleased"):
            self.send("Input.dispatchMouseEvent", {"type": kind, "x": x, "y": y, "button": button, "clickCount": 1})

    def mouse(self, kind, x, y, **more):
        self.send("Input.dispatchMouseEvent", {"type": kind, "x": x, "y": y, **more})

    def key(self, key, code, key_code):
        """A key pressed and released ("Escape", "Escape", 27)."""
        for kind in ("keyDown", "keyUp"):
            self.send("Input.dispatchKeyEvent", {"type": kind, "key": key, "code": code,
                                                 "windowsVirtualKeyCode": key_code})

    def resize(self, width, height):
        window = self.send("Browser.getWindowForTarget", {"targetId": self.target}, top=True)["windowId"]
        self.send("Browser.setWindowBounds", {"windowId": window, "bounds": {"width": width, "height": height}},
                  top=True)

    def behind_another_tab(self, seconds):
        """Another tab in front for `seconds`, then the page's own again."""
        other = self.send("Target.createTarget", {"url": "about:blank"}, top=True)["targetId"]
        time.sleep(seconds)
        self.send("Target.closeTarget", {"targetId": other}, top=True)
        self.send("Target.activateTarget", {"targetId": self.target}, top=True)
        self.send("Page.bringToFront")

    def screenshot(self, element_id):
        """What the element shows, as the browser composites it, as PNG bytes."""
        box = self.js(f"const r = document.getElementById({json.dumps(element_id)}).getBoundingClientRect();"
                      " return [r.left + window.scrollX, r.top + window.scrollY, r.width, r.height];")
        shot = self.send("Page.captureScreenshot", {"format": "png", "clip": {
            "x": box[0], "y": box[1], "width": box[2], "height": box[3], "scale": 1}})
        return base64.b64decode(shot["data"])


def processes_naming(text):
    """The processes whose command line holds `text` (a private folder's
    path, say): for checking that none is left, never for choosing one to
    end."""
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/cmdline", "rb") as f:
                    if text.encode() in f.read():
                        found.append(int(entry))
            except OSError:
                continue
    return found


# ---- the demo in a browser

# What a WebGL renderer string names when it draws on the CPU.
CPU_WEBGL = re.compile(r"SwiftShader|llvmpipe|softpipe|swrast|software", re.I)
WEBGL_RENDERER = """
const gl = document.createElement("canvas").getContext("webgl");
if (!gl) return null;
const info = gl.getExtension("WEBGL_debug_renderer_info");
return String(gl.getParameter(info ? info.UNMASKED_RENDERER_WEBGL : gl.RENDERER));
"""


def has_display():
    """Whether a desktop session is there to show the user's browser."""
    return bool(os.environ.get("WAYLAND_DISPLAY")) or x11.display_answers(os.environ.get("DISPLAY", ""))


def show_in_users_browser(url):
    """Opens `url` in the user's own browser, which is theirs to keep: it is
    not one of the script's children to end."""
    opener = shutil.which("xdg-open")
    if opener is None:
        boot.say(f"xdg-open is not installed: open {url} in your browser")
        return
    try:
        subprocess.Popen([opener, url], env=environment.child_env("demo"), stdin=subprocess.DEVNULL,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    except OSError as error:
        boot.say(f"cannot run xdg-open ({error.strerror}): open {url} in your browser")


def demo(page_dir, sdl_defaults=False, seconds=None):
    """scripts/demo --web once the page is built: serves it, and shows it in
    the user's browser (until Ctrl+C) or, with no display, runs it in
    headless Chromium, its rate lines on standard output. Returns the exit
    status."""
    for name in PAGE_FILES:
        if not os.path.isfile(os.path.join(page_dir, name)):
            boot.fail(f"{os.path.join(page_dir, name)} is missing (build first, or leave out --no-build)")
    signals = []
    with PageServer(page_dir) as server:
        boot.say(f"serving the page at {server.url} (on this machine only, until the demo ends)")
        if has_display():
            show_in_users_browser(server.url)
            boot.say("the page is open in your browser; its Close control ends the program there, "
                     "and Ctrl+C here stops the server")
            with boot.signals_to(signals.append):
                deadline = None if seconds is None else time.monotonic() + seconds
                while not signals and (deadline is None or time.monotonic() < deadline):
                    time.sleep(0.1)
            return 128 + signals[0] if signals else 0
        boot.say("no display: running the page in headless Chromium")
        with Chromium() as chromium:
            return _headless(chromium, server.url, sdl_defaults, seconds, signals)


def _headless(chromium, url, sdl_defaults, seconds, signals):
    address = ""
    if not sdl_defaults:
        chromium.open("about:blank")
        renderer = chromium.js(WEBGL_RENDERER)
        if renderer is None or CPU_WEBGL.search(renderer):
            address = "?SDL_RENDER_DRIVER=software"
            boot.say(f"WebGL draws on the CPU here ({boot.printable(renderer or 'none')}), so the demo takes "
                     "SDL's software renderer; --sdl-defaults runs SDL's defaults instead")
    chromium.open(url + address)
    boot.say("waiting for the first rate line: it comes after 999 frames")

    def on_signal(signum):
        signals.append(signum)
    printed = 0
    closing = False
    deadline = None if seconds is None else time.monotonic() + seconds
    with boot.signals_to(on_signal):
        while True:
            state = chromium.demo()
            for rate in (state.get("rates") or [])[printed:]:
                print(rate["line"], flush=True)
                printed += 1
            if state["state"] in ("ended", "failed"):
                break
            if len(signals) > 1:
                boot.say("ending the browser")
                return 128 + signals[0]
            if not closing and (signals or (deadline is not None and time.monotonic() >= deadline)):
                closing = True
                boot.say("closing the window (Ctrl+C again to end the browser)" if signals else
                         f"{seconds:g} s are up: closing the window")
                if not chromium.js("return Boolean(window.Module && window.Module._rt_request_close &&"
                                   " window.Module._rt_request_close());"):
                    boot.say("the program took no close request: ending the browser")
                    return 128 + signals[0] if signals else 1
            time.sleep(0.1)
    if state["state"] == "failed":
        boot.say(f"the page says: {boot.printable(state['message'])}")
        return 128 + signals[0] if signals else 1
    status = state["status"]
    boot.say("the demo ended normally" if status == 0 else f"the demo ended with status {status}")
    return 128 + signals[0] if signals else status
