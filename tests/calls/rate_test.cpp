// The rate line: its value, single precision, the 32-bit clock, and when it
// comes.

#include <gtest/gtest.h>

#include "fake_run.hpp"

namespace {

using support::run_faked;

struct RateCase {
    const char *name;
    const char *ticks; // start-up reading, then the report's first reading
    const char *line;
};

// Test names in ctest show the case's name, not its bytes.
void PrintTo(const RateCase &c, std::ostream *os) { *os << c.name; }

class RateLine : public testing::TestWithParam<RateCase> {};

TEST_P(RateLine, ShowsThousandFramesOverTheElapsedTime)
{
    const auto &c = GetParam();
    // Closed in the pass that reports, so there is exactly one line.
    const auto run = run_faked({{"SHIM_TICKS", c.ticks}, {"SHIM_CLOSE_AFTER", "999"}, {"SHIM_LOG_FRAMES", "0"}});
    ASSERT_TRUE(run.result.exited_with(0)) << describe(run.result);
    EXPECT_EQ(run.result.out, std::string(c.line) + "\n");
    EXPECT_EQ(run.lines_named("printf"), std::vector<std::string>{std::string("printf ") + c.line});
}

INSTANTIATE_TEST_SUITE_P(Calls, RateLine,
                         testing::Values(
                             // In double precision this would be 333.333333.
                             RateCase{"three_seconds_single_precision", "0,3000", "FPS 333.333344"},
                             RateCase{"across_the_clock_wrap", "4294966296,2000", "FPS 333.333344"},
                             RateCase{"no_time_at_all", "7,7", "FPS inf"},
                             RateCase{"one_millisecond", "0,1", "FPS 1000000.000000"},
                             RateCase{"seven_milliseconds", "100,107", "FPS 142857.140625"},
                             RateCase{"one_minute", "5000,65000", "FPS 16.666668"},
                             RateCase{"longest_interval", "0,4294967295", "FPS 0.000233"}),
                         [](const auto &info) { return std::string(info.param.name); });

// Each printf with the two calls before and after it.
std::vector<std::vector<std::string>> around_printf(const std::vector<support::Call> &log)
{
    std::vector<std::vector<std::string>> out;
    for (std::size_t i = 2; i + 2 < log.size(); ++i) {
        if (log[i].name == "printf") {
            out.emplace_back();
            for (std::size_t j = i - 2; j <= i + 2; ++j) {
                out.back().push_back(log[j].text);
            }
        }
    }
    return out;
}

// Every 1000 passes, starting with the 1000th (after 999 presents, before its
// drain); the reading after the print is the next reference.
TEST(RateTiming, EveryThousandPassesMeasuredFromTheReadingAfterThePrint)
{
    // Measured from the reading before the print, lines 2 and 3 would say
    // 499.750122 (2001 ms) and 999.001038 (1001 ms).
    const auto run = run_faked(
        {{"SHIM_TICKS", "0,3000,3001,5001,5002,6002"}, {"SHIM_CLOSE_AFTER", "2999"}, {"SHIM_LOG_FRAMES", "0"}});
    ASSERT_TRUE(run.result.exited_with(0)) << describe(run.result);
    EXPECT_EQ(run.result.out, "FPS 333.333344\nFPS 500.000000\nFPS 1000.000000\n");

    const std::vector<std::vector<std::string>> reports = {
        {"RenderPresent 999", "GetTicks -> 3000", "printf FPS 333.333344", "GetTicks -> 3001", "PollEvent -> 0"},
        {"RenderPresent 1999", "GetTicks -> 5001", "printf FPS 500.000000", "GetTicks -> 5002", "PollEvent -> 0"},
        {"RenderPresent 2999", "GetTicks -> 6002", "printf FPS 1000.000000", "GetTicks -> 6003",
         "PollEvent -> 1 0x200 14"},
    };
    EXPECT_EQ(around_printf(run.calls), reports);
}

struct CloseCount {
    int close_after;
    std::size_t lines;
};

void PrintTo(const CloseCount &c, std::ostream *os) { *os << "close after " << c.close_after; }

class RateLinesUntilClose : public testing::TestWithParam<CloseCount> {};

TEST_P(RateLinesUntilClose, NoLineForTheUnfinishedStretch)
{
    const auto run =
        run_faked({{"SHIM_CLOSE_AFTER", std::to_string(GetParam().close_after)}, {"SHIM_LOG_FRAMES", "0"}});
    ASSERT_TRUE(run.result.exited_with(0)) << describe(run.result);
    // Clock steps of 1 ms: every stretch measures 1 ms.
    EXPECT_EQ(run.out_lines, std::vector<std::string>(GetParam().lines, "FPS 1000000.000000"));
}

INSTANTIATE_TEST_SUITE_P(Calls, RateLinesUntilClose,
                         testing::Values(CloseCount{998, 0}, CloseCount{999, 1}, CloseCount{1500, 1},
                                         CloseCount{1998, 1}, CloseCount{1999, 2}),
                         [](const auto &info) { return "close_after_" + std::to_string(info.param.close_after); });

} // namespace
