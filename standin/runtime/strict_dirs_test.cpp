// The rule of the platform folders, on its own: a folder is used only when
// root owns it, neither group nor others may write it, and it is a real
// folder. The runtime and the client each apply it through open_dirs; their
// own tests show one refusal each, through the caller.
#include "kvo_paths.h"
#include "spoil_folder.h"
#include "strict_dirs.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Each test on an empty tmpfs over /var/opt, in the program's own namespace.
class StrictDirs : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(mount("tmpfs", kvo_paths::base, "tmpfs", 0, "mode=0755"), 0) << strerror(errno);
    }
    void TearDown() override {
        umount2(kvo_paths::base, MNT_DETACH);
    }

    struct Opened {
        int fd;
        std::string error;
    };
    static Opened open(const char *platform_path, bool create) {
        char error[kvo_strict::path_max + 128] = "";
        int fd = kvo_strict::open_dirs(kvo_paths::base, kvo_paths::below_base(platform_path),
                                       create, error, sizeof(error));
        if (fd >= 0)
            close(fd);
        return {fd, error};
    }
};

mode_t mode_of(const char *path) {
    struct stat st {};
    return lstat(path, &st) == 0 ? st.st_mode : 0;
}

TEST_F(StrictDirs, MakesWhatIsMissingAndOpensSafeFolders) {
    EXPECT_EQ(open(kvo_paths::homes, false).fd, -1);
    EXPECT_EQ(open(kvo_paths::homes, false).error,
              std::string(kvo_paths::platform) + ": No such file or directory");

    mode_t old = umask(0);
    Opened made = open(kvo_paths::homes, true);
    umask(old);
    EXPECT_GE(made.fd, 0) << made.error;
    for (const char *folder : {kvo_paths::platform, kvo_paths::homes})
        EXPECT_EQ(mode_of(folder), S_IFDIR | 0755) << folder;
    EXPECT_GE(open(kvo_paths::homes, false).fd, 0);
}

TEST_F(StrictDirs, AFileInTheWayIsNotAFolder) {
    std::ofstream(kvo_paths::platform) << "x";
    for (bool create : {false, true}) {
        Opened o = open(kvo_paths::homes, create);
        EXPECT_EQ(o.fd, kvo_strict::unsafe);
        EXPECT_EQ(o.error, std::string(kvo_paths::platform) + " is not a folder");
    }
}

class SpoiledFolder : public StrictDirs,
                      public testing::WithParamInterface<kvo_test::SpoiledFolder> {};

// Every spoiled folder is refused, on the way to a folder below it or as the
// last one, whether missing folders are to be made or not.
TEST_P(SpoiledFolder, IsRefusedWithItsPathAndWhy) {
    const kvo_test::SpoiledFolder &row = GetParam();
    ASSERT_GE(open(kvo_paths::homes, true).fd, 0);
    ASSERT_GE(open(kvo_paths::socket_folder, true).fd, 0);
    kvo_test::spoil("", row.spoil);
    const char *below = kvo_test::spoils_the_way_to(row, kvo_paths::homes)
                            ? kvo_paths::homes
                            : kvo_paths::socket_folder;
    for (const char *target : {row.spoil.folder, below})
        for (bool create : {false, true}) {
            SCOPED_TRACE(std::string(target) + (create ? ", create" : ""));
            Opened o = open(target, create);
            EXPECT_EQ(o.fd, kvo_strict::unsafe);
            EXPECT_EQ(o.error, row.says);
        }
}

INSTANTIATE_TEST_SUITE_P(Platform, SpoiledFolder, testing::ValuesIn(kvo_test::spoiled_folders()),
                         [](const testing::TestParamInfo<kvo_test::SpoiledFolder> &i) {
                             return kvo_test::camel(i.param.name);
                         });

} // namespace
