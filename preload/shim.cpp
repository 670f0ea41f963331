// sdl_shim: an LD_PRELOAD library that watches the unchanged random_triangles
// from outside. It records every SDL call the program makes and, in one of
// two modes, either answers them itself or hands them on to the real SDL.
//
//   SHIM_LOG=/tmp/calls.log SHIM_CLOSE_AFTER=3 LD_PRELOAD=build/preload/libsdl_shim.so build/src/random_triangles
//
// ---- modes ------------------------------------------------------------------
// fake (default): no display is needed; SDL_Init, SDL_GetError,
//   SDL_GetCurrentVideoDriver, SDL_CreateWindow, SDL_CreateRenderer,
//   SDL_GetTicks, SDL_PollEvent, SDL_SetRenderDrawColor, SDL_RenderClear,
//   SDL_RenderDrawLines, SDL_RenderPresent and SDL_GetWindowWMInfo never
//   reach libSDL2 (SDL_GetHint stays SDL's own). The clock, the events and
//   the failures are scripted; SDL_GetWindowWMInfo always says SDL_FALSE
//   (SDL_GetError then "shim: no window system information"), as there is
//   no window system behind the fake window.
// forward: each call goes to the real SDL. Presents and clock readings are
//   timestamped, a chosen frame can be read back, and a close request can be
//   handed to the program after a number of frames or a stretch of time, so
//   a run ends through the program's own close path (its rate lines flushed).
//
// ---- settings (all SHIM_*; unset or empty: the default) -----------------------
// The settings are read at the program's first call into the shim. Numbers
// are decimal digits only, within the range given; anything else, a word that
// is not known, or a setting of the other mode is refused with a line
// "shim: ..." on stderr and exit status 2. A log that cannot be opened (a
// FIFO with no reader among them: the shim never waits for one), or a real
// SDL function that cannot be found, ends the run with status 1. A log or
// picture whose reader goes away costs the shim its writes, never the
// program: the SIGPIPE they raise is kept from it.
//   SHIM_MODE=fake|forward
//   SHIM_LOG=path             one line per intercepted call, in call order
//                             (format below); truncated at start, one write
//                             per line, so whole up to the last call even
//                             when the program is killed
//   SHIM_LOG_FRAMES=N         0..2^63-1; draw calls (SetRenderDrawColor,
//                             RenderClear, RenderDrawLines) logged for the
//                             first N frames only (default: all); 0 leaves
//                             a few short lines per frame
//   SHIM_EVENTS="N:ev,ev;M:ev"  events queued once N (0..2^63-1) presents
//                             have happened (0: before the first drain);
//                             events due together come in the order written
//   SHIM_CLOSE_AFTER=N        0..2^63-1; a close request queued after N
//                             presents, after any SHIM_EVENTS due then
//   SHIM_FAIL=init_all,init,window,renderer
//                             refuse SDL_Init(0xFFFF) / every SDL_Init /
//                             SDL_CreateWindow / SDL_CreateRenderer (both
//                             modes); SDL_GetError then says "shim: SDL_Init
//                             refused" (or the call refused)
//   SHIM_MAX_FRAMES=N         0..2^63-1; after N presents: log "shim: frame
//                             limit", say so on stderr, exit status 1.
//                             Default 100000 in fake mode, 0 (none) in forward
//   fake mode only:
//   SHIM_TICKS=a,b,c          successive SDL_GetTicks results, each
//                             0..4294967295; after the list each reading is
//                             the previous one + SHIM_TICK_STEP, modulo 2^32
//                             like SDL's clock; without a list, from 0
//   SHIM_TICK_STEP=N          0..4294967295 (default 1)
//   SHIM_VIDEO_DRIVER=name    what SDL_GetCurrentVideoDriver returns once
//                             SDL_Init succeeded (default x11; NULL before)
//   forward mode only:
//   SHIM_CLOSE_AFTER_MS=N     0..9223372036854 (the nanoseconds fit 64 bits);
//                             a close request queued after the first present
//                             that comes N ms or more after present 1
//   SHIM_SHOT=path            one frame read back just before its present,
//                             written as binary PPM (P6)
//   SHIM_SHOT_FRAME=N         1..2^63-1: which frame (default 1)
//   SHIM_TIME_CALLS=0|1       1: time the real SetRenderDrawColor,
//                             RenderClear, RenderDrawLines and RenderPresent
//                             (CLOCK_MONOTONIC before and after each), summed
//                             in memory per frame, one CallTimes line per
//                             present and a ClockCost line at set-up
//
// Event names: close, quit, keydown:KEY, keyup:KEY (KEY: escape, space, return
// or a letter a..z), motion, buttondown, buttonup (left button), wheel, and
// the window events shown, hidden, exposed, moved, resized, sizechanged,
// minimized, maximized, restored, enter, leave, focusgained, focuslost.
// Window, key and mouse events carry the program's window id: 1 in fake mode,
// SDL_GetWindowID of the real window in forward mode. Scripted events come
// out of SDL_PollEvent once the real queue (forward mode) is empty.
//
// ---- log ----------------------------------------------------------------------
//   Init 0xffff -> 0                                flags in hex, result
//   GetCurrentVideoDriver -> x11                    or NULL
//   GetError -> "shim: SDL_CreateRenderer refused"
//   CreateWindow "demo window" 100 100 512 512 0x0 -> ok    or NULL
//   CreateRenderer -1 0x0 -> ok                     index, flags; or NULL
//   GetTicks -> 3000                                the reading (ms)
//   PollEvent -> 1 0x200 14                         result, type, window.event
//   PollEvent -> 1 0x300                            result, type (other events)
//   PollEvent -> 0
//   SetRenderDrawColor 162 151 163 255              r g b a
//   RenderClear
//   RenderDrawLines 4 115,81 255,74 236,297 115,81  count, then x,y per point
//   RenderPresent 1                                 presents so far
//   GetWindowWMInfo -> 0                            result (SDL_bool)
//   printf FPS 333.333344                           the text printed, final
//                                                   newline dropped, inner
//                                                   ones as \n
//   shim: frame limit
// In forward mode GetTicks and RenderPresent end with " @T", T the
// CLOCK_MONOTONIC nanoseconds when the real call had returned
// ("GetTicks -> 5003 @81234000000", "RenderPresent 12 @81234567890"), and
// these come too:
//   Shot 512 512 /tmp/frame1.ppm                    width, height, path
//   ShotFailed SDL_RenderReadPixels: <SDL's error>  no image written
//   CloseQueued 999 frames                          close request queued after
//                                                   present 999 (frames|time)
// and with SHIM_TIME_CALLS=1:
//   ClockCost 21                                    ns one clock reading takes
//                                                   (mean of 10000, at set-up)
//   CallTimes 12 1234 567 890123 45678 2002         present N, then the ns spent
//                                                   since present N-1 inside
//                                                   SetRenderDrawColor,
//                                                   RenderClear, RenderDrawLines
//                                                   and RenderPresent N, then
//                                                   how many calls were timed
//                                                   (two clock readings each)
//
// printf and __printf_chk are interposed only to log: the text still goes
// through vprintf, so the program's standard output and its buffering are
// unchanged. Under an AddressSanitizer build, run with
// ASAN_OPTIONS=verify_asan_link_order=0.

#include "common.hpp"

#include <SDL_syswm.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#define SHIM_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using preload::kFailedStatus;
using preload::kMaxCount;
using preload::kUsageStatus;

constexpr std::uint64_t kMaxTick = 0xFFFFFFFFU;
constexpr std::int64_t kNsPerMs = 1000000;
constexpr std::uint64_t kMaxCloseAfterMs = std::numeric_limits<std::int64_t>::max() / kNsPerMs;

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
    int (*output_size)(SDL_Renderer *, int *, int *);
    int (*read_pixels)(SDL_Renderer *, const SDL_Rect *, Uint32, void *, int);
    SDL_bool (*get_wm_info)(SDL_Window *, SDL_SysWMinfo *);
};

// The log's descriptor, set once by Shim(), which logs too; and whether a
// reader that goes away could raise SIGPIPE there.
int g_log_fd = -1;
bool g_log_guarded = false;

struct Shim {
    bool fake = true;
    std::optional<std::uint64_t> log_frames; // draw calls logged for this many frames; unset: all
    std::uint64_t max_frames = 0;            // 0: no limit
    std::optional<std::uint64_t> close_after;
    bool close_queued = false;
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

    // forward mode
    std::optional<std::int64_t> close_after_ns;
    std::string shot_path;
    std::uint64_t shot_frame = 1;
    std::int64_t first_present_ns = -1;
    bool time_calls = false;
    std::int64_t colour_ns = 0; // this frame's time inside each call
    std::int64_t clear_ns = 0;
    std::int64_t lines_ns = 0;
    std::uint64_t timed_calls = 0;

    // The message SDL_GetError gives after a refusal of ours; empty: SDL's own.
    std::string error;
    preload::EventScript events;
    Real real{};

    Shim();
};

std::int64_t now_ns()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (static_cast<std::int64_t>(ts.tv_sec) * 1000000000) + ts.tv_nsec;
}

void close_if_due(Shim &s, std::int64_t now);
void log_clock_cost();
void find_real_sdl(Real &real, bool shot);

// A setting the mode would ignore is as wrong as a typo.
void refuse_other_modes_settings(bool fake)
{
    for (const char *name : {"SHIM_TICKS", "SHIM_TICK_STEP", "SHIM_VIDEO_DRIVER"}) {
        if (!fake && preload::env_string(name)) {
            preload::die(kUsageStatus, "%s: only in fake mode (SHIM_MODE=fake)", name);
        }
    }
    for (const char *name : {"SHIM_CLOSE_AFTER_MS", "SHIM_SHOT", "SHIM_SHOT_FRAME", "SHIM_TIME_CALLS"}) {
        if (fake && preload::env_string(name)) {
            preload::die(kUsageStatus, "%s: only in forward mode (SHIM_MODE=forward)", name);
        }
    }
}

Shim::Shim()
{
    const std::string mode = preload::env_string("SHIM_MODE").value_or("fake");
    if (mode != "fake" && mode != "forward") {
        preload::die(kUsageStatus, "SHIM_MODE: '%s' is neither fake nor forward", mode.c_str());
    }
    fake = mode == "fake";

    log_frames = preload::env_number("SHIM_LOG_FRAMES", 0, kMaxCount);
    max_frames = preload::env_number("SHIM_MAX_FRAMES", 0, kMaxCount).value_or(fake ? 100000 : 0);
    close_after = preload::env_number("SHIM_CLOSE_AFTER", 0, kMaxCount);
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
            preload::die(kUsageStatus, "SHIM_FAIL: unknown call '%s' (init_all, init, window, renderer)", what.c_str());
        }
    }
    if (const auto script = preload::env_string("SHIM_EVENTS")) {
        events.add_script("SHIM_EVENTS", *script);
    }

    for (const std::uint64_t t : preload::env_numbers("SHIM_TICKS", 0, kMaxTick)) {
        ticks.push_back(static_cast<Uint32>(t));
    }
    tick_step = static_cast<Uint32>(preload::env_number("SHIM_TICK_STEP", 0, kMaxTick).value_or(1));
    video_driver = preload::env_string("SHIM_VIDEO_DRIVER").value_or("x11");

    if (const auto ms = preload::env_number("SHIM_CLOSE_AFTER_MS", 0, kMaxCloseAfterMs)) {
        close_after_ns = static_cast<std::int64_t>(*ms) * kNsPerMs;
    }
    shot_path = preload::env_string("SHIM_SHOT").value_or("");
    shot_frame = preload::env_number("SHIM_SHOT_FRAME", 1, kMaxCount).value_or(1);
    time_calls = preload::env_number("SHIM_TIME_CALLS", 0, 1).value_or(0) == 1;

    refuse_other_modes_settings(fake);

    if (const auto log_path = preload::env_string("SHIM_LOG")) {
        // O_APPEND and one write per line: the log is whole up to the last
        // call even when the program is killed.
        g_log_fd = preload::open_output(log_path->c_str(), O_TRUNC | O_APPEND);
        if (g_log_fd < 0) {
            preload::die(kFailedStatus, "SHIM_LOG: cannot open %s: %s", log_path->c_str(), std::strerror(errno));
        }
        g_log_guarded = preload::can_raise_sigpipe(g_log_fd);
    }

    if (!fake) {
        find_real_sdl(real, !shot_path.empty());
    }
    if (time_calls && g_log_fd >= 0) {
        log_clock_cost();
    }
    close_if_due(*this, 0); // SHIM_CLOSE_AFTER=0: before the first drain
}

void find_real_sdl(Real &real, bool shot)
{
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
    real.get_wm_info = preload::next<decltype(real.get_wm_info)>("SDL_GetWindowWMInfo");
    if (shot) {
        real.output_size = preload::next<decltype(real.output_size)>("SDL_GetRendererOutputSize");
        real.read_pixels = preload::next<decltype(real.read_pixels)>("SDL_RenderReadPixels");
    }
}

Shim &shim()
{
    static Shim instance;
    return instance;
}

bool logging()
{
    (void)shim();
    return g_log_fd >= 0;
}

// Draw calls are the bulk of the log; they can be limited to the first frames.
bool logging_draws()
{
    const Shim &s = shim();
    return g_log_fd >= 0 && (!s.log_frames || s.events.presents() < *s.log_frames);
}

// A full disk or a reader that has gone must not change what the program
// does; after the latter nothing more can arrive, so the log is let go.
void write_line(const char *text, std::size_t length)
{
    if (g_log_fd >= 0 && !preload::write_all(g_log_fd, text, length, g_log_guarded) && errno == EPIPE) {
        close(g_log_fd);
        g_log_fd = -1;
    }
}

__attribute__((format(printf, 1, 2))) void log_line(const char *format, ...)
{
    char line[512];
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

// So that the reader can tell the timing's own share from SDL's.
void log_clock_cost()
{
    constexpr int kReadings = 10000;
    const std::int64_t start = now_ns();
    std::int64_t last = start;
    for (int i = 0; i < kReadings; ++i) {
        last = now_ns();
    }
    log_line("ClockCost %lld", static_cast<long long>((last - start) / kReadings));
}

// call() itself, its time added to `sum` when calls are timed.
template <typename Call> auto timed(Shim &s, std::int64_t &sum, Call call)
{
    if (!s.time_calls) {
        return call();
    }
    const std::int64_t start = now_ns();
    auto result = call();
    sum += now_ns() - start;
    ++s.timed_calls;
    return result;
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

// Once per run: the close request goes after the presents asked for or, in
// forward mode, after the first present that ends the time asked for.
void close_if_due(Shim &s, std::int64_t now)
{
    if (s.close_queued) {
        return;
    }
    const char *reason = nullptr;
    if (s.close_after && s.events.presents() >= *s.close_after) {
        reason = "frames";
    } else if (s.close_after_ns && s.first_present_ns >= 0 && now - s.first_present_ns >= *s.close_after_ns) {
        reason = "time";
    }
    if (reason == nullptr) {
        return;
    }
    s.close_queued = true;
    s.events.add_close(s.events.presents());
    if (!s.fake && g_log_fd >= 0) {
        log_line("CloseQueued %lu %s", s.events.presents(), reason);
    }
}

// The frame as it stands before its present, as binary PPM.
void save_shot(Shim &s, SDL_Renderer *renderer)
{
    int w = 0;
    int h = 0;
    if (s.real.output_size(renderer, &w, &h) != 0 || w <= 0 || h <= 0) {
        log_line("ShotFailed SDL_GetRendererOutputSize: %s", s.real.get_error());
        return;
    }
    std::vector<unsigned char> rgb(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 3);
    if (s.real.read_pixels(renderer, nullptr, SDL_PIXELFORMAT_RGB24, rgb.data(), w * 3) != 0) {
        log_line("ShotFailed SDL_RenderReadPixels: %s", s.real.get_error());
        return;
    }
    const int out = preload::open_output(s.shot_path.c_str(), O_TRUNC);
    if (out < 0) {
        log_line("ShotFailed cannot write %s: %s", s.shot_path.c_str(), std::strerror(errno));
        return;
    }
    char header[64];
    const int n = std::snprintf(header, sizeof header, "P6\n%d %d\n255\n", w, h);
    const bool guard = preload::can_raise_sigpipe(out);
    const bool written = preload::write_all(out, header, static_cast<std::size_t>(n), guard) &&
                         preload::write_all(out, reinterpret_cast<const char *>(rgb.data()), rgb.size(), guard);
    const int error = errno;
    if (close(out) != 0 || !written) {
        log_line("ShotFailed cannot write %s: %s", s.shot_path.c_str(), std::strerror(written ? errno : error));
        return;
    }
    log_line("Shot %d %d %s", w, h, s.shot_path.c_str());
}

// Before main: a standard descriptor the program was started without is
// opened on /dev/null, so the log never becomes descriptor 1 and never takes
// the program's rate lines. Read-only, so a write there still fails as it
// would on the closed descriptor, and the program sees what it would alone.
__attribute__((constructor)) void open_missing_standard_descriptors()
{
    // Without a log the shim opens nothing early, and the program is left to
    // look after its descriptors itself.
    const char *log = std::getenv("SHIM_LOG");
    if (log == nullptr || *log == '\0') {
        return;
    }
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) {
            continue;
        }
        const int null = open("/dev/null", O_RDONLY);
        if (null >= 0 && null != fd) {
            dup2(null, fd);
            close(null);
        }
    }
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
    if (!s.fake) {
        const Uint32 now = s.real.get_ticks();
        const std::int64_t at = now_ns();
        if (logging()) {
            log_line("GetTicks -> %u @%lld", now, static_cast<long long>(at));
        }
        return now;
    }
    Uint32 now = 0;
    if (s.next_tick < s.ticks.size()) {
        now = s.ticks[s.next_tick++];
    } else {
        // Past the script (or without one, from 0) the clock steps evenly,
        // wrapping like SDL's 32-bit one.
        now = s.next_tick == 0 ? 0 : s.last_tick + s.tick_step;
        s.next_tick = std::max<std::size_t>(s.next_tick, 1);
    }
    s.last_tick = now;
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
    const int result = s.fake ? 0 : timed(s, s.colour_ns, [&] { return s.real.set_draw_color(renderer, r, g, b, a); });
    if (logging_draws()) {
        log_line("SetRenderDrawColor %u %u %u %u", r, g, b, a);
    }
    return result;
}

SHIM_EXPORT int SDL_RenderClear(SDL_Renderer *renderer)
{
    Shim &s = shim();
    const int result = s.fake ? 0 : timed(s, s.clear_ns, [&] { return s.real.clear(renderer); });
    if (logging_draws()) {
        log_line("RenderClear");
    }
    return result;
}

SHIM_EXPORT int SDL_RenderDrawLines(SDL_Renderer *renderer, const SDL_Point *points, int count)
{
    Shim &s = shim();
    const int result = s.fake ? 0 : timed(s, s.lines_ns, [&] { return s.real.draw_lines(renderer, points, count); });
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
    std::int64_t at = 0;
    if (s.fake) {
        s.events.presented();
        if (logging()) {
            log_line("RenderPresent %lu", s.events.presents());
        }
    } else {
        if (!s.shot_path.empty() && s.events.presents() + 1 == s.shot_frame) {
            save_shot(s, renderer);
        }
        const std::int64_t before = s.time_calls ? now_ns() : 0;
        s.real.present(renderer);
        at = now_ns();
        s.events.presented();
        if (s.first_present_ns < 0) {
            s.first_present_ns = at;
        }
        if (logging()) {
            log_line("RenderPresent %lu @%lld", s.events.presents(), static_cast<long long>(at));
        }
        if (s.time_calls) {
            if (logging()) {
                log_line("CallTimes %lu %lld %lld %lld %lld %llu", s.events.presents(),
                         static_cast<long long>(s.colour_ns), static_cast<long long>(s.clear_ns),
                         static_cast<long long>(s.lines_ns), static_cast<long long>(at - before),
                         static_cast<unsigned long long>(s.timed_calls + 1));
            }
            s.colour_ns = s.clear_ns = s.lines_ns = 0;
            s.timed_calls = 0;
        }
    }
    close_if_due(s, at);
    if (s.max_frames != 0 && s.events.presents() >= s.max_frames) {
        if (logging()) {
            log_line("shim: frame limit");
        }
        preload::die(kFailedStatus, "frame limit of %llu presents reached",
                     static_cast<unsigned long long>(s.max_frames));
    }
}

// The program asks on SDL's quit event, to tell a lost display from Ctrl+C.
SHIM_EXPORT SDL_bool SDL_GetWindowWMInfo(SDL_Window *window, SDL_SysWMinfo *info)
{
    Shim &s = shim();
    SDL_bool result = SDL_FALSE;
    if (s.fake) {
        s.error = "shim: no window system information";
    } else {
        s.error.clear();
        result = s.real.get_wm_info(window, info);
    }
    if (logging()) {
        log_line("GetWindowWMInfo -> %d", static_cast<int>(result));
    }
    return result;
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
