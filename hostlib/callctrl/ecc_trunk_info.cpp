// Trunk information and status monitor (see tovk_trunk.h): MODULE_INFO from
// the module's call control, and the status-monitor registration and
// STATUS_UPDATE reports of a client address.
#include <cstring>

#include "ecc_client.h"
#include "ecc_client_cmd.h"
#include "ecc_proto.h"
#include "ecc_tables.h"
#include "ecc_trace.h"
#include "tovk_line.h"
#include "tovk_trunk.h"

namespace {

constexpr uint32_t kDefaultTimeout = 0xFFFFFFFFu;  // the line's default

uint32_t int_of(const args_packet *t)
{
    args_packet v = *t;
    return TovkIntParseTaggedValueInt(&v);
}

void leave(LINE_STRUCT *line, const char *name, const TRUNK_INFO *info)
{
    EccTraceLP(line, ECC_TRACE_API, ECC_TRACE_BASIC, "Leaving %s. res.status = %d, res.line_status = %d", name,
               int(info->res.status), int(info->res.code));
}

// Steps 1 and 2 of the monitor operations; false (res and *ret set) when
// the operation ends here.
bool usable(LINE_STRUCT *line, TRUNK_INFO *info, int *ret)
{
    if (line == nullptr) {
        EccTrace(ECC_TRACE_API, ECC_TRACE_ERROR, "Invalid line pointer");
        tovk_res_set(&info->res, ZQ_STATUS_ERROR, 0);
        *ret = -1;
        return false;
    }
    if (!g_initialised.load()) {
        EccTraceLP(line, ECC_TRACE_API, ECC_TRACE_ERROR, "Call control not initialised!");
        tovk_res_set(&info->res, ZQ_STATUS_ERROR, APIERR_NOTCONNECTED);
        *ret = -2;
        return false;
    }
    return true;
}

bool wait_event(LINE_STRUCT *line, uint32_t event, uint32_t timeout, args_packet *w)
{
    std::memset(w, 0, sizeof(*w));
    w->facility = TOVK_FAC_ECC;
    w->verb = ECCVERB_EVENT;
    w->specifier = event;
    w->timeout = timeout;
    w->no_hangup = 1;
    return TovkIntWaitCmd(line, w) == 1;
}

int monitor(LINE_STRUCT *line, TRUNK_INFO *info, bool start)
{
    const char *name = start ? "TovkTrunkMonitorStart" : "TovkTrunkMonitorStop";
    EccTraceLP(line, ECC_TRACE_API, ECC_TRACE_BASIC, "Entering %s", name);
    int ret = 0;
    if (!usable(line, info, &ret)) {
        leave(line, name, info);
        return ret;
    }
    // Monitoring is registered for this line only. The module's call
    // control takes the address in the request as the client's, so one
    // naming another session would let this line stop that session's
    // monitoring or send its updates elsewhere: refused, nothing sent.
    uint8_t *a = info->monitor_addr;
    const m_tovk_addr *own = TovkLineSrcAddrAccess(line);
    if (own == nullptr) {
        EccTraceLP(line, ECC_TRACE_API, ECC_TRACE_ERROR, "%s: the line has no address", name);
        tovk_res_set(&info->res, ZQ_STATUS_ERROR, APIERR_INVALID_DEST_ADDR);
        leave(line, name, info);
        return -3;
    }
    const uint8_t mine[4] = {own->mm_bFacility, own->mm_bChannel, own->mm_bModule, own->mm_bMachine};
    if (a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0) {
        std::memcpy(a, mine, sizeof(mine));
    } else if (std::memcmp(a, mine, sizeof(mine)) != 0) {
        EccTraceLP(line, ECC_TRACE_API, ECC_TRACE_ERROR,
                   "%s: monitor address %u.%u.%u.%u is not the line's own (%u.%u.%u.%u)", name, unsigned(a[0]),
                   unsigned(a[1]), unsigned(a[2]), unsigned(a[3]), unsigned(mine[0]), unsigned(mine[1]),
                   unsigned(mine[2]), unsigned(mine[3]));
        tovk_res_set(&info->res, ZQ_STATUS_ERROR, APIERR_BADPARAMETER);
        leave(line, name, info);
        return -3;
    }
    EccRequest rq(start ? ECCVERB_START : ECCVERB_FINISH, ECCMODE_STATUS_MONITOR);
    rq.u8(ECCTAG_MONITOR_FACILITY, a[0]).u8(ECCTAG_MONITOR_CHANNEL, a[1]).u8(ECCTAG_MONITOR_MODULE, a[2]).u8(
        ECCTAG_MONITOR_MACHINE, a[3]);
    int err = 3;
    if (!rq.ok() || !SendToModule(line, rq.packet(), &err)) {
        EccTraceLP(line, ECC_TRACE_INTERNAL, ECC_TRACE_ERROR,
                   start ? "Unable to start trunk monitoring (err:%d)" : "Unable to stop trunk monitoring (err:%d)",
                   err);
        tovk_res_set(&info->res, ZQ_STATUS_ERROR, 0);
        leave(line, name, info);
        return -3;
    }
    args_packet w;
    const bool came = wait_event(line, start ? ECCEV_STATUS_MONITOR_STARTED : ECCEV_STATUS_MONITOR_FINISHED,
                                 static_cast<uint32_t>(info->timeout), &w);
    info->res = w.res;
    leave(line, name, info);
    return came ? 0 : -4;
}

}  // namespace

// The tags of a MODULE_INFO answer into the record. An entry is stored only
// while the record has room (entries 0 to 8; the module may report up to 18
// ports, nine trunk and nine IP ports), and only a complete one.
bool EccDecodeModuleInfo(LINE_STRUCT *line, args_packet *w, TRUNK_INFO *info)
{
    bool skipped = false;
    while (TovkIntGetTaggedValues(w) == 1) {
        if (w->tag_id == ECCTAG_MODULE_ID) {
            info->module = int_of(w);
            continue;
        }
        if (w->tag_id != ECCTAG_PORT_INFO)
            continue;
        if ((w->tag_type & TOVK_TYPE_SIZE_MASK) != TOVK_TYPE_LIST) {
            tovk_res_set(&info->res, ZQ_STATUS_ERROR, APIERR_PACKET_PARSE);
            return false;
        }
        TRUNK_PORT_INFO e;
        e.port = 0xFFFF;
        e.num_bchannels = 0xFFFF;
        e.start_bchannel = 0;
        e.port_config = 24;
        e.line_encoding = 1;
        bool have_port = false, have_count = false;
        args_packet in;
        std::memset(&in, 0, sizeof(in));
        in.tag_ptr = w->tag_data_ptr;
        in.tags_left = w->tag_data_len;
        while (TovkIntGetTaggedValues(&in) == 1) {
            switch (in.tag_id) {
            case ECCTAG_PORT_ID:
                e.port = int_of(&in);
                have_port = true;
                break;
            case ECCTAG_NUM_BCHANNEL:
                e.num_bchannels = int_of(&in);
                have_count = true;
                break;
            case ECCTAG_START_BCHANNEL: e.start_bchannel = int_of(&in); break;
            case ECCTAG_PORT_CONFIG: e.port_config = static_cast<int32_t>(int_of(&in)); break;
            case ECCTAG_LINE_ENCODING: e.line_encoding = int_of(&in); break;
            default: break;
            }
        }
        if (!have_port || !have_count)
            continue;
        if (info->port_count < 0 || info->port_count >= TOVK_TRUNK_MAX_PORTS) {
            if (!skipped)
                EccTraceLP(line, ECC_TRACE_API, ECC_TRACE_WARNING,
                           "Module info: port list beyond %d entries skipped", TOVK_TRUNK_MAX_PORTS);
            skipped = true;
            continue;
        }
        info->ports[info->port_count++] = e;
    }
    return true;
}

// The tags of a STATUS_UPDATE into the record's status event; what the
// update does not carry keeps its value.
void EccDecodeStatusUpdate(args_packet *w, TRUNK_INFO *info)
{
    TRUNK_STATUS_EVENT &s = info->status;
    while (TovkIntGetTaggedValues(w) == 1) {
        switch (w->tag_id) {
        case ECCTAG_MODULE_ID: s.module = int_of(w); break;
        case ECCTAG_PORT_ID: s.port = int_of(w); break;
        case ECCTAG_LAYER1_STATE:
            s.layer = 0;
            s.link_state = int_of(w) != 0 ? 1 : 0;
            break;
        case ECCTAG_LAYER2_STATE:
            s.layer = 1;
            s.link_state = int_of(w) != 0 ? 1 : 0;
            break;
        case ECCTAG_START_BCHANNEL: s.start_bchannel = int_of(w); break;
        case ECCTAG_END_BCHANNEL: s.end_bchannel = int_of(w); break;
        case ECCTAG_NETWORK_ALARM: s.alarm_bits = static_cast<int32_t>(int_of(w)); break;
        case ECCTAG_NETWORK_ERROR: s.error_bits = static_cast<int32_t>(int_of(w)); break;
        default: break;
        }
    }
}

bool GetTrunkInfo(LINE_STRUCT *line, TRUNK_INFO *info)
{
    // The module's ports fill the list from its start: a count left in the
    // record (an earlier answer, or never cleared) would shift them or,
    // at nine or more, leave every one out.
    info->port_count = 0;
    EccRequest rq(ECCVERB_REQUEST, ECCREQ_MODULE_INFO);
    int err = 3;
    if (!rq.ok() || !SendToModule(line, rq.packet(), &err)) {
        EccTraceLP(line, ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "Unable to request module info (err:%d)", err);
        tovk_res_set(&info->res, ZQ_STATUS_ERROR, 0);
        return false;
    }
    args_packet w;
    const uint32_t timeout = info->timeout != 0 ? static_cast<uint32_t>(info->timeout) : kDefaultTimeout;
    const bool came = wait_event(line, ECCEV_MODULE_INFO, timeout, &w);
    info->res = w.res;
    if (!came)
        return false;
    return EccDecodeModuleInfo(line, &w, info);
}

extern "C" {

int TovkTrunkInfoGet(LINE_STRUCT *line, TRUNK_INFO *info)
{
    if (info == nullptr)
        return -1;
    EccTraceLP(line, ECC_TRACE_API, ECC_TRACE_BASIC, "Entering TovkTrunkInfoGet");
    int ret = 0;
    if (line == nullptr) {
        EccTrace(ECC_TRACE_API, ECC_TRACE_ERROR, "Invalid line pointer");
        tovk_res_set(&info->res, ZQ_STATUS_ERROR, 0);
        ret = -1;
    } else if (GetTrunkInfo(line, info)) {
        tovk_res_set(&info->res, ZQ_STATUS_OK, 0);
    } else {
        ret = -2;
    }
    leave(line, "TovkTrunkInfoGet", info);
    return ret;
}

int TovkTrunkMonitorStart(LINE_STRUCT *line, TRUNK_INFO *info)
{
    return info != nullptr ? monitor(line, info, true) : -1;
}

int TovkTrunkMonitorStop(LINE_STRUCT *line, TRUNK_INFO *info)
{
    return info != nullptr ? monitor(line, info, false) : -1;
}

int TovkTrunkMonitorEventGet(LINE_STRUCT *line, TRUNK_INFO *info)
{
    if (info == nullptr)
        return -1;
    static const char name[] = "TovkTrunkMonitorEventGet";
    EccTraceLP(line, ECC_TRACE_API, ECC_TRACE_BASIC, "Entering %s", name);
    int ret = 0;
    if (!usable(line, info, &ret)) {
        leave(line, name, info);
        return ret;
    }
    args_packet w;
    const bool came = wait_event(line, ECCEV_STATUS_UPDATE, static_cast<uint32_t>(info->timeout), &w);
    info->res = w.res;
    if (!came) {
        leave(line, name, info);
        return -3;
    }
    EccDecodeStatusUpdate(&w, info);
    leave(line, name, info);
    return 0;
}

}  // extern "C"
