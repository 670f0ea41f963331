// A CPU model of random_triangles' frames: the same generator sequence, the
// same closed strips, and the pixels SDL's renderer sets for them with its
// Bresenham line method (the default). Used as the reference image, as the
// ceiling the renderers are measured against, and to count the work a frame
// really is.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace ref {

constexpr int kSize = 512;       // the window is kSize x kSize
constexpr int kTriangles = 1000; // outlines per frame

struct Triangle {
    std::uint8_t r, g, b;
    int x[3], y[3];
};

using Frame = std::array<Triangle, kTriangles>;

// The next frame's triangles, taken from std::rand() in the program's order
// (blue, green, red, then A.x A.y B.x B.y C.x C.y). In a process that has not
// called rand() before, the first call gives frame 1 as the program draws it.
void next_frame(Frame &frame);

// 0x00RRGGBB pixels, row-major, kSize x kSize, rows kPitch pixels apart.
class Canvas {
public:
    // Rows of exactly 2 KiB would put a whole column into two cache sets, so
    // a steep line would evict itself; 33 cache lines apart they spread out.
    static constexpr int kPitch = kSize + 16;

    Canvas() : pixels_(static_cast<std::size_t>(kPitch) * kSize, 0) {}
    void clear() { std::fill(pixels_.begin(), pixels_.end(), 0U); }
    std::uint32_t *data() { return pixels_.data(); }
    const std::uint32_t *data() const { return pixels_.data(); }
    std::uint32_t at(int x, int y) const
    {
        return pixels_[static_cast<std::size_t>(y) * kPitch + static_cast<std::size_t>(x)];
    }
    bool operator==(const Canvas &other) const { return pixels_ == other.pixels_; }

private:
    std::vector<std::uint32_t> pixels_;
};

// Both clear to black and draw the frame; their pixels are identical.
// The textbook one walks each line one generic step at a time and writes
// through a bounds-checked setter; the tuned one is the ceiling.
void draw_textbook(const Frame &frame, Canvas &canvas);
void draw_tuned(const Frame &frame, Canvas &canvas);

// Whole frames on several threads at once, each frame drawn by draw_tuned
// into the drawing thread's own canvas, so the pixels are draw_tuned's. Each
// thread takes the next frame's number from one counter, so a thread the
// scheduler holds up holds up no other; frames are still finished in order:
// a frame is done only once it and every frame before it are drawn.
class FramesInFlight {
public:
    using Source = std::function<const Frame &(std::uint64_t)>;
    using Drawn = std::function<void(std::uint64_t, const Canvas &)>;
    using Done = std::function<void(std::uint64_t)>;

    // 0: one per CPU this process may use (usable_cpus()).
    explicit FramesInFlight(unsigned threads = 0);

    // Frames 0 to count - 1, frame(i) being frame i, on threads() threads,
    // the caller among them, started for the call. frame and drawn are
    // called on those threads, several at once: drawn(i, canvas) by the one
    // that drew frame i, before it draws another. done(i) is called once for
    // each frame, in order, one call at a time, once it is done. Returns when
    // every frame is.
    void draw(std::uint64_t count, const Source &frame, const Drawn &drawn, const Done &done);
    unsigned threads() const { return threads_; }

private:
    unsigned threads_;
    std::vector<Canvas> canvases_; // one a thread, made once
};

// The CPUs this process may run on: those of its affinity mask, and no more
// than a cgroup v2 CPU quota allows (cpu.max of its cgroup or of one above
// it), rounded down. At least 1.
unsigned usable_cpus();

// The whole CPUs the tightest cpu.max quota from the cgroup folder `folder`
// up to the hierarchy's mount point `root` allows (rounded down, at least 1),
// or 0 when none of them sets one.
unsigned cgroup_cpu_limit(const std::string &root, const std::string &folder);

// What a frame costs: line segments drawn (a segment between equal corners
// draws nothing) and pixel writes, overdraw included.
struct Work {
    std::uint64_t segments = 0;
    std::uint64_t pixels = 0;
};
Work frame_work(const Frame &frame);

// Where each of the frame's pixel writes lands (index into Canvas::data()),
// in drawing order: what any rasteriser that writes every pixel once per
// segment must at least store.
std::vector<std::uint32_t> write_offsets(const Frame &frame);

} // namespace ref
