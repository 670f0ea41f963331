/*
 * Runs the program with the shim preloaded and turns the shim's text log into calls that tests can
 * compare. run_program sets up the environment, waits for the program to end, then splits the log
 * into start-up and passes; the counting and filtering methods work on that stored result.
 * Separately, expected_frames replays the random numbers behind the drawing, and color_line and
 * strip_line spell its triangles in the log's format, so that both sides can be compared as text.
 */
#include "shim_run.hpp"

#include <cstdlib>
#include <cstring>
#include <sstream>

extern char **environ;

namespace calls {

// Works on a copy of the arguments and stops at the first token that is not an integer, so "->
// 3000" gives an empty list.
std::vector<long long> numbers(const Call &call)
{
    std::vector<long long> out;
    std::string text = call.rest;
    for (char &c : text) {
        if (c == ',') {
            c = ' ';
        }
    }
    std::istringstream in(text);
    for (long long n = 0; in >> n;) {
        out.push_back(n);
    }
    return out;
}

std::size_t Run::presents() const
{
    std::size_t n = 0;
    for (const auto &c : calls) {
        n += c.name == "RenderPresent" ? 1 : 0;
    }
    return n;
}

std::vector<std::string> Run::lines_named(const std::string &name) const
{
    std::vector<std::string> out;
    for (const auto &c : calls) {
        if (c.name == name) {
            out.push_back(c.line);
        }
    }
    return out;
}

Run run_program(const Env &env, const std::vector<std::string> &args, const std::string &stdout_path)
{
    support::TempDir dir;
    const std::string log = dir.file("calls.log");

    support::Options options;
    options.stdout_path = stdout_path;
    options.argv.emplace_back(RT_PROGRAM);
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    // Marks the caller's SHIM_ variables for removal. This must come before the assignments below,
    // which put SHIM_MODE and SHIM_LOG back.
    for (char **e = environ; *e != nullptr; ++e) {
        if (std::strncmp(*e, "SHIM_", 5) == 0) {
            const char *eq = std::strchr(*e, '=');
            options.env[std::string(*e, eq != nullptr ? static_cast<std::size_t>(eq - *e) : std::strlen(*e))] =
                std::nullopt;
        }
    }
    options.env["LD_PRELOAD"] = RT_SHIM;
    options.env["SHIM_MODE"] = "fake";
    options.env["SHIM_LOG"] = log;
    options.env["DISPLAY"] = ":65534";
    options.env["WAYLAND_DISPLAY"] = std::nullopt;
    options.env["SDL_VIDEODRIVER"] = std::nullopt;
    // An instrumented program objects to any library preloaded ahead of its
    // sanitizer runtime.
    const char *asan = std::getenv("ASAN_OPTIONS");
    // Keeps the caller's options and appends to them: "detect_leaks=0" becomes
    // "detect_leaks=0:verify_asan_link_order=0".
    options.env["ASAN_OPTIONS"] =
        (asan != nullptr && *asan != '\0' ? std::string(asan) + ":" : std::string()) + "verify_asan_link_order=0";
    // Applied last, so a test can override any setting above, or remove it with nullopt.
    for (const auto &[name, value] : env) {
        options.env[name] = value;
    }

    Run run;
    run.result = support::run(options, std::chrono::seconds(60));
    run.out_lines = support::split_lines(run.result.out);
    run.err_lines = support::split_lines(run.result.err);

    bool in_startup = true;
    std::vector<Call> pass;
    for (const auto &line : support::split_lines(support::read_file(log))) {
        // A line without a space is all name, with an empty rest.
        const auto space = line.find(' ');
        Call call{line.substr(0, space), space == std::string::npos ? "" : line.substr(space + 1), line};
        run.calls.push_back(call);
        if (in_startup) {
            run.startup.push_back(call);
            // The first GetTicks still counts as start-up; later ones go to the passes. If none is
            // logged, passes stays empty.
            in_startup = call.name != "GetTicks";
            continue;
        }
        pass.push_back(call);
        if (call.name == "RenderPresent") {
            run.passes.push_back(std::move(pass));
            // A moved-from vector has unspecified contents, so it is cleared before the next pass
            // is collected.
            pass.clear();
        }
    }
    if (!pass.empty()) {
        run.passes.push_back(std::move(pass));
    }
    return run;
}

// Reseeding makes each call return the same frames. A triangle takes 9 numbers and a frame 9000,
// so one rand() call more or less shifts everything after it. The count must not be negative, as
// the cast would make it huge.
std::vector<std::vector<Triangle>> expected_frames(int count)
{
    std::srand(1);
    std::vector<std::vector<Triangle>> frames(static_cast<std::size_t>(count));
    for (auto &frame : frames) {
        frame.resize(1000);
        for (auto &t : frame) {
            // Same order as the program: blue, green, red, then the corners.
            t.b = std::rand() % 255;
            t.g = std::rand() % 255;
            t.r = std::rand() % 255;
            for (int &c : t.corners) {
                c = std::rand() % 512;
            }
        }
    }
    return frames;
}

// Written red, green, blue, although the numbers are drawn in the opposite order.
std::string color_line(const Triangle &t)
{
    return "SetRenderDrawColor " + std::to_string(t.r) + " " + std::to_string(t.g) + " " + std::to_string(t.b) + " 255";
}

// Repeats the first corner to close the outline: corners 1 to 6 give "RenderDrawLines 4 1,2 3,4
// 5,6 1,2".
std::string strip_line(const Triangle &t)
{
    const auto &c = t.corners;
    auto point = [](int x, int y) { return " " + std::to_string(x) + "," + std::to_string(y); };
    return "RenderDrawLines 4" + point(c[0], c[1]) + point(c[2], c[3]) + point(c[4], c[5]) + point(c[0], c[1]);
}

} // namespace calls
