// Any child process of a test (the program, xdotool, Xvfb's clients), with
// the one environment builder, a deadline, and its output in files.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "environment.hpp"

namespace support {

using namespace std::chrono_literals;

struct Options {
    std::vector<std::string> argv;
    // On top of the caller's environment less what steers the backend
    // (see child_environment).
    Env env;
    // Where standard output goes (a file, a device, a FIFO); empty means a
    // fresh temporary file.
    std::string stdout_path;
    // Standard input; empty means /dev/null.
    std::string stdin_path;
    // No standard output, or no standard error, at all: descriptor closed.
    bool stdout_closed = false;
    bool stderr_closed = false;
};

struct Result {
    int exit_code = -1; // set when the child exited
    int signal = 0;     // set when a signal ended it
    bool timed_out = false;
    std::string out; // standard output (read from stdout_path)
    std::string err; // standard error
    bool exited_with(int code) const { return !timed_out && signal == 0 && exit_code == code; }
};

std::string describe(const Result &r);

class Process {
public:
    explicit Process(Options options);
    Process(const Process &) = delete;
    Process &operator=(const Process &) = delete;
    ~Process(); // kills the child if it still runs

    pid_t pid() const { return pid_; }
    bool running();
    void signal(int sig) const;
    // Waits for the child; past the deadline it is killed and timed_out set.
    Result wait(std::chrono::milliseconds deadline);
    const std::string &stdout_path() const { return stdout_path_; }
    std::string stdout_so_far() const;

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = 0;
    std::string stdout_path_;
    std::string stderr_path_;
    bool own_stdout_ = false;
};

Result run(Options options, std::chrono::milliseconds deadline = 20s);

// A temporary directory removed with everything in it at the end.
class TempDir {
public:
    TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    ~TempDir();
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

std::string read_file(const std::string &path);
std::vector<std::string> split_lines(const std::string &text);

// Polls cond every few milliseconds until it holds or the deadline passes.
template <class Cond> bool eventually(Cond cond, std::chrono::milliseconds deadline)
{
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        struct timespec ts = {0, 10L * 1000 * 1000};
        nanosleep(&ts, nullptr);
    }
    return true;
}

} // namespace support
