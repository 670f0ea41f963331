// The shim's forward mode on the real program in a private Xvfb, as the
// benchmark uses it: it must count and time every present, end the run
// through the program's close path (exit 0, rate lines written), and read
// the chosen frame back as drawn.

#include "image.hpp"
#include "reference.hpp"
#include "window.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Every present and clock reading carries its time, and the presents count
// 1, 2, 3, ...
testing::AssertionResult stamped(const support::ShimLog &log)
{
    if (log.misnumbered_presents() != 0) {
        return testing::AssertionFailure() << log.misnumbered_presents() << " presents out of sequence";
    }
    if (log.present_times().size() != log.lines_of("RenderPresent")) {
        return testing::AssertionFailure()
               << log.present_times().size() << " of " << log.lines_of("RenderPresent") << " presents stamped";
    }
    if (log.tick_times().size() != log.lines_of("GetTicks")) {
        return testing::AssertionFailure()
               << log.tick_times().size() << " of " << log.lines_of("GetTicks") << " clock readings stamped";
    }
    return testing::AssertionSuccess();
}

// Pixels of the window's picture that differ from the canvas; -1 when it is
// not a 512 x 512 one.
long differing(const std::optional<support::Image> &image, const ref::Canvas &c)
{
    if (!image || image->width != ref::kSize || image->height != ref::kSize) {
        return -1;
    }
    long differ = 0;
    for (int y = 0; y < ref::kSize; ++y) {
        for (int x = 0; x < ref::kSize; ++x) {
            differ += image->pixel(x, y) != c.at(x, y) ? 1 : 0;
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
    // The whole run, SDL's software renderer under `settings`; its log stays
    // readable through log().
    support::Result run(const support::Env &settings, std::chrono::milliseconds deadline = 90s)
    {
        start(settings);
        return session_->program().wait(deadline);
    }
    void start(const support::Env &settings)
    {
        support::Launch launch;
        launch.preload = support::Preload::forward;
        launch.env = {{"SDL_RENDER_DRIVER", "software"}};
        for (const auto &[name, value] : settings) {
            launch.env[name] = value;
        }
        session_ = std::make_unique<support::Session>(launch);
    }
    support::ShimLog &log() { return session_->log(); }

    support::TempDir dir_;
    std::unique_ptr<support::Session> session_;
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

    const auto &l = log();
    ASSERT_TRUE(stamped(l));
    ASSERT_EQ(l.lines_of("RenderPresent"), 1000U);
    const auto &presents = l.present_times();
    EXPECT_TRUE(increasing(presents));
    // The start reading, then two per rate line; they bracket the presents.
    const auto &ticks = l.tick_times();
    ASSERT_EQ(ticks.size(), 3U);
    EXPECT_LT(ticks[0], presents.front());
    EXPECT_GT(ticks[1], presents[998]);
    EXPECT_LT(ticks[2], presents[999]);
    EXPECT_EQ(l.notes(), (std::vector<std::string>{"CloseQueued 999 frames"}));
    EXPECT_EQ(l.lines_of("CallTimes"), 0U) << "calls timed without SHIM_TIME_CALLS";
}

// The times must account for every call the program makes into SDL (the
// clear's colour, then a colour and a triangle per line, the clear and the
// present) and fit inside their frames, or the bench's shares mislead.
TEST_F(ShimForward, TimesEveryDrawingCallOncePerFrame)
{
    const auto r = run({{"SHIM_CLOSE_AFTER", "20"}, {"SHIM_TIME_CALLS", "1"}});
    ASSERT_TRUE(r.exited_with(0)) << support::describe(r);
    const auto &l = log();
    ASSERT_TRUE(stamped(l));
    ASSERT_TRUE(l.clock_cost().has_value());
    EXPECT_GT(*l.clock_cost(), 0);
    EXPECT_LT(*l.clock_cost(), 100000) << "one clock reading, in ns";

    const auto &times = l.call_times();
    const auto &presents = l.present_times();
    ASSERT_EQ(times.size(), presents.size());
    ASSERT_EQ(times.size(), l.lines_of("RenderPresent"));
    for (std::size_t i = 0; i < times.size(); ++i) {
        const auto &t = times[i];
        SCOPED_TRACE("frame " + std::to_string(i + 1));
        EXPECT_EQ(t.frame, i + 1);
        EXPECT_EQ(t.calls, 2U * ref::kTriangles + 3);
        for (const long long part : {t.colour, t.clear, t.lines, t.present}) {
            EXPECT_GT(part, 0);
        }
        if (i > 0) {
            EXPECT_LE(t.colour + t.clear + t.lines + t.present, presents[i] - presents[i - 1]);
        }
    }
}

TEST_F(ShimForward, StopsAtTheFirstPresentPastTheTimeAskedFor)
{
    const auto r = run({{"SHIM_CLOSE_AFTER_MS", "400"}});
    ASSERT_TRUE(r.exited_with(0)) << support::describe(r);
    const auto &l = log();
    ASSERT_TRUE(stamped(l));
    const auto &presents = l.present_times();
    ASSERT_GE(presents.size(), 3U);
    const std::size_t queued = presents.size() - 1; // the close request's pass presents once more
    EXPECT_EQ(l.notes(), (std::vector<std::string>{"CloseQueued " + std::to_string(queued) + " time"}));
    const long long limit = 400LL * 1000 * 1000;
    EXPECT_GE(presents[queued - 1] - presents.front(), limit);
    EXPECT_LT(presents[queued - 2] - presents.front(), limit);
}

class ShimForwardShot : public ShimForward, public ::testing::WithParamInterface<int> {};

TEST_P(ShimForwardShot, SavesTheFrameAsSdlsSoftwareRendererDrewIt)
{
    const int frame = GetParam();
    const std::string shot = dir_.file("frame.ppm");
    const auto r = run({{"SHIM_CLOSE_AFTER", "3"}, {"SHIM_SHOT", shot}, {"SHIM_SHOT_FRAME", std::to_string(frame)}});
    ASSERT_TRUE(r.exited_with(0)) << support::describe(r);
    EXPECT_TRUE(stamped(log()));
    EXPECT_EQ(log().notes(), (std::vector<std::string>{"Shot 512 512 " + shot, "CloseQueued 3 frames"}));

    std::srand(1);
    ref::Frame f;
    for (int i = 0; i < frame; ++i) {
        ref::next_frame(f);
    }
    ref::Canvas c;
    ref::draw_tuned(f, c);
    EXPECT_EQ(differing(support::read_ppm(shot), c), 0);
}

INSTANTIATE_TEST_SUITE_P(Frames, ShimForwardShot, testing::Values(1, 3),
                         [](const auto &info) { return "frame" + std::to_string(info.param); });

struct UnwritableShot {
    const char *name;
    const char *file;
    enum { plain, fifo, fifo_read } kind; // fifo_read: a reader takes a line and leaves
    const char *reason;
};

void PrintTo(const UnwritableShot &c, std::ostream *os) { *os << c.name; }

class ShimForwardUnwritableShot : public ShimForward, public ::testing::WithParamInterface<UnwritableShot> {};

// The picture is the shim's business: whatever stops it, the run goes on to
// its close request, and a FIFO nobody reads never holds it up.
TEST_P(ShimForwardUnwritableShot, IsLoggedAndTheRunGoesOn)
{
    const auto &c = GetParam();
    const std::string shot = dir_.file(c.file);
    std::optional<support::Fifo> fifo;
    if (c.kind != UnwritableShot::plain) {
        fifo.emplace(shot, c.kind == UnwritableShot::fifo_read);
    }
    start({{"SHIM_CLOSE_AFTER", "2"}, {"SHIM_SHOT", shot}});
    if (c.kind == UnwritableShot::fifo_read) {
        EXPECT_EQ(fifo->read_line_and_leave(60s), "P6\n");
    }
    const auto r = session_->program().wait(90s);
    ASSERT_TRUE(r.exited_with(0)) << support::describe(r);
    const auto &l = log();
    EXPECT_TRUE(stamped(l));
    EXPECT_EQ(l.lines_of("RenderPresent"), 3U);
    EXPECT_EQ(l.notes(),
              (std::vector<std::string>{"ShotFailed cannot write " + shot + ": " + c.reason, "CloseQueued 2 frames"}));
}

INSTANTIATE_TEST_SUITE_P(Shots, ShimForwardUnwritableShot,
                         testing::Values(UnwritableShot{"no_such_folder", "no-such-folder/frame.ppm",
                                                        UnwritableShot::plain, "No such file or directory"},
                                         UnwritableShot{"fifo_without_reader", "frame.fifo", UnwritableShot::fifo,
                                                        "No such device or address"},
                                         UnwritableShot{"fifo_reader_gone", "frame.fifo", UnwritableShot::fifo_read,
                                                        "Broken pipe"}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
