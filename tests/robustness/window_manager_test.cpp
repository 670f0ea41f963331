// What a window manager may do to the window — hide it, show it, move it,
// resize it — is not for the program to answer: it keeps drawing the same
// 512 x 512 picture until the close request. Under Xvfb there is no manager,
// so xwin acts on the window directly, as a manager's requests would.

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <tuple>

#include "demo.hpp"

namespace {

using namespace std::chrono_literals;

struct Action {
    const char *name;
    std::vector<std::string> xwin_args;
};

TEST(WindowManager, UnmapMapMoveAndResizeLeaveTheProgramDrawingUntilClosed)
{
    robust::Demo demo;
    ASSERT_TRUE(demo.wait_presents(20));
    const std::string id = demo.window();
    const std::vector<Action> actions = {
        {"unmap", {"unmap", id}},
        {"map", {"map", id}},
        // Far enough to tell, near enough that the 800-wide window stays on
        // the 1024-wide screen, where the server can give a picture of it.
        {"move", {"move", id, "200", "150"}},
        {"resize", {"resize", id, "800", "300"}},
    };
    for (const auto &action : actions) {
        SCOPED_TRACE(action.name);
        ASSERT_TRUE(demo.xwin(action.xwin_args).exited_with(0));
        demo.log().update();
        const unsigned long presents = demo.log().presents;
        // Still presenting, whatever state the window is in.
        EXPECT_TRUE(demo.wait_presents(presents + 30, 15s))
            << "stuck at " << demo.log().presents << " presents, running: " << demo.process().running();
        ASSERT_TRUE(demo.process().running());
    }

    // The server did what was asked (no manager to overrule it) and the
    // program put nothing back: it faces a window it did not size.
    const support::Result info = demo.xwin({"info", id});
    ASSERT_TRUE(info.exited_with(0)) << support::describe(info);
    EXPECT_NE(info.out.find("x=200 y=150 width=800 height=300 mapped=1"), std::string::npos) << info.out;

    // SDL reports the change to the program, which lets it pass.
    EXPECT_GE(demo.log().count(0x20000 | 6), 1U) << "no SDL_WINDOWEVENT_RESIZED was drained";

    // A picture taken after a few more frames: triangles only where the
    // 512 x 512 canvas is (what lies beyond has the window's 800 x 300 size
    // but no drawing: one colour, the same in every pixel).
    demo.log().update();
    ASSERT_TRUE(demo.wait_presents(demo.log().presents + 10));
    support::TempDir dir;
    const std::string shot = dir.file("after-resize.ppm");
    const support::Result taken = demo.xwin({"shot", id, shot});
    ASSERT_TRUE(taken.exited_with(0)) << support::describe(taken);
    const auto image = robust::read_ppm(shot);
    ASSERT_TRUE(image.has_value());
    ASSERT_EQ(image->width, 800);
    ASSERT_EQ(image->height, 300);

    std::set<std::tuple<int, int, int>> beyond;
    long drawn_inside = 0;
    for (int y = 0; y < image->height; ++y) {
        for (int x = 0; x < image->width; ++x) {
            const unsigned char *p = image->at(x, y);
            if (x >= 512) {
                beyond.emplace(p[0], p[1], p[2]);
            } else if (p[0] != 0 || p[1] != 0 || p[2] != 0) {
                ++drawn_inside;
            }
        }
    }
    ASSERT_FALSE(beyond.empty());
    const auto [r, g, b] = *beyond.begin();
    std::printf("after resize to 800 x 300: %ld lit pixels in the 512 x 300 canvas, %zu colour(s) beyond x = 512, "
                "first (%d,%d,%d)\n",
                drawn_inside, beyond.size(), r, g, b);
    EXPECT_EQ(beyond.size(), 1U) << "triangle colours beyond the canvas";
    EXPECT_GT(drawn_inside, 10000) << "the canvas is not being drawn any more";

    ASSERT_TRUE(demo.xwin({"close", id}).exited_with(0));
    const support::Result r_end = demo.process().wait(5s);
    EXPECT_TRUE(r_end.exited_with(0)) << support::describe(r_end);
}

} // namespace
