// The program as the one client of a headless Wayland compositor (cage, on
// wlroots' headless backend). When the compositor goes, no window is left
// to close: the program must end at once, say why, and keep its rate lines.
// While it lives, Ctrl+C and SIGTERM (the same quit event from SDL) must
// still leave it running.
//
// wlroots will not run as root, so as root the compositor and the program
// run as the unprivileged user nobody, from a private copy of what they
// need: the build folder may not be readable by that user.

#include <gtest/gtest.h>

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>

#include "process.hpp"
#include "shim_log.hpp"

namespace {

using namespace std::chrono_literals;

// Any process running `path` (a private copy, so only this test's).
std::optional<pid_t> find_running(const std::string &path)
{
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator("/proc", ec)) {
        std::error_code gone; // a process may end while it is looked at
        if (std::filesystem::read_symlink(entry.path() / "exe", gone) == path) {
            return static_cast<pid_t>(std::stol(entry.path().filename().string()));
        }
    }
    return std::nullopt;
}

class WaylandCompositor : public testing::Test {
protected:
    void SetUp() override
    {
        std::vector<std::string> as_user;
        if (geteuid() == 0) {
            passwd entry{};
            passwd *nobody = nullptr;
            std::vector<char> strings(16384);
            if (getpwnam_r("nobody", &entry, strings.data(), strings.size(), &nobody) != 0 || nobody == nullptr) {
                GTEST_SKIP() << "running as root, and there is no unprivileged user 'nobody' to run the "
                                "compositor as (wlroots refuses root)";
            }
            uid_ = nobody->pw_uid;
            gid_ = nobody->pw_gid;
            as_user = {"setpriv", "--reuid=" + std::to_string(uid_), "--regid=" + std::to_string(gid_),
                       "--clear-groups", "--"};
        }
        namespace fs = std::filesystem;
        fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                         fs::perms::others_read | fs::perms::others_exec);
        fs::create_directory(dir_.file("bin"));
        fs::copy_file(RT_PROGRAM, program_);
        fs::copy_file(RT_SHIM, dir_.file("bin/libsdl_shim.so"));
        fs::copy_file(RT_LSAN_SUPP, dir_.file("bin/lsan.supp"));
        // Wayland's socket lives there; libwayland wants it private.
        fs::create_directory(dir_.file("run"));
        fs::permissions(dir_.file("run"), fs::perms::owner_all);
        if (!as_user.empty()) {
            for (const auto &entry : fs::recursive_directory_iterator(dir_.path())) {
                ASSERT_EQ(lchown(entry.path().c_str(), uid_, gid_), 0) << entry.path();
            }
            ASSERT_EQ(chown(dir_.path().c_str(), uid_, gid_), 0);
            std::vector<std::string> probe = as_user;
            probe.insert(probe.end(), {"test", "-x", program_});
            ASSERT_TRUE(support::run({probe, {}, "", ""}, 10s).exited_with(0))
                << "user nobody cannot reach " << dir_.path() << " (is TMPDIR private?)";
        }
        as_user_ = as_user;
    }

    // cage runs a shell that runs the program and records its exit status;
    // the shell stays cage's child, so the status survives the compositor.
    void start(const support::Env &extra = {})
    {
        std::vector<std::string> argv = as_user_;
        argv.insert(argv.end(),
                    {RT_CAGE, "--", "/bin/sh", "-c", R"(LD_PRELOAD=$SHIM_LIBRARY "$0" >"$1" 2>"$2"; echo $? >"$3")",
                     program_, dir_.file("out"), dir_.file("err"), dir_.file("status")});
        // On top of the harness's clean environment.
        support::Env env = {
            {"XDG_RUNTIME_DIR", dir_.file("run")},
            {"HOME", dir_.path()},
            {"WLR_BACKENDS", "headless"},
            {"WLR_RENDERER", "pixman"},
            {"WLR_LIBINPUT_NO_DEVICES", "1"},
            {"SDL_VIDEODRIVER", "wayland"},
            // A thousand frames in seconds (no GPU here).
            {"SDL_RENDER_DRIVER", "software"},
            {"SHIM_LIBRARY", dir_.file("bin/libsdl_shim.so")},
            {"SHIM_MODE", "forward"},
            {"SHIM_LOG", log_path_},
            {"SHIM_LOG_FRAMES", "0"},
            // Only read by sanitizer builds: the preload is set inside the shell.
            {"ASAN_OPTIONS", "verify_asan_link_order=0"},
            {"LSAN_OPTIONS", "suppressions=" + dir_.file("bin/lsan.supp") + ":print_suppressions=0"},
        };
        for (const auto &[name, value] : extra) {
            env[name] = value;
        }
        cage_ = std::make_unique<support::Process>(support::Options{argv, env, "", ""});
        ASSERT_TRUE(support::eventually(
            [&] {
                pid_ = find_running(program_).value_or(0);
                return pid_ > 0 || !cage_->running();
            },
            30s))
            << "the program did not start under cage:\n"
            << support::describe(cage_->wait(1s));
        ASSERT_GT(pid_, 0) << support::describe(cage_->wait(1s));
    }

    void TearDown() override
    {
        if (pid_ > 0 && kill(pid_, 0) == 0) {
            kill(pid_, SIGKILL);
        }
    }

    bool program_running() const { return kill(pid_, 0) == 0 && !std::filesystem::exists(dir_.file("status")); }

    // The shell's record of the program's exit status, once it is there.
    std::optional<std::string> status(std::chrono::milliseconds deadline)
    {
        std::string text;
        support::eventually(
            [&] {
                text = support::read_file(dir_.file("status"));
                return !text.empty() && text.back() == '\n';
            },
            deadline);
        if (text.empty() || text.back() != '\n') {
            return std::nullopt;
        }
        text.pop_back();
        return text;
    }

    // Refreshes the log until cond holds, while the program still runs.
    template <class Cond> bool wait_log(Cond cond, std::chrono::milliseconds deadline)
    {
        return support::eventually(
                   [&] {
                       log_.update();
                       return cond() || !program_running();
                   },
                   deadline) &&
               cond();
    }

    std::string err() const { return support::read_file(dir_.file("err")); }
    std::string out() const { return support::read_file(dir_.file("out")); }

    support::TempDir dir_;
    std::string program_ = dir_.file("bin/random_triangles");
    std::string log_path_ = dir_.file("shim.log");
    support::ShimLog log_{log_path_, false};
    std::vector<std::string> as_user_;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    std::unique_ptr<support::Process> cage_;
    pid_t pid_ = 0;
};

TEST_F(WaylandCompositor, SignalsLeaveItRunningItsLossEndsIt)
{
    start();
    ASSERT_TRUE(wait_log([&] { return !log_.rate_lines().empty(); }, 60s))
        << "no rate line; presents: " << log_.presents() << "\n--- stderr ---\n"
        << err();

    // Each signal becomes one quit event; the program takes it and draws on.
    unsigned long quits = 0;
    for (const int sig : {SIGTERM, SIGINT}) {
        kill(pid_, sig);
        ++quits;
        ASSERT_TRUE(wait_log([&] { return log_.drained(support::kQuitEvent) >= quits; }, 10s))
            << strsignal(sig) << " ended it";
        const unsigned long presents = log_.presents();
        ASSERT_TRUE(wait_log([&] { return log_.presents() >= presents + 20; }, 20s))
            << "stopped drawing after " << strsignal(sig);
    }

    const std::string err_before = err();
    const auto killed = std::chrono::steady_clock::now();
    cage_->signal(SIGKILL);
    cage_->wait(5s);
    const auto code = status(5s);
    ASSERT_TRUE(code) << "still running 5 s after the compositor went";
    std::printf(
        "ended %lld ms after the compositor was killed\n",
        static_cast<long long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - killed).count()));
    EXPECT_EQ(*code, "1");

    // Libraries may have printed at start-up; after the loss, only the program's line.
    const std::string all = err();
    ASSERT_EQ(all.compare(0, err_before.size(), err_before), 0);
    const auto lines = support::split_lines(all.substr(err_before.size()));
    ASSERT_EQ(lines.size(), 1U) << all;
    EXPECT_EQ(lines[0].rfind("random_triangles: lost the connection to the display: ", 0), 0U) << lines[0];

    // Every line it printed reached the file: the buffer was flushed.
    log_.update();
    const auto rates = support::split_lines(out());
    EXPECT_EQ(rates.size(), log_.rate_lines().size()) << out();
    for (const auto &line : rates) {
        EXPECT_EQ(line.rfind("FPS ", 0), 0U) << line;
    }
}

// No stock tool sends a Wayland close request; the shim delivers one after
// the first rate line. The run then ends as anywhere else.
TEST_F(WaylandCompositor, CloseRequestEndsItNormally)
{
    start({{"SHIM_CLOSE_AFTER", "1010"}});
    const auto code = status(90s);
    log_.update();
    ASSERT_TRUE(code) << "not ended by the close request; presents: " << log_.presents();
    EXPECT_EQ(*code, "0") << err();
    EXPECT_EQ(err().find("random_triangles:"), std::string::npos) << err();
    EXPECT_EQ(out().rfind("FPS ", 0), 0U) << out();
    EXPECT_TRUE(cage_->wait(10s).exited_with(0)) << "cage did not end with its one client";
}

} // namespace
