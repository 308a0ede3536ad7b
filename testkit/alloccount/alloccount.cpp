// libkitalloccount: preloaded into the service under test, it counts every
// heap allocation of the process and, each time the process runs a command
// through system() or starts a pause through kvo_milli_sleep(), records one
// line in the run's events:
//
//   look N system|pause allocs A rss-kb R anon-kb P hwm-kb H fds F threads T
//        children C
//
// N counts the looks from 1; A is the number of allocations so far (malloc,
// calloc, realloc, the aligned kinds, and operator new, which comes down to
// malloc); R, P and H are the resident memory, the part of it that is the
// process's own (not pages of mapped files) and the peak; F the open file
// descriptors; T the threads; C the children of the main thread that exist
// at that moment (a child not yet reaped, a zombie, counts). Since the
// service runs one command per cycle (and one pause per paused poll), two
// lines a cycle apart show what one cycle cost the process. The look itself
// allocates nothing. The line is defined once, in common/lookline.h.
//
// Under AddressSanitizer, whose runtime owns malloc, nothing is counted and
// A is -1; the rest of the line is still there.
#include "../common/kitstate.h"
#include "../common/lookline.h"

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#define KIT_API extern "C" __attribute__((visibility("default")))

namespace {

std::atomic<uint64_t> allocations{0};
std::atomic<uint64_t> looks{0};

#ifdef __SANITIZE_ADDRESS__
constexpr bool counting = false;
#else
constexpr bool counting = true;

void counted() {
    allocations.fetch_add(1, std::memory_order_relaxed);
}
#endif

// Reads a small file of /proc into buf without the heap; false on failure.
bool read_small(const char *path, char *buf, size_t len) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    size_t got = 0;
    ssize_t n;
    while (got + 1 < len && (n = read(fd, buf + got, len - 1 - got)) != 0) {
        if (n < 0) {
            if (errno == EINTR)
                continue;
            close(fd);
            return false;
        }
        got += static_cast<size_t>(n);
    }
    buf[got] = '\0';
    close(fd);
    return true;
}

// The number after "key" in a /proc status text, or -1.
long long field(const char *text, const char *key) {
    const char *p = strstr(text, key);
    if (p == nullptr)
        return -1;
    return strtoll(p + strlen(key), nullptr, 10);
}

// Entries of a /proc directory, "." and ".." left out, without the heap.
long long entries(const char *path) {
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    alignas(8) char buf[4096];
    long long count = 0;
    long n;
    while ((n = syscall(SYS_getdents64, fd, buf, sizeof(buf))) > 0) {
        for (long off = 0; off < n;) {
            const auto *d = reinterpret_cast<const struct dirent64 *>(buf + off);
            if (strcmp(d->d_name, ".") != 0 && strcmp(d->d_name, "..") != 0)
                count++;
            off += d->d_reclen;
        }
    }
    close(fd);
    return n < 0 ? -1 : count;
}

long long words(const char *text) {
    long long count = 0;
    for (const char *p = text; *p != '\0'; p++)
        if (*p != ' ' && *p != '\n' && (p[1] == ' ' || p[1] == '\n' || p[1] == '\0'))
            count++;
    return count;
}

void look(const char *where) {
    uint64_t n = looks.fetch_add(1) + 1;
    kit::LookFigures f;
    f.allocs = counting ? static_cast<long long>(allocations.load()) : -1;
    char status[8192];
    if (read_small("/proc/self/status", status, sizeof(status))) {
        f.rss_kb = field(status, "VmRSS:");
        f.anon_kb = field(status, "RssAnon:");
        f.hwm_kb = field(status, "VmHWM:");
        f.threads = field(status, "Threads:");
    }
    // The descriptor that lists /proc/self/fd is open while it is listed.
    f.fds = entries("/proc/self/fd");
    if (f.fds > 0)
        f.fds--;
    char path[64];
    char children[4096];
    pid_t self = getpid();
    snprintf(path, sizeof(path), "/proc/%d/task/%d/children", self, self);
    if (read_small(path, children, sizeof(children)))
        f.children = words(children);
    char line[512];
    if (kit::format_look(line, sizeof(line), static_cast<unsigned long long>(n), where, f))
        kit::event("%s", line);
}

} // namespace

KIT_API int system(const char *command) {
    using system_fn = int (*)(const char *);
    static auto real = reinterpret_cast<system_fn>(dlsym(RTLD_NEXT, "system"));
    look("system");
    return real(command);
}

KIT_API int kvo_milli_sleep(uint32_t ms) {
    using sleep_fn = int (*)(uint32_t);
    static auto real = reinterpret_cast<sleep_fn>(dlsym(RTLD_NEXT, "kvo_milli_sleep"));
    look("pause");
    return real(ms);
}

#ifndef __SANITIZE_ADDRESS__
// glibc's own allocator under its exported internal names: no lookup needed,
// so the counting works from the first allocation of the process on. The
// names are glibc's, reserved to it and used here as it exports them.
// NOLINTBEGIN(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *ptr, size_t size);
void *__libc_memalign(size_t alignment, size_t size);
void *__libc_valloc(size_t size);
void *__libc_pvalloc(size_t size);
}
// NOLINTEND(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)

KIT_API void *malloc(size_t size) {
    counted();
    return __libc_malloc(size);
}

KIT_API void *calloc(size_t count, size_t size) {
    counted();
    return __libc_calloc(count, size);
}

KIT_API void *realloc(void *ptr, size_t size) {
    counted();
    return __libc_realloc(ptr, size);
}

KIT_API void *reallocarray(void *ptr, size_t count, size_t size) {
    if (size != 0 && count > SIZE_MAX / size) {
        errno = ENOMEM;
        return nullptr;
    }
    counted();
    return __libc_realloc(ptr, count * size);
}

KIT_API void *memalign(size_t alignment, size_t size) {
    counted();
    return __libc_memalign(alignment, size);
}

KIT_API void *aligned_alloc(size_t alignment, size_t size) {
    counted();
    return __libc_memalign(alignment, size);
}

KIT_API int posix_memalign(void **out, size_t alignment, size_t size) {
    if (alignment % sizeof(void *) != 0 || (alignment & (alignment - 1)) != 0)
        return EINVAL;
    counted();
    void *p = __libc_memalign(alignment, size);
    if (p == nullptr)
        return ENOMEM;
    *out = p;
    return 0;
}

KIT_API void *valloc(size_t size) {
    counted();
    return __libc_valloc(size);
}

KIT_API void *pvalloc(size_t size) {
    counted();
    return __libc_pvalloc(size);
}
#endif
