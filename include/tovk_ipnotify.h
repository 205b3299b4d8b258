/* Host-status notification and host-module reconfiguration: an application
 * follows the state of the SIP gateways of the host module that serves the
 * IP calls of its line's board module, or asks for it once, and makes a host
 * module reread its configuration. Both speak the IP call-control protocol
 * (facility 19, tovk_ipcc.h) with the host module directly.
 *
 * C99 and C++; the functions are the host library's exported C API. */
#ifndef TOVK_IPNOTIFY_H
#define TOVK_IPNOTIFY_H

#include <stddef.h>
#include <stdint.h>

#include "pyrn_export.h"
#include "tovk_res.h"
#include "tovk_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Notification types; only host status is defined. */
#define TOVK_IPCC_NOTIFY_HOST_STATUS 1
/* Gateway entries of one host-status report. */
#define TOVK_IPCC_NOTIFY_GATEWAYS 4

typedef struct args_ipcallcontrol_notify args_ipcallcontrol_notify;
/* The application's callback: (line, notify_type, the block). */
typedef int (*TOVK_IPCC_NOTIFY_CB)(LINE_STRUCT *line, uint32_t notify_type, void *block);

#pragma pack(push, 1)
struct args_ipcallcontrol_notify {
    RES res;
    uint32_t enable;        /* nonzero starts, zero stops notification */
    uint32_t notify_type;   /* TOVK_IPCC_NOTIFY_HOST_STATUS */
    TOVK_IPCC_NOTIFY_CB callback; /* null: ask for the host status once */
    struct {
        uint32_t gateway_status;
        uint32_t gateway_response;
    } gateways[TOVK_IPCC_NOTIFY_GATEWAYS];
};
#pragma pack(pop)
VARNEL_CHECK_SIZE(args_ipcallcontrol_notify, 56);
VARNEL_CHECK_OFFSET(args_ipcallcontrol_notify, callback, 16);
VARNEL_CHECK_OFFSET(args_ipcallcontrol_notify, gateways, 24);

PYRN_API extern const tovk_compat_entry args_ipcallcontrol_notify_compat_info[];

/* Starts (enable set) or stops host-status notification of the line with a
 * callback, or with a null callback asks for the host status once (the
 * gateways filled in). The result is in the block's res. */
PYRN_API void TovkIPCallControlNotify(LINE_STRUCT *line, args_ipcallcontrol_notify *args);
PYRN_API void TovkIntIPCallControlNotify(LINE_STRUCT *line, args_ipcallcontrol_notify *args);

/* Asks a host module to reread its configuration; its answer code (2 when
 * it gave none), or the status of a failed attach, send or wait. The host
 * module is addressed as driver module (host_module - 127) mod 256, so 0
 * names host module 1 (0x81). */
PYRN_API int TovkCallReconfigureHostModule(int host_module);

#ifdef __cplusplus
}
#endif

#endif
