// The same faults met in the middle of a run: once about 4 KiB of rate lines
// (the stdio buffer) have piled up, they are written while the program is
// drawing. That takes some 216,000 frames, so the shim stands in for SDL
// here (no display, no drawing) to get there without drawing them. With a clock that moves 1 ms per reading every line
// is the longest there is, "FPS 1000000.000000": 215 fit in the buffer.

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstring>

#include "program.hpp"

namespace {

using namespace std::chrono_literals;
using support::Output;

constexpr unsigned long kCloseAfter = 240000; // past the first full buffer

struct Fault {
    const char *name;
    Output output;
};

void PrintTo(const Fault &fault, std::ostream *os) { *os << fault.name; }

class OutputFaultMidRun : public testing::TestWithParam<Fault> {};

TEST_P(OutputFaultMidRun, FullDeviceRunsOnAndDeadPipeEndsBySigpipe)
{
    const Fault &fault = GetParam();
    support::Launch launch;
    launch.preload = support::Preload::fake;
    launch.output = fault.output;
    launch.keep_calls = false;
    launch.env = {{"SHIM_LOG_FRAMES", "0"},
                  {"SHIM_CLOSE_AFTER", std::to_string(kCloseAfter)},
                  {"SHIM_MAX_FRAMES", std::to_string(kCloseAfter + 10000)}};
    support::Program program(launch);
    const support::Result r = program.wait(150s);
    const unsigned long presents = program.log().presents();
    std::printf("%s: %s after %lu presents\n", fault.name,
                r.timed_out ? "hung" : (r.signal != 0 ? strsignal(r.signal) : "exit"), presents);
    ASSERT_FALSE(r.timed_out) << support::describe(r);
    if (fault.output == Output::full_device) {
        // Drawing goes on to the close request; the failed write, met
        // mid-run, is still reported at the end.
        EXPECT_TRUE(r.exited_with(1)) << support::describe(r);
        EXPECT_EQ(support::split_lines(r.err),
                  std::vector<std::string>{"random_triangles: cannot write the rate lines: No space left on device"});
        // The pass that takes the close request still presents.
        EXPECT_EQ(presents, kCloseAfter + 1);
    } else {
        // The first write of the full buffer, at the top of pass 216,000.
        EXPECT_EQ(r.signal, SIGPIPE) << support::describe(r);
        EXPECT_GE(presents, 200000U);
        EXPECT_LE(presents, kCloseAfter);
    }
}

INSTANTIATE_TEST_SUITE_P(Sinks, OutputFaultMidRun,
                         testing::Values(Fault{"FullDevice", Output::full_device},
                                         Fault{"DeadPipe", Output::dead_pipe}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
