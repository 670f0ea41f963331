// The CPU reference: its rules for a closed strip, the tuned rasteriser
// against the textbook one, and frame 1 against SDL's own software renderer.

#include "reference.hpp"

#include <SDL.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <numeric>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

// A folder of the test's own under TMPDIR (unset or empty: /tmp), removed
// with all it holds when the test is done.
class TempDir {
public:
    TempDir()
    {
        const char *env = std::getenv("TMPDIR");
        std::string pattern = std::string(env != nullptr && *env != '\0' ? env : "/tmp") + "/rt-reference-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp " + pattern + ": " + std::strerror(errno));
        }
        path_ = pattern;
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    ~TempDir()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// A frame of the given triangles last, after a filler: one pixel, (5, 300),
// drawn over and over, out of every case's way.
ref::Frame frame_of(const std::vector<ref::Triangle> &cases)
{
    ref::Frame f;
    const ref::Triangle dot{1, 2, 3, {5, 5, 5}, {300, 300, 300}};
    f.fill(dot);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        f[f.size() - cases.size() + i] = cases[i];
    }
    return f;
}

long differing(const std::vector<Uint32> &sdl, const ref::Canvas &canvas)
{
    long differ = 0;
    for (int y = 0; y < ref::kSize; ++y) {
        for (int x = 0; x < ref::kSize; ++x) {
            const Uint32 pixel = sdl[(static_cast<std::size_t>(y) * ref::kSize) + static_cast<std::size_t>(x)];
            differ += (pixel & 0xFFFFFFU) != canvas.at(x, y) ? 1 : 0;
        }
    }
    return differ;
}

std::set<std::pair<int, int>> lit(const ref::Canvas &c)
{
    std::set<std::pair<int, int>> out;
    for (int y = 0; y < ref::kSize; ++y) {
        for (int x = 0; x < ref::kSize; ++x) {
            if (c.at(x, y) != 0) {
                out.insert({x, y});
            }
        }
    }
    return out;
}

// The pixels the textbook rasteriser lights for one triangle.
std::set<std::pair<int, int>> textbook_pixels(const ref::Triangle &t)
{
    ref::Canvas canvas;
    ref::draw_textbook(frame_of({t}), canvas);
    auto got = lit(canvas);
    EXPECT_EQ(got.erase({5, 300}), 1U);
    return got;
}

// Small strips worked out by hand from SDL's point method: every segment
// stops one pixel short of its end, which the next one starts on.
TEST(ReferenceRules, ClosedStripsSetTheseExactPixels)
{
    struct Case {
        const char *what;
        ref::Triangle t;
        std::set<std::pair<int, int>> pixels; // empty: only `count` is checked
        std::size_t count;
        unsigned writes;
    };
    const std::vector<Case> cases = {
        {"right triangle, the slope stepping on its tie",
         {9, 9, 9, {10, 14, 14}, {10, 10, 12}},
         {{10, 10}, {11, 10}, {12, 10}, {13, 10}, {14, 10}, {14, 11}, {14, 12}, {13, 11}, {12, 11}},
         9,
         10},
        {"all corners equal: one pixel", {9, 9, 9, {30, 30, 30}, {40, 40, 40}}, {{30, 40}}, 1, 1},
        {"two corners equal: a line there and back",
         {9, 9, 9, {50, 50, 53}, {5, 5, 5}},
         {{50, 5}, {51, 5}, {52, 5}, {53, 5}},
         4,
         6},
        // The diagonal, the bottom row and the left column, 511 pixels each, none shared.
        {"window corners", {9, 9, 9, {0, 511, 0}, {0, 511, 511}}, {}, 1533, 1533},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        auto got = textbook_pixels(c.t);
        if (!c.pixels.empty()) {
            EXPECT_EQ(got, c.pixels);
        }
        EXPECT_EQ(got.size(), c.count);
        EXPECT_EQ(ref::frame_work(frame_of({c.t})).pixels - (ref::kTriangles - 1), c.writes);
    }
}

// Lines in every direction and of every slope up to a length of 40, from
// one centre: the tuned walk (closed form, bands, runs) must pick the very
// pixels of the step-by-step one, ties included.
TEST(ReferenceRules, TunedAgreesWithTextbookOnEveryShortLine)
{
    std::vector<ref::Triangle> lines;
    for (int dy = -40; dy <= 40; ++dy) {
        for (int dx = -40; dx <= 40; ++dx) {
            // A there-and-back strip: both directions of the same segment.
            lines.push_back({static_cast<std::uint8_t>(dx + 100),
                             static_cast<std::uint8_t>(dy + 100),
                             7,
                             {256, 256 + dx, 256},
                             {250, 250 + dy, 250}});
        }
    }
    for (std::size_t first = 0; first < lines.size(); first += ref::kTriangles / 2) {
        const std::size_t last = std::min(lines.size(), first + ref::kTriangles / 2);
        const ref::Frame f =
            frame_of({lines.begin() + static_cast<long>(first), lines.begin() + static_cast<long>(last)});
        ref::Canvas a;
        ref::Canvas b;
        ref::draw_textbook(f, a);
        ref::draw_tuned(f, b);
        ASSERT_TRUE(a == b) << "lines " << first << ".." << last;
    }
}

TEST(ReferenceRules, TunedAgreesWithTextbookOnTheProgramsFrames)
{
    std::srand(1); // glibc's default seed: the program's own sequence
    ref::Frame f;
    ref::Canvas a;
    ref::Canvas b;
    for (int i = 1; i <= 40; ++i) {
        ref::next_frame(f);
        ref::draw_textbook(f, a);
        ref::draw_tuned(f, b);
        ASSERT_TRUE(a == b) << "frame " << i;
    }
}

std::vector<ref::Frame> programs_frames(int count)
{
    std::srand(1);
    std::vector<ref::Frame> frames(static_cast<std::size_t>(count));
    for (ref::Frame &f : frames) {
        ref::next_frame(f);
    }
    return frames;
}

// Whole frames on several threads: each must come out as draw_tuned draws
// it, whichever thread's canvas it lands in, and be done only after it and
// every frame before it were drawn, each once; a frame held up holds up the
// drawing of no other.
TEST(ReferenceRules, FramesInFlightAreTunedsAndDoneInOrder)
{
    const std::vector<ref::Frame> program = programs_frames(24);
    std::vector<ref::Canvas> want(program.size());
    for (std::size_t i = 0; i < program.size(); ++i) {
        ref::draw_tuned(program[i], want[i]);
    }
    struct Case {
        const char *what;
        unsigned threads;
        std::uint64_t count;
        int slow; // a frame whose drawing is held up, so the later ones finish first; -1 none
    };
    const std::vector<Case> cases = {
        {"one thread", 1, 24, -1},
        {"three threads", 3, 24, -1},
        {"one per CPU", 0, 24, -1},
        {"the first frame held up", 4, 24, 0},
        {"a middle frame held up", 4, 24, 9},
        {"more threads than frames", 7, 3, -1},
        {"no frames", 3, 0, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ref::FramesInFlight flight(c.threads);
        std::mutex mutex;
        std::vector<int> drawn(c.count, 0);
        std::vector<std::uint64_t> done;
        std::uint64_t wrong = 0;
        bool early = false;
        long passed = 0; // frames drawn while the slow one was held up
        flight.draw(
            c.count, [&program](std::uint64_t n) -> const ref::Frame & { return program[n]; },
            [&](std::uint64_t n, const ref::Canvas &canvas) {
                if (static_cast<int>(n) == c.slow) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    const std::lock_guard<std::mutex> lock(mutex);
                    passed = std::count(drawn.begin() + c.slow + 1, drawn.end(), 1);
                }
                const bool same = canvas == want[n];
                const std::lock_guard<std::mutex> lock(mutex);
                ++drawn[n];
                wrong += same ? 0 : 1;
            },
            [&](std::uint64_t n) {
                const std::lock_guard<std::mutex> lock(mutex);
                early = early || std::count(drawn.begin(), drawn.begin() + static_cast<long>(n) + 1, 0) != 0;
                done.push_back(n);
            });
        EXPECT_EQ(wrong, 0U) << "frames unlike draw_tuned's";
        EXPECT_FALSE(early) << "a frame done before one at or before it was drawn";
        EXPECT_EQ(drawn, std::vector<int>(c.count, 1));
        std::vector<std::uint64_t> in_order(c.count);
        std::iota(in_order.begin(), in_order.end(), 0);
        EXPECT_EQ(done, in_order);
        if (c.slow >= 0) {
            EXPECT_GT(passed, 0) << "the other threads waited for the slow frame";
        }
        EXPECT_EQ(flight.threads(), c.threads == 0 ? ref::usable_cpus() : c.threads);
    }
}

TEST(ReferenceRules, FrameOneIsTheProgramsFirstTriangles)
{
    std::srand(1);
    ref::Frame f;
    ref::next_frame(f);
    EXPECT_EQ(
        (std::vector<int>{f[0].r, f[0].g, f[0].b, f[0].x[0], f[0].y[0], f[0].x[1], f[0].y[1], f[0].x[2], f[0].y[2]}),
        (std::vector<int>{162, 151, 163, 115, 81, 255, 74, 236, 297}));
    EXPECT_EQ(
        (std::vector<int>{f[1].r, f[1].g, f[1].b, f[1].x[0], f[1].y[0], f[1].x[1], f[1].y[1], f[1].x[2], f[1].y[2]}),
        (std::vector<int>{82, 107, 121, 498, 251, 483, 326, 124, 194}));
}

// ---- the CPUs the all-cores ceiling uses -------------------------------------

// A cgroup v2 tree in a folder: "top" is the hierarchy's mount point, the
// cgroup is top/a/b, and each case writes cpu.max where it says.
TEST(UsableCpus, TheTightestQuotaFromTheCgroupUpRoundedDown)
{
    struct Case {
        const char *what;
        std::map<std::string, std::string> cpu_max; // folder below the TempDir -> contents
        unsigned want;
    };
    const std::vector<Case> cases = {
        {"no quota anywhere", {}, 0},
        {"max at every level", {{"top/a/b", "max 100000"}, {"top/a", "max 100000"}}, 0},
        {"its own quota, rounded down", {{"top/a/b", "250000 100000"}}, 2},
        {"less than one CPU is one", {{"top/a/b", "50000 100000"}}, 1},
        {"a quota above it holds", {{"top/a/b", "max 100000"}, {"top/a", "300000 100000"}}, 3},
        {"the tightest of them", {{"top/a/b", "400000 100000"}, {"top/a", "100000 100000"}}, 1},
        {"at the mount point too", {{"top", "200000 50000"}}, 4},
        {"nothing above the mount point", {{"", "100000 100000"}}, 0},
        {"a file that is no quota", {{"top/a/b", "lots 100000"}, {"top/a", "100000 0"}}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const TempDir tmp;
        std::filesystem::create_directories(tmp.file("top/a/b"));
        for (const auto &[folder, text] : c.cpu_max) {
            std::ofstream(tmp.path() + "/" + folder + "/cpu.max") << text << "\n";
        }
        EXPECT_EQ(ref::cgroup_cpu_limit(tmp.file("top"), tmp.file("top/a/b")), c.want);
        EXPECT_EQ(ref::cgroup_cpu_limit(tmp.file("top/"), tmp.file("top/a/b")), c.want)
            << "the mount point with a slash";
    }
    const TempDir tmp;
    std::filesystem::create_directories(tmp.file("top/a"));
    std::filesystem::create_directories(tmp.file("topx"));
    std::ofstream(tmp.file("topx/cpu.max")) << "100000 100000\n";
    EXPECT_EQ(ref::cgroup_cpu_limit(tmp.file("top"), tmp.file("topx")), 0U) << "a folder outside the hierarchy";
}

// ---- against SDL --------------------------------------------------------------

// SDL's software renderer on a window of the dummy video driver: the same
// renderer the program gets with SDL_RENDER_DRIVER=software, no display
// needed. (SDL_CreateSoftwareRenderer would not do: it always draws with
// the driver's line method, whatever the hint says.)
class AgainstSdl : public ::testing::TestWithParam<const char *> {
protected:
    void SetUp() override
    {
        // Over the environment's settings, which would otherwise win.
        SDL_SetHintWithPriority(SDL_HINT_VIDEODRIVER, "dummy", SDL_HINT_OVERRIDE);
        SDL_SetHintWithPriority(SDL_HINT_RENDER_DRIVER, "software", SDL_HINT_OVERRIDE);
        const char *method = GetParam();
        SDL_SetHintWithPriority(SDL_HINT_RENDER_LINE_METHOD, method[0] != '\0' ? method : nullptr, SDL_HINT_OVERRIDE);
        ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError();
        window_ = SDL_CreateWindow("reference test", 0, 0, ref::kSize, ref::kSize, 0);
        ASSERT_NE(window_, nullptr) << SDL_GetError();
        renderer_ = SDL_CreateRenderer(window_, -1, 0);
        ASSERT_NE(renderer_, nullptr) << SDL_GetError();
        SDL_RendererInfo info;
        SDL_GetRendererInfo(renderer_, &info);
        ASSERT_STREQ(info.name, "software");
    }
    void TearDown() override
    {
        if (renderer_ != nullptr) {
            SDL_DestroyRenderer(renderer_);
        }
        if (window_ != nullptr) {
            SDL_DestroyWindow(window_);
        }
        SDL_Quit();
    }

    // The frame's triangles through the calls the program makes.
    void draw_with_sdl(const ref::Frame &frame)
    {
        SDL_SetRenderDrawColor(renderer_, 0, 0, 0, 255);
        SDL_RenderClear(renderer_);
        for (const ref::Triangle &t : frame) {
            SDL_SetRenderDrawColor(renderer_, t.r, t.g, t.b, 255);
            const SDL_Point strip[4] = {{t.x[0], t.y[0]}, {t.x[1], t.y[1]}, {t.x[2], t.y[2]}, {t.x[0], t.y[0]}};
            SDL_RenderDrawLines(renderer_, strip, 4);
        }
    }

    SDL_Window *window_ = nullptr;
    SDL_Renderer *renderer_ = nullptr;
};

TEST_P(AgainstSdl, FramesAgreePixelForPixel)
{
    std::srand(1); // glibc's default seed: the program's own sequence
    ref::Frame f;
    for (int frame = 1; frame <= 2; ++frame) {
        ref::next_frame(f);
        draw_with_sdl(f);
        std::vector<Uint32> sdl(static_cast<std::size_t>(ref::kSize) * ref::kSize);
        ASSERT_EQ(SDL_RenderReadPixels(renderer_, nullptr, SDL_PIXELFORMAT_RGB888, sdl.data(), ref::kSize * 4), 0)
            << SDL_GetError();

        ref::Canvas canvas;
        ref::draw_tuned(f, canvas);
        const long differ = differing(sdl, canvas);
        EXPECT_EQ(differ, 0) << "frame " << frame << ": " << 100.0 * static_cast<double>(differ) / (512.0 * 512.0)
                             << " % of the pixels differ";
    }
}

// "" is SDL's default (points, Bresenham in SDL_render.c); 2 is the driver's
// own line code (SDL_DrawLine), which the software renderer also gets right.
INSTANTIATE_TEST_SUITE_P(LineMethods, AgainstSdl, ::testing::Values("", "1", "2"), [](const auto &info) {
    return std::string(info.param[0] ? "method" : "default") + info.param;
});

} // namespace
