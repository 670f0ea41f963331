"""Which SDL the children load: the system's, or the one in the folder
RT_SDL_LIBDIR names (environment.sdl_libdir), by its libraries' versions;
whether a program would load it."""

import os
import re
import subprocess

from .boot import usage_error
from . import environment
from .environment import SDL2_LIBRARY, SDL3_LIBRARY, SDL_LIBDIR, child_env, elf_kind


def _library_version(file):
    """SDL's version from its library's file name: libSDL2-2.0.so.0.MMPP.P
    (minor times 100 plus patch, then the patch) or libSDL3.so.0.M.P."""
    sdl2 = re.fullmatch(r"libSDL2-2\.0\.so\.0\.(\d+)\.(\d+)", file)
    if sdl2:
        return f"2.{int(sdl2.group(1)) // 100}.{sdl2.group(2)}"
    sdl3 = re.fullmatch(r"libSDL3\.so\.0\.(\d+)\.(\d+)", file)
    if sdl3:
        return f"3.{sdl3.group(1)}.{sdl3.group(2)}"
    return None


def system_sdl():
    """The system's libSDL2, as the dynamic linker's cache names it:
    {"library": its file, "sdl2": its version}, or None when there is none."""
    try:
        done = subprocess.run(["/sbin/ldconfig", "-p"], env=child_env(), stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, check=False)
    except OSError:
        return None
    ours = elf_kind("/proc/self/exe")
    for line in done.stdout.splitlines():
        name, _, path = line.strip().partition(" => ")
        if name.split(" ", 1)[0] == SDL2_LIBRARY and elf_kind(path) == ours:
            library = os.path.realpath(path)
            return {"library": library,
                    "sdl2": _library_version(os.path.basename(library)) or "of unknown version"}
    return None


def sdl_library_for(folder):
    """The libSDL2 file a child that loads SDL should load: that of `folder`
    (RT_SDL_LIBDIR's, an SDL arm's), or with None the system's (None when
    there is none)."""
    if folder is not None:
        return os.path.realpath(os.path.join(folder, SDL2_LIBRARY))
    system = system_sdl()
    return system["library"] if system else None


def sdl_in_use():
    """Which SDL the children load, for a run's report: {"folder", "library"
    (the libSDL2 file), "sdl2", "sdl3"} (versions from the libraries' file
    names; sdl3 is sdl2-compat's SDL 3 underneath, or None), or None for the
    system's SDL."""
    folder = environment.sdl_libdir()
    if folder is None:
        return None
    found = {"folder": folder, "library": sdl_library_for(folder), "sdl2": None, "sdl3": None}
    for key, link in (("sdl2", SDL2_LIBRARY), ("sdl3", SDL3_LIBRARY)):
        path = os.path.join(folder, link)
        if os.path.exists(path):
            found[key] = _library_version(os.path.basename(os.path.realpath(path))) or "of unknown version"
    return found


def describe_sdl():
    """One line on the SDL in use, named by the library loaded, as pytest's
    header shows it."""
    found = sdl_in_use()
    if found is None:
        system = system_sdl()
        return "the system's SDL" + (f" {system['sdl2']} ({system['library']})" if system else "")
    text = f"SDL {found['sdl2']} (in {found['folder']})"
    if found["sdl3"]:
        text += f" over SDL {found['sdl3']}"
    return text


def check_sdl_loaded(binary):
    """A usage error unless `binary`, as a child that loads SDL runs it, gets
    the libSDL2 of RT_SDL_LIBDIR's folder (when that is set): the dynamic
    linker passes over a library it cannot load for the next, the system's."""
    folder = environment.sdl_libdir()
    if folder is None:
        return
    loaded = loaded_sdl(binary, child_env(loads_sdl=True))
    if loaded != sdl_library_for(folder):
        usage_error(f"{SDL_LIBDIR}={os.environ[SDL_LIBDIR]}: {binary} would load {loaded or 'no libSDL2'}, "
                    "not the one there")


def loaded_sdl(binary, env):
    """The libSDL2 file the dynamic linker gives `binary` in `env`, found as
    ldd finds it (the linker's trace: nothing of the library runs), or None."""
    done = subprocess.run(["ldd", binary], env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          check=False)
    for line in done.stdout.splitlines():
        name, _, rest = line.strip().partition(" => ")
        if name == SDL2_LIBRARY and rest.startswith("/"):
            return os.path.realpath(rest.rsplit(" (", 1)[0])
    return None


def on_sdl3():
    """Whether the children run on sdl2-compat over SDL 3."""
    found = sdl_in_use()
    return bool(found and found["sdl3"])
