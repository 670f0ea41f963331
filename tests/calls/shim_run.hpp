// Running the program under the SDL shim in fake mode, and reading its log.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "process.hpp"

namespace calls {

// One line of the shim's log: "GetTicks -> 3000" is name "GetTicks",
// rest "-> 3000".
struct Call {
    std::string name;
    std::string rest;
    std::string line;
};

// The integers in a call's arguments: "RenderDrawLines 4 1,2 3,4" gives
// {4, 1, 2, 3, 4}.
std::vector<long long> numbers(const Call &call);

struct Run {
    support::Result result;
    std::vector<Call> calls;
    // Calls up to and including the first GetTicks (the clock's reference).
    std::vector<Call> startup;
    // The calls after it, cut after each RenderPresent; anything after the
    // last present forms one more, unfinished pass.
    std::vector<std::vector<Call>> passes;
    std::vector<std::string> out_lines;
    std::vector<std::string> err_lines;

    std::size_t presents() const;
    std::vector<std::string> lines_named(const std::string &name) const;
};

using Env = std::map<std::string, std::optional<std::string>>;

// Runs the built program with the shim preloaded in fake mode. The SHIM_*
// settings of the caller's environment are dropped, `env` applies on top.
// DISPLAY points nowhere: a call that reached the real SDL would fail.
// stdout_path: where standard output goes (empty: a temporary file).
Run run_program(const Env &env, const std::vector<std::string> &args = {}, const std::string &stdout_path = {});

// The frames the program must draw, computed with the C library's own
// unseeded generator (srand(1) restores the default seed).
struct Triangle {
    int r, g, b;
    std::array<int, 6> corners; // A.x A.y B.x B.y C.x C.y
};
std::vector<std::vector<Triangle>> expected_frames(int count);

// The log lines one triangle must produce, as the shim writes them.
std::string color_line(const Triangle &t);
std::string strip_line(const Triangle &t);

} // namespace calls
