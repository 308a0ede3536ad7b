#include "diskstats.h"

#include <charconv>
#include <limits>

namespace diskstats {

namespace {

/* Splits at runs of blanks and tabs. */
std::vector<std::string_view> split_words(std::string_view line) {
    std::vector<std::string_view> words;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
            i++;
        size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t')
            i++;
        if (i > start)
            words.push_back(line.substr(start, i - start));
    }
    return words;
}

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

bool parse_line(std::string_view line, std::string &name, Counters &c) {
    std::vector<std::string_view> w = split_words(line);
    uint64_t number = 0;

    if (w.size() < min_words)
        return false;
    for (size_t i = 0; i < w.size(); i++) {
        if (i != name_word && !to_u64(w[i], number))
            return false;
    }
    name = std::string(w[name_word]);
    to_u64(w[reads_word], c.reads);
    to_u64(w[read_ms_word], c.read_ms);
    to_u64(w[writes_word], c.writes);
    to_u64(w[write_ms_word], c.write_ms);
    return true;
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

        std::string name;
        Counters c;
        if (parse_line(line, name, c))
            snap[name] = c;
    }
    return snap;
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

    for (const auto &[name, now] : after) {
        auto prev = before.find(name);
        if (prev == before.end()) {
            out.appeared.push_back(name);
            continue;
        }
        const Counters &then = prev->second;
        DeviceLatency d;
        d.name = name;
        d.reads = counter_delta(then.reads, now.reads);
        d.writes = counter_delta(then.writes, now.writes);
        d.read_ms = average(counter_delta(then.read_ms, now.read_ms), d.reads);
        d.write_ms = average(counter_delta(then.write_ms, now.write_ms), d.writes);
        d.slow = d.read_ms > threshold_ms || d.write_ms > threshold_ms;
        out.devices.push_back(d);
    }
    for (const auto &[name, then] : before) {
        if (after.find(name) == after.end())
            out.vanished.push_back(name);
    }
    return out;
}

} // namespace diskstats
