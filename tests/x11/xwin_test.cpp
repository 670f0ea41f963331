// xwin itself, on the program's window: the scripts rely on what it changes
// and on its exit codes.
#include <gtest/gtest.h>

#include "harness.hpp"

namespace {

using namespace std::chrono_literals;

// Gives each test a freshly started program and its window id, so a test may move, unmap or stop
// the window without affecting the next one.
class XwinOnTheWindow : public testing::Test {
protected:
    void SetUp() override
    {
        id_ = demo_.wait_window();
        // A fatal failure in SetUp keeps the test body from running, so the tests can rely on id_
        // being set.
        ASSERT_FALSE(id_.empty()) << support::describe(demo_.process().wait(1ms));
    }

    x11::WindowInfo info()
    {
        const auto r = demo_.xwin({RT_XWIN, "info", id_});
        EXPECT_TRUE(r.exited_with(0)) << support::describe(r);
        // Output that does not parse becomes a default WindowInfo, all zeros and unmapped, so the
        // position and size checks fail on it rather than read an empty optional.
        return x11::parse_info(r.out).value_or(x11::WindowInfo{});
    }

    // Takes the arguments without the tool's name. The check is not fatal: the test goes on after
    // a failure, which the stop and continue pair in the screenshot test depends on.
    void expect_ok(const std::vector<std::string> &args)
    {
        std::vector<std::string> argv = {RT_XWIN};
        argv.insert(argv.end(), args.begin(), args.end());
        const auto r = demo_.xwin(argv);
        EXPECT_TRUE(r.exited_with(0)) << support::describe(r);
    }

    x11::Demo demo_{x11::Env{{"SDL_RENDER_DRIVER", "software"}}};
    std::string id_;
};

TEST_F(XwinOnTheWindow, MovesResizesUnmapsAndMaps)
{
    expect_ok({"move", id_, "30", "40"});
    expect_ok({"resize", id_, "300", "200"});
    // Read once, without polling, so the move and the resize must have taken effect by the time
    // xwin returns.
    const auto moved = info();
    EXPECT_EQ(moved.x, 30);
    EXPECT_EQ(moved.y, 40);
    EXPECT_EQ(moved.width, 300);
    EXPECT_EQ(moved.height, 200);

    expect_ok({"unmap", id_});
    EXPECT_FALSE(info().mapped);
    // wait looks for mapped windows only.
    const auto waited = demo_.xwin({RT_XWIN, "wait", "demo window", "--timeout", "0.3"});
    EXPECT_TRUE(waited.exited_with(1)) << support::describe(waited);
    EXPECT_NE(waited.err.find("demo window"), std::string::npos) << waited.err;

    expect_ok({"map", id_});
    EXPECT_TRUE(support::eventually([&] { return info().mapped; }, 5s));
    EXPECT_TRUE(demo_.process().running());
}

TEST_F(XwinOnTheWindow, WaitTellsWindowsApartByPid)
{
    const auto mine = demo_.xwin({RT_XWIN, "wait", "demo window"});
    ASSERT_TRUE(mine.exited_with(0)) << support::describe(mine);
    EXPECT_EQ(mine.out, id_ + "\n");
    // The title still matches, but process 1 is never the program, so the pid alone must rule the
    // window out; xwin then gives up after 0.3 seconds and prints no id.
    const auto other = demo_.xwin({RT_XWIN, "wait", "demo window", "--pid", "1", "--timeout", "0.3"});
    EXPECT_TRUE(other.exited_with(1)) << support::describe(other);
    EXPECT_EQ(other.out, "");
}

struct Misuse {
    const char *name;
    std::vector<std::string> args; // "ID" stands for the program's window
    bool display;                  // DISPLAY set to the server
    int exit_code;
    const char *message; // on stderr
};

void PrintTo(const Misuse &misuse, std::ostream *os) { *os << misuse.name; }

class XwinMisuse : public testing::TestWithParam<Misuse> {};

// The demo script acts on these codes, so each failure has its own.
TEST_P(XwinMisuse, FailsWithItsExitCode)
{
    const Misuse &m = GetParam();
    x11::Demo demo(x11::Env{{"SDL_RENDER_DRIVER", "software"}});
    const std::string id = demo.wait_window();
    ASSERT_FALSE(id.empty()) << support::describe(demo.process().wait(1ms));
    std::vector<std::string> argv = {RT_XWIN};
    for (const auto &arg : m.args) {
        // The id is known only once the window exists, so the table holds a placeholder: {"info",
        // "ID"} becomes xwin info followed by the real id.
        argv.push_back(arg == "ID" ? id : arg);
    }
    // An empty display makes base_env unset DISPLAY. The program is running even then, so the id
    // is a real one and only the missing display can cause the failure.
    const auto r = x11::run_tool(m.display ? demo.display() : "", argv);
    EXPECT_TRUE(r.exited_with(m.exit_code)) << support::describe(r);
    EXPECT_NE(r.err.find(m.message), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
}

// Code 2 is for a command line that cannot be understood, 1 for a window that is not there, 3 for
// a display that cannot be opened. 12345 is well formed as an id, so it gets past the check that
// stops "demo" and fails only at the lookup, with 1 instead of 2.
INSTANTIATE_TEST_SUITE_P(
    Codes, XwinMisuse,
    testing::Values(Misuse{"NoCommand", {}, true, 2, "usage: xwin"},
                    Misuse{"UnknownCommand", {"frob", "ID"}, true, 2, "unknown command 'frob'"},
                    Misuse{"NotAnId", {"info", "demo"}, true, 2, "'demo' is not a window id"},
                    Misuse{"MissingArgument", {"move", "ID", "10"}, true, 2, "move: wants ID"},
                    Misuse{"NotANumber", {"resize", "ID", "10", "tall"}, true, 2, "'tall' is not a number"},
                    Misuse{"NoSuchWindow", {"info", "12345"}, true, 1, "no window 12345"},
                    Misuse{"CloseNoSuchWindow", {"close", "12345"}, true, 1, "no window 12345"},
                    Misuse{"NoDisplay", {"info", "ID"}, false, 3, "cannot open display"}),
    [](const auto &info) { return std::string(info.param.name); });

// The window's pixels, as the shot decodes them, equal what the X server
// holds: a copy taken by another client (ImageMagick's import) matches.
TEST_F(XwinOnTheWindow, ShotMatchesAnotherClientsCopy)
{
    // Stopped, the program cannot land a frame between the two copies.
    demo_.process().signal(SIGSTOP);
    support::TempDir dir;
    expect_ok({"shot", id_, dir.file("xwin.ppm")});
    // The depth of 8 bits gives a maxval of 255, the only one parse_ppm accepts.
    const auto import =
        x11::run_tool(demo_.display(), {"import", "-window", id_, "-depth", "8", dir.file("import.ppm")});
    // Resumed before the first ASSERT, since a failed one returns from the test and would leave
    // the program stopped.
    demo_.process().signal(SIGCONT);
    ASSERT_TRUE(import.exited_with(0)) << support::describe(import);
    const auto mine = x11::parse_ppm(support::read_file(dir.file("xwin.ppm")));
    const auto theirs = x11::parse_ppm(support::read_file(dir.file("import.ppm")));
    ASSERT_TRUE(mine);
    ASSERT_TRUE(theirs) << "import wrote something else than raw P6";
    // Width and height are compared as well as the bytes, because images of 2 x 3 and 3 x 2 pixels
    // both hold 18 bytes and could match by content alone.
    EXPECT_EQ(mine->width, theirs->width);
    EXPECT_EQ(mine->height, theirs->height);
    EXPECT_TRUE(mine->rgb == theirs->rgb);
}

} // namespace
