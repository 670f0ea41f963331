// xclose: asks an X window to close, as a window manager's close button does
// (a WM_PROTOCOLS client message carrying WM_DELETE_WINDOW). On a server with
// no window manager nothing else sends it: xdotool can only destroy a window
// or kill its client, which the program would never see as a close request.
//
// Exit: 0 sent (or the usage printed); 1 failed (no X server, no such
// window, the window does not take the message, standard output could not
// be written, a closed standard descriptor could not be held on /dev/null);
// 2 bad usage.

#include "standard_descriptors.hpp"

#include <X11/Xlib.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int kFailed = 1;
constexpr int kUsage = 2;

const char *const kUsageText = "usage: xclose WINDOW_ID\n"
                               "Sends the window on $DISPLAY a close request (WM_DELETE_WINDOW).\n"
                               "WINDOW_ID is decimal (a leading 0 too) or 0x-hex, as xdotool and xwininfo print it.\n"
                               "Exit: 0 sent, 1 failed, 2 bad usage.\n";

int last_error = 0;

// XSetErrorHandler's handler type takes the event as non-const.
// cppcheck-suppress constParameterCallback
int note_error(Display * /*display*/, XErrorEvent *event)
{
    last_error = event->error_code;
    return 0;
}

// An X window id is 29 bits; anything else is a typo, not a window. Digits
// alone: strtoul would also take blanks and signs, and read a leading 0 as
// octal, which no tool prints window ids in.
bool parse_window(const char *text, Window *out)
{
    const bool hex = text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const char *digits = hex ? text + 2 : text;
    if (*digits == '\0' || std::strspn(digits, hex ? "0123456789abcdefABCDEF" : "0123456789") != std::strlen(digits)) {
        return false;
    }
    errno = 0;
    const unsigned long value = std::strtoul(digits, nullptr, hex ? 16 : 10);
    if (errno != 0 || value == 0 || value > 0x1FFFFFFFUL) {
        return false;
    }
    *out = value;
    return true;
}

int fail(const char *message)
{
    std::fprintf(stderr, "xclose: %s\n", message);
    return kFailed;
}

} // namespace

int main(int argc, char *argv[])
{
    // A closed standard descriptor would otherwise become the X connection.
    if (!rt::hold_standard_descriptors()) {
        std::fprintf(stderr, "xclose: cannot open /dev/null: %s\n", std::strerror(errno));
        return kFailed;
    }
    if (argc == 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0)) {
        std::fputs(kUsageText, stdout);
        if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
            std::fprintf(stderr, "xclose: cannot write the usage: %s\n", std::strerror(errno));
            return kFailed;
        }
        return 0;
    }
    Window window = 0;
    if (argc != 2 || !parse_window(argv[1], &window)) {
        if (argc == 2) {
            std::fprintf(stderr, "xclose: '%s' is not a window id\n", argv[1]);
        }
        std::fputs(kUsageText, stderr);
        return kUsage;
    }

    Display *display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        return fail("cannot open the X display (is DISPLAY set?)");
    }
    XSetErrorHandler(note_error);

    const Atom protocols = XInternAtom(display, "WM_PROTOCOLS", False);
    const Atom delete_window = XInternAtom(display, "WM_DELETE_WINDOW", False);
    Atom *list = nullptr;
    int count = 0;
    bool takes_delete = false;
    if (XGetWMProtocols(display, window, &list, &count) != 0) {
        for (int i = 0; i < count; ++i) {
            takes_delete = takes_delete || list[i] == delete_window;
        }
        XFree(list);
    }
    XSync(display, False);
    const int lookup_error = last_error;
    if (lookup_error != 0 || !takes_delete) {
        XCloseDisplay(display);
        // A window that does not take the message would ignore it in silence.
        return fail(lookup_error != 0 ? "no such window" : "the window does not accept WM_DELETE_WINDOW");
    }

    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = protocols;
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(delete_window);
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, window, False, NoEventMask, &event);
    XSync(display, False);
    const bool sent = last_error == 0;
    XCloseDisplay(display);
    return sent ? 0 : fail("the server refused the message (the window is gone?)");
}
