/*
 * veridi_server.h: the stand-in command server's request handling and its
 * connections.
 *
 * Server::handle() turns a request line into a reply. Server::serve() runs
 * the connections: one thread, one poll loop, every connection a small state
 * machine (request, reply, then its client's close) with a deadline for the
 * whole exchange, and a bounded table of them. So an idle, slow or hostile
 * connection holds nothing but its own slot, a stop request ends the loop at
 * once whatever is connected, and the baselines of the samples need no lock.
 *
 * A sample's reply stays small whatever the number of devices: it lists the
 * slow devices first, worst first, and at most listed_devices_max device
 * lines, and names at most listed_names_max idle, new, reset and gone
 * devices each, with counts for the rest. A sample's counters become the
 * baseline of its caller's cadence (its INTERVAL and WINDOW) when it is
 * taken, whether or not its reply is read: callers that sample at another
 * cadence keep their own baselines and never shorten each other's windows.
 * At start the server reads the counters once: the first sample, whatever
 * its cadence, compares with them, so it already covers a window.
 *
 * Each compared sample of the longest WINDOW in use (a cadence sampled
 * within its INTERVAL + WINDOW) also goes to the fail-slow detector (detector.h):
 * the whole disks of the node, by kind, each against its peers. The reply
 * leads with its finding, and the detector's history is kept in
 * state_dir/history, written in one step after each compared sample.
 */
#ifndef VERIDI_SERVER_H
#define VERIDI_SERVER_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "detector.h"
#include "diskstats.h"
#include "metrics.h"

namespace veridi {

inline constexpr std::size_t listed_devices_max = 32; // device lines in a sample's reply
inline constexpr std::size_t listed_names_max = 16;   // names per list of idle, new, reset, gone
inline constexpr std::size_t baselines_max = 4; // cadences remembered: the least recently used goes

struct Config {
    std::string diskstats_path = "/proc/diskstats";
    // Whole disks, their driver and whether they rotate (veridi: /sys/block);
    // "": no device is a disk, the detector sees nothing.
    std::string sysfs_block;
    // The detector's history (veridi: /var/lib/veridi); "": kept in memory only.
    std::string state_dir;
    std::string replay_dir;          // set: replay these recorded windows and exit
    double threshold_ms = 50.0;      // average per operation that counts as slow
    int exchange_deadline_ms = 5000; // request, reply and the client's close
    // Connections open at once (fewer when the descriptor limit allows fewer).
    // When the table is full, a newcomer takes the slot of the oldest that
    // has its whole reply, else of the one waiting longest for its request
    // past request_grace_ms; else it waits up to newcomer_wait_ms for its
    // request (no other is taken meanwhile) and is refused if still silent.
    std::size_t max_connections = 32;
    int request_grace_ms = 1000;
    int newcomer_wait_ms = 20;
    int accept_backoff_ms = 100; // out of descriptors: the listener rests this long
    int stop_grace_ms = 500;     // at a stop, for the connections under way to finish
    int socket_check_ms = 10000; // how often serve() asks whether the socket is still named
    // Where each sample's metrics go for the node exporter (metrics.h); "":
    // nowhere. veridi itself defaults to metrics::default_textfile_dir.
    std::string textfile_dir;
};

/*
 * What a sample found since the previous sample at its cadence, the span it
 * really covers included: what a compared sample hands on.
 */
struct ComparedWindow {
    uint32_t interval = 0; // as the caller asked
    uint32_t window = 0;
    int64_t span_s = 0; // since the baseline: the averages cover this
    diskstats::Comparison comparison;
};

struct Reply {
    int status = 0;
    std::string text; // lines, each ending in a newline
};

/* Seconds of the monotonic clock. */
int64_t monotonic_seconds();

/* Seconds since 1970 UTC: the days of the detector's history. */
int64_t unix_seconds();

inline constexpr char history_file[] = "history";      // in Config::state_dir
inline constexpr std::size_t listed_findings_max = 16; // failing devices named in a reply

/*
 * The kind of a whole disk, as its folder in sysfs says: its driver and
 * whether it rotates ("sd, rotational"); "" for anything else (partitions,
 * device-mapper, md, loop, ram and zram devices have no "device" link).
 */
std::string disk_kind(const std::string &sysfs_block, const std::string &name);

class Server {
  public:
    using Clock = std::function<int64_t()>;

    explicit Server(Config config, Clock clock = monotonic_seconds, Clock wall = unix_seconds);

    /*
     * Runs one request, given as the request line without its newline:
     * answer(), then write_due().
     */
    Reply handle(std::string_view request);

    /* The reply to a request; what a sample leaves to write waits for write_due(). */
    Reply answer(std::string_view request);

    /*
     * Writes the history and the node exporter's textfile of the last
     * compared sample, unless written already. serve() calls it once the
     * reply is on its way, so that no client waits for the disk.
     */
    void write_due();

    /*
     * Serves the clients of the listening socket until stop_fd is readable
     * (a signalfd, a pipe). Then it takes no new connection (they wait in
     * the socket's queue for whoever serves it next) and gives those under
     * way stop_grace_ms to finish. With socket_named, it asks every
     * socket_check_ms whether the socket's file is still there, and ends
     * when it is not. Returns why it ended: failed when poll or the
     * listener fails, which it also says on standard error.
     */
    enum class Served { stopped, failed, socket_gone };
    Served serve(int listener, int stop_fd, const std::function<bool()> &socket_named = {});

    /*
     * After each compared sample: the detector's finding for each whole
     * disk of it, and the unix time of the sample (0 before the first).
     */
    const std::vector<detector::Finding> &findings() const {
        return findings_;
    }
    int64_t findings_time() const {
        return findings_time_;
    }

  private:
    /* The counters a later sample at the same cadence compares with. */
    struct Baseline {
        uint32_t interval = 0;
        uint32_t window = 0;
        diskstats::Snapshot counters;
        int64_t time = 0;
        unsigned long used = 0; // the number of the sample that last set it
    };

    Reply help() const;
    Reply showsysmgr() const;
    Reply sample(const std::vector<std::string_view> &args);
    Baseline *baseline_of(uint32_t interval, uint32_t window);
    bool judges(uint32_t window, int64_t now) const;
    std::string detect(const ComparedWindow &compared);
    void learn_kinds(const diskstats::Comparison &c);
    void restore_history();
    void keep_history();
    void publish_metrics();

    Config config_;
    Clock clock_;
    Clock wall_;
    int64_t started_;
    // Read at start, until a sample compares with them; empty after that.
    diskstats::Snapshot start_counters_;
    detector::Detector detector_;
    struct Kind {
        std::string name;
        std::string kind; // disk_kind
    };
    std::vector<Kind> kinds_; // of the devices of the last compared sample, by name
    std::vector<detector::Finding> findings_;
    int64_t findings_time_ = 0;
    int64_t findings_span_s_ = 0;     // the window the findings cover
    bool writes_due_ = false;         // history and textfile of the findings not yet written
    std::vector<Baseline> baselines_; // at most baselines_max
    unsigned long samples_ = 0;
    metrics::Textfile textfile_;
};

} // namespace veridi

#endif
