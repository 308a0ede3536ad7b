#include "diskstats.h"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <limits>

namespace diskstats {

namespace {

bool to_u64(std::string_view word, uint64_t &value) {
    auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
    return ec == std::errc() && end == word.data() + word.size();
}

/* Words: major, minor, name, then at least the eleven classic counters. */
constexpr size_t name_word = 2;
constexpr size_t reads_word = 3;
constexpr size_t read_ms_word = 6;
constexpr size_t writes_word = 7;
constexpr size_t write_ms_word = 10;
constexpr size_t min_words = 14;

bool blank(char c) {
    return c == ' ' || c == '\t';
}

/* Takes the words of a line at runs of blanks and tabs, without copying. */
bool parse_line(std::string_view line, std::string_view &name, Counters &c) {
    uint64_t *wanted[write_ms_word + 1] = {};
    wanted[reads_word] = &c.reads;
    wanted[read_ms_word] = &c.read_ms;
    wanted[writes_word] = &c.writes;
    wanted[write_ms_word] = &c.write_ms;
    size_t words = 0;
    for (size_t i = 0; i < line.size();) {
        while (i < line.size() && blank(line[i]))
            i++;
        size_t start = i;
        while (i < line.size() && !blank(line[i]))
            i++;
        if (i == start)
            break;
        std::string_view word = line.substr(start, i - start);
        uint64_t number = 0;
        if (words == name_word)
            name = word;
        else if (!to_u64(word,
                         words < std::size(wanted) && wanted[words] ? *wanted[words] : number))
            return false;
        words++;
    }
    return words >= min_words && name.size() <= name_max;
}

double average(uint64_t total_ms, uint64_t count) {
    return count == 0 ? 0.0 : static_cast<double>(total_ms) / static_cast<double>(count);
}

} // namespace

Snapshot parse(std::string_view text) {
    Snapshot snap;
    while (!text.empty()) {
        size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);

        std::string_view name;
        Counters c;
        if (parse_line(line, name, c))
            snap.push_back({std::string(name), c});
    }
    // By name; of equal names the later line stays.
    std::stable_sort(snap.begin(), snap.end(),
                     [](const Device &a, const Device &b) { return a.name < b.name; });
    size_t kept = 0;
    for (size_t i = 0; i < snap.size(); i++) {
        bool again = kept > 0 && snap[kept - 1].name == snap[i].name;
        size_t to = again ? kept - 1 : kept++;
        if (to != i)
            snap[to] = std::move(snap[i]);
    }
    snap.resize(kept);
    return snap;
}

const Counters *find(const Snapshot &snap, std::string_view name) {
    auto it = std::lower_bound(snap.begin(), snap.end(), name,
                               [](const Device &d, std::string_view n) { return d.name < n; });
    return it != snap.end() && it->name == name ? &it->counters : nullptr;
}

uint64_t counter_delta(uint64_t before, uint64_t after) {
    if (after >= before)
        return after - before;
    if (before <= std::numeric_limits<uint32_t>::max())
        return static_cast<uint32_t>(after - before);
    return after - before; // unsigned 64-bit arithmetic wraps at 2^64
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
        d.name = now.name;
        d.reads = counter_delta(a.reads, b.reads);
        d.writes = counter_delta(a.writes, b.writes);
        d.read_ms = average(counter_delta(a.read_ms, b.read_ms), d.reads);
        d.write_ms = average(counter_delta(a.write_ms, b.write_ms), d.writes);
        d.slow = d.read_ms > threshold_ms || d.write_ms > threshold_ms;
        out.devices.push_back(std::move(d));
        ++then;
    }
    for (; then != before.end(); ++then)
        out.vanished.push_back(then->name);
    return out;
}

} // namespace diskstats
