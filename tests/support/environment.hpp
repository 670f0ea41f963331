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

// True for the variables a child never inherits: every SDL_* and SHIM_*
// setting, the display and session (DISPLAY, WAYLAND_DISPLAY,
// XDG_SESSION_TYPE, ...), the dynamic linker's (LD_PRELOAD, ...) and the GL
// stack's (LIBGL_*, MESA_*, ...).
bool steers_backend(std::string_view name);

// "NAME=value" entries for a child of a process whose environment is
// `parent`. Under a preload (LD_PRELOAD set) a sanitized program is told to
// accept it; LeakSanitizer gets the suite's suppressions.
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

} // namespace support
