/*
 * diskstats.h: per-device I/O latency from the kernel's /proc/diskstats.
 *
 * A line of /proc/diskstats reads "MAJOR MINOR NAME" followed by counters;
 * the six used here are reads completed (1st counter), sectors read (3rd),
 * milliseconds spent reading (4th), writes completed (5th), sectors written
 * (7th) and milliseconds spent writing (8th). A sector there is always 512
 * bytes, whatever the device's own sector size.
 * The counters only grow, but they wrap: the kernel keeps the millisecond
 * counters in 32 bits, and a 32-bit kernel keeps all of them in 32 bits.
 * They also start again from zero when a device is removed and another one
 * is added under the same name between two readings: a reset, not a wrap.
 */
#ifndef VERIDI_DISKSTATS_H
#define VERIDI_DISKSTATS_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace diskstats {

struct Counters {
    uint64_t reads = 0;
    uint64_t read_sectors = 0;
    uint64_t read_ms = 0;
    uint64_t writes = 0;
    uint64_t write_sectors = 0;
    uint64_t write_ms = 0;
};

inline constexpr uint64_t sector_bytes = 512;

struct Device {
    std::string name;
    uint32_t major = 0; // the device number: another number under the
    uint32_t minor = 0; // same name is another device
    Counters counters;
};

/* Counters of every device, sorted by device name, each name once. */
using Snapshot = std::vector<Device>;

/* The longest device name taken (the kernel's are far shorter). */
inline constexpr size_t name_max = 64;

/*
 * Parses the text of /proc/diskstats; lines that do not parse, or name a
 * device longer than name_max, are skipped; of a name given twice the last
 * line counts.
 */
Snapshot parse(std::string_view text);

/* The counters of the named device; nullptr when it is not in snap. */
const Counters *find(const Snapshot &snap, std::string_view name);

/*
 * How much a counter grew from before to after, into delta. A counter that
 * went down has wrapped if it plausibly could: at 2^32 if the earlier value
 * fits in 32 bits, else at 2^64, and by less than half that range (so it
 * stood in the upper half before). Any other decrease is a reset, not a
 * wrap: false, delta untouched.
 */
bool counter_delta(uint64_t before, uint64_t after, uint64_t &delta);

struct DeviceLatency {
    std::string name;
    uint64_t reads = 0;   // reads completed between the two snapshots
    uint64_t writes = 0;  // writes completed between the two snapshots
    uint64_t bytes = 0;   // read and written between the two snapshots
    uint64_t busy_ms = 0; // spent reading and writing, summed over the operations
    double read_ms = 0;   // average per completed read; 0 without reads
    double write_ms = 0;  // average per completed write; 0 without writes
    bool slow = false;    // an average above the threshold
};

struct Comparison {
    std::vector<DeviceLatency> devices; // in both snapshots, by name
    std::vector<std::string> appeared;  // only in the later snapshot
    std::vector<std::string> vanished;  // only in the earlier snapshot
    std::vector<std::string> reset;     // in both, but another device now: new
};

/*
 * Averages per device between two snapshots; slow above threshold_ms. One
 * pass over both, in name order. A device whose number changed, or any of
 * whose counters went down other than by a wrap, was replaced: it is reset,
 * like a new device, and not compared.
 */
Comparison compare(const Snapshot &before, const Snapshot &after, double threshold_ms);

} // namespace diskstats

#endif
