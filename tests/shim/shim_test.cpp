// The shim itself, as far as the other tests lean on it: it really stands in
// for SDL, it refuses settings it cannot read, and it stops a runaway program.

#include <gtest/gtest.h>

#include <signal.h>

#include <map>

#include "fake_run.hpp"
#include "program.hpp"

namespace {

using support::run_faked;

// Where the dynamic linker bound each symbol the program itself uses, from
// LD_DEBUG=bindings output: "binding file ./random_triangles [0] to
// /x/libsdl_shim.so [0]: normal symbol `SDL_Init'". Paths may hold spaces.
std::map<std::string, std::string> program_bindings(const std::vector<std::string> &debug_lines)
{
    // Between `after` and the next `until`, or "" when either is missing.
    auto field = [](const std::string &line, const std::string &after, const std::string &until) {
        const auto start = line.find(after);
        if (start == std::string::npos) {
            return std::string();
        }
        const auto from = start + after.size();
        const auto end = line.find(until, from);
        return end == std::string::npos ? std::string() : line.substr(from, end - from);
    };
    std::map<std::string, std::string> out;
    for (const auto &line : debug_lines) {
        if (field(line, "binding file ", " [") == RT_PROGRAM) {
            out[field(line, "normal symbol `", "'")] = field(line, "] to ", " [");
        }
    }
    return out;
}

// The program's SDL and printf symbols bound to anything but the shim.
// SDL_GetHint and SDL's string functions (SDL_strlen, ...) may stay SDL's:
// they need no SDL_Init and touch nothing the shim scripts.
std::vector<std::string> past_the_shim(const std::map<std::string, std::string> &bound)
{
    std::vector<std::string> out;
    for (const auto &[symbol, library] : bound) {
        const bool ours = symbol.rfind("SDL_", 0) == 0 || symbol == "printf" || symbol == "__printf_chk";
        const bool sdls_own = symbol == "SDL_GetHint" || symbol.rfind("SDL_str", 0) == 0;
        if (ours && !sdls_own && library.find("libsdl_shim") == std::string::npos) {
            out.push_back(symbol);
            out.back() += " -> ";
            out.back() += library;
        }
    }
    return out;
}

// Were any of the program's SDL calls to reach libSDL2, the fake clock,
// events and failures would silently not apply to it.
TEST(Shim, AnswersEverySdlCallOfTheProgramButHintAndStrings)
{
    // A rate line (printf), the headless check (SDL_GetHint) and a quit
    // event (SDL_GetWindowWMInfo) included.
    const auto run = run_faked({{"LD_DEBUG", "bindings"},
                                {"SHIM_EVENTS", "1:quit"},
                                {"SHIM_CLOSE_AFTER", "999"},
                                {"SHIM_LOG_FRAMES", "0"},
                                {"SHIM_VIDEO_DRIVER", "dummy"},
                                {"SDL_VIDEODRIVER", "dummy"}});
    ASSERT_TRUE(run.result.exited_with(0)) << describe(run.result);
    const auto bound = program_bindings(run.err_lines);
    EXPECT_EQ(past_the_shim(bound), std::vector<std::string>{});

    // The calls the program must make were seen at all.
    std::vector<std::string> unseen;
    for (const char *symbol : {"SDL_Init", "SDL_GetCurrentVideoDriver", "SDL_CreateWindow", "SDL_CreateRenderer",
                               "SDL_GetTicks", "SDL_PollEvent", "SDL_SetRenderDrawColor", "SDL_RenderClear",
                               "SDL_RenderDrawLines", "SDL_RenderPresent", "SDL_GetWindowWMInfo"}) {
        if (bound.count(symbol) == 0) {
            unseen.emplace_back(symbol);
        }
    }
    EXPECT_EQ(unseen, std::vector<std::string>{});
    EXPECT_NE(bound.count("printf") + bound.count("__printf_chk"), 0U) << "the rate line's printf";
    // No window system behind the fake window, so the quit is not a lost display.
    EXPECT_EQ(run.lines_named("GetWindowWMInfo"), std::vector<std::string>{"GetWindowWMInfo -> 0"});
}

struct BadSetting {
    const char *name;
    support::Env env;
    const char *message; // part of the shim's complaint
};

void PrintTo(const BadSetting &c, std::ostream *os) { *os << c.name; }

class ShimSetting : public testing::TestWithParam<BadSetting> {};

// A typo in a test's settings must stop the run, never be taken as "unset"
// or as some other number.
TEST_P(ShimSetting, UnreadableValueIsAUsageError)
{
    const auto &c = GetParam();
    support::Env env = {{"SHIM_CLOSE_AFTER", "1"}};
    for (const auto &[name, value] : c.env) {
        env[name] = value;
    }
    const auto run = run_faked(env);
    ASSERT_TRUE(run.result.exited_with(support::kShimBadSetting)) << describe(run.result);
    EXPECT_EQ(run.result.err.rfind("shim: ", 0), 0U) << run.result.err;
    EXPECT_NE(run.result.err.find(c.message), std::string::npos) << run.result.err;
    EXPECT_TRUE(run.result.out.empty());
}

const support::Env kForward = {{"SHIM_MODE", "forward"}};

support::Env forward(const char *variable, const char *value)
{
    support::Env env = kForward;
    env[variable] = value;
    return env;
}

INSTANTIATE_TEST_SUITE_P(
    Calls, ShimSetting,
    testing::Values(BadSetting{"mode", {{"SHIM_MODE", "real"}}, "SHIM_MODE"},
                    BadSetting{"event_name", {{"SHIM_EVENTS", "1:explode"}}, "explode"},
                    BadSetting{"event_count", {{"SHIM_EVENTS", "x:close"}}, "not a number"},
                    BadSetting{"event_count_negative", {{"SHIM_EVENTS", "-1:close"}}, "not a number"},
                    BadSetting{"event_group", {{"SHIM_EVENTS", "close"}}, "N:event"},
                    BadSetting{"key", {{"SHIM_EVENTS", "1:keydown:f13"}}, "keydown:f13"},
                    BadSetting{"ticks", {{"SHIM_TICKS", "0,3000ms"}}, "3000ms"},
                    BadSetting{"ticks_negative", {{"SHIM_TICKS", "-1,0"}}, "not a number"},
                    BadSetting{"ticks_past_32_bits", {{"SHIM_TICKS", "0,4294967296"}}, "out of range"},
                    BadSetting{"tick_step_negative", {{"SHIM_TICK_STEP", "-1"}}, "not a number"},
                    BadSetting{"tick_step_past_32_bits", {{"SHIM_TICK_STEP", "4294967297"}}, "out of range"},
                    BadSetting{"close_after", {{"SHIM_CLOSE_AFTER", "soon"}}, "not a number"},
                    BadSetting{"close_after_negative", {{"SHIM_CLOSE_AFTER", "-5"}}, "not a number"},
                    BadSetting{"leading_blank", {{"SHIM_CLOSE_AFTER", " 5"}}, "not a number"},
                    BadSetting{"trailing_blank", {{"SHIM_CLOSE_AFTER", "5 "}}, "not a number"},
                    BadSetting{"plus_sign", {{"SHIM_CLOSE_AFTER", "+5"}}, "not a number"},
                    BadSetting{"hexadecimal", {{"SHIM_CLOSE_AFTER", "0x10"}}, "not a number"},
                    BadSetting{"count_past_63_bits", {{"SHIM_CLOSE_AFTER", "9223372036854775808"}}, "out of range"},
                    BadSetting{"count_past_64_bits", {{"SHIM_CLOSE_AFTER", "18446744073709551617"}}, "out of range"},
                    BadSetting{"max_frames_negative", {{"SHIM_MAX_FRAMES", "-1"}}, "not a number"},
                    BadSetting{"log_frames", {{"SHIM_LOG_FRAMES", "all"}}, "SHIM_LOG_FRAMES"},
                    BadSetting{"failure", {{"SHIM_FAIL", "disk"}}, "disk"},
                    // 9300000000000 ms in nanoseconds would not fit 64 bits.
                    BadSetting{"close_after_ms_past_64_bit_ns", forward("SHIM_CLOSE_AFTER_MS", "9223372036855"),
                               "out of range"},
                    BadSetting{"close_after_ms_negative", forward("SHIM_CLOSE_AFTER_MS", "-400"), "not a number"},
                    BadSetting{"shot_frame_zero", forward("SHIM_SHOT_FRAME", "0"), "out of range"},
                    BadSetting{"time_calls_two", forward("SHIM_TIME_CALLS", "2"), "out of range"},
                    BadSetting{"time_calls_yes", forward("SHIM_TIME_CALLS", "yes"), "not a number"},
                    BadSetting{"forward_setting_in_fake_mode", {{"SHIM_SHOT", "/tmp/frame.ppm"}}, "only in forward"},
                    BadSetting{"call_timing_in_fake_mode", {{"SHIM_TIME_CALLS", "1"}}, "only in forward"},
                    BadSetting{"fake_setting_in_forward_mode", forward("SHIM_TICKS", "0,3000"), "only in fake"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Shim, FrameLimitStopsAProgramThatNeverEnds)
{
    const auto run = run_faked({{"SHIM_MAX_FRAMES", "5"}, {"SHIM_LOG_FRAMES", "0"}});
    ASSERT_TRUE(run.result.exited_with(support::kShimFrameLimit)) << describe(run.result);
    ASSERT_GE(run.calls.size(), 2U);
    EXPECT_EQ(run.calls[run.calls.size() - 2].text, "RenderPresent 5");
    EXPECT_EQ(run.calls.back().text, "shim: frame limit");
}

// Past its script the clock goes on from the last reading, never back into
// the script.
TEST(Shim, ClockStepsOnFromTheEndOfItsScript)
{
    const auto run = run_faked(
        {{"SHIM_TICKS", "0,3000"}, {"SHIM_TICK_STEP", "1000"}, {"SHIM_CLOSE_AFTER", "2999"}, {"SHIM_LOG_FRAMES", "0"}});
    ASSERT_TRUE(run.result.exited_with(0)) << describe(run.result);
    EXPECT_EQ(run.lines_named("GetTicks"),
              (std::vector<std::string>{"GetTicks -> 0", "GetTicks -> 3000", "GetTicks -> 4000", "GetTicks -> 5000",
                                        "GetTicks -> 6000", "GetTicks -> 7000", "GetTicks -> 8000"}));
    EXPECT_EQ(run.out_lines, (std::vector<std::string>{"FPS 333.333344", "FPS 1000.000000", "FPS 1000.000000"}));
}

struct ClosedCase {
    const char *name;
    support::Output output;
    bool stderr_closed;
    support::Env env;
    int exit_code;
    const char *foreign; // what the program writes there, never the shim
};

void PrintTo(const ClosedCase &c, std::ostream *os) { *os << c.name; }

class ClosedDescriptor : public testing::TestWithParam<ClosedCase> {};

// A program started without a standard output or error must not find what
// it writes there in the log, which the shim would open on the first free
// descriptor.
TEST_P(ClosedDescriptor, LogKeepsToTheCalls)
{
    const auto &c = GetParam();
    const auto run = run_faked(c.env, {}, c.output, c.stderr_closed);
    ASSERT_TRUE(run.result.exited_with(c.exit_code)) << describe(run.result);
    ASSERT_FALSE(run.calls.empty());
    EXPECT_EQ(run.calls.front().text, "Init 0xffff -> 0");
    std::vector<std::string> stray;
    for (const auto &call : run.calls) {
        if (call.text.find(c.foreign) != std::string::npos && call.name != "printf") {
            stray.push_back(call.text);
        }
    }
    EXPECT_EQ(stray, std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Calls, ClosedDescriptor,
    testing::Values(
        // The rate line, flushed at exit (and failing there, as on the closed
        // descriptor), and its printf line in the log.
        ClosedCase{"stdout",
                   support::Output::closed,
                   false,
                   {{"SHIM_CLOSE_AFTER", "999"}, {"SHIM_LOG_FRAMES", "0"}},
                   1,
                   "FPS"},
        // The program's complaint about the renderer.
        ClosedCase{"stderr", support::Output::file, true, {{"SHIM_FAIL", "renderer"}}, 1, "random_triangles:"}),
    [](const auto &info) { return std::string(info.param.name); });

struct LogFifoCase {
    const char *name;
    bool reader;            // one that takes the first line and leaves
    support::Output output; // the program's standard output
    int exit_code;          // or, when 0 and `sigpipe`, ended by SIGPIPE
    bool sigpipe;
    const char *err; // part of stderr
};

void PrintTo(const LogFifoCase &c, std::ostream *os) { *os << c.name; }

class LogFifo : public testing::TestWithParam<LogFifoCase> {};

// A log nobody reads fails as a log that cannot be opened, at once; a reader
// that goes away costs the shim its log, not the program its run; and the
// program's own SIGPIPE on a standard output nobody reads stays its own.
TEST_P(LogFifo, NeverBlocksNorEndsTheRun)
{
    const auto &c = GetParam();
    support::TempDir dir;
    support::Fifo fifo(dir.file("log.fifo"), c.reader);
    support::Launch launch;
    launch.preload = support::Preload::fake;
    // Three frames of draw calls: far more than a pipe holds, so the shim
    // writes on after the reader has gone.
    launch.env = {{"SHIM_LOG", fifo.path()}, {"SHIM_LOG_FRAMES", "3"}, {"SHIM_CLOSE_AFTER", "1999"}};
    launch.output = c.output;
    support::Program program(launch);
    if (c.reader) {
        EXPECT_EQ(fifo.read_line_and_leave(std::chrono::seconds(20)), "Init 0xffff -> 0\n");
    }
    const auto r = program.wait(std::chrono::seconds(60));
    if (c.sigpipe) {
        EXPECT_TRUE(!r.timed_out && r.signal == SIGPIPE) << describe(r);
    } else {
        ASSERT_TRUE(r.exited_with(c.exit_code)) << describe(r);
    }
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    if (c.output == support::Output::file) {
        const auto lines = support::split_lines(r.out);
        EXPECT_EQ(lines.size(), c.exit_code == 0 ? 2U : 0U) << r.out;
    }
}

INSTANTIATE_TEST_SUITE_P(Calls, LogFifo,
                         testing::Values(LogFifoCase{"without_reader", false, support::Output::file, 1, false,
                                                     "shim: SHIM_LOG: cannot open"},
                                         LogFifoCase{"reader_gone", true, support::Output::file, 0, false, ""},
                                         LogFifoCase{"reader_gone_and_stdout_unread", true, support::Output::dead_pipe,
                                                     0, true, ""}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
