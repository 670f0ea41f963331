// The program on a private X server, and its window as stock tools see it:
// xdotool finds it, ImageMagick's import photographs it, xclose (ours) sends
// the close request.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "image.hpp"
#include "program.hpp"
#include "xserver.hpp"

namespace support {

// A helper (xdotool, xflood, ...) run against `display`.
Result run_on(const std::string &display, const std::vector<std::string> &argv,
              std::chrono::milliseconds deadline = std::chrono::seconds(20));

class Session {
public:
    // A fresh X server, then the program on it (launch.display is set here).
    explicit Session(Launch launch, const std::string &screen = "1024x768x24");

    const std::string &display() const { return x_.display(); }
    Program &program() { return program_; }
    ShimLog &log() { return program_.log(); }

    // The program's window once it shows frames: SDL replaces the window it
    // first made inside SDL_CreateRenderer, so a window counts only once the
    // shim logged presents or, without it, once its picture is not black.
    // "" when none does in time or the program ended.
    std::string wait_window(std::chrono::milliseconds deadline = std::chrono::seconds(30));
    // The program's windows named "demo window", as xdotool finds them now.
    std::vector<std::string> windows();

    std::optional<Image> screenshot(const std::string &id);
    Result xdotool(std::vector<std::string> args) const;
    // The window manager's close request, to the window the program has now.
    bool close();

private:
    XServer x_;
    TempDir dir_;
    Program program_;
    int shots_ = 0;
};

} // namespace support
