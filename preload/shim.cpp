// sdl_shim: an LD_PRELOAD library that records every SDL call random_triangles
// makes and, in its default "fake" mode, answers them itself, so the program
// runs without a display and with a scripted clock, scripted events and
// scripted failures. See README.md for the settings and the log format.

#include "common.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#define SHIM_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr int k_frame_limit_exit = 86;

struct Real {
    int (*init)(Uint32);
    const char *(*get_error)();
    const char *(*current_video_driver)();
    SDL_Window *(*create_window)(const char *, int, int, int, int, Uint32);
    Uint32 (*get_window_id)(SDL_Window *);
    SDL_Renderer *(*create_renderer)(SDL_Window *, int, Uint32);
    Uint32 (*get_ticks)();
    int (*poll_event)(SDL_Event *);
    int (*set_draw_color)(SDL_Renderer *, Uint8, Uint8, Uint8, Uint8);
    int (*clear)(SDL_Renderer *);
    int (*draw_lines)(SDL_Renderer *, const SDL_Point *, int);
    void (*present)(SDL_Renderer *);
};

struct Shim {
    bool fake = true;
    int log_fd = -1;
    long long log_frames = -1;    // draw calls logged for this many frames; -1: all
    unsigned long max_frames = 0; // 0: no limit
    bool fail_init_all = false;
    bool fail_init = false;
    bool fail_window = false;
    bool fail_renderer = false;

    // fake mode
    std::vector<Uint32> ticks;
    std::size_t next_tick = 0;
    Uint32 last_tick = 0;
    Uint32 tick_step = 1;
    std::string video_driver;
    bool initialised = false;
    char window = 0; // only their addresses matter
    char renderer = 0;

    // The message SDL_GetError gives after a refusal of ours; empty: SDL's own.
    std::string error;
    preload::EventScript events;
    Real real{};

    Shim();
};

Shim::Shim()
{
    preload::set_tag("shim");
    const std::string mode = preload::env_string("SHIM_MODE", "fake");
    if (mode != "fake" && mode != "forward") {
        preload::die("SHIM_MODE: '%s' is neither fake nor forward", mode.c_str());
    }
    fake = mode == "fake";

    const std::string log_path = preload::env_string("SHIM_LOG");
    if (!log_path.empty()) {
        // O_APPEND and one write per line: the log is whole up to the last
        // call even when the program is killed.
        log_fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
        if (log_fd < 0) {
            preload::die("SHIM_LOG: cannot open %s: %s", log_path.c_str(), std::strerror(errno));
        }
    }
    log_frames = preload::env_number("SHIM_LOG_FRAMES", -1);
    max_frames = static_cast<unsigned long>(std::max(0LL, preload::env_number("SHIM_MAX_FRAMES", fake ? 100000 : 0)));

    for (const auto &what : preload::env_words("SHIM_FAIL")) {
        if (what == "init_all") {
            fail_init_all = true;
        } else if (what == "init") {
            fail_init = true;
        } else if (what == "window") {
            fail_window = true;
        } else if (what == "renderer") {
            fail_renderer = true;
        } else {
            preload::die("SHIM_FAIL: unknown call '%s' (init_all, init, window, renderer)", what.c_str());
        }
    }

    for (const long long t : preload::env_numbers("SHIM_TICKS")) {
        ticks.push_back(static_cast<Uint32>(t)); // the clock is 32 bits: wraps like SDL's
    }
    tick_step = static_cast<Uint32>(preload::env_number("SHIM_TICK_STEP", 1));
    video_driver = preload::env_string("SHIM_VIDEO_DRIVER", "x11");

    events.add_script(preload::env_string("SHIM_EVENTS"));
    const long long close_after = preload::env_number("SHIM_CLOSE_AFTER", -1);
    if (close_after >= 0) {
        events.add_close(static_cast<unsigned long>(close_after));
    }

    if (!fake) {
        real.init = preload::next<decltype(real.init)>("SDL_Init");
        real.get_error = preload::next<decltype(real.get_error)>("SDL_GetError");
        real.current_video_driver = preload::next<decltype(real.current_video_driver)>("SDL_GetCurrentVideoDriver");
        real.create_window = preload::next<decltype(real.create_window)>("SDL_CreateWindow");
        real.get_window_id = preload::next<decltype(real.get_window_id)>("SDL_GetWindowID");
        real.create_renderer = preload::next<decltype(real.create_renderer)>("SDL_CreateRenderer");
        real.get_ticks = preload::next<decltype(real.get_ticks)>("SDL_GetTicks");
        real.poll_event = preload::next<decltype(real.poll_event)>("SDL_PollEvent");
        real.set_draw_color = preload::next<decltype(real.set_draw_color)>("SDL_SetRenderDrawColor");
        real.clear = preload::next<decltype(real.clear)>("SDL_RenderClear");
        real.draw_lines = preload::next<decltype(real.draw_lines)>("SDL_RenderDrawLines");
        real.present = preload::next<decltype(real.present)>("SDL_RenderPresent");
    }
}

Shim &shim()
{
    static Shim instance;
    return instance;
}

bool logging() { return shim().log_fd >= 0; }

// Draw calls are the bulk of the log; they can be limited to the first frames.
bool logging_draws()
{
    const Shim &s = shim();
    return s.log_fd >= 0 && (s.log_frames < 0 || s.events.presents() < static_cast<unsigned long>(s.log_frames));
}

void write_line(const char *text, std::size_t length)
{
    const int fd = shim().log_fd;
    while (length > 0) {
        const ssize_t n = write(fd, text, length);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return; // a full disk must not change what the program does
        }
        text += n;
        length -= static_cast<std::size_t>(n);
    }
}

__attribute__((format(printf, 1, 2))) void log_line(const char *format, ...)
{
    char line[256];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(line, sizeof line - 1, format, args);
    va_end(args);
    if (n < 0) {
        return;
    }
    n = std::min(n, static_cast<int>(sizeof line) - 2);
    line[n] = '\n';
    write_line(line, static_cast<std::size_t>(n) + 1);
}

void log_poll(int result, const SDL_Event *event)
{
    if (!logging()) {
        return;
    }
    if (result == 0 || event == nullptr) {
        log_line("PollEvent -> %d", result);
    } else if (event->type == SDL_WINDOWEVENT) {
        log_line("PollEvent -> %d 0x%x %u", result, event->type, static_cast<unsigned>(event->window.event));
    } else {
        log_line("PollEvent -> %d 0x%x", result, event->type);
    }
}

void log_formatted(const char *format, va_list args)
{
    // The caller still needs args for the real output: work on copies only.
    std::string text;
    char small[256];
    va_list copy;
    va_copy(copy, args);
    const int n = std::vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (n < 0) {
        return;
    }
    if (static_cast<std::size_t>(n) < sizeof small) {
        text.assign(small, static_cast<std::size_t>(n));
    } else {
        text.resize(static_cast<std::size_t>(n) + 1);
        va_copy(copy, args);
        std::vsnprintf(text.data(), text.size(), format, copy);
        va_end(copy);
        text.resize(static_cast<std::size_t>(n));
    }
    // One log line per call: a final newline is dropped, inner ones escaped.
    if (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    std::string line = "printf ";
    for (const char c : text) {
        if (c == '\n') {
            line += "\\n";
        } else {
            line += c;
        }
    }
    line += '\n';
    write_line(line.data(), line.size());
}

int refuse(const char *call)
{
    shim().error = std::string("shim: ") + call + " refused";
    return -1;
}

} // namespace

// ---- set-up -------------------------------------------------------------------

SHIM_EXPORT int SDL_Init(Uint32 flags)
{
    Shim &s = shim();
    int result = 0;
    if (s.fail_init || (s.fail_init_all && flags == 0xFFFFU)) {
        result = refuse("SDL_Init");
    } else if (s.fake) {
        s.initialised = true;
    } else {
        s.error.clear();
        result = s.real.init(flags);
    }
    if (logging()) {
        log_line("Init 0x%x -> %d", flags, result);
    }
    return result;
}

SHIM_EXPORT const char *SDL_GetError(void)
{
    Shim &s = shim();
    const char *message = nullptr;
    if (!s.error.empty() || s.fake) {
        message = s.error.c_str();
    } else {
        message = s.real.get_error();
    }
    if (logging()) {
        log_line("GetError -> \"%s\"", message);
    }
    return message;
}

SHIM_EXPORT const char *SDL_GetCurrentVideoDriver(void)
{
    Shim &s = shim();
    const char *driver = nullptr;
    if (s.fake) {
        // Like SDL: no driver before video has been initialised.
        driver = s.initialised ? s.video_driver.c_str() : nullptr;
    } else {
        driver = s.real.current_video_driver();
    }
    if (logging()) {
        log_line("GetCurrentVideoDriver -> %s", driver != nullptr ? driver : "NULL");
    }
    return driver;
}

SHIM_EXPORT SDL_Window *SDL_CreateWindow(const char *title, int x, int y, int w, int h, Uint32 flags)
{
    Shim &s = shim();
    SDL_Window *window = nullptr;
    if (s.fail_window) {
        refuse("SDL_CreateWindow");
    } else if (s.fake) {
        window = reinterpret_cast<SDL_Window *>(&s.window);
    } else {
        s.error.clear();
        window = s.real.create_window(title, x, y, w, h, flags);
        if (window != nullptr) {
            // Scripted events must name the real window, or SDL's users
            // (and the program) would take them for someone else's.
            s.events.set_window_id(s.real.get_window_id(window));
        }
    }
    if (logging()) {
        log_line("CreateWindow \"%s\" %d %d %d %d 0x%x -> %s", title != nullptr ? title : "(null)", x, y, w, h, flags,
                 window != nullptr ? "ok" : "NULL");
    }
    return window;
}

SHIM_EXPORT SDL_Renderer *SDL_CreateRenderer(SDL_Window *window, int index, Uint32 flags)
{
    Shim &s = shim();
    SDL_Renderer *renderer = nullptr;
    if (s.fail_renderer) {
        refuse("SDL_CreateRenderer");
    } else if (s.fake) {
        renderer = window != nullptr ? reinterpret_cast<SDL_Renderer *>(&s.renderer) : nullptr;
        if (renderer == nullptr) {
            s.error = "shim: SDL_CreateRenderer without a window";
        }
    } else {
        s.error.clear();
        renderer = s.real.create_renderer(window, index, flags);
    }
    if (logging()) {
        log_line("CreateRenderer %d 0x%x -> %s", index, flags, renderer != nullptr ? "ok" : "NULL");
    }
    return renderer;
}

// ---- loop -----------------------------------------------------------------------

SHIM_EXPORT Uint32 SDL_GetTicks(void)
{
    Shim &s = shim();
    Uint32 now = 0;
    if (!s.fake) {
        now = s.real.get_ticks();
    } else if (s.next_tick < s.ticks.size()) {
        now = s.ticks[s.next_tick++];
        s.last_tick = now;
    } else {
        // Past the script (or without one, from 0) the clock steps evenly.
        now = s.next_tick == 0 ? 0 : s.last_tick + s.tick_step;
        s.next_tick = 1;
        s.last_tick = now;
    }
    if (logging()) {
        log_line("GetTicks -> %u", now);
    }
    return now;
}

SHIM_EXPORT int SDL_PollEvent(SDL_Event *event)
{
    Shim &s = shim();
    const int result = s.events.poll(event, s.fake ? nullptr : s.real.poll_event);
    log_poll(result, event);
    return result;
}

SHIM_EXPORT int SDL_SetRenderDrawColor(SDL_Renderer *renderer, Uint8 r, Uint8 g, Uint8 b, Uint8 a)
{
    Shim &s = shim();
    const int result = s.fake ? 0 : s.real.set_draw_color(renderer, r, g, b, a);
    if (logging_draws()) {
        log_line("SetRenderDrawColor %u %u %u %u", r, g, b, a);
    }
    return result;
}

SHIM_EXPORT int SDL_RenderClear(SDL_Renderer *renderer)
{
    Shim &s = shim();
    const int result = s.fake ? 0 : s.real.clear(renderer);
    if (logging_draws()) {
        log_line("RenderClear");
    }
    return result;
}

SHIM_EXPORT int SDL_RenderDrawLines(SDL_Renderer *renderer, const SDL_Point *points, int count)
{
    Shim &s = shim();
    const int result = s.fake ? 0 : s.real.draw_lines(renderer, points, count);
    if (logging_draws()) {
        std::string line = "RenderDrawLines " + std::to_string(count);
        for (int i = 0; points != nullptr && i < count; ++i) {
            line += ' ';
            line += std::to_string(points[i].x);
            line += ',';
            line += std::to_string(points[i].y);
        }
        line += '\n';
        write_line(line.data(), line.size());
    }
    return result;
}

SHIM_EXPORT void SDL_RenderPresent(SDL_Renderer *renderer)
{
    Shim &s = shim();
    if (!s.fake) {
        s.real.present(renderer);
    }
    s.events.presented();
    if (logging()) {
        log_line("RenderPresent %lu", s.events.presents());
    }
    if (s.max_frames != 0 && s.events.presents() >= s.max_frames) {
        if (logging()) {
            log_line("shim: frame limit");
        }
        std::fprintf(stderr, "shim: frame limit of %lu presents reached\n", s.max_frames);
        _exit(k_frame_limit_exit);
    }
}

// ---- standard output --------------------------------------------------------------
// The rate lines go to the log in call order; the program's own output and
// its buffering are left as they are.

namespace {

int log_and_print(const char *format, va_list args)
{
    if (logging()) {
        log_formatted(format, args);
    }
    return std::vprintf(format, args);
}

} // namespace

SHIM_EXPORT int printf(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    const int n = log_and_print(format, args);
    va_end(args);
    return n;
}

// What printf becomes under _FORTIFY_SOURCE.
// NOLINTNEXTLINE(bugprone-reserved-identifier): glibc's name, which is the point
SHIM_EXPORT int __printf_chk(int flag, const char *format, ...)
{
    (void)flag;
    va_list args;
    va_start(args, format);
    const int n = log_and_print(format, args);
    va_end(args);
    return n;
}
