/*
 * Starts the program under the shim on its own display and turns the log it writes into counters
 * that tests can wait on. The constructor builds the environment, launches the process and, unless
 * told not to, waits for frames and then for the window. The waiting methods poll: each poll has
 * the log tail read what was appended and fold whole lines into its totals. Two free functions
 * stand apart, one reading a process's resident memory, the other a PPM image.
 */
#include "demo.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace robust {

void LogTail::update()
{
    std::ifstream in(path_, std::ios::binary);
    // A log that cannot be opened yet leaves the totals and offset as they were, so the next poll
    // simply tries again.
    if (!in) {
        return;
    }
    in.seekg(offset_);
    std::string chunk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    offset_ += static_cast<long long>(chunk.size());
    partial_ += chunk;
    std::size_t start = 0;
    for (std::size_t nl = partial_.find('\n'); nl != std::string::npos; nl = partial_.find('\n', start)) {
        line(partial_.substr(start, nl - start));
        start = nl + 1;
    }
    // The unfinished last line stays for the next call: "ab\ncd" passes on "ab" and keeps "cd",
    // and a later "e\n" completes "cde".
    partial_.erase(0, start);
}

void LogTail::line(const std::string &text)
{
    if (text.rfind("RenderPresent ", 0) == 0) {
        presents = std::stoul(text.substr(14));
        // A present closes a pass, so the pass's count is judged here before it is reset. Passes
        // draining 0, 0, 3, 0 events give 1, 2, 0, 1.
        empty_drains_in_a_row = drained_this_pass_ == 0 ? empty_drains_in_a_row + 1 : 0;
        drained_this_pass_ = 0;
    } else if (text.rfind("PollEvent -> 1 ", 0) == 0) {
        unsigned type = 0;
        unsigned sub = 0;
        const int fields = std::sscanf(text.c_str() + 15, "%x %u", &type, &sub);
        ++drained[type];
        // Without a second number only the plain type is counted; "200 3" counts under both 0x200
        // and 0x20003.
        if (fields == 2) {
            ++drained[(type << 8) | sub];
        }
        ++drained_this_pass_;
    } else if (text.rfind("printf FPS ", 0) == 0) {
        ++rate_lines;
    }
}

// log_ takes its path from dir_, so dir_ must stay declared before it. Members are destroyed in
// reverse, so process_ goes before the directory and the display it uses.
Demo::Demo(const DemoOptions &options) : log_(dir_.file("shim.log"))
{
    std::map<std::string, std::optional<std::string>> env = {
        {"DISPLAY", x_.display()},
        {"LD_PRELOAD", RT_SHIM},
        {"SHIM_MODE", "forward"},
        {"SHIM_LOG", dir_.file("shim.log")},
        {"SHIM_LOG_FRAMES", "0"},
        // A thousand frames in seconds rather than a minute (no GPU here).
        {"SDL_RENDER_DRIVER", "software"},
        // Only read by sanitizer builds: they would refuse a preload, and
        // report what libdbus keeps for the life of the process.
        {"ASAN_OPTIONS", "verify_asan_link_order=0"},
        {"LSAN_OPTIONS", "suppressions=" RT_LSAN_SUPP ":print_suppressions=0"},
    };
    // The caller's entries replace defaults of the same name. log_ keeps reading shim.log in dir_
    // whatever SHIM_LOG is set to.
    for (const auto &[name, value] : options.env) {
        env[name] = value;
    }
    std::vector<std::string> argv = {RT_PROGRAM};
    if (!options.stdout_sink.empty()) {
        argv = {"/bin/sh", "-c", R"(exec "$0" >"$1")", RT_PROGRAM, options.stdout_sink};
    }
    process_ = std::make_unique<support::Process>(support::Options{std::move(argv), std::move(env), "", ""});
    if (!options.wait_for_window) {
        return;
    }
    // SDL swaps the window it mapped first for a new one while it makes the
    // renderer; once frames are presented only the final window is left.
    if (!wait_presents(2, 20s)) {
        throw std::runtime_error("the demo presented no frame:\n--- program stderr ---\n" + process_->wait(1s).err);
    }
    const support::Result found =
        xwin({"wait", "demo window", "--pid", std::to_string(process_->pid()), "--timeout", "20"});
    if (!found.exited_with(0)) {
        throw std::runtime_error("the demo window did not appear: " + support::describe(found) +
                                 "\n--- program stderr ---\n" + process_->wait(1s).err);
    }
    window_ = found.out.substr(0, found.out.find('\n'));
}

bool Demo::wait_presents(unsigned long at_least, std::chrono::milliseconds deadline)
{
    // The poll also stops when the program ends, so the count is tested again afterwards to tell
    // success from an early exit.
    return support::eventually(
               [&] {
                   log_.update();
                   return log_.presents >= at_least || !process_->running();
               },
               deadline) &&
           log_.presents >= at_least;
}

bool Demo::wait_rate_line(std::chrono::milliseconds deadline)
{
    return support::eventually(
               [&] {
                   log_.update();
                   return log_.rate_lines > 0 || !process_->running();
               },
               deadline) &&
           log_.rate_lines > 0;
}

support::Result Demo::run_on_display(std::vector<std::string> argv, std::chrono::milliseconds deadline)
{
    return support::run(support::Options{std::move(argv), {{"DISPLAY", x_.display()}}, "", ""}, deadline);
}

support::Result Demo::xwin(std::vector<std::string> args)
{
    args.insert(args.begin(), RT_XWIN);
    return run_on_display(std::move(args));
}

std::optional<long> rss_kib(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) {
            // stol skips the blanks before the number and stops at the unit after it.
            return std::stol(line.substr(6));
        }
    }
    return std::nullopt;
}

std::optional<Image> read_ppm(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::string magic;
    int maxval = 0;
    Image image;
    in >> magic >> image.width >> image.height >> maxval;
    if (!in || magic != "P6" || maxval != 255 || image.width <= 0 || image.height <= 0) {
        return std::nullopt;
    }
    in.get(); // the single blank after the header
    image.rgb.resize(static_cast<size_t>(image.width) * image.height * 3);
    in.read(reinterpret_cast<char *>(image.rgb.data()), static_cast<std::streamsize>(image.rgb.size()));
    // A file cut short, perhaps still being written, gives nullopt rather than a partly filled
    // image.
    if (in.gcount() != static_cast<std::streamsize>(image.rgb.size())) {
        return std::nullopt;
    }
    return image;
}

} // namespace robust
