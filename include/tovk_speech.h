/* Speech on a line's board channel: the board's speech facility (facility
 * 2, "SPEECH"), the argument block every speech operation takes, the
 * speech codings and the operations that play speech from buffers, raw
 * files, information-packet streams and RIFF WAVE files.
 *
 * Every operation is synchronous, runs on the caller's thread and reports
 * in the block's result; a block with an asynchronous context, or a line
 * inside an asynchronous operation, is refused with {2, 29}.
 *
 * The facility's vocabulary is an X-macro of (number, printed name,
 * constant) per kind, with one enumeration per kind: SPEECH_MODE_<c>,
 * SPEECH_EV_<c>, SPEECH_REQ_<c> and SPEECH_TAG_<c>. The printed names are
 * those of the packet pretty-printer; where it prints one name for two
 * numbers, the second constant carries a suffix.
 *
 * C99 and C++. */
#ifndef TOVK_SPEECH_H
#define TOVK_SPEECH_H

#include <stddef.h>
#include <stdint.h>

#include "pyrn_export.h"
#include "tovk_infopkt.h"
#include "tovk_res.h"
#include "tovk_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TOVK_SPEECH_FACILITY 2

/* Slots of the facility's name tables (the highest number plus one). */
#define TOVK_SPEECH_NUM_MODES    7
#define TOVK_SPEECH_NUM_EVENTS   1284
#define TOVK_SPEECH_NUM_REQUESTS 10
#define TOVK_SPEECH_NUM_TAGS     1305

#define TOVK_SPEECH_MODES(X) \
    X(2, RECORD, RECORD) \
    X(3, PLAY, PLAY) \
    X(4, CONF_PARTY, CONF_PARTY) \
    X(5, OUTBOUND, OUTBOUND) \
    X(6, INBOUND, INBOUND)

#define TOVK_SPEECH_EVENTS(X) \
    X(2, RECORD_STARTED, RECORD_STARTED) \
    X(3, RECORD_FINISHED, RECORD_FINISHED) \
    X(4, PLAYBACK_STARTED, PLAYBACK_STARTED) \
    X(5, PLAYBACK_FINISHED, PLAYBACK_FINISHED) \
    X(6, CONF_PARTY_STARTED, CONF_PARTY_STARTED) \
    X(7, CONF_PARTY_FINISHED, CONF_PARTY_FINISHED) \
    X(8, OUTBOUND_STARTED, OUTBOUND_STARTED) \
    X(9, INBOUND_STARTED, INBOUND_STARTED) \
    X(10, OUTBOUND_FINISHED, OUTBOUND_FINISHED) \
    X(11, INBOUND_FINISHED, INBOUND_FINISHED) \
    X(12, INBOUND_PARMS_QUERIED, INBOUND_PARMS_QUERIED) \
    X(13, OUTBOUND_PARMS_QUERIED, OUTBOUND_PARMS_QUERIED) \
    X(14, INBOUND_PARMS_MODIFIED, INBOUND_PARMS_MODIFIED) \
    X(15, OUTBOUND_PARMS_MODIFIED, OUTBOUND_PARMS_MODIFIED) \
    X(16, VAD_SPEECH_STARTED, VAD_SPEECH_STARTED) \
    X(17, VAD_SPEECH_ENDED, VAD_SPEECH_ENDED) \
    X(18, SILENCE_STARTED, SILENCE_STARTED) \
    X(19, SOUND_STARTED, SOUND_STARTED) \
    X(20, SUM_GROUP_INFO, SUM_GROUP_INFO) \
    X(1282, RECORD_SILENCETIMEOUT, RECORD_SILENCETIMEOUT) \
    X(1283, RECORD_SOUNDTERMINATE, RECORD_SOUNDTERMINATE)

#define TOVK_SPEECH_REQUESTS(X) \
    X(2, MODIFY_PLAY_CHAR, MODIFY_PLAY_CHAR) \
    X(3, RECORD_DATAFLOW_CTRL, RECORD_DATAFLOW_CTRL) \
    X(4, INBOUND_PARMS_MODIFY, INBOUND_PARMS_MODIFY) \
    X(5, OUTBOUND_PARMS_MODIFY, OUTBOUND_PARMS_MODIFY) \
    X(6, INBOUND_PARMS_QUERY, INBOUND_PARMS_QUERY) \
    X(7, OUTBOUND_PARMS_QUERY, OUTBOUND_PARMS_QUERY) \
    X(8, ECHOC_RESET, ECHOC_RESET) \
    X(9, SUM_GROUP_QUERY, SUM_GROUP_QUERY)

#define TOVK_SPEECH_TAGS(X) \
    X(2, STOP_PLAY_IMMEDIATE, STOP_PLAY_IMMEDIATE) \
    X(3, FORMAT, FORMAT) \
    X(4, RECORD_SILENCE_TIMEOUT, RECORD_SILENCE_TIMEOUT) \
    X(5, RECORD_AGC_ENABLE, RECORD_AGC_ENABLE) \
    X(6, RECORD_SILENCE_COMPRESSION, RECORD_SILENCE_COMPRESSION) \
    X(7, PLAY_SPEED_MODIFIER, PLAY_SPEED_MODIFIER) \
    X(8, PLAY_GAIN_MODIFIER, PLAY_GAIN_MODIFIER) \
    X(9, PLAY_GAIN_MODIFICATION, PLAY_GAIN_MODIFICATION) \
    X(10, PLAY_SPEED_MODIFICATION, PLAY_SPEED_MODIFICATION) \
    X(11, BYTES_PROCESSED, BYTES_PROCESSED) \
    X(12, DURATION, DURATION) \
    X(13, PLAY_DRC_MODE, PLAY_DRC_MODE) \
    X(14, PLAY_PREEMPH_MODE, PLAY_PREEMPH_MODE) \
    X(15, PLAY_CDM_MODE, PLAY_CDM_MODE) \
    X(16, CAP_FORMATS, CAP_FORMATS) \
    X(17, CAP_FEATURES, CAP_FEATURES) \
    X(18, SILCOMPR_START, SILCOMPR_START) \
    X(19, SILCOMPR_MIDDLE, SILCOMPR_MIDDLE) \
    X(20, CONF_PARTY_ROLE, CONF_PARTY_ROLE) \
    X(21, CONF_PARTY_TYPE, CONF_PARTY_TYPE) \
    X(22, CONF_PARTY_CONFID, CONF_PARTY_CONFID) \
    X(23, CONF_PARTY_CLAMP, CONF_PARTY_CLAMP) \
    X(24, CONF_PARTY_GAIN, CONF_PARTY_GAIN) \
    X(25, BERT_INFO, BERT_INFO) \
    X(26, BERT_DSP_COUNT_CTRL_PROC, BERT_DSP_COUNT_CTRL_PROC) \
    X(27, BERT_DSP_COUNT_PHLINE, BERT_DSP_COUNT_PHLINE) \
    X(28, BERT_DSP_ERRORS_CTRL_PROC, BERT_DSP_ERRORS_CTRL_PROC) \
    X(29, BERT_DSP_ERRORS_PHLINE, BERT_DSP_ERRORS_PHLINE) \
    X(30, PLAY_FORMAT, PLAY_FORMAT) \
    X(31, RECORD_FORMAT, RECORD_FORMAT) \
    X(32, CONF_PARTY_TYPE, CONF_PARTY_TYPE_2) \
    X(33, CONF_PARTY_CLAMP, CONF_PARTY_CLAMP_2) \
    X(34, CONF_PARTY_GAIN, CONF_PARTY_GAIN_2) \
    X(35, DATAFLOW_CTRL, RECORD_DATAFLOW) \
    X(36, VAD_CTRL, VAD_CTRL) \
    X(37, ECHOC_CTRL, ECHOC_CTRL) \
    X(38, ECHOC_TSLOT_ENABLE, ECHOC_TSLOT_ENABLE) \
    X(39, DATAFLOW_CTRL, DATAFLOW_CTRL) \
    X(40, RECORD_SPEED_MODIFICATION, RECORD_SPEED_MODIFICATION) \
    X(41, RECORD_GAIN_MODIFICATION, RECORD_GAIN_MODIFICATION) \
    X(42, RECORD_SPEED_MODIFIER, RECORD_SPEED_MODIFIER) \
    X(43, RECORD_GAIN_MODIFIER, RECORD_GAIN_MODIFIER) \
    X(44, PLAY_FRAMEDURATION, PLAY_FRAMEDURATION) \
    X(45, RECORD_FRAMEDURATION, RECORD_FRAMEDURATION) \
    X(46, PLAY_FRAMEDURATION, PLAY_FRAMEDURATION_2) \
    X(47, RECORD_FRAMEDURATION, RECORD_FRAMEDURATION_2) \
    X(48, COMFORT_NOISE, COMFORT_NOISE) \
    X(49, SILENCE_CTRL, SILENCE_CTRL) \
    X(50, FRAME_REPLACEMENT, FRAME_REPLACEMENT) \
    X(51, CONF_COMFORT_NOISE, CONF_COMFORT_NOISE) \
    X(52, CONF_COMFORT_NOISE_TYPE, CONF_COMFORT_NOISE_TYPE) \
    X(53, CONF_PARTY_MONITOR, CONF_PARTY_MONITOR) \
    X(54, SIG_PASS_CONTROL, SIG_PASS_CONTROL) \
    X(55, ADPCM_EXP, ADPCM_EXP) \
    X(56, VAD_THRESH, VAD_THRESH) \
    X(57, VAD_PASSTHRU, VAD_PASSTHRU) \
    X(60, ADPCM_LOUDNESS, ADPCM_LOUDNESS) \
    X(61, CONF_VAD_SENS, CONF_VAD_SENS) \
    X(62, UNDERRUN_CTRL, UNDERRUN_CTRL) \
    X(63, RECORD_ASR, RECORD_ASR) \
    X(64, RECORD_BEEP, RECORD_BEEP) \
    X(65, RECORD_BEEP_LENGTH, RECORD_BEEP_LENGTH) \
    X(66, RECORD_BEEP_FREQ, RECORD_BEEP_FREQ) \
    X(67, SILENCE_SOUND_ENABLE, SILENCE_SOUND_ENABLE) \
    X(68, SILENCE_DEGLITCH, SILENCE_DEGLITCH) \
    X(69, SOUND_DEGLITCH, SOUND_DEGLITCH) \
    X(70, SILENCE_SOUND_THRESHOLD, SILENCE_SOUND_THRESHOLD) \
    X(71, SUM_GROUP, SUM_GROUP) \
    X(72, SUM_CHANNEL, SUM_CHANNEL) \
    X(1282, RECORD_VAR_ENABLE, RECORD_VAR_ENABLE) \
    X(1283, RECORD_MIN_ENERGY, RECORD_MIN_ENERGY) \
    X(1284, RECORD_SOUND_THRESH, RECORD_SOUND_THRESH) \
    X(1285, RECORD_SILENCE_TRUNC, RECORD_SILENCE_TRUNC) \
    X(1286, RECORD_SILENCE_TO, RECORD_SILENCE_TO) \
    X(1287, RECORD_SOUND, RECORD_SOUND) \
    X(1288, BUFF_SIZE, BUFF_SIZE) \
    X(1289, RECORD_DTMF_DIG_RMV, RECORD_DTMF_DIG_RMV) \
    X(1290, RECORD_AGC_ATTACK_TIME, RECORD_AGC_ATTACK_TIME) \
    X(1291, RECORD_AGC_DECAY_TIME, RECORD_AGC_DECAY_TIME) \
    X(1292, RECORD_AGC_TARGET_AMP, RECORD_AGC_TARGET_AMP) \
    X(1293, RECORD_AGC_SILENCE_AMP, RECORD_AGC_SILENCE_AMP) \
    X(1294, RECORD_VOX_DEGLITCH_SPIKE, RECORD_VOX_DEGLITCH_SPIKE) \
    X(1295, RECORD_VOX_DEGLITCH_DROPOUT, RECORD_VOX_DEGLITCH_DROPOUT) \
    X(1296, RECORD_DELAY_BLOCK, RECORD_DELAY_BLOCK) \
    X(1297, RECORD_SND_THRES_BACKCOMP, RECORD_SND_THRES_BACKCOMP) \
    X(1298, RECORD_INPUT_GAIN, RECORD_INPUT_GAIN) \
    X(1299, RECORD_CUE_TONE, RECORD_CUE_TONE) \
    X(1300, RECORD_REC_CUE_START_THRESHOLD, RECORD_REC_CUE_START_THRESHOLD) \
    X(1301, RECORD_REC_CUE_STOP_THRESHOLD, RECORD_REC_CUE_STOP_THRESHOLD) \
    X(1302, RECORD_REC_CUE_TONE_ON, RECORD_REC_CUE_TONE_ON) \
    X(1303, RECORD_REC_CUE_TONE_OFF, RECORD_REC_CUE_TONE_OFF) \
    X(1304, RECORD_REC_CUE_TONE_GAIN, RECORD_REC_CUE_TONE_GAIN)

#define TOVK_SPEECH_ENUM_(prefix, n, name, id) prefix##id = n,
#define TOVK_SPEECH_MODE_(n, name, id) TOVK_SPEECH_ENUM_(SPEECH_MODE_, n, name, id)
#define TOVK_SPEECH_EV_(n, name, id) TOVK_SPEECH_ENUM_(SPEECH_EV_, n, name, id)
#define TOVK_SPEECH_REQ_(n, name, id) TOVK_SPEECH_ENUM_(SPEECH_REQ_, n, name, id)
#define TOVK_SPEECH_TAG_(n, name, id) TOVK_SPEECH_ENUM_(SPEECH_TAG_, n, name, id)
enum tovk_speech_mode { TOVK_SPEECH_MODES(TOVK_SPEECH_MODE_) };
enum tovk_speech_event { TOVK_SPEECH_EVENTS(TOVK_SPEECH_EV_) };
enum tovk_speech_request { TOVK_SPEECH_REQUESTS(TOVK_SPEECH_REQ_) };
enum tovk_speech_tag { TOVK_SPEECH_TAGS(TOVK_SPEECH_TAG_) };
#undef TOVK_SPEECH_MODE_
#undef TOVK_SPEECH_EV_
#undef TOVK_SPEECH_REQ_
#undef TOVK_SPEECH_TAG_
#undef TOVK_SPEECH_ENUM_

/* The speech cache's commands reuse numbers the lists above give to other
 * items (or leave unnamed); in a cache command they mean these. */
#define SPEECH_MODE_CACHE            16  /* START / FINISH: cache on / off */
#define SPEECH_REQ_CACHE_CONFIGURE   16
#define SPEECH_REQ_CACHE_LIST        17
#define SPEECH_REQ_CACHE_FLUSH       18
#define SPEECH_TAG_CACHE_PROMPT_ID   64  /* u16 */
#define SPEECH_TAG_CACHE_PROMPT_SIZE 65  /* u32 bytes */
#define SPEECH_TAG_CACHE_STICKY      66  /* boolean */
#define SPEECH_TAG_CACHE_BIN_ID      67
#define SPEECH_TAG_CACHE_BIN_SIZE    68
#define SPEECH_TAG_CACHE_BIN_COUNT   69
#define SPEECH_TAG_CACHE_ENTRY       70
#define SPEECH_TAG_CACHE_STATUS      72  /* in PLAYBACK_STARTED / _FINISHED of a cache play */

/* ---- Codings ------------------------------------------------------------ */

/* coding_fmt. Codes 6 and 9 to 12 are the board's proprietary codings;
 * code 6 is played and recorded as 1. */
enum tovk_speech_coding {
    SPEECH_CODING_CVSD = 0,
    SPEECH_CODING_ADPCM = 1,
    SPEECH_CODING_UPCM = 2,        /* G.711 µ-law */
    SPEECH_CODING_APCM = 3,        /* G.711 A-law */
    SPEECH_CODING_LINEAR = 4,      /* linear PCM */
    SPEECH_CODING_SUBBAND = 5,
    SPEECH_CODING_VOX_ADPCM = 6,   /* 4-bit ADPCM of the 6 kHz voice-mail boards, as 1 */
    SPEECH_CODING_G723_1 = 7,
    SPEECH_CODING_G729_A = 8,
    SPEECH_CODING_VOCODER_7300 = 9,
    SPEECH_CODING_VOCODER_9600 = 10,
    SPEECH_CODING_DUVE_ADPCM = 11,
    SPEECH_CODING_WAV49_GSM = 12,  /* GSM 06.10 in the 65-byte WAVE framing */
    SPEECH_CODING_DVI_ADPCM = 13,
    SPEECH_CODING_GSM_610 = 14,
    SPEECH_CODING_GSM_660 = 15,
    SPEECH_CODING_RAWDATA = 16,
    SPEECH_CODING_G726 = 17,
    SPEECH_CODING_CNID_FSK = 30    /* caller-ID FSK, play only */
};

/* Rate and sample-size codes the host itself interprets. */
#define SPEECH_RATE_8000       1
#define SPEECH_RATE_11025      8
#define SPEECH_RATE_FINISH     0xFFFF  /* finish the play, stop the record */
#define SPEECH_BITS_8          3
#define SPEECH_BITS_16         5
#define SPEECH_NO_FORMAT       255

/* The board's speech-format number for (coding, rate code, bits code), or
 * 255 when the board has none. */
PYRN_API uint32_t tovk_speech_board_format(uint32_t coding, uint32_t rate, uint32_t bits);

/* ---- The argument block --------------------------------------------------- */

/* The user callback of a play or record: non-zero asks it to stop. */
typedef int (*TOVK_SPEECH_FUNC)(LINE_STRUCT *line, void *arg);

#pragma pack(push, 1)
typedef struct args_speech {
    RES res;
    InfopktStream *ips;           /* stream of TovkSpeechPlay and TovkSpeechRecord */
    uint32_t coding_fmt;
    uint32_t rate;                /* rate code; 0xFFFF finishes a play, stops a record */
    uint32_t bits_per_samp;       /* sample-size code */
    uint32_t afe_rate;            /* part of the play format, not sent */
    uint32_t data_fmt;            /* part of the play format, not sent */
    uint64_t timeout;             /* total record time in ms, 0 none */
    uint64_t silence_timeout;     /* record silence time-out in ms, 0 none */
    int32_t s_compr;              /* record silence compression */
    TOVK_SPEECH_FUNC func;        /* may be null */
    void *arg;
    void *buf;
    uint32_t size;                /* bytes in buf (play), room in buf (record) */
    int32_t modification;         /* TovkSpeechModify: kind of change */
    int32_t value;                /* and its value */
    int32_t beep;                 /* record beep */
    const char *fname;
    void *prompt_map;
    uint32_t phrase_number;       /* prompt play; entry index of the cache listing */
    uint32_t agc_value;           /* play AGC when use_agc is set */
    int32_t use_agc;
    uint32_t playf_cont;          /* a file or wave play leaves the play open */
    uint32_t bytes_processed;     /* out: bytes the board reported as played */
    void *async_lp;               /* must be null */
    uint32_t prompt_id;
    uint32_t prompt_size;
    uint32_t sticky;
    uint32_t cache_hits;          /* out */
    uint32_t bin_id;
    uint32_t bin_size;
    uint32_t bin_count;
    int32_t echoc_op;
    int32_t output_select;
    uint32_t vad;
    int32_t vad_thresh;
    uint32_t vad_passthru;
    uint32_t reserved;
    int32_t asr_mode;
    uint32_t summation_group;     /* out of the summation-group query */
    LINE_STRUCT *lp_summed;       /* second line summed into a record */
    uint32_t pkt_timeout;         /* ms for data and finish packets; 0 the line's */
} args_speech;
#pragma pack(pop)

VARNEL_CHECK_SIZE(args_speech, 212);
VARNEL_CHECK_OFFSET(args_speech, ips, 8);
VARNEL_CHECK_OFFSET(args_speech, coding_fmt, 16);
VARNEL_CHECK_OFFSET(args_speech, rate, 20);
VARNEL_CHECK_OFFSET(args_speech, bits_per_samp, 24);
VARNEL_CHECK_OFFSET(args_speech, afe_rate, 28);
VARNEL_CHECK_OFFSET(args_speech, data_fmt, 32);
VARNEL_CHECK_OFFSET(args_speech, timeout, 36);
VARNEL_CHECK_OFFSET(args_speech, silence_timeout, 44);
VARNEL_CHECK_OFFSET(args_speech, s_compr, 52);
VARNEL_CHECK_OFFSET(args_speech, func, 56);
VARNEL_CHECK_OFFSET(args_speech, arg, 64);
VARNEL_CHECK_OFFSET(args_speech, buf, 72);
VARNEL_CHECK_OFFSET(args_speech, size, 80);
VARNEL_CHECK_OFFSET(args_speech, modification, 84);
VARNEL_CHECK_OFFSET(args_speech, value, 88);
VARNEL_CHECK_OFFSET(args_speech, beep, 92);
VARNEL_CHECK_OFFSET(args_speech, fname, 96);
VARNEL_CHECK_OFFSET(args_speech, prompt_map, 104);
VARNEL_CHECK_OFFSET(args_speech, phrase_number, 112);
VARNEL_CHECK_OFFSET(args_speech, agc_value, 116);
VARNEL_CHECK_OFFSET(args_speech, use_agc, 120);
VARNEL_CHECK_OFFSET(args_speech, playf_cont, 124);
VARNEL_CHECK_OFFSET(args_speech, bytes_processed, 128);
VARNEL_CHECK_OFFSET(args_speech, async_lp, 132);
VARNEL_CHECK_OFFSET(args_speech, prompt_id, 140);
VARNEL_CHECK_OFFSET(args_speech, prompt_size, 144);
VARNEL_CHECK_OFFSET(args_speech, sticky, 148);
VARNEL_CHECK_OFFSET(args_speech, cache_hits, 152);
VARNEL_CHECK_OFFSET(args_speech, bin_id, 156);
VARNEL_CHECK_OFFSET(args_speech, bin_size, 160);
VARNEL_CHECK_OFFSET(args_speech, bin_count, 164);
VARNEL_CHECK_OFFSET(args_speech, echoc_op, 168);
VARNEL_CHECK_OFFSET(args_speech, output_select, 172);
VARNEL_CHECK_OFFSET(args_speech, vad, 176);
VARNEL_CHECK_OFFSET(args_speech, vad_thresh, 180);
VARNEL_CHECK_OFFSET(args_speech, vad_passthru, 184);
VARNEL_CHECK_OFFSET(args_speech, reserved, 188);
VARNEL_CHECK_OFFSET(args_speech, asr_mode, 192);
VARNEL_CHECK_OFFSET(args_speech, summation_group, 196);
VARNEL_CHECK_OFFSET(args_speech, lp_summed, 200);
VARNEL_CHECK_OFFSET(args_speech, pkt_timeout, 208);

/* Two layouts: 196 bytes up to interface 21 (ending before
 * summation_group), 212 from interface 22 on. */
PYRN_API extern const tovk_compat_entry args_speech_compat_info[];

/* ---- Play ------------------------------------------------------------------ */

/* Feeds buf (size bytes) to the line's play, opening it on the first call;
 * buf null or rate 0xFFFF finishes it and waits for the board's end. */
PYRN_API void TovkIntSpeechPlayData(LINE_STRUCT *line, args_speech *args);
/* Plays the raw speech file fname in pieces of 8048 bytes. */
PYRN_API void TovkIntSpeechPlayFile(LINE_STRUCT *line, args_speech *args);
/* Plays the speech records of the information-packet stream ips. */
PYRN_API void TovkIntSpeechPlay(LINE_STRUCT *line, args_speech *args);
/* Changes the gain or speed of the play in progress. */
PYRN_API void TovkIntSpeechModify(LINE_STRUCT *line, args_speech *args);
/* Plays the RIFF WAVE file fname. */
PYRN_API void TovkIntSpeechPlayWave(LINE_STRUCT *line, args_speech *args);

PYRN_API void TovkSpeechPlayData(LINE_STRUCT *line, args_speech *args);
PYRN_API void TovkSpeechPlayFile(LINE_STRUCT *line, args_speech *args);
PYRN_API void TovkSpeechPlay(LINE_STRUCT *line, args_speech *args);
PYRN_API void TovkSpeechModify(LINE_STRUCT *line, args_speech *args);
PYRN_API void TovkSpeechPlayWave(LINE_STRUCT *line, args_speech *args);

/* ---- Record ---------------------------------------------------------------- */

/* One piece of the line's record into buf (room size, at least 1024
 * bytes), opening the record on the first call: the bytes placed, 0 when
 * the record ended (its result in res) or failed. rate 0xFFFF stops it. */
PYRN_API int TovkIntSpeechRecordData(LINE_STRUCT *line, args_speech *args);
/* Records into the raw file fname. */
PYRN_API void TovkIntSpeechRecordFile(LINE_STRUCT *line, args_speech *args);
/* Records into the information-packet stream ips. */
PYRN_API void TovkIntSpeechRecord(LINE_STRUCT *line, args_speech *args);
/* Records into the RIFF WAVE file fname. */
PYRN_API void TovkIntSpeechRecordWave(LINE_STRUCT *line, args_speech *args);
/* The channel's echo canceller by echoc_op (1/2 on/off, 3 reset, 4/5
 * time-slot use on/off, 6 output_select). */
PYRN_API void TovkIntSpeechEchoCancelControl(LINE_STRUCT *line, args_speech *args);
/* The summation group of the line's channel into summation_group. */
PYRN_API void TovkIntSpeechQuerySummationGroup(LINE_STRUCT *line, args_speech *args);

PYRN_API int TovkSpeechRecordData(LINE_STRUCT *line, args_speech *args);
PYRN_API void TovkSpeechRecordFile(LINE_STRUCT *line, args_speech *args);
PYRN_API void TovkSpeechRecord(LINE_STRUCT *line, args_speech *args);
PYRN_API void TovkSpeechRecordWave(LINE_STRUCT *line, args_speech *args);
PYRN_API void TovkSpeechEchoCancelControl(LINE_STRUCT *line, args_speech *args);
PYRN_API void TovkSpeechQuerySummationGroup(LINE_STRUCT *line, args_speech *args);

/* ---- Prompt files and the speech cache ------------------------------------ */

/* Opens a prompt file (fname and fmode, or the open stream ips with
 * use_open_file) and loads its phrase map: the handle, or null. */
PYRN_API void *TovkIntPromptOpen(args_infopkt *args);
/* Closes the handle in prompt_map: the stream close's result. */
PYRN_API int TovkIntPromptClose(args_infopkt *args);
/* Plays phrase phrase_number of prompt_map; a null map finishes the play. */
PYRN_API void TovkIntPromptPlay(LINE_STRUCT *line, args_speech *args);
PYRN_API void TovkIntSpeechCacheEnable(LINE_STRUCT *line, args_speech *args);
PYRN_API void TovkIntSpeechCacheDisable(LINE_STRUCT *line, args_speech *args);
PYRN_API void TovkIntSpeechCacheFlush(LINE_STRUCT *line, args_speech *args);
/* Configures bin bin_id: 0, or -1 with res set. */
PYRN_API int TovkIntSpeechCacheConfigure(LINE_STRUCT *line, args_speech *args);
/* The next entry of the cache (phrase_number counts them from 0): 1 an
 * entry, 0 the end of the list, -1 a failure. */
PYRN_API int TovkIntSpeechCacheGetInfo(LINE_STRUCT *line, args_speech *args);
/* Starts the play of prompt prompt_id: served from the cache (waited for)
 * or left open for the prompt's data. */
PYRN_API void TovkIntSpeechCachePlay(LINE_STRUCT *line, args_speech *args);

PYRN_API void *TovkPromptOpen(args_infopkt *args);
PYRN_API int TovkPromptClose(args_infopkt *args);
PYRN_API void TovkPromptPlay(LINE_STRUCT *line, args_speech *args);
PYRN_API void TovkSpeechCacheEnable(LINE_STRUCT *line, args_speech *args);
PYRN_API void TovkSpeechCacheDisable(LINE_STRUCT *line, args_speech *args);
PYRN_API void TovkSpeechCacheFlush(LINE_STRUCT *line, args_speech *args);
PYRN_API int TovkSpeechCacheConfigure(LINE_STRUCT *line, args_speech *args);
PYRN_API int TovkSpeechCacheGetInfo(LINE_STRUCT *line, args_speech *args);
PYRN_API void TovkSpeechCachePlay(LINE_STRUCT *line, args_speech *args);

#ifdef __cplusplus
}
#endif

#endif
