/* The host fax API: the fax argument block, the fax result record and its
 * per-page results, the fax working state the line keeps, the media
 * negotiation block of IP calls, and the decoders of the T.30 frames and
 * V.34 reports the board sends during a session.
 *
 * All blocks are packed, byte-exact layouts that applications compile
 * against (pointers are 8 bytes); every size and offset the library relies
 * on is checked at compile time.
 *
 * C99 and C++; the functions are the host library's exported C API. */
#ifndef TOVK_FAX_H
#define TOVK_FAX_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "pyrn_export.h"
#include "tovk_fax_vocab.h"
#include "tovk_infopkt.h"
#include "tovk_res.h"
#include "tovk_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Results ----------------------------------------------------------------- */

/* The result of one page, linked from the fax result (res_hd first). */
typedef struct TOVK_PACKED PAGE_RES {
    uint32_t kind;              /* 42 a page, 43 a continuation page */
    uint32_t cont_count;
    uint32_t ascii_bytes;
    uint32_t bad_lines;
    uint32_t lines_sent;
    uint32_t lines_exchanged;
    uint32_t bit_rate;
    uint32_t status;
    uint8_t reserved1[10];
    uint32_t sig_level;
    uint32_t noise_level;
    uint32_t sig_quality;
    uint8_t reserved2[10];
    uint8_t confirmation;       /* the response frame code to the page */
    uint32_t direction;
    uint32_t resolution;
    uint32_t width;
    uint32_t bft_mode;
    uint64_t eff_page_type;
    struct PAGE_RES *next;
    uint32_t bad_lines_ns;
    uint32_t bad_lines_n23;
    uint32_t bad_lines_n4;
    uint32_t ecm_frames;        /* ECM frames sent in the page */
    uint32_t ppr_count;         /* PPR frames in the page */
    uint32_t blocks_ppr1;       /* ECM blocks that needed one PPR */
    uint32_t blocks_ppr23;      /* ... two or three PPRs */
    uint32_t blocks_ppr4;       /* ... four or more */
    uint32_t time_t4;
    uint32_t time_training;
    uint32_t iaf_initial_speed;
    uint32_t iaf_final_speed;
    uint32_t consecutive_badlines;
} PAGE_RES;

#define TOVK_FAX_STATS 21       /* counters of tags 136 to 152 and 154 to 157 */

/* The fax result record of a session. The first 53 bytes are the oldest
 * applications' record, the first 177 those of API 6.3. */
typedef struct TOVK_PACKED fax_res {
    uint32_t num_pages;
    uint32_t bad_pages;
    char remote_id[21];
    uint64_t duration;
    PAGE_RES *res_hd;
    PAGE_RES *res_tl;
    uint32_t initial_bit_rate;
    uint32_t ffom;              /* figure of merit */
    uint32_t time_t1;
    uint32_t time_t38;
    uint32_t termination_phase; /* T.30 phase reached: 0 to 5 */
    uint32_t count_RTP;
    uint32_t count_RTN;
    uint32_t count_CRP;
    uint32_t count_CTC;
    uint32_t media_type;
    uint32_t stats[TOVK_FAX_STATS];
    int32_t clock_skew;         /* RTPMAXCLOCKSKEW */
} fax_res;

#define TOVK_FAX_RES_SIZE_48 53
#define TOVK_FAX_RES_SIZE_63 177
#define TOVK_FAX_RES_SIZE    181

/* An optional TIFF field of a received page (opt_tags): 12 bytes with a
 * 4-byte value for applications before API 6.7. */
typedef struct TOVK_PACKED tovk_tiff_field {
    uint16_t tag;
    uint16_t type;
    uint32_t count;
    uint64_t value;             /* the value, its offset, or a text pointer */
} tovk_tiff_field;

/* ---- The fax argument block ---------------------------------------------------- */

typedef int (*TOVK_FAX_HOLDUP_FUNC)(LINE_STRUCT *line, void *arg, int section);

typedef struct TOVK_PACKED args_fax {
    RES res;
    InfopktStream *s_ips;
    InfopktStream *r_ips;
    const char *local_id;
    fax_res fax_res;
    char rem_id[21];
    uint8_t nsf_nss[256];
    char subaddr[21];
    char pw[21];
    char sel_poll[21];
    int32_t oa_flag;            /* 90 answering, 99 (or anything else) originating */
    int32_t fmt;
    void *buf;
    uint32_t size;
    uint32_t resolution;
    uint32_t resolution_negot;
    uint32_t width;
    uint32_t bft_file;
    const char *fname;
    int32_t expect_another;
    int32_t can_send;
    int32_t can_receive;
    int32_t font_no;
    int32_t end_mode;
    int32_t holdup_mode;
    TOVK_FAX_HOLDUP_FUNC func;
    void *arg;
    int32_t xmit_again;
    int32_t nsf_or_nss;
    int32_t selector;
    int32_t overlay_number;
    int32_t action;
    int32_t spacing;
    int32_t units;
    int32_t placement;
    int32_t insert_mode;
    const char *label;
    void *s_tp;
    void *r_tp;
    int32_t combine;
    FILE *fp;
    tovk_tiff_field *opt_tags;
    uint32_t num_opt_tags;
    uint32_t xmit_mode;
    uint32_t rcv_mode;
    int32_t wait_confirm;
    int32_t use_open_file;
    int64_t open_file_size;
    int32_t force_res;
    int32_t zqg3;
    int32_t force_eom;
    int32_t compat_width;
    int32_t g3_pass_through;
    uint64_t eff_page_type;
    int32_t specify_tz_offset;
    uint32_t tz_offset;
    void *async_lp;
    uint32_t fallback_rtp_reinvite;
    uint32_t t4TimerValue;
    uint32_t t4Duration;
    uint32_t t4Attempt;
    uint32_t t4Timeout;
    int32_t ecm_override;       /* 0 as configured, >0 on, <0 off and V.34 off */
    int32_t override_restrict_res;
    int32_t restrict_res;
    int32_t override_eff_pt_caps;
    int32_t eff_pt_caps;
    int32_t override_max_width;
    int32_t max_width;
    int32_t v34_override;
    int32_t override_line_compression;
    int32_t line_compression;
} args_fax;

/* The media negotiation of an IP call before a fax session. */
typedef struct TOVK_PACKED args_media {
    RES res;
    int32_t media_type;         /* 2 T.38, 3 RTP */
    uint8_t t38_connect;        /* fax session set-up passes 1 */
    uint8_t receive_fax;
    uint8_t t38_iaf_mode;
    int32_t fallback_rtp_reinvite;
} args_media;

/* Call control: renegotiates the media of the connected call; 0, or -1
 * with RES set. */
PYRN_API int TovkIntNegotiateMedia(LINE_STRUCT *line, args_media *args);
/* The same for an application of any API version (args_media of 14, 15 or
 * 19 bytes). */
PYRN_API int TovkNegotiateMedia(LINE_STRUCT *line, args_media *args);
PYRN_API extern const tovk_compat_entry args_media_compat_info[];

/* ---- The fax working state of the line ------------------------------------------ */

/* The log of the T.30 frames of a session, records {u8 length, u8 sent
 * flag, frame bytes}, in the line's working state at offset 1584, its
 * position behind it. */
#define TOVK_FSK_LOG_SIZE     1152
#define TOVK_FSK_LOG_WRAP     1020   /* a record that would pass this starts again at 0 */
#define TOVK_FSK_LOG_MAX_FRAME 255   /* the length byte's limit: longer frames are not logged */

/* Fields the fax operations keep in the line without a name of their
 * own, in its working state at offset 10185. */
typedef struct TOVK_PACKED tovk_fax_ws {
    uint8_t ffom_state;         /* figure-of-merit state: 1 clean, 2, 3 */
    uint8_t ppr_allowance;
    uint8_t media_type;
    uint8_t holdup_section;
    uint8_t holdup_params_set;
    uint16_t last_pps_block;    /* 0xFFFF at session begin */
    uint32_t iaf_max_bit_rate;
    uint32_t ppr_count;         /* the ECM counters of the page */
    uint32_t ecm_frames;
    uint32_t ppr_run;
    uint32_t blocks_ppr1;
    uint32_t blocks_ppr23;
    uint32_t blocks_ppr4;
    int32_t overlay_saved_state; /* line state before overlay mode */
    uint8_t overlay_stop;
} tovk_fax_ws;

static inline uint8_t *tovk_fsk_log(LINE_STRUCT *line) { return line->ws_1584; }
static inline uint16_t tovk_fsk_log_pos(const LINE_STRUCT *line)
{
    return (uint16_t)(line->ws_1584[TOVK_FSK_LOG_SIZE] | line->ws_1584[TOVK_FSK_LOG_SIZE + 1] << 8);
}
static inline void tovk_fsk_log_set_pos(LINE_STRUCT *line, uint16_t pos)
{
    line->ws_1584[TOVK_FSK_LOG_SIZE] = (uint8_t)pos;
    line->ws_1584[TOVK_FSK_LOG_SIZE + 1] = (uint8_t)(pos >> 8);
}
static inline tovk_fax_ws *tovk_fax_ws_of(LINE_STRUCT *line) { return (tovk_fax_ws *)line->ws_10185; }

/* The DIS/DTC block (dis_dtc) and the DCS block (dcs) of the line. */
#define TOVK_DIS_BLOCK_SIZE 70
#define TOVK_DCS_BLOCK_SIZE 49
#define TOVK_DIS_RATE       3        /* Data_Signalling_Rate */
#define TOVK_DIS_ECM        11       /* Error_Correction_Mode capability */
#define TOVK_DIS_IAF        69
#define TOVK_DCS_RATE       2
#define TOVK_DCS_RESOLUTION 3
#define TOVK_DCS_ECM        10
#define TOVK_DCS_IAF        48

/* ---- Decoders of the board's reports --------------------------------------------- */

/* One T.30 frame as the board reported it (address, control, FCF, FIF,
 * two check bytes); sent: 1 when the board sent it. */
PYRN_API void _tovk_process_fsk_data(LINE_STRUCT *line, int sent, const unsigned char *frame, unsigned n);
/* A V34_INFO event, args positioned at its tags. */
PYRN_API int _tovk_process_v34_info(LINE_STRUCT *line, struct args_packet *args);
/* The frame's name text into buf (at least TOVK_FSK_STR_SIZE bytes); an
 * unknown frame code leaves buf as it was. */
#define TOVK_FSK_STR_SIZE 160
PYRN_API void get_fsk_str(const unsigned char *frame, unsigned n, char *buf);
PYRN_API void set_fax_phase_fsk(LINE_STRUCT *line, const unsigned char *frame, unsigned n);

/* ---- Parameter blocks ------------------------------------------------------------ */

typedef struct TOVK_PACKED args_fax_t30_params {
    RES res;
    uint32_t bit_rate;
    uint32_t scan_time;
    uint32_t modulation_type;
    uint32_t line_compression;
    void *async_lp;
    uint32_t iaf_bit_rate;
    int8_t xmt_level;
    int8_t rcv_level;
} args_fax_t30_params;

typedef struct TOVK_PACKED args_fax_page_params {
    RES res;
    int32_t top_margin;
    int32_t bottom_margin;
    int32_t length;
    int32_t ascii_pad;
    int32_t image_pad;
    int32_t image_break;
    int32_t image_margin;
    void *async_lp;
} args_fax_page_params;

typedef struct TOVK_PACKED args_fax_strip_params {
    RES res;
    uint32_t fmt;
    int32_t resolution;
    uint32_t width;
    uint32_t left_margin;
    uint32_t right_margin;
    uint32_t line_spacing;
    uint32_t eof_char;
    uint32_t font_no;
    void *async_lp;
} args_fax_strip_params;

/* Country parameters the fax operations read from the line's record. */
#define TOVK_PHONE_DATA_LEVEL   16   /* signed */
#define TOVK_PHONE_REC_LEVEL    19   /* signed */
#define TOVK_PHONE_FIXED_ID     28
#define TOVK_PHONE_MAX_BITRATE  149
#define TOVK_PHONE_SCAN_TIME    150

/* Capabilities of the fax operations. */
#define CAP_FAX_XMIT             14
#define CAP_FAX_MMR_FMT          20
#define CAP_FAX_MR_FMT           23
#define CAP_FAX_PCX_FMT          25
#define CAP_FAX_ASCII_NATIVE     26
#define CAP_SUBPWDSEP            27
#define CAP_FAX_OVERLAY          28
#define CAP_FAX_FORCE_RES        29
#define CAP_FAX_2x4_3x3_4x4      30
#define CAP_FAX_OTHER_RES_COMBOS 31
#define CAP_FAX_G3_PT            33
#define CAP_FAX_JPEG_PAGES       34
#define CAP_FAX_JBIG_PAGES       35
#define CAP_FAX_JBIG_NATIVE      37
#define CAP_FAX_LOSSLESS_COLOR   38
#define CAP_FAX_T30_HOLDUP       40
#define CAP_FAX_TRANSCODE        98

/* ---- Fax parameters ---------------------------------------------------------------- */

PYRN_API void TovkIntFaxT30Params(LINE_STRUCT *line, args_fax_t30_params *args);
PYRN_API void TovkIntFaxT4TimerParams(LINE_STRUCT *line, args_fax *args);
PYRN_API void TovkIntFaxT30Holdup(LINE_STRUCT *line, args_fax *args);
PYRN_API void TovkIntFaxStripParams(LINE_STRUCT *line, args_fax_strip_params *args);
PYRN_API void TovkIntFaxPageParams(LINE_STRUCT *line, args_fax_page_params *args);
PYRN_API int TovkIntFaxSetLocalId(LINE_STRUCT *line, args_fax *args);
PYRN_API void TovkIntFaxSetNSF(LINE_STRUCT *line, args_fax *args);
PYRN_API void TovkIntFaxSetSubPwdSep(LINE_STRUCT *line, args_fax *args);
PYRN_API void TovkIntFaxHeader(LINE_STRUCT *line, args_fax *args);
PYRN_API void TovkIntFaxSetModeSwitch(LINE_STRUCT *line, args_fax *args);
PYRN_API void TovkIntFaxCheckModeSwitch(LINE_STRUCT *line, args_fax *args);
PYRN_API void TovkIntFaxSpace(LINE_STRUCT *line, args_fax *args);
/* The board's strip format of an application format code, or -1 with RES
 * set; side 90 is the answering (receiving) side. */
PYRN_API int _tovk_fax_format_map(LINE_STRUCT *line, uint32_t code, RES *res, int side);
PYRN_API int _tovk_download_local_id(LINE_STRUCT *line, args_fax *args);
/* The T.35 code of a country code, or 255. */
PYRN_API uint8_t _tovk_get_t35_code(uint16_t country_code);

PYRN_API void TovkFaxT30Params(LINE_STRUCT *line, args_fax_t30_params *args);
PYRN_API void TovkFaxT4TimerParams(LINE_STRUCT *line, args_fax *args);
PYRN_API void TovkFaxT30Holdup(LINE_STRUCT *line, args_fax *args);
PYRN_API void TovkFaxStripParams(LINE_STRUCT *line, args_fax_strip_params *args);
PYRN_API void TovkFaxPageParams(LINE_STRUCT *line, args_fax_page_params *args);
PYRN_API int TovkFaxSetLocalId(LINE_STRUCT *line, args_fax *args);
PYRN_API void TovkFaxSetNSF(LINE_STRUCT *line, args_fax *args);
PYRN_API void TovkFaxSetSubPwdSep(LINE_STRUCT *line, args_fax *args);
PYRN_API void TovkFaxHeader(LINE_STRUCT *line, args_fax *args);
PYRN_API void TovkFaxSetModeSwitch(LINE_STRUCT *line, args_fax *args);
PYRN_API void TovkFaxCheckModeSwitch(LINE_STRUCT *line, args_fax *args);
PYRN_API void TovkFaxSpace(LINE_STRUCT *line, args_fax *args);

/* ---- Session set-up ---------------------------------------------------------------- */

PYRN_API void TovkIntFaxBeginRaw(LINE_STRUCT *line, args_fax *args);
PYRN_API void TovkIntFaxBegin(LINE_STRUCT *line, args_fax *args);
PYRN_API void TovkIntFaxBeginSend(LINE_STRUCT *line, args_fax *args);
PYRN_API void TovkIntFaxBeginSendRaw(LINE_STRUCT *line, args_fax *args);
PYRN_API int TovkIntFaxBeginReceive(LINE_STRUCT *line, args_fax *args);
PYRN_API int _tovk_init_send_params(LINE_STRUCT *line, args_fax *args);
PYRN_API void _tovk_ecm_check(LINE_STRUCT *line, args_fax *args);
/* Overlay control (action 1 overlay mode, 3 select an overlay); 0 or -1. */
PYRN_API int TovkIntFaxOverlay(LINE_STRUCT *line, args_fax *args);

PYRN_API void TovkFaxBeginRaw(LINE_STRUCT *line, args_fax *args);
PYRN_API void TovkFaxBegin(LINE_STRUCT *line, args_fax *args);
PYRN_API void TovkFaxBeginSend(LINE_STRUCT *line, args_fax *args);
PYRN_API void TovkFaxBeginSendRaw(LINE_STRUCT *line, args_fax *args);
PYRN_API int TovkFaxBeginReceive(LINE_STRUCT *line, args_fax *args);
PYRN_API int TovkFaxOverlay(LINE_STRUCT *line, args_fax *args);

/* ---- Session control ----------------------------------------------------------------- */

PYRN_API void TovkIntFaxAbort(LINE_STRUCT *line, args_fax *args);
PYRN_API void TovkIntFaxRelayStart(LINE_STRUCT *line, args_fax *args);
PYRN_API void TovkIntFaxRelayStop(LINE_STRUCT *line, args_fax *args);
PYRN_API void TovkIntFaxGetRemoteInfo(LINE_STRUCT *line, args_fax *args);
PYRN_API void TovkIntFaxWaitForTraining(LINE_STRUCT *line, args_fax *args);
PYRN_API void TovkIntFaxTurnaround(LINE_STRUCT *line, args_fax *args);
PYRN_API void TovkIntFaxPoll(LINE_STRUCT *line, args_fax *args);

PYRN_API void TovkFaxAbort(LINE_STRUCT *line, args_fax *args);
PYRN_API void TovkFaxRelayStart(LINE_STRUCT *line, args_fax *args);
PYRN_API void TovkFaxRelayStop(LINE_STRUCT *line, args_fax *args);
PYRN_API void TovkFaxGetRemoteInfo(LINE_STRUCT *line, args_fax *args);
PYRN_API void TovkFaxWaitForTraining(LINE_STRUCT *line, args_fax *args);
PYRN_API void TovkFaxTurnaround(LINE_STRUCT *line, args_fax *args);
PYRN_API void TovkFaxPoll(LINE_STRUCT *line, args_fax *args);

/* ---- Sending ---------------------------------------------------------------------- */

/* A whole transmission of the information-packet document s_ips. */
PYRN_API void TovkIntFaxSend(LINE_STRUCT *line, args_fax *args);
/* 1 next page announced, 0 end of document, -1 error. */
PYRN_API int TovkIntFaxNextPage(LINE_STRUCT *line, args_fax *args);
PYRN_API void TovkIntFaxNextPageRaw(LINE_STRUCT *line, args_fax *args);
/* 0 page sent, -1 error. */
PYRN_API int TovkIntFaxSendPage(LINE_STRUCT *line, args_fax *args);
/* size bytes at buf in the application's strip format fmt. */
PYRN_API void TovkIntFaxSendData(LINE_STRUCT *line, args_fax *args);
/* A data block without the strip-format step: 0, or -1. */
PYRN_API int _tovk_fax_send_data_int(LINE_STRUCT *line, uint32_t size, const void *data, args_fax *args);
PYRN_API int _tovk_fax_send_data(LINE_STRUCT *line, uint32_t size, const void *data, args_fax *args);
/* Ends the last page and waits for the end of the session: 0, or -1. */
PYRN_API int TovkIntFaxEndOfDocument(LINE_STRUCT *line, args_fax *args);
/* The XMIT_EOP request of a page end (last: the document's last page). */
PYRN_API void _tovk_do_eop(LINE_STRUCT *line, int last, args_fax *args);
/* The session's figure of merit into the fax result. */
PYRN_API void _tovk_process_fom(LINE_STRUCT *line);
/* Resolution and width code of the first page of a TIFF Class F file
 * (both 0 when it cannot be read). */
PYRN_API void _tovk_tiff_peek_resolution(const char *fname, uint32_t *resolution, uint32_t *width);

/* Raw and DCX files. */
PYRN_API void TovkIntFaxSendFile(LINE_STRUCT *line, args_fax *args);
PYRN_API int TovkIntFaxNextPageDCX(LINE_STRUCT *line, args_fax *args);
PYRN_API int TovkIntFaxSendPageDCX(LINE_STRUCT *line, args_fax *args);
PYRN_API void TovkIntFaxReceiveFile(LINE_STRUCT *line, args_fax *args);
PYRN_API int TovkIntFaxRcvPageDCX(LINE_STRUCT *line, args_fax *args);

/* TIFF Class F files (s_tp, r_tp). */
PYRN_API void TovkIntFaxBeginTiff(LINE_STRUCT *line, args_fax *args);
PYRN_API void TovkIntFaxBeginSendTiff(LINE_STRUCT *line, args_fax *args);
PYRN_API int TovkIntFaxNextPageTiff(LINE_STRUCT *line, args_fax *args);
PYRN_API int TovkIntFaxSendPageTiff(LINE_STRUCT *line, args_fax *args);
PYRN_API int TovkIntFaxRcvPageTiff(LINE_STRUCT *line, args_fax *args);

/* ---- Receiving ---------------------------------------------------------------------- */

PYRN_API void TovkIntFaxReceive(LINE_STRUCT *line, args_fax *args);
PYRN_API int TovkIntFaxReceivePages(LINE_STRUCT *line, args_fax *args);
/* 1 another page follows, 0 last page, -1 error. */
PYRN_API int TovkIntFaxReceivePage(LINE_STRUCT *line, args_fax *args);
/* Bytes received into buf (> 0), 0 at the end of the page, -1 error. */
PYRN_API int TovkIntFaxReceiveData(LINE_STRUCT *line, args_fax *args);
PYRN_API void TovkIntFaxSetReceiveFmt(LINE_STRUCT *line, args_fax *args);
PYRN_API int TovkIntFaxEndReception(LINE_STRUCT *line, args_fax *args);
/* The decisions after an EOP and after an EOM: expect_another, or -1. */
PYRN_API int eop_check(LINE_STRUCT *line, args_fax *args);
PYRN_API int eom_check(LINE_STRUCT *line, args_fax *args);
/* The end-of-page report of a PAGE_COMPLETE event (its tags not yet read). */
PYRN_API void _tovk_prcss_page_break(LINE_STRUCT *line, struct args_packet *cmd);

PYRN_API void TovkFaxSend(LINE_STRUCT *line, args_fax *args);
PYRN_API int TovkFaxNextPage(LINE_STRUCT *line, args_fax *args);
PYRN_API void TovkFaxNextPageRaw(LINE_STRUCT *line, args_fax *args);
PYRN_API int TovkFaxSendPage(LINE_STRUCT *line, args_fax *args);
PYRN_API void TovkFaxSendData(LINE_STRUCT *line, args_fax *args);
PYRN_API int TovkFaxEndOfDocument(LINE_STRUCT *line, args_fax *args);
PYRN_API void TovkFaxSendFile(LINE_STRUCT *line, args_fax *args);
PYRN_API int TovkFaxNextPageDCX(LINE_STRUCT *line, args_fax *args);
PYRN_API int TovkFaxSendPageDCX(LINE_STRUCT *line, args_fax *args);
PYRN_API void TovkFaxReceiveFile(LINE_STRUCT *line, args_fax *args);
PYRN_API int TovkFaxRcvPageDCX(LINE_STRUCT *line, args_fax *args);
PYRN_API void TovkFaxBeginTiff(LINE_STRUCT *line, args_fax *args);
PYRN_API void TovkFaxBeginSendTiff(LINE_STRUCT *line, args_fax *args);
PYRN_API int TovkFaxNextPageTiff(LINE_STRUCT *line, args_fax *args);
PYRN_API int TovkFaxSendPageTiff(LINE_STRUCT *line, args_fax *args);
PYRN_API int TovkFaxRcvPageTiff(LINE_STRUCT *line, args_fax *args);
PYRN_API void TovkFaxReceive(LINE_STRUCT *line, args_fax *args);
PYRN_API int TovkFaxReceivePages(LINE_STRUCT *line, args_fax *args);
PYRN_API int TovkFaxReceivePage(LINE_STRUCT *line, args_fax *args);
PYRN_API int TovkFaxReceiveData(LINE_STRUCT *line, args_fax *args);
PYRN_API void TovkFaxSetReceiveFmt(LINE_STRUCT *line, args_fax *args);
PYRN_API int TovkFaxEndReception(LINE_STRUCT *line, args_fax *args);

/* ---- Compatibility tables ----------------------------------------------------------- */

PYRN_API extern const tovk_compat_entry args_fax_compat_info[];
PYRN_API extern const tovk_compat_entry args_fax_page_params_compat_info[];
PYRN_API extern const tovk_compat_entry args_fax_t30_params_compat_info[];
PYRN_API extern const tovk_compat_entry args_fax_strip_params_compat_info[];
PYRN_API uint32_t args_fax_48_func(const void *args);
PYRN_API uint32_t args_fax_63_func(const void *args);
PYRN_API uint32_t args_fax_64_func(const void *args);
PYRN_API uint32_t args_fax_67_func(const void *args);

#ifdef __cplusplus
}
static_assert(sizeof(PAGE_RES) == 149, "PAGE_RES");
static_assert(offsetof(PAGE_RES, confirmation) == 64, "PAGE_RES.confirmation");
static_assert(offsetof(PAGE_RES, next) == 89, "PAGE_RES.next");
static_assert(offsetof(PAGE_RES, bad_lines_ns) == 97, "PAGE_RES.bad_lines_ns");
static_assert(offsetof(PAGE_RES, time_t4) == 129, "PAGE_RES.time_t4");
static_assert(offsetof(PAGE_RES, consecutive_badlines) == 145, "PAGE_RES.consecutive_badlines");
static_assert(sizeof(fax_res) == TOVK_FAX_RES_SIZE, "fax_res");
static_assert(offsetof(fax_res, initial_bit_rate) == TOVK_FAX_RES_SIZE_48, "fax_res of API 4.8");
static_assert(offsetof(fax_res, termination_phase) == 69, "fax_res.termination_phase");
static_assert(offsetof(fax_res, clock_skew) == TOVK_FAX_RES_SIZE_63, "fax_res of API 6.3");
static_assert(sizeof(tovk_tiff_field) == 16, "tovk_tiff_field");
static_assert(sizeof(args_fax) == 849, "args_fax");
static_assert(offsetof(args_fax, fax_res) == 32, "args_fax.fax_res");
static_assert(offsetof(args_fax, rem_id) == 213, "args_fax.rem_id");
static_assert(offsetof(args_fax, oa_flag) == 553, "args_fax.oa_flag");
static_assert(offsetof(args_fax, opt_tags) == 709, "args_fax.opt_tags");
static_assert(offsetof(args_fax, num_opt_tags) == 717, "args_fax.num_opt_tags");
static_assert(offsetof(args_fax, eff_page_type) == 765, "args_fax.eff_page_type");
static_assert(offsetof(args_fax, line_compression) == 845, "args_fax.line_compression");
static_assert(sizeof(args_media) == 19, "args_media");
static_assert(sizeof(args_fax_t30_params) == 38, "args_fax_t30_params");
static_assert(sizeof(args_fax_page_params) == 44, "args_fax_page_params");
static_assert(sizeof(args_fax_strip_params) == 48, "args_fax_strip_params");
static_assert(sizeof(tovk_fax_ws) <= sizeof(((LINE_STRUCT *)0)->ws_10185), "tovk_fax_ws");
static_assert(TOVK_FSK_LOG_SIZE + 2 <= sizeof(((LINE_STRUCT *)0)->ws_1584), "FSK log");
static_assert(offsetof(LINE_STRUCT, ws_1584) == 1584, "FSK log offset");
static_assert(offsetof(LINE_STRUCT, ws_10185) == 10185, "fax working state offset");
#endif

#endif
