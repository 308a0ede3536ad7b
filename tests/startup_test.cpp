#include "harness.h"

#include <gtest/gtest.h>

TEST(Smoke, Runs) {
    kit::Options o;
    o.max_waits = 3;
    o.cookies = {1};
    kit::Result r = kit::run(o);
    for (auto &e : r.events) printf("%s\n", e.c_str());
    printf("OUT:\n%s\nERR:\n%s\nexited=%d status=%d sig=%d\n", r.out.c_str(), r.err.c_str(), r.exited, r.status, r.signal);
}
