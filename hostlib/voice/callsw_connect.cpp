// Circuit connections of the module's call switch (facility 7): REQUEST
// PCM_CONN with the connection mode and the two endpoints, each a list of
// port class, unit, stream and slot, answered by PCM_CONN_REPLY with the
// board's result code; and the clearing of every connection. IP endpoints
// (classes 12 and 19) are connected by the IP connect.
#include <cstring>

#include "compat_call.h"
#include "telctrl_internal.h"

namespace {

using namespace pyrn::telctrl;

// Traces the function's exit together with args->res and hands ret back, so a return path can be a
// single statement. The result has to be in args->res before the call, or the trace shows an old
// one. Paths that fail in preamble return without it.
int done(LINE_STRUCT *line, const char *name, args_tel_ctrl_call_sw *args, int ret)
{
    _tovk_debug_func_exit(line, name, &args->res, "ret=%d", ret);
    return ret;
}

}  // namespace

extern "C" {

PYRN_API int TovkIntCallSWConnect(LINE_STRUCT *line, args_tel_ctrl_call_sw *args)
{
    static const char *const name = "ZfkCallSWConnect";
    _tovk_debug_func_entry(line, name,
                           "conn_mode=0x%X,src_port_class=0x%X,src_port_unit=%u,src_stream=%u,src_slot=%u,"
                           "dest_port_class=0x%X,dest_port_unit=%u,dest_stream=%u,dest_slot=%u",
                           args->conn_mode, args->src_port_class, args->src_port_unit, args->src_stream,
                           args->src_slot, args->dest_port_class, args->dest_port_unit, args->dest_stream,
                           args->dest_slot);
    if (!preamble(line, args, name, CAP_CALL_SWITCHING, "CAP_CALL_SWITCHING"))
        return -1;
    // An IP class on either side refuses the call before a block is built or anything is sent.
    const auto ip = [](uint32_t cls) { return cls == CALLSW_CLASS_UDPTL || cls == CALLSW_CLASS_RTP; };
    if (ip(args->src_port_class) || ip(args->dest_port_class)) {
        tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_BADPARAMETER);
        return done(line, name, args, -1);
    }
    Block<kTdmBlock> src, dst;
    // Both endpoint lists are built before the command is sent, so an endpoint that cannot be
    // formed fails here with nothing requested from the board.
    if (!tdm_block(&src, args->src_port_class, args->src_port_unit, args->src_stream, args->src_slot) ||
        !tdm_block(&dst, args->dest_port_class, args->dest_port_unit, args->dest_stream, args->dest_slot)) {
        tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_PACKET_CREATION);
        return done(line, name, args, -1);
    }
    // The callback may add further tags to the command, as the IP connect does with its media
    // options. A circuit connection has none, so it adds nothing and reports success.
    if (!send_pcm_conn(line, args, src.data(), src.size(), dst.data(), dst.size(), [](Command &) { return true; }))
        return done(line, name, args, -1);
    // The visitor for the reply's tags is empty because a circuit connection reads no addresses
    // back; only the return value counts.
    const int r = await_pcm_conn(line, args, [](const args_packet &) {});
    return done(line, name, args, r);
}

PYRN_API int TovkIntCallSWClearConns(LINE_STRUCT *line, args_tel_ctrl_call_sw *args)
{
    static const char *const name = "ZfkCallSWClearConns";
    _tovk_debug_func_entry(line, name, nullptr);
    if (!preamble(line, args, name, CAP_CALL_SWITCHING, "CAP_CALL_SWITCHING"))
        return -1;
    // The request carries no tags, and no reply event is awaited here: a return of 0 means that
    // the command was sent without error.
    Command c(TOVK_FAC_CALL_SW, TOVK_VERB_REQUEST, CALLSW_REQ_CLEAR_CONNECTIONS);
    if (!c.send(line, &args->res))
        return done(line, name, args, -1);
    tovk_res_set(&args->res, ZQ_STATUS_OK, 0);
    return done(line, name, args, 0);
}

PYRN_API int TovkCallSWConnect(LINE_STRUCT *line, args_tel_ctrl_call_sw *args)
{
    // The lambda must use the structure it is handed, a, and not the captured args, since the
    // compatibility layer decides which structure the internal function works on.
    return pyrn::compat::call(args_tel_ctrl_call_sw_compat_info, line, args, nullptr, -1, pyrn::compat::Exit::full,
                              [&](args_tel_ctrl_call_sw *a) { return TovkIntCallSWConnect(line, a); });
}

PYRN_API int TovkCallSWClearConns(LINE_STRUCT *line, args_tel_ctrl_call_sw *args)
{
    return pyrn::compat::call(args_tel_ctrl_call_sw_compat_info, line, args, nullptr, -1, pyrn::compat::Exit::full,
                              [&](args_tel_ctrl_call_sw *a) { return TovkIntCallSWClearConns(line, a); });
}

}  // extern "C"
