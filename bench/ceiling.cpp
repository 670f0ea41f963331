// The ceiling: how many of the program's frames this CPU draws per second,
// with nothing presented. The textbook rasteriser runs beside the tuned one
// on the same frames, so the ratio between them is measured in one run; the
// tuned one also runs with the frame's rand() calls included, which is the
// work the program itself does per frame before any renderer, and on every
// CPU the process may use at once, which is what a renderer that rasterises
// on all cores (as llvmpipe does) could reach. Beside them, the bound: the
// stores a frame cannot do without, at the fastest rate this CPU stores.

#include "reference.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

// Enough distinct frames that the branch predictor cannot learn one.
constexpr int kFrames = 32;

const std::vector<ref::Frame> &frames()
{
    static const std::vector<ref::Frame> all = [] {
        std::vector<ref::Frame> f(kFrames);
        for (ref::Frame &frame : f) {
            ref::next_frame(frame);
        }
        return f;
    }();
    return all;
}

double pixels_per_frame()
{
    std::uint64_t pixels = 0;
    for (const ref::Frame &frame : frames()) {
        pixels += ref::frame_work(frame).pixels;
    }
    return static_cast<double>(pixels) / static_cast<double>(kFrames);
}

void count_frames(benchmark::State &state)
{
    state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

template <void (*Draw)(const ref::Frame &, ref::Canvas &)> void draw(benchmark::State &state)
{
    const std::vector<ref::Frame> &f = frames();
    ref::Canvas canvas;
    std::size_t i = 0;
    for (auto _ : state) {
        Draw(f[i], canvas);
        benchmark::DoNotOptimize(canvas.data());
        benchmark::ClobberMemory();
        i = (i + 1) % f.size();
    }
    count_frames(state);
    state.counters["pixels_per_frame"] = pixels_per_frame();
}

void BM_Textbook(benchmark::State &state) { draw<ref::draw_textbook>(state); }
void BM_Tuned(benchmark::State &state) { draw<ref::draw_tuned>(state); }

void BM_TunedWithGenerator(benchmark::State &state)
{
    frames(); // keep the stored frames' rand() calls out of this one's timing
    ref::Frame frame;
    ref::Canvas canvas;
    for (auto _ : state) {
        ref::next_frame(frame);
        ref::draw_tuned(frame, canvas);
        benchmark::DoNotOptimize(canvas.data());
        benchmark::ClobberMemory();
    }
    count_frames(state);
}

// Timed on the wall clock: the calling thread's CPU time leaves out the others'.
// A thread per CPU the process may use: more would only take turns.
void BM_TunedAllCores(benchmark::State &state)
{
    const std::vector<ref::Frame> &f = frames();
    ref::BandedTuned banded;
    ref::Canvas canvas;
    std::size_t i = 0;
    for (auto _ : state) {
        banded.draw(f[i], canvas);
        benchmark::DoNotOptimize(canvas.data());
        benchmark::ClobberMemory();
        i = (i + 1) % f.size();
    }
    count_frames(state);
    state.counters["band_threads"] = banded.threads();
    state.counters["usable_cpus"] = ref::usable_cpus();
}

// ---- the bound --------------------------------------------------------------
//
// Every pixel write of a frame is at least one 4-byte store, and every
// visible pixel that no line touches must still be made black, so a frame
// stores at least (visible + writes - distinct pixels written) words. The
// bound stores exactly that many as contiguous full-width vector stores, each
// band of rows brought into L1 once and written over again while it is there
// (the clear and the first touch being one store). A rasteriser that makes
// the frame's writes stores no less and cannot store faster.

constexpr int kBoundRows = 8; // a band of them is half of L1
constexpr int kRowWords = ref::kSize;

// 32-byte stores, 8 words each, that a frame cannot do with fewer of.
std::int64_t bound_stores(const ref::Frame &frame)
{
    const std::vector<std::uint32_t> offsets = ref::write_offsets(frame);
    std::vector<bool> seen(static_cast<std::size_t>(ref::Canvas::kPitch) * ref::kSize, false);
    std::int64_t distinct = 0;
    for (const std::uint32_t o : offsets) {
        if (!seen[o]) {
            seen[o] = true;
            ++distinct;
        }
    }
    const std::int64_t words =
        std::int64_t{ref::kSize} * ref::kSize + static_cast<std::int64_t>(offsets.size()) - distinct;
    return words / 8;
}

// A row's stores start at its first 32-byte boundary, whatever the canvas's
// alignment: no store straddles two cache lines, and the row's padding
// leaves room for the shift.
std::uint32_t *aligned(std::uint32_t *row)
{
    static_assert(ref::Canvas::kPitch - kRowWords >= 8, "a row must have room to shift its stores");
    const auto address = reinterpret_cast<std::uintptr_t>(row);
    return row + ((32 - address % 32) % 32) / sizeof(std::uint32_t);
}

constexpr std::uint32_t kBoundColour = 0x00FFFFFF; // any colour stores as fast

// Vectors of pixels as wide as a store can be: with AVX2, 32 bytes; else 16.
using Wide = std::uint32_t __attribute__((vector_size(32)));
using Narrow = std::uint32_t __attribute__((vector_size(16)));

// `stores` 32-byte stores over the band of kBoundRows rows from `first`, row
// after row, starting over at its first row until they are done. Inlined into
// one function per instruction set, so the loop is that set's.
template <class Vector> __attribute__((always_inline)) inline void store_band(std::uint32_t *first, std::int64_t stores)
{
    constexpr int kRowStores = kRowWords / 8;
    constexpr int kPerStore = 32 / sizeof(Vector);
    Vector colour = {};
    colour += kBoundColour;
    while (stores > 0) {
        for (int y = 0; y < kBoundRows && stores > 0; ++y) {
            auto *p = reinterpret_cast<Vector *>(aligned(first + static_cast<std::ptrdiff_t>(y) * ref::Canvas::kPitch));
            const int n = static_cast<int>(std::min<std::int64_t>(stores, kRowStores));
            for (int i = 0; i < n * kPerStore; ++i) {
                p[i] = colour;
            }
            stores -= n;
        }
        benchmark::ClobberMemory(); // or the next pass would make this one's stores dead
    }
}

__attribute__((target("avx2"))) void store_band_avx2(std::uint32_t *first, std::int64_t stores)
{
    store_band<Wide>(first, stores);
}

void store_band_sse2(std::uint32_t *first, std::int64_t stores) { store_band<Narrow>(first, stores); }

using StoreBand = void (*)(std::uint32_t *, std::int64_t);

void bound_frame(std::uint32_t *pixels, std::int64_t stores, StoreBand store)
{
    constexpr int kBands = ref::kSize / kBoundRows;
    for (int band = 0; band < kBands; ++band) {
        store(pixels + static_cast<std::ptrdiff_t>(band) * kBoundRows * ref::Canvas::kPitch,
              stores * (band + 1) / kBands - stores * band / kBands);
    }
}

void BM_Bound(benchmark::State &state)
{
    std::vector<std::int64_t> stores;
    for (const ref::Frame &frame : frames()) {
        stores.push_back(bound_stores(frame));
    }
    const StoreBand store = __builtin_cpu_supports("avx2") ? store_band_avx2 : store_band_sse2;
    ref::Canvas canvas;
    std::size_t i = 0;
    for (auto _ : state) {
        bound_frame(canvas.data(), stores[i], store);
        benchmark::DoNotOptimize(canvas.data());
        benchmark::ClobberMemory();
        i = (i + 1) % stores.size();
    }
    count_frames(state);
    std::int64_t total = 0;
    for (const std::int64_t s : stores) {
        total += s;
    }
    state.counters["words_per_frame"] = 8.0 * static_cast<double>(total) / static_cast<double>(stores.size());
}

BENCHMARK(BM_Bound)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Tuned)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TunedWithGenerator)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TunedAllCores)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Textbook)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
