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

#include "demo.hpp"
#include "output_fault.hpp"
#include "xserver.hpp"

namespace {

using namespace std::chrono_literals;
using robust::Sink;

struct Fault {
    Sink sink;
    int signal;         // what ends it; 0: exit 1 with the reason on stderr
    const char *reason; // strerror's text for the failed write
};

void PrintTo(const Fault &fault, std::ostream *os) { *os << robust::name(fault.sink); }

class OutputFault : public testing::TestWithParam<Fault> {};

TEST_P(OutputFault, ProgramRunsOnAndEndsPromptlyOnClose)
{
    const Fault &fault = GetParam();
    support::TempDir dir;
    robust::Output output(fault.sink, dir);
    robust::Demo demo({output.path(), {}, true});
    output.drop_reader(demo.process().pid());

    // A rate line is in the buffer, so leaving has something to write.
    ASSERT_TRUE(demo.wait_rate_line()) << "presents: " << demo.log().presents;
    const unsigned long presents = demo.log().presents;
    ASSERT_TRUE(demo.wait_presents(presents + 20)) << "stopped drawing after its output failed";
    ASSERT_TRUE(demo.xwin({"close", demo.window()}).exited_with(0));
    const support::Result r = demo.process().wait(5s);
    std::printf("%s: %s after %lu presents and %lu rate lines\n", robust::name(fault.sink),
                r.timed_out ? "hung" : (r.signal != 0 ? strsignal(r.signal) : "exit"), demo.log().presents,
                demo.log().rate_lines);
    ASSERT_FALSE(r.timed_out) << support::describe(r);
    if (fault.signal != 0) {
        EXPECT_EQ(r.signal, fault.signal) << support::describe(r);
        return;
    }
    EXPECT_TRUE(r.exited_with(1)) << support::describe(r);
    EXPECT_EQ(support::split_lines(r.err),
              std::vector<std::string>{std::string("random_triangles: cannot write the rate lines: ") + fault.reason});
}

INSTANTIATE_TEST_SUITE_P(Sinks, OutputFault,
                         testing::Values(Fault{Sink::full_device, 0, "No space left on device"},
                                         Fault{Sink::dead_pipe, SIGPIPE, nullptr}),
                         [](const testing::TestParamInfo<Fault> &info) { return robust::name(info.param.sink); });

// Closed, stdout is the lowest free descriptor when SDL connects to the X
// server. Written line by line, the first rate line would then go into the
// X protocol stream, and the program would wait for a reply for ever. It
// must instead draw on to the close request the shim sends after 1100
// presents (the rate line comes at 999), then report the lost line. No
// shim log: that file would take the free descriptor itself.
TEST(ClosedOutput, IsNotTakenByTheDisplayConnection)
{
    support::XServer x;
    support::Process program(support::Options{{"/bin/sh", "-c", R"(exec stdbuf -oL "$0" >&-)", RT_PROGRAM},
                                              {{"DISPLAY", x.display()},
                                               {"WAYLAND_DISPLAY", std::nullopt},
                                               {"SDL_VIDEODRIVER", std::nullopt},
                                               {"SDL_RENDER_DRIVER", "software"},
                                               {"LD_PRELOAD", RT_SHIM},
                                               {"SHIM_MODE", "forward"},
                                               {"SHIM_LOG", std::nullopt},
                                               {"SHIM_CLOSE_AFTER", "1100"},
                                               {"ASAN_OPTIONS", "verify_asan_link_order=0"},
                                               {"LSAN_OPTIONS", "suppressions=" RT_LSAN_SUPP ":print_suppressions=0"}},
                                              "",
                                              ""});
    const support::Result r = program.wait(60s);
    ASSERT_FALSE(r.timed_out) << "hung: " << support::describe(r);
    EXPECT_TRUE(r.exited_with(1)) << support::describe(r);
    EXPECT_EQ(support::split_lines(r.err),
              std::vector<std::string>{"random_triangles: cannot write the rate lines: Bad file descriptor"});
}

} // namespace
