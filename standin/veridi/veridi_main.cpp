/*
 * veridi: a stand-in for the platform's management command server.
 *
 *   veridi [--socket PATH] [--diskstats PATH] [--threshold-ms MS] [--deadline-ms MS]
 *
 * Runs in the foreground and serves the commands of "help" on a Unix socket,
 * by default /var/opt/kvo/run/veridi.sock (under $KVO_STANDIN_ROOT when set),
 * until SIGINT or SIGTERM; then it removes its socket and ends at once.
 */
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <sys/signalfd.h>
#include <unistd.h>

#include "journal.h"
#include "veridi_protocol.h"
#include "veridi_server.h"

namespace {

const char usage_line[] =
    "usage: veridi [--socket PATH] [--diskstats PATH] [--threshold-ms MS] [--deadline-ms MS]\n";
constexpr long deadline_max_ms = 60000;

int usage(const std::string &msg) {
    util::log_line(stderr, util::Priority::error, "veridi: %s; %.*s", msg.c_str(),
                   static_cast<int>(sizeof(usage_line) - 2), usage_line);
    return 2;
}

void help(const veridi::Config &config, const std::string &socket) {
    printf("%s"
           "The stand-in management command server: serves \"help\", \"showsysmgr\" and\n"
           "\"Dadoza::sample_slowdisk\" to the stand-in client on a Unix socket, in the\n"
           "foreground, until SIGINT or SIGTERM. Send it \"help\" for the commands.\n"
           "  --socket PATH       where to listen (default %s);\n"
           "                      its folder and the one above it must be owned by root\n"
           "                      and not writable by group or others\n"
           "  --diskstats PATH    the block-device counters (default %s)\n"
           "  --threshold-ms MS   average per operation above which a device is slow\n"
           "                      (default %.1f)\n"
           "  --deadline-ms MS    time for a connection's whole exchange, 1 to %ld\n"
           "                      (default %d)\n"
           "Up to %zu connections are served at once (fewer under a low descriptor\n"
           "limit). When all are taken, a new one takes the slot of the oldest that\n"
           "has its whole reply, else of the one waiting longest for its request\n"
           "for more than %d ms; else it has %d ms to send its request and is\n"
           "refused if still silent. Errors and warnings carry the journal's priority\n"
           "when standard error is the journal.\n",
           usage_line, socket.c_str(), config.diskstats_path.c_str(), config.threshold_ms,
           deadline_max_ms, config.exchange_deadline_ms, config.max_connections,
           config.request_grace_ms, config.newcomer_wait_ms);
}

bool parse_number(const std::string &text, double &value) {
    char *end = nullptr;
    value = strtod(text.c_str(), &end);
    return !text.empty() && *end == '\0' && value >= 0;
}

} // namespace

int main(int argc, char *argv[]) {
    veridi::Config config;
    std::string socket = veridi::standin_root() + veridi::socket_path;

    for (int i = 1; i < argc; i++) {
        std::string opt = argv[i];
        if (opt == "-h" || opt == "--help") {
            help(config, socket);
            return 0;
        }
        if (opt != "--socket" && opt != "--diskstats" && opt != "--threshold-ms" &&
            opt != "--deadline-ms")
            return usage("unknown option " + opt);
        if (i + 1 >= argc)
            return usage("missing value after " + opt);
        std::string value = argv[++i];
        double number = 0;
        if (opt == "--socket") {
            socket = value;
        } else if (opt == "--diskstats") {
            config.diskstats_path = value;
        } else if (opt == "--threshold-ms") {
            if (!parse_number(value, number))
                return usage("bad threshold " + value);
            config.threshold_ms = number;
        } else {
            if (!parse_number(value, number) || number < 1 || number > deadline_max_ms ||
                number != static_cast<int>(number))
                return usage("bad deadline " + value);
            config.exchange_deadline_ms = static_cast<int>(number);
        }
    }

    // The stop signals are taken from a descriptor that the server polls,
    // so a stop ends it at once, whatever is connected.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    sigprocmask(SIG_BLOCK, &stop, nullptr);
    signal(SIGPIPE, SIG_IGN);
    int stop_fd = signalfd(-1, &stop, SFD_CLOEXEC);
    if (stop_fd < 0) {
        util::log_line(stderr, util::Priority::error, "veridi: signalfd: %s", strerror(errno));
        return 1;
    }

    std::string error;
    int listener = veridi::open_listener(socket, error);
    if (listener < 0) {
        util::log_line(stderr, util::Priority::error, "veridi: %s", error.c_str());
        return 1;
    }
    fprintf(stderr, "veridi: serving on %s, reading %s\n", socket.c_str(),
            config.diskstats_path.c_str());

    veridi::Server server(config);
    int rc = server.serve(listener, stop_fd);
    close(listener);
    unlink(socket.c_str());
    fprintf(stderr, "veridi: stopped\n");
    return rc;
}
