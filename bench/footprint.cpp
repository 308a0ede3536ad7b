// sorvel-bench: what sorvel costs a node, side by side with the shell loop an
// operator would otherwise run (bench/sampling-loop.sh), and the figures of a
// long life of the service.
//
//   sorvel-bench [--cycles N] [--endurance N] [--window S]
//
// Both programs run in the kit's sandbox (private /opt, /var/opt, /proc and
// process numbers, the program as process 2) against the kit's fake client,
// behind a stamp that records, at each client call, the clock and the state
// of the resident process. With the virtual clock a sample takes 60 s and
// nothing waits in real time; a second, real-time run looks at the resident
// process while it waits, without any preload.
#include "harness.h"
#include "kvo_paths.h"
#include "look.h"
#include "util.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// ---- The state of a process, from /proc ------------------------------------

struct Proc {
    long long rss_kb = -1;
    long long hwm_kb = -1;
    long long anon_kb = -1; // resident memory of its own, not of mapped files
    long long threads = -1;
    long long cpu_ns = 0; // on-CPU time, all threads
    long long ctxt = 0;   // context switches, all threads
};

long long field(const std::string &text, const char *key) {
    size_t at = text.find(key);
    return at == std::string::npos ? -1 : atoll(text.c_str() + at + strlen(key));
}

Proc proc_of(const std::string &root) {
    Proc p;
    std::string status = util::read_file(root + "/status");
    p.rss_kb = field(status, "VmRSS:");
    p.hwm_kb = field(status, "VmHWM:");
    p.anon_kb = field(status, "RssAnon:");
    p.threads = field(status, "Threads:");
    for (const auto &task : kit::entries(root + "/task")) {
        std::string t = root;
        t.append("/task/").append(task);
        p.cpu_ns += atoll(util::read_file(t + "/schedstat").c_str());
        std::string ts = util::read_file(t + "/status");
        p.ctxt += field(ts, "voluntary_ctxt_switches:") + field(ts, "nonvoluntary_ctxt_switches:");
    }
    return p;
}

// ---- The stamp: runs as /opt/kvo/bin/cli in the sandbox --------------------

const char stamp_format[] =
    "stamp %llu t %lld pid %d rss %lld hwm %lld threads %lld cpu %lld ctxt %lld";

int stamp_main(char **argv) {
    kit::KitState *s = kit::state();
    unsigned long long call = s != nullptr ? s->cli_calls.load() : 0;
    long long now = s != nullptr ? static_cast<long long>(s->now_ns.load()) : 0;
    // The resident process is process 2 of the sandbox.
    Proc p = proc_of("/proc/2");
    kit::event(stamp_format, call, now, static_cast<int>(getpid()), p.rss_kb, p.hwm_kb, p.threads,
               p.cpu_ns, p.ctxt);
    execv(kit::path(kit::Part::fake_client), argv);
    return 127;
}

struct Stamp {
    unsigned long long call = 0;
    long long t_ns = 0;
    int pid = 0;
    Proc proc;
};

std::vector<Stamp> stamps(const std::vector<std::string> &events) {
    std::vector<Stamp> out;
    for (const auto &line : events) {
        Stamp s;
        if (sscanf(line.c_str(), stamp_format, &s.call, &s.t_ns, &s.pid, &s.proc.rss_kb,
                   &s.proc.hwm_kb, &s.proc.threads, &s.proc.cpu_ns, &s.proc.ctxt) == 8)
            out.push_back(s);
    }
    return out;
}

// A run of a program in the kit's sandbox, with the stamp as its client.
kit::Options stamped(const std::vector<std::string> &argv, bool keep_preload) {
    kit::Options o;
    o.command = argv;
    o.recording = false;
    o.client = kit::Client::custom;
    o.client_binary = "/proc/self/exe";
    if (keep_preload)
        o.env = {"SORVEL_KIT_KEEP_PRELOAD=1"};
    return o;
}

// ---- The two programs -----------------------------------------------------

struct Subject {
    const char *name;
    std::vector<std::string> argv;
    bool keep_preload; // its waits are child processes
};

struct Figures {
    // real time, no preload
    long long rss_kb = -1;
    long long hwm_kb = -1;
    long long anon_kb = -1;
    long long threads = -1;
    long long wakeups = -1;
    // virtual clock
    long long vhwm_kb = -1;
    double cpu_us = 0;
    double procs = 0;
    double ctxt = 0;
    double period_min = 0;
    double period_max = 0;
    double period_mean = 0;
    unsigned cycles = 0;
};

// A failed probe, then samples that take 60 s each.
const std::vector<std::string> bench_script = {"exit=1", "exit=0", "repeat", "take=60"};

Figures measure(const Subject &s, unsigned cycles, double window_s) {
    Figures f;
    {
        // Virtual clock: the cycles, as fast as they go.
        const unsigned long long calls = 2 + cycles + 1;
        const double limit_s = 600;
        kit::Options o = stamped(s.argv, s.keep_preload);
        o.script = bench_script;
        o.wait_limit = 2 * calls + 100;
        o.event_limit = 10 * calls + 100;
        o.timeout_s = limit_s;
        bool done = false;
        o.during = [&](kit::Live &live) {
            done = live.wait_until([&] { return live.state().cli_calls.load() >= calls; }, limit_s);
        };
        kit::Result r = kit::run(o);
        std::vector<Stamp> st = stamps(r.events);
        if (!done || st.size() < 2 + cycles) {
            fprintf(stderr, "sorvel-bench: %s did not get through %u cycles: %s\n%s", s.name,
                    cycles, r.ending().c_str(), r.err.c_str());
            exit(1);
        }
        // Stamps 0 and 1 are the probes; the samples follow. Figures per
        // cycle come from the samples after the first.
        std::vector<Stamp> samples(st.begin() + 2, st.begin() + 2 + cycles);
        const Stamp &a = samples.front();
        const Stamp &b = samples.back();
        double n = static_cast<double>(cycles - 1);
        f.cycles = cycles;
        f.cpu_us = static_cast<double>(b.proc.cpu_ns - a.proc.cpu_ns) / n / 1000;
        f.procs = (b.pid - a.pid) / n;
        f.ctxt = static_cast<double>(b.proc.ctxt - a.proc.ctxt) / n;
        f.vhwm_kb = b.proc.hwm_kb;
        f.period_min = 1e18;
        for (size_t i = 1; i < samples.size(); i++) {
            double p = static_cast<double>(samples[i].t_ns - samples[i - 1].t_ns) / 1e9;
            f.period_min = std::min(f.period_min, p);
            f.period_max = std::max(f.period_max, p);
        }
        f.period_mean = static_cast<double>(b.t_ns - a.t_ns) / 1e9 / n;
    }
    {
        // Real time, no preload: the resident process while it waits. The
        // client answers at once; after its first wait has begun, the
        // process is watched for the window. For sorvel that wait is the
        // 30 s after the server answered, the same sleep as between cycles
        // (the first cycle wait is 30 real seconds away); for the loop it is
        // the sleep after the first sample.
        const useconds_t settle_us = 500000;
        kit::Options o = stamped(s.argv, false);
        o.virtual_clock = false;
        o.script = {"exit=0"};
        o.timeout_s = window_s + 30;
        bool probed = false;
        o.during = [&](kit::Live &live) {
            probed = live.wait_until([&] { return live.state().cli_calls.load() >= 1; });
            if (!probed || live.pid == 0)
                return;
            usleep(settle_us);
            std::string root = "/proc/" + std::to_string(live.pid);
            Proc before = proc_of(root);
            usleep(static_cast<useconds_t>(window_s * 1e6));
            Proc after = proc_of(root);
            f.rss_kb = after.rss_kb;
            f.hwm_kb = after.hwm_kb;
            f.anon_kb = after.anon_kb;
            f.threads = after.threads;
            f.wakeups = after.ctxt - before.ctxt;
        };
        kit::Result r = kit::run(o);
        if (!probed) {
            fprintf(stderr, "sorvel-bench: %s did not probe: %s\n", s.name, r.ending().c_str());
            exit(1);
        }
    }
    return f;
}

std::string ratio(double a, double b) {
    char buf[32];
    if (b == 0)
        return "-";
    snprintf(buf, sizeof(buf), "%.2f", a / b);
    return buf;
}

void row(const char *what, const std::vector<std::string> &cells) {
    printf("| %-52s | %9s | %9s | %9s | %5s | %7s |\n", what, cells[0].c_str(), cells[1].c_str(),
           cells[2].c_str(), cells[3].c_str(), cells[4].c_str());
}

std::string num(double v, int decimals = 0) {
    char buf[32];
    snprintf(buf, sizeof(buf), "%.*f", decimals, v);
    return buf;
}

std::string range(const Figures &f) {
    if (f.period_min == f.period_max)
        return num(f.period_mean, 0);
    return num(f.period_min, 0) + "-" + num(f.period_max, 0);
}

// ---- The long run ---------------------------------------------------------

void endurance(unsigned cycles) {
    auto t0 = std::chrono::steady_clock::now();
    const kit::Options o = kit::long_run_options(cycles, 3600);
    kit::Result r = kit::run(o);
    double real_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::vector<kit::Look> looks = kit::looks(r.events);
    size_t failed = static_cast<size_t>(std::count(r.events.begin(), r.events.end(), "cli exit 1"));
    long long most_children = 0;
    for (const auto &l : looks)
        most_children = std::max(most_children, l.children);
    size_t links = 0;
    for (const auto &e : kit::entries(r.box.host(std::string(kvo_paths::homes) + "/mivosvc")))
        links += e.rfind("link.", 0) == 0;
    // The first thousand cycles settle the process; a short run uses its
    // first tenth.
    size_t early_at = looks.size() > 2000 ? 1000 : looks.size() / 10;
    const kit::Look &early = looks[early_at];
    const kit::Look &last = looks.back();

    printf("\nLong run: %zu cycles of 840 s (%.1f years of virtual time) in %.0f s of real time,\n"
           "%zu samples failed; sorvel on the stand-in runtime, stopped by the kit: %s.\n\n",
           looks.size() - 1, static_cast<double>(r.now_s - o.start_s) / (365.25 * 86400), real_s,
           failed, r.stopped() ? "yes" : "NO");
    printf("| %-40s | %12s | %12s |\n", "", ("cycle " + std::to_string(early_at)).c_str(),
           ("cycle " + std::to_string(looks.size() - 1)).c_str());
    printf("|------------------------------------------|--------------|--------------|\n");
    auto line = [](const char *what, long long a, long long b) {
        printf("| %-40s | %12lld | %12lld |\n", what, a, b);
    };
    line("resident memory (kB)", early.rss_kb, last.rss_kb);
    line("private resident memory (kB)", early.anon_kb, last.anon_kb);
    line("peak resident memory (kB)", early.hwm_kb, last.hwm_kb);
    line("open file descriptors", early.fds, last.fds);
    line("threads", early.threads, last.threads);
    line("heap allocations since start", early.allocs, last.allocs);
    printf("\nchild processes left before any command (zombies included), at most: %lld\n"
           "priv links left in the account's home at the end: %zu\n",
           most_children, links);
}

} // namespace

int main(int argc, char **argv) {
    const char *base = strrchr(argv[0], '/');
    if (strcmp(base != nullptr ? base + 1 : argv[0], "cli") == 0)
        return stamp_main(argv);

    const char usage[] = "usage: sorvel-bench [--cycles N] [--endurance N] [--window S]\n";
    if (argc > 1 && (strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "--help") == 0)) {
        printf("%sPrints the footprint of sorvel beside the shell loop bench/sampling-loop.sh,\n"
               "then the figures of a long run of the service.\n",
               usage);
        return 0;
    }
    if (argc % 2 == 0) {
        fprintf(stderr, "%s", usage);
        return 2;
    }
    unsigned cycles = 1000;
    unsigned long endurance_cycles = 100000;
    double window_s = 3;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--cycles") == 0)
            cycles = static_cast<unsigned>(std::max(3L, atol(argv[i + 1])));
        else if (strcmp(argv[i], "--endurance") == 0)
            endurance_cycles = static_cast<unsigned long>(atol(argv[i + 1]));
        else if (strcmp(argv[i], "--window") == 0)
            window_s = atof(argv[i + 1]);
        else {
            fprintf(stderr, "sorvel-bench: unknown option %s\n%s", argv[i], usage);
            return 2;
        }
    }

    // The loop as /bin/sh runs it (dash here), and as bash does.
    const char *loop = kit::path(kit::Part::sampling_loop);
    std::vector<Subject> subjects = {{"sorvel", {kit::path(kit::Part::sorvel)}, false},
                                     {"sh loop", {"/bin/sh", loop}, true},
                                     {"bash loop", {"/bin/bash", loop}, true}};
    std::vector<Figures> f;
    for (const auto &s : subjects)
        f.push_back(measure(s, cycles, window_s));

    printf("sorvel against bench/sampling-loop.sh, same fake client; a sample takes 60 s.\n"
           "Virtual clock: %u cycles; real time: a %.0f s look at the waiting process, no "
           "preload.\n\n",
           cycles, window_s);
    row("", {"sorvel", "sh loop", "bash loop", "vs sh", "vs bash"});
    printf("|%s|%s|%s|%s|%s|%s|\n", std::string(54, '-').c_str(), std::string(11, '-').c_str(),
           std::string(11, '-').c_str(), std::string(11, '-').c_str(), std::string(7, '-').c_str(),
           std::string(9, '-').c_str());
    auto line = [&](const char *what, auto get, int decimals) {
        std::vector<std::string> cells;
        for (const auto &x : f)
            cells.push_back(num(get(x), decimals));
        cells.push_back(ratio(get(f[0]), get(f[1])));
        cells.push_back(ratio(get(f[0]), get(f[2])));
        row(what, cells);
    };
    line(
        "peak resident memory, kB (real time)", [](const Figures &x) { return x.hwm_kb; }, 0);
    line(
        "private resident memory, kB (real time)", [](const Figures &x) { return x.anon_kb; }, 0);
    line(
        "threads", [](const Figures &x) { return x.threads; }, 0);
    line(
        "CPU time per cycle, us (virtual clock)", [](const Figures &x) { return x.cpu_us; }, 1);
    line(
        "processes started per cycle", [](const Figures &x) { return x.procs; }, 2);
    line(
        "context switches per cycle (virtual clock)", [](const Figures &x) { return x.ctxt; }, 2);
    line(("wake-ups while waiting, " + num(window_s) + " s (real time)").c_str(),
         [](const Figures &x) { return x.wakeups; }, 0);
    {
        std::vector<std::string> cells;
        for (const auto &x : f)
            cells.push_back(range(x));
        cells.push_back(ratio(f[0].period_mean, f[1].period_mean));
        cells.push_back(ratio(f[0].period_mean, f[2].period_mean));
        row("sampling period, s (virtual clock)", cells);
    }
    line(
        "peak resident memory, kB (virtual clock, preloaded)",
        [](const Figures &x) { return x.vhwm_kb; }, 0);

    if (endurance_cycles > 0)
        endurance(static_cast<unsigned>(endurance_cycles));
    return 0;
}
