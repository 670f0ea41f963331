// What each frame draws, call by call.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "fake_run.hpp"
#include "reference.hpp"

namespace {

using support::Call;
using support::run_faked;

// The draw calls of a pass: everything after its drain, present excluded.
std::vector<Call> draws(const std::vector<Call> &pass)
{
    std::vector<Call> out;
    // Order is kept, so in a whole frame the background's colour and clear land at 0 and 1, and
    // the triangles follow in pairs. The frame comparison below indexes the result on that basis.
    for (const auto &c : pass) {
        if (c.name == "SetRenderDrawColor" || c.name == "RenderClear" || c.name == "RenderDrawLines") {
            out.push_back(c);
        }
    }
    return out;
}

TEST(FirstFrame, StartsWithTheKnownTriangles)
{
    // With a count of 0 the close request is taken in the first pass, which still draws its frame,
    // so the run has exactly one.
    const auto run = run_faked({{"SHIM_CLOSE_AFTER", "0"}});
    ASSERT_TRUE(run.result.exited_with(0)) << describe(run.result);
    ASSERT_EQ(run.passes.size(), 1U);

    // These values are written out rather than taken from the reference, so this test still
    // notices a change that the program and the reference share.
    const std::vector<std::string> first_calls = {
        "SetRenderDrawColor 0 0 0 255",       "RenderClear",
        "SetRenderDrawColor 162 151 163 255", "RenderDrawLines 4 115,81 255,74 236,297 115,81",
        "SetRenderDrawColor 82 107 121 255",  "RenderDrawLines 4 498,251 483,326 124,194 498,251",
    };
    const auto drawn = support::texts(draws(run.passes[0]));
    // Without this check, a short frame would send the end iterator below past the end of drawn.
    ASSERT_GE(drawn.size(), first_calls.size());
    EXPECT_EQ(std::vector<std::string>(drawn.begin(), drawn.begin() + static_cast<long>(first_calls.size())),
              first_calls);
}

// A triangle's values as drawn: channels below 255, opaque, a closed
// four-point strip inside the window.
testing::AssertionResult in_range(const Call &color, const Call &strip)
{
    // A strip is logged as a point count and four x,y pairs, nine numbers in all: "4 115,81 255,74
    // 236,297 115,81" gives 4, 115, 81 and so on. The sizes are checked before anything is
    // indexed.
    const auto rgba = support::numbers(color);
    const auto points = support::numbers(strip);
    if (color.name != "SetRenderDrawColor" || strip.name != "RenderDrawLines" || rgba.size() != 4 ||
        points.size() != 9) {
        return testing::AssertionFailure() << "not a colour and a strip: " << color.text << " / " << strip.text;
    }
    // The upper bound is exclusive, so the largest channel accepted is 254; alpha is left out here
    // and must be exactly 255.
    const bool channels = std::all_of(rgba.begin(), rgba.begin() + 3, [](long long v) { return v >= 0 && v < 255; });
    const bool inside = std::all_of(points.begin() + 1, points.end(), [](long long v) { return v >= 0 && v < 512; });
    // Indices 1 and 2 hold the first point, 7 and 8 the fourth. They must be equal for the strip
    // to return to its start.
    const bool closed = points[0] == 4 && points[1] == points[7] && points[2] == points[8];
    if (!channels || rgba[3] != 255 || !inside || !closed) {
        return testing::AssertionFailure() << "out of range: " << color.text << " / " << strip.text;
    }
    return testing::AssertionSuccess();
}

// The calls one of the reference's triangles must produce.
std::string colour_call(const ref::Triangle &t)
{
    return "SetRenderDrawColor " + std::to_string(t.r) + " " + std::to_string(t.g) + " " + std::to_string(t.b) + " 255";
}

std::string strip_call(const ref::Triangle &t)
{
    // Each point brings its own leading space, so the pieces join into the log's format. Point 0
    // is used twice to close the outline.
    const auto point = [&t](int k) { return " " + std::to_string(t.x[k]) + "," + std::to_string(t.y[k]); };
    return "RenderDrawLines 4" + point(0) + point(1) + point(2) + point(0);
}

// One pass's frame against the reference's frame of the same number.
testing::AssertionResult frame_matches(const std::vector<Call> &pass, std::size_t number, const ref::Frame &want)
{
    // number counts from 1, as the presents do. The pass must not be empty, because back() is read
    // straight away.
    if (pass.back().text != "RenderPresent " + std::to_string(number)) {
        return testing::AssertionFailure() << "ends with " << pass.back().text;
    }
    const auto drawn = draws(pass);
    // Two calls for the background and two per triangle: 1000 triangles need 2002. The exact size
    // keeps the indices in the loop below within bounds.
    if (drawn.size() != 2 + (2 * want.size())) {
        return testing::AssertionFailure() << drawn.size() << " draw calls";
    }
    if (drawn[0].text != "SetRenderDrawColor 0 0 0 255" || drawn[1].text != "RenderClear") {
        return testing::AssertionFailure() << "does not start on a black clear: " << drawn[0].text;
    }
    // Triangle 0 is at 2 and 3, triangle 1 at 4 and 5. The range check goes first, so a bad value
    // is reported as out of range and not merely as different from the reference.
    for (std::size_t i = 0; i < want.size(); ++i) {
        const Call &color = drawn[2 + (2 * i)];
        const Call &strip = drawn[3 + (2 * i)];
        if (auto ok = in_range(color, strip); !ok) {
            return ok << " (triangle " << i << ")";
        }
        if (color.text != colour_call(want[i]) || strip.text != strip_call(want[i])) {
            return testing::AssertionFailure()
                   << "triangle " << i << " is\n  " << color.text << "\n  " << strip.text << "\nnot the reference's\n  "
                   << colour_call(want[i]) << "\n  " << strip_call(want[i]);
        }
    }
    return testing::AssertionSuccess();
}

// Whole frames: the exact calls, the value ranges, and the generator running
// on from one frame into the next, as the reference draws them.
TEST(Frames, EachDrawsTheNextThousandTrianglesOfTheSequence)
{
    constexpr std::size_t kFrames = 5;
    // The pass that takes the close request draws a frame too, so asking for 4 presents yields the
    // 5 frames compared.
    const auto run = run_faked({{"SHIM_CLOSE_AFTER", std::to_string(kFrames - 1)}});
    ASSERT_TRUE(run.result.exited_with(0)) << describe(run.result);
    ASSERT_EQ(run.passes.size(), kFrames);

    // The seed is set once, before the loop. Seeding again for each frame would restart the
    // sequence and make every reference frame equal to the first.
    std::srand(1); // glibc's default seed: where an unseeded program starts
    ref::Frame want;
    for (std::size_t f = 0; f < kFrames; ++f) {
        // This must run exactly once per pass, even when a frame does not match, because it moves
        // the shared rand() state on to the next frame. The check after it is an EXPECT, so later
        // frames are still compared.
        ref::next_frame(want);
        EXPECT_TRUE(frame_matches(run.passes[f], f + 1, want)) << "frame " << f + 1;
    }
}

} // namespace
