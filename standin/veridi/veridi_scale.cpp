/*
 * veridi-scale: what one slow-disk sample costs veridi against the number of
 * block devices of the node.
 *
 *   veridi-scale [--repeat N]
 *
 * For 10, 100, 1,000 and 10,000 devices it writes generated diskstats text
 * to a temporary file, has a server take the baseline sample from it, then
 * times compared samples and prints one row per size: the median time of
 * N samples (default 21) of the reply (reading the file, parsing,
 * comparing, the detector, the reply's text: what a client waits for); of
 * what veridi then writes, once the reply is on its way (the history and
 * the node exporter's textfile, each with its fsyncs); of the same writes
 * in memory (/dev/shm), that is without the disk's flush; of writing the
 * history alone as a sample writes it (temporary file, fsync, rename,
 * fsync of the folder); the first
 * compared sample, which learns each disk's kind from sysfs; the time per
 * device, the peak of heap memory during one sample, the heap the baseline
 * holds, the peak resident memory of the process and the size of the
 * reply. Every device is a whole disk of one kind in a generated sysfs
 * folder, so each sample runs the fail-slow detector and writes its
 * history. Then, for the detector alone: the median time of one window (Detector::add_window) and
 * of writing its history as bytes, and the size of the history once it holds all of its days. Each
 * size runs in a process of its own, so that no peak carries over.
 *
 *   veridi-scale --crowd [DEVICES]
 *
 * The server's resident memory with a crowd at a node of DEVICES devices
 * (default 100,000): its poll loop runs in a process of its own, and 32
 * clients ask for a sample each and read nothing, then leave. It prints the
 * resident memory at start, after the baseline, with the 32 replies unread
 * and after the clients left, and the CPU time the server used.
 */
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <new>
#include <string>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include "atomic_file.h"
#include "detector.h"
#include "diskstats_gen.h"
#include "util.h"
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

/* A figure of /proc/PID/status in kB, as "VmHWM:". */
long status_kb(const std::string &pid, const char *field) {
    std::ifstream status("/proc/" + pid + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field, 0) == 0)
            return std::atol(line.c_str() + strlen(field));
    return -1;
}

long peak_resident_kb() {
    return status_kb("self", "VmHWM:");
}

/* A sysfs folder of that many rotational whole disks, sd0, sd1, ... */
void write_sysfs(const std::string &sysfs, size_t devices) {
    mkdir(sysfs.c_str(), 0755);
    for (size_t i = 0; i < devices; i++) {
        const std::string disk = sysfs + "/sd" + std::to_string(i);
        mkdir(disk.c_str(), 0755);
        mkdir((disk + "/device").c_str(), 0755);
        mkdir((disk + "/queue").c_str(), 0755);
        std::ofstream(disk + "/queue/rotational") << "1\n";
    }
}

/*
 * The detector alone on windows of that many disks of one kind, a few
 * percent apart, one of them slow, spread over all the days it keeps: the
 * median time of a window and of serializing, and the history's size.
 */
void measure_detector(size_t devices, int repeat, double &window_ms, double &serialize_ms,
                      size_t &history_bytes) {
    detector::Detector d;
    std::vector<detector::Sample> samples(devices);
    for (size_t i = 0; i < devices; i++) {
        samples[i].name = "sd" + std::to_string(i);
        samples[i].kind = "sd, rotational";
        samples[i].throughput = 2e7;
    }
    constexpr int64_t day_one = 19000 * detector::seconds_per_day;
    const int windows = std::max(repeat, 3 * detector::days_kept);
    std::vector<double> add_ms;
    std::vector<double> ser_ms;
    for (int w = 0; w < windows; w++) {
        for (size_t i = 0; i < devices; i++)
            samples[i].latency_ms = (i == 0 ? 1.5 : 1.0) * (40 + static_cast<double>((i + w) % 7));
        int64_t now =
            day_one + int64_t{w} * detector::days_kept * detector::seconds_per_day / windows;
        auto start = std::chrono::steady_clock::now();
        d.add_window(now, samples);
        auto added = std::chrono::steady_clock::now();
        history_bytes = d.serialize().size();
        auto serialized = std::chrono::steady_clock::now();
        add_ms.push_back(std::chrono::duration<double, std::milli>(added - start).count());
        ser_ms.push_back(std::chrono::duration<double, std::milli>(serialized - added).count());
    }
    std::sort(add_ms.begin(), add_ms.end());
    std::sort(ser_ms.begin(), ser_ms.end());
    window_ms = add_ms[add_ms.size() / 2];
    serialize_ms = ser_ms[ser_ms.size() / 2];
}

/* The median of figures (sorted here). */
double median_of(std::vector<double> &figures) {
    std::sort(figures.begin(), figures.end());
    return figures[figures.size() / 2];
}

/*
 * The median time of writing bytes as the history is written (temporary
 * file, fsync, rename, fsync of the folder) in dir: what the disk adds to
 * a sample.
 */
double measure_flush(const std::string &dir, const std::string &bytes, int repeat) {
    const std::string path = dir + "/flushed";
    std::vector<double> ms;
    std::string error;
    for (int i = 0; i < repeat; i++) {
        auto start = std::chrono::steady_clock::now();
        if (!write_file_atomically(path, bytes, error))
            fprintf(stderr, "veridi-scale: %s\n", error.c_str());
        auto took = std::chrono::steady_clock::now() - start;
        ms.push_back(std::chrono::duration<double, std::milli>(took).count());
    }
    unlink(path.c_str());
    return median_of(ms);
}

/* A folder in memory (tmpfs), where a flush costs nothing; "" when none. */
std::string memory_folder() {
    char tmpl[] = "/dev/shm/veridi-scale-XXXXXX";
    return mkdtemp(tmpl) == nullptr ? std::string() : std::string(tmpl);
}

struct Samples {
    double median_ms = 0;         // the reply: what a client waits for
    double written_median_ms = 0; // then the history and the textfile
    size_t peak_bytes = 0;
    size_t reply_bytes = 0;
    bool ok = true;
};

/*
 * Times repeat compared samples of server at that many devices: each one
 * gets counters that grew again, every device as slow as before, written
 * beforehand and put in place between samples (each sample moves the
 * baseline).
 */
Samples time_samples(veridi::Server &server, const std::string &path, size_t devices, int repeat,
                     unsigned first_tick) {
    for (int i = 0; i < repeat; i++)
        std::ofstream(path + "." + std::to_string(i), std::ios::trunc)
            << diskstats::generate(devices, first_tick + static_cast<unsigned>(i), slow_ms_per_op);
    // On the disk before the samples: a sample's fsyncs then flush its
    // history, not the bench's own files.
    sync();
    Samples out;
    std::vector<double> ms;
    std::vector<double> written_ms;
    for (int i = 0; i < repeat; i++) {
        rename((path + "." + std::to_string(i)).c_str(), path.c_str());
        size_t at_start = heap_now;
        heap_peak = heap_now;
        auto start = std::chrono::steady_clock::now();
        veridi::Reply r = server.answer("Dadoza::sample_slowdisk 840 840");
        auto answered = std::chrono::steady_clock::now();
        server.write_due();
        auto written = std::chrono::steady_clock::now();
        out.peak_bytes = std::max(out.peak_bytes, heap_peak - at_start);
        ms.push_back(std::chrono::duration<double, std::milli>(answered - start).count());
        written_ms.push_back(std::chrono::duration<double, std::milli>(written - answered).count());
        out.reply_bytes = r.text.size();
        if (r.status != veridi::status_ok) {
            fprintf(stderr, "veridi-scale: the sample failed: %s", r.text.c_str());
            out.ok = false;
        }
    }
    out.median_ms = median_of(ms);
    out.written_median_ms = median_of(written_ms);
    return out;
}

/* One row: the figures of one size. */
int measure(size_t devices, int repeat, const std::string &dir) {
    // The counters are read from memory, as /proc is, where there is a
    // folder in memory: so the disk's only work in a sample is the history.
    const std::string shm = memory_folder();
    const std::string path = (shm.empty() ? dir : shm) + "/diskstats." + std::to_string(devices);
    veridi::Config config;
    config.diskstats_path = path;
    config.sysfs_block = dir + "/sys." + std::to_string(devices);
    config.state_dir = dir;
    config.textfile_dir = dir;
    write_sysfs(config.sysfs_block, devices);
    size_t baseline_bytes = 0;
    Samples first;
    Samples disk;
    std::string history;
    {
        veridi::Server server(config);
        std::ofstream(path, std::ios::trunc) << diskstats::generate(devices, 1, slow_ms_per_op);
        size_t before_baseline = heap_now;
        server.handle("Dadoza::sample_slowdisk 840 840");
        baseline_bytes = heap_now - before_baseline;
        // The first compared sample learns each disk's kind from sysfs, once.
        first = time_samples(server, path, devices, 1, 2);
        disk = time_samples(server, path, devices, repeat, 3);
        util::read_file(dir + "/" + veridi::history_file, history);
        unlink((dir + "/" + veridi::history_file).c_str());
        unlink((dir + "/" + metrics::textfile_name).c_str());
    }

    // The same samples with the history in memory: the sample without the
    // disk's flush. On a machine without /dev/shm, with it.
    Samples memory = disk;
    if (!shm.empty()) {
        veridi::Config in_memory = config;
        in_memory.state_dir = shm;
        in_memory.textfile_dir = shm;
        veridi::Server other(in_memory);
        std::ofstream(path, std::ios::trunc) << diskstats::generate(devices, 1, slow_ms_per_op);
        other.handle("Dadoza::sample_slowdisk 840 840");
        time_samples(other, path, devices, 1, 2);
        memory = time_samples(other, path, devices, repeat, 3);
        unlink((shm + "/" + veridi::history_file).c_str());
        unlink((shm + "/" + metrics::textfile_name).c_str());
    }
    unlink(path.c_str());
    if (!shm.empty())
        rmdir(shm.c_str());
    double flush_ms = measure_flush(dir, history, repeat);
    double window_ms = 0;
    double serialize_ms = 0;
    size_t history_bytes = 0;
    measure_detector(devices, repeat, window_ms, serialize_ms, history_bytes);
    printf("| %7zu | %9.3f | %16.3f | %22.3f | %9.3f | %9.3f | %14.3f | %25.0f | %19.0f | %17ld | "
           "%12zu | %13.3f | %12.3f | %11.1f | %15.1f |\n",
           devices, disk.median_ms, disk.written_median_ms, memory.written_median_ms, flush_ms,
           first.median_ms, disk.median_ms * 1000.0 / static_cast<double>(devices),
           static_cast<double>(std::max(disk.peak_bytes, memory.peak_bytes)) / bytes_per_kb,
           static_cast<double>(baseline_bytes) / bytes_per_kb, peak_resident_kb(), disk.reply_bytes,
           window_ms, serialize_ms, static_cast<double>(history_bytes) / bytes_per_kb,
           static_cast<double>(history_bytes) / bytes_per_kb / detector::days_kept);
    fflush(stdout);
    return disk.ok && memory.ok && first.ok ? 0 : 1;
}

/* Writes diskstats for a node of that many devices, a thousand lines at a time. */
void write_node(const std::string &path, size_t devices, unsigned tick) {
    std::ofstream out(path + ".new", std::ios::trunc);
    for (size_t first = 0; first < devices; first += 1000)
        out << diskstats::generate(std::min<size_t>(1000, devices - first), tick, slow_ms_per_op,
                                   "sd", first);
    out.close();
    rename((path + ".new").c_str(), path.c_str());
}

int dial(const std::string &path) {
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

/* Asks, reads the reply to the end within 30 s; false when none came whole. */
bool converse(const std::string &path, const std::string &request) {
    int fd = dial(path);
    bool whole = false;
    if (fd >= 0 && send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
                       static_cast<ssize_t>(request.size())) {
        char buf[4096];
        struct pollfd p = {fd, POLLIN, 0};
        ssize_t n = 0;
        while (poll(&p, 1, 30000) == 1 && (n = recv(fd, buf, sizeof(buf), 0)) > 0) {
        }
        whole = n == 0;
    }
    if (fd >= 0)
        close(fd);
    return whole;
}

double cpu_seconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    size_t at = text.rfind(')');
    unsigned long long user = 0;
    unsigned long long system = 0;
    // After the name: state, then ten fields, then user and system time.
    if (at == std::string::npos ||
        sscanf(text.c_str() + at + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu",
               &user, &system) != 2)
        return -1;
    return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

/* The crowd row: the server's memory with 32 unread replies, and after. */
int crowd(size_t devices, const std::string &dir) {
    constexpr int clients = 32;
    const std::string path = dir + "/diskstats";
    const std::string sock = dir + "/veridi.sock";
    const std::string sample = "Dadoza::sample_slowdisk 840 840\n";
    write_node(path, devices, 1);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", sock.c_str());
    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int stop[2] = {-1, -1};
    if (listener < 0 ||
        bind(listener, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)) != 0 ||
        listen(listener, 64) != 0 || pipe2(stop, O_CLOEXEC) != 0) {
        fprintf(stderr, "veridi-scale: cannot listen on %s: %s\n", sock.c_str(), strerror(errno));
        return 1;
    }
    pid_t pid = fork();
    if (pid == 0) {
        veridi::Config config;
        config.diskstats_path = path;
        veridi::Server server(config);
        _exit(server.serve(listener, stop[0]) == veridi::Server::Served::stopped ? 0 : 1);
    }
    const std::string server_pid = std::to_string(pid);
    bool ok = converse(sock, "showsysmgr\n"); // serving
    long start_kb = status_kb(server_pid, "VmRSS:");
    ok = converse(sock, sample) && ok;
    long baseline_kb = status_kb(server_pid, "VmRSS:");
    write_node(path, devices, 2);
    std::vector<int> deaf;
    for (int i = 0; i < clients; i++) {
        int fd = dial(sock);
        if (fd >= 0 && send(fd, sample.data(), sample.size(), MSG_NOSIGNAL) > 0)
            deaf.push_back(fd);
        else if (fd >= 0)
            close(fd);
    }
    for (int fd : deaf) { // every reply is there, unread
        struct pollfd p = {fd, POLLIN, 0};
        ok = poll(&p, 1, 30000) == 1 && ok;
    }
    long crowd_kb = status_kb(server_pid, "VmRSS:");
    for (int fd : deaf)
        close(fd);
    // The closes are seen before these are answered.
    ok = converse(sock, "showsysmgr\n") && converse(sock, "showsysmgr\n") && ok;
    long left_kb = status_kb(server_pid, "VmRSS:");
    double cpu = cpu_seconds(pid);
    (void)!write(stop[1], "x", 1);
    int status = 0;
    waitpid(pid, &status, 0);
    close(listener);
    close(stop[0]);
    close(stop[1]);
    unlink(sock.c_str());
    unlink(path.c_str());
    if (!ok || deaf.size() != clients) {
        fprintf(stderr, "veridi-scale: the crowd was not served\n");
        return 1;
    }
    printf("| devices | resident at start, kB | after the baseline, kB | with %d unread sample "
           "replies, kB | after they left, kB | server CPU, s |\n"
           "|--------:|---------------------:|-----------------------:|"
           "-------------------------------:|--------------------:|--------------:|\n"
           "| %7zu | %20ld | %22ld | %31ld | %19ld | %13.2f |\n",
           clients, devices, start_kb, baseline_kb, crowd_kb, left_kb, cpu);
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
    const char usage[] = "usage: veridi-scale [--repeat N] | --crowd [DEVICES]";
    int repeat = 21;
    long crowd_devices = 0;
    for (int i = 1; i < argc; i++) {
        std::string opt = argv[i];
        if (opt == "-h" || opt == "--help") {
            printf("%s\n"
                   "Times one slow-disk sample of veridi (read, parse, compare, reply) against\n"
                   "generated diskstats of 10, 100, 1,000 and 10,000 devices, every device\n"
                   "slow; prints the median of N samples (default 21) and the memory used.\n"
                   "--crowd: the server's resident memory at DEVICES devices (default\n"
                   "100000) while 32 clients leave their sample replies unread, and after.\n",
                   usage);
            return 0;
        }
        if (opt == "--repeat" && i + 1 < argc && (repeat = std::atoi(argv[++i])) > 0)
            continue;
        if (opt == "--crowd" && crowd_devices == 0) {
            crowd_devices = i + 1 < argc ? std::atol(argv[++i]) : 100000;
            if (crowd_devices > 0)
                continue;
        }
        fprintf(stderr, "veridi-scale: bad option %s; %s\n", opt.c_str(), usage);
        return 2;
    }
    char tmpl[] = "/tmp/veridi-scale-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        fprintf(stderr, "veridi-scale: cannot make a temporary folder: %s\n", strerror(errno));
        return 1;
    }
    if (crowd_devices > 0) {
        int rc = crowd(static_cast<size_t>(crowd_devices), tmpl);
        rmdir(tmpl);
        return rc;
    }
    printf("| devices | reply, ms | then written, ms | written in memory, ms | flush, ms | first, "
           "ms | per device, us | "
           "heap peak in a sample, kB | baseline heap, kB | peak resident, kB | reply, bytes | "
           "detector, ms | history, ms | history, kB | per day kept, kB |\n"
           "|--------:|----------:|-----------------:|----------------------:|----------:|---------"
           "-:|---------------:|"
           "--------------------------:|------------------:|------------------:|-------------:|"
           "-------------:|------------:|------------:|----------------:|\n");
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
    std::error_code ec;
    std::filesystem::remove_all(tmpl, ec); // with the generated sysfs folders
    return rc;
}
