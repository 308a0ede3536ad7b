// metrics.cpp: the node exporter's textfile of a sample, and its writing.
#include "metrics.h"

#include <algorithm>
#include <charconv>

#include <sys/stat.h>

#include "atomic_file.h"
#include "journal.h"

namespace metrics {

namespace {

/* The shortest decimal that reads back as the same double, appended. */
void append_number(std::string &out, double value) {
    char buf[32];
    auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), value);
    out.append(ec == std::errc() ? std::string_view(buf, static_cast<size_t>(end - buf)) : "NaN");
}

/* A label value as the text format has it: backslash, quote and newline escaped. */
std::string label_value(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '\\' || c == '"')
            out += '\\';
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out;
}

/* A disk and its labels as written, escaped once for all its lines. */
struct Labelled {
    const Disk *disk;
    std::string labels; // {device="..."}
};

/*
 * One gauge family over the disks: its help, its type, then a line per disk
 * that has a value (value returns false for one that has none). A node of
 * 10,000 disks has 10,000 lines a family: one buffer, no text made per line.
 */
template <typename Value>
void gauge(std::string &out, const std::vector<Labelled> &disks, std::string_view name,
           std::string_view help, Value value) {
    out.append("# HELP ").append(name).append(" ").append(help).append("\n");
    out.append("# TYPE ").append(name).append(" gauge\n");
    for (const Labelled &d : disks) {
        double v = 0;
        if (!value(*d.disk, v))
            continue;
        out.append(name).append(d.labels).append(" ");
        append_number(out, v);
        out += '\n';
    }
}

} // namespace

std::string render(const Sample &sample) {
    std::vector<Labelled> disks;
    disks.reserve(sample.disks.size());
    for (const Disk &d : sample.disks)
        disks.push_back({&d, "{device=\"" + label_value(d.name) + "\"}"});
    std::sort(disks.begin(), disks.end(),
              [](const Labelled &a, const Labelled &b) { return a.disk->name < b.disk->name; });
    std::string days = std::to_string(sample.days_kept);

    std::string out;
    // About 60 bytes a line, seven families of a line per disk.
    out.reserve(1024 + sample.disks.size() * 7 * 64);
    out += "# HELP veridi_last_sample_timestamp_seconds Unix time of veridi's last slow-disk "
           "sample.\n"
           "# TYPE veridi_last_sample_timestamp_seconds gauge\n"
           "veridi_last_sample_timestamp_seconds " +
           std::to_string(sample.unix_time) + "\n";
    out += "# HELP veridi_sample_window_seconds Span of the last sample's window, which its "
           "means cover.\n"
           "# TYPE veridi_sample_window_seconds gauge\n"
           "veridi_sample_window_seconds " +
           std::to_string(sample.window_s) + "\n";
    gauge(out, disks, "veridi_disk_read_latency_seconds",
          "Mean time per completed read over the last window; none without reads.",
          [](const Disk &d, double &v) {
              v = d.read_s;
              return d.reads > 0;
          });
    gauge(out, disks, "veridi_disk_write_latency_seconds",
          "Mean time per completed write over the last window; none without writes.",
          [](const Disk &d, double &v) {
              v = d.write_s;
              return d.writes > 0;
          });
    gauge(out, disks, "veridi_disk_slowdown_ratio",
          "Mean latency per I/O over the median of its peers' (the other devices of its kind) "
          "in the last window; none without a verdict.",
          [](const Disk &d, double &v) {
              v = d.slowdown;
              return d.slowdown > 0;
          });
    gauge(out, disks, "veridi_disk_peers",
          "Devices of its kind it was compared with in the last window; 0: too few for a "
          "verdict.",
          [](const Disk &d, double &v) {
              v = static_cast<double>(d.peers);
              return true;
          });
    gauge(out, disks, "veridi_disk_slow_daily_verdicts",
          "Of the last " + days +
              " days, those judged slow: slower than its peers in most windows.",
          [](const Disk &d, double &v) {
              v = d.slow_days;
              return true;
          });
    gauge(out, disks, "veridi_disk_daily_verdicts",
          "Of the last " + days + " days, those with enough windows compared to be judged.",
          [](const Disk &d, double &v) {
              v = d.judged_days;
              return true;
          });
    gauge(out, disks, "veridi_disk_failing_slowly",
          "1 when the device is failing slowly: slower than its peers on enough of the last " +
              days + " days; else 0.",
          [](const Disk &d, double &v) {
              v = d.failing ? 1 : 0;
              return true;
          });
    return out;
}

void Textfile::publish(std::string_view content) {
    if (dir_.empty())
        return;
    std::string path = dir_ + "/" + textfile_name;
    std::string problem;
    util::Priority priority = util::Priority::warning;
    struct stat st {};
    if (stat(dir_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        // Expected where the node exporter is not installed: said once, plainly.
        problem = "veridi: no folder " + dir_ + ", so no metrics for the node exporter (" +
                  textfile_name + ") until there is one";
        priority = util::Priority::info;
    } else if (std::string error; !write_file_atomically(path, content, error)) {
        problem = "veridi: metrics for the node exporter not written: " + error;
    }
    if (problem != problem_) {
        if (!problem.empty())
            util::log_line(log_, priority, "%s", problem.c_str());
        else
            util::log_line(log_, util::Priority::info, "veridi: metrics written to %s",
                           path.c_str());
    }
    problem_ = std::move(problem);
}

} // namespace metrics
