// Call requests of a line: each turns one action on the line's call into
// one facility-18 REQUEST for the trunk port and B-channel serving the
// line's DSP channel and sends it to the module's call control. The
// outcome comes back later as state events or a COMMAND_ERROR, which the
// waits or the dispatcher take in; two senders wait for their own answer.
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>

#include "ecc_client.h"
#include "ecc_client_cmd.h"
#include "ecc_trace.h"
#include "tovk_line.h"
#include "tovk_os.h"
#include "config.h"
#include "tovk_fax.h"

namespace {

// Capability numbers given to TovkLineCapCheck. 88 lets MakeCall keep the digits after '&' without
// asking the module for its protocol, 95 decides the FAX_PASSTHROUGH value, and 97 makes
// RingDetect add IPV6_SUPPORTED.
constexpr int kCapPostDial = 88;
constexpr int kCapFaxPassthrough = 95;
constexpr int kCapIpv6 = 97;
// Longest called number MakeCall takes, its closing zero not counted; the local copy there is one
// byte larger for that reason.
constexpr size_t kMaxCalled = 255;

// Null selects the real thread sleep in EccSleepMs; a function set here replaces it, so the pause
// in RingDetect can run without waiting.
void (*g_sleep)(uint32_t ms) = nullptr;

// The address tags in the usual order (13, 18, 19) or in the order of
// MAKE_CALL and its kin (18, 19, 13).
void address(EccRequest &rq, LINE_STRUCT *line, int port, int bchannel, bool port_first = false)
{
    // The DSP channel is read from the line itself, while port and B-channel come from the caller,
    // who must have looked them up for this same line.
    const uint32_t chan = line->dest_addr.mm_bChannel;
    if (port_first)
        rq.u16(ECCTAG_PORT_ID, uint32_t(port)).u16(ECCTAG_BCHANNEL_ID, uint32_t(bchannel)).u8(ECCTAG_CHANNEL_ID, chan);
    else
        rq.u8(ECCTAG_CHANNEL_ID, chan).u16(ECCTAG_PORT_ID, uint32_t(port)).u16(ECCTAG_BCHANNEL_ID, uint32_t(bchannel));
}

// Common exit of most senders. *err is written only on failure and may be null; on success the
// caller's value stays as it was. The failure text is a format string with exactly one %d for the
// error number; null selects the general text, which names the request by its specifier.
bool send(LINE_STRUCT *line, EccRequest &rq, int *err, const char *failure)
{
    // The value 3 is what the caller sees when the request could not be built, because
    // SendToModule is then skipped and nothing else sets e.
    int e = 3;
    const bool ok = rq.ok() && SendToModule(line, rq.packet(), &e);
    if (!ok) {
        if (err != nullptr)
            *err = e;
        if (failure != nullptr)
            EccTraceLP(line, ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, failure, e);
        else
            EccTraceLP(line, ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "Request %u not sent (err:%d)",
                       rq.packet()->specifier, e);
    }
    return ok;
}

// Covers the requests that carry nothing but the address tags. True means the module was sent the
// request, not that the action took place.
bool plain(LINE_STRUCT *line, uint32_t request, int port, int bchannel, int *err, const char *failure,
           bool port_first = false)
{
    EccRequest rq(ECCVERB_REQUEST, request);
    address(rq, line, port, bchannel, port_first);
    return send(line, rq, err, failure);
}

// FAX_PASSTHROUGH of MAKE_CALL and ANSWER_CALL; false: RTP only was asked
// on a line without fax pass-through.
bool fax_passthrough(LINE_STRUCT *line, uint32_t protocol, uint32_t *value)
{
    const bool cap = TovkLineCapCheck(line, kCapFaxPassthrough) != 0;
    *value = 0;
    // With the capability, protocol 0 gives 1, protocols 1 and 2 give 2, and other values leave 0.
    // Without it the value stays 0, and protocol 2 alone is refused, since the caller then has no
    // other way to carry the fax.
    if (cap) {
        if (protocol == 0)
            *value = 1;
        else if (protocol == 1 || protocol == 2)
            *value = 2;
        return true;
    }
    return protocol != 2;
}

void add_name(EccRequest &rq, const NAME_INFO_LP *name)
{
    // A missing or empty name adds no tag at all, not an empty one.
    if (name == nullptr || name->name[0] == '\0')
        return;
    char n[ECC_MAX_NAME + 1];
    // The name may fill its field without a closing zero, so the length is bounded, longer names
    // are cut at ECC_MAX_NAME, and the copy gets its own zero before text() reads it.
    const size_t len = strnlen(name->name, ECC_MAX_NAME);
    std::memcpy(n, name->name, len);
    n[len] = '\0';
    rq.text(ECCTAG_NAME_IDENT, n);
    // Zero means no character set was given and leaves the tag out; -1 is the way to send an
    // explicit 0.
    if (name->char_set != 0)
        rq.u32(ECCTAG_NAME_CHAR_SET, name->char_set == -1 ? 0u : static_cast<uint32_t>(name->char_set));
}

const char *const kRtpOnly =
    "Unable to satisfy caller request to use RTP only for this call (Fax pass-through is not supported by the "
    "line) (err:%d)";

// Frees the digits kept from an earlier call. The pointer is set to null so that a second clear
// frees nothing and EccPostDialDigits falls back to the empty string.
void clear_post_dial(LINE_STRUCT *line)
{
    tovk_cc_ws *ws = tovk_cc_ws_of(line);
    std::free(ws->post_dial);
    ws->post_dial = nullptr;
}

}  // namespace

void EccSetSleepForTest(void (*sleep)(uint32_t ms)) { g_sleep = sleep; }

void EccSleepMs(uint32_t ms)
{
    if (g_sleep != nullptr)
        g_sleep(ms);
    else
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Never returns null. The string belongs to the line's workspace and is freed when the next
// MakeCall clears it, so a caller that needs it longer must copy it.
const char *EccPostDialDigits(LINE_STRUCT *line)
{
    const char *p = tovk_cc_ws_of(line)->post_dial;
    return p != nullptr ? p : "";
}

// The cause and subcause are sent as given, zero included, so the caller chooses both.
bool DropCall(LINE_STRUCT *line, int port, int bchannel, uint32_t cause, int *err, uint32_t subcause)
{
    EccRequest rq(ECCVERB_REQUEST, ECCREQ_DROP_CALL);
    address(rq, line, port, bchannel);
    rq.u16(ECCTAG_IDLE_CAUSE, cause).u16(ECCTAG_IDLE_SUBCAUSE, subcause);
    return send(line, rq, err, "Unable to Drop Call (err:%d)");
}

bool SetCallActive(LINE_STRUCT *line, int port, int bchannel, int *err)
{
    return plain(line, ECCREQ_SET_ACTIVE, port, bchannel, err, nullptr);
}

// True only says the request went out; WaitForFlashHookSent takes in the module's FLASH_HOOK_SENT
// event.
bool SendFlashHook(LINE_STRUCT *line, int port, int bchannel)
{
    return plain(line, ECCREQ_FLASH_HOOK, port, bchannel, nullptr, "Unable to send hook flash (err:%d)", true);
}

bool SendCallHold(LINE_STRUCT *line, int port, int bchannel, int *err)
{
    return plain(line, ECCREQ_HOLD_CALL, port, bchannel, err, "Unable to start hold (err:%d)");
}

bool SendCallRetrive(LINE_STRUCT *line, int port, int bchannel, int *err)
{
    return plain(line, ECCREQ_RETRIEVE_CALL, port, bchannel, err, nullptr);
}

namespace {
// Shared by transfer and diversion, which differ only in request number and trace text. The usual
// address tags name the line's own call, and the SECOND tags name the other end; port and
// B-channel are 8 bits wide there, against 16 in the address.
bool second_end(LINE_STRUCT *line, uint32_t request, int port, int bchannel, int sc, int sm, int sp, int sb, int *err,
                const char *failure)
{
    EccRequest rq(ECCVERB_REQUEST, request);
    address(rq, line, port, bchannel);
    rq.u8(ECCTAG_SECOND_CHANNEL_ID, uint32_t(sc))
        .u8(ECCTAG_SECOND_MODULE_ID, uint32_t(sm))
        .u8(ECCTAG_SECOND_PORT_ID, uint32_t(sp))
        .u8(ECCTAG_SECOND_BCHANNEL_ID, uint32_t(sb));
    return send(line, rq, err, failure);
}
}  // namespace

bool SendCompleteTransfer(LINE_STRUCT *line, int port, int bchannel, int second_channel, int second_module,
                          int second_port, int second_bchannel, int *err)
{
    return second_end(line, ECCREQ_COMPLETE_TRANSFER, port, bchannel, second_channel, second_module, second_port,
                      second_bchannel, err, "Unable to complete transfer(err:%d)");
}

bool SendForwardDivert(LINE_STRUCT *line, int port, int bchannel, int second_channel, int second_module,
                       int second_port, int second_bchannel, int *err)
{
    return second_end(line, ECCREQ_FORWARD_DIVERT, port, bchannel, second_channel, second_module, second_port,
                      second_bchannel, err, "Unable to start call diversion (err:%d)");
}

bool SendDivertCall(LINE_STRUCT *line, int port, int bchannel, const char *called, const char *redirect, int reason,
                    int *err)
{
    EccRequest rq(ECCVERB_REQUEST, ECCREQ_DIVERT_CALL);
    address(rq, line, port, bchannel);
    // The redirect party tag goes out even when null was passed, as an empty text, whereas the
    // called party is left out when null or empty.
    rq.u8(ECCTAG_REDIRECT_REASON, uint32_t(reason)).text(ECCTAG_REDIRECT_PARTY, redirect != nullptr ? redirect : "");
    if (called != nullptr && called[0] != '\0')
        rq.text(ECCTAG_CALLED_PARTY, called);
    return send(line, rq, err, "Unable to start call diversion (err:%d)");
}

bool SendAlerting(LINE_STRUCT *line, int port, int bchannel, int *err)
{
    return plain(line, ECCREQ_SEND_ALERTING, port, bchannel, err, nullptr);
}

bool GetSIPHeaders(LINE_STRUCT *line, int port, int bchannel)
{
    return plain(line, ECCREQ_GET_SIP_HEADERS, port, bchannel, nullptr,
                 "Unable to get SIP Headers. GetSIPHeaders (err:%d)");
}

// Checks the fax setting, builds the request, splits off post-dial digits, then sends. err must
// not be null here: the refusals with 9 and 2 write it directly, unlike send(). The outcome of the
// call itself is not known on return.
bool MakeCall(LINE_STRUCT *line, int port, int bchannel, const char *called, const char *calling,
              uint8_t presentation, uint8_t screening, bool enquiry, uint32_t call_protocol, uint32_t call_type,
              uint32_t ie_count, uint32_t ie_length, const uint8_t *ie_data, int *err, const NAME_INFO_LP *name,
              uint32_t override_calling_plan, uint32_t override_calling_type, uint32_t override_called_plan,
              uint32_t override_called_type, uint32_t transport, int32_t fax_media_feature_tag,
              uint32_t fallback_rtp_reinvite, uint32_t per_call_fax_transport_protocol, uint8_t retry_number)
{
    uint32_t passthrough = 0;
    // This refusal comes before clear_post_dial, so the digits kept from the previous call survive
    // it; the refusal of a long number further down comes after and loses them.
    if (!fax_passthrough(line, per_call_fax_transport_protocol, &passthrough)) {
        *err = 9;
        EccTraceLP(line, ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, kRtpOnly, *err);
        return false;
    }
    EccRequest rq(ECCVERB_REQUEST, ECCREQ_MAKE_CALL);
    address(rq, line, port, bchannel, true);
    rq.boolean(ECCTAG_ENQUIRY, enquiry)
        .u8(ECCTAG_SCREENING, screening)
        .u8(ECCTAG_PRESENTATION, presentation)
        .u8(ECCTAG_CALL_PROTOCOL, call_protocol)
        .u8(ECCTAG_CALL_TYPE, call_type)
        .u8(ECCTAG_FAX_PASSTHROUGH, passthrough)
        .u16(ECCTAG_TRANSPORT_TYPE, transport)
        .i16(ECCTAG_FAX_MEDIA_FEATURE_TAG, fax_media_feature_tag)
        .u16(ECCTAG_FALLBACK_RTP_REINVITE, fallback_rtp_reinvite)
        .u8(ECCTAG_RETRY_NUMBER, retry_number);
    if (calling != nullptr && calling[0] != '\0')
        rq.text(ECCTAG_CALLING_PARTY, calling);
    // Done even when the new number has no digits to keep; otherwise a call without '&' would
    // report those of the call before.
    clear_post_dial(line);
    if (called != nullptr && called[0] != '\0') {
        // This check is what makes the strcpy below fit: 255 characters and a zero fill the 256
        // bytes of dialled exactly.
        if (std::strlen(called) > kMaxCalled) {
            *err = 2;
            EccTraceLP(line, ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "Called number too long (err:%d)", *err);
            return false;
        }
        char dialled[kMaxCalled + 1];
        std::strcpy(dialled, called);
        char *amp = std::strchr(dialled, '&');
        // With post dialing enabled, "5551234&99" is sent as "5551234" and "99" may be kept in the
        // workspace. With it disabled the number goes out whole, '&' included. The cut happens
        // whether or not the digits are kept.
        if (pyrn::config::of(line).post_dialing_enable != 0 && amp != nullptr) {
            *amp = '\0';
            bool keep = TovkLineCapCheck(line, kCapPostDial) != 0;
            // Without the capability the port's protocol decides, and values 12 to 20 keep the
            // digits. This can send a GET_PROTOCOL request and wait for its answer before the call
            // request goes out.
            if (!keep) {
                args_telephone tel;
                // Zeroed first because TovkIntLineCCProtocolGet leaves res untouched on some
                // paths, such as port class 0, and the status is read right after.
                std::memset(&tel, 0, sizeof(tel));
                const int cfg = TovkIntLineCCProtocolGet(line, &tel);
                keep = tel.res.status == ZQ_STATUS_OK && cfg >= 12 && cfg <= 20;
            }
            // A number that ends in '&' has nothing to keep, so post_dial stays null.
            if (keep && amp[1] != '\0') {
                const size_t n = std::strlen(amp + 1);
                char *p = static_cast<char *>(std::malloc(n + 1));
                if (p != nullptr) {
                    std::memcpy(p, amp + 1, n + 1);
                    tovk_cc_ws_of(line)->post_dial = p;
                }
            }
        }
        rq.text(ECCTAG_CALLED_PARTY, dialled);
    }
    add_name(rq, name);
    // Count, length and data must all be present, or neither tag is sent; a count without its
    // bytes would describe elements the module never gets.
    if (ie_count != 0 && ie_length != 0 && ie_data != nullptr)
        rq.u8(ECCTAG_IE_COUNT, ie_count).bytes(ECCTAG_IE_DATA, ie_data, ie_length);
    // Zero stands for no override in these four parameters and leaves the tag out.
    if (override_calling_plan != 0)
        rq.u32(ECCTAG_OVERRIDE_CALLING_PLAN, override_calling_plan);
    if (override_calling_type != 0)
        rq.u32(ECCTAG_OVERRIDE_CALLING_TYPE, override_calling_type);
    if (override_called_plan != 0)
        rq.u32(ECCTAG_OVERRIDE_CALLED_PLAN, override_called_plan);
    if (override_called_type != 0)
        rq.u32(ECCTAG_OVERRIDE_CALLED_TYPE, override_called_type);
    return send(line, rq, err, nullptr);
}

// Sends the answer code as a boolean, so any nonzero answer counts as true. As in MakeCall, err
// must not be null, because the fax refusal writes it directly.
bool AnswerCall(LINE_STRUCT *line, int port, int bchannel, int answer, int *err, const NAME_INFO_LP *name,
                const CONNECTED_NUM_LP *connected, uint32_t per_call_fax_transport_protocol)
{
    uint32_t passthrough = 0;
    if (!fax_passthrough(line, per_call_fax_transport_protocol, &passthrough)) {
        *err = 9;
        EccTraceLP(line, ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, kRtpOnly, *err);
        return false;
    }
    EccRequest rq(ECCVERB_REQUEST, ECCREQ_ANSWER_CALL);
    address(rq, line, port, bchannel);
    rq.boolean(ECCTAG_ANSWER_CODE, answer != 0).u8(ECCTAG_FAX_PASSTHROUGH, passthrough);
    add_name(rq, name);
    if (connected != nullptr && connected->number[0] != '\0') {
        // The copy has the size of the field and its last byte is forced to zero, so a number that
        // fills the field without a terminator loses its last character instead of running on.
        // Type, plan, presentation and screening are sent only along with a number.
        char n[sizeof(connected->number)];
        std::memcpy(n, connected->number, sizeof(n));
        n[sizeof(n) - 1] = '\0';
        rq.text(ECCTAG_CONNECTED_NUM, n)
            .u8(ECCTAG_CONNECTED_NUM_TYPE, connected->type)
            .u8(ECCTAG_CONNECTED_NUM_PLAN, connected->plan)
            .u8(ECCTAG_CONNECTED_NUM_PRESENTATION, connected->presentation)
            .u8(ECCTAG_CONNECTED_NUM_SCREENING, connected->screening);
    }
    return send(line, rq, err, "Unable to answer call (err:%d)");
}

// Mode -1 uses the STATIC_RING_DETECT request, the rest RING_DETECT. RING_MODE is true for 1 and
// -1 and false otherwise; mode 0 switches detection off, ignores the called number and pauses
// before returning.
bool RingDetect(LINE_STRUCT *line, int port, int bchannel, int mode, const char *called, int *err)
{
    EccRequest rq(ECCVERB_REQUEST, mode == -1 ? ECCREQ_STATIC_RING_DETECT : ECCREQ_RING_DETECT);
    address(rq, line, port, bchannel);
    rq.boolean(ECCTAG_RING_MODE, mode == 1 || mode == -1)
        .u8(ECCTAG_FAX_PASSTHROUGH, TovkLineCapCheck(line, kCapFaxPassthrough) != 0 ? 1 : 0);
    if (TovkLineCapCheck(line, kCapIpv6) != 0)
        rq.boolean(ECCTAG_IPV6_SUPPORTED, true);
    if (mode != 0 && called != nullptr && called[0] != '\0')
        rq.text(ECCTAG_CALLED_PARTY, called);
    if (!send(line, rq, err, "Unable to enable ring detection (err:%d)"))
        return false;
    if (mode == 0)
        EccSleepMs(100);  // the port drops its detection before a new one may start
    return true;
}

// Sends all headers in one request, as name and value tags in pairs. res is written only on
// failure, and a count of zero succeeds without sending anything.
bool SetUserSIPHeaders(LINE_STRUCT *line, int port, int bchannel, uint32_t count, const ZQ_USER_SIP_HEADER *headers,
                       RES *res)
{
    if (count == 0)
        return true;
    if (headers == nullptr) {
        tovk_res_set(res, ZQ_STATUS_ERROR, APIERR_BADPARAMETER);
        return false;
    }
    if (count > ECC_MAX_USER_SIP_HEADERS) {
        tovk_res_set(res, ZQ_STATUS_ERROR, APIERR_INSUFF_BUFFER);
        return false;
    }
    EccRequest rq(ECCVERB_REQUEST, ECCREQ_SET_USER_SIP_HEADERS);
    address(rq, line, port, bchannel);
    if (!rq.ok()) {
        *res = rq.res();
        return false;
    }
    for (uint32_t i = 0; i < count; ++i) {
        // A null name or value is sent as an empty text, which keeps the pairs complete.
        const char *name = headers[i].name != nullptr ? headers[i].name : "";
        const char *value = headers[i].value != nullptr ? headers[i].value : "";
        if (std::strlen(name) > ECC_MAX_SIP_HEADER_NAME || std::strlen(value) > ECC_MAX_SIP_HEADER_VALUE) {
            tovk_res_set(res, ZQ_STATUS_ERROR, APIERR_INSUFF_BUFFER);
            return false;
        }
        rq.text(ECCTAG_SIP_HEADER_NAME, name).text(ECCTAG_SIP_HEADER_VALUE, value);
        // Checked after each pair, so a request that can take no more stops at once and reports
        // the builder's own error.
        if (!rq.ok()) {
            *res = rq.res();
            return false;
        }
    }
    int err = 3;
    if (!SendToModule(line, rq.packet(), &err)) {
        EccTraceLP(line, ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "Unable to set SIP headers (err:%d)", err);
        // The builder's error is passed on if it has one; otherwise the send itself failed and a
        // general error is set, so res never stays OK on a false return.
        if (rq.res().status != ZQ_STATUS_OK)
            *res = rq.res();
        else
            tovk_res_set(res, ZQ_STATUS_ERROR, 0);
        return false;
    }
    return true;
}

// Reads packets until the FLASH_HOOK_SENT event, an alert, an error or a timeout. Other commands
// met on the way are still processed, so their effect on the line is not lost. The result tells
// whether the event was seen, even if processing it gave a bad status; cc may be null and
// otherwise gets the last status.
bool WaitForFlashHookSent(LINE_STRUCT *line, args_cc *cc)
{
    bool found = false, stop = false;
    RES last{};
    while (!found && !stop) {
        args_packet pkt;
        std::memset(&pkt, 0, sizeof(pkt));
        // The limit holds for each receive, not for the whole wait: every packet that arrives
        // without the event starts it anew.
        pkt.timeout = 10000;
        const int rc = TovkIntReceivePkt(line, &pkt);
        if (rc != 1) {
            if (pkt.res.status == ZQ_STATUS_TIMEOUT)
                EccTraceLP(line, ECC_TRACE_INTERNAL, ECC_TRACE_WARNING,
                           "Timeout waiting for flash hook response, skipping...");
            else
                EccTraceLP(line, ECC_TRACE_INTERNAL, ECC_TRACE_ERROR,
                           "TovkReceivePkt error (rc:%d, status:%d, line_status:%d)", rc, int(pkt.res.status),
                           int(pkt.res.code));
            last = pkt.res;
            break;
        }
        // One packet may hold several commands. A command that cannot be parsed ends this packet
        // only, and the outer loop then receives the next.
        while (!stop && TovkIntGetCmdFromPkt(&pkt) > 0) {
            if (TovkIntParseCmd(&pkt) != 0)
                break;
            if (pkt.facility == TOVK_FAC_ECC && pkt.verb == ECCVERB_EVENT && pkt.specifier == ECCEV_FLASH_HOOK_SENT) {
                found = true;
                stop = true;
            }
            // Cur_mode is 5 only while the command is processed and is put back right after, so
            // the line's own mode survives the wait.
            const int mode = line->Cur_mode;
            line->Cur_mode = 5;
            (void)TovkIntProcessCmd(line, &pkt);
            line->Cur_mode = mode;
            if (pkt.res.status == ZQ_STATUS_ALERT) {
                stop = true;
            } else if (pkt.res.status != ZQ_STATUS_OK) {
                // Any status but OK or an alert is turned into a dial error with code 500, which
                // is what the caller finds in cc; an alert is passed on unchanged.
                tovk_res_set(&pkt.res, ZQ_STATUS_ERROR_DIAL, 500);
                stop = true;
            }
        }
        last = pkt.res;
    }
    if (cc != nullptr)
        cc->res = last;
    return found;
}

// Waits for one call control event after its request was sent. w is cleared here, so the caller
// need not prepare it; callers take 1 as success and then read the event's tagged values from the
// same w.
int EccWaitModuleEvent(LINE_STRUCT *line, uint32_t event, args_packet *w)
{
    std::memset(w, 0, sizeof(*w));
    w->facility = TOVK_FAC_ECC;
    w->verb = ECCVERB_EVENT;
    w->specifier = event;
    w->timeout = 0xFFFFFFFFu;
    w->no_hangup = 1;
    return TovkIntWaitCmd(line, w);
}

bool SendTransferCapabilityQuery(LINE_STRUCT *line, int port, int bchannel, RES *res)
{
    EccRequest rq(ECCVERB_REQUEST, ECCREQ_GET_CAPABILITIES);
    address(rq, line, port, bchannel);
    int err = 3;
    if (rq.ok() && SendToModule(line, rq.packet(), &err))
        return true;
    // res is written only on this path: the builder's error if there is one, else
    // APIERR_PACKET_SEND, so it never reads OK after a failure.
    EccTraceLP(line, ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "Unable to request transfer capabilities (err:%d)", err);
    *res = rq.res();
    if (res->status == ZQ_STATUS_OK)
        tovk_res_set(res, ZQ_STATUS_ERROR, APIERR_PACKET_SEND);
    return false;
}

// Finds the protocol value of the line's port. Port class 14 is answered locally with 2 and class
// 0 with 24; other classes ask the module and wait for PORT_CONFIG. Since 24 is also returned on
// failure, callers must look at args->res as well, and clear it beforehand because the local
// answers do not set it.
extern "C" int TovkIntLineCCProtocolGet(LINE_STRUCT *line, args_telephone *args)
{
    _tovk_debug_func_entry(line, "ZfkLineCCProtocolGet", nullptr);
    int result = 24;  // none
    int port = -1, bchannel = -1, port_class = -1;
    args_cc cc;
    std::memset(&cc, 0, sizeof(cc));
    if (!GetChannelInfo(line, false, &port, &bchannel, &port_class, &cc)) {
        args->res = cc.res;
    } else if (port_class == 14) {
        result = 2;  // h1x0
    } else if (port_class != 0) {
        EccRequest rq(ECCVERB_REQUEST, ECCREQ_GET_PROTOCOL);
        address(rq, line, port, bchannel);
        int err = 3;
        args_packet w;
        if (!rq.ok() || !SendToModule(line, rq.packet(), &err)) {
            args->res = cc.res;
            EccTraceLP(line, ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "Unable to request protocol (err:%d)", err);
        } else if (EccWaitModuleEvent(line, ECCEV_PORT_CONFIG, &w) != 1) {
            args->res = w.res;
        } else {
            // Tags before PORT_CONFIG are skipped. If the event has none, the result stays 24
            // although the status is set to OK.
            while (TovkIntGetTaggedValues(&w) == 1)
                if (w.tag_id == ECCTAG_PORT_CONFIG) {
                    result = static_cast<int>(TovkIntParseTaggedValueInt(&w));
                    break;
                }
            tovk_res_set(&args->res, ZQ_STATUS_OK, 0);
        }
    }
    _tovk_debug_func_exit(line, "ZfkLineCCProtocolGet", &args->res, "ret=%d", result);
    return result;
}

// The media fields are input here; media->res is touched only when sending fails.
// WaitForNegotiateMedia fetches the answer into the same structure.
bool SendNegotiateMedia(LINE_STRUCT *line, int port, int bchannel, args_media *media)
{
    EccRequest rq(ECCVERB_REQUEST, ECCREQ_NEGOTIATE_MEDIA);
    address(rq, line, port, bchannel, true);
    rq.u8(ECCTAG_MEDIA_TYPE, uint32_t(media->media_type))
        .u8(ECCTAG_T38_CONNECT, media->t38_connect)
        .u8(ECCTAG_GENERATE_CED, media->receive_fax)
        .u16(ECCTAG_FALLBACK_RTP_REINVITE, uint32_t(media->fallback_rtp_reinvite));
    // The bit rate comes from the line's fax workspace, not from media, and is sent only when IAF
    // is asked for; with mode 0 both tags are left out.
    if (media->t38_iaf_mode != 0)
        rq.boolean(ECCTAG_IAF_SUPPORTED, true).u32(ECCTAG_IAF_MAX_BIT_RATE, tovk_fax_ws_of(line)->iaf_max_bit_rate);
    if (!send(line, rq, nullptr, "Unable to send negotiation for media(err:%d)")) {
        tovk_res_set(&media->res, ZQ_STATUS_ERROR, 0);
        return false;
    }
    return true;
}

// Returns 0 on success and 1 on failure, the reverse of the bool senders. media_type is
// overwritten with the type the module reports and keeps the requested one if the event carries
// none.
int WaitForNegotiateMedia(LINE_STRUCT *line, args_media *media)
{
    args_packet w;
    std::memset(&w, 0, sizeof(w));
    w.facility = TOVK_FAC_ECC;
    w.verb = ECCVERB_EVENT;
    w.specifier = ECCEV_MEDIA_NEGOTIATED;
    w.timeout = 0xFFFFFFFFu;
    w.ignore_data = 1;
    if (TovkIntWaitCmd(line, &w) == 1) {
        // The loop runs through all tags without stopping, so the last MEDIA_TYPE wins if there
        // are several.
        while (TovkIntGetTaggedValues(&w) == 1)
            if (w.tag_id == ECCTAG_MEDIA_TYPE)
                media->media_type = static_cast<int32_t>(TovkIntParseTaggedValueInt(&w));
    }
    media->res = w.res;
    return w.res.status != ZQ_STATUS_OK ? 1 : 0;
}

bool SetCapabilities(LINE_STRUCT *line, int port, int bchannel, const QZxRTPInfo *, const QZxT38Info *t38, int *err)
{
    // The T.38 record carries the IAF setting as its literal values; without
    // a record IAF is not offered.
    EccRequest rq(ECCVERB_REQUEST, ECCREQ_SET_CAPABILITIES);
    address(rq, line, port, bchannel, true);
    // Unlike in SendNegotiateMedia, the tag is sent in both cases, with false stating that IAF is
    // not offered. The RTP record has no part in the request.
    rq.boolean(ECCTAG_IAF_SUPPORTED, t38 != nullptr && t38->literal_values != 0);
    return send(line, rq, err, "Unable to set capabilities (err:%d)");
}
