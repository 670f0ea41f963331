#include "environment.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace support {

bool steers_backend(std::string_view name)
{
    constexpr std::array<std::string_view, 9> kPrefixes = {"SDL_",     "SHIM_",  "FRAME_TIMER_", "LIBGL_", "MESA_",
                                                           "GALLIUM_", "__GLX_", "__EGL_",       "LD_"};
    constexpr std::array<std::string_view, 6> kNames = {"DISPLAY",          "WAYLAND_DISPLAY", "WAYLAND_SOCKET",
                                                        "XDG_SESSION_TYPE", "XAUTHORITY",      "EGL_PLATFORM"};
    return std::any_of(kPrefixes.begin(), kPrefixes.end(),
                       [name](std::string_view prefix) { return name.substr(0, prefix.size()) == prefix; }) ||
           std::find(kNames.begin(), kNames.end(), name) != kNames.end();
}

std::vector<std::string> child_environment(const Env &settings, const char *const *parent)
{
    std::map<std::string, std::string> env;
    for (const char *const *e = parent; e != nullptr && *e != nullptr; ++e) {
        const std::string_view entry = *e;
        const auto eq = entry.find('=');
        if (eq != std::string_view::npos && !steers_backend(entry.substr(0, eq))) {
            env[std::string(entry.substr(0, eq))] = std::string(entry.substr(eq + 1));
        }
    }
    // Only sanitized builds read these. Their runtime refuses a library
    // loaded ahead of it, and libdbus keeps memory for the life of the process.
    const auto append = [&env](const std::string &name, const std::string &option) {
        std::string &value = env[name];
        value += (value.empty() ? "" : ":") + option;
    };
    append("LSAN_OPTIONS", "suppressions=" RT_LSAN_SUPP ":print_suppressions=0");
    for (const auto &[name, value] : settings) {
        if (value) {
            env[name] = *value;
        } else {
            env.erase(name);
        }
    }
    if (env.count("LD_PRELOAD") != 0) {
        append("ASAN_OPTIONS", "verify_asan_link_order=0");
    }
    std::vector<std::string> out;
    out.reserve(env.size());
    for (const auto &[name, value] : env) {
        std::string entry = name;
        entry += '=';
        entry += value;
        out.push_back(std::move(entry));
    }
    return out;
}

} // namespace support
