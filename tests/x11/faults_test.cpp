// Start-up on a machine without the display or drivers it expects.
#include <gtest/gtest.h>

#include "harness.hpp"

namespace {

using namespace std::chrono_literals;

support::Result run_program(const x11::Env &changes, const std::string &display, std::chrono::milliseconds deadline)
{
    support::Options options;
    options.argv = {RT_PROGRAM};
    options.env = x11::base_env(display);
    for (const auto &[name, value] : changes) {
        options.env[name] = value;
    }
    return support::run(std::move(options), deadline);
}

struct Refusal {
    const char *name;
    x11::Env env;
    const char *message; // on stderr
};

void PrintTo(const Refusal &refusal, std::ostream *os) { *os << refusal.name; }

class X11Refusal : public testing::TestWithParam<Refusal> {};

// Without an X server SDL falls back to a driver nobody sees; a driver
// that does not exist stops SDL_Init itself. Either way: exit 1 at once,
// the reason on stderr, nothing on stdout.
TEST_P(X11Refusal, ExitsAtOnceWithTheReason)
{
    const Refusal &refusal = GetParam();
    const auto start = std::chrono::steady_clock::now();
    const auto r = run_program(refusal.env, "", 15s);
    EXPECT_TRUE(r.exited_with(1)) << support::describe(r);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_NE(r.err.find(refusal.message), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
}

INSTANTIATE_TEST_SUITE_P(
    Start, X11Refusal,
    testing::Values(Refusal{"NoDisplay", {}, "no display available"},
                    // SDL's own reason names the driver it could not find.
                    Refusal{"NoSuchVideoDriver", {{"SDL_VIDEODRIVER", "nosuch"}}, "SDL_Init(video) failed: nosuch"}),
    [](const auto &info) { return std::string(info.param.name); });

// Asking for the offscreen driver is a choice, not an accident: it runs,
// and a close request still ends it (the shim delivers one; nobody can see
// an offscreen window to press its close button). SDL takes the name in
// any case, and from any place in a list of drivers to try.
struct Request {
    const char *name;
    const char *drivers; // SDL_VIDEODRIVER
};

void PrintTo(const Request &request, std::ostream *os) { *os << request.name; }

class X11Offscreen : public testing::TestWithParam<Request> {};

TEST_P(X11Offscreen, RunsWhenAskedFor)
{
    support::TempDir dir;
    const auto r = run_program({{"SDL_VIDEODRIVER", GetParam().drivers},
                                {"SDL_RENDER_DRIVER", "software"},
                                {"LD_PRELOAD", RT_SHIM},
                                {"ASAN_OPTIONS", "verify_asan_link_order=0"},
                                {"SHIM_MODE", "forward"},
                                {"SHIM_LOG", dir.file("shim.log")},
                                {"SHIM_CLOSE_AFTER", "20"}},
                               "", 60s);
    EXPECT_TRUE(r.exited_with(0)) << support::describe(r);
    EXPECT_EQ(x11::read_shim_log(dir.file("shim.log")).presents, 21U);
}

// With no display, x11 cannot start and SDL goes on down the list.
INSTANTIATE_TEST_SUITE_P(Start, X11Offscreen,
                         testing::Values(Request{"LowerCase", "offscreen"}, Request{"Capitals", "OFFSCREEN"},
                                         Request{"AfterX11", "x11,Offscreen"}),
                         [](const auto &info) { return std::string(info.param.name); });

// Audio is never used: when it cannot start, one warning and on with video.
TEST(X11Audio, UnusableDriverOnlyWarns)
{
    x11::Demo demo({{"SDL_AUDIODRIVER", "nosuch"}, {"SDL_RENDER_DRIVER", "software"}});
    const std::string id = demo.wait_window();
    ASSERT_FALSE(id.empty()) << support::describe(demo.process().wait(1ms));
    const auto sent = demo.xwin({RT_XWIN, "close", id});
    ASSERT_TRUE(sent.exited_with(0)) << support::describe(sent);
    const auto r = demo.process().wait(5s);
    EXPECT_TRUE(r.exited_with(0)) << support::describe(r);
    const auto lines = support::split_lines(r.err);
    ASSERT_EQ(lines.size(), 1U) << r.err;
    EXPECT_NE(lines[0].find("SDL_Init"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("nosuch"), std::string::npos) << lines[0];
}

} // namespace
