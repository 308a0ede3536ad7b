// The "look" line of the allocation counter, written by the preload in the
// service and read back by the tests and the bench: one definition of both.
//
//   look N WHERE allocs A rss-kb R anon-kb P hwm-kb H fds F threads T children C
//
// Written without the heap: the preload must not allocate in the process it
// counts.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstring>

namespace kit {

struct LookFigures {
    long long allocs = -1;
    long long rss_kb = -1;
    long long anon_kb = -1; // the process's own, not pages of mapped files
    long long hwm_kb = -1;
    long long fds = -1;
    long long threads = -1;
    long long children = -1;
};

struct LookField {
    const char *key;
    long long LookFigures::*value;
};

inline constexpr LookField look_fields[] = {
    {"allocs", &LookFigures::allocs},     {"rss-kb", &LookFigures::rss_kb},
    {"anon-kb", &LookFigures::anon_kb},   {"hwm-kb", &LookFigures::hwm_kb},
    {"fds", &LookFigures::fds},           {"threads", &LookFigures::threads},
    {"children", &LookFigures::children},
};

inline constexpr size_t look_where_len = 16;

// The line without its newline; false if it does not fit.
inline bool format_look(char *out, size_t len, unsigned long long n, const char *where,
                        const LookFigures &f) {
    int used = snprintf(out, len, "look %llu %s", n, where);
    for (const auto &field : look_fields) {
        if (used < 0 || static_cast<size_t>(used) >= len)
            return false;
        used += snprintf(out + used, len - static_cast<size_t>(used), " %s %lld", field.key,
                         f.*field.value);
    }
    return used >= 0 && static_cast<size_t>(used) < len;
}

// Reads a look line; false for any other line.
inline bool parse_look(const char *line, unsigned long long &n, char (&where)[look_where_len],
                       LookFigures &f) {
    int at = 0;
    if (sscanf(line, "look %llu %15s%n", &n, where, &at) != 2)
        return false;
    for (const auto &field : look_fields) {
        char key[16];
        int used = 0;
        if (sscanf(line + at, " %15s %lld%n", key, &(f.*field.value), &used) != 2 ||
            strcmp(key, field.key) != 0)
            return false;
        at += used;
    }
    return line[at] == '\0';
}

} // namespace kit
