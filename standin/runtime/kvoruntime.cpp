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
 *                The folders above the homes must be safe (strict_dirs.h),
 *                the home the caller's own and closed to others; setting
 *                up a home removes the priv links left in it, and every
 *                refusal says why on standard error, in one line (at the
 *                journal's error priority when standard error is the journal).
 *
 * Waits are plain relative sleeps (nanosleep), so they keep their meaning
 * under a library that speeds up or fakes time for the process.
 */
#define KVO_RUNTIME_LIBRARY
#include "journal.h"
#include "kvo.h"
#include "kvo_paths.h"
#include "strict_dirs.h"
#include "util.h"

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#define KVO_API extern "C" __attribute__((visibility("default")))

namespace {

const char *const home_root = kvo_paths::homes;
const char priv_name[] = "priv";
const char link_prefix[] = "link.";
const int link_tries = 16; // fresh cookies tried before giving up
const size_t path_len = 256;
const size_t message_len = 512;
const long ns_per_ms = 1000000L;
const size_t thread_name_max = 15; // the kernel keeps 15 characters
const mode_t home_mode = 0700;

bool format_path(char *buf, size_t len, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

bool format_path(char *buf, size_t len, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, len, fmt, ap);
    va_end(ap);
    return n >= 0 && static_cast<size_t>(n) < len;
}

/* One line on standard error, an error in the journal: why an account call was refused. */
void say_refused(const char *what, const char *account, const char *why) {
    util::log_line(stderr, util::Priority::error, "kvoruntime: %s for %s refused: %s", what,
                   account, why);
}

/*
 * Opens the account's home through the checked platform folders (creating
 * them with create). The home must be a real folder that the caller owns;
 * with fix_mode it is closed to others, otherwise it must already be.
 * Returns -1 with the reason in why.
 */
int open_home(const char *account, bool create, bool fix_mode, char *why, size_t why_len) {
    struct stat st;

    if (!util::valid_account(account)) {
        snprintf(why, why_len, "the account name is not a word of a-z 0-9 _ -");
        return -1;
    }
    int homes = kvo_strict::open_dirs(kvo_paths::base, kvo_paths::below_base(home_root), create,
                                      why, why_len);
    if (homes < 0)
        return -1;
    if (create && mkdirat(homes, account, home_mode) != 0 && errno != EEXIST) {
        snprintf(why, why_len, "%s/%s: cannot create: %s", home_root, account, strerror(errno));
        close(homes);
        return -1;
    }
    int home = openat(homes, account, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int open_errno = errno;
    close(homes);
    if (home < 0) {
        snprintf(why, why_len, "%s/%s: %s", home_root, account,
                 open_errno == ELOOP || open_errno == ENOTDIR ? "not a real folder"
                                                              : strerror(open_errno));
        return -1;
    }
    /* Only the account may reach its priv file and links. */
    const char *wrong = nullptr;
    if (fstat(home, &st) != 0 || st.st_uid != geteuid())
        wrong = "is not owned by this account's user";
    else if (fix_mode && fchmod(home, home_mode) != 0)
        wrong = "cannot be closed to others";
    else if (!fix_mode && (st.st_mode & 077) != 0)
        wrong = "is open to others";
    if (wrong != nullptr) {
        snprintf(why, why_len, "%s/%s %s", home_root, account, wrong);
        close(home);
        return -1;
    }
    return home;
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

/*
 * Removes the priv links that are left in a home: links of commands that
 * were killed before their link could be used or removed. The home is set up
 * when the account's program starts, before it makes a link of its own, so
 * every link found then is stale.
 */
bool remove_stale_links(int home, char *why, size_t why_len) {
    alignas(struct dirent64) char buf[4096];
    struct stat st;

    int dir = openat(home, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); // its own read offset
    if (dir < 0) {
        snprintf(why, why_len, "cannot list the home: %s", strerror(errno));
        return false;
    }
    bool ok = true;
    for (;;) {
        ssize_t n = getdents64(dir, buf, sizeof(buf));
        if (n <= 0) {
            if (n < 0) {
                snprintf(why, why_len, "cannot list the home: %s", strerror(errno));
                ok = false;
            }
            break;
        }
        for (ssize_t off = 0; off < n;) {
            const struct dirent64 *e = reinterpret_cast<const struct dirent64 *>(buf + off);
            off += e->d_reclen;
            if (strncmp(e->d_name, link_prefix, sizeof(link_prefix) - 1) != 0)
                continue;
            bool is_link =
                e->d_type == DT_LNK ||
                (e->d_type == DT_UNKNOWN &&
                 fstatat(home, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode));
            if (is_link && unlinkat(home, e->d_name, 0) != 0 && errno != ENOENT) {
                snprintf(why, why_len, "cannot remove the stale priv link %.64s: %s", e->d_name,
                         strerror(errno));
                ok = false;
            }
        }
    }
    close(dir);
    return ok;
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
    char why[message_len];

    (void)flags;
    if (descriptor == nullptr)
        return -1;
    int home = open_home(account, true, true, why, sizeof(why));
    if (home < 0) {
        say_refused("CLI home", account != nullptr ? account : "no account", why);
        return -1;
    }
    if (!remove_stale_links(home, why, sizeof(why))) {
        say_refused("CLI home", account, why);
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
    if (!ok)
        say_refused("CLI home", account, "its priv file is not a plain file");
    return ok ? 0 : -1;
}

KVO_API int cli_link_priv_file(const char *account, uint64_t *cookie) {
    char target[path_len];
    char name[path_len];
    char why[message_len];

    if (cookie == nullptr)
        return 0;
    int home = open_home(account, false, false, why, sizeof(why));
    if (home < 0) {
        say_refused("priv link", account != nullptr ? account : "no account", why);
        return 0;
    }
    if (!has_priv_file(home) ||
        !format_path(target, sizeof(target), "%s/%s/%s", home_root, account, priv_name)) {
        close(home);
        say_refused("priv link", account, "no priv file");
        return 0;
    }
    for (int i = 0; i < link_tries; i++) {
        uint64_t fresh = 0;
        if (getrandom(&fresh, sizeof(fresh), 0) != static_cast<ssize_t>(sizeof(fresh)))
            break;
        if (fresh == 0)
            continue;
        snprintf(name, sizeof(name), "%s%llX", link_prefix, static_cast<unsigned long long>(fresh));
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
    say_refused("priv link", account, "no fresh link could be made");
    return 0;
}

KVO_API int cli_remove_priv_link(const char *account, uint64_t cookie) {
    char name[path_len];
    char why[message_len];
    struct stat st;

    int home = open_home(account, false, false, why, sizeof(why));
    if (home < 0)
        return -1;
    snprintf(name, sizeof(name), "%s%llX", link_prefix, static_cast<unsigned long long>(cookie));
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
