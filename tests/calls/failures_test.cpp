// Refusals from SDL and an unusable video driver, injected through the shim.

#include <gtest/gtest.h>

#include "shim_run.hpp"

namespace {

using calls::run_program;

// A case passes only if all its parts agree: the exit code, the exact number of stderr lines, the
// ordered calls and the absent one. An exit code of 0 also brings in the check on the number of
// presents.
struct FailureCase {
    const char *name;
    calls::Env env;
    int exit_code;
    // One entry per expected stderr line: the pieces it must contain.
    std::vector<std::vector<std::string>> err_lines;
    // Calls the log must show, in this order (not necessarily adjacent).
    std::vector<std::string> calls;
    // A call that must not happen.
    const char *never;
};

// Test names in ctest show the case's name, not its bytes.
void PrintTo(const FailureCase &c, std::ostream *os) { *os << c.name; }

class Failure : public testing::TestWithParam<FailureCase> {};

TEST_P(Failure, ReportsOnStderrOnly)
{
    const auto &c = GetParam();
    // The parameter is const, so the close setting goes into a copy. It is harmless to the runs
    // that are refused, which exit before they present anything.
    calls::Env env = c.env;
    env["SHIM_CLOSE_AFTER"] = "2"; // ends the runs that get through
    const auto run = run_program(env);
    ASSERT_TRUE(run.result.exited_with(c.exit_code)) << describe(run.result);
    EXPECT_TRUE(run.result.out.empty()) << run.result.out;

    // The counts must be equal before the loop indexes both lists with i. It also makes an
    // unexpected extra line a failure, and a case with an empty list demands a silent stderr.
    ASSERT_EQ(run.err_lines.size(), c.err_lines.size()) << run.result.err;
    for (std::size_t i = 0; i < c.err_lines.size(); ++i) {
        for (const auto &piece : c.err_lines[i]) {
            EXPECT_NE(run.err_lines[i].find(piece), std::string::npos)
                << "stderr line " << i + 1 << " lacks \"" << piece << "\": " << run.err_lines[i];
        }
    }

    // next is the index of the expected call still to be found, and it moves on only when a logged
    // line equals that entry exactly. Other calls may lie between. For two refused inits it goes
    // 0, 1, 2; in the reverse order it would stop at 1 and fail below.
    std::size_t next = 0;
    for (const auto &call : run.calls) {
        if (next < c.calls.size() && call.line == c.calls[next]) {
            ++next;
        }
        // This runs over the whole log, so the forbidden call is caught before, between or after
        // the expected ones.
        EXPECT_NE(call.name, c.never) << call.line;
    }
    // When the search falls short, next points at the first expected call that was not found, and
    // the message names it.
    EXPECT_EQ(next, c.calls.size()) << "missing from the log (in order): " << c.calls[std::min(next, c.calls.size() - 1)];
    // The close request follows the second present, and the pass that takes it still presents,
    // which makes 3.
    if (c.exit_code == 0) {
        EXPECT_EQ(run.presents(), 3U);
    }
}

// The driver cases pair this text with the driver's name as two pieces of one stderr line, so the
// message must contain both.
const char *const k_no_display = "no display available";

// A refused first init leads to a second try with other flags, and each refusal adds a stderr
// line. Refusing both gives two lines and exit code 1; refusing just the first gives one line and
// a normal run. In the driver cases init itself succeeds, so the program must stop on the driver's
// name before it creates a window. The offscreen and dummy drivers are accepted only when
// SDL_VIDEODRIVER asks for them; asking for x11 and getting dummy is still an error.
INSTANTIATE_TEST_SUITE_P(
    Calls, Failure,
    testing::Values(
        FailureCase{"renderer_refused",
                    {{"SHIM_FAIL", "renderer"}},
                    1,
                    {{"SDL_CreateRenderer", "shim: SDL_CreateRenderer refused"}},
                    {"CreateWindow \"demo window\" 100 100 512 512 0x0 -> ok", "CreateRenderer -1 0x0 -> NULL"},
                    "GetTicks"},
        FailureCase{"window_refused",
                    {{"SHIM_FAIL", "window"}},
                    1,
                    {{"SDL_CreateWindow", "shim: SDL_CreateWindow refused"}},
                    {"CreateWindow \"demo window\" 100 100 512 512 0x0 -> NULL"},
                    "CreateRenderer"},
        FailureCase{"every_init_refused",
                    {{"SHIM_FAIL", "init"}},
                    1,
                    {{"SDL_Init", "shim: SDL_Init refused"}, {"SDL_Init", "shim: SDL_Init refused"}},
                    {"Init 0xffff -> -1", "Init 0x4021 -> -1"},
                    "CreateWindow"},
        FailureCase{"init_of_everything_refused",
                    {{"SHIM_FAIL", "init_all"}},
                    0,
                    {{"SDL_Init", "shim: SDL_Init refused"}},
                    {"Init 0xffff -> -1", "Init 0x4021 -> 0", "CreateWindow \"demo window\" 100 100 512 512 0x0 -> ok",
                     "RenderPresent 3"},
                    "printf"},
        FailureCase{"offscreen_by_accident",
                    {{"SHIM_VIDEO_DRIVER", "offscreen"}},
                    1,
                    {{k_no_display, "offscreen"}},
                    {"Init 0xffff -> 0"},
                    "CreateWindow"},
        FailureCase{"dummy_by_accident",
                    {{"SHIM_VIDEO_DRIVER", "dummy"}},
                    1,
                    {{k_no_display, "dummy"}},
                    {"Init 0xffff -> 0"},
                    "CreateWindow"},
        FailureCase{"dummy_when_x11_was_asked_for",
                    {{"SHIM_VIDEO_DRIVER", "dummy"}, {"SDL_VIDEODRIVER", "x11"}},
                    1,
                    {{k_no_display, "dummy"}},
                    {"Init 0xffff -> 0"},
                    "CreateWindow"},
        FailureCase{"offscreen_asked_for",
                    {{"SHIM_VIDEO_DRIVER", "offscreen"}, {"SDL_VIDEODRIVER", "offscreen"}},
                    0,
                    {},
                    {"CreateWindow \"demo window\" 100 100 512 512 0x0 -> ok", "RenderPresent 3"},
                    "GetError"},
        FailureCase{"dummy_asked_for",
                    {{"SHIM_VIDEO_DRIVER", "dummy"}, {"SDL_VIDEODRIVER", "dummy"}},
                    0,
                    {},
                    {"CreateWindow \"demo window\" 100 100 512 512 0x0 -> ok", "RenderPresent 3"},
                    "GetError"}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
