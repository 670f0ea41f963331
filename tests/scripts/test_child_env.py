"""What the scripts' and tests' children keep of the caller's environment, in
the two profiles scripts/child-env.rules gives (a private server's and the
demo's); what the children of a sanitized build are told; and the SDL that
RT_SDL_LIBDIR gives them.

    /usr/bin/python3 -m pytest tests/scripts/test_child_env.py
"""

import os
from unittest import mock

import pytest

import harness  # scripts/, which tests/conftest.py puts on the path

X11 = {"XDG_SESSION_TYPE": "x11"}
# Everything a user's shell might hold that picks a backend, GL stack or
# library, with what the demo keeps of it.
SESSION = {"SDL_RENDER_DRIVER": "software", "SHIM_MODE": "forward", "LD_PRELOAD": "/x.so",
           "LD_LIBRARY_PATH": "/nowhere", "LIBGL_ALWAYS_SOFTWARE": "1", "MESA_LOADER_DRIVER_OVERRIDE": "zink",
           "GALLIUM_DRIVER": "llvmpipe", "__GLX_VENDOR_LIBRARY_NAME": "nvidia",
           "__EGL_VENDOR_LIBRARY_FILENAMES": "/x.json", "EGL_PLATFORM": "wayland", "XAUTHORITY": "/root/.Xauthority",
           "DISPLAY": ":0", "WAYLAND_DISPLAY": "wayland-0", "WAYLAND_SOCKET": "3", "XDG_SESSION_TYPE": "wayland",
           "HOME": "/root"}
DEMO_KEEPS = {"SDL_RENDER_DRIVER", "LIBGL_ALWAYS_SOFTWARE", "MESA_LOADER_DRIVER_OVERRIDE", "GALLIUM_DRIVER",
              "__GLX_VENDOR_LIBRARY_NAME", "__EGL_VENDOR_LIBRARY_FILENAMES", "EGL_PLATFORM", "XAUTHORITY", "HOME"}


@pytest.mark.parametrize("parent, profile, settings, child", [
    pytest.param({"HOME": "/root", "SDL_VIDEODRIVER": "wayland", "SDL_RENDER_DRIVER": "nosuch",
                  "WAYLAND_DISPLAY": "wayland-9", "XDG_SESSION_TYPE": "wayland", "DISPLAY": ":0", "PATH": "/usr/bin"},
                 "private", {}, {"HOME": "/root", "PATH": "/usr/bin", **X11}, id="wayland_session"),
    pytest.param({"LD_PRELOAD": "/x.so", "LD_LIBRARY_PATH": "/opt", "SHIM_MODE": "forward",
                  "LIBGL_ALWAYS_SOFTWARE": "1", "MESA_LOADER_DRIVER_OVERRIDE": "zink", "SDL_AUDIODRIVER": "pulse"},
                 "private", {}, X11, id="preloads_and_gl"),
    # Names are whole names, prefixes end in "*": DISPLAYS is kept.
    pytest.param({"GALLIUM_DRIVER": "llvmpipe", "__GLX_VENDOR_LIBRARY_NAME": "nvidia",
                  "__EGL_VENDOR_LIBRARY_FILENAMES": "/x.json", "EGL_PLATFORM": "wayland",
                  "XAUTHORITY": "/root/.Xauthority", "WAYLAND_SOCKET": "3", "LD_AUDIT": "/audit.so", "DISPLAYS": "2"},
                 "private", {}, {"DISPLAYS": "2", **X11}, id="gl_vendors_linker_and_x_authority"),
    pytest.param({"SDL_RENDER_DRIVER": "opengl", "TERM": "xterm"}, "private",
                 {"SDL_RENDER_DRIVER": "software", "DISPLAY": ":7", "TERM": None, "XDG_SESSION_TYPE": None},
                 {"DISPLAY": ":7", "SDL_RENDER_DRIVER": "software"}, id="test_settings_win"),
    # The user's own display: their hints, X authority and GL settings go
    # through; the session is theirs to say.
    pytest.param(SESSION, "demo", {"DISPLAY": ":1"},
                 {**{name: SESSION[name] for name in DEMO_KEEPS}, "DISPLAY": ":1"}, id="demo_on_the_users_display"),
])
def test_a_child_keeps_the_shell_but_not_its_backend(parent, profile, settings, child):
    with mock.patch.dict(os.environ, parent, clear=True):
        run_folder = harness.run_folder_settings() if profile == "private" else {}
        assert harness.child_env(profile, **settings) == {**run_folder, **child}


@pytest.mark.parametrize("profile, kept", [("private", {"HOME"}), ("demo", DEMO_KEEPS)])
def test_what_a_profile_took_from_the_caller_can_be_recorded(profile, kept):
    with mock.patch.dict(os.environ, SESSION, clear=True):
        assert harness.removed_from_child(profile) == {n: v for n, v in SESSION.items() if n not in kept}


@pytest.mark.parametrize("text, error", [
    ("SDL_* kept\n", r"line 1: not a rule: 'SDL_\* kept'"),
    ("# fine\nDISPLAY\nXDG_SESSION_TYPE=x11 demo\n", r"line 3: not a rule: 'XDG_SESSION_TYPE=x11 demo'"),
    ("1DISPLAY\n", r"line 1: not a rule: '1DISPLAY'"),
    ("SDL_*  demo  twice\n", r"line 1: not a rule"),
    (None, r"cannot read .*missing\.rules: No such file or directory"),
])
def test_a_rules_file_that_does_not_read_is_said(tmp_path, text, error):
    path = tmp_path / "missing.rules"
    if text is not None:
        path = tmp_path / "bad.rules"
        path.write_text(text, encoding="utf-8")
    with pytest.raises(harness.Failure, match=error):
        harness.child_env_rules(str(path))


SUPPRESSIONS = f"suppressions={harness.LSAN_SUPPRESSIONS}:print_suppressions=0"


# A sanitized build's children: LeakSanitizer gets the suite's suppressions,
# and under a preload the sanitizer's runtime accepts a library ahead of it;
# the caller's own options stay in front.
@pytest.mark.parametrize("parent, settings, child", [
    pytest.param({}, {}, {**X11}, id="plain_build"),
    pytest.param({harness.SANITIZED: "1"}, {}, {harness.SANITIZED: "1", "LSAN_OPTIONS": SUPPRESSIONS, **X11},
                 id="sanitized"),
    pytest.param({harness.SANITIZED: "1", "ASAN_OPTIONS": "detect_leaks=1", "LSAN_OPTIONS": "verbosity=1"},
                 {"LD_PRELOAD": "/lib/shim.so"},
                 {harness.SANITIZED: "1", "ASAN_OPTIONS": "detect_leaks=1:verify_asan_link_order=0",
                  "LSAN_OPTIONS": f"verbosity=1:{SUPPRESSIONS}", "LD_PRELOAD": "/lib/shim.so", **X11},
                 id="sanitized_under_a_preload"),
])
def test_a_sanitized_builds_children_get_its_settings(parent, settings, child):
    with mock.patch.dict(os.environ, parent, clear=True):
        assert harness.child_env(**settings) == {**harness.run_folder_settings(), **child}


@pytest.mark.parametrize("path, option", [
    ("/src/tests/lsan.supp", "suppressions=/src/tests/lsan.supp"),
    ("/my src/tests/lsan.supp", 'suppressions="/my src/tests/lsan.supp"'),
    ('/a:"b"/lsan.supp', "suppressions='/a:\"b\"/lsan.supp'"),
])
def test_a_suppressions_path_reaches_the_sanitizer_whole(path, option):
    with mock.patch.dict(os.environ, {harness.SANITIZED: "1"}, clear=True), \
            mock.patch.object(harness, "LSAN_SUPPRESSIONS", path):
        assert harness.child_env()["LSAN_OPTIONS"] == f"{option}:print_suppressions=0"


def sdl_folder(folder):
    """`folder` made to hold an SDL 2.32.54 that is sdl2-compat over SDL
    3.2.10, as far as the libraries' names tell."""
    for name, link in (("libSDL2-2.0.so.0.3200.54", "libSDL2-2.0.so.0"), ("libSDL3.so.0.2.10", "libSDL3.so.0")):
        (folder / name).write_text("\n", encoding="utf-8")
        (folder / link).symlink_to(name)
    return str(folder)


# RT_SDL_LIBDIR puts a folder's SDL before the system's, in place of the
# caller's LD_LIBRARY_PATH, and is named with its versions.
def test_sdl_library_chosen_folder_comes_first_and_is_named_with_its_versions(tmp_path):
    folder = sdl_folder(tmp_path)
    with mock.patch.dict(os.environ, {"LD_LIBRARY_PATH": "/opt/sdl", harness.SDL_LIBDIR: folder}, clear=True):
        assert harness.child_env() == {"LD_LIBRARY_PATH": folder, harness.SDL_LIBDIR: folder, **X11,
                                       **harness.run_folder_settings()}
        assert harness.sdl_in_use() == {"folder": folder, "sdl2": "2.32.54", "sdl3": "3.2.10"}
        assert harness.describe_sdl() == f"SDL 2.32.54 (in {folder}) over SDL 3.2.10"


# One that cannot be that SDL stops the test rather than let it pass on the
# system's.
@pytest.mark.parametrize("folder", [pytest.param("missing", id="missing"), pytest.param("", id="without_sdl")])
def test_sdl_library_a_folder_that_holds_no_sdl_stops_the_run(tmp_path, folder):
    with mock.patch.dict(os.environ, {harness.SDL_LIBDIR: str(tmp_path / folder)}, clear=True), \
            pytest.raises(harness.UsageError, match=harness.SDL_LIBDIR):
        harness.child_env()
