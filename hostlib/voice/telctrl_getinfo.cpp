// Port listing of telephony control (facility 8): the first call asks the
// module for its RESOURCE_LIST and keeps the HARDWARE_LIST answer; each
// call then yields one port (unit and port-type bits) of the answer's
// HARDWARE_DESC lists, 0 after the last.
//
// The kept answer is a copy of the event's command, owned by the listing
// (iter_state), so that the line may receive other packets between calls.
#include <cstring>
#include <new>

#include "tovk_debug.h"
#include "tovk_os.h"
#include "tovk_pkt.h"
#include "tovk_telctrl.h"
#include "telctrl_listing.h"

namespace {

constexpr uint32_t kReqResourceList = 2;
constexpr uint32_t kEvtHardwareList = 2;
constexpr uint32_t kTagHardwareDesc = 15;
constexpr uint32_t kTagPortUnit = 16;
constexpr uint32_t kTagPortTypes = 18;
constexpr uint32_t kWaitMs = 5000;
constexpr uint32_t kMaxUnit = 60;
constexpr uint64_t kRsTelephInfo = 0x1000000;

struct Listing {
    unsigned char cmd[TOVK_PKT_MAX_SIZE];
    uint32_t cmd_len;
    uint32_t next;     // tag bytes read by earlier calls
    bool first;        // this call received the answer
    bool any;          // a port was returned
};

void end_listing(args_tel_ctrl_call_sw *args)
{
    delete static_cast<Listing *>(args->iter_state);
    args->iter_state = nullptr;
}

int fail(LINE_STRUCT *line, args_tel_ctrl_call_sw *args, uint32_t code, const RES *copy)
{
    if (copy != nullptr)
        args->res = *copy;
    else
        tovk_res_set(&args->res, ZQ_STATUS_ERROR, code);
    end_listing(args);
    line->Reset_status |= kRsTelephInfo;
    return -1;
}

}  // namespace

extern "C" PYRN_API int TovkIntTelephGetInfo(LINE_STRUCT *line, args_tel_ctrl_call_sw *args)
{
    _tovk_debug_func_entry(line, "ZfkTelephGetInfo", nullptr);
    if (args->async_lp != nullptr || line->async_max_depth != 0) {
        tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_ASYNC_LP_ERR);
        _tovk_debug_func_exit(line, "ZfkTelephGetInfo", &args->res, "ret=%d", -1);
        return -1;
    }
    Listing *l = static_cast<Listing *>(args->iter_state);
    if (l == nullptr) {
        args_packet pa;
        std::memset(&pa, 0, sizeof(pa));
        pa.facility = TOVK_FAC_TELE_CTRL;
        pa.verb = TOVK_VERB_REQUEST;
        pa.specifier = kReqResourceList;
        pa.incoming_flag = 2;
        pa.no_hangup = 1;
        pa.use_alt_chan = 1;
        pa.timeout = 0xFFFFFFFFu;
        if (TovkIntSendSimpleCmd(line, &pa) & TOVK_SEND_FAILED) {
            args->res = pa.res;
            return -1;
        }
        l = new (std::nothrow) Listing();
        if (l == nullptr) {
            tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_MEMORY);
            return -1;
        }
        args->iter_state = l;
        args_packet wa;
        std::memset(&wa, 0, sizeof(wa));
        wa.facility = TOVK_FAC_TELE_CTRL;
        wa.verb = TOVK_VERB_EVENT;
        wa.specifier = kEvtHardwareList;
        wa.no_hangup = 1;
        wa.no_flush = 1;
        wa.timeout = kWaitMs;
        const int w = TovkIntWaitCmd(line, &wa);
        if (w == 0) {
            end_listing(args);
            line->Reset_status |= kRsTelephInfo;
            return -1;
        }
        if (w != 1)
            return fail(line, args, 0, &wa.res);
        if (wa.facility != TOVK_FAC_TELE_CTRL || wa.verb != TOVK_VERB_EVENT || wa.specifier != kEvtHardwareList ||
            wa.cmd_ptr == nullptr || wa.cmd_len > sizeof(l->cmd))
            return fail(line, args, APIERR_INVALID_BOARD_PARAM, nullptr);
        std::memcpy(l->cmd, wa.cmd_ptr, wa.cmd_len);
        l->cmd_len = wa.cmd_len;
        l->first = true;
    } else {
        l->first = false;
    }
    uint32_t unit = 0, type = 0;
    RES res{};
    const int step = telctrl_listing_next(l->cmd, l->cmd_len, &l->next, &unit, &type, &res);
    if (step == 1) {
        args->src_port_unit = unit;
        args->port_type = type;
        if (unit >= kMaxUnit) {
            _tovk_debug(line, DEBUG_ERR, "Hardware port_unit %d too large.", int(unit));
            return fail(line, args, APIERR_INVALID_BOARD_PARAM, nullptr);
        }
        line->teleph_port_types[unit] = type;
        l->any = true;
        _tovk_debug_func_exit(line, "ZfkTelephGetInfo", &args->res, "ret=1,src_port_unit=%u,port_type=0x%X", unit,
                              type);
        return 1;
    }
    if (step == TELCTRL_LISTING_BAD_DESC)
        return fail(line, args, APIERR_INVALID_BOARD_PARAM, nullptr);
    if (step < 0)
        return fail(line, args, 0, &res);
    args->res = res;
    const bool first = l->first, any = l->any;
    end_listing(args);
    if (first && !any)
        _tovk_debug(line, TOVK_DBG_INFO, "Hardware telephony response contained no port info.");
    _tovk_debug_func_exit(line, "ZfkTelephGetInfo", &args->res, "ret=0,src_port_unit=%u,port_type=0x%X",
                          args->src_port_unit, args->port_type);
    return 0;
}

// ---- The walk of the kept answer ----------------------------------------------

int telctrl_listing_next(const unsigned char *cmd, uint32_t cmd_len, uint32_t *next, uint32_t *unit, uint32_t *type,
                         RES *res)
{
    *res = RES{};
    args_packet a;
    std::memset(&a, 0, sizeof(a));
    a.cmd_ptr = const_cast<unsigned char *>(cmd);
    a.cmd_len = cmd_len;
    if (TovkIntParseCmd(&a) != 0) {
        *res = a.res;
        return -1;
    }
    // Positions count the tag bytes read by the earlier calls.
    const uint32_t total = a.tags_left;
    while (total - a.tags_left < *next)
        if (TovkIntGetTaggedValues(&a) != 1)
            break;
    while (TovkIntGetTaggedValues(&a) == 1) {
        *next = total - a.tags_left;
        if (a.tag_id != kTagHardwareDesc)
            continue;
        if ((a.tag_type & TOVK_TYPE_SIZE_MASK) != TOVK_TYPE_LIST) {
            tovk_res_set(res, ZQ_STATUS_ERROR, APIERR_INVALID_BOARD_PARAM);
            return TELCTRL_LISTING_BAD_DESC;
        }
        args_packet in;
        std::memset(&in, 0, sizeof(in));
        in.verb = a.verb;
        in.tag_ptr = a.tag_data_ptr;
        in.tags_left = a.tag_data_len;
        int have = 0;
        while (TovkIntGetTaggedValues(&in) == 1) {
            args_packet v = in;
            if (in.tag_id == kTagPortUnit) {
                *unit = TovkIntParseTaggedValueInt(&v);
                ++have;
            } else if (in.tag_id == kTagPortTypes) {
                *type = TovkIntParseTaggedValueInt(&v);
                ++have;
            }
        }
        if (in.res.status != ZQ_STATUS_OK) {
            *res = in.res;
            return -1;
        }
        if (have >= 2)
            return 1;
    }
    *res = a.res;
    return a.res.status == ZQ_STATUS_OK ? 0 : -1;
}

// The line's physical-interface port types at board initialisation: the
// types of the module's telephony ports or-ed into *flags. A trunk port
// (type 1 or 2) counts only when it is the line's own (its unit + 1 is the
// line's channel); the listing then ends there. 0 when ports were listed,
// 1 when the board listed none, -1 on error (with a reset-status bit by
// the error: 0x10000000 for codes 20 and 21, 0x8000000 for 22 and 23,
// 0x20000000 for any other).
extern "C" PYRN_API int _tovk_get_teleph_phif(LINE_STRUCT *line, uint32_t *flags, void *info)
{
    if (line == nullptr || flags == nullptr || info == nullptr)
        return -1;
    auto *args = static_cast<args_tel_ctrl_call_sw *>(info);
    std::memset(args, 0, sizeof(*args));
    *flags = 0;
    int r;
    bool any = false;
    while ((r = TovkIntTelephGetInfo(line, args)) == 1) {
        any = true;
        const uint32_t type = args->port_type;
        if (type == 1 || type == 2) {
            if (args->src_port_unit + 1 != line->dest_addr.mm_bChannel)
                continue;
            *flags |= type;
            while ((r = TovkIntTelephGetInfo(line, args)) > 0) {
            }
            break;
        }
        *flags |= type;
    }
    if (r < 0) {
        const uint32_t code = args->res.status == ZQ_STATUS_ERROR ? args->res.code : 0;
        if (code == 20 || code == 21)
            line->Reset_status |= 0x10000000u;
        else if (code == 22 || code == 23)
            line->Reset_status |= 0x8000000u;
        else
            line->Reset_status |= 0x20000000u;
        return -1;
    }
    return any ? 0 : 1;
}
