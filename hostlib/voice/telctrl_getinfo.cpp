// The two port listings of a line's module, one port per call: the
// telephony ports (telephony control, facility 8: RESOURCE_LIST answered by
// HARDWARE_LIST, one HARDWARE_DESC per port) and the switchable ports of
// the call switch (facility 7: RESOURCE_LIST answered by RESOURCE_LIST,
// one PORT_DESC per port); and the port types of the line's physical
// interface that board initialisation gathers from the first.
//
// The first call of a listing asks the module and keeps a copy of its
// answer (the line may receive other packets between the calls); each call
// then yields the next complete description. The kept answer is the
// library's: the caller's iter_state holds its address, and the line
// records which answer each listing handed out, so that an iter_state
// that is not that answer (a stale or foreign pointer) is refused with
// (2, 5) and never read nor freed. The answer is freed when the listing
// ends or fails, when a new listing of the same kind starts on the line,
// and when the line is detached or its board reset.
#include <cstring>

#include "compat_call.h"
#include "telctrl_internal.h"
#include "telctrl_listing.h"
#include "tovk_cc.h"
#include "tovk_line.h"

static_assert(TOVK_TELCTRL_WS_OFFSET == TOVK_CC_WS_OFFSET + sizeof(tovk_cc_ws), "listing state after call control's");
static_assert(TOVK_TELCTRL_WS_OFFSET + sizeof(tovk_telctrl_ws) <=
                  offsetof(LINE_STRUCT, ws_10185) + sizeof(LINE_STRUCT::ws_10185),
              "listing state inside the line's working state");

namespace {

using namespace pyrn::telctrl;

struct Kept {
    uint32_t cmd_len;
    uint32_t next;  // tag bytes read by earlier calls
    bool first;     // this call received the answer
    bool any;       // a port was returned
    unsigned char cmd[TOVK_PKT_MAX_SIZE];
};

struct Kind {
    const char *name;
    uint32_t facility, request, event, wait_ms;
    bool timeout_ends;       // a silent module ends the listing (0), not an error
    int slot;                // which kept answer of the line
    uint32_t desc_tag;
    uint32_t ids[TELCTRL_LISTING_MAX_FIELDS];
    int n;
    int empty_level;
    const char *empty_text;
};

const Kind kTeleph = {"ZfkTelephGetInfo",
                      TOVK_FAC_TELE_CTRL,
                      TELCTRL_REQ_RESOURCE_LIST,
                      TELCTRL_EV_HARDWARE_LIST,
                      5000,
                      false,
                      TOVK_TELCTRL_KEPT_TELEPH,
                      TELCTRL_TAG_HARDWARE_DESC,
                      {TELCTRL_TAG_PORT_UNIT, TELCTRL_TAG_PORT_TYPES},
                      2,
                      TOVK_DBG_INFO,
                      "Hardware telephony response contained no port info."};

const Kind kCallSw = {"ZfkCallSWGetInfo",
                      TOVK_FAC_CALL_SW,
                      CALLSW_REQ_RESOURCE_LIST,
                      CALLSW_EV_RESOURCE_LIST,
                      1000,
                      true,
                      TOVK_TELCTRL_KEPT_CALLSW,
                      CALLSW_TAG_PORT_DESC,
                      {CALLSW_TAG_PORT_TYPE, CALLSW_TAG_UNIT, CALLSW_TAG_STREAM, CALLSW_TAG_SLOT, CALLSW_TAG_PORT_CLASS},
                      5,
                      TOVK_DBG_ERROR,
                      "Call switching telephony response contained no port info."};

void free_kept(LINE_STRUCT *line, void *p)
{
    if (p != nullptr)
        _tovk_free_func(p, line->unit, TOVK_ALLOC_WORK);
}

// The listing is over: its answer freed, the caller's state cleared.
void end_listing(LINE_STRUCT *line, const Kind &k, args_tel_ctrl_call_sw *args)
{
    free_kept(line, tovk_telctrl_kept(line, k.slot));
    tovk_telctrl_set_kept(line, k.slot, nullptr);
    args->iter_state = nullptr;
}

int fail(LINE_STRUCT *line, const Kind &k, args_tel_ctrl_call_sw *args, uint32_t code, const RES *copy)
{
    if (copy != nullptr)
        args->res = *copy;
    else
        tovk_res_set(&args->res, ZQ_STATUS_ERROR, code);
    end_listing(line, k, args);
    line->Reset_status |= kRsListing;
    _tovk_debug_func_exit(line, k.name, &args->res, "ret=%d", -1);
    return -1;
}

// The first call: ask the module and keep its answer. 1 kept, else the
// call's result.
int fetch(LINE_STRUCT *line, const Kind &k, args_tel_ctrl_call_sw *args, Kept **out)
{
    Command c(k.facility, TOVK_VERB_REQUEST, k.request);
    if (!c.send(line, &args->res)) {
        _tovk_debug_func_exit(line, k.name, &args->res, "ret=%d", -1);
        return -1;
    }
    auto *kept = static_cast<Kept *>(_tovk_alloc_func(sizeof(Kept), line->unit, TOVK_ALLOC_WORK));
    if (kept == nullptr) {
        tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_MEMORY);
        _tovk_debug_func_exit(line, k.name, &args->res, "ret=%d", -1);
        return -1;
    }
    std::memset(kept, 0, sizeof(*kept));
    tovk_telctrl_set_kept(line, k.slot, kept);
    args->iter_state = kept;
    args_packet w;
    const int got = wait_event(line, &w, k.facility, k.event, k.wait_ms);
    if (got == 0) {
        end_listing(line, k, args);
        if (k.timeout_ends) {
            tovk_res_set(&args->res, ZQ_STATUS_OK, 0);
            _tovk_debug_func_exit(line, k.name, &args->res, "ret=%d", 0);
            return 0;
        }
        // The module did not answer: the result block is left as it was.
        line->Reset_status |= kRsListing;
        _tovk_debug_func_exit(line, k.name, &args->res, "ret=%d", -1);
        return -1;
    }
    if (got < 0)
        return fail(line, k, args, 0, &w.res);
    if (w.facility != k.facility || w.verb != TOVK_VERB_EVENT || w.specifier != k.event || w.cmd_ptr == nullptr ||
        w.cmd_len > sizeof(kept->cmd))
        return fail(line, k, args, APIERR_INVALID_BOARD_PARAM, nullptr);
    std::memcpy(kept->cmd, w.cmd_ptr, w.cmd_len);
    kept->cmd_len = w.cmd_len;
    kept->first = true;
    drain(line, &w);
    *out = kept;
    return 1;
}

// One step of a listing; values[] in the order of k.ids.
int list_step(LINE_STRUCT *line, const Kind &k, args_tel_ctrl_call_sw *args, uint32_t *values)
{
    if (args->iter_state != nullptr && args->iter_state != tovk_telctrl_kept(line, k.slot)) {
        // Not the answer this line handed out: neither read nor freed.
        tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_BADPARAMETER);
        _tovk_debug_func_exit(line, k.name, &args->res, "ret=%d", -1);
        return -1;
    }
    Kept *kept = static_cast<Kept *>(args->iter_state);
    if (kept == nullptr) {
        // A new listing; one left unfinished on this line is dropped.
        free_kept(line, tovk_telctrl_kept(line, k.slot));
        tovk_telctrl_set_kept(line, k.slot, nullptr);
        const int r = fetch(line, k, args, &kept);
        if (r != 1)
            return r;
    } else {
        kept->first = false;
    }
    RES res{};
    const int step = telctrl_listing_walk(kept->cmd, kept->cmd_len, &kept->next, k.desc_tag, k.ids, k.n, values, &res);
    if (step == 1) {
        kept->any = true;
        return 1;
    }
    if (step == TELCTRL_LISTING_BAD_DESC)
        return fail(line, k, args, APIERR_INVALID_BOARD_PARAM, nullptr);
    if (step < 0)
        return fail(line, k, args, 0, &res);
    args->res = res;
    const bool first = kept->first, any = kept->any;
    end_listing(line, k, args);
    if (first && !any)
        _tovk_debug(line, k.empty_level, "%s", k.empty_text);
    return 0;
}

}  // namespace

// ---- The walk of a kept answer -------------------------------------------------

int telctrl_listing_walk(const unsigned char *cmd, uint32_t cmd_len, uint32_t *next, uint32_t desc_tag,
                         const uint32_t *ids, int n, uint32_t *values, RES *res)
{
    *res = RES{};
    if (n < 0 || n > TELCTRL_LISTING_MAX_FIELDS)
        n = TELCTRL_LISTING_MAX_FIELDS;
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
        if (a.tag_id != desc_tag)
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
        unsigned have = 0;
        uint32_t got[TELCTRL_LISTING_MAX_FIELDS] = {};
        while (TovkIntGetTaggedValues(&in) == 1)
            for (int i = 0; i < n; ++i)
                if (in.tag_id == ids[i]) {
                    args_packet v = in;
                    got[i] = TovkIntParseTaggedValueInt(&v);
                    have |= 1u << i;
                }
        if (in.res.status != ZQ_STATUS_OK) {
            *res = in.res;
            return -1;
        }
        if (have == (1u << n) - 1) {
            for (int i = 0; i < n; ++i)
                values[i] = got[i];
            return 1;
        }
    }
    *res = a.res;
    return a.res.status == ZQ_STATUS_OK ? 0 : -1;
}

int telctrl_listing_next(const unsigned char *cmd, uint32_t cmd_len, uint32_t *next, uint32_t *unit, uint32_t *type,
                         RES *res)
{
    uint32_t v[2] = {};
    const int r = telctrl_listing_walk(cmd, cmd_len, next, kTeleph.desc_tag, kTeleph.ids, kTeleph.n, v, res);
    if (r == 1) {
        *unit = v[0];
        *type = v[1];
    }
    return r;
}

extern "C" {

PYRN_API int TovkIntTelephGetInfo(LINE_STRUCT *line, args_tel_ctrl_call_sw *args)
{
    const Kind &k = kTeleph;
    _tovk_debug_func_entry(line, k.name, nullptr);
    if (!preamble(line, args, k.name, 0, nullptr))
        return -1;
    uint32_t v[2] = {};
    const int r = list_step(line, k, args, v);
    if (r == 1) {
        const uint32_t unit = v[0], type = v[1];
        args->src_port_unit = unit;
        args->port_type = type;
        if (unit >= TELCTRL_MAX_PORT_UNITS) {
            _tovk_debug(line, TOVK_DBG_ERROR, "Hardware port_unit %d too large.", int(unit));
            return fail(line, k, args, APIERR_INVALID_BOARD_PARAM, nullptr);
        }
        line->teleph_port_types[unit] = type;
        _tovk_debug_func_exit(line, k.name, &args->res, "ret=1,src_port_unit=%u,port_type=0x%X", unit, type);
    } else if (r == 0) {
        _tovk_debug_func_exit(line, k.name, &args->res, "ret=0,src_port_unit=%u,port_type=0x%X", args->src_port_unit,
                              args->port_type);
    }
    return r;
}

PYRN_API int TovkIntCallSWGetInfo(LINE_STRUCT *line, args_tel_ctrl_call_sw *args)
{
    const Kind &k = kCallSw;
    _tovk_debug_func_entry(line, k.name, nullptr);
    if (!preamble(line, args, k.name, CAP_CALL_SWITCHING, "CAP_CALL_SWITCHING"))
        return -1;
    uint32_t v[5] = {};
    const int r = list_step(line, k, args, v);
    if (r == 1) {
        args->port_type = v[0];
        args->src_port_unit = v[1];
        args->src_stream = v[2];
        args->src_slot = v[3];
        args->src_port_class = v[4];
        _tovk_debug_func_exit(line, k.name, &args->res,
                              "ret=1,src_port_class=0x%X,src_port_unit=%u,src_stream=%u,src_slot=%u,port_type=0x%X",
                              args->src_port_class, args->src_port_unit, args->src_stream, args->src_slot,
                              args->port_type);
    } else if (r == 0) {
        _tovk_debug_func_exit(line, k.name, &args->res, "ret=%d", 0);
    }
    return r;
}

// The line's physical-interface port types at board initialisation: the
// types of the module's telephony ports or-ed into *flags. A trunk port
// (type 1 or 2) counts only when it is the line's own (its unit + 1 is the
// line's channel); the listing then ends there. 0 when ports were listed,
// 1 when the board listed none, -1 on error (with a reset-status bit by
// the error: 0x10000000 for codes 20 and 21, 0x8000000 for 22 and 23,
// 0x20000000 for any other).
PYRN_API int _tovk_get_teleph_phif(LINE_STRUCT *line, uint32_t *flags, void *info)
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

// The wrappers: the telephony listing tests its capability here only.
PYRN_API int TovkTelephGetInfo(LINE_STRUCT *line, args_tel_ctrl_call_sw *args)
{
    return pyrn::compat::call(args_tel_ctrl_call_sw_compat_info, line, args, nullptr, -1, pyrn::compat::Exit::full,
                              [&](args_tel_ctrl_call_sw *a) {
                                  if (!line_has_cap_int(line, CAP_TELE_CTRL_PARAMS_GETINFO,
                                                        "CAP_TELE_CTRL_PARAMS_GETINFO", &a->res))
                                      return -1;
                                  return TovkIntTelephGetInfo(line, a);
                              });
}

PYRN_API int TovkCallSWGetInfo(LINE_STRUCT *line, args_tel_ctrl_call_sw *args)
{
    return pyrn::compat::call(args_tel_ctrl_call_sw_compat_info, line, args, nullptr, -1, pyrn::compat::Exit::full,
                              [&](args_tel_ctrl_call_sw *a) { return TovkIntCallSWGetInfo(line, a); });
}

}  // extern "C"
