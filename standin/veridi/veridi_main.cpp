/*
 * veridi: a stand-in for the platform's management command server.
 *
 *   veridi [--socket PATH] [--diskstats PATH] [--threshold-ms MS]
 *
 * Runs in the foreground and serves the commands of "help" on a Unix socket,
 * by default /var/opt/kvo/run/veridi.sock (under $KVO_STANDIN_ROOT when set),
 * one client at a time, until SIGINT or SIGTERM; then it removes its socket.
 */
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <sys/socket.h>
#include <unistd.h>

#include "veridi_protocol.h"
#include "veridi_server.h"

namespace {

volatile sig_atomic_t stop_requested = 0;

void on_stop(int) {
    stop_requested = 1;
}

int usage(const char *msg) {
    fprintf(stderr,
            "veridi: %s\nusage: veridi [--socket PATH] [--diskstats PATH] [--threshold-ms MS]\n",
            msg);
    return 2;
}

} // namespace

int main(int argc, char *argv[]) {
    veridi::Config config;
    std::string socket = veridi::standin_root() + veridi::socket_path;

    for (int i = 1; i < argc; i++) {
        std::string opt = argv[i];
        if (opt == "--help") {
            printf("usage: veridi [--socket PATH] [--diskstats PATH] [--threshold-ms MS]\n"
                   "Serves on %s by default; send it \"help\" for its commands.\n",
                   socket.c_str());
            return 0;
        }
        if (i + 1 >= argc)
            return usage(("missing value after " + opt).c_str());
        std::string value = argv[++i];
        if (opt == "--socket") {
            socket = value;
        } else if (opt == "--diskstats") {
            config.diskstats_path = value;
        } else if (opt == "--threshold-ms") {
            char *end = nullptr;
            config.threshold_ms = strtod(value.c_str(), &end);
            if (value.empty() || *end != '\0' || !(config.threshold_ms >= 0))
                return usage(("bad threshold " + value).c_str());
        } else {
            return usage(("unknown option " + opt).c_str());
        }
    }

    struct sigaction sa = {};
    sa.sa_handler = on_stop; // no SA_RESTART: accept() returns on a stop signal
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    std::string error;
    int listener = veridi::open_listener(socket, error);
    if (listener < 0) {
        fprintf(stderr, "veridi: %s\n", error.c_str());
        return 1;
    }
    fprintf(stderr, "veridi: serving on %s, reading %s\n", socket.c_str(),
            config.diskstats_path.c_str());

    veridi::Server server(config);
    int rc = 0;
    while (!stop_requested) {
        int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            fprintf(stderr, "veridi: accept: %s\n", strerror(errno));
            rc = 1;
            break;
        }
        int status = server.serve_client(fd);
        close(fd);
        if (status > 0)
            fprintf(stderr, "veridi: a request failed with status %d\n", status);
    }
    close(listener);
    unlink(socket.c_str());
    fprintf(stderr, "veridi: stopped\n");
    return rc;
}
