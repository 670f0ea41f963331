#include "reference.hpp"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace ref {

void next_frame(Frame &frame)
{
    for (Triangle &t : frame) {
        t.b = static_cast<std::uint8_t>(std::rand() % 255);
        t.g = static_cast<std::uint8_t>(std::rand() % 255);
        t.r = static_cast<std::uint8_t>(std::rand() % 255);
        for (int k = 0; k < 3; ++k) {
            t.x[k] = std::rand() % kSize;
            t.y[k] = std::rand() % kSize;
        }
    }
}

// SDL's point method for a strip A,B,C,A (SDL_render.c, RenderDrawLinesWithRectsF):
// each segment between distinct corners is walked from its start and stops
// one pixel short of its end, which the next segment starts on; a segment
// between equal corners is skipped; and when every segment was skipped (all
// three corners equal) the closing one plots its single pixel. Axis-aligned
// segments become one-pixel-wide rectangles there, covering the same pixels.

// Lines come as x1, y1, x2, y2 (and pointer, count, colour) everywhere here.
// NOLINTBEGIN(bugprone-easily-swappable-parameters)
namespace {

constexpr int kPitch = Canvas::kPitch;

std::uint32_t colour(const Triangle &t)
{
    return (std::uint32_t{t.r} << 16) | (std::uint32_t{t.g} << 8) | std::uint32_t{t.b};
}

bool same(const Triangle &t, int i, int j) { return t.x[i] == t.x[j] && t.y[i] == t.y[j]; }

// ---- textbook ---------------------------------------------------------------

void set_pixel(Canvas &canvas, int x, int y, std::uint32_t c)
{
    if (x < 0 || y < 0 || x >= kSize || y >= kSize) {
        return;
    }
    canvas.data()[static_cast<std::size_t>(y) * kPitch + static_cast<std::size_t>(x)] = c;
}

// Bresenham as it is usually written: both axes stepped every time, the
// direction chosen by the sign of the decision variable.
template <class Plot> void textbook_walk(int x1, int y1, int x2, int y2, Plot plot)
{
    const int dx = std::abs(x2 - x1);
    const int dy = std::abs(y2 - y1);
    const bool x_major = dx >= dy;
    const int n = x_major ? dx : dy;
    int d = x_major ? 2 * dy - dx : 2 * dx - dy;
    const int dinc1 = x_major ? 2 * dy : 2 * dx;
    const int dinc2 = x_major ? 2 * (dy - dx) : 2 * (dx - dy);
    int xinc1 = x_major ? 1 : 0;
    int xinc2 = 1;
    int yinc1 = x_major ? 0 : 1;
    int yinc2 = 1;
    if (x1 > x2) {
        xinc1 = -xinc1, xinc2 = -xinc2;
    }
    if (y1 > y2) {
        yinc1 = -yinc1, yinc2 = -yinc2;
    }
    int x = x1;
    int y = y1;
    for (int i = 0; i < n; ++i) {
        plot(x, y);
        if (d < 0) {
            d += dinc1;
            x += xinc1;
            y += yinc1;
        } else {
            d += dinc2;
            x += xinc2;
            y += yinc2;
        }
    }
}

void textbook_line(Canvas &canvas, int x1, int y1, int x2, int y2, std::uint32_t c)
{
    textbook_walk(x1, y1, x2, y2, [&canvas, c](int x, int y) { set_pixel(canvas, x, y, c); });
}

// ---- tuned ------------------------------------------------------------------

// Two things make the textbook loop slow, and the tuned one avoids both.
//
// The walk's closed form: after k steps along the major axis Bresenham has
// taken m(k) = floor((2*minor*k + major) / (2*major)) steps along the minor
// one (a tie, d == 0, steps). With a 32.32 fixed-point reciprocal that floor
// is exact for every line that fits the window (numerators below 2^20,
// denominators below 2^10), so a pixel's address does not wait for the
// previous decision, and a line can be entered at any step.
//
// Memory: a frame is over 1 MiB of pixels, twice this CPU's L2, and a steep
// line touches a new cache line with every pixel. So the frame is drawn in
// two bands of 256 rows, each about the size of L2; every band takes each
// segment's part inside it, in the program's order, so later triangles still
// cover earlier ones. (Narrower bands fit L1 but cost more in re-entering
// segments than they save.)
//
// Shallow lines are runs along rows, written a few pixels per store.

constexpr int kBandRows = 256;

// A 64-bit division costs dozens of cycles and a segment needs two, so the
// reciprocals of every denominator a window-sized line can have are made once.
std::uint64_t reciprocal(std::uint64_t denominator)
{
    static const std::vector<std::uint64_t> table = [] {
        std::vector<std::uint64_t> t(2 * kSize + 1, 0);
        for (std::uint64_t d = 1; d < t.size(); ++d) {
            t[d] = ((std::uint64_t{1} << 32) + d - 1) / d;
        }
        return t;
    }();
    return table[denominator];
}

struct Segment {
    std::uint32_t colour;
    int x1, y1;
    int ymin, ymax; // rows the segment touches
    int n;          // pixels (steps along the major axis)
    int dmin;       // extent along the minor axis; 0: a row run
    bool x_major;
    int sign_y;            // +1 or -1
    std::ptrdiff_t major;  // address step along the major axis
    std::ptrdiff_t minor;  // and along the minor one
    std::uint64_t rec;     // reciprocal of 2n
    std::uint64_t rec_min; // reciprocal of 2*dmin (x-major only)
};

// floor(num * (1 / den)) for 0 <= num < 2^20, den < 2^10, den given as its
// reciprocal.
inline int divide(std::uint64_t num, std::uint64_t rec) { return static_cast<int>((num * rec) >> 32); }

Segment make_segment(int x1, int y1, int x2, int y2, std::uint32_t c)
{
    Segment s{};
    s.colour = c;
    int dx = x2 - x1;
    int dy = y2 - y1;
    s.sign_y = dy < 0 ? -1 : 1;
    const std::ptrdiff_t sx = dx < 0 ? -1 : 1;
    const std::ptrdiff_t sy = dy < 0 ? -kPitch : kPitch;
    dx = std::abs(dx);
    dy = std::abs(dy);
    if (dx == 0 && dy == 0) { // a lone pixel: a row run of one
        dx = 1;
    }
    if (dy == 0) { // a row run, stored left to right
        s.x1 = sx > 0 ? x1 : x1 - dx + 1;
        s.y1 = y1;
        s.ymin = s.ymax = y1;
        s.n = dx;
        s.x_major = true;
        return s;
    }
    s.x1 = x1;
    s.y1 = y1;
    s.ymin = std::min(y1, y2);
    s.ymax = std::max(y1, y2);
    s.x_major = dx >= dy;
    if (s.x_major) {
        s.major = sx, s.minor = sy, s.n = dx, s.dmin = dy;
        s.rec_min = reciprocal(2 * static_cast<std::uint64_t>(dy));
    } else {
        s.major = sy, s.minor = sx, s.n = dy, s.dmin = dx;
    }
    s.rec = reciprocal(2 * static_cast<std::uint64_t>(s.n));
    return s;
}

// First step k at which an x-major walk is `rows` rows from its start.
inline int first_step_at_row(const Segment &s, int rows)
{
    if (rows <= 0) {
        return 0;
    }
    // m(k) >= rows  <=>  k >= (2n*rows - n) / (2*dmin), rounded up
    const std::uint64_t num = 2 * static_cast<std::uint64_t>(s.n) * static_cast<std::uint64_t>(rows) -
                              static_cast<std::uint64_t>(s.n) + 2 * static_cast<std::uint64_t>(s.dmin) - 1;
    return std::min(s.n, divide(num, s.rec_min));
}

// A run of one colour with as few stores as its length allows: 16-byte
// stores, the last one overlapping the rest rather than looping on the tail.
inline void fill_run(std::uint32_t *a, int len, std::uint32_t c)
{
    if (len >= 4) {
        const std::uint32_t four[4] = {c, c, c, c};
        std::uint32_t *const last = a + len - 4;
        if (len <= 8) { // the common run: two stores and no loop to mispredict
            std::memcpy(a, four, sizeof four);
        } else {
            for (; a < last; a += 4) {
                std::memcpy(a, four, sizeof four);
            }
        }
        std::memcpy(last, four, sizeof four);
    } else if (len >= 2) {
        const std::uint32_t two[2] = {c, c};
        std::memcpy(a, two, sizeof two);
        std::memcpy(a + len - 2, two, sizeof two);
    } else if (len == 1) {
        *a = c;
    }
}

// Steeper than a third but not steep: one pixel per step, the row from the
// fixed-point sum. The row stride is a variable on purpose: one multiply
// instruction, and the same loop for up and down.
inline void step_pixels(std::uint32_t *p, std::ptrdiff_t major, std::ptrdiff_t minor, std::uint64_t acc,
                        std::uint64_t step, int count, std::uint32_t c)
{
#pragma GCC unroll 4
    for (int i = 0; i < count; ++i, p += major, acc += step) {
        p[minor * static_cast<std::ptrdiff_t>(acc >> 32)] = c;
    }
}

// Steep: one pixel per row. The pixel's index and the column's fixed-point
// fraction share one 64-bit sum (index in the high half), so a pixel costs a
// shift, a store and an add, whichever way the column goes. Going left, the
// fraction is kept as its complement so the shift still rounds down:
// floor((i * 2^32 + 2^32 - 1 - acc) / 2^32) = i - floor(acc / 2^32).
inline void steep_pixels(std::uint32_t *pixels, std::ptrdiff_t start, bool right, std::uint64_t acc,
                         std::ptrdiff_t major, std::uint64_t step, int count, std::uint32_t c)
{
    const std::uint64_t high = static_cast<std::uint64_t>(start) << 32;
    const std::uint64_t row = static_cast<std::uint64_t>(major) << 32;
    std::uint64_t sum = right ? high + acc : high + 0xFFFFFFFFU - acc;
    const std::uint64_t inc = right ? row + step : row - step;
#pragma GCC unroll 4
    for (int i = 0; i < count; ++i, sum += inc) {
        pixels[sum >> 32] = c;
    }
}

inline void draw_part(std::uint32_t *pixels, const Segment &s, int r0, int r1)
{
    if (s.ymax < r0 || s.ymin >= r1) {
        return;
    }
    std::uint32_t *row = pixels + static_cast<std::ptrdiff_t>(s.y1) * kPitch;
    if (s.dmin == 0 && s.ymin == s.ymax && s.x_major) { // a row run
        fill_run(row + s.x1, s.n, s.colour);
        return;
    }
    // Rows in the band, counted from the start in the walk's direction: [a, b).
    const int a = s.sign_y > 0 ? r0 - s.y1 : s.y1 - r1 + 1;
    const int b = s.sign_y > 0 ? r1 - s.y1 : s.y1 - r0 + 1;
    const int k0 = s.x_major ? first_step_at_row(s, a) : std::max(0, a);
    const int k1 = s.x_major ? first_step_at_row(s, b) : std::min(s.n, b);
    const std::uint32_t c = s.colour;
    const std::ptrdiff_t major = s.major;
    const std::uint64_t step = 2 * static_cast<std::uint64_t>(s.dmin) * s.rec;
    std::uint32_t *p = row + s.x1 + k0 * major;
    std::uint64_t acc =
        (static_cast<std::uint64_t>(s.n) + 2 * static_cast<std::uint64_t>(s.dmin) * static_cast<std::uint64_t>(k0)) *
        s.rec;
    if (!s.x_major) {
        steep_pixels(pixels, p - pixels, s.minor > 0, acc, major, step, k1 - k0, c);
    } else if (s.n >= 3 * (s.dmin + 1)) {
        // Shallow: runs along rows, each one fill; a run ends where the
        // closed form says the walk moves to the next row. That step is
        // first_step_at_row's quotient, linear in the row, so it is summed
        // rather than multiplied out for every run.
        const int row_index = static_cast<int>(acc >> 32);
        std::uint32_t *q = row + s.minor * row_index + s.x1;
        const std::uint64_t n2 = 2 * static_cast<std::uint64_t>(s.n);
        const std::uint64_t end_step = n2 * s.rec_min;
        std::uint64_t end_acc = (n2 * static_cast<std::uint64_t>(row_index + 1) - static_cast<std::uint64_t>(s.n) +
                                 2 * static_cast<std::uint64_t>(s.dmin) - 1) *
                                s.rec_min;
        int k = k0;
        while (k < k1) {
            const int end = std::min(k1, static_cast<int>(end_acc >> 32));
            fill_run(major > 0 ? q + k : q - end + 1, end - k, c);
            k = end;
            end_acc += end_step;
            q += s.minor;
        }
    } else {
        step_pixels(p, major, s.minor, acc, step, k1 - k0, c);
    }
}

template <class Line> void draw_strips(const Frame &frame, Line line)
{
    for (const Triangle &t : frame) {
        const std::uint32_t c = colour(t);
        bool drew = false;
        for (int i = 0; i < 3; ++i) {
            const int j = (i + 1) % 3;
            if (!same(t, i, j)) {
                line(t.x[i], t.y[i], t.x[j], t.y[j], c);
                drew = true;
            }
        }
        if (!drew) {
            line(t.x[0], t.y[0], t.x[0], t.y[0], c); // handled as one pixel below
        }
    }
}

void make_segments(const Frame &frame, std::vector<Segment> &segments)
{
    segments.clear();
    draw_strips(frame, [&segments](int x1, int y1, int x2, int y2, std::uint32_t c) {
        segments.push_back(make_segment(x1, y1, x2, y2, c));
    });
}

// Clears rows [r0, r1) and draws every segment's part in them, a band of at
// most kBandRows at a time.
void draw_rows(std::uint32_t *pixels, const std::vector<Segment> &segments, int r0, int r1)
{
    for (int b0 = r0; b0 < r1; b0 += kBandRows) {
        const int b1 = std::min(r1, b0 + kBandRows);
        std::fill(pixels + static_cast<std::ptrdiff_t>(b0) * kPitch, pixels + static_cast<std::ptrdiff_t>(b1) * kPitch,
                  0U);
        for (const Segment &s : segments) {
            draw_part(pixels, s, b0, b1);
        }
    }
}

} // namespace
// NOLINTEND(bugprone-easily-swappable-parameters)

void draw_textbook(const Frame &frame, Canvas &canvas)
{
    canvas.clear();
    draw_strips(frame, [&canvas](int x1, int y1, int x2, int y2, std::uint32_t c) {
        if (x1 == x2 && y1 == y2) {
            set_pixel(canvas, x1, y1, c);
        } else {
            textbook_line(canvas, x1, y1, x2, y2, c);
        }
    });
}

void draw_tuned(const Frame &frame, Canvas &canvas)
{
    static thread_local std::vector<Segment> segments;
    make_segments(frame, segments);
    draw_rows(canvas.data(), segments, 0, kSize);
}

// ---- frames in flight ---------------------------------------------------------

namespace {

// One call of FramesInFlight::draw.
class Flight {
public:
    Flight(std::uint64_t count, const FramesInFlight::Source &frame, const FramesInFlight::Drawn &drawn,
           const FramesInFlight::Done &done)
        : count_(count), frame_(frame), drawn_(drawn), done_(done), flags_(std::make_unique<std::atomic<bool>[]>(count))
    {
    }

    // A thread's part: frames into its canvas until none are left.
    void fly(Canvas &canvas)
    {
        for (std::uint64_t n = next_.fetch_add(1, std::memory_order_relaxed); n < count_;
             n = next_.fetch_add(1, std::memory_order_relaxed)) {
            draw_tuned(frame_(n), canvas);
            drawn_(n, canvas);
            flags_[n].store(true); // seq_cst, as finish's look at it
            finish();
        }
    }

private:
    bool is_drawn(std::uint64_t n) const { return n < count_ && flags_[n].load(); }

    // Marks done every frame whose turn it is, one thread at a time; a thread
    // that finds another at it leaves it to that one, which looks again after
    // it stops (its store, then its load, seq_cst, as the drawer's store, then
    // exchange), so a frame drawn meanwhile is never left waiting.
    void finish()
    {
        while (!finishing_.exchange(true)) {
            std::uint64_t n = done_upto_;
            for (; is_drawn(n); ++n) {
                done_(n);
            }
            done_upto_ = n;
            finishing_.store(false);
            if (!is_drawn(n)) {
                return;
            }
        }
    }

    const std::uint64_t count_;
    const FramesInFlight::Source &frame_;
    const FramesInFlight::Drawn &drawn_;
    const FramesInFlight::Done &done_;
    std::unique_ptr<std::atomic<bool>[]> flags_; // frame n drawn
    std::atomic<std::uint64_t> next_{0};
    std::atomic<bool> finishing_{false};
    std::uint64_t done_upto_ = 0; // frames below it are done; only the finishing thread touches it
};

} // namespace

FramesInFlight::FramesInFlight(unsigned threads) : threads_(threads == 0 ? usable_cpus() : threads), canvases_(threads_)
{
}

void FramesInFlight::draw(std::uint64_t count, const Source &frame, const Drawn &drawn, const Done &done)
{
    Flight flight(count, frame, drawn, done);
    std::vector<std::thread> others;
    others.reserve(threads_ - 1);
    for (unsigned t = 1; t < threads_; ++t) {
        others.emplace_back([&flight, this, t] { flight.fly(canvases_[t]); });
    }
    flight.fly(canvases_[0]);
    for (std::thread &t : others) {
        t.join();
    }
}

// ---- the CPUs this process may use -------------------------------------------

namespace {

unsigned affinity_cpus()
{
    // The mask may be wider than CPU_SETSIZE; the kernel says so with EINVAL.
    for (int n = CPU_SETSIZE; n <= (1 << 20); n *= 2) {
        cpu_set_t *set = CPU_ALLOC(n);
        if (set == nullptr) {
            break;
        }
        const std::size_t size = CPU_ALLOC_SIZE(n);
        CPU_ZERO_S(size, set);
        const int got = sched_getaffinity(0, size, set);
        const int error = errno;
        const int count = got == 0 ? CPU_COUNT_S(size, set) : 0;
        CPU_FREE(set);
        if (got == 0) {
            return static_cast<unsigned>(std::max(1, count));
        }
        if (error != EINVAL) {
            break;
        }
    }
    return std::max(1U, std::thread::hardware_concurrency());
}

// mountinfo writes a blank, a tab, a newline and a backslash as \ooo.
std::string unescape(const std::string &field)
{
    auto octal = [](char c) { return c >= '0' && c <= '7'; };
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() && octal(field[i + 1]) && octal(field[i + 2]) &&
            octal(field[i + 3])) {
            out += static_cast<char>(std::stoi(field.substr(i + 1, 3), nullptr, 8));
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

// Whether `inner` is `outer` or lies below it.
bool within(const std::string &inner, const std::string &outer)
{
    return inner.compare(0, outer.size(), outer) == 0 && (inner.size() == outer.size() || inner[outer.size()] == '/');
}

// The folder of this process's cgroup in the v2 hierarchy, and that
// hierarchy's mount point; empty when there is none.
std::pair<std::string, std::string> own_cgroup()
{
    std::string path;
    std::ifstream cgroup("/proc/self/cgroup");
    for (std::string line; std::getline(cgroup, line);) {
        if (line.rfind("0::", 0) == 0) {
            path = line.substr(3);
        }
    }
    if (path.empty()) {
        return {};
    }
    std::ifstream mounts("/proc/self/mountinfo");
    for (std::string line; std::getline(mounts, line);) {
        const std::size_t dash = line.find(" - ");
        if (dash == std::string::npos || line.compare(dash + 3, 8, "cgroup2 ") != 0) {
            continue;
        }
        std::istringstream fields(line.substr(0, dash));
        std::string id;
        std::string parent;
        std::string device;
        std::string root;
        std::string point;
        if (!(fields >> id >> parent >> device >> root >> point)) {
            continue;
        }
        root = unescape(root);
        // A mount of part of the hierarchy shows the part below its root.
        if (root != "/") {
            if (!within(path, root)) {
                continue;
            }
            path = path.substr(root.size());
        }
        point = unescape(point);
        return {point, point + (path == "/" ? "" : path)};
    }
    return {};
}

// cpu.max: "max PERIOD" sets no limit, "QUOTA PERIOD" QUOTA/PERIOD CPUs.
unsigned quota_cpus(const std::string &file)
{
    std::ifstream in(file);
    std::string quota;
    long long period = 0;
    if (!(in >> quota >> period) || quota == "max" || period <= 0) {
        return 0;
    }
    char *end = nullptr;
    const long long q = std::strtoll(quota.c_str(), &end, 10);
    if (*end != '\0' || q <= 0) {
        return 0;
    }
    return static_cast<unsigned>(std::max(1LL, std::min<long long>(q / period, 1U << 30)));
}

} // namespace

// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): a mount point and a folder below it
unsigned cgroup_cpu_limit(const std::string &root, const std::string &folder)
{
    std::string top = root;
    while (top.size() > 1 && top.back() == '/') {
        top.pop_back();
    }
    if (!within(folder, top)) {
        return 0;
    }
    unsigned limit = 0;
    for (std::string at = folder;; at.resize(at.rfind('/'))) {
        const unsigned here = quota_cpus(at + "/cpu.max");
        if (here != 0 && (limit == 0 || here < limit)) {
            limit = here;
        }
        if (at.size() <= top.size()) {
            return limit;
        }
    }
}

unsigned usable_cpus()
{
    const unsigned cpus = affinity_cpus();
    const auto [root, folder] = own_cgroup();
    const unsigned limit = root.empty() ? 0 : cgroup_cpu_limit(root, folder);
    return limit == 0 ? cpus : std::min(cpus, limit);
}

Work frame_work(const Frame &frame)
{
    Work w;
    draw_strips(frame,
                [&w](int x1, int y1, int x2, int y2, std::uint32_t) { // NOLINT(bugprone-easily-swappable-parameters)
                    const int dx = std::abs(x2 - x1);
                    const int dy = std::abs(y2 - y1);
                    ++w.segments;
                    w.pixels += static_cast<std::uint64_t>(dx == 0 && dy == 0 ? 1 : (dx > dy ? dx : dy));
                });
    return w;
}

std::vector<std::uint32_t> write_offsets(const Frame &frame)
{
    std::vector<std::uint32_t> out;
    out.reserve(static_cast<std::size_t>(frame_work(frame).pixels));
    auto at = [&out](int x, int y) { out.push_back(static_cast<std::uint32_t>(y * kPitch + x)); };
    draw_strips(frame, [&at](int x1, int y1, int x2, int y2, std::uint32_t) {
        if (x1 == x2 && y1 == y2) {
            at(x1, y1);
        } else {
            textbook_walk(x1, y1, x2, y2, at);
        }
    });
    return out;
}

} // namespace ref
