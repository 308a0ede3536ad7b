// Start-up, the readiness wait and the command runner, as the service does
// them against the recording platform and the fake client.
#include "expected_run.h"
#include "harness.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <set>

namespace {

struct StartupCase {
    const char *name;
    kit::Options options;
    kit::ExpectedRun want;
    int exit_status;   // -1: stopped by the kit
    std::string err{}; // the shell's own complaints
};

void PrintTo(const StartupCase &c, std::ostream *os) {
    *os << c.name;
}

kit::Options with(std::vector<std::string> script, uint64_t max_waits) {
    kit::Options o;
    o.script = std::move(script);
    o.max_waits = max_waits;
    o.cookies = {1};
    return o;
}

std::vector<StartupCase> startup_cases() {
    std::vector<StartupCase> cases;
    {
        // Up at the first probe: no "not ready" line, no removal; the
        // client's own output falls between the first two messages.
        kit::ExpectedRun w(1);
        w.start().command("showsysmgr", "", "cli exit 0", 0).say("sysmgr_up\n");
        w.settle().cycle_ok().cycle_ok();
        cases.push_back({"UpAtFirstProbe", with({"say=sysmgr_up exit=0", "exit=0"}, 1), w, -1});
    }
    {
        // Up at the third probe: each failed probe's own link is removed.
        kit::ExpectedRun w(3);
        w.start()
            .probe_failed("cli exit 1", 256)
            .probe_failed("cli exit 1", 256)
            .probe_ok()
            .settle()
            .cycle_ok()
            .cycle_ok();
        cases.push_back({"UpAtThirdProbe", with({"exit=1", "exit=1", "exit=0"}, 3), w, -1});
    }
    {
        // A client the shell cannot find is a server not yet up.
        kit::ExpectedRun w(2);
        w.start().probe_failed("", 127 << 8).probe_failed("", 127 << 8).probe_failed("", 127 << 8);
        kit::Options o = with({}, 2);
        o.client = kit::Client::missing;
        cases.push_back({"ClientMissing", o, w, -1,
                         "sh: 1: /opt/kvo/bin/cli: not found\n"
                         "sh: 1: /opt/kvo/bin/cli: not found\n"
                         "sh: 1: /opt/kvo/bin/cli: not found\n"});
    }
    {
        // Killed by a signal: the shell reports it as 128 + signal.
        kit::ExpectedRun w(2);
        w.start().probe_failed("cli signal 9", (128 + 9) << 8).probe_ok().settle().cycle_ok();
        cases.push_back({"ProbeKilled", with({"signal=9", "exit=0"}, 2), w, -1, "Killed\n"});
    }
    {
        kit::ExpectedRun w;
        w.add("logmgr_spawn_monitorthread(\"sorvel\", 0)")
            .add("create_cli_user_home(\"mivosvc\", 0, \"0:super\") = -1")
            .print("Could not create a home directory for mivosvc\n")
            .add("exit(-1)");
        kit::Options o = with({"exit=0"}, 0);
        o.refuse_home = true;
        cases.push_back({"HomeRefused", o, w, 255});
    }
    {
        // The link of the very first probe is refused: nothing is run.
        kit::ExpectedRun w;
        w.start()
            .add("cli_link_priv_file(\"mivosvc\") = 0")
            .print("Could not create link to priv file for mivosvc\n")
            .add("exit(-1)");
        kit::Options o = with({"exit=0"}, 0);
        o.refuse_links = {1};
        cases.push_back({"LinkRefusedAtFirstProbe", o, w, 255});
    }
    {
        kit::ExpectedRun w;
        w.start()
            .probe_failed("cli exit 1", 256)
            .add("cli_link_priv_file(\"mivosvc\") = 0")
            .print("Could not create link to priv file for mivosvc\n")
            .add("exit(-1)");
        kit::Options o = with({"exit=1"}, 0);
        o.refuse_links = {2};
        cases.push_back({"LinkRefusedAtRetry", o, w, 255});
    }
    {
        // Arguments change nothing.
        kit::ExpectedRun w(1);
        w.start().probe_ok().settle().cycle_ok();
        kit::Options o = with({"exit=0"}, 1);
        o.args = {"-d", "--help", "a b", "%s%n%x", std::string(100000, 'x'), ""};
        cases.push_back({"ArgumentsIgnored", o, w, -1});
    }
    return cases;
}

class Startup : public testing::TestWithParam<StartupCase> {};

TEST_P(Startup, RecordedRunMatches) {
    const StartupCase &c = GetParam();
    kit::Result r = kit::run(c.options);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.events, c.want.events);
    EXPECT_EQ(r.out, c.want.out);
    EXPECT_EQ(r.err, c.err);
    if (c.exit_status < 0) {
        EXPECT_TRUE(r.stopped()) << "exited=" << r.exited << " status=" << r.status;
    } else {
        EXPECT_TRUE(r.exited);
        EXPECT_EQ(r.status, c.exit_status);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Startup, testing::ValuesIn(startup_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

// The cookie names the link in the -user word in upper-case hex without
// leading zeros, and the removal after a failed probe takes the same value.
TEST(Runner, CookieWrittenInUpperHex) {
    struct {
        uint64_t cookie;
        const char *word;
    } const cases[] = {
        {0x0, "0+mivosvc"},
        {0x1, "1+mivosvc"},
        {0xFFFFFFFFFFFFFFFF, "FFFFFFFFFFFFFFFF+mivosvc"},
        {0x00000ABC0000DEF0, "ABC0000DEF0+mivosvc"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.word);
        kit::Options o;
        o.cookies = {c.cookie, c.cookie};
        o.script = {"exit=1"};
        o.max_waits = 1;
        kit::Result r = kit::run(o);
        std::string probe = std::string("cli /opt/kvo/bin/cli -ssh -nosockssl -user ") + c.word +
                            " -password nopw -sys localhost showsysmgr";
        std::string removal =
            "cli_remove_priv_link(\"mivosvc\", " + kit::ExpectedRun::hex(c.cookie) + ")";
        std::vector<std::string> want = {probe, "cli exit 1", "system() = 256",
                                         "kvo_print(\"CLI not ready, sleeping 60 secs\\n\")",
                                         removal};
        auto at = std::search(r.events.begin(), r.events.end(), want.begin(), want.end());
        EXPECT_NE(at, r.events.end()) << testing::PrintToString(r.events);
    }
}

// The binary carries vv_blk_wait_time for the platform libraries and
// imports nothing beyond the platform calls and the POSIX calls it makes.
TEST(Binary, ExportsAndImports) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer runtime adds imports of its own";
#else
    auto symbols = [](const std::string &flags, const char *file) {
        std::set<std::string> names;
        std::string cmd = "nm -D --format=posix " + flags + " '" + file + "'";
        FILE *p = popen(cmd.c_str(), "r");
        char line[512];
        while (p != nullptr && fgets(line, sizeof(line), p) != nullptr) {
            char name[256];
            char type[8];
            if (sscanf(line, "%255s %7s", name, type) == 2 && std::string(type) != "w")
                names.insert(std::string(name).substr(0, std::string(name).find('@')));
        }
        EXPECT_EQ(p != nullptr ? pclose(p) : -1, 0) << cmd;
        return names;
    };
    std::set<std::string> exported = symbols("--defined-only", kit::sorvel_binary());
    EXPECT_EQ(exported, (std::set<std::string>{"vv_blk_wait_time", "stdout"}));
    std::set<std::string> imported = symbols("--undefined-only", kit::sorvel_binary());
    EXPECT_EQ(imported, (std::set<std::string>{
                            "__libc_start_main", "access", "cli_link_priv_file",
                            "cli_remove_priv_link", "create_cli_user_home", "exit", "fflush",
                            "kvo_get_time", "kvo_milli_sleep", "kvo_print", "kvo_snprintf",
                            "logmgr_spawn_monitorthread", "sleep", "system", "vsnprintf"}));
    // The runtime library needs the executable's vv_blk_wait_time to load.
    EXPECT_EQ(symbols("--undefined-only", kit::runtime_library()).count("vv_blk_wait_time"), 1u);
#endif
}

} // namespace
