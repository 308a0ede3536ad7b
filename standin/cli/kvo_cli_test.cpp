#include "kvo_cli.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "diskstats_gen.h"
#include "kvo_paths.h"
#include "live_server.h"
#include "spoil_folder.h"
#include "test_namespace.h"
#include "util.h"
#include "veridi_protocol.h"
#include "veridi_server.h"

namespace {

namespace fs = std::filesystem;

const char cookie[] = "1F00A7";
const std::string home_of_service = std::string(kvo_paths::homes) + "/mivosvc";

/*
 * A private root holding the platform folders as the runtime lays them out:
 * the homes of mivosvc and of another account, and one live priv link.
 */
class CliTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = KVO_TEST_SCRATCH("kvo-cli-test");
        root_ = mkdtemp(tmpl);
        make_home("mivosvc");
        make_home("other");
        plant(cookie, std::string(home_of_service) + "/priv");
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    void make_home(const std::string &account) {
        fs::path home = root_ + kvo_paths::homes + "/" + account;
        fs::create_directories(home);
        chmod(home.c_str(), 0700);
        std::ofstream(home / "priv") << "0:super\n";
        chmod((home / "priv").c_str(), 0600);
    }
    std::string link_path(const std::string &c, const std::string &account = "mivosvc") const {
        return root_ + kvo_paths::homes + "/" + account + "/link." + c;
    }
    void plant(const std::string &c, const std::string &target) {
        ASSERT_EQ(symlink(target.c_str(), link_path(c).c_str()), 0);
    }
    bool has_link(const std::string &c) const {
        struct stat st;
        return lstat(link_path(c).c_str(), &st) == 0;
    }

    struct Result {
        int status;
        std::string out;
        std::string err;
    };
    /* Runs the client; its standard error is err when given. */
    Result run(const std::vector<std::string> &words, int deadline_ms = 2000, FILE *err = nullptr) {
        std::vector<const char *> argv = {kvo_paths::client};
        for (const std::string &w : words)
            argv.push_back(w.c_str());
        argv.push_back(nullptr);
        kvo_cli::Options options{root_, deadline_ms};
        FILE *out = tmpfile();
        if (err == nullptr)
            err = tmpfile();
        Result r;
        r.status = kvo_cli::run(static_cast<int>(argv.size()) - 1, argv.data(), options, out, err);
        r.out = slurp(out);
        r.err = slurp(err);
        return r;
    }
    static std::string slurp(FILE *f) {
        std::string s;
        char buf[1024];
        size_t n;
        rewind(f);
        while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
            s.append(buf, n);
        fclose(f);
        return s;
    }

    /* The command line the service builds, with the given command words. */
    static std::vector<std::string> line(const std::vector<std::string> &command,
                                         const std::string &user = std::string(cookie) +
                                                                   "+mivosvc") {
        std::vector<std::string> w = {"-ssh",      "-nosockssl", "-user", user,
                                      "-password", "nopw",       "-sys",  "localhost"};
        w.insert(w.end(), command.begin(), command.end());
        return w;
    }

    std::string root_;
};

veridi::Config quick_config() {
    veridi::Config config;
    config.diskstats_path = std::string(VERIDI_FIXTURES) + "/diskstats.before";
    return config;
}

TEST_F(CliTest, EveryWordOfTheCommandLineIsChecked) {
    const std::string u = std::string(cookie) + "+mivosvc";
    struct Case {
        std::vector<std::string> words;
        int status;
    } cases[] = {
        // one wrong word at each fixed position
        {{"-sh", "-nosockssl", "-user", u, "-password", "nopw", "-sys", "localhost", "showsysmgr"},
         EX_USAGE},
        {{"-ssh", "-sockssl", "-user", u, "-password", "nopw", "-sys", "localhost", "showsysmgr"},
         EX_USAGE},
        {{"-ssh", "-nosockssl", "-u", u, "-password", "nopw", "-sys", "localhost", "showsysmgr"},
         EX_USAGE},
        {{"-ssh", "-nosockssl", "-user", u, "-passwd", "nopw", "-sys", "localhost", "showsysmgr"},
         EX_USAGE},
        {{"-ssh", "-nosockssl", "-user", u, "-password", "secret", "-sys", "localhost",
          "showsysmgr"},
         EX_USAGE},
        {{"-ssh", "-nosockssl", "-user", u, "-password", "nopw", "-host", "localhost",
          "showsysmgr"},
         EX_USAGE},
        // words swapped, missing, empty or with control characters
        {{"-nosockssl", "-ssh", "-user", u, "-password", "nopw", "-sys", "localhost", "showsysmgr"},
         EX_USAGE},
        {{"-ssh", "-nosockssl", "-user", u, "-password", "nopw", "-sys", "localhost"}, EX_USAGE},
        {{"-ssh", "-nosockssl", "-user", u, "-password", "nopw", "-sys", "showsysmgr"}, EX_USAGE},
        {{}, EX_USAGE},
        {line({""}), EX_USAGE},
        {line({"showsysmgr", ""}), EX_USAGE},
        {line({"showsysmgr", "a b"}), EX_USAGE},
        {line({"showsysmgr\n"}), EX_USAGE},
        {line({"Dadoza::sample_slowdisk", std::string(600, '8')}), EX_USAGE},
        // position 5: cookie and account
        {line({"showsysmgr"}, "1F00A7"), EX_USAGE},
        {line({"showsysmgr"}, "+mivosvc"), EX_USAGE},
        {line({"showsysmgr"}, "1F00A7+"), EX_USAGE},
        {line({"showsysmgr"}, "1f00a7+mivosvc"), EX_USAGE},
        {line({"showsysmgr"}, "01F00A7+mivosvc"), EX_USAGE},
        {line({"showsysmgr"}, "0+mivosvc"), EX_USAGE},
        {line({"showsysmgr"}, "0x1F00A7+mivosvc"), EX_USAGE},
        {line({"showsysmgr"}, "1F00G7+mivosvc"), EX_USAGE},
        {line({"showsysmgr"}, "11111111111111111+mivosvc"), EX_USAGE},
        {line({"showsysmgr"}, "../1F00A7+mivosvc"), EX_USAGE},
        {line({"showsysmgr"}, "1F00A7+../mivosvc"), EX_USAGE},
        {line({"showsysmgr"}, "1F00A7+mivosvc/.."), EX_USAGE},
        {line({"showsysmgr"}, "1F00A7+MIVOSVC"), EX_USAGE},
        {line({"showsysmgr"}, "1F00A7+mivosvc+mivosvc"), EX_USAGE},
        {line({"showsysmgr"}, "1F00A7+" + std::string(33, 'a')), EX_USAGE},
        // position 9: only the loopback host
        {{"-ssh", "-nosockssl", "-user", u, "-password", "nopw", "-sys", "node2", "showsysmgr"},
         EX_NOHOST},
        {{"-ssh", "-nosockssl", "-user", u, "-password", "nopw", "-sys", "LOCALHOST", "showsysmgr"},
         EX_NOHOST},
        // well formed, but no live link for this user
        {line({"showsysmgr"}, "1F00A8+mivosvc"), EX_NOPERM},
        {line({"showsysmgr"}, "1F00A7+other"), EX_NOPERM},
        {line({"showsysmgr"}, "1F00A7+nobody"), EX_NOPERM},
    };
    for (const Case &c : cases) {
        std::string shown;
        for (const std::string &w : c.words)
            shown += " " + w;
        Result r = run(c.words);
        EXPECT_EQ(r.status, c.status) << shown;
        EXPECT_TRUE(r.out.empty()) << shown;
        // one line on standard error
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << shown << "\n" << r.err;
        EXPECT_EQ(r.err.rfind("cli: ", 0), 0u) << r.err;
        EXPECT_TRUE(has_link(cookie)) << "a refused line used the link:" << shown;
    }
}

TEST_F(CliTest, RefusesLinksThatDoNotLeadToTheAccountsPrivFile) {
    struct Case {
        const char *cookie;
        std::string target; // what the planted link points at
    } cases[] = {
        {"A1", "/etc/shadow"},
        {"A2", "/var/opt/kvo/cli/home/other/priv"}, // another account's priv file
        {"A3", "priv"},                             // relative
        {"A4", "/var/opt/kvo/cli/home/mivosvc/../mivosvc/priv"},
        {"A5", "/var/opt/kvo/cli/home/mivosvc/priv/"},
        {"A6", "/var/opt/kvo/cli/home/mivosvc/link.1F00A7"}, // a link to a live link
    };
    for (const Case &c : cases) {
        plant(c.cookie, c.target);
        Result r = run(line({"showsysmgr"}, std::string(c.cookie) + "+mivosvc"));
        EXPECT_EQ(r.status, EX_NOPERM) << c.target;
        EXPECT_NE(r.err.find("does not point at the priv file"), std::string::npos) << r.err;
    }

    // A file or folder in the place of the link.
    std::ofstream(link_path("B1")) << "/var/opt/kvo/cli/home/mivosvc/priv";
    fs::create_directory(link_path("B2"));
    for (const char *c : {"B1", "B2"})
        EXPECT_EQ(run(line({"showsysmgr"}, std::string(c) + "+mivosvc")).status, EX_NOPERM);
}

TEST_F(CliTest, RefusesAHomeOrPrivFileThatIsNotWhatTheRuntimeMade) {
    const std::string home = root_ + home_of_service;
    std::string error;

    // The priv file gone: the link dangles.
    fs::rename(home + "/priv", home + "/priv.away");
    EXPECT_EQ(kvo_cli::login(root_, cookie, "mivosvc", error), kvo_cli::Login::refused);
    EXPECT_NE(error.find("no priv file"), std::string::npos) << error;
    // The priv file replaced by a link to a file elsewhere.
    ASSERT_EQ(symlink((home + "/priv.away").c_str(), (home + "/priv").c_str()), 0);
    EXPECT_EQ(kvo_cli::login(root_, cookie, "mivosvc", error), kvo_cli::Login::refused);
    fs::remove(home + "/priv");
    fs::rename(home + "/priv.away", home + "/priv");

    // A home that others can enter.
    chmod(home.c_str(), 0755);
    EXPECT_EQ(kvo_cli::login(root_, cookie, "mivosvc", error), kvo_cli::Login::refused);
    EXPECT_NE(error.find("open to others"), std::string::npos) << error;
    chmod(home.c_str(), 0700);

    // A home that is a link to another home.
    fs::rename(home, home + ".real");
    fs::create_directory_symlink(home + ".real", home);
    EXPECT_EQ(kvo_cli::login(root_, cookie, "mivosvc", error), kvo_cli::Login::refused);
    fs::remove(home);
    fs::rename(home + ".real", home);

    // With everything back in place the link works, once.
    EXPECT_EQ(kvo_cli::login(root_, cookie, "mivosvc", error), kvo_cli::Login::ok) << error;
    EXPECT_FALSE(has_link(cookie));
    EXPECT_EQ(kvo_cli::login(root_, cookie, "mivosvc", error), kvo_cli::Login::refused);
}

TEST_F(CliTest, ServerDownIsOneLineAndTheLinkIsUsed) {
    Result r = run(line({"showsysmgr"}));
    EXPECT_EQ(r.status, EX_UNAVAILABLE);
    EXPECT_EQ(r.err.rfind("cli: veridi is not up", 0), 0u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_FALSE(has_link(cookie));
}

TEST_F(CliTest, RelaysTheServersReplyAndStatus) {
    veridi::LiveServer server(root_, quick_config());
    plant("B0", std::string(home_of_service) + "/priv");
    plant("C0", std::string(home_of_service) + "/priv");
    plant("D0", std::string(home_of_service) + "/priv");

    Result probe = run(line({"showsysmgr"}));
    EXPECT_EQ(probe.status, 0) << probe.err;
    EXPECT_EQ(probe.out.rfind("sysmgr: up", 0), 0u) << probe.out;
    EXPECT_TRUE(probe.err.empty()) << probe.err;
    EXPECT_FALSE(has_link(cookie));

    Result sample = run(line({"Dadoza::sample_slowdisk", "840", "840"}, "B0+mivosvc"));
    EXPECT_EQ(sample.status, 0) << sample.err;
    EXPECT_NE(sample.out.find("interval 840 s, window 840 s"), std::string::npos) << sample.out;

    Result unknown = run(line({"Dadoza::nothing", "1"}, "C0+mivosvc"));
    EXPECT_EQ(unknown.status, veridi::status_unknown_command);
    EXPECT_NE(unknown.err.find("unknown command Dadoza::nothing"), std::string::npos);

    Result bad = run(line({"Dadoza::sample_slowdisk", "840", "-1"}, "D0+mivosvc"));
    EXPECT_EQ(bad.status, veridi::status_bad_request);

    // The cookie of the first command is spent.
    EXPECT_EQ(run(line({"showsysmgr"})).status, EX_NOPERM);
}

// One deadline covers the whole command, however the server spreads it out;
// the command then ends with its own status and one line. A reply that
// comes whole but wrong is a protocol error instead.
TEST_F(CliTest, OneDeadlineCoversTheWholeCommand) {
    constexpr int deadline_ms = 200;
    struct Case {
        const char *name;
        int backlog;
        int status;
        void (*answer)(int conn); // after the request is read; nullptr: never accepts
        const char *says;
    } cases[] = {
        // A client already waits in the one place of the backlog.
        {"never takes the connection", 0, EX_TEMPFAIL, nullptr,
         "cli: veridi did not take the connection within 0.200 s\n"},
        {"listens, never accepts", 8, EX_TEMPFAIL, nullptr,
         "cli: no whole reply from veridi to showsysmgr within 0.200 s\n"},
        {"reads the request, never answers", 8, EX_TEMPFAIL,
         [](int conn) {
             char buf[512];
             while (read(conn, buf, sizeof(buf)) > 0) {
             }
         },
         "cli: no whole reply from veridi to showsysmgr within 0.200 s\n"},
        {"trickles its reply, a byte every 20 ms", 8, EX_TEMPFAIL,
         [](int conn) {
             const char header[] = "0 1000\n";
             bool open = send(conn, header, sizeof(header) - 1, MSG_NOSIGNAL) > 0;
             for (int i = 0; open && i < 200; i++) {
                 usleep(20000);
                 open = send(conn, "x", 1, MSG_NOSIGNAL) == 1;
             }
         },
         "cli: no whole reply from veridi to showsysmgr within 0.200 s\n"},
        {"answers shorter than its header says", 8, EX_PROTOCOL,
         [](int conn) {
             const char reply[] = "0 100\nshort";
             (void)!send(conn, reply, sizeof(reply) - 1, MSG_NOSIGNAL);
         },
         "cli: no proper reply from veridi to showsysmgr\n"},
    };
    const std::string path = root_ + kvo_paths::socket_path;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int listener = veridi::listen_at(path, c.backlog);
        ASSERT_GE(listener, 0) << path;
        int waiting = c.backlog == 0 ? socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0) : -1;
        if (waiting >= 0) {
            struct sockaddr_un addr = {};
            addr.sun_family = AF_UNIX;
            snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
            ASSERT_EQ(connect(waiting, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)),
                      0);
        }
        plant("C0", std::string(home_of_service) + "/priv");
        std::thread server([&c, listener] {
            if (c.answer == nullptr)
                return;
            int conn = accept(listener, nullptr, nullptr);
            char buf[512];
            (void)!read(conn, buf, sizeof(buf));
            c.answer(conn);
            close(conn);
        });
        int64_t started = util::monotonic_ms();
        Result r = run(line({"showsysmgr"}, "C0+mivosvc"), deadline_ms);
        int64_t took = util::monotonic_ms() - started;
        close(listener);
        if (waiting >= 0)
            close(waiting);
        server.join();
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.err, c.says);
        EXPECT_TRUE(r.out.empty()) << r.out;
        EXPECT_LT(took, deadline_ms + 500);
        if (c.status == EX_TEMPFAIL) {
            EXPECT_GE(took, deadline_ms - 5);
        }
    }
}

// The deadline of the program comes from the environment only to be shorter.
TEST(CliDeadline, TheEnvironmentCanOnlyShortenIt) {
    struct Case {
        const char *value; // nullptr: unset
        int ms;
    } cases[] = {
        {nullptr, kvo_cli::default_deadline_ms},
        {"150", 150},
        {"30000", 30000},
        {"30001", kvo_cli::default_deadline_ms},
        {"600000", kvo_cli::default_deadline_ms},
        {"0", kvo_cli::default_deadline_ms},
        {"-5", kvo_cli::default_deadline_ms},
        {"15s", kvo_cli::default_deadline_ms},
        {"", kvo_cli::default_deadline_ms},
    };
    for (const Case &c : cases) {
        if (c.value == nullptr)
            unsetenv(kvo_cli::deadline_env);
        else
            setenv(kvo_cli::deadline_env, c.value, 1);
        EXPECT_EQ(kvo_cli::deadline_from_env(), c.ms) << (c.value ? c.value : "unset");
    }
    unsetenv(kvo_cli::deadline_env);
    EXPECT_LE(kvo_cli::default_deadline_ms, 60000);
}

// A platform folder that root does not own, or that group or others may
// write, is refused before the link is used, with one line that names it;
// an impostor listening in such a folder is never asked. The client opens
// two ways: to the homes and to the socket. (Every way of spoiling a folder
// is refused in kvoruntime_test (StrictWalk); here one on each way, through the client.)
class CliUnsafe : public CliTest, public testing::WithParamInterface<const char *> {};

TEST_P(CliUnsafe, FolderRefusedBeforeTheLinkIsUsed) {
    const kvo_test::SpoiledFolder &c = kvo_test::spoiled_folder(GetParam());
    kvo_test::spoil(root_, c.spoil);
    // Whoever got there first listens where the socket belongs.
    int impostor = -1;
    if (fs::is_directory(root_ + kvo_paths::socket_folder))
        impostor = veridi::listen_at(root_ + kvo_paths::socket_path, 8);
    Result r = run(line({"showsysmgr"}));
    EXPECT_EQ(r.status, EX_CONFIG) << r.err;
    EXPECT_EQ(r.err, "cli: unsafe platform folder: " + root_ + c.says + "\n");
    EXPECT_TRUE(r.out.empty()) << r.out;
    EXPECT_TRUE(has_link(cookie)) << "the link was used";
    if (impostor >= 0) {
        struct pollfd p = {impostor, POLLIN, 0};
        EXPECT_EQ(poll(&p, 1, 0), 0) << "the impostor was asked";
        close(impostor);
    }
}

INSTANTIATE_TEST_SUITE_P(Ways, CliUnsafe,
                         testing::Values("homes folder writable by its group",
                                         "socket folder writable by all, sticky"),
                         [](const testing::TestParamInfo<const char *> &i) {
                             return kvo_test::camel(i.param);
                         });

// On a large node every sample reaches the client whole: the baseline and
// the compared one alike.
TEST_F(CliTest, ALargeNodesSamplesReachTheClientWhole) {
    for (size_t devices : {1000, 10000}) {
        SCOPED_TRACE(devices);
        const std::string diskstats = root_ + "/diskstats";
        std::ofstream(diskstats, std::ios::trunc) << diskstats::generate(devices, 1, 60);
        veridi::Config config = quick_config();
        config.diskstats_path = diskstats;
        veridi::LiveServer server(root_, config);
        plant("D1", std::string(home_of_service) + "/priv");
        plant("D2", std::string(home_of_service) + "/priv");

        Result first = run(line({"Dadoza::sample_slowdisk", "840", "840"}, "D1+mivosvc"));
        EXPECT_EQ(first.status, 0) << first.err;
        std::ofstream(diskstats, std::ios::trunc) << diskstats::generate(devices, 2, 60);
        Result second = run(line({"Dadoza::sample_slowdisk", "840", "840"}, "D2+mivosvc"));
        EXPECT_EQ(second.status, 0) << second.err;
        char count_line[64];
        snprintf(count_line, sizeof(count_line), "  %zu slow of %zu devices", devices, devices);
        EXPECT_NE(second.out.find(count_line), std::string::npos) << second.out;
    }
}

// A failure says so at the journal's error priority when standard error is
// the journal's stream, as under systemd, where the client runs as a child
// of the service and shares its standard error: the line about the failure
// and a failed command's reply alike. Elsewhere the lines stay plain.
TEST_F(CliTest, FailuresCarryTheJournalsErrorPriorityOnTheJournalOnly) {
    struct Case {
        const char *name;
        std::string (*stream)(const struct stat &err); // JOURNAL_STREAM; "" unset
        const char *prefix;
    } cases[] = {
        {"the journal",
         [](const struct stat &st) {
             return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
         },
         "<3>"},
        {"no journal", [](const struct stat &) { return std::string(); }, ""},
        {"another inode",
         [](const struct stat &st) {
             return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino + 1);
         },
         ""},
        {"another device",
         [](const struct stat &st) {
             return std::to_string(st.st_dev + 1) + ":" + std::to_string(st.st_ino);
         },
         ""},
        {"more after the inode",
         [](const struct stat &st) {
             return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + "x";
         },
         ""},
        {"a blank first",
         [](const struct stat &st) {
             return " " + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
         },
         ""},
    };
    const std::string diskstats = root_ + "/none";
    // JOURNAL_STREAM names err: set while no server thread runs, which
    // reads it when it logs.
    auto journal_names = [](const Case &c, FILE *err) {
        struct stat st;
        EXPECT_EQ(fstat(fileno(err), &st), 0);
        std::string stream = c.stream(st);
        if (stream.empty())
            unsetenv("JOURNAL_STREAM");
        else
            setenv("JOURNAL_STREAM", stream.c_str(), 1);
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        plant("E1", std::string(home_of_service) + "/priv");
        plant("E2", std::string(home_of_service) + "/priv");
        FILE *err = tmpfile();
        journal_names(c, err);
        Result down = run(line({"showsysmgr"}, "E1+mivosvc"), 2000, err);
        EXPECT_EQ(down.status, EX_UNAVAILABLE);
        EXPECT_EQ(down.err.rfind(std::string(c.prefix) + "cli: veridi is not up (", 0), 0u)
            << down.err;

        err = tmpfile();
        journal_names(c, err);
        Result failed;
        {
            veridi::Config config = quick_config();
            config.diskstats_path = diskstats;
            veridi::LiveServer server(root_, config);
            failed = run(line({"Dadoza::sample_slowdisk", "840", "840"}, "E2+mivosvc"), 2000, err);
        }
        unsetenv("JOURNAL_STREAM");
        EXPECT_EQ(failed.status, veridi::status_failed);
        EXPECT_EQ(failed.err, c.prefix + ("cannot read " + diskstats + "\n"));
    }
}

TEST_F(CliTest, HelpSaysWhatItIs) {
    for (const char *flag : {"-h", "--help"}) {
        Result r = run({flag});
        EXPECT_EQ(r.status, 0) << flag;
        EXPECT_EQ(r.out.rfind("usage: cli -ssh", 0), 0u) << r.out;
        EXPECT_NE(r.out.find("stand-in command-line client"), std::string::npos) << r.out;
        EXPECT_TRUE(r.err.empty()) << r.err;
    }
}

/* The numbers that match pattern's first group in text, between from and until. */
std::set<int> statuses_in(const std::string &text, const std::string &from,
                          const std::string &until, const char *pattern) {
    std::set<int> found;
    const size_t start = std::min(text.find(from), text.size());
    const std::string part = text.substr(start, text.find(until, start) - start);
    const std::regex re(pattern);
    for (auto m = std::sregex_iterator(part.begin(), part.end(), re); m != std::sregex_iterator();
         ++m)
        found.insert(std::stoi((*m)[1]));
    return found;
}

// --help and kvo-cli(1) list the same exit statuses of the client's own.
TEST_F(CliTest, HelpAndManualPageListTheSameExitStatuses) {
    Result r = run({"--help"});
    std::string manual = util::read_file(KVO_CLI_MANUAL);
    ASSERT_FALSE(manual.empty()) << KVO_CLI_MANUAL;
    std::set<int> help =
        statuses_in(r.out, "Other exit statuses:", "Failures", R"(\b([0-9]{2}) [a-z])");
    std::set<int> page = statuses_in(manual, ".SH EXIT STATUS", "\n.SH", R"(\n\.B ([0-9]{2})\n)");
    EXPECT_EQ(help, page);
    EXPECT_EQ(help, (std::set<int>{EX_USAGE, EX_NOHOST, EX_UNAVAILABLE, EX_TEMPFAIL, EX_PROTOCOL,
                                   EX_NOPERM, EX_CONFIG}));
}

} // namespace

KVO_TEST_MAIN("kvo_cli_test", true)
