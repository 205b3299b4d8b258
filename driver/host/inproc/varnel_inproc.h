/* The in-process host of the board driver core: the core linked into the
 * calling process, its device entry points called directly (the user copy
 * is a plain memory copy). It needs nothing running, which makes it the
 * embedded default for a single process.
 *
 * The core starts on the first open, with the built-in configuration and
 * no pause between module discovery and post-discovery (the environment
 * variable VARNEL_INPROC_PAUSE_MS sets another pause, in ms).
 *
 * Process keys. Each descriptor carries the process key it was opened with:
 * by default the process id, or a key the opening thread set with
 * varnel_inproc_process_key_set, so that one program can play several
 * processes (an application and a virtual module, for example).
 * varnel_inproc_process_end ends such a "process" as the kernel ends a
 * killed one: its requests sleeping in the driver are interrupted and every
 * descriptor of its key is closed, which is its last close. A descriptor
 * closed while requests run on it is released when the last one returns. */
#ifndef VARNEL_INPROC_H
#define VARNEL_INPROC_H

#include "pyrn_export.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VARNEL_INPROC_PAUSE_ENV "VARNEL_INPROC_PAUSE_MS"

/* Descriptors the host hands out at once. */
#define VARNEL_INPROC_MAX_FDS 4096

/* The device operations (the host library's inproc slot). open returns a
 * descriptor of this host's numbering or -1 with errno (ENODEV when the
 * core cannot start, EMFILE when every descriptor is in use, the open's
 * errno); ioctl returns 0 or -1 with the request's errno; close 0 or -1
 * (EBADF). */
int varnel_inproc_open(const char *path, int flags);
int varnel_inproc_ioctl(int fd, unsigned long request, void *record);
int varnel_inproc_close(int fd);

/* The calling thread's process key for later opens; -1 restores the
 * default (the process id). Keys are the driver's `dev`: any value but -1. */
PYRN_API void varnel_inproc_process_key_set(int key);
PYRN_API int varnel_inproc_process_key(void);

/* Ends the process of a key: closes its descriptors, interrupts its
 * requests that sleep in the driver and returns once they have returned
 * and every descriptor is released. The count of descriptors closed. */
PYRN_API int varnel_inproc_process_end(int key);

/* Descriptors open now. */
int varnel_inproc_open_count(void);

/* Stops the core when no descriptor is open (tests start afresh): 0, or -1
 * with EBUSY. The next open starts it again. */
int varnel_inproc_shutdown(void);

#ifdef __cplusplus
}
#endif

#endif
