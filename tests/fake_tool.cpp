// A stand-in for the control tool that the tests install at /opt/bin/zembric inside their
// private mount namespace. It does what the directory $FAKE_ZEMBRIC_DIR tells it to, per
// sub-command (its first argument), and records every argument vector it was started with.
//
// For a sub-command KEY it reads, when present (else the same field of "_default"):
//   KEY.out     bytes to write to standard output
//   KEY.err     bytes to write to standard error
//   KEY.echo    (any content) also write every argument after the sub-command, one per line
//   KEY.sleep   milliseconds to wait before answering
//   KEY.signal  a signal number to end itself with
//   KEY.status  the exit status (default 0)
// KEY is the sub-command when it is made of letters, digits, "-", "_" and "." only and does
// not start with "."; "_none" when there is no argument; "_other" otherwise.
//
// Every run appends one record to $FAKE_ZEMBRIC_DIR/calls, under an exclusive lock:
// the argument count as decimal digits and a NUL, then each argument (argv[0] included)
// followed by a NUL. Arguments cannot hold NUL, so the records read back unambiguously.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

std::string dir;

bool read_file(const std::string& path, std::string& content) {
    FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) return false;
    char buffer[65536];
    size_t n;
    content.clear();
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) content.append(buffer, n);
    std::fclose(file);
    return true;
}

bool field(const std::string& key, const char* name, std::string& content) {
    return read_file(dir + "/" + key + "." + name, content) || read_file(dir + "/_default." + name, content);
}

void write_all(int fd, const std::string& data) {
    const char* p = data.data();
    size_t left = data.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // a closed pipe: the reader is gone
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
}

std::string key_of(int argc, char** argv) {
    if (argc < 2) return "_none";
    const char* sub = argv[1];
    if (!*sub || *sub == '.') return "_other";
    for (const char* c = sub; *c; ++c)
        if (!std::isalnum(static_cast<unsigned char>(*c)) && !std::strchr("-_.", *c)) return "_other";
    return sub;
}

void record(int argc, char** argv) {
    std::string entry = std::to_string(argc);
    entry.push_back('\0');
    for (int i = 0; i < argc; ++i) {
        entry += argv[i];
        entry.push_back('\0');
    }
    int fd = ::open((dir + "/calls").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    ::flock(fd, LOCK_EX);
    write_all(fd, entry);
    ::flock(fd, LOCK_UN);
    ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    const char* configured = std::getenv("FAKE_ZEMBRIC_DIR");
    if (!configured || !*configured) {
        std::fputs("fake zembric: FAKE_ZEMBRIC_DIR is not set\n", stderr);
        return 99;
    }
    dir = configured;
    record(argc, argv);

    std::string key = key_of(argc, argv), content;
    if (field(key, "sleep", content)) {
        long ms = std::strtol(content.c_str(), nullptr, 10);
        timespec pause = {ms / 1000, (ms % 1000) * 1000000};
        while (nanosleep(&pause, &pause) < 0 && errno == EINTR) {
        }
    }
    if (field(key, "out", content)) write_all(1, content);
    if (field(key, "echo", content)) {
        std::string echoed;
        for (int i = 2; i < argc; ++i) (echoed += argv[i]) += '\n';
        write_all(1, echoed);
    }
    if (field(key, "err", content)) write_all(2, content);
    if (field(key, "signal", content)) {
        int sig = std::atoi(content.c_str());
        signal(sig, SIG_DFL);
        raise(sig);
    }
    return field(key, "status", content) ? std::atoi(content.c_str()) : 0;
}
