/*
 * Starts Xvfb as a child process and owns it until destruction. The constructor forks, then blocks
 * on a pipe until the server writes its display number and a newline; the destructor ends the
 * child and reaps it.
 */
#include "xserver.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <stdexcept>

namespace support {

XServer::XServer(const std::string &screen, const std::vector<std::string> &options)
{
    // -displayfd lets Xvfb pick a free display and tell us which, once it is
    // ready, so tests can run side by side.
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe: " + std::string(std::strerror(errno)));
    }
    std::vector<std::string> args = {"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", screen, "-nolisten",
                                     "tcp",  "-noreset"};
    args.insert(args.end(), options.begin(), options.end());
    std::vector<char *> argv;
    argv.reserve(args.size() + 1);
    for (auto &arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ < 0) {
        throw std::runtime_error("fork: " + std::string(std::strerror(errno)));
    }
    if (pid_ == 0) {
        // A test that crashes or is killed at its deadline must not leave its
        // server behind.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        setpgid(0, 0);
        const int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        // Undoes O_CLOEXEC in the child alone, so that Xvfb keeps the descriptor named in its
        // arguments across exec.
        fcntl(fds[1], F_SETFD, 0);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    // With the parent's write end closed, read returns 0 if the child exits early, instead of
    // leaving poll to run out its 15 seconds.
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
        // A constructor that throws gets no destructor call, so the child is killed and reaped
        // here.
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        throw std::runtime_error("Xvfb did not start (is the xvfb package installed?)");
    }
    // "7\n" becomes ":7".
    display_ = ":" + number.substr(0, nl);
}

XServer::~XServer()
{
    // SIGTERM lets the server shut down by itself; after 500 waits of 10 ms, about 5 seconds,
    // SIGKILL ends it and the blocking waitpid collects it.
    kill(pid_, SIGTERM);
    for (int i = 0; i < 500; ++i) {
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
            return;
        }
        const struct timespec pause = {0, 10L * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
}

} // namespace support
