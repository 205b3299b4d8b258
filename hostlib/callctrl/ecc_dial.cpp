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

constexpr uint32_t kToneDtmf = 16;
constexpr uint8_t kCpDialTone = 32;

// Country parameters: tone length (5 ms units), dial-tone time-out (100 ms
// units, two bytes).
constexpr size_t kPhoneToneLength = 1;
constexpr size_t kPhoneDtoneTimeoutLow = 8;
constexpr size_t kPhoneDtoneTimeoutHigh = 9;

// One DTMF digit; the caller does not look at the outcome.
void play_digit(LINE_STRUCT *line, char digit)
{
    args_tone t;
    std::memset(&t, 0, sizeof(t));
    t.digit = static_cast<unsigned char>(digit);
    t.tone_type = kToneDtmf;
    t.millisecs = 5 * int64_t(line->phone_params[kPhoneToneLength]);
    TovkIntTonePlay(line, &t);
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
    args_telephone tel;
    std::memset(&tel, 0, sizeof(tel));
    tel.call_protocol_code = 2;
    tel.call_mode = 99;
    if (TovkIntLineCallProgressEnable(line, &tel) < 0) {
        EccTraceLP(line, ECC_TRACE_API, ECC_TRACE_ERROR, "Unable to start call progress");
        return false;
    }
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
        args_telephone cp;
        std::memset(&cp, 0, sizeof(cp));
        if (TovkIntDataCP(line, &cp) == 0 && cp.type == TOVK_CP_KIND_RESULT && cp.data == kCpDialTone) {
            found = true;
            break;
        }
    }
    std::memset(&tel, 0, sizeof(tel));
    (void)TovkIntLineCallProgressDisable(line, &tel);
    return found;
}

int DialDigitString(LINE_STRUCT *line, int mode, args_telephone *tel)
{
    tovk_res_set(&tel->res, ZQ_STATUS_OK, 0);
    int port = -1, bchannel = -1, port_class = -1;
    args_cc cc;
    std::memset(&cc, 0, sizeof(cc));
    if (!GetChannelInfo(line, false, &port, &bchannel, &port_class, &cc)) {
        tel->res = cc.res;
        return 0;
    }
    for (const char *p = tel->phonenum; p != nullptr && *p != '\0' && tel->res.status == ZQ_STATUS_OK; ++p) {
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
                tovk_res_set(&tel->res, ZQ_STATUS_ERROR_DIAL, 500);
                break;
            }
            args_cc fh;
            std::memset(&fh, 0, sizeof(fh));
            (void)WaitForFlashHookSent(line, &fh);
        } else if (c == 'W' && mode == 1) {
            if (!WaitForDialTone(line)) {
                tovk_res_set(&tel->res, ZQ_STATUS_ERROR_DIAL, 258);  // DIAL_NO_DIAL_TONE
                break;
            }
        }
    }
    return 0;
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
    args_telephone tel;
    std::memset(&tel, 0, sizeof(tel));
    tel.phonenum = digits;
    (void)DialDigitString(line, 0, &tel);
    *res = tel.res;
    std::free(digits);
    if (install_callback) {
        line->Incoming_cmd_func = saved;
        ws->ecc_data = saved_data;
    }
}
