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
    ASSERT_NE(diskstats::find(s, "sdc"), nullptr);
    EXPECT_EQ(diskstats::find(s, "sdc")->read_ms, 4294967000u); // older kernels: eleven counters
    EXPECT_EQ(diskstats::find(s, "sde"), nullptr);

    EXPECT_TRUE(diskstats::parse("8 0 sda 1 2 3\n").empty());                 // too few counters
    EXPECT_TRUE(diskstats::parse("8 0 sda 1 2 3 x 5 6 7 8 9 10 11").empty()); // not a number
    EXPECT_TRUE(diskstats::parse("8 0 sda 1 2 3 -4 5 6 7 8 9 10 11").empty());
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

TEST(Diskstats, CounterDeltaWrapsAtTheWidthOfTheCounter) {
    const uint64_t u32max = std::numeric_limits<uint32_t>::max();
    const uint64_t u64max = std::numeric_limits<uint64_t>::max();
    struct Case {
        uint64_t before, after, delta;
    } cases[] = {
        {100, 250, 150},
        {7, 7, 0},
        {u32max - 9, 5, 15},                          // 32-bit millisecond counter wrapped
        {u32max, 0, 1},                               // wrapped exactly onto zero
        {u32max + 10, 20, u64max - u32max - 10 + 21}, // beyond 32 bits: wraps at 2^64
        {u64max, 4, 5},
    };
    for (const Case &c : cases)
        EXPECT_EQ(diskstats::counter_delta(c.before, c.after), c.delta)
            << "before " << c.before << " after " << c.after;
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
}

TEST(Diskstats, ThresholdIsExclusive) {
    diskstats::Snapshot before = diskstats::parse("8 0 sda 0 0 0 0 0 0 0 0 0 0 0\n");
    diskstats::Snapshot after = diskstats::parse("8 0 sda 2 0 0 100 1 0 0 51 0 0 0\n");
    EXPECT_FALSE(diskstats::compare(before, after, 51.0).devices.at(0).slow);
    EXPECT_TRUE(diskstats::compare(before, after, 50.9).devices.at(0).slow);
}

} // namespace
