/*
 * replay.h: recorded windows through the detector.
 *
 * A recording is a folder with one folder per host, each with one CSV file
 * per day, read in name order:
 *
 *   "ts","disk_id","throughput","latency"
 *   1658149215,"disk1",19185979.58,80.14
 *
 * ts the window's start in unix seconds, disk_id the disk (quotes
 * optional), throughput in bytes per second, latency in milliseconds per
 * I/O; one row per disk per window. The disks of a host are one kind. Each
 * window goes through Detector::add_window, as a live sample's does.
 */
#ifndef VERIDI_REPLAY_H
#define VERIDI_REPLAY_H

#include <cstdint>
#include <string>
#include <vector>

#include "detector.h"

namespace replay {

struct Window {
    int64_t ts = 0;
    std::vector<detector::Sample> samples;
};

struct Host {
    std::string name;
    std::vector<Window> windows; // by time
};

/* How reading a host folder went. */
enum class Load {
    ok,
    unreadable, // a folder or file that cannot be read, or a folder without day files
    malformed,  // a malformed row or header
};

/*
 * Reads the host folder dir/name. Unless ok, error says "FILE:LINE: what"
 * (LINE 0 for the file as a whole).
 */
Load load_host(const std::string &dir, const std::string &name, Host &host, std::string &error);

/* The host folders of dir, by name; false with error when dir cannot be read or has none. */
bool host_names(const std::string &dir, std::vector<std::string> &names, std::string &error);

/* The disks of host that the detector found failing slowly at any window, by name. */
std::vector<std::string> flagged(const Host &host, const detector::Rule &rule = {});

} // namespace replay

#endif
