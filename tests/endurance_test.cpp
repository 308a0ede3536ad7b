// A long life on the stand-in runtime: many cycles of virtual time through the
// production binary, one sample in ten failing. Every cycle is paced to 840 s,
// whatever the process holds (memory, descriptors, threads, children) stays
// as it was after the first cycles, and no failed sample leaves its priv link
// behind.
#include "harness.h"
#include "kvo_paths.h"
#include "look.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Each cycle starts a shell and the client: over two milliseconds of real
// time in a plain build, several times that under the sanitizers.
#ifdef __SANITIZE_ADDRESS__
constexpr unsigned cycles = 300;
#else
constexpr unsigned cycles = 1500;
#endif

TEST(Endurance, FlatOverManyCyclesWithFailures) {
    // The settle wait, then one after each cycle but the last.
    const kit::Options o = kit::long_run_options(cycles, 50);
    kit::Result r = kit::run(o);
    ASSERT_EQ(r.ending(), "stopped") << r.err;

    std::vector<kit::Look> looks = kit::looks(r.events);
    ASSERT_EQ(looks.size(), 1 + cycles) << "one look per command: the probe and each sample";
    size_t failed = 0;
    for (const auto &e : r.events)
        failed += e == "cli exit 1";
    EXPECT_EQ(failed, cycles / 10);
    EXPECT_EQ(r.now_s, o.start_s + 30 + int64_t{840} * (cycles - 1)) << "every cycle 840 s";
    // The run stops in the pacing wait of the last cycle.
    size_t paced = 0;
    for (const auto &l : kit::lines(r.out))
        paced += l == "Last cycle took 0 seconds, so sleeping for 840 seconds";
    EXPECT_EQ(paced, cycles);

    // The first cycles settle the process (buffers, the log of the kit);
    // from then on nothing may grow.
    const kit::Look &early = looks[10];
    const kit::Look &last = looks.back();
    // The kernel's memory counters are approximate, and pages of mapped
    // files come and go with the page cache: the process's own memory may
    // not move by more than a few pages, the whole of it by little more. One
    // page lost a cycle would be thousands.
    EXPECT_LE(last.anon_kb, early.anon_kb + 64) << "from " << early.anon_kb;
    EXPECT_LE(last.rss_kb, early.rss_kb + 256) << "from " << early.rss_kb;
    EXPECT_EQ(last.fds, early.fds);
    EXPECT_EQ(last.threads, early.threads);
    EXPECT_EQ(last.threads, 2) << "the service and the platform's monitor thread";
    EXPECT_EQ(last.allocs, early.allocs);
    for (const auto &l : looks) {
        // Before each command, every earlier command has been reaped.
        ASSERT_EQ(l.children, 0) << "look " << l.n << ": a child or zombie left over";
        ASSERT_LE(l.fds, early.fds) << "look " << l.n;
    }

    // The good samples' links were taken by the client, the failed ones'
    // removed by the service: the priv file is all that is left.
    std::vector<std::string> home =
        kit::entries(r.box.host(std::string(kvo_paths::homes) + "/mivosvc"));
    EXPECT_EQ(home, std::vector<std::string>{"priv"});
    printf("%u cycles, %zu failed: from look 11 to the last, rss %lld -> %lld kB, own %lld -> "
           "%lld kB, fds %lld, threads %lld\n",
           cycles, failed, early.rss_kb, last.rss_kb, early.anon_kb, last.anon_kb, last.fds,
           last.threads);
}

} // namespace
