// Small helpers shared by the stand-ins and the test kit, written once.
#pragma once

#include <cstddef>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>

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

// The whole of a file into text; false when it cannot be opened or read.
inline bool read_file(const std::string &path, std::string &text) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream s;
    s << in.rdbuf();
    text = s.str();
    return !in.bad();
}

// The whole of a file, or "" when it cannot be read.
inline std::string read_file(const std::string &path) {
    std::string text;
    return read_file(path, text) ? text : std::string();
}

// Receive and send timeouts of a socket, in milliseconds.
inline void set_timeouts(int fd, int timeout_ms) {
    struct timeval tv = {timeout_ms / 1000, static_cast<suseconds_t>(timeout_ms % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

} // namespace util
