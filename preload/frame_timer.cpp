// frame_timer: an LD_PRELOAD library that times the unchanged program.
//
// It notes the monotonic time of every SDL_RenderPresent and of every
// SDL_GetTicks call (the program's own clock readings, which bracket its
// rate lines), can save the first frame's pixels, and ends the run through
// the program's own close path: a window close request handed out by
// SDL_PollEvent, so the program leaves its loop, returns from main and
// flushes every rate line it printed.
//
//   FRAME_TIMER_LOG=path      where the timings go (required)
//   FRAME_TIMER_FRAMES=N      ask to close once N frames were presented
//   FRAME_TIMER_MS=N          ask to close once N ms passed since the first present
//   FRAME_TIMER_SHOT=path     frame 1 as binary PPM, read back just before its present
//
// Log lines (times in nanoseconds of CLOCK_MONOTONIC):
//   ticks T             the program read SDL's clock
//   present N T         the N-th present returned
//   shot W H path       frame 1 was saved (W x H pixels)
//   shot-failed reason
//   close N reason      a close request was queued after present N (frames|time)

#include "common.hpp"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {

long long now_ns()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

struct Settings {
    std::string log_path;
    std::string shot_path;
    long long frames = 0;
    long long ms = 0;
};

struct State {
    Settings settings;
    FILE *log = nullptr;
    preload::EventScript events;
    long long first_present = -1;
    bool close_queued = false;

    int (*real_poll)(SDL_Event *) = nullptr;
    void (*real_present)(SDL_Renderer *) = nullptr;
    Uint32 (*real_ticks)() = nullptr;
};

void flush_log();

State &state()
{
    static State *s = [] {
        preload::set_tag("frame_timer");
        auto *st = new State; // lives to the end: SDL calls may come from atexit handlers
        st->settings.log_path = preload::env_string("FRAME_TIMER_LOG");
        st->settings.shot_path = preload::env_string("FRAME_TIMER_SHOT");
        st->settings.frames = preload::env_number("FRAME_TIMER_FRAMES", 0);
        st->settings.ms = preload::env_number("FRAME_TIMER_MS", 0);
        if (st->settings.log_path.empty()) {
            preload::die("FRAME_TIMER_LOG must name the file for the timings");
        }
        if (st->settings.frames < 0 || st->settings.ms < 0) {
            preload::die("FRAME_TIMER_FRAMES and FRAME_TIMER_MS must not be negative");
        }
        st->log = std::fopen(st->settings.log_path.c_str(), "w");
        if (st->log == nullptr) {
            preload::die("cannot write %s", st->settings.log_path.c_str());
        }
        // Buffered: a write per present would cost more than some frames.
        static char buffer[1 << 16];
        std::setvbuf(st->log, buffer, _IOFBF, sizeof buffer);
        std::atexit(flush_log);
        st->real_poll = preload::next<int (*)(SDL_Event *)>("SDL_PollEvent");
        st->real_present = preload::next<void (*)(SDL_Renderer *)>("SDL_RenderPresent");
        st->real_ticks = preload::next<Uint32 (*)()>("SDL_GetTicks");
        return st;
    }();
    return *s;
}

void flush_log() { std::fflush(state().log); }

void save_shot(State &s, SDL_Renderer *renderer)
{
    auto output_size = preload::next<int (*)(SDL_Renderer *, int *, int *)>("SDL_GetRendererOutputSize");
    auto read_pixels =
        preload::next<int (*)(SDL_Renderer *, const SDL_Rect *, Uint32, void *, int)>("SDL_RenderReadPixels");
    auto get_error = preload::next<const char *(*)()>("SDL_GetError");
    int w = 0;
    int h = 0;
    if (output_size(renderer, &w, &h) != 0 || w <= 0 || h <= 0) {
        std::fprintf(s.log, "shot-failed SDL_GetRendererOutputSize: %s\n", get_error());
        return;
    }
    std::vector<unsigned char> rgb(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 3);
    if (read_pixels(renderer, nullptr, SDL_PIXELFORMAT_RGB24, rgb.data(), w * 3) != 0) {
        std::fprintf(s.log, "shot-failed SDL_RenderReadPixels: %s\n", get_error());
        return;
    }
    FILE *out = std::fopen(s.settings.shot_path.c_str(), "wb");
    if (out == nullptr) {
        std::fprintf(s.log, "shot-failed cannot write %s\n", s.settings.shot_path.c_str());
        return;
    }
    std::fprintf(out, "P6\n%d %d\n255\n", w, h);
    const bool written = std::fwrite(rgb.data(), 1, rgb.size(), out) == rgb.size();
    if (std::fclose(out) != 0 || !written) {
        std::fprintf(s.log, "shot-failed cannot write %s\n", s.settings.shot_path.c_str());
        return;
    }
    std::fprintf(s.log, "shot %d %d %s\n", w, h, s.settings.shot_path.c_str());
}

void queue_close(State &s, const char *reason)
{
    s.close_queued = true;
    s.events.add_close(s.events.presents());
    std::fprintf(s.log, "close %lu %s\n", s.events.presents(), reason);
}

} // namespace

EXPORT Uint32 SDL_GetTicks(void)
{
    State &s = state();
    const Uint32 ticks = s.real_ticks();
    std::fprintf(s.log, "ticks %lld\n", now_ns());
    return ticks;
}

EXPORT void SDL_RenderPresent(SDL_Renderer *renderer)
{
    State &s = state();
    if (s.events.presents() == 0) {
        auto render_window = preload::next<SDL_Window *(*)(SDL_Renderer *)>("SDL_RenderGetWindow");
        auto window_id = preload::next<Uint32 (*)(SDL_Window *)>("SDL_GetWindowID");
        SDL_Window *window = render_window(renderer);
        if (window != nullptr) {
            s.events.set_window_id(window_id(window));
        }
        if (!s.settings.shot_path.empty()) {
            save_shot(s, renderer);
        }
    }
    s.real_present(renderer);
    const long long t = now_ns();
    s.events.presented();
    std::fprintf(s.log, "present %lu %lld\n", s.events.presents(), t);
    if (s.first_present < 0) {
        s.first_present = t;
    }
    if (s.close_queued) {
        return;
    }
    if (s.settings.frames > 0 && static_cast<long long>(s.events.presents()) >= s.settings.frames) {
        queue_close(s, "frames");
    } else if (s.settings.ms > 0 && t - s.first_present >= s.settings.ms * 1000000LL) {
        queue_close(s, "time");
    }
}

EXPORT int SDL_PollEvent(SDL_Event *event)
{
    State &s = state();
    return s.events.poll(event, s.real_poll);
}
