// The service keeps no heap: its own code calls no allocator, and once the
// first cycle is over the whole process (the platform runtime included)
// allocates nothing more, whatever kind of cycle follows.
#include "harness.h"
#include "kvo_paths.h"
#include "look.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

namespace {

std::set<std::string> undefined_symbols(const std::string &binary) {
    std::set<std::string> out;
    std::string cmd = "nm -D --undefined-only '" + binary + "'";
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr)
        return out;
    char line[512];
    while (fgets(line, sizeof(line), p) != nullptr) {
        char kind[8];
        char name[400];
        if (sscanf(line, "%7s %399s", kind, name) == 2) {
            std::string n = name;
            out.insert(n.substr(0, n.find('@')));
        }
    }
    EXPECT_EQ(pclose(p), 0) << cmd;
    return out;
}

TEST(Alloc, ServiceImportsNoAllocator) {
    std::set<std::string> imports = undefined_symbols(kit::path(kit::Part::sorvel));
    // The list is the binary's: it holds what the service does call.
    ASSERT_TRUE(imports.count("system")) << "nm -D gave no usable list";
    ASSERT_TRUE(imports.count("kvo_print"));
    for (const char *fn : {"malloc",
                           "calloc",
                           "realloc",
                           "reallocarray",
                           "free",
                           "posix_memalign",
                           "aligned_alloc",
                           "memalign",
                           "valloc",
                           "strdup",
                           "strndup",
                           "asprintf",
                           "vasprintf",
                           "getline",
                           "getdelim",
                           "open_memstream",
                           "fopen",
                           "_Znwm",
                           "_Znam",
                           "_ZnwmRKSt9nothrow_t",
                           "_ZnwmSt11align_val_t",
                           "_ZdlPv"})
        EXPECT_FALSE(imports.count(fn)) << "the service imports " << fn;
}

TEST(Alloc, NothingAllocatedAfterTheFirstCycle) {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "the sanitizer's runtime owns malloc here; the counting preload cannot "
                    "replace it";
#endif
    const std::string pause_file = kvo_paths::touch_file;
    kit::Options o;
    o.recording = false; // the stand-in runtime: the whole process as it runs
    o.count_allocations = true;
    // A failed probe, then samples of every kind: good, failed, killed, past
    // the cycle; the last one pauses the service for the rest of the run.
    o.script = {
        "exit=1",   "consume",           "consume", "exit=1", "consume take=900",
        "signal=9", "exit=255 take=300", "consume", "exit=1", "consume touch=" + pause_file};
    o.max_waits = 20;
    kit::Result r = kit::run(o);
    ASSERT_EQ(r.ending(), "stopped") << r.out << r.err;

    std::vector<kit::Look> looks = kit::looks(r.events);
    ASSERT_GE(looks.size(), 12u) << r.out;
    for (const auto &l : looks)
        ASSERT_GE(l.allocs, 0) << "look " << l.n << " carries no count";
    // looks[0] and [1] are the probes, [2] the first sample: from the second
    // sample on, the count stands still, through every kind of cycle and the
    // pause.
    size_t pauses = 0;
    for (size_t i = 3; i < looks.size(); i++) {
        pauses += looks[i].where == "pause";
        EXPECT_EQ(looks[i].allocs, looks[3].allocs)
            << "look " << looks[i].n << " (" << looks[i].where << ") after "
            << looks[i].allocs - looks[3].allocs << " more allocations";
    }
    EXPECT_GE(pauses, 3u);
    std::string events;
    for (const auto &e : r.events)
        events += e + "\n";
    EXPECT_NE(events.find("cli signal 9"), std::string::npos) << events;
    printf("allocations: %lld before the first command, %lld from the second sample on\n",
           looks[0].allocs, looks[3].allocs);
}

} // namespace
