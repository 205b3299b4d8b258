/* Signal detection (board facility 5, "SIG_DET") and tone generation
 * (board facility 6, "SIG_GEN"): the modes of START and FINISH, the events
 * the board reports, the requests of signal detection and the tags, by
 * number, as the host writes and reads them. The names are those the
 * packet pretty-printer prints for the two facilities; the printer shows
 * tags 1329 to 1340 (the DTMF player and idle-line detector timings) under
 * board-neutral names.
 *
 * Each list is an X-macro of (number, name) and one enumeration per
 * facility and kind: SIGDET_MODE_<name>, SIGDET_EV_<name>, SIGDET_REQ_<name>,
 * SIGDET_TAG_<name>, SIGGEN_MODE_<name>, SIGGEN_EV_<name> and
 * SIGGEN_TAG_<name>.
 *
 * Tag types (bits 0-1 size class: byte, u16, u32, list; bit 2 signed;
 * bit 3 extensible coding; bits 4-6 unit: 1 character, 2 Boolean,
 * 3 centibel, 4 millisecond, 5 hertz, 6 bytes, 7 centi-dBm) are given
 * beside the tags the host writes or checks.
 *
 * C99 and C++. */
#ifndef TOVK_VOICE_VOCAB_H
#define TOVK_VOICE_VOCAB_H

#define TOVK_SIG_DET_FACILITY 5
#define TOVK_SIG_GEN_FACILITY 6

/* Slots of the facilities' name tables (the highest number plus one). */
#define TOVK_SIG_DET_NUM_MODES    1284
#define TOVK_SIG_DET_NUM_EVENTS   1284
#define TOVK_SIG_DET_NUM_REQUESTS 6
#define TOVK_SIG_DET_NUM_TAGS     1341
#define TOVK_SIG_GEN_NUM_MODES    5
#define TOVK_SIG_GEN_NUM_EVENTS   8
#define TOVK_SIG_GEN_NUM_TAGS     16

#define TOVK_SIG_DET_MODES(X) \
    X(2, DISS) \
    X(3, CALL_PROGRESS_DETECT) \
    X(4, DTMF_DETECTION) \
    X(5, CI_DETECT) \
    X(6, CALLER_ID_DETECT) \
    X(7, CC_DTMF_DETECTION) \
    X(8, CNG_DETECT) \
    X(9, AUDIO_ANALYSIS) \
    X(1282, LOAD_PCPM_TABLE) \
    X(1283, GET_PCPM_TABLE)

#define TOVK_SIG_DET_EVENTS(X) \
    X(2, CP_DETECTION_STARTED) \
    X(3, CP_DETECTION_FINISHED) \
    X(4, TONE_DETECT_STARTED) \
    X(5, TONE_DETECT_FINISHED) \
    X(6, SIGNAL_DETECTION) \
    X(7, DISS_STARTED) \
    X(8, DISS_FINISHED) \
    X(9, CALLER_ID_STARTED) \
    X(10, CALLER_ID_FINISHED) \
    X(11, ERROR_REPORT) \
    X(12, AUDIO_ANALYSIS_STARTED) \
    X(13, AUDIO_ANALYSIS_FINISHED) \
    X(14, AUDIO_ANALYSIS) \
    X(1282, PCPM_TABLE_LOADED) \
    X(1283, PCPM_TABLE_NOT_LOADED)

#define TOVK_SIG_DET_REQUESTS(X) \
    X(2, CP_PROGRAM_FREQ) \
    X(3, CP_PROGRAM_CADENCE) \
    X(4, CP_DIS_PROGRAM_FREQ) \
    X(5, CP_DIS_PROGRAM_CADENCE)

#define TOVK_SIG_DET_TAGS(X) \
    X(2, CP_DETECTION_TYPE) \
    X(3, CP_DETECT_ORIG_ANSWER) \
    X(4, DTMF_VALUE) \
    X(5, CP_VALUE) \
    X(6, SIGNAL_TYPE) \
    X(7, TONE_DETECTION_TYPE) \
    X(8, DTMF_END_LENGTH) \
    X(9, DTMF_DETECTION_METHOD) \
    X(15, CP_RAW_VALUE) \
    X(16, TONE_DETECT_REPORT_END) \
    X(17, RAW_HIGH_OR_LOW) \
    X(18, CP_DETECT_REPORT_RAW) \
    X(19, RAW_DURATION) \
    X(20, DTMF_HARMONIC) \
    X(21, DTMF_PLAY_SNR) \
    X(22, DTMF_RECORD_SILTHR) \
    X(23, DTMF_THRESH) \
    X(24, DTMF_INTERDIGIT) \
    X(25, DTMF_DURATION) \
    X(26, DTMF_RDELTA) \
    X(27, REPORT_RAW) \
    X(28, REPORT_CADENCE) \
    X(29, REPORT_FREQ) \
    X(30, CP_CADENCE) \
    X(31, CP_TONE_LIST) \
    X(32, CP_TONE_DESC) \
    X(33, CP_FREQ) \
    X(34, CP_LEVEL) \
    X(35, CP_TEMPLATE) \
    X(36, CP_DURATION) \
    X(37, CED_TIMEOUT) \
    X(38, FREQ_REPORT_TIME) \
    X(39, MAX_RAW_DURATION) \
    X(40, DTMF_SKIP_INIT) \
    X(41, DTMF_BACK_NOISE) \
    X(42, DTMF_NOISE_TOLERANCE) \
    X(43, DTONE_MIN) \
    X(44, DTONE_MIN_OVERRIDE) \
    X(45, V32_AUTO_SWITCH) \
    X(46, FAX_AUTO_SWITCH) \
    X(47, DETECT_CTRL) \
    X(48, CALLER_ID_TYPE) \
    X(49, CALLER_ID_DATA) \
    X(50, CALLER_ID_DATA_LENGTH) \
    X(51, CALLER_ID_KEEP_ENABLED) \
    X(52, ERROR_VALUE) \
    X(53, CP_CNG_GEN_SUPPRESS) \
    X(54, TONE_DETECT_REPORT_START) \
    X(55, DISS_SILENCE) \
    X(56, CP_SILENCE_DURATION) \
    X(57, AUDIO_ANALYSIS_TYPE) \
    X(58, AUDIO_ANALYSIS_LIST) \
    X(59, PVC) \
    X(60, WB) \
    X(61, ENABLE_TONES) \
    X(62, DTMF_DYNAMIC_RANGE_SCALEFACTOR) \
    X(63, BUSY_MIN) \
    X(64, REORDER_BUSY_MAX) \
    X(65, REORDER_BUSY_MIN) \
    X(66, CP_LOW_TO_HIGH_MIN) \
    X(67, CP_HIGH_TO_LOW_MIN) \
    X(1282, PCPM_TONE_COUNT) \
    X(1283, PCPM_STRUCTURE_SIZE) \
    X(1284, PCPM_LOAD_TABLE_NUM) \
    X(1285, PCPM_TABLE_VERSION) \
    X(1286, PCPM_MAX_START_SILENCE) \
    X(1287, PCPM_MAX_START_SOUND) \
    X(1288, PCPM_MIN_SPEECH) \
    X(1289, PCPM_PCPM_DELAY) \
    X(1290, PCPM_START_SEGMENT) \
    X(1291, PCPM_MAX_RINGS) \
    X(1292, PCPM_MIN_CYCLES) \
    X(1293, PCPM_SOUND_SPIKE) \
    X(1294, PCPM_SOUND_DROPOUT) \
    X(1295, PCPM_PVC_SPIKE) \
    X(1296, PCPM_PVC_DROPOUT) \
    X(1297, PCPM_TERM_SPIKE) \
    X(1298, PCPM_TERM_DROPOUT) \
    X(1299, PCPM_FREQUENCY_LOCK) \
    X(1300, PCPM_MAX_FREQUENCY_SHIFTS) \
    X(1301, PCPM_MAX_FREQUENCY_DROPS) \
    X(1302, PCPM_MAX_UNMATCHED_SEGMENTS) \
    X(1303, PCPM_FREQUENCY_COVER) \
    X(1304, PCPM_PCPM_OPTIMIZE) \
    X(1305, PCPM_IGNORE_FREQUENCY_DEVIATION) \
    X(1306, PCPM_ENABLE_RINGBACK_TRACKING) \
    X(1307, PCPM_ENABLE_PVC) \
    X(1308, PCPM_ENABLE_ANSWER_ANALYSIS) \
    X(1309, PCPM_MAX_ANSWER_ANALYSIS) \
    X(1310, PCPM_MAX_ANSWER_VOICE) \
    X(1311, PCPM_MAX_ANSWER_SILENCE) \
    X(1312, PCPM_WB_ENERGY) \
    X(1313, PCPM_MAX_INITIAL_ANSWER_SILENCE) \
    X(1314, PCPM_ANSWER_SPIKE) \
    X(1315, PCPM_ANSWER_DROPOUT) \
    X(1316, PCPM_MIN_ENERGY) \
    X(1317, PCPM_TWIST) \
    X(1318, PCPM_IN_TO_OUT) \
    X(1319, PCPM_IN_TO_IN) \
    X(1320, PCPM_FREQS) \
    X(1321, PCPM_COEFFS) \
    X(1322, PCPM_TONE) \
    X(1323, PCPM_MODE) \
    X(1324, PCPM_TABLE_NUM) \
    X(1325, PCPM_VALUE) \
    X(1326, PCPM_VALUE_INDEX) \
    X(1327, PCPM_DSP_FREQ_BUFFER) \
    X(1328, DTMF_ALGORITHM) \
    X(1329, RHET_DTMF_PLAY_MIN_DIGIT_ON) \
    X(1330, RHET_DTMF_PLAY_MIN_DIGIT_OFF) \
    X(1331, RHET_DTMF_PLAY_IN_TO_IN) \
    X(1332, RHET_DTMF_PLAY_IN_TO_OUT) \
    X(1333, RHET_DTMF_PLAY_HI_TO_LO_TWIST) \
    X(1334, RHET_DTMF_PLAY_LO_TO_HI_TWIST) \
    X(1335, RHET_DTMF_IDLE_MIN_DIGIT_ON) \
    X(1336, RHET_DTMF_IDLE_MIN_DIGIT_OFF) \
    X(1337, RHET_DTMF_IDLE_IN_TO_IN) \
    X(1338, RHET_DTMF_IDLE_IN_TO_OUT) \
    X(1339, RHET_DTMF_IDLE_HI_TO_LO_TWIST) \
    X(1340, RHET_DTMF_IDLE_LO_TO_HI_TWIST)

#define TOVK_SIG_GEN_MODES(X) \
    X(2, TONE) \
    X(3, CP) \
    X(4, TONE_PAT)

#define TOVK_SIG_GEN_EVENTS(X) \
    X(2, DTMF_STARTED) \
    X(3, TONE_FINISHED) \
    X(4, CP_STARTED) \
    X(5, CP_FINISHED) \
    X(6, TONE_PAT_STARTED) \
    X(7, TONE_PAT_FINISHED)

#define TOVK_SIG_GEN_TAGS(X) \
    X(2, SIGNAL_LENGTH) \
    X(3, DTMF_POST_SILENCE) \
    X(4, DTMF_VALUE) \
    X(5, CP_VALUE) \
    X(6, TONE_GROUP) \
    X(7, TONE_DESC) \
    X(8, FREQUENCY) \
    X(9, ATTEN) \
    X(10, COUNT) \
    X(11, DTMF_LOW_LEVEL) \
    X(12, DTMF_HIGH_LEVEL) \
    X(13, DATA_LEVEL) \
    X(14, TONE_GEN_TYPE) \
    X(15, LEVEL)

#define TOVK_VOCAB_ENUM_SIGDET_MODE(n, name) SIGDET_MODE_##name = n,
#define TOVK_VOCAB_ENUM_SIGDET_EV(n, name) SIGDET_EV_##name = n,
#define TOVK_VOCAB_ENUM_SIGDET_REQ(n, name) SIGDET_REQ_##name = n,
#define TOVK_VOCAB_ENUM_SIGDET_TAG(n, name) SIGDET_TAG_##name = n,
#define TOVK_VOCAB_ENUM_SIGGEN_MODE(n, name) SIGGEN_MODE_##name = n,
#define TOVK_VOCAB_ENUM_SIGGEN_EV(n, name) SIGGEN_EV_##name = n,
#define TOVK_VOCAB_ENUM_SIGGEN_TAG(n, name) SIGGEN_TAG_##name = n,

enum tovk_sig_det_mode { TOVK_SIG_DET_MODES(TOVK_VOCAB_ENUM_SIGDET_MODE) };
enum tovk_sig_det_event { TOVK_SIG_DET_EVENTS(TOVK_VOCAB_ENUM_SIGDET_EV) };
enum tovk_sig_det_request { TOVK_SIG_DET_REQUESTS(TOVK_VOCAB_ENUM_SIGDET_REQ) };
enum tovk_sig_det_tag { TOVK_SIG_DET_TAGS(TOVK_VOCAB_ENUM_SIGDET_TAG) };
enum tovk_sig_gen_mode { TOVK_SIG_GEN_MODES(TOVK_VOCAB_ENUM_SIGGEN_MODE) };
enum tovk_sig_gen_event { TOVK_SIG_GEN_EVENTS(TOVK_VOCAB_ENUM_SIGGEN_EV) };
enum tovk_sig_gen_tag { TOVK_SIG_GEN_TAGS(TOVK_VOCAB_ENUM_SIGGEN_TAG) };

/* Types the host writes or checks. */
#define SIGDET_TYPE_CP_DETECTION_TYPE   0x00
#define SIGDET_TYPE_CP_VALUE            0x00
#define SIGDET_TYPE_DTMF_VALUE          0x10 /* a character */
#define SIGDET_TYPE_DTMF_END_LENGTH     0x41 /* u16 ms */
#define SIGDET_TYPE_CP_RAW_VALUE        0x03 /* list */
#define SIGDET_TYPE_RAW_HIGH_OR_LOW     0x00
#define SIGDET_TYPE_RAW_DURATION        0x41 /* u16 ms */
#define SIGDET_TYPE_REPORT              0x20 /* Boolean: REPORT_RAW, _CADENCE, _FREQ */
#define SIGDET_TYPE_CP_CADENCE          0x41 /* u16 ms values */
#define SIGDET_TYPE_CP_TONE_LIST        0x03 /* list */
#define SIGDET_TYPE_CP_TONE_DESC        0x03 /* list */
#define SIGDET_TYPE_CP_FREQ             0x51 /* u16 Hz */
#define SIGDET_TYPE_CP_LEVEL            0x75 /* signed u16 centi-dBm */
#define SIGDET_TYPE_CP_TEMPLATE         0x00
#define SIGDET_TYPE_CP_DURATION         0x41 /* u16 ms */
#define SIGDET_TYPE_FREQ_REPORT_TIME    0x42 /* u32 ms */
#define SIGDET_TYPE_CP_SILENCE_DURATION 0x42 /* u32 ms */

#endif
