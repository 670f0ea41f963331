// The window as the X server sees it, and the window manager's close button.
#include <gtest/gtest.h>

#include <cctype>
#include <thread>

#include "harness.hpp"

namespace {

using namespace std::chrono_literals;
using x11::Demo;

// "FPS " digits "." six digits: printf's %f of a finite rate.
bool is_rate_line(const std::string &line)
{
    const auto digits = [&](size_t from, size_t to) {
        for (size_t i = from; i < to; ++i) {
            if (std::isdigit(static_cast<unsigned char>(line[i])) == 0) {
                return false;
            }
        }
        return to > from;
    };
    const auto dot = line.find('.');
    return line.rfind("FPS ", 0) == 0 && dot != std::string::npos && digits(4, dot) && line.size() == dot + 7 &&
           digits(dot + 1, line.size());
}

// Fast frames: SDL's software renderer instead of OpenGL on llvmpipe.
x11::Env software() { return {{"SDL_RENDER_DRIVER", "software"}, {"SDL_RENDER_LINE_METHOD", "2"}}; }

TEST(X11Window, HasItsTitlePositionAndSize)
{
    Demo demo(software());
    const std::string id = demo.wait_window();
    ASSERT_FALSE(id.empty()) << support::describe(demo.process().wait(1ms));

    const auto r = demo.xwin({RT_XWIN, "info", id});
    ASSERT_TRUE(r.exited_with(0)) << support::describe(r);
    const auto info = x11::parse_info(r.out);
    ASSERT_TRUE(info) << r.out;
    EXPECT_EQ(info->title, "demo window");
    EXPECT_EQ(info->x, 100);
    EXPECT_EQ(info->y, 100);
    EXPECT_EQ(info->width, 512);
    EXPECT_EQ(info->height, 512);
    EXPECT_TRUE(info->mapped);
}

TEST(X11Window, CloseButtonEndsItPromptly)
{
    support::TempDir dir;
    Demo demo(software(), false, dir.file("out.txt"));
    const std::string id = demo.wait_window();
    ASSERT_FALSE(id.empty()) << support::describe(demo.process().wait(1ms));
    std::this_thread::sleep_for(500ms); // well into the frame loop

    const auto sent = demo.xwin({RT_XWIN, "close", id});
    ASSERT_TRUE(sent.exited_with(0)) << support::describe(sent);
    const auto r = demo.process().wait(5s);
    EXPECT_TRUE(r.exited_with(0)) << support::describe(r);
    for (const auto &line : support::split_lines(r.out)) {
        EXPECT_TRUE(is_rate_line(line)) << line;
    }
}

// Standard output to a file is block-buffered, so the rate lines only show
// once the program ends: a close request must let them all out. The shim's
// log says how many frames were presented, and so how many lines are due.
TEST(X11Window, RedirectedOutputHoldsEveryRateLine)
{
    support::TempDir dir;
    Demo demo(software(), true, dir.file("out.txt"));
    const std::string id = demo.wait_window();
    ASSERT_FALSE(id.empty()) << support::describe(demo.process().wait(1ms));
    ASSERT_TRUE(demo.wait_presents(2000, 120s)) << "presents: " << demo.log().presents;

    const auto sent = demo.xwin({RT_XWIN, "close", id});
    ASSERT_TRUE(sent.exited_with(0)) << support::describe(sent);
    const auto r = demo.process().wait(5s);
    ASSERT_TRUE(r.exited_with(0)) << support::describe(r);

    // A line at the top of pass 1000, 2000, ...; the pass that took the
    // close request presents too, so presents = passes.
    const auto log = demo.log();
    const auto lines = support::split_lines(r.out);
    ASSERT_EQ(lines.size(), log.presents / 1000) << "presents: " << log.presents;
    ASSERT_EQ(lines.size(), log.rates.size());
    for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_TRUE(is_rate_line(lines[i])) << lines[i];
        EXPECT_EQ("printf " + lines[i], log.rates[i]);
    }
}

struct Census {
    size_t pixels = 0;
    size_t black = 0;     // all three channels 0
    size_t saturated = 0; // some channel at 255
};

Census census(const x11::Image &image)
{
    Census c;
    for (size_t i = 0; i + 2 < image.rgb.size(); i += 3) {
        const unsigned char *p = &image.rgb[i];
        ++c.pixels;
        c.black += (p[0] == 0 && p[1] == 0 && p[2] == 0) ? 1 : 0;
        c.saturated += (p[0] == 255 || p[1] == 255 || p[2] == 255) ? 1 : 0;
    }
    return c;
}

// A frame is black with outlines in random colours whose channels stay
// below 255, so no pixel is ever white or saturated.
class X11Screenshot : public testing::TestWithParam<const char *> {};

TEST_P(X11Screenshot, ShowsColouredOutlinesOnBlack)
{
    Demo demo(x11::Env{{"SDL_RENDER_DRIVER", GetParam()}});
    const std::string id = demo.wait_window();
    ASSERT_FALSE(id.empty()) << support::describe(demo.process().wait(1ms));

    support::TempDir dir;
    const std::string file = dir.file("shot.ppm");
    std::optional<x11::Image> image;
    support::Result shot;
    // The first frames may not be on screen yet: wait for one that is.
    const auto drawn = [&] {
        shot = demo.xwin({RT_XWIN, "shot", id, file});
        image = x11::parse_ppm(support::read_file(file));
        return !shot.exited_with(0) || !image || census(*image).black < census(*image).pixels;
    };
    ASSERT_TRUE(support::eventually(drawn, 30s)) << "the window stayed black";
    ASSERT_TRUE(shot.exited_with(0)) << support::describe(shot);
    ASSERT_TRUE(image) << "not a P6 image";
    ASSERT_EQ(image->width, 512);
    ASSERT_EQ(image->height, 512);

    const Census c = census(*image);
    const double black_share = static_cast<double>(c.black) / static_cast<double>(c.pixels);
    // 1000 random outlines cover most of the field, leaving a black share
    // of a few tens of percent.
    EXPECT_GT(black_share, 0.03);
    EXPECT_LT(black_share, 0.60);
    EXPECT_EQ(c.saturated, 0U);
}

INSTANTIATE_TEST_SUITE_P(Renderers, X11Screenshot, testing::Values("software", "opengl"),
                         [](const auto &info) { return std::string(info.param); });

} // namespace
