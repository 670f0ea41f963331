// random_triangles: a demonstration of SDL2's 2D renderer that doubles as a
// rough measure of its line-drawing speed.
//
// One 512 x 512 window, "demo window", is redrawn as fast as the renderer
// allows with 1000 random triangle outlines on black. After 999 frames, then
// every 1000, the rate is printed as "FPS <rate>" on standard output. Closing the
// window ends the program, with status 0; nothing else the user does ends it
// (Ctrl+C included, on purpose). Losing the display, or rate lines that
// could not be written, end it with one line on standard error and status 1.
//
// The generator is never seeded, so every run draws the same frames.

#include <SDL.h>

// The lost-compositor check reads SDL's Wayland window info, which SDL
// declares only when it was built with its Wayland driver, and asks
// libwayland-client about the connection; the build defines
// RT_WAYLAND_CHECK when it found that library.
#if defined(SDL_VIDEO_DRIVER_WAYLAND) && defined(RT_WAYLAND_CHECK)
#define CHECK_LOST_COMPOSITOR 1
#include <SDL_syswm.h>
#include <wayland-client.h>
#endif

// Closed standard descriptors need care only where the display connection
// is a file descriptor too.
#if defined(__unix__) || defined(__APPLE__)
#define HOLD_STANDARD_DESCRIPTORS 1
#include <fcntl.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Every subsystem: each of the 16 bits SDL keeps for them, as SDL 1.3's
// SDL_INIT_EVERYTHING was. SDL 2's own macro names only the subsystems its
// release knows (0xF231 in 2.26), so its value moves with the headers; this
// one is the same on every SDL, and the shim's log and the tests look for it
// ("Init 0xffff").
static constexpr Uint32 kInitEverySubsystem = 0xFFFF;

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
// the clock's wrap-around still measures true. A failed write keeps its
// errno in *write_error (the first one only) and the run goes on: someone
// may be watching the window.
static void tick_rate(int *passes, Uint32 *since, int *write_error)
{
    if (++*passes != 1000) {
        return;
    }
    const Uint32 elapsed = SDL_GetTicks() - *since;
    const float rate = (static_cast<float>(*passes) / static_cast<float>(elapsed)) * 1000.0F;
    if (std::printf("FPS %f\n", static_cast<double>(rate)) < 0 && *write_error == 0) {
        *write_error = errno;
    }
    *passes = 0;
    // Read again after printing, so the print's own cost stays out of the
    // next stretch.
    *since = SDL_GetTicks();
}

// At the end: the rate lines still buffered go out. If any write failed,
// the lines are lost, and the run reports it as a failure.
static int finish_output(int write_error)
{
    if (std::fflush(stdout) != 0 && write_error == 0) {
        write_error = errno;
    }
    if (write_error == 0) {
        return 0;
    }
    std::fprintf(stderr, "random_triangles: cannot write the rate lines: %s\n", std::strerror(write_error));
    return 1;
}

// ---- set-up ---------------------------------------------------------------

#ifdef HOLD_STANDARD_DESCRIPTORS
// A closed standard descriptor is the lowest free one, so the display
// connection would be opened on it and rate lines written into its protocol
// stream. /dev/null holds the place: read-only, so a write to a closed
// standard output still fails (EBADF) and is reported as such.
static bool hold_standard_descriptors()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) == -1 && open("/dev/null", O_RDONLY) != fd) {
            return false;
        }
    }
    return true;
}
#endif

// True when SDL_VIDEODRIVER names `driver`: a whole entry of its
// comma-separated list, case ignored, as SDL itself compares them.
static bool asked_for(const char *driver)
{
    const char *entry = SDL_GetHint(SDL_HINT_VIDEODRIVER);
    if (entry == nullptr) {
        return false;
    }
    const size_t length = SDL_strlen(driver);
    while (true) {
        const char *end = SDL_strchr(entry, ',');
        const size_t entry_length = end != nullptr ? static_cast<size_t>(end - entry) : SDL_strlen(entry);
        if (entry_length == length && SDL_strncasecmp(entry, driver, length) == 0) {
            return true;
        }
        if (end == nullptr) {
            return false;
        }
        entry = end + 1;
    }
}

// True when SDL fell back to a driver that shows nobody anything, without
// the user having asked for it through SDL_VIDEODRIVER.
static bool headless_by_accident()
{
    const char *driver = SDL_GetCurrentVideoDriver();
    if (driver == nullptr || (SDL_strcmp(driver, "offscreen") != 0 && SDL_strcmp(driver, "dummy") != 0)) {
        return false;
    }
    return !asked_for(driver);
}

#ifdef CHECK_LOST_COMPOSITOR
// SDL turns Ctrl+C and SIGTERM into its quit event, and those are ignored on
// purpose; but its Wayland backend posts the same event when the compositor
// has gone, and then there is no window left to close. Only the connection
// itself tells the two apart. Returns its error, 0 while it holds (and on
// X, where Xlib ends the process itself on such a loss).
static int display_error(SDL_Window *window)
{
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (SDL_GetWindowWMInfo(window, &info) != SDL_TRUE || info.subsystem != SDL_SYSWM_WAYLAND) {
        return 0;
    }
    return wl_display_get_error(info.info.wl.display);
}
#endif

// No flags: in particular no vsync, so passes run as fast as drawing allows.
static SDL_Renderer *create_renderer(SDL_Window *window)
{
    SDL_Renderer *renderer = SDL_CreateRenderer(window, -1, 0);
    if (renderer == nullptr && SDL_GetHint(SDL_HINT_RENDER_DRIVER) != nullptr) {
        // SDL 2 takes its default renderer when the one named cannot start;
        // SDL 3 under sdl2-compat gives up instead. Do as SDL 2 does.
        std::fprintf(stderr, "random_triangles: SDL_CreateRenderer failed: %s; trying SDL's default renderer\n",
                     SDL_GetError());
        SDL_SetHintWithPriority(SDL_HINT_RENDER_DRIVER, "", SDL_HINT_OVERRIDE);
        renderer = SDL_CreateRenderer(window, -1, 0);
    }
    return renderer;
}

// What to do when SDL finds no display it can use.
#define NO_DISPLAY_ADVICE                                                                                              \
    "none is set, or the one set refused the connection or could not be reached; "                                     \
    "run it in a desktop session, check DISPLAY and XAUTHORITY, or use xvfb-run"

int main(int argc, char *argv[])
{
    (void)argc; // no options: arguments are ignored
    (void)argv;

#ifdef HOLD_STANDARD_DESCRIPTORS
    if (!hold_standard_descriptors()) {
        std::fprintf(stderr, "random_triangles: cannot open /dev/null: %s\n", std::strerror(errno));
        return 1;
    }
#endif

    // Every subsystem is asked for; when one the demo never uses cannot
    // start (audio, say), video alone is enough.
    if (SDL_Init(kInitEverySubsystem) != 0) {
        std::fprintf(stderr, "random_triangles: SDL_Init(everything) failed: %s; trying video alone\n", SDL_GetError());
        if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS | SDL_INIT_TIMER) != 0) {
            // SDL 3 has no invisible driver to fall back to: with no driver
            // asked for, a failure here means no display could be used.
            std::fprintf(stderr, "random_triangles: SDL_Init(video) failed: %s%s\n", SDL_GetError(),
                         SDL_GetHint(SDL_HINT_VIDEODRIVER) == nullptr ? "; no display available: " NO_DISPLAY_ADVICE
                                                                      : "");
            return 1;
        }
    }
    // SDL leaves no reason behind when its X and Wayland drivers cannot
    // connect, so the advice covers every way that happens.
    if (headless_by_accident()) {
        std::fprintf(stderr, "random_triangles: no display available (SDL fell back to its \"%s\" video driver): %s\n",
                     SDL_GetCurrentVideoDriver(), NO_DISPLAY_ADVICE);
        return 1;
    }

    SDL_Window *window = SDL_CreateWindow("demo window", 100, 100, 512, 512, 0);
    if (window == nullptr) {
        std::fprintf(stderr, "random_triangles: SDL_CreateWindow failed: %s\n", SDL_GetError());
        return 1;
    }
    SDL_Renderer *renderer = create_renderer(window);
    if (renderer == nullptr) {
        std::fprintf(stderr, "random_triangles: SDL_CreateRenderer failed: %s\n", SDL_GetError());
        return 1;
    }

    Uint32 since = SDL_GetTicks();
    int passes = 0;
    int write_error = 0;
    int status = 0;
    bool running = true;

    // ---- main loop --------------------------------------------------------

    // The window's close request ends the loop, and so does a lost display.
    // The queue is always drained in full, and the pass that took the
    // request still presents.
    SDL_Event event;
    while (running) {
        tick_rate(&passes, &since, &write_error);
        while (SDL_PollEvent(&event) != 0) {
            if (event.type == SDL_WINDOWEVENT && event.window.event == SDL_WINDOWEVENT_CLOSE) {
                running = false;
            }
#ifdef CHECK_LOST_COMPOSITOR
            if (event.type == SDL_QUIT) {
                const int lost = display_error(window);
                if (lost != 0) {
                    std::fprintf(stderr, "random_triangles: lost the connection to the display: %s\n",
                                 std::strerror(lost));
                    running = false;
                    status = 1;
                }
            }
#endif
        }
        draw_frame(renderer);
    }

    // The window, the renderer and SDL itself end with the process.
    return finish_output(write_error) != 0 ? 1 : status;
}
