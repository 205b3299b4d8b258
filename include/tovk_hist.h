/* The driver's trace history as text, and the line dump.
 *
 * The driver keeps its history in rings (one per board module and channel,
 * one of its own, one per application session). These operations read a
 * ring through the driver's device, or from a saved file, and print every
 * record with its time of day: device requests by name, texts, and each
 * board packet as bytes and command by command. They also add a text to
 * the driver's history, clear a history, switch the history off, and print
 * a line structure field by field. C99 and C++. */
#ifndef TOVK_HIST_H
#define TOVK_HIST_H

#include <stdint.h>
#include <stdio.h>
#include <time.h>

#include "pyrn_export.h"
#include "tovk_res.h"
#include "tovk_types.h"
#include "varnel_ioctl.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Argument block of the history operations. */
typedef struct TOVK_PACKED args_dh {
    RES res;
    FILE *fp;                    /* open stream to print to */
    int32_t unit;                /* unit ordinal (history by unit) */
    uint8_t unused_20[16];
    int32_t continuous_output;   /* nonzero: keep printing new records until the device fails */
    uint32_t module;
    uint32_t channel;
    int32_t raw_dump;            /* 0 records as text, 1 hexadecimal dump, 2 or more the bytes unchanged */
} args_dh;
VARNEL_CHECK_SIZE(args_dh, 52);

/* Record kinds of the history (bits 0-6 of a record's code). */
#define TOVK_HIST_KIND_DEBUG 1
#define TOVK_HIST_KIND_STRING 2
#define TOVK_HIST_KIND_INIT 3
#define TOVK_HIST_KIND_OPEN 4
#define TOVK_HIST_KIND_CLOSE 5
#define TOVK_HIST_KIND_IOCTL 6
#define TOVK_HIST_KIND_IOCTL_RET 7

/* The module number that selects an application history by index. */
#define TOVK_HIST_APP_MODULE 254
/* The module number that selects the driver's own history (its start-up
 * displays, status records and device-request trace). */
#define TOVK_HIST_DRIVER_MODULE 0xFFFF

PYRN_API extern const tovk_compat_entry args_dh_compat_info[];

PYRN_API void TovkHistoryDump(LINE_STRUCT *line, args_dh *args);
PYRN_API void TovkIntHistoryDump(LINE_STRUCT *line, args_dh *args);
PYRN_API void TovkHistoryDumpUnit(args_dh *args);
PYRN_API void TovkIntHistoryDumpUnit(args_dh *args);
PYRN_API void TovkHistoryDumpModChan(args_dh *args);
PYRN_API void TovkIntHistoryDumpModChan(args_dh *args);
PYRN_API void TovkHistoryClear(LINE_STRUCT *line, args_dh *args);
PYRN_API void TovkIntHistoryClear(LINE_STRUCT *line, args_dh *args);
PYRN_API void TovkHistoryClearUnit(args_dh *args);
PYRN_API void TovkIntHistoryClearUnit(args_dh *args);
PYRN_API void TovkHistoryClearModChan(args_dh *args);
PYRN_API void TovkIntHistoryClearModChan(args_dh *args);

/* Adds a formatted text (1023 characters at most) to the driver's own
 * history; without a line the device is opened for the call. */
PYRN_API void ZfkHistoryAddString(LINE_STRUCT *line, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
/* Switches the driver's history off (a clear switches it on again). */
PYRN_API void ZfkHistoryDisable(LINE_STRUCT *line);

/* The dump engine: the history of module/channel on an open device. */
PYRN_API void _tovk_dump_history(int fd, FILE *out, uint32_t module, uint32_t channel, int unused,
                                 const tovk_ver *ver, int raw_mode, int continuous);
/* A history saved to a file (a ring whose oldest byte is at offset). */
PYRN_API void _tovk_dump_hist_file(FILE *in, long offset, FILE *out, int set_version, uint32_t pkt_version);
/* TOVK_CLEAR_HISTORY: the device request's result. */
PYRN_API int _tovk_clear_history(int fd, uint32_t module, uint32_t channel);
/* Prints history records (the record walk of the dump). */
PYRN_API void _tovk_print_history_records(FILE *out, const unsigned char *buf, uint32_t size);
/* Prints bytes as the hexadecimal raw dump (mode 1) or unchanged (2). */
PYRN_API void _tovk_print_history_raw(FILE *out, const unsigned char *buf, uint32_t size, int raw_mode);

/* The clocks of the dump: the host's time in seconds and a pause (tests
 * inject their own; null restores the system's). */
typedef struct tovk_hist_clock {
    time_t (*now)(void);
    void (*sleep_ms)(unsigned ms);
} tovk_hist_clock;
PYRN_API void tovk_hist_set_clock(const tovk_hist_clock *clock);
/* Forgets the dump state of the process (zero point, once-only adjustment,
 * module map): tests. */
PYRN_API void tovk_hist_reset(void);

/* Prints the line structure field by field. */
PYRN_API void TovkLineDumpStructure(LINE_STRUCT *line, FILE *fp);

#ifdef __cplusplus
}
#endif

#endif
