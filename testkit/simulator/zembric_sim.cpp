// zembric-sim: a simulated device behind the control tool's command line, so that scripts
// written for the device can run on a PC (tools/sandbox puts it at /opt/bin/zembric; the test
// kit zembric_testkit runs it in the tool's place from within pytest).
//
// The device has apps, each stopped, running or paused, and launchers, of which exactly one
// is current; each launcher may also be enabled and active.
//
//   list-apps, list-running-apps, list-paused-apps, list-launchers
//                              one name per line, in the order of the state file
//   status                     "launcher ---> NAME <--" for the current launcher, then a summary
//   start-app NAME             stopped -> running
//   stop-app NAME              running or paused -> stopped
//   pause-app NAME             running -> paused
//   resume-app NAME            paused -> running
//   start-launcher NAME        makes NAME active; a launcher active before stops (one screen)
//   stop-launcher NAME         makes NAME inactive
//   switch-launcher [--start] NAME
//                              makes NAME current and enabled, and the launcher current before
//                              no longer enabled; with --start also as start-launcher does.
//                              Switching to the current launcher again is no error.
//   is-current-launcher NAME, is-enabled-launcher NAME, is-active-launcher NAME
//                              exit status 0 for yes, 1 for no; nothing printed
//   reset-device               back to the built-in demo device
//   help                       this summary
//
// Exit status: 0 done (or yes), 1 refused by the device's state (or no), 2 no such app or
// launcher, 64 wrong usage, 65 a state file that cannot be read as one, 74 an I/O error.
// Refusals and errors print one line on standard error; successful commands print nothing.
//
// The state is one plain-text file, "state", in the directory $ZEMBRIC_SIM_DIR, else
// $XDG_STATE_HOME/zembric-sim, else ~/.local/state/zembric-sim (made when missing). The first
// run there writes the demo device. Every run holds a lock on the directory (shared to read,
// exclusive to change), and a change replaces the file by rename, so concurrent runs neither
// lose updates nor see a half-written file. Names may hold any characters but NUL and the
// line boundaries of Python's str.splitlines(), and must be UTF-8.
//
// Queued failures: a file "failures" in the same directory makes the next runs of given
// sub-commands fail, as a device in trouble would. Each entry is a line
//   fail STATUS OUT-BYTES ERR-BYTES SUB-COMMAND
// followed by OUT-BYTES bytes for standard output, ERR-BYTES bytes for standard error and a
// line feed. The first run of SUB-COMMAND (the first argument, whatever follows it) takes the
// first entry for it out of the file, writes the two outputs and ends with STATUS: an exit
// status 1 to 255, or -N to be killed by signal N. The device's state is not touched, and its
// lock is held while the entry is taken, so that two runs never take the same one. Lines
// starting with # between entries are comments.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace {

enum Status : int {
    ok = 0,
    refused = 1,  // also the answer "no" of the is-*-launcher queries
    unknown_name = 2,
    usage_error = 64,
    bad_state = 65,
    io_error = 74,
};

// Ends the run with a status and one line on standard error.
struct Failure {
    int status;
    std::string message;
};

std::string program = "zembric-sim";

enum class AppState { stopped, running, paused };

struct App {
    std::string name;
    AppState state;
};

struct Launcher {
    std::string name;
    bool current = false;
    bool enabled = false;
    bool active = false;
};

struct Device {
    std::vector<App> apps;
    std::vector<Launcher> launchers;
};

constexpr std::array<std::pair<AppState, std::string_view>, 3> app_state_words{{
    {AppState::stopped, "stopped"},
    {AppState::running, "running"},
    {AppState::paused, "paused"},
}};

Device demo_device() {
    Device device;
    device.apps = {
        {"clock", AppState::running},
        {"weather", AppState::stopped},
        {"music player", AppState::paused},
        {"notes", AppState::stopped},
        {"photo frame", AppState::stopped},
    };
    device.launchers = {
        {"home", true, true, true},
        {"classic", false, false, false},
        {"kiosk mode", false, false, false},
    };
    return device;
}

// --- Names -------------------------------------------------------------------

std::string quoted(std::string_view name) {
    std::string text;
    text.reserve(name.size() + 2);
    text.push_back('"');
    text.append(name);
    text.push_back('"');
    return text;
}

// Why `name` cannot be a name, or nothing: it must be UTF-8 (what Python decodes) and hold
// neither NUL (no argument can) nor a line boundary of str.splitlines().
std::optional<std::string> name_problem(std::string_view name) {
    const auto* s = reinterpret_cast<const unsigned char*>(name.data());
    const size_t n = name.size();
    for (size_t i = 0; i < n;) {
        unsigned c = s[i];
        if (c < 0x80) {
            if (c == 0) return "holds a NUL character";
            if (c == '\r' || c == '\v' || c == '\f' || (c >= 0x1c && c <= 0x1e))
                return "holds a line boundary character";
            ++i;
            continue;
        }
        size_t length;
        unsigned code;
        if (c >= 0xc2 && c <= 0xdf) {
            length = 2, code = c & 0x1f;
        } else if (c >= 0xe0 && c <= 0xef) {
            length = 3, code = c & 0x0f;
        } else if (c >= 0xf0 && c <= 0xf4) {
            length = 4, code = c & 0x07;
        } else {
            return "is not UTF-8";
        }
        if (i + length > n) return "is not UTF-8";
        for (size_t k = 1; k < length; ++k) {
            if ((s[i + k] & 0xc0) != 0x80) return "is not UTF-8";
            code = code << 6 | (s[i + k] & 0x3f);
        }
        if ((length == 3 && code < 0x800) || (length == 4 && (code < 0x10000 || code > 0x10ffff)) ||
            (code >= 0xd800 && code <= 0xdfff))
            return "is not UTF-8";
        if (code == 0x85 || code == 0x2028 || code == 0x2029) return "holds a line boundary character";
        i += length;
    }
    return std::nullopt;
}

// --- The state file ----------------------------------------------------------

constexpr std::string_view state_header =
    "# A simulated zembric device (zembric-sim). One entry per line:\n"
    "#   app STATE NAME         STATE: stopped, running or paused\n"
    "#   launcher FLAGS NAME    FLAGS: - or a comma list of current, enabled, active\n"
    "# NAME runs to the end of the line, blanks included. Exactly one launcher is current.\n"
    "# Empty lines and lines starting with # are skipped. Every change rewrites this file.\n";

std::string serialise(const Device& device) {
    std::string text(state_header);
    for (const App& app : device.apps) {
        for (const auto& [state, word] : app_state_words)
            if (state == app.state) text += "app " + std::string(word) + " " + app.name + "\n";
    }
    for (const Launcher& launcher : device.launchers) {
        std::string flags;
        for (auto [set, word] : {std::pair{launcher.current, "current"},
                                 std::pair{launcher.enabled, "enabled"},
                                 std::pair{launcher.active, "active"}}) {
            if (!set) continue;
            if (!flags.empty()) flags += ",";
            flags += word;
        }
        text += "launcher " + (flags.empty() ? std::string("-") : flags) + " " + launcher.name + "\n";
    }
    return text;
}

Device parse(std::string_view text, const std::string& path) {
    Device device;
    size_t line_number = 0;
    auto fail = [&](const std::string& problem) -> Failure {
        return {bad_state, path + ":" + std::to_string(line_number) + ": " + problem};
    };
    while (!text.empty()) {
        ++line_number;
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (line.empty() || line.front() == '#') continue;

        size_t first = line.find(' ');
        size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
        if (second == std::string_view::npos) throw fail("expected \"app STATE NAME\" or \"launcher FLAGS NAME\"");
        std::string_view kind = line.substr(0, first);
        std::string_view word = line.substr(first + 1, second - first - 1);
        std::string name(line.substr(second + 1));
        if (auto problem = name_problem(name)) throw fail("the name " + *problem);

        if (kind == "app") {
            std::optional<AppState> state;
            for (const auto& [value, text_of] : app_state_words)
                if (word == text_of) state = value;
            if (!state) throw fail("an app is stopped, running or paused, not \"" + std::string(word) + "\"");
            for (const App& app : device.apps)
                if (app.name == name) throw fail("app " + quoted(name) + " is listed twice");
            device.apps.push_back({std::move(name), *state});
        } else if (kind == "launcher") {
            Launcher launcher{std::move(name)};
            if (word != "-") {
                std::string_view rest = word;
                while (true) {
                    std::string_view flag = rest.substr(0, rest.find(','));
                    bool* slot = flag == "current"   ? &launcher.current
                                 : flag == "enabled" ? &launcher.enabled
                                 : flag == "active"  ? &launcher.active
                                                     : nullptr;
                    if (!slot) throw fail("a launcher's flags are current, enabled, active, or -, not \"" +
                                          std::string(flag) + "\"");
                    if (*slot) throw fail("the flag " + std::string(flag) + " is given twice");
                    *slot = true;
                    if (flag.size() == rest.size()) break;
                    rest.remove_prefix(flag.size() + 1);
                }
            }
            for (const Launcher& other : device.launchers) {
                if (other.name == launcher.name) throw fail("launcher " + quoted(launcher.name) + " is listed twice");
                if (other.current && launcher.current) throw fail("a second current launcher");
            }
            device.launchers.push_back(std::move(launcher));
        } else {
            throw fail("an entry is an app or a launcher, not \"" + std::string(kind) + "\"");
        }
    }
    bool has_current = false;
    for (const Launcher& launcher : device.launchers) has_current |= launcher.current;
    if (!device.launchers.empty() && !has_current)
        throw Failure{bad_state, path + ": no launcher is current"};
    return device;
}

// --- Queued failures ---------------------------------------------------------

// One entry of the file "failures": what the next run of `sub` prints, and how it ends.
struct QueuedFailure {
    std::string sub;
    int status;  // 1 to 255: the exit status; -N: killed by signal N
    std::string out, err;
    size_t begin, end;  // where the entry lies in the file
};

// Signals whose default action does not end a process: a run "killed" by one would stop or
// go on instead of ending.
constexpr std::array<int, 8> non_terminating{SIGCHLD, SIGCONT, SIGSTOP, SIGTSTP,
                                             SIGTTIN, SIGTTOU, SIGURG,  SIGWINCH};

std::vector<QueuedFailure> parse_failures(std::string_view text, const std::string& path) {
    std::vector<QueuedFailure> entries;
    size_t at = 0, line_number = 0;
    auto fail = [&](const std::string& problem) -> Failure {
        return {bad_state, path + ":" + std::to_string(line_number) + ": " + problem};
    };
    auto number = [&](std::string_view field, long long low, long long high, const char* what) {
        long long value = 0;
        auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), value);
        if (field.empty() || error != std::errc() || end != field.data() + field.size() || value < low ||
            value > high)
            throw fail(std::string(what) + " \"" + std::string(field) + "\" is out of range");
        return value;
    };
    while (at < text.size()) {
        ++line_number;
        size_t end = text.find('\n', at);
        if (end == std::string_view::npos) throw fail("the entry's line has no line feed at its end");
        std::string_view line = text.substr(at, end - at);
        if (line.empty() || line.front() == '#') {
            at = end + 1;
            continue;
        }
        std::array<std::string_view, 4> fields;
        for (std::string_view& field : fields) {
            size_t blank = line.find(' ');
            if (blank == std::string_view::npos)
                throw fail("expected \"fail STATUS OUT-BYTES ERR-BYTES SUB-COMMAND\"");
            field = line.substr(0, blank);
            line.remove_prefix(blank + 1);
        }
        if (fields[0] != "fail") throw fail("an entry starts with \"fail\", not \"" + std::string(fields[0]) + "\"");
        int status = static_cast<int>(number(fields[1], -64, 255, "the status"));
        if (status == 0) throw fail("a queued failure cannot end with status 0");
        if (status < 0)
            for (int sig : non_terminating)
                if (-status == sig) throw fail("signal " + std::to_string(sig) + " does not end a process");
        const size_t body = end + 1, left = text.size() - body;
        constexpr long long most = 1LL << 40;
        const size_t out = static_cast<size_t>(number(fields[2], 0, most, "the byte count"));
        const size_t err = static_cast<size_t>(number(fields[3], 0, most, "the byte count"));
        if (out + err >= left) throw fail("the file ends within the entry's outputs");
        if (text[body + out + err] != '\n') throw fail("the entry's outputs are not followed by a line feed");
        entries.push_back({std::string(line), status, std::string(text.substr(body, out)),
                           std::string(text.substr(body + out, err)), at, body + out + err + 1});
        for (char c : text.substr(body, out + err + 1)) line_number += c == '\n';
        at = body + out + err + 1;
    }
    return entries;
}

// The state directory, held locked for the whole run.
class Store {
public:
    explicit Store(std::string dir)
        : dir_(std::move(dir)), path_(dir_ + "/state"), failures_path_(dir_ + "/failures") {
        make_directories(dir_);
        fd_ = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd_ < 0) throw io_failure("cannot open " + dir_);
    }
    ~Store() { ::close(fd_); }
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // Locks the directory and reads the device; writes the demo device on first use.
    Device open(bool exclusive) {
        lock(exclusive ? LOCK_EX : LOCK_SH);
        std::optional<Device> device = read();
        if (device) return *device;
        if (!exclusive) lock(LOCK_EX);  // not atomic: someone may have written it meanwhile
        device = read();
        if (device) return *device;
        write(demo_device());
        return demo_device();
    }

    void write(const Device& device) { replace(path_, serialise(device)); }

    // Locks the directory and takes the first failure queued for `sub` out of the queue.
    std::optional<QueuedFailure> take_failure(std::string_view sub) {
        lock(LOCK_EX);
        std::optional<std::string> text = read_text(failures_path_);
        if (!text) return std::nullopt;
        std::vector<QueuedFailure> entries = parse_failures(*text, failures_path_);
        for (QueuedFailure& entry : entries) {
            if (entry.sub != sub) continue;
            if (entries.size() == 1) {
                if (::unlink(failures_path_.c_str()) != 0) throw io_failure("cannot remove " + failures_path_);
            } else {
                replace(failures_path_, text->substr(0, entry.begin) + text->substr(entry.end));
            }
            return std::move(entry);
        }
        return std::nullopt;
    }

private:
    static Failure io_failure(const std::string& what) { return {io_error, what + ": " + std::strerror(errno)}; }

    static bool write_all(int fd, std::string_view data) {
        while (!data.empty()) {
            ssize_t n = ::write(fd, data.data(), data.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            data.remove_prefix(static_cast<size_t>(n));
        }
        return true;
    }

    static void make_directories(const std::string& dir) {
        struct stat info;
        if (::stat(dir.c_str(), &info) == 0) {
            if (S_ISDIR(info.st_mode)) return;
            errno = ENOTDIR;
            throw io_failure("cannot use " + dir);
        }
        size_t slash = dir.find_last_of('/');
        if (slash != std::string::npos && slash > 0) make_directories(dir.substr(0, slash));
        if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) throw io_failure("cannot make " + dir);
    }

    void lock(int how) {
        while (::flock(fd_, how) != 0)
            if (errno != EINTR) throw io_failure("cannot lock " + dir_);
    }

    // Replaces a file of the directory at once: readers see the old content or the new.
    void replace(const std::string& path, std::string_view text) {
        const std::string temporary = path.substr(0, path.find_last_of('/') + 1) + "." +
                                      path.substr(path.find_last_of('/') + 1) + ".new";
        int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) throw io_failure("cannot write " + temporary);
        bool written = write_all(fd, text) && ::fsync(fd) == 0;
        written = ::close(fd) == 0 && written;
        if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
            Failure failure = io_failure("cannot write " + path);
            ::unlink(temporary.c_str());
            throw failure;
        }
    }

    // The whole file, or nothing when there is none.
    static std::optional<std::string> read_text(const std::string& path) {
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            if (errno == ENOENT) return std::nullopt;
            throw io_failure("cannot read " + path);
        }
        std::string text;
        char buffer[65536];
        ssize_t n;
        while ((n = ::read(fd, buffer, sizeof buffer)) != 0) {
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                Failure failure = io_failure("cannot read " + path);
                ::close(fd);
                throw failure;
            }
            text.append(buffer, static_cast<size_t>(n));
        }
        ::close(fd);
        return text;
    }

    std::optional<Device> read() {
        std::optional<std::string> text = read_text(path_);
        if (!text) return std::nullopt;
        return parse(*text, path_);
    }

    std::string dir_;
    std::string path_;
    std::string failures_path_;
    int fd_ = -1;
};

// The directory of the device's state, or nothing when none can be told.
std::optional<std::string> find_state_directory() {
    if (const char* named = std::getenv("ZEMBRIC_SIM_DIR"); named && *named) return named;
    if (const char* state = std::getenv("XDG_STATE_HOME"); state && *state == '/')
        return std::string(state) + "/zembric-sim";
    if (const char* home = std::getenv("HOME"); home && *home == '/')
        return std::string(home) + "/.local/state/zembric-sim";
    return std::nullopt;
}

std::string state_directory() {
    if (std::optional<std::string> dir = find_state_directory()) return *dir;
    throw Failure{usage_error, "no directory for the device's state: set ZEMBRIC_SIM_DIR"};
}

// The failure queued for this run's sub-command, taken out of the queue. Without a queue
// nothing is locked or made.
std::optional<QueuedFailure> queued_failure(std::string_view sub) {
    std::optional<std::string> dir = find_state_directory();
    if (!dir) return std::nullopt;
    struct stat info;
    if (::stat((*dir + "/failures").c_str(), &info) != 0) return std::nullopt;
    Store store(*dir);
    return store.take_failure(sub);
}


// --- Commands ----------------------------------------------------------------

void print(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

App& find_app(Device& device, const std::string& name) {
    for (App& app : device.apps)
        if (app.name == name) return app;
    throw Failure{unknown_name, "no app named " + quoted(name)};
}

Launcher& find_launcher(Device& device, const std::string& name) {
    for (Launcher& launcher : device.launchers)
        if (launcher.name == name) return launcher;
    throw Failure{unknown_name, "no launcher named " + quoted(name)};
}

Failure refusal(const std::string& message) { return {refused, message}; }

void start_launcher(Device& device, Launcher& launcher) {
    for (Launcher& other : device.launchers) other.active = false;
    launcher.active = true;
}

// One sub-command: how many operands it takes, whether it changes the state, what it does.
struct Command {
    std::string_view name;
    int operands;
    bool changes;
    int (*run)(Device&, std::span<const std::string>);
};

int list_apps_in(const Device& device, std::optional<AppState> state) {
    for (const App& app : device.apps)
        if (!state || app.state == *state) print(app.name + "\n");
    return ok;
}

constexpr std::string_view status_before = "launcher ---> ";  // 14 characters
constexpr std::string_view status_after = " <--";             // 4 characters
static_assert(status_before.size() == 14 && status_after.size() == 4);

const Command commands[] = {
    {"list-apps", 0, false, [](Device& d, std::span<const std::string>) { return list_apps_in(d, std::nullopt); }},
    {"list-running-apps", 0, false,
     [](Device& d, std::span<const std::string>) { return list_apps_in(d, AppState::running); }},
    {"list-paused-apps", 0, false,
     [](Device& d, std::span<const std::string>) { return list_apps_in(d, AppState::paused); }},
    {"start-app", 1, true,
     [](Device& d, std::span<const std::string> args) {
         App& app = find_app(d, args[0]);
         if (app.state == AppState::running) throw refusal("app " + quoted(app.name) + " is already running");
         if (app.state == AppState::paused)
             throw refusal("app " + quoted(app.name) + " is paused: resume it instead");
         app.state = AppState::running;
         return int{ok};
     }},
    {"stop-app", 1, true,
     [](Device& d, std::span<const std::string> args) {
         App& app = find_app(d, args[0]);
         if (app.state == AppState::stopped) throw refusal("app " + quoted(app.name) + " is not running");
         app.state = AppState::stopped;
         return int{ok};
     }},
    {"pause-app", 1, true,
     [](Device& d, std::span<const std::string> args) {
         App& app = find_app(d, args[0]);
         if (app.state == AppState::paused) throw refusal("app " + quoted(app.name) + " is already paused");
         if (app.state == AppState::stopped)
             throw refusal("cannot pause app " + quoted(app.name) + ": it is not running");
         app.state = AppState::paused;
         return int{ok};
     }},
    {"resume-app", 1, true,
     [](Device& d, std::span<const std::string> args) {
         App& app = find_app(d, args[0]);
         if (app.state != AppState::paused) throw refusal("app " + quoted(app.name) + " is not paused");
         app.state = AppState::running;
         return int{ok};
     }},
    {"list-launchers", 0, false,
     [](Device& d, std::span<const std::string>) {
         for (const Launcher& launcher : d.launchers) print(launcher.name + "\n");
         return int{ok};
     }},
    {"status", 0, false,
     [](Device& d, std::span<const std::string>) {
         const Launcher* current = nullptr;
         std::string active;
         for (const Launcher& launcher : d.launchers) {
             if (launcher.current) current = &launcher;
             if (launcher.active) active += (active.empty() ? "" : ", ") + quoted(launcher.name);
         }
         if (!current) throw refusal("the device has no launcher");
         size_t running = 0, paused = 0;
         for (const App& app : d.apps) {
             running += app.state == AppState::running;
             paused += app.state == AppState::paused;
         }
         print(std::string(status_before) + current->name + std::string(status_after) + "\n");
         print("active launcher: " + (active.empty() ? std::string("none") : active) + "\n");
         print("apps: " + std::to_string(d.apps.size()) + " known, " + std::to_string(running) + " running, " +
               std::to_string(paused) + " paused\n");
         return int{ok};
     }},
    {"start-launcher", 1, true,
     [](Device& d, std::span<const std::string> args) {
         Launcher& launcher = find_launcher(d, args[0]);
         if (launcher.active) throw refusal("launcher " + quoted(launcher.name) + " is already active");
         start_launcher(d, launcher);
         return int{ok};
     }},
    {"stop-launcher", 1, true,
     [](Device& d, std::span<const std::string> args) {
         Launcher& launcher = find_launcher(d, args[0]);
         if (!launcher.active) throw refusal("launcher " + quoted(launcher.name) + " is not active");
         launcher.active = false;
         return int{ok};
     }},
    {"switch-launcher", 1, true,
     [](Device& d, std::span<const std::string> args) {
         // args is [NAME] or ["--start", NAME]: see main().
         Launcher& launcher = find_launcher(d, args.back());
         for (Launcher& other : d.launchers) {
             if (other.current) other.enabled = false;
             other.current = false;
         }
         launcher.current = launcher.enabled = true;
         if (args.size() == 2) start_launcher(d, launcher);
         return int{ok};
     }},
    {"is-current-launcher", 1, false,
     [](Device& d, std::span<const std::string> args) {
         return find_launcher(d, args[0]).current ? int{ok} : int{refused};
     }},
    {"is-enabled-launcher", 1, false,
     [](Device& d, std::span<const std::string> args) {
         return find_launcher(d, args[0]).enabled ? int{ok} : int{refused};
     }},
    {"is-active-launcher", 1, false,
     [](Device& d, std::span<const std::string> args) {
         return find_launcher(d, args[0]).active ? int{ok} : int{refused};
     }},
    {"reset-device", 0, true,
     [](Device& d, std::span<const std::string>) {
         d = demo_device();
         return int{ok};
     }},
};

void print_help() {
    print("usage: " + program + " SUB-COMMAND [OPERAND...]\n"
          "A simulated device for the zembric package. Its state is the file \"state\" in\n"
          "$ZEMBRIC_SIM_DIR (else $XDG_STATE_HOME/zembric-sim, else ~/.local/state/zembric-sim).\n\n"
          "  list-apps | list-running-apps | list-paused-apps | list-launchers | status\n"
          "  start-app | stop-app | pause-app | resume-app NAME\n"
          "  start-launcher | stop-launcher NAME\n"
          "  switch-launcher [--start] NAME\n"
          "  is-current-launcher | is-enabled-launcher | is-active-launcher NAME\n"
          "  reset-device   back to the demo device\n"
          "  help\n\n"
          "Exit status: 0 done or yes, 1 refused or no, 2 no such app or launcher,\n"
          "64 wrong usage, 65 unreadable state file, 74 I/O error.\n\n"
          "A file \"failures\" beside the state queues failures: each entry\n"
          "  fail STATUS OUT-BYTES ERR-BYTES SUB-COMMAND\n"
          "then the two outputs and a line feed, makes the next run of SUB-COMMAND print\n"
          "them and end with STATUS (-N: killed by signal N), the device left as it was.\n");
}

// Ends the run as a queued failure says.
int fail_as_queued(const QueuedFailure& failure) {
    print(failure.out);
    std::fflush(stdout);
    std::fwrite(failure.err.data(), 1, failure.err.size(), stderr);
    std::fflush(stderr);
    if (failure.status > 0) return failure.status;
    const int sig = -failure.status;
    rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);  // a run killed by SIGABRT or SIGSEGV leaves no core file
    std::signal(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(sig);
    return 128 + sig;  // the signal ends the process before this
}

int run(int argc, char** argv) {
    if (argc < 2) throw Failure{usage_error, "no sub-command given (try: " + program + " help)"};
    const std::string_view sub = argv[1];
    if (std::optional<QueuedFailure> failure = queued_failure(sub)) return fail_as_queued(*failure);
    if (sub == "help" || sub == "--help" || sub == "-h") {
        print_help();
        return ok;
    }
    std::vector<std::string> operands(argv + 2, argv + argc);
    const Command* command = nullptr;
    for (const Command& candidate : commands)
        if (candidate.name == sub) command = &candidate;
    if (!command) throw Failure{usage_error, "unknown sub-command " + quoted(sub) + " (try: " + program + " help)"};

    bool fits = static_cast<int>(operands.size()) == command->operands;
    if (sub == "switch-launcher" && operands.size() == 2) fits = operands[0] == "--start";
    if (!fits) {
        std::string form = sub == "switch-launcher" ? " [--start] NAME" : command->operands ? " NAME" : "";
        throw Failure{usage_error, "usage: " + program + " " + std::string(sub) + form};
    }

    Store store(state_directory());
    Device device = store.open(command->changes);
    int status = command->run(device, operands);
    if (command->changes) store.write(device);
    if (std::fflush(stdout) != 0) throw Failure{io_error, std::string("cannot write the output: ") + std::strerror(errno)};
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 0 && argv[0][0]) {
        program = argv[0];
        if (size_t slash = program.find_last_of('/'); slash != std::string::npos) program.erase(0, slash + 1);
    }
    try {
        return run(argc, argv);
    } catch (const Failure& failure) {
        std::fflush(stdout);
        std::fprintf(stderr, "%s: %s\n", program.c_str(), failure.message.c_str());
        return failure.status;
    }
}
