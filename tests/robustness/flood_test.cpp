// A burst of real input through XTEST while the program runs: it must keep
// presenting, drain everything, hold its memory and still close on request.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <string>

#include "window.hpp"

namespace {

using namespace std::chrono_literals;

using support::kKeyDown;
using support::kKeyUp;
constexpr unsigned kMotion = support::kMouseMotion;
constexpr unsigned kButtonDown = support::kMouseButtonDown;
constexpr unsigned kButtonUp = support::kMouseButtonUp;

constexpr long kMotions = 100000;
constexpr long kKeys = 10000; // presses, and as many releases
constexpr long kClicks = 1000;

// The burst is 222,000 X events; were none of them drained, SDL would hold
// them at 56 bytes each (sizeof(SDL_Event)), about 12 MiB, plus Xlib's own
// copies. 4 MiB is well under that and well over the noise of a running
// renderer (under 0.3 MiB between two samples here).
constexpr long kRssBoundKib = 4L * 1024;

// Resident memory in KiB (VmRSS), nullopt once the process is gone.
std::optional<long> rss_kib(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stol(line.substr(6));
        }
    }
    return std::nullopt;
}

TEST(InputFlood, EveryEventIsDrainedWhileFramesGoOnAndCloseStillWorks)
{
    support::Launch launch;
    launch.preload = support::Preload::forward;
    launch.env = {{"SDL_RENDER_DRIVER", "software"}};
    support::Session demo(launch);
    ASSERT_FALSE(demo.wait_window().empty()) << support::describe(demo.program().wait(1ms));
    support::Program &program = demo.program();
    // Past start-up, so memory is measured from a settled program.
    ASSERT_TRUE(program.wait_presents(200, 20s)) << "presents: " << demo.log().presents();
    const long rss_before = rss_kib(program.pid()).value_or(-1);
    // Start-up brings a few events of its own (the pointer entering, say).
    const support::ShimLog before = demo.log();

    // The window sits at (100, 100) on the root window with no manager to
    // move it; the pointer stays well inside it, so it has the pointer and,
    // with the server's default focus following the pointer, the keyboard.
    const support::Result flood = support::run_on(demo.display(),
                                                  {RT_XFLOOD, "110", "110", "490", "490", std::to_string(kMotions),
                                                   std::to_string(kKeys), std::to_string(kClicks), "3"},
                                                  60s);
    ASSERT_TRUE(flood.exited_with(0)) << support::describe(flood);
    const unsigned long presents_during = demo.log().presents() - before.presents();

    const auto drained = [&](unsigned type) { return demo.log().drained(type) - before.drained(type); };
    // Once the burst is over everything sent turns up, and then the queue
    // stays empty: passes in a row whose drain finds nothing.
    const bool caught_up = support::eventually(
        [&] {
            return (drained(kKeyDown) >= kKeys && drained(kKeyUp) >= kKeys && drained(kButtonDown) >= kClicks &&
                    drained(kButtonUp) >= kClicks && drained(kMotion) >= kMotions &&
                    demo.log().empty_drains_in_a_row() >= 20) ||
                   !program.running();
        },
        20s);
    const long rss_after = rss_kib(program.pid()).value_or(-1);
    std::printf(
        "flood: %s"
        "drained: motion=%lu keydown=%lu keyup=%lu buttondown=%lu buttonup=%lu; then %lu empty drains in a row\n"
        "frames presented while the burst was sent: %lu; VmRSS %ld KiB before, %ld KiB after (%+ld KiB)\n",
        flood.out.c_str(), drained(kMotion), drained(kKeyDown), drained(kKeyUp), drained(kButtonDown),
        drained(kButtonUp), demo.log().empty_drains_in_a_row(), presents_during, rss_before, rss_after,
        rss_after - rss_before);
    EXPECT_TRUE(caught_up);
    // Nothing is lost or made up: XTEST motions to fresh spots are not
    // merged by the server or by SDL, so every count is exact.
    EXPECT_EQ(drained(kMotion), static_cast<unsigned long>(kMotions));
    EXPECT_EQ(drained(kKeyDown), static_cast<unsigned long>(kKeys));
    EXPECT_EQ(drained(kKeyUp), static_cast<unsigned long>(kKeys));
    EXPECT_EQ(drained(kButtonDown), static_cast<unsigned long>(kClicks));
    EXPECT_EQ(drained(kButtonUp), static_cast<unsigned long>(kClicks));
    EXPECT_GE(demo.log().empty_drains_in_a_row(), 20U);
    // Drawing does not wait for input to stop: frames came out throughout
    // (about 100 a second here; 20 is what a 3 s burst must at least see).
    EXPECT_GE(presents_during, 20U);
#ifndef __SANITIZE_ADDRESS__
    EXPECT_LE(rss_after - rss_before, kRssBoundKib);
#else
    // AddressSanitizer holds freed blocks back (its quarantine, 256 MiB) on
    // purpose, so resident memory says nothing about leaks in this build.
    std::printf("flood: memory bound not checked under AddressSanitizer\n");
#endif

    // At least one rate line is due, so the exit has output to write.
    ASSERT_TRUE(program.wait_rate_line(30s));
    ASSERT_TRUE(demo.close());
    const support::Result r = program.wait(5s);
    ASSERT_TRUE(r.exited_with(0)) << support::describe(r);
    const auto lines = support::split_lines(r.out);
    EXPECT_EQ(lines, demo.log().rate_lines());
    EXPECT_GE(lines.size(), 1U);
}

} // namespace
