/*
 * libkvoruntime: a stand-in for the storage platform's runtime libraries.
 *
 * It implements the runtime operations that programs of the platform call,
 * so that they build and run on any Linux machine:
 *
 *   printing     kvo_print writes to standard output and flushes it;
 *                kvo_snprintf always terminates its buffer.
 *   time         kvo_get_time reads the monotonic clock in whole seconds;
 *                kvo_milli_sleep blocks for the full time, across signals.
 *   log manager  logmgr_spawn_monitorthread starts one named monitor thread
 *                that blocks and never wakes while vv_blk_wait_time is zero.
 *   CLI accounts an account's CLI home is /var/opt/kvo/cli/home/ACCOUNT
 *                (0700) with its priv file "priv" (0600); a priv link is a
 *                symbolic link "link.COOKIE" beside it that points at the
 *                priv file, COOKIE being the cookie in upper-case hex.
 *
 * Waits are plain relative sleeps (nanosleep), so they keep their meaning
 * under a library that speeds up or fakes time for the process.
 */
#define KVO_RUNTIME_LIBRARY
#include "kvo.h"
#include "util.h"

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <pthread.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#define KVO_API extern "C" __attribute__((visibility("default")))

namespace {

const char kvo_root[] = "/var/opt/kvo";
const char cli_root[] = "/var/opt/kvo/cli";
const char home_root[] = "/var/opt/kvo/cli/home";
const char priv_name[] = "priv";
const int link_tries = 16; // fresh cookies tried before giving up
const size_t path_len = 256;
const long ns_per_ms = 1000000L;
const size_t thread_name_max = 15; // the kernel keeps 15 characters

bool format_path(char *buf, size_t len, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

bool format_path(char *buf, size_t len, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, len, fmt, ap);
    va_end(ap);
    return n >= 0 && static_cast<size_t>(n) < len;
}

/* A platform directory: created if missing, else it must be a directory. */
bool ensure_dir(const char *path, mode_t mode) {
    struct stat st;

    if (mkdir(path, mode) == 0)
        return true;
    return errno == EEXIST && stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

/* Opens the account's home, which must be a real directory, not a link. */
int open_home(const char *account) {
    char path[path_len];

    if (!util::valid_account(account) ||
        !format_path(path, sizeof(path), "%s/%s", home_root, account))
        return -1;
    return open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

bool has_priv_file(int home) {
    struct stat st;
    return fstatat(home, priv_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

void *monitor_main(void *) {
    /* All signals stay blocked here: the monitor never wakes for them. */
    for (;;) {
        uint32_t wait_s = vv_blk_wait_time;
        if (wait_s == 0) {
            pause();
            continue;
        }
        struct timespec ts = {static_cast<time_t>(wait_s), 0};
        nanosleep(&ts, nullptr);
    }
    return nullptr;
}

} // namespace

KVO_API int kvo_print(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    int n = vprintf(format, ap);
    va_end(ap);
    fflush(stdout);
    return n;
}

KVO_API int kvo_snprintf(char *buf, size_t size, const char *format, ...) {
    if (buf == nullptr || size == 0)
        return -1;
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(buf, size, format, ap);
    va_end(ap);
    if (n < 0)
        buf[0] = '\0';
    return n;
}

KVO_API kvo_time_t kvo_get_time(void) {
    struct timespec ts;
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0)
        return 0;
    return static_cast<kvo_time_t>(ts.tv_sec);
}

KVO_API int kvo_milli_sleep(uint32_t ms) {
    struct timespec left = {static_cast<time_t>(ms / 1000),
                            static_cast<long>(ms % 1000) * ns_per_ms};
    while (nanosleep(&left, &left) != 0) {
        if (errno != EINTR)
            return -1;
    }
    return 0;
}

KVO_API int logmgr_spawn_monitorthread(const char *name, int flags) {
    static bool started;
    char thread_name[thread_name_max + 1];
    sigset_t all;
    sigset_t old;
    pthread_t thread;

    (void)flags;
    if (started)
        return 0;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    int rc = pthread_create(&thread, nullptr, monitor_main, nullptr);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (rc != 0)
        return -1;
    snprintf(thread_name, sizeof(thread_name), "%s", name != nullptr ? name : "logmgr");
    pthread_setname_np(thread, thread_name);
    pthread_detach(thread);
    started = true;
    return 0;
}

KVO_API int create_cli_user_home(const char *account, int flags, const char *descriptor) {
    char path[path_len];
    struct stat st;

    (void)flags;
    if (!util::valid_account(account) || descriptor == nullptr)
        return -1;
    if (!ensure_dir(kvo_root, 0755) || !ensure_dir(cli_root, 0755) || !ensure_dir(home_root, 0755))
        return -1;
    if (!format_path(path, sizeof(path), "%s/%s", home_root, account))
        return -1;
    if (mkdir(path, 0700) != 0 && errno != EEXIST)
        return -1;

    int home = open_home(account);
    if (home < 0)
        return -1;
    /* Only the account may reach its priv file and links. */
    if (fstat(home, &st) != 0 || st.st_uid != geteuid() || fchmod(home, 0700) != 0) {
        close(home);
        return -1;
    }

    int fd = openat(home, priv_name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
        size_t len = strlen(descriptor);
        bool ok = fchmod(fd, 0600) == 0 &&
                  write(fd, descriptor, len) == static_cast<ssize_t>(len) &&
                  write(fd, "\n", 1) == 1;
        ok = close(fd) == 0 && ok;
        if (!ok)
            unlinkat(home, priv_name, 0);
        close(home);
        return ok ? 0 : -1;
    }
    bool ok = errno == EEXIST && has_priv_file(home);
    close(home);
    return ok ? 0 : -1;
}

KVO_API int cli_link_priv_file(const char *account, uint64_t *cookie) {
    char target[path_len];
    char name[path_len];

    if (cookie == nullptr)
        return 0;
    int home = open_home(account);
    if (home < 0)
        return 0;
    if (!has_priv_file(home) ||
        !format_path(target, sizeof(target), "%s/%s/%s", home_root, account, priv_name)) {
        close(home);
        return 0;
    }
    for (int i = 0; i < link_tries; i++) {
        uint64_t fresh = 0;
        if (getrandom(&fresh, sizeof(fresh), 0) != static_cast<ssize_t>(sizeof(fresh)))
            break;
        if (fresh == 0)
            continue;
        snprintf(name, sizeof(name), "link.%llX", static_cast<unsigned long long>(fresh));
        /* symlinkat never replaces: a cookie already in use is drawn again. */
        if (symlinkat(target, home, name) == 0) {
            close(home);
            *cookie = fresh;
            return 1;
        }
        if (errno != EEXIST)
            break;
    }
    close(home);
    return 0;
}

KVO_API int cli_remove_priv_link(const char *account, uint64_t cookie) {
    char name[path_len];
    struct stat st;

    int home = open_home(account);
    if (home < 0)
        return -1;
    snprintf(name, sizeof(name), "link.%llX", static_cast<unsigned long long>(cookie));
    int rc = 0;
    if (fstatat(home, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!S_ISLNK(st.st_mode) || unlinkat(home, name, 0) != 0)
            rc = -1;
    } else if (errno != ENOENT) {
        rc = -1;
    }
    close(home);
    return rc;
}
