// The window as the X server sees it: its title, place and size, and what it shows.
#include <gtest/gtest.h>

#include "window.hpp"

namespace {

using namespace std::chrono_literals;

// Fast frames: SDL's software renderer instead of OpenGL on llvmpipe.
support::Launch software()
{
    support::Launch launch;
    launch.env = {{"SDL_RENDER_DRIVER", "software"}, {"SDL_RENDER_LINE_METHOD", "2"}};
    return launch;
}

TEST(X11Window, HasItsTitlePositionAndSize)
{
    support::Session demo(software());
    const std::string id = demo.wait_window();
    ASSERT_FALSE(id.empty()) << support::describe(demo.program().wait(1ms));

    const auto geometry = demo.geometry(id);
    ASSERT_TRUE(geometry) << "xwininfo could not measure window " << id;
    EXPECT_EQ(geometry->title, "demo window");
    EXPECT_EQ(geometry->x, 100);
    EXPECT_EQ(geometry->y, 100);
    EXPECT_EQ(geometry->width, 512);
    EXPECT_EQ(geometry->height, 512);
    EXPECT_TRUE(geometry->viewable);
}

struct Census {
    size_t pixels = 0;
    size_t black = 0;     // all three channels 0
    size_t saturated = 0; // some channel at 255
};

Census census(const support::Image &image)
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
    support::Launch launch;
    launch.env = {{"SDL_RENDER_DRIVER", GetParam()}};
    support::Session demo(launch);
    // Found once its picture is not black.
    const std::string id = demo.wait_window(60s);
    ASSERT_FALSE(id.empty()) << support::describe(demo.program().wait(1ms));
    const auto image = demo.screenshot(id);
    ASSERT_TRUE(image) << "import could not photograph window " << id;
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
