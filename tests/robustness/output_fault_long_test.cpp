// The same faults met in the middle of a run: once about 4 KiB of rate lines
// (the stdio buffer) have piled up, they are written while the program is
// drawing. That takes some 216,000 frames, so the shim stands in for SDL
// here (no display, no drawing) to get there in seconds rather than half an
// hour. With a clock that moves 1 ms per reading every line is the longest
// there is, "FPS 1000000.000000": 215 fit in the buffer.

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>

#include "output_fault.hpp"
#include "process.hpp"

namespace {

using namespace std::chrono_literals;
using robust::Sink;

constexpr unsigned long kCloseAfter = 240000; // past the first full buffer

class OutputFaultMidRun : public testing::TestWithParam<Sink> {};

unsigned long last_present(const std::string &log)
{
    const auto at = log.rfind("RenderPresent ");
    return at == std::string::npos ? 0 : std::stoul(log.substr(at + 14));
}

TEST_P(OutputFaultMidRun, FullDeviceRunsOnAndDeadPipeEndsBySigpipe)
{
    support::TempDir dir;
    robust::Output output(GetParam(), dir);
    // Through a shell that becomes the program, as in demo.hpp: Process
    // reads its stdout file at the end, which a device or FIFO never ends.
    support::Process program(support::Options{{"/bin/sh", "-c", R"(exec "$0" >"$1")", RT_PROGRAM, output.path()},
                                              {{"LD_PRELOAD", RT_SHIM},
                                               {"SHIM_MODE", "fake"},
                                               {"SHIM_LOG", dir.file("shim.log")},
                                               {"SHIM_LOG_FRAMES", "0"},
                                               {"SHIM_CLOSE_AFTER", std::to_string(kCloseAfter)},
                                               {"SHIM_MAX_FRAMES", std::to_string(kCloseAfter + 10000)},
                                               {"ASAN_OPTIONS", "verify_asan_link_order=0"}},
                                              "",
                                              ""});
    output.drop_reader(program.pid());
    const support::Result r = program.wait(150s);
    const unsigned long presents = last_present(support::read_file(dir.file("shim.log")));
    std::printf("%s: %s after %lu presents\n", robust::name(GetParam()),
                r.timed_out ? "hung" : (r.signal != 0 ? strsignal(r.signal) : "exit"), presents);
    ASSERT_FALSE(r.timed_out) << support::describe(r);
    if (GetParam() == Sink::full_device) {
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

INSTANTIATE_TEST_SUITE_P(Sinks, OutputFaultMidRun, testing::Values(Sink::full_device, Sink::dead_pipe),
                         [](const testing::TestParamInfo<Sink> &info) { return robust::name(info.param); });

} // namespace
