// Rate lines that cannot be written must not hang the program. They are
// block-buffered (stdout is not a terminal), so a short run writes them
// only at exit, after the close request: a full device fails that write and
// the program still exits 0; a pipe without a reader raises SIGPIPE, which
// ends it there, the ordinary Unix outcome.

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>

#include "demo.hpp"
#include "output_fault.hpp"

namespace {

using namespace std::chrono_literals;
using robust::Sink;

class OutputFault : public testing::TestWithParam<Sink> {};

TEST_P(OutputFault, ProgramRunsOnAndEndsPromptlyOnClose)
{
    support::TempDir dir;
    robust::Output output(GetParam(), dir);
    robust::Demo demo({output.path(), {}, true});
    output.drop_reader(demo.process().pid());

    // A rate line is in the buffer, so leaving has something to write.
    ASSERT_TRUE(demo.wait_rate_line()) << "presents: " << demo.log().presents;
    const unsigned long presents = demo.log().presents;
    ASSERT_TRUE(demo.wait_presents(presents + 20)) << "stopped drawing after its output failed";
    ASSERT_TRUE(demo.xwin({"close", demo.window()}).exited_with(0));
    const support::Result r = demo.process().wait(5s);
    std::printf("%s: %s after %lu presents and %lu rate lines\n", robust::name(GetParam()),
                r.timed_out ? "hung" : (r.signal != 0 ? strsignal(r.signal) : "exit"), demo.log().presents,
                demo.log().rate_lines);
    ASSERT_FALSE(r.timed_out) << support::describe(r);
    if (GetParam() == Sink::full_device) {
        EXPECT_TRUE(r.exited_with(0)) << support::describe(r);
    } else {
        EXPECT_EQ(r.signal, SIGPIPE) << support::describe(r);
    }
}

INSTANTIATE_TEST_SUITE_P(Sinks, OutputFault, testing::Values(Sink::full_device, Sink::dead_pipe),
                         [](const testing::TestParamInfo<Sink> &info) { return robust::name(info.param); });

} // namespace
