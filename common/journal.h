// Lines on standard error at a priority the journal understands, shared by
// the stand-ins. Under systemd, standard error may be a stream to the
// journal, which takes a line starting with "<N>" (sd-daemon(3): 3 error,
// 4 warning, 6 info) at priority N and logs the rest of it. Elsewhere (a
// terminal, a pipe, a file) the lines stay plain.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <sys/stat.h>

namespace util {

enum class Priority { error = 3, warning = 4, info = 6 };

// True when fd is the journal's stream: systemd names its device and inode
// in JOURNAL_STREAM ("DEVICE:INODE", systemd.exec(5)); a descriptor since
// pointed elsewhere, or a child's with the variable inherited, is not.
inline bool is_journal_stream(int fd) {
    const char *names = getenv("JOURNAL_STREAM");
    if (names == nullptr || *names < '0' || *names > '9')
        return false;
    char *end = nullptr;
    unsigned long long device = strtoull(names, &end, 10);
    if (*end != ':' || end[1] < '0' || end[1] > '9')
        return false;
    unsigned long long inode = strtoull(end + 1, &end, 10);
    struct stat st;
    return *end == '\0' && fstat(fd, &st) == 0 && st.st_dev == device && st.st_ino == inode;
}

// The prefix of a line at priority p on stream: "<3>" or "<4>" on the
// journal's stream, "" otherwise and for info lines, which stay plain.
inline const char *priority_prefix(FILE *stream, Priority p) {
    if (p == Priority::info || !is_journal_stream(fileno(stream)))
        return "";
    return p == Priority::error ? "<3>" : "<4>";
}

// One line at priority p on stream, its newline added.
inline void log_line(FILE *stream, Priority p, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

inline void log_line(FILE *stream, Priority p, const char *fmt, ...) {
    fputs(priority_prefix(stream, p), stream);
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stream, fmt, ap);
    va_end(ap);
    fputc('\n', stream);
}

// Lines of text at priority p on stream, each with the prefix; a last line
// without its newline gets one.
inline void log_text(FILE *stream, Priority p, std::string_view text) {
    const char *prefix = priority_prefix(stream, p);
    while (!text.empty()) {
        size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        fprintf(stream, "%s%.*s\n", prefix, static_cast<int>(line.size()), line.data());
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    }
}

} // namespace util
