// Host-status notification and host-module reconfiguration (see
// tovk_ipnotify.h): facility-19 exchanges of an application line with the
// host module itself, and the dispatcher that hands a host-status event
// arriving on a line to the application's callback.
#include <cstring>

#include "callback.h"
#include "compat_call.h"
#include "ecc_trace.h"
#include "neighbours.h"
#include "tovk_ipcc.h"
#include "tovk_ipnotify.h"
#include "tovk_line.h"
#include "tovk_pkt.h"

namespace {

constexpr uint32_t kForever = 0xFFFFFFFFu;  // the line's longest time-out
constexpr uint32_t kMaskAll = 32;           // notification types the mask can hold

// Goes through uintptr_t so that a 32-bit value is widened to pointer size before the cast; the
// tag list of the send call takes its values as pointers.
void *val(uint32_t v) { return reinterpret_cast<void *>(static_cast<uintptr_t>(v)); }

// A host-status report: the type, then gateway status and response pairs
// in that order (at most four kept, further pairs ignored).
void read_status(args_packet *pa, args_ipcallcontrol_notify *out)
{
    // Index of the pair being filled. It moves on with a response, not with a status, so the order
    // status, response, status, response fills entries 0 and 1, while two statuses in a row would
    // both land in the same entry.
    int entry = 0;
    while (TovkIntGetTaggedValues(pa) == 1) {
        switch (pa->tag_id) {
        case IP_CC_HOST_STATUS_NOTIFY_TYPE_TAG: out->notify_type = tovk_ipcc_tag_uint(pa); break;
        case IP_CC_HOST_STATUS_GATEWAY_STATUS_TAG:
            // The index goes on counting past the array, so this check and the one on the response
            // are what keep a longer report from writing outside gateways.
            if (entry < TOVK_IPCC_NOTIFY_GATEWAYS)
                out->gateways[entry].gateway_status = tovk_ipcc_tag_uint(pa);
            break;
        case IP_CC_HOST_STATUS_GATEWAY_RESPONSE_TAG:
            if (entry < TOVK_IPCC_NOTIFY_GATEWAYS)
                out->gateways[entry].gateway_response = tovk_ipcc_tag_uint(pa);
            ++entry;
            break;
        default: break;
        }
    }
}

// Type n is bit n-1 of the line's mask: type 1 tests bit 0, type 32 tests bit 31. The range check
// must stay in front of the shift, because type 0 or a type above 32 would shift by more than the
// width of the word.
bool mask_has(const LINE_STRUCT *line, uint32_t type)
{
    return type >= 1 && type <= kMaskAll && (line->notify_mask & (1u << (type - 1))) != 0;
}

// Gives back the private line of a reconfiguration. It works on a record of its own, so the result
// of the failed step, still to be traced and returned, is not overwritten.
void detach(LINE_STRUCT *lp)
{
    args_line_admin la;
    std::memset(&la, 0, sizeof(la));
    TovkIntSessionDetach(lp, &la);
}

}  // namespace

extern "C" {

// Never converted: only the version check applies.
const tovk_compat_entry args_ipcallcontrol_notify_compat_info[] = {{0, 0, nullptr, nullptr}};

// Three exchanges share this code. A callback with enable set starts notification, a callback with
// enable 0 stops it, and no callback asks for the status once and reads it from the answer into
// args. Each sends one command and then blocks until the matching event arrives.
void TovkIntIPCallControlNotify(LINE_STRUCT *line, args_ipcallcontrol_notify *args)
{
    static const char name[] = "ZfkIPCallControlNotify";
    _tovk_debug_func_entry(line, name, "notify_type=%d", int(args->notify_type));
    // Type 0 is a no-op: nothing is sent, and the line's callback and mask stay as they are.
    if (args->notify_type == 0) {
        _tovk_debug_func_exit(line, name, &args->res, nullptr);
        return;
    }
    // From here on the type is one known value, which the shift for the mask bit further down
    // relies on.
    if (args->notify_type != TOVK_IPCC_NOTIFY_HOST_STATUS) {
        tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_BADPARAMETER);
        _tovk_debug_func_exit(line, name, &args->res, nullptr);
        return;
    }
    const bool subscribe = args->callback != nullptr;
    args_packet pa;
    std::memset(&pa, 0, sizeof(pa));
    pa.facility = TOVK_IPCC_FACILITY;
    // Verb and specifier are chosen together, and the event awaited below follows the same two
    // conditions. A change to one of the three choices needs the others changed with it, or the
    // wait would look for an event that does not answer the command.
    pa.verb = subscribe ? (args->enable != 0 ? TOVK_VERB_START : TOVK_VERB_FINISH) : TOVK_VERB_REQUEST;
    pa.specifier = subscribe ? IP_CC_HOST_STATUS_NOTIFY_REQUEST : IP_CC_HOST_STATUS_REQUEST;
    pa.use_alt_chan = 1;
    pa.incoming_flag = 2;
    pa.timeout = kForever;
    // USER_REF: an opaque reference of the line (the host module echoes
    // nothing of it back that is read here).
    const uint32_t ref = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(line));
    // Tags go in groups of four arguments, and the group of zeros closes the list.
    if (TovkIntFormSendCmd(line, &pa, int(IP_CC_USER_REF_TAG), int(IP_CC_TYPE_U32), 0, val(ref),
                           int(IP_CC_HOST_STATUS_NOTIFY_TYPE_TAG), int(IP_CC_TYPE_U8), 0,
                           val(TOVK_IPCC_NOTIFY_HOST_STATUS), 0, 0, 0, val(0)) &
        TOVK_SEND_FAILED) {
        args->res = pa.res;
        _tovk_debug_func_exit(line, name, &args->res, nullptr);
        return;
    }
    args_packet w;
    std::memset(&w, 0, sizeof(w));
    w.facility = TOVK_IPCC_FACILITY;
    w.verb = TOVK_VERB_EVENT;
    w.specifier = !subscribe              ? IP_CC_HOST_STATUS_NOTIFY_EVENT
                  : args->enable != 0 ? IP_CC_HOST_STATUS_NOTIFY_STARTED_EVENT
                                      : IP_CC_HOST_STATUS_NOTIFY_FINISHED_EVENT;
    w.timeout = kForever;
    // On failure the function leaves before the line is touched, so an earlier subscription goes
    // on working with its old callback and mask.
    if (TovkIntWaitCmd(line, &w) != 1) {
        args->res = w.res;
        _tovk_debug_func_exit(line, name, &args->res, nullptr);
        return;
    }
    // The host module answered: only now is the callback the line's (one
    // whose start or stop never got through leaves the earlier in place).
    line->Notify_func = reinterpret_cast<TOVK_NOTIFY_FUNC>(args->callback);
    // Same layout as mask_has reads: bit type-1. The dispatcher drops a report whose bit is clear
    // even while a callback is set.
    const uint32_t bit = 1u << (args->notify_type - 1);
    if (args->enable != 0)
        line->notify_mask |= bit;
    else
        line->notify_mask &= ~bit;
    // The array is cleared first, so gateways that the answer does not mention read as zero
    // instead of holding the caller's old values.
    if (!subscribe) {
        std::memset(args->gateways, 0, sizeof(args->gateways));
        read_status(&w, args);
    }
    _tovk_debug_func_exit(line, name, &args->res, nullptr);
}

// A null record leaves no place for a result, so that case is just traced; a null line can still
// be reported in the record.
void TovkIPCallControlNotify(LINE_STRUCT *line, args_ipcallcontrol_notify *args)
{
    if (args == nullptr) {
        _tovk_debug(line, TOVK_DBG_ERROR, "ZfkIPCallControlNotify: null record refused");
        return;
    }
    if (line == nullptr) {
        tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_BADPARAMETER);
        return;
    }
    pyrn::compat::call(args_ipcallcontrol_notify_compat_info, line, args, nullptr, 0, pyrn::compat::Exit::res_only,
                       [&](args_ipcallcontrol_notify *a) {
                           TovkIntIPCallControlNotify(line, a);
                           return 0;
                       });
}

// Parses the event into a block of its own, checks the type against the line's mask, and calls the
// application with either that block or a converted copy. Without a callback on the line the event
// is ignored.
void _tovk_process_ipcallcontrol_notification(LINE_STRUCT *line, struct args_packet *cmd)
{
    if (line == nullptr || cmd == nullptr || line->Notify_func == nullptr)
        return;
    args_ipcallcontrol_notify block;
    std::memset(&block, 0, sizeof(block));
    // Reading tags changes the packet, so a copy is walked and the caller's packet can still be
    // read from where it stood.
    args_packet walk = *cmd;
    read_status(&walk, &block);
    if (!mask_has(line, block.notify_type))
        return;  // read and dropped: notification of that type is stopped
    // Stays null when no conversion applies; the callback then gets the block itself, and the
    // closing conversion step is skipped.
    const tovk_compat_entry *entry = nullptr;
    args_ipcallcontrol_notify app;
    std::memset(&app, 0, sizeof(app));
    if (do_compat_cb_start(args_ipcallcontrol_notify_compat_info, &block, &app, &entry) != 0) {
        tovk_res_set(&cmd->res, ZQ_STATUS_ERROR, APIERR_VERSION);
        _tovk_debug_func_exit(line, "unknown", &cmd->res, nullptr);
        return;
    }
    {
        // The inner scope ends the frame as soon as the callback returns, before the conversion is
        // closed.
        pyrn::CallbackFrame frame(line, true);
        (void)line->Notify_func(line, block.notify_type, entry != nullptr ? static_cast<void *>(&app) : &block);
    }
    if (entry != nullptr)
        do_compat_cb_end(entry, &block, &app);
}

// Attaches a temporary line addressed to the host module, sends the request, waits for its event
// and returns the code found there. When a step fails, that step's status is returned instead.
// Each path after a successful attach must detach the line.
int TovkCallReconfigureHostModule(int host_module)
{
    static const char name[] = "ZfkCallReconfigureHostModule";
    _tovk_debug_func_entry(nullptr, name, "host_module=0x%X", unsigned(host_module));
    args_line_admin la;
    std::memset(&la, 0, sizeof(la));
    la.unit = -1;
    // As the operation has always counted: 0 names host module 1 (0x81).
    la.dest_addr = m_tovk_addr{0, TOVK_IPCC_HOST_CHANNEL, static_cast<uint8_t>((host_module - 127) & 0xFF), 0};
    la.present = 1;
    la.unique = 0;
    LINE_STRUCT *lp = TovkIntSessionAttach(&la);
    if (lp == nullptr) {
        EccTrace(ECC_TRACE_API, ECC_TRACE_ERROR, "TovkSessionAttach failed: status=%d, line_status=%d",
                 int(la.res.status), int(la.res.code));
        _tovk_debug_func_exit(nullptr, name, &la.res, "ret=%d", int(la.res.status));
        return static_cast<int>(la.res.status);
    }
    args_packet pa;
    std::memset(&pa, 0, sizeof(pa));
    pa.facility = TOVK_IPCC_FACILITY;
    pa.verb = TOVK_VERB_REQUEST;
    pa.specifier = IP_CC_RECONFIGURE_REQUEST;
    pa.timeout = kForever;
    if (TovkIntSendSimpleCmd(lp, &pa) & TOVK_SEND_FAILED) {
        EccTrace(ECC_TRACE_API, ECC_TRACE_ERROR, "TovkSendSimpleCmd failed: status=%d, line_status=%d",
                 int(pa.res.status), int(pa.res.code));
        detach(lp);
        _tovk_debug_func_exit(nullptr, name, &pa.res, "ret=%d", int(pa.res.status));
        return static_cast<int>(pa.res.status);
    }
    args_packet w;
    std::memset(&w, 0, sizeof(w));
    w.facility = TOVK_IPCC_FACILITY;
    w.verb = TOVK_VERB_EVENT;
    w.specifier = IP_CC_RECONFIGURE_EVENT;
    w.timeout = kForever;
    if (TovkIntWaitCmd(lp, &w) != 1) {
        EccTrace(ECC_TRACE_API, ECC_TRACE_ERROR, "TovkWaitCmd failed: status=%d, line_status=%d",
                 int(w.res.status), int(w.res.code));
        detach(lp);
        _tovk_debug_func_exit(nullptr, name, &w.res, "ret=%d", int(w.res.status));
        return static_cast<int>(w.res.status);
    }
    // Returned when the event carries no error code tag. If the tag came more than once, the last
    // one would count.
    int result = 2;
    while (TovkIntGetTaggedValues(&w) == 1)
        if (w.tag_id == IP_CC_ERROR_CODE_TAG)
            result = static_cast<int>(tovk_ipcc_tag_uint(&w));
    detach(lp);
    _tovk_debug_func_exit(nullptr, name, &w.res, "ret=%d", result);
    return result;
}

}  // extern "C"
