// Call-progress reports of the board on a line. Each report that the
// board's signal detection sends inside a SIGNAL_DETECTION event (or that
// call control hands over from a CONNECT, as a CP_VALUE) becomes a report
// of the line's call-progress queue while detection runs or a call-control
// wait watches the line:
//   CP_VALUE      a result code: {2, code}, or {3, 0} for the answer tone;
//                 the latest becomes the line's final call progress;
//   CP_RAW_VALUE  an energy segment: {0 low or 1 high, duration in 5-ms
//                 units rounded up, at most 255 (1275 ms)};
//   CP_CADENCE    four u16 on/off times: eight {5, byte}, low byte first;
//   CP_TONE_LIST  three tones {frequency, level}: twelve {4, byte}.
// A report the queue has no room for is dropped whole (voice_line.h).
#include <cstddef>
#include <cstring>

#include "neighbours.h"
#include "voice_line.h"
#include "tovk_cc.h"
#include "tovk_debug.h"
#include "tovk_fax.h"
#include "tovk_os.h"
#include "tovk_pkt.h"
#include "tovk_tel.h"
#include "tovk_voice_vocab.h"

namespace {

constexpr uint8_t kCpDetRunning = 0x01;
constexpr uint8_t kCpDissRunning = 0x02;
constexpr uint8_t kCpEnabled = 0x04;
constexpr uint8_t kCpDissOnly = 0x08;
constexpr uint8_t kCpRecordSilence = 0x10;
constexpr int kCurModeRecording = 2;

constexpr uint32_t kCed = 39;
constexpr uint32_t kSilence = 31;
constexpr int kTones = 3;

// The call-control state of a line lies behind the fax operations' fields.
static_assert(TOVK_CC_WS_OFFSET == offsetof(LINE_STRUCT, ws_10185) + sizeof(tovk_fax_ws), "call-control state");
static_assert(TOVK_CC_WS_OFFSET + sizeof(tovk_cc_ws) <= offsetof(LINE_STRUCT, ws_10185) + sizeof(LINE_STRUCT::ws_10185),
              "call-control state fits the working state");

void queue(LINE_STRUCT *line, const uint8_t (*pairs)[2], int n)
{
    if (!pyrn::voice::cp_queue_put_report(line, pairs, n))
        _tovk_debug(line, DEBUG_ERR, "call-progress queue full: a report of %d entries dropped", n);
}

bool type_is(LINE_STRUCT *line, const args_packet *cmd, uint32_t want)
{
    if ((cmd->tag_type & 0xFF) == want)
        return true;
    _tovk_debug(line, DEBUG_ERR, "Expecting type %X, got %X", want, cmd->tag_type);
    return false;
}

// The integer value of the tag cmd stands on; false when it has none.
bool int_value(const args_packet *cmd, uint32_t *v)
{
    if (cmd->tag_data_ptr == nullptr || cmd->tag_data_len == 0)
        return false;
    args_packet t = *cmd;
    t.res.status = ZQ_STATUS_OK;
    const uint32_t r = TovkIntParseTaggedValueInt(&t);
    if (t.res.status != ZQ_STATUS_OK)
        return false;
    *v = r;
    return true;
}

// A cursor over the tags nested in the list tag cmd stands on.
args_packet nested(const args_packet *cmd)
{
    args_packet in;
    std::memset(&in, 0, sizeof(in));
    in.verb = cmd->verb;
    in.tag_ptr = cmd->tag_data_ptr;
    in.tags_left = cmd->tag_data_ptr != nullptr ? cmd->tag_data_len : 0;
    return in;
}

// Codes 53 to 57 are reported by some boards for results of their own
// that mean 31, 32, 38 and 39.
uint32_t mapped(uint32_t code)
{
    switch (code) {
    case 53: return 31;
    case 54: return 32;
    case 55: return 38;
    case 56:
    case 57: return 39;
    default: return code;
    }
}

void cp_value(LINE_STRUCT *line, const args_packet *cmd)
{
    if (!type_is(line, cmd, SIGDET_TYPE_CP_VALUE))
        return;
    if (cmd->tag_data_ptr == nullptr || cmd->tag_data_len == 0) {
        // No value byte: a malformed report, not a result 0.
        _tovk_debug(line, DEBUG_ERR, "Bad array size %X, expecting %X", 0u, 1u);
        return;
    }
    const uint32_t code = mapped(cmd->tag_data_ptr[0]);
    if (code == kCed) {
        const uint8_t e[1][2] = {{TOVK_CP_KIND_ANSWER_TONE, 0}};
        queue(line, e, 1);
    } else {
        if (line->Cur_mode == kCurModeRecording && (line->cp_det_mode & kCpRecordSilence) != 0) {
            if (code == kSilence) {
                line->Silence_timeout = 1;  // the recorder's silence watch heard silence
                return;
            }
            if ((line->cp_det_mode & (kCpEnabled | kCpDissOnly)) == 0)
                return;
        }
        const uint8_t e[1][2] = {{TOVK_CP_KIND_RESULT, static_cast<uint8_t>(code)}};
        queue(line, e, 1);
    }
    const char *name = code < TOVK_CP_NAMES ? call_progress_names[code] : nullptr;
    if (name != nullptr)
        _tovk_debug(line, DEBUG_PRINT_INTR, "call progress: %s", name);
    else
        _tovk_debug(line, DEBUG_DEBUG, "call progress: UNKNOWN (%X)", code);
    line->Final_call_progress = code;
}

void cp_raw(LINE_STRUCT *line, const args_packet *cmd)
{
    if (!type_is(line, cmd, SIGDET_TYPE_CP_RAW_VALUE))
        return;
    uint32_t high = 0, ms = 0;
    args_packet in = nested(cmd);
    while (TovkIntGetTaggedValues(&in) == 1) {
        if (in.tag_id == SIGDET_TAG_RAW_HIGH_OR_LOW)
            (void)int_value(&in, &high);
        else if (in.tag_id == SIGDET_TAG_RAW_DURATION)
            (void)int_value(&in, &ms);
    }
    // Units of 5 ms, rounded up; longer than 1275 ms is 255 (a byte).
    const uint32_t units = ms > 1275 ? 255 : (ms + 4) / 5;
    const uint8_t e[1][2] = {{static_cast<uint8_t>(high), static_cast<uint8_t>(units)}};
    queue(line, e, 1);
}

void cp_cadence(LINE_STRUCT *line, const args_packet *cmd)
{
    if (!type_is(line, cmd, SIGDET_TYPE_CP_CADENCE))
        return;
    if (cmd->tag_data_ptr == nullptr || cmd->tag_data_len != 8) {
        _tovk_debug(line, DEBUG_ERR, "Bad array size %X, expecting %X", cmd->tag_data_len, 8u);
        return;
    }
    uint8_t e[8][2];
    for (int i = 0; i < 8; ++i) {
        e[i][0] = TOVK_CP_KIND_CADENCE;
        e[i][1] = cmd->tag_data_ptr[i];
    }
    queue(line, e, 8);
}

void cp_tone_list(LINE_STRUCT *line, const args_packet *cmd)
{
    if (!type_is(line, cmd, SIGDET_TYPE_CP_TONE_LIST))
        return;
    uint16_t freq[kTones] = {}, level[kTones] = {};
    uint32_t f = 0, l = 0;  // a missing value keeps the one before
    int n = 0;
    args_packet in = nested(cmd);
    while (TovkIntGetTaggedValues(&in) == 1) {
        if (in.tag_id != SIGDET_TAG_CP_TONE_DESC)
            continue;
        if (n == kTones) {
            _tovk_debug(line, DEBUG_ERR, "Too many tone descriptions");
            continue;
        }
        args_packet d = nested(&in);
        while (TovkIntGetTaggedValues(&d) == 1) {
            if (d.tag_id == SIGDET_TAG_CP_FREQ)
                (void)int_value(&d, &f);
            else if (d.tag_id == SIGDET_TAG_CP_LEVEL)
                (void)int_value(&d, &l);
        }
        freq[n] = static_cast<uint16_t>(f);
        level[n] = static_cast<uint16_t>(l);
        ++n;
    }
    if (n < kTones)
        _tovk_debug(line, DEBUG_ERR, "Insufficient tone descriptions");
    uint8_t e[4 * kTones][2];
    for (int i = 0; i < kTones; ++i) {
        const uint8_t b[4] = {uint8_t(freq[i]), uint8_t(freq[i] >> 8), uint8_t(level[i]), uint8_t(level[i] >> 8)};
        for (int k = 0; k < 4; ++k) {
            e[4 * i + k][0] = TOVK_CP_KIND_FREQ;
            e[4 * i + k][1] = b[k];
        }
    }
    queue(line, e, 4 * kTones);
}

}  // namespace

extern "C" {

const char *const call_progress_names[TOVK_CP_NAMES] = {
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,  // 0
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,  // 10
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,  // 20
    "ANSWER (silence)",                          // 30
    "SILENCE",                                   // 31
    "DIALTON (dial tone)",                       // 32
    "RING1",                                     // 33
    "BUSY1 (normal busy)",                       // 34
    "RNGNOANS (no answer)",                      // 35
    "BUSYNOANS",                                 // 36
    "HUMAN",                                     // 37
    "CNGDETCT (CNG tone)",                       // 38
    "CED (Answer tone)",                         // 39
    "SITINTC (SIT Intercept tone)",              // 40
    "SITVACODE (SIT Vacant code tone)",          // 41
    "SITREORD (SIT Reorder tone)",               // 42
    "SITNOCIR (SIT No circuit detected tone)",   // 43
    "RING2",                                     // 44
    "BUSY2 (distinctive busy)",                  // 45
    "RMTOFFHK (Remote off-hook)",                // 46
    "SPECIALCP (Special CPtone)",                // 47
    "RECALL (recall dial tone)",                 // 48
    "CONFIRM (confirm tone)",                    // 49
    "PULSE",                                     // 50
    "ROBUSY (reorder busy)",                     // 51
    "QUIET",                                     // 52
    nullptr, nullptr, nullptr, nullptr, nullptr, // 53 to 57: mapped before use
    "CUSTOM_FREQ0", "CUSTOM_FREQ1", "CUSTOM_FREQ2",                       // 58
    "CUSTOM_CAD0", "CUSTOM_CAD1", "CUSTOM_CAD2",                          // 61
    "CUSTOM_DIS_FREQ0", "CUSTOM_DIS_CAD0",                                // 64
    "CUSTOM_FREQ3", "CUSTOM_FREQ4", "CUSTOM_FREQ5", "CUSTOM_FREQ6", "CUSTOM_FREQ7",  // 66
    "CUSTOM_CAD3", "CUSTOM_CAD4", "CUSTOM_CAD5", "CUSTOM_CAD6", "CUSTOM_CAD7",       // 71
    "V32",                                       // 76
};

PYRN_API int _tovk_process_cp_event(LINE_STRUCT *line, struct args_packet *cmd)
{
    if (line == nullptr || cmd == nullptr)
        return 0;
    if ((line->cp_det_mode & (kCpDetRunning | kCpDissRunning | TOVK_CP_ECC_WAIT)) == 0)
        return 0;
    switch (cmd->tag_id) {
    case SIGDET_TAG_CP_VALUE: cp_value(line, cmd); break;
    case SIGDET_TAG_CP_RAW_VALUE: cp_raw(line, cmd); break;
    case SIGDET_TAG_CP_CADENCE: cp_cadence(line, cmd); break;
    case SIGDET_TAG_CP_TONE_LIST: cp_tone_list(line, cmd); break;
    default: break;
    }
    return 0;
}

}  // extern "C"
