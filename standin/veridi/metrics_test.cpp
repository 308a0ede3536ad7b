// The node exporter's textfile: what it says of each kind of device, that
// promtool finds it clean, and how its writing treats a folder that is
// missing, read-only or back.
#include "metrics.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include <sys/mount.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "promtool_check.h"
#include "test_namespace.h"
#include "util.h"

namespace {

namespace fs = std::filesystem;

// A failing disk, a healthy peer, one without reads or a verdict, and a
// name that needs escaping.
metrics::Sample sample() {
    metrics::Sample s;
    s.unix_time = 1797120000;
    s.window_s = 840;
    s.days_kept = 7;
    s.disks = {
        {"sdb", 900, 300, 0.004, 0.0025, 1.02, 3, 0, 5, false},
        {"sda", 1200, 400, 0.012, 0.0075, 1.8, 3, 4, 5, true},
        {"sdc", 0, 10, 0, 0.002, 0, 0, 0, 0, false},
        {"o\"d\\d", 1, 0, 0.25, 0, 0, 0, 0, 0, false},
    };
    return s;
}

// The samples of a textfile, "name{labels}" to value, and the families in
// the order their # TYPE came.
struct Parsed {
    std::map<std::string, std::string> values;
    std::vector<std::string> typed;
    std::string error; // the first line out of place
};

Parsed parse(const std::string &text) {
    Parsed p;
    std::set<std::string> helped;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string first, name, type;
        words >> first;
        if (first == "#") {
            words >> type >> name;
            if (type == "HELP")
                helped.insert(name);
            else if (helped.count(name) == 0)
                p.error = p.error.empty() ? "TYPE before HELP: " + line : p.error;
            else
                p.typed.push_back(name);
            continue;
        }
        std::string family = first.substr(0, first.find('{'));
        if (p.typed.empty() || p.typed.back() != family)
            p.error = p.error.empty() ? "out of its family: " + line : p.error;
        size_t blank = line.rfind(' ');
        p.values[line.substr(0, blank)] = line.substr(blank + 1);
    }
    return p;
}

TEST(Metrics, RendersEveryDeviceInItsFamilies) {
    Parsed p = parse(metrics::render(sample()));
    EXPECT_EQ(p.error, "");
    EXPECT_EQ(p.typed, (std::vector<std::string>{
                           "veridi_last_sample_timestamp_seconds", "veridi_sample_window_seconds",
                           "veridi_disk_read_latency_seconds", "veridi_disk_write_latency_seconds",
                           "veridi_disk_slowdown_ratio", "veridi_disk_peers",
                           "veridi_disk_slow_daily_verdicts", "veridi_disk_daily_verdicts",
                           "veridi_disk_failing_slowly"}));
    const std::map<std::string, std::string> expected = {
        {"veridi_last_sample_timestamp_seconds", "1797120000"},
        {"veridi_sample_window_seconds", "840"},
        {"veridi_disk_read_latency_seconds{device=\"sda\"}", "0.012"},
        {"veridi_disk_read_latency_seconds{device=\"sdb\"}", "0.004"},
        {"veridi_disk_read_latency_seconds{device=\"o\\\"d\\\\d\"}", "0.25"},
        {"veridi_disk_write_latency_seconds{device=\"sda\"}", "0.0075"},
        {"veridi_disk_write_latency_seconds{device=\"sdb\"}", "0.0025"},
        {"veridi_disk_write_latency_seconds{device=\"sdc\"}", "0.002"},
        {"veridi_disk_slowdown_ratio{device=\"sda\"}", "1.8"},
        {"veridi_disk_slowdown_ratio{device=\"sdb\"}", "1.02"},
        {"veridi_disk_peers{device=\"sda\"}", "3"},
        {"veridi_disk_peers{device=\"sdb\"}", "3"},
        {"veridi_disk_peers{device=\"sdc\"}", "0"},
        {"veridi_disk_peers{device=\"o\\\"d\\\\d\"}", "0"},
        {"veridi_disk_slow_daily_verdicts{device=\"sda\"}", "4"},
        {"veridi_disk_slow_daily_verdicts{device=\"sdb\"}", "0"},
        {"veridi_disk_slow_daily_verdicts{device=\"sdc\"}", "0"},
        {"veridi_disk_slow_daily_verdicts{device=\"o\\\"d\\\\d\"}", "0"},
        {"veridi_disk_daily_verdicts{device=\"sda\"}", "5"},
        {"veridi_disk_daily_verdicts{device=\"sdb\"}", "5"},
        {"veridi_disk_daily_verdicts{device=\"sdc\"}", "0"},
        {"veridi_disk_daily_verdicts{device=\"o\\\"d\\\\d\"}", "0"},
        {"veridi_disk_failing_slowly{device=\"sda\"}", "1"},
        {"veridi_disk_failing_slowly{device=\"sdb\"}", "0"},
        {"veridi_disk_failing_slowly{device=\"sdc\"}", "0"},
        {"veridi_disk_failing_slowly{device=\"o\\\"d\\\\d\"}", "0"},
    };
    // Exactly these: a device without reads has no time per read, one
    // without a verdict no slowdown.
    EXPECT_EQ(p.values, expected);
}

// promtool's exit status and what it said, for a textfile.
int promtool_check(const std::string &text, std::string &said) {
    char name[] = KVO_TEST_SCRATCH("promtool");
    int fd = mkstemp(name);
    EXPECT_GE(fd, 0) << strerror(errno);
    EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
    int status = promtool::check_file(name, said);
    unlink(name);
    return status;
}

TEST(Metrics, PromtoolFindsNoProblem) {
    PROMTOOL_OR_SKIP();
    std::string said;
    // A textfile with a fault that promtool knows, to show that it looks.
    EXPECT_NE(promtool_check("# HELP veridi_x_milliseconds X.\n# TYPE veridi_x_milliseconds "
                             "counter\nveridi_x_milliseconds 1\n",
                             said),
              0);
    EXPECT_NE(said, "");
    EXPECT_EQ(promtool_check(metrics::render(sample()), said), 0) << said;
    EXPECT_EQ(said, "");
}

// Textfile::publish into a scratch folder, with what it logs.
class Publish : public testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = KVO_TEST_SCRATCH("metrics");
        ASSERT_NE(mkdtemp(tmpl), nullptr) << strerror(errno);
        scratch_ = tmpl;
        log_ = open_memstream(&log_text_, &log_size_);
        ASSERT_NE(log_, nullptr);
    }
    void TearDown() override {
        umount2(dir().c_str(), MNT_DETACH);
        fclose(log_);
        free(log_text_);
        std::error_code ec;
        fs::remove_all(scratch_, ec);
    }
    std::string dir() const {
        return scratch_ + "/node-exporter";
    }
    std::string file() const {
        return dir() + "/veridi.prom";
    }
    // The lines logged since the last call.
    std::string logged() {
        fflush(log_);
        std::string text(log_text_, log_size_);
        std::string fresh = text.substr(seen_);
        seen_ = text.size();
        return fresh;
    }
    std::string scratch_;
    FILE *log_ = nullptr;
    char *log_text_ = nullptr;
    size_t log_size_ = 0;
    size_t seen_ = 0;
};

TEST_F(Publish, SaysOnceWhatItCannotDo) {
    metrics::Textfile textfile(dir(), log_);
    textfile.publish("a 1\n");
    EXPECT_EQ(logged(), "veridi: no folder " + dir() +
                            ", so no metrics for the node exporter (veridi.prom) until there is "
                            "one\n");
    textfile.publish("a 2\n");
    EXPECT_EQ(logged(), "");
    EXPECT_FALSE(fs::exists(dir()));

    // The node exporter installed: written from the next sample on.
    ASSERT_TRUE(fs::create_directory(dir()));
    textfile.publish("a 3\n");
    EXPECT_EQ(logged(), "veridi: metrics written to " + file() + "\n");
    EXPECT_EQ(util::read_file(file()), "a 3\n");
    textfile.publish("a 4\n");
    EXPECT_EQ(logged(), "");
    EXPECT_EQ(util::read_file(file()), "a 4\n");

    // A folder that cannot be written: one line, and the last file stays.
    ASSERT_EQ(mount("tmpfs", dir().c_str(), "tmpfs", MS_RDONLY, "mode=0755"), 0) << strerror(errno);
    textfile.publish("a 5\n");
    EXPECT_EQ(logged(), "veridi: metrics for the node exporter not written: cannot create a "
                        "temporary file in " +
                            dir() + ": Read-only file system\n");
    textfile.publish("a 6\n");
    EXPECT_EQ(logged(), "");
    ASSERT_EQ(umount2(dir().c_str(), 0), 0) << strerror(errno);
    EXPECT_EQ(util::read_file(file()), "a 4\n");
    textfile.publish("a 7\n");
    EXPECT_EQ(logged(), "veridi: metrics written to " + file() + "\n");
    EXPECT_EQ(util::read_file(file()), "a 7\n");
}

TEST_F(Publish, EmptyFolderNameWritesNothing) {
    metrics::Textfile textfile("", log_);
    textfile.publish("a 1\n");
    EXPECT_EQ(logged(), "");
}

} // namespace
