// Signal-detection reports of the board on a line. Each CP_VALUE result that
// the board's signal detection reports (or that call control hands over
// from a CONNECT) becomes the line's latest result and, while detection
// runs or a call-control wait watches the line, an entry {kind, value} of
// the line's call-progress queue (a 128-byte ring). Each detected digit,
// and with tone-end reports asked for each tone end (as 0), goes into the
// line's tone buffer. Raw energy, cadence and frequency reports pass
// through untouched here.
#include <cstddef>

#include "voice_line.h"
#include "tovk_cc.h"
#include "tovk_fax.h"
#include "tovk_os.h"
#include "tovk_pkt.h"

namespace {

constexpr uint32_t kSigDetTagCpValue = 5;
constexpr uint32_t kSigDetTagDtmfValue = 4;
constexpr uint32_t kSigDetTagDtmfEndLength = 8;
constexpr uint32_t kTypeChar = 0x10;
constexpr uint32_t kTypeMsec16 = 0x41;
constexpr int32_t kDetectToneEnds = 0x80;
constexpr uint8_t kCpDetRunning = 0x01;
constexpr uint8_t kCpDissRunning = 0x02;
constexpr uint8_t kCpEnabled = 0x04;
constexpr uint8_t kCpDissOnly = 0x08;
constexpr uint8_t kCpRecordSilence = 0x10;
constexpr int kCurModeRecording = 2;

constexpr uint8_t kKindResult = 2;
constexpr uint8_t kKindAnswerTone = 3;
constexpr uint32_t kCed = 39;
constexpr uint32_t kSilence = 31;

// The call-control state of a line lies behind the fax operations' fields.
static_assert(TOVK_CC_WS_OFFSET == offsetof(LINE_STRUCT, ws_10185) + sizeof(tovk_fax_ws), "call-control state");
static_assert(TOVK_CC_WS_OFFSET + sizeof(tovk_cc_ws) <= offsetof(LINE_STRUCT, ws_10185) + sizeof(LINE_STRUCT::ws_10185),
              "call-control state fits the working state");

void queue(LINE_STRUCT *line, uint8_t kind, uint8_t value) { pyrn::voice::cp_queue_put(line, kind, value); }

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

}  // namespace

extern "C" {

PYRN_API int _tovk_process_cp_event(LINE_STRUCT *line, struct args_packet *cmd)
{
    if (line == nullptr || cmd == nullptr)
        return 0;
    if ((line->cp_det_mode & (kCpDetRunning | kCpDissRunning | TOVK_CP_ECC_WAIT)) == 0)
        return 0;
    if (cmd->tag_id != kSigDetTagCpValue)
        return 0;
    if ((cmd->tag_type & 0xFF) != 0x00 || cmd->tag_data_ptr == nullptr) {
        _tovk_debug(line, TOVK_DBG_ERROR, "Expecting type %X, got %X", 0u, cmd->tag_type);
        return 0;
    }
    if (cmd->tag_data_len == 0) {
        // No value byte: a malformed report, not a result 0.
        _tovk_debug(line, TOVK_DBG_ERROR, "Bad array size %X, expecting %X", 0u, 1u);
        return 0;
    }
    const uint32_t code = mapped(cmd->tag_data_ptr[0]);
    if (code == kCed) {
        queue(line, kKindAnswerTone, 0);
    } else if (line->Cur_mode == kCurModeRecording && (line->cp_det_mode & kCpRecordSilence) != 0) {
        if (code == kSilence) {
            line->Silence_timeout = 1;  // the recorder's silence watch heard silence
            return 0;
        }
        if ((line->cp_det_mode & (kCpEnabled | kCpDissOnly)) == 0)
            return 0;
        queue(line, kKindResult, static_cast<uint8_t>(code));
    } else {
        queue(line, kKindResult, static_cast<uint8_t>(code));
    }
    _tovk_debug(line, TOVK_DBG_INFO, "call progress: %u", code);
    line->Final_call_progress = code;
    return 0;
}

// A detected digit, or the end of a tone.
static void process_dtmf(LINE_STRUCT *line, const args_packet *cmd)
{
    const uint32_t want = cmd->tag_id == kSigDetTagDtmfValue ? kTypeChar : kTypeMsec16;
    if ((cmd->tag_type & 0xFF) != want) {
        _tovk_debug(line, TOVK_DBG_ERROR, "Expecting type %X, got %X", want, cmd->tag_type);
        return;
    }
    if (cmd->tag_id == kSigDetTagDtmfValue) {
        if (cmd->tag_data_ptr == nullptr || cmd->tag_data_len == 0)
            return;
        append_tonebuf(line, cmd->tag_data_ptr[0]);
        _tovk_debug(line, TOVK_DBG_INFO, "Tone '%c' detected", cmd->tag_data_ptr[0]);
        return;
    }
    if ((line->Tonedetect_state & kDetectToneEnds) != 0)
        append_tonebuf(line, 0);
    args_packet v = *cmd;
    _tovk_debug(line, TOVK_DBG_INFO, "Tone end, length %d msecs", int(TovkIntParseTaggedValueInt(&v)));
}

// A signal-detection report: its call-progress values and its digits.
PYRN_API int _tovk_process_sig_det_event(LINE_STRUCT *line, struct args_packet *cmd)
{
    if (line == nullptr || cmd == nullptr)
        return 0;
    int r;
    while ((r = TovkIntGetTaggedValues(cmd)) == 1) {
        if (cmd->tag_id == kSigDetTagCpValue)
            (void)_tovk_process_cp_event(line, cmd);
        else if (cmd->tag_id == kSigDetTagDtmfValue || cmd->tag_id == kSigDetTagDtmfEndLength)
            process_dtmf(line, cmd);
    }
    return r;
}

}  // extern "C"
