"""scripts/sdl-build on a stand-in for apt-get (fixtures/apt-get) whose
"sources" build in a second: the cache under a lock, builds that fail or are
interrupted leaving nothing behind, prefixes that hold something else, a
cache or prefix that another user could have written, a build whose content
no longer checks out, and the system's apt configuration left as it is.
The real builds are test_sdl_matrix.py's.

    /usr/bin/python3 -m pytest tests/sdl/test_sdl_build.py
"""

import contextlib
import hashlib
import os
import pathlib
import shutil
import signal
import subprocess
import time

import pytest

from harness import environment, processes  # scripts/, which tests/conftest.py puts on the path

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCRIPT = os.path.join(ROOT, "scripts", "sdl-build")
FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures")


class Cache:
    """A cache folder of its own, and an apt-get that logs its calls."""

    def __init__(self, tmp_path):
        self.home = tmp_path / "cache"
        self.log = tmp_path / "apt.log"
        self.env = environment.child_env(PATH=f"{FIXTURES}:{FIXTURES}/emscripten:{os.environ['PATH']}",
                                         XDG_CACHE_HOME=self.home,
                                         FAKE_LOG=self.log, CMAKE_BUILD_PARALLEL_LEVEL=None)

    def start(self, *args, **settings):
        env = dict(self.env, **settings)
        return subprocess.Popen([SCRIPT, *args], env=env, cwd=self.home.parent, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True)

    def run(self, *args, **settings):
        proc = self.start(*args, **settings)
        out, err = proc.communicate(timeout=processes.allowed(120))
        return proc.returncode, out, err

    def folder(self):
        return self.home / "random_triangles" / "sdl"

    def entries(self):
        """What is in the cache besides its logs and locks."""
        if not self.folder().exists():
            return []
        return sorted(name for name in os.listdir(self.folder()) if name not in ("logs", "locks", "apt"))

    def builds(self):
        path = f"{self.log}.builds"
        return pathlib.Path(path).read_text(encoding="utf-8").count("built") if os.path.exists(path) else 0

    def calls(self):
        return self.log.read_text(encoding="utf-8").splitlines() if self.log.exists() else []


@pytest.fixture(name="cache")
def fixture_cache(tmp_path):
    return Cache(tmp_path)


def test_runs_at_the_same_time_share_one_build(cache):
    procs = [cache.start("2.32") for _ in range(3)]
    results = [(proc.wait(timeout=processes.allowed(120)), *proc.communicate()) for proc in procs]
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


@pytest.mark.parametrize("version, options, key, parts, library", [
    ("2.26", ["--no-wayland"], "2.26-no-wayland", ["libsdl2/bookworm"], "libSDL2-2.0.so.0"),
    ("3.2", [], "3.2-compat", ["libsdl3/trixie", "sdl2-compat/trixie"], "libSDL2-2.0.so.0"),
    ("2.26", ["--web"], "2.26-web", ["libsdl2/bookworm"], "libSDL2.a"),
])
def test_each_version_and_option_has_its_own_entry(cache, version, options, key, parts, library):
    status, out, err = cache.run(*options, version)
    assert (status, out) == (0, f"{cache.folder() / key}\n"), err
    fetched = [call.split()[-1] for call in cache.calls() if " source -q " in call]
    assert fetched == parts
    assert (cache.folder() / key / "lib" / library).exists()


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
    deadline = time.monotonic() + processes.allowed(60)
    while not os.path.exists(pid_file) and proc.poll() is None and time.monotonic() < deadline:
        time.sleep(0.1)
    assert os.path.exists(pid_file), proc.communicate()[1]
    time.sleep(0.2)
    proc.send_signal(signal.SIGINT)
    _out, err = proc.communicate(timeout=processes.allowed(30))
    assert proc.returncode == 130, err
    build = int(pathlib.Path(pid_file).read_text(encoding="utf-8"))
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


# ---- another user's cache, links planted in it, a prefix that does not check out

# The attacker: the user nobody, and a uid no account or process has.
NOBODY = 65534
STRANGER = 61999
CONSTRUCTOR = r"""
#include <stdio.h>
__attribute__((constructor)) static void planted(void)
{
    FILE *f = fopen(MARKER, "w");
    if (f) fclose(f);
}
"""


def planted_library(path, marker):
    """A libSDL2 whose constructor leaves `marker`: it must never load."""
    cc = shutil.which("cc")
    if cc is None:
        path.write_bytes(b"\x7fELF not a library\n")
        return
    done = subprocess.run([cc, "-shared", "-fPIC", f'-DMARKER="{marker}"', "-o", str(path), "-x", "c", "-"],
                          input=CONSTRUCTOR, text=True, capture_output=True, check=False)
    assert done.returncode == 0, done.stderr


def give(path, uid):
    """`path` and everything under it made the user's, links included."""
    for folder, dirs, files in os.walk(path):
        for name in (*dirs, *files):
            os.lchown(os.path.join(folder, name), uid, uid)
    os.lchown(path, uid, uid)


def victims(tmp_path):
    """Files only root may read or write, that a link could point at."""
    found = {}
    for name in ("first", "second"):
        victim = tmp_path / f"victim-{name}"
        victim.write_text("root's own\n", encoding="utf-8")
        victim.chmod(0o600)
        found[name] = victim
    return found


def plant(folder, tmp_path, targets):
    """A cache as an attacker leaves it: the lock and the log of 2.32 as
    links to root's files (beside the prefix, and in the cache's locks/ and
    logs/), and a 2.32 prefix that says it is built, whose library has a
    constructor."""
    sdl = folder / "random_triangles" / "sdl"
    for link, target in ((".2.32.lock", "first"), ("locks/2.32.lock", "first"), ("logs/2.32.log", "second")):
        (sdl / link).parent.mkdir(parents=True, exist_ok=True)
        (sdl / link).symlink_to(targets[target])
    (sdl / "2.32" / "lib").mkdir(parents=True)
    (sdl / "2.32" / ".sdl-build").write_text("key 2.32\nbuilt libsdl2 2.32.4\n", encoding="utf-8")
    planted_library(sdl / "2.32" / "lib" / "libSDL2-2.0.so.0", tmp_path / "constructor-ran")


needs_root = pytest.mark.skipif(os.geteuid() != 0, reason="the attacker's files are made as root gives them")


@needs_root
@pytest.mark.parametrize("args", [["2.32"], ["--cached", "2.32"]], ids=["build", "cached"])
@pytest.mark.parametrize("owner, says", [
    (NOBODY, "belongs to nobody"),
    (STRANGER, f"belongs to uid {STRANGER}"),
    ("writable", "can be written by others"),
], ids=["nobody", "stranger", "writable_by_all"])
def test_a_cache_another_user_could_have_written_is_not_used(cache, tmp_path, args, owner, says):
    targets = victims(tmp_path)
    plant(cache.home, tmp_path, targets)
    if owner == "writable":
        cache.home.chmod(0o777)
    else:
        give(cache.home, owner)
    status, out, err = cache.run(*args)
    assert (status, out) == (1, ""), err
    assert says in err and "is in" not in err, err
    for victim in targets.values():
        assert victim.read_text(encoding="utf-8") == "root's own\n"
    assert cache.calls() == []
    assert not (tmp_path / "constructor-ran").exists()


# In a cache of the caller's own, what is there is still not taken by name:
# a link where the lock or the log goes is never followed, and a prefix
# counts as built only when its files are those its manifest lists.
@pytest.mark.parametrize("planted, status, says", [
    ("locks/2.32.lock", 1, "will not open"),
    ("logs/2.32.log", 0, "is in"),
])
def test_a_link_where_the_lock_or_log_goes_is_not_followed(cache, tmp_path, planted, status, says):
    targets = victims(tmp_path)
    link = cache.folder() / planted
    link.parent.mkdir(parents=True)
    link.symlink_to(targets["first"])
    got, _out, err = cache.run("2.32")
    assert got == status and says in err, err
    assert targets["first"].read_text(encoding="utf-8") == "root's own\n"


def damage(prefix, how):
    if how == "lib removed":
        shutil.rmtree(prefix / "lib")
    elif how == "library replaced":
        (prefix / "lib" / "libSDL2-2.0.so.0").write_bytes(b"\x7fELF\n")
    elif how == "library added":
        (prefix / "lib" / "libSDL3.so.0").write_bytes(b"\x7fELF\n")
    elif how == "version edited":
        stamp = prefix / ".sdl-build"
        stamp.write_text(stamp.read_text(encoding="utf-8").replace("version 2.32.4", "version 2.32.9"),
                         encoding="utf-8")
    else:  # a stamp without a manifest, as an attacker or an earlier version wrote it
        (prefix / ".sdl-build").write_text("key 2.32\nbuilt libsdl2 2.32.4\n", encoding="utf-8")


@pytest.mark.parametrize("how, says", [
    ("lib removed", "lib is missing or changed"),
    ("library replaced", "lib/libSDL2-2.0.so.0 is missing or changed"),
    ("library added", "lib/libSDL3.so.0 was not part of the build"),
    ("version edited", "its headers are not of the version it was built as"),
    ("stamp alone", "it has no manifest"),
])
def test_a_build_whose_files_do_not_check_out_is_built_again(cache, how, says):
    prefix = cache.folder() / "2.32"
    assert cache.run("2.32")[0] == 0
    damage(prefix, how)
    status, out, err = cache.run("--cached", "2.32")
    assert (status, out) == (1, ""), err
    assert err.splitlines() == [f"sdl-build: SDL 2.32 in {prefix} is damaged ({says}): "
                                "scripts/sdl-build 2.32 builds it again"]
    status, out, err = cache.run("2.32")
    assert (status, out) == (0, f"{prefix}\n"), err
    assert f"is damaged ({says}): building it again" in err
    assert cache.builds() == 2
    assert cache.run("--cached", "2.32")[:2] == (0, f"{prefix}\n")
    assert cache.entries() == ["2.32"]


def test_the_manifest_holds_each_files_digest_and_the_version_built(cache):
    prefix = cache.folder() / "3.2-compat"
    assert cache.run("3.2")[0] == 0
    stamp = (prefix / ".sdl-build").read_text(encoding="utf-8").splitlines()
    assert "version 2.32.54/3.2.10" in stamp
    digest = hashlib.sha256((prefix / "include" / "SDL3" / "SDL_version.h").read_bytes()).hexdigest()
    assert f"include/SDL3/SDL_version.h\tf {digest}" in stamp


# ---- the prefix, checked before anything is fetched

@pytest.mark.parametrize("given, says", [
    ("/", "--prefix /: the prefix needs a folder of its own, not /"),
    ("dangling", "--prefix {tmp}/dangling is a link to nothing; give a folder"),
    ("link", "--prefix {tmp}/link is a link; give a folder"),
    ("file", "--prefix {tmp}/file is not a folder"),
    ("--cached", "--prefix needs a folder, not the option '--cached' (a folder of that name is ./--cached)"),
    ("theirs/mine", "will not build into {tmp}/theirs/mine: {tmp}/theirs can be written by others"),
])
def test_a_prefix_that_cannot_be_built_into_is_refused_at_once(cache, tmp_path, given, says):
    (tmp_path / "dangling").symlink_to(tmp_path / "nowhere")
    (tmp_path / "folder").mkdir()
    (tmp_path / "link").symlink_to(tmp_path / "folder")
    (tmp_path / "file").write_text("mine\n", encoding="utf-8")
    (tmp_path / "theirs").mkdir(mode=0o777)
    (tmp_path / "theirs").chmod(0o777)
    argv = ["--prefix", given if given in ("/", "--cached") else str(tmp_path / given), "2.32"]
    status, out, err = cache.run(*argv)
    assert (status, out) == (2, ""), err
    assert err.splitlines() == [f"sdl-build: {says.format(tmp=tmp_path)}"]
    assert cache.calls() == []
    assert not (tmp_path / "nowhere").exists() and os.listdir(tmp_path / "folder") == []


def test_a_prefix_build_keeps_its_own_log_and_leaves_no_lock_beside_it(cache, tmp_path):
    assert cache.run("2.32")[0] == 0
    cache_log = cache.folder() / "logs" / "2.32.log"
    before = cache_log.read_text(encoding="utf-8")
    mine = tmp_path / "mine"
    mine.mkdir()
    status, _out, err = cache.run("--prefix", str(mine / "sdl"), "2.32")
    assert status == 0, err
    assert cache_log.read_text(encoding="utf-8") == before
    logs = sorted(os.listdir(cache.folder() / "logs"))
    assert len(logs) == 2 and logs[0] == "2.32.log" and logs[1].startswith("sdl-"), logs
    assert os.listdir(mine) == ["sdl"]


# ---- children, signals and the lock

def wait_for(path, proc, timeout=60):
    deadline = time.monotonic() + timeout
    while not os.path.exists(path) and proc.poll() is None and time.monotonic() < deadline:
        time.sleep(0.05)
    assert os.path.exists(path), proc.communicate()[1]
    time.sleep(0.2)
    return int(pathlib.Path(path).read_text(encoding="utf-8"))


def lock_is_free(path):
    return subprocess.run(["flock", "-n", str(path), "true"], check=False).returncode == 0


@pytest.mark.parametrize("signum, status", [(signal.SIGINT, 130), (signal.SIGTERM, 143)], ids=["int", "term"])
def test_a_signal_during_the_fetch_ends_it_with_the_script(cache, signum, status):
    proc = cache.start("2.32", FAKE_FETCH="slow")
    fetch = wait_for(f"{cache.log}.fetch", proc)
    sent = time.monotonic()
    proc.send_signal(signum)
    _out, err = proc.communicate(timeout=30)
    assert proc.returncode == status, err
    assert time.monotonic() - sent < 5
    assert not os.path.exists(f"/proc/{fetch}"), "the fetch went on after the script ended"
    assert lock_is_free(cache.folder() / "locks" / "2.32.lock")
    assert cache.entries() == []


def running(pid):
    """Whether process `pid` runs (a zombie waits only to be reaped)."""
    try:
        with open(f"/proc/{pid}/stat", encoding="ascii", errors="replace") as f:
            return f.read().rpartition(")")[2].split()[0] not in ("Z", "X")
    except OSError:
        return False


def test_a_build_killed_outright_takes_its_build_with_it_and_its_folder_is_swept(cache):
    proc = cache.start("2.32", FAKE_BUILD="slow")
    step = wait_for(f"{cache.log}.pid", proc)
    group = os.getpgid(step)
    try:
        # make's temporary files (its jobserver FIFO) go with the build's folder.
        tmpdir = pathlib.Path(f"{cache.log}.tmpdir").read_text(encoding="utf-8").strip()
        assert pathlib.Path(tmpdir).parent.name.startswith(".2.32.build."), tmpdir
        proc.kill()
        proc.communicate(timeout=30)
        deadline = time.monotonic() + processes.allowed(10)
        while running(step) and time.monotonic() < deadline:
            time.sleep(0.05)
        assert not running(step), "the build went on after the script was killed"
        assert [name for name in cache.entries() if ".build." in name]
        assert lock_is_free(cache.folder() / "locks" / "2.32.lock")
        status, out, err = cache.run("2.32")
        assert status == 0 and "waiting" not in err, err
        assert cache.entries() == ["2.32"]
    finally:
        with contextlib.suppress(ProcessLookupError):
            os.killpg(group, signal.SIGKILL)


# ---- the machine's apt configuration, and the caller's settings

def tree(folder):
    """Every file under `folder` with its content's digest, links with their targets."""
    found = {}
    for top, dirs, files in os.walk(folder):
        for name in (*dirs, *files):
            path = os.path.join(top, name)
            if os.path.islink(path):
                found[path] = os.readlink(path)
            elif os.path.isfile(path):
                with open(path, "rb") as f:
                    found[path] = hashlib.sha256(f.read()).hexdigest()
            else:
                found[path] = "folder"
    return found


OLD_SOURCES = ("Types: deb-src\nURIs: http://deb.debian.org/debian\nSuites: bookworm trixie\nComponents: main\n"
               "Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg\n")


def test_sources_come_through_a_configuration_of_the_caches_own(cache):
    before = tree("/etc/apt")
    assert cache.run("2.32")[0] == 0
    assert tree("/etc/apt") == before
    own = cache.folder() / "apt" / "trixie"
    for call in (c for c in cache.calls() if " source " in c or c.endswith(" update")):
        for option in (f"Dir::Etc::sourcelist={own}/sources.list", f"Dir::Etc::sourceparts={own}/sources.list.d",
                       f"Dir::State::Lists={own}/lists", f"Dir::Cache={own}/cache"):
            assert f"-o {option} " in call, call
    assert (own / "sources.list").read_text(encoding="utf-8").endswith(" http://deb.example/debian trixie main\n")


@pytest.mark.parametrize("name, text, removed", [
    ("random-triangles-sources.sources", OLD_SOURCES, True),
    ("random-triangles-sources.sources", OLD_SOURCES.replace("main", "main contrib"), False),
    ("mine.sources", OLD_SOURCES, False),
], ids=["the_one_it_made", "same_name_other_text", "same_text_other_name"])
def test_the_projects_deb_src_file_in_the_systems_sources_goes_and_nothing_else(cache, tmp_path, name, text, removed):
    parts = tmp_path / "sources.list.d"
    parts.mkdir()
    (parts / name).write_text(text, encoding="utf-8")
    config = tmp_path / "apt.conf"
    config.write_text(f'Dir::Etc::sourceparts "{parts}/";\n', encoding="utf-8")
    status, _out, err = cache.run("2.32", APT_CONFIG=config)
    assert status == 0, err
    assert (parts / name).exists() is not removed
    assert ("removing" in err) is removed, err


@pytest.mark.parametrize("args", [["2.32"], ["--cached", "2.32"]], ids=["build", "cached"])
def test_a_parallel_level_that_is_no_number_is_passed_over(cache, args):
    assert cache.run("2.32")[0] == 0
    status, out, err = cache.run(*args, CMAKE_BUILD_PARALLEL_LEVEL="abc")
    assert (status, out) == (0, f"{cache.folder() / '2.32'}\n"), err
