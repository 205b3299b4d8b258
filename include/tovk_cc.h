/* Call control: the argument record shared by the call-control operations.
 *
 * args_cc is packed (no gaps, 3,573 bytes in the current layout). Unlike the
 * other argument records its result block does not stand first: it follows
 * the call set-up fields. Reserved stretches are carried, never read. */
#ifndef TOVK_CC_H
#define TOVK_CC_H

#include <stdint.h>

#include "pyrn_export.h"
#include "tovk_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TOVK_CALL_RES_SIZE 3023

#pragma pack(push, 1)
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
    uint8_t cres[TOVK_CALL_RES_SIZE]; /* call information block */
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
    void *user_sip_headers;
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
VARNEL_CHECK_SIZE(args_cc, 3573);
VARNEL_CHECK_OFFSET(args_cc, state, 302);
VARNEL_CHECK_OFFSET(args_cc, res, 306);
VARNEL_CHECK_OFFSET(args_cc, func, 3337);
VARNEL_CHECK_OFFSET(args_cc, zqcall_file, 3353);
VARNEL_CHECK_OFFSET(args_cc, set_log_file, 3373);
VARNEL_CHECK_OFFSET(args_cc, log_file, 3377);
VARNEL_CHECK_OFFSET(args_cc, name_ident, 3421);
VARNEL_CHECK_OFFSET(args_cc, connected_num, 3480);
VARNEL_CHECK_OFFSET(args_cc, subcause, 3518);
VARNEL_CHECK_OFFSET(args_cc, sip_headers_buf, 3550);
VARNEL_CHECK_OFFSET(args_cc, override_called_plan, 3558);
VARNEL_CHECK_OFFSET(args_cc, retry_number, 3564);
VARNEL_CHECK_OFFSET(args_cc, telephone_args, 3565);

/* Starts call control in this process (once; later calls answer 1). The
 * result block of args gets the outcome. 1 running, -1 a lock or mutex
 * failed, -2 no call-control file, -3 FIPS refused, -4 nothing configured. */
PYRN_API int CallCtrlInit(LINE_STRUCT *line, args_cc *args);
/* Stops call control: 0, or -1 when the start-up lock cannot be taken. */
PYRN_API int CallCtrlClose(void);
/* The ACE library of the process: 1 when already initialised, else 0. */
PYRN_API int TovkInitialize(void);
PYRN_API int TovkShutdown(void);

#ifdef __cplusplus
}
#endif

#endif
