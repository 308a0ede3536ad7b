#include "veridi_server.h"

#include <cerrno>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>

#include <algorithm>
#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "atomic_file.h"
#include "journal.h"
#include "util.h"
#include "veridi_protocol.h"

namespace veridi {

namespace {

const char sample_usage[] = "usage: Dadoza::sample_slowdisk INTERVAL WINDOW\n";

/* Splits a request at single blanks; empty on a malformed request. */
std::vector<std::string_view> split_request(std::string_view line) {
    std::vector<std::string_view> words;
    size_t start = 0;
    for (size_t i = 0; i <= line.size(); i++) {
        if (i < line.size() && line[i] != ' ') {
            if (!is_word_char(line[i]))
                return {};
            continue;
        }
        if (i == start) // empty word: leading, trailing or doubled blank
            return {};
        words.push_back(line.substr(start, i - start));
        start = i + 1;
    }
    return words;
}

/* A whole number of seconds from 1 to 2^32 - 1, in plain decimal digits. */
bool parse_seconds(std::string_view word, uint32_t &value) {
    if (word.empty() || word.front() < '0' || word.front() > '9')
        return false;
    auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
    return ec == std::errc() && end == word.data() + word.size() && value > 0;
}

constexpr size_t quoted_max = 64;     // characters of an unknown command quoted back
constexpr size_t trim_devices = 4096; // from this many, a sample returns its memory

std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

std::string format(const char *fmt, ...) {
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    return buf;
}

std::string header_of(const Reply &r) {
    return format("%d %zu\n", r.status, r.text.size());
}

/* "  LABEL: a b c and 7 more\n": the names shown, then how many were left out. */
std::string name_list(const char *label, const std::vector<const std::string *> &shown,
                      size_t total) {
    if (total == 0)
        return "";
    std::string line = std::string("  ") + label + ":";
    for (const std::string *name : shown)
        line += " " + *name;
    if (total > shown.size())
        line += format(" and %zu more", total - shown.size());
    return line + "\n";
}

/* The first listed_names_max of names. */
std::vector<const std::string *> first_names(const std::vector<std::string> &names) {
    std::vector<const std::string *> out;
    for (size_t i = 0; i < names.size() && i < listed_names_max; i++)
        out.push_back(&names[i]);
    return out;
}

double worst_ms(const diskstats::DeviceLatency &d) {
    return std::max(d.read_ms, d.write_ms);
}

/*
 * The body of a compared sample: the slow devices first, worst first, then
 * the other active ones by name, at most listed_devices_max lines; the idle,
 * new, reset and gone devices by name, at most listed_names_max each; the
 * counts.
 */
std::string describe(const diskstats::Comparison &c, double threshold_ms) {
    std::vector<const diskstats::DeviceLatency *> active;
    std::vector<const std::string *> idle;
    size_t idle_count = 0;
    size_t slow = 0;
    active.reserve(c.devices.size());
    for (const diskstats::DeviceLatency &d : c.devices) {
        if (d.reads == 0 && d.writes == 0) {
            if (idle.size() < listed_names_max)
                idle.push_back(&d.name);
            idle_count++;
            continue;
        }
        active.push_back(&d);
        slow += d.slow ? 1 : 0;
    }
    auto first_slow = std::stable_partition(
        active.begin(), active.end(), [](const diskstats::DeviceLatency *d) { return d->slow; });
    size_t listed = std::min(active.size(), listed_devices_max);
    auto worse = [](const diskstats::DeviceLatency *a, const diskstats::DeviceLatency *b) {
        return worst_ms(*a) != worst_ms(*b) ? worst_ms(*a) > worst_ms(*b) : a->name < b->name;
    };
    auto sorted_end = active.begin() + static_cast<std::ptrdiff_t>(std::min(listed, slow));
    std::partial_sort(active.begin(), sorted_end, first_slow, worse);

    std::string out;
    for (size_t i = 0; i < listed; i++) {
        const diskstats::DeviceLatency &d = *active[i];
        out += format("  %s %s: %llu reads, %.2f ms/read; %llu writes, %.2f ms/write\n",
                      d.slow ? "SLOW" : "    ", d.name.c_str(),
                      static_cast<unsigned long long>(d.reads), d.read_ms,
                      static_cast<unsigned long long>(d.writes), d.write_ms);
    }
    if (active.size() > listed) {
        size_t slow_listed = std::min(slow, listed);
        out += format("  and %zu more active devices, %zu of them slow\n", active.size() - listed,
                      slow - slow_listed);
    }
    out += name_list("idle", idle, idle_count);
    out += name_list("new, baseline set", first_names(c.appeared), c.appeared.size());
    out += name_list("reset, baseline set", first_names(c.reset), c.reset.size());
    out += name_list("gone", first_names(c.vanished), c.vanished.size());
    out += format("  %zu slow of %zu devices (threshold %.1f ms)\n", slow, c.devices.size(),
                  threshold_ms);
    return out;
}

} // namespace

int64_t monotonic_seconds() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec;
}

int64_t unix_seconds() {
    return static_cast<int64_t>(time(nullptr));
}

std::string disk_kind(const std::string &sysfs_block, const std::string &name) {
    if (sysfs_block.empty() || name.empty() || name[0] == '.')
        return "";
    std::string sysname = name; // sysfs writes a "/" of a device's name as "!"
    std::replace(sysname.begin(), sysname.end(), '/', '!');
    const std::string dir = sysfs_block + "/" + sysname;
    struct stat st;
    if (stat((dir + "/device").c_str(), &st) != 0)
        return "";
    // "0" or "1" and a newline: one small read, not a whole file's buffer.
    char rotational = 0;
    int fd = open((dir + "/queue/rotational").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return "";
    ssize_t got = read(fd, &rotational, 1);
    close(fd);
    if (got != 1)
        return "";
    std::string kind = rotational == '1' ? "rotational" : "non-rotational";
    // The driver of the disk, or of the controller its "device" stands for.
    for (const char *link : {"/device/driver", "/device/device/driver"}) {
        char target[256];
        ssize_t n = readlink((dir + link).c_str(), target, sizeof(target) - 1);
        if (n <= 0)
            continue;
        std::string_view driver(target, static_cast<size_t>(n));
        driver = driver.substr(driver.rfind('/') + 1);
        return std::string(driver) + ", " + kind;
    }
    return kind;
}

Server::Server(Config config, Clock clock, Clock wall)
    : config_(std::move(config)), clock_(std::move(clock)), wall_(std::move(wall)),
      started_(clock_()), textfile_(config_.textfile_dir) {
    std::string text;
    if (util::read_file(config_.diskstats_path, text))
        start_counters_ = diskstats::parse(text);
    restore_history();
}

/* The history of a previous run; a missing file is a first start. */
void Server::restore_history() {
    if (config_.state_dir.empty())
        return;
    const std::string path = config_.state_dir + "/" + history_file;
    std::string bytes;
    if (!util::read_file(path, bytes)) {
        if (errno != ENOENT)
            util::log_line(stderr, util::Priority::warning,
                           "veridi: cannot read the history %s: %s; starting afresh", path.c_str(),
                           strerror(errno));
        return;
    }
    std::string why;
    if (!detector_.restore(bytes, why))
        util::log_line(stderr, util::Priority::warning,
                       "veridi: the history %s is %s; starting afresh", path.c_str(), why.c_str());
}

/* The history, replaced in one step: a crash or a full disk leaves the previous one. */
void Server::keep_history() {
    if (config_.state_dir.empty())
        return;
    std::string error;
    if (!write_file_atomically(config_.state_dir + "/" + history_file, detector_.serialize(),
                               error))
        util::log_line(stderr, util::Priority::error, "veridi: cannot keep the history: %s",
                       error.c_str());
}

/*
 * The kind of each device compared, in their order (by name): kept from the
 * previous compared sample for a device compared then too, read from sysfs
 * for one that was not. A device new, replaced (reset) or gone since is
 * not compared in that window, so its kind goes and is read again once it
 * is compared.
 */
void Server::learn_kinds(const diskstats::Comparison &c) {
    std::vector<Kind> kinds;
    kinds.reserve(c.devices.size());
    auto known = kinds_.begin();
    for (const diskstats::DeviceLatency &d : c.devices) {
        while (known != kinds_.end() && known->name < d.name)
            ++known;
        if (known != kinds_.end() && known->name == d.name)
            kinds.push_back(std::move(*known++));
        else
            kinds.push_back({d.name, disk_kind(config_.sysfs_block, d.name)});
    }
    kinds_ = std::move(kinds);
}

/*
 * The detector's view of a compared sample: the finding that leads the
 * reply, each failing disk also said on the log at warning priority.
 */
std::string Server::detect(const ComparedWindow &compared) {
    const diskstats::Comparison &c = compared.comparison;
    // A replaced disk is another disk: its history goes.
    for (const std::string &name : c.reset)
        detector_.forget(name);
    learn_kinds(c);
    std::vector<detector::Sample> samples;
    samples.reserve(c.devices.size());
    const double span = static_cast<double>(std::max<int64_t>(compared.span_s, 1));
    for (size_t i = 0; i < c.devices.size(); i++) {
        const diskstats::DeviceLatency &d = c.devices[i];
        const std::string &kind = kinds_[i].kind;
        if (kind.empty())
            continue;
        uint64_t ops = d.reads + d.writes;
        detector::Sample x;
        x.name = d.name;
        x.kind = kind;
        x.latency_ms = ops == 0 ? 0 : static_cast<double>(d.busy_ms) / static_cast<double>(ops);
        x.throughput = static_cast<double>(d.bytes) / span;
        x.read_s = d.read_ms / 1000;
        x.write_s = d.write_ms / 1000;
        x.reads = d.reads;
        x.writes = d.writes;
        samples.push_back(std::move(x));
    }
    findings_time_ = wall_();
    findings_ = detector_.add_window(findings_time_, samples);
    findings_span_s_ = compared.span_s;
    writes_due_ = true;

    std::vector<const detector::Finding *> failing;
    size_t compared_now = 0;
    size_t slower_now = 0;
    for (const detector::Finding &f : findings_) {
        if (f.failing)
            failing.push_back(&f);
        compared_now += f.peers > 0 ? 1 : 0;
        slower_now += f.peers > 0 && f.slowdown >= detector_.rule().slow_ratio ? 1 : 0;
    }
    std::sort(failing.begin(), failing.end(), [](const auto *a, const auto *b) {
        return a->typical != b->typical ? a->typical > b->typical : a->name < b->name;
    });
    std::string out;
    for (size_t i = 0; i < failing.size() && i < listed_findings_max; i++) {
        const detector::Finding &f = *failing[i];
        std::string now = f.peers > 0 ? format("%.2f times its %zu peers", f.slowdown, f.peers)
                                      : std::string("no verdict");
        std::string line = format("%s is failing slowly: %.2f times its peers' median latency "
                                  "on %u of the last %d days (this window: %s; %s)",
                                  f.name.c_str(), f.typical, f.slow_days, detector::days_kept,
                                  now.c_str(), f.kind.c_str());
        util::log_line(stderr, util::Priority::warning, "veridi: %s", line.c_str());
        out += "FAILING SLOWLY: " + line + "\n";
    }
    if (failing.size() > listed_findings_max)
        out += format("FAILING SLOWLY: and %zu more disks\n", failing.size() - listed_findings_max);
    if (findings_.empty()) {
        out += "fail-slow: no whole disks to compare" +
               (config_.sysfs_block.empty() ? std::string(" (no sysfs given)")
                                            : " in " + config_.sysfs_block) +
               "\n";
    } else {
        out += format("fail-slow: %zu of %zu disks failing slowly; in this window %zu compared "
                      "with %zu or more peers of their kind, %zu of them %.2f times their "
                      "peers or slower\n",
                      failing.size(), findings_.size(), compared_now, detector_.rule().peers_min,
                      slower_now, detector_.rule().slow_ratio);
    }
    return out;
}

Reply Server::handle(std::string_view request) {
    Reply r = answer(request);
    write_due();
    return r;
}

void Server::write_due() {
    if (!writes_due_)
        return;
    writes_due_ = false;
    keep_history();
    publish_metrics();
}

Reply Server::answer(std::string_view request) {
    std::vector<std::string_view> words = split_request(request);
    if (words.empty())
        return {status_bad_request, "malformed request\n"};

    std::string_view cmd = words.front();
    std::vector<std::string_view> args(words.begin() + 1, words.end());
    if (cmd == "help" || cmd == "showsysmgr") {
        if (!args.empty())
            return {status_bad_request,
                    format("%.*s takes no arguments\n", static_cast<int>(cmd.size()), cmd.data())};
        return cmd == "help" ? help() : showsysmgr();
    }
    if (cmd == "Dadoza::sample_slowdisk")
        return sample(args);
    // The reply quotes the start of a long name, so that it stays one line.
    return {status_unknown_command,
            format("unknown command %.*s; \"help\" lists the commands\n",
                   static_cast<int>(std::min(cmd.size(), quoted_max)), cmd.data())};
}

Reply Server::help() const {
    std::string text =
        "veridi commands:\n"
        "  help\n"
        "      This text.\n"
        "  showsysmgr\n"
        "      Status of the system manager; succeeds while veridi serves.\n"
        "  Dadoza::sample_slowdisk INTERVAL WINDOW\n"
        "      Takes a slow-disk sample: for each block device, the average time per\n"
        "      completed read and per completed write since the previous sample. The\n"
        "      reply lists the slow devices first (an average above " +
        format("%.1f", config_.threshold_ms) +
        " ms), worst\n"
        "      first, then the other active ones, at most " +
        format("%zu", listed_devices_max) + " devices; it names at most " +
        format("%zu", listed_names_max) +
        "\n"
        "      idle, new, reset and gone devices each, and counts all of them.\n"
        "      INTERVAL  the sampling interval in seconds: how often the caller takes\n"
        "                a sample.\n"
        "      WINDOW    the window each sample covers in seconds: the span back to the\n"
        "                previous sample that the averages are meant to cover.\n"
        "      Both are whole numbers of seconds from 1 to 4294967295. The first\n"
        "      sample covers the window since veridi started; the first at another\n"
        "      cadence sets its baseline. A previous sample more than INTERVAL + WINDOW\n"
        "      seconds old (missed or paused cycles) is not compared with: the sample\n"
        "      sets the baseline again. Each INTERVAL and WINDOW has a baseline of its\n"
        "      own (the " +
        format("%zu", baselines_max) +
        " used last are kept), so callers at another cadence never shorten\n"
        "      the window of a caller. A device whose counters went back (replaced\n"
        "      under the same name) is reset: named, not compared, its baseline set.\n"
        "      Before the devices, the reply says which disks are failing slowly:\n"
        "      each whole disk is compared with the other disks of its kind (driver,\n"
        "      rotational or not) in the same window, and one that was 1.2 times its\n"
        "      peers' median latency or slower on most windows of 3 of the last 7\n"
        "      days is failing slowly; at least 3 peers are needed for a verdict.\n"
        "      Only the windows of the longest WINDOW in use are judged: a caller at\n"
        "      a shorter one is told so and adds nothing to the days.\n"
        "Status: 0 success, 1 the command failed, 2 unknown command, 3 malformed\n"
        "request or bad arguments.\n";
    return {status_ok, text};
}

Reply Server::showsysmgr() const {
    return {status_ok, format("sysmgr: up; veridi serving for %lld s, %lu samples taken\n",
                              static_cast<long long>(clock_() - started_), samples_)};
}

/*
 * Whether a compared sample of this window goes to the detector: the windows
 * of one cadence only, the longest of those in use (sampled within their
 * INTERVAL + WINDOW). Another caller's shorter windows, however many, never
 * outvote the service's in a day's verdict, nor say its findings again.
 */
bool Server::judges(uint32_t window, int64_t now) const {
    return std::none_of(baselines_.begin(), baselines_.end(), [&](const Baseline &b) {
        return b.used != 0 && b.window > window &&
               now - b.time <= static_cast<int64_t>(b.interval) + b.window;
    });
}

Server::Baseline *Server::baseline_of(uint32_t interval, uint32_t window) {
    for (Baseline &b : baselines_)
        if (b.interval == interval && b.window == window)
            return &b;
    Baseline fresh;
    fresh.interval = interval;
    fresh.window = window;
    if (baselines_.size() < baselines_max)
        return &baselines_.emplace_back(std::move(fresh));
    // A new cadence takes the place of the one used least recently.
    Baseline *oldest = &baselines_.front();
    for (Baseline &b : baselines_)
        oldest = b.used < oldest->used ? &b : oldest;
    *oldest = std::move(fresh);
    return oldest;
}

Reply Server::sample(const std::vector<std::string_view> &args) {
    uint32_t interval = 0;
    uint32_t window = 0;
    if (args.size() != 2)
        return {status_bad_request, sample_usage};
    if (!parse_seconds(args[0], interval) || !parse_seconds(args[1], window))
        return {status_bad_request,
                std::string("INTERVAL and WINDOW must be whole seconds from 1 to 4294967295; ") +
                    sample_usage};

    diskstats::Snapshot snap;
    {
        std::string text;
        if (!util::read_file(config_.diskstats_path, text))
            return {status_failed, "cannot read " + config_.diskstats_path + "\n"};
        snap = diskstats::parse(text);
    }
    if (snap.empty())
        return {status_failed, "no block devices in " + config_.diskstats_path + "\n"};

    int64_t now = clock_();
    samples_++;
    std::string out =
        format("slow-disk sample %lu (interval %u s, window %u s): ", samples_, interval, window);
    Baseline &base = *baseline_of(interval, window);
    int64_t age = now - base.time;
    // The first line says what the sample covers; the detector's finding
    // follows it, then the window's devices.
    if (base.used == 0 && !start_counters_.empty()) {
        // The first sample since the start: the window since the start.
        age = now - started_;
        ComparedWindow compared{interval, window, age,
                                diskstats::compare(start_counters_, snap, config_.threshold_ms)};
        start_counters_ = diskstats::Snapshot();
        out += format("%lld s since veridi started\n", static_cast<long long>(age));
        out += detect(compared);
        out += describe(compared.comparison, config_.threshold_ms);
    } else if (base.used == 0) {
        out += format("baseline set for %zu devices\n", snap.size());
    } else if (age > static_cast<int64_t>(interval) + window) {
        out += format("previous sample %lld s old, baseline set again for %zu devices\n",
                      static_cast<long long>(age), snap.size());
    } else {
        ComparedWindow compared{interval, window, age,
                                diskstats::compare(base.counters, snap, config_.threshold_ms)};
        out += format("%lld s since the previous sample\n", static_cast<long long>(age));
        if (judges(window, now))
            out += detect(compared);
        else
            out += "fail-slow: this window not judged; another caller samples a longer one\n";
        out += describe(compared.comparison, config_.threshold_ms);
    }
    // The baseline moves now, read or not read: a reply lost on the way
    // loses what it said, not the next window.
    base.counters = std::move(snap);
    base.time = now;
    base.used = samples_;
    // The text, the old counters and the comparison of a large node were
    // megabytes, freed by now: they go back to the system at once, so that
    // veridi stays small between samples. A small node's few pages are not
    // worth the walk over the heap.
    if (base.counters.size() >= trim_devices)
        malloc_trim(0);
    return {status_ok, out};
}

/* The node exporter's textfile of the detector's findings of a sample. */
void Server::publish_metrics() {
    if (textfile_.dir().empty())
        return;
    metrics::Sample m;
    m.unix_time = findings_time_;
    m.window_s = findings_span_s_;
    m.days_kept = detector::days_kept;
    m.disks.reserve(findings_.size());
    for (const detector::Finding &f : findings_)
        m.disks.push_back({f.name, f.reads, f.writes, f.read_s, f.write_s, f.slowdown, f.peers,
                           f.slow_days, f.days, f.failing});
    textfile_.publish(metrics::render(m));
}

namespace {

/*
 * One connection: its request, then its reply, then its client's close.
 * Once the whole reply is sent, input is read and dropped until the client
 * closes, so that the server never closes on unread input: no client sees
 * a reset.
 */
struct Connection {
    enum class State { request, reply, answered };

    int fd = -1;
    State state = State::request;
    int64_t accepted_ms = 0;
    int64_t deadline_ms = 0;
    std::string in;  // the request so far, at most max_request bytes
    std::string out; // the reply as sent
    size_t sent = 0;
};

constexpr int sample_descriptors = 2; // a sample's own files (the counters)
constexpr int poll_max_ms = 60000;

bool would_block(int err) {
    return err == EAGAIN || err == EWOULDBLOCK || err == EINTR;
}

void finish(Connection &c) {
    close(c.fd);
    c.fd = -1;
}

/* Sends what the socket takes now; false when the client is gone. */
bool send_some(Connection &c) {
    while (c.sent < c.out.size()) {
        ssize_t n =
            send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0)
            return would_block(errno);
        c.sent += static_cast<size_t>(n);
    }
    // All of it is on its way: the client reads to the end, then closes.
    shutdown(c.fd, SHUT_WR);
    c.state = Connection::State::answered;
    c.out = std::string();
    return true;
}

/* One line in the log for a request that failed: what was asked, what it got. */
void log_failed(std::string_view request, const Reply &r) {
    if (r.status == status_ok)
        return;
    std::string asked(request.substr(0, std::min(request.find(' '), quoted_max)));
    for (char &ch : asked)
        ch = is_word_char(ch) ? ch : '?';
    std::string_view said(r.text);
    said = said.substr(0, said.find('\n'));
    util::log_line(stderr,
                   r.status == status_failed ? util::Priority::error : util::Priority::warning,
                   "veridi: \"%s\" failed with status %d: %.*s", asked.c_str(), r.status,
                   static_cast<int>(said.size()), said.data());
}

void respond(Connection &c, const Reply &r) {
    log_failed(c.in, r);
    c.out = header_of(r) + r.text;
    c.sent = 0;
    c.state = Connection::State::reply;
    if (!send_some(c))
        finish(c);
}

/* Reads what there is of the request; answers once it is whole or too long. */
void read_request(Server &server, Connection &c) {
    char buf[max_request];
    ssize_t n = recv(c.fd, buf, max_request - c.in.size(), MSG_DONTWAIT);
    if (n < 0) {
        if (!would_block(errno))
            finish(c);
        return;
    }
    if (n == 0) {
        if (c.in.empty())
            finish(c); // the client left without asking anything
        else
            respond(c, {status_bad_request, "truncated request\n"});
        return;
    }
    c.in.append(buf, static_cast<size_t>(n));
    size_t nl = c.in.find('\n');
    if (nl != std::string::npos) {
        c.in.resize(nl);
        respond(c, server.answer(c.in));
        server.write_due(); // the reply is on its way: the disk's work comes after
    } else if (c.in.size() >= max_request) {
        respond(c, {status_bad_request, "request too long\n"});
    }
}

/* After the reply: input is dropped until the client closes. */
void drain(Connection &c) {
    char buf[4096];
    for (;;) {
        ssize_t n = recv(c.fd, buf, sizeof(buf), MSG_DONTWAIT);
        if (n > 0)
            continue;
        if (n == 0 || !would_block(errno))
            finish(c); // closed (its reply with it whole), or gone
        return;
    }
}

/* The whole exchange took too long: a waiting request gets a short answer. */
void expire(Connection &c) {
    if (c.state == Connection::State::request) {
        Reply late{status_bad_request, "no complete request in time\n"};
        std::string r = header_of(late) + late.text;
        (void)!send(c.fd, r.data(), r.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    }
    finish(c);
}

void end_all(std::vector<Connection> &conns) {
    for (Connection &c : conns)
        finish(c);
}

/*
 * The table holds one more than its bound, the newcomer last. The one to go
 * is the oldest that has its whole reply (its client reads it to the end as
 * ever: nothing is lost), else the one waiting longest for its request past
 * its grace, else the newcomer once its own short wait is over. So a client
 * that sends its request promptly is never the one: within its grace it
 * keeps its slot, and as a newcomer it is answered within its wait.
 * conns.size() when none goes yet.
 */
size_t choose_leaving(const std::vector<Connection> &conns, int64_t now, const Config &config) {
    size_t none = conns.size();
    size_t answered = none;
    size_t waiting = none;
    for (size_t i = 0; i < conns.size(); i++) {
        const Connection &c = conns[i];
        if (c.state == Connection::State::answered &&
            (answered == none || c.accepted_ms < conns[answered].accepted_ms))
            answered = i;
        if (c.state == Connection::State::request &&
            now - c.accepted_ms >= config.request_grace_ms &&
            (waiting == none || c.accepted_ms < conns[waiting].accepted_ms))
            waiting = i;
    }
    if (answered != none)
        return answered;
    if (waiting != none)
        return waiting;
    return now - conns.back().accepted_ms >= config.newcomer_wait_ms ? conns.size() - 1 : none;
}

/* Over the bound, the one chosen goes (if any may yet). */
void make_room(std::vector<Connection> &conns, size_t max_connections, int64_t now,
               const Config &config) {
    if (conns.size() <= max_connections)
        return;
    size_t leaving = choose_leaving(conns, now, config);
    if (leaving == conns.size())
        return;
    finish(conns[leaving]);
    conns.erase(conns.begin() + static_cast<std::ptrdiff_t>(leaving));
}

/* Descriptors open now: those that stay open while the server runs. */
int open_descriptors() {
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr)
        return 16;  // no /proc: a guess that leaves room
    int count = -1; // the folder's own
    for (const struct dirent *e; (e = readdir(dir)) != nullptr;)
        count += e->d_name[0] != '.';
    closedir(dir);
    return count;
}

/*
 * As many connections as the descriptor limit leaves room for, after those
 * open now, a sample's own files and one newcomer over the bound: so a
 * sample can always read its counters, and accept seldom runs out.
 */
size_t connections_allowed(size_t wanted) {
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return wanted;
    long room =
        static_cast<long>(std::min<rlim_t>(limit.rlim_cur, std::numeric_limits<int>::max())) -
        open_descriptors() - sample_descriptors - 1;
    size_t allowed = static_cast<size_t>(std::max(1L, room));
    if (allowed < wanted)
        util::log_line(stderr, util::Priority::warning,
                       "veridi: the descriptor limit of %llu leaves room for %zu connections at "
                       "once, not %zu",
                       static_cast<unsigned long long>(limit.rlim_cur), allowed, wanted);
    return std::min(allowed, wanted);
}

bool out_of_descriptors(int err) {
    return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

} // namespace

Server::Served Server::serve(int listener, int stop_fd, const std::function<bool()> &socket_named) {
    std::vector<Connection> conns;
    std::vector<struct pollfd> fds;
    const int flags = fcntl(listener, F_GETFL);
    fcntl(listener, F_SETFL, flags | O_NONBLOCK);
    const size_t max_connections = connections_allowed(config_.max_connections);
    int64_t listener_rests_until = 0; // out of descriptors: accept nothing before then
    int64_t stop_by = 0; // asked to stop: the end of the grace for the connections under way
    int64_t next_check = util::monotonic_ms() + config_.socket_check_ms;

    for (;;) {
        int64_t now = util::monotonic_ms();
        int64_t wake = now + poll_max_ms;
        // A newcomer over the bound waits for its request: no other is taken.
        bool full = conns.size() > max_connections;
        if (full)
            wake = conns.back().accepted_ms + config_.newcomer_wait_ms;
        bool resting = full || now < listener_rests_until;
        if (now < listener_rests_until)
            wake = std::min(wake, listener_rests_until);
        // Once stopping, neither the stop nor new clients are polled for:
        // they wait in the socket's queue for the next server.
        bool stopping = stop_by != 0;
        fds.assign({{stopping ? -1 : stop_fd, POLLIN, 0},
                    {stopping || resting ? -1 : listener, POLLIN, 0}});
        if (stopping)
            wake = std::min(wake, stop_by);
        else if (socket_named)
            wake = std::min(wake, next_check);
        for (Connection &c : conns) {
            // Input while the request comes and once answered (dropped
            // then); room for output while the reply goes.
            short events = c.state == Connection::State::reply ? POLLOUT : POLLIN;
            fds.push_back({c.fd, events, 0});
            wake = std::min(wake, c.deadline_ms);
        }
        int n = poll(fds.data(), fds.size(), static_cast<int>(std::max<int64_t>(0, wake - now)));
        if (n < 0 && errno != EINTR) {
            util::log_line(stderr, util::Priority::error, "veridi: poll: %s", strerror(errno));
            return Served::failed;
        }
        now = util::monotonic_ms();
        if (n > 0 && fds[0].revents != 0)
            stop_by = now + config_.stop_grace_ms;
        for (size_t i = 0; i < conns.size(); i++) {
            Connection &c = conns[i];
            short revents = n > 0 ? fds[i + 2].revents : short{0};
            if (now >= c.deadline_ms) {
                expire(c);
            } else if (revents == 0) {
                continue;
            } else if (c.state == Connection::State::request) {
                read_request(*this, c);
            } else if (c.state == Connection::State::reply) {
                if ((revents & (POLLERR | POLLHUP)) != 0 || !send_some(c))
                    finish(c);
            } else {
                drain(c);
            }
        }
        std::erase_if(conns, [](const Connection &c) { return c.fd < 0; });
        make_room(conns, max_connections, now, config_);

        if (stop_by != 0) {
            if (!conns.empty() && now < stop_by)
                continue;
            end_all(conns);
            return Served::stopped;
        }
        if (socket_named && now >= next_check) {
            if (!socket_named()) {
                end_all(conns);
                return Served::socket_gone;
            }
            next_check = now + config_.socket_check_ms;
        }
        if (n > 0 && (fds[1].revents & (POLLERR | POLLNVAL)) != 0) {
            util::log_line(stderr, util::Priority::error, "veridi: the listening socket failed");
            return Served::failed;
        }
        if (n <= 0 || (fds[1].revents & POLLIN) == 0)
            continue;
        // One new client per round, after the closes of this round. The
        // peer's address is not wanted: accept4 takes null for it.
        // cppcheck-suppress nullPointer
        int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            // Out of descriptors the listener stays readable: it rests a
            // little instead of being polled in a busy loop.
            if (out_of_descriptors(errno))
                listener_rests_until = now + config_.accept_backoff_ms;
            continue; // or gone already
        }
        Connection c;
        c.fd = fd;
        c.accepted_ms = now;
        c.deadline_ms = now + config_.exchange_deadline_ms;
        conns.push_back(std::move(c));
        // Read at once: a request that came with the connection is answered
        // in this round.
        read_request(*this, conns.back());
        if (conns.back().fd < 0)
            conns.pop_back();
        make_room(conns, max_connections, now, config_);
    }
}

} // namespace veridi
