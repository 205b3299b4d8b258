/* Operating-system layer of the host API core: the only code that touches
 * the board driver's device, the clock, directories and the process-local
 * locks. Internal to the library (and its tests).
 *
 * Device seam. The board driver core is hosted three ways: as the kernel
 * module behind a character device, as the user-space driver host behind a
 * Unix-domain socket, and linked into the calling process. tovk_open(),
 * tovk_ioctl() and tovk_close() reach it through one operations table per
 * host, chosen when the device node "/dev/varnel" is opened:
 *
 *   VARNEL_DEVICE=<path>          the character device at <path>
 *   VARNEL_DEVICE=unix:<socket>   the driver host listening on <socket>
 *   VARNEL_DEVICE=inproc          the driver core in this process
 *   unset                         "/dev/varnel" when it is a character device,
 *                                 else the default socket when a driver host
 *                                 listens there, else in-process.
 *
 * A backend installed with tovk_device_set_backend() takes precedence over
 * the selection (tests and the demonstration use a scripted device). Every
 * descriptor remembers the backend that opened it, so a backend change does
 * not misroute the requests of descriptors already open. Other paths given to
 * tovk_open() are ordinary files. */
#ifndef TOVK_OS_H
#define TOVK_OS_H

#include <stdint.h>

#include "pyrn_export.h"
#include "tovk_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Device backends ---------------------------------------------------- */

/* One host of the driver. open() returns a descriptor of the backend's own
 * numbering (or -1 with errno set); ioctl() returns the system call's result
 * (-1 with errno on failure); close() returns 0 or -1.
 *
 * A request in flight holds its descriptor, as the kernel holds a file for a
 * system call in flight: tovk_close() of a descriptor with requests in
 * flight refuses every later request on it and calls close() when the last
 * one has returned, so the backend never gives the number to another open
 * while a request made on the first is on its way. hangup() (may be null)
 * ends the sleeps of the requests in flight on fd at such a close, for a
 * backend whose close ends them (a stream to a driver host that will not
 * answer); it does not release fd. */
struct tovk_device_ops {
    const char *name;
    int (*open)(const char *path, int flags);
    int (*ioctl)(int fd, unsigned long request, void *record);
    int (*close)(int fd);
    void (*hangup)(int fd);
};

enum tovk_device_kind {
    TOVK_DEVICE_CHARDEV = 0,   /* kernel module: open/ioctl/close system calls */
    TOVK_DEVICE_UNIX = 1,      /* user-space driver host over a Unix socket */
    TOVK_DEVICE_INPROC = 2,    /* driver core linked into this process */
    TOVK_DEVICE_KIND_COUNT = 3
};

/* Where a driver host listens when VARNEL_DEVICE does not say. */
#define TOVK_DEFAULT_SOCKET_PATH "/run/varnel/varneld.sock"
#define TOVK_DEVICE_ENV "VARNEL_DEVICE"

/* Installs a backend that serves every later device open (null: back to
 * the selection by VARNEL_DEVICE). */
PYRN_API void tovk_device_set_backend(const struct tovk_device_ops *ops);
/* Fills the slot of one driver host (the driver hosts register here when
 * they are linked in); null restores the built-in entry. */
PYRN_API void tovk_device_set_slot(enum tovk_device_kind kind, const struct tovk_device_ops *ops);
/* The slot the selection picks at this moment (for traces and tests);
 * *path_out receives the path or socket to open. */
PYRN_API enum tovk_device_kind tovk_device_select(const char **path_out);

/* ---- Device and file access ----------------------------------------------- */

PYRN_API int tovk_open(const char *path, int flags);
PYRN_API int tovk_close(int fd);
PYRN_API int tovk_ioctl(int fd, unsigned long request, void *record);
PYRN_API int _tovk_open(const char *path, int flags);
PYRN_API int _tovk_close(int fd);
PYRN_API int _tovk_ioctl(int fd, unsigned long request, void *record);

/* Opens "/dev/varnel" read-only: 1 and *fd set, or 0. */
PYRN_API int _tovk_sysdep_open(int *fd);
/* A request on the line's driver descriptor. */
PYRN_API int _tovk_sysdep_ioctl(LINE_STRUCT *line, unsigned long request, void *record);
PYRN_API void _tovk_sysdep_close(int *fd);
/* The system's text for an error number. */
PYRN_API const char *_tovk_sysdep_get_perror_msg(int err);

/* Directory listing: _tovk_readdir gives the next entry's name or null. */
PYRN_API void *_tovk_opendir(const char *path);
PYRN_API const char *_tovk_readdir(void *dir);
PYRN_API void _tovk_closedir(void *dir);

/* ---- Clocks ------------------------------------------------------------------ */

/* The millisecond clock (wraps at 32 bits): the process's clock ticks from
 * times() scaled to milliseconds by the system's tick rate. */
PYRN_API uint32_t _tovk_sysdep_millitime(void);
/* The tick count itself. */
PYRN_API uint32_t _tovk_sysdep_times(void);
/* Replaces the millisecond clock (tests); null restores the system clock. */
PYRN_API void tovk_sysdep_set_millitime_source(uint32_t (*source)(void));
/* The driver's clock: TOVK_GET_TIME_INFO on fd, or on a fresh descriptor
 * when fd is -1; falls back to times(). */
PYRN_API uint32_t _tovk_do_times_x(int fd);
/* Tick rate the driver reported with its clock (0 until then). */
PYRN_API extern uint32_t _tovk_driver_hz;
/* Re-initialises the driver: the request's result, or -1. */
PYRN_API int tovk_driver_reinit(void);

/* ---- Packet version ------------------------------------------------------------ */

/* The system's packet version: 1 until the first attach, then the driver's. */
PYRN_API extern uint32_t _tovk_pkt_version;

/* ---- Driver access ---------------------------------------------------------- */

/* Opens the device and checks the interface version into *ver: 0 done, 1 the
 * device could not be opened, 2 the version request failed or the interface
 * is not 36 (the device is closed again). */
PYRN_API int _tovk_establish_driver_access(int *fd, tovk_ver *ver);
PYRN_API void _tovk_destroy_driver_access(int *fd);
/* Frees the DATA packets kept for a line's next receives (detach). */
PYRN_API void _tovk_line_release_held(LINE_STRUCT *line);

/* ---- Process-local critical sections ---------------------------------------- */

/* 0: trace settings and output; 1: activity-notification list; 2: system
 * load monitor. */
#define TOVK_CRIT_SEC_TRACE 0
#define TOVK_CRIT_SEC_NOTIFY 1
#define TOVK_CRIT_SEC_LOAD_MONITOR 2
#define TOVK_NUM_CRIT_SECS 3

PYRN_API void *_tovk_sysdep_enter_crit_sec(int index);
PYRN_API void _tovk_sysdep_leave_crit_sec(void *handle);

/* ---- Cross-process lock files ------------------------------------------------- */

#define TOVK_LOCK_ATTEMPTS 11
#define TOVK_LOCK_PATH_MAX 111

/* Takes the lock named name: the open descriptor, or -1. */
PYRN_API int _tovk_sysdep_lock_across_procs(const char *name);
PYRN_API void _tovk_sysdep_unlock_across_procs(const char *name, int fd);
/* The pause between two attempts in milliseconds (1000 by default; tests
 * make it short). */
PYRN_API void tovk_sysdep_set_lock_retry_ms(uint32_t ms);
/* Forms the lock file's path into buf: its length, or -1 when it does not
 * fit (at most TOVK_LOCK_PATH_MAX characters). */
PYRN_API int _tovk_lock_file_path(const char *name, char *buf, unsigned size);

/* ---- Allocator ------------------------------------------------------------------ */

typedef void *(*TOVK_ALLOC_FUNC)(unsigned long size, int unit, int kind);
typedef void (*TOVK_FREE_FUNC)(void *ptr, int unit, int kind);

PYRN_API void *_tovk_alloc_func(unsigned long size, int unit, int kind);
PYRN_API void _tovk_free_func(void *ptr, int unit, int kind);
/* Calls of _tovk_alloc_func and _tovk_free_func since the process started
 * (tests check that a path allocates nothing). */
PYRN_API uint64_t tovk_mem_alloc_calls(void);
PYRN_API uint64_t tovk_mem_free_calls(void);

/* ---- Trace calls (the tracing module supplies the real ones) -------------------- */

/* Level masks. */
#define TOVK_DBG_INFO 0x04
#define TOVK_DBG_ERROR 0x08
#define TOVK_DBG_CFG 0x0C
#define TOVK_DBG_ALWAYS (-1)

PYRN_API void _tovk_debug(LINE_STRUCT *line, int mask, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
PYRN_API void _tovk_debug_func_entry(LINE_STRUCT *line, const char *name, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
PYRN_API void _tovk_debug_func_exit(LINE_STRUCT *line, const char *name, RES *res,
                                    const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
PYRN_API void _tovk_debug_pkt(LINE_STRUCT *line, const unsigned char *pkt, unsigned len, int sent);

/* Tests: every trace line the library forms also goes to this sink (without
 * its time stamp) when one is set, whatever the debug mode. */
typedef void (*TOVK_TRACE_SINK)(LINE_STRUCT *line, int mask, const char *text);
PYRN_API void tovk_trace_set_sink(TOVK_TRACE_SINK sink);

/* ---- Driver status into RES ------------------------------------------------------- */

/* 0 when status is 0 (RES untouched); otherwise RES = (2, mapped code), 1. */
PYRN_API int _tovk_set_res_gdi_sts_int(RES *res, uint32_t status);
/* The name of a driver status ("GDI_STS_..."), or "GDI_STS_? <code>". */
PYRN_API const char *_tovk_gdi_sts_name(uint32_t status);

/* ---- Neighbouring services (their modules supply the real ones) ------------------ */

struct args_packet;

/* Call control: creates the process's CPU-load and memory-usage monitors
 * once; every successful session attach calls it. */
PYRN_API void InitSystemLoadMonitor(void);
/* Tracing: a HOST_CTRL EXT_DEBUG request for the line. */
PYRN_API void _tovk_handle_ext_dbg_req(LINE_STRUCT *line, struct args_packet *args);

#ifdef __cplusplus
}
#endif

#endif
