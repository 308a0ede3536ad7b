#include "kvo_cli.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "veridi_protocol.h"
#include "veridi_server.h"

namespace {

namespace fs = std::filesystem;

const char cookie[] = "1F00A7";
const char home_of_service[] = "/var/opt/kvo/cli/home/mivosvc";

/*
 * A private root holding the platform folders as the runtime lays them out:
 * the homes of mivosvc and of another account, and one live priv link.
 */
class CliTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/kvo-cli-test-XXXXXX";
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
        fs::path home = root_ + "/var/opt/kvo/cli/home/" + account;
        fs::create_directories(home);
        chmod(home.c_str(), 0700);
        std::ofstream(home / "priv") << "0:super\n";
        chmod((home / "priv").c_str(), 0600);
    }
    std::string link_path(const std::string &c, const std::string &account = "mivosvc") const {
        return root_ + "/var/opt/kvo/cli/home/" + account + "/link." + c;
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
    Result run(const std::vector<std::string> &words, int timeout_ms = 2000) {
        std::vector<const char *> argv = {"/opt/kvo/bin/cli"};
        for (const std::string &w : words)
            argv.push_back(w.c_str());
        argv.push_back(nullptr);
        kvo_cli::Options options{root_, timeout_ms};
        FILE *out = tmpfile();
        FILE *err = tmpfile();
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

/* Serves `requests` connections on the root's socket from a thread. */
class ServerThread {
  public:
    ServerThread(const std::string &root, int requests) {
        std::string error;
        fd_ = veridi::open_listener(root + veridi::socket_path, error);
        EXPECT_GE(fd_, 0) << error;
        veridi::Config config;
        config.io_timeout_ms = 2000;
        thread_ = std::thread([this, config, requests] {
            veridi::Server server(config);
            for (int i = 0; i < requests; i++) {
                int c = accept(fd_, nullptr, nullptr);
                if (c < 0)
                    return;
                server.serve_client(c);
                close(c);
            }
        });
    }
    ~ServerThread() {
        thread_.join();
        close(fd_);
    }

  private:
    int fd_ = -1;
    std::thread thread_;
};

TEST_F(CliTest, EveryWordOfTheCommandLineIsChecked) {
    const std::string u = std::string(cookie) + "+mivosvc";
    struct Case {
        std::vector<std::string> words;
        int status;
    } cases[] = {
        // one wrong word at each fixed position
        {{"-sh", "-nosockssl", "-user", u, "-password", "nopw", "-sys", "localhost", "showsysmgr"},
         kvo_cli::exit_usage},
        {{"-ssh", "-sockssl", "-user", u, "-password", "nopw", "-sys", "localhost", "showsysmgr"},
         kvo_cli::exit_usage},
        {{"-ssh", "-nosockssl", "-u", u, "-password", "nopw", "-sys", "localhost", "showsysmgr"},
         kvo_cli::exit_usage},
        {{"-ssh", "-nosockssl", "-user", u, "-passwd", "nopw", "-sys", "localhost", "showsysmgr"},
         kvo_cli::exit_usage},
        {{"-ssh", "-nosockssl", "-user", u, "-password", "secret", "-sys", "localhost",
          "showsysmgr"},
         kvo_cli::exit_usage},
        {{"-ssh", "-nosockssl", "-user", u, "-password", "nopw", "-host", "localhost",
          "showsysmgr"},
         kvo_cli::exit_usage},
        // words swapped, missing, empty or with control characters
        {{"-nosockssl", "-ssh", "-user", u, "-password", "nopw", "-sys", "localhost", "showsysmgr"},
         kvo_cli::exit_usage},
        {{"-ssh", "-nosockssl", "-user", u, "-password", "nopw", "-sys", "localhost"},
         kvo_cli::exit_usage},
        {{"-ssh", "-nosockssl", "-user", u, "-password", "nopw", "-sys", "showsysmgr"},
         kvo_cli::exit_usage},
        {{}, kvo_cli::exit_usage},
        {line({""}), kvo_cli::exit_usage},
        {line({"showsysmgr", ""}), kvo_cli::exit_usage},
        {line({"showsysmgr", "a b"}), kvo_cli::exit_usage},
        {line({"showsysmgr\n"}), kvo_cli::exit_usage},
        {line({"Dadoza::sample_slowdisk", std::string(600, '8')}), kvo_cli::exit_usage},
        // position 5: cookie and account
        {line({"showsysmgr"}, "1F00A7"), kvo_cli::exit_usage},
        {line({"showsysmgr"}, "+mivosvc"), kvo_cli::exit_usage},
        {line({"showsysmgr"}, "1F00A7+"), kvo_cli::exit_usage},
        {line({"showsysmgr"}, "1f00a7+mivosvc"), kvo_cli::exit_usage},
        {line({"showsysmgr"}, "01F00A7+mivosvc"), kvo_cli::exit_usage},
        {line({"showsysmgr"}, "0+mivosvc"), kvo_cli::exit_usage},
        {line({"showsysmgr"}, "0x1F00A7+mivosvc"), kvo_cli::exit_usage},
        {line({"showsysmgr"}, "1F00G7+mivosvc"), kvo_cli::exit_usage},
        {line({"showsysmgr"}, "11111111111111111+mivosvc"), kvo_cli::exit_usage},
        {line({"showsysmgr"}, "../1F00A7+mivosvc"), kvo_cli::exit_usage},
        {line({"showsysmgr"}, "1F00A7+../mivosvc"), kvo_cli::exit_usage},
        {line({"showsysmgr"}, "1F00A7+mivosvc/.."), kvo_cli::exit_usage},
        {line({"showsysmgr"}, "1F00A7+MIVOSVC"), kvo_cli::exit_usage},
        {line({"showsysmgr"}, "1F00A7+mivosvc+mivosvc"), kvo_cli::exit_usage},
        {line({"showsysmgr"}, "1F00A7+" + std::string(33, 'a')), kvo_cli::exit_usage},
        // position 9: only the loopback host
        {{"-ssh", "-nosockssl", "-user", u, "-password", "nopw", "-sys", "node2", "showsysmgr"},
         kvo_cli::exit_not_loopback},
        {{"-ssh", "-nosockssl", "-user", u, "-password", "nopw", "-sys", "LOCALHOST", "showsysmgr"},
         kvo_cli::exit_not_loopback},
        // well formed, but no live link for this user
        {line({"showsysmgr"}, "1F00A8+mivosvc"), kvo_cli::exit_login_refused},
        {line({"showsysmgr"}, "1F00A7+other"), kvo_cli::exit_login_refused},
        {line({"showsysmgr"}, "1F00A7+nobody"), kvo_cli::exit_login_refused},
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
        EXPECT_EQ(r.status, kvo_cli::exit_login_refused) << c.target;
        EXPECT_NE(r.err.find("does not point at the priv file"), std::string::npos) << r.err;
    }

    // A file or folder in the place of the link.
    std::ofstream(link_path("B1")) << "/var/opt/kvo/cli/home/mivosvc/priv";
    fs::create_directory(link_path("B2"));
    for (const char *c : {"B1", "B2"})
        EXPECT_EQ(run(line({"showsysmgr"}, std::string(c) + "+mivosvc")).status,
                  kvo_cli::exit_login_refused);
}

TEST_F(CliTest, RefusesAHomeOrPrivFileThatIsNotWhatTheRuntimeMade) {
    const std::string home = root_ + home_of_service;
    std::string error;

    // The priv file gone: the link dangles.
    fs::rename(home + "/priv", home + "/priv.away");
    EXPECT_FALSE(kvo_cli::login(root_, cookie, "mivosvc", error));
    EXPECT_NE(error.find("no priv file"), std::string::npos) << error;
    // The priv file replaced by a link to a file elsewhere.
    ASSERT_EQ(symlink((home + "/priv.away").c_str(), (home + "/priv").c_str()), 0);
    EXPECT_FALSE(kvo_cli::login(root_, cookie, "mivosvc", error));
    fs::remove(home + "/priv");
    fs::rename(home + "/priv.away", home + "/priv");

    // A home that others can enter.
    chmod(home.c_str(), 0755);
    EXPECT_FALSE(kvo_cli::login(root_, cookie, "mivosvc", error));
    EXPECT_NE(error.find("open to others"), std::string::npos) << error;
    chmod(home.c_str(), 0700);

    // A home that is a link to another home.
    fs::rename(home, home + ".real");
    fs::create_directory_symlink(home + ".real", home);
    EXPECT_FALSE(kvo_cli::login(root_, cookie, "mivosvc", error));
    fs::remove(home);
    fs::rename(home + ".real", home);

    // With everything back in place the link works, once.
    EXPECT_TRUE(kvo_cli::login(root_, cookie, "mivosvc", error)) << error;
    EXPECT_FALSE(has_link(cookie));
    EXPECT_FALSE(kvo_cli::login(root_, cookie, "mivosvc", error));
}

TEST_F(CliTest, ServerDownIsOneLineAndTheLinkIsUsed) {
    Result r = run(line({"showsysmgr"}));
    EXPECT_EQ(r.status, kvo_cli::exit_server_down);
    EXPECT_EQ(r.err.rfind("cli: veridi is not up", 0), 0u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_FALSE(has_link(cookie));
}

TEST_F(CliTest, RelaysTheServersReplyAndStatus) {
    ServerThread server(root_, 4);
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
    EXPECT_EQ(run(line({"showsysmgr"})).status, kvo_cli::exit_login_refused);
}

TEST_F(CliTest, ASilentOrGarbledServerIsAProtocolErrorNotAHang) {
    std::string error;
    int fd = veridi::open_listener(root_ + veridi::socket_path, error);
    ASSERT_GE(fd, 0) << error;
    plant("E0", std::string(home_of_service) + "/priv");

    // Listening but never answering: the client gives up after its timeout.
    Result silent = run(line({"showsysmgr"}), 50);
    EXPECT_EQ(silent.status, kvo_cli::exit_protocol) << silent.err;
    close(fd); // drops the silent connection still waiting in the backlog
    fd = veridi::open_listener(root_ + veridi::socket_path, error);
    ASSERT_GE(fd, 0) << error;

    // Answering with a reply shorter than its header says.
    std::thread garbler([fd] {
        int c = accept(fd, nullptr, nullptr);
        char buf[512];
        (void)!read(c, buf, sizeof(buf));
        const char reply[] = "0 100\nshort";
        (void)!send(c, reply, sizeof(reply) - 1, MSG_NOSIGNAL);
        close(c);
    });
    Result garbled = run(line({"showsysmgr"}, "E0+mivosvc"));
    garbler.join();
    EXPECT_EQ(garbled.status, kvo_cli::exit_protocol) << garbled.err;
    EXPECT_TRUE(garbled.out.empty());
    close(fd);
}

} // namespace
