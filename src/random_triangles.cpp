// random_triangles: a demonstration of SDL2's 2D renderer that doubles as a
// rough measure of its line-drawing speed.
//
// One 512 x 512 window, "demo window", is redrawn as fast as the renderer
// allows with 1000 random triangle outlines on black. Every 1000 frames the
// rate achieved is printed as "FPS <rate>" on standard output. Closing the
// window ends the program; nothing else does (Ctrl+C included, on purpose).
//
// The generator is never seeded, so every run draws the same frames.

#include <SDL.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

// ---- frame ----------------------------------------------------------------

// Clears to opaque black, draws 1000 triangle outlines, presents. Each
// triangle takes nine values from rand(): blue, green, red, then the corners.
static void draw_frame(SDL_Renderer *renderer)
{
    SDL_SetRenderDrawColor(renderer, 0, 0, 0, 255);
    SDL_RenderClear(renderer);

    for (int i = 0; i < 1000; ++i) {
        // Modulo 255, not 256: a random channel never reaches 255.
        const auto blue = static_cast<Uint8>(std::rand() % 255);
        const auto green = static_cast<Uint8>(std::rand() % 255);
        const auto red = static_cast<Uint8>(std::rand() % 255);
        SDL_SetRenderDrawColor(renderer, red, green, blue, 255);

        SDL_Point strip[4];
        strip[0].x = std::rand() % 512;
        strip[0].y = std::rand() % 512;
        strip[1].x = std::rand() % 512;
        strip[1].y = std::rand() % 512;
        strip[2].x = std::rand() % 512;
        strip[2].y = std::rand() % 512;
        strip[3] = strip[0]; // back to the first corner closes the outline
        SDL_RenderDrawLines(renderer, strip, 4);
    }

    SDL_RenderPresent(renderer);
}

// ---- rate -----------------------------------------------------------------

// Called at the top of every pass. On the 1000th pass since the last report
// it prints the rate over that stretch. The arithmetic is single precision
// and the 32-bit clock difference is taken modulo 2^32, so a stretch across
// the clock's wrap-around still measures true.
static void tick_rate(int *passes, Uint32 *since)
{
    if (++*passes != 1000) {
        return;
    }
    const Uint32 elapsed = SDL_GetTicks() - *since;
    const float rate = (static_cast<float>(*passes) / static_cast<float>(elapsed)) * 1000.0F;
    std::printf("FPS %f\n", static_cast<double>(rate));
    *passes = 0;
    // Read again after printing, so the print's own cost stays out of the
    // next stretch.
    *since = SDL_GetTicks();
}

// ---- set-up ---------------------------------------------------------------

// True when SDL fell back to a driver that shows nobody anything, without
// the user having asked for it through SDL_VIDEODRIVER.
static bool headless_by_accident()
{
    const char *driver = SDL_GetCurrentVideoDriver();
    if (driver == nullptr || (std::strcmp(driver, "offscreen") != 0 && std::strcmp(driver, "dummy") != 0)) {
        return false;
    }
    const char *asked = SDL_GetHint(SDL_HINT_VIDEODRIVER);
    return asked == nullptr || std::strstr(asked, driver) == nullptr;
}

int main(int argc, char *argv[])
{
    (void)argc; // no options: arguments are ignored
    (void)argv;

    // Every subsystem is asked for; when one the demo never uses cannot
    // start (audio, say), video alone is enough.
    if (SDL_Init(0xFFFF) != 0) {
        std::fprintf(stderr, "random_triangles: SDL_Init(everything) failed: %s; trying video alone\n", SDL_GetError());
        if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS | SDL_INIT_TIMER) != 0) {
            std::fprintf(stderr, "random_triangles: SDL_Init(video) failed: %s\n", SDL_GetError());
            return 1;
        }
    }
    if (headless_by_accident()) {
        std::fprintf(stderr,
                     "random_triangles: no display available (SDL fell back to its \"%s\" video driver); "
                     "run it in a desktop session, set DISPLAY, or use xvfb-run\n",
                     SDL_GetCurrentVideoDriver());
        return 1;
    }

    SDL_Window *window = SDL_CreateWindow("demo window", 100, 100, 512, 512, 0);
    if (window == nullptr) {
        std::fprintf(stderr, "random_triangles: SDL_CreateWindow failed: %s\n", SDL_GetError());
        return 1;
    }
    // No flags: in particular no vsync, so passes run as fast as drawing allows.
    SDL_Renderer *renderer = SDL_CreateRenderer(window, -1, 0);
    if (renderer == nullptr) {
        std::fprintf(stderr, "random_triangles: SDL_CreateRenderer failed: %s\n", SDL_GetError());
        return 1;
    }

    Uint32 since = SDL_GetTicks();
    int passes = 0;
    int running = 1;

    // ---- main loop --------------------------------------------------------

    // Only the window's close request ends the loop. The queue is always
    // drained in full, and the pass that took the request still presents.
    SDL_Event event;
    while (running != 0) {
        tick_rate(&passes, &since);
        while (SDL_PollEvent(&event) != 0) {
            if (event.type == SDL_WINDOWEVENT && event.window.event == SDL_WINDOWEVENT_CLOSE) {
                running = 0;
            }
        }
        draw_frame(renderer);
    }

    // The window, the renderer and SDL itself end with the process.
    return 0;
}
