/*
 * Tests detector::Detector by feeding it synthetic windows of per-device latency samples and
 * checking the findings it returns. A Node describes one kind of device on a node. window_of turns
 * a Node into one window's samples, with a fixed per-device, per-window wobble. run replays whole
 * days of windows at fixed times and keeps only the last window's findings. Beyond the
 * parameterised verdicts, the tests check the fields of a finding, comparison by kind, idle
 * devices, serialize and restore round trips, forget, rejection of bad history bytes and the
 * CRC-32 check value.
 */
#include "detector.h"

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

constexpr int64_t day_one = 19000 * detector::seconds_per_day; // some Tuesday in 2022
constexpr int windows_per_day = 12;
// 12 windows of 840 s span 10080 s, well under a day, so every window of a day is stamped within
// that day.
constexpr int64_t window_s = 840;

/* A node's devices of one kind: healthy ones a few percent apart. */
struct Node {
    std::size_t devices = 12;
    double healthy_ms = 40;
    double scale = 1;             // all latencies times this
    std::vector<double> slowdown; // per failing device (disk0, disk1, ...)
    std::vector<int> slow_days;   // days on which they are slow; empty: every day
    double jitter = 0.02;         // healthy spread, as a fraction
    std::string kind = "rotational";
};

// Only the first slowdown.size() devices fail, with disk0 taking slowdown[0]. The defaults give a
// node with no failing device.
Node make(std::size_t devices, std::vector<double> slowdown = {}, std::vector<int> slow_days = {},
          double scale = 1, double jitter = 0.02) {
    Node n;
    n.devices = devices;
    n.slowdown = std::move(slowdown);
    n.slow_days = std::move(slow_days);
    n.scale = scale;
    n.jitter = jitter;
    return n;
}

std::vector<detector::Sample> window_of(const Node &n, int day, int w) {
    std::vector<detector::Sample> out;
    for (std::size_t i = 0; i < n.devices; i++) {
        // (i*7 + w*3) % 5 runs over 0..4, minus 2 gives -2..2, and halving gives -1..1, so the
        // factor is 1 ± jitter. For example, with jitter 0.02, device 0 in window 0 gets 0.98, and
        // device 1 gets 1.0.
        double wobble =
            1 +
            n.jitter * (static_cast<double>((i * 7 + static_cast<std::size_t>(w) * 3) % 5) - 2) / 2;
        double ms = n.healthy_ms * wobble;
        bool slow_today = n.slow_days.empty() || std::find(n.slow_days.begin(), n.slow_days.end(),
                                                           day) != n.slow_days.end();
        // The slowdown multiplies the wobbled latency, so a failing device keeps the same jitter
        // as its peers.
        if (i < n.slowdown.size() && slow_today)
            ms *= n.slowdown[i];
        // Scale is applied last, after the slowdown, so a scaled node keeps every ratio between
        // devices unchanged.
        out.push_back({"disk" + std::to_string(i), n.kind, ms * n.scale, 2e7, 0, 0, 0, 0});
    }
    return out;
}

/* Runs days of windows; the failing devices after the last one. */
std::set<std::string> run(detector::Detector &d, const Node &n, int days,
                          std::vector<detector::Finding> *last = nullptr) {
    std::vector<detector::Finding> f;
    // Each window's findings replace the previous ones, so only those of the final window are
    // returned.
    for (int day = 0; day < days; day++)
        for (int w = 0; w < windows_per_day; w++)
            f = d.add_window(day_one + day * detector::seconds_per_day + w * window_s,
                             window_of(n, day, w));
    std::set<std::string> failing;
    for (const auto &x : f)
        if (x.failing)
            failing.insert(x.name);
    if (last != nullptr)
        *last = f;
    return failing;
}

struct Case {
    const char *what;
    Node node;
    int days;
    std::set<std::string> failing;
};

class Verdicts : public testing::TestWithParam<Case> {};

TEST_P(Verdicts, OnlyAPersistentSlowdownAgainstEnoughPeersIsAFinding) {
    const Case &c = GetParam();
    detector::Detector d;
    EXPECT_EQ(run(d, c.node, c.days), c.failing) << c.what;
}

// Going by these cases, a verdict needs at least 3 peers: 4 devices pass and 3 do not. It also
// needs three slow days, which are forgotten after a week of health. With 5 of 12 devices failing,
// 7 healthy ones still hold the median. A jitter of 0.8 spreads peers over 0.2 to 1.8 times, which
// hides a slowdown of 1.5.
INSTANTIATE_TEST_SUITE_P(
    Cases, Verdicts,
    testing::Values(Case{"one failing among 4 peers", make(5, {1.5}), 5, {"disk0"}},
                    Case{"one failing among 3 peers, the fewest", make(4, {1.3}), 5, {"disk0"}},
                    Case{"one failing among 11 peers", make(12, {1.25}), 5, {"disk0"}},
                    Case{"two failing among 11 peers", make(12, {1.7, 1.3}), 5, {"disk0", "disk1"}},
                    Case{"five failing among 11: the median is still healthy",
                         make(12, {1.3, 1.4, 1.5, 1.6, 1.7}),
                         5,
                         {"disk0", "disk1", "disk2", "disk3", "disk4"}},
                    Case{"too few peers: no verdict", make(3, {3.0}), 5, {}},
                    Case{"slow on one day only", make(12, {2.0}, {2}), 5, {}},
                    Case{"slow on two days: not yet", make(12, {2.0}, {0, 1}), 2, {}},
                    Case{"slow on three days of five", make(12, {2.0}, {0, 2, 4}), 5, {"disk0"}},
                    Case{"slow three days, then a week of health: forgotten",
                         make(12, {2.0}, {0, 1, 2}),
                         10,
                         {}},
                    Case{"latencies x10: the same verdict", make(12, {1.25}, {}, 10), 5, {"disk0"}},
                    Case{"latencies x0.1: the same verdict", make(5, {1.5}, {}, 0.1), 5, {"disk0"}},
                    Case{"a few percent slower is healthy", make(12, {1.1}), 5, {}},
                    Case{"peers that spread wider than a slowdown: no verdict",
                         make(12, {1.5}, {}, 1, 0.8),
                         5,
                         {}}),
    [](const testing::TestParamInfo<Case> &info) { return "case" + std::to_string(info.index); });

TEST(Detector, FindingsSayHowMuchAgainstHowManyPeersOnHowManyDays) {
    detector::Detector d;
    std::vector<detector::Finding> last;
    Node n = make(12, {1.5});
    run(d, n, 4, &last);
    // There is one finding per device, with disk0 first. Each device has 11 peers out of 12. The
    // healthy device's typical value is 0 because it never had a slow day.
    ASSERT_EQ(last.size(), 12u);
    EXPECT_EQ(last[0].peers, 11u);
    EXPECT_NEAR(last[0].slowdown, 1.5, 0.05);
    EXPECT_NEAR(last[0].typical, 1.5, 0.05);
    EXPECT_EQ(last[0].slow_days, 4u);
    EXPECT_EQ(last[0].days, 4u);
    EXPECT_TRUE(last[0].failing);
    EXPECT_NEAR(last[1].slowdown, 1.0, 0.05);
    EXPECT_EQ(last[1].slow_days, 0u);
    EXPECT_DOUBLE_EQ(last[1].typical, 0);
    EXPECT_FALSE(last[1].failing);
}

TEST(Detector, KindsAreComparedApartAndIdleDevicesGetNoVerdict) {
    detector::Detector d;
    Node ssd = make(4);
    ssd.healthy_ms = 8;
    ssd.kind = "ssd";
    std::vector<detector::Sample> w = window_of(ssd, 0, 0);
    Node hdd = make(4);
    hdd.healthy_ms = 80;
    for (const auto &s : window_of(hdd, 0, 0))
        w.push_back({"hdd" + s.name, s.kind, s.latency_ms, s.throughput, 0, 0, 0, 0});
    // The idle sample has zero latency and zero throughput. It gets no peers and no slowdown, and
    // it does not count as a peer of the four rotational devices.
    w.push_back({"idle", "rotational", 0, 0, 0, 0, 0, 0});
    std::vector<detector::Finding> f = d.add_window(day_one, w);
    ASSERT_EQ(f.size(), 9u);
    for (std::size_t i = 0; i < 8; i++) {
        EXPECT_EQ(f[i].peers, 3u) << f[i].name;
        // The ssd devices sit near 8 ms and the rotational ones near 80 ms, so a slowdown near 1
        // shows that each kind is measured only against its own median.
        EXPECT_NEAR(f[i].slowdown, 1.0, 0.05) << f[i].name; // not 10 times or a tenth
    }
    EXPECT_EQ(f[8].peers, 0u);
    EXPECT_DOUBLE_EQ(f[8].slowdown, 0);
}

TEST(Detector, ARestoredHistoryGoesOnWhereItStopped) {
    Node n = make(12, {1.5});
    detector::Detector before;
    run(before, n, 2);
    detector::Detector after;
    std::string why;
    // The restored detector must hold the same 12 devices and serialize to the same bytes. Only
    // then does day three continue the count from two slow days.
    ASSERT_TRUE(after.restore(before.serialize(), why)) << why;
    EXPECT_EQ(after.devices(), 12u);
    EXPECT_EQ(after.serialize(), before.serialize());
    // Day three: the third slow day makes the finding, as without a restart.
    std::vector<detector::Finding> f;
    for (int w = 0; w < windows_per_day; w++)
        f = after.add_window(day_one + 2 * detector::seconds_per_day + w * window_s,
                             window_of(n, 2, w));
    EXPECT_TRUE(f[0].failing);
    EXPECT_EQ(f[0].slow_days, 3u);
}

TEST(Detector, AReplacedDeviceStartsWithoutHistory) {
    Node n = make(12, {1.5});
    detector::Detector d;
    run(d, n, 3);
    // After forget, disk0's three slow days are gone, so one healthy window on day three leaves it
    // with no slow days.
    d.forget("disk0");
    std::vector<detector::Finding> f =
        d.add_window(day_one + 3 * detector::seconds_per_day, window_of(make(12), 3, 0));
    EXPECT_EQ(f[0].slow_days, 0u);
    EXPECT_FALSE(f[0].failing);
}

/*
 * The history keeps its devices' name order from one write to the next: a
 * device that came or went since must be in it or out of it all the same.
 * A copy of the detector sorts afresh, so its bytes are the ones expected.
 */
TEST(Detector, TheHistoryWrittenFollowsEveryDeviceThatCameOrWent) {
    // Every sample here gets the same latency, so only the set of names matters to what is
    // written.
    auto window = [](const std::vector<std::string> &names) {
        std::vector<detector::Sample> out;
        for (const std::string &name : names)
            out.push_back({name, "rotational", 40, 2e7, 0, 0, 0, 0});
        return out;
    };
    detector::Detector other;
    other.add_window(day_one, window({"sdz", "sdy"}));
    struct Step {
        const char *what;
        std::function<void(detector::Detector &)> change;
        std::size_t devices;
    } steps[] = {
        {"a new device",
         [&](auto &d) {
             d.add_window(day_one + 60, window({"sda", "sdb", "sdc"}));
         },
         3},
        {"a device replaced", [](auto &d) { d.forget("sdb"); }, 2},
        {"one that comes first by name",
         [&](auto &d) {
             d.add_window(day_one + 120, window({"md0", "sda", "sdc"}));
         },
         3},
        {"those not heard of for a week",
         [&](auto &d) {
             // This lands days_kept days after the earlier windows, so only sdc, which is heard
             // from again, is kept.
             d.add_window(day_one + detector::days_kept * detector::seconds_per_day + 120,
                          window({"sdc"}));
         },
         1},
        {"a history read back",
         [&](auto &d) {
             std::string why;
             ASSERT_TRUE(d.restore(other.serialize(), why)) << why;
         },
         2},
    };
    detector::Detector d;
    d.add_window(day_one, window({"sda", "sdc"}));
    // The detector starts with sda and sdc. After the steps it should hold 3, 2, 3, 1 and then the
    // 2 restored devices.
    ASSERT_FALSE(d.serialize().empty()); // the order as it stood
    for (const Step &step : steps) {
        step.change(d);
        const std::string written = d.serialize();
        // The copy sorts afresh, so matching its bytes shows that the incrementally kept order
        // covers every device added or removed.
        const detector::Detector fresh = d;
        EXPECT_EQ(written, fresh.serialize()) << step.what;
        detector::Detector back;
        std::string why;
        ASSERT_TRUE(back.restore(written, why)) << step.what << ": " << why;
        EXPECT_EQ(back.devices(), step.devices) << step.what;
    }
}

TEST(Detector, TakesNothingOfABadHistoryFile) {
    detector::Detector good;
    run(good, make(12, {1.5}), 2);
    const std::string bytes = good.serialize();
    std::string flipped = bytes;
    // Flipping one bit in the middle leaves the length intact, so the checksum alone must catch
    // it.
    flipped[bytes.size() / 2] ^= 0x10;
    std::string other_version = bytes;
    // Byte 8 is where the version is read, as the expected message "format version 9, not 1"
    // shows.
    other_version[8] = 9;
    struct Bad {
        const char *what;
        std::string bytes;
        const char *why;
    } cases[] = {
        {"empty", "", "not a veridi history file"},
        {"foreign", "8 0 sda 1 2 3 4 5 6 7 8 9 10 11\n", "not a veridi history file"},
        {"cut in the header", bytes.substr(0, 12), "truncated"},
        {"cut in the body", bytes.substr(0, bytes.size() - 5), "truncated"},
        {"longer", bytes + "x", "longer than its header says"},
        {"a bit flipped", flipped, "corrupt (checksum mismatch)"},
        {"another version", other_version, "format version 9, not 1"},
    };
    for (const Bad &b : cases) {
        detector::Detector d;
        // Loading a node first shows that a failed restore also clears the previous state, leaving
        // zero devices.
        run(d, make(4), 1); // what it had is replaced by nothing
        std::string why;
        EXPECT_FALSE(d.restore(b.bytes, why)) << b.what;
        EXPECT_EQ(why, b.why) << b.what;
        EXPECT_EQ(d.devices(), 0u) << b.what;
    }
}

TEST(Detector, Crc32IsTheStandardOne) {
    // 0xcbf43926 is the standard CRC-32 check value for the ASCII string "123456789".
    EXPECT_EQ(detector::crc32("123456789"), 0xcbf43926u);
}

} // namespace
