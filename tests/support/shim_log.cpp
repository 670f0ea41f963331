/*
 * Follows a log that may still be growing. Each update() reads only the bytes past offset_, joins
 * them to the unfinished line in partial_, and hands complete lines to take(), which parses them
 * and moves the counters on. Queries therefore reflect the last update().
 */
#include "shim_log.hpp"

#include <cctype>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>

namespace support {

namespace {

Call parse_call(const std::string &line)
{
    Call call;
    call.text = line;
    std::string body = line;
    // A trailing " @<digits>" is a time stamp, not an argument.
    const auto at = body.rfind(" @");
    if (at != std::string::npos && at + 2 < body.size()) {
        bool digits = true;
        for (std::size_t i = at + 2; i < body.size(); ++i) {
            digits = digits && std::isdigit(static_cast<unsigned char>(body[i])) != 0;
        }
        // The line "RenderPresent 3 @1500" gives the name RenderPresent, the rest "3" and at_ns
        // 1500. A suffix that is not all digits stays in the rest.
        if (digits) {
            call.at_ns = std::stoll(body.substr(at + 2));
            body.erase(at);
        }
    }
    const auto space = body.find(' ');
    call.name = body.substr(0, space);
    call.rest = space == std::string::npos ? "" : body.substr(space + 1);
    return call;
}

} // namespace

ShimLog::ShimLog(std::string path, bool keep_calls) : path_(std::move(path)), keep_calls_(keep_calls) {}

void ShimLog::update()
{
    std::ifstream in(path_, std::ios::binary);
    // A log that does not exist yet is no error; a later update() starts from the same offset.
    if (!in) {
        return;
    }
    in.seekg(offset_);
    const std::string chunk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    offset_ += static_cast<long long>(chunk.size());
    partial_ += chunk;
    std::size_t start = 0;
    for (auto nl = partial_.find('\n'); nl != std::string::npos; nl = partial_.find('\n', start)) {
        take(partial_.substr(start, nl - start));
        start = nl + 1;
    }
    // What follows the last newline waits here until the line is complete.
    partial_.erase(0, start);
}

unsigned long ShimLog::drained(unsigned type) const
{
    const auto it = drained_.find(type);
    return it == drained_.end() ? 0 : it->second;
}

void ShimLog::take(const std::string &line)
{
    Call call = parse_call(line);
    if (call.name == "RenderPresent") {
        presents_ = std::stoul(call.rest);
        // Counts consecutive passes without an event; a pass that drained one sets it back to 0.
        empty_in_a_row_ = drained_this_pass_ == 0 ? empty_in_a_row_ + 1 : 0;
        drained_this_pass_ = 0;
    } else if (call.name == "PollEvent" && call.rest.rfind("-> 1 ", 0) == 0) {
        unsigned type = 0;
        unsigned sub = 0;
        // Skips the five characters of "-> 1 ". The type is hexadecimal, the optional second field
        // decimal: "200 5" counts under both 0x200 and 0x20005.
        const int fields = std::sscanf(call.rest.c_str() + 5, "%x %u", &type, &sub);
        ++drained_[type];
        if (fields == 2) {
            ++drained_[(type << 8) | sub];
        }
        ++drained_this_pass_;
    } else if (call.name == "printf" && call.rest.rfind("FPS ", 0) == 0) {
        rates_.push_back(call.rest);
    }
    if (keep_calls_) {
        calls_.push_back(std::move(call));
    }
}

} // namespace support
