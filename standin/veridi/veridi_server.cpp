#include "veridi_server.h"

#include <cerrno>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>

#include <algorithm>
#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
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

constexpr size_t quoted_max = 64; // characters of an unknown command quoted back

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
 * new and gone devices by name, at most listed_names_max each; the counts.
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

Server::Server(Config config, Clock clock)
    : config_(std::move(config)), clock_(std::move(clock)), started_(clock_()) {}

Reply Server::handle(std::string_view request) {
    std::vector<std::string_view> words = split_request(request);
    if (words.empty())
        return {status_bad_request, "malformed request\n", {}};

    std::string_view cmd = words.front();
    std::vector<std::string_view> args(words.begin() + 1, words.end());
    if (cmd == "help" || cmd == "showsysmgr") {
        if (!args.empty())
            return {status_bad_request,
                    format("%.*s takes no arguments\n", static_cast<int>(cmd.size()), cmd.data()),
                    {}};
        return cmd == "help" ? help() : showsysmgr();
    }
    if (cmd == "Dadoza::sample_slowdisk")
        return sample(args);
    // The reply quotes the start of a long name, so that it stays one line.
    return {status_unknown_command,
            format("unknown command %.*s; \"help\" lists the commands\n",
                   static_cast<int>(std::min(cmd.size(), quoted_max)), cmd.data()),
            {}};
}

void Server::delivered(Reply &reply) {
    if (!reply.baseline)
        return;
    // Of two samples delivered out of order, the later one stays.
    if (!baseline_ || reply.baseline->time >= baseline_->time)
        baseline_ = std::move(reply.baseline);
    reply.baseline.reset();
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
        "      idle, new and gone devices each, and counts all of them.\n"
        "      INTERVAL  the sampling interval in seconds: how often the caller takes\n"
        "                a sample.\n"
        "      WINDOW    the window each sample covers in seconds: the span back to the\n"
        "                previous sample that the averages are meant to cover.\n"
        "      Both are whole numbers of seconds from 1 to 4294967295. The first\n"
        "      sample sets the baseline. A previous sample more than INTERVAL + WINDOW\n"
        "      seconds old (missed or paused cycles) is not compared with: the sample\n"
        "      sets the baseline again. A sample whose reply does not reach its client\n"
        "      leaves the baseline where it was.\n"
        "Status: 0 success, 1 the command failed, 2 unknown command, 3 malformed\n"
        "request or bad arguments.\n";
    return {status_ok, text, {}};
}

Reply Server::showsysmgr() const {
    return {status_ok,
            format("sysmgr: up; veridi serving for %lld s, %lu samples taken\n",
                   static_cast<long long>(clock_() - started_), samples_),
            {}};
}

Reply Server::sample(const std::vector<std::string_view> &args) {
    uint32_t interval = 0;
    uint32_t window = 0;
    if (args.size() != 2)
        return {status_bad_request, sample_usage, {}};
    if (!parse_seconds(args[0], interval) || !parse_seconds(args[1], window))
        return {status_bad_request,
                std::string("INTERVAL and WINDOW must be whole seconds from 1 to 4294967295; ") +
                    sample_usage,
                {}};

    std::string text;
    if (!util::read_file(config_.diskstats_path, text))
        return {status_failed, "cannot read " + config_.diskstats_path + "\n", {}};
    diskstats::Snapshot snap = diskstats::parse(text);
    if (snap.empty())
        return {status_failed, "no block devices in " + config_.diskstats_path + "\n", {}};

    int64_t now = clock_();
    samples_++;
    std::string out =
        format("slow-disk sample %lu (interval %u s, window %u s): ", samples_, interval, window);
    int64_t age = baseline_ ? now - baseline_->time : 0;
    if (!baseline_) {
        out += format("baseline set for %zu devices\n", snap.size());
    } else if (age > static_cast<int64_t>(interval) + window) {
        out += format("previous sample %lld s old, baseline set again for %zu devices\n",
                      static_cast<long long>(age), snap.size());
    } else {
        out += format("%lld s since the previous sample\n", static_cast<long long>(age));
        out += describe(diskstats::compare(baseline_->counters, snap, config_.threshold_ms),
                        config_.threshold_ms);
    }
    return {status_ok, out, Baseline{std::move(snap), now}};
}

namespace {

/*
 * One connection: its request, then its reply, then the receipt. The
 * receipt is the client's close with the whole reply read: the socket then
 * reports hang-up without an error and nothing of the reply left in flight.
 */
struct Connection {
    enum class State { request, reply, receipt };

    int fd = -1;
    State state = State::request;
    int64_t accepted_ms = 0;
    int64_t deadline_ms = 0;
    int64_t recheck_ms = 0; // receipt from a half-closed client: look again then
    std::string in;         // the request so far, at most max_request bytes
    Reply reply;
    std::string out; // the reply as sent
    size_t sent = 0;
};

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
    c.state = Connection::State::receipt;
    c.out = std::string();
    return true;
}

void log_failed(const Reply &r) {
    if (r.status != status_ok)
        fprintf(stderr, "veridi: a request failed with status %d\n", r.status);
}

void respond(Connection &c, Reply r) {
    log_failed(r);
    c.out = header_of(r) + r.text;
    c.reply = std::move(r);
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
            respond(c, {status_bad_request, "truncated request\n", {}});
        return;
    }
    c.in.append(buf, static_cast<size_t>(n));
    size_t nl = c.in.find('\n');
    if (nl != std::string::npos) {
        c.in.resize(nl);
        respond(c, server.handle(c.in));
    } else if (c.in.size() >= max_request) {
        respond(c, {status_bad_request, "request too long\n", {}});
    }
}

/* After the reply: input is dropped; a hang-up settles the receipt. */
void await_receipt(Server &server, Connection &c, short revents, int64_t now, int recheck_ms) {
    if ((revents & POLLIN) != 0) {
        char buf[4096];
        ssize_t n = recv(c.fd, buf, sizeof(buf), MSG_DONTWAIT);
        if (n < 0 && !would_block(errno)) { // reset: the reply was not read
            finish(c);
            return;
        }
    }
    if ((revents & (POLLHUP | POLLERR)) == 0 && c.recheck_ms == 0)
        return;
    int err = 0;
    socklen_t len = sizeof(err);
    int unread = 0;
    if (getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0 ||
        ioctl(c.fd, SIOCOUTQ, &unread) != 0) {
        finish(c);
        return;
    }
    if (unread == 0) {
        server.delivered(c.reply);
        finish(c);
        return;
    }
    // Half-closed and the reply not read yet: hang-up stays reported, so
    // look again a little later instead of polling the socket.
    c.recheck_ms = now + recheck_ms;
}

/* The whole exchange took too long: a waiting request gets a short answer. */
void expire(Connection &c) {
    if (c.state == Connection::State::request) {
        Reply late{status_bad_request, "no complete request in time\n", {}};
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
 * Room for one more: the oldest connection still waiting for its request
 * goes or, when none is waiting, the oldest of all.
 */
void make_room(std::vector<Connection> &conns, size_t max_connections) {
    if (conns.size() < max_connections || conns.empty())
        return;
    auto victim = conns.end();
    for (auto it = conns.begin(); it != conns.end(); ++it) {
        bool waiting = it->state == Connection::State::request;
        bool victim_waiting = victim != conns.end() && victim->state == Connection::State::request;
        if (victim == conns.end() || (waiting && !victim_waiting) ||
            (waiting == victim_waiting && it->accepted_ms < victim->accepted_ms))
            victim = it;
    }
    if (victim == conns.end())
        return;
    finish(*victim);
    conns.erase(victim);
}

} // namespace

Server::Served Server::serve(int listener, int stop_fd, const std::function<bool()> &socket_named) {
    std::vector<Connection> conns;
    std::vector<struct pollfd> fds;
    const int flags = fcntl(listener, F_GETFL);
    fcntl(listener, F_SETFL, flags | O_NONBLOCK);
    int64_t stop_by = 0; // asked to stop: the end of the grace for the connections under way
    int64_t next_check = util::monotonic_ms() + config_.socket_check_ms;

    for (;;) {
        int64_t now = util::monotonic_ms();
        int64_t wake = now + 60000;
        // Once stopping, neither the stop nor new clients are polled for:
        // they wait in the socket's queue for the next server.
        bool stopping = stop_by != 0;
        fds.assign({{stopping ? -1 : stop_fd, POLLIN, 0}, {stopping ? -1 : listener, POLLIN, 0}});
        if (stopping)
            wake = std::min(wake, stop_by);
        else if (socket_named)
            wake = std::min(wake, next_check);
        for (Connection &c : conns) {
            // Input while the request comes and while the receipt is awaited
            // (dropped then); room for output while the reply goes.
            short events = c.state == Connection::State::reply ? POLLOUT : POLLIN;
            // A connection waiting for a recheck is left out of the poll.
            fds.push_back({c.recheck_ms != 0 ? -1 : c.fd, events, 0});
            wake = std::min(wake, c.deadline_ms);
            if (c.recheck_ms != 0)
                wake = std::min(wake, c.recheck_ms);
        }
        int n = poll(fds.data(), fds.size(), static_cast<int>(std::max<int64_t>(0, wake - now)));
        if (n < 0 && errno != EINTR) {
            fprintf(stderr, "veridi: poll: %s\n", strerror(errno));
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
            } else if (c.state == Connection::State::request && revents != 0) {
                read_request(*this, c);
            } else if (c.state == Connection::State::reply && revents != 0) {
                if ((revents & (POLLERR | POLLHUP)) != 0 || !send_some(c))
                    finish(c);
            } else if (c.state == Connection::State::receipt &&
                       (revents != 0 || (c.recheck_ms != 0 && now >= c.recheck_ms))) {
                await_receipt(*this, c, revents, now, config_.receipt_recheck_ms);
            }
        }
        std::erase_if(conns, [](const Connection &c) { return c.fd < 0; });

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
            fprintf(stderr, "veridi: the listening socket failed\n");
            return Served::failed;
        }
        if (n <= 0 || (fds[1].revents & POLLIN) == 0)
            continue;
        // One new client per round, after the receipts of this round: a
        // client that comes after another one has closed is served after
        // that close counts. It reads its request at once, so that it is
        // past waiting before the next one may need its slot.
        // The peer's address is not wanted: accept4 takes null for it.
        // cppcheck-suppress nullPointer
        int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0)
            continue; // gone already, or no descriptor free: tried again next round
        make_room(conns, config_.max_connections);
        Connection c;
        c.fd = fd;
        c.accepted_ms = now;
        c.deadline_ms = now + config_.exchange_deadline_ms;
        conns.push_back(std::move(c));
        read_request(*this, conns.back());
        if (conns.back().fd < 0)
            conns.pop_back();
    }
}

} // namespace veridi
