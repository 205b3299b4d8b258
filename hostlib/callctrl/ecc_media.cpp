// Media negotiation of an IP call and the line's T.38 capabilities: the
// line asks call control to move its connected call to T.38 image media or
// back to RTP audio, and waits for the medium the host module settled on.
#include <cstring>

#include "ecc_client.h"
#include "ecc_tables.h"
#include "ecc_trace.h"
#include "neighbours.h"
#include "compat_call.h"
#include "tovk_fax.h"
#include "tovk_line.h"
#include "tovk_res.h"

namespace {

constexpr int32_t kMediaT38 = 2;
constexpr int32_t kMediaRtp = 3;
// The line's call states of TovkISDNStatus that have no call to negotiate.
constexpr uint32_t kStateNoCall = 101, kStateIdle = 107, kStateOutOfService = 115;
// Switch port classes without call control (the DSP itself, the bus).
constexpr int kClassNone = 0, kClassBus = 14;
// The line's capability bit: the board keeps the line's media type itself.
constexpr int kCapMediaType = 88;
// Port configurations of the IP ports (12 to 20 for host modules 1 to 9).
constexpr int kFirstIpConfig = 12, kLastIpConfig = 20;

}  // namespace

extern "C" {

// Sizes of args_media by API version: the IAF mode (6.6) and the fallback
// re-INVITE (6.7) came at the end.
const tovk_compat_entry args_media_compat_info[] = {
    {104800, 14, nullptr, nullptr},
    {3406600, 15, nullptr, nullptr},
    {3706701, 19, nullptr, nullptr},
    {0, 0, nullptr, nullptr},
};

int TovkIntNegotiateMedia(LINE_STRUCT *line, args_media *args)
{
    static const char name[] = "ZfkNegotiateMedia";
    _tovk_debug_func_entry(line, name, "media_type=%d,receive_fax=%d,t38_iaf_mode=%d,fallback_rtp_reinvite=%d",
                           int(args->media_type), int(args->receive_fax), int(args->t38_iaf_mode),
                           int(args->fallback_rtp_reinvite));
    int result = -1;
    do {
        if (args->media_type != kMediaT38 && args->media_type != kMediaRtp) {
            tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_BADPARAMETER);
            break;
        }
        if (line->line_state == 0) {
            tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_NOTCONNECTED);
            break;
        }
        // Without call control no call of the line is an IP call: there is
        // nothing to negotiate (a fax session on a line the application
        // signals itself).
        if (!g_initialised.load()) {
            result = 0;
            break;
        }
        args_cc cc;
        std::memset(&cc, 0, sizeof(cc));
        TovkIntISDNStatus(line, &cc);
        if (cc.res.status == ZQ_STATUS_ERROR && cc.res.code == APIERR_BADSTATE) {
            result = 0;
            break;
        }
        if (cc.res.status != ZQ_STATUS_OK) {
            args->res = cc.res;
            break;
        }
        if (cc.state == kStateNoCall || cc.state == kStateIdle || cc.state == kStateOutOfService) {
            result = 0;
            break;
        }
        int port = -1, bchannel = -1, port_class = -1;
        args_cc ch;
        std::memset(&ch, 0, sizeof(ch));
        if (!GetChannelInfo(line, false, &port, &bchannel, &port_class, &ch)) {
            args->res = ch.res;
            break;
        }
        if (port_class == kClassNone || port_class == kClassBus) {
            result = 0;
            break;
        }
        if (!SendNegotiateMedia(line, port, bchannel, args))
            break;  // the sender set the result block
        args_media got;
        std::memset(&got, 0, sizeof(got));
        if (WaitForNegotiateMedia(line, &got) != 0) {
            args->res = got.res;
            break;
        }
        _tovk_debug(line, TOVK_DBG_INFO, "WaitForNegotiateMedia ok with media %d", int(got.media_type));
        tovk_fax_ws *ws = tovk_fax_ws_of(line);
        if (TovkLineCapCheck(line, kCapMediaType)) {
            ws->media_type = static_cast<uint8_t>(got.media_type);
        } else {
            args_telephone tel;
            std::memset(&tel, 0, sizeof(tel));
            const int config = TovkIntLineCCProtocolGet(line, &tel);
            if (tel.res.status != ZQ_STATUS_OK) {
                args->res = tel.res;
                break;
            }
            if (config >= kFirstIpConfig && config <= kLastIpConfig)
                ws->media_type = static_cast<uint8_t>(got.media_type);
        }
        if (line->Fax_result != nullptr)
            static_cast<fax_res *>(line->Fax_result)->media_type = ws->media_type;
        if (got.media_type == 0) {
            tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_NOTCONNECTED);
            break;
        }
        if (got.media_type != kMediaT38 && got.media_type != kMediaRtp) {
            tovk_res_set(&args->res, ZQ_STATUS_ERROR, 0);
            break;
        }
        result = 0;
    } while (false);
    _tovk_debug_func_exit(line, name, &args->res, "ret=%d", result);
    return result;
}

int TovkNegotiateMedia(LINE_STRUCT *line, args_media *args)
{
    if (args == nullptr) {
        _tovk_debug(line, TOVK_DBG_ERROR, "ZfkNegotiateMedia: null record refused");
        return -1;
    }
    if (line == nullptr) {
        tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_BADPARAMETER);
        return -1;
    }
    return pyrn::compat::call(args_media_compat_info, line, args, nullptr, -1, pyrn::compat::Exit::full,
                              [&](args_media *a) { return TovkIntNegotiateMedia(line, a); });
}

int TovkSetCapabilities(LINE_STRUCT *line, void *rtp_info, void *t38_info)
{
    static const char name[] = "ZfkSetCapabilities";
    const QZxRTPInfo *rtp = static_cast<const QZxRTPInfo *>(rtp_info);
    const QZxT38Info *t38 = static_cast<const QZxT38Info *>(t38_info);
    _tovk_debug_func_entry(line, name, "pRTPInfo=0x%p,pT38Info=0x%p,IAF=%d", rtp_info, t38_info,
                           t38 != nullptr ? int(t38->literal_values) : -1);
    RES res{};
    int result = -1;
    int port = -1, bchannel = -1, port_class = -1;
    args_cc ch;
    std::memset(&ch, 0, sizeof(ch));
    if (line == nullptr) {
        tovk_res_set(&res, ZQ_STATUS_ERROR, APIERR_BADPARAMETER);
    } else if (!GetChannelInfo(line, false, &port, &bchannel, &port_class, &ch)) {
        res = ch.res;
    } else if (port_class != kClassNone && port_class != kClassBus) {
        int err = 0;
        if (SetCapabilities(line, port, bchannel, rtp, t38, &err))
            result = 0;
        else
            tovk_res_set(&res, ZQ_STATUS_ERROR, 0);
    }
    _tovk_debug_func_exit(line, name, &res, "ret=%d", result);
    return result;
}

}  // extern "C"
