// The whole stack under the test kit's virtual clock: the service on the
// stand-in runtime, the stand-in client at /opt/kvo/bin/cli and veridi,
// started on the host while the service already waits for it. The service
// is held at each wait until the test lets it go on, so the clock moves one
// step of the story at a time.
#include "diskstats_gen.h"
#include "harness.h"
#include "kvo_paths.h"
#include "util.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

/* Replaces the counters veridi reads in one step, as the kernel would. */
void put_diskstats(const std::string &text, const std::string &path) {
    std::ofstream(path + ".new", std::ios::binary) << text;
    fs::rename(path + ".new", path);
}

std::string fixture(const std::string &name) {
    return util::read_file(std::string(kit::path(kit::Part::veridi_fixtures)) + "/" + name);
}

/* A connection to the socket that asks nothing; -1 if it cannot be made. */
int idle_connection(const std::string &path) {
    size_t slash = path.rfind('/');
    int dir = open(path.substr(0, slash).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof(addr.sun_path), "/proc/self/fd/%d/%s", dir,
             path.substr(slash + 1).c_str());
    bool ok =
        dir >= 0 && fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0;
    if (dir >= 0)
        close(dir);
    if (!ok && fd >= 0) {
        close(fd);
        fd = -1;
    }
    return fd;
}

/* A node as veridi sees it, and what its compared sample must report. */
struct StackRow {
    std::string name;
    std::string before;                // the counters of the baseline sample
    std::string after;                 // of the compared sample
    int idle_connections;              // opened to veridi before the probe that finds it up
    std::vector<std::string> compared; // lines of the compared sample, in order
};

void PrintTo(const StackRow &r, std::ostream *os) {
    *os << r.name;
}

class Stack : public testing::TestWithParam<StackRow> {};

size_t find_after(const std::string &text, const std::string &what, size_t from) {
    size_t at = from == std::string::npos ? std::string::npos : text.find(what, from);
    EXPECT_NE(at, std::string::npos) << "\"" << what << "\" missing or out of order";
    return at;
}

TEST_P(Stack, ServiceWaitsForVeridiSamplesPausesAndLeavesNoLinks) {
    const StackRow &row = GetParam();
    std::unique_ptr<kit::Peer> veridi;
    std::string log;
    std::vector<int> idle;

    kit::Options o;
    o.recording = false; // the stand-in runtime makes real priv links
    o.client = kit::Client::custom;
    o.client_binary = kit::path(kit::Part::kvo_cli);
    o.held = true;
    o.during = [&](kit::Live &live) {
        const kit::Sandbox &box = live.box;
        std::string diskstats = box.root + "/diskstats";
        std::string socket = box.host(kvo_paths::socket_path);
        log = box.root + "/veridi.log";

        // veridi is not up yet: the probe fails and the service waits 60 s.
        ASSERT_TRUE(live.run_until("sleep 60s")) << live.why;
        put_diskstats(row.before, diskstats);
        // As on a node, someone else holds the socket and hands it to
        // veridi: systemd-socket-activate listens, and starts veridi at the
        // first connection, which then waits to be taken. It writes no
        // metrics: the host's node exporter folder is not the test's.
        ASSERT_LT(socket.size(), sizeof(sockaddr_un::sun_path)) << "TMPDIR too long: " << socket;
        veridi = std::make_unique<kit::Peer>(
            std::vector<std::string>{kit::path(kit::Part::socket_activate), "-l", socket,
                                     kit::path(kit::Part::veridi), "--diskstats", diskstats,
                                     "--sysfs", box.root, "--state-dir", box.root, "--textfile-dir",
                                     ""},
            log);
        ASSERT_TRUE(live.wait_until([&] {
            int fd = idle_connection(socket);
            if (fd >= 0)
                close(fd);
            return fd >= 0;
        })) << live.why;
        // Connections that ask nothing hold no well-behaved client up.
        for (int i = 0; i < row.idle_connections; i++) {
            idle.push_back(idle_connection(socket));
            ASSERT_GE(idle.back(), 0) << strerror(errno);
        }

        // It comes up, settles for 30 s and samples: the baseline. The
        // pacing wait follows.
        ASSERT_TRUE(live.run_until("sleep 30s")) << live.why;
        ASSERT_TRUE(live.run_until("sleep 840s")) << live.why;

        // New counters: the next sample compares them with the old ones.
        put_diskstats(row.after, diskstats);
        ASSERT_TRUE(live.run_until("sleep 840s")) << live.why;

        // A sample that fails in veridi: it cannot read the counters.
        fs::remove(diskstats);
        ASSERT_TRUE(live.run_until("sleep 840s")) << live.why;
        EXPECT_NE(util::read_file(box.kit + "/stderr").find("cannot read " + diskstats),
                  std::string::npos);

        // The touch file pauses sampling: the service only polls for it.
        std::ofstream(box.host(kvo_paths::touch_file)).close();
        for (int poll = 0; poll < 3; poll++)
            ASSERT_TRUE(live.run_until("nanosleep 300s")) << live.why;
    };
    kit::Result r = kit::run(o);
    if (veridi) {
        // A stop ends it within the second, whatever is still connected.
        int status = veridi->stop(1);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << util::read_file(log);
    }
    for (int fd : idle)
        close(fd);
    ASSERT_EQ(r.ending(), "stopped") << r.err;

    // Standard output: the wait, the probe that failed, the start, a first
    // sample over the window since veridi started (its counters then were
    // the ones of the first sample), then a sample that compares the new
    // counters.
    size_t at = find_after(r.out, "Waiting for veridi to start\n", 0);
    at = find_after(r.out, "CLI not ready, sleeping 60 secs\n", at);
    at = find_after(r.out, "sysmgr: up", at);
    at = find_after(r.out, "veridi started\n\n", at);
    at = find_after(r.out, "Starting slow disk checker\n", at);
    at = find_after(r.out, "Starting next cycle\n", at);
    at = find_after(r.out, "slow-disk sample 1 (interval 840 s, window 840 s): ", at);
    at = find_after(r.out, " s since veridi started\n", at);
    at = find_after(r.out, "Last cycle took 0 seconds, so sleeping for 840 seconds\n", at);
    at = find_after(r.out, "slow-disk sample 2 (interval 840 s, window 840 s): ", at);
    for (const std::string &line : row.compared)
        at = find_after(r.out, line, at);
    // The probe that found veridi up was the second: nothing held it up.
    size_t not_ready = 0;
    for (const auto &line : kit::lines(r.out))
        not_ready += line == "CLI not ready, sleeping 60 secs";
    EXPECT_EQ(not_ready, 1u) << r.out;
    // The client said why the first probe failed, on standard error, and
    // every later reply reached it whole.
    std::vector<std::string> said;
    for (const auto &line : kit::lines(r.err))
        if (line.rfind("cli: ", 0) == 0)
            said.push_back(line);
    ASSERT_EQ(said.size(), 1u) << r.err;
    EXPECT_EQ(said[0].rfind("cli: veridi is not up", 0), 0u) << said[0];

    // Once paused, the service only polls for the touch file.
    auto first_poll = std::find(r.events.begin(), r.events.end(), "nanosleep 300s");
    ASSERT_NE(first_poll, r.events.end());
    EXPECT_EQ(std::count(first_poll, r.events.end(), "nanosleep 300s"),
              r.events.end() - first_poll);

    // Successful and failed commands alike leave no priv link behind.
    EXPECT_EQ(kit::priv_links(r.box), std::vector<std::string>{});
}

constexpr size_t large_node = 10000;     // block devices
constexpr unsigned slow_ms_per_op = 100; // over veridi's threshold of 50 ms

INSTANTIATE_TEST_SUITE_P(
    Rows, Stack,
    testing::Values(StackRow{"FourDevices",
                             fixture("diskstats.before"),
                             fixture("diskstats.after"),
                             0,
                             {"  SLOW sdb: 10 reads, 2.00 ms/read; 50 writes, 200.00 ms/write\n",
                              "  1 slow of 4 devices"}},
                    // Every device slow: the longest reply, which must still come whole.
                    StackRow{"LargeNode",
                             diskstats::generate(large_node, 1, slow_ms_per_op),
                             diskstats::generate(large_node, 2, slow_ms_per_op),
                             0,
                             {"  SLOW sd0: 10 reads, 100.00 ms/read; 10 writes, 100.00 ms/write\n",
                              "  and 9968 more active devices, 9968 of them slow\n",
                              "  10000 slow of 10000 devices (threshold 50.0 ms)\n"}},
                    // More idle connections than veridi serves at once.
                    StackRow{"CrowdedVeridi",
                             fixture("diskstats.before"),
                             fixture("diskstats.after"),
                             50,
                             {"  1 slow of 4 devices"}}),
    [](const testing::TestParamInfo<StackRow> &i) { return i.param.name; });

} // namespace
