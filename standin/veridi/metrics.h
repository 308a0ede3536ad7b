/*
 * metrics.h: what a sample found, as a textfile for the node exporter's
 * textfile collector, which serves every *.prom file of its folder to
 * Prometheus.
 *
 * The names follow the node exporter's own disk metrics and Prometheus'
 * rules: the prefix veridi_, one label, device, base units (seconds, not
 * milliseconds), every family a gauge with its # HELP and # TYPE. A value
 * that the sample did not measure (the time per read of a device that had
 * no reads, the slowdown of a device without a verdict) is left out rather
 * than given as 0: an alert on it then sees nothing instead of a false
 * value.
 *
 * Textfile writes the file after each sample, in one step
 * (write_file_atomically), so the collector never serves half of it.
 */
#ifndef VERIDI_METRICS_H
#define VERIDI_METRICS_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace metrics {

inline constexpr char default_textfile_dir[] = "/var/lib/prometheus/node-exporter";
inline constexpr char textfile_name[] = "veridi.prom";

/* One device after a sample. */
struct Disk {
    std::string name;
    uint64_t reads = 0; // completed over the window
    uint64_t writes = 0;
    double read_s = 0; // mean time per completed read over the window
    double write_s = 0;
    double slowdown = 0;      // mean latency per I/O over its peers' median; 0: no verdict
    std::size_t peers = 0;    // devices of its kind it was compared with
    unsigned slow_days = 0;   // of the days kept, those it was slow on
    unsigned judged_days = 0; // of the days kept, those with enough windows to judge
    bool failing = false;     // failing slowly: slow on enough of the days kept
};

struct Sample {
    int64_t unix_time = 0; // when it was taken
    int64_t window_s = 0;  // the span its means cover
    int days_kept = 0;     // the days the detector remembers per device
    std::vector<Disk> disks;
};

/* The textfile of one sample. */
std::string render(const Sample &sample);

/*
 * The file veridi.prom in a folder, written after each sample. A folder
 * that is missing (the node exporter is not installed) is skipped, and
 * said once in one line on the log, not at every sample; so is a write that
 * fails (a full disk, a read-only folder), at warning priority. When the
 * file is written again after either, one line says so. An empty folder
 * name writes nothing.
 */
class Textfile {
  public:
    explicit Textfile(std::string dir, FILE *log = stderr) : dir_(std::move(dir)), log_(log) {}

    /* Writes content as the file, or says why not (once). */
    void publish(std::string_view content);

    const std::string &dir() const {
        return dir_;
    }

  private:
    std::string dir_;
    FILE *log_;
    std::string problem_; // what the last publish could not do; "" when it wrote
};

} // namespace metrics

#endif
