// libkitrecplat: a recording platform, preloaded into the service under test
// in place of the platform runtime.
//
// Every platform call and the POSIX calls that matter (system, access,
// fflush, exit) are recorded in order with their arguments and results. It
// does what the platform does as far as the service can tell: it prints,
// formats, and reads and waits on the (virtual) monotonic clock. It makes no
// files: priv links are cookies it hands out.
//
// Set by the test, through the environment:
//   SORVEL_KIT_REFUSE_HOME  any value: create_cli_user_home fails
//   SORVEL_KIT_REFUSE_LINK  comma-separated call numbers (from 1) of
//                           cli_link_priv_file that fail
//   SORVEL_KIT_COOKIES      comma-separated hex cookies handed out in turn;
//                           after the last, each cookie is the previous + 1
#define KVO_RUNTIME_LIBRARY
#include "kvo.h"

#include "../common/kitstate.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#define KIT_API extern "C" __attribute__((visibility("default")))

namespace {

const size_t text_len = 2048;

template <typename Fn> Fn real(const char *name) {
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

// Is n among the comma-separated numbers of the environment variable?
bool listed(const char *var, unsigned long n) {
    const char *list = getenv(var);
    while (list != nullptr && *list != '\0') {
        char *end;
        unsigned long v = strtoul(list, &end, 10);
        if (end == list)
            return false;
        if (v == n)
            return true;
        list = *end == ',' ? end + 1 : end;
    }
    return false;
}

uint64_t cookie_for(unsigned long call) {
    const char *list = getenv("SORVEL_KIT_COOKIES");
    uint64_t cookie = 0xC00C1E00;
    unsigned long i = 0;
    while (list != nullptr && *list != '\0' && i < call) {
        char *end;
        cookie = strtoull(list, &end, 16);
        if (end == list)
            break;
        list = *end == ',' ? end + 1 : end;
        i++;
    }
    return cookie + (call - i);
}

void record_text(const char *call, const char *text) {
    char escaped[text_len * 4];
    kit::escape(text, escaped, sizeof(escaped));
    kit::event("%s(\"%s\")", call, escaped);
}

__attribute__((constructor)) void drop_preload() {
    unsetenv("LD_PRELOAD");
}

// What system() gave, in the same words whichever shell /bin/sh is: "0",
// "exit N", or "signal N" for a command killed by signal N, which a shell
// either reports as its own exit status 128 + N or passes on as its own death
// when it ran the command in its own place.
void record_status(int status) {
    const int shell_signal_base = 128;
    const int signal_max = 64;
    if (status == 0 || status == -1) {
        kit::event("system() = %d", status);
    } else if (WIFSIGNALED(status)) {
        kit::event("system() = signal %d", WTERMSIG(status));
    } else {
        int code = WEXITSTATUS(status);
        if (code > shell_signal_base && code - shell_signal_base <= signal_max)
            kit::event("system() = signal %d", code - shell_signal_base);
        else
            kit::event("system() = exit %d", code);
    }
}

} // namespace

KIT_API int logmgr_spawn_monitorthread(const char *name, int flags) {
    kit::event("logmgr_spawn_monitorthread(\"%s\", %d)", name, flags);
    return 0;
}

KIT_API int create_cli_user_home(const char *account, int flags, const char *descriptor) {
    int rc = getenv("SORVEL_KIT_REFUSE_HOME") != nullptr ? -1 : 0;
    kit::event("create_cli_user_home(\"%s\", %d, \"%s\") = %d", account, flags, descriptor, rc);
    return rc;
}

KIT_API int cli_link_priv_file(const char *account, uint64_t *cookie) {
    static unsigned long calls;
    calls++;
    if (listed("SORVEL_KIT_REFUSE_LINK", calls)) {
        kit::event("cli_link_priv_file(\"%s\") = 0", account);
        return 0;
    }
    *cookie = cookie_for(calls);
    kit::event("cli_link_priv_file(\"%s\") = 1, cookie %" PRIX64, account, *cookie);
    return 1;
}

KIT_API int cli_remove_priv_link(const char *account, uint64_t cookie) {
    kit::event("cli_remove_priv_link(\"%s\", %" PRIX64 ")", account, cookie);
    return 0;
}

KIT_API int kvo_print(const char *format, ...) {
    char text[text_len];
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(text, sizeof(text), format, ap);
    va_end(ap);
    record_text("kvo_print", text);
    fputs(text, stdout);
    static auto flush = real<int (*)(FILE *)>("fflush");
    flush(stdout);
    return n;
}

KIT_API int kvo_snprintf(char *buf, size_t size, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(buf, size, format, ap);
    va_end(ap);
    char call[32];
    snprintf(call, sizeof(call), "kvo_snprintf(%zu, ", size);
    char escaped[text_len * 4];
    kit::escape(buf, escaped, sizeof(escaped));
    kit::event("%s\"%s\")", call, escaped);
    return n;
}

KIT_API kvo_time_t kvo_get_time(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    kit::event("kvo_get_time() = %lld", static_cast<long long>(ts.tv_sec));
    return ts.tv_sec;
}

KIT_API int kvo_milli_sleep(uint32_t ms) {
    kit::event("kvo_milli_sleep(%u)", ms);
    struct timespec ts = {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    return nanosleep(&ts, nullptr);
}

KIT_API int system(const char *command) {
    record_text("system", command);
    static auto run = real<int (*)(const char *)>("system");
    int status = run(command);
    record_status(status);
    return status;
}

KIT_API int access(const char *path, int mode) noexcept {
    static auto check = real<int (*)(const char *, int)>("access");
    int rc = check(path, mode);
    kit::event("access(\"%s\", %s) = %d", path, mode == F_OK ? "F_OK" : "?", rc);
    return rc;
}

KIT_API int fflush(FILE *stream) {
    kit::event("fflush(%s)", stream == stdout ? "stdout" : "?");
    static auto flush = real<int (*)(FILE *)>("fflush");
    return flush(stream);
}

KIT_API void exit(int status) noexcept {
    kit::event("exit(%d)", status);
    static auto leave = real<void (*)(int)>("exit");
    leave(status);
    _exit(status);
}
