// What both of the shim's modes use: guarded writes, the log, settings read
// from the environment, and the events slipped into SDL_PollEvent.
//
// Only SDL's types are used here, never its functions, so the shim built on
// this can stand in for SDL completely.
#pragma once

#include <SDL.h>

#include <cstdarg>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace preload {

// Exit statuses: a setting that cannot be understood is a usage error of the
// run; anything else the shim gives up on is a failed run.
constexpr int kFailedStatus = 1;
constexpr int kUsageStatus = 2;

// The largest count of presents a setting may name (the counter is an
// unsigned long; a signed 64-bit reader still takes every value).
constexpr std::uint64_t kMaxCount = std::numeric_limits<long>::max();

// ---- output -------------------------------------------------------------------

// Opens `path` for writing (flags added to O_WRONLY | O_CREAT | O_CLOEXEC,
// mode 0644) without waiting: a FIFO nobody reads fails at once (ENXIO)
// rather than blocking until a reader comes. Writes then block as usual.
int open_output(const char *path, int flags);

// True when writing to `fd` can raise SIGPIPE: a pipe, a FIFO or a socket.
bool can_raise_sigpipe(int fd);

// Writes all of `data` to `fd`, again after EINTR; false with errno set when
// it could not. With `guard` (see can_raise_sigpipe), a reader that has gone
// costs the write (EPIPE), never the process: SIGPIPE is held back around it
// and the one it raised taken off, so the program's own writes still get
// SIGPIPE as they would alone.
bool write_all(int fd, const char *data, std::size_t length, bool guard);

// Prints "shim: <message>" on stderr and ends the process with `status`.
[[noreturn]] void die(int status, const char *format, ...) __attribute__((format(printf, 2, 3)));

// The definition of `name` that the shim hides (dlsym RTLD_NEXT), normally
// the one in libSDL2. Dies when there is none.
void *next_symbol(const char *name);

template <class Function> Function next(const char *name) { return reinterpret_cast<Function>(next_symbol(name)); }

// ---- log ----------------------------------------------------------------------
// One write per line, so that the log is whole up to the last call even when
// the program is killed. A full disk or a reader that has gone must not
// change what the program does; after the latter nothing more can arrive, so
// the log is let go.

// Opens SHIM_LOG's file, truncated; dies when it cannot.
void open_log(const std::string &path);
// A log is open, and still has a reader.
bool logging();
// One line; the newline is added.
void log_line(const char *format, ...) __attribute__((format(printf, 1, 2)));
// One whole line, its newline included.
void log_text(const std::string &line);
// What printf(format, args) prints, as "printf <text>": a final newline
// dropped, inner ones escaped. args is left for the caller to print with.
void log_printf(const char *format, va_list args);

// ---- environment ------------------------------------------------------------
// An unset or empty variable is absent; a malformed one is a usage error.

std::optional<std::string> env_string(const char *name);
// Decimal digits only (no sign, no blanks), within [min, max].
std::uint64_t parse_number(const char *variable, const std::string &text, std::uint64_t min, std::uint64_t max);
std::optional<std::uint64_t> env_number(const char *name, std::uint64_t min, std::uint64_t max);
// Comma-separated numbers, e.g. "0,3000,3001", each within [min, max].
std::vector<std::uint64_t> env_numbers(const char *name, std::uint64_t min, std::uint64_t max);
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
    // "N:ev,ev,...;M:ev,..." (the value of `variable`): the events become
    // due once N presents have happened (0: before the first drain). Dies on
    // a malformed script.
    void add_script(const char *variable, const std::string &script);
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
