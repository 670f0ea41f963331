// A private Xvfb on a display number of its own choosing, for one test.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace support {

class XServer {
public:
    // Starts Xvfb with one 24-bit screen of the given size (and `options`,
    // e.g. -auth FILE) and waits until it accepts clients. Throws when it
    // does not come up.
    explicit XServer(const std::string &screen = "1024x768x24", const std::vector<std::string> &options = {});
    XServer(const XServer &) = delete;
    XServer &operator=(const XServer &) = delete;
    ~XServer();

    const std::string &display() const { return display_; } // ":N"

private:
    pid_t pid_ = -1;
    std::string display_;
};

} // namespace support
