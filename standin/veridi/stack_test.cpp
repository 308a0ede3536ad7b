// The whole stack under the test kit's virtual clock: the service on the
// stand-in runtime, the stand-in client at /opt/kvo/bin/cli and veridi,
// started on the host while the service already waits for it.
#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "harness.h"

namespace {

namespace fs = std::filesystem;

const std::string fixtures = VERIDI_FIXTURES;

std::string read_file(const std::string &path) {
    std::ifstream in(path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

size_t count_events(const kit::Sandbox &box, const std::string &event) {
    std::vector<std::string> events = kit::lines(read_file(box.kit + "/events"));
    return static_cast<size_t>(std::count(events.begin(), events.end(), event));
}

/* Polls briefly in real time until cond holds; false after timeout_s. */
template <typename Cond> bool poll_until(Cond cond, double timeout_s = 10) {
    for (long ms = 0; ms < static_cast<long>(timeout_s * 1000); ms++) {
        if (cond())
            return true;
        usleep(1000);
    }
    return false;
}

/* Replaces the counters veridi reads in one step, as the kernel would. */
void put_diskstats(const std::string &fixture, const std::string &path) {
    fs::copy_file(fixtures + "/" + fixture, path + ".new", fs::copy_options::overwrite_existing);
    fs::rename(path + ".new", path);
}

pid_t start_veridi(const std::string &socket, const std::string &diskstats,
                   const std::string &log) {
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, STDERR_FILENO);
        execl(VERIDI_BINARY, "veridi", "--socket", socket.c_str(), "--diskstats", diskstats.c_str(),
              static_cast<char *>(nullptr));
        _exit(127);
    }
    return pid;
}

size_t find_after(const std::string &text, const std::string &what, size_t from) {
    size_t at = from == std::string::npos ? std::string::npos : text.find(what, from);
    EXPECT_NE(at, std::string::npos) << "\"" << what << "\" missing or out of order";
    return at;
}

TEST(Stack, ServiceWaitsForVeridiSamplesPausesAndLeavesNoLinks) {
    pid_t veridi = -1;
    std::string diskstats;
    std::string pause_file;

    kit::Options o;
    o.recording = false; // the stand-in runtime makes real priv links
    o.client = kit::Client::custom;
    o.client_binary = KVO_CLI_BINARY;
    o.timeout_s = 30;
    o.during = [&](const kit::Sandbox &box, int) {
        diskstats = box.root + "/diskstats";
        pause_file = box.host("/var/opt/kvo/touchfiles/disable_slowdisk");

        // veridi is not up yet: the probe fails and the service waits 60 s.
        ASSERT_TRUE(kit::wait_for_event(box, "sleep 60s"));
        put_diskstats("diskstats.before", diskstats);
        veridi = start_veridi(box.host("/var/opt/kvo/run/veridi.sock"), diskstats,
                              box.root + "/veridi.log");
        ASSERT_GT(veridi, 0);

        // It comes up, settles for 30 s and samples; a pacing wait follows.
        ASSERT_TRUE(kit::wait_for_event(box, "sleep 30s"));
        ASSERT_TRUE(kit::wait_for_event(box, "sleep 840s"));

        // New counters: a sample that starts after the next pacing wait
        // compares them with the old ones.
        put_diskstats("diskstats.after", diskstats);
        size_t paced = count_events(box, "sleep 840s");
        ASSERT_TRUE(poll_until([&] { return count_events(box, "sleep 840s") >= paced + 2; }));

        // A sample that fails in veridi: it cannot read the counters.
        fs::remove(diskstats);
        ASSERT_TRUE(poll_until([&] {
            return read_file(box.kit + "/stderr").find("cannot read " + diskstats) !=
                   std::string::npos;
        }));

        // The touch file pauses sampling: the service only polls for it.
        std::ofstream(pause_file).close();
        ASSERT_TRUE(kit::wait_for_event(box, "nanosleep 300s"));
        size_t polls = count_events(box, "nanosleep 300s");
        ASSERT_TRUE(poll_until([&] { return count_events(box, "nanosleep 300s") >= polls + 3; }));
    };
    kit::Result r = kit::run(o);
    if (veridi > 0) {
        kill(veridi, SIGTERM);
        int status = 0;
        waitpid(veridi, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << read_file(r.box.root + "/veridi.log");
    }
    ASSERT_TRUE(r.stopped()) << "exited " << r.exited << " status " << r.status << "\n" << r.err;

    // Standard output: the wait, the probes that failed, the start, the
    // baseline, then a sample that compares the new counters.
    size_t at = find_after(r.out, "Waiting for veridi to start\n", 0);
    at = find_after(r.out, "CLI not ready, sleeping 60 secs\n", at);
    at = find_after(r.out, "sysmgr: up", at);
    at = find_after(r.out, "veridi started\n\n", at);
    at = find_after(r.out, "Starting slow disk checker\n", at);
    at = find_after(r.out, "Starting next cycle\n", at);
    at = find_after(r.out, "slow-disk sample 1 (interval 840 s, window 840 s): baseline set", at);
    at = find_after(r.out, "Last cycle took 0 seconds, so sleeping for 840 seconds\n", at);
    at = find_after(r.out, "  SLOW sdb: 10 reads, 2.00 ms/read; 50 writes, 200.00 ms/write\n", at);
    find_after(r.out, "  1 slow of 4 devices", at);
    // The client said why the probes failed, on standard error.
    EXPECT_NE(r.err.find("cli: veridi is not up"), std::string::npos) << r.err;

    // Once paused, the service only polls for the touch file.
    auto first_poll = std::find(r.events.begin(), r.events.end(), "nanosleep 300s");
    ASSERT_NE(first_poll, r.events.end());
    for (auto e = first_poll; e != r.events.end(); ++e)
        EXPECT_TRUE(*e == "nanosleep 300s" || *e == "stop") << *e;

    // Successful and failed commands alike leave no priv link behind.
    std::vector<std::string> left;
    for (const auto &entry : fs::directory_iterator(r.box.host("/var/opt/kvo/cli/home/mivosvc")))
        if (entry.path().filename().string().rfind("link.", 0) == 0)
            left.push_back(entry.path().filename().string());
    EXPECT_TRUE(left.empty()) << left.size() << " links left, e.g. " << left.front();
}

} // namespace
