// xflood: a burst of synthetic input through the XTEST extension, as if a
// user went wild on the mouse and keyboard over one area of the screen.
//
//   xflood X Y W H MOTIONS KEYS CLICKS [MILLISECONDS]
//
// Moves the pointer MOTIONS times inside the rectangle (each move to a new
// spot, since a move to where the pointer already is makes no event), presses
// and releases KEYS keys, and clicks button 1 CLICKS times, all interleaved
// and spread evenly over about MILLISECONDS (default 3000). Prints "sent
// motions=N keydown=N keyup=N buttondown=N buttonup=N seconds=S" at the end.
// Exit status 0 sent, 1 no display or no XTEST, 2 bad usage.
//
// The keys go round Escape and a..z. SDL takes a release followed within
// 2 ms (server time) by a press of the same key for the X server's own
// auto-repeat and drops the release; going round 27 keys at about 3 presses
// a millisecond keeps any one key's presses well apart, as a person's are.

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

long parse(const char *text, const char *what)
{
    char *end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || value < 0) {
        std::fprintf(stderr, "xflood: %s must be a number >= 0, not '%s'\n", what, text);
        std::exit(2);
    }
    return value;
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc == 2 && std::string(argv[1]) == "--help") {
        std::puts("usage: xflood X Y W H MOTIONS KEYS CLICKS [MILLISECONDS]");
        return 0;
    }
    if (argc != 8 && argc != 9) {
        std::fputs("usage: xflood X Y W H MOTIONS KEYS CLICKS [MILLISECONDS]\n", stderr);
        return 2;
    }
    const long x0 = parse(argv[1], "X");
    const long y0 = parse(argv[2], "Y");
    const long width = parse(argv[3], "W");
    const long height = parse(argv[4], "H");
    const long motions = parse(argv[5], "MOTIONS");
    const long keys = parse(argv[6], "KEYS");
    const long clicks = parse(argv[7], "CLICKS");
    const long milliseconds = argc == 9 ? parse(argv[8], "MILLISECONDS") : 3000;
    if (width < 2 || height < 2) {
        std::fputs("xflood: the rectangle must be at least 2 x 2\n", stderr);
        return 2;
    }

    Display *display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        std::fputs("xflood: cannot open the X display (is DISPLAY set?)\n", stderr);
        return 1;
    }
    int event_base = 0;
    int error_base = 0;
    int major = 0;
    int minor = 0;
    if (XTestQueryExtension(display, &event_base, &error_base, &major, &minor) == 0) {
        std::fputs("xflood: the X server has no XTEST extension\n", stderr);
        return 1;
    }
    std::vector<KeyCode> keycodes = {XKeysymToKeycode(display, XK_Escape)};
    for (KeySym letter = XK_a; letter <= XK_z; ++letter) {
        keycodes.push_back(XKeysymToKeycode(display, letter));
    }
    const int screen = DefaultScreen(display);

    // A chunk a millisecond, so the burst is spread over `milliseconds` and the
    // server is never asked to buffer all of it for one slow reader.
    struct timespec started = {};
    clock_gettime(CLOCK_MONOTONIC, &started);
    const long chunks = milliseconds > 0 ? milliseconds : 1;
    long sent_motions = 0;
    long sent_keys = 0;
    long sent_clicks = 0;
    for (long chunk = 1; chunk <= chunks; ++chunk) {
        for (; sent_motions < motions * chunk / chunks; ++sent_motions) {
            // A walk that never stands still: consecutive spots always differ.
            const long step = sent_motions * 7919;
            const int x = static_cast<int>(x0 + step % width);
            const int y = static_cast<int>(y0 + (step / width + sent_motions) % height);
            XTestFakeMotionEvent(display, screen, x, y, CurrentTime);
        }
        for (; sent_keys < keys * chunk / chunks; ++sent_keys) {
            const KeyCode code = keycodes[static_cast<size_t>(sent_keys) % keycodes.size()];
            XTestFakeKeyEvent(display, code, True, CurrentTime);
            XTestFakeKeyEvent(display, code, False, CurrentTime);
        }
        for (; sent_clicks < clicks * chunk / chunks; ++sent_clicks) {
            XTestFakeButtonEvent(display, 1, True, CurrentTime);
            XTestFakeButtonEvent(display, 1, False, CurrentTime);
        }
        XSync(display, False);
        const struct timespec pause = {0, 1000L * 1000};
        nanosleep(&pause, nullptr);
    }
    XCloseDisplay(display);
    struct timespec ended = {};
    clock_gettime(CLOCK_MONOTONIC, &ended);
    const double took =
        static_cast<double>(ended.tv_sec - started.tv_sec) + static_cast<double>(ended.tv_nsec - started.tv_nsec) / 1e9;
    std::printf("sent motions=%ld keydown=%ld keyup=%ld buttondown=%ld buttonup=%ld seconds=%.2f\n", sent_motions,
                sent_keys, sent_keys, sent_clicks, sent_clicks, took);
    return 0;
}
