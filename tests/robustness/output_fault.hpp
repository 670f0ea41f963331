// Standard output that cannot take what is written to it: a full device, or
// a pipe whose reader has gone.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <stdexcept>
#include <string>

#include "process.hpp"

namespace robust {

enum class Sink { full_device, dead_pipe };

inline const char *name(Sink sink) { return sink == Sink::full_device ? "FullDevice" : "DeadPipe"; }

// Where the program's stdout goes. For the pipe a reader is held open until
// the program has opened its end (open() of a FIFO for writing waits for a
// reader), then let go, so every later write finds no reader.
class Output {
public:
    Output(Sink sink, const support::TempDir &dir)
    {
        if (sink == Sink::full_device) {
            path_ = "/dev/full";
            return;
        }
        path_ = dir.file("stdout.fifo");
        if (mkfifo(path_.c_str(), 0600) != 0) {
            throw std::runtime_error("mkfifo failed");
        }
        // Close-on-exec: a copy inherited by the program would keep the pipe read.
        reader_ = open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (reader_ < 0) {
            throw std::runtime_error("cannot open the FIFO for reading");
        }
    }
    Output(const Output &) = delete;
    Output &operator=(const Output &) = delete;
    ~Output()
    {
        if (reader_ >= 0) {
            close(reader_);
        }
    }

    const std::string &path() const { return path_; }
    // Lets the reader go once process `pid` has its stdout on the FIFO (an
    // open() still waiting for a reader would wait for ever).
    void drop_reader(pid_t pid)
    {
        if (reader_ < 0) {
            return;
        }
        const std::string fd1 = "/proc/" + std::to_string(pid) + "/fd/1";
        support::eventually(
            [&] {
                char target[4096] = {};
                const ssize_t n = readlink(fd1.c_str(), target, sizeof target - 1);
                return n > 0 && path_ == target;
            },
            std::chrono::seconds(10));
        close(reader_);
        reader_ = -1;
    }

private:
    std::string path_;
    int reader_ = -1;
};

} // namespace robust
