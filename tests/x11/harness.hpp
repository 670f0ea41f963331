// The real program on a private X server, seen from outside through xwin,
// xdotool and (where frames must be counted) the forwarding shim's log.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "process.hpp"
#include "xserver.hpp"

namespace x11 {

using namespace std::chrono_literals;
using Env = std::map<std::string, std::optional<std::string>>;

// Environment for a child that should see only `display` (or no display at
// all when it is empty) and, under the sanitizers, not fail on leaks that
// live in X, Mesa or SDL.
Env base_env(const std::string &display);

// Runs a helper (xwin, xdotool) against the display.
support::Result run_tool(const std::string &display, std::vector<std::string> argv,
                         std::chrono::milliseconds deadline = 10s);

// "title=... x=.. y=.. width=.. height=.. mapped=.." taken apart.
struct WindowInfo {
    std::string title;
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool mapped = false;
};
std::optional<WindowInfo> parse_info(const std::string &line);

struct Image {
    int width = 0;
    int height = 0;
    std::vector<unsigned char> rgb;
};
// A binary PPM (P6, maxval 255) as xwin writes it; nullopt when malformed.
std::optional<Image> parse_ppm(const std::string &bytes);

// How the shim's log shows the run so far.
struct ShimLog {
    unsigned long presents = 0;      // the last "RenderPresent N"
    std::vector<std::string> rates;  // "printf FPS ..." lines, in order
    std::vector<std::string> events; // "PollEvent -> 1 ..." lines
};
ShimLog read_shim_log(const std::string &path);

// One run of the program with a window on its own X server.
class Demo {
public:
    // env goes on top of base_env; shim: preload the shim in forward mode,
    // logging; stdout_path empty: a temporary file.
    explicit Demo(const Env &env, bool shim = false, const std::string &stdout_path = "");

    const std::string &display() const { return x_.display(); }
    support::Process &process() { return *program_; }
    // Waits for the program's window (title and _NET_WM_PID) to show its
    // first frame; "" when it does not.
    std::string wait_window(std::chrono::seconds timeout = 20s);
    const std::string &shim_log() const { return log_path_; }
    ShimLog log() const { return read_shim_log(log_path_); }
    // Waits until the log shows at least `presents` frames.
    bool wait_presents(unsigned long presents, std::chrono::milliseconds deadline);
    support::Result xwin(std::vector<std::string> args) const { return run_tool(display(), std::move(args)); }

private:
    support::XServer x_;
    support::TempDir dir_;
    std::string log_path_;
    std::unique_ptr<support::Process> program_;
};

} // namespace x11
