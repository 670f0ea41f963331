// The program as the one client of a headless Wayland compositor (cage, on
// wlroots' headless backend). When the compositor goes, no window is left
// to close: the program must end at once, say why, and keep its rate lines.
// While it lives, Ctrl+C and SIGTERM (the same quit event from SDL) must
// still leave it running.

#include <gtest/gtest.h>

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "compositor.hpp"
#include "shim_log.hpp"

namespace {

using namespace std::chrono_literals;

class WaylandCompositor : public testing::Test {
protected:
    void SetUp() override
    {
        const std::string why = support::HeadlessCompositor::unavailable();
        if (!why.empty()) {
            GTEST_SKIP() << why;
        }
        compositor_ = std::make_unique<support::HeadlessCompositor>(RT_CAGE);
        log_ = std::make_unique<support::ShimLog>(compositor_->log_path(), false);
    }

    void start(const support::Env &extra = {})
    {
        // A thousand frames in seconds (no GPU here).
        support::Env settings = {{"SDL_RENDER_DRIVER", "software"}, {"SHIM_LOG_FRAMES", "0"}};
        for (const auto &[name, value] : extra) {
            settings[name] = value;
        }
        std::string why;
        ASSERT_TRUE(compositor_->start(settings, 30s, why)) << "the program did not start under cage:\n" << why;
        pid_ = compositor_->client();
    }

    bool program_running() const { return kill(pid_, 0) == 0 && !compositor_->status(); }

    // The shell's record of the program's exit status, once it is there.
    std::optional<std::string> status(std::chrono::milliseconds deadline)
    {
        support::eventually([&] { return compositor_->status().has_value(); }, deadline);
        return compositor_->status();
    }

    // Refreshes the log until cond holds, while the program still runs.
    template <class Cond> bool wait_log(Cond cond, std::chrono::milliseconds deadline)
    {
        return support::eventually(
                   [&] {
                       log_->update();
                       return cond() || !program_running();
                   },
                   deadline) &&
               cond();
    }

    std::string err() const { return compositor_->err(); }
    std::string out() const { return compositor_->out(); }

    std::unique_ptr<support::HeadlessCompositor> compositor_;
    std::unique_ptr<support::ShimLog> log_;
    pid_t pid_ = 0;
};

TEST_F(WaylandCompositor, SignalsLeaveItRunningItsLossEndsIt)
{
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(wait_log([&] { return !log_->rate_lines().empty(); }, 60s))
        << "no rate line; presents: " << log_->presents() << "\n--- stderr ---\n"
        << err();

    // Each signal becomes one quit event; the program takes it and draws on.
    unsigned long quits = 0;
    for (const int sig : {SIGTERM, SIGINT}) {
        kill(pid_, sig);
        ++quits;
        ASSERT_TRUE(wait_log([&] { return log_->drained(support::kQuitEvent) >= quits; }, 10s))
            << strsignal(sig) << " ended it";
        const unsigned long presents = log_->presents();
        ASSERT_TRUE(wait_log([&] { return log_->presents() >= presents + 20; }, 20s))
            << "stopped drawing after " << strsignal(sig);
    }

    const std::string err_before = err();
    const auto killed = std::chrono::steady_clock::now();
    compositor_->cage().signal(SIGKILL);
    compositor_->cage().wait(5s);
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
    log_->update();
    const auto rates = support::split_lines(out());
    EXPECT_EQ(rates.size(), log_->rate_lines().size()) << out();
    for (const auto &line : rates) {
        EXPECT_EQ(line.rfind("FPS ", 0), 0U) << line;
    }
}

// The program's environment is the listed one and the run's own settings:
// nothing else of the caller's (root's, in CI) reaches the other user.
TEST_F(WaylandCompositor, ItsEnvironmentIsTheListedOneOnly)
{
    setenv("RT_CALLERS_OWN", "not for the compositor's side", 1);
    ASSERT_NO_FATAL_FAILURE(start());
    unsetenv("RT_CALLERS_OWN");
    std::ifstream in("/proc/" + std::to_string(pid_) + "/environ", std::ios::binary);
    const std::set<std::string> allowed = {
        // scripts/compositor.env
        "PATH", "LANG", "LC_ALL", "WLR_BACKENDS", "WLR_RENDERER", "WLR_LIBINPUT_NO_DEVICES", "SDL_VIDEODRIVER",
        // the launch's, the test's, and cage's and the shell's own
        "XDG_RUNTIME_DIR", "HOME", "ASAN_OPTIONS", "LSAN_OPTIONS", "SHIM_MODE", "SHIM_LOG", "RT_CLIENT_PRELOAD",
        "LD_PRELOAD", "SDL_RENDER_DRIVER", "SHIM_LOG_FRAMES", "WAYLAND_DISPLAY", "DISPLAY", "PWD"};
    std::vector<std::string> names;
    for (std::string entry; std::getline(in, entry, '\0');) {
        names.push_back(entry.substr(0, entry.find('=')));
    }
    ASSERT_FALSE(names.empty());
    for (const auto &name : names) {
        EXPECT_EQ(allowed.count(name), 1U) << name << " reached the program";
    }
}

// No stock tool sends a Wayland close request; the shim delivers one after
// the first rate line. The run then ends as anywhere else.
TEST_F(WaylandCompositor, CloseRequestEndsItNormally)
{
    ASSERT_NO_FATAL_FAILURE(start({{"SHIM_CLOSE_AFTER", "1010"}}));
    const auto code = status(90s);
    log_->update();
    ASSERT_TRUE(code) << "not ended by the close request; presents: " << log_->presents();
    EXPECT_EQ(*code, "0") << err();
    EXPECT_EQ(err().find("random_triangles:"), std::string::npos) << err();
    EXPECT_EQ(out().rfind("FPS ", 0), 0U) << out();
    EXPECT_TRUE(compositor_->cage().wait(10s).exited_with(0)) << "cage did not end with its one client";
}

} // namespace
