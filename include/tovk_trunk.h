/* Trunk information and status monitor: an application with a line on a
 * board module learns the module's trunk and IP ports, and follows the
 * state of their links (layer 1 of a port, layer 2 of a B-channel range)
 * through the module's call control.
 *
 * C99 and C++; the functions are the host library's exported C API. */
#ifndef TOVK_TRUNK_H
#define TOVK_TRUNK_H

#include <stdint.h>

#include "pyrn_export.h"
#include "tovk_res.h"
#include "tovk_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TOVK_TRUNK_MAX_PORTS 9

#pragma pack(push, 1)
typedef struct TRUNK_PORT_INFO {
    int64_t port;           /* 0xFFFF until PORT_ID is read */
    int64_t num_bchannels;  /* 0xFFFF until NUM_BCHANNEL is read */
    int64_t start_bchannel; /* first B-channel; 0 until read */
    int32_t port_config;    /* QZxPortConfig; 24 until read */
    int64_t line_encoding;  /* QZxLineEncoding; 1 until read */
} TRUNK_PORT_INFO;

typedef struct TRUNK_STATUS_EVENT {
    int64_t module;
    int64_t port;
    int64_t link_state;     /* 1 up, 0 down */
    int64_t layer;          /* 0 layer 1 of the port, 1 layer 2 of B-channels */
    int32_t alarm_bits;
    int32_t error_bits;
    int64_t start_bchannel;
    int64_t end_bchannel;
} TRUNK_STATUS_EVENT;

typedef struct TRUNK_INFO {
    int64_t timeout;        /* ms to wait for the answer */
    int64_t module;         /* TovkTrunkInfoGet: MODULE_ID of the answer */
    int64_t port_count;     /* entries filled (TovkTrunkInfoGet fills from entry 0) */
    TRUNK_PORT_INFO ports[TOVK_TRUNK_MAX_PORTS];
    TRUNK_STATUS_EVENT status;  /* the last STATUS_UPDATE received */
    uint8_t monitor_addr[4];    /* facility, channel, module, machine; all 0: the line's own; no other is taken */
    RES res;
} TRUNK_INFO;
#pragma pack(pop)
VARNEL_CHECK_SIZE(TRUNK_PORT_INFO, 36);
VARNEL_CHECK_SIZE(TRUNK_STATUS_EVENT, 56);
VARNEL_CHECK_SIZE(TRUNK_INFO, 24 + 9 * 36 + 56 + 4 + 8);

/* 0, -1 no line, -2 failure (res says why). A time-out of 0 waits the
 * library's default. */
PYRN_API int TovkTrunkInfoGet(LINE_STRUCT *line, TRUNK_INFO *info);
/* 0, -1 no line, -2 call control not running, -3 not sent (also for a
 * monitor address other than the line's own: res 2, APIERR_BADPARAMETER),
 * -4 no answer. */
PYRN_API int TovkTrunkMonitorStart(LINE_STRUCT *line, TRUNK_INFO *info);
PYRN_API int TovkTrunkMonitorStop(LINE_STRUCT *line, TRUNK_INFO *info);
/* 0 an update came (in status), -1 no line, -2 call control not running,
 * -3 the wait failed. */
PYRN_API int TovkTrunkMonitorEventGet(LINE_STRUCT *line, TRUNK_INFO *info);

#ifdef __cplusplus
}
#endif

#endif
