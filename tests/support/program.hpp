// One way to start random_triangles for a test: bare, or with the SDL shim
// preloaded (fake: the shim is SDL, no display; forward: real SDL, every
// call logged), its standard output to a file, a pipe nobody reads, or
// closed.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "process.hpp"
#include "shim_log.hpp"

namespace support {

// A display nobody serves: an X client pointed at it fails to connect.
constexpr const char *kNoDisplay = ":65534";

enum class Preload { none, fake, forward };
enum class Output { file, dead_pipe, closed };

struct Launch {
    Preload preload = Preload::none;
    // The test's own settings (SDL_RENDER_DRIVER, SHIM_*, ...), applied last.
    Env env;
    std::vector<std::string> args;
    // ":N" for the program's X server. Empty: none (in fake mode a display
    // that does not exist, so a call that slipped past the shim would fail).
    std::string display;
    Output output = Output::file;
    // Started without a standard error.
    bool stderr_closed = false;
    // A command the program runs under (valgrind and its options).
    std::vector<std::string> under;
};

class Program {
public:
    explicit Program(const Launch &launch);
    Program(const Program &) = delete;
    Program &operator=(const Program &) = delete;
    ~Program();

    Process &process() { return *process_; }
    pid_t pid() const { return process_->pid(); }
    bool running() { return process_->running(); }
    // The shim's log as far as it is written (empty without a preload).
    ShimLog &log()
    {
        log_.update();
        return log_;
    }
    // Until the log shows `at_least` presents; false when the program ended
    // first or the deadline passed.
    bool wait_presents(unsigned long at_least, std::chrono::milliseconds deadline);
    bool wait_rate_line(std::chrono::milliseconds deadline);
    Result wait(std::chrono::milliseconds deadline) { return process_->wait(deadline); }
    const std::string &stdout_path() const { return process_->stdout_path(); }

private:
    TempDir dir_;
    ShimLog log_;
    int fifo_reader_ = -1;
    std::unique_ptr<Process> process_;
};

} // namespace support
