// The stand-in runtime on its own. The test program runs in a private mount
// namespace with a fresh tmpfs over /var/opt for each test, so the host's
// /var/opt is never touched.
#include "kvo.h" // carries vv_blk_wait_time, as the service does

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sched.h>
#include <set>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

const std::string home = "/var/opt/kvo/cli/home/mivosvc";
const std::string priv = home + "/priv";

bool enter_private_namespace() {
    if (geteuid() == 0) {
        if (unshare(CLONE_NEWNS) != 0)
            return false;
    } else {
        uid_t uid = getuid();
        gid_t gid = getgid();
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
            return false;
        std::ofstream("/proc/self/setgroups") << "deny";
        std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
        std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
    }
    return mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

class Runtime : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(mount("tmpfs", "/var/opt", "tmpfs", 0, "mode=0755"), 0) << strerror(errno);
    }
    void TearDown() override {
        umount2("/var/opt", MNT_DETACH);
    }
};

mode_t mode_of(const std::string &path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0)
        return 0;
    return st.st_mode;
}

std::string link_path(uint64_t cookie) {
    char name[32];
    snprintf(name, sizeof(name), "/link.%llX", static_cast<unsigned long long>(cookie));
    return home + name;
}

TEST_F(Runtime, HomeAndPrivFileGetExactModes) {
    mode_t old = umask(0);
    EXPECT_EQ(create_cli_user_home("mivosvc", 0, "0:super"), 0);
    umask(old);
    EXPECT_EQ(mode_of(home), S_IFDIR | 0700);
    EXPECT_EQ(mode_of(priv), S_IFREG | 0600);
    std::ifstream f(priv);
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "0:super\n");
    // An existing, well-formed home is success, and is left as it was.
    EXPECT_EQ(create_cli_user_home("mivosvc", 0, "0:super"), 0);
    EXPECT_EQ(mode_of(priv), S_IFREG | 0600);
}

// Whatever stands in the way is a refusal, never a crash or a followed link.
TEST_F(Runtime, HomeRefusedWhenSomethingIsInTheWay) {
    struct Case {
        const char *name;
        void (*plant)();
        const char *account;
    };
    const Case cases[] = {
        {"platform folder is a file", [] { std::ofstream("/var/opt/kvo") << "x"; }, "mivosvc"},
        {"home is a file",
         [] {
             mkdir("/var/opt/kvo", 0755), mkdir("/var/opt/kvo/cli", 0755);
             mkdir("/var/opt/kvo/cli/home", 0755);
             std::ofstream(home) << "x";
         },
         "mivosvc"},
        {"home is a link to a folder",
         [] {
             mkdir("/var/opt/kvo", 0755), mkdir("/var/opt/kvo/cli", 0755);
             mkdir("/var/opt/kvo/cli/home", 0755), mkdir("/var/opt/elsewhere", 0700);
             symlink("/var/opt/elsewhere", home.c_str());
         },
         "mivosvc"},
        {"priv is a folder",
         [] {
             ASSERT_EQ(create_cli_user_home("mivosvc", 0, "0:super"), 0);
             unlink(priv.c_str()), mkdir(priv.c_str(), 0700);
         },
         "mivosvc"},
        {"priv is a link",
         [] {
             ASSERT_EQ(create_cli_user_home("mivosvc", 0, "0:super"), 0);
             std::ofstream("/var/opt/other") << "x";
             unlink(priv.c_str()), symlink("/var/opt/other", priv.c_str());
         },
         "mivosvc"},
        {"empty account", [] {}, ""},
        {"account with a path", [] {}, "../../etc"},
        {"account with a slash", [] {}, "a/b"},
        {"account too long", [] {}, "abcdefghijklmnopqrstuvwxyz0123456"},
        {"no account", [] {}, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        c.plant();
        EXPECT_NE(create_cli_user_home(c.account, 0, "0:super"), 0);
        EXPECT_EQ(mode_of("/var/opt/elsewhere/priv"), 0u);
        EXPECT_EQ(mode_of("/etc/priv"), 0u);
    }
}

TEST_F(Runtime, LinksAreFreshLiveAndRemovable) {
    ASSERT_EQ(create_cli_user_home("mivosvc", 0, "0:super"), 0);
    std::set<uint64_t> cookies;
    for (int i = 0; i < 200; i++) {
        uint64_t cookie = 0;
        ASSERT_NE(cli_link_priv_file("mivosvc", &cookie), 0);
        cookies.insert(cookie);
        char target[256] = {};
        ASSERT_GT(readlink(link_path(cookie).c_str(), target, sizeof(target) - 1), 0);
        EXPECT_EQ(std::string(target), priv);
    }
    EXPECT_EQ(cookies.size(), 200u);
    uint64_t first = *cookies.begin();
    EXPECT_EQ(cli_remove_priv_link("mivosvc", first), 0);
    EXPECT_EQ(mode_of(link_path(first)), 0u);
    // A link already gone is no error; the others stay.
    EXPECT_EQ(cli_remove_priv_link("mivosvc", first), 0);
    EXPECT_EQ(mode_of(link_path(*cookies.rbegin())), S_IFLNK | 0777);
}

TEST_F(Runtime, LinkRefusedLeavesCookieAlone) {
    struct Case {
        const char *name;
        void (*plant)();
    };
    const Case cases[] = {
        {"no home", [] {}},
        {"priv file removed",
         [] {
             ASSERT_EQ(create_cli_user_home("mivosvc", 0, "0:super"), 0);
             unlink(priv.c_str());
         }},
        {"priv file is a folder",
         [] {
             ASSERT_EQ(create_cli_user_home("mivosvc", 0, "0:super"), 0);
             unlink(priv.c_str()), mkdir(priv.c_str(), 0700);
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        c.plant();
        uint64_t cookie = 0x5EED;
        EXPECT_EQ(cli_link_priv_file("mivosvc", &cookie), 0);
        EXPECT_EQ(cookie, 0x5EEDu);
    }
}

// The monitor is one named thread that never wakes for a signal.
TEST(Monitor, OneNamedThreadWithSignalsBlocked) {
    ASSERT_EQ(logmgr_spawn_monitorthread("sorvel", 0), 0);
    ASSERT_EQ(logmgr_spawn_monitorthread("sorvel", 0), 0);
    std::vector<std::string> named;
    DIR *d = opendir("/proc/self/task");
    ASSERT_NE(d, nullptr);
    for (dirent *e = readdir(d); e != nullptr; e = readdir(d)) {
        if (e->d_name[0] == '.' || std::to_string(getpid()) == e->d_name)
            continue;
        std::string task = std::string("/proc/self/task/") + e->d_name;
        std::string comm;
        std::getline(std::ifstream(task + "/comm"), comm);
        if (comm != "sorvel")
            continue;
        named.push_back(e->d_name);
        std::string line;
        std::ifstream status(task + "/status");
        uint64_t blocked = 0;
        while (std::getline(status, line)) {
            if (line.rfind("SigBlk:", 0) == 0)
                blocked = std::stoull(line.substr(7), nullptr, 16);
        }
        for (int sig : {SIGHUP, SIGINT, SIGTERM, SIGALRM, SIGUSR1, SIGCHLD, SIGPIPE})
            EXPECT_TRUE(blocked & (1ULL << (sig - 1))) << "signal " << sig;
    }
    closedir(d);
    EXPECT_EQ(named.size(), 1u);
}

// Each message reaches the output at once, so it stays in order with what
// the commands that the service runs print themselves.
TEST(Print, FlushedInOrderWithChildren) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    fflush(stdout);
    int saved = dup(STDOUT_FILENO);
    dup2(fds[1], STDOUT_FILENO);
    kvo_print("one %d\n", 1);
    int rc = system("echo two");
    kvo_print("three\n");
    dup2(saved, STDOUT_FILENO);
    close(saved);
    close(fds[1]);
    char buf[64] = {};
    ssize_t n = read(fds[0], buf, sizeof(buf) - 1);
    close(fds[0]);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "one 1\ntwo\nthree\n");
}

TEST(Snprintf, AlwaysTerminates) {
    char buf[8];
    EXPECT_EQ(kvo_snprintf(buf, sizeof(buf), "%s", "abcdefghij"), 10);
    EXPECT_STREQ(buf, "abcdefg");
    EXPECT_EQ(kvo_snprintf(buf, 1, "%d", 42), 2);
    EXPECT_STREQ(buf, "");
    buf[0] = 'x';
    EXPECT_EQ(kvo_snprintf(buf, 0, "%d", 42), -1);
    EXPECT_EQ(buf[0], 'x');
}

// A signal that interrupts the wait does not cut it short.
TEST(Sleep, ResumesAfterSignal) {
    struct sigaction sa {};
    sa.sa_handler = [](int) {};
    sigaction(SIGALRM, &sa, nullptr);
    struct itimerval every_5ms = {{0, 5000}, {0, 5000}};
    setitimer(ITIMER_REAL, &every_5ms, nullptr);
    auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(kvo_milli_sleep(40), 0);
    auto took = std::chrono::steady_clock::now() - begin;
    struct itimerval off = {};
    setitimer(ITIMER_REAL, &off, nullptr);
    EXPECT_GE(took, std::chrono::milliseconds(40));
}

TEST(Time, MonotonicSeconds) {
    struct timespec ts;
    kvo_time_t before = kvo_get_time();
    clock_gettime(CLOCK_MONOTONIC, &ts);
    kvo_time_t after = kvo_get_time();
    EXPECT_LE(before, ts.tv_sec);
    EXPECT_GE(after, ts.tv_sec);
}

} // namespace

int main(int argc, char **argv) {
    testing::InitGoogleTest(&argc, argv);
    if (!enter_private_namespace()) {
        fprintf(stderr, "kvoruntime_test: no private mount namespace: %s\n", strerror(errno));
        return 1;
    }
    return RUN_ALL_TESTS();
}
