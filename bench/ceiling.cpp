// The ceiling: how many of the program's frames this CPU draws per second,
// with nothing presented. The textbook rasteriser runs beside the tuned one
// on the same frames, so the ratio between them is measured in one run; the
// tuned one also runs with the frame's rand() calls included, which is the
// work the program itself does per frame before any renderer, and on every
// core at once, which is what a renderer that rasterises on all cores (as
// llvmpipe does) could reach. Beside them, the bound: the stores a frame
// cannot do without, at the fastest rate this CPU stores.

#include "reference.hpp"

#include <benchmark/benchmark.h>
#include <immintrin.h>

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

// Timed on the wall clock: the calling thread sleeps while the others draw.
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

using StoreRow = void (*)(std::uint32_t *, int);

constexpr int kBoundColour = 0x00FFFFFF; // any colour stores as fast

__attribute__((target("avx2"))) void store_row_avx2(std::uint32_t *p, int stores)
{
    const __m256i v = _mm256_set1_epi32(kBoundColour);
    for (int i = 0; i < stores; ++i, p += 8) {
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(p), v);
    }
}

void store_row_sse2(std::uint32_t *p, int stores)
{
    const __m128i v = _mm_set1_epi32(kBoundColour);
    for (int i = 0; i < stores; ++i, p += 8) {
        _mm_storeu_si128(reinterpret_cast<__m128i *>(p), v);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(p + 4), v);
    }
}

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

void bound_frame(std::uint32_t *pixels, std::int64_t stores, StoreRow store_row)
{
    constexpr int kBands = ref::kSize / kBoundRows;
    constexpr int kRowStores = kRowWords / 8;
    for (int band = 0; band < kBands; ++band) {
        std::uint32_t *const first = pixels + static_cast<std::ptrdiff_t>(band) * kBoundRows * ref::Canvas::kPitch;
        std::int64_t left = stores * (band + 1) / kBands - stores * band / kBands;
        while (left > 0) {
            for (int y = 0; y < kBoundRows && left > 0; ++y) {
                const int n = static_cast<int>(std::min<std::int64_t>(left, kRowStores));
                store_row(first + static_cast<std::ptrdiff_t>(y) * ref::Canvas::kPitch, n);
                left -= n;
            }
            benchmark::ClobberMemory(); // or the next pass would make this one's stores dead
        }
    }
}

void BM_Bound(benchmark::State &state)
{
    std::vector<std::int64_t> stores;
    for (const ref::Frame &frame : frames()) {
        stores.push_back(bound_stores(frame));
    }
    const StoreRow store_row = __builtin_cpu_supports("avx2") ? store_row_avx2 : store_row_sse2;
    ref::Canvas canvas;
    std::size_t i = 0;
    for (auto _ : state) {
        bound_frame(canvas.data(), stores[i], store_row);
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
