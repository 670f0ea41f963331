// The SDL shim's log, read as it grows: one line per call the program made
// ("RenderPresent 12", "PollEvent -> 1 0x200 14", "printf FPS 333.333344"),
// in forward mode with a monotonic time on some ("RenderPresent 12 @81234567890")
// and lines of its own ("Shot 512 512 /tmp/f.ppm", "CloseQueued 999 frames",
// "CallTimes 12 1234 567 890123 45678 2003").
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace support {

// The preload's own exit statuses.
constexpr int kShimBadSetting = 2; // a SHIM_* value it cannot read: bad usage
constexpr int kShimFrameLimit = 1; // SHIM_MAX_FRAMES reached (its log says "shim: frame limit")

// SDL's event types as the log shows them (SDL_events.h).
constexpr unsigned kQuitEvent = 0x100;
constexpr unsigned kWindowEvent = 0x200;
constexpr unsigned kKeyDown = 0x300;
constexpr unsigned kKeyUp = 0x301;
constexpr unsigned kMouseMotion = 0x400;
constexpr unsigned kMouseButtonDown = 0x401;
constexpr unsigned kMouseButtonUp = 0x402;

// "GetTicks -> 3000 @81234000000": name "GetTicks", rest "-> 3000", at_ns
// 81234000000; text is the line as written.
struct Call {
    std::string name;
    std::string rest;
    std::string text;
    std::optional<long long> at_ns;
};
Call parse_call(const std::string &line);

// The integers in a call's arguments: "RenderDrawLines 4 1,2 3,4" gives
// {4, 1, 2, 3, 4}.
std::vector<long long> numbers(const Call &call);

// A "CallTimes" line: the ns spent inside each call over one frame.
struct CallTimes {
    unsigned long frame = 0; // the present's number
    long long colour = 0;    // SDL_SetRenderDrawColor
    long long clear = 0;     // SDL_RenderClear
    long long lines = 0;     // SDL_RenderDrawLines
    long long present = 0;   // SDL_RenderPresent
    unsigned long calls = 0; // calls timed
};

class ShimLog {
public:
    // keep_calls: remember every call, not only the totals (a long forward
    // run logs a line per event).
    explicit ShimLog(std::string path, bool keep_calls = true);

    // Takes in what was written since the last update; cheap when nothing was.
    void update();

    const std::string &path() const { return path_; }
    const std::vector<Call> &calls() const { return calls_; }
    unsigned long presents() const { return presents_; }
    const std::vector<std::string> &rate_lines() const { return rates_; } // "FPS ..." as printed
    // Events drained, by SDL event type; window events also by type << 8 | window.event.
    unsigned long drained(unsigned type) const;
    unsigned long drained_events() const { return drained_total_; }
    // Passes in a row, up to the last present, whose drain found nothing.
    unsigned long empty_drains_in_a_row() const { return empty_in_a_row_; }
    // Lines logged for a call ("RenderPresent", "GetTicks", ...), kept even
    // without keep_calls.
    unsigned long lines_of(const std::string &name) const;
    // Presents whose count is not one more than the last one's.
    unsigned long misnumbered_presents() const { return misnumbered_; }

    // Forward mode's time stamps (ns), in log order: one per present and per
    // clock reading that carries one. Kept even without keep_calls.
    const std::vector<long long> &present_times() const { return present_times_; }
    const std::vector<long long> &tick_times() const { return tick_times_; }
    // Forward mode's lines of its own, as written: "Shot ...", "ShotFailed
    // ...", "CloseQueued ...".
    const std::vector<std::string> &notes() const { return notes_; }
    // SHIM_TIME_CALLS=1: a frame's call times per present, and the clock
    // reading's cost (ns) measured at set-up. Kept even without keep_calls.
    const std::vector<CallTimes> &call_times() const { return call_times_; }
    std::optional<long long> clock_cost() const { return clock_cost_; }

private:
    void take(const std::string &line);

    std::string path_;
    bool keep_calls_;
    long long offset_ = 0;
    std::string partial_;
    std::vector<Call> calls_;
    unsigned long presents_ = 0;
    std::vector<std::string> rates_;
    std::map<std::string, unsigned long> lines_;
    std::map<unsigned, unsigned long> drained_;
    unsigned long drained_total_ = 0;
    unsigned long drained_this_pass_ = 0;
    unsigned long empty_in_a_row_ = 0;
    unsigned long misnumbered_ = 0;
    std::vector<long long> present_times_;
    std::vector<long long> tick_times_;
    std::vector<std::string> notes_;
    std::vector<CallTimes> call_times_;
    std::optional<long long> clock_cost_;
};

} // namespace support
