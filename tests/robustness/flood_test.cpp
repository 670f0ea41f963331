// A flood of real input through XTEST while the program runs: it must drain
// every event, keep presenting, hold its memory and still close on request.
//
// The flood comes in rounds, each sent once the program has drained the one
// before, so the backlog never outgrows a round whatever the machine's speed.
// Sent at a fixed pace instead, a program slowed by a loaded machine falls
// behind, and SDL's X11 event pump gives way under the backlog: every key
// release costs time in proportion to the X events still pending (SDL looks
// ahead in the queue for the press that would make it an auto-repeat), and
// SDL's own queue drops what exceeds 65,535 events. That measures the
// machine, not the program.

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

constexpr int kRounds = 10;
// Per round, spread over kRoundMs (xflood's walk round the keys keeps one
// key's presses apart, so SDL never takes them for auto-repeat).
constexpr long kMotions = 10000;
constexpr long kKeys = 1000; // presses, and as many releases
constexpr long kClicks = 100;
constexpr long kRoundMs = 300;

// The whole flood is 222,000 X events; were none of them drained, SDL would
// hold them at 56 bytes each (sizeof(SDL_Event)), about 12 MiB, plus Xlib's
// own copies; a leak of a few bytes an event would show as much. 4 MiB is
// well under that and well over the noise of a running renderer. Memory is
// counted from the end of the first round, when every kind of input has been
// through once (the first key loads the keymap, say), and as RssAnon: what
// only the process holds, not the pages of its libraries, which a loaded
// machine drops and brings back as it likes.
constexpr long kRssBoundKib = 4L * 1024;

// Resident anonymous memory in KiB (RssAnon), nullopt once the process is gone.
std::optional<long> rss_anon_kib(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("RssAnon:", 0) == 0) {
            return std::stol(line.substr(8));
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
    ASSERT_TRUE(program.wait_presents(200, 30s)) << "presents: " << demo.log().presents();
    long rss_before = -1;
    // Start-up brings a few events of its own (the pointer entering, say).
    const support::ShimLog before = demo.log();
    const auto drained = [&](unsigned type) { return demo.log().drained(type) - before.drained(type); };
    const auto all_drained = [&](long rounds) {
        return drained(kMotion) >= static_cast<unsigned long>(rounds * kMotions) &&
               drained(kKeyDown) >= static_cast<unsigned long>(rounds * kKeys) &&
               drained(kKeyUp) >= static_cast<unsigned long>(rounds * kKeys) &&
               drained(kButtonDown) >= static_cast<unsigned long>(rounds * kClicks) &&
               drained(kButtonUp) >= static_cast<unsigned long>(rounds * kClicks);
    };

    for (int round = 1; round <= kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // The window sits at (100, 100) on the root window with no manager to
        // move it; the pointer stays well inside it, so it has the pointer
        // and, with the server's default focus following the pointer, the
        // keyboard.
        const support::Result flood =
            support::run_on(demo.display(), {RT_XFLOOD, "110", "110", "490", "490", std::to_string(kMotions),
                                             std::to_string(kKeys), std::to_string(kClicks), std::to_string(kRoundMs)});
        ASSERT_TRUE(flood.exited_with(0)) << support::describe(flood);
        // Drawing goes on with input arriving: a frame after each round's
        // drain. The deadline only guards against a hang.
        unsigned long drained_by = 0;
        const bool caught_up = support::eventually(
            [&] {
                if (drained_by == 0 && all_drained(round)) {
                    drained_by = demo.log().presents();
                }
                return (drained_by != 0 && demo.log().presents() > drained_by) || !program.running();
            },
            60s);
        ASSERT_TRUE(caught_up && program.running())
            << "drained: motion=" << drained(kMotion) << " keydown=" << drained(kKeyDown)
            << " keyup=" << drained(kKeyUp) << " buttondown=" << drained(kButtonDown)
            << " buttonup=" << drained(kButtonUp) << "; presents " << demo.log().presents();
        if (round == 1) {
            rss_before = rss_anon_kib(program.pid()).value_or(-1);
        }
    }
    // Then the queue stays empty: passes in a row whose drain finds nothing.
    ASSERT_TRUE(
        support::eventually([&] { return demo.log().empty_drains_in_a_row() >= 20 || !program.running(); }, 60s));
    const long rss_after = rss_anon_kib(program.pid()).value_or(-1);
    std::printf(
        "drained: motion=%lu keydown=%lu keyup=%lu buttondown=%lu buttonup=%lu; then %lu empty drains in a row\n"
        "frames presented during the flood: %lu; RssAnon %ld KiB after the first round, %ld KiB at the end (%+ld "
        "KiB)\n",
        drained(kMotion), drained(kKeyDown), drained(kKeyUp), drained(kButtonDown), drained(kButtonUp),
        demo.log().empty_drains_in_a_row(), demo.log().presents() - before.presents(), rss_before, rss_after,
        rss_after - rss_before);
    // Nothing is lost or made up: XTEST motions to fresh spots are not
    // merged by the server or by SDL, so every count is exact.
    EXPECT_EQ(drained(kMotion), static_cast<unsigned long>(kRounds * kMotions));
    EXPECT_EQ(drained(kKeyDown), static_cast<unsigned long>(kRounds * kKeys));
    EXPECT_EQ(drained(kKeyUp), static_cast<unsigned long>(kRounds * kKeys));
    EXPECT_EQ(drained(kButtonDown), static_cast<unsigned long>(kRounds * kClicks));
    EXPECT_EQ(drained(kButtonUp), static_cast<unsigned long>(kRounds * kClicks));
#ifndef __SANITIZE_ADDRESS__
    EXPECT_LE(rss_after - rss_before, kRssBoundKib);
#else
    // AddressSanitizer holds freed blocks back (its quarantine) on purpose,
    // so resident memory says nothing about leaks in this build.
    std::printf("flood: memory bound not checked under AddressSanitizer\n");
#endif

    // At least one rate line is due, so the exit has output to write.
    ASSERT_TRUE(program.wait_rate_line(60s));
    ASSERT_TRUE(demo.close());
    const support::Result r = program.wait(5s);
    ASSERT_TRUE(r.exited_with(0)) << support::describe(r);
    const auto lines = support::split_lines(r.out);
    EXPECT_EQ(lines, demo.log().rate_lines());
    EXPECT_GE(lines.size(), 1U);
}

} // namespace
