// Pieces shared by the LD_PRELOAD libraries that watch random_triangles:
// the real SDL behind them, settings read from the environment, and events
// slipped into SDL_PollEvent.
//
// Only SDL's types are used here, never its functions, so a library built on
// this can stand in for SDL completely.
#pragma once

#include <SDL.h>

#include <map>
#include <string>
#include <vector>

namespace preload {

// Prefix for messages on stderr ("shim", "frame_timer", ...).
void set_tag(const char *tag);

// Prints "<tag>: <message>" on stderr and ends the process with exit code 85.
// Used for settings that cannot be understood: a typo must not pass silently.
[[noreturn]] void die(const char *format, ...) __attribute__((format(printf, 1, 2)));

// The definition of `name` that the calling library hides (dlsym RTLD_NEXT),
// normally the one in libSDL2. Dies when there is none.
void *next_symbol(const char *name);

template <class Function> Function next(const char *name) { return reinterpret_cast<Function>(next_symbol(name)); }

// ---- environment ------------------------------------------------------------
// An unset or empty variable gives the fallback; a malformed one is fatal.

std::string env_string(const char *name, const std::string &fallback = "");
long long env_number(const char *name, long long fallback);
// Comma-separated decimal numbers, e.g. "0,3000,3001".
std::vector<long long> env_numbers(const char *name);
// Comma-separated words, e.g. "window,renderer".
std::vector<std::string> env_words(const char *name);

// ---- events -----------------------------------------------------------------

// Fills *out with the event called `name` (see EventScript::add_script) for
// window `window_id`; false when the name is unknown.
bool make_event(const std::string &name, Uint32 window_id, SDL_Event *out);

// Events waiting for a number of presents, handed out by SDL_PollEvent once
// the real queue is empty. Single-threaded, like the program's event loop.
class EventScript {
public:
    // "N:ev,ev,...;M:ev,..." : the events become due once N presents have
    // happened (0: before the first drain). Dies on a malformed script.
    void add_script(const std::string &script);
    // Dies on an unknown name.
    void add(unsigned long after_presents, const std::string &name);
    // The window manager's close request for the program's window.
    void add_close(unsigned long after_presents) { add(after_presents, "close"); }

    // Events carry this window id (set it once the window exists; default 1).
    void set_window_id(Uint32 id) { window_id_ = id; }
    Uint32 window_id() const { return window_id_; }

    // To be called from SDL_RenderPresent.
    void presented() { ++presents_; }
    unsigned long presents() const { return presents_; }

    // SDL_PollEvent's contract: with event == NULL only tells whether one is
    // waiting. real_poll (may be NULL) is asked first; due events follow,
    // in the order they were due and then added.
    int poll(SDL_Event *event, int (*real_poll)(SDL_Event *));

private:
    std::multimap<unsigned long, std::string> pending_;
    unsigned long presents_ = 0;
    Uint32 window_id_ = 1;
};

} // namespace preload
