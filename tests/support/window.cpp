/*
 * Runs a program on its own X server and drives its window through command-line tools. Each tool
 * call goes through run_on, which puts DISPLAY in the child's settings. wait_window polls
 * windows() and, when the log does not settle it, screenshot(), until it has an id to hand to the
 * other calls.
 */
#include "window.hpp"

#include <algorithm>
#include <utility>

namespace support {

namespace {

Launch on_display(Launch launch, const std::string &display)
{
    launch.display = display;
    return launch;
}

} // namespace

Result run_on(const std::string &display, const std::vector<std::string> &argv, std::chrono::milliseconds deadline)
{
    Options options;
    options.argv = argv;
    options.env = {{"DISPLAY", display}};
    return run(std::move(options), deadline);
}

// The header declares x_ before program_, so the server is up when its display is read, and it
// outlives the program on destruction.
Session::Session(Launch launch, const std::string &screen)
    : x_(screen), program_(on_display(std::move(launch), x_.display()))
{
}

std::vector<std::string> Session::windows()
{
    const Result found = xdotool({"search", "--pid", std::to_string(program_.pid()), "--name", "^demo window$"});
    return found.exited_with(0) ? split_lines(found.out) : std::vector<std::string>{};
}

std::string Session::wait_window(std::chrono::milliseconds deadline)
{
    std::string id;
    const bool drawn = eventually(
        [&] {
            if (!program_.running()) {
                return true;
            }
            // With the shim, two presents mean the renderer, and so the final
            // window, exist; without it the picture must show a frame.
            const bool logged = program_.log().presents() >= 2;
            // Searched after the log was read: in the other order, an id from before SDL replaced
            // the window could be paired with a present count from after.
            const auto found = windows();
            if (found.empty()) {
                return false;
            }
            id = found.back();
            if (logged) {
                return true;
            }
            const auto image = screenshot(id);
            return image && std::any_of(image->rgb.begin(), image->rgb.end(), [](unsigned char v) { return v != 0; });
        },
        deadline);
    // A program that ended also stops the polling with true, so running() is asked again here.
    return drawn && program_.running() ? id : "";
}

std::optional<Image> Session::screenshot(const std::string &id)
{
    const std::string file = dir_.file("shot" + std::to_string(++shots_) + ".ppm");
    const Result r = run_on(display(), {"import", "-window", id, "-depth", "8", "ppm:" + file});
    return r.exited_with(0) ? read_ppm(file) : std::nullopt;
}

Result Session::xdotool(std::vector<std::string> args) const
{
    args.insert(args.begin(), "xdotool");
    return run_on(display(), args);
}

bool Session::close()
{
    const auto found = windows();
    bool sent = !found.empty();
    for (const std::string &id : found) {
        // The request comes before `&& sent`, so one failure does not keep the remaining windows
        // from getting theirs.
        sent = run_on(display(), {RT_XCLOSE, id}).exited_with(0) && sent;
    }
    return sent;
}

} // namespace support
