/*
 * Runs a child with its output going to files, so a test need not drain a pipe while waiting. The
 * constructor prepares files, descriptors, signals and environment, then spawns; running() polls
 * and reaps, and wait() builds on it, kills at the deadline and turns the status into a Result.
 * They share reaped_ with the destructor: once the child is reaped its pid can be reused, so it
 * must not be signalled or waited for again.
 */
#include "process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

namespace support {

namespace {

// mkstemp creates the file and writes the chosen name into the pattern. Only the name is kept: the
// child opens the file again itself, and whoever asked for the name must unlink it.
std::string temp_name(const char *stem)
{
    std::string pattern = temp_root() + "/" + stem + "-XXXXXX";
    const int fd = mkstemp(pattern.data());
    if (fd < 0) {
        throw std::runtime_error("mkstemp: " + std::string(std::strerror(errno)));
    }
    close(fd);
    return pattern;
}

} // namespace

std::string read_file(const std::string &path)
{
    // A device or a FIFO (/dev/full, a pipe) has nothing to read back, and
    // reading one could block.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) {
        return {};
    }
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::vector<std::string> split_lines(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

std::string describe(const Result &r)
{
    std::ostringstream ss;
    // Tested before the signal, because a child killed at the deadline has both timed_out and
    // signal set.
    if (r.timed_out) {
        ss << "timed out (killed)";
    } else if (r.signal != 0) {
        ss << "ended by signal " << r.signal;
    } else {
        ss << "exit code " << r.exit_code;
    }
    ss << "\n--- stderr ---\n" << r.err.substr(0, 4000) << "\n--- stdout (start) ---\n" << r.out.substr(0, 2000);
    return ss.str();
}

Process::Process(Options options)
{
    if (options.argv.empty()) {
        throw std::invalid_argument("Process: empty argv");
    }
    // Remembers whether the output file was made here; the destructor leaves a path given by the
    // caller in place.
    own_stdout_ = options.stdout_path.empty();
    stdout_path_ = own_stdout_ ? temp_name("rt-out") : options.stdout_path;
    stderr_path_ = temp_name("rt-err");

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string in = options.stdin_path.empty() ? "/dev/null" : options.stdin_path;
    posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
    if (options.stdout_closed) {
        posix_spawn_file_actions_addclose(&actions, 1);
    } else {
        posix_spawn_file_actions_addopen(&actions, 1, stdout_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    if (options.stderr_closed) {
        posix_spawn_file_actions_addclose(&actions, 2);
    } else {
        posix_spawn_file_actions_addopen(&actions, 2, stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }

    // The child starts with default signal handling and its own process
    // group, so a stray signal to the test does not reach it and vice versa.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigdefault(&attr, &all);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

    // envp and argv hold pointers into these strings, so env and options.argv must stay alive and
    // unchanged until the spawn call returns. Each array ends with a null pointer, as exec
    // requires.
    std::vector<std::string> env = child_environment(options.env, environ);
    std::vector<char *> envp;
    envp.reserve(env.size() + 1);
    for (auto &e : env) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    std::vector<char *> argv;
    argv.reserve(options.argv.size() + 1);
    for (auto &a : options.argv) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);

    // A program name without a slash is looked up in PATH. The error comes back as the return
    // value, not in errno.
    const int rc = posix_spawnp(&pid_, argv[0], &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        throw std::runtime_error("cannot start " + options.argv[0] + ": " + std::strerror(rc));
    }
}

Process::~Process()
{
    if (!reaped_ && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        // SIGKILL cannot be caught, so this blocking wait ends, and it leaves no zombie behind.
        waitpid(pid_, &status_, 0);
    }
    if (own_stdout_) {
        unlink(stdout_path_.c_str());
    }
    unlink(stderr_path_.c_str());
}

bool Process::running()
{
    if (reaped_) {
        return false;
    }
    // With WNOHANG the call returns 0 while the child still runs. When it returns the pid, the
    // child is reaped and status_ holds what wait() decodes later.
    if (waitpid(pid_, &status_, WNOHANG) == pid_) {
        reaped_ = true;
        return false;
    }
    return true;
}

void Process::signal(int sig) const
{
    // After reaping, the request is silently dropped.
    if (!reaped_) {
        ::kill(pid_, sig);
    }
}

std::string Process::stdout_so_far() const { return read_file(stdout_path_); }

Result Process::wait(std::chrono::milliseconds deadline)
{
    Result r;
    // A child that ended in time was already reaped by running(). Otherwise it is killed and
    // reaped here, and the status then normally shows signal 9. Calling wait() again returns at
    // once, using the stored status, but timed_out is not set the second time.
    if (!eventually([this] { return !running(); }, deadline)) {
        ::kill(pid_, SIGKILL);
        waitpid(pid_, &status_, 0);
        reaped_ = true;
        r.timed_out = true;
    }
    if (WIFEXITED(status_)) {
        r.exit_code = WEXITSTATUS(status_);
    } else if (WIFSIGNALED(status_)) {
        r.signal = WTERMSIG(status_);
    }
    // A device or FIFO given as standard output yields an empty string here, as read_file only
    // reads regular files.
    r.out = read_file(stdout_path_);
    r.err = read_file(stderr_path_);
    return r;
}

Result run(Options options, std::chrono::milliseconds deadline)
{
    Process p(std::move(options));
    return p.wait(deadline);
}

TempDir::TempDir()
{
    std::string pattern = temp_root() + "/rt-test-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp: " + std::string(std::strerror(errno)));
    }
    path_ = pattern;
}

TempDir::~TempDir()
{
    // The error_code form keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

} // namespace support
