/* Call control: the argument record shared by the call-control operations.
 *
 * args_cc is packed (no gaps, 3,573 bytes in the current layout). Unlike the
 * other argument records its result block does not stand first: it follows
 * the call set-up fields. Reserved stretches are carried, never read. */
#ifndef TOVK_CC_H
#define TOVK_CC_H

#include <stdint.h>

#include "pyrn_export.h"
#include "tovk_res.h"
#include "tovk_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TOVK_CALL_RES_SIZE 3023

#pragma pack(push, 1)
/* The call information block of args_cc (cres) and args_telephone
 * (call_res): numbers, names and the SIP Call-ID of a call. */
typedef struct call_res {
    uint32_t call_type;          /* the set-up wait stores 4 */
    char called_pn[256];
    char called_ps[256];         /* called subaddress */
    char calling_pn[256];
    char calling_ps[256];        /* calling subaddress */
    char redir_num[256];         /* redirecting number; divert: the target */
    uint32_t redir_reason;       /* 0 none, 1 unconditional, 2 busy, 3 no response */
    uint32_t redir_orig_reason;
    uint32_t redir_counter;
    char name_ident[51];
    int32_t name_char_set;
    char connected_num[32];
    char referred_id[1384];
    char sip_call_id[256];
} call_res;

/* One SIP header the application adds to an outbound call. */
typedef struct ZQ_USER_SIP_HEADER {
    const char *name;            /* at most 63 characters */
    const char *value;           /* at most 127 characters */
} ZQ_USER_SIP_HEADER;

typedef struct args_cc {
    int32_t mode;                     /* ring detection: 0 off, 1 on, -1 static */
    uint32_t call_protocol_code;
    uint32_t cause;
    int64_t timeout;                  /* ms; 0 waits without limit */
    char *calling_party;
    char orig_called_num[256];
    uint8_t calling_party_presentation;
    uint8_t calling_party_screening;
    uint32_t call_type;
    uint32_t call_mode;
    char *phonenum;
    uint32_t state;
    RES res;
    call_res cres;                    /* call information block */
    int (*func)(LINE_STRUCT *, void *);
    void *arg;
    const char *zqcall_file;          /* user preference file of the start-up */
    uint8_t reserved_3361[12];
    uint32_t set_log_file;            /* nonzero: log_file names the trace file */
    const char *log_file;
    LINE_STRUCT *lp_second_channel;
    uint32_t enquiry;
    uint32_t calls_on_hold;
    uint32_t ie_count;
    uint32_t ie_length;
    uint8_t *ie_data;
    uint32_t cause_location;
    char name_ident[51];
    int32_t name_char_set;
    uint8_t reserved_3476[4];
    char connected_num[32];
    uint8_t connected_num_type;
    uint8_t connected_num_plan;
    uint8_t connected_num_presentation;
    uint8_t connected_num_screening;
    uint8_t override_calling_plan;
    uint8_t override_calling_type;
    uint32_t subcause;
    uint32_t transport;
    uint32_t user_sip_header_count;
    ZQ_USER_SIP_HEADER *user_sip_headers;
    uint32_t fax_media_feature_tag;
    uint32_t fallback_rtp_reinvite;
    uint32_t sip_headers_buf_size;
    /* An 8-byte pointer: the fields after it keep their places (3558 on),
     * so no reserved bytes follow it. */
    char *sip_headers_buf;
    uint8_t override_called_plan;
    uint8_t override_called_type;
    uint32_t per_call_fax_transport_protocol;
    uint8_t retry_number;
    void *telephone_args;
} args_cc;
#pragma pack(pop)
VARNEL_CHECK_SIZE(call_res, TOVK_CALL_RES_SIZE);
VARNEL_CHECK_OFFSET(call_res, called_pn, 4);
VARNEL_CHECK_OFFSET(call_res, redir_num, 1028);
VARNEL_CHECK_OFFSET(call_res, redir_reason, 1284);
VARNEL_CHECK_OFFSET(call_res, name_ident, 1296);
VARNEL_CHECK_OFFSET(call_res, name_char_set, 1347);
VARNEL_CHECK_OFFSET(call_res, connected_num, 1351);
VARNEL_CHECK_OFFSET(call_res, referred_id, 1383);
VARNEL_CHECK_OFFSET(call_res, sip_call_id, 2767);
VARNEL_CHECK_SIZE(args_cc, 3573);
VARNEL_CHECK_OFFSET(args_cc, state, 302);
VARNEL_CHECK_OFFSET(args_cc, orig_called_num, 28);
VARNEL_CHECK_OFFSET(args_cc, calling_party_presentation, 284);
VARNEL_CHECK_OFFSET(args_cc, call_type, 286);
VARNEL_CHECK_OFFSET(args_cc, phonenum, 294);
VARNEL_CHECK_OFFSET(args_cc, res, 306);
VARNEL_CHECK_OFFSET(args_cc, cres, 314);
VARNEL_CHECK_OFFSET(args_cc, func, 3337);
VARNEL_CHECK_OFFSET(args_cc, zqcall_file, 3353);
VARNEL_CHECK_OFFSET(args_cc, set_log_file, 3373);
VARNEL_CHECK_OFFSET(args_cc, log_file, 3377);
VARNEL_CHECK_OFFSET(args_cc, name_ident, 3421);
VARNEL_CHECK_OFFSET(args_cc, lp_second_channel, 3385);
VARNEL_CHECK_OFFSET(args_cc, enquiry, 3393);
VARNEL_CHECK_OFFSET(args_cc, ie_data, 3409);
VARNEL_CHECK_OFFSET(args_cc, cause_location, 3417);
VARNEL_CHECK_OFFSET(args_cc, name_char_set, 3472);
VARNEL_CHECK_OFFSET(args_cc, connected_num, 3480);
VARNEL_CHECK_OFFSET(args_cc, override_calling_plan, 3516);
VARNEL_CHECK_OFFSET(args_cc, subcause, 3518);
VARNEL_CHECK_OFFSET(args_cc, transport, 3522);
VARNEL_CHECK_OFFSET(args_cc, user_sip_headers, 3530);
VARNEL_CHECK_OFFSET(args_cc, fax_media_feature_tag, 3538);
VARNEL_CHECK_OFFSET(args_cc, sip_headers_buf_size, 3546);
VARNEL_CHECK_OFFSET(args_cc, sip_headers_buf, 3550);
VARNEL_CHECK_OFFSET(args_cc, override_called_plan, 3558);
VARNEL_CHECK_OFFSET(args_cc, per_call_fax_transport_protocol, 3560);
VARNEL_CHECK_OFFSET(args_cc, retry_number, 3564);
VARNEL_CHECK_OFFSET(args_cc, telephone_args, 3565);

/* Call-control state of a line, in the line's working state behind the
 * fax operations' fields (offset 10225 of LINE_STRUCT). */
#define TOVK_CC_WS_OFFSET 10225
#define TOVK_CP_QUEUE_SIZE 128
#pragma pack(push, 1)
typedef struct tovk_cc_ws {
    void *ecc_data;              /* context of the call-control wait running, or null */
    char *sip_name_cont;         /* where the next characters of a split SIP header name go */
    char *sip_value_cont;        /* the same for a split value */
    uint8_t cp_queue[TOVK_CP_QUEUE_SIZE]; /* call-progress results: kind, value pairs */
    uint8_t cp_queue_read;       /* both indices wrap to 0 at 128 */
    uint8_t cp_queue_write;
    uint8_t cp_milestones;       /* 1 far end alerted, 2 call proceeding */
    uint8_t ecc_notified;        /* the module's call-control session is watched */
    char *post_dial;             /* digits after a called number's '&', or null (malloc; freed at detach) */
    /* The clearing cause of the last release (LOOP_CUR_LOST) the line took
     * in outside a call-control wait, until a release wait reports it or
     * the next call begins. */
    uint8_t release_kept;
    uint32_t release_cause;
    uint32_t release_subcause;
    uint32_t release_location;
} tovk_cc_ws;
#pragma pack(pop)
VARNEL_CHECK_SIZE(tovk_cc_ws, 177);

static inline tovk_cc_ws *tovk_cc_ws_of(LINE_STRUCT *line)
{
    return (tovk_cc_ws *)((uint8_t *)line + TOVK_CC_WS_OFFSET);
}
/* Keeps the clearing cause of a release command (cmd positioned on it)
 * that the line takes in outside a call-control wait. */
struct args_packet;
PYRN_API void _tovk_keep_release_cause(LINE_STRUCT *line, const struct args_packet *cmd);

/* The call-control wait mark of cp_det_mode: while set, call-progress
 * results of the board are queued on the line. */
#define TOVK_CP_ECC_WAIT 0x20

/* Starts call control in this process (once; later calls answer 1). The
 * result block of args gets the outcome. 1 running, -1 a lock or mutex
 * failed, -2 no call-control file, -3 FIPS refused, -4 nothing configured. */
PYRN_API int CallCtrlInit(LINE_STRUCT *line, args_cc *args);
/* Stops call control: 0, or -1 when the start-up lock cannot be taken. */
PYRN_API int CallCtrlClose(void);
/* The ACE library of the process: 1 when already initialised, else 0. */
PYRN_API int TovkInitialize(void);
PYRN_API int TovkShutdown(void);

/* The layouts of args_cc that applications of older interfaces use. */
PYRN_API extern const tovk_compat_entry args_cc_compat_info[];

/* Call control for the process: starts with zqcall_file, set_log_file and
 * log_file of args (the result block gets the outcome) and stops. */
PYRN_API int TovkIntCallCtrlInit(args_cc *args);
PYRN_API int TovkCallCtrlInit(args_cc *args);
PYRN_API int TovkCallCtrlClose(void);
/* Call-control trace levels: bit 1 API, bit 2 the two signalling
 * directions, bit 4 internal, all to the trace file; exactly 8 puts all
 * four at Error. */
PYRN_API void TovkDebugModeSetISDN(int bits);

/* Final call-progress code of a clearing cause (Q.850 cause value). */
PYRN_API int MapIsdnCauseCodeToFCPval(unsigned cause);

/* Call commands on an attached line. Each sends one request to the call
 * control of the line's board module and reports in res. */
PYRN_API void TovkIntCallSetup(LINE_STRUCT *line, args_cc *args);
PYRN_API void TovkIntCallDisconnect(LINE_STRUCT *line, args_cc *args);
PYRN_API void TovkIntCallRingDetect(LINE_STRUCT *line, args_cc *args);
PYRN_API void TovkIntCallReject(LINE_STRUCT *line, args_cc *args);
PYRN_API void TovkIntISDNStatus(LINE_STRUCT *line, args_cc *args);
PYRN_API void TovkIntCallAccept(LINE_STRUCT *line, args_cc *args);
PYRN_API void TovkIntCallHold(LINE_STRUCT *line, args_cc *args);
PYRN_API void TovkIntCallRetrieve(LINE_STRUCT *line, args_cc *args);
PYRN_API void TovkIntCallTransferComplete(LINE_STRUCT *line, args_cc *args);
PYRN_API void TovkIntCallDivert(LINE_STRUCT *line, args_cc *args);
PYRN_API void TovkIntCallForwardDivert(LINE_STRUCT *line, args_cc *args);
PYRN_API void TovkIntCallSendAlerting(LINE_STRUCT *line, args_cc *args);

/* Waits of a line's call. */
PYRN_API int TovkIntCallWaitForComplete(LINE_STRUCT *line, args_cc *args);
PYRN_API int TovkIntCallWaitForAlerting(LINE_STRUCT *line, args_cc *args);
PYRN_API int TovkIntCallWaitForSetup(LINE_STRUCT *line, args_cc *args);
PYRN_API void TovkIntCallWaitForRelease(LINE_STRUCT *line, args_cc *args);
PYRN_API void TovkIntCallWaitForAccept(LINE_STRUCT *line, args_cc *args);
PYRN_API void TovkIntCallWaitForHold(LINE_STRUCT *line, args_cc *args);
PYRN_API void TovkIntCallWaitForRetrieve(LINE_STRUCT *line, args_cc *args);
PYRN_API void TovkIntCallWaitTransferComplete(LINE_STRUCT *line, args_cc *args);
PYRN_API void TovkIntCallWaitForForwardDivert(LINE_STRUCT *line, args_cc *args);
/* Completes a divert through a second B-channel of the module
 * (lp_second_channel, or the first free one). */
PYRN_API void TovkIntCallWaitForDivert(LINE_STRUCT *line, args_cc *args);

PYRN_API int TovkCallWaitForComplete(LINE_STRUCT *line, args_cc *args);
PYRN_API int TovkCallWaitForAlerting(LINE_STRUCT *line, args_cc *args);
PYRN_API int TovkCallWaitForSetup(LINE_STRUCT *line, args_cc *args);
PYRN_API void TovkCallWaitForRelease(LINE_STRUCT *line, args_cc *args);
PYRN_API void TovkCallWaitForAccept(LINE_STRUCT *line, args_cc *args);
PYRN_API void TovkCallWaitForHold(LINE_STRUCT *line, args_cc *args);
PYRN_API void TovkCallWaitForRetrieve(LINE_STRUCT *line, args_cc *args);
PYRN_API void TovkCallWaitTransferComplete(LINE_STRUCT *line, args_cc *args);
PYRN_API void TovkCallWaitForForwardDivert(LINE_STRUCT *line, args_cc *args);
PYRN_API void TovkCallWaitForDivert(LINE_STRUCT *line, args_cc *args);

/* The same through the compatibility layer: an application of an older
 * interface passes its own layout of args_cc. */
PYRN_API void TovkCallSetup(LINE_STRUCT *line, args_cc *args);
PYRN_API void TovkCallDisconnect(LINE_STRUCT *line, args_cc *args);
PYRN_API void TovkCallRingDetect(LINE_STRUCT *line, args_cc *args);
PYRN_API void TovkCallReject(LINE_STRUCT *line, args_cc *args);
PYRN_API void TovkISDNStatus(LINE_STRUCT *line, args_cc *args);
PYRN_API void TovkCallAccept(LINE_STRUCT *line, args_cc *args);
PYRN_API void TovkCallHold(LINE_STRUCT *line, args_cc *args);
PYRN_API void TovkCallRetrieve(LINE_STRUCT *line, args_cc *args);
PYRN_API void TovkCallTransferComplete(LINE_STRUCT *line, args_cc *args);
PYRN_API void TovkCallDivert(LINE_STRUCT *line, args_cc *args);
PYRN_API void TovkCallForwardDivert(LINE_STRUCT *line, args_cc *args);
PYRN_API void TovkCallSendAlerting(LINE_STRUCT *line, args_cc *args);

#ifdef __cplusplus
}
#endif

#endif
