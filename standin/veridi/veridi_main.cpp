/*
 * veridi: a stand-in for the platform's management command server.
 *
 *   veridi [--diskstats PATH] [--sysfs DIR] [--state-dir DIR] [--threshold-ms MS]
 *          [--deadline-ms MS] [--socket-check-ms MS] [--textfile-dir DIR] [--replay DIR]
 *
 * Runs in the foreground and serves the commands of "help" on the listening
 * Unix socket it is handed at start (handed_socket.h), until SIGINT or
 * SIGTERM. Its exit statuses come from <sysexits.h>; --help and veridi(8)
 * list them.
 */
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <getopt.h>
#include <sys/signalfd.h>
#include <sysexits.h>
#include <unistd.h>

#include "handed_socket.h"
#include "journal.h"
#include "replay.h"
#include "veridi_server.h"

namespace {

/* Reads a whole number from min to max; false when text is anything else. */
bool whole_number(const char *text, long min, long max, int &value) {
    char *end = nullptr;
    errno = 0;
    long n = strtol(text, &end, 10);
    if (*text == '\0' || *end != '\0' || errno != 0 || n < min || n > max)
        return false;
    value = static_cast<int>(n);
    return true;
}

/*
 * The options, each with its value's name and its lines of help; the usage
 * line, the help and the parser are made from this table. To add an option,
 * add a row and a line for it in veridi(8).
 */
struct OptionSpec {
    const char *name;  // without the leading "--"
    const char *value; // its value's name in the help; nullptr: takes none
    const char *help;  // one or more lines, each ending in a newline
    bool (*set)(veridi::Config &config, const char *value); // nullptr: --help
};

const OptionSpec options[] = {
    {"diskstats", "PATH", "the block devices' counters (default /proc/diskstats)\n",
     [](veridi::Config &c, const char *v) {
         c.diskstats_path = v;
         return *v != '\0';
     }},
    {"sysfs", "DIR",
     "the block devices' folder in sysfs: whole disks, their\n"
     "driver and whether they rotate (default /sys/block)\n",
     [](veridi::Config &c, const char *v) {
         c.sysfs_block = v;
         return *v != '\0';
     }},
    {"state-dir", "DIR",
     "where the detector keeps its history of the last days\n"
     "(default /var/lib/veridi)\n",
     [](veridi::Config &c, const char *v) {
         c.state_dir = v;
         return *v != '\0';
     }},
    {"threshold-ms", "MS",
     "average time per read or write above which a device is\n"
     "slow (default 50)\n",
     [](veridi::Config &c, const char *v) {
         char *end = nullptr;
         c.threshold_ms = strtod(v, &end);
         return *v != '\0' && *end == '\0' && c.threshold_ms >= 0;
     }},
    {"deadline-ms", "MS",
     "time for a connection's whole exchange, 1 to 60000\n"
     "(default 5000)\n",
     [](veridi::Config &c, const char *v) {
         return whole_number(v, 1, 60000, c.exchange_deadline_ms);
     }},
    {"socket-check-ms", "MS",
     "how often to look whether the socket's path still names\n"
     "the socket, 10 to 60000 (default 10000)\n",
     [](veridi::Config &c, const char *v) {
         return whole_number(v, 10, 60000, c.socket_check_ms);
     }},
    {"textfile-dir", "DIR",
     "where to write veridi.prom for the node exporter after\n"
     "each sample; \"\": nowhere (default\n"
     "/var/lib/prometheus/node-exporter)\n",
     [](veridi::Config &c, const char *v) {
         c.textfile_dir = v;
         return true;
     }},
    {"replay", "DIR",
     "run the detector over recorded windows, DIR/HOST/DAY.csv,\n"
     "print \"HOST DISK\" for each disk it finds failing slowly,\n"
     "then exit\n",
     [](veridi::Config &c, const char *v) {
         c.replay_dir = v;
         return *v != '\0';
     }},
    {"help", nullptr, "this text, then exit\n", nullptr},
};
constexpr int first_option = 0x100; // getopt_long's value of options[0]

const char about[] =
    "The stand-in management command server: serves \"help\", \"showsysmgr\" and\n"
    "\"Dadoza::sample_slowdisk\" to the stand-in client, in the foreground, until\n"
    "SIGINT or SIGTERM, on the listening Unix socket it is handed at start\n"
    "(sd_listen_fds(3)): its unit veridi.socket, or systemd-socket-activate -l PATH\n"
    "veridi. Send it \"help\" for the commands.\n";

const char after_options[] =
    "Up to 32 connections are served at once (fewer under a low descriptor\n"
    "limit). When all are taken, a new one takes the slot of the oldest that\n"
    "has its whole reply, else of the one waiting longest for its request\n"
    "for more than 1 s; else it has 20 ms to send its request and is refused\n"
    "if still silent. At a stop it takes no new connection and gives those\n"
    "under way half a second to finish; the new ones wait in the socket for\n"
    "the next veridi. Errors and warnings carry the journal's priority when\n"
    "standard error is the journal.\n"
    "Exit status:\n"
    "  0   stopped by SIGINT or SIGTERM; a replay went through\n"
    "  2   a replay met a malformed row; the line names its file and line\n"
    "  64  bad command line (EX_USAGE)\n"
    "  66  a replay's folder or one of its files cannot be read, or it holds no\n"
    "      host folder or a host no day file (EX_NOINPUT)\n"
    "  71  a system call failed, or the listening socket did (EX_OSERR)\n"
    "  72  the socket's path no longer names the socket: removed or replaced\n"
    "      (EX_OSFILE); its unit then has the socket made again\n"
    "  74  a replay's findings could not be written out (EX_IOERR)\n"
    "  78  no listening Unix stream socket bound to a path handed over\n"
    "      (EX_CONFIG)\n";

std::string usage_line() {
    std::string line = "usage: veridi";
    for (const OptionSpec &o : options)
        if (o.set != nullptr)
            line += std::string(" [--") + o.name + " " + o.value + "]";
    return line + "\n";
}

void print_help() {
    printf("%s%s", usage_line().c_str(), about);
    constexpr int column = 25; // where the lines of help start
    for (const OptionSpec &o : options) {
        std::string head = std::string("  ") + (o.set == nullptr ? "-h, " : "") + "--" + o.name +
                           (o.value != nullptr ? std::string(" ") + o.value : "");
        for (const char *line = o.help; *line != '\0';) {
            const char *end = strchr(line, '\n');
            printf("%-*s%.*s\n", column, head.c_str(), static_cast<int>(end - line), line);
            head.clear();
            line = end + 1;
        }
    }
    printf("%s", after_options);
}

int usage(const std::string &msg) {
    std::string line = usage_line();
    line.pop_back(); // its newline: log_line ends the line
    util::log_line(stderr, util::Priority::error, "veridi: %s; %s", msg.c_str(), line.c_str());
    return EX_USAGE;
}

/* Reads the command line into config; -1 to go on, else the exit status. */
int parse(int argc, char *argv[], veridi::Config &config) {
    std::vector<struct option> table;
    for (const OptionSpec &o : options)
        table.push_back({o.name, o.value != nullptr ? required_argument : no_argument, nullptr,
                         first_option + static_cast<int>(&o - options)});
    table.push_back({nullptr, 0, nullptr, 0});

    opterr = 0; // the messages are ours, one line each
    for (;;) {
        int index = -1;
        int c = getopt_long(argc, argv, ":h", table.data(), &index);
        if (c == -1)
            break;
        if (c == '?')
            return usage(std::string("unknown option ") + argv[optind - 1]);
        if (c == ':')
            return usage(std::string("missing value after ") + argv[optind - 1]);
        const OptionSpec *o = c == 'h' ? nullptr : &options[c - first_option];
        if (o == nullptr || o->set == nullptr) {
            print_help();
            return EX_OK;
        }
        if (!o->set(config, optarg))
            return usage(std::string("bad value for --") + o->name + ": \"" + optarg + "\"");
    }
    if (optind < argc)
        return usage(std::string("unexpected argument ") + argv[optind]);
    return -1;
}

constexpr int exit_malformed = 2; // a replay's malformed row

/* Runs the detector over each host of config.replay_dir; the exit status. */
int run_replay(const veridi::Config &config) {
    std::vector<std::string> hosts;
    std::string error;
    if (!replay::host_names(config.replay_dir, hosts, error)) {
        util::log_line(stderr, util::Priority::error, "veridi: %s", error.c_str());
        return EX_NOINPUT;
    }
    // The findings are printed once every host went through: a replay that
    // fails prints none, so no one takes part of them for the whole.
    std::string found;
    for (const std::string &name : hosts) {
        replay::Host host;
        replay::Load loaded = replay::load_host(config.replay_dir, name, host, error);
        if (loaded != replay::Load::ok) {
            util::log_line(stderr, util::Priority::error, "veridi: %s", error.c_str());
            return loaded == replay::Load::malformed ? exit_malformed : EX_NOINPUT;
        }
        for (const std::string &disk : replay::flagged(host))
            found.append(name).append(" ").append(disk).append("\n");
    }
    fputs(found.c_str(), stdout);
    return fflush(stdout) == 0 && ferror(stdout) == 0 ? EX_OK : EX_IOERR;
}

} // namespace

int main(int argc, char *argv[]) {
    veridi::Config config;
    config.sysfs_block = "/sys/block";
    config.state_dir = "/var/lib/veridi";
    config.textfile_dir = metrics::default_textfile_dir;
    int parsed = parse(argc, argv, config);
    if (parsed >= 0)
        return parsed;
    if (!config.replay_dir.empty())
        return run_replay(config);

    // The stop signals are taken from a descriptor that the server polls,
    // so a stop ends it promptly, whatever is connected.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    sigprocmask(SIG_BLOCK, &stop, nullptr);
    signal(SIGPIPE, SIG_IGN);
    int stop_fd = signalfd(-1, &stop, SFD_CLOEXEC);
    if (stop_fd < 0) {
        util::log_line(stderr, util::Priority::error, "veridi: signalfd: %s", strerror(errno));
        return EX_OSERR;
    }

    veridi::HandedSocket socket;
    std::string why;
    switch (veridi::take_handed_socket(socket, why)) {
    case veridi::Handover::ok:
        break;
    case veridi::Handover::path_gone:
        util::log_line(stderr, util::Priority::error,
                       "veridi: %s; ending, so that the socket is made again", why.c_str());
        return EX_OSFILE;
    case veridi::Handover::none:
    case veridi::Handover::env_failed:
        util::log_line(stderr, util::Priority::error,
                       "veridi: %s; start it through its unit veridi.socket, or as "
                       "systemd-socket-activate -l PATH veridi",
                       why.c_str());
        return EX_CONFIG;
    }
    fprintf(stderr, "veridi: serving on %s, reading %s\n", socket.path.c_str(),
            config.diskstats_path.c_str());

    veridi::Server server(config);
    switch (server.serve(socket.fd, stop_fd, [&socket] { return veridi::still_named(socket); })) {
    case veridi::Server::Served::stopped:
        fprintf(stderr, "veridi: stopped\n");
        return EX_OK;
    case veridi::Server::Served::socket_gone:
        util::log_line(stderr, util::Priority::error,
                       "veridi: %s no longer names the socket it serves (removed or replaced); "
                       "ending, so that the socket is made again",
                       socket.path.c_str());
        return EX_OSFILE;
    case veridi::Server::Served::failed:
        break;
    }
    return EX_OSERR;
}
