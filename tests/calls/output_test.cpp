// Rate lines that could not be written make the run a failure, reported on
// stderr; a run that printed none has lost nothing.

#include <gtest/gtest.h>

#include "fake_run.hpp"

namespace {

using support::run_faked;

struct LostCase {
    const char *name;
    const char *close_after; // SHIM_CLOSE_AFTER: 999 presents take one rate line
    int exit_code;
    std::vector<std::string> err_lines;
};

void PrintTo(const LostCase &c, std::ostream *os) { *os << c.name; }

class FullOutput : public testing::TestWithParam<LostCase> {};

TEST_P(FullOutput, FailsOnlyWhenALineWasLost)
{
    const auto &c = GetParam();
    const auto run =
        run_faked({{"SHIM_CLOSE_AFTER", c.close_after}, {"SHIM_LOG_FRAMES", "0"}}, {}, support::Output::full_device);
    EXPECT_TRUE(run.result.exited_with(c.exit_code)) << describe(run.result);
    EXPECT_EQ(run.err_lines, c.err_lines);
}

INSTANTIATE_TEST_SUITE_P(
    Calls, FullOutput,
    testing::Values(LostCase{"no_rate_line", "2", 0, {}},
                    // Block-buffered: the write, and its failure, come with the flush at the end.
                    LostCase{"one_rate_line",
                             "999",
                             1,
                             {"random_triangles: cannot write the rate lines: No space left on device"}}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
