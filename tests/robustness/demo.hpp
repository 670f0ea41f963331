// The program running on a private Xvfb under the SDL shim in forward mode,
// with what the shim's log and /proc tell about it while it runs.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "process.hpp"
#include "xserver.hpp"

namespace robust {

using namespace std::chrono_literals;

// Reads the shim's log as it grows and keeps running totals, so a long log
// is read once however often it is polled.
class LogTail {
public:
    explicit LogTail(std::string path) : path_(std::move(path)) {}
    void update();

    unsigned long presents = 0;
    unsigned long rate_lines = 0;
    // Events drained, by SDL event type (window events by window.event too:
    // 0x200 << 8 | event).
    std::map<unsigned, unsigned long> drained;
    // Passes in a row, up to the last present, whose drain found nothing.
    unsigned long empty_drains_in_a_row = 0;

    unsigned long count(unsigned type) const
    {
        const auto it = drained.find(type);
        return it == drained.end() ? 0 : it->second;
    }

private:
    void line(const std::string &text);
    std::string path_;
    long long offset_ = 0;
    std::string partial_;
    unsigned long drained_this_pass_ = 0;
};

struct DemoOptions {
    // Where the program's stdout goes (a device, a FIFO); empty: a file the
    // test can read. support::Process reads its stdout file back at the end,
    // which a device or FIFO would never finish, so a sink is opened by a
    // shell that then becomes the program (exec: same pid, same status).
    std::string stdout_sink;
    std::map<std::string, std::optional<std::string>> env;
    bool wait_for_window = true;
};

class Demo {
public:
    explicit Demo(const DemoOptions &options = {});
    Demo(const Demo &) = delete;
    Demo &operator=(const Demo &) = delete;

    support::Process &process() { return *process_; }
    const std::string &display() const { return x_.display(); }
    const std::string &window() const { return window_; }
    LogTail &log() { return log_; }

    // Refreshes the log; false when the program ended first or the deadline passed.
    bool wait_presents(unsigned long at_least, std::chrono::milliseconds deadline = 20s);
    bool wait_rate_line(std::chrono::milliseconds deadline = 30s);

    // Runs a helper (xwin, xflood) on this display.
    support::Result run_on_display(std::vector<std::string> argv, std::chrono::milliseconds deadline = 20s);
    support::Result xwin(std::vector<std::string> args);

private:
    support::XServer x_;
    support::TempDir dir_;
    LogTail log_;
    std::unique_ptr<support::Process> process_;
    std::string window_;
};

// Resident memory in KiB (VmRSS), nullopt once the process is gone.
std::optional<long> rss_kib(pid_t pid);

// A binary PPM (P6) as xwin shot writes it.
struct Image {
    int width = 0;
    int height = 0;
    std::vector<unsigned char> rgb;
    const unsigned char *at(int x, int y) const { return &rgb[(static_cast<size_t>(y) * width + x) * 3]; }
};
std::optional<Image> read_ppm(const std::string &path);

} // namespace robust
