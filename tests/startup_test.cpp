// Start-up, the readiness wait and the command runner, as the service does
// them against the recording platform and the fake client.
#include "recorded_run.h"

#include <algorithm>
#include <cstdio>
#include <set>

namespace {

using namespace rows;

std::vector<Case> startup_cases() {
    std::vector<Case> cases;
    {
        // Up at the first probe: no "not ready" line, no removal; the
        // client's own output falls between the first two messages.
        kit::ExpectedRun w(1);
        w.start().probe_ok().say("sysmgr_up\n").settle().cycle().cycle();
        cases.push_back({"UpAtFirstProbe", options({"say=sysmgr_up exit=0", "exit=0"}, 1), w});
    }
    {
        // Up at the third probe: each failed probe's own link is removed.
        kit::ExpectedRun w(3);
        w.start()
            .probe_failed(Outcome::exits(1))
            .probe_failed(Outcome::exits(1))
            .probe_ok()
            .settle()
            .cycle()
            .cycle();
        cases.push_back({"UpAtThirdProbe", options({"exit=1", "exit=1", "exit=0"}, 3), w});
    }
    {
        // A client the shell cannot find is a server not yet up.
        kit::ExpectedRun w(2);
        w.start();
        while (!w.done())
            w.probe_failed(Outcome::not_run(127));
        kit::Options o = options({}, 2);
        o.client = kit::Client::missing;
        cases.push_back({"ClientMissing", o, w, "stopped", rows::Err::names_client});
    }
    {
        // A probe killed by a signal is a failed probe too.
        kit::ExpectedRun w(2);
        w.start().probe_failed(Outcome::killed(9)).probe_ok().settle().cycle();
        cases.push_back(
            {"ProbeKilled", options({"signal=9", "exit=0"}, 2), w, "stopped", rows::Err::any});
    }
    {
        kit::ExpectedRun w;
        w.add("logmgr_spawn_monitorthread(\"sorvel\", 0)")
            .add("create_cli_user_home(\"mivosvc\", 0, \"0:super\") = -1")
            .print("Could not create a home directory for mivosvc\n")
            .add("exit(-1)");
        kit::Options o = options({"exit=0"}, 0);
        o.refuse_home = true;
        cases.push_back({"HomeRefused", o, w, "exit 255"});
    }
    {
        // The link of the very first probe is refused: nothing is run.
        kit::ExpectedRun w;
        w.start().link_refused();
        kit::Options o = options({"exit=0"}, 0);
        o.refuse_links = {1};
        cases.push_back({"LinkRefusedAtFirstProbe", o, w, "exit 255"});
    }
    {
        kit::ExpectedRun w;
        w.start().probe_failed(Outcome::exits(1)).link_refused();
        kit::Options o = options({"exit=1"}, 0);
        o.refuse_links = {2};
        cases.push_back({"LinkRefusedAtRetry", o, w, "exit 255"});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Startup, RecordedRun, testing::ValuesIn(startup_cases()), rows::case_name);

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
        ASSERT_EQ(r.ending(), "stopped");
        std::string probe = std::string("cli /opt/kvo/bin/cli -ssh -nosockssl -user ") + c.word +
                            " -password nopw -sys localhost showsysmgr";
        std::string removal = "cli_remove_priv_link(\"mivosvc\", " + kit::hex(c.cookie) + ")";
        std::vector<std::string> want = {probe, "cli exit 1", "system() = exit 1",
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
    const char *sorvel = kit::path(kit::Part::sorvel);
    // stdout is the C library's, copied into the executable where it refers
    // to it directly.
    std::set<std::string> exported = symbols("--defined-only", sorvel);
    EXPECT_EQ(exported, (std::set<std::string>{"vv_blk_wait_time", "stdout"}));
    std::set<std::string> imported = symbols("--undefined-only", sorvel);
    EXPECT_EQ(imported, (std::set<std::string>{
                            "__libc_start_main", "access", "cli_link_priv_file",
                            "cli_remove_priv_link", "create_cli_user_home", "exit", "fflush",
                            "kvo_get_time", "kvo_milli_sleep", "kvo_print", "kvo_snprintf",
                            "logmgr_spawn_monitorthread", "sleep", "system", "vsnprintf"}));
    // The runtime library needs the executable's vv_blk_wait_time to load.
    EXPECT_EQ(symbols("--undefined-only", kit::path(kit::Part::runtime)).count("vv_blk_wait_time"),
              1u);
#endif
}

} // namespace
