// Dialling on a line that has a call: the digits after a called number's
// '&' once the call proceeds, and digit strings with pauses, flash hooks
// and waits for dial tone. Digits go out as DTMF tones of the line's DSP
// channel (tone generation, facility 6); dial tone is heard by the
// board's call-progress detection (signal detection, facility 5).
#include <cstdlib>
#include <cstring>
#include <new>

#include "ecc_client.h"
#include "ecc_client_cmd.h"
#include "ecc_trace.h"
#include "tovk_os.h"
#include "tovk_pkt.h"

namespace {

// Tone generation: START TONE and its end.
constexpr uint32_t kGenModeTone = 2;
constexpr uint32_t kGenEvtToneFinished = 3;
constexpr uint32_t kGenTagSignalLength = 2;
constexpr uint32_t kGenTagPostSilence = 3;
constexpr uint32_t kGenTagDtmfValue = 4;
constexpr uint32_t kGenTagToneType = 14;
constexpr uint32_t kToneDtmf = 16;
// Signal detection: call-progress detection for dial tone.
constexpr uint32_t kDetModeCallProgress = 3;
constexpr uint32_t kDetEvtStarted = 2;
constexpr uint32_t kDetEvtFinished = 3;
constexpr uint32_t kDetTagType = 2;
constexpr uint32_t kDetTagOrigAnswer = 3;
constexpr uint32_t kDetTagReportRaw = 27;
constexpr uint8_t kCpDialTone = 32;
constexpr uint8_t kKindResult = 2;

// Country parameters: tone length and gap (10 ms units), dial-tone time-out
// (100 ms units, two bytes).
constexpr size_t kPhoneToneLength = 1;
constexpr size_t kPhoneToneInterTime = 2;
constexpr size_t kPhoneDtoneTimeoutLow = 8;
constexpr size_t kPhoneDtoneTimeoutHigh = 9;

bool wait_for(LINE_STRUCT *line, uint32_t facility, uint32_t specifier, uint32_t timeout, RES *res)
{
    args_packet w;
    std::memset(&w, 0, sizeof(w));
    w.facility = facility;
    w.verb = TOVK_VERB_EVENT;
    w.specifier = specifier;
    w.timeout = timeout;
    w.no_hangup = 1;
    const bool ok = TovkIntWaitCmd(line, &w) == 1;
    if (res != nullptr)
        *res = w.res;
    return ok;
}

// One DTMF digit; the caller does not look at the outcome.
void play_digit(LINE_STRUCT *line, char digit)
{
    const uint32_t length = 5u * line->phone_params[kPhoneToneLength];
    const uint32_t gap = 5u * line->phone_params[kPhoneToneInterTime];
    args_packet pa;
    std::memset(&pa, 0, sizeof(pa));
    pa.facility = TOVK_FAC_SIG_GEN;
    pa.verb = TOVK_VERB_START;
    pa.specifier = kGenModeTone;
    pa.no_hangup = 1;
    pa.timeout = 0xFFFFFFFFu;
    const auto val = [](uint32_t v) { return reinterpret_cast<void *>(static_cast<uintptr_t>(v)); };
    if (!(TovkIntFormSendCmd(line, &pa, int(kGenTagDtmfValue), int(TOVK_TYPE_BYTE), 0,
                             val(static_cast<uint8_t>(digit)), int(kGenTagSignalLength), int(TOVK_TYPE_SHORT), 0,
                             val(length), int(kGenTagPostSilence), int(TOVK_TYPE_SHORT), 0, val(gap),
                             int(kGenTagToneType), int(TOVK_TYPE_BYTE), 0, val(kToneDtmf), 0) &
          TOVK_SEND_SENT))
        return;
    (void)wait_for(line, TOVK_FAC_SIG_GEN, kGenEvtToneFinished, length + gap + 2000, nullptr);
}

// The next queued call-progress entry of the line: true with kind and
// value, false when the queue is empty.
bool take_cp(LINE_STRUCT *line, uint8_t *kind, uint8_t *value)
{
    tovk_cc_ws *ws = tovk_cc_ws_of(line);
    if (ws->cp_queue_read == ws->cp_queue_write)
        return false;
    uint8_t r = ws->cp_queue_read;
    if (r >= TOVK_CP_QUEUE_SIZE - 1)
        r = 0;
    *kind = ws->cp_queue[r];
    *value = ws->cp_queue[r + 1];
    r = static_cast<uint8_t>(r + 2);
    ws->cp_queue_read = r >= TOVK_CP_QUEUE_SIZE ? 0 : r;
    return true;
}

}  // namespace

// Dial tone within the country's dial-tone time-out, heard by the board's
// call-progress detection started for the wait and stopped after it.
bool WaitForDialTone(LINE_STRUCT *line)
{
    const uint32_t limit =
        (uint32_t(line->phone_params[kPhoneDtoneTimeoutLow]) + 256u * line->phone_params[kPhoneDtoneTimeoutHigh]) *
        100u;
    const uint32_t start = _tovk_sysdep_millitime();
    args_packet pa;
    std::memset(&pa, 0, sizeof(pa));
    pa.facility = TOVK_FAC_SIG_DET;
    pa.verb = TOVK_VERB_START;
    pa.specifier = kDetModeCallProgress;
    pa.incoming_flag = 2;
    pa.no_hangup = 1;
    pa.timeout = 0xFFFFFFFFu;
    const auto val = [](uint32_t v) { return reinterpret_cast<void *>(static_cast<uintptr_t>(v)); };
    RES r{};
    if (!(TovkIntFormSendCmd(line, &pa, int(kDetTagType), int(TOVK_TYPE_BYTE), 0, val(0), int(kDetTagOrigAnswer),
                             int(TOVK_TYPE_BYTE), 0, val(0), int(kDetTagReportRaw), int(ECCTYPE_BOOL), 0, val(1), 0) &
          TOVK_SEND_SENT) ||
        !wait_for(line, TOVK_FAC_SIG_DET, kDetEvtStarted, 0xFFFFFFFFu, &r)) {
        EccTraceLP(line, ECC_TRACE_API, ECC_TRACE_ERROR, "Unable to start call progress");
        return false;
    }
    line->cp_det_mode |= 0x04 | 0x01;
    line->cp_last_cpc = 2;
    line->cp_last_cm = 99;
    bool found = false;
    for (;;) {
        const int32_t remaining = static_cast<int32_t>(limit - (_tovk_sysdep_millitime() - start));
        if (remaining < 0)
            break;
        args_packet rp;
        std::memset(&rp, 0, sizeof(rp));
        rp.timeout = static_cast<uint32_t>(remaining);
        const int rc = TovkIntRcvProcessPkt(line, &rp);
        if (rc != 1 && rp.res.status != ZQ_STATUS_OK) {
            if (rp.res.status != ZQ_STATUS_TIMEOUT)
                EccTraceLP(line, ECC_TRACE_INTERNAL, ECC_TRACE_ERROR,
                           "TovkReceivePkt error (rc:%d, status:%d, line_status:%d)", rc, int(rp.res.status),
                           int(rp.res.code));
            break;
        }
        uint8_t kind = 0, value = 0;
        if (take_cp(line, &kind, &value) && kind == kKindResult && value == kCpDialTone) {
            found = true;
            break;
        }
    }
    std::memset(&pa, 0, sizeof(pa));
    pa.facility = TOVK_FAC_SIG_DET;
    pa.verb = TOVK_VERB_FINISH;
    pa.specifier = kDetModeCallProgress;
    pa.incoming_flag = 2;
    pa.no_hangup = 1;
    pa.timeout = 0xFFFFFFFFu;
    if (TovkIntSendSimpleCmd(line, &pa) & TOVK_SEND_SENT)
        (void)wait_for(line, TOVK_FAC_SIG_DET, kDetEvtFinished, 0xFFFFFFFFu, nullptr);
    line->cp_det_mode &= static_cast<uint8_t>(~(0x01 | 0x02 | 0x04 | 0x08));
    return found;
}

void EccDialDigits(LINE_STRUCT *line, int mode, const char *digits, RES *res)
{
    tovk_res_set(res, ZQ_STATUS_OK, 0);
    int port = -1, bchannel = -1, port_class = -1;
    args_cc cc;
    std::memset(&cc, 0, sizeof(cc));
    if (!GetChannelInfo(line, false, &port, &bchannel, &port_class, &cc)) {
        *res = cc.res;
        return;
    }
    for (const char *p = digits; p != nullptr && *p != '\0' && res->status == ZQ_STATUS_OK; ++p) {
        char c = *p;
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
        if ((c >= '0' && c <= '9') || c == '*' || c == '#' || (c >= 'A' && c <= 'D')) {
            play_digit(line, c);
        } else if (c == ',') {
            EccSleepMs(1000);
        } else if (c == ';' || c == 'I') {
            EccSleepMs(5000);
        } else if (c == '!' && mode == 1) {
            if (!SendFlashHook(line, port, bchannel)) {
                tovk_res_set(res, ZQ_STATUS_ERROR_DIAL, 500);
                break;
            }
            args_cc fh;
            std::memset(&fh, 0, sizeof(fh));
            (void)WaitForFlashHookSent(line, &fh);
        } else if (c == 'W' && mode == 1) {
            if (!WaitForDialTone(line)) {
                tovk_res_set(res, ZQ_STATUS_ERROR_DIAL, 258);  // DIAL_NO_DIAL_TONE
                break;
            }
        }
    }
}

void process_post_dial_string(LINE_STRUCT *line, EccCallEvent *event, int *needs_cp, int *done, int *post_dial,
                              bool install_callback, RES *res)
{
    tovk_cc_ws *ws = tovk_cc_ws_of(line);
    if (ws->post_dial == nullptr || ws->post_dial[0] == '\0') {
        *done = 1;
        return;
    }
    char *amp = std::strchr(ws->post_dial, '&');
    if (amp != nullptr)
        *amp = '\0';  // what follows a second '&' is dropped with the rest
    TOVK_INCOMING_CMD_FUNC saved = line->Incoming_cmd_func;
    void *saved_data = ws->ecc_data;
    EccWfscContext ctx{event, needs_cp, done, post_dial};
    if (install_callback) {
        line->Incoming_cmd_func = WFSC_cmd_process_callback;
        ws->ecc_data = &ctx;
    }
    char *digits = ws->post_dial;
    ws->post_dial = nullptr;
    EccDialDigits(line, 0, digits, res);
    std::free(digits);
    if (install_callback) {
        line->Incoming_cmd_func = saved;
        ws->ecc_data = saved_data;
    }
}
