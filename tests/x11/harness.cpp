/*
 * Starts the program on its own X server and turns what the helper tools and the shim write into
 * values that tests can compare. Both the program and the tools get their environment from
 * base_env, so they see the same display and none of the caller's SDL settings. Demo starts the
 * process in its constructor; wait_window then polls with xwin until a frame is visible, and
 * wait_presents polls the shim's log. The parsers return nullopt for malformed text and leave it
 * to the caller to report it.
 */
#include "harness.hpp"

#include <algorithm>
#include <sstream>
#include <stdexcept>

namespace x11 {

Env base_env(const std::string &display)
{
    Env env;
    if (display.empty()) {
        env["DISPLAY"] = std::nullopt;
    } else {
        env["DISPLAY"] = display;
    }
    // Nothing from the caller's session may steer SDL elsewhere.
    env["WAYLAND_DISPLAY"] = std::nullopt;
    env["SDL_VIDEODRIVER"] = std::nullopt;
    env["SDL_RENDER_DRIVER"] = std::nullopt;
    env["LD_PRELOAD"] = std::nullopt;
    // Under the sanitizers: leaks in the libraries SDL uses are theirs; the
    // suppressions name libraries only, never the program.
    env["LSAN_OPTIONS"] = "suppressions=" RT_LSAN_SUPP ":print_suppressions=0";
    return env;
}

support::Result run_tool(const std::string &display, std::vector<std::string> argv, std::chrono::milliseconds deadline)
{
    support::Options options;
    options.argv = std::move(argv);
    options.env = base_env(display);
    return support::run(std::move(options), deadline);
}

std::optional<WindowInfo> parse_info(const std::string &line)
{
    // The title may hold spaces, so the numbers are read from the end.
    const auto x_at = line.rfind(" x=");
    // "title=" holds no space, so a match for " x=" starts at 6 or later and the length below
    // cannot wrap; at exactly 6 the title is empty.
    if (line.rfind("title=", 0) != 0 || x_at == std::string::npos) {
        return std::nullopt;
    }
    WindowInfo info;
    info.title = line.substr(6, x_at - 6);
    int mapped = -1;
    char tail = 0;
    // Five conversions are required. The sixth, tail, only catches what follows the last number:
    // it stays 0 at the end of the string, may be the newline of the tool's output, and anything
    // else rejects the line.
    if (std::sscanf(line.c_str() + x_at, " x=%d y=%d width=%d height=%d mapped=%d%c", &info.x, &info.y, &info.width,
                    &info.height, &mapped, &tail) < 5 ||
        (tail != 0 && tail != '\n') || (mapped != 0 && mapped != 1)) {
        return std::nullopt;
    }
    info.mapped = mapped == 1;
    return info;
}

std::optional<Image> parse_ppm(const std::string &bytes)
{
    std::istringstream in(bytes);
    std::string magic;
    int maxval = 0;
    Image image;
    in >> magic >> image.width >> image.height >> maxval;
    // get() takes exactly one byte after maxval. Skipping whitespace with >> instead could swallow
    // first pixels that happen to have the value of a space or newline.
    if (!in || magic != "P6" || maxval != 255 || image.width <= 0 || image.height <= 0 || in.get() != '\n') {
        return std::nullopt;
    }
    const auto size = static_cast<size_t>(image.width) * static_cast<size_t>(image.height) * 3;
    const auto start = static_cast<size_t>(in.tellg());
    // The size must match exactly, so a truncated file is refused as well as one with extra bytes:
    // "P6\n2 1\n255\n" is 11 bytes, and 2 x 1 pixels add 6, so only 17 bytes in total pass.
    if (bytes.size() != start + size) {
        return std::nullopt;
    }
    image.rgb.assign(bytes.begin() + static_cast<std::ptrdiff_t>(start), bytes.end());
    return image;
}

ShimLog read_shim_log(const std::string &path)
{
    ShimLog log;
    for (const auto &line : support::split_lines(support::read_file(path))) {
        if (line.rfind("RenderPresent ", 0) == 0) {
            log.presents = std::stoul(line.substr(14));
        } else if (line.rfind("printf FPS", 0) == 0) {
            log.rates.push_back(line);
        } else if (line.rfind("PollEvent -> 1", 0) == 0) {
            log.events.push_back(line);
        }
    }
    return log;
}

Demo::Demo(const Env &env, bool shim, const std::string &stdout_path)
{
    log_path_ = dir_.file("shim.log");
    support::Options options;
    options.argv = {RT_PROGRAM};
    options.env = base_env(x_.display());
    if (shim) {
        options.env["LD_PRELOAD"] = RT_SHIM;
        options.env["SHIM_MODE"] = "forward";
        options.env["SHIM_LOG"] = log_path_;
        options.env["SHIM_LOG_FRAMES"] = "0";
        // The shim is not the first library of a sanitized program.
        options.env["ASAN_OPTIONS"] = "verify_asan_link_order=0";
    }
    // Applied last, so a test can override the shim's settings as well as the base ones.
    for (const auto &[name, value] : env) {
        options.env[name] = value;
    }
    options.stdout_path = stdout_path;
    // program_ is the last member declared and so the first destroyed, while its X server and the
    // directory with its log still exist.
    program_ = std::make_unique<support::Process>(std::move(options));
}

std::string Demo::wait_window(std::chrono::seconds timeout)
{
    // SDL_CreateRenderer replaces the window SDL_CreateWindow mapped with a
    // new one of the same title, so a match counts only once it shows a
    // frame: the program draws into its final window alone.
    const std::string shot = dir_.file("first-frame.ppm");
    std::string id;
    const bool drawn = support::eventually(
        [&] {
            const auto found = run_tool(display(), {RT_XWIN, "wait", "demo window", "--pid",
                                                    std::to_string(program_->pid()), "--timeout", "0.2"});
            if (!found.exited_with(0)) {
                // A program that has ended will never show a window, so this stops the polling at
                // once; the return below turns that case into "".
                return !program_->running();
            }
            // Looked up afresh on each poll, because an id found earlier may belong to the window
            // that was replaced.
            id = support::split_lines(found.out).at(0);
            const auto image = run_tool(display(), {RT_XWIN, "shot", id, shot}).exited_with(0)
                                   ? parse_ppm(support::read_file(shot))
                                   : std::nullopt;
            return image && std::any_of(image->rgb.begin(), image->rgb.end(), [](unsigned char v) { return v != 0; });
        },
        timeout);
    return drawn && program_->running() ? id : "";
}

bool Demo::wait_presents(unsigned long presents, std::chrono::milliseconds deadline)
{
    // The log is read again after the wait: a program that ended after enough frames still counts
    // as success, one that ended short of them fails without using up the deadline.
    return support::eventually([&] { return !program_->running() || log().presents >= presents; }, deadline) &&
           log().presents >= presents;
}

} // namespace x11
