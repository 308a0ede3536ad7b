#include "replay.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <map>
#include <set>

#include <dirent.h>
#include <sys/stat.h>

#include "util.h"

namespace replay {

namespace {

// The first line of every day file must equal this exactly, once a trailing carriage return is
// removed.
const char header[] = R"("ts","disk_id","throughput","latency")";
constexpr std::size_t disk_id_max = 64;
// Every loaded sample gets this one kind, so all disks of a host share it.
const char replay_kind[] = "recorded";

/* The folder's entries that are folders (hosts) or files ending in suffix, by name. */
bool entries(const std::string &dir, bool folders, std::vector<std::string> &names,
             std::string &error) {
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) {
        error = dir + ":0: cannot read the folder";
        return false;
    }
    // A dot at the start skips ".", ".." and hidden entries; an entry that stat cannot read is
    // skipped, not reported.
    for (const struct dirent *e; (e = readdir(d)) != nullptr;) {
        std::string name = e->d_name;
        if (name.empty() || name[0] == '.')
            continue;
        struct stat st;
        std::string path = dir;
        path += "/";
        path += name;
        if (stat(path.c_str(), &st) != 0)
            continue;
        // stat follows symbolic links, so a link to a folder or to a .csv file counts; "a.csv"
        // passes the length check.
        if (folders ? S_ISDIR(st.st_mode)
                    : S_ISREG(st.st_mode) && name.size() > 4 &&
                          name.compare(name.size() - 4, 4, ".csv") == 0)
            names.push_back(name);
    }
    closedir(d);
    // Sorting makes host and day order independent of readdir; names already in the vector are
    // sorted with the new ones.
    std::sort(names.begin(), names.end());
    return true;
}

/* The fields of a row at its commas; quotes around a field are taken off. */
std::vector<std::string_view> fields_of(std::string_view row) {
    std::vector<std::string_view> out;
    // Quotes do not protect commas: "\"1\",\"sda\",5,2" gives 1, sda, 5 and 2, while an empty row
    // gives one empty field.
    for (;;) {
        std::size_t comma = row.find(',');
        std::string_view f = row.substr(0, comma);
        if (f.size() >= 2 && f.front() == '"' && f.back() == '"')
            f = f.substr(1, f.size() - 2);
        out.push_back(f);
        if (comma == std::string_view::npos)
            return out;
        row.remove_prefix(comma + 1);
    }
}

/* All of text as a number of T, not below zero. */
template <typename T> bool parse_all(std::string_view text, T &value) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars takes no leading "+", and "-5" parses but fails the check against zero.
    return !text.empty() && ec == std::errc() && end == text.data() + text.size() && value >= 0;
}

bool to_number(std::string_view text, double &value) {
    // from_chars for double accepts "inf" and "nan", which isfinite rejects.
    return parse_all(text, value) && std::isfinite(value);
}

/* Why a row is malformed; empty when it is not. */
std::string parse_row(std::string_view row, int64_t &ts, detector::Sample &s) {
    std::vector<std::string_view> f = fields_of(row);
    if (f.size() != 4)
        return "4 fields expected, " + std::to_string(f.size()) + " found";
    if (!parse_all(f[0], ts))
        return "ts is not whole unix seconds";
    // Only characters above space other than a quote are allowed, so a name with a blank inside is
    // malformed.
    if (f[1].empty() || f[1].size() > disk_id_max ||
        !std::all_of(f[1].begin(), f[1].end(), [](char c) { return c > ' ' && c != '"'; }))
        return "disk_id is not a name of 1 to 64 characters";
    if (!to_number(f[2], s.throughput))
        return "throughput is not a number of bytes per second";
    if (!to_number(f[3], s.latency_ms))
        return "latency is not a number of milliseconds";
    // Name and kind are set only once every field has passed.
    s.name = f[1];
    s.kind = replay_kind;
    return "";
}

} // namespace

bool host_names(const std::string &dir, std::vector<std::string> &names, std::string &error) {
    if (!entries(dir, true, names, error))
        return false;
    if (names.empty()) {
        error = dir + ":0: no host folders in it";
        return false;
    }
    return true;
}

Load load_host(const std::string &dir, const std::string &name, Host &host, std::string &error) {
    const std::string folder = dir + "/" + name;
    std::vector<std::string> days;
    if (!entries(folder, false, days, error))
        return Load::unreadable;
    if (days.empty()) {
        error = folder + ":0: no day files (*.csv) in it";
        return Load::unreadable;
    }
    host.name = name;
    host.windows.clear();
    // Keyed by timestamp, so windows come out in ascending time whatever file a row came from.
    std::map<int64_t, Window> windows;
    // A window's rows may be in any of the host's files (a recording that
    // overlaps a day's end): a disk twice in one window is malformed.
    std::set<std::pair<int64_t, std::string>> seen;
    for (const std::string &day : days) {
        std::string path = folder;
        path += "/";
        path += day;
        std::string text;
        if (!util::read_file(path, text)) {
            error = path + ":0: cannot read the file";
            return Load::unreadable;
        }
        std::string_view rest = text;
        std::size_t line = 0;
        while (!rest.empty()) {
            std::size_t nl = rest.find('\n');
            std::string_view row = rest.substr(0, nl);
            // A last row without a newline is still read, and a trailing newline adds no empty
            // row; an empty row inside the file fails with 1 field found.
            rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
            line++;
            if (!row.empty() && row.back() == '\r')
                row.remove_suffix(1);
            std::string why;
            if (line == 1) {
                if (row != header)
                    why = std::string("the header is not ") + header;
            } else {
                int64_t ts = 0;
                detector::Sample s;
                why = parse_row(row, ts, s);
                // seen spans all of the host's day files, so a duplicate is caught even across
                // files.
                if (why.empty() && !seen.emplace(ts, s.name).second)
                    why = "a second row for " + s.name + " in the same window";
                if (why.empty()) {
                    Window &w = windows[ts];
                    w.ts = ts;
                    w.samples.push_back(std::move(s));
                }
            }
            if (!why.empty()) {
                error = path;
                error += ":" + std::to_string(line);
                error += ": malformed row: ";
                error += why;
                return Load::malformed;
            }
        }
        // Only an empty file leaves line at 0.
        if (line == 0) {
            error = path + ":1: malformed row: the header is missing";
            return Load::malformed;
        }
    }
    for (auto &[ts, w] : windows)
        host.windows.push_back(std::move(w));
    return Load::ok;
}

std::vector<std::string> flagged(const Host &host, const detector::Rule &rule) {
    // A new detector per call keeps state from carrying over between hosts; the set keeps a name
    // flagged in any window once, in sorted order.
    detector::Detector d(rule);
    std::set<std::string> failing;
    for (const Window &w : host.windows)
        for (const detector::Finding &f : d.add_window(w.ts, w.samples))
            if (f.failing)
                failing.insert(f.name);
    return {failing.begin(), failing.end()};
}

} // namespace replay
