// sorvel-bench: what sorvel costs a node, side by side with the shell loop an
// operator would otherwise run (bench/sampling-loop.sh), and the figures of a
// long life of the service.
//
//   sorvel-bench [--cycles N] [--endurance N] [--window S]
//
// Both programs run in a sandbox of their own (private /opt, /var/opt, /proc
// and process numbers) against the kit's fake client, behind a stamp that
// records, at each client call, the clock and the state of the resident
// process (process 2 of the sandbox). With the virtual clock a sample takes
// 60 s and nothing waits in real time; a second, real-time run looks at the
// resident process while it waits, without any preload.
#include "../testkit/alloccount/look.h"
#include "../testkit/common/kitstate.h"
#include "harness.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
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

std::string slurp(const std::string &path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

long long field(const std::string &text, const char *key) {
    size_t at = text.find(key);
    return at == std::string::npos ? -1 : atoll(text.c_str() + at + strlen(key));
}

Proc proc_of(const std::string &root) {
    Proc p;
    std::string status = slurp(root + "/status");
    p.rss_kb = field(status, "VmRSS:");
    p.hwm_kb = field(status, "VmHWM:");
    p.anon_kb = field(status, "RssAnon:");
    p.threads = field(status, "Threads:");
    for (const auto &task : kit::entries(root + "/task")) {
        std::string t = root;
        t.append("/task/").append(task);
        p.cpu_ns += atoll(slurp(t + "/schedstat").c_str());
        std::string ts = slurp(t + "/status");
        p.ctxt += field(ts, "voluntary_ctxt_switches:") + field(ts, "nonvoluntary_ctxt_switches:");
    }
    return p;
}

// ---- The stamp: runs as /opt/kvo/bin/cli in the sandbox --------------------

int stamp_main(char **argv) {
    kit::KitState *s = kit::state();
    unsigned long long call = s != nullptr ? s->cli_calls.load() : 0;
    long long now = s != nullptr ? static_cast<long long>(s->now_ns.load()) : 0;
    Proc p = proc_of("/proc/2");
    kit::event("stamp %llu t %lld pid %d rss %lld hwm %lld threads %lld cpu %lld ctxt %lld", call,
               now, static_cast<int>(getpid()), p.rss_kb, p.hwm_kb, p.threads, p.cpu_ns, p.ctxt);
    execv(BENCH_FAKECLI, argv);
    return 127;
}

struct Stamp {
    unsigned long long call = 0;
    long long t_ns = 0;
    int pid = 0;
    Proc proc;
};

std::vector<Stamp> stamps(const std::string &events) {
    std::vector<Stamp> out;
    for (const auto &line : kit::lines(events)) {
        Stamp s;
        if (sscanf(line.c_str(),
                   "stamp %llu t %lld pid %d rss %lld hwm %lld threads %lld cpu %lld ctxt %lld",
                   &s.call, &s.t_ns, &s.pid, &s.proc.rss_kb, &s.proc.hwm_kb, &s.proc.threads,
                   &s.proc.cpu_ns, &s.proc.ctxt) == 8)
            out.push_back(s);
    }
    return out;
}

// ---- A sandbox with its own mounts and process numbers ----------------------

void write_file(const std::string &path, const std::string &text, mode_t mode = 0644) {
    std::ofstream f(path, std::ios::binary);
    f << text;
    f.close();
    chmod(path.c_str(), mode);
}

struct Sandbox {
    std::string root;
    std::string kit;
    pid_t group = -1;   // the sandbox's process group on the host
    pid_t resident = 0; // the program under test, host process number

    kit::KitState *state = nullptr;

    ~Sandbox() {
        if (group > 0) {
            kill(-group, SIGKILL);
            waitpid(group, nullptr, 0);
        }
        if (state != nullptr)
            munmap(state, sizeof(kit::KitState));
        if (!root.empty() && getenv("SORVEL_KIT_KEEP") == nullptr)
            std::system(("rm -rf '" + root + "'").c_str());
    }

    std::string events() const {
        return slurp(kit + "/events");
    }
};

pid_t child_of(pid_t pid) {
    std::string kids =
        slurp("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    return static_cast<pid_t>(atoi(kids.c_str()));
}

// Starts argv in a fresh sandbox: the stamp as the client, the script for the
// fake client behind it, the virtual clock preloaded or not.
void start(Sandbox &box, const std::vector<std::string> &argv,
           const std::vector<std::string> &script, bool virtual_clock, bool keep_preload) {
    char templ[] = "/tmp/sorvel-bench-XXXXXX";
    if (mkdtemp(templ) == nullptr) {
        perror("mkdtemp");
        exit(1);
    }
    box.root = templ;
    box.kit = box.root + "/kit";
    std::string opt = box.root + "/opt";
    std::string var_opt = box.root + "/var-opt";
    for (const auto &d : {opt, opt + "/kvo", opt + "/kvo/bin", var_opt, var_opt + "/kvo",
                          var_opt + "/kvo/touchfiles", box.kit})
        mkdir(d.c_str(), 0755);
    kit::KitState initial{};
    initial.now_ns = 1000 * kit::ns_per_s;
    write_file(box.kit + "/state",
               std::string(reinterpret_cast<const char *>(&initial), sizeof(initial)));
    std::string lines;
    for (const auto &l : script)
        lines += l + "\n";
    write_file(box.kit + "/cli-script", lines);
    write_file(box.kit + "/events", "");
    write_file(opt + "/kvo/bin/cli", slurp("/proc/self/exe"), 0755);
    int fd = open((box.kit + "/state").c_str(), O_RDWR);
    void *m = mmap(nullptr, sizeof(kit::KitState), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    box.state = m == MAP_FAILED ? nullptr : static_cast<kit::KitState *>(m);

    std::vector<std::string> env;
    for (char **e = environ; *e != nullptr; e++)
        if (strncmp(*e, "LD_PRELOAD=", 11) != 0 && strncmp(*e, "SORVEL_KIT_", 11) != 0)
            env.emplace_back(*e);
    env.push_back(std::string(kit::dir_env) + "=" + box.kit);
    if (virtual_clock)
        env.push_back(std::string("LD_PRELOAD=") + BENCH_VCLOCK);
    if (keep_preload)
        env.emplace_back("SORVEL_KIT_KEEP_PRELOAD=1");
    std::vector<char *> envp;
    for (auto &e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = argv;
    std::vector<char *> argp;
    for (auto &a : args)
        argp.push_back(a.data());
    argp.push_back(nullptr);
    std::string out = box.kit + "/out";
    std::string err = box.kit + "/err";

    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        kit::enter_sandbox(opt, var_opt, CLONE_NEWPID);
        pid_t init = fork();
        if (init == 0) {
            // Process 1 of the sandbox: its own /proc, then the program as
            // process 2; it reaps whatever ends up with it.
            if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
                _exit(126);
            pid_t resident = fork();
            if (resident == 0) {
                int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                int n = open("/dev/null", O_RDONLY);
                dup2(n, 0);
                dup2(o, 1);
                dup2(e, 2);
                execve(argp[0], argp.data(), envp.data());
                _exit(127);
            }
            for (;;) {
                int st;
                pid_t w = waitpid(-1, &st, 0);
                if (w == resident || (w < 0 && errno == ECHILD))
                    _exit(0);
            }
        }
        waitpid(init, nullptr, 0);
        _exit(0);
    }
    box.group = pid;
    for (int i = 0; i < 5000 && box.resident == 0; i++) {
        pid_t init = child_of(pid);
        if (init > 0)
            box.resident = child_of(init);
        if (box.resident == 0)
            usleep(1000);
    }
    if (box.resident == 0) {
        fprintf(stderr, "sorvel-bench: the sandbox did not start\n");
        exit(1);
    }
}

bool wait_calls(const Sandbox &box, unsigned long long calls, double timeout_s) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
    while (std::chrono::steady_clock::now() < end) {
        if (box.state != nullptr && box.state->cli_calls.load() >= calls)
            return true;
        usleep(2000);
    }
    return false;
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
        Sandbox box;
        start(box, s.argv, bench_script, true, s.keep_preload);
        if (!wait_calls(box, 2 + cycles + 1, 600)) {
            fprintf(stderr, "sorvel-bench: %s did not get through %u cycles\n%s", s.name, cycles,
                    slurp(box.kit + "/err").c_str());
            exit(1);
        }
        std::vector<Stamp> st = stamps(box.events());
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
        Sandbox box;
        start(box, s.argv, {"exit=0"}, false, false);
        if (!wait_calls(box, 1, 10)) {
            fprintf(stderr, "sorvel-bench: %s did not probe\n", s.name);
            exit(1);
        }
        usleep(500000);
        std::string root = "/proc/" + std::to_string(box.resident);
        Proc before = proc_of(root);
        usleep(static_cast<useconds_t>(window_s * 1e6));
        Proc after = proc_of(root);
        f.rss_kb = after.rss_kb;
        f.hwm_kb = after.hwm_kb;
        f.anon_kb = after.anon_kb;
        f.threads = after.threads;
        f.wakeups = after.ctxt - before.ctxt;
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
    for (const auto &e : kit::entries(r.box.host("/var/opt/kvo/cli/home/mivosvc")))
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
    }

    // The loop as /bin/sh runs it (dash here), and as bash does.
    std::vector<Subject> subjects = {{"sorvel", {BENCH_SORVEL}, false},
                                     {"sh loop", {"/bin/sh", BENCH_LOOP}, true},
                                     {"bash loop", {"/bin/bash", BENCH_LOOP}, true}};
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
