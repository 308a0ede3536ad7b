/*
 * Runs one table row through the kit and checks, in turn, how the run ended, its recorded calls
 * (only the clock waits when recording is off), standard output and standard error; a run off the
 * recording platform must also leave no priv link.
 */
#include "recorded_run.h"

namespace rows {

TEST_P(RecordedRun, Matches) {
    const Case &c = GetParam();
    kit::Result r = kit::run(c.options);
    ASSERT_EQ(r.ending(), c.ending) << r.err;
    EXPECT_EQ(r.events, c.options.recording ? c.want.events : c.want.clock_events);
    if (!c.options.recording) {
        EXPECT_EQ(kit::priv_links(r.box), std::vector<std::string>{});
    }
    EXPECT_EQ(r.out, c.want.out);
    std::vector<std::string> err = kit::lines(r.err);
    switch (c.err) {
    case Err::none:
        EXPECT_EQ(r.err, "");
        break;
    case Err::names_client:
        // Checked first because the loop below passes on an empty standard error.
        EXPECT_FALSE(err.empty());
        for (const auto &line : err)
            EXPECT_NE(line.find("/opt/kvo/bin/cli"), std::string::npos) << line;
        break;
    case Err::any:
        break;
    case Err::exact:
        EXPECT_EQ(r.err, c.err_text);
        break;
    }
}

} // namespace rows
