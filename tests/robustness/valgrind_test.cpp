// memcheck over a short real run (software renderer on Xvfb, closed by the
// shim after a few frames): no invalid access anywhere, and no definite leak
// other than the library-owned ones listed, with reasons, in valgrind.supp.

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string_view>

#include "window.hpp"

namespace {

using namespace std::chrono_literals;

constexpr int kValgrindError = 99;

TEST(Valgrind, ShortRunHasNoInvalidAccessAndNoLeakOfItsOwn)
{
    support::TempDir dir;
    const std::string log = dir.file("memcheck.log");
    support::Launch launch;
    launch.preload = support::Preload::forward;
    launch.env = {{"SHIM_CLOSE_AFTER", "10"}, {"SDL_RENDER_DRIVER", "software"}};
    launch.under = {"valgrind",          "--error-exitcode=" + std::to_string(kValgrindError),
                    "--leak-check=full", "--errors-for-leak-kinds=definite",
                    "--num-callers=40",  std::string("--suppressions=") + RT_VALGRIND_SUPP,
                    "--log-file=" + log};
    support::Session session(launch);
    const support::Result r = session.program().wait(240s);
    const std::string report = support::read_file(log);
    ASSERT_FALSE(r.timed_out) << support::describe(r);

    // The figures, for whoever reads the test's output (a child SDL forks
    // before it execs anything writes a report of its own).
    constexpr std::array<std::string_view, 6> kSummaries = {
        "ERROR SUMMARY:", "definitely lost:", "indirectly lost:", "possibly lost:", "still reachable:", "suppressed:"};
    for (const std::string &line : support::split_lines(report)) {
        for (const std::string_view key : kSummaries) {
            const auto at = line.find(key);
            if (line.rfind("==", 0) == 0 && at != std::string::npos) {
                std::printf("memcheck: %s\n", line.substr(at).c_str());
                break;
            }
        }
    }

    EXPECT_EQ(report.find("Invalid read"), std::string::npos) << report.substr(0, 20000);
    EXPECT_EQ(report.find("Invalid write"), std::string::npos) << report.substr(0, 20000);
    EXPECT_EQ(report.find("are definitely lost"), std::string::npos) << report.substr(0, 20000);
    // The run itself went as it should: ten frames, the close, exit 0.
    EXPECT_EQ(session.log().presents(), 11U);
    EXPECT_TRUE(r.exited_with(0)) << support::describe(r) << "\n" << report.substr(0, 20000);
}

} // namespace
