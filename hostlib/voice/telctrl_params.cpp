// The module's telephony parameters: saved by telephony control (REQUEST
// PARAMS_SAVE answered by PARAMS_SAVED with the board's result code), and
// reset by resetting the module's board-side critical section 1.
#include <cstring>

#include "compat_call.h"
#include "telctrl_internal.h"
#include "tovk_line.h"

namespace {

using namespace pyrn::telctrl;

constexpr int kTelephCritSec = 1;
// Goes into line->err_context beside the board's code in err_value; connect_refused uses 3 there,
// so the two sources stay distinguishable.
constexpr uint32_t kErrContextSave = 2;

}  // namespace

extern "C" {

// Returns nothing, so args->res is the caller's only sign of the outcome: either preamble's
// refusal or the result copied from the reset's own record.
PYRN_API void TovkIntTelephReset(LINE_STRUCT *line, args_tel_ctrl_call_sw *args)
{
    static const char *const name = "ZfkTelephReset";
    _tovk_debug_func_entry(line, name, nullptr);
    if (!preamble(line, args, name, CAP_TELE_CTRL_PARAMS_RESET, "CAP_TELE_CTRL_PARAMS_RESET"))
        return;
    args_line_admin la;
    std::memset(&la, 0, sizeof(la));
    _tovk_reset_crit_sec_int(line, kTelephCritSec, &la);
    args->res = la.res;
    _tovk_debug_func_exit(line, name, &args->res, nullptr);
}

// Returns 0 on success, -1 when refused, not sent or not answered, and otherwise the board's code,
// so callers must test for non-zero rather than just -1.
PYRN_API int TovkIntTelephSave(LINE_STRUCT *line, args_tel_ctrl_call_sw *args)
{
    static const char *const name = "ZfkTelephSave";
    _tovk_debug_func_entry(line, name, nullptr);
    if (!preamble(line, args, name, CAP_TELE_CTRL_PARAMS_SAVE, "CAP_TELE_CTRL_PARAMS_SAVE"))
        return -1;
    Command c(TOVK_FAC_TELE_CTRL, TOVK_VERB_REQUEST, TELCTRL_REQ_PARAMS_SAVE);
    // No ok() check is needed first: send also fails for a command that could not be formed and
    // copies its error out.
    if (!c.send(line, &args->res)) {
        _tovk_debug_func_exit(line, name, &args->res, "ret=%d", -1);
        return -1;
    }
    args_packet w;
    if (wait_event(line, &w, TOVK_FAC_TELE_CTRL, TELCTRL_EV_PARAMS_SAVED, kConfigured) != 1) {
        args->res = w.res;
        // A wait that ran out may leave w.res at OK; without this the caller would get -1 with a
        // clean status.
        if (args->res.status == ZQ_STATUS_OK)
            tovk_res_set(&args->res, ZQ_STATUS_TIMEOUT, 0);
        _tovk_debug_func_exit(line, name, &args->res, "ret=%d", -1);
        return -1;
    }
    // Stays 0, which counts as success, when the answer carries no result code; if the tag
    // repeats, the last one wins.
    uint32_t result = 0;
    while (TovkIntGetTaggedValues(&w) == 1)
        if (w.tag_id == TOVK_COM_RESULT_CODE) {
            // Parsing a copy leaves w as the tag loop and the drain need it.
            args_packet v = w;
            result = TovkIntParseTaggedValueInt(&v);
        }
    // Must follow the tag loop, because it receives further commands into the same w.
    drain(line, &w);
    tovk_res_set(&args->res, ZQ_STATUS_OK, 0);
    // For example, result 5 sets ZQ_STATUS_ERROR, err_context 2 and err_value 5, and the method
    // returns 5.
    if (result != 0) {
        _tovk_debug(line, TOVK_DBG_ERROR, "Telephony control parameter save error, result code %d", int(result));
        tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_FIRMWARE_ERR_DETECTED);
        line->err_context = kErrContextSave;
        line->err_value = result;
    }
    _tovk_debug_func_exit(line, name, &args->res, "ret=%d", int(result));
    return static_cast<int>(result);
}

PYRN_API void TovkTelephReset(LINE_STRUCT *line, args_tel_ctrl_call_sw *args)
{
    (void)pyrn::compat::call(args_tel_ctrl_call_sw_compat_info, line, args, nullptr, 0, pyrn::compat::Exit::full,
                             [&](args_tel_ctrl_call_sw *a) {
                                 TovkIntTelephReset(line, a);
                                 return 0;
                             });
}

PYRN_API int TovkTelephSave(LINE_STRUCT *line, args_tel_ctrl_call_sw *args)
{
    return pyrn::compat::call(args_tel_ctrl_call_sw_compat_info, line, args, nullptr, -1, pyrn::compat::Exit::full,
                              [&](args_tel_ctrl_call_sw *a) { return TovkIntTelephSave(line, a); });
}

}  // extern "C"
