/*
 * veridi_server.h: the stand-in command server's request handling.
 *
 * The server answers one request per connection and one connection at a
 * time. Server::handle() turns a request line into a reply and keeps the
 * state between samples; Server::serve_client() reads a request from a
 * connected socket and writes the reply, with timeouts on both, so that a
 * silent, slow or vanished client cannot hold the server.
 */
#ifndef VERIDI_SERVER_H
#define VERIDI_SERVER_H

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "diskstats.h"

namespace veridi {

struct Config {
    std::string diskstats_path = "/proc/diskstats";
    double threshold_ms = 50.0; // average per operation that counts as slow
    int io_timeout_ms = 5000;   // for the request and for the reply
};

struct Reply {
    int status = 0;
    std::string text; // lines, each ending in a newline
};

/* Seconds of the monotonic clock. */
int64_t monotonic_seconds();

class Server {
  public:
    using Clock = std::function<int64_t()>;

    explicit Server(Config config, Clock clock = monotonic_seconds);

    /* Runs one request, given as the request line without its newline. */
    Reply handle(std::string_view request);

    /*
     * Serves the client connected on fd: one request, one reply. Returns the
     * status of the reply, or -1 when the client left without a request or
     * the reply could not be written. Does not close fd.
     */
    int serve_client(int fd);

  private:
    Reply help() const;
    Reply showsysmgr() const;
    Reply sample(const std::vector<std::string_view> &args);

    Config config_;
    Clock clock_;
    int64_t started_;
    std::optional<diskstats::Snapshot> baseline_;
    int64_t baseline_time_ = 0;
    unsigned long samples_ = 0;
};

/*
 * Listens on the Unix socket at path, creating its folder. A socket left
 * behind by a server that is gone is replaced; a live one is not. Returns the
 * listening descriptor, or -1 with a message in error.
 */
int open_listener(const std::string &path, std::string &error);

} // namespace veridi

#endif
