#include "program.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iostream>
#include <mutex>
#include <stdexcept>

namespace support {

namespace {

Env preload_env(const Launch &launch, const std::string &log)
{
    Env env;
    if (!launch.display.empty()) {
        env["DISPLAY"] = launch.display;
    }
    if (launch.preload == Preload::none) {
        return env;
    }
    env["LD_PRELOAD"] = preload_path(RT_SHIM);
    env["SHIM_LOG"] = log;
    if (launch.preload == Preload::fake) {
        env["SHIM_MODE"] = "fake";
        if (launch.display.empty()) {
            env["DISPLAY"] = kNoDisplay;
        }
    } else {
        env["SHIM_MODE"] = "forward";
        // The draw calls of a forward run would be most of its log.
        env["SHIM_LOG_FRAMES"] = "0";
    }
    return env;
}

} // namespace

Program::Program(const Launch &launch) : log_(dir_.file("shim.log"), launch.preload == Preload::fake)
{
    // Which SDL the run was on belongs in its report; a fake run has none.
    static std::once_flag said;
    if (launch.preload != Preload::fake) {
        std::call_once(said, [] {
            const std::string sdl = sdl_in_use().describe();
            std::cout << "[ SDL      ] " << sdl << std::endl;
        });
    }
    Options options;
    options.argv = launch.under;
    options.argv.emplace_back(RT_PROGRAM);
    options.argv.insert(options.argv.end(), launch.args.begin(), launch.args.end());
    options.env = preload_env(launch, log_.path());
    for (const auto &[name, value] : launch.env) {
        options.env[name] = value;
    }
    options.stderr_closed = launch.stderr_closed;
    switch (launch.output) {
    case Output::file:
        break;
    case Output::closed:
        options.stdout_closed = true;
        break;
    case Output::dead_pipe:
        // A reader is held until the program has opened the other end (an
        // open for writing waits for one), then let go: every write after
        // that finds no reader. Close-on-exec, or the program would hold it.
        options.stdout_path = dir_.file("stdout.fifo");
        if (mkfifo(options.stdout_path.c_str(), 0600) != 0) {
            throw std::runtime_error("mkfifo " + options.stdout_path + " failed");
        }
        fifo_reader_ = open(options.stdout_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fifo_reader_ < 0) {
            throw std::runtime_error("cannot open the FIFO for reading");
        }
        break;
    }
    process_ = std::make_unique<Process>(std::move(options));
    if (fifo_reader_ >= 0) {
        const std::string fd1 = "/proc/" + std::to_string(pid()) + "/fd/1";
        const std::string fifo = dir_.file("stdout.fifo");
        eventually(
            [&] {
                char target[4096] = {};
                const ssize_t n = readlink(fd1.c_str(), target, sizeof target - 1);
                return n > 0 && fifo == target;
            },
            std::chrono::seconds(10));
        close(fifo_reader_);
        fifo_reader_ = -1;
    }
}

Program::~Program()
{
    if (fifo_reader_ >= 0) {
        close(fifo_reader_);
    }
}

bool Program::wait_presents(unsigned long at_least, std::chrono::milliseconds deadline)
{
    eventually([&] { return log().presents() >= at_least || !running(); }, deadline);
    return log().presents() >= at_least;
}

bool Program::wait_rate_line(std::chrono::milliseconds deadline)
{
    eventually([&] { return !log().rate_lines().empty() || !running(); }, deadline);
    return !log().rate_lines().empty();
}

} // namespace support
