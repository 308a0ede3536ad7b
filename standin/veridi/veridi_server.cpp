#include "veridi_server.h"

#include <cerrno>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <limits>
#include <sstream>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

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

std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

std::string format(const char *fmt, ...) {
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    return buf;
}

bool send_all(int fd, const std::string &data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool send_reply(int fd, const Reply &r) {
    return send_all(fd, format("%d %zu\n", r.status, r.text.size()) + r.text);
}

} // namespace

int64_t monotonic_seconds() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec;
}

Server::Server(Config config, Clock clock)
    : config_(std::move(config)), clock_(std::move(clock)), started_(clock_()) {}

Reply Server::handle(std::string_view request) {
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
    return {status_unknown_command, format("unknown command %.*s; \"help\" lists the commands\n",
                                           static_cast<int>(cmd.size()), cmd.data())};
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
        "      completed read and per completed write since the previous sample, and\n"
        "      a SLOW line for each device whose average exceeds the threshold (" +
        format("%.1f", config_.threshold_ms) +
        " ms).\n"
        "      INTERVAL  the sampling interval in seconds: how often the caller takes\n"
        "                a sample.\n"
        "      WINDOW    the window each sample covers in seconds: the span back to the\n"
        "                previous sample that the averages are meant to cover.\n"
        "      Both are whole numbers of seconds from 1 to 4294967295. The first\n"
        "      sample sets the baseline. A previous sample more than INTERVAL + WINDOW\n"
        "      seconds old (missed or paused cycles) is not compared with: the sample\n"
        "      sets the baseline again.\n"
        "Status: 0 success, 1 the command failed, 2 unknown command, 3 malformed\n"
        "request or bad arguments.\n";
    return {status_ok, text};
}

Reply Server::showsysmgr() const {
    return {status_ok, format("sysmgr: up; veridi serving for %lld s, %lu samples taken\n",
                              static_cast<long long>(clock_() - started_), samples_)};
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

    std::string text;
    if (!util::read_file(config_.diskstats_path, text))
        return {status_failed, "cannot read " + config_.diskstats_path + "\n"};
    diskstats::Snapshot snap = diskstats::parse(text);
    if (snap.empty())
        return {status_failed, "no block devices in " + config_.diskstats_path + "\n"};

    int64_t now = clock_();
    samples_++;
    std::string out =
        format("slow-disk sample %lu (interval %u s, window %u s): ", samples_, interval, window);
    int64_t age = now - baseline_time_;
    if (!baseline_) {
        out += format("baseline set for %zu devices\n", snap.size());
    } else if (age > static_cast<int64_t>(interval) + window) {
        out += format("previous sample %lld s old, baseline set again for %zu devices\n",
                      static_cast<long long>(age), snap.size());
    } else {
        diskstats::Comparison c = diskstats::compare(*baseline_, snap, config_.threshold_ms);
        out += format("%lld s since the previous sample\n", static_cast<long long>(age));
        std::string idle;
        size_t slow = 0;
        for (const diskstats::DeviceLatency &d : c.devices) {
            if (d.reads == 0 && d.writes == 0) {
                idle += " " + d.name;
                continue;
            }
            slow += d.slow ? 1 : 0;
            out += format("  %s %s: %llu reads, %.2f ms/read; %llu writes, %.2f ms/write\n",
                          d.slow ? "SLOW" : "    ", d.name.c_str(),
                          static_cast<unsigned long long>(d.reads), d.read_ms,
                          static_cast<unsigned long long>(d.writes), d.write_ms);
        }
        if (!idle.empty())
            out += "  idle:" + idle + "\n";
        for (const std::string &name : c.appeared)
            out += "  new device " + name + ": baseline set\n";
        for (const std::string &name : c.vanished)
            out += "  device " + name + " is gone\n";
        out += format("  %zu slow of %zu devices (threshold %.1f ms)\n", slow, c.devices.size(),
                      config_.threshold_ms);
    }
    baseline_ = std::move(snap);
    baseline_time_ = now;
    return {status_ok, out};
}

int Server::serve_client(int fd) {
    std::string request;
    char buf[max_request];

    util::set_timeouts(fd, config_.io_timeout_ms);
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            Reply r{status_bad_request, "no complete request in time\n"};
            return send_reply(fd, r) ? r.status : -1;
        }
        if (n == 0) {
            if (request.empty())
                return -1; // the client left without asking anything
            Reply r{status_bad_request, "truncated request\n"};
            return send_reply(fd, r) ? r.status : -1;
        }
        request.append(buf, static_cast<size_t>(n));
        size_t nl = request.find('\n');
        if (nl != std::string::npos && nl < max_request) {
            request.resize(nl);
            break;
        }
        if (request.size() >= max_request) {
            Reply r{status_bad_request, "request too long\n"};
            return send_reply(fd, r) ? r.status : -1;
        }
    }
    Reply r = handle(request);
    return send_reply(fd, r) ? r.status : -1;
}

int open_listener(const std::string &path, std::string &error) {
    struct sockaddr_un addr = {};
    struct stat st;

    if (path.empty() || path.size() >= sizeof(addr.sun_path)) {
        error = "socket path empty or too long: " + path;
        return -1;
    }
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);

    /* Create the folders of the path, as far as they are missing. */
    for (size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        std::string dir = path.substr(0, slash);
        if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
            error = "cannot create " + dir + ": " + strerror(errno);
            return -1;
        }
    }

    if (lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            error = path + " exists and is not a socket";
            return -1;
        }
        int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        bool live = probe >= 0 &&
                    connect(probe, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)) == 0;
        if (probe >= 0)
            close(probe);
        if (live) {
            error = "another server is listening on " + path;
            return -1;
        }
        unlink(path.c_str());
    }

    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)) != 0 ||
        chmod(path.c_str(), 0600) != 0 || listen(fd, 8) != 0) {
        error = "cannot listen on " + path + ": " + strerror(errno);
        if (fd >= 0)
            close(fd);
        return -1;
    }
    return fd;
}

} // namespace veridi
