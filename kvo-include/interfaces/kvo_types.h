/* kvo_types.h: types and globals shared by the platform runtime. */
#ifndef KVO_TYPES_H
#define KVO_TYPES_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Platform time: whole seconds, signed 64-bit. */
typedef int64_t kvo_time_t;

/*
 * Seconds between the log manager monitor's checks of blocked work; zero
 * means the monitor never wakes by itself. Defined by the executable.
 */
extern uint32_t vv_blk_wait_time;

#ifdef __cplusplus
}
#endif

#endif /* KVO_TYPES_H */
