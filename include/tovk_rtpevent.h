/* RTP stream notifications and RTCP reports of a board that carries a
 * line's voice over RTP: enabling the board's notifications for a channel,
 * receiving one and decoding it, parsing the RTCP packets (RFC 3550 SR, RR,
 * SDES, BYE, APP) of a received report one after the other, and adding an
 * SDES item or an APP packet to the reports the board sends. All of it
 * goes through the board-notify service of the administration facility
 * (facility 1), on channel 1 of the line's module.
 *
 * The argument block is packed; unlike the other blocks its result is its
 * last field. Every operation returns 0, or -1 with the result set.
 *
 * C99 (with GNU anonymous unions) and C++. */
#ifndef TOVK_RTPEVENT_H
#define TOVK_RTPEVENT_H

#include <stddef.h>
#include <stdint.h>

#include "pyrn_export.h"
#include "tovk_res.h"
#include "tovk_types.h"

#ifdef __cplusplus
extern "C" {
#define TOVK_ANON_
#else
#define TOVK_ANON_ __extension__
#endif

/* event_type bits. */
#define TOVK_RTP_EV_RTCP_RR       0x001   /* board notification 13 */
#define TOVK_RTP_EV_RTCP_SR       0x002   /* 14 */
#define TOVK_RTP_EV_RTCP_SDES     0x004   /* 15 */
#define TOVK_RTP_EV_RTCP_BYE      0x008   /* 16 */
#define TOVK_RTP_EV_RTCP_APP      0x010   /* 17 */
#define TOVK_RTP_EV_BIT_LAST      0x400

#define TOVK_RTCP_SR   200
#define TOVK_RTCP_RR   201
#define TOVK_RTCP_SDES 202
#define TOVK_RTCP_BYE  203
#define TOVK_RTCP_APP  204

#define TOVK_RTCP_MAX_COUNT    31     /* the 5-bit count of an RTCP header */
#define TOVK_RTCP_SDES_ITEMS   8      /* items kept per chunk */
#define TOVK_RTCP_BODY_SIZE    4216
#define TOVK_RTCP_APP_MAX      (TOVK_RTCP_BODY_SIZE - 4)
#define TOVK_RTCP_REPORT_MAX   1500

#pragma pack(push, 1)
/* A report block of an SR or RR (RFC 3550 6.4.1). */
typedef struct tovk_rtcp_block {
    uint32_t ssrc;
    uint32_t lost;           /* fraction lost (high byte) and cumulative lost */
    uint32_t highest_seq;    /* extended highest sequence number received */
    uint32_t jitter;
    uint32_t lsr;            /* last SR */
    uint32_t dlsr;           /* delay since last SR */
} tovk_rtcp_block;

typedef struct tovk_rtcp_sdes_item {
    uint16_t type;
    uint16_t length;
    uint32_t reserved;
    const unsigned char *text;   /* inside the report data, not NUL-terminated */
} tovk_rtcp_sdes_item;

typedef struct tovk_rtcp_sdes_chunk {
    uint32_t ssrc;
    int32_t items;               /* items kept (the first 8 of the chunk) */
    tovk_rtcp_sdes_item item[TOVK_RTCP_SDES_ITEMS];
} tovk_rtcp_sdes_chunk;

typedef union tovk_rtcp_body {
    unsigned char raw[TOVK_RTCP_BODY_SIZE];
    struct {
        uint32_t ssrc, ntp_high, ntp_low, rtp_timestamp, packets, octets;
        tovk_rtcp_block block[TOVK_RTCP_MAX_COUNT];
    } sr;
    struct {
        uint32_t ssrc;
        tovk_rtcp_block block[TOVK_RTCP_MAX_COUNT];
    } rr;
    tovk_rtcp_sdes_chunk sdes[TOVK_RTCP_MAX_COUNT];
    struct {
        uint32_t ssrc[TOVK_RTCP_MAX_COUNT];
        int16_t reason_length;
        char reason[255];
    } bye;
    struct {
        uint32_t count;                  /* bytes in data */
        unsigned char data[TOVK_RTCP_APP_MAX];
    } app;
    /* TovkRtcpReportSend: SDES item type and NUL-terminated text, or APP
     * byte count and bytes. */
    struct {
        uint32_t value;
        unsigned char data[TOVK_RTCP_APP_MAX];
    } send;
} tovk_rtcp_body;

typedef struct args_rtp_event_control {
    LINE_STRUCT *dest_lp;         /* control: session receiving the notifications; null the line's */
    uint32_t timeout;             /* get: receive time-out in ms */
    int32_t event_enable;         /* control: non-zero enables */
    int32_t module;               /* get: module of the sender; -1 unknown */
    int32_t unit;                 /* get: channel; -1 unknown */
    uint32_t event_type;          /* event bits */
    TOVK_ANON_ union {
        struct {
            int32_t packets, octets, packets_lost, jitter, avg_tx_delay;
        };
        struct {
            int32_t version, padding, count, length, rtcp_type;
        };
    };
    tovk_rtcp_body body;
    unsigned char report[TOVK_RTCP_REPORT_MAX];
    unsigned char *report_pos;    /* next packet to parse; null when none is left */
    int32_t report_len;
    RES res;
} args_rtp_event_control;
#pragma pack(pop)

VARNEL_CHECK_SIZE(tovk_rtcp_block, 24);
VARNEL_CHECK_SIZE(tovk_rtcp_sdes_item, 16);
VARNEL_CHECK_SIZE(tovk_rtcp_sdes_chunk, 136);
VARNEL_CHECK_SIZE(tovk_rtcp_body, TOVK_RTCP_BODY_SIZE);
VARNEL_CHECK_OFFSET(args_rtp_event_control, timeout, 8);
VARNEL_CHECK_OFFSET(args_rtp_event_control, event_type, 24);
VARNEL_CHECK_OFFSET(args_rtp_event_control, packets, 28);
VARNEL_CHECK_OFFSET(args_rtp_event_control, rtcp_type, 44);
VARNEL_CHECK_OFFSET(args_rtp_event_control, body, 48);
VARNEL_CHECK_OFFSET(args_rtp_event_control, report, 4264);
VARNEL_CHECK_OFFSET(args_rtp_event_control, report_pos, 5764);
VARNEL_CHECK_OFFSET(args_rtp_event_control, report_len, 5772);
VARNEL_CHECK_OFFSET(args_rtp_event_control, res, 5776);
VARNEL_CHECK_SIZE(args_rtp_event_control, 5784);

/* One layout: only the version check. */
PYRN_API extern const tovk_compat_entry args_rtp_event_control_compat_info[];

PYRN_API int TovkIntRtpEventControl(LINE_STRUCT *line, args_rtp_event_control *args);
/* The step for the one bit of event_type. */
PYRN_API int RtpEventControl(LINE_STRUCT *line, args_rtp_event_control *args);
PYRN_API int TovkIntRtpEventGet(LINE_STRUCT *line, args_rtp_event_control *args);
PYRN_API int TovkIntRtcpReportParse(LINE_STRUCT *line, args_rtp_event_control *args);
PYRN_API int TovkIntRtcpReportSend(LINE_STRUCT *line, args_rtp_event_control *args);

PYRN_API int TovkRtpEventControl(LINE_STRUCT *line, args_rtp_event_control *args);
PYRN_API int TovkRtpEventGet(LINE_STRUCT *line, args_rtp_event_control *args);
PYRN_API int TovkRtcpReportParse(LINE_STRUCT *line, args_rtp_event_control *args);
PYRN_API int TovkRtcpReportSend(LINE_STRUCT *line, args_rtp_event_control *args);

#undef TOVK_ANON_
#ifdef __cplusplus
}
#endif

#endif
