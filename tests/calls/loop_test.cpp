// Start-up, the order of work in each pass, and arguments that change nothing.

#include <gtest/gtest.h>

#include <algorithm>

#include "fake_run.hpp"

namespace {

using support::Call;
using support::run_faked;

// Compares the whole start-up log as one list, so an extra, missing or reordered call fails just
// as a wrong value does. The single tick value 42 has to show up in the clock reading that closes
// the list.
TEST(Startup, InitWindowRendererThenOneClockReading)
{
    const auto run = run_faked({{"SHIM_CLOSE_AFTER", "0"}, {"SHIM_TICKS", "42"}});
    ASSERT_TRUE(run.result.exited_with(0)) << describe(run.result);
    std::vector<std::string> got;
    for (const auto &c : run.startup) {
        got.push_back(c.text);
    }
    const std::vector<std::string> want = {
        "Init 0xffff -> 0",
        "GetCurrentVideoDriver -> x11",
        "CreateWindow \"demo window\" 100 100 512 512 0x0 -> ok",
        "CreateRenderer -1 0x0 -> ok",
        "GetTicks -> 42",
    };
    EXPECT_EQ(got, want);
    EXPECT_TRUE(run.result.err.empty()) << run.result.err;
}

// Checks one pass: on report passes the clock, the line, the clock again;
// then the drain until PollEvent gives 0; then the frame (when draws are
// logged) and its present.
testing::AssertionResult pass_in_order(const std::vector<Call> &pass, std::size_t number, bool draws_logged)
{
    // One cursor runs through all the phases below. The lambda holds it by reference, so a failure
    // names the call it stopped at, or "end" when the pass ran out.
    std::size_t i = 0;
    auto fail = [&](const std::string &what) {
        return testing::AssertionFailure() << "pass " << number << ", call " << i << " ("
                                           << (i < pass.size() ? pass[i].text : "end") << "): " << what;
    };
    // Passes count from 1, so 1000 and 2000 report, while pass 999 must open with PollEvent.
    if (number % 1000 == 0) {
        for (const char *name : {"GetTicks", "printf", "GetTicks"}) {
            if (i >= pass.size() || pass[i].name != name) {
                return fail(std::string("expected ") + name);
            }
            ++i;
        }
    }
    // Matches the full text, because a poll that delivered an event has the same name but another
    // result and still belongs to the drain.
    while (i < pass.size() && pass[i].text != "PollEvent -> 0") {
        if (pass[i].name != "PollEvent") {
            return fail("expected PollEvent until it gives 0");
        }
        ++i;
    }
    if (i == pass.size()) {
        return fail("the drain never reached 0");
    }
    ++i;
    const std::size_t frame_start = i;
    while (i < pass.size() && pass[i].name != "RenderPresent") {
        if (pass[i].name != "SetRenderDrawColor" && pass[i].name != "RenderClear" &&
            pass[i].name != "RenderDrawLines") {
            return fail("expected a draw call");
        }
        ++i;
    }
    // A logged frame is a colour and a clear, then a colour and a line strip for each of 1000
    // triangles: 2 + 2000 = 2002. Only the kinds of call and their total are checked here, not
    // their order within the frame.
    if (i - frame_start != (draws_logged ? 2002U : 0U)) {
        return fail("frame of " + std::to_string(i - frame_start) + " draw calls");
    }
    // The size test comes first, so pass[i] is read only when i is the last index. It fails both a
    // pass without a present and one with calls after it.
    if (i + 1 != pass.size() || pass[i].text != "RenderPresent " + std::to_string(number)) {
        return fail("expected RenderPresent " + std::to_string(number) + " to end the pass");
    }
    return testing::AssertionSuccess();
}

TEST(Passes, ClockOnlyOnReportPassesThenDrainThenFrame)
{
    // The pass that takes the close request still presents, so closing after 2500 gives 2501
    // passes.
    const auto run = run_faked({{"SHIM_CLOSE_AFTER", "2500"}, {"SHIM_LOG_FRAMES", "3"}});
    ASSERT_TRUE(run.result.exited_with(0)) << describe(run.result);
    ASSERT_EQ(run.passes.size(), 2501U);
    for (std::size_t n = 1; n <= run.passes.size(); ++n) {
        ASSERT_TRUE(pass_in_order(run.passes[n - 1], n, n <= 3));
    }
    // One start-up reading, plus two in each of the reporting passes 1000 and 2000, makes 5.
    EXPECT_EQ(run.lines_named("GetTicks").size(), 1U + 2 * 2);
}

struct Arguments {
    const char *name;
    std::vector<std::string> args;
};

// Test names in ctest show the case's name, not its bytes.
void PrintTo(const Arguments &c, std::ostream *os) { *os << c.name; }

class IgnoredArguments : public testing::TestWithParam<Arguments> {};

// A run long enough for a rate line, so stdout is compared too.
const support::Env kArgumentsEnv = {{"SHIM_CLOSE_AFTER", "1000"}, {"SHIM_LOG_FRAMES", "2"}, {"SHIM_TICKS", "0,250"}};

// The first call where two logs part, if they do.
testing::AssertionResult same_calls(const std::vector<Call> &got, const std::vector<Call> &want)
{
    // The common part is compared first, so the message names the earliest difference; the sizes
    // then catch a log that is merely the beginning of the other.
    const auto n = std::min(got.size(), want.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (got[i].text != want[i].text) {
            return testing::AssertionFailure() << "call " << i << " is " << got[i].text << ", not " << want[i].text;
        }
    }
    if (got.size() != want.size()) {
        return testing::AssertionFailure() << got.size() << " calls, not " << want.size();
    }
    return testing::AssertionSuccess();
}

TEST_P(IgnoredArguments, RunAsWithout)
{
    // Static, so cases run in the same process share one baseline. It is checked before use, since
    // two runs broken in the same way would otherwise compare equal.
    static const auto plain = run_faked(kArgumentsEnv);
    ASSERT_TRUE(plain.result.exited_with(0)) << describe(plain.result);
    // The clock goes from 0 to 250 ms over 1000 frames, and 1000 / 0.25 s is 4000.
    ASSERT_EQ(plain.out_lines, std::vector<std::string>{"FPS 4000.000000"});

    const auto run = run_faked(kArgumentsEnv, GetParam().args);
    EXPECT_TRUE(run.result.exited_with(0)) << describe(run.result);
    EXPECT_EQ(run.result.out, plain.result.out);
    EXPECT_EQ(run.result.err, plain.result.err);
    EXPECT_TRUE(same_calls(run.calls, plain.calls));
}

// Builds 300 arguments that cycle through three shapes, the same list on each call.
std::vector<std::string> garbage()
{
    std::vector<std::string> args;
    args.reserve(300);
    for (int i = 0; i < 300; ++i) {
        switch (i % 3) {
        case 0:
            args.push_back("--frames=" + std::to_string(i));
            break;
        case 1:
            // The std::string is needed: adding a char to a bare literal would move the pointer
            // instead of appending. For i = 4 this gives "-e".
            args.push_back(std::string("-") + "abcdefghijklmnopqrstuvwxyz"[i % 26]);
            break;
        default:
            // Lengths run from 0 to 39; i = 80 and i = 200 give empty arguments.
            args.emplace_back(static_cast<std::size_t>(i % 40), 'x');
            break;
        }
    }
    return args;
}

// The last argument turns each case's name into part of the test name, so names must be unique and
// use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Calls, IgnoredArguments,
                         testing::Values(Arguments{"help", {"--help"}}, Arguments{"short_option", {"-x", "5"}},
                                         Arguments{"version_and_empty", {"--version", ""}},
                                         Arguments{"long_garbage", garbage()}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
