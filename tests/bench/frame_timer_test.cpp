// The frame timer preload on the real program in a private Xvfb: it must
// count and time every present, end the run through the program's close
// path (exit 0, rate lines written), and read frame 1 back as drawn.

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

struct Log {
    std::vector<long long> ticks;
    std::vector<long long> presents; // index i: present i+1
    std::vector<std::string> other;
};

Log parse(const std::string &text)
{
    Log log;
    for (const std::string &line : support::split_lines(text)) {
        std::istringstream in(line);
        std::string kind;
        in >> kind;
        if (kind == "ticks") {
            long long t = 0;
            in >> t;
            log.ticks.push_back(t);
        } else if (kind == "present") {
            unsigned long n = 0;
            long long t = 0;
            in >> n >> t;
            EXPECT_EQ(n, log.presents.size() + 1) << line;
            log.presents.push_back(t);
        } else {
            log.other.push_back(line);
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

class FrameTimer : public ::testing::Test {
protected:
    support::Result run(const std::map<std::string, std::optional<std::string>> &settings,
                        std::chrono::milliseconds deadline = 90s)
    {
        support::Options o;
        o.argv = {RT_PROGRAM};
        o.env = {{"DISPLAY", x_.display()},
                 {"LD_PRELOAD", std::string(RT_FRAME_TIMER)},
                 {"FRAME_TIMER_LOG", dir_.file("timer.log")},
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
    Log log() const { return parse(support::read_file(dir_.file("timer.log"))); }

    support::XServer x_;
    support::TempDir dir_;
};

TEST_F(FrameTimer, StopsAfterTheFramesAskedForWithTheRateLineWritten)
{
    // 999 presents, then the close request; the pass that takes it is the
    // 1000th, which prints the first rate line and presents once more.
    const auto r = run({{"FRAME_TIMER_FRAMES", "999"}, {"SDL_RENDER_LINE_METHOD", "2"}});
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
    EXPECT_EQ(l.other, (std::vector<std::string>{"close 999 frames"}));
}

TEST_F(FrameTimer, StopsAfterTheTimeAskedFor)
{
    const auto r = run({{"FRAME_TIMER_MS", "400"}});
    ASSERT_TRUE(r.exited_with(0)) << support::describe(r);
    const Log l = log();
    ASSERT_GE(l.presents.size(), 2U);
    EXPECT_GE(l.presents.back() - l.presents.front(), 400LL * 1000 * 1000);
    ASSERT_EQ(l.other.size(), 1U);
    EXPECT_EQ(l.other[0], "close " + std::to_string(l.presents.size() - 1) + " time");
}

TEST_F(FrameTimer, SavesFrameOneAsSdlsSoftwareRendererDrewIt)
{
    const std::string shot = dir_.file("frame1.ppm");
    const auto r = run({{"FRAME_TIMER_FRAMES", "2"}, {"FRAME_TIMER_SHOT", shot}});
    ASSERT_TRUE(r.exited_with(0)) << support::describe(r);
    EXPECT_EQ(log().other, (std::vector<std::string>{"shot 512 512 " + shot, "close 2 frames"}));

    std::srand(1);
    ref::Frame f;
    ref::next_frame(f);
    ref::Canvas c;
    ref::draw_tuned(f, c);
    EXPECT_EQ(differing(support::read_file(shot), c), 0);
}

TEST_F(FrameTimer, RefusesToRunWithoutALog)
{
    const auto r = run({{"FRAME_TIMER_LOG", std::nullopt}, {"FRAME_TIMER_FRAMES", "2"}}, 30s);
    EXPECT_TRUE(r.exited_with(85)) << support::describe(r);
    EXPECT_NE(r.err.find("frame_timer: FRAME_TIMER_LOG"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
}

} // namespace
