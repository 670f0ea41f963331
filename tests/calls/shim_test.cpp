// The shim itself, as far as the other tests lean on it: it really stands in
// for SDL, it refuses settings it cannot read, and it stops a runaway program.

#include <gtest/gtest.h>

#include <map>

#include "fake_run.hpp"

namespace {

using support::run_faked;

// Where the dynamic linker bound each symbol the program itself uses, from
// LD_DEBUG=bindings output: "binding file ./random_triangles [0] to
// /x/libsdl_shim.so [0]: normal symbol `SDL_Init'".
std::map<std::string, std::string> program_bindings(const std::vector<std::string> &debug_lines)
{
    // Between `after` and the next `until`, or "" when either is missing.
    auto field = [](const std::string &line, const std::string &after, char until) {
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
        if (field(line, "binding file ", ' ') == RT_PROGRAM) {
            out[field(line, "normal symbol `", '\'')] = field(line, "] to ", ' ');
        }
    }
    return out;
}

// The program's SDL and printf symbols bound to anything but the shim;
// SDL_GetHint may stay SDL's.
std::vector<std::string> past_the_shim(const std::map<std::string, std::string> &bound)
{
    std::vector<std::string> out;
    for (const auto &[symbol, library] : bound) {
        const bool ours = symbol.rfind("SDL_", 0) == 0 || symbol == "printf" || symbol == "__printf_chk";
        if (ours && symbol != "SDL_GetHint" && library.find("libsdl_shim") == std::string::npos) {
            out.push_back(symbol);
            out.back() += " -> ";
            out.back() += library;
        }
    }
    return out;
}

// Were any of the program's SDL calls to reach libSDL2, the fake clock,
// events and failures would silently not apply to it.
TEST(Shim, AnswersEverySdlCallOfTheProgramButGetHint)
{
    // A rate line (printf) and the headless check (SDL_GetHint) included.
    const auto run = run_faked({{"LD_DEBUG", "bindings"},
                                {"SHIM_CLOSE_AFTER", "999"},
                                {"SHIM_LOG_FRAMES", "0"},
                                {"SHIM_VIDEO_DRIVER", "dummy"},
                                {"SDL_VIDEODRIVER", "dummy"}});
    ASSERT_TRUE(run.result.exited_with(0)) << describe(run.result);
    const auto bound = program_bindings(run.err_lines);
    EXPECT_EQ(past_the_shim(bound), std::vector<std::string>{});

    // The calls the program must make were seen at all.
    std::vector<std::string> unseen;
    for (const char *symbol :
         {"SDL_Init", "SDL_GetCurrentVideoDriver", "SDL_CreateWindow", "SDL_CreateRenderer", "SDL_GetTicks",
          "SDL_PollEvent", "SDL_SetRenderDrawColor", "SDL_RenderClear", "SDL_RenderDrawLines", "SDL_RenderPresent"}) {
        if (bound.count(symbol) == 0) {
            unseen.emplace_back(symbol);
        }
    }
    EXPECT_EQ(unseen, std::vector<std::string>{});
    EXPECT_NE(bound.count("printf") + bound.count("__printf_chk"), 0U) << "the rate line's printf";
}

struct BadSetting {
    const char *name;
    const char *variable;
    const char *value;
    const char *message; // part of the shim's complaint
};

void PrintTo(const BadSetting &c, std::ostream *os) { *os << c.name; }

class ShimSetting : public testing::TestWithParam<BadSetting> {};

// A typo in a test's settings must stop the run, never be taken as "unset".
TEST_P(ShimSetting, UnreadableValueStopsTheProgram)
{
    const auto &c = GetParam();
    support::Env env = {{"SHIM_CLOSE_AFTER", "1"}};
    env[c.variable] = c.value;
    const auto run = run_faked(env);
    ASSERT_TRUE(run.result.exited_with(support::kShimBadSetting)) << describe(run.result);
    EXPECT_EQ(run.result.err.rfind("shim: ", 0), 0U) << run.result.err;
    EXPECT_NE(run.result.err.find(c.message), std::string::npos) << run.result.err;
    EXPECT_TRUE(run.result.out.empty());
}

INSTANTIATE_TEST_SUITE_P(Calls, ShimSetting,
                         testing::Values(BadSetting{"mode", "SHIM_MODE", "real", "SHIM_MODE"},
                                         BadSetting{"event_name", "SHIM_EVENTS", "1:explode", "explode"},
                                         BadSetting{"event_count", "SHIM_EVENTS", "x:close", "not a number"},
                                         BadSetting{"event_group", "SHIM_EVENTS", "close", "N:event"},
                                         BadSetting{"key", "SHIM_EVENTS", "1:keydown:f13", "keydown:f13"},
                                         BadSetting{"ticks", "SHIM_TICKS", "0,3000ms", "3000ms"},
                                         BadSetting{"close_after", "SHIM_CLOSE_AFTER", "soon", "not a number"},
                                         BadSetting{"failure", "SHIM_FAIL", "disk", "disk"},
                                         BadSetting{"log_frames", "SHIM_LOG_FRAMES", "all", "SHIM_LOG_FRAMES"}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Shim, FrameLimitStopsAProgramThatNeverEnds)
{
    const auto run = run_faked({{"SHIM_MAX_FRAMES", "5"}, {"SHIM_LOG_FRAMES", "0"}});
    ASSERT_TRUE(run.result.exited_with(support::kShimFrameLimit)) << describe(run.result);
    ASSERT_GE(run.calls.size(), 2U);
    EXPECT_EQ(run.calls[run.calls.size() - 2].text, "RenderPresent 5");
    EXPECT_EQ(run.calls.back().text, "shim: frame limit");
}

} // namespace
