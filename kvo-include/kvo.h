/*
 * kvo.h: the storage platform's runtime interface, as a program sees it.
 *
 * A program includes this one header. It declares the runtime operations
 * (printing, time, sleeping, the log manager, the CLI account services) and
 * defines the global vv_blk_wait_time, which the platform libraries refer to
 * and the executable carries.
 */
#ifndef KVO_H
#define KVO_H

#include "interfaces/kvo_types.h"
#include "interfaces/kvo_runtime.h"
#include "interfaces/logmgr.h"
#include "interfaces/cli_account.h"

/*
 * The executable defines vv_blk_wait_time; the platform libraries only refer
 * to it. Library sources define KVO_RUNTIME_LIBRARY before including this.
 */
#ifndef KVO_RUNTIME_LIBRARY
#ifdef __cplusplus
extern "C" {
#endif
__attribute__((visibility("default"))) uint32_t vv_blk_wait_time = 0;
#ifdef __cplusplus
}
#endif
#endif

#endif /* KVO_H */
