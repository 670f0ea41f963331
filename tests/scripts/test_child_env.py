"""What the scripts' and tests' children keep of the caller's environment, in
the two profiles scripts/child-env.rules gives (a private server's and the
demo's); what the children of a sanitized build are told; and the SDL that
RT_SDL_LIBDIR gives them.

    /usr/bin/python3 -m pytest tests/scripts/test_child_env.py
"""

import os
import shutil
import subprocess
import sys
from unittest import mock

import pytest

from harness import boot, environment, processes, runs, sdl, x11  # scripts/, which tests/conftest.py puts on the path
from caller_shell import caller_shell, recorded, stand_in  # tests/, where tests/conftest.py is

X11 = {"XDG_SESSION_TYPE": "x11"}
# Everything a user's shell might hold that picks a backend, GL stack or
# library, by what it is. The demo keeps the user's own choices (their SDL
# hints, GL stack and X authority) and the plain settings of any shell; it
# drops what would slip between the program and SDL (the shim's settings,
# the dynamic linker's) and the session's choice of display.
USERS_CHOICES = {"SDL_RENDER_DRIVER": "software", "LIBGL_ALWAYS_SOFTWARE": "1", "MESA_LOADER_DRIVER_OVERRIDE": "zink",
                 "GALLIUM_DRIVER": "llvmpipe", "__GLX_VENDOR_LIBRARY_NAME": "nvidia",
                 "__EGL_VENDOR_LIBRARY_FILENAMES": "/x.json", "EGL_PLATFORM": "wayland",
                 "XAUTHORITY": "/root/.Xauthority"}
PLAIN_SHELL = {"HOME": "/root", "PATH": "/usr/bin", "LANG": "C.UTF-8"}
BETWEEN_PROGRAM_AND_SDL = {"SHIM_MODE": "forward", "LD_PRELOAD": "/x.so", "LD_LIBRARY_PATH": "/nowhere"}
SESSION_DISPLAY = {"DISPLAY": ":0", "WAYLAND_DISPLAY": "wayland-0", "WAYLAND_SOCKET": "3",
                   "XDG_SESSION_TYPE": "wayland"}
SESSION = {**USERS_CHOICES, **PLAIN_SHELL, **BETWEEN_PROGRAM_AND_SDL, **SESSION_DISPLAY}
DEMO_KEEPS = {**USERS_CHOICES, **PLAIN_SHELL}


AUTHORITY = os.path.abspath(__file__)  # a file that is there, as an X authority is


@pytest.mark.parametrize("parent, profile, settings, child", [
    pytest.param({"HOME": "/root", "SDL_VIDEODRIVER": "wayland", "SDL_RENDER_DRIVER": "nosuch",
                  "WAYLAND_DISPLAY": "wayland-9", "XDG_SESSION_TYPE": "wayland", "DISPLAY": ":0", "PATH": "/usr/bin"},
                 "private", {}, {"PATH": "/usr/bin", **X11}, id="wayland_session"),
    pytest.param({"LD_PRELOAD": "/x.so", "LD_LIBRARY_PATH": "/opt", "SHIM_MODE": "forward",
                  "LIBGL_ALWAYS_SOFTWARE": "1", "MESA_LOADER_DRIVER_OVERRIDE": "zink", "SDL_AUDIODRIVER": "pulse"},
                 "private", {}, X11, id="preloads_and_gl"),
    # Names are whole names, prefixes end in "*": LANGUAGES and LCX are not kept.
    pytest.param({"LANG": "C.UTF-8", "LANGUAGE": "de", "LANGUAGES": "x", "LC_ALL": "C", "LC_NUMERIC": "de_DE",
                  "LCX": "1", "TMPDIR": "/tmp/t", "TERM": "xterm", "TZ": "UTC", "USER": "root"},
                 "private", {}, {"LANG": "C.UTF-8", "LANGUAGE": "de", "LC_ALL": "C", "LC_NUMERIC": "de_DE",
                                 "TMPDIR": "/tmp/t", **X11}, id="names_and_prefixes"),
    pytest.param({**caller_shell(), "PATH": "/usr/bin"}, "private", {}, {"PATH": "/usr/bin", **X11},
                 id="a_hostile_shell"),
    # A child on the caller's own display gets their authority for it, and
    # for no other display.
    pytest.param({"DISPLAY": ":0", "XAUTHORITY": AUTHORITY}, "private", {"DISPLAY": ":0"},
                 {"DISPLAY": ":0", "XAUTHORITY": AUTHORITY, **X11}, id="the_callers_own_display"),
    pytest.param({"DISPLAY": ":0", "XAUTHORITY": AUTHORITY}, "private", {"DISPLAY": ":7"},
                 {"DISPLAY": ":7", **X11}, id="a_private_server"),
    pytest.param({"SDL_RENDER_DRIVER": "opengl", "TERM": "xterm"}, "private",
                 {"SDL_RENDER_DRIVER": "software", "DISPLAY": ":7", "TERM": None, "XDG_SESSION_TYPE": None},
                 {"DISPLAY": ":7", "SDL_RENDER_DRIVER": "software"}, id="test_settings_win"),
    # The user's own display: their hints, X authority and GL settings go
    # through; the session is theirs to say.
    pytest.param(SESSION, "demo", {"DISPLAY": ":1"},
                 {**DEMO_KEEPS, "DISPLAY": ":1"}, id="demo_on_the_users_display"),
])
def test_a_child_keeps_the_shell_but_not_its_backend(parent, profile, settings, child):
    with mock.patch.dict(os.environ, parent, clear=True):
        run_folder = environment.run_folder_settings() if profile == "private" else {}
        assert environment.child_env(profile, **settings) == {**run_folder, **child}


@pytest.mark.parametrize("profile, kept", [("private", {"PATH", "LANG"}), ("demo", DEMO_KEEPS)])
def test_what_a_profile_took_from_the_caller_can_be_recorded(profile, kept):
    with mock.patch.dict(os.environ, SESSION, clear=True):
        assert environment.removed_from_child(profile) == sorted(name for name in SESSION if name not in kept)


@pytest.mark.parametrize("text, error", [
    ("[private]\nSDL_* kept\n", r"line 2: not a rule: 'SDL_\* kept'"),
    ("DISPLAY\n", r"line 1: not a rule: 'DISPLAY'"),
    ("# fine\n[demo]\nDISPLAY\nXDG_SESSION_TYPE=x11\n", r"line 4: not a rule: 'XDG_SESSION_TYPE=x11'"),
    ("[private]\n1DISPLAY\n", r"line 2: not a rule: '1DISPLAY'"),
    ("[private]\nPATH\n[everyone]\n", r"line 3: not a rule: '\[everyone\]'"),
    ("[private]\nXDG_SESSION_TYPE=x 11\n", r"line 2: not a rule"),
    (None, r"cannot read .*missing\.rules: No such file or directory"),
])
def test_a_rules_file_that_does_not_read_is_said(tmp_path, text, error):
    path = tmp_path / "missing.rules"
    if text is not None:
        path = tmp_path / "bad.rules"
        path.write_text(text, encoding="utf-8")
    with pytest.raises(boot.Failure, match=error):
        environment.child_env_rules(str(path))


SUPPRESSIONS = f"suppressions={environment.LSAN_SUPPRESSIONS}:print_suppressions=0"


# A sanitized build's children: LeakSanitizer gets the suite's suppressions,
# and under a preload the sanitizer's runtime accepts a library ahead of it;
# the caller's own options stay in front.
@pytest.mark.parametrize("parent, settings, child", [
    pytest.param({}, {}, {**X11}, id="plain_build"),
    pytest.param({environment.SANITIZED: "1"}, {}, {environment.SANITIZED: "1", "LSAN_OPTIONS": SUPPRESSIONS, **X11},
                 id="sanitized"),
    pytest.param({environment.SANITIZED: "1", "ASAN_OPTIONS": "detect_leaks=1", "LSAN_OPTIONS": "verbosity=1"},
                 {"LD_PRELOAD": "/lib/shim.so"},
                 {environment.SANITIZED: "1", "ASAN_OPTIONS": "detect_leaks=1:verify_asan_link_order=0",
                  "LSAN_OPTIONS": f"verbosity=1:{SUPPRESSIONS}", "LD_PRELOAD": "/lib/shim.so", **X11},
                 id="sanitized_under_a_preload"),
])
def test_a_sanitized_builds_children_get_its_settings(parent, settings, child):
    with mock.patch.dict(os.environ, parent, clear=True):
        assert environment.child_env(**settings) == {**environment.run_folder_settings(), **child}


@pytest.mark.parametrize("path, option", [
    ("/src/tests/lsan.supp", "suppressions=/src/tests/lsan.supp"),
    ("/my src/tests/lsan.supp", 'suppressions="/my src/tests/lsan.supp"'),
    ('/a:"b"/lsan.supp', "suppressions='/a:\"b\"/lsan.supp'"),
])
def test_a_suppressions_path_reaches_the_sanitizer_whole(path, option):
    with mock.patch.dict(os.environ, {environment.SANITIZED: "1"}, clear=True), \
            mock.patch.object(environment, "LSAN_SUPPRESSIONS", path):
        assert environment.child_env()["LSAN_OPTIONS"] == f"{option}:print_suppressions=0"


def elf_header(kind="ours"):
    """The start of an ELF file: this machine's programs' kind, or 32-bit."""
    with open("/proc/self/exe", "rb") as f:
        head = bytearray(f.read(64))
    if kind == "32-bit":
        head[4] = 1
    return bytes(head)


def sdl_folder(folder, kind="ours"):
    """`folder` made to hold an SDL 2.32.54 that is sdl2-compat over SDL
    3.2.10, as far as the libraries' names and headers tell."""
    folder.mkdir(parents=True, exist_ok=True)
    for name, link in (("libSDL2-2.0.so.0.3200.54", "libSDL2-2.0.so.0"), ("libSDL3.so.0.2.10", "libSDL3.so.0")):
        (folder / name).write_bytes(elf_header(kind))
        (folder / link).symlink_to(name)
    return str(folder)


# RT_SDL_LIBDIR puts a folder's SDL before the system's, in place of the
# caller's LD_LIBRARY_PATH, for the children that load SDL alone, and is
# named with its versions.
def test_sdl_library_chosen_folder_comes_first_and_is_named_with_its_versions(tmp_path):
    folder = sdl_folder(tmp_path / "lib")
    with mock.patch.dict(os.environ, {"LD_LIBRARY_PATH": "/opt/sdl", environment.SDL_LIBDIR: folder}, clear=True):
        assert environment.child_env(loads_sdl=True) == {"LD_LIBRARY_PATH": folder, environment.SDL_LIBDIR: folder,
                                                         **X11, **environment.run_folder_settings()}
        assert environment.child_env(DISPLAY=":1") == {environment.SDL_LIBDIR: folder, "DISPLAY": ":1", **X11,
                                                       **environment.run_folder_settings()}
        assert sdl.sdl_in_use() == {"folder": folder, "library": f"{folder}/libSDL2-2.0.so.0.3200.54",
                                    "sdl2": "2.32.54", "sdl3": "3.2.10"}
        assert sdl.describe_sdl() == f"SDL 2.32.54 (in {folder}) over SDL 3.2.10"


def test_sdl_library_the_systems_is_named_with_its_version():
    with mock.patch.dict(os.environ, {}, clear=True), \
            mock.patch.object(sdl, "system_sdl", return_value={"library": "/usr/lib/libSDL2-2.0.so.0.3200.4",
                                                               "sdl2": "2.32.4"}):
        assert sdl.describe_sdl() == "the system's SDL 2.32.4 (/usr/lib/libSDL2-2.0.so.0.3200.4)"


NOBODY = 65534
STRANGER = 61999  # no account, no process


def planted(tmp_path, case):
    """RT_SDL_LIBDIR's value for `case`, the folder made as the case has it."""
    lib = tmp_path / "prefix" / "lib"
    if case == "relative":
        return "prefix/lib"
    if case in ("colon", "semicolon"):
        return sdl_folder(tmp_path / ("a:b" if case == "colon" else "a;b"))
    sdl_folder(lib, "32-bit" if case == "wrong class" else "ours")
    if case in ("nobody", "stranger"):
        for path in (lib / "libSDL2-2.0.so.0", lib / "libSDL2-2.0.so.0.3200.54", lib, lib.parent):
            os.lchown(path, NOBODY if case == "nobody" else STRANGER, -1)
    elif case == "writable above":
        lib.parent.chmod(0o777)
    elif case == "library elsewhere":
        theirs = tmp_path / "theirs"
        theirs.mkdir()
        (theirs / "libSDL2.so").write_bytes(elf_header())
        os.chown(theirs, NOBODY, -1)
        (lib / "libSDL2-2.0.so.0").unlink()
        (lib / "libSDL2-2.0.so.0").symlink_to(theirs / "libSDL2.so")
    elif case == "theirs inside":
        (lib / "libX11.so.6").write_bytes(elf_header())
        os.chown(lib / "libX11.so.6", NOBODY, -1)
    elif case == "writable inside":
        (lib / "glibc-hwcaps").mkdir(mode=0o777)
        (lib / "glibc-hwcaps").chmod(0o777)
    elif case == "sticky above":
        lib.parent.chmod(0o1777)
    return str(lib)


# One that cannot be that SDL, or that someone else could have written,
# stops the run in one line rather than let it pass on the system's, or
# load what another user left.
@pytest.mark.parametrize("case, says", [
    ("missing", "{value}: no such folder"),
    ("without sdl", "{value} holds no libSDL2-2.0.so.0"),
    ("relative", "{value}: give the folder's absolute path (the children run in other folders)"),
    ("colon", "{value}: the dynamic linker would take a name with ':' or ';' for more than one folder"),
    ("semicolon", "{value}: the dynamic linker would take a name with ':' or ';' for more than one folder"),
    ("wrong class", "{value}: its libSDL2-2.0.so.0 is not a library this machine's programs can load"),
    ("nobody", "{value}: will not load from there: {tmp}/prefix/lib belongs to nobody"),
    ("stranger", f"{{value}}: will not load from there: {{tmp}}/prefix/lib belongs to uid {STRANGER}"),
    ("writable above", "{value}: will not load from there: {tmp}/prefix can be written by others"),
    ("library elsewhere", "{value}: will not load from there: {tmp}/theirs belongs to nobody"),
    # Whatever is there is taken before the system's libraries, from the subfolders first.
    ("theirs inside", "{value}: will not load from there: {tmp}/prefix/lib/libX11.so.6 belongs to nobody"),
    ("writable inside", "{value}: will not load from there: {tmp}/prefix/lib/glibc-hwcaps can be written by others"),
])
def test_sdl_library_a_folder_that_holds_no_sdl_stops_the_run(tmp_path, case, says):
    if case in ("nobody", "stranger", "library elsewhere", "theirs inside") and os.geteuid() != 0:
        pytest.skip("another user's files are made as root")
    if case == "missing":
        value = str(tmp_path / "missing")
    elif case == "without sdl":
        value = str(tmp_path)
    else:
        value = planted(tmp_path, case)
    with mock.patch.dict(os.environ, {environment.SDL_LIBDIR: value}, clear=True), \
            pytest.raises(boot.UsageError) as refused:
        environment.child_env(loads_sdl=True)
    assert str(refused.value) == f"{environment.SDL_LIBDIR}=" + says.format(value=value, tmp=tmp_path)


def test_sdl_library_a_sticky_folder_above_is_no_ones_but_its_owners(tmp_path):
    folder = planted(tmp_path, "sticky above")
    with mock.patch.dict(os.environ, {environment.SDL_LIBDIR: folder}, clear=True):
        assert environment.child_env(loads_sdl=True)["LD_LIBRARY_PATH"] == folder


# A pytest run (as CTest starts one per test) says a bad folder in one line.
@pytest.mark.parametrize("value, says", [
    ("lib", "give the folder's absolute path (the children run in other folders)"),
    ("/usr/lib:/opt", "the dynamic linker would take a name with ':' or ';' for more than one folder"),
])
def test_sdl_library_a_bad_folder_stops_pytest_in_one_line(tmp_path, value, says):
    # conftest.py lies above this file's folder, which pytest 8 takes for its root by itself.
    done = subprocess.run([sys.executable, "-m", "pytest", "-p", "no:cacheprovider", "--confcutdir", boot.ROOT,
                           __file__, "-k", "systems"],
                          env={**os.environ, environment.SDL_LIBDIR: value}, cwd=tmp_path, stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=60, check=False)
    assert done.returncode == 4, done.stdout + done.stderr
    assert [line for line in (done.stdout + done.stderr).splitlines() if line.strip()] == \
        [f"ERROR: tests: {environment.SDL_LIBDIR}={value}: {says}"]


# What the dynamic linker would give the program is checked, not the
# folder's names: a library it cannot load leaves the program without SDL,
# or with the next one it finds.
@pytest.mark.parametrize("library, says", [("the system's", None), ("unloadable", "no libSDL2")])
def test_sdl_library_the_one_the_program_would_load_is_checked(tmp_path, library, says):
    program, system = os.environ.get("RT_PROGRAM"), sdl.system_sdl()
    if not program or system is None:
        pytest.skip("needs the program (RT_PROGRAM, as ctest sets it) and a system SDL")
    folder = tmp_path / "lib"
    folder.mkdir()
    if library == "unloadable":
        (folder / "libSDL2-2.0.so.0").write_bytes(elf_header())
    else:
        (folder / "libSDL2-2.0.so.0").symlink_to(system["library"])
    with mock.patch.dict(os.environ, {environment.SDL_LIBDIR: str(folder)}):
        if says is None:
            sdl.check_sdl_loaded(program)
        else:
            with pytest.raises(boot.UsageError) as refused:
                sdl.check_sdl_loaded(program)
            assert str(refused.value) == \
                f"{environment.SDL_LIBDIR}={folder}: {program} would load {says}, not the one there"


# Each way the harness starts a child (what it starts that way), and the
# stand-in that keeps the environment it got.
STARTS = {
    "short_command": (lambda server, tool: processes.run([tool]), "tool"),  # rt_reference, rt_ceiling, rt_probe
    "build": (lambda server, tool: processes.call([tool]), "tool"),  # cmake
    "xvfb": (lambda server, tool: None, "Xvfb"),
    "display_check": (lambda server, tool: x11.display_answers(server.display), "xdpyinfo"),
    "x_tool": (lambda server, tool: x11.on_display(server.display, [tool]), "tool"),  # xdotool, xwininfo
    "program": (lambda server, tool: runs.ProgramRun(tool, display=server.display).wait(10), "tool"),
}


# None of the caller's settings above reaches a child, whatever the child is.
@pytest.mark.parametrize("kind", STARTS)
def test_no_child_gets_the_callers_shell(tmp_path, kind):
    real = {name: shutil.which(name) for name in ("Xvfb", "xdpyinfo")}
    if None in real.values():
        pytest.skip("needs Xvfb and xdpyinfo (scripts/setup --test)")
    records = tmp_path / "records"
    tool = stand_in(str(tmp_path / "tool"), str(records / "tool"))
    for name, path in real.items():
        stand_in(str(tmp_path / name), str(records / name), path)
    records.mkdir()
    start, keeper = STARTS[kind]
    shell = caller_shell()
    try:
        with mock.patch.dict(os.environ, {**shell, "PATH": f"{tmp_path}:{os.environ['PATH']}"}):
            start(x11.Xvfb(screen="64x64x24"), tool)
        envs = recorded(str(records / keeper))
    finally:
        processes.end_children()
    assert envs, f"no {keeper} ran"
    for env in envs:
        assert "PATH" in env
        assert sorted(set(env) & set(shell)) == []
