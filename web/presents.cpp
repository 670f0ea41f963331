// What the page needs of the unchanged program, linked beside it in the web
// build (-Wl,--wrap=SDL_RenderPresent): each present timed in the shim's log
// format ("RenderPresent N @T", T in nanoseconds of the page's clock), frame
// 1 read back before it is shown, and the window's close request, which a
// browser never sends by itself.

#include <SDL.h>
#include <emscripten.h>

#include <vector>

extern "C" void __real_SDL_RenderPresent(SDL_Renderer *renderer);

namespace {

double presents = 0; // a double: the page gets it as a JavaScript number
Uint32 window_id = 0;

void hand_frame_to_page(SDL_Renderer *renderer)
{
    int width = 0;
    int height = 0;
    if (SDL_GetRendererOutputSize(renderer, &width, &height) != 0 || width <= 0 || height <= 0) {
        return;
    }
    // ABGR8888 is R, G, B, A in memory on this little-endian machine: the
    // canvas's own order.
    std::vector<Uint8> pixels(static_cast<size_t>(width) * static_cast<size_t>(height) * 4);
    if (SDL_RenderReadPixels(renderer, nullptr, SDL_PIXELFORMAT_ABGR8888, pixels.data(), width * 4) != 0) {
        EM_ASM(
            {
                if (Module.onShotFailed)
                    Module.onShotFailed(UTF8ToString($0));
            },
            SDL_GetError());
        return;
    }
    EM_ASM(
        {
            if (Module.onShot)
                Module.onShot(HEAPU8.slice($0, $0 + $1 * $2 * 4), $1, $2);
        },
        pixels.data(), width, height);
}

} // namespace

extern "C" void __wrap_SDL_RenderPresent(SDL_Renderer *renderer)
{
    if (presents == 0) {
        window_id = SDL_GetWindowID(SDL_RenderGetWindow(renderer));
        hand_frame_to_page(renderer);
    }
    // The time is taken when the real call has returned, as the shim takes
    // it; under Asyncify that is after the browser has had its turn.
    presents += 1;
    __real_SDL_RenderPresent(renderer);
    EM_ASM(
        {
            if (Module.onPresent)
                Module.onPresent($0, $1);
        },
        presents, emscripten_get_now());
}

// The request a window manager's close button sends: 1 when it was queued.
extern "C" EMSCRIPTEN_KEEPALIVE int rt_request_close()
{
    SDL_Event event{};
    event.type = SDL_WINDOWEVENT;
    event.window.event = SDL_WINDOWEVENT_CLOSE;
    event.window.windowID = window_id;
    event.window.timestamp = SDL_GetTicks();
    return SDL_PushEvent(&event) == 1 ? 1 : 0;
}
