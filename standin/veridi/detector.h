/*
 * detector.h: which disk is failing slowly, by comparing each disk with its
 * peers in the same window and keeping the verdicts over days.
 *
 * A window gives, per device, its mean latency per I/O and its throughput.
 * Devices of one kind (on a node: whole disks, rotational or not) are peers.
 * In each window a device's slowdown is its latency over the median latency
 * of its peers (the other devices of its kind), so the rule holds whatever
 * the workload's own latency is. A window gives no verdict for a kind with
 * fewer than peers_min + 1 active devices, nor when the peers disagree among
 * themselves by more than spread_max (the median absolute deviation, scaled
 * to a standard deviation, over the median): a disk 1.2 times its peers is
 * not told apart from peers that spread that wide anyway.
 *
 * A window is slow at a slowdown of slow_ratio or more. Per device and per
 * day (UTC) the detector keeps how many windows gave a verdict, how many of
 * them were slow and the sum of the logarithms of the slowdowns: a day is
 * slow when it had at least day_windows_min verdicts and most were slow. A
 * device is failing slowly when at least slow_days_min of the last
 * days_kept days were slow. So one bad day, or a burst within one, is never
 * a finding; a disk that stays slower than its peers day after day is.
 *
 * The median of the peers stays the healthy disks' latency while fewer than
 * half of them fail: with two failing disks among twelve, each failing disk
 * is compared with ten healthy peers and one failing one.
 *
 * No I/O here: the server hands it windows and stores its history
 * (serialize, restore).
 */
#ifndef VERIDI_DETECTOR_H
#define VERIDI_DETECTOR_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace detector {

/* The figures of the rule; the defaults are the ones veridi uses. */
struct Rule {
    double slow_ratio = 1.2;      // slowdown of a slow window: times the peers' median
    double spread_max = 0.25;     // peers' robust spread over their median beyond which
                                  // the window gives no verdict for their kind
    std::size_t peers_min = 3;    // peers a device needs for a verdict (a kind of 4)
    unsigned day_windows_min = 3; // verdicts a day needs to count
    unsigned slow_days_min = 3;   // slow days among the last days_kept for a finding
};

inline constexpr int days_kept = 7; // days of history per device
inline constexpr int64_t seconds_per_day = 86400;

/* One device in one window. */
struct Sample {
    std::string name;
    std::string kind;      // devices of the same kind are peers
    double latency_ms = 0; // mean per I/O over the window
    double throughput = 0; // bytes per second over the window
    double read_s = 0;     // mean per read and per write, for the findings only
    double write_s = 0;
    uint64_t reads = 0; // completed in the window, for the findings only
    uint64_t writes = 0;
};

/* What the detector says of one device after a window. */
struct Finding {
    std::string name;
    std::string kind;
    double read_s = 0; // as sampled
    double write_s = 0;
    uint64_t reads = 0;
    uint64_t writes = 0;
    double latency_ms = 0;
    double slowdown = 0;    // this window, against its peers' median; 0: no verdict
    std::size_t peers = 0;  // compared with this many; 0: no verdict
    unsigned slow_days = 0; // of the days kept, with today
    unsigned days = 0;      // days kept that had enough verdicts
    double typical = 0;     // geometric mean slowdown over the slow days; 0: none
    bool failing = false;
};

/* One day of one device: 12 bytes. */
struct Day {
    int32_t day = -1; // days since 1970-01-01 UTC; -1: none
    uint16_t windows = 0;
    uint16_t slow = 0;
    float log_ratio_sum = 0; // over the slow windows
};

struct History {
    std::array<Day, days_kept> days{}; // ring: by day % days_kept
    int64_t last_seen = 0;             // unix time of its last window
};

class Detector {
  public:
    explicit Detector(const Rule &rule = {}) : rule_(rule) {}

    /*
     * Compares the devices of one window, ending at unix time now, with
     * their peers, adds the verdicts to their days and returns a finding for
     * every device given, in the order given. Devices not heard of for
     * days_kept days are forgotten.
     */
    std::vector<Finding> add_window(int64_t now, const std::vector<Sample> &samples);

    /* A device replaced under the same name starts without history. */
    void forget(const std::string &name);

    /*
     * The history as bytes and back: a header (magic, version, length and
     * a CRC-32 of the body), then the devices. restore() takes nothing of a
     * file that is truncated, corrupt or not one of these; why says which.
     */
    std::string serialize() const;
    bool restore(std::string_view bytes, std::string &why);

    std::size_t devices() const {
        return history_.size();
    }
    const Rule &rule() const {
        return rule_;
    }

  private:
    using Entry = std::pair<const std::string, History>;

    /*
     * The devices in name order, as the history is written: sorted again
     * only after a device came or went. A copy starts without it.
     */
    struct NameOrder {
        std::vector<const Entry *> entries;
        bool stale = true;
        NameOrder() = default;
        NameOrder(const NameOrder &) {}
        NameOrder &operator=(const NameOrder &other) {
            if (this != &other) {
                entries.clear();
                stale = true;
            }
            return *this;
        }
    };

    Rule rule_;
    std::unordered_map<std::string, History> history_;
    int64_t last_prune_day_ = -1;
    mutable NameOrder by_name_;
};

/* CRC-32 (IEEE 802.3, as zlib has it). */
uint32_t crc32(std::string_view bytes);

} // namespace detector

#endif
