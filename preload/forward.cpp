// Forward mode: every call goes on to the real SDL. Presents and clock
// readings are stamped, one frame can be read back, the drawing calls timed,
// and the close request is queued after a number of frames or a stretch of
// time, so that a run ends through the program's own close path.

#include "shim.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <utility>

namespace preload {

namespace {

// Looks up the real SDL functions once, when the mode is made, and answers the interposed calls
// through that table. The present count, the scripted events and the refusal message live in the
// Shared object used with shim.cpp, while the timing sums belong to Forward. Drawing calls add to
// those sums, and present reports and zeroes them, so a present is what ends a frame. Its result
// tells the shim that the time limit has passed; the shim then queues the close request and
// reports back through close_queued.
std::int64_t now_ns()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // The cast comes before the multiplication so that the product is 64-bit even where tv_sec is
    // narrower: 5 s and 200 ns give 5000000200.
    return (static_cast<std::int64_t>(ts.tv_sec) * 1000000000) + ts.tv_nsec;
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
    // The loop leaves 10000 intervals between start and last, so 210000 ns in all is logged as 21;
    // the integer division drops any fraction.
    log_line("ClockCost %lld", static_cast<long long>((last - start) / kReadings));
}

// Each pointer has the signature of the SDL function it stands for, and find_real_sdl takes the
// lookup type from the member, so a signature is written only here.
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
    int (*renderer_info)(SDL_Renderer *, SDL_RendererInfo *);
};

void find_real_sdl(Real &real, bool shot)
{
    real.init = next<decltype(real.init)>("SDL_Init");
    real.get_error = next<decltype(real.get_error)>("SDL_GetError");
    real.current_video_driver = next<decltype(real.current_video_driver)>("SDL_GetCurrentVideoDriver");
    real.create_window = next<decltype(real.create_window)>("SDL_CreateWindow");
    real.get_window_id = next<decltype(real.get_window_id)>("SDL_GetWindowID");
    real.create_renderer = next<decltype(real.create_renderer)>("SDL_CreateRenderer");
    real.get_ticks = next<decltype(real.get_ticks)>("SDL_GetTicks");
    real.poll_event = next<decltype(real.poll_event)>("SDL_PollEvent");
    real.set_draw_color = next<decltype(real.set_draw_color)>("SDL_SetRenderDrawColor");
    real.clear = next<decltype(real.clear)>("SDL_RenderClear");
    real.draw_lines = next<decltype(real.draw_lines)>("SDL_RenderDrawLines");
    real.present = next<decltype(real.present)>("SDL_RenderPresent");
    real.get_wm_info = next<decltype(real.get_wm_info)>("SDL_GetWindowWMInfo");
    real.renderer_info = next<decltype(real.renderer_info)>("SDL_GetRendererInfo");
    // These two stay null without a shot path. Only save_shot calls them, and present reaches it
    // under the same condition; a new caller would need them looked up unconditionally.
    if (shot) {
        real.output_size = next<decltype(real.output_size)>("SDL_GetRendererOutputSize");
        real.read_pixels = next<decltype(real.read_pixels)>("SDL_RenderReadPixels");
    }
}

class Forward final : public Mode {
public:
    Forward(Shared &shared, ForwardSettings settings) : shared_(shared), settings_(std::move(settings))
    {
        // Uses settings_, not the parameter, which has already been moved from. The table must be
        // filled before any other method runs.
        find_real_sdl(real_, !settings_.shot_path.empty());
        if (settings_.time_calls && logging()) {
            log_clock_cost();
        }
    }

    int init(Uint32 flags) override
    {
        // SDL_GetError prefers a non-empty shim message, so an earlier refusal left here would
        // hide SDL's own message if this call fails.
        shared_.error.clear();
        return real_.init(flags);
    }

    const char *error() override { return real_.get_error(); }

    const char *current_video_driver() override { return real_.current_video_driver(); }

    SDL_Window *create_window(const char *title, int x, int y, int w, int h, Uint32 flags) override
    {
        shared_.error.clear();
        SDL_Window *window = real_.create_window(title, x, y, w, h, flags);
        if (window != nullptr) {
            // Scripted events must name the real window, or SDL's users
            // (and the program) would take them for someone else's.
            shared_.events.set_window_id(real_.get_window_id(window));
        }
        return window;
    }

    SDL_Renderer *create_renderer(SDL_Window *window, int index, Uint32 flags) override
    {
        shared_.error.clear();
        SDL_Renderer *renderer = real_.create_renderer(window, index, flags);
        // The renderer SDL made: SDL 2 takes another in silence when the one
        // a hint names cannot start, and a measure must say which one it is.
        SDL_RendererInfo info;
        // info is filled only when renderer_info returns 0, so the name is read last, after the
        // null, logging and result checks.
        if (renderer != nullptr && logging() && real_.renderer_info(renderer, &info) == 0) {
            log_line("Renderer %s", info.name);
        }
        return renderer;
    }

    Uint32 get_ticks() override
    {
        const Uint32 now = real_.get_ticks();
        // Stamped after the real call has returned and before the line is written, so the cost of
        // logging is not in the stamp.
        const std::int64_t at = now_ns();
        if (logging()) {
            log_line("GetTicks -> %u @%lld", now, static_cast<long long>(at));
        }
        return now;
    }

    // The function itself is passed, not a result, so that the event script can ask the real
    // queue; fake mode passes null in its place.
    int poll_event(SDL_Event *event) override { return shared_.events.poll(event, real_.poll_event); }

    int set_draw_color(SDL_Renderer *renderer, Uint8 r, Uint8 g, Uint8 b, Uint8 a) override
    {
        return timed(colour_ns_, [&] { return real_.set_draw_color(renderer, r, g, b, a); });
    }

    int clear(SDL_Renderer *renderer) override
    {
        return timed(clear_ns_, [&] { return real_.clear(renderer); });
    }

    int draw_lines(SDL_Renderer *renderer, const SDL_Point *points, int count) override
    {
        return timed(lines_ns_, [&] { return real_.draw_lines(renderer, points, count); });
    }

    bool present(SDL_Renderer *renderer) override
    {
        EventScript &events = shared_.events;
        // The count still excludes the frame about to be shown, hence the + 1: frame 1 is saved
        // while presents() is 0. The count grows with each present, so the shot is tried once, and
        // a failed one is not repeated.
        if (!settings_.shot_path.empty() && events.presents() + 1 == settings_.shot_frame) {
            save_shot(renderer);
        }
        // Read after the shot, so that reading back and writing the picture do not count as time
        // spent in RenderPresent.
        const std::int64_t before = settings_.time_calls ? now_ns() : 0;
        real_.present(renderer);
        const std::int64_t at = now_ns();
        // Counted before the logging below and before the shim's close and frame limit checks,
        // which all expect the number to include this present.
        events.presented();
        if (first_present_ns_ < 0) {
            first_present_ns_ = at;
        }
        if (logging()) {
            log_line("RenderPresent %lu @%lld", events.presents(), static_cast<long long>(at));
        }
        if (settings_.time_calls) {
            if (logging()) {
                // The present is measured here and not by timed(), since its end reading is also
                // the log stamp; the + 1 adds it to the count. With 2001 drawing calls timed, the
                // line says 2002.
                log_line("CallTimes %lu %lld %lld %lld %lld %llu", events.presents(),
                         static_cast<long long>(colour_ns_), static_cast<long long>(clear_ns_),
                         static_cast<long long>(lines_ns_), static_cast<long long>(at - before),
                         static_cast<unsigned long long>(timed_calls_ + 1));
            }
            // Zeroed even when nothing is logged, so the next sums cover only the calls made after
            // this present.
            colour_ns_ = clear_ns_ = lines_ns_ = 0;
            timed_calls_ = 0;
        }
        // With a limit of 2 ms, a first present at 1000000 ns and a later one at 3100000 ns, the
        // difference of 2100000 reaches 2000000 and the result is true. A limit of 0 is met by the
        // first present itself. It stays true afterwards; close_if_due makes sure that only one
        // request is queued.
        return settings_.close_after_ns && at - first_present_ns_ >= *settings_.close_after_ns;
    }

    SDL_bool get_wm_info(SDL_Window *window, SDL_SysWMinfo *info) override
    {
        shared_.error.clear();
        return real_.get_wm_info(window, info);
    }

    void close_queued(const char *reason) override
    {
        // Only logs, as the request is already in the script. With SHIM_CLOSE_AFTER=0 this runs
        // during set-up and reports present 0.
        if (logging()) {
            log_line("CloseQueued %lu %s", shared_.events.presents(), reason);
        }
    }

private:
    // call() itself, its time added to `sum` when calls are timed.
    template <typename Call> int timed(std::int64_t &sum, Call call)
    {
        // Untimed runs skip both clock readings, so the call costs no more than the forwarding.
        if (!settings_.time_calls) {
            return call();
        }
        const std::int64_t start = now_ns();
        const int result = call();
        sum += now_ns() - start;
        ++timed_calls_;
        return result;
    }

    // The frame as it stands before its present, as binary PPM.
    void save_shot(SDL_Renderer *renderer)
    {
        const std::string &path = settings_.shot_path;
        int w = 0;
        int h = 0;
        // A zero or negative size is refused too, since the buffer size below is computed from
        // unsigned casts of both.
        if (real_.output_size(renderer, &w, &h) != 0 || w <= 0 || h <= 0) {
            log_line("ShotFailed SDL_GetRendererOutputSize: %s", real_.get_error());
            return;
        }
        // Three bytes per pixel with no row padding, as PPM wants: 512 x 512 takes 786432 bytes.
        // The casts come first so that the product is not computed in int.
        std::vector<unsigned char> rgb(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 3);
        // The null rectangle means the whole target, and the pitch of w * 3 matches the packed
        // buffer, so rows can be written out in one piece.
        if (real_.read_pixels(renderer, nullptr, SDL_PIXELFORMAT_RGB24, rgb.data(), w * 3) != 0) {
            log_line("ShotFailed SDL_RenderReadPixels: %s", real_.get_error());
            return;
        }
        const int out = open_output(path.c_str(), O_TRUNC);
        if (out < 0) {
            log_line("ShotFailed cannot write %s: %s", path.c_str(), std::strerror(errno));
            return;
        }
        char header[64];
        const int n = std::snprintf(header, sizeof header, "P6\n%d %d\n255\n", w, h);
        const bool guard = can_raise_sigpipe(out);
        const bool written = write_all(out, header, static_cast<std::size_t>(n), guard) &&
                             write_all(out, reinterpret_cast<const char *>(rgb.data()), rgb.size(), guard);
        // Kept before close, which may overwrite errno.
        const int write_error = errno;
        // close comes first in the condition so that the descriptor is released after a failed
        // write too. The message then takes the write's error if the write failed, otherwise the
        // one from close.
        if (close(out) != 0 || !written) {
            log_line("ShotFailed cannot write %s: %s", path.c_str(), std::strerror(written ? errno : write_error));
            return;
        }
        log_line("Shot %d %d %s", w, h, path.c_str());
    }

    // Belongs to the Shim object, which is never destroyed, so the reference stays valid for calls
    // made while the process exits.
    Shared &shared_;
    const ForwardSettings settings_;
    Real real_{};
    // Negative until the first present has returned; the time limit counts from there, not from
    // program start.
    std::int64_t first_present_ns_ = -1;
    // This frame's time inside each call, and how many calls were timed.
    std::int64_t colour_ns_ = 0;
    std::int64_t clear_ns_ = 0;
    std::int64_t lines_ns_ = 0;
    std::uint64_t timed_calls_ = 0;
};

} // namespace

// Runs inside the program's first call into the shim, so the lookups and the clock measurement
// delay that one call. The shared object must outlive the mode returned.
std::unique_ptr<Mode> make_forward_mode(Shared &shared, ForwardSettings settings)
{
    return std::make_unique<Forward>(shared, std::move(settings));
}

} // namespace preload
