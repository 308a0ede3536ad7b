// write_file_atomically against the folders it meets: a writable one, a
// missing one, a read-only one and a full one. Whatever fails, the previous
// file stays whole and no temporary file is left beside it.
#include "atomic_file.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>

#include <sys/mount.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "test_namespace.h"
#include "util.h"

namespace {

namespace fs = std::filesystem;

const std::string previous = "veridi_last_sample_timestamp_seconds 1\n";

std::set<std::string> names_in(const std::string &folder) {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto &entry : fs::directory_iterator(folder, ec))
        names.insert(entry.path().filename().string());
    return names;
}

// How a case makes the folder the file goes to, from an empty scratch
// folder; it leaves the previous file there unless the folder is missing.
struct Case {
    const char *name;
    std::function<std::string(const std::string &scratch)> prepare;
    size_t content_size;
    bool written;
    const char *error_part;
    std::set<std::string> others = {}; // files beside it, not its own, that stay
};

void PrintTo(const Case &c, std::ostream *os) {
    *os << c.name;
}

std::string write_previous(const std::string &folder) {
    std::string error;
    EXPECT_TRUE(write_file_atomically(folder + "/veridi.prom", previous, error)) << error;
    return folder;
}

std::string tmpfs(const std::string &scratch, const char *options) {
    std::string folder = scratch + "/disk";
    fs::create_directory(folder);
    EXPECT_EQ(mount("tmpfs", folder.c_str(), "tmpfs", 0, options), 0) << strerror(errno);
    return folder;
}

const Case cases[] = {
    {"replaces", [](const std::string &s) { return write_previous(s); }, 100000, true, ""},
    // A crash between creating the temporary file and its rename leaves it:
    // the next write takes it away. Files of other names stay.
    {"after_a_crash",
     [](const std::string &s) {
         write_previous(s);
         for (const char *name : {"veridi.prom.Ab3xQ9", "node.prom", "veridi.prom.Ab3xQ"})
             EXPECT_TRUE(std::ofstream(s + "/" + name) << "# HELP half a file");
         return s;
     },
     100,
     true,
     "",
     {"node.prom", "veridi.prom.Ab3xQ"}},
    {"missing_folder", [](const std::string &s) { return s + "/absent"; }, 100, false,
     "No such file or directory"},
    {"read_only_folder",
     [](const std::string &s) {
         std::string folder = write_previous(tmpfs(s, "mode=0755"));
         EXPECT_EQ(mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0)
             << strerror(errno);
         return folder;
     },
     100, false, "Read-only file system"},
    {"full_disk", [](const std::string &s) { return write_previous(tmpfs(s, "size=4k")); }, 65536,
     false, "No space left on device"},
};

class AtomicFile : public testing::TestWithParam<Case> {
  protected:
    void SetUp() override {
        char tmpl[] = KVO_TEST_SCRATCH("atomic-file");
        ASSERT_NE(mkdtemp(tmpl), nullptr) << strerror(errno);
        scratch_ = tmpl;
    }
    void TearDown() override {
        umount2((scratch_ + "/disk").c_str(), MNT_DETACH);
        std::error_code ec;
        fs::remove_all(scratch_, ec);
    }
    std::string scratch_;
};

TEST_P(AtomicFile, LeavesOneWholeFile) {
    const Case &c = GetParam();
    std::string folder = c.prepare(scratch_);
    bool existed = fs::exists(folder + "/veridi.prom");
    std::string content(c.content_size, 'x');
    content.back() = '\n';
    std::string error;
    bool ok = write_file_atomically(folder + "/veridi.prom", content, error);
    ASSERT_EQ(ok, c.written) << error;
    if (c.written) {
        EXPECT_EQ(util::read_file(folder + "/veridi.prom"), content);
        struct stat st {};
        ASSERT_EQ(stat((folder + "/veridi.prom").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0644u);
    } else {
        EXPECT_NE(error.find(c.error_part), std::string::npos) << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
        if (existed) {
            EXPECT_EQ(util::read_file(folder + "/veridi.prom"), previous);
        }
    }
    // Nothing but the file itself: no temporary file is left behind.
    std::set<std::string> expected;
    if (c.written || existed)
        expected.insert("veridi.prom");
    expected.insert(c.others.begin(), c.others.end());
    EXPECT_EQ(names_in(folder), expected);
}

INSTANTIATE_TEST_SUITE_P(Folders, AtomicFile, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<Case> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
