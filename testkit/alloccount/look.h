// For tests: runs the service with the allocation counter preloaded and reads
// back the lines it records ("look N system allocs A rss-kb R ...", one per command
// the service runs and one per pause).
#pragma once

#include "harness.h"

#include <cstdio>
#include <string>
#include <vector>

namespace kit {

struct Look {
    unsigned long long n = 0;
    std::string where; // "system" or "pause"
    long long allocs = -1;
    long long rss_kb = -1;
    long long anon_kb = -1; // the process's own, not pages of mapped files
    long long hwm_kb = -1;
    long long fds = -1;
    long long threads = -1;
    long long children = -1;
};

inline std::vector<Look> looks(const std::vector<std::string> &events) {
    std::vector<Look> out;
    for (const auto &e : events) {
        Look l;
        char where[16];
        if (sscanf(e.c_str(),
                   "look %llu %15s allocs %lld rss-kb %lld anon-kb %lld hwm-kb %lld fds %lld "
                   "threads %lld children %lld",
                   &l.n, where, &l.allocs, &l.rss_kb, &l.anon_kb, &l.hwm_kb, &l.fds, &l.threads,
                   &l.children) == 9) {
            l.where = where;
            out.push_back(l);
        }
    }
    return out;
}

// The kit's preloads live beside the fake client.
inline std::string kit_library(const char *name) {
    std::string cli = fake_client_binary();
    return cli.substr(0, cli.rfind('/') + 1) + name;
}

// The environment entry that puts the counter in front of the kit's own
// preloads. The loader takes the last LD_PRELOAD of the environment, which is
// this one: Options::env entries come after the kit's.
inline std::string preload_with_alloccount(bool recording) {
    std::string list = kit_library("libkitalloccount.so") + ":";
    if (recording)
        list += kit_library("libkitrecplat.so") + ":";
    return "LD_PRELOAD=" + list + kit_library("libkitvclock.so");
}

// The long run on the stand-in runtime, with the counter looking on: the
// probe answers; then nine good samples (the client logs in with the link,
// which takes it) and one that fails before logging in, over and over. The
// run stops at the wait after max_waits.
inline Options long_run_options(uint64_t max_waits, double timeout_s) {
    Options o;
    o.recording = false;
    o.env = {preload_with_alloccount(false)};
    o.script = {"consume", "repeat"};
    for (int i = 0; i < 9; i++)
        o.script.emplace_back("consume");
    o.script.emplace_back("exit=1");
    o.max_waits = max_waits;
    o.timeout_s = timeout_s;
    return o;
}

} // namespace kit
