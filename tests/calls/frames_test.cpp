// What each frame draws, call by call.

#include <gtest/gtest.h>

#include "shim_run.hpp"

namespace {

using calls::Call;
using calls::run_program;

std::vector<std::string> lines(const std::vector<Call> &calls)
{
    std::vector<std::string> out;
    for (const auto &c : calls) {
        out.push_back(c.line);
    }
    return out;
}

// The draw calls of a pass: everything after its drain, present excluded.
std::vector<Call> draws(const std::vector<Call> &pass)
{
    std::vector<Call> out;
    for (const auto &c : pass) {
        if (c.name == "SetRenderDrawColor" || c.name == "RenderClear" || c.name == "RenderDrawLines") {
            out.push_back(c);
        }
    }
    return out;
}

TEST(FirstFrame, StartsWithTheKnownTriangles)
{
    const auto run = run_program({{"SHIM_CLOSE_AFTER", "0"}});
    ASSERT_TRUE(run.result.exited_with(0)) << describe(run.result);
    ASSERT_EQ(run.passes.size(), 1U);

    const std::vector<std::string> first_calls = {
        "SetRenderDrawColor 0 0 0 255",
        "RenderClear",
        "SetRenderDrawColor 162 151 163 255",
        "RenderDrawLines 4 115,81 255,74 236,297 115,81",
        "SetRenderDrawColor 82 107 121 255",
        "RenderDrawLines 4 498,251 483,326 124,194 498,251",
    };
    const auto drawn = lines(draws(run.passes[0]));
    ASSERT_GE(drawn.size(), first_calls.size());
    EXPECT_EQ(std::vector<std::string>(drawn.begin(), drawn.begin() + static_cast<long>(first_calls.size())),
              first_calls);
}

// Whole frames: the exact calls, the value ranges, and the generator running
// on from one frame into the next.
TEST(Frames, EachDrawsTheNextThousandTrianglesOfTheSequence)
{
    constexpr int k_frames = 5;
    const auto run = run_program({{"SHIM_CLOSE_AFTER", std::to_string(k_frames - 1)}});
    ASSERT_TRUE(run.result.exited_with(0)) << describe(run.result);
    ASSERT_EQ(run.passes.size(), static_cast<std::size_t>(k_frames));

    const auto expected = calls::expected_frames(k_frames);
    for (int f = 0; f < k_frames; ++f) {
        SCOPED_TRACE("frame " + std::to_string(f + 1));
        const auto &pass = run.passes[static_cast<std::size_t>(f)];
        ASSERT_EQ(pass.back().line, "RenderPresent " + std::to_string(f + 1));
        const auto drawn = draws(pass);
        ASSERT_EQ(drawn.size(), 2U + 2 * 1000);
        EXPECT_EQ(drawn[0].line, "SetRenderDrawColor 0 0 0 255");
        EXPECT_EQ(drawn[1].line, "RenderClear");

        int out_of_range = 0;
        int mismatches = 0;
        for (std::size_t i = 0; i < 1000; ++i) {
            const Call &color = drawn[2 + 2 * i];
            const Call &strip = drawn[3 + 2 * i];
            ASSERT_EQ(color.name, "SetRenderDrawColor") << "triangle " << i;
            ASSERT_EQ(strip.name, "RenderDrawLines") << "triangle " << i;

            const auto rgba = calls::numbers(color);
            const auto points = calls::numbers(strip);
            ASSERT_EQ(rgba.size(), 4U);
            ASSERT_EQ(points.size(), 9U);
            bool ok = rgba[3] == 255 && points[0] == 4 && points[1] == points[7] && points[2] == points[8];
            for (int c = 0; c < 3; ++c) {
                ok = ok && rgba[static_cast<std::size_t>(c)] >= 0 && rgba[static_cast<std::size_t>(c)] < 255;
            }
            for (std::size_t p = 1; p < points.size(); ++p) {
                ok = ok && points[p] >= 0 && points[p] < 512;
            }
            out_of_range += ok ? 0 : 1;

            const auto &want = expected[static_cast<std::size_t>(f)][i];
            if (color.line != calls::color_line(want) || strip.line != calls::strip_line(want)) {
                if (mismatches++ == 0) {
                    ADD_FAILURE() << "triangle " << i << ": got\n  " << color.line << "\n  " << strip.line
                                  << "\nwanted\n  " << calls::color_line(want) << "\n  " << calls::strip_line(want);
                }
            }
        }
        EXPECT_EQ(out_of_range, 0) << "triangles with a channel of 255, alpha not 255, a point off the window "
                                      "or an open outline";
        EXPECT_EQ(mismatches, 0) << "triangles that differ from the C library's sequence";
    }
}

} // namespace
