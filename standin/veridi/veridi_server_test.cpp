#include "veridi_server.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sysexits.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "diskstats_gen.h"
#include "live_server.h"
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

// A stop takes no new client: those that come after it wait in the socket's
// queue, which outlives the server, and the next server on the same socket
// answers them. A connection already taken has the grace to finish its
// exchange; then the server ends, whatever it still holds. So a restart on
// a socket that systemd holds loses no client.
TEST(VeridiConnections, AStopFinishesTheExchangesUnderWayAndLeavesNewOnesQueued) {
    constexpr int grace_ms = 400;
    struct Case {
        const char *name;
        int asks_after_ms; // after the stop; -1: never
    } cases[] = {
        {"the client under way asks within the grace", 100},
        {"the client under way never asks", -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir root;
        const std::string path = root.path() + veridi::socket_path;
        int listener = veridi::listen_at(path);
        ASSERT_GE(listener, 0);
        veridi::Config config = live_config(3000);
        config.stop_grace_ms = grace_ms;
        int stop[2];
        ASSERT_EQ(pipe2(stop, O_CLOEXEC), 0);
        auto served = veridi::Server::Served::failed;
        std::thread first([&] { served = veridi::Server(config).serve(listener, stop[0]); });

        int under_way = dial(path);
        // Connections are taken in turn: once the one after it is answered,
        // the first server holds this one.
        std::string body;
        EXPECT_EQ(reply_status(converse(path, "showsysmgr\n").reply, body), veridi::status_ok);
        int64_t stopped = util::monotonic_ms();
        ASSERT_EQ(write(stop[1], "x", 1), 1);
        usleep(50000);
        int queued = dial(path);
        EXPECT_TRUE(send_all(queued, "showsysmgr\n"));
        if (c.asks_after_ms >= 0) {
            usleep(static_cast<useconds_t>(c.asks_after_ms - 50) * 1000);
            EXPECT_TRUE(send_all(under_way, "showsysmgr\n"));
            Answer a = read_reply(under_way, 1000, util::monotonic_ms());
            EXPECT_TRUE(a.clean);
            EXPECT_EQ(reply_status(a.reply, body), veridi::status_ok) << a.reply;
            close(under_way); // the receipt: the server has nothing left to do
        }
        first.join();
        if (c.asks_after_ms < 0)
            close(under_way);
        int64_t took = util::monotonic_ms() - stopped;
        EXPECT_EQ(served, veridi::Server::Served::stopped);
        EXPECT_LT(took, grace_ms + 300);
        if (c.asks_after_ms < 0) {
            EXPECT_GE(took, grace_ms - 20) << "ended before the grace was over";
        }
        // The first server never took the queued client.
        EXPECT_EQ(wait_for(queued, POLLIN, 0), 0) << "the queued client was answered or closed";

        int stop_second[2];
        ASSERT_EQ(pipe2(stop_second, O_CLOEXEC), 0);
        std::thread second([&] { veridi::Server(config).serve(listener, stop_second[0]); });
        Answer b = read_reply(queued, 2000, util::monotonic_ms());
        close(queued);
        EXPECT_EQ(write(stop_second[1], "x", 1), 1);
        second.join();
        EXPECT_TRUE(b.clean);
        EXPECT_EQ(reply_status(b.reply, body), veridi::status_ok) << b.reply;
        for (int fd : {stop[0], stop[1], stop_second[0], stop_second[1], listener})
            close(fd);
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

// ---- The program ------------------------------------------------------------

/* A process the test started: killed and reaped when the object goes. */
class Child {
  public:
    explicit Child(pid_t pid) : pid_(pid) {}
    ~Child() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    pid_t pid() const {
        return pid_;
    }
    /* Waits up to limit_ms for it to end: its wait status, or -1 (then it is killed). */
    int wait(int limit_ms) {
        int status = 0;
        for (int64_t end = util::monotonic_ms() + limit_ms; util::monotonic_ms() < end;
             usleep(1000)) {
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return status;
            }
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
        return -1;
    }

  private:
    pid_t pid_;
};

/*
 * Starts argv with standard output and error to out. The descriptors in
 * handed become 3, 4, ... with LISTEN_FDS and LISTEN_PID, as systemd hands
 * over its sockets; with wrong_pid, LISTEN_PID names the parent instead.
 */
pid_t spawn(const std::vector<std::string> &argv, const std::string &out,
            const std::vector<int> &handed = {}, bool wrong_pid = false) {
    int log = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(log, STDOUT_FILENO);
        dup2(log, STDERR_FILENO);
        std::vector<int> moved;
        for (int fd : handed)
            moved.push_back(fcntl(fd, F_DUPFD, 100));
        for (size_t i = 0; i < moved.size(); i++)
            dup2(moved[i], 3 + static_cast<int>(i));
        if (!handed.empty()) {
            setenv("LISTEN_FDS", std::to_string(handed.size()).c_str(), 1);
            setenv("LISTEN_PID", std::to_string(wrong_pid ? getppid() : getpid()).c_str(), 1);
        }
        std::vector<const char *> args;
        for (const std::string &a : argv)
            args.push_back(a.c_str());
        args.push_back(nullptr);
        execv(args[0], const_cast<char *const *>(args.data()));
        _exit(127);
    }
    close(log);
    return pid;
}

/* veridi as it is started off a node: systemd-socket-activate listens on
 * socket and starts veridi with it at the first connection. */
pid_t start_activated(const std::string &socket, const std::vector<std::string> &args,
                      const std::string &out) {
    std::vector<std::string> argv = {SOCKET_ACTIVATE, "-l", socket, VERIDI_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return spawn(argv, out);
}

bool wait_until(const std::function<bool()> &done, int limit_ms) {
    for (int64_t end = util::monotonic_ms() + limit_ms; !done(); usleep(2000))
        if (util::monotonic_ms() >= end)
            return false;
    return true;
}

/*
 * The first probe, which also has systemd-socket-activate start veridi.
 * The socket's file appears when it is bound, a moment before it listens:
 * the connection is tried until it is taken.
 */
bool first_probe(const std::string &socket) {
    int fd = -1;
    auto taken = [&] {
        struct sockaddr_un addr = {};
        addr.sun_family = AF_UNIX;
        snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", socket.c_str());
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)) == 0)
            return true;
        close(fd);
        return false;
    };
    if (!wait_until(taken, 5000))
        return false;
    int64_t started = util::monotonic_ms();
    Answer a = send_all(fd, "showsysmgr\n") ? read_reply(fd, 5000, started) : Answer{};
    close(fd);
    std::string body;
    return a.clean && reply_status(a.reply, body) == veridi::status_ok;
}

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

bool exited_with(int status, int code) {
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == code;
}

// SIGTERM ends the server within a second, whatever is connected. The
// socket is not its own: it stays for the next server.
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
        const std::string log = root.path() + "/log";
        Child veridi(start_activated(sock, {"--diskstats", before_file}, log));
        ASSERT_TRUE(first_probe(sock)) << util::read_file(log);
        EXPECT_NE(util::read_file(log).find("veridi: serving on " + sock + ", reading "),
                  std::string::npos)
            << util::read_file(log);
        {
            Crowd crowd;
            c.gather(crowd, sock);
            Answer a = converse(sock, "showsysmgr\n"); // the crowd is in
            EXPECT_TRUE(a.clean);
            int64_t asked = util::monotonic_ms();
            kill(veridi.pid(), SIGTERM);
            int status = veridi.wait(2000);
            EXPECT_LT(util::monotonic_ms() - asked, 1000);
            EXPECT_TRUE(exited_with(status, EX_OK)) << status << "\n" << util::read_file(log);
        }
        EXPECT_TRUE(fs::is_socket(sock));
    }
}

// veridi serves only a listening Unix stream socket bound to a path that it
// is handed; otherwise it ends at once with one line that says what is
// wrong. A socket whose path names no socket any more gets the status that
// has its unit make the socket again.
TEST(VeridiProgram, RefusesToStartWithoutItsListeningSocket) {
    struct Case {
        const char *name;
        std::vector<int> (*hand)(const std::string &sock); // what it is handed
        bool wrong_pid;
        int status;
        const char *says;
    } cases[] = {
        {"nothing", [](const std::string &) { return std::vector<int>{}; }, false, EX_CONFIG,
         "no listening socket handed over"},
        {"a socket handed to another process",
         [](const std::string &s) { return std::vector<int>{veridi::listen_at(s)}; }, true,
         EX_CONFIG, "no listening socket handed over"},
        {"two sockets",
         [](const std::string &s) {
             return std::vector<int>{veridi::listen_at(s), veridi::listen_at(s + "2")};
         },
         false, EX_CONFIG, "2 sockets handed over, not one"},
        {"a file",
         [](const std::string &) {
             return std::vector<int>{open("/dev/null", O_RDONLY | O_CLOEXEC)};
         },
         false, EX_CONFIG, "not a listening Unix stream socket"},
        {"a socket bound but not listening",
         [](const std::string &s) {
             int fd = veridi::listen_at(s);
             close(fd);
             unlink(s.c_str());
             fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
             struct sockaddr_un addr = {};
             addr.sun_family = AF_UNIX;
             snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", s.c_str());
             EXPECT_EQ(bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)), 0);
             return std::vector<int>{fd};
         },
         false, EX_CONFIG, "not a listening Unix stream socket"},
        {"a datagram socket",
         [](const std::string &) {
             return std::vector<int>{socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
         },
         false, EX_CONFIG, "not a listening Unix stream socket"},
        {"an abstract socket",
         [](const std::string &) {
             int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
             struct sockaddr_un addr = {};
             addr.sun_family = AF_UNIX;
             const char name[] = "\0veridi-test-abstract";
             memcpy(addr.sun_path, name, sizeof(name));
             EXPECT_EQ(bind(fd, reinterpret_cast<struct sockaddr *>(&addr),
                            offsetof(struct sockaddr_un, sun_path) + sizeof(name) - 1),
                       0);
             EXPECT_EQ(listen(fd, 8), 0);
             return std::vector<int>{fd};
         },
         false, EX_CONFIG, "not bound to a path in the file system"},
        {"a socket whose file was removed",
         [](const std::string &s) {
             int fd = veridi::listen_at(s);
             unlink(s.c_str());
             return std::vector<int>{fd};
         },
         false, EX_OSFILE, "veridi.sock names no socket; ending, so that the socket is made again"},
        {"a socket whose file is replaced by a plain file",
         [](const std::string &s) {
             int fd = veridi::listen_at(s);
             unlink(s.c_str());
             std::ofstream(s) << "x";
             return std::vector<int>{fd};
         },
         false, EX_OSFILE, "veridi.sock names no socket"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir root;
        const std::string sock = root.path() + veridi::socket_path;
        const std::string log = root.path() + "/log";
        std::vector<int> handed = c.hand(sock);
        Child veridi(spawn({VERIDI_BINARY}, log, handed, c.wrong_pid));
        for (int fd : handed)
            close(fd);
        int status = veridi.wait(5000);
        std::string said = util::read_file(log);
        EXPECT_TRUE(exited_with(status, c.status)) << status << "\n" << said;
        ASSERT_EQ(lines_of(said).size(), 1u) << said;
        EXPECT_EQ(said.rfind("veridi: ", 0), 0u) << said;
        EXPECT_NE(said.find(c.says), std::string::npos) << said;
        if (c.status == EX_CONFIG) {
            EXPECT_NE(said.find("systemd-socket-activate -l PATH veridi"), std::string::npos)
                << said;
        }
    }
}

// Removed or replaced, the socket's file no longer leads to veridi, and
// systemd does not make it again by itself: veridi notices within its
// period and ends with the status that has its unit make the socket again.
TEST(VeridiProgram, EndsWhenItsSocketsPathNoLongerNamesItsSocket) {
    constexpr int check_ms = 50;
    struct Case {
        const char *name;
        void (*change)(const std::string &root, const std::string &sock, int &other);
        bool ends;
    } cases[] = {
        {"nothing changes", [](const std::string &, const std::string &, int &) {}, false},
        {"the socket's file removed",
         [](const std::string &, const std::string &s, int &) { fs::remove(s); }, true},
        {"the platform folder removed and made again",
         [](const std::string &r, const std::string &, int &) {
             fs::remove_all(r + "/var/opt/kvo");
             fs::create_directory(r + "/var/opt/kvo");
         },
         true},
        {"another socket bound at its path",
         [](const std::string &, const std::string &s, int &other) {
             other = veridi::listen_at(s);
         },
         true},
        {"a plain file in its place",
         [](const std::string &, const std::string &s, int &) {
             fs::remove(s);
             std::ofstream(s) << "x";
         },
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir root;
        const std::string sock = root.path() + veridi::socket_path;
        const std::string log = root.path() + "/log";
        Child veridi(start_activated(
            sock, {"--diskstats", before_file, "--socket-check-ms", std::to_string(check_ms)},
            log));
        ASSERT_TRUE(first_probe(sock)) << util::read_file(log);
        int other = -1;
        int64_t changed = util::monotonic_ms();
        c.change(root.path(), sock, other);
        int status = veridi.wait(c.ends ? 2000 : 20 * check_ms);
        int64_t took = util::monotonic_ms() - changed;
        std::vector<std::string> said = lines_of(util::read_file(log));
        if (c.ends) {
            EXPECT_TRUE(exited_with(status, EX_OSFILE)) << status << "\n" << util::read_file(log);
            EXPECT_LT(took, 1000) << "not noticed within the period";
            ASSERT_FALSE(said.empty());
            EXPECT_EQ(said.back(), "veridi: " + sock +
                                       " no longer names the socket it serves (removed or "
                                       "replaced); ending, so that the socket is made again");
        } else {
            // Still serving after twenty looks: killed by the wait, not ended.
            EXPECT_EQ(status, -1) << util::read_file(log);
        }
        if (other >= 0)
            close(other);
    }
}

// A restart on a socket that someone else holds, as systemd does, refuses
// no client: those that come while no veridi runs wait in the socket's
// queue, and the next veridi answers each of them.
TEST(VeridiProgram, ARestartOnTheSameSocketLosesNoClient) {
    TempDir root;
    const std::string sock = root.path() + veridi::socket_path;
    const std::string log = root.path() + "/log";
    int held = veridi::listen_at(sock);
    ASSERT_GE(held, 0);
    {
        Child first(spawn({VERIDI_BINARY, "--diskstats", before_file}, log, {held}));
        std::string body;
        EXPECT_EQ(reply_status(converse(sock, "showsysmgr\n").reply, body), veridi::status_ok);
        kill(first.pid(), SIGTERM);
        EXPECT_TRUE(exited_with(first.wait(2000), EX_OK)) << util::read_file(log);
    }
    std::vector<int> waiting;
    for (int i = 0; i < 5; i++) {
        waiting.push_back(dial(sock));
        EXPECT_TRUE(send_all(waiting.back(), "showsysmgr\n"));
    }
    Child second(spawn({VERIDI_BINARY, "--diskstats", before_file}, log, {held}));
    close(held);
    for (int fd : waiting) {
        Answer a = read_reply(fd, 3000, util::monotonic_ms());
        close(fd);
        std::string body;
        EXPECT_TRUE(a.clean);
        EXPECT_EQ(reply_status(a.reply, body), veridi::status_ok) << a.reply;
    }
    kill(second.pid(), SIGTERM);
    EXPECT_TRUE(exited_with(second.wait(2000), EX_OK)) << util::read_file(log);
}

TEST(VeridiProgram, HelpSaysWhatItIsAndUsageErrorsAreOneLine) {
    TempDir dir;
    const std::string out = dir.path() + "/out";
    for (const char *flag : {"-h", "--help"}) {
        Child veridi(spawn({VERIDI_BINARY, flag}, out));
        EXPECT_TRUE(exited_with(veridi.wait(5000), EX_OK)) << flag;
        std::string text = util::read_file(out);
        EXPECT_EQ(text.rfind("usage: veridi ", 0), 0u) << text;
        EXPECT_NE(text.find("stand-in management command server"), std::string::npos) << text;
    }
    for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
             {"--bogus"},
             {"--socket", "/run/veridi.sock"}, // the socket is handed over now
             {"--diskstats"},
             {"--deadline-ms", "0"},
             {"--deadline-ms", "60001"},
             {"--threshold-ms", "x"},
             {"--socket-check-ms", "9"},
             {"--diskstats", before_file, "extra"},
         }) {
        args.insert(args.begin(), VERIDI_BINARY);
        Child veridi(spawn(args, out));
        EXPECT_TRUE(exited_with(veridi.wait(5000), EX_USAGE)) << args[1];
        std::string text = util::read_file(out);
        EXPECT_EQ(lines_of(text).size(), 1u) << text;
        EXPECT_NE(text.find("; usage: veridi "), std::string::npos) << text;
    }
}

/* The words matched by pattern's first group in the lines of text between
 * the line that starts with from and the next line that starts with until. */
std::set<std::string> words_in(const std::string &text, const std::string &from,
                               const std::string &until, const std::string &pattern) {
    std::set<std::string> found;
    bool in = false;
    std::regex re(pattern);
    for (const std::string &line : lines_of(text)) {
        if (line.rfind(from, 0) == 0)
            in = true;
        else if (in && line.rfind(until, 0) == 0)
            break;
        std::smatch m;
        if (in && std::regex_search(line, m, re)) {
            std::string word = m[1];
            std::erase(word, '\\'); // roff's "\-" is a "-"
            found.insert(word);
        }
    }
    return found;
}

// --help and veridi(8) list the same options and the same exit statuses.
TEST(VeridiProgram, HelpAndManualPageAgree) {
    TempDir dir;
    const std::string out = dir.path() + "/out";
    Child veridi(spawn({VERIDI_BINARY, "--help"}, out));
    ASSERT_TRUE(exited_with(veridi.wait(5000), EX_OK));
    std::string help = util::read_file(out);
    std::string manual = util::read_file(VERIDI_MANUAL);
    ASSERT_FALSE(manual.empty()) << VERIDI_MANUAL;

    std::set<std::string> help_options =
        words_in(help, "usage:", "Up to", "^  (?:-h, )?--([a-z-]+)");
    std::set<std::string> manual_options =
        words_in(manual, ".SH OPTIONS", ".SH", R"(^\.B[IR]? \\-\\-([a-z\\-]+))");
    manual_options.merge(
        words_in(manual, ".SH OPTIONS", ".SH", R"(^\.BR \\-h ", " \\-\\-([a-z\\-]+))"));
    EXPECT_EQ(help_options, manual_options);
    EXPECT_TRUE(help_options.count("socket-check-ms") == 1 && help_options.count("help") == 1)
        << "the options were not found in --help";

    std::set<std::string> help_statuses = words_in(help, "Exit status:", "@", "^  ([0-9]+) ");
    std::set<std::string> manual_statuses =
        words_in(manual, ".SH \"EXIT STATUS\"", ".SH", R"(^\.B ([0-9]+)$)");
    EXPECT_EQ(help_statuses, manual_statuses);
    EXPECT_EQ(help_statuses, (std::set<std::string>{"0", "64", "71", "72", "78"}));
}

} // namespace

KVO_TEST_MAIN("veridi_test", true)
