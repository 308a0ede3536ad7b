/*
 * veridi_server.h: the stand-in command server's request handling and its
 * connections.
 *
 * Server::handle() turns a request line into a reply. Server::serve() runs
 * the connections: one thread, one poll loop, every connection a small state
 * machine (request, reply, receipt) with a deadline for the whole exchange,
 * and a bounded table of them. So an idle, slow or hostile connection holds
 * nothing but its own slot, a stop request ends the loop at once whatever is
 * connected, and the baseline of the samples needs no lock.
 *
 * A sample's reply stays small whatever the number of devices: it lists the
 * slow devices first, worst first, and at most listed_devices_max device
 * lines, and names at most listed_names_max idle, new and gone devices each,
 * with counts for the rest. Its counters become the baseline only once the
 * reply was delivered (see veridi_protocol.h), so a reply lost on the way
 * loses no interval: the next sample compares with the older baseline.
 */
#ifndef VERIDI_SERVER_H
#define VERIDI_SERVER_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "diskstats.h"

namespace veridi {

inline constexpr std::size_t listed_devices_max = 32; // device lines in a sample's reply
inline constexpr std::size_t listed_names_max = 16;   // names per list of idle, new, gone

struct Config {
    std::string diskstats_path = "/proc/diskstats";
    double threshold_ms = 50.0;      // average per operation that counts as slow
    int exchange_deadline_ms = 5000; // request, reply and receipt of one connection
    std::size_t max_connections =
        32; // open at once; a new one ends the oldest waiting for its request, else the oldest
    int receipt_recheck_ms = 10; // see Server::serve
    int stop_grace_ms = 500;     // at a stop, for the connections under way to finish
    int socket_check_ms = 10000; // how often serve() asks whether the socket is still named
};

/* The counters of a sample, waiting for its reply to be delivered. */
struct Baseline {
    diskstats::Snapshot counters;
    int64_t time = 0;
};

struct Reply {
    int status = 0;
    std::string text;                 // lines, each ending in a newline
    std::optional<Baseline> baseline; // a sample's: the baseline once delivered
};

/* Seconds of the monotonic clock. */
int64_t monotonic_seconds();

class Server {
  public:
    using Clock = std::function<int64_t()>;

    explicit Server(Config config, Clock clock = monotonic_seconds);

    /* Runs one request, given as the request line without its newline. */
    Reply handle(std::string_view request);

    /* The reply reached its client: a sample's counters become the baseline. */
    void delivered(Reply &reply);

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

    const Config &config() const {
        return config_;
    }

  private:
    Reply help() const;
    Reply showsysmgr() const;
    Reply sample(const std::vector<std::string_view> &args);

    Config config_;
    Clock clock_;
    int64_t started_;
    std::optional<Baseline> baseline_;
    unsigned long samples_ = 0;
};

} // namespace veridi

#endif
