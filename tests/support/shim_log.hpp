// The SDL shim's log, read as it grows: one line per call the program made
// ("RenderPresent 12", "PollEvent -> 1 0x200 14", "printf FPS 333.333344"),
// in forward mode with a monotonic time on some ("RenderPresent 12 @81234567890").
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace support {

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
    // Passes in a row, up to the last present, whose drain found nothing.
    unsigned long empty_drains_in_a_row() const { return empty_in_a_row_; }

private:
    void take(const std::string &line);

    std::string path_;
    bool keep_calls_;
    long long offset_ = 0;
    std::string partial_;
    std::vector<Call> calls_;
    unsigned long presents_ = 0;
    std::vector<std::string> rates_;
    std::map<unsigned, unsigned long> drained_;
    unsigned long drained_this_pass_ = 0;
    unsigned long empty_in_a_row_ = 0;
};

} // namespace support
