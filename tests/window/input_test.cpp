// Real X input and the signals SDL turns into SDL_QUIT: the program sees
// them all (the forwarding shim's log shows each event arrive) and goes on
// drawing; only the close request ends it.
#include <gtest/gtest.h>

#include <signal.h>

#include "window.hpp"

namespace {

using namespace std::chrono_literals;

struct Input {
    const char *name;
    // xdotool arguments, "ID" standing for the window; empty: send `signal`.
    std::vector<std::string> xdotool;
    int signal;
    unsigned event; // the SDL event type the program must drain
};

void PrintTo(const Input &input, std::ostream *os) { *os << input.name; }

class X11IgnoredInput : public testing::TestWithParam<Input> {};

TEST_P(X11IgnoredInput, KeepsDrawingUntilClosed)
{
    const Input &input = GetParam();
    support::Launch launch;
    launch.preload = support::Preload::forward;
    launch.env = {{"SDL_RENDER_DRIVER", "software"}};
    support::Session demo(launch);
    const std::string id = demo.wait_window();
    ASSERT_FALSE(id.empty()) << support::describe(demo.program().wait(1ms));
    ASSERT_TRUE(demo.program().wait_presents(5, 20s)) << support::describe(demo.program().wait(1ms));

    if (input.xdotool.empty()) {
        demo.program().process().signal(input.signal);
    } else {
        std::vector<std::string> args;
        for (const auto &arg : input.xdotool) {
            args.push_back(arg == "ID" ? id : arg);
        }
        const auto sent = demo.xdotool(args);
        ASSERT_TRUE(sent.exited_with(0)) << support::describe(sent);
    }

    const auto seen = [&] { return demo.log().drained(input.event) > 0 || !demo.program().running(); };
    ASSERT_TRUE(support::eventually(seen, 20s) && demo.log().drained(input.event) > 0)
        << "no event 0x" << std::hex << input.event << " drained; see " << demo.log().path();
    const unsigned long then = demo.log().presents();
    ASSERT_TRUE(demo.program().wait_presents(then + 10, 20s)) << support::describe(demo.program().wait(1ms));

    ASSERT_TRUE(demo.close());
    const auto r = demo.program().wait(5s);
    EXPECT_TRUE(r.exited_with(0)) << support::describe(r);
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, X11IgnoredInput,
    testing::Values(
        Input{"Escape", {"mousemove", "--window", "ID", "20", "20", "key", "Escape"}, 0, support::kKeyDown},
        Input{"KeyQ", {"mousemove", "--window", "ID", "20", "20", "key", "q"}, 0, support::kKeyDown},
        Input{"SentEscape", {"key", "--window", "ID", "Escape"}, 0, support::kKeyDown},
        Input{"Click", {"mousemove", "--window", "ID", "10", "10", "click", "1"}, 0, support::kMouseButtonDown},
        Input{"Wheel", {"mousemove", "--window", "ID", "10", "10", "click", "4"}, 0, support::kMouseWheel},
        Input{"SIGINT", {}, SIGINT, support::kQuitEvent}, Input{"SIGTERM", {}, SIGTERM, support::kQuitEvent}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
