// A burst of real input through XTEST while the program runs: it must keep
// presenting, drain everything, hold its memory and still close on request.

#include <gtest/gtest.h>

#include <cstdio>

#include "demo.hpp"

namespace {

using namespace std::chrono_literals;

// SDL event types, as SDL_events.h numbers them.
constexpr unsigned kKeyDown = 0x300;
constexpr unsigned kKeyUp = 0x301;
constexpr unsigned kMotion = 0x400;
constexpr unsigned kButtonDown = 0x401;
constexpr unsigned kButtonUp = 0x402;

constexpr long kMotions = 100000;
constexpr long kKeys = 10000; // presses, and as many releases
constexpr long kClicks = 1000;

// The burst is 222,000 X events; were none of them drained, SDL would hold
// them at 56 bytes each (sizeof(SDL_Event)), about 12 MiB, plus Xlib's own
// copies. 4 MiB is well under that and well over the noise of a running
// renderer (under 0.3 MiB between two samples here).
constexpr long kRssBoundKib = 4L * 1024;

TEST(InputFlood, EveryEventIsDrainedWhileFramesGoOnAndCloseStillWorks)
{
    robust::Demo demo;
    auto &log = demo.log();
    // Past start-up, so memory is measured from a settled program.
    ASSERT_TRUE(demo.wait_presents(200)) << "presents: " << log.presents;
    const long rss_before = robust::rss_kib(demo.process().pid()).value_or(-1);
    // Start-up brings a few events of its own (the pointer entering, say).
    const robust::LogTail before = log;

    // The window sits at (100, 100) on the root window with no manager to
    // move it; the pointer stays well inside it, so it has the pointer and,
    // with the server's default focus following the pointer, the keyboard.
    const support::Result flood = demo.run_on_display({RT_XFLOOD, "110", "110", "490", "490", std::to_string(kMotions),
                                                       std::to_string(kKeys), std::to_string(kClicks), "3"},
                                                      60s);
    ASSERT_TRUE(flood.exited_with(0)) << support::describe(flood);
    log.update();
    const unsigned long presents_during = log.presents - before.presents;

    const auto drained = [&](unsigned type) { return log.count(type) - before.count(type); };
    // Once the burst is over everything sent turns up, and then the queue
    // stays empty: passes in a row whose drain finds nothing.
    const bool caught_up = support::eventually(
        [&] {
            log.update();
            return (drained(kKeyDown) >= kKeys && drained(kKeyUp) >= kKeys && drained(kButtonDown) >= kClicks &&
                    drained(kButtonUp) >= kClicks && drained(kMotion) >= kMotions && log.empty_drains_in_a_row >= 20) ||
                   !demo.process().running();
        },
        20s);
    const long rss_after = robust::rss_kib(demo.process().pid()).value_or(-1);
    std::printf(
        "flood: %s"
        "drained: motion=%lu keydown=%lu keyup=%lu buttondown=%lu buttonup=%lu; then %lu empty drains in a row\n"
        "frames presented while the burst was sent: %lu; VmRSS %ld KiB before, %ld KiB after (%+ld KiB)\n",
        flood.out.c_str(), drained(kMotion), drained(kKeyDown), drained(kKeyUp), drained(kButtonDown),
        drained(kButtonUp), log.empty_drains_in_a_row, presents_during, rss_before, rss_after, rss_after - rss_before);
    EXPECT_TRUE(caught_up);
    // Nothing is lost or made up: XTEST motions to fresh spots are not
    // merged by the server or by SDL, so every count is exact.
    EXPECT_EQ(drained(kMotion), static_cast<unsigned long>(kMotions));
    EXPECT_EQ(drained(kKeyDown), static_cast<unsigned long>(kKeys));
    EXPECT_EQ(drained(kKeyUp), static_cast<unsigned long>(kKeys));
    EXPECT_EQ(drained(kButtonDown), static_cast<unsigned long>(kClicks));
    EXPECT_EQ(drained(kButtonUp), static_cast<unsigned long>(kClicks));
    EXPECT_GE(log.empty_drains_in_a_row, 20U);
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
    ASSERT_TRUE(demo.wait_rate_line());
    ASSERT_TRUE(demo.xwin({"close", demo.window()}).exited_with(0));
    const support::Result r = demo.process().wait(5s);
    ASSERT_TRUE(r.exited_with(0)) << support::describe(r);
    log.update();
    const auto lines = support::split_lines(r.out);
    for (const auto &line : lines) {
        EXPECT_EQ(line.rfind("FPS ", 0), 0U) << line;
    }
    EXPECT_EQ(lines.size(), log.rate_lines);
    EXPECT_GE(lines.size(), 1U);
}

} // namespace
