// What the service does when its surroundings fail it: the client, the
// platform's files, the touch folder, its own standard output, its
// arguments. Each row names the fault and the outcome: exit status,
// messages, the link of the failed command, and the step that follows.
#include "recorded_run.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using kit::Outcome;
using rows::Case;
using rows::Err;
using rows::options;
using rows::RecordedRun;
using rows::up;

const std::string home = "/var/opt/kvo/cli/home/mivosvc";
const uint64_t fault_waits = 2; // the settling wait and the first cycle's

void host_file(const std::string &path) {
    FILE *f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr) << path;
    fclose(f);
}

// ---- Faults seen through the recording platform ---------------------------

// Cycles whose samples end well, to the end of the run.
kit::ExpectedRun &good_cycles(kit::ExpectedRun &w) {
    while (!w.done())
        w.cycle();
    return w;
}

// Up at once, then cycles whose samples all end so, to the end of the run.
kit::ExpectedRun failing_samples(const Outcome &outcome) {
    kit::ExpectedRun w = up(fault_waits);
    while (!w.done())
        w.cycle(outcome);
    return w;
}

std::vector<Case> fault_cases() {
    std::vector<Case> cases;
    // The client is gone by the first sample: the shell cannot find it.
    cases.push_back({"ClientMissingAtSample", options({"exit=0 rm=/opt/kvo/bin/cli"}, fault_waits),
                     failing_samples(Outcome::not_run(127)), "stopped", Err::names_client});
    {
        // Not executable: the probe fails like a server that is not up.
        kit::ExpectedRun w(fault_waits);
        w.start();
        while (!w.done())
            w.probe_failed(Outcome::not_run(126));
        kit::Options o = options({}, fault_waits);
        o.client = kit::Client::not_executable;
        cases.push_back({"ClientNotExecutable", o, w, "stopped", Err::names_client});
    }
    cases.push_back({"ClientKilledBySignal", options({"exit=0", "signal=9"}, fault_waits),
                     failing_samples(Outcome::killed(9)), "stopped", Err::any});
    for (int status : {1, 255})
        cases.push_back({status == 1 ? "ClientExits1" : "ClientExits255",
                         options({"exit=0", "exit=" + std::to_string(status)}, fault_waits),
                         failing_samples(Outcome::exits(status))});
    // Far past the cycle: no message, no wait, the next cycle at once.
    {
        kit::ExpectedRun w = up(fault_waits);
        w.cycle(Outcome::ok(), 5000).cycle(Outcome::ok(), 5000);
        good_cycles(w);
        cases.push_back(
            {"ClientFarPastCycle", options({"exit=0", "take=5000", "take=5000", "exit=0"}, 2), w});
    }
    {
        kit::ExpectedRun w = up(fault_waits);
        w.cycle(Outcome::exits(1), 5000);
        good_cycles(w);
        cases.push_back({"ClientFailsFarPastCycle",
                         options({"exit=0", "take=5000 exit=1", "exit=0"}, fault_waits), w});
    }
    {
        // The pause test fails for a reason of its own: not paused.
        kit::Options o = options({"exit=0"}, fault_waits);
        o.setup = [](const kit::Sandbox &box) {
            ASSERT_EQ(rmdir(box.host("/var/opt/kvo/touchfiles").c_str()), 0);
        };
        cases.push_back({"TouchFolderMissing", o, failing_samples(Outcome::ok())});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Faults, RecordedRun, testing::ValuesIn(fault_cases()), rows::case_name);

// ---- Faults of the platform's files, on the stand-in runtime --------------

std::vector<std::string> links_in(const std::string &dir) {
    std::vector<std::string> links;
    for (const auto &name : kit::entries(dir))
        if (name.rfind("link.", 0) == 0)
            links.push_back(name);
    return links;
}

size_t client_calls(const kit::Result &r) {
    size_t n = 0;
    for (const auto &e : r.events)
        n += e.rfind("cli /opt/kvo/bin/cli ", 0) == 0;
    return n;
}

struct PlatformRow {
    const char *name;
    std::function<void(const kit::Sandbox &)> setup;
    std::vector<std::string> script;
    std::string out;     // the whole of standard output
    size_t client_calls; // commands the service ran
    // The file that stood in the way of the home, which must be left as it
    // was; none: the home is there and holds no link.
    const char *blocker = nullptr;
};

void PrintTo(const PlatformRow &r, std::ostream *os) {
    *os << r.name;
}

class PlatformFaults : public testing::TestWithParam<PlatformRow> {};

// The service ends with status 255 and its one message, runs nothing more,
// and leaves no link and no file of the platform's as it found it.
TEST_P(PlatformFaults, EndsWith255) {
    const PlatformRow &row = GetParam();
    kit::Options o;
    o.recording = false;
    o.setup = row.setup;
    o.script = row.script;
    o.max_waits = 10;
    kit::Result r = kit::run(o);
    ASSERT_EQ(r.ending(), "exit 255") << r.out;
    EXPECT_EQ(r.out, row.out);
    EXPECT_EQ(client_calls(r), row.client_calls);
    struct stat st {};
    std::string at = r.box.host(row.blocker != nullptr ? row.blocker : home);
    ASSERT_EQ(lstat(at.c_str(), &st), 0) << at;
    if (row.blocker != nullptr) {
        EXPECT_TRUE(S_ISREG(st.st_mode)) << at << " is no longer the file it was";
    } else {
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << at;
        EXPECT_EQ(links_in(at), std::vector<std::string>{});
    }
}

const std::string removes_priv = "consume rm=" + home + "/priv";

INSTANTIATE_TEST_SUITE_P(
    Rows, PlatformFaults,
    testing::Values(
        PlatformRow{"HomeBlockedByAFile",
                    [](const kit::Sandbox &box) {
                        std::string dir = box.host("/var/opt/kvo/cli/home");
                        ASSERT_EQ(system(("mkdir -p '" + dir + "'").c_str()), 0);
                        host_file(box.host(home));
                    },
                    {"exit=0"},
                    "Could not create a home directory for mivosvc\n",
                    0,
                    "/var/opt/kvo/cli/home/mivosvc"},
        // The folder above the homes is a file: no home can be made in it.
        PlatformRow{"HomeFolderBlockedByAFile",
                    [](const kit::Sandbox &box) { host_file(box.host("/var/opt/kvo/cli")); },
                    {"exit=0"},
                    "Could not create a home directory for mivosvc\n",
                    0,
                    "/var/opt/kvo/cli"},
        // The priv file goes while the service runs (here: during the first
        // sample): the next link is refused and nothing more is run.
        PlatformRow{"PrivFileRemoved",
                    nullptr,
                    {"consume", removes_priv},
                    "Waiting for veridi to start\nveridi started\n\nStarting slow disk checker\n"
                    "Starting next cycle\nLast cycle took 0 seconds, so sleeping for 840 "
                    "seconds\nStarting next cycle\nCould not create link to priv file for "
                    "mivosvc\n",
                    2},
        PlatformRow{"PrivFileRemovedDuringProbe",
                    nullptr,
                    {removes_priv + " exit=1"},
                    "Waiting for veridi to start\nCLI not ready, sleeping 60 secs\n"
                    "Could not create link to priv file for mivosvc\n",
                    1}),
    [](const testing::TestParamInfo<PlatformRow> &i) { return i.param.name; });

// ---- The service's own standard output and arguments ----------------------

// Messages that cannot be written are lost; the sampling goes on exactly as
// it does when they can be.
TEST(ServiceFaults, StandardOutputFull) {
    auto run_with = [](bool full) {
        kit::Options o;
        o.stdout_full = full;
        o.cookies = {1};
        o.script = {"exit=0", "repeat", "exit=0", "exit=1"};
        o.max_waits = 4;
        return kit::run(o);
    };
    kit::Result plain = run_with(false);
    kit::Result full = run_with(true);
    ASSERT_EQ(full.ending(), "stopped") << full.err;
    ASSERT_EQ(plain.ending(), "stopped") << plain.err;
    EXPECT_NE(plain.out, "") << "the messages the full output loses";
    EXPECT_EQ(full.events, plain.events);
    EXPECT_EQ(client_calls(full), 5u) << "the probe and four samples";
}

// Arguments, whatever they are, change nothing: the run is the run without,
// and none of them reaches a shell.
TEST(ServiceFaults, ArgumentsOfAnyLengthAndContent) {
    const std::string planted = "/var/opt/kvo/planted";
    auto run_with = [](std::vector<std::string> args) {
        kit::Options o;
        o.args = std::move(args);
        o.script = {"exit=1", "exit=0", "exit=1", "exit=0"};
        o.cookies = {0x10};
        o.max_waits = 4;
        return kit::run(o);
    };
    kit::Result plain = run_with({});
    ASSERT_EQ(plain.ending(), "stopped");
    const std::vector<std::vector<std::string>> cases = {
        {""},
        {"-h", "--help", "-v", "--version", "-d"},
        {std::string(100000, 'x')},
        {"%s%s%s%n%n", "$(touch " + planted + ")", "`touch " + planted + "`", "a;b|c&d",
         "\n\t\x01\x7f\xff"},
        std::vector<std::string>(2000, "arg"),
    };
    for (const auto &args : cases) {
        kit::Result r = run_with(args);
        ASSERT_EQ(r.ending(), "stopped") << args.size() << " arguments: " << r.err;
        EXPECT_EQ(r.events, plain.events) << args.size() << " arguments";
        EXPECT_EQ(r.out, plain.out);
        EXPECT_EQ(r.err, plain.err);
        EXPECT_NE(access(r.box.host(planted).c_str(), F_OK), 0) << "an argument was run by a shell";
    }
}

} // namespace
