// The whole stack under the test kit's virtual clock: the service on the
// stand-in runtime, the stand-in client at /opt/kvo/bin/cli and veridi,
// started on the host while the service already waits for it. The service
// is held at each wait until the test lets it go on, so the clock moves one
// step of the story at a time.
#include "harness.h"
#include "util.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/wait.h>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

/* Replaces the counters veridi reads in one step, as the kernel would. */
void put_diskstats(const std::string &fixture, const std::string &path) {
    fs::copy_file(std::string(kit::path(kit::Part::veridi_fixtures)) + "/" + fixture, path + ".new",
                  fs::copy_options::overwrite_existing);
    fs::rename(path + ".new", path);
}

size_t find_after(const std::string &text, const std::string &what, size_t from) {
    size_t at = from == std::string::npos ? std::string::npos : text.find(what, from);
    EXPECT_NE(at, std::string::npos) << "\"" << what << "\" missing or out of order";
    return at;
}

TEST(Stack, ServiceWaitsForVeridiSamplesPausesAndLeavesNoLinks) {
    std::unique_ptr<kit::Peer> veridi;
    std::string log;

    kit::Options o;
    o.recording = false; // the stand-in runtime makes real priv links
    o.client = kit::Client::custom;
    o.client_binary = kit::path(kit::Part::kvo_cli);
    o.held = true;
    o.during = [&](kit::Live &live) {
        const kit::Sandbox &box = live.box;
        std::string diskstats = box.root + "/diskstats";
        std::string socket = box.host("/var/opt/kvo/run/veridi.sock");
        log = box.root + "/veridi.log";

        // veridi is not up yet: the probe fails and the service waits 60 s.
        ASSERT_TRUE(live.run_until("sleep 60s")) << live.why;
        put_diskstats("diskstats.before", diskstats);
        veridi = std::make_unique<kit::Peer>(std::vector<std::string>{kit::path(kit::Part::veridi),
                                                                      "--socket", socket,
                                                                      "--diskstats", diskstats},
                                             log);
        ASSERT_TRUE(live.wait_until([&] { return fs::exists(socket); })) << live.why;

        // It comes up, settles for 30 s and samples: the baseline. The
        // pacing wait follows.
        ASSERT_TRUE(live.run_until("sleep 30s")) << live.why;
        ASSERT_TRUE(live.run_until("sleep 840s")) << live.why;

        // New counters: the next sample compares them with the old ones.
        put_diskstats("diskstats.after", diskstats);
        ASSERT_TRUE(live.run_until("sleep 840s")) << live.why;

        // A sample that fails in veridi: it cannot read the counters.
        fs::remove(diskstats);
        ASSERT_TRUE(live.run_until("sleep 840s")) << live.why;
        EXPECT_NE(util::read_file(box.kit + "/stderr").find("cannot read " + diskstats),
                  std::string::npos);

        // The touch file pauses sampling: the service only polls for it.
        std::ofstream(box.host("/var/opt/kvo/touchfiles/disable_slowdisk")).close();
        for (int poll = 0; poll < 3; poll++)
            ASSERT_TRUE(live.run_until("nanosleep 300s")) << live.why;
    };
    kit::Result r = kit::run(o);
    if (veridi) {
        int status = veridi->stop();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << util::read_file(log);
    }
    ASSERT_EQ(r.ending(), "stopped") << r.err;

    // Standard output: the wait, the probe that failed, the start, the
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
    // The client said why the probe failed, on standard error.
    EXPECT_NE(r.err.find("cli: veridi is not up"), std::string::npos) << r.err;

    // Once paused, the service only polls for the touch file.
    auto first_poll = std::find(r.events.begin(), r.events.end(), "nanosleep 300s");
    ASSERT_NE(first_poll, r.events.end());
    EXPECT_EQ(std::count(first_poll, r.events.end(), "nanosleep 300s"),
              r.events.end() - first_poll);

    // Successful and failed commands alike leave no priv link behind.
    std::vector<std::string> left;
    for (const auto &name : kit::entries(r.box.host("/var/opt/kvo/cli/home/mivosvc")))
        if (name.rfind("link.", 0) == 0)
            left.push_back(name);
    EXPECT_EQ(left, std::vector<std::string>{});
}

} // namespace
