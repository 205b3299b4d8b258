/* Telephony control and call switching: the argument record of the
 * telephony and call-switch operations with its IP options, the port
 * listings, the circuit and IP connections of the call switch, the
 * connection listing, and saving and resetting a module's telephony
 * parameters.
 *
 * Every operation is synchronous and refuses an asynchronous context. Each
 * has two forms: Tovk... converts an older application's record through
 * args_tel_ctrl_call_sw_compat_info, TovkInt... works on the current
 * layout. The board vocabulary is in tovk_telctrl_vocab.h. */
#ifndef TOVK_TELCTRL_H
#define TOVK_TELCTRL_H

#include <stdint.h>
#include <string.h>

#include "pyrn_export.h"
#include "tovk_res.h"
#include "tovk_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Capabilities the operations test. */
#define CAP_TELE_CTRL_PARAMS_SAVE    83
#define CAP_CALL_SWITCHING           87
#define CAP_TELE_CTRL_PARAMS_RESET   89
#define CAP_TELE_CTRL_PARAMS_GETINFO 90
#define CAP_CALL_SWITCHING_IPV6      97

#pragma pack(push, 1)

/* An IPv4 address: family 2, the port as an integer, the address in
 * network order. */
typedef struct tovk_ip4_addr {
    int16_t sin_family;
    uint16_t sin_port;
    uint8_t sin_addr[4];
    uint8_t sin_zero[12];
} tovk_ip4_addr;

/* An IPv6-capable address: a leading byte the operations neither read nor
 * write, then a 128-byte socket address. With family 2 the IPv4 address
 * is at sin_addr; with family 10 the IPv6 address at sin6_addr and its
 * scope at sin6_scope_id. */
typedef struct tovk_ipng_addr {
    uint8_t lead;
    uint16_t family;        /* 2 IPv4, 10 IPv6, 0 unused */
    uint16_t port;
    uint8_t sin_addr[4];    /* family 2 (the IPv6 flow information otherwise) */
    uint8_t sin6_addr[16];  /* family 10 */
    uint32_t sin6_scope_id; /* family 10 */
    uint8_t zero[100];
} tovk_ipng_addr;

/* T.38 over UDPTL (port class 12). The numeric fields are 32-bit. */
typedef struct tovk_udptl_opts {
    tovk_ip4_addr remoteAddr;
    tovk_ip4_addr localAddr;
    uint32_t t38_version;
    uint32_t t38_max_bit_rate;
    uint32_t t38_fax_fill_bit_removal;
    uint32_t t38_fax_transcoding_MMR;
    uint32_t t38_fax_transcoding_JBIG;
    uint32_t t38_fax_rate_management;
    uint32_t t38_fax_max_buffer;
    uint32_t t38_fax_max_datagram_recv;
    uint32_t t38_fax_udp_EC;
    uint32_t t38_fax_max_datagram_send;
    uint32_t t38_UDPTL_redundancy_depth_control;
    uint32_t t38_UDPTL_redundancy_depth_image;
    uint32_t t38_t30_fast_notify;
    tovk_ip4_addr remoteRTCPAddr;
    tovk_ip4_addr localRTCPAddr;
    uint32_t t38_type_of_service;
    tovk_ipng_addr remoteAddrNg;
    tovk_ipng_addr localAddrNg;
    tovk_ipng_addr remoteRTCPAddrNg;
    tovk_ipng_addr localRTCPAddrNg;
} tovk_udptl_opts;

/* Voice over RTP (port class 19). */
typedef struct tovk_rtp_opts {
    tovk_ip4_addr remoteRTPAddr;
    tovk_ip4_addr localRTPAddr;
    tovk_ip4_addr remoteRTCPAddr;
    tovk_ip4_addr localRTCPAddr;
    tovk_ipng_addr remoteRTPAddrNg;
    tovk_ipng_addr localRTPAddrNg;
    tovk_ipng_addr remoteRTCPAddrNg;
    tovk_ipng_addr localRTCPAddrNg;
    uint32_t codec;            /* 0 G.711 mu-law, 8 A-law */
    uint32_t frame_duration;   /* ms: 20 or 30 */
    uint32_t silence_control;  /* 236 or 237 */
    uint32_t playout_delay;    /* ms, at most 500 */
    uint32_t type_of_service;
} tovk_rtp_opts;

/* The IP options of one endpoint: the port class says which counts. */
typedef struct tovk_ip_opts {
    tovk_udptl_opts UDPTLopts;
    tovk_rtp_opts RTPopts;
} tovk_ip_opts;

typedef struct args_tel_ctrl_call_sw {
    RES res;
    uint8_t reserved_8[8];
    uint32_t port_type;        /* port-type bits of the port last listed */
    uint32_t src_port_class;
    uint32_t src_port_unit;    /* also the unit of the port last listed */
    uint32_t src_stream;
    uint32_t src_slot;
    uint32_t src_port_type;    /* from a connection list */
    uint32_t dest_port_class;
    uint32_t dest_port_unit;
    uint32_t dest_stream;
    uint32_t dest_slot;
    uint32_t conn_mode;        /* bits 0-1 direction, 0x40 modify, 0x80 disconnect */
    uint32_t dest_port_type;   /* from a connection list */
    /* Between the calls of a listing; zero starts one. The port listings
     * keep a library pointer here (the answer the line handed out), the
     * connection listing the number of the connection last asked for. */
    void *iter_state;
    uint8_t reserved_72[160];
    void *async_lp;            /* must be null: no asynchronous form */
    tovk_ip_opts srcOptions;   /* filled by the connection listing */
    tovk_ip_opts destOptions;  /* in: the IP endpoint; out: the board's addresses */
    uint32_t keep_ip_port_open;
} args_tel_ctrl_call_sw;

#pragma pack(pop)

VARNEL_CHECK_SIZE(tovk_ip4_addr, 20);
VARNEL_CHECK_SIZE(tovk_ipng_addr, 129);
VARNEL_CHECK_OFFSET(tovk_ipng_addr, family, 1);
VARNEL_CHECK_OFFSET(tovk_ipng_addr, port, 3);
VARNEL_CHECK_OFFSET(tovk_ipng_addr, sin_addr, 5);
VARNEL_CHECK_OFFSET(tovk_ipng_addr, sin6_addr, 9);
VARNEL_CHECK_OFFSET(tovk_ipng_addr, sin6_scope_id, 25);
VARNEL_CHECK_SIZE(tovk_udptl_opts, 652);
VARNEL_CHECK_OFFSET(tovk_udptl_opts, localAddr, 20);
VARNEL_CHECK_OFFSET(tovk_udptl_opts, t38_version, 40);
VARNEL_CHECK_OFFSET(tovk_udptl_opts, t38_fax_max_buffer, 64);
VARNEL_CHECK_OFFSET(tovk_udptl_opts, t38_fax_max_datagram_send, 76);
VARNEL_CHECK_OFFSET(tovk_udptl_opts, t38_t30_fast_notify, 88);
VARNEL_CHECK_OFFSET(tovk_udptl_opts, remoteRTCPAddr, 92);
VARNEL_CHECK_OFFSET(tovk_udptl_opts, localRTCPAddr, 112);
VARNEL_CHECK_OFFSET(tovk_udptl_opts, t38_type_of_service, 132);
VARNEL_CHECK_OFFSET(tovk_udptl_opts, remoteAddrNg, 136);
VARNEL_CHECK_OFFSET(tovk_udptl_opts, localAddrNg, 265);
VARNEL_CHECK_OFFSET(tovk_udptl_opts, remoteRTCPAddrNg, 394);
VARNEL_CHECK_OFFSET(tovk_udptl_opts, localRTCPAddrNg, 523);
VARNEL_CHECK_SIZE(tovk_rtp_opts, 616);
VARNEL_CHECK_OFFSET(tovk_rtp_opts, localRTCPAddr, 60);
VARNEL_CHECK_OFFSET(tovk_rtp_opts, remoteRTPAddrNg, 80);
VARNEL_CHECK_OFFSET(tovk_rtp_opts, localRTPAddrNg, 209);
VARNEL_CHECK_OFFSET(tovk_rtp_opts, remoteRTCPAddrNg, 338);
VARNEL_CHECK_OFFSET(tovk_rtp_opts, localRTCPAddrNg, 467);
VARNEL_CHECK_OFFSET(tovk_rtp_opts, codec, 596);
VARNEL_CHECK_OFFSET(tovk_rtp_opts, playout_delay, 608);
VARNEL_CHECK_OFFSET(tovk_rtp_opts, type_of_service, 612);
VARNEL_CHECK_SIZE(tovk_ip_opts, 1268);
VARNEL_CHECK_SIZE(args_tel_ctrl_call_sw, 2780);
VARNEL_CHECK_OFFSET(args_tel_ctrl_call_sw, port_type, 16);
VARNEL_CHECK_OFFSET(args_tel_ctrl_call_sw, src_port_class, 20);
VARNEL_CHECK_OFFSET(args_tel_ctrl_call_sw, src_port_unit, 24);
VARNEL_CHECK_OFFSET(args_tel_ctrl_call_sw, src_port_type, 36);
VARNEL_CHECK_OFFSET(args_tel_ctrl_call_sw, dest_port_class, 40);
VARNEL_CHECK_OFFSET(args_tel_ctrl_call_sw, dest_slot, 52);
VARNEL_CHECK_OFFSET(args_tel_ctrl_call_sw, conn_mode, 56);
VARNEL_CHECK_OFFSET(args_tel_ctrl_call_sw, dest_port_type, 60);
VARNEL_CHECK_OFFSET(args_tel_ctrl_call_sw, iter_state, 64);
VARNEL_CHECK_OFFSET(args_tel_ctrl_call_sw, async_lp, 232);
VARNEL_CHECK_OFFSET(args_tel_ctrl_call_sw, srcOptions, 240);
VARNEL_CHECK_OFFSET(args_tel_ctrl_call_sw, destOptions, 1508);
VARNEL_CHECK_OFFSET(args_tel_ctrl_call_sw, keep_ip_port_open, 2776);

/* The layouts of older interfaces (240 bytes at 4.8 up to 2780). */
PYRN_API extern const tovk_compat_entry args_tel_ctrl_call_sw_compat_info[];

/* ---- Port listings: one port per call; 1 a port, 0 after the last, -1 on
 * error. iter_state must be zero at the first call and is handed back
 * unchanged by the caller until the listing ends (0 or -1). */

/* Telephony ports of the line's module: src_port_unit and port_type; the
 * type is also kept in the line's port-type table. */
PYRN_API int TovkIntTelephGetInfo(LINE_STRUCT *line, args_tel_ctrl_call_sw *args);
PYRN_API int TovkTelephGetInfo(LINE_STRUCT *line, args_tel_ctrl_call_sw *args);

/* Switchable ports of the module's call switch: port_type, src_port_class,
 * src_port_unit, src_stream and src_slot. */
PYRN_API int TovkIntCallSWGetInfo(LINE_STRUCT *line, args_tel_ctrl_call_sw *args);
PYRN_API int TovkCallSWGetInfo(LINE_STRUCT *line, args_tel_ctrl_call_sw *args);

/* ---- Connections */

/* One circuit connection (conn_mode, the source and destination port
 * class, unit, stream and slot): the board's result, 0 when made; -1 on
 * failure with res set. The IP port classes 12 and 19 are refused. */
PYRN_API int TovkIntCallSWConnect(LINE_STRUCT *line, args_tel_ctrl_call_sw *args);
PYRN_API int TovkCallSWConnect(LINE_STRUCT *line, args_tel_ctrl_call_sw *args);

/* Clears every connection of the module's call switch: 0, or -1. */
PYRN_API int TovkIntCallSWClearConns(LINE_STRUCT *line, args_tel_ctrl_call_sw *args);
PYRN_API int TovkCallSWClearConns(LINE_STRUCT *line, args_tel_ctrl_call_sw *args);

/* The line's channel (src_port_unit) to an IP endpoint of class 12 (T.38
 * over UDPTL) or 19 (RTP) described by destOptions, or (class 16 with the
 * disconnect bit) every IP connection of the unit ended: the board's
 * result, 0 when made, with the addresses the board assigned in
 * destOptions; -1 on failure with res set. */
PYRN_API int TovkIntCallSWConnectIP(LINE_STRUCT *line, args_tel_ctrl_call_sw *args);
PYRN_API int TovkCallSWConnectIP(LINE_STRUCT *line, args_tel_ctrl_call_sw *args);

/* The connections in force, one per call (iter_state counts them): 1 with
 * conn_mode, both endpoints and the IP options of an IP endpoint, 0 after
 * the last, -1 on error. */
PYRN_API int TovkIntCallSWGetConns(LINE_STRUCT *line, args_tel_ctrl_call_sw *args);
PYRN_API int TovkCallSWGetConns(LINE_STRUCT *line, args_tel_ctrl_call_sw *args);

/* Sets the media of the line's channel to IP: 1, or 0 on failure. */
PYRN_API int SetIPConnection(LINE_STRUCT *line);

/* An address record as text for the traces, into buf (256 bytes); buf, or
 * null when either pointer is null. */
PYRN_API char *GetFormattedIPAddress(const tovk_ip4_addr *addr, char *buf);
PYRN_API char *GetNgFormattedIPAddress(const tovk_ipng_addr *addr, char *buf);

/* ---- Telephony parameters of the module */

/* Resets the module's board-side critical section 1; the outcome in res. */
PYRN_API void TovkIntTelephReset(LINE_STRUCT *line, args_tel_ctrl_call_sw *args);
PYRN_API void TovkTelephReset(LINE_STRUCT *line, args_tel_ctrl_call_sw *args);

/* Saves the telephony parameters: the board's result code, -1 on error. */
PYRN_API int TovkIntTelephSave(LINE_STRUCT *line, args_tel_ctrl_call_sw *args);
PYRN_API int TovkTelephSave(LINE_STRUCT *line, args_tel_ctrl_call_sw *args);

/* ---- The answers the port listings keep on the line between calls (one
 * per listing), in the line's working state after call control's; freed
 * when a listing ends, when the line detaches and when its board is
 * reset. */
#define TOVK_TELCTRL_WS_OFFSET 10402
#define TOVK_TELCTRL_KEPT_TELEPH 0  /* the telephony listing's answer */
#define TOVK_TELCTRL_KEPT_CALLSW 1  /* the call-switch listing's answer */
#pragma pack(push, 1)
typedef struct tovk_telctrl_ws {
    void *kept[2];  /* by TOVK_TELCTRL_KEPT_*, or null */
} tovk_telctrl_ws;
#pragma pack(pop)

/* The offset is not pointer-aligned: the pointers are read and written
 * whole, byte by byte. */
static inline void *tovk_telctrl_kept(const LINE_STRUCT *line, int which)
{
    void *p;
    memcpy(&p, (const uint8_t *)line + TOVK_TELCTRL_WS_OFFSET + (size_t)which * sizeof(void *), sizeof(p));
    return p;
}

static inline void tovk_telctrl_set_kept(LINE_STRUCT *line, int which, void *p)
{
    memcpy((uint8_t *)line + TOVK_TELCTRL_WS_OFFSET + (size_t)which * sizeof(void *), &p, sizeof(p));
}

/* Frees the kept answers of the line's listings (at detach and reset). */
PYRN_API void _tovk_telctrl_release_kept(LINE_STRUCT *line);

#ifdef __cplusplus
}
#endif

#endif
