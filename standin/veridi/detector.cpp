/*
 * Turns each window's device latencies into slowdown verdicts, keeps them per device and per day,
 * and writes that history to bytes and back. add_window groups the active samples by kind, skips
 * kinds too small or too spread out, and compares each device with the median of the others. It
 * then folds the verdicts into the device's ring of Day slots and reads the kept days back into a
 * Finding. by_name_ caches the name order for serialize; add_window, forget and restore mark it
 * stale whenever a device comes or goes. restore replaces the history only once the whole body
 * parses.
 */
#include "detector.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <numeric>

namespace detector {

namespace {

constexpr double mad_to_sd = 1.4826; // the MAD of normal data times this is its deviation
constexpr char magic[8] = {'v', 'e', 'r', 'i', 'd', 'i', 'h', 's'};
constexpr uint32_t format_version = 1;
// Magic plus version, body length and CRC, four bytes each: 8 + 12 = 20.
constexpr std::size_t header_size = sizeof(magic) + 3 * sizeof(uint32_t);
constexpr std::size_t name_max = 255; // one length byte
constexpr uint16_t count_max = UINT16_MAX;

// Rounds toward minus infinity: -1 gives day -1 (C++ division alone gives 0), 86400 gives day 1.
int64_t day_of(int64_t unix_time) {
    int64_t d = unix_time / seconds_per_day;
    return unix_time < 0 && unix_time % seconds_per_day != 0 ? d - 1 : d;
}

/* The median of sorted without its element at skip (npos: with all). */
double median_without(const std::vector<double> &sorted, std::size_t skip) {
    // A skip at or past the end leaves nothing out. For {1,2,3,10} with skip 1: n = 3, at(1) maps
    // to sorted[2], so the median is 3.
    std::size_t n = sorted.size() - (skip < sorted.size() ? 1 : 0);
    auto at = [&](std::size_t j) { return sorted[j < skip ? j : j + 1]; };
    return n % 2 == 1 ? at(n / 2) : (at(n / 2 - 1) + at(n / 2)) / 2;
}

/* The spread of sorted (its MAD as a deviation) over its median. */
double relative_spread(const std::vector<double> &sorted, std::vector<double> &scratch) {
    // A non-positive median gives INFINITY, which fails any finite spread_max, so the kind gets no
    // verdict.
    double median = median_without(sorted, sorted.size());
    if (median <= 0)
        return INFINITY;
    scratch.clear();
    for (double x : sorted)
        scratch.push_back(std::fabs(x - median));
    // nth_element puts the upper middle at mid with no larger value before it. For an even count,
    // the lower middle is the largest of those, and the two are averaged.
    auto mid = scratch.begin() + static_cast<std::ptrdiff_t>(scratch.size() / 2);
    std::nth_element(scratch.begin(), mid, scratch.end());
    double mad = *mid;
    if (scratch.size() % 2 == 0)
        mad = (mad + *std::max_element(scratch.begin(), mid)) / 2;
    // For latencies {10,10,11,14}: median 10.5, deviations {0.5,0.5,0.5,3.5}, MAD 0.5, spread
    // 1.4826 * 0.5 / 10.5 ≈ 0.071.
    return mad_to_sd * mad / median;
}

/* Little-endian fixed-width numbers. */
struct Writer {
    char *at;
    // Writes the low `bytes` bytes little-endian on any host and does not check room: serialize
    // sizes its buffer first.
    template <std::size_t bytes> void put(uint64_t value) {
        if constexpr (std::endian::native == std::endian::little) {
            std::memcpy(at, &value, bytes); // its low bytes, in order
            at += bytes;
        } else {
            for (std::size_t i = 0; i < bytes; i++)
                *at++ = static_cast<char>((value >> (8 * i)) & 0xff);
        }
    }
};

/* A device's bytes after its name: last seen, then its days. */
constexpr std::size_t device_fixed_size = 8 + days_kept * (4 + 2 + 2 + 4);

// Reads little-endian. On short input it clears ok and returns 0 without consuming, so callers
// check ok afterwards.
struct Reader {
    std::string_view in;
    bool ok = true;
    uint64_t get(std::size_t bytes) {
        if (in.size() < bytes) {
            ok = false;
            return 0;
        }
        uint64_t value = 0;
        for (std::size_t i = 0; i < bytes; i++)
            value |= uint64_t{static_cast<unsigned char>(in[i])} << (8 * i);
        in.remove_prefix(bytes);
        return value;
    }
};

} // namespace

/* Eight bytes a step, with a table for each byte's place (slicing-by-8). */
uint32_t crc32(std::string_view bytes) {
    // t[0][i] is the bytewise table. t[k][i] advances t[k-1][i] by one more zero byte, so eight
    // bytes fold into the CRC in one step.
    static const std::array<std::array<uint32_t, 256>, 8> table = [] {
        std::array<std::array<uint32_t, 256>, 8> t{};
        for (uint32_t i = 0; i < 256; i++) {
            uint32_t c = i;
            for (int k = 0; k < 8; k++)
                c = (c & 1) != 0 ? 0xedb88320u ^ (c >> 1) : c >> 1;
            t[0][i] = c;
        }
        for (std::size_t k = 1; k < 8; k++)
            for (uint32_t i = 0; i < 256; i++)
                t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xff];
        return t;
    }();
    uint32_t c = 0xffffffffu;
    const auto *p = reinterpret_cast<const unsigned char *>(bytes.data());
    std::size_t n = bytes.size();
    for (; n >= 8; n -= 8, p += 8) {
        // The running CRC covers only the first four bytes of a block, so they are xored into it.
        // The other four index their tables directly.
        uint32_t lo = c ^ (uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 |
                           uint32_t{p[3]} << 24);
        c = table[7][lo & 0xff] ^ table[6][(lo >> 8) & 0xff] ^ table[5][(lo >> 16) & 0xff] ^
            table[4][lo >> 24] ^ table[3][p[4]] ^ table[2][p[5]] ^ table[1][p[6]] ^ table[0][p[7]];
    }
    for (; n > 0; n--, p++)
        c = table[0][(c ^ *p) & 0xff] ^ (c >> 8);
    return c ^ 0xffffffffu;
}

// Kind ids exist only within this call; the kinds map and last_kind view strings in samples.
std::vector<Finding> Detector::add_window(int64_t now, const std::vector<Sample> &samples) {
    const int64_t today = day_of(now);
    // out, ratio and peers follow the input order. A device without a verdict keeps ratio 0 and
    // peers 0.
    std::vector<Finding> out(samples.size());
    std::vector<double> ratio(samples.size(), 0.0);
    std::vector<std::size_t> peers(samples.size(), 0);

    // The active devices by kind, then by latency: each kind one run. A
    // kind is a number here, given in the order the kinds first come.
    struct Active {
        uint32_t kind;
        double latency_ms;
        std::size_t index;
    };
    std::vector<Active> order;
    order.reserve(samples.size());
    std::unordered_map<std::string_view, uint32_t> kinds;
    std::string_view last_kind;
    uint32_t last_id = 0;
    for (std::size_t i = 0; i < samples.size(); i++) {
        const Sample &s = samples[i];
        // Zero, negative, NaN or infinite latencies join no peer group. Such a device still gets a
        // Finding and its last_seen.
        if (!(s.latency_ms > 0 && std::isfinite(s.latency_ms)))
            continue;
        // last_kind spares the map lookup while consecutive samples share a kind.
        if (order.empty() || s.kind != last_kind) {
            last_kind = s.kind;
            last_id = kinds.emplace(last_kind, static_cast<uint32_t>(kinds.size())).first->second;
        }
        order.push_back({last_id, s.latency_ms, i});
    }
    // Sorting by kind id, then by latency, makes each kind one run already in latency order, as
    // median_without and relative_spread need.
    std::sort(order.begin(), order.end(), [](const Active &a, const Active &b) {
        return a.kind != b.kind ? a.kind < b.kind : a.latency_ms < b.latency_ms;
    });
    std::vector<double> sorted;
    std::vector<double> scratch;
    for (std::size_t run = 0; run < order.size();) {
        std::size_t end = run;
        while (end < order.size() && order[end].kind == order[run].kind)
            end++;
        std::size_t n = end - run;
        sorted.clear();
        for (std::size_t j = run; j < end; j++)
            sorted.push_back(order[j].latency_ms);
        // With peers_min 3 a kind needs 4 devices. For {10,10,11,14} the spread passes (≈0.071).
        // The 14 ms device's peers have median 10, so its ratio is 1.4, a slow window.
        if (n >= rule_.peers_min + 1 && relative_spread(sorted, scratch) <= rule_.spread_max) {
            for (std::size_t j = run; j < end; j++) {
                // j - run is the device's place in sorted, since both follow order.
                double median = median_without(sorted, j - run);
                if (median <= 0)
                    continue;
                ratio[order[j].index] = order[j].latency_ms / median;
                peers[order[j].index] = n - 1;
            }
        }
        run = end;
    }

    // history_[s.name] inserts new names, so a size change marks the cached name order stale.
    const std::size_t known = history_.size();
    for (std::size_t i = 0; i < samples.size(); i++) {
        const Sample &s = samples[i];
        History &h = history_[s.name];
        h.last_seen = now;
        // A slot still holding an older day is reset for today.
        Day &slot = h.days[static_cast<std::size_t>(today % days_kept)];
        if (slot.day != today)
            slot = Day{static_cast<int32_t>(today), 0, 0, 0.0f};
        if (peers[i] > 0) {
            // Both counts stop at count_max, and slow grows only with windows, so slow never
            // exceeds windows; restore checks this.
            slot.windows = static_cast<uint16_t>(std::min<int>(slot.windows + 1, count_max));
            if (ratio[i] >= rule_.slow_ratio && slot.slow < count_max) {
                slot.slow++;
                slot.log_ratio_sum += static_cast<float>(std::log(ratio[i]));
            }
        }
        Finding &f = out[i];
        f.name = s.name;
        f.kind = s.kind;
        f.read_s = s.read_s;
        f.write_s = s.write_s;
        f.reads = s.reads;
        f.writes = s.writes;
        f.latency_ms = s.latency_ms;
        f.slowdown = ratio[i];
        f.peers = peers[i];
        double log_typical = 0;
        // Skips empty slots, days older than the last days_kept, future days and days with fewer
        // than day_windows_min verdicts.
        for (const Day &d : h.days) {
            if (d.day < 0 || d.day <= today - days_kept || d.day > today ||
                d.windows < rule_.day_windows_min)
                continue;
            f.days++;
            // Slow means more than half: 3 of 5 counts, 2 of 4 does not.
            if (2u * d.slow > d.windows) {
                f.slow_days++;
                log_typical += static_cast<double>(d.log_ratio_sum) / d.slow;
            }
        }
        // Averages each slow day's mean log ratio, then exponentiates. Slow days at 1.5 and 1.2
        // give sqrt(1.8) ≈ 1.34.
        f.typical = f.slow_days > 0 ? std::exp(log_typical / f.slow_days) : 0;
        f.failing = f.slow_days >= rule_.slow_days_min;
    }

    if (history_.size() != known)
        by_name_.stale = true;

    // Once a day, the devices not heard of for days_kept days go.
    if (today != last_prune_day_) {
        last_prune_day_ = today;
        if (std::erase_if(history_, [&](const auto &entry) {
                return entry.second.last_seen <= now - days_kept * seconds_per_day;
            }) > 0)
            by_name_.stale = true;
    }
    return out;
}

void Detector::forget(const std::string &name) {
    if (history_.erase(name) > 0)
        by_name_.stale = true;
}

std::string Detector::serialize() const {
    // by_name_ is mutable so this const method can refresh the cache. Its pointers into history_
    // survive rehashing and are rebuilt after any erase, since erasing sets stale.
    std::vector<const Entry *> &devices = by_name_.entries;
    if (by_name_.stale) {
        devices.clear();
        devices.reserve(history_.size());
        for (const auto &entry : history_)
            if (entry.first.size() <= name_max)
                devices.push_back(&entry);
        std::sort(devices.begin(), devices.end(),
                  [](const Entry *a, const Entry *b) { return a->first < b->first; });
        by_name_.stale = false;
    }
    // Header, then a 4-byte count, then per device 1 + name + device_fixed_size bytes. One device
    // "sda" makes 20 + 4 + 1 + 3 + 92 = 120.
    std::size_t size = header_size + 4;
    for (const Entry *entry : devices)
        size += 1 + entry->first.size() + device_fixed_size;
    std::string out(size, '\0');
    // The body is written first because the header carries its length and CRC.
    Writer w{out.data() + header_size};
    w.put<4>(devices.size());
    for (const auto *entry : devices) {
        w.put<1>(entry->first.size());
        std::memcpy(w.at, entry->first.data(), entry->first.size());
        w.at += entry->first.size();
        w.put<8>(static_cast<uint64_t>(entry->second.last_seen));
        for (const Day &d : entry->second.days) {
            w.put<4>(static_cast<uint32_t>(d.day));
            w.put<2>(d.windows);
            w.put<2>(d.slow);
            // The float is stored as its bit pattern, so it round-trips exactly.
            w.put<4>(std::bit_cast<uint32_t>(d.log_ratio_sum));
        }
    }
    std::string_view body(out.data() + header_size, size - header_size);
    Writer h{out.data()};
    std::memcpy(h.at, magic, sizeof(magic));
    h.at += sizeof(magic);
    h.put<4>(format_version);
    h.put<4>(body.size());
    h.put<4>(crc32(body));
    return out;
}

bool Detector::restore(std::string_view bytes, std::string &why) {
    // Clearing first leaves the detector empty on any failure.
    history_.clear();
    by_name_.stale = true;
    if (bytes.size() < sizeof(magic) || std::memcmp(bytes.data(), magic, sizeof(magic)) != 0) {
        why = "not a veridi history file";
        return false;
    }
    if (bytes.size() < header_size) {
        why = "truncated";
        return false;
    }
    Reader header{bytes.substr(sizeof(magic), header_size - sizeof(magic))};
    uint32_t version = static_cast<uint32_t>(header.get(4));
    uint64_t length = header.get(4);
    uint32_t sum = static_cast<uint32_t>(header.get(4));
    std::string_view body = bytes.substr(header_size);
    if (version != format_version) {
        why =
            "format version " + std::to_string(version) + ", not " + std::to_string(format_version);
        return false;
    }
    // The length is checked before the CRC, so a truncated file is reported as truncated, not as
    // corrupt.
    if (body.size() != length) {
        why = body.size() < length ? "truncated" : "longer than its header says";
        return false;
    }
    if (crc32(body) != sum) {
        why = "corrupt (checksum mismatch)";
        return false;
    }
    Reader r{body};
    uint64_t count = r.get(4);
    std::unordered_map<std::string, History> read;
    // count comes from the file; the loop stops at the first failed read.
    for (uint64_t i = 0; i < count && r.ok; i++) {
        std::size_t len = static_cast<std::size_t>(r.get(1));
        // An empty name, or one longer than the rest of the body, rejects the file.
        if (len == 0 || r.in.size() < len) {
            r.ok = false;
            break;
        }
        std::string name(r.in.substr(0, len));
        r.in.remove_prefix(len);
        History h;
        h.last_seen = static_cast<int64_t>(r.get(8));
        for (Day &d : h.days) {
            // Read as unsigned and then narrowed, so the stored -1 of an empty day comes back as
            // -1.
            d.day = static_cast<int32_t>(static_cast<uint32_t>(r.get(4)));
            d.windows = static_cast<uint16_t>(r.get(2));
            d.slow = static_cast<uint16_t>(r.get(2));
            d.log_ratio_sum = std::bit_cast<float>(static_cast<uint32_t>(r.get(4)));
            // One impossible day rejects the whole file, not just the device.
            if (d.slow > d.windows || !std::isfinite(d.log_ratio_sum))
                r.ok = false;
        }
        // Of duplicate names, emplace keeps the first.
        read.emplace(std::move(name), h);
    }
    // Bytes left after the last device also reject the file.
    if (!r.ok || !r.in.empty()) {
        why = "corrupt (its devices do not parse)";
        return false;
    }
    history_ = std::move(read);
    return true;
}

} // namespace detector
