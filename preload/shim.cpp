// The interposed functions, and what both modes do around them: settings,
// refusals, the log, the close request, the frame limit. The settings, the
// log format and the split between the modes are described in shim.hpp.

#include "shim.hpp"
#include "standard_descriptors.hpp"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

#define SHIM_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using preload::kMaxCount;
using preload::kUsageStatus;

constexpr std::uint64_t kMaxTick = 0xFFFFFFFFU;
constexpr std::int64_t kNsPerMs = 1000000;
constexpr std::uint64_t kMaxCloseAfterMs = std::numeric_limits<std::int64_t>::max() / kNsPerMs;

struct Shim {
    std::optional<std::uint64_t> log_frames; // draw calls logged for this many frames; unset: all
    std::uint64_t max_frames = 0;            // 0: no limit
    std::optional<std::uint64_t> close_after;
    bool close_queued = false;
    bool fail_init_all = false;
    bool fail_init = false;
    bool fail_window = false;
    bool fail_renderer = false;

    preload::Shared shared;
    std::unique_ptr<preload::Mode> mode;

    Shim();
    void close_if_due(bool time_is_up);
};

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
    const std::string mode_name = preload::env_string("SHIM_MODE").value_or("fake");
    if (mode_name != "fake" && mode_name != "forward") {
        preload::die(kUsageStatus, "SHIM_MODE: '%s' is neither fake nor forward", mode_name.c_str());
    }
    const bool fake = mode_name == "fake";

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
        shared.events.add_script("SHIM_EVENTS", *script);
    }

    preload::FakeSettings fake_settings;
    for (const std::uint64_t t : preload::env_numbers("SHIM_TICKS", 0, kMaxTick)) {
        fake_settings.ticks.push_back(static_cast<Uint32>(t));
    }
    fake_settings.tick_step = static_cast<Uint32>(preload::env_number("SHIM_TICK_STEP", 0, kMaxTick).value_or(1));
    fake_settings.video_driver = preload::env_string("SHIM_VIDEO_DRIVER").value_or("x11");

    preload::ForwardSettings forward_settings;
    if (const auto ms = preload::env_number("SHIM_CLOSE_AFTER_MS", 0, kMaxCloseAfterMs)) {
        forward_settings.close_after_ns = static_cast<std::int64_t>(*ms) * kNsPerMs;
    }
    forward_settings.shot_path = preload::env_string("SHIM_SHOT").value_or("");
    forward_settings.shot_frame = preload::env_number("SHIM_SHOT_FRAME", 1, kMaxCount).value_or(1);
    forward_settings.time_calls = preload::env_number("SHIM_TIME_CALLS", 0, 1).value_or(0) == 1;

    refuse_other_modes_settings(fake);

    if (const auto log_path = preload::env_string("SHIM_LOG")) {
        preload::open_log(*log_path);
    }
    mode = fake ? preload::make_fake_mode(shared, std::move(fake_settings))
                : preload::make_forward_mode(shared, std::move(forward_settings));
    close_if_due(false); // SHIM_CLOSE_AFTER=0: before the first drain
}

// Once per run: the close request goes after the presents asked for or, in
// forward mode, after the first present that ends the time asked for.
void Shim::close_if_due(bool time_is_up)
{
    if (close_queued) {
        return;
    }
    const char *reason = nullptr;
    if (close_after && shared.events.presents() >= *close_after) {
        reason = "frames";
    } else if (time_is_up) {
        reason = "time";
    }
    if (reason == nullptr) {
        return;
    }
    close_queued = true;
    shared.events.add_close(shared.events.presents());
    mode->close_queued(reason);
}

// Made at the program's first call into the shim, and never taken down: a
// call may still come while the process exits.
Shim &shim()
{
    static Shim &instance = *new Shim;
    return instance;
}

// Draw calls are the bulk of the log; they can be limited to the first frames.
bool logging_draws(const Shim &s)
{
    return preload::logging() && (!s.log_frames || s.shared.events.presents() < *s.log_frames);
}

void log_poll(int result, const SDL_Event *event)
{
    if (!preload::logging()) {
        return;
    }
    if (result == 0 || event == nullptr) {
        preload::log_line("PollEvent -> %d", result);
    } else if (event->type == SDL_WINDOWEVENT) {
        preload::log_line("PollEvent -> %d 0x%x %u", result, event->type, static_cast<unsigned>(event->window.event));
    } else {
        preload::log_line("PollEvent -> %d 0x%x", result, event->type);
    }
}

int refuse(Shim &s, const char *call)
{
    s.shared.error = std::string("shim: ") + call + " refused";
    return -1;
}

// Before main: a standard descriptor the program was started without is
// opened on /dev/null, as the program itself does first thing, so that the
// log, opened at the first call into the shim, whoever makes it, never
// becomes descriptor 1 and never takes the program's rate lines. One that
// cannot be opened is left for the program to fail on with its own message.
__attribute__((constructor)) void open_missing_standard_descriptors()
{
    // Without a log the shim opens nothing early, and the program is left to
    // look after its descriptors itself.
    const char *log = std::getenv("SHIM_LOG");
    if (log == nullptr || *log == '\0') {
        return;
    }
    (void)rt::hold_standard_descriptors();
}

} // namespace

// ---- set-up -------------------------------------------------------------------

SHIM_EXPORT int SDL_Init(Uint32 flags)
{
    Shim &s = shim();
    const bool refused = s.fail_init || (s.fail_init_all && flags == 0xFFFFU);
    const int result = refused ? refuse(s, "SDL_Init") : s.mode->init(flags);
    if (preload::logging()) {
        preload::log_line("Init 0x%x -> %d", flags, result);
    }
    return result;
}

SHIM_EXPORT const char *SDL_GetError(void)
{
    Shim &s = shim();
    const char *message = s.shared.error.empty() ? s.mode->error() : s.shared.error.c_str();
    if (preload::logging()) {
        preload::log_line("GetError -> \"%s\"", message);
    }
    return message;
}

SHIM_EXPORT const char *SDL_GetCurrentVideoDriver(void)
{
    Shim &s = shim();
    const char *driver = s.mode->current_video_driver();
    if (preload::logging()) {
        preload::log_line("GetCurrentVideoDriver -> %s", driver != nullptr ? driver : "NULL");
    }
    return driver;
}

SHIM_EXPORT SDL_Window *SDL_CreateWindow(const char *title, int x, int y, int w, int h, Uint32 flags)
{
    Shim &s = shim();
    SDL_Window *window = nullptr;
    if (s.fail_window) {
        refuse(s, "SDL_CreateWindow");
    } else {
        window = s.mode->create_window(title, x, y, w, h, flags);
    }
    if (preload::logging()) {
        preload::log_line("CreateWindow \"%s\" %d %d %d %d 0x%x -> %s", title != nullptr ? title : "(null)", x, y, w, h,
                          flags, window != nullptr ? "ok" : "NULL");
    }
    return window;
}

SHIM_EXPORT SDL_Renderer *SDL_CreateRenderer(SDL_Window *window, int index, Uint32 flags)
{
    Shim &s = shim();
    SDL_Renderer *renderer = nullptr;
    if (s.fail_renderer) {
        refuse(s, "SDL_CreateRenderer");
    } else {
        renderer = s.mode->create_renderer(window, index, flags);
    }
    if (preload::logging()) {
        preload::log_line("CreateRenderer %d 0x%x -> %s", index, flags, renderer != nullptr ? "ok" : "NULL");
    }
    return renderer;
}

// ---- loop -----------------------------------------------------------------------

SHIM_EXPORT Uint32 SDL_GetTicks(void) { return shim().mode->get_ticks(); }

SHIM_EXPORT int SDL_PollEvent(SDL_Event *event)
{
    const int result = shim().mode->poll_event(event);
    log_poll(result, event);
    return result;
}

SHIM_EXPORT int SDL_SetRenderDrawColor(SDL_Renderer *renderer, Uint8 r, Uint8 g, Uint8 b, Uint8 a)
{
    Shim &s = shim();
    const int result = s.mode->set_draw_color(renderer, r, g, b, a);
    if (logging_draws(s)) {
        preload::log_line("SetRenderDrawColor %u %u %u %u", r, g, b, a);
    }
    return result;
}

SHIM_EXPORT int SDL_RenderClear(SDL_Renderer *renderer)
{
    Shim &s = shim();
    const int result = s.mode->clear(renderer);
    if (logging_draws(s)) {
        preload::log_line("RenderClear");
    }
    return result;
}

SHIM_EXPORT int SDL_RenderDrawLines(SDL_Renderer *renderer, const SDL_Point *points, int count)
{
    Shim &s = shim();
    const int result = s.mode->draw_lines(renderer, points, count);
    if (logging_draws(s)) {
        std::string line = "RenderDrawLines " + std::to_string(count);
        for (int i = 0; points != nullptr && i < count; ++i) {
            line += ' ';
            line += std::to_string(points[i].x);
            line += ',';
            line += std::to_string(points[i].y);
        }
        line += '\n';
        preload::log_text(line);
    }
    return result;
}

SHIM_EXPORT void SDL_RenderPresent(SDL_Renderer *renderer)
{
    Shim &s = shim();
    s.close_if_due(s.mode->present(renderer));
    if (s.max_frames != 0 && s.shared.events.presents() >= s.max_frames) {
        if (preload::logging()) {
            preload::log_line("shim: frame limit");
        }
        preload::die(preload::kFailedStatus, "frame limit of %llu presents reached",
                     static_cast<unsigned long long>(s.max_frames));
    }
}

// The program asks on SDL's quit event, to tell a lost display from Ctrl+C.
SHIM_EXPORT SDL_bool SDL_GetWindowWMInfo(SDL_Window *window, SDL_SysWMinfo *info)
{
    const SDL_bool result = shim().mode->get_wm_info(window, info);
    if (preload::logging()) {
        preload::log_line("GetWindowWMInfo -> %d", static_cast<int>(result));
    }
    return result;
}

// ---- standard output --------------------------------------------------------------
// The rate lines go to the log in call order; the program's own output and
// its buffering are left as they are.

namespace {

int log_and_print(const char *format, va_list args)
{
    (void)shim(); // the settings name the log
    if (preload::logging()) {
        preload::log_printf(format, args);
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
