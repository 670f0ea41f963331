/*
 * Builds the environment that child processes are started with, and works out which SDL they will
 * load. child_environment() layers it: the parent's variables minus those the rules file removes,
 * the rules' own settings, sanitizer and library path additions, then the caller's settings. The
 * rules, the SDL in use and the links made for awkward preload paths are kept in function statics,
 * so they are worked out at first use and last for the process. Functions that take a parent array
 * read that instead of the process's environment, and a null array counts as empty.
 */
#include "environment.hpp"

#include <SDL_version.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace support {

namespace {

// A sanitizer's options are split at blanks, commas and colons unless quoted.
std::string sanitizer_value(const std::string &value)
{
    if (value.find_first_of(" ,:\t\n\r") == std::string::npos) {
        return value;
    }
    // Single quotes are used when the value itself holds a double quote, which would otherwise end
    // the quoting early.
    const char quote = value.find('"') == std::string::npos ? '"' : '\'';
    return quote + value + quote;
}

// The links preload_path made, in a folder that goes with the process.
class PreloadLinks {
public:
    ~PreloadLinks()
    {
        if (!dir_.empty()) {
            // The error code form does not throw, as an exception from a destructor would end the
            // process.
            std::error_code ec;
            std::filesystem::remove_all(dir_, ec);
        }
    }

    std::string link_to(const std::string &library)
    {
        const auto known = links_.find(library);
        if (known != links_.end()) {
            return known->second;
        }
        // The folder is made when the first link is needed. mkdtemp fills in the pattern in place,
        // and dir_ is set only on success, so the destructor never goes after a folder that was
        // not made.
        if (dir_.empty()) {
            std::string pattern = temp_root() + "/rt-preload-XXXXXX";
            if (mkdtemp(pattern.data()) == nullptr) {
                throw std::runtime_error("mkdtemp " + pattern + ": " + std::strerror(errno));
            }
            dir_ = pattern;
        }
        std::string name = std::filesystem::path(library).filename().string();
        for (char &c : name) {
            // Asks about one character at a time. As the first link, "my lib:1.so" becomes
            // "0-my_lib_1.so"; the leading count keeps libraries with equal file names apart.
            c = preload_safe({&c, 1}) ? c : '_';
        }
        std::string link = dir_ + "/" + std::to_string(links_.size()) + "-" + name;
        // A relative target would be resolved from the link's folder, not from the current one.
        const std::string target = std::filesystem::absolute(library).string();
        if (symlink(target.c_str(), link.c_str()) != 0) {
            throw std::runtime_error("symlink " + link + ": " + std::strerror(errno));
        }
        links_[library] = link;
        return link;
    }

private:
    std::string dir_;
    std::map<std::string, std::string> links_;
};

} // namespace

// The loader splits LD_PRELOAD at blanks and colons and expands names that start with '$', and it
// has no way to quote them.
bool preload_safe(std::string_view path) { return path.find_first_of(" :$") == std::string_view::npos; }

std::string temp_root()
{
    const char *dir = std::getenv("TMPDIR");
    // A link placed under an unsafe folder would have the very fault it is meant to cure, so such
    // a TMPDIR is passed over.
    if (dir == nullptr || *dir == '\0' || !preload_safe(dir)) {
        return "/tmp";
    }
    return dir;
}

std::string preload_path(const std::string &library)
{
    if (preload_safe(library)) {
        return library;
    }
    // Destroyed at exit, so a returned link stays valid while the process runs.
    static PreloadLinks links;
    return links.link_to(library);
}

namespace {

// scripts/child-env.rules for a child on a private server: what it removes
// (names, and prefixes ending in '*') and what it sets. The demo's profile
// is the scripts' alone.
struct Rules {
    // The trailing '*' is kept in removed, where steers_backend() uses it to tell a prefix from a
    // full name.
    std::vector<std::string> removed;
    std::vector<std::pair<std::string, std::string>> set;
};

bool rule_name(std::string_view name)
{
    return !name.empty() && std::isdigit(static_cast<unsigned char>(name[0])) == 0 &&
           std::all_of(name.begin(), name.end(),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; });
}

Rules read_rules(const std::string &path)
{
    std::ifstream in(path);
    if (!in) {
        throw std::runtime_error("cannot read " + path);
    }
    Rules read;
    int number = 0;
    for (std::string line; std::getline(in, line);) {
        ++number;
        // Everything from '#' on is cut, and fields end at blanks, so a value can hold neither.
        std::istringstream fields(line.substr(0, line.find('#')));
        std::string rule;
        std::string mark;
        std::string extra;
        if (!(fields >> rule)) {
            continue;
        }
        fields >> mark >> extra;
        const auto eq = rule.find('=');
        std::string_view name = std::string_view(rule).substr(0, eq);
        // The star is taken off only for the name check. A lone "*" leaves an empty name and is
        // refused, so no single rule can remove everything; in "A*=1" the star stays and fails the
        // check.
        if (eq == std::string::npos && !name.empty() && name.back() == '*') {
            name.remove_suffix(1);
        }
        // "A=1 2" is refused because a setting may carry no mark. A name marked demo is accepted
        // and goes into removed like an unmarked one.
        if (!rule_name(name) || !extra.empty() || (!mark.empty() && (mark != "demo" || eq != std::string::npos))) {
            std::string why = path;
            why += ", line " + std::to_string(number) + ": not a rule: ";
            throw std::runtime_error(why.append(line));
        }
        if (eq != std::string::npos) {
            read.set.emplace_back(rule.substr(0, eq), rule.substr(eq + 1));
        } else {
            read.removed.push_back(rule);
        }
    }
    return read;
}

const Rules &rules()
{
    // Read once. If reading throws, the static stays unset and the next call tries again.
    static const Rules read = read_rules(RT_CHILD_ENV_RULES);
    return read;
}

} // namespace

bool steers_backend(std::string_view name)
{
    const auto &removed = rules().removed;
    return std::any_of(removed.begin(), removed.end(), [name](std::string_view pattern) {
        // pattern is the lambda's own copy, so shortening it leaves the rules alone. A rule FOO_*
        // matches FOO_BAR and FOO_ itself, but not FOO. back() needs a non-empty pattern, which
        // read_rules() ensures.
        if (pattern.back() == '*') {
            pattern.remove_suffix(1);
            return name.substr(0, pattern.size()) == pattern;
        }
        return name == pattern;
    });
}

namespace {

std::string parent_value(const char *const *parent, std::string_view name)
{
    for (const char *const *e = parent; e != nullptr && *e != nullptr; ++e) {
        const std::string_view entry = *e;
        // The size test keeps entry[name.size()] in range, and the '=' test stops a longer name
        // with the same beginning from matching. An unset variable and an empty one both give "".
        if (entry.size() > name.size() && entry.substr(0, name.size()) == name && entry[name.size()] == '=') {
            return std::string(entry.substr(name.size() + 1));
        }
    }
    return "";
}

bool is_folder(const std::string &path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The file a library's link names, without its folder.
std::string file_behind(const std::string &path)
{
    // realpath allocates its result with malloc, hence free as the deleter. It gives null when the
    // path does not lead to a file.
    const std::unique_ptr<char, decltype(&std::free)> real(realpath(path.c_str(), nullptr), &std::free);
    if (!real) {
        return "";
    }
    const std::string name = real.get();
    return name.substr(name.rfind('/') + 1);
}

// SDL's version from its library's file name: libSDL2-2.0.so.0.MMPP.P
// (minor times 100 plus patch, then the patch) or libSDL3.so.0.M.P.
std::string version_of(const std::string &file)
{
    const std::string sdl2 = "libSDL2-2.0.so.0.";
    const std::string sdl3 = "libSDL3.so.0.";
    try {
        if (file.rfind(sdl2, 0) == 0) {
            // For "3200.10", stoi stops at the dot and gives 3200; divided by 100 that is 32, and
            // ".10" is appended, making "2.32.10". A name without a number or a dot throws, and
            // ends as an unknown version.
            const std::string rest = file.substr(sdl2.size());
            return "2." + std::to_string(std::stoi(rest) / 100) + rest.substr(rest.find('.'));
        }
        if (file.rfind(sdl3, 0) == 0) {
            return "3." + file.substr(sdl3.size());
        }
    } catch (const std::exception &) {
    }
    return "of unknown version";
}

} // namespace

std::string sdl_libdir(const char *const *parent)
{
    std::string folder = parent_value(parent, "RT_SDL_LIBDIR");
    if (folder.empty()) {
        return "";
    }
    if (!is_folder(folder)) {
        throw std::runtime_error("RT_SDL_LIBDIR=" + folder + ": no such folder");
    }
    struct stat st {};
    // Without this check the loader would quietly fall back to the system's library, and the tests
    // would run against the wrong SDL.
    if (stat((folder + "/libSDL2-2.0.so.0").c_str(), &st) != 0) {
        throw std::runtime_error("RT_SDL_LIBDIR=" + folder + " holds no libSDL2-2.0.so.0");
    }
    return folder;
}

std::string Sdl::describe() const
{
    std::string text = "SDL " + version + (folder.empty() ? " (the system's)" : " (in " + folder + ")");
    if (on_sdl3()) {
        text += " over SDL " + sdl3;
    }
    return text;
}

Sdl sdl_in_use(const char *const *parent)
{
    Sdl sdl;
    sdl.folder = sdl_libdir(parent);
    // With no folder given, the version is that of the headers the tests were built with; no
    // library is inspected.
    if (sdl.folder.empty()) {
        sdl.version = std::to_string(SDL_MAJOR_VERSION) + "." + std::to_string(SDL_MINOR_VERSION) + "." +
                      std::to_string(SDL_PATCHLEVEL);
        return sdl;
    }
    sdl.version = version_of(file_behind(sdl.folder + "/libSDL2-2.0.so.0"));
    const std::string sdl3 = file_behind(sdl.folder + "/libSDL3.so.0");
    if (!sdl3.empty()) {
        sdl.sdl3 = version_of(sdl3);
    }
    return sdl;
}

const Sdl &sdl_in_use()
{
    // Later changes to the environment are not noticed.
    static const Sdl sdl = sdl_in_use(environ);
    return sdl;
}

std::vector<std::string> child_environment(const Env &settings, const char *const *parent)
{
    std::map<std::string, std::string> env;
    for (const char *const *e = parent; e != nullptr && *e != nullptr; ++e) {
        const std::string_view entry = *e;
        const auto eq = entry.find('=');
        // Entries without '=' are dropped. The map holds one value per name, so a repeated entry
        // replaces the earlier one.
        if (eq != std::string_view::npos && !steers_backend(entry.substr(0, eq))) {
            env[std::string(entry.substr(0, eq))] = std::string(entry.substr(eq + 1));
        }
    }
    // The rules' settings make a caller's environment safe for a private
    // server; a child given none of it gets none.
    if (parent != nullptr) {
        for (const auto &[name, value] : rules().set) {
            env[name] = value;
        }
    }
    // Only sanitized builds read these. Their runtime refuses a library
    // loaded ahead of it, and libdbus keeps memory for the life of the process.
    const auto append = [&env](const std::string &name, const std::string &option) {
        // Adds to what is there instead of replacing it: "a=1" becomes "a=1:" and the new option,
        // while a missing variable starts out empty.
        std::string &value = env[name];
        value += (value.empty() ? "" : ":") + option;
    };
    append("LSAN_OPTIONS", "suppressions=" + sanitizer_value(RT_LSAN_SUPP) + ":print_suppressions=0");
    const std::string sdl = sdl_libdir(parent);
    if (!sdl.empty()) {
        // Replaces an inherited path. The folder comes from parent, not from settings, though
        // settings may still override the result below.
        env["LD_LIBRARY_PATH"] = sdl;
    }
    // The caller has the last word: a value replaces what was built so far, and an entry without
    // one removes the variable.
    for (const auto &[name, value] : settings) {
        if (value) {
            env[name] = *value;
        } else {
            env.erase(name);
        }
    }
    // Checked after the settings, because they may add or remove the preload. An ASAN_OPTIONS
    // given there is extended, not lost.
    if (env.count("LD_PRELOAD") != 0) {
        append("ASAN_OPTIONS", "verify_asan_link_order=0");
    }
    std::vector<std::string> out;
    out.reserve(env.size());
    for (const auto &[name, value] : env) {
        std::string entry = name;
        entry += '=';
        entry += value;
        out.push_back(std::move(entry));
    }
    return out;
}

} // namespace support
