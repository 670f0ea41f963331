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

} // namespace support
