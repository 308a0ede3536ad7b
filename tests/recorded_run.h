// The one row type of the tables of recorded runs (start-up, sampling,
// faults) and the one test that runs them: the service runs with the
// recording platform and the fake client, and the whole recorded run (every
// platform call, command line, wait and message), its standard output and
// the way it ended must be the expected ones. A row may run the service on
// the stand-in runtime (Options::recording off) with the stand-in client
// instead: then its waits are compared, and no priv link may be left.
#pragma once

#include "expected_run.h"
#include "harness.h"

#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <vector>

namespace rows {

// The tables name a row's outcome as the kit does.
using kit::Outcome;

// What the service's standard error must hold: it has none of its own, so
// anything there is the shell's.
enum class Err {
    none,         // nothing
    names_client, // the shell's complaint about the client, naming its path
    any,          // whatever the shell says of a command killed by a signal
                  // (one shell says "Killed", another nothing)
    exact,        // Case::err_text, the stand-in client's lines
};

struct Case {
    std::string name;
    kit::Options options;
    kit::ExpectedRun want;
    std::string ending = "stopped"; // kit::Result::ending()
    Err err = Err::none;
    std::string err_text{}; // for Err::exact
};

inline void PrintTo(const Case &c, std::ostream *os) {
    *os << c.name;
}

inline std::string case_name(const testing::TestParamInfo<Case> &info) {
    return info.param.name;
}

// A run with this client script, stopped at the wait after max_waits (0:
// never), cookies handed out from 1.
inline kit::Options options(std::vector<std::string> script, uint64_t max_waits) {
    kit::Options o;
    o.script = std::move(script);
    o.max_waits = max_waits;
    o.cookies = {1};
    return o;
}

// The expected start-up with the server up at the first probe.
inline kit::ExpectedRun up(uint64_t max_waits) {
    kit::ExpectedRun w(max_waits);
    w.start().probe_ok().settle();
    return w;
}

class RecordedRun : public testing::TestWithParam<Case> {};

} // namespace rows
