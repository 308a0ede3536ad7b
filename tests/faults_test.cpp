// What the service does when its surroundings fail it: the client, the
// platform's files, the touch folder, its own standard output, its
// arguments. Each row names the fault and the outcome: exit status,
// messages, the link of the failed command, and the step that follows.
#include "kvo_paths.h"
#include "recorded_run.h"
#include "spoil_folder.h"

#include <gtest/gtest.h>

#include <cctype>
#include <csignal>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace rows;

const std::string home = std::string(kvo_paths::homes) + "/mivosvc";
const uint64_t fault_waits = 2; // the settling wait and the first cycle's

std::string times(const std::string &line, uint64_t n) {
    std::string text;
    for (uint64_t i = 0; i < n; i++)
        text += line;
    return text;
}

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

// Start-up, then probes that all fail so, to the end of the run; how many
// in probes.
kit::ExpectedRun failing_probes(const Outcome &outcome, uint64_t max_waits, uint64_t &probes) {
    kit::ExpectedRun w(max_waits);
    w.start();
    for (probes = 0; !w.done(); probes++)
        w.probe_failed(outcome);
    return w;
}

std::vector<Case> fault_cases() {
    std::vector<Case> cases;
    // The client is gone by the first sample: the shell cannot find it.
    cases.push_back({"ClientMissingAtSample", options({"exit=0 rm=/opt/kvo/bin/cli"}, fault_waits),
                     failing_samples(Outcome::not_run(127)), "stopped", Err::names_client});
    {
        // Not executable: the probe fails like a server that is not up.
        uint64_t probes = 0;
        kit::ExpectedRun w = failing_probes(Outcome::not_run(126), fault_waits, probes);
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

// ---- The stand-in client against a server that fails it -------------------

const char deadline_env[] = "KVO_STANDIN_CLI_DEADLINE_MS=200"; // the client's, shortened
const int trickle_gap_ms = 20;                                 // between the bytes of a reply
// A reply that promises a body and sends it a byte at a time: whole only
// after 2 s.
const std::string trickled_reply = "0 94\n" + std::string(93, '.') + "\n";

// The service on the stand-in runtime with the stand-in client, against the
// kit's server.
kit::Options standin_client(std::function<void(kit::Exchange &)> server, uint64_t max_waits) {
    kit::Options o;
    o.recording = false;
    o.client = kit::Client::custom;
    o.client_binary = kit::path(kit::Part::kvo_cli);
    o.env = {deadline_env};
    o.server = std::move(server);
    o.max_waits = max_waits;
    return o;
}

void add_client_cases(std::vector<Case> &cases) {
    // A server that trickles its reply: the deadline ends the command, and
    // the service goes on as after any failed command (the probe retried,
    // the sample paced), without the link.
    {
        const uint64_t waits = 1;
        uint64_t probes = 0;
        kit::ExpectedRun w = failing_probes(Outcome::exits(75), waits, probes);
        Case c{"StandinClientDeadlineAtProbe",
               standin_client([](kit::Exchange &ex) { ex.trickle(trickled_reply, trickle_gap_ms); },
                              waits),
               w, "stopped", Err::exact};
        c.err_text =
            times("cli: no whole reply from veridi to showsysmgr within 0.200 s\n", probes);
        cases.push_back(c);
    }
    {
        const uint64_t waits = 2;
        const std::string up_reply = "sysmgr: up\n";
        kit::ExpectedRun w(waits);
        w.start().probe_ok().say(up_reply).settle();
        uint64_t samples = 0;
        for (; !w.done(); samples++)
            w.cycle(Outcome::exits(75));
        Case c{"StandinClientDeadlineAtSample",
               standin_client(
                   [up_reply](kit::Exchange &ex) {
                       if (ex.request == "showsysmgr")
                           ex.send("0 " + std::to_string(up_reply.size()) + "\n" + up_reply);
                       else
                           ex.trickle(trickled_reply, trickle_gap_ms);
                   },
                   waits),
               w, "stopped", Err::exact};
        c.err_text = times(
            "cli: no whole reply from veridi to Dadoza::sample_slowdisk within 0.200 s\n", samples);
        cases.push_back(c);
    }
    // A local user got to the socket folder first and serves an impostor in
    // it: the client refuses the folder, names it, and never connects; the
    // service keeps waiting for the server. (Every way of spoiling a folder
    // is refused in kvoruntime_test (StrictWalk); here one, through the client.)
    {
        const kvo_test::SpoiledFolder &spoiled =
            kvo_test::spoiled_folder("socket folder made by a user");
        const uint64_t waits = 1;
        uint64_t probes = 0;
        kit::ExpectedRun w = failing_probes(Outcome::exits(78), waits, probes);
        kit::Options o = standin_client(
            [](kit::Exchange &ex) {
                ADD_FAILURE() << "the client reached the impostor: " << ex.request;
                ex.send("0 14\nimpostor: up\n");
            },
            waits);
        kvo_test::Spoil spoil = spoiled.spoil;
        o.setup = [spoil](const kit::Sandbox &box) { kvo_test::spoil(box.root, spoil); };
        Case c{"Impostor" + kvo_test::camel(spoiled.name), o, w, "stopped", Err::exact};
        c.err_text =
            times("cli: unsafe platform folder: " + std::string(spoiled.says) + "\n", probes);
        cases.push_back(c);
    }
}

std::vector<Case> all_fault_cases() {
    std::vector<Case> cases = fault_cases();
    add_client_cases(cases);
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Faults, RecordedRun, testing::ValuesIn(all_fault_cases()),
                         rows::case_name);

// ---- Faults of the platform's files, on the stand-in runtime --------------

size_t client_calls(const kit::Result &r) {
    size_t n = 0;
    for (const auto &e : r.events)
        n += e.rfind("cli /opt/kvo/bin/cli ", 0) == 0;
    return n;
}

struct PlatformRow {
    std::string name;
    std::function<void(const kit::Sandbox &)> setup;
    std::vector<std::string> script;
    std::string out;     // the whole of standard output
    size_t client_calls; // commands the service ran
    // What stood in the way of the home (a file, an unsafe folder), which
    // must be left as it was; none: the home is there and holds no link.
    const char *blocker = nullptr;
    std::string err; // the whole of standard error: the runtime's line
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
    struct stat before {};
    o.setup = [&](const kit::Sandbox &box) {
        if (row.setup)
            row.setup(box);
        if (row.blocker != nullptr) {
            ASSERT_EQ(lstat(box.host(row.blocker).c_str(), &before), 0) << row.blocker;
        }
    };
    o.script = row.script;
    o.max_waits = 10;
    kit::Result r = kit::run(o);
    ASSERT_EQ(r.ending(), "exit 255") << r.out;
    EXPECT_EQ(r.out, row.out);
    EXPECT_EQ(r.err, row.err);
    EXPECT_EQ(client_calls(r), row.client_calls);
    struct stat st {};
    std::string at = r.box.host(row.blocker != nullptr ? row.blocker : home);
    ASSERT_EQ(lstat(at.c_str(), &st), 0) << at;
    if (row.blocker != nullptr) {
        EXPECT_EQ(st.st_mode, before.st_mode) << at << " is no longer what it was";
        EXPECT_EQ(st.st_uid, before.st_uid) << at << " is no longer what it was";
    } else {
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << at;
        EXPECT_EQ(kit::priv_links(r.box), std::vector<std::string>{});
    }
}

const std::string removes_priv = "consume rm=" + home + "/priv";

const std::string no_home = "Could not create a home directory for mivosvc\n";

std::vector<PlatformRow> platform_rows() {
    std::vector<PlatformRow> rows = {
        PlatformRow{"HomeBlockedByAFile",
                    [](const kit::Sandbox &box) {
                        std::string dir = box.host("/var/opt/kvo/cli/home");
                        ASSERT_EQ(system(("mkdir -p '" + dir + "'").c_str()), 0);
                        host_file(box.host(home));
                    },
                    {"exit=0"},
                    no_home,
                    0,
                    "/var/opt/kvo/cli/home/mivosvc",
                    "kvoruntime: CLI home for mivosvc refused: " + home + ": not a real folder\n"},
        // The folder above the homes is a file: no home can be made in it.
        PlatformRow{"HomeFolderBlockedByAFile",
                    [](const kit::Sandbox &box) { host_file(box.host("/var/opt/kvo/cli")); },
                    {"exit=0"},
                    no_home,
                    0,
                    "/var/opt/kvo/cli",
                    "kvoruntime: CLI home for mivosvc refused: /var/opt/kvo/cli is not a folder\n"},
        // The priv file goes while the service runs (here: during the first
        // sample): the next link is refused and nothing more is run.
        PlatformRow{"PrivFileRemoved",
                    nullptr,
                    {"consume", removes_priv},
                    "Waiting for veridi to start\nveridi started\n\nStarting slow disk checker\n"
                    "Starting next cycle\nLast cycle took 0 seconds, so sleeping for 840 "
                    "seconds\nStarting next cycle\nCould not create link to priv file for "
                    "mivosvc\n",
                    2,
                    nullptr,
                    "kvoruntime: priv link for mivosvc refused: no priv file\n"},
        PlatformRow{"PrivFileRemovedDuringProbe",
                    nullptr,
                    {removes_priv + " exit=1"},
                    "Waiting for veridi to start\nCLI not ready, sleeping 60 secs\n"
                    "Could not create link to priv file for mivosvc\n",
                    1,
                    nullptr,
                    "kvoruntime: priv link for mivosvc refused: no priv file\n"},
    };
    // A platform folder on the way to the home that root does not own: the
    // home is refused, and the service ends before it runs anything. (Every
    // way of spoiling a folder is refused in kvoruntime_test (StrictWalk); here one,
    // through the runtime.)
    {
        const kvo_test::SpoiledFolder &spoiled =
            kvo_test::spoiled_folder("cli folder made by a user");
        kvo_test::Spoil spoil = spoiled.spoil;
        rows.push_back(
            {"Unsafe" + kvo_test::camel(spoiled.name),
             [spoil](const kit::Sandbox &box) { kvo_test::spoil(box.root, spoil); },
             {"exit=0"},
             no_home,
             0,
             spoiled.spoil.folder,
             "kvoruntime: CLI home for mivosvc refused: " + std::string(spoiled.says) + "\n"});
    }
    return rows;
}

INSTANTIATE_TEST_SUITE_P(Rows, PlatformFaults, testing::ValuesIn(platform_rows()),
                         [](const testing::TestParamInfo<PlatformRow> &i) { return i.param.name; });

// ---- A stop in the middle of a sample --------------------------------------

// The cookie of the last command the fake client recorded ("" if none).
std::string last_cookie(const std::vector<std::string> &events) {
    std::string cookie;
    for (const auto &e : events) {
        size_t at =
            e.rfind("cli /opt/kvo/bin/cli ", 0) == 0 ? e.find(" -user ") : std::string::npos;
        if (at != std::string::npos)
            cookie = e.substr(at + 7, e.find('+', at) - at - 7);
    }
    return cookie;
}

class StoppedMidSample : public testing::TestWithParam<int> {};

// The service is stopped as systemctl stop does it, TERM or KILL to its
// whole process group, while its client runs a sample that has not used its
// priv link yet: the link is left. The next start removes it, and its
// cookie no longer logs in.
TEST_P(StoppedMidSample, NextStartRemovesTheLink) {
    const int sig = GetParam();
    std::string cookie;
    kit::Options first;
    first.recording = false;
    first.script = {"consume", "hang"}; // the probe logs in: its link is used
    first.during = [&](kit::Live &live) {
        ASSERT_TRUE(live.wait_until([&] { return live.count("cli hang") == 1; })) << live.why;
        cookie = last_cookie(live.events());
        ASSERT_TRUE(live.signal_group(sig));
    };
    kit::Result stopped = kit::run(first);
    ASSERT_EQ(stopped.ending(), sig == SIGTERM ? "stopped" : "signal " + std::to_string(sig))
        << stopped.err;
    ASSERT_NE(cookie, "");
    ASSERT_EQ(kit::priv_links(stopped.box), std::vector<std::string>{"link." + cookie});

    // The service starts again on the same node; its first probe fails.
    kit::Options again;
    again.recording = false;
    again.var_opt = stopped.box.var_opt;
    again.script = {"exit=1"};
    again.max_waits = 1;
    kit::Result restarted = kit::run(again);
    ASSERT_EQ(restarted.ending(), "stopped") << restarted.err;
    EXPECT_EQ(kit::priv_links(restarted.box), std::vector<std::string>{});

    kit::Options login;
    login.recording = false;
    login.virtual_clock = false;
    login.var_opt = stopped.box.var_opt;
    login.command = {kit::path(kit::Part::kvo_cli),
                     "-ssh",
                     "-nosockssl",
                     "-user",
                     cookie + "+mivosvc",
                     "-password",
                     "nopw",
                     "-sys",
                     "localhost",
                     "showsysmgr"};
    kit::Result refused = kit::run(login);
    EXPECT_EQ(refused.ending(), "exit 77");
    EXPECT_EQ(refused.err,
              "cli: login refused for " + cookie + "+mivosvc: no priv link for this cookie\n");
}

INSTANTIATE_TEST_SUITE_P(Signal, StoppedMidSample, testing::Values(SIGTERM, SIGKILL),
                         [](const testing::TestParamInfo<int> &i) {
                             return std::string(i.param == SIGTERM ? "Term" : "Kill");
                         });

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
