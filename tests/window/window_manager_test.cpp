// What a window manager may do to the window — hide it, show it, move it,
// resize it — is not for the program to answer: it keeps drawing the same
// 512 x 512 picture until the close request. Under Xvfb there is no manager,
// so xdotool acts on the window directly, as a manager's requests would.

#include <gtest/gtest.h>

#include <cstdio>
#include <set>

#include "window.hpp"

namespace {

using namespace std::chrono_literals;

struct Action {
    const char *name;
    std::vector<std::string> xdotool_args;
};

TEST(WindowManager, UnmapMapMoveAndResizeLeaveTheProgramDrawingUntilClosed)
{
    support::Launch launch;
    launch.preload = support::Preload::forward;
    launch.env = {{"SDL_RENDER_DRIVER", "software"}};
    support::Session demo(launch);
    const std::string id = demo.wait_window();
    ASSERT_FALSE(id.empty()) << support::describe(demo.program().wait(1ms));
    ASSERT_TRUE(demo.program().wait_presents(20, 20s));
    const std::vector<Action> actions = {
        {"unmap", {"windowunmap", id}},
        {"map", {"windowmap", id}},
        // Far enough to tell, near enough that the 800-wide window stays on
        // the 1024-wide screen, where the server can give a picture of it.
        {"move", {"windowmove", id, "200", "150"}},
        {"resize", {"windowsize", id, "800", "300"}},
    };
    for (const auto &action : actions) {
        SCOPED_TRACE(action.name);
        ASSERT_TRUE(demo.xdotool(action.xdotool_args).exited_with(0));
        const unsigned long presents = demo.log().presents();
        // Still presenting, whatever state the window is in.
        EXPECT_TRUE(demo.program().wait_presents(presents + 30, 15s))
            << "stuck at " << demo.log().presents() << " presents, running: " << demo.program().running();
        ASSERT_TRUE(demo.program().running());
    }

    // The server did what was asked (no manager to overrule it) and the
    // program put nothing back: it faces a window it did not size.
    const auto geometry = demo.geometry(id);
    ASSERT_TRUE(geometry) << "xwininfo could not measure window " << id;
    EXPECT_EQ((std::vector<int>{geometry->x, geometry->y, geometry->width, geometry->height}),
              (std::vector<int>{200, 150, 800, 300}));
    EXPECT_TRUE(geometry->viewable);

    // SDL reports the change to the program, which lets it pass.
    EXPECT_GE(demo.log().drained((support::kWindowEvent << 8) | 6), 1U) << "no SDL_WINDOWEVENT_RESIZED was drained";

    // A picture taken after a few more frames: triangles only where the
    // 512 x 512 canvas is (what lies beyond has the window's 800 x 300 size
    // but no drawing: one colour, the same in every pixel).
    ASSERT_TRUE(demo.program().wait_presents(demo.log().presents() + 10, 20s));
    const auto image = demo.screenshot(id);
    ASSERT_TRUE(image.has_value());
    ASSERT_EQ(image->width, 800);
    ASSERT_EQ(image->height, 300);

    std::set<unsigned> beyond;
    long drawn_inside = 0;
    for (int y = 0; y < image->height; ++y) {
        for (int x = 0; x < image->width; ++x) {
            if (x >= 512) {
                beyond.insert(image->pixel(x, y));
            } else if (image->pixel(x, y) != 0) {
                ++drawn_inside;
            }
        }
    }
    ASSERT_FALSE(beyond.empty());
    std::printf("after resize to 800 x 300: %ld lit pixels in the 512 x 300 canvas, %zu colour(s) beyond x = 512, "
                "first 0x%06x\n",
                drawn_inside, beyond.size(), *beyond.begin());
    EXPECT_EQ(beyond.size(), 1U) << "triangle colours beyond the canvas";
    EXPECT_GT(drawn_inside, 10000) << "the canvas is not being drawn any more";

    ASSERT_TRUE(demo.close());
    const support::Result r_end = demo.program().wait(5s);
    EXPECT_TRUE(r_end.exited_with(0)) << support::describe(r_end);
}

} // namespace
