// The kit's own bounds: a run that goes past one is ended at once, named as
// a runaway, and leaves nothing running.
#include "harness.h"
#include "util.h"

#include <algorithm>
#include <cctype>
#include <gtest/gtest.h>
#include <string>

namespace {

// Host processes that carry this run's kit folder in their environment.
std::vector<std::string> processes_of(const kit::Sandbox &box) {
    std::vector<std::string> found;
    std::string mark = std::string(kit::dir_env) + "=" + box.kit + '\0';
    for (const auto &pid : kit::entries("/proc"))
        if (isdigit(static_cast<unsigned char>(pid[0])) != 0 &&
            util::read_file("/proc/" + pid + "/environ").find(mark) != std::string::npos)
            found.push_back(pid);
    return found;
}

struct BoundCase {
    const char *name;
    std::string loop; // a shell loop that never ends by itself
    bool virtual_clock;
    std::string ending; // the start of kit::Result::ending()
    double timeout_s = 20;
};

void PrintTo(const BoundCase &c, std::ostream *os) {
    *os << c.name;
}

class Bounds : public testing::TestWithParam<BoundCase> {};

TEST_P(Bounds, RunawayEndedAndNamed) {
    const BoundCase &c = GetParam();
    kit::Options o;
    o.recording = false;
    o.virtual_clock = c.virtual_clock;
    o.command = {"/bin/sh", "-c", c.loop};
    o.env = {"SORVEL_KIT_KEEP_PRELOAD=1"}; // the loop's sleep on the virtual clock
    o.wait_limit = 50;
    o.event_limit = 200;
    o.timeout_s = c.timeout_s;
    kit::Result r = kit::run(o);
    EXPECT_EQ(r.ending().substr(0, c.ending.size()), c.ending) << r.ending();
    EXPECT_FALSE(r.out.empty()) << "the loop did not run";
    // Everything the run started is gone: the loop, its sleep and client
    // ran in the sandbox, whose process 1 ended with it.
    EXPECT_EQ(processes_of(r.box), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Kit, Bounds,
    testing::Values(BoundCase{"Waits", "while :; do sleep 60; echo $$; done", true,
                              "runaway: more than 50 waits of the virtual clock"},
                    BoundCase{"Events", "while :; do /opt/kvo/bin/cli x; echo $$; done", true,
                              "runaway: more than 200 events"},
                    BoundCase{"RealTime", "echo $$; while :; do :; done", false,
                              "runaway: still running after 0.5 s of real time", 0.5}),
    [](const testing::TestParamInfo<BoundCase> &i) { return i.param.name; });

// A misspelt word of the fake client's script would otherwise pass for
// "exit 0": the call fails with EX_DATAERR and one line that names it.
TEST(FakeClient, RefusesAWordItDoesNotKnow) {
    kit::Options o;
    o.recording = false;
    o.command = {"/bin/sh", "-c", "/opt/kvo/bin/cli x; echo status $?"};
    o.script = {"exit=0 exti=3"};
    kit::Result r = kit::run(o);
    EXPECT_EQ(r.out, "status 65\n");
    EXPECT_EQ(r.err, "fake-cli: unknown script word \"exti=3\" in line 1\n");
    EXPECT_NE(std::find(r.events.begin(), r.events.end(), "cli unknown word exti=3"),
              r.events.end());
}

} // namespace
