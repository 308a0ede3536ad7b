// The sampling cycle: pacing by the platform clock, failed samples, the touch
// file, a refused link deep in the loop, and a long run on the stand-in
// runtime.
#include "expected_run.h"
#include "harness.h"

#include <chrono>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char touch_file[] = "/var/opt/kvo/touchfiles/disable_slowdisk";

struct CycleCase {
    const char *name;
    std::vector<std::string> script; // the fake client's lines: probe first
    uint64_t max_waits;
    kit::ExpectedRun want;
    std::function<void(kit::Options &)> tweak{};
    int exit_status = -1; // -1: stopped by the kit
};

void PrintTo(const CycleCase &c, std::ostream *os) {
    *os << c.name;
}

// Start-up with the server up at once, as every case below begins.
kit::ExpectedRun up(uint64_t max_waits) {
    kit::ExpectedRun w(max_waits);
    w.start().probe_ok().settle();
    return w;
}

std::vector<CycleCase> cycle_cases() {
    std::vector<CycleCase> cases;
    {
        kit::ExpectedRun w = up(3);
        for (int i = 0; i < 3; i++)
            w.cycle_start().sample("cli exit 0", 0).paced(0, 840);
        cases.push_back({"ZeroSecondCycleSleeps840", {"exit=0"}, 3, w});
    }
    {
        kit::ExpectedRun w = up(2);
        w.cycle_start().sample("cli exit 0", 0, 839).paced(839, 1);
        w.cycle_start().sample("cli exit 0", 0, 839).paced(839, 1);
        cases.push_back({"Cycle839SleepsOne", {"exit=0", "take=839"}, 2, w});
    }
    {
        // 840 s or more: no message, no wait, the next cycle at once.
        kit::ExpectedRun w = up(1);
        w.cycle_start().sample("cli exit 0", 0, 840);
        w.cycle_start().sample("cli exit 0", 0, 1000);
        w.cycle_start().sample("cli exit 0", 0).paced(0, 840);
        cases.push_back(
            {"LongCyclesRunBackToBack", {"exit=0", "take=840", "take=1000", "exit=0"}, 1, w});
    }
    {
        // A failed sample: one removal of its own link, then normal pacing.
        kit::ExpectedRun w = up(2);
        w.cycle_start().sample("cli exit 3", 3 << 8, 5).paced(5, 835);
        w.cycle_start().sample("cli signal 15", (128 + 15) << 8).paced(0, 840);
        w.cycle_start().sample("cli exit 0", 0);
        cases.push_back({"FailedSampleRemovesItsLink",
                         {"exit=0", "exit=3 take=5", "signal=15", "exit=0"},
                         2,
                         w});
    }
    {
        // The clock set back during a sample counts as no time taken.
        kit::ExpectedRun w = up(2);
        w.cycle_start().sample("cli exit 0", 0, -86400).paced(0, 840);
        w.cycle_start().sample("cli exit 0", 0).paced(0, 840);
        cases.push_back({"ClockSetBackCountsAsZero", {"exit=0", "take=-86400", "exit=0"}, 2, w});
    }
    {
        // Present from the start: start-up runs in full, then only polls.
        kit::ExpectedRun w = up(4);
        w.paused().paused().paused().paused();
        cases.push_back({"TouchFileAtStartUp", {"exit=0"}, 4, w, [](kit::Options &o) {
                             o.setup = [](const kit::Sandbox &b) {
                                 ASSERT_EQ(mkdir(b.host(touch_file).c_str(), 0755), 0);
                             };
                         }});
    }
    {
        // Removed during the second poll: sampling resumes after it.
        kit::ExpectedRun w = up(4);
        w.paused().paused();
        w.cycle_start().sample("cli exit 0", 0).paced(0, 840);
        w.cycle_start().sample("cli exit 0", 0).paced(0, 840);
        cases.push_back({"TouchFileRemoved", {"exit=0"}, 4, w, [](kit::Options &o) {
                             o.on_wait = {{3, std::string("rm=") + touch_file}};
                             o.setup = [](const kit::Sandbox &b) {
                                 ASSERT_EQ(symlink("/var/opt/kvo/kept", b.host(touch_file).c_str()),
                                           0);
                                 FILE *f = fopen(b.host("/var/opt/kvo/kept").c_str(), "w");
                                 ASSERT_NE(f, nullptr);
                                 fclose(f);
                             };
                         }});
    }
    {
        // A touch file made during a sample counts after that cycle's wait.
        kit::ExpectedRun w = up(3);
        w.cycle_start().sample("cli exit 0", 0).paced(0, 840).paused().paused();
        cases.push_back(
            {"TouchFileMadeDuringSample", {"exit=0", std::string("touch=") + touch_file}, 3, w});
    }
    {
        // A link whose target is gone does not pause.
        kit::ExpectedRun w = up(1);
        w.cycle_start().sample("cli exit 0", 0).paced(0, 840);
        cases.push_back({"DanglingLinkDoesNotPause", {"exit=0"}, 1, w, [](kit::Options &o) {
                             o.setup = [](const kit::Sandbox &b) {
                                 ASSERT_EQ(symlink("/var/opt/kvo/gone", b.host(touch_file).c_str()),
                                           0);
                             };
                         }});
    }
    {
        // Deep in the loop a refused link still ends the service.
        kit::ExpectedRun w = up(0);
        w.cycle_start().sample("cli exit 0", 0).paced(0, 840);
        w.cycle_start().sample("cli exit 1", 256).paced(0, 840);
        w.cycle_start()
            .add("cli_link_priv_file(\"mivosvc\") = 0")
            .print("Could not create link to priv file for mivosvc\n")
            .add("exit(-1)");
        cases.push_back({"LinkRefusedInLoop",
                         {"exit=0", "exit=0", "exit=1"},
                         0,
                         w,
                         [](kit::Options &o) { o.refuse_links = {4}; },
                         255});
    }
    return cases;
}

class Cycle : public testing::TestWithParam<CycleCase> {};

TEST_P(Cycle, RecordedRunMatches) {
    const CycleCase &c = GetParam();
    kit::Options o;
    o.script = c.script;
    o.max_waits = c.max_waits;
    o.cookies = {1};
    if (c.tweak)
        c.tweak(o);
    kit::Result r = kit::run(o);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.events, c.want.events);
    EXPECT_EQ(r.out, c.want.out);
    if (c.exit_status < 0) {
        EXPECT_TRUE(r.stopped()) << "exited=" << r.exited << " status=" << r.status;
    } else {
        EXPECT_TRUE(r.exited);
        EXPECT_EQ(r.status, c.exit_status);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Cycle, testing::ValuesIn(cycle_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

// Thousands of cycles on the stand-in runtime: one sample per 840 s of
// virtual time, at once after a longer one, and no link left behind. The
// client consumes the link of a successful call, as the platform's client
// does; the link of every failed sample is the service's to remove.
TEST(LongRun, PacedAndClean) {
#if defined(__SANITIZE_ADDRESS__)
    const uint64_t waits = 300;
#else
    const uint64_t waits = 1500;
#endif
    // The samples go round these five; the virtual time each one spans up
    // to the next sample, and how much of that is the sample itself.
    struct Kind {
        const char *script;
        int64_t span_s;
        int64_t take_s;
        bool paced;
    } const kinds[] = {
        {"exit=0 consume take=30", 840, 30, true},
        {"exit=0 consume", 840, 0, true},
        {"exit=2 take=900", 900, 900, false},
        {"exit=0 consume", 840, 0, true},
        {"signal=9", 840, 0, true},
    };
    kit::Options o;
    o.recording = false;
    o.script = {"exit=0 consume", "repeat"};
    for (const auto &k : kinds)
        o.script.push_back(k.script);
    o.max_waits = waits;
    o.timeout_s = 60;
    auto begin = std::chrono::steady_clock::now();
    kit::Result r = kit::run(o);
    double real_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();

    ASSERT_FALSE(r.timed_out);
    EXPECT_TRUE(r.stopped());
    uint64_t samples = 0;
    for (const auto &e : r.events)
        if (e.rfind("cli ", 0) == 0 &&
            e.find(" Dadoza::sample_slowdisk 840 840") != std::string::npos)
            samples++;
    ASSERT_GT(samples, waits - 1);
    // The run stops at the pacing wait of the last sample.
    uint64_t paced = 0;
    int64_t span = 30; // the settling wait
    for (uint64_t i = 0; i < samples; i++) {
        const Kind &k = kinds[i % 5];
        paced += k.paced ? 1 : 0;
        span += i + 1 < samples ? k.span_s : k.take_s;
    }
    uint64_t pacing_lines = 0;
    for (const auto &l : kit::lines(r.out))
        if (l.rfind("Last cycle took ", 0) == 0)
            pacing_lines++;
    EXPECT_EQ(pacing_lines, paced);
    EXPECT_EQ(r.now_s - 1000, span);
    EXPECT_EQ(kit::entries(r.box.host("/var/opt/kvo/cli/home/mivosvc")),
              std::vector<std::string>{"priv"});
    printf("%llu cycles, %lld virtual seconds, in %.2f s\n",
           static_cast<unsigned long long>(samples), static_cast<long long>(r.now_s - 1000),
           real_s);
}

} // namespace
