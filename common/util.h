// Small helpers shared by the stand-ins and the test kit, written once.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace util {

// Account names are short words of [a-z0-9_-]: safe as a path component.
inline constexpr size_t account_max = 32;

inline bool valid_account(const char *account) {
    if (account == nullptr)
        return false;
    size_t n = 0;
    for (; account[n] != '\0'; n++) {
        char c = account[n];
        if (n >= account_max)
            return false;
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
            return false;
    }
    return n > 0;
}

// The whole of a file into text, read in one buffer (files under /proc
// report no size); false when it cannot be opened or read.
inline bool read_file(const std::string &path, std::string &text) {
    constexpr size_t chunk = size_t{64} * 1024;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st;
    text.clear();
    if (fstat(fd, &st) == 0 && st.st_size > 0)
        text.reserve(static_cast<size_t>(st.st_size) + chunk);
    size_t used = 0;
    for (;;) {
        text.resize(used + chunk);
        ssize_t n = read(fd, text.data() + used, chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            text.resize(used);
            close(fd);
            return n == 0;
        }
        used += static_cast<size_t>(n);
    }
}

// The whole of a file, or "" when it cannot be read.
inline std::string read_file(const std::string &path) {
    std::string text;
    return read_file(path, text) ? text : std::string();
}

// Milliseconds of the monotonic clock.
inline int64_t monotonic_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

} // namespace util
