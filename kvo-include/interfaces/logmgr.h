/* logmgr.h: the log manager. */
#ifndef KVO_LOGMGR_H
#define KVO_LOGMGR_H

#ifdef __cplusplus
extern "C" {
#endif

/* Starts the log manager's monitor thread for the process called name. */
int logmgr_spawn_monitorthread(const char *name, int flags);

#ifdef __cplusplus
}
#endif

#endif /* KVO_LOGMGR_H */
