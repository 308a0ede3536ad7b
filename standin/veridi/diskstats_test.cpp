#include "diskstats.h"
#include "util.h"

#include <fstream>
#include <limits>
#include <sstream>

#include <gtest/gtest.h>

namespace {

std::string fixture(const char *name) {
    return util::read_file(std::string(VERIDI_FIXTURES) + "/" + name);
}

const diskstats::DeviceLatency *find(const diskstats::Comparison &c, const std::string &name) {
    for (const auto &d : c.devices)
        if (d.name == name)
            return &d;
    return nullptr;
}

TEST(Diskstats, ParsesTheFourCountersAndSkipsOtherLines) {
    diskstats::Snapshot s = diskstats::parse(fixture("diskstats.before"));
    ASSERT_EQ(s.size(), 5u); // the line that is no diskstats line is left out
    ASSERT_NE(diskstats::find(s, "sda"), nullptr);
    const diskstats::Counters &sda = *diskstats::find(s, "sda");
    EXPECT_EQ(sda.reads, 1000u);
    EXPECT_EQ(sda.read_ms, 2000u);
    EXPECT_EQ(sda.writes, 500u);
    EXPECT_EQ(sda.write_ms, 1500u);
    EXPECT_EQ(sda.read_sectors, 80000u);
    EXPECT_EQ(sda.write_sectors, 40000u);
    EXPECT_EQ(s[2].name, "sdb"); // by name: loop0, sda, sdb, ...
    EXPECT_EQ(s[2].major, 8u);
    EXPECT_EQ(s[2].minor, 16u);
    ASSERT_NE(diskstats::find(s, "sdc"), nullptr);
    EXPECT_EQ(diskstats::find(s, "sdc")->read_ms, 4294967000u); // older kernels: eleven counters
    EXPECT_EQ(diskstats::find(s, "sde"), nullptr);

    EXPECT_TRUE(diskstats::parse("8 0 sda 1 2 3\n").empty());                 // too few counters
    EXPECT_TRUE(diskstats::parse("8 0 sda 1 2 3 x 5 6 7 8 9 10 11").empty()); // not a number
    EXPECT_TRUE(diskstats::parse("8 0 sda 1 2 3 -4 5 6 7 8 9 10 11").empty());
    EXPECT_TRUE(diskstats::parse("8 4294967296 sda 1 2 3 4 5 6 7 8 9 10 11").empty());
    // A name longer than any device's is no device.
    EXPECT_TRUE(diskstats::parse("8 0 " + std::string(diskstats::name_max + 1, 'n') +
                                 " 1 2 3 4 5 6 7 8 9 10 11")
                    .empty());
    EXPECT_EQ(diskstats::parse("8 0 " + std::string(diskstats::name_max, 'n') +
                               " 1 2 3 4 5 6 7 8 9 10 11")
                  .size(),
              1u);

    // In the kernel's order, not by name; a name given twice: the last line.
    diskstats::Snapshot mixed = diskstats::parse("8 16 sdb 1 0 0 0 0 0 0 0 0 0 0\n"
                                                 "8 0 sda 2 0 0 0 0 0 0 0 0 0 0\n"
                                                 "8 16 sdb 3 0 0 0 0 0 0 0 0 0 0\n");
    ASSERT_EQ(mixed.size(), 2u);
    EXPECT_EQ(mixed[0].name, "sda");
    EXPECT_EQ(mixed[1].name, "sdb");
    EXPECT_EQ(mixed[1].counters.reads, 3u);
}

// A decrease is a wrap only from the upper half of the counter's range, by
// less than half of it; any other decrease is a reset.
TEST(Diskstats, CounterDeltaWrapsAtTheWidthOfTheCounterButNotOnAReset) {
    const uint64_t u32max = std::numeric_limits<uint32_t>::max();
    const uint64_t u64max = std::numeric_limits<uint64_t>::max();
    const uint64_t half32 = uint64_t{1} << 31;
    const uint64_t half64 = uint64_t{1} << 63;
    constexpr bool reset = false;
    struct Case {
        uint64_t before, after;
        bool wrap_or_growth;
        uint64_t delta;
    } cases[] = {
        {100, 250, true, 150},
        {7, 7, true, 0},
        {u32max - 9, 5, true, 15},          // 32-bit millisecond counter wrapped
        {u32max, 0, true, 1},               // wrapped exactly onto zero
        {half32 + 1, 0, true, half32 - 1},  // the widest wrap at 2^32
        {u64max, 4, true, 5},               // wrapped at 2^64
        {half64 + 1, 0, true, half64 - 1},  // the widest wrap at 2^64
        {1000, 10, reset, 0},               // a disk replaced: starts from zero again
        {1, 0, reset, 0},                   // by one
        {half32, 0, reset, 0},              // half the range is no wrap
        {half32, 5, reset, 0},              // nor is it a wrap past the top to 5
        {u32max + 10, 20, reset, 0},        // beyond 32 bits, far from 2^64
        {half64, 0, reset, 0},              // half of 2^64
        {u64max - 1, u64max - 2, reset, 0}, // just under the top, by one
    };
    for (const Case &c : cases) {
        uint64_t delta = 12345;
        EXPECT_EQ(diskstats::counter_delta(c.before, c.after, delta), c.wrap_or_growth)
            << "before " << c.before << " after " << c.after;
        EXPECT_EQ(delta, c.wrap_or_growth ? c.delta : 12345u)
            << "before " << c.before << " after " << c.after;
    }
}

// A device removed and another one added under its name between two
// readings is a new device: its baseline is set, and it is not compared.
// Seen by a counter that went down other than by a wrap, or by its number.
TEST(Diskstats, AReplacedDeviceIsResetNotCompared) {
    const std::string sda_before = "8 0 sda 1000 0 0 5000 400 0 0 6000 0 0 0\n";
    struct Case {
        const char *name;
        std::string after;
        bool reset;
    } cases[] = {
        {"all counters from zero again", "8 0 sda 10 0 0 100 4 0 0 60 0 0 0\n", true},
        {"reads alone went back", "8 0 sda 999 0 0 5100 410 0 0 6100 0 0 0\n", true},
        {"writes alone went back", "8 0 sda 1010 0 0 5100 399 0 0 6100 0 0 0\n", true},
        {"read time alone went back", "8 0 sda 1010 0 0 4999 410 0 0 6100 0 0 0\n", true},
        {"write time alone went back", "8 0 sda 1010 0 0 5100 410 0 0 5999 0 0 0\n", true},
        {"another minor, counters grew", "8 16 sda 2000 0 0 6000 500 0 0 7000 0 0 0\n", true},
        {"another major, counters grew", "259 0 sda 2000 0 0 6000 500 0 0 7000 0 0 0\n", true},
        {"grew", "8 0 sda 1010 0 0 5100 410 0 0 6100 0 0 0\n", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        diskstats::Comparison cmp = diskstats::compare(
            diskstats::parse(sda_before + "8 16 sdb 5 0 0 5 5 0 0 5 0 0 0\n"),
            diskstats::parse(c.after + "8 16 sdb 6 0 0 6 6 0 0 6 0 0 0\n"), 50.0);
        EXPECT_EQ(cmp.reset,
                  c.reset ? std::vector<std::string>{"sda"} : std::vector<std::string>{});
        EXPECT_EQ(find(cmp, "sda") == nullptr, c.reset);
        EXPECT_NE(find(cmp, "sdb"), nullptr); // the others are compared as ever
        EXPECT_TRUE(cmp.appeared.empty() && cmp.vanished.empty());
    }
    // The wrap of a 32-bit millisecond counter is no reset.
    diskstats::Comparison wrapped =
        diskstats::compare(diskstats::parse("8 0 sda 10 0 0 4294967000 0 0 0 0 0 0 0\n"),
                           diskstats::parse("8 0 sda 20 0 0 100 0 0 0 0 0 0 0\n"), 50.0);
    EXPECT_TRUE(wrapped.reset.empty());
    ASSERT_NE(find(wrapped, "sda"), nullptr);
    EXPECT_DOUBLE_EQ(find(wrapped, "sda")->read_ms, 39.6);
}

TEST(Diskstats, AveragesPerDeviceBetweenTwoSnapshots) {
    diskstats::Comparison c =
        diskstats::compare(diskstats::parse(fixture("diskstats.before")),
                           diskstats::parse(fixture("diskstats.after")), 50.0);

    const diskstats::DeviceLatency *sda = find(c, "sda");
    ASSERT_NE(sda, nullptr);
    EXPECT_EQ(sda->reads, 100u);
    EXPECT_DOUBLE_EQ(sda->read_ms, 2.0);
    EXPECT_EQ(sda->writes, 100u);
    EXPECT_DOUBLE_EQ(sda->write_ms, 3.0);
    EXPECT_EQ(sda->bytes, (8000u + 8000u) * 512u); // sectors of 512 bytes
    EXPECT_EQ(sda->busy_ms, 200u + 300u);
    EXPECT_FALSE(sda->slow);

    const diskstats::DeviceLatency *sdb = find(c, "sdb"); // 50 writes took 10 s
    ASSERT_NE(sdb, nullptr);
    EXPECT_DOUBLE_EQ(sdb->read_ms, 2.0);
    EXPECT_DOUBLE_EQ(sdb->write_ms, 200.0);
    EXPECT_TRUE(sdb->slow);

    const diskstats::DeviceLatency *sdc = find(c, "sdc"); // read milliseconds wrapped
    ASSERT_NE(sdc, nullptr);
    EXPECT_EQ(sdc->reads, 10u);
    EXPECT_DOUBLE_EQ(sdc->read_ms, 40.0);
    EXPECT_EQ(sdc->writes, 0u);
    EXPECT_DOUBLE_EQ(sdc->write_ms, 0.0);
    EXPECT_FALSE(sdc->slow);

    const diskstats::DeviceLatency *loop0 = find(c, "loop0");
    ASSERT_NE(loop0, nullptr);
    EXPECT_EQ(loop0->reads + loop0->writes, 0u);
    EXPECT_FALSE(loop0->slow);

    EXPECT_EQ(c.devices.size(), 4u);
    EXPECT_EQ(c.appeared, std::vector<std::string>{"nvme0n1"});
    EXPECT_EQ(c.vanished, std::vector<std::string>{"sdd"});
    EXPECT_TRUE(c.reset.empty());
}

TEST(Diskstats, ThresholdIsExclusive) {
    diskstats::Snapshot before = diskstats::parse("8 0 sda 0 0 0 0 0 0 0 0 0 0 0\n");
    diskstats::Snapshot after = diskstats::parse("8 0 sda 2 0 0 100 1 0 0 51 0 0 0\n");
    EXPECT_FALSE(diskstats::compare(before, after, 51.0).devices.at(0).slow);
    EXPECT_TRUE(diskstats::compare(before, after, 50.9).devices.at(0).slow);
}

} // namespace
