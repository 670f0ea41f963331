#include "shim_log.hpp"

#include <cctype>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>

namespace support {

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

std::vector<long long> numbers(const Call &call)
{
    std::string text = call.rest;
    for (char &c : text) {
        c = c == ',' ? ' ' : c;
    }
    std::vector<long long> out;
    std::istringstream in(text);
    for (long long n = 0; in >> n;) {
        out.push_back(n);
    }
    return out;
}

namespace {

// A timing line that does not parse would quietly leave a frame out of every
// figure made from them: it fails the test instead.
CallTimes call_times_of(const Call &call, unsigned long presents, const std::string &path)
{
    const auto n = numbers(call);
    if (n.size() != 6) {
        throw std::runtime_error(path + ": not a CallTimes line: " + call.text);
    }
    if (static_cast<unsigned long>(n[0]) != presents) {
        throw std::runtime_error(path + ": call times of present " + std::to_string(n[0]) + " after present " +
                                 std::to_string(presents) + ": " + call.text);
    }
    return {static_cast<unsigned long>(n[0]), n[1], n[2], n[3], n[4], static_cast<unsigned long>(n[5])};
}

} // namespace

ShimLog::ShimLog(std::string path, bool keep_calls) : path_(std::move(path)), keep_calls_(keep_calls) {}

void ShimLog::update()
{
    std::ifstream in(path_, std::ios::binary);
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
    partial_.erase(0, start);
}

unsigned long ShimLog::drained(unsigned type) const
{
    const auto it = drained_.find(type);
    return it == drained_.end() ? 0 : it->second;
}

unsigned long ShimLog::lines_of(const std::string &name) const
{
    const auto it = lines_.find(name);
    return it == lines_.end() ? 0 : it->second;
}

void ShimLog::take(const std::string &line)
{
    Call call = parse_call(line);
    ++lines_[call.name];
    if (call.name == "RenderPresent") {
        const unsigned long count = std::stoul(call.rest);
        misnumbered_ += count == presents_ + 1 ? 0 : 1;
        presents_ = count;
        if (call.at_ns) {
            present_times_.push_back(*call.at_ns);
        }
        empty_in_a_row_ = drained_this_pass_ == 0 ? empty_in_a_row_ + 1 : 0;
        drained_this_pass_ = 0;
    } else if (call.name == "PollEvent" && call.rest.rfind("-> 1 ", 0) == 0) {
        unsigned type = 0;
        unsigned sub = 0;
        const int fields = std::sscanf(call.rest.c_str() + 5, "%x %u", &type, &sub);
        ++drained_[type];
        if (fields == 2) {
            ++drained_[(type << 8) | sub];
        }
        ++drained_total_;
        ++drained_this_pass_;
    } else if (call.name == "printf" && call.rest.rfind("FPS ", 0) == 0) {
        rates_.push_back(call.rest);
    } else if (call.name == "GetTicks" && call.at_ns) {
        tick_times_.push_back(*call.at_ns);
    } else if (call.name == "CallTimes") {
        call_times_.push_back(call_times_of(call, presents_, path_));
    } else if (call.name == "ClockCost") {
        const auto n = numbers(call);
        if (n.size() != 1) {
            throw std::runtime_error(path_ + ": not a ClockCost line: " + call.text);
        }
        clock_cost_ = n[0];
    } else if (call.name == "Shot" || call.name == "ShotFailed" || call.name == "CloseQueued") {
        notes_.push_back(call.text);
    }
    if (keep_calls_) {
        calls_.push_back(std::move(call));
    }
}

} // namespace support
