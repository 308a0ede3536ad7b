// The stand-in runtime on its own. The test program runs in a private mount
// namespace with a fresh tmpfs over /var/opt for each test, so the host's
// /var/opt is never touched.
#include "kvo.h" // carries vv_blk_wait_time, as the service does
#include "kvo_paths.h"
#include "spoil_folder.h"
#include "strict_dirs.h"
#include "test_namespace.h"
#include "util.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

namespace {

const std::string home = std::string(kvo_paths::homes) + "/mivosvc";
const std::string priv = home + "/priv";

class Runtime : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(mount("tmpfs", kvo_paths::base, "tmpfs", 0, "mode=0755"), 0) << strerror(errno);
    }
    void TearDown() override {
        umount2(kvo_paths::base, MNT_DETACH);
    }
};

mode_t mode_of(const std::string &path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0)
        return 0;
    return st.st_mode;
}

size_t links_in_home() {
    size_t n = 0;
    DIR *d = opendir(home.c_str());
    for (dirent *e = d != nullptr ? readdir(d) : nullptr; e != nullptr; e = readdir(d))
        n += strncmp(e->d_name, "link.", 5) == 0;
    if (d != nullptr)
        closedir(d);
    return n;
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
    EXPECT_EQ(util::read_file(priv), "0:super\n");
    // An existing, well-formed home is success, and is left as it was.
    EXPECT_EQ(create_cli_user_home("mivosvc", 0, "0:super"), 0);
    EXPECT_EQ(mode_of(priv), S_IFREG | 0600);
}

/* Runs call with standard error going to a file; returns what it wrote. */
template <typename Call> std::string stderr_of(Call call) {
    fflush(stderr);
    FILE *capture = tmpfile();
    int saved = dup(STDERR_FILENO);
    dup2(fileno(capture), STDERR_FILENO);
    call();
    fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);
    std::string text;
    char buf[512];
    rewind(capture);
    for (size_t n; (n = fread(buf, 1, sizeof(buf), capture)) > 0;)
        text.append(buf, n);
    fclose(capture);
    return text;
}

void make_platform_folders() {
    std::filesystem::create_directories(kvo_paths::homes);
}

const uid_t other_user = 1000;

// Whatever stands in the way is a refusal, never a crash or a followed link;
// a platform folder that root does not own or that others may write is
// refused with one line that names it.
struct InTheWay {
    const char *name;
    void (*plant)();
    const char *account;
    const char *says; // in the one line on standard error
};

void PrintTo(const InTheWay &c, std::ostream *os) {
    *os << c.name;
}

class HomeRefused : public Runtime, public testing::WithParamInterface<InTheWay> {};

TEST_P(HomeRefused, WhenSomethingIsInTheWay) {
    const InTheWay &c = GetParam();
    c.plant();
    std::string err =
        stderr_of([&] { EXPECT_NE(create_cli_user_home(c.account, 0, "0:super"), 0); });
    EXPECT_NE(err.find(c.says), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(mode_of("/var/opt/elsewhere/priv"), 0u);
    EXPECT_EQ(mode_of("/etc/priv"), 0u);
    // No priv file is made where it was not before (the "priv" rows plant
    // their own).
    if (std::string(c.name).rfind("priv", 0) != 0) {
        EXPECT_EQ(mode_of(priv), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, HomeRefused,
    testing::ValuesIn(std::vector<InTheWay>{
        {"platform folder is a file", [] { std::ofstream("/var/opt/kvo") << "x"; }, "mivosvc",
         "/var/opt/kvo is not a folder"},
        {"home is a file",
         [] {
             make_platform_folders();
             std::ofstream(home) << "x";
         },
         "mivosvc", "/var/opt/kvo/cli/home/mivosvc: not a real folder"},
        {"home is a link to a folder",
         [] {
             make_platform_folders();
             mkdir("/var/opt/elsewhere", 0700);
             symlink("/var/opt/elsewhere", home.c_str());
         },
         "mivosvc", "/var/opt/kvo/cli/home/mivosvc: not a real folder"},
        {"priv is a folder",
         [] {
             ASSERT_EQ(create_cli_user_home("mivosvc", 0, "0:super"), 0);
             unlink(priv.c_str()), mkdir(priv.c_str(), 0700);
         },
         "mivosvc", "priv file is not a plain file"},
        {"priv is a link",
         [] {
             ASSERT_EQ(create_cli_user_home("mivosvc", 0, "0:super"), 0);
             std::ofstream("/var/opt/other") << "x";
             unlink(priv.c_str()), symlink("/var/opt/other", priv.c_str());
         },
         "mivosvc", "priv file is not a plain file"},
        // A local user made the home first.
        {"home made by a user",
         [] {
             make_platform_folders();
             mkdir(home.c_str(), 0700);
             ASSERT_EQ(chown(home.c_str(), other_user, other_user), 0);
         },
         "mivosvc", "/var/opt/kvo/cli/home/mivosvc is not owned by this account's user"},
        {"empty account", [] {}, "", "account name"},
        {"account with a path", [] {}, "../../etc", "account name"},
        {"account with a slash", [] {}, "a/b", "account name"},
        {"account too long", [] {}, "abcdefghijklmnopqrstuvwxyz0123456", "account name"},
        {"no account", [] {}, nullptr, "account name"}}),
    [](const testing::TestParamInfo<InTheWay> &i) { return kvo_test::camel(i.param.name); });

// A refusal is an error in the journal when standard error is the journal's
// stream (JOURNAL_STREAM names its device and inode); elsewhere it is plain.
TEST_F(Runtime, RefusalsCarryTheJournalsErrorPriorityOnTheJournalOnly) {
    for (bool journal : {true, false}) {
        SCOPED_TRACE(journal ? "the journal" : "another file");
        std::string err = stderr_of([&] {
            struct stat st;
            ASSERT_EQ(fstat(STDERR_FILENO, &st), 0);
            std::string names = std::to_string(st.st_dev) + ":" +
                                std::to_string(journal ? st.st_ino : st.st_ino + 1);
            setenv("JOURNAL_STREAM", names.c_str(), 1);
            EXPECT_NE(create_cli_user_home("a/b", 0, "0:super"), 0);
            unsetenv("JOURNAL_STREAM");
        });
        EXPECT_EQ(err, std::string(journal ? "<3>" : "") +
                           "kvoruntime: CLI home for a/b refused: the account name is not a word "
                           "of a-z 0-9 _ -\n");
    }
}

// The rule of the platform folders on its own (strict_dirs.h): a folder is
// used only when root owns it, neither group nor others may write it, and
// it is a real folder. The runtime and the client apply it through
// open_dirs; their tests show one refusal each, through the caller.
struct Walked {
    int result; // 0 when the folders were opened, else what open_dirs returned
    std::string error;
};

Walked walk(const char *platform_path, bool create) {
    char error[kvo_strict::path_max + 128] = "";
    int fd = kvo_strict::open_dirs(kvo_paths::base, kvo_paths::below_base(platform_path), create,
                                   error, sizeof(error));
    if (fd < 0)
        return {fd, error};
    close(fd);
    return {0, error};
}

TEST_F(Runtime, StrictWalkMakesWhatIsMissingAndOpensSafeFolders) {
    Walked missing = walk(kvo_paths::homes, false);
    EXPECT_EQ(missing.result, -1);
    EXPECT_EQ(missing.error, std::string(kvo_paths::platform) + ": No such file or directory");

    mode_t old = umask(0);
    Walked made = walk(kvo_paths::homes, true);
    umask(old);
    EXPECT_EQ(made.result, 0) << made.error;
    for (const char *folder : {kvo_paths::platform, kvo_paths::homes})
        EXPECT_EQ(mode_of(folder), S_IFDIR | 0755) << folder;
    EXPECT_EQ(walk(kvo_paths::homes, false).result, 0);
}

TEST_F(Runtime, StrictWalkFindsAFileInTheWay) {
    std::ofstream(kvo_paths::platform) << "x";
    for (bool create : {false, true}) {
        Walked w = walk(kvo_paths::homes, create);
        EXPECT_EQ(w.result, kvo_strict::unsafe);
        EXPECT_EQ(w.error, std::string(kvo_paths::platform) + " is not a folder");
    }
}

class StrictWalk : public Runtime, public testing::WithParamInterface<kvo_test::SpoiledFolder> {};

// Every spoiled folder is refused, as the last folder and on the way to one
// below it, whether missing folders are to be made or not.
TEST_P(StrictWalk, RefusesASpoiledFolderWithItsPathAndWhy) {
    const kvo_test::SpoiledFolder &row = GetParam();
    ASSERT_EQ(walk(kvo_paths::homes, true).result, 0);
    ASSERT_EQ(walk(kvo_paths::socket_folder, true).result, 0);
    kvo_test::spoil("", row.spoil);
    const char *below = kvo_test::spoils_the_way_to(row, kvo_paths::homes)
                            ? kvo_paths::homes
                            : kvo_paths::socket_folder;
    for (const char *target : {row.spoil.folder, below})
        for (bool create : {false, true}) {
            SCOPED_TRACE(std::string(target) + (create ? ", create" : ""));
            Walked w = walk(target, create);
            EXPECT_EQ(w.result, kvo_strict::unsafe);
            EXPECT_EQ(w.error, row.says);
        }
}

INSTANTIATE_TEST_SUITE_P(Platform, StrictWalk, testing::ValuesIn(kvo_test::spoiled_folders()),
                         [](const testing::TestParamInfo<kvo_test::SpoiledFolder> &i) {
                             return kvo_test::camel(i.param.name);
                         });

// A local user got to the platform folders first (/var/opt open to all), or
// an operator opened them up: the home is refused, with the path and why,
// and nothing is made through the link. (Every way of spoiling a folder is
// refused by the walk itself (StrictWalk above); here one, through the runtime.)
TEST_F(Runtime, HomeRefusedBelowUnsafeFolders) {
    const kvo_test::SpoiledFolder &c =
        kvo_test::spoiled_folder("homes folder a link to a safe folder");
    kvo_test::spoil("", c.spoil);
    std::string err =
        stderr_of([] { EXPECT_NE(create_cli_user_home("mivosvc", 0, "0:super"), 0); });
    EXPECT_EQ(err, std::string("kvoruntime: CLI home for mivosvc refused: ") + c.says + "\n");
    EXPECT_EQ(mode_of(priv), 0u);
    EXPECT_EQ(mode_of("/var/opt/kvo/cli/home.real/mivosvc"), 0u);
}

// A priv link left by a command that was killed is removed when the home is
// set up again at the next start; nothing else in the home is touched.
TEST_F(Runtime, SettingUpTheHomeRemovesStaleLinks) {
    ASSERT_EQ(create_cli_user_home("mivosvc", 0, "0:super"), 0);
    std::vector<uint64_t> made(3);
    for (uint64_t &cookie : made)
        ASSERT_NE(cli_link_priv_file("mivosvc", &cookie), 0);
    ASSERT_EQ(symlink("/nowhere", (home + "/link.5EED").c_str()), 0); // dangling
    std::ofstream(home + "/link.notalink") << "x";
    std::ofstream(home + "/notes") << "x";

    ASSERT_EQ(create_cli_user_home("mivosvc", 0, "0:super"), 0);
    for (uint64_t cookie : made)
        EXPECT_EQ(mode_of(link_path(cookie)), 0u) << link_path(cookie);
    EXPECT_EQ(mode_of(home + "/link.5EED"), 0u);
    EXPECT_EQ(mode_of(home + "/link.notalink"), S_IFREG | 0644);
    EXPECT_EQ(mode_of(home + "/notes"), S_IFREG | 0644);
    EXPECT_EQ(mode_of(priv), S_IFREG | 0600);
    uint64_t fresh = 0;
    EXPECT_NE(cli_link_priv_file("mivosvc", &fresh), 0);
    EXPECT_EQ(mode_of(link_path(fresh)), S_IFLNK | 0777);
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

struct LinkFault {
    const char *name;
    void (*plant)();
};

void PrintTo(const LinkFault &c, std::ostream *os) {
    *os << c.name;
}

class LinkRefused : public Runtime, public testing::WithParamInterface<LinkFault> {};

TEST_P(LinkRefused, LeavesCookieAlone) {
    GetParam().plant();
    uint64_t cookie = 0x5EED;
    std::string err = stderr_of([&] { EXPECT_EQ(cli_link_priv_file("mivosvc", &cookie), 0); });
    EXPECT_EQ(cookie, 0x5EEDu);
    EXPECT_EQ(err.rfind("kvoruntime: priv link for mivosvc refused: ", 0), 0u) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(links_in_home(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Rows, LinkRefused,
                         testing::ValuesIn(std::vector<LinkFault>{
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
                             // Changed under a running service: the link is refused, not made
                             // where others can reach it.
                             {"home handed to a user",
                              [] {
                                  ASSERT_EQ(create_cli_user_home("mivosvc", 0, "0:super"), 0);
                                  ASSERT_EQ(chown(home.c_str(), other_user, other_user), 0);
                              }},
                             {"home opened to others",
                              [] {
                                  ASSERT_EQ(create_cli_user_home("mivosvc", 0, "0:super"), 0);
                                  chmod(home.c_str(), 0755);
                              }},
                             {"homes folder opened to others",
                              [] {
                                  ASSERT_EQ(create_cli_user_home("mivosvc", 0, "0:super"), 0);
                                  chmod("/var/opt/kvo/cli/home", 0777);
                              }}}),
                         [](const testing::TestParamInfo<LinkFault> &i) {
                             return kvo_test::camel(i.param.name);
                         });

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

KVO_TEST_MAIN("kvoruntime_test", false)
