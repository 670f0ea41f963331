// Start-up on a machine without the display or drivers it expects.
#include <gtest/gtest.h>

#include <optional>

#include "program.hpp"
#include "window.hpp"

namespace {

using namespace std::chrono_literals;

struct Refusal {
    const char *name;
    support::Env env;
    // The X server the program is pointed at: none, one that wants a cookie
    // the program lacks, or a good one while the program may open only four
    // descriptors.
    enum { no_server, refusing, few_descriptors } server;
    std::vector<std::string> message;      // pieces of stderr
    std::vector<std::string> sdl3_message; // where SDL 3 says otherwise
};

void PrintTo(const Refusal &refusal, std::ostream *os) { *os << refusal.name; }

class X11Refusal : public testing::TestWithParam<Refusal> {};

// Without an X server it can use, SDL 2 falls back to a driver nobody sees,
// and says nothing of why; SDL 3 never does so by itself, and its SDL_Init
// fails. A driver that does not exist stops SDL_Init itself. Either way:
// exit 1 at once, the reason on stderr, nothing on stdout.
TEST_P(X11Refusal, ExitsAtOnceWithTheReason)
{
    const Refusal &refusal = GetParam();
    const auto &message =
        support::sdl_in_use().on_sdl3() && !refusal.sdl3_message.empty() ? refusal.sdl3_message : refusal.message;
    support::TempDir dir;
    std::vector<std::string> options;
    if (refusal.server == Refusal::refusing) {
        const std::string cookies = dir.file("server.auth");
        support::Options xauth;
        xauth.argv = {"xauth", "-f", cookies, "add", ":0", "MIT-MAGIC-COOKIE-1", "00112233445566778899aabbccddeeff"};
        const auto made = support::run(std::move(xauth));
        ASSERT_TRUE(made.exited_with(0)) << support::describe(made);
        options = {"-auth", cookies};
    }
    std::optional<support::XServer> x;
    if (refusal.server != Refusal::no_server) {
        x.emplace("1024x768x24", options);
    }
    const auto start = std::chrono::steady_clock::now();
    support::Launch launch;
    launch.env = refusal.env;
    if (x) {
        launch.display = x->display();
        launch.env["XAUTHORITY"] = dir.file("no-cookies");
    }
    if (refusal.server == Refusal::few_descriptors) {
        // Room for the standard three and one more, which a descriptor the
        // test was handed (ctest's log) must not take.
        launch.under = {"/bin/sh", "-c", "exec 3>&- && ulimit -n 4 && exec \"$@\"", "sh"};
    }
    const auto r = support::Program(launch).wait(15s);
    EXPECT_TRUE(r.exited_with(1)) << support::describe(r);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    for (const auto &piece : message) {
        EXPECT_NE(r.err.find(piece), std::string::npos) << support::sdl_in_use().describe() << "\n" << r.err;
    }
    EXPECT_EQ(r.out, "");
}

const std::vector<std::string> kNoDisplay = {"no display available", "\"offscreen\"",
                                             "refused the connection or could not be reached"};
// SDL 3 tries every driver it has and fails; the advice comes after its reason.
const std::vector<std::string> kNoDisplaySdl3 = {
    "SDL_Init(video) failed: No available video device; no display available: ",
    "refused the connection or could not be reached"};

INSTANTIATE_TEST_SUITE_P(
    Start, X11Refusal,
    testing::Values(Refusal{"NoDisplay", {}, Refusal::no_server, kNoDisplay, kNoDisplaySdl3},
                    Refusal{"DisplayRefusesTheConnection", {}, Refusal::refusing, kNoDisplay, kNoDisplaySdl3},
                    Refusal{"DisplayOutOfReach", {}, Refusal::few_descriptors, kNoDisplay, kNoDisplaySdl3},
                    // SDL's own reason names the driver it could not find.
                    Refusal{"NoSuchVideoDriver",
                            {{"SDL_VIDEODRIVER", "nosuch"}},
                            Refusal::no_server,
                            {"SDL_Init(video) failed: nosuch"},
                            {}}),
    [](const auto &info) { return std::string(info.param.name); });

// Asking for the offscreen driver is a choice, not an accident: it runs,
// and a close request still ends it (the shim delivers one; nobody can see
// an offscreen window to press its close button). SDL 2 takes the name in
// any case, and from any place in a list of drivers to try. SDL 3 starts
// it only when SDL_VIDEODRIVER is exactly "offscreen", and SDL_Init fails
// on anything else.
struct Request {
    const char *name;
    const char *drivers; // SDL_VIDEODRIVER
    bool runs_on_sdl3;
};

void PrintTo(const Request &request, std::ostream *os) { *os << request.name; }

class X11Offscreen : public testing::TestWithParam<Request> {};

TEST_P(X11Offscreen, RunsWhenAskedFor)
{
    support::Launch launch;
    launch.preload = support::Preload::forward;
    launch.env = {
        {"SDL_VIDEODRIVER", GetParam().drivers}, {"SDL_RENDER_DRIVER", "software"}, {"SHIM_CLOSE_AFTER", "20"}};
    support::Program program(launch);
    const auto r = program.wait(60s);
    if (support::sdl_in_use().on_sdl3() && !GetParam().runs_on_sdl3) {
        EXPECT_TRUE(r.exited_with(1)) << support::describe(r);
        const std::string reason = std::string("SDL_Init(video) failed: ") + GetParam().drivers + " not available";
        EXPECT_NE(r.err.find(reason), std::string::npos) << r.err;
        EXPECT_EQ(program.log().presents(), 0U);
        return;
    }
    EXPECT_TRUE(r.exited_with(0)) << support::describe(r);
    EXPECT_EQ(program.log().presents(), 21U);
}

// With no display, x11 cannot start and SDL goes on down the list.
INSTANTIATE_TEST_SUITE_P(Start, X11Offscreen,
                         testing::Values(Request{"LowerCase", "offscreen", true},
                                         Request{"Capitals", "OFFSCREEN", false},
                                         Request{"AfterX11", "x11,Offscreen", false}),
                         [](const auto &info) { return std::string(info.param.name); });

// Audio is never used: when it cannot start, one warning and on with video.
TEST(X11Audio, UnusableDriverOnlyWarns)
{
    support::Launch launch;
    launch.env = {{"SDL_AUDIODRIVER", "nosuch"}, {"SDL_RENDER_DRIVER", "software"}};
    support::Session demo(launch);
    ASSERT_FALSE(demo.wait_window().empty()) << support::describe(demo.program().wait(1ms));
    ASSERT_TRUE(demo.close());
    const auto r = demo.program().wait(5s);
    EXPECT_TRUE(r.exited_with(0)) << support::describe(r);
    EXPECT_EQ(support::foreign_lines(r.err), std::vector<std::string>{}) << support::sdl_in_use().describe();
    const auto lines = support::own_lines(r.err);
    ASSERT_EQ(lines.size(), 1U) << r.err;
    EXPECT_NE(lines[0].find("SDL_Init"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("nosuch"), std::string::npos) << lines[0];
}

} // namespace
