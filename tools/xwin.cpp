// xwin: find, inspect, close and photograph X11 windows from scripts and
// tests. Talks to the X server named by $DISPLAY.
//
// Exit codes: 0 done; 1 the operation failed (time-out, no such window, the
// server refused); 2 bad usage; 3 no X server to talk to.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr int kFailed = 1;
constexpr int kUsage = 2;
constexpr int kNoDisplay = 3;

const char *const kUsageText = "usage: xwin COMMAND [ARGS]\n"
                               "\n"
                               "Works on the X server named by $DISPLAY. ID is a window id, decimal or 0x-hex.\n"
                               "\n"
                               "  wait TITLE [--pid PID] [--timeout SEC]\n"
                               "        wait for a mapped window whose _NET_WM_NAME or WM_NAME is TITLE (and,\n"
                               "        with --pid, whose _NET_WM_PID is PID); print its id in decimal.\n"
                               "        Default time-out 10 s; exit 1 when it passes.\n"
                               "  info ID          print: title=... x=N y=N width=N height=N mapped=0|1\n"
                               "                   (x, y: the window's origin on the root window)\n"
                               "  close ID         ask the window to close, as a window manager's close\n"
                               "                   button does (WM_PROTOCOLS / WM_DELETE_WINDOW)\n"
                               "  shot ID FILE     save the window's pixels as binary PPM (P6); FILE - is stdout\n"
                               "                   (24- or 32-bit TrueColor or DirectColor windows)\n"
                               "  map ID | unmap ID\n"
                               "  move ID X Y | resize ID W H\n"
                               "  --help           this text\n"
                               "\n"
                               "Exit: 0 done, 1 failed (time-out, no such window, refused), 2 bad usage,\n"
                               "3 cannot connect to the X server.\n";

// Hands the exit code back so a caller can print and leave in one return statement. main returns
// it as its own result, after closing the display when one is open.
int usage_error(const std::string &message)
{
    std::fprintf(stderr, "xwin: %s\n(try xwin --help)\n", message.c_str());
    return kUsage;
}

// Works like usage_error but for an operation that went wrong at run time, so it leaves out the
// hint at the help text.
int failure(const std::string &message)
{
    std::fprintf(stderr, "xwin: %s\n", message.c_str());
    return kFailed;
}

// ---- X errors -------------------------------------------------------------

// Xlib's default handler exits the process on any error; windows come and go
// while we look at them, so errors are recorded and checked instead.
int g_last_error = 0;

// Xlib calls this while it reads from the connection, so an error appears some time after the
// request that caused it; take_error closes that gap. Xlib ignores the return value, and the
// handler must not issue requests of its own.
int record_error(Display * /*display*/, XErrorEvent *event)
{
    g_last_error = event->error_code;
    return 0;
}

// Flushes pending requests and returns the first error since the last call.
int take_error(Display *display)
{
    // Requests are queued and their errors come back later. XSync waits for a full round trip, so
    // the error of each request made so far has reached record_error before the variable is read.
    XSync(display, False);
    const int error = g_last_error;
    // Resetting to 0, which is Success, keeps this error from being blamed on the next operation.
    g_last_error = 0;
    return error;
}

std::string error_text(Display *display, int code)
{
    char text[256] = {0};
    XGetErrorText(display, code, text, sizeof text);
    return text;
}

// ---- parsing --------------------------------------------------------------

std::optional<long> parse_long(const char *text, int base = 10)
{
    // strtol reports 0 for an empty string and leaves end on the terminator, so without this test
    // an empty argument would pass as the number 0.
    if (text == nullptr || *text == '\0') {
        return std::nullopt;
    }
    errno = 0;
    char *end = nullptr;
    const long value = std::strtol(text, &end, base);
    // errno catches values out of range for long, and the end pointer catches trailing text:
    // "12px" stops at 'p' and is refused. errno has to be cleared beforehand because strtol never
    // resets it.
    if (errno != 0 || *end != '\0') {
        return std::nullopt;
    }
    return value;
}

std::optional<Window> parse_window(const char *text)
{
    // Base 0 lets strtol choose by prefix, so "28" and "0x1c" name the same window. Zero is None
    // in X and no window has a negative id, so both are turned away below.
    const auto value = parse_long(text, 0);
    if (!value || *value <= 0) {
        return std::nullopt;
    }
    return static_cast<Window>(*value);
}

// ---- window properties ----------------------------------------------------

// Reads a property of the given type and format; `take` turns its items into
// the result. Nothing when the window lacks it or it has another type.
template <class T, class Take>
std::optional<T> property(Display *display, Window window, const char *name, Atom type, int format, Take take)
{
    const Atom atom = XInternAtom(display, name, False);
    Atom actual = None;
    int actual_format = 0;
    unsigned long count = 0;
    unsigned long rest = 0;
    unsigned char *data = nullptr;
    // The length 4096 counts 32-bit units, so at most 16384 bytes of a property are read and a
    // longer title comes back cut off. A missing property leaves data null, whereas an existing
    // but empty one still gets a buffer and reaches take with a count of 0.
    if (XGetWindowProperty(display, window, atom, 0, 4096, False, type, &actual, &actual_format, &count, &rest,
                           &data) != Success ||
        data == nullptr) {
        return std::nullopt;
    }
    std::optional<T> out;
    // With another type the server reports what it found but sends no items, and with another
    // format the items have a different size in memory, so take must not see either.
    if (actual == type && actual_format == format) {
        out = take(data, count);
    }
    // take has to copy what it needs, because the buffer is released here, before the result is
    // returned.
    XFree(data);
    return out;
}

std::optional<std::string> net_wm_name(Display *display, Window window)
{
    const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    return property<std::string>(display, window, "_NET_WM_NAME", utf8, 8,
                                 [](const unsigned char *data, unsigned long count) {
                                     // The count is passed explicitly, so the length comes from
                                     // the property and not from a terminating zero.
                                     return std::string(reinterpret_cast<const char *>(data), count);
                                 });
}

std::optional<std::string> wm_name(Display *display, Window window)
{
    XTextProperty prop{};
    // prop.value belongs to the caller once XGetWMName succeeds, hence the XFree after the copy.
    // The bytes are taken as they are, without converting from the encoding the property declares.
    if (XGetWMName(display, window, &prop) == 0 || prop.value == nullptr) {
        return std::nullopt;
    }
    std::string out(reinterpret_cast<const char *>(prop.value), prop.nitems);
    XFree(prop.value);
    return out;
}

// The title as a window manager would show it: the UTF-8 name when set.
std::string title_of(Display *display, Window window)
{
    // A _NET_WM_NAME that is set but empty counts as present, so the result is then an empty title
    // and WM_NAME is not consulted.
    if (auto name = net_wm_name(display, window)) {
        return *name;
    }
    return wm_name(display, window).value_or("");
}

bool has_title(Display *display, Window window, const std::string &title)
{
    // Either name may match, unlike title_of, which prefers one. An absent name is an empty
    // optional and compares unequal to every string, so a window without names does not match an
    // empty title.
    return net_wm_name(display, window) == title || wm_name(display, window) == title;
}

std::optional<unsigned long> wm_pid(Display *display, Window window)
{
    // The nested optional separates two failures: the outer one is empty when the property is
    // missing or of another type, the inner one when it does not hold exactly one item. value_or
    // at the end folds both into a plain "no pid".
    const auto pid = property<std::optional<unsigned long>>(
        display, window, "_NET_WM_PID", XA_CARDINAL, 32,
        [](const unsigned char *data, unsigned long count) -> std::optional<unsigned long> {
            if (count != 1) {
                return std::nullopt;
            }
            // Xlib hands 32-bit properties over as longs.
            return *reinterpret_cast<const unsigned long *>(data);
        });
    return pid.value_or(std::nullopt);
}

// ---- wait -----------------------------------------------------------------

// Depth-first over the whole tree below root: without a window manager the
// program's window sits right under the root, with one it is reparented.
std::optional<Window> find_window(Display *display, Window top, const std::string &title,
                                  std::optional<unsigned long> pid)
{
    XWindowAttributes attributes;
    // The order of the tests matters: attributes is filled only if the call succeeds, and the
    // property lookups, which cost round trips, run only for viewable windows. IsViewable also
    // requires each ancestor to be mapped. When a pid is asked for, a window without _NET_WM_PID
    // yields an empty optional and does not match.
    if (XGetWindowAttributes(display, top, &attributes) != 0 && attributes.map_state == IsViewable &&
        has_title(display, top, title) && (!pid || wm_pid(display, top) == pid)) {
        return top;
    }
    Window root = None;
    Window parent = None;
    Window *children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(display, top, &root, &parent, &children, &count) == 0) {
        return std::nullopt; // gone while we looked
    }
    // The ids are copied and the Xlib array freed before the recursion, so the early return on a
    // match has nothing left to release. A window without children gives a null pointer and a
    // count of 0, which makes an empty list.
    std::vector<Window> list(children, children + count);
    if (children != nullptr) {
        XFree(children);
    }
    for (const Window child : list) {
        // A parent is tested before its children, and the first match ends the walk. If several
        // windows match, the one reached first in the order XQueryTree lists them is the one
        // reported.
        if (auto found = find_window(display, child, title, pid)) {
            return found;
        }
    }
    return std::nullopt;
}

// An empty pid means that the process does not matter. The timeout is in seconds and may be
// fractional.
struct WaitOptions {
    std::optional<unsigned long> pid;
    double timeout = 10.0;
};

// Empty on success, else what was wrong.
std::string parse_wait_options(const std::vector<std::string> &args, WaitOptions *options)
{
    // args[0] is the title, so options start at index 1. A title such as "--pid" is therefore
    // taken literally.
    for (size_t i = 1; i < args.size(); ++i) {
        // An option that comes last without its value fails this test and ends up in the branch
        // for unexpected arguments.
        const bool has_value = i + 1 < args.size();
        if (args[i] == "--pid" && has_value) {
            // The increment consumes the value, so args[i] in the message below is the refused
            // value and not the option name. If an option is repeated, the last one wins.
            const auto value = parse_long(args[++i].c_str());
            if (!value || *value <= 0) {
                return "wait: --pid wants a positive number, not '" + args[i] + "'";
            }
            options->pid = static_cast<unsigned long>(*value);
        } else if (args[i] == "--timeout" && has_value) {
            char *end = nullptr;
            options->timeout = std::strtod(args[++i].c_str(), &end);
            // Written as a negated comparison so that NaN, which compares false with everything,
            // is refused together with negative numbers.
            if (*end != '\0' || !(options->timeout >= 0.0)) {
                return "wait: --timeout wants seconds, not '" + args[i] + "'";
            }
        } else {
            return "wait: unexpected argument '" + args[i] + "'";
        }
    }
    return "";
}

// Polls the window trees instead of subscribing to events. The id goes to standard output and the
// time-out message to standard error, so a script can capture the id alone.
int cmd_wait(Display *display, const std::vector<std::string> &args)
{
    if (args.empty()) {
        return usage_error("wait: TITLE missing");
    }
    const std::string &title = args[0];
    WaitOptions options;
    if (const std::string problem = parse_wait_options(args, &options); !problem.empty()) {
        return usage_error(problem);
    }
    const auto pid = options.pid;
    const double timeout = options.timeout;

    struct timespec start {};
    // The monotonic clock keeps the time-out right when the system time is changed during the
    // wait.
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        for (int screen = 0; screen < ScreenCount(display); ++screen) {
            // The search comes before the clock is checked, so a time-out of 0 still makes one
            // complete pass over all screens.
            if (auto found = find_window(display, RootWindow(display, screen), title, pid)) {
                std::printf("%lu\n", *found);
                return 0;
            }
        }
        take_error(display); // windows that vanished mid-walk are no news
        struct timespec now {};
        clock_gettime(CLOCK_MONOTONIC, &now);
        // The nanosecond difference may be negative and the sum still comes out right: from 5 s
        // 900000000 ns to 7 s 100000000 ns it is 2 - 0.8 = 1.2 s.
        const double waited =
            static_cast<double>(now.tv_sec - start.tv_sec) + static_cast<double>(now.tv_nsec - start.tv_nsec) / 1e9;
        if (waited >= timeout) {
            std::string what = "no mapped window titled '" + title + "'";
            if (pid) {
                what += " with _NET_WM_PID " + std::to_string(*pid);
            }
            std::fprintf(stderr, "xwin: wait: %s after %g s\n", what.c_str(), timeout);
            return kFailed;
        }
        // Twenty milliseconds between passes keeps the loop from occupying the processor and the
        // server. The time-out is checked only once per pass, so the wait can overrun it by about
        // a pause and a search.
        struct timespec pause = {0, 20L * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
}

// ---- single-window commands -----------------------------------------------

// Checks that the window exists; the message is for the caller to print.
bool get_attributes(Display *display, Window window, XWindowAttributes *attributes)
{
    const bool ok = XGetWindowAttributes(display, window, attributes) != 0;
    // A missing window already shows in the return value. Dropping its error here means that the
    // caller's next take_error reports only on what the caller did afterwards.
    take_error(display);
    return ok;
}

std::string no_window(Window window) { return "no window " + std::to_string(window) + " on this display"; }

int cmd_info(Display *display, Window window)
{
    XWindowAttributes attributes;
    if (!get_attributes(display, window, &attributes)) {
        return failure("info: " + no_window(window));
    }
    int x = 0;
    int y = 0;
    Window child = None;
    // The window's own x and y are relative to its parent, which may be a window manager's frame.
    // Translating its point 0,0 to the root gives the position on the screen.
    XTranslateCoordinates(display, window, attributes.root, 0, 0, &x, &y, &child);
    const std::string title = title_of(display, window);
    // One check covers both the translation and the title lookup, so a window that vanishes in
    // between gives an error and not a line with made-up values.
    if (const int error = take_error(display)) {
        return failure("info: " + error_text(display, error));
    }
    std::printf("title=%s x=%d y=%d width=%d height=%d mapped=%d\n", title.c_str(), x, y, attributes.width,
                attributes.height, attributes.map_state == IsViewable ? 1 : 0);
    return 0;
}

// Asks only; it returns once the server has taken the message and does not wait for the window to
// go away. The program may still refuse or show a dialog.
int cmd_close(Display *display, Window window)
{
    XWindowAttributes attributes;
    if (!get_attributes(display, window, &attributes)) {
        return failure("close: " + no_window(window));
    }
    const Atom protocols = XInternAtom(display, "WM_PROTOCOLS", False);
    const Atom delete_window = XInternAtom(display, "WM_DELETE_WINDOW", False);

    // A window that does not take the message would just ignore it; a window
    // manager would kill its client instead, which is not ours to do.
    Atom *list = nullptr;
    int count = 0;
    bool takes_delete = false;
    // A window without WM_PROTOCOLS makes this call return 0, which leaves takes_delete false and
    // ends in the same refusal as a list that lacks WM_DELETE_WINDOW.
    if (XGetWMProtocols(display, window, &list, &count) != 0) {
        for (int i = 0; i < count; ++i) {
            takes_delete = takes_delete || list[i] == delete_window;
        }
        XFree(list);
    }
    if (!takes_delete) {
        return failure("close: window " + std::to_string(window) + " does not accept WM_DELETE_WINDOW");
    }

    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = protocols;
    // Format 32 makes the server treat the data as five 32-bit items, which Xlib takes from the
    // long array data.l. Item 0 names the protocol and item 1 carries the time.
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(delete_window);
    event.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the server delivers the event to the client that created the
    // window, whatever events that client selected.
    XSendEvent(display, window, False, NoEventMask, &event);
    // XSendEvent only queues the request. A window destroyed since the checks above shows up as an
    // error after this round trip.
    if (const int error = take_error(display)) {
        return failure("close: " + error_text(display, error));
    }
    return 0;
}

// Where a channel sits in a pixel value: its lowest bit and its width.
struct Field {
    int shift = 0;
    int bits = 0;
};

// Expects the set bits to form one unbroken run, as the masks of TrueColor and DirectColor visuals
// do. For 0xFF00 it shifts eight times to reach the first set bit, then counts eight ones: shift
// 8, bits 8.
Field field_of(unsigned long mask)
{
    Field field;
    // Without this the first loop would never end, as a zero mask has no set bit to stop at.
    if (mask == 0) {
        return field;
    }
    while ((mask & 1UL) == 0) {
        mask >>= 1;
        ++field.shift;
    }
    while ((mask & 1UL) != 0) {
        mask >>= 1;
        ++field.bits;
    }
    return field;
}

// Turns a pixel value into 8-bit red, green and blue for the window's visual.
class Decoder {
public:
    // Builds one table per channel up front, so that decoding a pixel takes a shift, a mask and a
    // lookup. The display is used only in the constructor and need not outlive it on the decoder's
    // account.
    Decoder(Display *display, const XWindowAttributes &attributes)
    {
        const Visual *visual = attributes.visual;
        const Field fields[3] = {field_of(visual->red_mask), field_of(visual->green_mask), field_of(visual->blue_mask)};
        for (int c = 0; c < 3; ++c) {
            shift_[c] = fields[c].shift;
            bits_[c] = fields[c].bits;
        }
        for (int c = 0; c < 3; ++c) {
            const unsigned long size = 1UL << bits_[c];
            ramp_[c].resize(size);
            for (unsigned long i = 0; i < size; ++i) {
                // Scales 0..size-1 to 0..255 with rounding. For a 5-bit channel size is 32, so 16
                // gives (4080 + 15) / 31 = 132 and 31 gives 255. A channel without bits has a
                // single entry, and the size test avoids dividing by zero.
                ramp_[c][i] = size == 1 ? 0 : static_cast<unsigned char>((i * 255 + (size - 1) / 2) / (size - 1));
            }
        }
        // DirectColor indexes a colour map with each channel; Xvfb's default
        // visual is one, so its ramps are read rather than assumed linear.
        if (visual->c_class == DirectColor) {
            for (int c = 0; c < 3; ++c) {
                std::vector<XColor> colors(ramp_[c].size());
                for (size_t i = 0; i < colors.size(); ++i) {
                    // Each query sets the index of one channel and leaves the others at 0. That
                    // suffices because a DirectColor map looks the channels up independently and
                    // only the matching member of the answer is used.
                    colors[i].pixel = static_cast<unsigned long>(i) << shift_[c];
                }
                XQueryColors(display, attributes.colormap, colors.data(), static_cast<int>(colors.size()));
                for (size_t i = 0; i < colors.size(); ++i) {
                    const unsigned short value = c == 0 ? colors[i].red : c == 1 ? colors[i].green : colors[i].blue;
                    // X colour values have 16 bits per channel; the high byte is the 8-bit value,
                    // so 0xABCD becomes 0xAB.
                    ramp_[c][i] = static_cast<unsigned char>(value >> 8);
                }
            }
        }
    }

    unsigned char channel(unsigned long pixel, int c) const
    {
        // The table size is a power of two, so size - 1 masks exactly the bits of the channel and
        // the index stays in range. With shift 8 and 256 entries, pixel 0x336699 gives index 0x66.
        // c is 0 for red, 1 for green and 2 for blue.
        return ramp_[c][(pixel >> shift_[c]) & (ramp_[c].size() - 1)];
    }

private:
    int shift_[3] = {0, 0, 0};
    int bits_[3] = {0, 0, 0};
    std::vector<unsigned char> ramp_[3];
};

// Everything is captured and decoded in memory before the output is opened, so a failed capture
// leaves an existing file untouched.
int cmd_shot(Display *display, Window window, const std::string &path)
{
    XWindowAttributes attributes;
    if (!get_attributes(display, window, &attributes)) {
        return failure("shot: " + no_window(window));
    }
    // XGetImage on a window that is not viewable fails with a plain BadMatch; testing first gives
    // a message that names the reason.
    if (attributes.map_state != IsViewable) {
        return failure("shot: window " + std::to_string(window) + " is not mapped");
    }
    const int visual_class = attributes.visual->c_class;
    // Other visual classes do not split a pixel into red, green and blue fields, which is what
    // Decoder relies on.
    if ((visual_class != TrueColor && visual_class != DirectColor) ||
        (attributes.depth != 24 && attributes.depth != 32)) {
        return failure("shot: only 24- and 32-bit TrueColor or DirectColor windows are supported (depth " +
                       std::to_string(attributes.depth) + ", visual class " + std::to_string(visual_class) + ")");
    }
    XImage *image = XGetImage(display, window, 0, 0, static_cast<unsigned>(attributes.width),
                              static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
    // Taken before the null test so that the error belongs to XGetImage and can explain the
    // missing image.
    const int error = take_error(display);
    if (image == nullptr) {
        return failure(
            "shot: the server gave no image" +
            (error != 0 ? ": " + error_text(display, error) + " (is the window partly off screen?)" : std::string()));
    }

    const Decoder decoder(display, attributes);
    std::vector<unsigned char> rgb;
    rgb.reserve(static_cast<size_t>(image->width) * static_cast<size_t>(image->height) * 3);
    for (int y = 0; y < image->height; ++y) {
        for (int x = 0; x < image->width; ++x) {
            // XGetPixel hides the image's byte order and bits per pixel, so the loop is the same
            // for each layout the server may use. Rows run top to bottom and left to right, as PPM
            // expects.
            const unsigned long pixel = XGetPixel(image, x, y);
            for (int c = 0; c < 3; ++c) {
                rgb.push_back(decoder.channel(pixel, c));
            }
        }
    }
    // XDestroyImage frees the structure as well as its pixels, so the size needed for the header
    // is saved first.
    const int width = image->width;
    const int height = image->height;
    XDestroyImage(image);

    FILE *out = path == "-" ? stdout : std::fopen(path.c_str(), "wb");
    if (out == nullptr) {
        return failure("shot: cannot write " + path + ": " + std::strerror(errno));
    }
    std::fprintf(out, "P6\n%d %d\n255\n", width, height);
    const bool written = std::fwrite(rgb.data(), 1, rgb.size(), out) == rgb.size();
    // Buffered data may fail to reach the disk only at this point, so the result counts as much as
    // that of fwrite. Standard output is flushed and left open, because main flushes it again.
    const bool closed = (out == stdout ? std::fflush(out) : std::fclose(out)) == 0;
    if (!written || !closed) {
        return failure("shot: cannot write " + path + ": " + std::strerror(errno));
    }
    return 0;
}

// Carries out map, unmap, move and resize. It relies on main having checked the command name and
// the number of arguments, so numbers has two entries whenever the last two branches read them.
int cmd_simple(Display *display, const std::string &command, Window window, const std::vector<std::string> &args)
{
    XWindowAttributes attributes;
    if (!get_attributes(display, window, &attributes)) {
        return failure(command + ": " + no_window(window));
    }
    std::vector<long> numbers;
    for (const auto &arg : args) {
        const auto value = parse_long(arg.c_str());
        if (!value) {
            std::string message = command;
            message += ": '" + arg + "' is not a number";
            return usage_error(message);
        }
        numbers.push_back(*value);
    }
    if (command == "map") {
        XMapWindow(display, window);
    } else if (command == "unmap") {
        XUnmapWindow(display, window);
    } else if (command == "move") {
        XMoveWindow(display, window, static_cast<int>(numbers[0]), static_cast<int>(numbers[1]));
    } else {
        // Reached for resize alone. The sizes are cast to unsigned, so a negative one would turn
        // into a huge width, and X refuses a size of zero.
        if (numbers[0] <= 0 || numbers[1] <= 0) {
            return usage_error("resize: width and height must be positive");
        }
        XResizeWindow(display, window, static_cast<unsigned>(numbers[0]), static_cast<unsigned>(numbers[1]));
    }
    // The requests above return nothing useful, so this round trip is what reveals a refusal.
    // Success means that the server took the request; a window manager may still choose another
    // position or size.
    if (const int error = take_error(display)) {
        return failure(command + ": " + error_text(display, error));
    }
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    const std::vector<std::string> all(argv + 1, argv + argc);
    if (all.empty()) {
        std::fputs(kUsageText, stderr);
        return kUsage;
    }
    const std::string &command = all[0];
    if (command == "--help" || command == "-h" || command == "help") {
        std::fputs(kUsageText, stdout);
        return 0;
    }
    // For a window command args[0] is the id; for wait it is the title.
    const std::vector<std::string> args(all.begin() + 1, all.end());

    // How many arguments after the window id each command wants.
    struct Shape {
        const char *name;
        size_t extra;
    };
    static const Shape shapes[] = {{"info", 0},  {"close", 0}, {"shot", 1},  {"map", 0},
                                   {"unmap", 0}, {"move", 2},  {"resize", 2}};
    // Stays null for wait alone once the next check has passed. wait takes a varying number of
    // arguments and checks them itself.
    const Shape *shape = nullptr;
    for (const auto &s : shapes) {
        if (command == s.name) {
            shape = &s;
        }
    }
    if (command != "wait" && shape == nullptr) {
        return usage_error("unknown command '" + command + "'");
    }
    std::optional<Window> window;
    if (shape != nullptr) {
        // The count must match exactly, so "move 5 10" is refused: it has two arguments where ID,
        // X and Y make three. This check is what makes the later uses of rest[0] and numbers[1]
        // valid.
        if (args.size() != shape->extra + 1) {
            return usage_error(command + ": wants ID" +
                               (shape->extra == 0 ? "" : " and " + std::to_string(shape->extra) + " more argument(s)"));
        }
        window = parse_window(args[0].c_str());
        if (!window) {
            return usage_error(command + ": '" + args[0] + "' is not a window id");
        }
    }

    // Read only for the error message; XOpenDisplay(nullptr) looks up DISPLAY itself.
    const char *name = std::getenv("DISPLAY");
    Display *display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        std::fprintf(stderr, "xwin: cannot open display '%s'\n", name != nullptr ? name : "(DISPLAY not set)");
        return kNoDisplay;
    }
    XSetErrorHandler(record_error);

    int rc = 0;
    // wait without a title leaves args empty, and begin() + 1 would then point past the end. The
    // test gives an empty rest instead, and cmd_wait reports the missing title.
    const std::vector<std::string> rest(args.empty() ? args.end() : args.begin() + 1, args.end());
    if (command == "wait") {
        rc = cmd_wait(display, args);
    } else if (command == "info") {
        // window holds a value in this and the following branches, because each command other than
        // wait has a shape and its id was parsed above.
        rc = cmd_info(display, *window);
    } else if (command == "close") {
        rc = cmd_close(display, *window);
    } else if (command == "shot") {
        rc = cmd_shot(display, *window, rest[0]);
    } else {
        rc = cmd_simple(display, command, *window, rest);
    }
    std::fflush(stdout);
    XCloseDisplay(display);
    return rc;
}
