/*
 * diskstats_gen.h: /proc/diskstats text for a node of any size, for the
 * tests and the scale bench.
 */
#ifndef VERIDI_DISKSTATS_GEN_H
#define VERIDI_DISKSTATS_GEN_H

#include <cstddef>
#include <cstdio>
#include <string>

namespace diskstats {

/*
 * Lines for devices first .. first + count - 1, named prefix + number, the
 * way the kernel writes them (major, minor, name, seventeen counters). At
 * tick t each device has t * 10 reads taking ms_per_op each on average, and
 * as many writes.
 */
inline std::string generate(size_t count, unsigned tick, unsigned ms_per_op = 1,
                            const std::string &prefix = "sd", size_t first = 0) {
    std::string text;
    text.reserve(count * 96);
    char line[256];
    for (size_t i = first; i < first + count; i++) {
        unsigned long long ops = 10ULL * tick;
        unsigned long long ms = ops * ms_per_op;
        snprintf(line, sizeof(line),
                 "%4zu %7zu %s%zu %llu 0 %llu %llu %llu 0 %llu %llu 0 %llu %llu 0 0 0 0 0 0\n",
                 8 + i / 256, i % 256, prefix.c_str(), i, ops, ops * 8, ms, ops, ops * 8, ms, ms,
                 2 * ms);
        text += line;
    }
    return text;
}

} // namespace diskstats

#endif
