// The ceiling: how many of the program's frames this CPU draws per second on
// one core, with nothing presented. The textbook rasteriser runs beside the
// tuned one on the same frames, so the ratio between them is measured in one
// run; the tuned one also runs with the frame's rand() calls included, which
// is the work the program itself does per frame before any renderer.

#include "reference.hpp"

#include <benchmark/benchmark.h>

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
    std::uint64_t pixels = 0;
    for (const ref::Frame &frame : f) {
        pixels += ref::frame_work(frame).pixels;
    }
    state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["pixels_per_frame"] = static_cast<double>(pixels) / static_cast<double>(f.size());
}

void BM_Textbook(benchmark::State &state) { draw<ref::draw_textbook>(state); }
void BM_Tuned(benchmark::State &state) { draw<ref::draw_tuned>(state); }

// Not a rasteriser: the frame's pixel writes replayed from a list, one store
// each. No drawing that stores every write can beat it by much, so it shows
// how much of the tuned one's time is the stores themselves.
void BM_StoreFloor(benchmark::State &state)
{
    std::vector<std::vector<std::uint32_t>> offsets;
    for (const ref::Frame &frame : frames()) {
        offsets.push_back(ref::write_offsets(frame));
    }
    ref::Canvas canvas;
    std::size_t i = 0;
    for (auto _ : state) {
        canvas.clear();
        std::uint32_t *pixels = canvas.data();
        const std::uint32_t c = static_cast<std::uint32_t>(i) | 1U;
        for (const std::uint32_t o : offsets[i]) {
            pixels[o] = c;
        }
        benchmark::DoNotOptimize(canvas.data());
        benchmark::ClobberMemory();
        i = (i + 1) % offsets.size();
    }
    state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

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
    state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_Textbook)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Tuned)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TunedWithGenerator)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StoreFloor)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
