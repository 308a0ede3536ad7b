// What the service does when its surroundings fail it: the client, the
// platform's files, the touch file, its own standard output, its arguments.
// Each row names the fault and the outcome: exit status, messages, the link
// of the failed command, and the step that follows.
#include "harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

const std::string pause_file = "/var/opt/kvo/touchfiles/disable_slowdisk";
const std::string touch_dir = "/var/opt/kvo/touchfiles";
const std::string home = "/var/opt/kvo/cli/home/mivosvc";
const std::string sample_line = "/opt/kvo/bin/cli -ssh -nosockssl -user 11+mivosvc -password nopw "
                                "-sys localhost Dadoza::sample_slowdisk 840 840";
const std::string probe_line = "/opt/kvo/bin/cli -ssh -nosockssl -user 10+mivosvc -password nopw "
                               "-sys localhost showsysmgr ";
const std::string checker_started = "kvo_print(\"Starting slow disk checker\\n\")";
const std::string next_cycle = "kvo_print(\"Starting next cycle\\n\")";
const std::string pause_test = "access(\"" + pause_file + "\", F_OK) = -1";
const std::string paused_test = "access(\"" + pause_file + "\", F_OK) = 0";

std::string last_cycle(int took, int sleeping) {
    return "kvo_print(\"Last cycle took " + std::to_string(took) + " seconds, so sleeping for " +
           std::to_string(sleeping) + " seconds\\n\")";
}

void host_file(const std::string &path) {
    FILE *f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr) << path;
    fclose(f);
}

// ---- Faults seen through the recording platform ---------------------------

struct Row {
    const char *name;
    std::vector<std::string> script;
    std::function<void(const kit::Sandbox &)> setup;
    kit::Client client = kit::Client::fake;
    // The events from the first one equal to `from` on (the start of the
    // step under test through the step that follows it).
    std::string from{};
    std::vector<std::string> then{};
    std::string err{}; // the shell's complaint at each failed command, if any
};

void PrintTo(const Row &r, std::ostream *os) {
    *os << r.name;
}

std::vector<Row> rows() {
    auto symlink_at = [](const std::string &target, const std::string &at) {
        return [target, at](const kit::Sandbox &box) {
            ASSERT_EQ(symlink(target.c_str(), box.host(at).c_str()), 0) << at;
        };
    };
    // A failed sample: its link is removed, then the normal pacing wait.
    auto failed_sample = [](int status) {
        return std::vector<std::string>{"system() = " + std::to_string(status),
                                        "cli_remove_priv_link(\"mivosvc\", 11)",
                                        "kvo_get_time() = 1030", last_cycle(0, 840), "sleep 840s"};
    };
    auto sampling = std::vector<std::string>{pause_test, next_cycle, "kvo_get_time() = 1030",
                                             "cli_link_priv_file(\"mivosvc\") = 1, cookie 11"};
    auto paused = std::vector<std::string>{paused_test, "kvo_milli_sleep(300000)", "nanosleep 300s",
                                           paused_test};
    std::vector<Row> out;
    auto sample_row = [&](const char *name, std::string sample, std::vector<std::string> then,
                          std::string err = "") {
        Row r{name, {"exit=0", sample, "exit=0"}, nullptr};
        r.from = "cli " + sample_line;
        r.then = std::move(then);
        r.then.insert(r.then.begin(), r.from);
        r.err = std::move(err);
        out.push_back(r);
    };

    {
        // The client is gone by the first sample: the shell cannot find it.
        Row r{"ClientMissing", {"exit=0 rm=/opt/kvo/bin/cli"}, nullptr};
        r.from = "system(\"" + sample_line + "\")";
        r.then = failed_sample(127 << 8);
        r.then.insert(r.then.begin(), r.from);
        r.err = "sh: 1: /opt/kvo/bin/cli: not found";
        out.push_back(r);
    }
    {
        // Not executable: the probe fails like a server that is not up.
        Row r{"ClientNotExecutable", {}, nullptr, kit::Client::not_executable};
        r.from = "system(\"" + probe_line + "\")";
        r.then = {r.from, "system() = " + std::to_string(126 << 8),
                  "kvo_print(\"CLI not ready, sleeping 60 secs\\n\")",
                  "cli_remove_priv_link(\"mivosvc\", 10)", "sleep 60s"};
        r.err = "sh: 1: /opt/kvo/bin/cli: Permission denied";
        out.push_back(r);
    }
    {
        std::vector<std::string> killed = {"cli signal 9"};
        auto f = failed_sample((128 + 9) << 8);
        killed.insert(killed.end(), f.begin(), f.end());
        sample_row("ClientKilledBySignal", "signal=9", killed, "Killed");
    }
    for (int status : {1, 255}) {
        std::vector<std::string> exits = {"cli exit " + std::to_string(status)};
        auto f = failed_sample(status << 8);
        exits.insert(exits.end(), f.begin(), f.end());
        sample_row(status == 1 ? "ClientExits1" : "ClientExits255",
                   "exit=" + std::to_string(status), exits);
    }
    // Far past the cycle: no message, no wait, the next cycle at once.
    sample_row("ClientFarPastCycle", "take=5000",
               {"cli exit 0", "system() = 0", "kvo_get_time() = 6030", pause_test, next_cycle,
                "kvo_get_time() = 6030"});
    sample_row("ClientFailsFarPastCycle", "take=5000 exit=1",
               {"cli exit 1", "system() = 256", "cli_remove_priv_link(\"mivosvc\", 11)",
                "kvo_get_time() = 6030", pause_test, next_cycle});

    // The pause test fails for a reason of its own: not paused.
    auto touch_row = [&](const char *name, std::function<void(const kit::Sandbox &)> setup,
                         const std::vector<std::string> &then) {
        Row r{name, {"exit=0"}, std::move(setup)};
        r.from = checker_started;
        r.then = {checker_started};
        r.then.insert(r.then.end(), then.begin(), then.end());
        out.push_back(r);
    };
    touch_row(
        "TouchFolderMissing",
        [](const kit::Sandbox &box) { ASSERT_EQ(rmdir(box.host(touch_dir).c_str()), 0); },
        sampling);
    touch_row(
        "TouchFolderIsAFile",
        [](const kit::Sandbox &box) {
            ASSERT_EQ(rmdir(box.host(touch_dir).c_str()), 0);
            host_file(box.host(touch_dir));
        },
        sampling);
    // A folder that cannot be searched by anyone, privileged or not: a loop.
    touch_row(
        "TouchFolderUnsearchable",
        [](const kit::Sandbox &box) {
            ASSERT_EQ(rmdir(box.host(touch_dir).c_str()), 0);
            ASSERT_EQ(symlink("touchfiles", box.host(touch_dir).c_str()), 0);
        },
        sampling);
    // Only the existence of the path counts, links followed.
    touch_row(
        "TouchFileIsADirectory",
        [](const kit::Sandbox &box) { ASSERT_EQ(mkdir(box.host(pause_file).c_str(), 0755), 0); },
        paused);
    touch_row(
        "TouchFileIsASymlink",
        [symlink_at](const kit::Sandbox &box) {
            host_file(box.host("/var/opt/kvo/touchfiles/target"));
            symlink_at("target", pause_file)(box);
        },
        paused);
    touch_row("TouchFileIsADanglingSymlink", symlink_at("no-such-target", pause_file), sampling);
    return out;
}

class Faults : public testing::TestWithParam<Row> {};

TEST_P(Faults, Outcome) {
    const Row &row = GetParam();
    kit::Options o;
    o.script = row.script;
    o.setup = row.setup;
    o.client = row.client;
    o.cookies = {0x10};
    o.max_waits = 4;
    kit::Result r = kit::run(o);
    ASSERT_TRUE(r.stopped()) << "the service goes on; it ended with " << r.status << "\n" << r.out;

    size_t at = 0;
    while (at < r.events.size() && r.events[at] != row.from)
        at++;
    ASSERT_LT(at, r.events.size()) << "no event " << row.from;
    std::vector<std::string> got(r.events.begin() + static_cast<long>(at), r.events.end());
    got.resize(std::min(got.size(), row.then.size()));
    EXPECT_EQ(got, row.then);
    std::vector<std::string> err = kit::lines(r.err);
    EXPECT_EQ(err.empty(), row.err.empty()) << r.err;
    for (const auto &line : err)
        EXPECT_EQ(line, row.err);
}

INSTANTIATE_TEST_SUITE_P(Rows, Faults, testing::ValuesIn(rows()),
                         [](const testing::TestParamInfo<Row> &i) { return i.param.name; });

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
};

void PrintTo(const PlatformRow &r, std::ostream *os) {
    *os << r.name;
}

class PlatformFaults : public testing::TestWithParam<PlatformRow> {};

// The service ends with status 255 and its one message, and runs nothing more.
TEST_P(PlatformFaults, EndsWith255) {
    const PlatformRow &row = GetParam();
    kit::Options o;
    o.recording = false;
    o.setup = row.setup;
    o.script = row.script;
    o.max_waits = 10;
    kit::Result r = kit::run(o);
    ASSERT_TRUE(r.exited) << r.out;
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, row.out);
    EXPECT_EQ(client_calls(r), row.client_calls);
    EXPECT_EQ(links_in(r.box.host(home)), std::vector<std::string>{});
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
                    0},
        PlatformRow{"HomeFolderBlockedByAFile",
                    [](const kit::Sandbox &box) { host_file(box.host("/var/opt/kvo/cli")); },
                    {"exit=0"},
                    "Could not create a home directory for mivosvc\n",
                    0},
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

// Messages that cannot be written are lost; the sampling goes on.
TEST(ServiceFaults, StandardOutputFull) {
    kit::Options o;
    o.recording = false;
    o.stdout_full = true;
    o.script = {"consume", "repeat", "consume", "exit=1"};
    o.max_waits = 4;
    kit::Result r = kit::run(o);
    ASSERT_TRUE(r.stopped()) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(client_calls(r), 5u) << "the probe and four samples";
    std::vector<std::string> waits;
    for (const auto &e : r.events)
        if (e.rfind("sleep ", 0) == 0)
            waits.push_back(e);
    EXPECT_EQ(waits,
              (std::vector<std::string>{"sleep 30s", "sleep 840s", "sleep 840s", "sleep 840s"}));
    EXPECT_EQ(links_in(r.box.host(home)), std::vector<std::string>{});
}

// Arguments, whatever they are, change nothing: the run is the run without.
TEST(ServiceFaults, ArgumentsOfAnyLengthAndContent) {
    auto run_with = [](std::vector<std::string> args) {
        kit::Options o;
        o.args = std::move(args);
        o.script = {"exit=1", "exit=0", "exit=1", "exit=0"};
        o.cookies = {0x10};
        o.max_waits = 4;
        return kit::run(o);
    };
    kit::Result plain = run_with({});
    ASSERT_TRUE(plain.stopped());
    const std::vector<std::vector<std::string>> cases = {
        {""},
        {"-h", "--help", "-v", "--version", "-d"},
        {std::string(100000, 'x')},
        {"%s%s%s%n%n", "$(touch /tmp/sorvel-arg)", "`id`", "a;b|c&d", "\n\t\x01\x7f\xff"},
        std::vector<std::string>(2000, "arg"),
    };
    for (const auto &args : cases) {
        kit::Result r = run_with(args);
        ASSERT_TRUE(r.stopped()) << args.size() << " arguments: " << r.err;
        EXPECT_EQ(r.events, plain.events) << args.size() << " arguments";
        EXPECT_EQ(r.out, plain.out);
        EXPECT_EQ(r.err, plain.err);
    }
}

} // namespace
