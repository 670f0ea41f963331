/*
 * Supports a shim that stands in front of SDL: it reads settings, writes the log and makes up
 * events. Settings go from the environment through strict parsing, and a malformed one ends the
 * process through die. Log lines are put together in memory and sent by write_line, which does
 * nothing until open_log has set the process-wide descriptor and stops again once the reader is
 * gone. Scripted events are checked by name when they are added, held by present count, and turned
 * into SDL events only when poll hands them out.
 */
#include "common.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>

namespace preload {

namespace {

// Empty fields are kept, so the result has at least one part: "a,,b" gives three, the middle one
// empty, and a trailing separator adds an empty last part. Callers decide whether that is an
// error.
std::vector<std::string> split(const std::string &text, char separator)
{
    std::vector<std::string> parts;
    std::string::size_type start = 0;
    for (;;) {
        const auto end = text.find(separator, start);
        // For the last field end is npos, and npos - start is still more than what remains, so
        // substr takes the rest.
        parts.push_back(text.substr(start, end - start));
        if (end == std::string::npos) {
            return parts;
        }
        start = end + 1;
    }
}

struct KeyName {
    const char *name;
    SDL_Keycode key;
    SDL_Scancode scancode;
};

const KeyName kNamedKeys[] = {
    {"escape", SDLK_ESCAPE, SDL_SCANCODE_ESCAPE},
    {"space", SDLK_SPACE, SDL_SCANCODE_SPACE},
    {"return", SDLK_RETURN, SDL_SCANCODE_RETURN},
};

// SDL's keycode for a letter is its ASCII value and its letter scancodes run in alphabetical
// order, so "c" gives 99 and SDL_SCANCODE_A + 2. Capitals are not accepted, and the outputs are
// left alone when the name is unknown.
bool find_key(const std::string &name, SDL_Keycode *key, SDL_Scancode *scancode)
{
    if (name.size() == 1 && name[0] >= 'a' && name[0] <= 'z') {
        *key = static_cast<SDL_Keycode>(static_cast<unsigned char>(name[0]));
        *scancode = static_cast<SDL_Scancode>(SDL_SCANCODE_A + (name[0] - 'a'));
        return true;
    }
    const auto *found =
        std::find_if(std::begin(kNamedKeys), std::end(kNamedKeys), [&](const KeyName &k) { return name == k.name; });
    if (found == std::end(kNamedKeys)) {
        return false;
    }
    *key = found->key;
    *scancode = found->scancode;
    return true;
}

struct WindowEventName {
    const char *name;
    Uint8 event;
    Sint32 data1;
    Sint32 data2;
};

// data1 and data2 carry the new position for "moved" and the new width and height for the two size
// events.
const WindowEventName kWindowEvents[] = {
    {"close", SDL_WINDOWEVENT_CLOSE, 0, 0},
    {"shown", SDL_WINDOWEVENT_SHOWN, 0, 0},
    {"hidden", SDL_WINDOWEVENT_HIDDEN, 0, 0},
    {"exposed", SDL_WINDOWEVENT_EXPOSED, 0, 0},
    {"moved", SDL_WINDOWEVENT_MOVED, 140, 160},
    {"resized", SDL_WINDOWEVENT_RESIZED, 640, 480},
    {"sizechanged", SDL_WINDOWEVENT_SIZE_CHANGED, 640, 480},
    {"minimized", SDL_WINDOWEVENT_MINIMIZED, 0, 0},
    {"maximized", SDL_WINDOWEVENT_MAXIMIZED, 0, 0},
    {"restored", SDL_WINDOWEVENT_RESTORED, 0, 0},
    {"enter", SDL_WINDOWEVENT_ENTER, 0, 0},
    {"leave", SDL_WINDOWEVENT_LEAVE, 0, 0},
    {"focusgained", SDL_WINDOWEVENT_FOCUS_GAINED, 0, 0},
    {"focuslost", SDL_WINDOWEVENT_FOCUS_LOST, 0, 0},
};

} // namespace

int open_output(const char *path, int flags)
{
    const int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK | flags, 0644);
    if (fd >= 0) {
        // O_NONBLOCK is wanted for the open alone. Left on, a write to a full pipe would fail with
        // EAGAIN, which write_through treats as an error.
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    }
    return fd;
}

// A descriptor that fstat cannot examine counts as one that cannot raise it.
bool can_raise_sigpipe(int fd)
{
    struct stat st = {};
    return fstat(fd, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
}

namespace {

bool write_through(int fd, const char *data, std::size_t length)
{
    while (length > 0) {
        const ssize_t n = write(fd, data, length);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        // write may take only part of the data: if 4096 of 5000 bytes go out, the next round sends
        // the remaining 904.
        data += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

// Holding SIGPIPE back costs three system calls a write, too many for a log
// line of every draw call on a file that cannot raise it.
bool write_all(int fd, const char *data, std::size_t length, bool guard)
{
    if (!guard) {
        return write_through(fd, data, length);
    }
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    sigset_t old_mask;
    // While blocked, a SIGPIPE raised by the write stays pending for this thread instead of ending
    // the process.
    pthread_sigmask(SIG_BLOCK, &pipe_signal, &old_mask);
    // One already pending is not ours to take.
    sigset_t pending;
    sigpending(&pending);
    const bool was_pending = sigismember(&pending, SIGPIPE) == 1;

    const bool written = write_through(fd, data, length);
    // The calls below can change errno, and callers such as write_line decide by its value.
    const int error = errno;
    // The signal has to be taken off before the old mask comes back, or it would be delivered at
    // that moment. The zero timeout makes sigtimedwait look without waiting, so the loop repeats
    // only when interrupted.
    if (!written && error == EPIPE && !was_pending) {
        const timespec now = {0, 0};
        while (sigtimedwait(&pipe_signal, nullptr, &now) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    errno = error;
    return written;
}

void die(int status, const char *format, ...)
{
    char message[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(message, sizeof message, format, args);
    va_end(args);
    // The 8 extra bytes hold "shim: " (6), the newline and the terminating null, so even a message
    // cut to 511 characters keeps its newline.
    char line[sizeof message + 8];
    const int n = std::snprintf(line, sizeof line, "shim: %s\n", message);
    if (n > 0) {
        write_all(STDERR_FILENO, line, std::min(static_cast<std::size_t>(n), sizeof line - 1), true);
    }
    // _exit runs no atexit handlers and flushes no stdio buffers, so output the program still has
    // buffered is not written.
    _exit(status);
}

namespace {

// The log's descriptor, and whether a reader that goes away could raise
// SIGPIPE there.
int g_log_fd = -1;
// Worked out once in open_log, so that a log line does not pay for an fstat of its own.
bool g_log_guarded = false;

} // namespace

void open_log(const std::string &path)
{
    // O_APPEND and one write per line: the log is whole up to the last call
    // even when the program is killed.
    g_log_fd = open_output(path.c_str(), O_TRUNC | O_APPEND);
    if (g_log_fd < 0) {
        die(kFailedStatus, "SHIM_LOG: cannot open %s: %s", path.c_str(), std::strerror(errno));
    }
    g_log_guarded = can_raise_sigpipe(g_log_fd);
}

bool logging() { return g_log_fd >= 0; }

namespace {

void write_line(const char *text, std::size_t length)
{
    // Only EPIPE closes the log. Another error, such as a full disk, loses the line but leaves the
    // descriptor open, so later lines are still tried. Setting it to -1 also turns logging()
    // false.
    if (g_log_fd >= 0 && !write_all(g_log_fd, text, length, g_log_guarded) && errno == EPIPE) {
        close(g_log_fd);
        g_log_fd = -1;
    }
}

} // namespace

// Text beyond 510 characters is cut; log_text and log_printf have no such limit.
void log_line(const char *format, ...)
{
    char line[512];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(line, sizeof line - 1, format, args);
    va_end(args);
    if (n < 0) {
        return;
    }
    // vsnprintf returns the length it wanted, not what it stored. For 600 characters n drops to
    // 510, the newline replaces the null at index 510, and 511 bytes are written.
    n = std::min(n, static_cast<int>(sizeof line) - 2);
    line[n] = '\n';
    write_line(line, static_cast<std::size_t>(n) + 1);
}

void log_text(const std::string &line) { write_line(line.data(), line.size()); }

void log_printf(const char *format, va_list args)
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
    // n leaves out the terminating null, so 255 characters fit in small and 256 do not.
    if (static_cast<std::size_t>(n) < sizeof small) {
        text.assign(small, static_cast<std::size_t>(n));
    } else {
        text.resize(static_cast<std::size_t>(n) + 1);
        // The first vsnprintf used up its copy, so the second pass needs a fresh one.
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

// RTLD_NEXT searches only the objects loaded after this one. An ordinary lookup could find the
// shim's own function, which would then call itself.
void *next_symbol(const char *name)
{
    void *symbol = dlsym(RTLD_NEXT, name);
    if (symbol == nullptr) {
        die(kFailedStatus, "cannot find the real %s: %s", name, dlerror());
    }
    return symbol;
}

std::optional<std::string> env_string(const char *name)
{
    const char *value = std::getenv(name);
    if (value == nullptr || *value == '\0') {
        return std::nullopt;
    }
    return std::string(value);
}

std::uint64_t parse_number(const char *variable, const std::string &text, std::uint64_t min, std::uint64_t max)
{
    // Digits alone: strtoull would also take " 5", "+5" and "-1" (as 2^64 - 1),
    // and a leading zero must not turn a tick count into octal.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
        die(kUsageStatus, "%s: '%s' is not a number (digits 0-9 only)", variable, text.c_str());
    }
    std::uint64_t value = 0;
    bool in_range = true;
    for (const char c : text) {
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, so value cannot wrap. With max 255, "256" reaches 25, which
        // is not above 25, but then 6 is more than 255 - 250. The first test must come first: it
        // keeps max - value * 10 from going below zero.
        if (value > max / 10 || digit > max - (value * 10)) {
            in_range = false;
            break;
        }
        value = (value * 10) + digit;
    }
    // min can be checked only once all digits are in, since the first digits of a valid number may
    // be below it.
    if (!in_range || value < min) {
        die(kUsageStatus, "%s: '%s' is out of range (%llu to %llu)", variable, text.c_str(),
            static_cast<unsigned long long>(min), static_cast<unsigned long long>(max));
    }
    return value;
}

std::optional<std::uint64_t> env_number(const char *name, std::uint64_t min, std::uint64_t max)
{
    const auto text = env_string(name);
    if (!text) {
        return std::nullopt;
    }
    return parse_number(name, *text, min, max);
}

// Order and duplicates are kept. An absent variable gives an empty list, but an empty field, as in
// "1,,2", ends the process in parse_number.
std::vector<std::uint64_t> env_numbers(const char *name, std::uint64_t min, std::uint64_t max)
{
    std::vector<std::uint64_t> numbers;
    if (const auto text = env_string(name)) {
        for (const auto &part : split(*text, ',')) {
            numbers.push_back(parse_number(name, part, min, max));
        }
    }
    return numbers;
}

// Words are not checked here, and empty ones are passed on to the caller.
std::vector<std::string> env_words(const char *name)
{
    const auto text = env_string(name);
    return text ? split(*text, ',') : std::vector<std::string>{};
}

bool make_event(const std::string &name, Uint32 window_id, SDL_Event *out)
{
    // Fields not set below, such as the timestamp, read as zero. *out is cleared even when the
    // name turns out to be unknown.
    SDL_zerop(out);
    for (const auto &w : kWindowEvents) {
        if (name == w.name) {
            out->window.type = SDL_WINDOWEVENT;
            out->window.windowID = window_id;
            out->window.event = w.event;
            out->window.data1 = w.data1;
            out->window.data2 = w.data2;
            return true;
        }
    }
    if (name == "quit") {
        out->quit.type = SDL_QUIT;
        return true;
    }
    // Of the names with a colon only the key events are known: "keydown:q" splits into the kind
    // and the key name.
    const auto colon = name.find(':');
    if (colon != std::string::npos) {
        const std::string kind = name.substr(0, colon);
        SDL_Keycode key = 0;
        SDL_Scancode scancode = SDL_SCANCODE_UNKNOWN;
        if ((kind != "keydown" && kind != "keyup") || !find_key(name.substr(colon + 1), &key, &scancode)) {
            return false;
        }
        const bool down = kind == "keydown";
        out->key.type = down ? SDL_KEYDOWN : SDL_KEYUP;
        out->key.windowID = window_id;
        out->key.state = down ? SDL_PRESSED : SDL_RELEASED;
        out->key.keysym.sym = key;
        out->key.keysym.scancode = scancode;
        return true;
    }
    if (name == "motion") {
        out->motion.type = SDL_MOUSEMOTION;
        out->motion.windowID = window_id;
        out->motion.x = 200;
        out->motion.y = 300;
        out->motion.xrel = 2;
        out->motion.yrel = -1;
        return true;
    }
    if (name == "buttondown" || name == "buttonup") {
        const bool down = name == "buttondown";
        out->button.type = down ? SDL_MOUSEBUTTONDOWN : SDL_MOUSEBUTTONUP;
        out->button.windowID = window_id;
        out->button.button = SDL_BUTTON_LEFT;
        out->button.state = down ? SDL_PRESSED : SDL_RELEASED;
        out->button.clicks = 1;
        out->button.x = 200;
        out->button.y = 300;
        return true;
    }
    if (name == "wheel") {
        out->wheel.type = SDL_MOUSEWHEEL;
        out->wheel.windowID = window_id;
        out->wheel.y = 1;
        out->wheel.preciseY = 1.0F;
        out->wheel.direction = SDL_MOUSEWHEEL_NORMAL;
        out->wheel.mouseX = 200;
        out->wheel.mouseY = 300;
        return true;
    }
    return false;
}

void EventScript::add(unsigned long after_presents, const std::string &name)
{
    // Built only to test the name, so a misspelt one stops the run at once and not when it falls
    // due. The name is what gets stored, because the window id may still change before the event
    // is handed out.
    SDL_Event probe;
    if (!make_event(name, window_id_, &probe)) {
        die(kUsageStatus, "unknown event '%s'", name.c_str());
    }
    // A multimap keeps equal keys in insertion order.
    pending_.emplace(after_presents, name);
}

void EventScript::add_script(const char *variable, const std::string &script)
{
    for (const auto &group : split(script, ';')) {
        if (group.empty()) {
            continue; // tolerate "1:close;" and the like
        }
        // The first colon ends the count, so later ones stay in the event names: "3:keydown:q"
        // means keydown:q after 3 presents.
        const auto colon = group.find(':');
        if (colon == std::string::npos || colon == 0 || colon + 1 == group.size()) {
            die(kUsageStatus, "%s: '%s': expected N:event,event,...", variable, group.c_str());
        }
        // kMaxCount is the largest long, so the cast to unsigned long below loses nothing.
        const auto after = parse_number(variable, group.substr(0, colon), 0, kMaxCount);
        for (const auto &name : split(group.substr(colon + 1), ',')) {
            add(static_cast<unsigned long>(after), name);
        }
    }
}

int EventScript::poll(SDL_Event *event, int (*real_poll)(SDL_Event *))
{
    // A real event wins even when scripted ones are overdue, so those wait until the real queue
    // has been drained.
    if (real_poll != nullptr && real_poll(event) != 0) {
        return 1;
    }
    // The map is sorted by present count, so if its first entry is not due, none is. After 5
    // presents, an entry for 3 still comes out before one for 5.
    if (pending_.empty() || pending_.begin()->first > presents_) {
        return 0;
    }
    // A NULL event only asks, so the entry stays for the next call. Otherwise it is built with the
    // current window id and removed, one per call; add has already checked the name.
    if (event != nullptr) {
        make_event(pending_.begin()->second, window_id_, event);
        pending_.erase(pending_.begin());
    }
    return 1;
}

} // namespace preload
