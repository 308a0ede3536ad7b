/*
 * Gives each process of a kit run its view of the shared run: paths inside the folder named by the
 * kit variable, the KitState file mapped shared on first use and then cached, and the events file
 * opened once for appending. event() counts each line against the shared event limit before
 * writing it. runaway() records only the first reason and writes its marker line through
 * write_line, so that line is neither counted nor limited. escape() stands apart from the rest.
 */
#include "kitstate.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace kit {

// Fails when the variable is unset or the joined path would be cut: a 4096-byte buffer takes at
// most 4095 characters.
bool kit_path(const char *name, char *out, unsigned long out_len) {
    const char *dir = getenv(dir_env);
    if (dir == nullptr)
        return false;
    int n = snprintf(out, out_len, "%s/%s", dir, name);
    return n > 0 && static_cast<unsigned long>(n) < out_len;
}

// Only a successful mapping is cached, so outside a kit run every call tries again and returns
// nullptr. The descriptor is closed at once because the mapping stays valid without it.
KitState *state() {
    static KitState *mapped;
    if (mapped != nullptr)
        return mapped;
    char path[4096];
    if (!kit_path("state", path, sizeof(path)))
        return nullptr;
    int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    void *p = mmap(nullptr, sizeof(KitState), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (p == MAP_FAILED)
        return nullptr;
    mapped = static_cast<KitState *>(p);
    return mapped;
}

namespace {

// The descriptor is opened on first use and kept; a failed open is tried again on the next line.
void write_event(const char *format, va_list ap) {
    static int fd = -1;
    if (fd < 0) {
        char path[4096];
        if (!kit_path("events", path, sizeof(path)))
            return;
        fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0)
            return;
    }
    char line[2048];
    // Longer text is cut: a 3000-character line gives n 3000, which is clamped to 2046, and the
    // newline makes 2047 bytes.
    int n = vsnprintf(line, sizeof(line) - 1, format, ap);
    if (n < 0)
        return;
    if (static_cast<size_t>(n) > sizeof(line) - 2)
        n = sizeof(line) - 2;
    line[n++] = '\n';
    // One write per line: lines of different processes never interleave.
    if (write(fd, line, static_cast<size_t>(n)) < 0)
        return;
}

void write_line(const char *format, ...) __attribute__((format(printf, 1, 2)));

void write_line(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    write_event(format, ap);
    va_end(ap);
}

} // namespace

void event(const char *format, ...) {
    KitState *s = state();
    if (s != nullptr) {
        uint64_t limit = s->event_limit.load();
        // fetch_add counts every attempt. With a limit of 5, the calls that see 0 to 4 write, and
        // the sixth is the first runaway. A limit of 0 turns the check off.
        if (limit != 0 && s->events.fetch_add(1) >= limit) {
            runaway(Runaway::events);
            return;
        }
    }
    va_list ap;
    va_start(ap, format);
    write_event(format, ap);
    va_end(ap);
}

void runaway(Runaway why) {
    KitState *s = state();
    if (s == nullptr)
        return;
    uint32_t none = 0;
    // The first reason is the one recorded; the harness ends the run.
    if (s->runaway.compare_exchange_strong(none, static_cast<uint32_t>(why)))
        write_line("runaway");
}

void escape(const char *text, char *out, unsigned long out_len) {
    unsigned long o = 0;
    // put always keeps one byte for the terminator, so long text is cut rather than overrunning
    // out; with out_len 0 nothing is written at all.
    auto put = [&](char c) {
        if (o + 1 < out_len)
            out[o++] = c;
    };
    for (const char *p = text; p != nullptr && *p != '\0'; p++) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c == '\n') {
            put('\\');
            put('n');
        } else if (c == '\\' || c == '"') {
            put('\\');
            put(static_cast<char>(c));
        } else if (c < 0x20 || c >= 0x7f) {
            char hex[5];
            snprintf(hex, sizeof(hex), "\\x%02x", c);
            for (char h : hex)
                if (h != '\0')
                    put(h);
        } else {
            put(static_cast<char>(c));
        }
    }
    if (out_len > 0)
        out[o] = '\0';
}

} // namespace kit
