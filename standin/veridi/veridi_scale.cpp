/*
 * veridi-scale: what one slow-disk sample costs veridi against the number of
 * block devices of the node.
 *
 *   veridi-scale [--repeat N]
 *
 * For 10, 100, 1,000 and 10,000 devices it writes generated diskstats text
 * to a temporary file, has a server take the baseline sample from it, then
 * times compared samples (the whole request: reading the file, parsing,
 * comparing, writing the reply) and prints one row per size: the median
 * time of N samples (default 21), the time per device, the peak of heap
 * memory during one sample, the heap the baseline holds, the peak resident
 * memory of the process and the size of the reply. Each size runs in a
 * process of its own, so that no peak carries over.
 */
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "diskstats_gen.h"
#include "veridi_protocol.h"
#include "veridi_server.h"

namespace {

/* Heap in use and its peak, in bytes: every allocation of the program. */
size_t heap_now = 0;
size_t heap_peak = 0;
constexpr size_t size_slot = alignof(std::max_align_t); // holds the size before the block

void *counted_alloc(size_t size) {
    auto *p = static_cast<unsigned char *>(malloc(size + size_slot));
    if (p == nullptr)
        throw std::bad_alloc();
    memcpy(p, &size, sizeof(size));
    heap_now += size;
    heap_peak = std::max(heap_peak, heap_now);
    return p + size_slot;
}

void counted_free(void *block) {
    if (block == nullptr)
        return;
    auto *p = static_cast<unsigned char *>(block) - size_slot;
    size_t size = 0;
    memcpy(&size, p, sizeof(size));
    heap_now -= size;
    free(p);
}

constexpr size_t sizes[] = {10, 100, 1000, 10000};
constexpr unsigned slow_ms_per_op = 60; // every device slow: the longest reply
constexpr double bytes_per_kb = 1024.0;

long peak_resident_kb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return -1;
}

/* One row: the figures of one size. */
int measure(size_t devices, int repeat, const std::string &dir) {
    const std::string path = dir + "/diskstats." + std::to_string(devices);
    veridi::Config config;
    config.diskstats_path = path;
    veridi::Server server(config);

    std::ofstream(path, std::ios::trunc) << diskstats::generate(devices, 1, slow_ms_per_op);
    size_t before_baseline = heap_now;
    veridi::Reply first = server.handle("Dadoza::sample_slowdisk 840 840");
    server.delivered(first);
    size_t baseline_bytes = heap_now - before_baseline;
    std::ofstream(path, std::ios::trunc) << diskstats::generate(devices, 2, slow_ms_per_op);

    // A reply that is not delivered leaves the baseline: every sample below
    // compares the same two snapshots.
    std::vector<double> ms;
    size_t sample_peak = 0;
    size_t reply_bytes = 0;
    for (int i = 0; i < repeat; i++) {
        size_t at_start = heap_now;
        heap_peak = heap_now;
        auto start = std::chrono::steady_clock::now();
        veridi::Reply r = server.handle("Dadoza::sample_slowdisk 840 840");
        auto took = std::chrono::steady_clock::now() - start;
        sample_peak = std::max(sample_peak, heap_peak - at_start);
        ms.push_back(std::chrono::duration<double, std::milli>(took).count());
        reply_bytes = r.text.size();
        if (r.status != veridi::status_ok) {
            fprintf(stderr, "veridi-scale: the sample failed: %s", r.text.c_str());
            return 1;
        }
    }
    unlink(path.c_str());
    std::sort(ms.begin(), ms.end());
    double median = ms[ms.size() / 2];
    printf("| %7zu | %10.3f | %14.3f | %25.0f | %19.0f | %17ld | %12zu |\n", devices, median,
           median * 1000.0 / static_cast<double>(devices),
           static_cast<double>(sample_peak) / bytes_per_kb,
           static_cast<double>(baseline_bytes) / bytes_per_kb, peak_resident_kb(), reply_bytes);
    fflush(stdout);
    return 0;
}

} // namespace

void *operator new(size_t size) {
    return counted_alloc(size);
}
void *operator new[](size_t size) {
    return counted_alloc(size);
}
void operator delete(void *p) noexcept {
    counted_free(p);
}
void operator delete[](void *p) noexcept {
    counted_free(p);
}
void operator delete(void *p, size_t) noexcept {
    counted_free(p);
}
void operator delete[](void *p, size_t) noexcept {
    counted_free(p);
}

int main(int argc, char *argv[]) {
    int repeat = 21;
    for (int i = 1; i < argc; i++) {
        std::string opt = argv[i];
        if (opt == "-h" || opt == "--help") {
            printf("usage: veridi-scale [--repeat N]\n"
                   "Times one slow-disk sample of veridi (read, parse, compare, reply) against\n"
                   "generated diskstats of 10, 100, 1,000 and 10,000 devices, every device\n"
                   "slow; prints the median of N samples (default 21) and the memory used.\n");
            return 0;
        }
        if (opt == "--repeat" && i + 1 < argc && (repeat = std::atoi(argv[++i])) > 0)
            continue;
        fprintf(stderr, "veridi-scale: bad option %s; usage: veridi-scale [--repeat N]\n",
                opt.c_str());
        return 2;
    }
    char tmpl[] = "/tmp/veridi-scale-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        fprintf(stderr, "veridi-scale: cannot make a temporary folder: %s\n", strerror(errno));
        return 1;
    }
    printf("| devices | sample, ms | per device, us | heap peak in a sample, kB | "
           "baseline heap, kB | peak resident, kB | reply, bytes |\n"
           "|--------:|-----------:|---------------:|--------------------------:|"
           "------------------:|------------------:|-------------:|\n");
    fflush(stdout);
    int rc = 0;
    for (size_t devices : sizes) {
        pid_t pid = fork();
        if (pid == 0)
            _exit(measure(devices, repeat, tmpl));
        int status = 0;
        if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
            WEXITSTATUS(status) != 0)
            rc = 1;
    }
    rmdir(tmpl);
    return rc;
}
