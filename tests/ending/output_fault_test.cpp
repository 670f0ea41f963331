// Rate lines that cannot be written must neither hang the program nor pass
// for success. They are block-buffered (stdout is not a terminal), so a
// short run writes them only at exit, after the close request: a full
// device fails that write, and the program says so and exits 1; a pipe
// without a reader raises SIGPIPE, which ends it there, the ordinary Unix
// outcome.

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstring>

#include "window.hpp"

namespace {

using namespace std::chrono_literals;
using support::Output;

struct Fault {
    const char *name;
    Output output;
    int exit_code; // -1: ended by signal
    int signal;
    const char *reason; // strerror's text for the failed write, reported on stderr
};

void PrintTo(const Fault &fault, std::ostream *os) { *os << fault.name; }

class OutputFault : public testing::TestWithParam<Fault> {};

TEST_P(OutputFault, ProgramRunsOnAndEndsPromptlyOnClose)
{
    const Fault &fault = GetParam();
    support::Launch launch;
    launch.preload = support::Preload::forward;
    launch.env = {{"SDL_RENDER_DRIVER", "software"}};
    launch.output = fault.output;
    support::Session demo(launch);
    ASSERT_FALSE(demo.wait_window().empty()) << support::describe(demo.program().wait(1ms));

    // A rate line is in the buffer, so leaving has something to write.
    ASSERT_TRUE(demo.program().wait_rate_line(30s)) << "presents: " << demo.log().presents();
    const unsigned long presents = demo.log().presents();
    ASSERT_TRUE(demo.program().wait_presents(presents + 20, 20s)) << "stopped drawing after its output failed";
    ASSERT_TRUE(demo.close());
    const support::Result r = demo.program().wait(5s);
    std::printf("%s: %s after %lu presents and %zu rate lines\n", fault.name,
                r.timed_out ? "hung" : (r.signal != 0 ? strsignal(r.signal) : "exit"), demo.log().presents(),
                demo.log().rate_lines().size());
    ASSERT_FALSE(r.timed_out) << support::describe(r);
    if (fault.signal != 0) {
        EXPECT_EQ(r.signal, fault.signal) << support::describe(r);
    } else {
        EXPECT_TRUE(r.exited_with(fault.exit_code)) << support::describe(r);
        EXPECT_EQ(
            support::own_lines(r.err),
            std::vector<std::string>{std::string("random_triangles: cannot write the rate lines: ") + fault.reason});
        EXPECT_EQ(support::foreign_lines(r.err), std::vector<std::string>{}) << support::sdl_in_use().describe();
    }
}

INSTANTIATE_TEST_SUITE_P(Sinks, OutputFault,
                         testing::Values(Fault{"FullDevice", Output::full_device, 1, 0, "No space left on device"},
                                         Fault{"DeadPipe", Output::dead_pipe, -1, SIGPIPE, nullptr}),
                         [](const auto &info) { return std::string(info.param.name); });

// Closed, stdout is the lowest free descriptor when SDL connects to the X
// server. Written line by line, the first rate line would then go into the
// X protocol stream, and the program would wait for a reply for ever. It
// must instead draw on to the close request the shim sends after 1100
// presents (the rate line comes at 999), then report the lost line. No shim
// log: the shim would then hold the descriptor itself, and the program's own
// care would go untested.
TEST(ClosedOutput, IsNotTakenByTheDisplayConnection)
{
    support::Launch launch;
    launch.preload = support::Preload::forward;
    launch.output = Output::closed;
    launch.under = {"stdbuf", "-oL"};
    launch.env = {{"SDL_RENDER_DRIVER", "software"}, {"SHIM_LOG", std::nullopt}, {"SHIM_CLOSE_AFTER", "1100"}};
    support::Session demo(launch);
    const support::Result r = demo.program().wait(60s);
    ASSERT_FALSE(r.timed_out) << "hung: " << support::describe(r);
    EXPECT_TRUE(r.exited_with(1)) << support::describe(r);
    EXPECT_EQ(support::own_lines(r.err),
              std::vector<std::string>{"random_triangles: cannot write the rate lines: Bad file descriptor"});
    EXPECT_EQ(support::foreign_lines(r.err), std::vector<std::string>{}) << support::sdl_in_use().describe();
}

} // namespace
