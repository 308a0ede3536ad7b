/* kvo_runtime.h: printing, formatting, time and sleeping. */
#ifndef KVO_RUNTIME_H
#define KVO_RUNTIME_H

#include "kvo_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Writes the formatted text to standard output. */
int kvo_print(const char *format, ...) __attribute__((format(printf, 1, 2)));

/* Writes at most size - 1 characters and a terminating zero into buf. */
int kvo_snprintf(char *buf, size_t size, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

/* Whole seconds; the difference of two readings is the time between them. */
kvo_time_t kvo_get_time(void);

/* Blocks the calling thread for ms milliseconds. */
int kvo_milli_sleep(uint32_t ms);

#ifdef __cplusplus
}
#endif

#endif /* KVO_RUNTIME_H */
