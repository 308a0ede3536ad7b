// libkitvclock: a virtual clock, preloaded into the service under test.
//
// It takes over the monotonic clocks and every relative or absolute sleep of
// the process: a wait costs no real time, it moves the shared virtual clock
// forward and is recorded ("sleep 60s", "nanosleep 300s"). The fake client
// moves the same clock to make a command "take" time. When the run's wait
// budget is spent, the next wait stops the service with SIGTERM, as an
// operator stopping it from outside would.
//
// Every run is bounded: past the run's limit of waits, or of readings of the
// clock without a wait between them (a program spinning on the clock), the
// run is a runaway and the process is killed at once.
//
// In a held run (KitState::gated) each wait, once recorded, blocks in real
// time until the harness lets it go: the clock moves only as the test says.
//
// $SORVEL_KIT_DIR/on-wait, when present, holds lines "N touch=PATH" or
// "N rm=PATH": when wait number N (from 1) is done, the path is created or
// removed, as an operator might do at that moment.
#include "../common/kitstate.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

using clock_gettime_fn = int (*)(clockid_t, struct timespec *);

bool virtual_clock(clockid_t id) {
    return id == CLOCK_MONOTONIC || id == CLOCK_MONOTONIC_RAW || id == CLOCK_MONOTONIC_COARSE ||
           id == CLOCK_BOOTTIME;
}

// The actions are read once, into a fixed buffer: the kit allocates
// nothing in the service process.
void on_wait(uint64_t n) {
    static char actions[8192];
    static bool loaded;
    if (!loaded) {
        loaded = true;
        char path[4096];
        int fd =
            kit::kit_path("on-wait", path, sizeof(path)) ? open(path, O_RDONLY | O_CLOEXEC) : -1;
        if (fd >= 0) {
            ssize_t got = read(fd, actions, sizeof(actions) - 1);
            actions[got > 0 ? got : 0] = '\0';
            close(fd);
        }
    }
    // Lines "N touch=PATH" or "N rm=PATH".
    for (const char *line = actions; *line != '\0';) {
        const char *end = strchr(line, '\n');
        size_t len = end != nullptr ? static_cast<size_t>(end - line) : strlen(line);
        char copy[4096];
        unsigned long long at = 0;
        char action[4096];
        if (len < sizeof(copy)) {
            memcpy(copy, line, len);
            copy[len] = '\0';
            if (sscanf(copy, "%llu %4095s", &at, action) == 2 && at == n) {
                if (strncmp(action, "touch=", 6) == 0) {
                    int fd = open(action + 6, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
                    if (fd >= 0)
                        close(fd);
                } else if (strncmp(action, "rm=", 3) == 0) {
                    unlink(action + 3);
                }
            }
        }
        line += len + (end != nullptr ? 1 : 0);
    }
}

[[noreturn]] void run_away(kit::Runaway why) {
    kit::runaway(why);
    kill(getpid(), SIGKILL);
    for (;;)
        pause();
}

// A real pause of the held process, past this library's own sleeps.
void nap() {
    const long nap_ns = 200000;
    struct timespec ts = {0, nap_ns};
    syscall(SYS_clock_nanosleep, CLOCK_MONOTONIC, 0, &ts, nullptr);
}

void hold(kit::KitState *s, uint64_t n) {
    if (s->gated.load() == 0)
        return;
    s->held.store(n);
    while (s->allowed.load() < n)
        nap();
}

void wait_ns(const char *what, int64_t ns) {
    kit::KitState *s = kit::state();
    if (s == nullptr)
        return;
    s->reads.store(0);
    uint64_t limit = s->wait_limit.load();
    if (limit != 0 && s->waits.load() >= limit)
        run_away(kit::Runaway::waits);
    uint64_t budget = s->max_waits.load();
    if (budget != 0 && s->waits.load() >= budget) {
        kit::event("stop");
        kill(getpid(), SIGTERM);
        for (;;)
            pause();
    }
    uint64_t n = s->waits.fetch_add(1) + 1;
    if (ns < 0)
        ns = 0;
    s->now_ns.fetch_add(ns);
    if (ns % kit::ns_per_s == 0)
        kit::event("%s %llds", what, static_cast<long long>(ns / kit::ns_per_s));
    else
        kit::event("%s %lldns", what, static_cast<long long>(ns));
    on_wait(n);
    hold(s, n);
}

int64_t to_ns(const struct timespec *ts) {
    return static_cast<int64_t>(ts->tv_sec) * kit::ns_per_s + ts->tv_nsec;
}

// Children of the service (the shell, the client) run without the kit's
// preloads; the fake client reaches the clock on its own. With
// SORVEL_KIT_KEEP_PRELOAD set, children keep them: a program whose waits are
// child processes (a shell script running sleep) then waits on this clock too.
__attribute__((constructor)) void drop_preload() {
    if (getenv("SORVEL_KIT_KEEP_PRELOAD") == nullptr)
        unsetenv("LD_PRELOAD");
}

} // namespace

extern "C" {

__attribute__((visibility("default"))) int clock_gettime(clockid_t id,
                                                         struct timespec *ts) noexcept {
    kit::KitState *s = kit::state();
    if (s == nullptr || !virtual_clock(id)) {
        static auto real = reinterpret_cast<clock_gettime_fn>(dlsym(RTLD_NEXT, "clock_gettime"));
        return real(id, ts);
    }
    uint64_t limit = s->read_limit.load();
    if (limit != 0 && s->reads.fetch_add(1) >= limit)
        run_away(kit::Runaway::clock_reads);
    int64_t now = s->now_ns.load();
    ts->tv_sec = static_cast<time_t>(now / kit::ns_per_s);
    ts->tv_nsec = static_cast<long>(now % kit::ns_per_s);
    return 0;
}

__attribute__((visibility("default"))) unsigned int sleep(unsigned int seconds) {
    wait_ns("sleep", static_cast<int64_t>(seconds) * kit::ns_per_s);
    return 0;
}

__attribute__((visibility("default"))) int usleep(useconds_t usec) {
    wait_ns("usleep", static_cast<int64_t>(usec) * 1000);
    return 0;
}

__attribute__((visibility("default"))) int nanosleep(const struct timespec *req,
                                                     struct timespec *rem) {
    if (req == nullptr || req->tv_nsec < 0 || req->tv_nsec >= kit::ns_per_s) {
        errno = EINVAL;
        return -1;
    }
    wait_ns("nanosleep", to_ns(req));
    if (rem != nullptr)
        *rem = {0, 0};
    return 0;
}

__attribute__((visibility("default"))) int
clock_nanosleep(clockid_t id, int flags, const struct timespec *req, struct timespec *rem) {
    if (req == nullptr || req->tv_nsec < 0 || req->tv_nsec >= kit::ns_per_s)
        return EINVAL;
    int64_t ns = to_ns(req);
    if (flags & TIMER_ABSTIME) {
        struct timespec now;
        clock_gettime(id, &now);
        ns -= to_ns(&now);
    }
    wait_ns("clock_nanosleep", ns);
    if (rem != nullptr && !(flags & TIMER_ABSTIME))
        *rem = {0, 0};
    return 0;
}

} // extern "C"
