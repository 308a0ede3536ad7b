// For tests and the bench: reads back the "look" lines that the allocation
// counter records (Options::count_allocations), one per command the service
// runs and one per pause.
#pragma once

#include "../common/lookline.h"
#include "harness.h"

#include <string>
#include <vector>

namespace kit {

struct Look : LookFigures {
    unsigned long long n = 0;
    std::string where; // "system" or "pause"
};

inline std::vector<Look> looks(const std::vector<std::string> &events) {
    std::vector<Look> out;
    for (const auto &e : events) {
        Look l;
        char where[look_where_len];
        if (parse_look(e.c_str(), l.n, where, l)) {
            l.where = where;
            out.push_back(l);
        }
    }
    return out;
}

// The long run on the stand-in runtime, with the counter looking on: the
// probe answers; then nine good samples (the client logs in with the link,
// which takes it) and one that fails before logging in, over and over. The
// run stops at the wait after max_waits; its bounds grow with it.
inline Options long_run_options(uint64_t max_waits, double timeout_s) {
    const uint64_t events_per_cycle = 8; // a look, the client's two lines, a wait, and room
    Options o;
    o.recording = false;
    o.count_allocations = true;
    o.script = {"consume", "repeat"};
    for (int i = 0; i < 9; i++)
        o.script.emplace_back("consume");
    o.script.emplace_back("exit=1");
    o.max_waits = max_waits;
    o.wait_limit = max_waits + 1;
    o.event_limit = events_per_cycle * (max_waits + 10);
    o.timeout_s = timeout_s;
    return o;
}

} // namespace kit
