// A private headless Wayland compositor (cage on wlroots' headless backend)
// with the program, under the shim, as its one client.
//
// wlroots will not run as root, so as root cage and the program run as the
// user nobody, and nothing that user can write is ever opened by path,
// followed or re-owned by the test: the user runs copies it can read but not
// write; the client's output, error, exit status and the shim's log are the
// test's files in a folder only root can enter, handed over as descriptors;
// the compositor's runtime folder is one the user makes itself; and its
// environment is scripts/compositor.env's short list plus the run's own
// settings (the same list the scripts use).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "environment.hpp"
#include "process.hpp"

namespace support {

// The environment the file at `path` gives the compositor's side: each name
// listed alone taken from `parent` when set there, each NAME=value line as
// written. std::runtime_error when the file cannot be read or has a line
// that is neither.
Env compositor_environment(const std::string &path, const char *const *parent);

class HeadlessCompositor {
public:
    // Why there can be none here (root, and no user nobody), or empty.
    static std::string unavailable();

    // The private copies and folders; std::runtime_error when the user
    // cannot reach them (a private TMPDIR).
    explicit HeadlessCompositor(std::string cage);
    HeadlessCompositor(const HeadlessCompositor &) = delete;
    HeadlessCompositor &operator=(const HeadlessCompositor &) = delete;
    ~HeadlessCompositor(); // ends cage and its client, removes the folders

    // Starts cage with the program as its client, preloaded with the shim
    // (forward mode, logging to log_path()), `settings` on top, and waits
    // until the program runs. False (and cage's account in why) when it
    // never did.
    bool start(const Env &settings, std::chrono::milliseconds deadline, std::string &why);

    Process &cage() { return *cage_; }
    pid_t client() const { return client_; }
    const std::string &program() const { return program_; }
    std::string log_path() const { return own("shim.log"); }
    std::string out() const { return read_file(own("out")); }
    std::string err() const { return read_file(own("err")); }
    // The client's exit status as the shell recorded it ("1"), once there.
    std::optional<std::string> status() const;

private:
    std::string own(const std::string &name) const { return dir_.file("own/" + name); }
    Env environment(const Env &settings) const;
    Result as_user(std::vector<std::string> argv) const;

    TempDir dir_;
    std::string cage_path_;
    std::vector<std::string> as_user_;
    std::string program_;
    std::string home_;
    std::unique_ptr<Process> cage_;
    pid_t client_ = 0;
};

} // namespace support
