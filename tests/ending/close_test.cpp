// The close request ends the program at once, and every rate line it owes
// comes out, whatever buffering its standard output gets.
#include <gtest/gtest.h>

#include <cctype>
#include <thread>

#include "window.hpp"

namespace {

using namespace std::chrono_literals;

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
support::Launch software(support::Preload preload)
{
    support::Launch launch;
    launch.preload = preload;
    launch.env = {{"SDL_RENDER_DRIVER", "software"}, {"SDL_RENDER_LINE_METHOD", "2"}};
    return launch;
}

TEST(X11Close, CloseButtonEndsItPromptly)
{
    support::Session demo(software(support::Preload::none));
    ASSERT_FALSE(demo.wait_window().empty()) << support::describe(demo.program().wait(1ms));
    std::this_thread::sleep_for(500ms); // well into the frame loop

    ASSERT_TRUE(demo.close());
    const auto r = demo.program().wait(5s);
    EXPECT_TRUE(r.exited_with(0)) << support::describe(r);
    for (const auto &line : support::split_lines(r.out)) {
        EXPECT_TRUE(is_rate_line(line)) << line;
    }
}

// Standard output to a file is block-buffered, so the rate lines only show
// once the program ends: a close request must let them all out. The shim's
// log says how many frames were presented, and so how many lines are due.
TEST(X11Close, RedirectedOutputHoldsEveryRateLine)
{
    support::Session demo(software(support::Preload::forward));
    ASSERT_FALSE(demo.wait_window().empty()) << support::describe(demo.program().wait(1ms));
    ASSERT_TRUE(demo.program().wait_presents(2000, 120s)) << "presents: " << demo.log().presents();

    ASSERT_TRUE(demo.close());
    const auto r = demo.program().wait(5s);
    ASSERT_TRUE(r.exited_with(0)) << support::describe(r);

    // A line at the top of pass 1000, 2000, ...; the pass that took the
    // close request presents too, so presents = passes.
    const auto &log = demo.log();
    const auto lines = support::split_lines(r.out);
    ASSERT_EQ(lines.size(), log.presents() / 1000) << "presents: " << log.presents();
    ASSERT_EQ(lines, log.rate_lines());
    for (const auto &line : lines) {
        EXPECT_TRUE(is_rate_line(line)) << line;
    }
}

} // namespace
