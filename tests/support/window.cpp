#include "window.hpp"

#include <algorithm>
#include <sstream>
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

std::optional<Geometry> parse_xwininfo(const std::string &text)
{
    Geometry g;
    int found = 0;
    for (const std::string &line : split_lines(text)) {
        const auto field = [&line](const char *label, int *value) {
            const auto at = line.find(label);
            if (at == std::string::npos) {
                return false;
            }
            *value = std::stoi(line.substr(at + std::string(label).size()));
            return true;
        };
        const auto quote = line.find('"');
        if (line.find("xwininfo: Window id:") != std::string::npos && quote != std::string::npos) {
            g.title = line.substr(quote + 1, line.rfind('"') - quote - 1);
            ++found;
        } else if (field("Absolute upper-left X:", &g.x) || field("Absolute upper-left Y:", &g.y) ||
                   field("Width:", &g.width) || field("Height:", &g.height)) {
            ++found;
        } else if (line.find("Map State:") != std::string::npos) {
            g.viewable = line.find("IsViewable") != std::string::npos;
            ++found;
        }
    }
    return found == 6 ? std::optional<Geometry>(g) : std::nullopt;
}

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
    return drawn && program_.running() ? id : "";
}

std::optional<Geometry> Session::geometry(const std::string &id) const
{
    const Result r = run_on(display(), {"xwininfo", "-id", id});
    return r.exited_with(0) ? parse_xwininfo(r.out) : std::nullopt;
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
        sent = run_on(display(), {RT_XCLOSE, id}).exited_with(0) && sent;
    }
    return sent;
}

} // namespace support
