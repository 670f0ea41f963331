// The harness's rules where a slip would quietly change every test: what a
// child inherits from the shell that started the suite, and how the shim's
// log is read while it grows.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "environment.hpp"
#include "process.hpp"
#include "shim_log.hpp"

namespace {

std::vector<std::string> child_of(const std::vector<const char *> &parent, const support::Env &settings)
{
    std::vector<const char *> envp = parent;
    envp.push_back(nullptr);
    return support::child_environment(settings, envp.data());
}

const char *const kLsan = "LSAN_OPTIONS=suppressions=" RT_LSAN_SUPP ":print_suppressions=0";
// On a private X server, so that SDL 3 does not look for the session's
// Wayland compositor.
const char *const kX11 = "XDG_SESSION_TYPE=x11";

struct Inheritance {
    const char *name;
    std::vector<const char *> parent;
    support::Env settings;
    std::vector<std::string> child; // sorted
};

void PrintTo(const Inheritance &c, std::ostream *os) { *os << c.name; }

class ChildEnvironment : public testing::TestWithParam<Inheritance> {};

TEST_P(ChildEnvironment, KeepsTheShellButNotItsBackend)
{
    EXPECT_EQ(child_of(GetParam().parent, GetParam().settings), GetParam().child);
}

INSTANTIATE_TEST_SUITE_P(
    Shells, ChildEnvironment,
    testing::Values(
        Inheritance{"wayland_session",
                    {"HOME=/root", "SDL_VIDEODRIVER=wayland", "SDL_RENDER_DRIVER=nosuch", "WAYLAND_DISPLAY=wayland-9",
                     "XDG_SESSION_TYPE=wayland", "DISPLAY=:0", "PATH=/usr/bin"},
                    {},
                    {"HOME=/root", kLsan, "PATH=/usr/bin", kX11}},
        Inheritance{"preloads_and_gl",
                    {"LD_PRELOAD=/x.so", "LD_LIBRARY_PATH=/opt", "SHIM_MODE=forward", "LIBGL_ALWAYS_SOFTWARE=1",
                     "MESA_LOADER_DRIVER_OVERRIDE=zink", "SDL_AUDIODRIVER=pulse"},
                    {},
                    {kLsan, kX11}},
        // Names are whole names, prefixes end in '*': DISPLAYS is kept.
        Inheritance{"gl_vendors_linker_and_x_authority",
                    {"GALLIUM_DRIVER=llvmpipe", "__GLX_VENDOR_LIBRARY_NAME=nvidia",
                     "__EGL_VENDOR_LIBRARY_FILENAMES=/x.json", "EGL_PLATFORM=wayland", "XAUTHORITY=/root/.Xauthority",
                     "WAYLAND_SOCKET=3", "LD_AUDIT=/audit.so", "DISPLAYS=2"},
                    {},
                    {"DISPLAYS=2", kLsan, kX11}},
        Inheritance{"test_settings_win",
                    {"SDL_RENDER_DRIVER=opengl", "TERM=xterm"},
                    {{"SDL_RENDER_DRIVER", "software"},
                     {"DISPLAY", ":7"},
                     {"TERM", std::nullopt},
                     {"XDG_SESSION_TYPE", std::nullopt}},
                    {"DISPLAY=:7", kLsan, "SDL_RENDER_DRIVER=software"}},
        // A sanitized program would refuse the preload; the caller's own
        // sanitizer options stay.
        Inheritance{"preload_under_sanitizers",
                    {"ASAN_OPTIONS=detect_leaks=1"},
                    {{"LD_PRELOAD", "/shim.so"}},
                    {"ASAN_OPTIONS=detect_leaks=1:verify_asan_link_order=0", "LD_PRELOAD=/shim.so", kLsan, kX11}}),
    [](const auto &info) { return std::string(info.param.name); });

// TMPDIR as the test's own process sees it, put back afterwards.
class WithTmpdir {
public:
    explicit WithTmpdir(const std::optional<std::string> &value)
    {
        if (const char *old = std::getenv("TMPDIR")) {
            old_ = old;
        }
        set(value);
    }
    WithTmpdir(const WithTmpdir &) = delete;
    WithTmpdir &operator=(const WithTmpdir &) = delete;
    ~WithTmpdir() { set(old_); }

private:
    static void set(const std::optional<std::string> &value)
    {
        if (value) {
            setenv("TMPDIR", value->c_str(), 1);
        } else {
            unsetenv("TMPDIR");
        }
    }
    std::optional<std::string> old_;
};

struct TmpdirCase {
    const char *name;
    std::optional<std::string> tmpdir; // below the test's own folder; "" as such
    bool used;                         // the files go there, or else to /tmp
};

void PrintTo(const TmpdirCase &c, std::ostream *os) { *os << c.name; }

class TemporaryFiles : public testing::TestWithParam<TmpdirCase> {};

// An empty TMPDIR means none, as for the shell and Python, not the root
// folder; one the dynamic linker would cut in LD_PRELOAD is passed over, so
// a library copied there can still be preloaded.
TEST_P(TemporaryFiles, GoUnderTmpdirOrElseTmp)
{
    const auto &c = GetParam();
    support::TempDir outer;
    std::optional<std::string> tmpdir = c.tmpdir;
    if (tmpdir && !tmpdir->empty()) {
        tmpdir = outer.file(*tmpdir);
        std::filesystem::create_directory(*tmpdir);
    }
    const std::string expected = c.used ? *tmpdir : "/tmp";
    WithTmpdir env(tmpdir);

    support::TempDir dir;
    EXPECT_EQ(std::filesystem::path(dir.path()).parent_path(), expected);
    support::Options options;
    options.argv = {"true"};
    support::Process child(options);
    EXPECT_EQ(std::filesystem::path(child.stdout_path()).parent_path(), expected);
    EXPECT_TRUE(child.wait(std::chrono::seconds(10)).exited_with(0));
}

INSTANTIATE_TEST_SUITE_P(Tmpdir, TemporaryFiles,
                         testing::Values(TmpdirCase{"unset", std::nullopt, false}, TmpdirCase{"empty", "", false},
                                         TmpdirCase{"plain", "tmp", true}, TmpdirCase{"with_space", "my tmp", false},
                                         TmpdirCase{"with_colon", "tmp:1", false},
                                         TmpdirCase{"with_dollar", "$LIB", false}),
                         [](const auto &info) { return std::string(info.param.name); });

struct LibraryFolder {
    const char *name;
    const char *folder;
};

void PrintTo(const LibraryFolder &c, std::ostream *os) { *os << c.name; }

class PreloadPath : public testing::TestWithParam<LibraryFolder> {};

// Whatever folder the library is in, LD_PRELOAD gets one path to the very
// file, and a path that is fine as it is stays as it is.
TEST_P(PreloadPath, NamesTheLibraryInOnePiece)
{
    support::TempDir dir;
    const std::string folder = dir.file(GetParam().folder);
    std::filesystem::create_directory(folder);
    const std::string library = folder + "/libx.so";
    std::ofstream(library) << "x";

    const std::string path = support::preload_path(library);
    EXPECT_TRUE(support::preload_safe(path)) << path;
    EXPECT_TRUE(std::filesystem::equivalent(path, library)) << path;
    if (support::preload_safe(library)) {
        EXPECT_EQ(path, library);
    }
    EXPECT_EQ(support::preload_path(library), path) << "one link per library";
}

INSTANTIATE_TEST_SUITE_P(Folders, PreloadPath,
                         testing::Values(LibraryFolder{"plain", "plain"}, LibraryFolder{"space", "a b"},
                                         LibraryFolder{"colon", "a:b"}, LibraryFolder{"dollar", "$ORIGIN"}),
                         [](const auto &info) { return std::string(info.param.name); });
// RT_SDL_LIBDIR puts a folder's SDL before the system's, in place of the
// caller's LD_LIBRARY_PATH; one that cannot be that SDL stops the test
// rather than let it pass on the system's.
TEST(SdlLibrary, ChosenFolderComesFirstAndIsNamedWithItsVersions)
{
    support::TempDir dir;
    for (const char *file : {"libSDL2-2.0.so.0.3200.54", "libSDL3.so.0.2.10"}) {
        std::ofstream(dir.file(file)).put('\n');
    }
    ASSERT_EQ(symlink("libSDL2-2.0.so.0.3200.54", dir.file("libSDL2-2.0.so.0").c_str()), 0);
    ASSERT_EQ(symlink("libSDL3.so.0.2.10", dir.file("libSDL3.so.0").c_str()), 0);
    const std::string setting = "RT_SDL_LIBDIR=" + dir.path();

    EXPECT_EQ(child_of({"LD_LIBRARY_PATH=/opt/sdl", setting.c_str()}, {}),
              (std::vector<std::string>{"LD_LIBRARY_PATH=" + dir.path(), kLsan, setting, kX11}));
    const std::vector<const char *> parent = {setting.c_str(), nullptr};
    const support::Sdl sdl = support::sdl_in_use(parent.data());
    EXPECT_EQ(sdl.version, "2.32.54");
    EXPECT_EQ(sdl.sdl3, "3.2.10");
    EXPECT_EQ(sdl.describe(), "SDL 2.32.54 (in " + dir.path() + ") over SDL 3.2.10");
}

TEST(SdlLibrary, AFolderThatHoldsNoSdlStopsTheRun)
{
    support::TempDir dir;
    for (const std::string &folder : {dir.file("missing"), dir.path()}) {
        const std::string setting = "RT_SDL_LIBDIR=" + folder;
        EXPECT_THROW(child_of({setting.c_str()}, {}), std::runtime_error) << folder;
    }
}

// A log read while the shim is still writing it: a line cut short is taken
// once it is whole, forward mode's time stamps are not arguments but kept,
// its own lines are noted in order, a present that does not count on from
// the last is told, and lines the reader does not know are kept but counted
// nowhere.
TEST(ShimLogReader, TakesLinesAsTheyCome)
{
    support::TempDir dir;
    const std::string path = dir.file("shim.log");
    std::ofstream out(path, std::ios::binary);
    support::ShimLog log(path);
    const auto write = [&](const std::string &text) {
        out << text << std::flush;
        log.update();
    };

    write("GetTicks -> 3000 @81234000000\nPollEvent -> 1 0x200 14\nPollEvent -> 1 0x3");
    EXPECT_EQ(log.drained(support::kWindowEvent), 1U);
    EXPECT_EQ(log.drained((support::kWindowEvent << 8) | 14), 1U);
    EXPECT_EQ(log.drained(support::kKeyDown), 0U);
    write("00\nPollEvent -> 0\nShot 512 512 /tmp/a b.ppm\nRenderPresent 12 @81234567890\nprintf FPS 333.333344\n");
    EXPECT_EQ(log.drained(support::kKeyDown), 1U);
    EXPECT_EQ(log.presents(), 12U);
    EXPECT_EQ(log.empty_drains_in_a_row(), 0U);
    EXPECT_EQ(log.rate_lines(), std::vector<std::string>{"FPS 333.333344"});
    write("PollEvent -> 0\nCloseQueued 13 frames\nRenderPresent 13 @81234577890\n");
    EXPECT_EQ(log.presents(), 13U);
    EXPECT_EQ(log.empty_drains_in_a_row(), 1U);
    EXPECT_EQ(log.misnumbered_presents(), 1U) << "none, then 12";
    write("ShotFailed cannot write /x/f.ppm: No such file or directory\nRenderPresent 13\nGetTicks -> 3100\n");
    EXPECT_EQ(log.misnumbered_presents(), 2U) << "13 twice";
    EXPECT_EQ(log.present_times(), (std::vector<long long>{81234567890LL, 81234577890LL}));
    EXPECT_EQ(log.tick_times(), std::vector<long long>{81234000000LL});
    EXPECT_EQ(log.lines_of("GetTicks"), 2U);
    EXPECT_EQ(log.lines_of("RenderPresent"), 3U);
    EXPECT_EQ(log.lines_of("Init"), 0U);
    EXPECT_EQ(log.notes(), (std::vector<std::string>{"Shot 512 512 /tmp/a b.ppm", "CloseQueued 13 frames",
                                                     "ShotFailed cannot write /x/f.ppm: No such file or directory"}));

    ASSERT_EQ(log.calls().size(), 13U);
    const support::Call &ticks = log.calls()[0];
    EXPECT_EQ(ticks.name, "GetTicks");
    EXPECT_EQ(ticks.rest, "-> 3000");
    EXPECT_EQ(ticks.at_ns, 81234000000LL);
    EXPECT_EQ(support::numbers(log.calls()[5]), (std::vector<long long>{12}));
    EXPECT_EQ(log.calls()[4].rest, "512 512 /tmp/a b.ppm");
    EXPECT_FALSE(log.calls()[4].at_ns);
}

} // namespace
