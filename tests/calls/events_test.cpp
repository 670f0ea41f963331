// The close request ends the loop; every other event is ignored.

#include <gtest/gtest.h>

#include <algorithm>

#include "fake_run.hpp"

namespace {

using support::Call;
using support::run_faked;

// The PollEvent results of a pass, as "1 0x200 14", ..., "0".
std::vector<std::string> drain(const std::vector<Call> &pass)
{
    std::vector<std::string> out;
    for (const auto &c : pass) {
        // Entries keep log order, so the "0" of an emptied queue comes last. A rest of "-> 1 0x200
        // 14" becomes "1 0x200 14"; one shorter than three characters would make substr throw
        // std::out_of_range.
        if (c.name == "PollEvent") {
            out.push_back(c.rest.substr(3)); // drop "-> "
        }
    }
    return out;
}

// The number before a colon in events is how many frames are presented before those events are
// queued, so passes is one more than the number in front of close: "2:close,close" ends in pass 3.
struct CloseCase {
    const char *name;
    const char *events; // SHIM_EVENTS
    std::size_t passes; // the last one took the request
    std::vector<std::string> last_drain;
};

// Test names in ctest show the case's name, not its bytes.
void PrintTo(const CloseCase &c, std::ostream *os) { *os << c.name; }

class CloseRequest : public testing::TestWithParam<CloseCase> {};

// The pass that took the request draws its whole frame and presents it; the
// log ends there: no clock, no polling, no drawing after it.
testing::AssertionResult ends_on_a_whole_frame(const support::FakeRun &run)
{
    // The run must have at least one pass, since back() on an empty vector is undefined. The test
    // asserts the pass count before it calls this.
    const auto &last = run.passes.back();
    const auto draws = std::count_if(last.begin(), last.end(), [](const Call &call) {
        return call.name == "SetRenderDrawColor" || call.name == "RenderDrawLines" || call.name == "RenderClear";
    });
    // 2002 is one colour and one clear for the background, then a colour and a line strip for each
    // of 1000 triangles. A frame cut short by the close request would give a smaller count.
    if (draws != 2002) {
        return testing::AssertionFailure() << "last frame of " << draws << " draw calls";
    }
    // Presents are numbered from 1 and a pass makes one, so a run of 3 passes must end on
    // "RenderPresent 3". Looking at the last call of the whole log, not of the pass, also catches
    // calls made after the loop.
    const std::string present = "RenderPresent " + std::to_string(run.passes.size());
    if (run.calls.back().text != present) {
        return testing::AssertionFailure() << "the log ends on " << run.calls.back().text << ", not " << present;
    }
    return testing::AssertionSuccess();
}

TEST_P(CloseRequest, EndsTheLoopAfterThatPassPresents)
{
    const auto &c = GetParam();
    const auto run = run_faked({{"SHIM_EVENTS", c.events}});
    ASSERT_TRUE(run.result.exited_with(0)) << describe(run.result);
    EXPECT_EQ(run.result.out + run.result.err, "") << "nothing on stdout or stderr";
    // This has to stop the test on a mismatch, because the checks below take the last pass and
    // assume it is the one that got the request.
    ASSERT_EQ(run.passes.size(), c.passes);
    EXPECT_EQ(drain(run.passes.back()), c.last_drain)
        << "every queued event is still polled, then the queue is found empty";
    EXPECT_TRUE(ends_on_a_whole_frame(run));
}

// The result of SDL_PollEvent comes first, then the event type, then, for window events, the
// window event's number.
const std::string kClose = "1 0x200 14";

// The cases vary what surrounds the request: events queued behind it, a second request, no earlier
// frame at all, and a quit event in pass 2 that must not stop a run due to end in pass 5.
INSTANTIATE_TEST_SUITE_P(Calls, CloseRequest,
                         testing::Values(CloseCase{"among_other_events",
                                                   "2:motion,close,keydown:a,exposed",
                                                   3,
                                                   {"1 0x400", kClose, "1 0x300", "1 0x200 3", "0"}},
                                         CloseCase{"twice_in_one_drain", "2:close,close", 3, {kClose, kClose, "0"}},
                                         CloseCase{"before_the_first_drain", "0:close", 1, {kClose, "0"}},
                                         CloseCase{
                                             "after_quiet_passes_and_a_quit", "1:quit;4:close", 5, {kClose, "0"}}),
                         [](const auto &info) { return std::string(info.param.name); });

// The name becomes part of the test's name, so it must be unique in the list and hold only
// letters, digits and underscores.
struct IgnoredCase {
    const char *name;
    const char *event;  // SHIM_EVENTS name
    const char *polled; // what PollEvent reports for it
};

void PrintTo(const IgnoredCase &c, std::ostream *os) { *os << c.name; }

class IgnoredEvent : public testing::TestWithParam<IgnoredCase> {};

TEST_P(IgnoredEvent, KeepsTheProgramRunning)
{
    const auto &c = GetParam();
    // The event arrives after the first present and is polled in the second pass. The later close
    // request gives the run an end that does not depend on the event under test.
    const auto run =
        run_faked({{"SHIM_EVENTS", std::string("1:") + c.event}, {"SHIM_CLOSE_AFTER", "3"}, {"SHIM_LOG_FRAMES", "0"}});
    ASSERT_TRUE(run.result.exited_with(0)) << describe(run.result);
    // Three presents come before the request and the pass that takes it presents once more, hence
    // 4. Had the event ended the loop, there would be 2 passes. The assertion also guards the
    // indexing below.
    ASSERT_EQ(run.passes.size(), 4U) << "the program must go on until the close request after 3 presents";
    EXPECT_EQ(drain(run.passes[1]), (std::vector<std::string>{c.polled, "0"}));
    // An empty third drain shows that the event was delivered once and that the pass after it ran
    // as usual.
    EXPECT_EQ(drain(run.passes[2]), std::vector<std::string>{"0"});
}

// Key events are logged by type alone, so the four key presses expect the same text and differ
// just in what is injected. Window events carry their number, which tells them from the close
// request's 14.
INSTANTIATE_TEST_SUITE_P(
    Calls, IgnoredEvent,
    testing::Values(IgnoredCase{"quit", "quit", "1 0x100"}, IgnoredCase{"escape_down", "keydown:escape", "1 0x300"},
                    IgnoredCase{"escape_up", "keyup:escape", "1 0x301"}, IgnoredCase{"a_down", "keydown:a", "1 0x300"},
                    IgnoredCase{"q_down", "keydown:q", "1 0x300"},
                    IgnoredCase{"return_down", "keydown:return", "1 0x300"}, IgnoredCase{"motion", "motion", "1 0x400"},
                    IgnoredCase{"button_down", "buttondown", "1 0x401"},
                    IgnoredCase{"button_up", "buttonup", "1 0x402"}, IgnoredCase{"wheel", "wheel", "1 0x403"},
                    IgnoredCase{"shown", "shown", "1 0x200 1"}, IgnoredCase{"hidden", "hidden", "1 0x200 2"},
                    IgnoredCase{"exposed", "exposed", "1 0x200 3"}, IgnoredCase{"moved", "moved", "1 0x200 4"},
                    IgnoredCase{"resized", "resized", "1 0x200 5"}, IgnoredCase{"minimized", "minimized", "1 0x200 7"},
                    IgnoredCase{"focus_gained", "focusgained", "1 0x200 12"},
                    IgnoredCase{"focus_lost", "focuslost", "1 0x200 13"}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
