// Call-progress reports of the board on a line: each CP_VALUE result that
// the board's signal detection reports (or that call control hands over
// from a CONNECT) becomes the line's latest result and, while detection
// runs or a call-control wait watches the line, an entry {kind, value} of
// the line's call-progress queue (a 128-byte ring). Raw energy, cadence
// and frequency reports and the digits of the same report are the voice
// operations' own and pass through untouched here.
#include <cstddef>

#include "tovk_cc.h"
#include "tovk_fax.h"
#include "tovk_os.h"
#include "tovk_pkt.h"

namespace {

constexpr uint32_t kSigDetTagCpValue = 5;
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

void queue(LINE_STRUCT *line, uint8_t kind, uint8_t value)
{
    tovk_cc_ws *ws = tovk_cc_ws_of(line);
    uint8_t w = ws->cp_queue_write;
    if (w >= TOVK_CP_QUEUE_SIZE - 1)
        w = 0;
    ws->cp_queue[w] = kind;
    ws->cp_queue[w + 1] = value;
    w = static_cast<uint8_t>(w + 2);
    ws->cp_queue_write = w >= TOVK_CP_QUEUE_SIZE ? 0 : w;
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
    const uint32_t code = mapped(cmd->tag_data_len == 0 ? 0 : cmd->tag_data_ptr[0]);
    if (code == kCed) {
        queue(line, kKindAnswerTone, 0);
    } else if (line->Cur_mode == kCurModeRecording && (line->cp_det_mode & kCpRecordSilence) != 0) {
        if (code == kSilence)
            return 0;  // the recorder's silence watch; its flag is the voice operations'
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

// A signal-detection report: its call-progress values go to the handler
// above; the rest of the report is not read here.
PYRN_API int _tovk_process_sig_det_event(LINE_STRUCT *line, struct args_packet *cmd)
{
    if (line == nullptr || cmd == nullptr)
        return 0;
    int r;
    while ((r = TovkIntGetTaggedValues(cmd)) == 1)
        if (cmd->tag_id == kSigDetTagCpValue)
            (void)_tovk_process_cp_event(line, cmd);
    return r;
}

}  // extern "C"
