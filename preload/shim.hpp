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
//   Renderer software                               the renderer SDL made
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
//
// ---- the code -----------------------------------------------------------------
// shim.cpp holds the interposed functions and does what both modes do: read
// the settings, refuse a call SHIM_FAIL names, log the call, queue the close
// request, stop at the frame limit. Each of them hands the rest to the mode
// chosen at the first call, a Mode: fake.cpp or forward.cpp. common.hpp has
// the log, the guarded writes, the settings' parsing and the event script.

#pragma once

#include "common.hpp"

#include <SDL_syswm.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace preload {

// Each mode's own settings. Both are read whatever the mode, so that a
// malformed one is refused as such before being refused as the other mode's.
struct FakeSettings {
    std::vector<Uint32> ticks; // SHIM_TICKS
    Uint32 tick_step = 1;      // SHIM_TICK_STEP
    std::string video_driver;  // SHIM_VIDEO_DRIVER
};

struct ForwardSettings {
    std::optional<std::int64_t> close_after_ns; // SHIM_CLOSE_AFTER_MS
    std::string shot_path;                      // SHIM_SHOT; empty: no shot
    std::uint64_t shot_frame = 1;               // SHIM_SHOT_FRAME
    bool time_calls = false;                    // SHIM_TIME_CALLS
};

// What the modes share with the calls around them.
struct Shared {
    // Counts the presents, too.
    EventScript events;
    // The message SDL_GetError gives after a refusal of ours; empty: SDL's own.
    std::string error;
};

// One mode's answer to each interposed call that was not refused. The calls
// whose log line differs between the modes (GetTicks, RenderPresent) are
// logged here; all others by shim.cpp.
class Mode {
public:
    virtual ~Mode() = default;

    virtual int init(Uint32 flags) = 0;
    // SDL's message, when no refusal of ours stands.
    virtual const char *error() = 0;
    virtual const char *current_video_driver() = 0;
    virtual SDL_Window *create_window(const char *title, int x, int y, int w, int h, Uint32 flags) = 0;
    virtual SDL_Renderer *create_renderer(SDL_Window *window, int index, Uint32 flags) = 0;
    virtual Uint32 get_ticks() = 0;
    // The real queue's next event first, then the script's.
    virtual int poll_event(SDL_Event *event) = 0;
    virtual int set_draw_color(SDL_Renderer *renderer, Uint8 r, Uint8 g, Uint8 b, Uint8 a) = 0;
    virtual int clear(SDL_Renderer *renderer) = 0;
    virtual int draw_lines(SDL_Renderer *renderer, const SDL_Point *points, int count) = 0;
    // Presents and counts the frame; true once the time a close request
    // waits for has passed.
    virtual bool present(SDL_Renderer *renderer) = 0;
    virtual SDL_bool get_wm_info(SDL_Window *window, SDL_SysWMinfo *info) = 0;
    // The close request has just been queued, for `reason` ("frames" or "time").
    virtual void close_queued(const char *reason) = 0;
};

// Made once, after the log has been opened.
std::unique_ptr<Mode> make_fake_mode(Shared &shared, FakeSettings settings);
// Dies when the real SDL lacks a function it forwards to.
std::unique_ptr<Mode> make_forward_mode(Shared &shared, ForwardSettings settings);

} // namespace preload
