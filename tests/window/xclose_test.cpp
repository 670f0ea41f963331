// xclose, the tests' close button: what it refuses to read, and how it
// fails on a window it cannot close. That it closes the program's window is
// seen wherever a test ends the program through Session::close.
#include <gtest/gtest.h>

#include "window.hpp"

namespace {

struct Usage {
    const char *name;
    std::vector<std::string> args;
};

void PrintTo(const Usage &c, std::ostream *os) { *os << c.name; }

class XcloseUsage : public testing::TestWithParam<Usage> {};

// Refused before any X server is asked: the child has no DISPLAY.
TEST_P(XcloseUsage, IsABadUsage)
{
    support::Options options;
    options.argv = {RT_XCLOSE};
    options.argv.insert(options.argv.end(), GetParam().args.begin(), GetParam().args.end());
    const support::Result r = support::run(std::move(options));
    EXPECT_TRUE(r.exited_with(2)) << support::describe(r);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("usage: xclose WINDOW_ID"), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Arguments, XcloseUsage,
                         testing::Values(Usage{"no_argument", {}}, Usage{"two_arguments", {"0x400001", "0x400002"}},
                                         Usage{"letters", {"abc"}}, Usage{"negative", {"-5"}}, Usage{"zero", {"0"}},
                                         Usage{"past_29_bits", {"0x20000000"}},
                                         Usage{"past_64_bits", {"99999999999999999999"}}),
                         [](const auto &info) { return std::string(info.param.name); });

struct Help {
    const char *name;
    const char *stdout_path; // "" a file of the harness's
    bool stdout_closed;
    int exit_code;
    const char *err; // the one line on stderr, or "" for none
};

void PrintTo(const Help &c, std::ostream *os) { *os << c.name; }

class XcloseHelp : public testing::TestWithParam<Help> {};

// Usage asked for goes to standard output, and a failure to write it there
// is a failure like any other.
TEST_P(XcloseHelp, SaysWhetherTheUsageWasWritten)
{
    const auto &c = GetParam();
    support::Options options;
    options.argv = {RT_XCLOSE, "--help"};
    options.stdout_path = c.stdout_path;
    options.stdout_closed = c.stdout_closed;
    const support::Result r = support::run(std::move(options));
    EXPECT_TRUE(r.exited_with(c.exit_code)) << support::describe(r);
    EXPECT_EQ(r.err, *c.err == '\0' ? std::string() : std::string(c.err) + "\n");
    if (c.exit_code == 0) {
        EXPECT_EQ(r.out.rfind("usage: xclose WINDOW_ID\n", 0), 0U) << r.out;
    }
}

INSTANTIATE_TEST_SUITE_P(Output, XcloseHelp,
                         testing::Values(Help{"to_a_file", "", false, 0, ""},
                                         Help{"to_a_full_device", "/dev/full", false, 1,
                                              "xclose: cannot write the usage: No space left on device"},
                                         Help{"closed", "", true, 1,
                                              "xclose: cannot write the usage: Bad file descriptor"}),
                         [](const auto &info) { return std::string(info.param.name); });

// Exit status 1 and one line on stderr, not Xlib's report of the X error.
testing::AssertionResult failed_with(const support::Result &r, const std::string &message)
{
    const auto lines = support::split_lines(r.err);
    if (!r.exited_with(1) || lines.size() != 1 || lines[0] != "xclose: " + message) {
        return testing::AssertionFailure() << support::describe(r);
    }
    return testing::AssertionSuccess();
}

TEST(Xclose, FailsOnAWindowItCannotClose)
{
    support::XServer x;
    const support::Result root = support::run_on(x.display(), {"xdotool", "search", "--maxdepth", "0", ""});
    ASSERT_TRUE(root.exited_with(0) && !root.out.empty()) << support::describe(root);

    struct Case {
        std::string id;
        const char *message;
    };
    // The largest id there can be, one in decimal, and a window with no
    // WM_DELETE_WINDOW among its protocols, in decimal as xdotool prints
    // it, and with a leading zero, which is still decimal, not octal.
    const std::string root_id = support::split_lines(root.out)[0];
    for (const Case &c : {Case{"0x1FFFFFFF", "no such window"}, Case{"209715201", "no such window"},
                          Case{root_id, "the window does not accept WM_DELETE_WINDOW"},
                          Case{"0" + root_id, "the window does not accept WM_DELETE_WINDOW"}}) {
        SCOPED_TRACE(c.id);
        EXPECT_TRUE(failed_with(support::run_on(x.display(), {RT_XCLOSE, c.id}), c.message));
    }
}

// `argv` in a private mount namespace whose /dev is empty, standard output
// closed.
support::Result without_dev_null(const std::vector<std::string> &argv)
{
    support::Options options;
    options.argv = {
        "unshare", "--mount", "--map-root-user", "/bin/sh", "-c", "mount -t tmpfs tmpfs /dev && exec \"$@\"", "sh"};
    options.argv.insert(options.argv.end(), argv.begin(), argv.end());
    options.env = {{"DISPLAY", support::kNoDisplay}};
    options.stdout_closed = true;
    return support::run(std::move(options));
}

// A closed standard descriptor that cannot be held on /dev/null could become
// the X connection: xclose stops before anything else, as the program does.
TEST(Xclose, FailsWhenAClosedDescriptorCannotBeHeld)
{
    if (!without_dev_null({"true"}).exited_with(0)) {
        GTEST_SKIP() << "no private mount namespace here (unshare --mount --map-root-user)";
    }
    EXPECT_TRUE(
        failed_with(without_dev_null({RT_XCLOSE, "0x400001"}), "cannot open /dev/null: No such file or directory"));
}

TEST(Xclose, FailsWithoutAnXServer)
{
    EXPECT_TRUE(failed_with(support::run_on(support::kNoDisplay, {RT_XCLOSE, "0x400001"}),
                            "cannot open the X display (is DISPLAY set?)"));
}

} // namespace
