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
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sysexits.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "detector.h"
#include "diskstats_gen.h"
#include "kvo_paths.h"
#include "live_server.h"
#include "promtool_check.h"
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

TEST(VeridiRequests, AnswersByCommandAndArguments) {
    struct Case {
        std::string request;
        int status;
        std::string says;
    } cases[] = {
        {"showsysmgr", veridi::status_ok, "sysmgr: up"},
        {"help", veridi::status_ok, "INTERVAL  the sampling interval in seconds"},
        // The first sample covers the window since the start.
        {"Dadoza::sample_slowdisk 840 840", veridi::status_ok, "0 s since veridi started"},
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
    veridi::Reply first = server.handle("Dadoza::sample_slowdisk 840 840");
    ASSERT_EQ(first.status, veridi::status_ok);
    EXPECT_NE(first.text.find("sample 1 (interval 840 s, window 840 s): baseline set"),
              std::string::npos)
        << first.text;

    now += 841;
    fs::copy_file(after_file, diskstats, fs::copy_options::overwrite_existing);
    veridi::Reply second = server.handle("Dadoza::sample_slowdisk 840 840");
    ASSERT_EQ(second.status, veridi::status_ok);
    for (const char *line : {
             "sample 2 (interval 840 s, window 840 s): 841 s since the previous sample\n",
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
    veridi::Reply third = server.handle("Dadoza::sample_slowdisk 840 840");
    ASSERT_EQ(third.status, veridi::status_ok);
    EXPECT_NE(third.text.find("previous sample 1681 s old, baseline set again"), std::string::npos)
        << third.text;

    // A sample that cannot read the counters fails and keeps the baseline.
    fs::remove(diskstats);
    veridi::Reply missing = server.handle("Dadoza::sample_slowdisk 840 840");
    EXPECT_EQ(missing.status, veridi::status_failed);
    EXPECT_NE(missing.text.find("cannot read " + diskstats), std::string::npos);
    now += 10;
    fs::copy_file(after_file, diskstats);
    veridi::Reply fourth = server.handle("Dadoza::sample_slowdisk 840 840");
    EXPECT_NE(fourth.text.find("SLOW sdb"), std::string::npos) << fourth.text;

    std::ofstream(diskstats, std::ios::trunc) << "not diskstats\n";
    EXPECT_EQ(server.handle("Dadoza::sample_slowdisk 840 840").status, veridi::status_failed);
}

// A device replaced under its name between two samples is named as reset,
// its baseline set, and not compared: neither a new disk with billions of
// reads nor a healthy one with seconds per read. A wrap is still a wrap.
TEST(VeridiRequests, AReplacedDeviceIsResetAndAWrappedCounterIsNot) {
    const std::string sdb_before = "8 16 sdb 100 0 0 200 100 0 0 300 0 0 0\n";
    const std::string sdb_after = "8 16 sdb 110 0 0 220 110 0 0 330 0 0 0\n"; // 2 and 3 ms
    struct Case {
        const char *name;
        std::string before; // sda's line, then sdb's
        std::string after;
        std::vector<std::string> says;
        std::vector<std::string> never;
    } cases[] = {
        {"a slow new disk in place of a busy one",
         "8 0 sda 1000 0 0 2000 500 0 0 1500 0 0 0\n",
         "8 0 sda 10 0 0 3000 0 0 0 0 0 0 0\n", // 10 reads in 3 s, for a reset: 300 ms/read
         {"  reset, baseline set: sda\n", "  0 slow of 1 devices"},
         {"4294966306 reads", " sda:"}},
        {"a healthy disk in place of a slow one",
         "8 0 sda 1000 0 0 200000 500 0 0 1500 0 0 0\n",
         "8 0 sda 2000 0 0 3200 600 0 0 1800 0 0 0\n",
         {"  reset, baseline set: sda\n", "  0 slow of 1 devices"},
         {"SLOW", " sda:"}},
        {"another disk with another number, counters grown",
         "8 0 sda 10 0 0 20 5 0 0 10 0 0 0\n",
         "259 0 sda 5000 0 0 900000 0 0 0 0 0 0 0\n",
         {"  reset, baseline set: sda\n", "  0 slow of 1 devices"},
         {"SLOW", " sda:"}},
        {"the 32-bit read time wrapped",
         "8 0 sda 1000 0 0 4294967000 500 0 0 1500 0 0 0\n",
         "8 0 sda 1010 0 0 100 500 0 0 1500 0 0 0\n",
         {"      sda: 10 reads, 39.60 ms/read; 0 writes, 0.00 ms/write\n", "  0 slow of 2 devices"},
         {"reset"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string diskstats = dir.path() + "/diskstats";
        int64_t now = 1000;
        veridi::Server server(config_for(diskstats), [&now] { return now; });
        std::ofstream(diskstats) << c.before << sdb_before;
        ASSERT_EQ(server.handle("Dadoza::sample_slowdisk 840 840").status, veridi::status_ok);
        now += 840;
        std::ofstream(diskstats, std::ios::trunc) << c.after << sdb_after;
        veridi::Reply r = server.handle("Dadoza::sample_slowdisk 840 840");
        ASSERT_EQ(r.status, veridi::status_ok);
        EXPECT_NE(r.text.find("      sdb: 10 reads, 2.00 ms/read; 10 writes, 3.00 ms/write\n"),
                  std::string::npos)
            << r.text;
        for (const std::string &line : c.says)
            EXPECT_NE(r.text.find(line), std::string::npos) << "missing " << line << r.text;
        for (const std::string &text : c.never)
            EXPECT_EQ(r.text.find(text), std::string::npos) << "unwanted " << text << r.text;
    }
}

// Each cadence (INTERVAL and WINDOW) has a baseline of its own: a caller at
// another cadence never shortens the service's window. Of more cadences than
// are kept, the one used least recently goes.
TEST(VeridiRequests, EachCadenceKeepsItsOwnBaseline) {
    struct Step {
        int64_t at_s;
        const char *cadence;
    };
    struct Case {
        const char *name;
        std::vector<Step> steps; // the last is the service's sample checked
        const char *says;
    } cases[] = {
        {"the service alone", {{0, "840 840"}, {840, "840 840"}}, "840 s since the previous"},
        {"another caller in between",
         {{0, "840 840"}, {837, "1 1"}, {840, "840 840"}},
         "840 s since the previous"},
        {"another caller with the same window",
         {{0, "840 840"}, {837, "60 840"}, {840, "840 840"}},
         "840 s since the previous"},
        {"three other cadences: all are kept",
         {{0, "840 840"}, {10, "1 1"}, {20, "60 60"}, {30, "840 1"}, {840, "840 840"}},
         "840 s since the previous"},
        {"four other cadences: the least recently used goes",
         {{0, "840 840"},
          {10, "1 1"},
          {20, "60 60"},
          {30, "840 1"},
          {40, "60 840"},
          {840, "840 840"}},
         "baseline set for 5 devices"},
        {"used again in between: another goes",
         {{0, "840 840"},
          {10, "1 1"},
          {20, "60 60"},
          {30, "840 1"},
          {840, "840 840"},
          {850, "60 840"},
          {1680, "840 840"}},
         "840 s since the previous"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int64_t now = 0;
        veridi::Server server(config_for(before_file), [&now] { return now; });
        veridi::Reply r;
        for (const Step &step : c.steps) {
            now = 1000 + step.at_s;
            r = server.handle(std::string("Dadoza::sample_slowdisk ") + step.cadence);
            ASSERT_EQ(r.status, veridi::status_ok) << r.text;
        }
        std::string first_line = r.text.substr(0, r.text.find('\n'));
        EXPECT_NE(first_line.find("(interval 840 s, window 840 s): "), std::string::npos)
            << first_line;
        EXPECT_NE(first_line.find(c.says), std::string::npos) << first_line;
    }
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
    std::thread reconnector;

    ~Crowd() {
        leave();
        for (int fd : fds)
            close(fd);
    }
    /* The threads stop, and the reconnecting connections close. */
    void leave() {
        stop = true;
        if (trickler.joinable())
            trickler.join();
        if (reconnector.joinable())
            reconnector.join();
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
    /*
     * count connections that ask nothing; each one the server closes is
     * opened again pause_ms later.
     */
    void reconnecting(const std::string &path, int count, int pause_ms) {
        reconnector = std::thread([this, path, count, pause_ms] {
            struct sockaddr_un addr = {};
            addr.sun_family = AF_UNIX;
            snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
            std::vector<struct pollfd> open(static_cast<size_t>(count), {-1, POLLIN, 0});
            std::vector<int64_t> again(open.size(), 0);
            while (!stop) {
                int64_t now = util::monotonic_ms();
                for (size_t i = 0; i < open.size(); i++) {
                    if (open[i].fd >= 0 || now < again[i])
                        continue;
                    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
                    if (connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)) ==
                        0) {
                        open[i].fd = fd;
                    } else {
                        close(fd);
                        again[i] = now + pause_ms;
                    }
                }
                poll(open.data(), open.size(), 5);
                char buf[256];
                for (size_t i = 0; i < open.size(); i++) {
                    if (open[i].fd < 0 || open[i].revents == 0 ||
                        recv(open[i].fd, buf, sizeof(buf), MSG_DONTWAIT) > 0)
                        continue;
                    close(open[i].fd); // ended by the server
                    open[i].fd = -1;
                    again[i] = util::monotonic_ms() + pause_ms;
                }
            }
            for (const struct pollfd &p : open)
                if (p.fd >= 0)
                    close(p.fd);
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
        {"forty asking and not reading, more than the table holds",
         [](Crowd &c, const std::string &p) { c.deaf(p, "help\n", 40); }},
        {"forty coming back 0.1 s after they are ended",
         [](Crowd &c, const std::string &p) {
             c.reconnecting(p, 40, 100);
             usleep(100000);
         }},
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

/* True once the server has closed fd, within limit_ms. */
bool ended(int fd, int limit_ms) {
    return (wait_for(fd, 0, limit_ms) & POLLHUP) != 0;
}

/* Waits until each of fds has its reply (or the server's close) to read. */
void await_replies(const std::vector<int> &fds) {
    for (int fd : fds)
        EXPECT_NE(wait_for(fd, POLLIN, 2000), 0) << "no reply";
}

// A full table of four: which connection a newcomer's slot comes from.
// Answered connections go first, the oldest first; then those waiting for
// their request past their grace, the longest waiting first; within their
// grace none goes, and a newcomer that stays silent is refused after its
// short wait, while one that sends its request within it is answered.
TEST(VeridiConnections, AFullTableMakesRoomByTheRule) {
    constexpr int grace_ms = 300;       // for the rows past the grace
    constexpr int long_grace_ms = 3000; // for the rows within it
    constexpr int wait_ms = 200;
    struct Case {
        const char *name;
        int grace_ms;
        // Fills the table (opened in order into crowd.fds), then brings the
        // newcomers; returns the indexes of crowd.fds the server ended.
        std::vector<size_t> (*act)(Crowd &crowd, const std::string &path);
        std::vector<size_t> ends;
    } cases[] = {
        {"past their grace, the one waiting longest goes first",
         grace_ms,
         [](Crowd &c, const std::string &p) {
             c.idle(p, 4);
             usleep((grace_ms + 50) * 1000);
             c.idle(p, 3); // 4, 5, 6: each takes the slot of 0, 1, 2 in turn
             return std::vector<size_t>{};
         },
         {0, 1, 2}},
        {"answered ones go before those waiting past their grace",
         grace_ms,
         [](Crowd &c, const std::string &p) {
             c.idle(p, 2);
             usleep((grace_ms + 50) * 1000);
             c.deaf(p, "help\n", 2); // 2, 3: answered, never closed
             await_replies({c.fds[2], c.fds[3]});
             c.idle(p, 3); // 4, 5, 6 take the slots of 2, 3, then 0
             return std::vector<size_t>{};
         },
         {0, 2, 3}},
        {"within their grace none goes: a silent newcomer is refused",
         long_grace_ms,
         [](Crowd &c, const std::string &p) {
             c.idle(p, 4);
             c.idle(p, 3); // 4, 5, 6, each after its wait
             for (size_t i = 4; i < 7; i++)
                 EXPECT_TRUE(ended(c.fds[i], 1000)) << "newcomer " << i;
             return std::vector<size_t>{};
         },
         {4, 5, 6}},
        {"a client slow to send, within its grace, keeps its slot",
         long_grace_ms,
         [](Crowd &c, const std::string &p) {
             c.idle(p, 3);
             c.idle(p, 1); // 3: connected, its request still to come
             c.idle(p, 4); // 4 to 7: refused, not given 3's slot
             for (size_t i = 4; i < 8; i++)
                 EXPECT_TRUE(ended(c.fds[i], 1000)) << "newcomer " << i;
             EXPECT_TRUE(send_all(c.fds[3], "showsysmgr\n"));
             Answer a = read_reply(c.fds[3], 1000, util::monotonic_ms());
             std::string body;
             EXPECT_TRUE(a.clean);
             EXPECT_EQ(reply_status(a.reply, body), veridi::status_ok) << a.reply;
             return std::vector<size_t>{};
         },
         {4, 5, 6, 7}},
        {"a newcomer that asks within its wait is answered",
         long_grace_ms,
         [](Crowd &c, const std::string &p) {
             c.idle(p, 4);
             c.idle(p, 1);  // 4: the newcomer, over the bound
             usleep(30000); // accepted by now, well within its wait
             EXPECT_TRUE(send_all(c.fds[4], "showsysmgr\n"));
             Answer a = read_reply(c.fds[4], 1000, util::monotonic_ms());
             std::string body;
             EXPECT_TRUE(a.clean);
             EXPECT_EQ(reply_status(a.reply, body), veridi::status_ok) << a.reply;
             return std::vector<size_t>{};
         },
         {4}}, // answered, then the one to go
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir root;
        veridi::Config config = live_config(5000);
        config.max_connections = 4;
        config.request_grace_ms = c.grace_ms;
        config.newcomer_wait_ms = wait_ms;
        veridi::LiveServer server(root.path(), config);
        Crowd crowd;
        c.act(crowd, server.path());
        // Settled: the last newcomer's wait is over, no grace has run out.
        usleep(wait_ms * 3 / 2 * 1000);
        std::vector<size_t> gone;
        for (size_t i = 0; i < crowd.fds.size(); i++)
            if (ended(crowd.fds[i], 0))
                gone.push_back(i);
        EXPECT_EQ(gone, c.ends);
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

// A sample's counters become the baseline when it is taken, whatever its
// client does with the reply: nothing of a reply is kept for later.
TEST(VeridiConnections, TheBaselineMovesWhenTheSampleIsTaken) {
    constexpr int deadline_ms = 150;
    const std::string sample = "Dadoza::sample_slowdisk 840 840\n";
    struct Case {
        const char *name;
        void (*second_client)(int fd); // has asked for the sample; closed after
    } cases[] = {
        {"reads it all and closes", [](int fd) { read_reply(fd, 1000, util::monotonic_ms()); }},
        {"half-closes, reads later",
         [](int fd) {
             shutdown(fd, SHUT_WR);
             usleep(30000);
             read_reply(fd, 1000, util::monotonic_ms());
         }},
        {"closes with the reply unread", [](int fd) { wait_for(fd, POLLIN, 1000); }},
        {"never reads, never closes", [](int) { usleep((deadline_ms + 100) * 1000); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir root;
        const std::string diskstats = root.path() + "/diskstats";
        fs::copy_file(before_file, diskstats);
        veridi::Config config = config_for(diskstats);
        config.exchange_deadline_ms = deadline_ms;
        veridi::LiveServer server(root.path(), config);

        std::string body;
        ASSERT_EQ(reply_status(converse(server.path(), sample).reply, body), veridi::status_ok);
        ASSERT_NE(body.find("0 s since veridi started"), std::string::npos) << body;
        fs::copy_file(after_file, diskstats, fs::copy_options::overwrite_existing);
        int second = dial(server.path());
        send_all(second, sample);
        c.second_client(second);
        close(second);

        // Compared with the second sample's counters nothing moved; with the
        // first one's, sdb would be slow.
        ASSERT_EQ(reply_status(converse(server.path(), sample).reply, body), veridi::status_ok);
        EXPECT_EQ(body.find("SLOW sdb"), std::string::npos) << body;
        EXPECT_NE(body.find("0 slow of 5 devices"), std::string::npos) << body;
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
        const std::string path = root.path() + kvo_paths::socket_path;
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
        ASSERT_EQ(server.handle("Dadoza::sample_slowdisk 840 840").status, veridi::status_ok);
        std::ofstream(diskstats, std::ios::trunc) << c.after;
        veridi::Reply r = server.handle("Dadoza::sample_slowdisk 840 840");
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
 * With nofile, under that limit of descriptors.
 */
pid_t spawn(const std::vector<std::string> &argv, const std::string &out,
            const std::vector<int> &handed = {}, bool wrong_pid = false, rlim_t nofile = 0) {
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
        struct rlimit limit = {nofile, nofile};
        if (nofile != 0 && setrlimit(RLIMIT_NOFILE, &limit) != 0)
            _exit(126);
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

/* A number of /proc/PID/status in kB ("VmRSS:"); -1 if missing. */
long status_kb(pid_t pid, const std::string &field) {
    std::string text = util::read_file("/proc/" + std::to_string(pid) + "/status");
    size_t at = text.find("\n" + field);
    return at == std::string::npos ? -1 : atol(text.c_str() + at + 1 + field.size());
}

/* CPU time pid has used, in clock ticks; -1 if unknown. */
long cpu_ticks(pid_t pid) {
    std::string stat = util::read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t at = stat.rfind(')');
    unsigned long user = 0;
    unsigned long system = 0;
    // After the name: state, then ten fields, then user and system time.
    if (at == std::string::npos ||
        sscanf(stat.c_str() + at + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &user,
               &system) != 2)
        return -1;
    return static_cast<long>(user + system);
}

/*
 * veridi as it is started off a node: systemd-socket-activate listens on
 * socket and starts veridi with it at the first connection, under the limit
 * of descriptors nofile when given, with the environment entries env (its
 * own, as the tool passes on only what it is told to).
 */
pid_t start_activated(const std::string &socket, const std::vector<std::string> &args,
                      const std::string &out, rlim_t nofile = 0,
                      const std::vector<std::string> &env = {}) {
    std::vector<std::string> argv = {SOCKET_ACTIVATE, "-l", socket};
    for (const std::string &e : env)
        argv.insert(argv.end(), {"-E", e});
    argv.push_back(VERIDI_BINARY);
    // Off the host's disks, history and node exporter, unless the test
    // gives its own.
    const std::string here = fs::path(socket).parent_path().string();
    for (const char *option : {"--sysfs", "--state-dir"})
        if (std::find(args.begin(), args.end(), option) == args.end())
            argv.insert(argv.end(), {option, here});
    if (std::find(args.begin(), args.end(), "--textfile-dir") == args.end())
        argv.insert(argv.end(), {"--textfile-dir", ""});
    argv.insert(argv.end(), args.begin(), args.end());
    return spawn(argv, out, {}, false, nofile);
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
        const std::string sock = root.path() + kvo_paths::socket_path;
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

// Clients that ask for a sample and never read hold their small reply and
// nothing more, and what a sample needed on the way goes back to the system:
// with them and once they left, veridi is as small as before.
TEST(VeridiProgram, MemoryStaysBoundedWithUnreadRepliesAndComesBack) {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "the sanitizer's runtime keeps freed memory in quarantine";
#endif
    constexpr size_t devices = 50000; // a baseline of 3.6 MB, a sample's peak of 15 MB
    constexpr int clients = 32;
    constexpr long crowd_kb = 2048; // growth with the clients there, at most
    constexpr long left_kb = 1024;  // once they left
    TempDir root;
    const std::string sock = root.path() + kvo_paths::socket_path;
    const std::string diskstats = root.path() + "/diskstats";
    const std::string log = root.path() + "/log";
    const std::string sample = "Dadoza::sample_slowdisk 840 840\n";
    std::ofstream(diskstats) << diskstats::generate(devices, 1, 60);
    Child veridi(start_activated(sock, {"--diskstats", diskstats}, log));
    ASSERT_TRUE(first_probe(sock)) << util::read_file(log);
    std::string body;
    EXPECT_EQ(reply_status(converse(sock, sample).reply, body), veridi::status_ok) << body;
    long baseline = status_kb(veridi.pid(), "VmRSS:");
    std::ofstream(diskstats, std::ios::trunc) << diskstats::generate(devices, 2, 60);
    {
        Crowd crowd;
        crowd.deaf(sock, sample, clients);
        await_replies(crowd.fds);
        long with_crowd = status_kb(veridi.pid(), "VmRSS:");
        EXPECT_LT(with_crowd - baseline, crowd_kb)
            << "from " << baseline << " kB to " << with_crowd << " kB";
    }
    // The closes are seen before these are answered.
    EXPECT_TRUE(converse(sock, "showsysmgr\n").clean);
    EXPECT_TRUE(converse(sock, "showsysmgr\n").clean);
    long after = status_kb(veridi.pid(), "VmRSS:");
    EXPECT_LT(after - baseline, left_kb) << "from " << baseline << " kB to " << after << " kB";
    kill(veridi.pid(), SIGTERM);
    EXPECT_TRUE(exited_with(veridi.wait(2000), EX_OK)) << util::read_file(log);
}

// Out of descriptors veridi waits instead of polling a listener it cannot
// accept from, and keeps the descriptors a sample needs: under a low limit
// from the start, the table is smaller and every sample reads its counters,
// even with the table as full as it gets; with the limit lowered under it,
// accept fails and the listener rests.
TEST(VeridiProgram, OutOfDescriptorsItWaitsAndSamplesGoOn) {
    constexpr long watched_ms = 1000;
    const long ticks_max = sysconf(_SC_CLK_TCK) / 5; // a fifth of the watched second
    struct Case {
        const char *name;
        rlim_t limit_at_start; // 0: the test's own
        rlim_t limit_later;    // set once it serves, before the crowd comes; 0: none
        int reconnecting;      // connections of the crowd that come back when ended
        int idle;              // and that stay
        bool samples_meanwhile;
    } cases[] = {
        {"a low limit from the start", 24, 0, 40, 0, true},
        // 18 and a sample's connection: every descriptor but one, without the cap.
        {"a low limit, every slot taken", 24, 0, 0, 18, true},
        {"the limit lowered under it", 0, 16, 40, 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir root;
        const std::string sock = root.path() + kvo_paths::socket_path;
        const std::string log = root.path() + "/log";
        Child veridi(start_activated(sock, {"--diskstats", before_file, "--deadline-ms", "1000"},
                                     log, c.limit_at_start));
        ASSERT_TRUE(first_probe(sock)) << util::read_file(log);
        std::string body;
        {
            if (c.limit_later != 0) {
                struct rlimit lower = {c.limit_later, c.limit_later};
                ASSERT_EQ(prlimit(veridi.pid(), RLIMIT_NOFILE, &lower, nullptr), 0)
                    << strerror(errno);
            }
            Crowd crowd;
            if (c.reconnecting > 0)
                crowd.reconnecting(sock, c.reconnecting, 10);
            crowd.idle(sock, c.idle);
            usleep(100000);
            long ticks = cpu_ticks(veridi.pid());
            int ok = 0;
            int asked = 0;
            for (int64_t end = util::monotonic_ms() + watched_ms; util::monotonic_ms() < end;
                 usleep(50000)) {
                if (!c.samples_meanwhile)
                    continue;
                asked++;
                Answer a = converse(sock, "Dadoza::sample_slowdisk 840 840\n");
                ok += reply_status(a.reply, body) == veridi::status_ok;
            }
            ticks = cpu_ticks(veridi.pid()) - ticks;
            EXPECT_LE(ticks, ticks_max) << "CPU ticks in " << watched_ms << " ms";
            EXPECT_EQ(ok, asked) << body;
        }
        // Once the crowd is gone, samples read their counters again.
        usleep(200000);
        EXPECT_EQ(reply_status(converse(sock, "Dadoza::sample_slowdisk 840 840\n").reply, body),
                  veridi::status_ok)
            << body;
        kill(veridi.pid(), SIGTERM);
        EXPECT_TRUE(exited_with(veridi.wait(2000), EX_OK)) << util::read_file(log);
    }
}

// Errors and warnings carry the journal's priority when standard error is
// the journal's stream (JOURNAL_STREAM names its device and inode), and only
// then; other lines stay plain.
TEST(VeridiProgram, ErrorsCarryTheJournalsPriorityOnTheJournalOnly) {
    struct Case {
        const char *name;
        std::string (*stream)(const std::string &log); // JOURNAL_STREAM, or "" for none
        const char *error;                             // the prefixes of an error
        const char *warning;                           // and of a warning
    } cases[] = {
        {"the journal",
         [](const std::string &log) {
             struct stat st;
             EXPECT_EQ(stat(log.c_str(), &st), 0);
             return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
         },
         "<3>", "<4>"},
        {"no journal", [](const std::string &) { return std::string(); }, "", ""},
        {"another file",
         [](const std::string &log) {
             struct stat st;
             EXPECT_EQ(stat(log.c_str(), &st), 0);
             return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino + 1);
         },
         "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir root;
        const std::string sock = root.path() + kvo_paths::socket_path;
        const std::string log = root.path() + "/log";
        std::ofstream(log).close();
        std::string stream = c.stream(log);
        Child veridi(
            start_activated(sock, {"--diskstats", root.path() + "/none"}, log, 0,
                            {stream.empty() ? "NO_JOURNAL=1" : "JOURNAL_STREAM=" + stream}));
        ASSERT_TRUE(first_probe(sock)) << util::read_file(log);
        EXPECT_TRUE(converse(sock, "Dadoza::sample_slowdisk 840 840\n").clean);
        EXPECT_TRUE(converse(sock, "nosuchcommand\n").clean);
        kill(veridi.pid(), SIGTERM);
        EXPECT_TRUE(exited_with(veridi.wait(2000), EX_OK)) << util::read_file(log);
        const std::string none = root.path() + "/none";
        std::string said = "veridi: serving on " + sock;
        said += ", reading " + none + "\n";
        said += c.error;
        said += "veridi: \"Dadoza::sample_slowdisk\" failed with status 1: cannot read " + none;
        said += "\n";
        said += c.warning;
        said += "veridi: \"nosuchcommand\" failed with status 2: unknown command nosuchcommand; "
                "\"help\" lists the commands\n"
                "veridi: stopped\n";
        // Its own lines: systemd-socket-activate, which started it, says its own.
        std::string own;
        for (const std::string &line : lines_of(util::read_file(log)))
            if (line.find("veridi: ") != std::string::npos)
                own += line + "\n";
        EXPECT_EQ(own, said);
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
        const std::string sock = root.path() + kvo_paths::socket_path;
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
        const std::string sock = root.path() + kvo_paths::socket_path;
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
    const std::string sock = root.path() + kvo_paths::socket_path;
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
    EXPECT_EQ(help_statuses, (std::set<std::string>{"0", "2", "64", "66", "71", "72", "74", "78"}));
}

/*
 * The sysfs folder of whole disks named prefix0, prefix1, ...: each with a
 * device link to a driver and whether it rotates.
 */
void make_disks(const std::string &sysfs, const std::string &prefix, std::size_t count,
                const char *driver, bool rotational) {
    for (std::size_t i = 0; i < count; i++) {
        std::string dir = sysfs;
        dir += "/" + prefix;
        dir += std::to_string(i);
        fs::create_directories(dir + "/device");
        fs::create_directories(dir + "/queue");
        std::ofstream(dir + "/queue/rotational") << (rotational ? "1\n" : "0\n");
        fs::create_directory_symlink(std::string("../../../bus/drivers/") + driver,
                                     dir + "/device/driver");
    }
}

// Whole disks only, by driver and rotation; anything else has no kind.
TEST(VeridiDetector, AKindIsTheDriverAndTheRotationOfAWholeDisk) {
    TempDir dir;
    make_disks(dir.path(), "sd", 1, "sd", true);
    make_disks(dir.path(), "nvme0n", 1, "nvme", false);
    fs::create_directories(dir.path() + "/loop0/queue"); // no device behind it
    std::ofstream(dir.path() + "/loop0/queue/rotational") << "0\n";
    fs::create_directories(dir.path() + "/cciss!c0d0/device/");
    fs::create_directories(dir.path() + "/cciss!c0d0/queue");
    std::ofstream(dir.path() + "/cciss!c0d0/queue/rotational") << "1\n";
    struct Case {
        const char *name;
        const char *kind;
    } cases[] = {{"sd0", "sd, rotational"},
                 {"nvme0n0", "nvme, non-rotational"},
                 {"loop0", ""},
                 {"sd0p1", ""},
                 {"cciss/c0d0", "rotational"},
                 {"..", ""}};
    for (const Case &c : cases)
        EXPECT_EQ(veridi::disk_kind(dir.path(), c.name), c.kind) << c.name;
    EXPECT_EQ(veridi::disk_kind("", "sd0"), "");
}

// At start veridi reads the counters: its first sample, at any cadence,
// covers the window since then. Later cadences set their baseline as before.
TEST(VeridiDetector, TheFirstSampleCoversTheWindowSinceTheStart) {
    TempDir dir;
    const std::string diskstats = dir.path() + "/diskstats";
    fs::copy_file(before_file, diskstats);
    int64_t now = 1000;
    veridi::Server server(config_for(diskstats), [&now] { return now; });
    now += 300;
    fs::copy_file(after_file, diskstats, fs::copy_options::overwrite_existing);
    veridi::Reply first = server.handle("Dadoza::sample_slowdisk 840 840");
    EXPECT_NE(first.text.find("sample 1 (interval 840 s, window 840 s): 300 s since veridi "
                              "started\n"),
              std::string::npos)
        << first.text;
    EXPECT_NE(first.text.find("  SLOW sdb: 10 reads"), std::string::npos) << first.text;
    veridi::Reply other = server.handle("Dadoza::sample_slowdisk 1 1");
    EXPECT_NE(other.text.find("baseline set for 5 devices"), std::string::npos) << other.text;
}

/*
 * A node of five rotational disks, sd4 1.6 times slower than the others
 * per I/O, that the service samples on the test's clocks: sample() takes
 * window w (1 to 4) of day d, day 0 starting at a UTC midnight.
 */
class SlowDiskNode : public ::testing::Test {
  protected:
    static constexpr int64_t day_one = int64_t{19000} * 86400;

    SlowDiskNode() {
        make_disks(sysfs, "sd", 5, "sd", true);
        config.sysfs_block = sysfs;
        write_counters(); // read at the start
    }
    void write_counters() const {
        std::ofstream(diskstats, std::ios::trunc)
            << diskstats::generate(4, tick, 5) + diskstats::generate(1, tick, 8, "sd", 4);
    }
    std::unique_ptr<veridi::Server> start() {
        return std::make_unique<veridi::Server>(
            config, [this] { return mono; }, [this] { return wall; });
    }
    veridi::Reply sample(veridi::Server &server, int d, int w) {
        tick++;
        write_counters();
        mono += 840;
        wall = day_one + int64_t{d} * 86400 + int64_t{w} * 840;
        return server.handle("Dadoza::sample_slowdisk 840 840");
    }

    TempDir dir;
    const std::string diskstats = dir.path() + "/diskstats";
    const std::string sysfs = dir.path() + "/sys";
    veridi::Config config = config_for(diskstats);
    unsigned tick = 1;
    int64_t mono = 1000;
    int64_t wall = day_one;
};

/*
 * sd4, sampled four times a day: the reply names it as failing slowly from the
 * third day on, right after its first line, and the history carries that
 * over a restart.
 */
TEST_F(SlowDiskNode, ADiskSlowerThanItsPeersDayAfterDayLeadsTheReply) {
    config.state_dir = dir.path() + "/state";
    fs::create_directories(config.state_dir);
    std::unique_ptr<veridi::Server> server = start();
    const std::string finding = "FAILING SLOWLY: sd4 is failing slowly: 1.60 times its peers' "
                                "median latency on 3 of the last 7 days (this window: 1.60 times "
                                "its 4 peers; sd, rotational)\n";
    std::string reply;
    for (int day = 0; day < 3; day++) {
        for (int w = 1; w <= 4; w++) {
            veridi::Reply r = sample(*server, day, w);
            ASSERT_EQ(r.status, veridi::status_ok) << r.text;
            reply = r.text;
            if (day < 2) {
                EXPECT_EQ(reply.find("FAILING"), std::string::npos) << reply;
            }
        }
    }
    std::vector<std::string> lines = lines_of(reply);
    ASSERT_GE(lines.size(), 3u) << reply;
    EXPECT_EQ(lines[0], "slow-disk sample 12 (interval 840 s, window 840 s): 840 s since the "
                        "previous sample");
    EXPECT_EQ(lines[1] + "\n", finding);
    EXPECT_EQ(lines[2], "fail-slow: 1 of 5 disks failing slowly; in this window 5 compared with 3 "
                        "or more peers of their kind, 1 of them 1.20 times their peers or slower");
    const std::vector<detector::Finding> &f = server->findings();
    ASSERT_EQ(f.size(), 5u);
    EXPECT_EQ(server->findings_time(), wall);
    EXPECT_EQ(f[4].name, "sd4");
    EXPECT_TRUE(f[4].failing);
    EXPECT_NEAR(f[4].slowdown, 1.6, 1e-9);
    EXPECT_EQ(f[4].peers, 4u);
    EXPECT_EQ(f[4].slow_days, 3u);
    EXPECT_NEAR(f[4].read_s, 0.008, 1e-12);
    EXPECT_FALSE(f[0].failing);

    // A restart: the history comes back, and the first sample since the
    // start already has its window. One window of a fourth day is not yet
    // a day that counts.
    server = start();
    reply = sample(*server, 3, 1).text;
    EXPECT_NE(reply.find("840 s since veridi started\nFAILING SLOWLY: sd4 is failing slowly: 1.60 "
                         "times its peers' median latency on 3 of the last 7 days"),
              std::string::npos)
        << reply;
}

/*
 * Another caller does not bend the history: five disks alike in each of
 * the service's 840 s windows, and a caller at "1 1" that samples six times
 * during a short burst on sd4 before each of them (the service sampled
 * first, since veridi started). Its windows would be the
 * most of each day, all slow. They go to its reply only; the detector
 * judges the service's longer windows, and sd4 is not failing. Once the
 * service has not sampled for its INTERVAL + WINDOW, the caller's windows
 * are judged.
 */
TEST(VeridiDetector, AnotherCallersShorterWindowsLeaveTheHistoryAlone) {
    TempDir dir;
    const std::string diskstats = dir.path() + "/diskstats";
    const std::string sysfs = dir.path() + "/sys";
    make_disks(sysfs, "sd", 5, "sd", true);
    veridi::Config config = config_for(diskstats);
    config.sysfs_block = sysfs;
    constexpr int disks = 5;
    unsigned long long ops = 0;        // each disk's reads, as many writes
    unsigned long long ms[disks] = {}; // each disk's time reading, as much writing
    auto advance = [&](unsigned long long n, unsigned long long sd4_ms) {
        ops += n;
        for (int i = 0; i < disks; i++)
            ms[i] += n * (i == disks - 1 ? sd4_ms : 5ULL);
        std::string text;
        for (int i = 0; i < disks; i++) {
            char line[256];
            snprintf(line, sizeof(line),
                     "8 %d sd%d %llu 0 %llu %llu %llu 0 %llu %llu 0 %llu %llu 0 0 0 0 0 0\n",
                     16 * i, i, ops, ops * 8, ms[i], ops, ops * 8, ms[i], ms[i], 2 * ms[i]);
            text += line;
        }
        std::ofstream(diskstats, std::ios::trunc) << text;
    };
    constexpr int64_t day_one = int64_t{19000} * 86400;
    int64_t mono = 1000;
    int64_t wall = day_one;
    advance(0, 5);
    veridi::Server server(
        config, [&mono] { return mono; }, [&wall] { return wall; });
    std::string service = server.handle("Dadoza::sample_slowdisk 840 840").text;
    std::string other;
    for (int day = 0; day < 3; day++) {
        for (int w = 1; w <= 4; w++) {
            advance(10000, 5);
            for (int k = 0; k < 6; k++) {
                advance(10, 20);
                mono += 1;
                wall = day_one + int64_t{day} * 86400 + int64_t{w} * 840 + k;
                other = server.handle("Dadoza::sample_slowdisk 1 1").text;
            }
            mono += 834;
            wall += 834;
            service = server.handle("Dadoza::sample_slowdisk 840 840").text;
        }
    }
    EXPECT_EQ(service.find("FAILING"), std::string::npos) << service;
    EXPECT_NE(service.find("fail-slow: 0 of 5 disks failing slowly"), std::string::npos) << service;
    ASSERT_EQ(server.findings().size(), 5u);
    EXPECT_EQ(server.findings()[4].slow_days, 0u);
    EXPECT_EQ(server.findings()[4].days, 3u);
    EXPECT_NE(other.find(" sd4: 10 reads, 20.00 ms/read"), std::string::npos) << other;
    EXPECT_EQ(other.find("FAILING"), std::string::npos) << other;

    // The service has stopped sampling: the caller's windows are judged.
    mono += 840 + 840 + 1;
    advance(10, 20);
    other = server.handle("Dadoza::sample_slowdisk 1 1").text;
    advance(10, 20);
    mono += 1;
    other = server.handle("Dadoza::sample_slowdisk 1 1").text;
    EXPECT_NE(other.find("fail-slow: 0 of 5 disks failing slowly; in this window 5 compared"),
              std::string::npos)
        << other;
}

// The history file: a missing one is a first start, without a word; one
// that is truncated, corrupt or not veridi's gives one warning and a fresh
// start, and is replaced whole at the next sample. A state folder that
// cannot be written costs one error line per sample; the samples go on.
TEST(VeridiDetector, ABadHistoryGivesOneWarningAndAFreshStart) {
    detector::Detector d;
    d.add_window(int64_t{19000} * 86400, {{"sd0", "sd", 5, 1, 0, 0, 0, 0}});
    const std::string good = d.serialize();
    std::string flipped = good;
    flipped.back() ^= 1;
    struct Case {
        const char *name;
        const char *content; // nullptr: no file
        std::string bytes;
        bool writable;
        std::vector<std::string> said; // the lines about the history
    } cases[] = {
        {"missing", nullptr, "", true, {}},
        {"as written", "", good, true, {}},
        {"truncated",
         "",
         good.substr(0, good.size() - 3),
         true,
         {"warning: the history STATE/history is truncated; starting afresh"}},
        {"corrupt",
         "",
         flipped,
         true,
         {"warning: the history STATE/history is corrupt (checksum mismatch); starting afresh"}},
        {"foreign",
         "",
         "[Unit]\nDescription=not a history\n",
         true,
         {"warning: the history STATE/history is not a veridi history file; starting afresh"}},
        {"unwritable folder",
         nullptr,
         "",
         false,
         {"error: cannot keep the history: ", "error: cannot keep the history: "}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir root;
        const std::string sock = root.path() + kvo_paths::socket_path;
        const std::string log = root.path() + "/log";
        const std::string state = root.path() + "/state";
        const std::string diskstats = root.path() + "/diskstats";
        if (c.writable)
            fs::create_directories(state);
        if (c.content != nullptr)
            std::ofstream(state + "/history", std::ios::binary) << c.bytes;
        std::ofstream(log).close();
        struct stat st;
        ASSERT_EQ(stat(log.c_str(), &st), 0);
        fs::copy_file(before_file, diskstats);
        Child veridi(start_activated(
            sock, {"--diskstats", diskstats, "--state-dir", state}, log, 0,
            {"JOURNAL_STREAM=" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino)}));
        ASSERT_TRUE(first_probe(sock)) << util::read_file(log);
        for (int i = 0; i < 2; i++) {
            std::string body;
            EXPECT_EQ(reply_status(converse(sock, "Dadoza::sample_slowdisk 840 840\n").reply, body),
                      veridi::status_ok);
        }
        kill(veridi.pid(), SIGTERM);
        EXPECT_TRUE(exited_with(veridi.wait(2000), EX_OK)) << util::read_file(log);
        std::vector<std::string> said;
        for (std::string line : lines_of(util::read_file(log))) {
            if (line.find("history") == std::string::npos)
                continue;
            for (auto [prefix, name] :
                 {std::pair{"<4>veridi: ", "warning: "}, std::pair{"<3>veridi: ", "error: "}})
                if (line.rfind(prefix, 0) == 0)
                    line = name + line.substr(std::strlen(prefix));
            if (size_t at = line.find(state); at != std::string::npos)
                line.replace(at, state.size(), "STATE");
            if (size_t at = line.find("history: "); at != std::string::npos)
                line.resize(at + 9); // the system's words after it vary
            said.push_back(line);
        }
        EXPECT_EQ(said, c.said) << util::read_file(log);
        if (c.writable) {
            detector::Detector after;
            std::string why;
            EXPECT_TRUE(after.restore(util::read_file(state + "/history"), why)) << why;
        }
    }
}

// The recorded windows of four hosts go through the detector: the disks
// labelled failing, and only they, come out, host by host.
TEST(VeridiReplay, FlagsTheFailingDisksOfARecording) {
    TempDir dir;
    const std::string out = dir.path() + "/out";
    Child veridi(spawn({VERIDI_BINARY, "--replay", std::string(VERIDI_FIXTURES) + "/replay"}, out));
    ASSERT_TRUE(exited_with(veridi.wait(10000), EX_OK)) << util::read_file(out);
    EXPECT_EQ(lines_of(util::read_file(out)),
              (std::vector<std::string>{"A_host_22 disk11", "C_host_2 disk1", "C_host_2 disk2",
                                        "C_host_21 disk1", "C_host_21 disk2"}));
}

// A malformed row ends the replay with status 2 and one line that names the
// file and the line; nothing is printed of the hosts before a verdict, not
// even of a host before it (host_1, whose disks are failing).
TEST(VeridiReplay, AMalformedRowEndsItWithStatus2NamingFileAndLine) {
    const std::string header = "\"ts\",\"disk_id\",\"throughput\",\"latency\"\n";
    const std::string good = "1658149215,\"disk1\",19185979.58,80.14\n"
                             "1658149215,\"disk2\",20897709.68,86.82\n";
    struct Case {
        const char *what;
        std::string text;
        int line;
        std::string next_day = {}; // a second file of the host, read after the first
    } cases[] = {
        {"three fields", header + good + "1658149215,\"disk3\",80.14\n", 4},
        {"latency not a number", header + good + "1658149215,\"disk3\",1.5,fast\n", 4},
        {"negative throughput", header + good + "1658149215,disk3,-1,80\n", 4},
        {"a time that is no number", header + "yesterday,disk3,1,80\n", 2},
        {"a disk twice in a window", header + good + "1658149215,\"disk1\",1,80\n", 4},
        {"a disk twice in a window, in two files", header + good, 2,
         header + "1658149215,\"disk1\",1,80\n"},
        {"no header", good, 1},
        {"empty file", "", 1},
    };
    for (const Case &c : cases) {
        TempDir dir;
        fs::create_directories(dir.path() + "/rec/host_9");
        fs::copy(std::string(VERIDI_FIXTURES) + "/replay/C_host_2", dir.path() + "/rec/host_1");
        std::string file = dir.path() + "/rec/host_9/2022-07-18.csv";
        std::ofstream(file) << c.text;
        if (!c.next_day.empty()) {
            file = dir.path() + "/rec/host_9/2022-07-19.csv";
            std::ofstream(file) << c.next_day;
        }
        const std::string out = dir.path() + "/out";
        Child veridi(spawn({VERIDI_BINARY, "--replay", dir.path() + "/rec"}, out));
        EXPECT_TRUE(exited_with(veridi.wait(5000), 2)) << c.what;
        std::vector<std::string> lines = lines_of(util::read_file(out));
        ASSERT_EQ(lines.size(), 1u) << c.what << ": " << util::read_file(out);
        EXPECT_EQ(
            lines[0].rfind("veridi: " + file + ":" + std::to_string(c.line) + ": malformed row", 0),
            0u)
            << c.what << ": " << lines[0];
    }
}

// A replay with nothing to judge is no replay: a missing or empty folder, a
// host's folder given for the recording's, a host without a day's file end
// it with status 66 and one line naming the folder, not with status 0 as if
// no disk were failing.
TEST(VeridiReplay, NothingToReplayEndsItWithStatus66) {
    const std::string header = "\"ts\",\"disk_id\",\"throughput\",\"latency\"\n";
    struct Case {
        const char *what;
        std::vector<std::string> folders; // made under DIR, before replaying DIR/rec
        std::vector<std::string> files;   // made under DIR, each a day of a good recording
        std::string named;                // the folder the line names, under DIR
    } cases[] = {
        {"missing", {}, {}, "/rec"},
        {"empty", {"/rec"}, {}, "/rec"},
        {"a host's folder", {"/rec"}, {"/rec/2022-07-18.csv"}, "/rec"},
        {"a host without days",
         {"/rec/host_1", "/rec/host_2"},
         {"/rec/host_1/2022-07-18.csv"},
         "/rec/host_2"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        for (const std::string &f : c.folders)
            fs::create_directories(dir.path() + f);
        for (const std::string &f : c.files)
            std::ofstream(dir.path() + f) << header << "1658149215,disk1,1,80\n";
        const std::string out = dir.path() + "/out";
        Child veridi(spawn({VERIDI_BINARY, "--replay", dir.path() + "/rec"}, out));
        EXPECT_TRUE(exited_with(veridi.wait(5000), EX_NOINPUT));
        std::vector<std::string> lines = lines_of(util::read_file(out));
        ASSERT_EQ(lines.size(), 1u) << util::read_file(out);
        EXPECT_EQ(lines[0].rfind("veridi: " + dir.path() + c.named + ":0: ", 0), 0u) << lines[0];
    }
}

// After each compared sample veridi writes veridi.prom for the node
// exporter: not while its folder is missing (said once), then from the next
// sample on, whole each time, with the detector's view of each whole disk,
// and clean by promtool's check.
TEST(VeridiProgram, WritesTheNodeExportersTextfileAfterEachSample) {
    TempDir root;
    const std::string sock = root.path() + kvo_paths::socket_path;
    const std::string log = root.path() + "/log";
    const std::string diskstats = root.path() + "/diskstats";
    const std::string sysfs = root.path() + "/sys";
    const std::string dir = root.path() + "/node-exporter";
    const std::string prom = dir + "/veridi.prom";
    const std::string sample = "Dadoza::sample_slowdisk 840 840\n";
    make_disks(sysfs, "sd", 4, "sd", true);
    // sd3 takes twice as long per I/O as the others; the time per I/O
    // changes from the third tick to the fourth.
    auto write_counters = [&](unsigned tick, unsigned ms) {
        std::ofstream(diskstats, std::ios::trunc)
            << diskstats::generate(3, tick, ms) + diskstats::generate(1, tick, 2 * ms, "sd", 3);
    };
    write_counters(1, 3);
    Child veridi(start_activated(
        sock, {"--diskstats", diskstats, "--sysfs", sysfs, "--textfile-dir", dir}, log));
    ASSERT_TRUE(first_probe(sock)) << util::read_file(log);
    std::string body;
    for (unsigned tick = 2; tick <= 3; tick++) {
        write_counters(tick, 3);
        EXPECT_EQ(reply_status(converse(sock, sample).reply, body), veridi::status_ok) << body;
    }
    EXPECT_FALSE(fs::exists(dir));
    ASSERT_TRUE(fs::create_directory(dir));
    write_counters(4, 5);
    int64_t before = time(nullptr);
    EXPECT_EQ(reply_status(converse(sock, sample).reply, body), veridi::status_ok) << body;
    int64_t after = time(nullptr);
    kill(veridi.pid(), SIGTERM);
    EXPECT_TRUE(exited_with(veridi.wait(2000), EX_OK)) << util::read_file(log);

    std::vector<std::string> lines = lines_of(util::read_file(log));
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "veridi: no folder " + dir +
                             ", so no metrics for the node exporter (veridi.prom) until there is "
                             "one"),
              1)
        << util::read_file(log);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "veridi: metrics written to " + prom), 1)
        << util::read_file(log);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
    // The last window: 10 more reads, of 5 * 40 - 3 * 30 = 110 ms in all
    // (twice that on sd3).
    std::string text = util::read_file(prom);
    for (const char *series :
         {"veridi_disk_read_latency_seconds{device=\"sd0\"} 0.011\n",
          "veridi_disk_read_latency_seconds{device=\"sd3\"} 0.022\n",
          "veridi_disk_slowdown_ratio{device=\"sd0\"} 1\n",
          "veridi_disk_slowdown_ratio{device=\"sd3\"} 2\n", "veridi_disk_peers{device=\"sd3\"} 3\n",
          "veridi_disk_failing_slowly{device=\"sd3\"} 0\n", "veridi_sample_window_seconds 0\n"})
        EXPECT_NE(text.find(series), std::string::npos) << series << " in:\n" << text;
    std::smatch m;
    ASSERT_TRUE(
        std::regex_search(text, m, std::regex("\nveridi_last_sample_timestamp_seconds ([0-9]+)\n")))
        << text;
    EXPECT_GE(std::stoll(m[1]), before);
    EXPECT_LE(std::stoll(m[1]), after);

    PROMTOOL_OR_SKIP();
    std::string said;
    EXPECT_EQ(promtool::check_file(prom, said), 0) << said;
    EXPECT_EQ(said, "");
}

// What the node exporter serves follows the detector: a disk 1.6 times
// slower than its four peers is counted slow day by day and flagged failing
// from the third day, its peers never; the timestamp is the sample's.
TEST_F(SlowDiskNode, TheTextfileFollowsTheFindingDayByDay) {
    config.textfile_dir = dir.path();
    std::unique_ptr<veridi::Server> server = start();
    struct Day {
        const char *slow_days; // of sd4, and whether it is failing
        const char *failing;
    } days[] = {{"1", "0"}, {"2", "0"}, {"3", "1"}};
    for (int day = 0; day < 3; day++) {
        for (int w = 1; w <= 4; w++)
            ASSERT_EQ(sample(*server, day, w).status, veridi::status_ok);
        SCOPED_TRACE("day " + std::to_string(day + 1));
        std::string text = util::read_file(dir.path() + "/veridi.prom");
        const std::string expected[] = {
            "veridi_last_sample_timestamp_seconds " + std::to_string(wall),
            "veridi_sample_window_seconds 840",
            "veridi_disk_slowdown_ratio{device=\"sd4\"} 1.6",
            "veridi_disk_slowdown_ratio{device=\"sd0\"} 1",
            "veridi_disk_peers{device=\"sd4\"} 4",
            std::string("veridi_disk_slow_daily_verdicts{device=\"sd4\"} ") + days[day].slow_days,
            std::string("veridi_disk_daily_verdicts{device=\"sd4\"} ") + days[day].slow_days,
            std::string("veridi_disk_failing_slowly{device=\"sd4\"} ") + days[day].failing,
            "veridi_disk_slow_daily_verdicts{device=\"sd0\"} 0",
            "veridi_disk_failing_slowly{device=\"sd0\"} 0",
            "veridi_disk_failing_slowly{device=\"sd3\"} 0",
        };
        for (const std::string &series : expected)
            EXPECT_NE(text.find("\n" + series + "\n"), std::string::npos) << series << " in:\n"
                                                                          << text;
    }
}

} // namespace

KVO_TEST_MAIN("veridi_test", true)
