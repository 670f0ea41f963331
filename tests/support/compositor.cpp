/*
 * Runs the program inside a headless cage, as the user nobody when the test itself is root, and
 * collects what the client leaves behind. The constructor lays out the folders and copies and lets
 * the user make its own runtime folder; start() then opens the result files, launches cage and
 * polls /proc for the client; the destructor undoes this in reverse. The prefix in as_user_
 * decides who a command runs as, and it is empty when the test is not root. Both the helper
 * commands and cage get their variables from environment(), with nothing inherited. An object can
 * be started once.
 */
#include "compositor.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <utility>

namespace support {

namespace {

namespace fs = std::filesystem;

bool variable_name(const std::string &name)
{
    return !name.empty() && std::isdigit(static_cast<unsigned char>(name[0])) == 0 &&
           std::all_of(name.begin(), name.end(),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; });
}

std::string trimmed(const std::string &text)
{
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// The text fields of the returned entry point into strings, so the caller must keep that vector
// alive while it uses them. The numeric ids are plain copies.
std::optional<passwd> nobody(std::vector<char> &strings)
{
    passwd entry{};
    passwd *found = nullptr;
    strings.resize(16384);
    // A missing user is not an error to getpwnam_r: it returns 0 and leaves found null. Both
    // outcomes count as having no such user.
    if (getpwnam_r("nobody", &entry, strings.data(), strings.size(), &found) != 0 || found == nullptr) {
        return std::nullopt;
    }
    return entry;
}

// Any process running `path` (a private copy, so only this run's).
pid_t find_running(const std::string &path)
{
    std::error_code ec;
    for (const auto &entry : fs::directory_iterator("/proc", ec)) {
        std::error_code gone; // a process may end while it is looked at
        // A link that cannot be read gives an empty path, which matches nothing. Entries that are
        // not process numbers drop out here as well, so stol below sees just the number of a
        // matching process.
        if (fs::read_symlink(entry.path() / "exe", gone) == path) {
            return static_cast<pid_t>(std::stol(entry.path().filename().string()));
        }
    }
    return 0;
}

// A new file of ours, open for a child to inherit (no close-on-exec).
int new_file(const std::string &path)
{
    // O_EXCL makes this fail if the name is already taken, even by a link, so the file is certain
    // to be new.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (fd < 0) {
        throw std::runtime_error("cannot make " + path + ": " + std::strerror(errno));
    }
    return fd;
}

} // namespace

Env compositor_environment(const std::string &path, const char *const *parent)
{
    std::ifstream in(path);
    if (!in) {
        throw std::runtime_error("cannot read " + path);
    }
    // Where the parent has a name twice, emplace keeps the first.
    std::map<std::string, std::string> inherited;
    for (const char *const *e = parent; e != nullptr && *e != nullptr; ++e) {
        const std::string entry = *e;
        const auto eq = entry.find('=');
        if (eq != std::string::npos) {
            inherited.emplace(entry.substr(0, eq), entry.substr(eq + 1));
        }
    }
    Env env;
    for (std::string line; std::getline(in, line);) {
        line = trimmed(line);
        if (line.empty() || line[0] == '#') {
            continue;
        }
        // Without '=' the position is npos and the whole line is the name. Blanks around '=' are
        // not forgiven: "A = b" yields the name "A ", which is refused. In "A=b=c" the value is
        // "b=c".
        const auto eq = line.find('=');
        const std::string name = line.substr(0, eq);
        if (!variable_name(name)) {
            std::string message = path;
            message += ": not a variable: ";
            message += line;
            throw std::runtime_error(message);
        }
        if (eq != std::string::npos) {
            // A later line for the same name replaces an earlier one. A name listed alone that the
            // parent lacks is left out, not set to an empty value.
            env[name] = line.substr(eq + 1);
        } else if (const auto known = inherited.find(name); known != inherited.end()) {
            env[name] = known->second;
        }
    }
    return env;
}

std::string HeadlessCompositor::unavailable()
{
    std::vector<char> strings;
    if (geteuid() == 0 && !nobody(strings)) {
        return "running as root, and there is no unprivileged user 'nobody' to run the compositor as "
               "(wlroots refuses root)";
    }
    return {};
}

HeadlessCompositor::HeadlessCompositor(std::string cage) : cage_path_(std::move(cage))
{
    if (geteuid() == 0) {
        std::vector<char> strings;
        const auto user = nobody(strings);
        if (!user) {
            throw std::runtime_error(unavailable());
        }
        // Put in front of each command to drop root's user, group and supplementary groups; "--"
        // keeps the command's own options from being read as setpriv's.
        as_user_ = {"setpriv", "--reuid=" + std::to_string(user->pw_uid), "--regid=" + std::to_string(user->pw_gid),
                    "--clear-groups", "--"};
    }
    using fs::perms;
    constexpr perms kReadable =
        perms::owner_all | perms::group_read | perms::group_exec | perms::others_read | perms::others_exec;
    // Passable for that user, not readable; only the copies it runs are.
    fs::permissions(dir_.path(), perms::owner_all | perms::group_exec | perms::others_exec);
    const std::string shared = dir_.file("bin");
    fs::create_directory(shared);
    fs::permissions(shared, kReadable);
    program_ = shared + "/random_triangles";
    for (const auto &[from, to] : {std::pair<std::string, std::string>{RT_PROGRAM, program_},
                                   {RT_SHIM, shared + "/libsdl_shim.so"},
                                   {RT_LSAN_SUPP, shared + "/lsan.supp"}}) {
        fs::copy_file(from, to);
        fs::permissions(to, kReadable);
    }
    // The result files will live here, out of the user's reach by path. The client can write to
    // them just through the descriptors it inherits.
    fs::create_directory(dir_.file("own"));
    fs::permissions(dir_.file("own"), perms::owner_all);
    // Where the user makes its own folder: writable, not listable, as /tmp.
    const std::string drop = dir_.file("drop");
    fs::create_directory(drop);
    fs::permissions(drop, perms::sticky_bit | perms::owner_all | perms::group_write | perms::group_exec |
                              perms::others_write | perms::others_exec);
    // Passing needs search permission on all the folders above as well, so this catches a
    // temporary folder closed to others. If the constructor throws, the destructor does not run,
    // but dir_ is still destroyed.
    if (!as_user({"test", "-x", shared}).exited_with(0)) {
        throw std::runtime_error("user nobody cannot reach " + dir_.path() + " (is TMPDIR private?)");
    }
    const Result made = as_user({"mktemp", "-d", "-p", drop, "run.XXXXXXXXXX"});
    const std::string home = trimmed(made.out.substr(0, made.out.find('\n')));
    // The path was printed by a process of the other user and later becomes HOME and the target of
    // rm -rf. It is accepted only directly inside drop and with the expected prefix.
    if (!made.exited_with(0) || fs::path(home).parent_path() != drop ||
        fs::path(home).filename().string().rfind("run.", 0) != 0) {
        throw std::runtime_error("user nobody cannot make a folder in " + drop + ": " + describe(made));
    }
    home_ = home;
}

HeadlessCompositor::~HeadlessCompositor()
{
    // The test for a positive id matters: kill(0, SIGKILL) would strike the test's own process
    // group.
    if (client_ > 0 && kill(client_, 0) == 0) {
        kill(client_, SIGKILL);
    }
    // cage goes before its runtime folder is deleted. The folder belongs to the other user, so
    // that user removes it, and an exception must not leave a destructor.
    cage_.reset();
    if (!home_.empty()) {
        try {
            as_user({"rm", "-rf", "--", home_});
        } catch (const std::exception &) { // the folder then goes with ours
        }
    }
}

Env HeadlessCompositor::environment(const Env &settings) const
{
    Env env = settings;
    if (!home_.empty()) {
        env["XDG_RUNTIME_DIR"] = home_;
        env["HOME"] = home_;
    }
    // Only read by sanitizer builds: the preload is set inside the compositor,
    // and the suite's suppressions are out of that user's reach.
    env["ASAN_OPTIONS"] = "verify_asan_link_order=0";
    env["LSAN_OPTIONS"] = "suppressions=" + dir_.file("bin/lsan.supp") + ":print_suppressions=0";
    // Applied last, so a name that the file yields overrides both the run's settings and the
    // values set above.
    for (auto &[name, value] : compositor_environment(RT_COMPOSITOR_ENV, environ)) {
        env[name] = std::move(value);
    }
    return env;
}

Result HeadlessCompositor::as_user(std::vector<std::string> argv) const
{
    Options options;
    options.argv = as_user_;
    options.argv.insert(options.argv.end(), argv.begin(), argv.end());
    options.env = environment({});
    options.inherit_env = false;
    return run(std::move(options), 10s);
}

bool HeadlessCompositor::start(const Env &settings, std::chrono::milliseconds deadline, std::string &why)
{
    // This holds after a start that returned false too, because cage_ stays set.
    if (cage_) {
        throw std::logic_error("HeadlessCompositor: started twice");
    }
    // The order counts: the descriptors are used by index below, 0 for output, 1 for errors, 2 for
    // the status and 3 for the shim's log.
    const std::vector<std::string> names = {"out", "err", "status", "shim.log"};
    std::vector<int> fds;
    fds.reserve(names.size());
    for (const auto &name : names) {
        fds.push_back(new_file(own(name)));
    }
    if (!as_user_.empty()) {
        // The shim opens its log by name (/dev/fd/N), which checks the mode.
        fchmod(fds[3], 0602);
    }
    Env env = settings;
    env["SHIM_MODE"] = "forward";
    env["SHIM_LOG"] = "/dev/fd/" + std::to_string(fds[3]);
    // Handed over under another name so that the shim is loaded into the program alone; cage and
    // the shell run without it.
    env["RT_CLIENT_PRELOAD"] = dir_.file("bin/libsdl_shim.so");
    // cage does not hand on its client's status: the shell records it, and
    // stays cage's child, so the status survives the compositor.
    Options options;
    options.argv = as_user_;
    // After the script, sh takes program_ as $0 and the three descriptors as $1 to $3. If the
    // program exits with 1, the shell writes "1" and a newline to the status file.
    options.argv.insert(options.argv.end(),
                        {cage_path_, "--", "/bin/sh", "-c",
                         R"(LD_PRELOAD=$RT_CLIENT_PRELOAD "$0" >&"$1" 2>&"$2"; echo $? >&"$3")", program_,
                         std::to_string(fds[0]), std::to_string(fds[1]), std::to_string(fds[2])});
    options.env = environment(env);
    options.inherit_env = false;
    try {
        cage_ = std::make_unique<Process>(std::move(options));
    } catch (...) {
        for (const int fd : fds) {
            close(fd);
        }
        throw;
    }
    // The children hold their own copies by now, and the test reads the files by path.
    for (const int fd : fds) {
        close(fd);
    }
    // The result is not needed, as client_ tells the outcome. Watching cage as well ends the wait
    // early when it dies before the program appears.
    eventually(
        [&] {
            client_ = find_running(program_);
            return client_ > 0 || !cage_->running();
        },
        deadline);
    if (client_ == 0) {
        why = describe(cage_->wait(1s));
        return false;
    }
    return true;
}

std::optional<std::string> HeadlessCompositor::status() const
{
    std::string text = read_file(own("status"));
    // echo ends with a newline, so text without one means the status is not there yet or not fully
    // written.
    if (text.empty() || text.back() != '\n') {
        return std::nullopt;
    }
    text.pop_back();
    return text;
}

} // namespace support
