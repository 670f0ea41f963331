#include "xserver.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace support {

XServer::XServer(const std::string &screen)
{
    // -displayfd lets Xvfb pick a free display and tell us which, once it is
    // ready, so tests can run side by side.
    int fds[2];
    if (pipe(fds) != 0) {
        throw std::runtime_error("pipe: " + std::string(std::strerror(errno)));
    }
    const std::string fd = std::to_string(fds[1]);
    // The write end must survive exec; the read end must not.
    fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    xvfb_ = std::make_unique<Process>(Options{
        {"Xvfb", "-displayfd", fd, "-screen", "0", screen, "-nolisten", "tcp", "-noreset"}, {}, "/dev/null", ""});
    close(fds[1]);

    std::string number;
    struct pollfd pfd = {fds[0], POLLIN, 0};
    while (number.find('\n') == std::string::npos) {
        if (poll(&pfd, 1, 15000) <= 0) {
            break;
        }
        char buf[32];
        const ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0) {
            break;
        }
        number.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    const auto nl = number.find('\n');
    if (nl == std::string::npos || nl == 0) {
        throw std::runtime_error("Xvfb did not start (is the xvfb package installed?)");
    }
    display_ = ":" + number.substr(0, nl);
}

XServer::~XServer()
{
    if (xvfb_ && xvfb_->running()) {
        xvfb_->signal(SIGTERM);
        xvfb_->wait(std::chrono::milliseconds(5000));
    }
}

} // namespace support
