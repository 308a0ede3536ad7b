// The sampling cycle: pacing by the platform clock, failed samples, the touch
// file, and a refused link deep in the loop.
#include "kvo_paths.h"
#include "recorded_run.h"

#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace rows;

using kvo_paths::touch_file;

std::vector<Case> cycle_cases() {
    std::vector<Case> cases;
    {
        kit::ExpectedRun w = up(3);
        w.cycle().cycle().cycle();
        cases.push_back({"ZeroSecondCycleSleeps840", options({"exit=0"}, 3), w});
    }
    {
        kit::ExpectedRun w = up(2);
        w.cycle(Outcome::ok(), 839).cycle(Outcome::ok(), 839);
        cases.push_back({"Cycle839SleepsOne", options({"exit=0", "take=839"}, 2), w});
    }
    {
        // 840 s or more: no message, no wait, the next cycle at once.
        kit::ExpectedRun w = up(1);
        w.cycle(Outcome::ok(), 840).cycle(Outcome::ok(), 1000).cycle();
        cases.push_back({"LongCyclesRunBackToBack",
                         options({"exit=0", "take=840", "take=1000", "exit=0"}, 1), w});
    }
    {
        // A failed sample: one removal of its own link, then normal pacing.
        kit::ExpectedRun w = up(2);
        w.cycle(Outcome::exits(3), 5)
            .cycle(Outcome::killed(15))
            .cycle_start()
            .sample(Outcome::ok());
        cases.push_back({"FailedSampleRemovesItsLink",
                         options({"exit=0", "exit=3 take=5", "signal=15", "exit=0"}, 2), w,
                         "stopped", rows::Err::any});
    }
    {
        // The clock set back during a sample counts as no time taken.
        kit::ExpectedRun w = up(2);
        w.cycle(Outcome::ok(), -86400).cycle();
        cases.push_back(
            {"ClockSetBackCountsAsZero", options({"exit=0", "take=-86400", "exit=0"}, 2), w});
    }
    {
        // Present from the start: start-up runs in full, then only polls.
        // Only the existence of the path counts: here it is a folder.
        kit::ExpectedRun w = up(4);
        w.paused().paused().paused().paused();
        kit::Options o = options({"exit=0"}, 4);
        o.setup = [](const kit::Sandbox &b) {
            ASSERT_EQ(mkdir(b.host(touch_file).c_str(), 0755), 0);
        };
        cases.push_back({"TouchFileAtStartUp", o, w});
    }
    {
        // A link to a file pauses; removed during the second poll, sampling
        // resumes after it.
        kit::ExpectedRun w = up(4);
        w.paused().paused().cycle().cycle();
        kit::Options o = options({"exit=0"}, 4);
        o.on_wait = {{3, std::string("rm=") + touch_file}};
        o.setup = [](const kit::Sandbox &b) {
            ASSERT_EQ(symlink("/var/opt/kvo/kept", b.host(touch_file).c_str()), 0);
            FILE *f = fopen(b.host("/var/opt/kvo/kept").c_str(), "w");
            ASSERT_NE(f, nullptr);
            fclose(f);
        };
        cases.push_back({"TouchFileRemoved", o, w});
    }
    {
        // A touch file made during a sample counts after that cycle's wait.
        kit::ExpectedRun w = up(3);
        w.cycle().paused().paused();
        cases.push_back({"TouchFileMadeDuringSample",
                         options({"exit=0", std::string("touch=") + touch_file}, 3), w});
    }
    {
        // A link whose target is gone does not pause.
        kit::ExpectedRun w = up(1);
        w.cycle();
        kit::Options o = options({"exit=0"}, 1);
        o.setup = [](const kit::Sandbox &b) {
            ASSERT_EQ(symlink("/var/opt/kvo/gone", b.host(touch_file).c_str()), 0);
        };
        cases.push_back({"DanglingLinkDoesNotPause", o, w});
    }
    {
        // Deep in the loop a refused link still ends the service.
        kit::ExpectedRun w = up(0);
        w.cycle().cycle(Outcome::exits(1)).cycle_start().link_refused();
        kit::Options o = options({"exit=0", "exit=0", "exit=1"}, 0);
        o.refuse_links = {4};
        cases.push_back({"LinkRefusedInLoop", o, w, "exit 255"});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Sampling, RecordedRun, testing::ValuesIn(cycle_cases()), rows::case_name);

} // namespace
