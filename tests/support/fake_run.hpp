// A whole run of the program with the shim in fake mode (the shim is SDL:
// no display, a scripted clock and events), its log cut into passes.
#pragma once

#include <string>
#include <vector>

#include "process.hpp"
#include "program.hpp"
#include "shim_log.hpp"

namespace support {

struct FakeRun {
    Result result;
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

// `env` on top of the harness's settings (SHIM_CLOSE_AFTER, SHIM_TICKS, ...);
// `output` and `stderr_closed` as in Launch.
FakeRun run_faked(const Env &env, const std::vector<std::string> &args = {}, Output output = Output::file,
                  bool stderr_closed = false);

} // namespace support
