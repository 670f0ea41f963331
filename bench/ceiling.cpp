// The ceiling: how many of the program's frames this CPU draws per second,
// with nothing presented. The textbook rasteriser runs beside the tuned one
// on the same frames, so the ratio between them is measured in one run; the
// tuned one also runs with the frame's rand() calls included, which is the
// work the program itself does per frame before any renderer, and with
// frames in flight on every CPU the process may use, which is what a
// renderer that rasterises on all cores (as llvmpipe does) could reach,
// beside as many independent copies of the one-core loop, which is what
// those cores draw with nothing shared. Beside them, the bound: the stores a
// frame cannot do without, at the fastest rate this CPU stores.

#include "reference.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <thread>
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

// ---- every core ---------------------------------------------------------------

// Frames a thread draws in a batch: enough that starting the batch's threads
// and waiting for its last frame cost little.
constexpr std::uint64_t kBatchPerThread = 256;

// The all-cores ceiling: the tuned rasteriser with frames in flight on
// `threads` threads, in batches timed on the wall clock (the calling
// thread's CPU time leaves out the others'). Only frames done count, each
// done once it and every frame before it are drawn, and a batch's time runs
// until its last frame is: frames are presented in order, so a frame drawn
// ahead of an unfinished one shows nothing yet, and counting frames as each
// thread finished them would claim a rate no viewer sees whenever a thread
// falls behind.
void BM_TunedAllCores(benchmark::State &state)
{
    const std::vector<ref::Frame> &f = frames();
    ref::FramesInFlight flight(static_cast<unsigned>(state.range(0)));
    const std::uint64_t batch = kBatchPerThread * flight.threads();
    std::uint64_t first = 0;
    std::uint64_t done = 0;
    const ref::FramesInFlight::Source frame = [&f, &first](std::uint64_t n) -> const ref::Frame & {
        return f[(first + n) % f.size()];
    };
    const ref::FramesInFlight::Drawn drawn = [](std::uint64_t, const ref::Canvas &canvas) {
        benchmark::DoNotOptimize(canvas.data());
        benchmark::ClobberMemory();
    };
    const ref::FramesInFlight::Done count = [&done](std::uint64_t) { ++done; };
    for (auto _ : state) {
        flight.draw(batch, frame, drawn, count);
        first += batch;
    }
    state.counters["fps"] = benchmark::Counter(static_cast<double>(done), benchmark::Counter::kIsRate);
    state.counters["drawing_threads"] = flight.threads();
    state.counters["usable_cpus"] = ref::usable_cpus();
}

// What the all-cores ceiling is held against: BM_Tuned's loop on a thread
// per CPU at once, each with its own canvas, nothing shared and nothing
// waiting for another. Google Benchmark sums their frames over their mean
// wall time, which holds no batch's start and no last frame's wait, so the
// ratio of the two never flatters the ceiling.
void BM_TunedCopies(benchmark::State &state)
{
    draw<ref::draw_tuned>(state);
    state.counters.erase("pixels_per_frame"); // the threads' would add up
    state.counters["drawing_threads"] = 1;    // summed over the threads
    state.counters["usable_cpus"] = benchmark::Counter(ref::usable_cpus(), benchmark::Counter::kAvgThreads);
}

// 1, 2, 4, ... threads, and one per CPU this process may use: the all-cores
// ceiling's scaling, whose last point is the ceiling itself. More threads
// than CPUs would only take turns.
std::vector<unsigned> thread_counts()
{
    const unsigned cpus = ref::usable_cpus();
    std::vector<unsigned> counts;
    for (unsigned n = 1; n < cpus; n *= 2) {
        counts.push_back(n);
    }
    counts.push_back(cpus);
    return counts;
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
BENCHMARK(BM_Textbook)->Unit(benchmark::kMillisecond);

} // namespace

// The thread counts depend on the CPUs this process may use, so those
// benchmarks are registered here rather than statically.
int main(int argc, char **argv)
{
    for (const unsigned n : thread_counts()) {
        benchmark::RegisterBenchmark("BM_TunedAllCores", BM_TunedAllCores)
            ->Arg(n)
            ->ArgName("threads")
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    }
    benchmark::RegisterBenchmark("BM_TunedCopies", BM_TunedCopies)
        ->Threads(static_cast<int>(ref::usable_cpus()))
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
