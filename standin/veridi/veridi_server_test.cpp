#include "veridi_server.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "diskstats_gen.h"
#include "live_server.h"
#include "spoil_folder.h"
#include "test_namespace.h"
#include "util.h"
#include "veridi_protocol.h"

namespace {

namespace fs = std::filesystem;

const std::string before_file = std::string(VERIDI_FIXTURES) + "/diskstats.before";
const std::string after_file = std::string(VERIDI_FIXTURES) + "/diskstats.after";

class TempDir {
  public:
    TempDir() {
        char tmpl[] = KVO_TEST_SCRATCH("veridi-test");
        path_ = mkdtemp(tmpl);
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const std::string &path() const {
        return path_;
    }

  private:
    std::string path_;
};

veridi::Config config_for(const std::string &diskstats) {
    veridi::Config c;
    c.diskstats_path = diskstats;
    return c;
}

/* Runs a request whose reply reaches its client. */
veridi::Reply ask(veridi::Server &server, std::string_view request) {
    veridi::Reply r = server.handle(request);
    server.delivered(r);
    return r;
}

TEST(VeridiRequests, AnswersByCommandAndArguments) {
    struct Case {
        std::string request;
        int status;
        std::string says;
    } cases[] = {
        {"showsysmgr", veridi::status_ok, "sysmgr: up"},
        {"help", veridi::status_ok, "INTERVAL  the sampling interval in seconds"},
        {"Dadoza::sample_slowdisk 840 840", veridi::status_ok, "baseline set for 5 devices"},
        {"Dadoza::sample_slowdisk 1 4294967295", veridi::status_ok, "window 4294967295 s"},
        // unknown commands
        {"showsysmgrx", veridi::status_unknown_command, "unknown command showsysmgrx"},
        {"dadoza::sample_slowdisk 840 840", veridi::status_unknown_command, "unknown command"},
        {"rm -rf /", veridi::status_unknown_command, "unknown command rm"},
        // a long name is quoted in part, and the reply stays one whole line
        {std::string(500, 'x'), veridi::status_unknown_command,
         "unknown command " + std::string(64, 'x') + "; \"help\" lists the commands\n"},
        // malformed lines
        {"", veridi::status_bad_request, "malformed request"},
        {" showsysmgr", veridi::status_bad_request, "malformed request"},
        {"showsysmgr ", veridi::status_bad_request, "malformed request"},
        {"Dadoza::sample_slowdisk 840  840", veridi::status_bad_request, "malformed request"},
        {"showsysmgr\r", veridi::status_bad_request, "malformed request"},
        {"show\tsysmgr", veridi::status_bad_request, "malformed request"},
        {std::string("showsysmgr\0x", 12), veridi::status_bad_request, "malformed"},
        // bad arguments
        {"showsysmgr now", veridi::status_bad_request, "takes no arguments"},
        {"help me", veridi::status_bad_request, "takes no arguments"},
        {"Dadoza::sample_slowdisk", veridi::status_bad_request, "usage:"},
        {"Dadoza::sample_slowdisk 840", veridi::status_bad_request, "usage:"},
        {"Dadoza::sample_slowdisk 840 840 840", veridi::status_bad_request, "usage:"},
        {"Dadoza::sample_slowdisk -840 840", veridi::status_bad_request, "whole seconds"},
        {"Dadoza::sample_slowdisk 840 +840", veridi::status_bad_request, "whole seconds"},
        {"Dadoza::sample_slowdisk 0 840", veridi::status_bad_request, "whole seconds"},
        {"Dadoza::sample_slowdisk 840 4294967296", veridi::status_bad_request, "whole seconds"},
        {"Dadoza::sample_slowdisk 8.4 840", veridi::status_bad_request, "whole seconds"},
        {"Dadoza::sample_slowdisk 0x34 840", veridi::status_bad_request, "whole seconds"},
        {"Dadoza::sample_slowdisk 840s 840", veridi::status_bad_request, "whole seconds"},
    };
    for (const Case &c : cases) {
        // A fresh server each time, so that every sample is a first sample.
        veridi::Server server(config_for(before_file));
        veridi::Reply r = server.handle(c.request);
        EXPECT_EQ(r.status, c.status) << "request \"" << c.request << "\"";
        EXPECT_NE(r.text.find(c.says), std::string::npos)
            << "request \"" << c.request << "\" got: " << r.text;
    }
}

TEST(VeridiRequests, SamplesCompareWithThePreviousOneWithinIntervalAndWindow) {
    TempDir dir;
    const std::string diskstats = dir.path() + "/diskstats";
    int64_t now = 1000;
    veridi::Server server(config_for(diskstats), [&now] { return now; });

    fs::copy_file(before_file, diskstats);
    veridi::Reply first = ask(server, "Dadoza::sample_slowdisk 840 840");
    ASSERT_EQ(first.status, veridi::status_ok);
    EXPECT_NE(first.text.find("sample 1 (interval 840 s, window 840 s): baseline set"),
              std::string::npos)
        << first.text;

    now += 841;
    fs::copy_file(after_file, diskstats, fs::copy_options::overwrite_existing);
    // A sample whose reply never reached its client leaves the baseline.
    veridi::Reply lost = server.handle("Dadoza::sample_slowdisk 840 840");
    EXPECT_NE(lost.text.find("SLOW sdb"), std::string::npos) << lost.text;
    veridi::Reply second = ask(server, "Dadoza::sample_slowdisk 840 840");
    ASSERT_EQ(second.status, veridi::status_ok);
    for (const char *line : {
             "sample 3 (interval 840 s, window 840 s): 841 s since the previous sample\n",
             "      sda: 100 reads, 2.00 ms/read; 100 writes, 3.00 ms/write\n",
             "  SLOW sdb: 10 reads, 2.00 ms/read; 50 writes, 200.00 ms/write\n",
             "      sdc: 10 reads, 40.00 ms/read; 0 writes, 0.00 ms/write\n",
             "  idle: loop0\n",
             "  new, baseline set: nvme0n1\n",
             "  gone: sdd\n",
             "  1 slow of 4 devices (threshold 50.0 ms)\n",
         })
        EXPECT_NE(second.text.find(line), std::string::npos) << "missing " << line << second.text;

    // More than interval + window later, the old sample is no baseline.
    now += 840 + 840 + 1;
    fs::copy_file(before_file, diskstats, fs::copy_options::overwrite_existing);
    veridi::Reply third = ask(server, "Dadoza::sample_slowdisk 840 840");
    ASSERT_EQ(third.status, veridi::status_ok);
    EXPECT_NE(third.text.find("previous sample 1681 s old, baseline set again"), std::string::npos)
        << third.text;

    // A sample that cannot read the counters fails and keeps the baseline.
    fs::remove(diskstats);
    veridi::Reply missing = ask(server, "Dadoza::sample_slowdisk 840 840");
    EXPECT_EQ(missing.status, veridi::status_failed);
    EXPECT_NE(missing.text.find("cannot read " + diskstats), std::string::npos);
    now += 10;
    fs::copy_file(after_file, diskstats);
    veridi::Reply fourth = ask(server, "Dadoza::sample_slowdisk 840 840");
    EXPECT_NE(fourth.text.find("SLOW sdb"), std::string::npos) << fourth.text;

    std::ofstream(diskstats, std::ios::trunc) << "not diskstats\n";
    EXPECT_EQ(server.handle("Dadoza::sample_slowdisk 840 840").status, veridi::status_failed);
}

// ---- Connections: the poll loop on a thread, the test plays the clients ----

int dial(const std::string &path) {
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)), 0) << path;
    return fd;
}

/* Waits up to limit_ms for events on fd; the events seen. */
short wait_for(int fd, short events, int limit_ms) {
    struct pollfd p = {fd, events, 0};
    return poll(&p, 1, limit_ms) > 0 ? p.revents : short{0};
}

bool send_all(int fd, const std::string &data) {
    for (size_t done = 0; done < data.size();) {
        ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

struct Answer {
    bool clean = false; // the reply ended with end of file, not a reset or a timeout
    std::string reply;  // everything read
    int64_t took_ms = 0;
};

/* Reads to the end, within limit_ms; does not close fd. */
Answer read_reply(int fd, int limit_ms, int64_t started) {
    Answer a;
    char buf[4096];
    for (;;) {
        int left = static_cast<int>(started + limit_ms - util::monotonic_ms());
        if (left <= 0 || wait_for(fd, POLLIN, left) == 0)
            break;
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n <= 0) {
            a.clean = n == 0;
            break;
        }
        a.reply.append(buf, static_cast<size_t>(n));
    }
    a.took_ms = util::monotonic_ms() - started;
    return a;
}

/* A well-behaved client: connects, asks, reads the whole reply, closes. */
Answer converse(const std::string &path, const std::string &request, bool half_close = false,
                int limit_ms = 3000) {
    int64_t started = util::monotonic_ms();
    int fd = dial(path);
    EXPECT_TRUE(send_all(fd, request));
    if (half_close)
        shutdown(fd, SHUT_WR);
    Answer a = read_reply(fd, limit_ms, started);
    close(fd);
    return a;
}

/* Checks the reply framing "STATUS LENGTH\n" + LENGTH bytes; returns the status. */
int reply_status(const std::string &reply, std::string &body) {
    int status = -1;
    size_t length = 0;
    int used = 0;
    if (sscanf(reply.c_str(), "%d %zu\n%n", &status, &length, &used) != 2 || used == 0)
        return -100;
    body = reply.substr(static_cast<size_t>(used));
    return body.size() == length ? status : -200;
}

veridi::Config live_config(int deadline_ms) {
    veridi::Config c = config_for(before_file);
    c.exchange_deadline_ms = deadline_ms;
    return c;
}

// Every request gets one whole reply and then a clean end of file, however
// it ends: a request over the limit too (it used to get a reset).
TEST(VeridiConnections, EveryRequestGetsOneWholeFramedReply) {
    TempDir root;
    veridi::LiveServer server(root.path(), live_config(2000));
    const std::string line_511(veridi::max_request - 1, 'a');
    const std::string line_512(veridi::max_request, 'a');
    struct Case {
        const char *name;
        std::string sent;
        bool half_close;
        int status; // -100: no reply at all
        const char *says;
    } cases[] = {
        {"probe", "showsysmgr\n", false, veridi::status_ok, "sysmgr: up"},
        {"trailing bytes", "showsysmgr\ntrailing bytes are not a second request", false,
         veridi::status_ok, "sysmgr: up"},
        {"unknown", "nosuchcommand\n", false, veridi::status_unknown_command, "unknown command"},
        {"no newline", "showsysmgr", true, veridi::status_bad_request, "truncated request"},
        {"cut short", "Dadoza::sample_slowdisk 840 8", true, veridi::status_bad_request,
         "truncated request"},
        {"longest line", line_511 + "\n", false, veridi::status_unknown_command, "unknown command"},
        {"512 bytes and newline", line_512 + "\n", false, veridi::status_bad_request,
         "request too long"},
        {"512 bytes, waiting", line_512, false, veridi::status_bad_request, "request too long"},
        {"512 bytes, half-closed", line_512, true, veridi::status_bad_request, "request too long"},
        {"100 kB", std::string(100000, 'b') + "\n", false, veridi::status_bad_request,
         "request too long"},
        {"nothing", "", true, -100, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Answer a = converse(server.path(), c.sent, c.half_close);
        std::string body;
        EXPECT_TRUE(a.clean) << "no clean end of the reply";
        EXPECT_EQ(reply_status(a.reply, body), c.status) << a.reply;
        EXPECT_NE(body.find(c.says), std::string::npos) << body;
        EXPECT_LT(a.took_ms, 1000);
    }
}

/* Connections that hold a slot without being served, for the rows below. */
struct Crowd {
    std::vector<int> fds;
    std::atomic<bool> stop{false};
    std::thread trickler;

    ~Crowd() {
        stop = true;
        if (trickler.joinable())
            trickler.join();
        for (int fd : fds)
            close(fd);
    }
    void idle(const std::string &path, int count) {
        for (int i = 0; i < count; i++)
            fds.push_back(dial(path));
    }
    /* One byte every period_ms, never a whole request. */
    void trickle(const std::string &path, int period_ms) {
        int fd = dial(path);
        fds.push_back(fd);
        trickler = std::thread([this, fd, period_ms] {
            while (!stop && send(fd, "x", 1, MSG_NOSIGNAL) == 1)
                usleep(static_cast<useconds_t>(period_ms) * 1000);
        });
    }
    /* Asks and never reads its reply. */
    void deaf(const std::string &path, const std::string &request, int count) {
        for (int i = 0; i < count; i++) {
            fds.push_back(dial(path));
            send_all(fds.back(), request);
        }
    }
};

// Idle, slow and hostile connections hold their own slot and nothing more:
// a well-behaved client is answered at once, long before their deadline.
TEST(VeridiConnections, OthersNeverDelayAWellBehavedClient) {
    struct Case {
        const char *name;
        void (*gather)(Crowd &crowd, const std::string &path);
    } cases[] = {
        {"three idle", [](Crowd &c, const std::string &p) { c.idle(p, 3); }},
        {"fifty idle, more than the table holds",
         [](Crowd &c, const std::string &p) { c.idle(p, 50); }},
        {"one trickling a byte every 5 ms",
         [](Crowd &c, const std::string &p) { c.trickle(p, 5); }},
        {"trickling and idle",
         [](Crowd &c, const std::string &p) { c.trickle(p, 5), c.idle(p, 40); }},
        {"asking and not reading", [](Crowd &c, const std::string &p) { c.deaf(p, "help\n", 10); }},
        {"sending 100 kB and not reading",
         [](Crowd &c, const std::string &p) { c.deaf(p, std::string(100000, 'x'), 5); }},
    };
    constexpr int deadline_ms = 3000; // the crowd outlives the check
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir root;
        veridi::LiveServer server(root.path(), live_config(deadline_ms));
        Crowd crowd;
        c.gather(crowd, server.path());
        for (int i = 0; i < 3; i++) {
            Answer a = converse(server.path(), "showsysmgr\n", false, deadline_ms);
            std::string body;
            EXPECT_TRUE(a.clean);
            EXPECT_EQ(reply_status(a.reply, body), veridi::status_ok) << a.reply;
            EXPECT_LT(a.took_ms, deadline_ms / 3) << "waited for the crowd";
        }
    }
}

// A full table makes room by ending the connection that has waited longest
// for its request.
TEST(VeridiConnections, TheTableOfConnectionsIsBounded) {
    TempDir root;
    veridi::Config config = live_config(3000);
    config.max_connections = 4;
    veridi::LiveServer server(root.path(), config);
    Crowd crowd;
    crowd.idle(server.path(), 10);
    Answer a = converse(server.path(), "showsysmgr\n");
    EXPECT_TRUE(a.clean);
    // Ten idle and one client: the first seven idle ones are gone, the last
    // three hold their slots.
    for (size_t i = 0; i < crowd.fds.size(); i++) {
        bool ended = (wait_for(crowd.fds[i], POLLIN, i < 7 ? 1000 : 0) & (POLLIN | POLLHUP)) != 0;
        EXPECT_EQ(ended, i < 7) << "connection " << i;
    }
}

// One deadline covers a connection's whole exchange, however its client
// spreads it out; then the server closes it.
TEST(VeridiConnections, TheDeadlineEndsEveryExchange) {
    constexpr int deadline_ms = 150;
    struct Case {
        const char *name;
        void (*act)(int fd);
        const char *says; // what the client gets, if anything
    } cases[] = {
        {"silent", [](int) {}, "no complete request in time"},
        {"a byte every 10 ms",
         [](int fd) {
             for (int i = 0; i < 20 && send(fd, "x", 1, MSG_NOSIGNAL) == 1; i++)
                 usleep(10000);
         },
         "no complete request in time"},
        {"asks, never closes", [](int fd) { send_all(fd, "showsysmgr\n"); }, "sysmgr: up"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir root;
        veridi::LiveServer server(root.path(), live_config(deadline_ms));
        int64_t started = util::monotonic_ms();
        int fd = dial(server.path());
        c.act(fd);
        // The reply (if any) comes, then the end: at the deadline at the latest.
        Answer a;
        for (int64_t end = started + 2000; util::monotonic_ms() < end;) {
            char buf[512];
            if (wait_for(fd, POLLIN, 50) == 0)
                continue;
            ssize_t n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
            if (n <= 0)
                break;
            a.reply.append(buf, static_cast<size_t>(n));
        }
        int64_t took = util::monotonic_ms() - started;
        close(fd);
        EXPECT_NE(a.reply.find(c.says), std::string::npos) << a.reply;
        EXPECT_GE(took, c.says[0] == 's' ? 0 : deadline_ms - 20);
        EXPECT_LT(took, deadline_ms + 500);
    }
}

// A sample's counters become the baseline only when its reply has reached
// its client: a lost reply loses no interval.
TEST(VeridiConnections, TheBaselineMovesOnlyWithADeliveredReply) {
    constexpr int deadline_ms = 150;
    const std::string sample = "Dadoza::sample_slowdisk 840 840\n";
    struct Case {
        const char *name;
        void (*second_client)(int fd); // has asked for the sample; closed after
        bool moves;
    } cases[] = {
        {"reads it all and closes", [](int fd) { read_reply(fd, 1000, util::monotonic_ms()); },
         true},
        {"half-closes, reads later, keeps the connection",
         [](int fd) {
             shutdown(fd, SHUT_WR);
             usleep(30000);
             read_reply(fd, 1000, util::monotonic_ms());
             usleep(60000); // the server looks again meanwhile
         },
         true},
        {"closes with the reply unread", [](int fd) { wait_for(fd, POLLIN, 1000); }, false},
        {"never reads, never closes", [](int) { usleep((deadline_ms + 100) * 1000); }, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir root;
        const std::string diskstats = root.path() + "/diskstats";
        fs::copy_file(before_file, diskstats);
        veridi::Config config = config_for(diskstats);
        config.exchange_deadline_ms = deadline_ms;
        config.receipt_recheck_ms = 5;
        veridi::LiveServer server(root.path(), config);

        std::string body;
        ASSERT_EQ(reply_status(converse(server.path(), sample).reply, body), veridi::status_ok);
        ASSERT_NE(body.find("baseline set for 5 devices"), std::string::npos) << body;
        fs::copy_file(after_file, diskstats, fs::copy_options::overwrite_existing);
        int second = dial(server.path());
        send_all(second, sample);
        c.second_client(second);
        close(second);

        // Compared with the first sample's counters, sdb is slow; compared
        // with the second's, nothing moved.
        ASSERT_EQ(reply_status(converse(server.path(), sample).reply, body), veridi::status_ok);
        EXPECT_EQ(body.find("SLOW sdb") == std::string::npos, c.moves) << body;
        EXPECT_EQ(body.find("0 slow of 5 devices") != std::string::npos, c.moves) << body;
    }
}

// ---- A node of any size: the reply stays small, the slowest come first ----

TEST(VeridiScale, TheReplyOfALargeNodeIsBoundedAndListsTheWorstFirst) {
    constexpr size_t devices = 10000;
    const std::string long_name(48, 'n');
    struct Case {
        const char *name;
        std::string before;
        std::string after;
        std::vector<std::string> says;
    } cases[] = {
        {"all slow, one worst of all",
         diskstats::generate(devices, 1, 60),
         diskstats::generate(devices - 1, 2, 60) +
             diskstats::generate(1, 2, 500, "sd", devices - 1),
         {"  SLOW sd9999: 10 reads, 940.00 ms/read;", "  SLOW sd0: 10 reads, 60.00 ms/read;",
          "  and 9968 more active devices, 9968 of them slow\n", "  10000 slow of 10000 devices"}},
        {"all idle",
         diskstats::generate(devices, 1, 1),
         diskstats::generate(devices, 1, 1),
         {"  idle: sd0 sd1 sd10 sd100 sd1000 ", " and 9984 more\n", "  0 slow of 10000 devices"}},
        {"all replaced, long names",
         diskstats::generate(devices, 1, 1, long_name),
         diskstats::generate(devices, 2, 1, long_name, devices),
         {"  new, baseline set: " + long_name + "10000 ", " and 9984 more\n",
          "  gone: " + long_name + "0 ", "  0 slow of 0 devices"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string diskstats = dir.path() + "/diskstats";
        veridi::Server server(config_for(diskstats));
        std::ofstream(diskstats) << c.before;
        ASSERT_EQ(ask(server, "Dadoza::sample_slowdisk 840 840").status, veridi::status_ok);
        std::ofstream(diskstats, std::ios::trunc) << c.after;
        veridi::Reply r = ask(server, "Dadoza::sample_slowdisk 840 840");
        ASSERT_EQ(r.status, veridi::status_ok);
        size_t at = 0;
        for (const std::string &line : c.says) {
            at = r.text.find(line, at);
            ASSERT_NE(at, std::string::npos) << "missing or out of order: " << line << "\n"
                                             << r.text;
        }
        EXPECT_LE(std::count(r.text.begin(), r.text.end(), '\n'),
                  static_cast<long>(veridi::listed_devices_max + 6));
        EXPECT_LT(r.text.size(), veridi::max_reply_body / 4) << r.text.size() << " bytes";
    }
}

// ---- The listener: strict folders, stale and live sockets -----------------

TEST(VeridiListener, ReplacesAStaleSocketButNotALiveOneOrAFile) {
    TempDir dir;
    const std::string path = dir.path() + "/var/opt/kvo/run/veridi.sock";
    std::string error;

    int first = veridi::open_listener(path, error);
    ASSERT_GE(first, 0) << error;
    EXPECT_TRUE(fs::is_socket(path));
    EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write);

    EXPECT_EQ(veridi::open_listener(path, error), -1); // someone is listening
    EXPECT_NE(error.find("another server"), std::string::npos) << error;

    close(first); // the socket file stays behind, as after a crash
    int second = veridi::open_listener(path, error);
    EXPECT_GE(second, 0) << error;
    close(second);

    fs::remove(path);
    std::ofstream(path) << "x";
    EXPECT_EQ(veridi::open_listener(path, error), -1);
    EXPECT_NE(error.find("not a socket"), std::string::npos) << error;
}

// A socket folder that root does not own or that others may write is
// refused, with the path and the reason; nothing is made in it.
TEST(VeridiListener, RefusesUnsafeFolders) {
    for (const kvo_test::SpoiledFolder &c : kvo_test::spoiled_folders()) {
        if (!kvo_test::spoils_the_way_to(c, "/var/opt/kvo/run"))
            continue;
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string var_opt = dir.path() + "/var/opt";
        kvo_test::spoil(dir.path(), c.spoil);
        std::string error;
        EXPECT_EQ(veridi::open_listener(var_opt + "/kvo/run/veridi.sock", error), -1);
        EXPECT_EQ(error, "unsafe platform folder: " + dir.path() + c.says);
        EXPECT_FALSE(fs::exists(var_opt + "/kvo/run/veridi.sock"));
        EXPECT_FALSE(fs::exists(var_opt + "/kvo/run.real/veridi.sock"));
    }
}

// ---- The program ------------------------------------------------------------

/* Runs veridi with args; stdout and stderr go to out (may be empty). */
pid_t start_veridi(const std::vector<std::string> &args, const std::string &out) {
    pid_t pid = fork();
    if (pid == 0) {
        if (!out.empty()) {
            int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            dup2(fd, STDOUT_FILENO);
            dup2(fd, STDERR_FILENO);
        }
        std::vector<const char *> argv = {"veridi"};
        for (const std::string &a : args)
            argv.push_back(a.c_str());
        argv.push_back(nullptr);
        execv(VERIDI_BINARY, const_cast<char *const *>(argv.data()));
        _exit(127);
    }
    return pid;
}

/* Waits up to limit_ms for pid; its wait status, or -1 (then it is killed). */
int wait_exit(pid_t pid, int limit_ms) {
    int status = 0;
    for (int64_t end = util::monotonic_ms() + limit_ms; util::monotonic_ms() < end; usleep(1000))
        if (waitpid(pid, &status, WNOHANG) == pid)
            return status;
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
}

// SIGTERM ends the server within a second, whatever is connected, and it
// takes its socket with it.
TEST(VeridiProgram, StopsWithinASecondWhateverIsConnected) {
    struct Case {
        const char *name;
        void (*gather)(Crowd &crowd, const std::string &path);
    } cases[] = {
        {"nothing", [](Crowd &, const std::string &) {}},
        {"three idle", [](Crowd &c, const std::string &p) { c.idle(p, 3); }},
        {"one trickling", [](Crowd &c, const std::string &p) { c.trickle(p, 5); }},
        {"fifty idle and one trickling",
         [](Crowd &c, const std::string &p) { c.idle(p, 50), c.trickle(p, 5); }},
        {"asking and not reading", [](Crowd &c, const std::string &p) { c.deaf(p, "help\n", 5); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir root;
        const std::string sock = root.path() + veridi::socket_path;
        pid_t pid =
            start_veridi({"--socket", sock, "--diskstats", before_file}, root.path() + "/log");
        ASSERT_GT(pid, 0);
        // Serving once it says so: the socket is bound before it listens.
        auto serving = [&] {
            return util::read_file(root.path() + "/log").find("veridi: serving on") !=
                   std::string::npos;
        };
        for (int64_t end = util::monotonic_ms() + 5000; !serving() && util::monotonic_ms() < end;)
            usleep(1000);
        ASSERT_TRUE(serving()) << util::read_file(root.path() + "/log");
        {
            Crowd crowd;
            c.gather(crowd, sock);
            Answer a = converse(sock, "showsysmgr\n"); // the crowd is in
            EXPECT_TRUE(a.clean);
            int64_t asked = util::monotonic_ms();
            kill(pid, SIGTERM);
            int status = wait_exit(pid, 2000);
            EXPECT_LT(util::monotonic_ms() - asked, 1000);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
                << status << "\n"
                << util::read_file(root.path() + "/log");
        }
        EXPECT_FALSE(fs::exists(sock));
    }
}

TEST(VeridiProgram, HelpSaysWhatItIsAndUsageErrorsAreOneLine) {
    TempDir dir;
    const std::string out = dir.path() + "/out";
    for (const char *flag : {"-h", "--help"}) {
        int status = wait_exit(start_veridi({flag}, out), 5000);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << flag;
        std::string text = util::read_file(out);
        EXPECT_EQ(text.rfind("usage: veridi ", 0), 0u) << text;
        EXPECT_NE(text.find("stand-in management command server"), std::string::npos) << text;
    }
    for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
             {"--bogus"}, {"--socket"}, {"--deadline-ms", "0"}, {"--threshold-ms", "x"}}) {
        int status = wait_exit(start_veridi(args, out), 5000);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << args[0];
        std::string text = util::read_file(out);
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    }
}

} // namespace

KVO_TEST_MAIN("veridi_test", true)
