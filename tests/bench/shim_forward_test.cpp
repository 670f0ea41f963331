// The shim's forward mode on the real program in a private Xvfb, as the
// benchmark uses it: it must count and time every present, end the run
// through the program's close path (exit 0, rate lines written), and read
// the chosen frame back as drawn.

#include "process.hpp"
#include "reference.hpp"
#include "xserver.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

// The timestamps of the forward-mode log and its lines of its own.
struct Log {
    std::vector<long long> ticks;
    std::vector<long long> presents; // index i: present i+1
    std::vector<std::string> notes;  // Shot, ShotFailed, CloseQueued
};

Log parse(const std::string &text)
{
    Log log;
    for (const std::string &line : support::split_lines(text)) {
        std::istringstream in(line);
        std::string kind;
        in >> kind;
        const auto at = line.rfind(" @");
        const long long t = at == std::string::npos ? -1 : std::stoll(line.substr(at + 2));
        if (kind == "GetTicks") {
            EXPECT_GE(t, 0) << line;
            log.ticks.push_back(t);
        } else if (kind == "RenderPresent") {
            unsigned long n = 0;
            in >> n;
            EXPECT_EQ(n, log.presents.size() + 1) << line;
            EXPECT_GE(t, 0) << line;
            log.presents.push_back(t);
        } else if (kind == "Shot" || kind == "ShotFailed" || kind == "CloseQueued") {
            log.notes.push_back(line);
        }
    }
    return log;
}

// Pixels of a binary PPM of the window that differ from the canvas; -1 when
// it is not a 512 x 512 one.
long differing(const std::string &ppm, const ref::Canvas &c)
{
    const std::string header = "P6\n512 512\n255\n";
    if (ppm.size() != header.size() + (std::size_t{512} * 512 * 3) || ppm.compare(0, header.size(), header) != 0) {
        return -1;
    }
    long differ = 0;
    for (int y = 0; y < ref::kSize; ++y) {
        for (int x = 0; x < ref::kSize; ++x) {
            const std::size_t at = header.size() + (3U * static_cast<std::size_t>((y * ref::kSize) + x));
            const std::uint32_t rgb = (std::uint32_t{static_cast<unsigned char>(ppm[at])} << 16) |
                                      (std::uint32_t{static_cast<unsigned char>(ppm[at + 1])} << 8) |
                                      std::uint32_t{static_cast<unsigned char>(ppm[at + 2])};
            differ += rgb != c.at(x, y) ? 1 : 0;
        }
    }
    return differ;
}

bool increasing(const std::vector<long long> &v)
{
    return std::is_sorted(v.begin(), v.end()) && std::adjacent_find(v.begin(), v.end()) == v.end();
}

class ShimForward : public ::testing::Test {
protected:
    support::Result run(const std::map<std::string, std::optional<std::string>> &settings,
                        std::chrono::milliseconds deadline = 90s)
    {
        support::Options o;
        o.argv = {RT_PROGRAM};
        o.env = {{"DISPLAY", x_.display()},
                 {"LD_PRELOAD", RT_SHIM},
                 {"SHIM_MODE", "forward"},
                 {"SHIM_LOG", dir_.file("shim.log")},
                 {"SHIM_LOG_FRAMES", "0"},
                 // A sanitised program loads its runtime after the preload.
                 {"ASAN_OPTIONS", "verify_asan_link_order=0"},
                 {"LSAN_OPTIONS", "suppressions=" RT_LSAN_SUPP ":print_suppressions=0"},
                 {"SDL_RENDER_DRIVER", "software"},
                 {"SDL_RENDER_LINE_METHOD", std::nullopt},
                 {"SDL_VIDEODRIVER", std::nullopt}};
        for (const auto &[k, v] : settings) {
            o.env[k] = v;
        }
        return support::run(o, deadline);
    }
    Log log() const { return parse(support::read_file(dir_.file("shim.log"))); }

    support::XServer x_;
    support::TempDir dir_;
};

TEST_F(ShimForward, StopsAfterTheFramesAskedForWithTheRateLineWritten)
{
    // 999 presents, then the close request; the pass that takes it is the
    // 1000th, which prints the first rate line and presents once more. The
    // time limit, at its largest, must not come first.
    const auto r =
        run({{"SHIM_CLOSE_AFTER", "999"}, {"SHIM_CLOSE_AFTER_MS", "9223372036854"}, {"SDL_RENDER_LINE_METHOD", "2"}});
    ASSERT_TRUE(r.exited_with(0)) << support::describe(r);
    const auto lines = support::split_lines(r.out);
    ASSERT_EQ(lines.size(), 1U) << r.out;
    EXPECT_EQ(lines[0].rfind("FPS ", 0), 0U) << lines[0];

    const Log l = log();
    ASSERT_EQ(l.presents.size(), 1000U);
    EXPECT_TRUE(increasing(l.presents));
    // The start reading, then two per rate line; they bracket the presents.
    ASSERT_EQ(l.ticks.size(), 3U);
    EXPECT_LT(l.ticks[0], l.presents.front());
    EXPECT_GT(l.ticks[1], l.presents[998]);
    EXPECT_LT(l.ticks[2], l.presents[999]);
    EXPECT_EQ(l.notes, (std::vector<std::string>{"CloseQueued 999 frames"}));
}

TEST_F(ShimForward, StopsAtTheFirstPresentPastTheTimeAskedFor)
{
    const auto r = run({{"SHIM_CLOSE_AFTER_MS", "400"}});
    ASSERT_TRUE(r.exited_with(0)) << support::describe(r);
    const Log l = log();
    ASSERT_GE(l.presents.size(), 3U);
    const std::size_t queued = l.presents.size() - 1; // the close request's pass presents once more
    EXPECT_EQ(l.notes, (std::vector<std::string>{"CloseQueued " + std::to_string(queued) + " time"}));
    const long long limit = 400LL * 1000 * 1000;
    EXPECT_GE(l.presents[queued - 1] - l.presents.front(), limit);
    EXPECT_LT(l.presents[queued - 2] - l.presents.front(), limit);
}

class ShimForwardShot : public ShimForward, public ::testing::WithParamInterface<int> {};

TEST_P(ShimForwardShot, SavesTheFrameAsSdlsSoftwareRendererDrewIt)
{
    const int frame = GetParam();
    const std::string shot = dir_.file("frame.ppm");
    const auto r = run({{"SHIM_CLOSE_AFTER", "3"}, {"SHIM_SHOT", shot}, {"SHIM_SHOT_FRAME", std::to_string(frame)}});
    ASSERT_TRUE(r.exited_with(0)) << support::describe(r);
    EXPECT_EQ(log().notes, (std::vector<std::string>{"Shot 512 512 " + shot, "CloseQueued 3 frames"}));

    std::srand(1);
    ref::Frame f;
    for (int i = 0; i < frame; ++i) {
        ref::next_frame(f);
    }
    ref::Canvas c;
    ref::draw_tuned(f, c);
    EXPECT_EQ(differing(support::read_file(shot), c), 0);
}

INSTANTIATE_TEST_SUITE_P(Frames, ShimForwardShot, testing::Values(1, 3),
                         [](const auto &info) { return "frame" + std::to_string(info.param); });

TEST_F(ShimForward, AShotThatCannotBeWrittenIsLoggedAndTheRunGoesOn)
{
    const std::string shot = dir_.file("no-such-folder/frame.ppm");
    const auto r = run({{"SHIM_CLOSE_AFTER", "2"}, {"SHIM_SHOT", shot}});
    ASSERT_TRUE(r.exited_with(0)) << support::describe(r);
    const Log l = log();
    EXPECT_EQ(l.presents.size(), 3U);
    EXPECT_EQ(l.notes, (std::vector<std::string>{"ShotFailed cannot write " + shot + ": No such file or directory",
                                                 "CloseQueued 2 frames"}));
}

} // namespace
