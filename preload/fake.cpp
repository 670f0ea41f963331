// Fake mode: the shim is SDL. No call reaches libSDL2 and no display is
// needed; the clock, the events and the failures are the settings'.

#include "shim.hpp"

#include <algorithm>
#include <utility>

namespace preload {

namespace {

class Fake final : public Mode {
public:
    Fake(Shared &shared, FakeSettings settings) : shared_(shared), settings_(std::move(settings)) {}

    int init(Uint32 /*flags*/) override
    {
        initialised_ = true;
        return 0;
    }

    const char *error() override { return ""; }

    const char *current_video_driver() override
    {
        // Like SDL: no driver before video has been initialised.
        return initialised_ ? settings_.video_driver.c_str() : nullptr;
    }

    SDL_Window *create_window(const char * /*title*/, int /*x*/, int /*y*/, int /*w*/, int /*h*/,
                              Uint32 /*flags*/) override
    {
        return reinterpret_cast<SDL_Window *>(&window_);
    }

    SDL_Renderer *create_renderer(SDL_Window *window, int /*index*/, Uint32 /*flags*/) override
    {
        if (window == nullptr) {
            shared_.error = "shim: SDL_CreateRenderer without a window";
            return nullptr;
        }
        return reinterpret_cast<SDL_Renderer *>(&renderer_);
    }

    Uint32 get_ticks() override
    {
        Uint32 now = 0;
        if (next_tick_ < settings_.ticks.size()) {
            now = settings_.ticks[next_tick_++];
        } else {
            // Past the script (or without one, from 0) the clock steps evenly,
            // wrapping like SDL's 32-bit one.
            now = next_tick_ == 0 ? 0 : last_tick_ + settings_.tick_step;
            next_tick_ = std::max<std::size_t>(next_tick_, 1);
        }
        last_tick_ = now;
        if (logging()) {
            log_line("GetTicks -> %u", now);
        }
        return now;
    }

    int poll_event(SDL_Event *event) override { return shared_.events.poll(event, nullptr); }

    int set_draw_color(SDL_Renderer * /*renderer*/, Uint8 /*r*/, Uint8 /*g*/, Uint8 /*b*/, Uint8 /*a*/) override
    {
        return 0;
    }

    int clear(SDL_Renderer * /*renderer*/) override { return 0; }

    int draw_lines(SDL_Renderer * /*renderer*/, const SDL_Point * /*points*/, int /*count*/) override { return 0; }

    bool present(SDL_Renderer * /*renderer*/) override
    {
        shared_.events.presented();
        if (logging()) {
            log_line("RenderPresent %lu", shared_.events.presents());
        }
        return false;
    }

    SDL_bool get_wm_info(SDL_Window * /*window*/, SDL_SysWMinfo * /*info*/) override
    {
        // There is no window system behind the fake window.
        shared_.error = "shim: no window system information";
        return SDL_FALSE;
    }

    void close_queued(const char * /*reason*/) override {}

private:
    Shared &shared_;
    const FakeSettings settings_;
    std::size_t next_tick_ = 0;
    Uint32 last_tick_ = 0;
    bool initialised_ = false;
    char window_ = 0; // only their addresses matter
    char renderer_ = 0;
};

} // namespace

std::unique_ptr<Mode> make_fake_mode(Shared &shared, FakeSettings settings)
{
    return std::make_unique<Fake>(shared, std::move(settings));
}

} // namespace preload
