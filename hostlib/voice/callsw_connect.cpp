// One switch connection on the line's board: call switching (facility 7)
// REQUEST PCM_CONN with the connection mode and the two endpoints, each a
// list of port class, unit, stream and slot; the board answers
// PCM_CONN_REPLY with its result code. Only the time-division classes are
// switched here: the IP classes 12 and 19 need the media set-up of a call.
#include <cstring>

#include "tovk_debug.h"
#include "tovk_os.h"
#include "tovk_line.h"
#include "tovk_pkt.h"
#include "tovk_telctrl.h"

namespace {

constexpr uint32_t kReqPcmConn = 2;
constexpr uint32_t kEvtPcmConnReply = 2;
constexpr int kTagConnMode = 3;
constexpr int kTagSource = 4;
constexpr int kTagPortUnit = 6;
constexpr int kTagPortStream = 7;
constexpr int kTagPortSlot = 8;
constexpr int kTagDest = 9;
constexpr uint32_t kTagReply = 10;
constexpr int kTagPortClass = 16;
constexpr int kCapCallSwitching = 87;
constexpr uint32_t kWaitMs = 5000;

void *val(uint32_t v) { return reinterpret_cast<void *>(static_cast<uintptr_t>(v)); }

// The items of one endpoint list, formed as the tags of a SET command;
// their bytes follow the command's three-byte head. -1 when they do not fit.
int endpoint(unsigned char *buf, size_t size, uint32_t cls, uint32_t unit, uint32_t stream, uint32_t slot)
{
    args_packet a;
    std::memset(&a, 0, sizeof(a));
    a.verb = TOVK_VERB_SET;
    a.cmd_ptr = buf;
    const int n = TovkIntFormCmd(&a, kTagPortClass, int(TOVK_TYPE_BYTE), 0, val(cls), kTagPortUnit,
                                 int(TOVK_TYPE_SHORT), 0, val(unit), kTagPortStream, int(TOVK_TYPE_SHORT), 0,
                                 val(stream), kTagPortSlot, int(TOVK_TYPE_SHORT), 0, val(slot), 0, 0, 0, val(0));
    (void)size;
    return n < 3 ? -1 : n;
}

int fail(LINE_STRUCT *line, args_tel_ctrl_call_sw *args, uint32_t code, int ret = -1)
{
    tovk_res_set(&args->res, ZQ_STATUS_ERROR, code);
    _tovk_debug_func_exit(line, "ZfkCallSWConnect", &args->res, "ret=%d", ret);
    return ret;
}

}  // namespace

extern "C" PYRN_API int TovkIntCallSWConnect(LINE_STRUCT *line, args_tel_ctrl_call_sw *args)
{
    _tovk_debug_func_entry(line, "ZfkCallSWConnect",
                           "conn_mode=%u,src=(%u,%u,%u,%u),dest=(%u,%u,%u,%u)", args->conn_mode,
                           args->src_port_class, args->src_port_unit, args->src_stream, args->src_slot,
                           args->dest_port_class, args->dest_port_unit, args->dest_stream, args->dest_slot);
    args->res = RES{};
    if (args->async_lp != nullptr || line->async_max_depth != 0)
        return fail(line, args, APIERR_ASYNC_LP_ERR);
    if (!TovkLineCapCheck(line, kCapCallSwitching))
        return fail(line, args, APIERR_BOARDCAPABILITY);
    if (args->src_port_class == 12 || args->src_port_class == 19 || args->dest_port_class == 12 ||
        args->dest_port_class == 19)
        return fail(line, args, APIERR_BADPARAMETER);
    // A list item stays well below 32 bytes: a command head and four tags.
    unsigned char src[32], dst[32];
    const int ns = endpoint(src, sizeof(src), args->src_port_class, args->src_port_unit, args->src_stream,
                            args->src_slot);
    const int nd = endpoint(dst, sizeof(dst), args->dest_port_class, args->dest_port_unit, args->dest_stream,
                            args->dest_slot);
    if (ns < 0 || nd < 0)
        return fail(line, args, APIERR_PACKET_CREATION);
    args_packet pa;
    std::memset(&pa, 0, sizeof(pa));
    pa.facility = TOVK_FAC_CALL_SW;
    pa.verb = TOVK_VERB_REQUEST;
    pa.specifier = kReqPcmConn;
    pa.use_alt_chan = 1;
    pa.no_hangup = 1;
    pa.incoming_flag = 2;
    pa.timeout = 0xFFFFFFFFu;
    if (TovkIntFormSendCmd(line, &pa, kTagConnMode, int(TOVK_TYPE_BYTE), 0, val(args->conn_mode), kTagSource,
                           int(TOVK_TYPE_LIST), ns - 3, static_cast<void *>(src + 3), kTagDest, int(TOVK_TYPE_LIST),
                           nd - 3, static_cast<void *>(dst + 3), 0, 0, 0, val(0)) &
        TOVK_SEND_FAILED) {
        args->res = pa.res;
        _tovk_debug_func_exit(line, "ZfkCallSWConnect", &args->res, "ret=%d", -1);
        return -1;
    }
    args_packet wa;
    std::memset(&wa, 0, sizeof(wa));
    wa.facility = TOVK_FAC_CALL_SW;
    wa.verb = TOVK_VERB_EVENT;
    wa.specifier = kEvtPcmConnReply;
    wa.no_hangup = 1;
    wa.timeout = kWaitMs;
    if (TovkIntWaitCmd(line, &wa) != 1) {
        args->res = wa.res;
        _tovk_debug_func_exit(line, "ZfkCallSWConnect", &args->res, "ret=%d", -1);
        return -1;
    }
    uint32_t result = 0;
    while (TovkIntGetTaggedValues(&wa) == 1)
        if (wa.tag_id == kTagReply) {
            args_packet v = wa;
            result = TovkIntParseTaggedValueInt(&v);
        }
    // The rest of the answer's packet is the line's as usual.
    wa.timeout = 0;
    while (TovkIntRcvCmds(line, &wa) == 1) {
    }
    if (result != 0)
        tovk_res_set(&args->res, ZQ_STATUS_ERROR, result);
    _tovk_debug_func_exit(line, "ZfkCallSWConnect", &args->res, "ret=%d", int(result));
    return static_cast<int>(result);
}
