// Call control for the process (start, stop, trace levels) and the
// compatibility wrappers of the call commands and waits.
//
// An application built against an older interface passes its own layout of
// args_cc. The wrappers convert it into the current layout, run the
// operation and copy back either every field or only the result block. The
// result block did not always stand at 306: in the first layout the
// original called number was 128 bytes long and the block stood at 178, so
// the copy-back writes it where the application's layout keeps it.
#include <cstddef>
#include <cstring>
#include <initializer_list>

#include "compat_call.h"
#include "ecc_client.h"
#include "ecc_trace.h"
#include "tovk_cc.h"
#include "tovk_tel.h"
#include "tovk_os.h"

namespace {

// The result block follows the original called number (at 28, the first
// embedded array of every layout) and 22 bytes of set-up fields.
std::size_t cc_res_offset(const tovk_compat_entry *entry)
{
    const tovk_emb_array &called = entry->arrays[0];
    const std::size_t len = static_cast<std::size_t>(called.elsize) * (called.count == 0 ? 1 : called.count);
    return static_cast<std::size_t>(called.offset) + len + (offsetof(args_cc, res) - offsetof(args_cc, calling_party_presentation));
}
static_assert(offsetof(args_cc, res) - offsetof(args_cc, calling_party_presentation) == 22, "set-up fields");

const char *text(const char *s) { return s != nullptr ? s : "(NULL)"; }

// A command whose results are the result block alone.
void status_call(LINE_STRUCT *line, args_cc *args, void (*impl)(LINE_STRUCT *, args_cc *))
{
    pyrn::compat::call(
        args_cc_compat_info, line, args, nullptr, 0, pyrn::compat::Exit::res_only,
        [&](args_cc *a) {
            impl(line, a);
            return 0;
        },
        cc_res_offset);
}

// A command that hands back other fields too.
void results_call(LINE_STRUCT *line, args_cc *args, void (*impl)(LINE_STRUCT *, args_cc *))
{
    pyrn::compat::call(args_cc_compat_info, line, args, nullptr, 0, pyrn::compat::Exit::full, [&](args_cc *a) {
        impl(line, a);
        return 0;
    });
}

// A wait that returns a value and hands back every field.
int results_call_int(LINE_STRUCT *line, args_cc *args, int (*impl)(LINE_STRUCT *, args_cc *))
{
    return pyrn::compat::call(args_cc_compat_info, line, args, nullptr, -1, pyrn::compat::Exit::full,
                              [&](args_cc *a) { return impl(line, a); });
}

}  // namespace

extern "C" {

void TovkCallSetup(LINE_STRUCT *line, args_cc *args) { status_call(line, args, TovkIntCallSetup); }
void TovkCallDisconnect(LINE_STRUCT *line, args_cc *args) { status_call(line, args, TovkIntCallDisconnect); }
void TovkCallRingDetect(LINE_STRUCT *line, args_cc *args) { status_call(line, args, TovkIntCallRingDetect); }
void TovkCallReject(LINE_STRUCT *line, args_cc *args) { status_call(line, args, TovkIntCallReject); }
void TovkISDNStatus(LINE_STRUCT *line, args_cc *args) { results_call(line, args, TovkIntISDNStatus); }
void TovkCallAccept(LINE_STRUCT *line, args_cc *args) { status_call(line, args, TovkIntCallAccept); }
void TovkCallHold(LINE_STRUCT *line, args_cc *args) { status_call(line, args, TovkIntCallHold); }
void TovkCallRetrieve(LINE_STRUCT *line, args_cc *args) { status_call(line, args, TovkIntCallRetrieve); }
void TovkCallTransferComplete(LINE_STRUCT *line, args_cc *args)
{
    status_call(line, args, TovkIntCallTransferComplete);
}
void TovkCallDivert(LINE_STRUCT *line, args_cc *args) { status_call(line, args, TovkIntCallDivert); }
void TovkCallForwardDivert(LINE_STRUCT *line, args_cc *args) { status_call(line, args, TovkIntCallForwardDivert); }
void TovkCallSendAlerting(LINE_STRUCT *line, args_cc *args) { status_call(line, args, TovkIntCallSendAlerting); }

int TovkCallWaitForComplete(LINE_STRUCT *line, args_cc *args)
{
    return results_call_int(line, args, TovkIntCallWaitForComplete);
}
int TovkCallWaitForAlerting(LINE_STRUCT *line, args_cc *args)
{
    return results_call_int(line, args, TovkIntCallWaitForAlerting);
}
int TovkCallWaitForSetup(LINE_STRUCT *line, args_cc *args) { return results_call_int(line, args, TovkIntCallWaitForSetup); }
void TovkCallWaitForRelease(LINE_STRUCT *line, args_cc *args) { results_call(line, args, TovkIntCallWaitForRelease); }
void TovkCallWaitForAccept(LINE_STRUCT *line, args_cc *args) { results_call(line, args, TovkIntCallWaitForAccept); }
void TovkCallWaitForHold(LINE_STRUCT *line, args_cc *args) { status_call(line, args, TovkIntCallWaitForHold); }
void TovkCallWaitForRetrieve(LINE_STRUCT *line, args_cc *args) { status_call(line, args, TovkIntCallWaitForRetrieve); }
void TovkCallWaitTransferComplete(LINE_STRUCT *line, args_cc *args)
{
    status_call(line, args, TovkIntCallWaitTransferComplete);
}
void TovkCallWaitForForwardDivert(LINE_STRUCT *line, args_cc *args)
{
    status_call(line, args, TovkIntCallWaitForForwardDivert);
}
void TovkCallWaitForDivert(LINE_STRUCT *line, args_cc *args) { status_call(line, args, TovkIntCallWaitForDivert); }

// The line call API's protocol query: the result block goes back (args_telephone
// keeps its result block first in every layout).
int TovkLineCCProtocolGet(LINE_STRUCT *line, args_telephone *args)
{
    return pyrn::compat::call(args_telephone_compat_info, line, args, nullptr, -1, pyrn::compat::Exit::res_only,
                              [&](args_telephone *a) { return TovkIntLineCCProtocolGet(line, a); });
}

int TovkIntCallCtrlInit(args_cc *args)
{
    _tovk_debug_func_entry(nullptr, "ZfkCallCtrlInit", "zqcall_file=%s,set_log_file=%d,log_file=%s",
                           text(args != nullptr ? args->zqcall_file : nullptr),
                           args != nullptr ? static_cast<int>(args->set_log_file) : 0,
                           text(args != nullptr ? args->log_file : nullptr));
    const int ret = CallCtrlInit(nullptr, args);
    _tovk_debug_func_exit(nullptr, "ZfkCallCtrlInit", args != nullptr ? &args->res : nullptr, "ret=%d", ret);
    return ret;
}

int TovkCallCtrlInit(args_cc *args)
{
    return pyrn::compat::call(
        args_cc_compat_info, nullptr, args, nullptr, -1, pyrn::compat::Exit::res_only,
        [](args_cc *a) { return TovkIntCallCtrlInit(a); }, cc_res_offset);
}

int TovkCallCtrlClose(void)
{
    _tovk_debug_func_entry(nullptr, "ZfkCallCtrlClose", nullptr);
    const int ret = CallCtrlClose();
    _tovk_debug_func_exit(nullptr, "ZfkCallCtrlClose", nullptr, "ret=%d", ret);
    return ret;
}

// Bit 1: the API filter; bit 2: both signalling directions; bit 4: the
// internal filter; each to the trace file alone. Exactly 8 sets all four
// to Error.
void TovkDebugModeSetISDN(int bits)
{
    EccInitTrace();
    const auto level = [bits](int bit) { return (bits & bit) != 0 ? ECC_TRACE_VERBOSE : ECC_TRACE_NONE; };
    EccSetTraceLevel(ECC_TRACE_API, level(1), ECC_OUT_FILE);
    EccSetTraceLevel(ECC_TRACE_L3L4, level(2), ECC_OUT_FILE);
    EccSetTraceLevel(ECC_TRACE_L4L3, level(2), ECC_OUT_FILE);
    EccSetTraceLevel(ECC_TRACE_INTERNAL, level(4), ECC_OUT_FILE);
    if (bits == 8) {
        for (int f : {ECC_TRACE_API, ECC_TRACE_L3L4, ECC_TRACE_L4L3, ECC_TRACE_INTERNAL})
            EccSetTraceLevel(f, ECC_TRACE_ERROR, ECC_OUT_FILE);
    }
}

}  // extern "C"
