#include "diskstats.h"

#include <algorithm>
#include <iterator>
#include <limits>
#include <numeric>

namespace diskstats {

namespace {

/* Words: major, minor, name, then at least the eleven classic counters. */
constexpr size_t major_word = 0;
constexpr size_t minor_word = 1;
constexpr size_t name_word = 2;
constexpr size_t reads_word = 3;
constexpr size_t read_sectors_word = 5;
constexpr size_t read_ms_word = 6;
constexpr size_t writes_word = 7;
constexpr size_t write_sectors_word = 9;
constexpr size_t write_ms_word = 10;
constexpr size_t min_words = 14;

bool blank(char c) {
    return c == ' ' || c == '\t';
}

/*
 * Takes the words of a line at runs of blanks and tabs, without copying,
 * in one pass: each word but the name is read as a decimal number as it
 * goes (digits only, at most 2^64 - 1).
 */
bool parse_line(std::string_view line, std::string_view &name, Device &d) {
    Counters &c = d.counters;
    uint64_t major = 0;
    uint64_t minor = 0;
    uint64_t *wanted[write_ms_word + 1] = {};
    wanted[major_word] = &major;
    wanted[minor_word] = &minor;
    wanted[reads_word] = &c.reads;
    wanted[read_sectors_word] = &c.read_sectors;
    wanted[write_sectors_word] = &c.write_sectors;
    wanted[read_ms_word] = &c.read_ms;
    wanted[writes_word] = &c.writes;
    wanted[write_ms_word] = &c.write_ms;
    const char *p = line.data();
    const char *const end = p + line.size();
    size_t words = 0;
    for (;;) {
        while (p < end && blank(*p))
            p++;
        if (p == end)
            break;
        if (words == name_word) {
            const char *start = p;
            while (p < end && !blank(*p))
                p++;
            name = std::string_view(start, static_cast<size_t>(p - start));
        } else {
            uint64_t number = 0;
            for (; p < end && !blank(*p); p++) {
                auto digit = static_cast<unsigned>(*p - '0');
                if (digit > 9 || __builtin_mul_overflow(number, uint64_t{10}, &number) ||
                    __builtin_add_overflow(number, uint64_t{digit}, &number))
                    return false;
            }
            if (words < std::size(wanted) && wanted[words] != nullptr)
                *wanted[words] = number;
        }
        words++;
    }
    constexpr uint64_t number_max = std::numeric_limits<uint32_t>::max();
    d.major = static_cast<uint32_t>(major);
    d.minor = static_cast<uint32_t>(minor);
    return words >= min_words && name.size() <= name_max && major <= number_max &&
           minor <= number_max;
}

double average(uint64_t total_ms, uint64_t count) {
    return count == 0 ? 0.0 : static_cast<double>(total_ms) / static_cast<double>(count);
}

} // namespace

Snapshot parse(std::string_view text) {
    std::vector<Device> lines;
    lines.reserve(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
    while (!text.empty()) {
        size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);

        std::string_view name;
        Device d;
        if (parse_line(line, name, d)) {
            d.name = name;
            lines.push_back(std::move(d));
        }
    }
    // By name; of equal names the later line stays. The lines' numbers are
    // put in order, then each line is moved once into a snapshot of just
    // its size, since the snapshot may stay as a baseline.
    std::vector<uint32_t> order(lines.size());
    std::iota(order.begin(), order.end(), uint32_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](uint32_t a, uint32_t b) { return lines[a].name < lines[b].name; });
    auto superseded = [&](size_t k) {
        return k + 1 < order.size() && lines[order[k + 1]].name == lines[order[k]].name;
    };
    size_t kept = 0;
    for (size_t k = 0; k < order.size(); k++)
        kept += superseded(k) ? 0 : 1;
    Snapshot snap;
    snap.reserve(kept);
    for (size_t k = 0; k < order.size(); k++)
        if (!superseded(k))
            snap.push_back(std::move(lines[order[k]]));
    return snap;
}

const Counters *find(const Snapshot &snap, std::string_view name) {
    auto it = std::lower_bound(snap.begin(), snap.end(), name,
                               [](const Device &d, std::string_view n) { return d.name < n; });
    return it != snap.end() && it->name == name ? &it->counters : nullptr;
}

/*
 * A counter wraps only from near the top of its range. One that starts again
 * from zero after a reset goes down from wherever it stood, which on a
 * device that served for a while is seldom the upper half: read as a wrap,
 * that decrease would be billions of operations in one window (a new disk
 * with 4294966306 reads) or a healthy one with seconds per read.
 */
bool counter_delta(uint64_t before, uint64_t after, uint64_t &delta) {
    if (after >= before) {
        delta = after - before;
        return true;
    }
    constexpr uint64_t u32_max = std::numeric_limits<uint32_t>::max();
    uint64_t wrapped = before <= u32_max ? static_cast<uint32_t>(after - before)
                                         : after - before; // unsigned arithmetic wraps at 2^64
    uint64_t half_range = before <= u32_max ? uint64_t{1} << 31 : uint64_t{1} << 63;
    if (wrapped >= half_range)
        return false;
    delta = wrapped;
    return true;
}

Comparison compare(const Snapshot &before, const Snapshot &after, double threshold_ms) {
    Comparison out;
    out.devices.reserve(after.size());
    auto then = before.begin();
    for (const Device &now : after) {
        for (; then != before.end() && then->name < now.name; ++then)
            out.vanished.push_back(then->name);
        if (then == before.end() || then->name != now.name) {
            out.appeared.push_back(now.name);
            continue;
        }
        const Counters &a = then->counters;
        const Counters &b = now.counters;
        DeviceLatency d;
        uint64_t read_ms = 0;
        uint64_t write_ms = 0;
        uint64_t read_sectors = 0;
        uint64_t write_sectors = 0;
        bool same = then->major == now.major && then->minor == now.minor &&
                    counter_delta(a.reads, b.reads, d.reads) &&
                    counter_delta(a.writes, b.writes, d.writes) &&
                    counter_delta(a.read_ms, b.read_ms, read_ms) &&
                    counter_delta(a.write_ms, b.write_ms, write_ms) &&
                    counter_delta(a.read_sectors, b.read_sectors, read_sectors) &&
                    counter_delta(a.write_sectors, b.write_sectors, write_sectors);
        ++then;
        if (!same) {
            out.reset.push_back(now.name);
            continue;
        }
        d.name = now.name;
        d.bytes = (read_sectors + write_sectors) * sector_bytes;
        d.busy_ms = read_ms + write_ms;
        d.read_ms = average(read_ms, d.reads);
        d.write_ms = average(write_ms, d.writes);
        d.slow = d.read_ms > threshold_ms || d.write_ms > threshold_ms;
        out.devices.push_back(std::move(d));
    }
    for (; then != before.end(); ++then)
        out.vanished.push_back(then->name);
    return out;
}

} // namespace diskstats
