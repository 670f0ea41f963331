// Refusals from SDL and an unusable video driver, injected through the shim.

#include <gtest/gtest.h>

#include "fake_run.hpp"

namespace {

using support::run_faked;

// One row: env is what the program is started with, and the other fields are what the run must
// then show. The entries in calls are compared with a logged call's whole text, arguments and
// result included, while never is compared with the bare name. "CreateWindow" in never therefore
// rules out that call whatever its arguments or outcome.
struct FailureCase {
    const char *name;
    support::Env env;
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

// The line count is settled first, then each expected line is searched for its pieces. The pieces
// are looked for independently, so their order within the line does not matter and other text may
// stand around them.
testing::AssertionResult stderr_says(const std::vector<std::string> &lines,
                                     const std::vector<std::vector<std::string>> &pieces)
{
    // This check also keeps lines[i] in range below. With no pieces at all it demands a silent
    // stderr: a run that succeeds but prints a stray warning fails here.
    if (lines.size() != pieces.size()) {
        return testing::AssertionFailure() << lines.size() << " lines on stderr, wanted " << pieces.size();
    }
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        for (const auto &piece : pieces[i]) {
            if (lines[i].find(piece) == std::string::npos) {
                return testing::AssertionFailure() << "line " << i + 1 << " lacks \"" << piece << "\": " << lines[i];
            }
        }
    }
    return testing::AssertionSuccess();
}

// Walks the log once, with next as the index of the expected call still awaited. Calls that match
// nothing are passed over, which lets a row name just the landmarks of a run.
testing::AssertionResult log_shows(const std::vector<support::Call> &log, const std::vector<std::string> &in_order,
                                   const std::string &never)
{
    std::size_t next = 0;
    for (const auto &call : log) {
        // Tested before the order and for the whole log, so a forbidden call is caught even after
        // the last expected one has been seen.
        if (call.name == never) {
            return testing::AssertionFailure() << "unexpected " << call.text;
        }
        // The bound comes first because next equals the size once all are found. A logged call
        // satisfies at most one entry, so a text listed twice would have to be logged twice. Calls
        // in the wrong order fail too: for A, B a log of B, A matches A at the end and leaves B
        // missing.
        if (next < in_order.size() && call.text == in_order[next]) {
            ++next;
        }
    }
    // next stopped at the first entry that was not found; later entries may be in the log all the
    // same, since they were never looked for.
    if (next < in_order.size()) {
        return testing::AssertionFailure() << "missing from the log (in order): " << in_order[next];
    }
    return testing::AssertionSuccess();
}

TEST_P(Failure, ReportsOnStderrOnly)
{
    const auto &c = GetParam();
    // A copy, because the parameter is const and shared by the suite. The close count is set on
    // top of the row's own settings and would replace one given there.
    support::Env env = c.env;
    env["SHIM_CLOSE_AFTER"] = "2"; // ends the runs that get through
    const auto run = run_faked(env);
    // Stops the test here on a wrong exit status, as the checks that follow depend on which way
    // the run went.
    ASSERT_TRUE(run.result.exited_with(c.exit_code)) << describe(run.result);
    EXPECT_TRUE(run.result.out.empty()) << run.result.out;
    EXPECT_TRUE(stderr_says(run.err_lines, c.err_lines)) << run.result.err;
    EXPECT_TRUE(log_shows(run.calls, c.calls, c.never));
    // With the close set to 2, a run that gets through presents three frames, which is why the
    // successful rows end in "RenderPresent 3". A refused run must not have presented at all.
    EXPECT_EQ(run.presents(), c.exit_code == 0 ? 3U : 0U);
}

// The common piece of the video driver refusals. Those rows pair it with the driver's name, and
// both must be on the same line.
const char *const kNoDisplay = "no display available";

// The two init rows differ in how far the refusal reaches. With "init" both SDL_Init calls return
// -1, giving two lines on stderr and exit 1; with "init_all" just the first fails, so one line is
// printed and the run goes on to exit 0. In the driver rows the outcome hangs on whether
// SDL_VIDEODRIVER lists the driver in use: "x11,Dummy" accepts dummy, "x11,xoffscreen" does not
// accept offscreen. The lambda turns each row's name into part of the test's name, so names must
// be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Calls, Failure,
    testing::Values(FailureCase{"renderer_refused",
                                {{"SHIM_FAIL", "renderer"}},
                                1,
                                {{"SDL_CreateRenderer", "shim: SDL_CreateRenderer refused"}},
                                {"CreateWindow \"demo window\" 100 100 512 512 0x0 -> ok",
                                 "CreateRenderer -1 0x0 -> NULL"},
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
                                {"Init 0xffff -> -1", "Init 0x4021 -> 0",
                                 "CreateWindow \"demo window\" 100 100 512 512 0x0 -> ok", "RenderPresent 3"},
                                "printf"},
                    FailureCase{"offscreen_by_accident",
                                {{"SHIM_VIDEO_DRIVER", "offscreen"}},
                                1,
                                {{kNoDisplay, "offscreen"}},
                                {"Init 0xffff -> 0"},
                                "CreateWindow"},
                    FailureCase{"dummy_by_accident",
                                {{"SHIM_VIDEO_DRIVER", "dummy"}},
                                1,
                                {{kNoDisplay, "dummy"}},
                                {"Init 0xffff -> 0"},
                                "CreateWindow"},
                    FailureCase{"dummy_when_x11_was_asked_for",
                                {{"SHIM_VIDEO_DRIVER", "dummy"}, {"SDL_VIDEODRIVER", "x11"}},
                                1,
                                {{kNoDisplay, "dummy"}},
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
                                "GetError"},
                    // SDL matches the names without regard to case.
                    FailureCase{"offscreen_asked_for_in_capitals",
                                {{"SHIM_VIDEO_DRIVER", "offscreen"}, {"SDL_VIDEODRIVER", "OFFSCREEN"}},
                                0,
                                {},
                                {"CreateWindow \"demo window\" 100 100 512 512 0x0 -> ok", "RenderPresent 3"},
                                "GetError"},
                    FailureCase{"dummy_asked_for_after_x11",
                                {{"SHIM_VIDEO_DRIVER", "dummy"}, {"SDL_VIDEODRIVER", "x11,Dummy"}},
                                0,
                                {},
                                {"CreateWindow \"demo window\" 100 100 512 512 0x0 -> ok", "RenderPresent 3"},
                                "GetError"},
                    // A whole entry must match, not a part of one.
                    FailureCase{"offscreen_only_inside_another_name",
                                {{"SHIM_VIDEO_DRIVER", "offscreen"}, {"SDL_VIDEODRIVER", "x11,xoffscreen"}},
                                1,
                                {{kNoDisplay, "offscreen"}},
                                {"Init 0xffff -> 0"},
                                "CreateWindow"}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
