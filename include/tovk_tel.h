/* Telephony on a line: the argument record of the line's call operations,
 * call-progress detection and the dial database (args_telephone), the tone
 * record of digit detection and generation (args_tone), and the tone and
 * call-progress operations that call control uses while a call is set up.
 *
 * Both records are packed. args_telephone holds the call information block
 * right after its result block; its older layouts differ in that block's
 * strings and in fields added at the end (args_telephone_compat_info).
 * args_tone has one layout for every interface version. */
#ifndef TOVK_TEL_H
#define TOVK_TEL_H

#include <stdint.h>

#include "pyrn_export.h"
#include "tovk_cc.h"
#include "tovk_res.h"
#include "tovk_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TOVK_TELEPHONE_SIZE 3273
#define TOVK_TONE_SIZE 68

#pragma pack(push, 1)
/* A frequency report of the call-progress detector: one tone. */
typedef struct tovk_cp_freq {
    uint16_t frequency;              /* Hz */
    int16_t level;                   /* cBm */
} tovk_cp_freq;

typedef struct args_telephone {
    RES res;
    call_res call_res;               /* numbers and names of the call */
    char *phonenum;                  /* number to call, or digits to dial */
    uint32_t call_protocol_code;     /* 1 to 5: how an answer is detected */
    int64_t timeout;                 /* ms; 0 waits without limit */
    uint32_t call_mode;              /* 90: originate/answer detection */
    int (*func)(LINE_STRUCT *, void *); /* progress callback, nonzero ends the call */
    void *arg;                       /* for func and db_func */
    /* Call-progress detection (the entry taken from the line's queue). */
    uint8_t type;                    /* entry kind 0 to 6 */
    uint8_t data;                    /* its value */
    uint32_t report_cadence;
    uint32_t report_freq;
    uint32_t freq_report_time;       /* ms */
    uint32_t template_number;        /* 0 to 7 */
    uint32_t prog_freq;
    uint32_t prog_cadence;
    uint32_t diss_mode;
    uint16_t frequencies[2];         /* Hz */
    uint32_t duration;               /* ms */
    int32_t level;                   /* cBm */
    uint16_t cadence_pattern[4];     /* ms */
    tovk_cp_freq freq_data[3];
    int32_t diss_only;
    void *async_lp;                  /* must be null: no asynchronous mode */
    /* Dial database. */
    const char *db_file;
    const char *raw_number;
    RES *db_res;                     /* outcome of the attempt to record */
    int64_t wait_time;               /* s still to wait; -1 never */
    uint32_t reason;
    int (*db_func)(const void *record, void *arg);
    /* Line call operations. */
    uint32_t orig_answer;
    uint32_t cause_code;
    uint32_t transfer_mode;
    uint32_t transfer_group;
    LINE_STRUCT *lp_second_channel;
    uint32_t supervised;
    uint32_t transfer_line_state;
    uint32_t hold_call;
    /* Fields added by later interfaces, in the order they came. */
    uint32_t subcause;
    uint32_t location;
    uint32_t transport;
    uint32_t user_sip_header_count;
    ZQ_USER_SIP_HEADER *user_sip_headers;
    uint32_t fax_media_feature_tag;
    uint32_t fallback_rtp_reinvite;
    uint32_t sip_headers_buf_size;   /* the completion wait writes the bytes used */
    char *sip_headers_buf;
    uint32_t per_call_transport_protocol;
} args_telephone;

/* One digit to play or the digits detected on a line. */
typedef struct args_tone {
    RES res;
    int32_t digit;                   /* a character '0'..'9', '*', '#', 'A'..'D' */
    int64_t millisecs;               /* tone length; the time-out of a get */
    uint32_t tone_type;              /* 12 or 16 DTMF (90 taken as 16), 17 to 19 MF */
    int32_t toneid;
    int32_t volume;
    int32_t cp_type;
    int32_t count;
    void *signal_info;
    int32_t decode_flag;
    int32_t tone_cp;                 /* nonzero: a queued call-progress entry ends a get (1) */
    uint32_t interdigit_time;        /* ms of silence after the digit; 0 the country's */
    void *async_lp;                  /* must be null here */
} args_tone;

/* A tone pattern of TovkCPGenAdv (signal_info): segments, a duration of 0
 * ending the list, each with up to two tones, a frequency of 0 ending
 * them. level: cBm when the record's volume is nonzero, else attenuation
 * in cB. */
typedef struct tovk_tone_desc {
    uint32_t frequency;              /* Hz */
    int32_t level;
} tovk_tone_desc;
typedef struct tovk_tone_segment {
    uint32_t duration;               /* ms */
    tovk_tone_desc *tones;
} tovk_tone_segment;
#pragma pack(pop)

VARNEL_CHECK_SIZE(tovk_cp_freq, 4);
VARNEL_CHECK_SIZE(args_telephone, TOVK_TELEPHONE_SIZE);
VARNEL_CHECK_OFFSET(args_telephone, call_res, 8);
VARNEL_CHECK_OFFSET(args_telephone, phonenum, 3031);
VARNEL_CHECK_OFFSET(args_telephone, call_protocol_code, 3039);
VARNEL_CHECK_OFFSET(args_telephone, timeout, 3043);
VARNEL_CHECK_OFFSET(args_telephone, call_mode, 3051);
VARNEL_CHECK_OFFSET(args_telephone, func, 3055);
VARNEL_CHECK_OFFSET(args_telephone, type, 3071);
VARNEL_CHECK_OFFSET(args_telephone, report_cadence, 3073);
VARNEL_CHECK_OFFSET(args_telephone, cadence_pattern, 3113);
VARNEL_CHECK_OFFSET(args_telephone, freq_data, 3121);
VARNEL_CHECK_OFFSET(args_telephone, async_lp, 3137);
VARNEL_CHECK_OFFSET(args_telephone, db_file, 3145);
VARNEL_CHECK_OFFSET(args_telephone, wait_time, 3169);
VARNEL_CHECK_OFFSET(args_telephone, lp_second_channel, 3205);
/* The fields that every layout since the call information block's growth
 * has end here; later ones were added after them. */
VARNEL_CHECK_OFFSET(args_telephone, subcause, 3225);
VARNEL_CHECK_OFFSET(args_telephone, transport, 3233);
VARNEL_CHECK_OFFSET(args_telephone, user_sip_headers, 3241);
VARNEL_CHECK_OFFSET(args_telephone, fax_media_feature_tag, 3249);
VARNEL_CHECK_OFFSET(args_telephone, sip_headers_buf_size, 3257);
VARNEL_CHECK_OFFSET(args_telephone, sip_headers_buf, 3261);
VARNEL_CHECK_OFFSET(args_telephone, per_call_transport_protocol, 3269);
VARNEL_CHECK_SIZE(args_tone, TOVK_TONE_SIZE);
VARNEL_CHECK_SIZE(tovk_tone_desc, 8);
VARNEL_CHECK_OFFSET(tovk_tone_segment, tones, 4);
VARNEL_CHECK_OFFSET(args_tone, millisecs, 12);
VARNEL_CHECK_OFFSET(args_tone, signal_info, 40);
VARNEL_CHECK_OFFSET(args_tone, tone_cp, 52);
VARNEL_CHECK_OFFSET(args_tone, async_lp, 60);

/* args_tone has one layout: its table only checks the version. */
PYRN_API extern const tovk_compat_entry args_tone_compat_info[];

/* ---- Call-progress detection ------------------------------------------- */

/* Kinds of the line's call-progress queue entries (type of TovkDataCP). */
#define TOVK_CP_KIND_RAW_LOW 0
#define TOVK_CP_KIND_RAW_HIGH 1
#define TOVK_CP_KIND_RESULT 2      /* data: a call-progress result code */
#define TOVK_CP_KIND_ANSWER_TONE 3
#define TOVK_CP_KIND_FREQ 4        /* freq_data */
#define TOVK_CP_KIND_CADENCE 5     /* cadence_pattern */
#define TOVK_CP_KIND_SIP_HEADERS 6 /* the call's SIP headers are complete */

/* Starts the board's call-progress detection with call_protocol_code,
 * call_mode and the report options: 0, or -1 with res set. */
PYRN_API int TovkIntLineCallProgressEnable(LINE_STRUCT *line, args_telephone *args);
/* Stops it; the result block tells. Returns 0, or -1 with res set. */
PYRN_API int TovkIntLineCallProgressDisable(LINE_STRUCT *line, args_telephone *args);
/* The next entry of the line's call-progress queue, after the packets
 * already waiting were processed: 0 taken, 1 none, -1 refused. */
PYRN_API int TovkIntDataCP(LINE_STRUCT *line, args_telephone *args);
/* Programs a template (template_number 0 to 7) or, with diss_mode, the
 * DISS detector with frequencies (prog_freq) or a cadence (prog_cadence);
 * the result block tells. */
PYRN_API void TovkIntLineCallProgressProgram(LINE_STRUCT *line, args_telephone *args);
/* Around a play or record: DISS in place of the call-progress detector.
 * always 0 enters DISS only when the detector runs, 1 in any case; 0 or -1
 * with res set. */
PYRN_API int _tovk_diss_enable(LINE_STRUCT *line, args_telephone *args, int always);
/* Stops DISS; restart 1 starts again the detector DISS replaced. The
 * result block tells. */
PYRN_API void _tovk_diss_disable(LINE_STRUCT *line, args_telephone *args, int restart);

/* Names of the call-progress result codes (CP_VALUE, TovkDataCP's data of
 * kind 2), by code; null for the codes that have none. */
#define TOVK_CP_NAMES 77
PYRN_API extern const char *const call_progress_names[TOVK_CP_NAMES];
/* The port configuration of the line's trunk port (24 none, 2 h1x0). */
PYRN_API int TovkIntLineCCProtocolGet(LINE_STRUCT *line, args_telephone *args);

/* The same through the compatibility layer. */
PYRN_API int TovkLineCallProgressEnable(LINE_STRUCT *line, args_telephone *args);
PYRN_API void TovkLineCallProgressDisable(LINE_STRUCT *line, args_telephone *args);
PYRN_API void TovkLineCallProgressProgram(LINE_STRUCT *line, args_telephone *args);
PYRN_API int TovkDataCP(LINE_STRUCT *line, args_telephone *args);
PYRN_API int TovkLineCCProtocolGet(LINE_STRUCT *line, args_telephone *args);

/* ---- Line call API ------------------------------------------------------- */

/* Places a call and waits until it completes, again while the network asks
 * for a retry; cause, transport and call_res come back. */
PYRN_API void TovkIntLineOriginateCallISDN(LINE_STRUCT *line, args_telephone *args);
/* The same after the dial database allowed the number (db_file,
 * raw_number); the outcome is recorded there. A number still to wait for
 * gives (2, APIERR_TOOSOON) with wait_time and reason. */
PYRN_API void TovkIntLineOrigCallDBISDN(LINE_STRUCT *line, args_telephone *args);
/* Dials phonenum on the line's call, or places a call and waits for the
 * far end to alert. The dial's or the wait's result. */
PYRN_API int TovkIntLineDialStringISDN(LINE_STRUCT *line, args_telephone *args);
/* Arms ring detection and waits for a call (|timeout|; a timeout > 0 that
 * runs out disarms it again). */
PYRN_API void TovkIntLineWaitForCallISDN(LINE_STRUCT *line, args_telephone *args);
/* Answers the offered call and waits until it is connected. */
PYRN_API void TovkIntLineAnswerISDN(LINE_STRUCT *line, args_telephone *args);
/* Clears the call and waits for its release (timeout 0: no limit). */
PYRN_API void TovkIntLineTerminateCallISDN(LINE_STRUCT *line, args_telephone *args);
/* Loss of loop current on the call reaches the line, or no longer does. */
PYRN_API void TovkIntLoopCurrentDetectEnableISDN(LINE_STRUCT *line, RES *res);
PYRN_API void TovkIntLoopCurrentDetectDisableISDN(LINE_STRUCT *line, RES *res);
/* The port's transfer mode (1 single channel, 2 and 4 two channels, 3
 * either) and group. */
PYRN_API void TovkIntLineTransferCapabilityQuery(LINE_STRUCT *line, args_telephone *args);
/* Transfers from transfer_line_state (103, 104 or 109): holds, places the
 * enquiry to phonenum (on lp_second_channel for two channels) and, unless
 * supervised, completes at once; a failed transfer is cancelled. */
PYRN_API void TovkIntLineTransfer(LINE_STRUCT *line, args_telephone *args);
PYRN_API void TovkIntLineTransferComplete(LINE_STRUCT *line, args_telephone *args);
PYRN_API void TovkIntLineTransferCancel(LINE_STRUCT *line, args_telephone *args);
PYRN_API void TovkIntLineHold(LINE_STRUCT *line, args_telephone *args);
PYRN_API void TovkIntLineRetrieve(LINE_STRUCT *line, args_telephone *args);
/* Diverts the offered call to call_res.redir_num (redir_reason), or through
 * lp_second_channel; waits for the outcome. */
PYRN_API void TovkIntLineDivert(LINE_STRUCT *line, args_telephone *args);
PYRN_API void TovkIntLineForwardDivert(LINE_STRUCT *line, args_telephone *args);

/* The same through the compatibility layer. */
PYRN_API void TovkLineOriginateCallISDN(LINE_STRUCT *line, args_telephone *args);
PYRN_API void TovkLineOrigCallDBISDN(LINE_STRUCT *line, args_telephone *args);
PYRN_API int TovkLineDialStringISDN(LINE_STRUCT *line, args_telephone *args);
PYRN_API void TovkLineWaitForCallISDN(LINE_STRUCT *line, args_telephone *args);
PYRN_API void TovkLineAnswerISDN(LINE_STRUCT *line, args_telephone *args);
PYRN_API void TovkLineTerminateCallISDN(LINE_STRUCT *line, args_telephone *args);
PYRN_API void TovkLoopCurrentDetectEnableISDN(LINE_STRUCT *line, args_telephone *args);
PYRN_API void TovkLoopCurrentDetectDisableISDN(LINE_STRUCT *line, args_telephone *args);
PYRN_API void TovkLineTransferCapabilityQuery(LINE_STRUCT *line, args_telephone *args);
PYRN_API void TovkLineTransfer(LINE_STRUCT *line, args_telephone *args);
PYRN_API void TovkLineTransferComplete(LINE_STRUCT *line, args_telephone *args);
PYRN_API void TovkLineTransferCancel(LINE_STRUCT *line, args_telephone *args);
PYRN_API void TovkLineHold(LINE_STRUCT *line, args_telephone *args);
PYRN_API void TovkLineRetrieve(LINE_STRUCT *line, args_telephone *args);
PYRN_API void TovkLineDivert(LINE_STRUCT *line, args_telephone *args);
PYRN_API void TovkLineForwardDivert(LINE_STRUCT *line, args_telephone *args);


/* ---- Digits ------------------------------------------------------------- */

/* The next digit of the line's tone buffer (a character, 0 a tone end), 1
 * when tone_cp is set and a call-progress entry is queued first, -1 with
 * res set when nothing came within millisecs. */
PYRN_API int TovkIntToneGet(LINE_STRUCT *line, args_tone *args);
/* Puts digit back for the next get (0 empties; 1 changes nothing). */
PYRN_API void TovkIntToneUnget(LINE_STRUCT *line, args_tone *args);
/* What a get would return now, without waiting and without taking it:
 * -1 with res OK when nothing is there. */
PYRN_API int TovkIntTonePeek(LINE_STRUCT *line, args_tone *args);
/* Starts digit detection with decode_flag (bits 0-4 the detection type:
 * 12 or 16 DTMF, 17 to 19 MF; bit 5 detection method 2; bit 7 tone ends
 * reported, as 0 in the tone buffer); res tells. */
PYRN_API void TovkIntToneDetectEnable(LINE_STRUCT *line, args_tone *args);
/* Stops digit detection; res tells. Digits already stored stay. */
PYRN_API void TovkIntToneDetectDisable(LINE_STRUCT *line, args_tone *args);
/* Processes the packets waiting for the line, then empties the tone
 * buffer and the digit put back. */
PYRN_API void TovkIntToneFlush(LINE_STRUCT *line, args_tone *args);
/* Plays one digit and the silence after it; res tells. */
PYRN_API void TovkIntTonePlay(LINE_STRUCT *line, args_tone *args);
/* A standard call-progress tone: cp_type 0, 1, 2, 20 (the board's 1 to 4),
 * 128 stops it; res tells. */
PYRN_API void TovkIntCPGen(LINE_STRUCT *line, args_tone *args);
/* Starts the tone pattern signal_info repeated count times (after the one
 * playing ended); a null list waits for the end (count 0) or stops the
 * pattern (count nonzero). 0, or -1 with res set. */
PYRN_API int TovkIntCPGenAdv(LINE_STRUCT *line, args_tone *args);
/* One beep of toneid's frequency for millisecs at volume dBm; returns when
 * it ended. */
PYRN_API void TovkIntTonePlayBeep(LINE_STRUCT *line, args_tone *args);
/* The T.30 frames the fax side collected into buf (1,024 bytes: records
 * of length, direction and frame, then a 0): 0, or 1 when none. */
struct args_fax;
PYRN_API int TovkIntDataFSK(LINE_STRUCT *line, struct args_fax *args);

/* The board's report of a digit (DTMF_VALUE) or of a tone's end
 * (DTMF_END_LENGTH), cmd positioned on its tag. */
struct args_packet;
PYRN_API void _tovk_process_dtmf_event(LINE_STRUCT *line, struct args_packet *cmd);

PYRN_API void TovkToneDetectEnable(LINE_STRUCT *line, args_tone *args);
PYRN_API void TovkToneDetectDisable(LINE_STRUCT *line, args_tone *args);
PYRN_API int TovkToneGet(LINE_STRUCT *line, args_tone *args);
PYRN_API void TovkToneUnget(LINE_STRUCT *line, args_tone *args);
PYRN_API void TovkToneFlush(LINE_STRUCT *line, args_tone *args);
PYRN_API int TovkTonePeek(LINE_STRUCT *line, args_tone *args);
PYRN_API void TovkTonePlay(LINE_STRUCT *line, args_tone *args);
PYRN_API void TovkCPGen(LINE_STRUCT *line, args_tone *args);
PYRN_API int TovkCPGenAdv(LINE_STRUCT *line, args_tone *args);
PYRN_API void TovkTonePlayBeep(LINE_STRUCT *line, args_tone *args);
PYRN_API int TovkDataFSK(LINE_STRUCT *line, struct args_fax *args);

#ifdef __cplusplus
}
#endif

#endif
