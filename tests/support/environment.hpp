// The environment every child of a test starts from: the caller's, minus
// whatever would choose another backend or slip something between the
// program and SDL, plus exactly what the test sets.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace support {

// Settings for a child: a value sets, std::nullopt unsets.
using Env = std::map<std::string, std::optional<std::string>>;

// True for the variables a child never inherits, as scripts/child-env.rules
// lists them for a private server: every SDL_* and SHIM_* setting, the
// display and session (DISPLAY, WAYLAND_DISPLAY, XDG_SESSION_TYPE, ...), the
// dynamic linker's (LD_PRELOAD, ...) and the GL stack's (LIBGL_*, MESA_*,
// ...). A rules file that cannot be read throws std::runtime_error.
bool steers_backend(std::string_view name);

// "NAME=value" entries for a child of a process whose environment is
// `parent`: what steers_backend leaves, then the settings the rules file
// makes (XDG_SESSION_TYPE=x11), then `settings`. Under a preload (LD_PRELOAD set) a sanitized program is told to
// accept it; LeakSanitizer gets the suite's suppressions. RT_SDL_LIBDIR in
// `parent` becomes the child's LD_LIBRARY_PATH (see sdl_libdir).
std::vector<std::string> child_environment(const Env &settings, const char *const *parent);

// True when the dynamic linker reads `path` as one path in LD_PRELOAD: it
// splits the list at spaces and colons and expands $ORIGIN, $LIB and
// $PLATFORM in it.
bool preload_safe(std::string_view path);

// Where the suite's temporary files go: TMPDIR, unless it is unset, empty
// (as for the shell and Python), or not preload_safe; then /tmp. So a
// library copied there can be preloaded from there.
std::string temp_root();

// `library` as LD_PRELOAD can name it: itself when preload_safe, otherwise
// a link to it in a folder of this process's under temp_root(), removed at
// exit. Every preload a test sets goes through here.
std::string preload_path(const std::string &library);

// The folder named by RT_SDL_LIBDIR in `parent`, whose libSDL2 every child
// loads instead of the system's (the suite on another SDL); empty when it
// is unset. A folder that does not exist or holds no libSDL2-2.0.so.0
// throws std::runtime_error: a run must never pass on the system's SDL in
// place of the one asked for.
std::string sdl_libdir(const char *const *parent);

// The SDL the children load. Versions come from the libraries' file names
// in RT_SDL_LIBDIR; without it, from the SDL headers the suite was built
// with (the system's).
struct Sdl {
    std::string folder;  // RT_SDL_LIBDIR, empty for the system's SDL
    std::string version; // what the program sees, "2.32.4"
    std::string sdl3;    // sdl2-compat's SDL 3 underneath, "3.2.10", or empty
    bool on_sdl3() const { return !sdl3.empty(); }
    // For the test's output: "SDL 2.32.54 (in DIR) over SDL 3.2.10".
    std::string describe() const;
};
Sdl sdl_in_use(const char *const *parent);
// For this process's environment, read once.
const Sdl &sdl_in_use();

} // namespace support
