// Real X input and the signals SDL turns into SDL_QUIT: the program sees
// them all (the forwarding shim's log shows each event arrive) and goes on
// drawing; only the close request ends it.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>

#include "harness.hpp"

namespace {

using namespace std::chrono_literals;

struct Input {
    const char *name;
    // xdotool arguments, "ID" standing for the window; empty: send `signal`.
    std::vector<std::string> xdotool;
    int signal;
    const char *event; // the SDL event type as the shim logs it
};

void PrintTo(const Input &input, std::ostream *os) { *os << input.name; }

class X11IgnoredInput : public testing::TestWithParam<Input> {};

TEST_P(X11IgnoredInput, KeepsDrawingUntilClosed)
{
    const Input &input = GetParam();
    x11::Demo demo({{"SDL_RENDER_DRIVER", "software"}}, true);
    const std::string id = demo.wait_window();
    ASSERT_FALSE(id.empty()) << support::describe(demo.process().wait(1ms));
    ASSERT_TRUE(demo.wait_presents(5, 20s)) << support::describe(demo.process().wait(1ms));

    if (input.xdotool.empty()) {
        demo.process().signal(input.signal);
    } else {
        std::vector<std::string> argv = {"xdotool"};
        for (const auto &arg : input.xdotool) {
            argv.push_back(arg == "ID" ? id : arg);
        }
        const auto sent = x11::run_tool(demo.display(), argv);
        ASSERT_TRUE(sent.exited_with(0)) << support::describe(sent);
    }

    const std::string expected = std::string("PollEvent -> 1 ") + input.event;
    const auto seen = [&] {
        const auto events = demo.log().events;
        return std::any_of(events.begin(), events.end(),
                           [&](const std::string &e) { return e.rfind(expected, 0) == 0; });
    };
    ASSERT_TRUE(support::eventually(seen, 20s)) << "no " << expected << " in " << demo.shim_log();
    const unsigned long then = demo.log().presents;
    ASSERT_TRUE(demo.wait_presents(then + 10, 20s)) << support::describe(demo.process().wait(1ms));

    const auto sent = demo.xwin({RT_XWIN, "close", id});
    ASSERT_TRUE(sent.exited_with(0)) << support::describe(sent);
    const auto r = demo.process().wait(5s);
    EXPECT_TRUE(r.exited_with(0)) << support::describe(r);
}

// SDL's event types: KEYDOWN 0x300, MOUSEBUTTONDOWN 0x401, MOUSEWHEEL 0x403,
// QUIT 0x100.
INSTANTIATE_TEST_SUITE_P(
    Inputs, X11IgnoredInput,
    testing::Values(Input{"Escape", {"mousemove", "--window", "ID", "20", "20", "key", "Escape"}, 0, "0x300"},
                    Input{"KeyQ", {"mousemove", "--window", "ID", "20", "20", "key", "q"}, 0, "0x300"},
                    Input{"SentEscape", {"key", "--window", "ID", "Escape"}, 0, "0x300"},
                    Input{"Click", {"mousemove", "--window", "ID", "10", "10", "click", "1"}, 0, "0x401"},
                    Input{"Wheel", {"mousemove", "--window", "ID", "10", "10", "click", "4"}, 0, "0x403"},
                    Input{"SIGINT", {}, SIGINT, "0x100"}, Input{"SIGTERM", {}, SIGTERM, "0x100"}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
