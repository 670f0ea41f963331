"""scripts/sdl-build on a stand-in for apt-get (fixtures/apt-get) whose
"sources" build in a second: the cache under a lock, builds that fail or are
interrupted leaving nothing behind, and prefixes that hold something else.
The real builds are test_sdl_matrix.py's.

    /usr/bin/python3 -m pytest tests/sdl/test_sdl_build.py
"""

import os
import signal
import subprocess
import time

import pytest

import harness  # scripts/, which tests/conftest.py puts on the path

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCRIPT = os.path.join(ROOT, "scripts", "sdl-build")
FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures")


class Cache:
    """A cache folder of its own, and an apt-get that logs its calls."""

    def __init__(self, tmp_path):
        self.home = tmp_path / "cache"
        self.log = tmp_path / "apt.log"
        self.env = harness.child_env(PATH=f"{FIXTURES}:{os.environ['PATH']}", XDG_CACHE_HOME=self.home,
                                     FAKE_LOG=self.log, CMAKE_BUILD_PARALLEL_LEVEL=None)

    def start(self, *args, **settings):
        env = dict(self.env, **settings)
        return subprocess.Popen([SCRIPT, *args], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, start_new_session=True)

    def run(self, *args, **settings):
        proc = self.start(*args, **settings)
        out, err = proc.communicate(timeout=120)
        return proc.returncode, out, err

    def folder(self):
        return self.home / "random_triangles" / "sdl"

    def entries(self):
        """What is in the cache besides its logs and locks."""
        if not self.folder().exists():
            return []
        return sorted(name for name in os.listdir(self.folder()) if name != "logs" and not name.endswith(".lock"))

    def builds(self):
        path = f"{self.log}.builds"
        return open(path, encoding="utf-8").read().count("built") if os.path.exists(path) else 0

    def calls(self):
        return self.log.read_text(encoding="utf-8").splitlines() if self.log.exists() else []


@pytest.fixture(name="cache")
def fixture_cache(tmp_path):
    return Cache(tmp_path)


def test_runs_at_the_same_time_share_one_build(cache):
    procs = [cache.start("2.32") for _ in range(3)]
    results = [(proc.wait(timeout=120), *proc.communicate()) for proc in procs]
    prefix = str(cache.folder() / "2.32")
    for status, out, err in results:
        assert (status, out) == (0, prefix + "\n"), err
    assert cache.builds() == 1
    assert any("waiting for another build" in err for _status, _out, err in results)
    assert cache.entries() == ["2.32"]
    assert os.path.exists(os.path.join(prefix, "lib", "libSDL2-2.0.so.0"))
    # Found again without a fetch.
    calls = len(cache.calls())
    assert cache.run("2.32")[:2] == (0, prefix + "\n")
    assert cache.run("--cached", "2.32")[:2] == (0, prefix + "\n")
    assert len(cache.calls()) == calls


def test_cached_builds_nothing_and_says_so(cache):
    status, out, err = cache.run("--cached", "3.2")
    assert (status, out) == (1, ""), err
    assert err.splitlines() == [f"sdl-build: SDL 3.2-compat is not built in {cache.folder() / '3.2-compat'} "
                                "(scripts/sdl-build 3.2 builds it)"]
    assert cache.calls() == []
    assert cache.entries() == []


@pytest.mark.parametrize("version, options, key, parts", [
    ("2.26", ["--no-wayland"], "2.26-no-wayland", ["libsdl2/bookworm"]),
    ("3.2", [], "3.2-compat", ["libsdl3/trixie", "sdl2-compat/trixie"]),
])
def test_each_version_and_option_has_its_own_entry(cache, version, options, key, parts):
    status, out, err = cache.run(*options, version)
    assert (status, out) == (0, f"{cache.folder() / key}\n"), err
    fetched = [call.split()[-1] for call in cache.calls() if call.startswith("apt-get source -q ")]
    assert fetched == parts


@pytest.mark.parametrize("fault, settings, message", [
    ("fetch", {"FAKE_FETCH_FAILS": "1"}, "sdl-build: cannot fetch the source package libsdl2 (trixie): E: Failed"),
    ("build", {"FAKE_BUILD": "fail"}, "sdl-build: building libsdl2 2.32.4 failed (see "),
])
def test_a_failed_build_leaves_nothing_half_made(cache, fault, settings, message):
    status, out, err = cache.run("2.32", **settings)
    assert status == 1, err
    assert out == ""
    assert err.splitlines()[-1].startswith(message), f"{fault}: {err}"
    assert cache.entries() == []
    # Once the fault is gone, the next run builds.
    assert cache.run("2.32")[0] == 0
    assert cache.entries() == ["2.32"]


def state_of(pid):
    """The process's state letter, or None when there is none. A zombie (Z)
    has ended: it only waits for init, which on some machines takes seconds."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as stat:
            return stat.read().rpartition(b")")[2].split()[0].decode()
    except (OSError, IndexError):
        return None


def test_an_interrupted_build_leaves_nothing_running_or_half_made(cache):
    proc = cache.start("2.32", FAKE_BUILD="slow")
    pid_file = f"{cache.log}.pid"
    deadline = time.monotonic() + 60
    while not os.path.exists(pid_file) and proc.poll() is None and time.monotonic() < deadline:
        time.sleep(0.1)
    assert os.path.exists(pid_file), proc.communicate()[1]
    time.sleep(0.2)
    proc.send_signal(signal.SIGINT)
    _out, err = proc.communicate(timeout=30)
    assert proc.returncode == 130, err
    build = int(open(pid_file, encoding="utf-8").read())
    assert state_of(build) in (None, "Z"), f"the build went on after the script ended: state {state_of(build)}"
    assert cache.entries() == []


def prefix_holding(path, kind):
    """A folder as another build or install left it."""
    path.mkdir()
    if kind == "another build":
        (path / ".sdl-build").write_text("key 2.32\nbuilt libsdl2 2.32.4\n", encoding="utf-8")
    elif kind == "another SDL":
        (path / "include" / "SDL2").mkdir(parents=True)
        (path / "include" / "SDL2" / "SDL_version.h").write_text(
            "#define SDL_MAJOR_VERSION   2\n#define SDL_MINOR_VERSION   30\n#define SDL_PATCHLEVEL      0\n",
            encoding="utf-8")
    else:
        (path / "notes.txt").write_text("mine\n", encoding="utf-8")


@pytest.mark.parametrize("kind, says", [
    ("another build", "holds SDL 2.32, not 2.26-no-wayland"),
    ("another SDL", "holds SDL 2.30.0, not 2.26-no-wayland built by this script"),
    ("something else", "is not empty and holds no SDL built by this script"),
])
def test_a_prefix_that_holds_something_else_is_bad_usage(cache, tmp_path, kind, says):
    prefix = tmp_path / "prefix"
    prefix_holding(prefix, kind)
    before = sorted(os.listdir(prefix))
    status, out, err = cache.run("--prefix", str(prefix), "--no-wayland", "2.26")
    assert status == 2, err
    assert out == ""
    assert err.splitlines() == [f"sdl-build: {prefix} {says}"]
    assert sorted(os.listdir(prefix)) == before
    assert cache.calls() == []


def test_a_prefix_given_is_built_into_or_used_as_it_is(cache, tmp_path):
    prefix = tmp_path / "mine"
    assert cache.run("--prefix", str(prefix), "2.32")[:2] == (0, f"{prefix}\n")
    assert (prefix / "lib" / "libSDL2-2.0.so.0").exists()
    calls = len(cache.calls())
    assert cache.run("--prefix", str(prefix), "2.32")[:2] == (0, f"{prefix}\n")
    assert len(cache.calls()) == calls
    assert cache.entries() == []
