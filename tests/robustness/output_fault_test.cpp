// Rate lines that cannot be written must neither hang the program nor pass
// for success. They are block-buffered (stdout is not a terminal), so a
// short run writes them only at exit, after the close request: a full
// device fails that write, and the program says so and exits 1; a pipe
// without a reader raises SIGPIPE, which ends it there, the ordinary Unix
// outcome. A closed stdout must not become the X connection: with each
// line written as it is printed, the first one would go into the protocol
// stream and the program would wait on it for ever.

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstring>

#include "demo.hpp"
#include "output_fault.hpp"

namespace {

using namespace std::chrono_literals;
using robust::Sink;

struct Fault {
    Sink sink;
    bool line_buffered;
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
    robust::DemoOptions options;
    options.stdout_sink = output.path();
    options.line_buffered = fault.line_buffered;
    robust::Demo demo(options);
    output.drop_reader(demo.process().pid());

    // A rate line is in the buffer (or written), so leaving has something to write.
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
                         testing::Values(Fault{Sink::full_device, false, 0, "No space left on device"},
                                         Fault{Sink::dead_pipe, false, SIGPIPE, nullptr},
                                         // Held on /dev/null read-only: each write fails as on a
                                         // closed descriptor.
                                         Fault{Sink::closed, true, 0, "Bad file descriptor"}),
                         [](const testing::TestParamInfo<Fault> &info) { return robust::name(info.param.sink); });

} // namespace
