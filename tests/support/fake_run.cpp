/*
 * Runs the program to its end under the fake shim, then reads the log in one go and cuts its calls
 * into a startup part and passes. The counting helpers search the flat call list, so they cover
 * startup calls too.
 */
#include "fake_run.hpp"

#include <algorithm>

#include "program.hpp"

namespace support {

std::size_t FakeRun::presents() const
{
    return static_cast<std::size_t>(
        std::count_if(calls.begin(), calls.end(), [](const Call &c) { return c.name == "RenderPresent"; }));
}

std::vector<std::string> FakeRun::lines_named(const std::string &name) const
{
    std::vector<std::string> out;
    for (const auto &c : calls) {
        if (c.name == name) {
            out.push_back(c.text);
        }
    }
    return out;
}

FakeRun run_faked(const Env &env, const std::vector<std::string> &args, Output output, bool stderr_closed)
{
    Launch launch;
    launch.preload = Preload::fake;
    launch.env = env;
    launch.args = args;
    launch.output = output;
    launch.stderr_closed = stderr_closed;
    Program program(launch);

    FakeRun faked;
    faked.result = program.wait(std::chrono::seconds(60));
    faked.out_lines = split_lines(faked.result.out);
    faked.err_lines = split_lines(faked.result.err);
    faked.calls = program.log().calls();

    // For the calls A, GetTicks, B, RenderPresent, C, startup is A and GetTicks, and the passes
    // are B with RenderPresent, then C alone. Without a GetTicks everything stays in startup and
    // there are no passes.
    bool in_startup = true;
    std::vector<Call> pass;
    for (const Call &call : faked.calls) {
        if (in_startup) {
            faked.startup.push_back(call);
            in_startup = call.name != "GetTicks";
            continue;
        }
        pass.push_back(call);
        if (call.name == "RenderPresent") {
            faked.passes.push_back(std::move(pass));
            // A moved-from vector has no guaranteed content, so it is emptied before reuse.
            pass.clear();
        }
    }
    if (!pass.empty()) {
        faked.passes.push_back(std::move(pass));
    }
    return faked;
}

} // namespace support
