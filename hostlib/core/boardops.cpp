// Board-side administration: the module's state, notifications,
// temperature and self-test through its ADMIN facility (channel 1 of the
// line's module), the signalling bits of a T1/E1 time slot through
// TELE_CTRL, and the dispatcher's handlers of the unsolicited BOARD_NOTIFY,
// BOARD_TEST_STATUS and SIG_STATE events.
#include <cstring>
#include <vector>

#include "callback.h"
#include "compat_call.h"
#include "pktcodec.h"
#include "tovk_admin.h"
#include "tovk_debug.h"
#include "tovk_line.h"
#include "tovk_pkt.h"

using pyrn::pkt::set_res;

namespace {

// Timeout put into each command sent and each variable set here, and into the waits for their
// answers. The wait for a SIG_STATE event has its own limit instead.
constexpr uint32_t kConfigured = 0xFFFFFFFFu;

// ADMIN vocabulary written and read here.
constexpr int kTagBoardStateEvt = 41;
constexpr int kTagBoardTempAlarm = 43;
constexpr int kTagBoardTempEvt = 44;
constexpr int kTagBoardState = 45;
constexpr int kTagNotifyType = 46;
constexpr int kTagUnit = 47;
constexpr int kTagNetworkError = 48;
constexpr int kTagNetworkAlarm = 49;
constexpr int kTagH110Clock = 50;
constexpr int kTagTempThresh = 51;
constexpr int kTagBoardTemp = 52;
constexpr int kTagTestMask = 53;
constexpr int kTagTestStatusType = 54;
constexpr int kTagSpeed = 74;
constexpr int kTagDuplex = 75;
constexpr int kTagTestErrInfo = 77;
constexpr int kTagUnitNum = 79;
constexpr int kTagEnetLink = 81;
constexpr int kTagEnetFailover = 82;
constexpr uint32_t kModeBoardNotify = 5;
constexpr uint32_t kModeBoardTest = 6;
constexpr uint32_t kEvtTestFinished = 18;
constexpr uint32_t kEvtNotifyStarted = 20;
constexpr uint32_t kEvtNotifyFinished = 21;
constexpr uint32_t kNotifyTypeEnet = 6;
// Type t uses bit t - 1 of line->notify_mask, so type 32 takes bit 31, the last one. A larger type
// would need a shift by 32 or more, which is undefined for a 32-bit value.
constexpr uint32_t kMaxNotifyType = 32;

// TELE_CTRL vocabulary.
constexpr uint32_t kTeleSigMon = 2;
constexpr uint32_t kTeleSignaling = 4;
// Sharing the number 4 with kTeleSignaling is no clash: that one is the specifier of a REQUEST,
// this one the specifier of an EVENT.
constexpr uint32_t kTeleEvtSignalingDone = 4;
constexpr uint32_t kTeleEvtSigMonStarted = 6;
constexpr uint32_t kTeleEvtSigMonFinished = 7;
constexpr uint32_t kTeleEvtSigState = 9;
constexpr int kTagSigStateOut0 = 31;
constexpr int kTagSigDurationOut0 = 32;
constexpr int kTagSigStateOut1 = 33;
constexpr int kTagTimeSlot = 36;
constexpr int kTagStream = 37;
constexpr int kTagSigDurationIn0 = 38;
constexpr int kTagSigStateIn1 = 39;
constexpr int kTagSigStateIn0 = 40;
// Used in monitor mode 3, between the start of monitoring and its stop, to limit the wait for one
// state event.
constexpr uint32_t kSigStateWaitMs = 1000;

constexpr int kCapModuleLevelAccess = 91;
constexpr int kCapPhifT1 = 8;
constexpr int kCapPhifE1 = 9;

// Goes through uintptr_t so that the 32-bit number is widened to pointer size before the cast.
// TovkIntFormSendCmd takes its tags in groups of four, tag, type, 0 and this value, and a single 0
// ends the list.
void *val(uint32_t v) { return reinterpret_cast<void *>(static_cast<uintptr_t>(v)); }

// Refuses an asynchronous context or a line with an asynchronous chain.
bool refused(LINE_STRUCT *line, void *async_lp, RES *res, const char *name)
{
    // A true result means that res is set and the exit trace is written, so callers must return at
    // once and not trace the exit a second time.
    if (async_lp == nullptr && line->async_max_depth == 0)
        return false;
    tovk_res_set(res, ZQ_STATUS_ERROR, APIERR_ASYNC_LP_ERR);
    _tovk_debug_func_exit(nullptr, name, res, nullptr);
    return true;
}

// Callers add no error of their own when this is false. They return with whatever line_has_cap_int
// left in res, which is why args->res is passed in.
bool module_access(LINE_STRUCT *line, RES *res)
{
    return line_has_cap_int(line, kCapModuleLevelAccess, "CAP_MODULE_LEVEL_ACCESS", res) != 0;
}

// A board request on channel 1 of the line's module.
args_packet admin_block(uint32_t facility = TOVK_FAC_ADMIN)
{
    // The block starts zeroed, and the caller still has to fill in the verb and specifier, or the
    // tag for a variable. The signalling functions also replace use_alt_chan with the channel of
    // their unit.
    args_packet pa;
    std::memset(&pa, 0, sizeof(pa));
    pa.facility = facility;
    pa.no_hangup = 1;
    pa.use_alt_chan = 1;
    return pa;
}

// Reuses the request's block for the wait, so the request is gone afterwards and pa->res describes
// the wait. Callers depend on this: they copy pa.res whether the send or the wait failed. To send
// again, the block must be built anew.
bool wait_for(LINE_STRUCT *line, args_packet *pa, uint32_t facility, uint32_t event, uint32_t timeout)
{
    // The channel is saved before the memset because the answer has to be awaited on the same
    // channel that the request went to.
    const uint32_t alt = pa->use_alt_chan;
    std::memset(pa, 0, sizeof(*pa));
    pa->facility = facility;
    pa->verb = TOVK_VERB_EVENT;
    pa->specifier = event;
    pa->timeout = timeout;
    pa->no_hangup = 1;
    pa->use_alt_chan = alt;
    return TovkIntWaitCmd(line, pa) == 1;
}

// Parses a copy, so whatever the parser changes in its argument stays out of the caller's block.
// The loops over TovkIntGetTaggedValues go on using that block for the next tag.
uint32_t tag_int(const args_packet &t)
{
    args_packet v = t;
    return TovkIntParseTaggedValueInt(&v);
}

// Calls an application callback on a record of its family: the record is
// converted into the application's layout and back (version check only for
// these families), inside the callback frame. A refused conversion sets
// (2, 12) in the event's block and calls nothing.
template <typename Rec, typename Fn>
void in_callback_frame(LINE_STRUCT *line, const tovk_compat_entry *table, Rec *rec, args_packet *event,
                       bool present_fax, Fn &&fn)
{
    // Stays null when there is no table or when the conversion picks no entry. The callback then
    // works directly on rec and nothing is copied back.
    const tovk_compat_entry *entry = nullptr;
    // The application's layout is written into an object of type Rec, so a converted record must
    // fit in sizeof(Rec).
    Rec app;
    std::memset(&app, 0, sizeof(app));
    if (table != nullptr && do_compat_cb_start(table, rec, &app, &entry) != 0) {
        if (event != nullptr)
            set_res(event, ZQ_STATUS_ERROR, APIERR_VERSION);
        return;
    }
    {
        // The inner braces end the frame as soon as the callback returns, before the record is
        // converted back.
        pyrn::CallbackFrame frame(line, present_fax);
        fn(entry ? &app : rec);
    }
    if (entry != nullptr)
        do_compat_cb_end(entry, rec, &app);
}

// Reads one variable of channel 1 of the line's module.
bool read_admin_var(LINE_STRUCT *line, uint32_t tag, uint32_t *value, RES *res)
{
    // The value is stored only when the status is OK, and res is copied in both cases. Callers
    // therefore test the return value before they use the number.
    args_packet pa = admin_block();
    pa.tag_id = tag;
    TovkIntGetVar(line, &pa);
    *res = pa.res;
    if (pa.res.status != ZQ_STATUS_OK)
        return false;
    *value = pa.var_value;
    return true;
}

// The value travels as a 32-bit pattern, and type tells how it is to be encoded. A signed value
// must be cast by the caller and carry TOVK_TYPE_SIGNED in type.
void set_admin_var(LINE_STRUCT *line, uint32_t tag, uint32_t type, uint32_t value, RES *res)
{
    args_packet pa = admin_block();
    pa.tag_id = tag;
    pa.tag_type = type;
    pa.var_value = value;
    pa.timeout = kConfigured;
    pa.incoming_flag = 2;
    TovkIntSetSingleVar(line, &pa);
    *res = pa.res;
}

// Reports the start (0) or the end (1) of a whole test series to the application. The record is
// built here in the current layout and passed without conversion. Board_test_func must not be
// null; both calls in TovkIntBoardTest check it first.
void call_board_test(LINE_STRUCT *line, uint32_t status_type)
{
    args_board_test rec;
    std::memset(&rec, 0, sizeof(rec));
    // All bits are set whatever mask the caller of the test asked for, so the callback cannot
    // learn the requested mask from this record.
    rec.test_mask = 0xFFFFFFFFu;
    rec.status_type = status_type;
    auto fn = reinterpret_cast<TOVK_BOARD_TEST_CB>(line->Board_test_func);
    pyrn::CallbackFrame frame(line, false);
    (void)fn(line, &rec);
}

}  // namespace

extern "C" {

// args->state changes only if the capability check and the read both succeed. Otherwise it keeps
// what the caller had in it, and the exit trace prints that old value.
void TovkIntBoardStateGet(LINE_STRUCT *line, args_board_state *args)
{
    _tovk_debug_func_entry(line, "ZfkBoardStateGet", nullptr);
    if (refused(line, args->async_lp, &args->res, "ZfkBoardStateGet"))
        return;
    if (module_access(line, &args->res)) {
        uint32_t v = 0;
        if (read_admin_var(line, kTagBoardState, &v, &args->res))
            args->state = v;
    }
    _tovk_debug_func_exit(line, "ZfkBoardStateGet", &args->res, "state=%u", args->state);
}

// The state goes out as TOVK_TYPE_BYTE although the field is printed as an unsigned int, so values
// are meant to fit in one byte.
void TovkIntBoardStateSet(LINE_STRUCT *line, args_board_state *args)
{
    _tovk_debug_func_entry(line, "ZfkBoardStateSet", "state=%u", args->state);
    if (refused(line, args->async_lp, &args->res, "ZfkBoardStateSet"))
        return;
    if (module_access(line, &args->res))
        set_admin_var(line, kTagBoardState, TOVK_TYPE_BYTE, args->state, &args->res);
    _tovk_debug_func_exit(line, "ZfkBoardStateSet", &args->res, nullptr);
}

void TovkIntBoardTemperatureGet(LINE_STRUCT *line, args_temperature *args)
{
    _tovk_debug_func_entry(line, "ZfkBoardTemperatureGet", nullptr);
    if (refused(line, args->async_lp, &args->res, "ZfkBoardTemperatureGet"))
        return;
    if (!module_access(line, &args->res)) {
        // A line without module level access reports 1000 as its temperature. When the read itself
        // fails, current_temp is left as the caller had it, so args->res has to be checked before
        // the number is used.
        args->current_temp = 1000;
    } else {
        uint32_t v = 0;
        if (read_admin_var(line, kTagBoardTemp, &v, &args->res))
            args->current_temp = static_cast<int32_t>(v);
    }
    _tovk_debug_func_exit(line, "ZfkBoardTemperatureGet", &args->res, "current_temp=%d", args->current_temp);
}

void TovkIntBoardTemperatureThreshSet(LINE_STRUCT *line, args_temperature *args)
{
    _tovk_debug_func_entry(line, "ZfkBoardTemperatureThreshSet", "temp_thresh=%d", args->temp_thresh);
    if (refused(line, args->async_lp, &args->res, "ZfkBoardTemperatureThreshSet"))
        return;
    // A threshold below zero keeps its bit pattern through the cast: -5 becomes 0xFFFFFFFB, and
    // the signed short type marks it as a signed 16-bit quantity.
    set_admin_var(line, kTagTempThresh, TOVK_TYPE_SHORT | TOVK_TYPE_SIGNED, static_cast<uint32_t>(args->temp_thresh),
                  &args->res);
    _tovk_debug_func_exit(line, "ZfkBoardTemperatureThreshSet", &args->res, nullptr);
}

void TovkIntBoardNotify(LINE_STRUCT *line, args_board_notify *args)
{
    _tovk_debug_func_entry(line, "ZfkBoardNotify", "enable=%d,notify_type=%u,func=0x%p", args->enable,
                           args->notify_type, reinterpret_cast<void *>(args->func));
    if (refused(line, args->async_lp, &args->res, "ZfkBoardNotify"))
        return;
    if (!module_access(line, &args->res)) {
        _tovk_debug_func_exit(line, "ZfkBoardNotify", &args->res, nullptr);
        return;
    }
    // A line has one notification callback for all types, and each call that gets this far
    // replaces it, even one that disables a type. Passing a null func therefore silences the types
    // still set in notify_mask, because the event handler returns early without a callback.
    line->Notify_func = reinterpret_cast<TOVK_NOTIFY_FUNC>(args->func);
    const uint32_t type = args->notify_type;
    // Type 0 means that only the callback is to be changed: no command is sent and the mask stays
    // as it is.
    if (type == 0) {
        _tovk_debug_func_exit(line, "ZfkBoardNotify", &args->res, nullptr);
        return;
    }
    if (type > kMaxNotifyType) {
        // The mask has 32 bits: a type beyond them would alias another one.
        tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_BADPARAMETER);
        _tovk_debug_func_exit(line, "ZfkBoardNotify", &args->res, nullptr);
        return;
    }
    const bool on = args->enable != 0;
    args_packet pa = admin_block();
    pa.verb = on ? TOVK_VERB_START : TOVK_VERB_FINISH;
    pa.specifier = kModeBoardNotify;
    pa.timeout = kConfigured;
    pa.incoming_flag = 3;
    // The wait runs only if the send succeeded. Either way pa.res then belongs to the step that
    // failed, and the mask is left untouched.
    if (!(TovkIntFormSendCmd(line, &pa, kTagNotifyType, int(TOVK_TYPE_BYTE), 0, val(type), 0) & TOVK_SEND_SENT) ||
        !wait_for(line, &pa, TOVK_FAC_ADMIN, on ? kEvtNotifyStarted : kEvtNotifyFinished, kConfigured)) {
        args->res = pa.res;
        _tovk_debug_func_exit(line, "ZfkBoardNotify", &args->res, nullptr);
        return;
    }
    // The mask follows the board and changes only after the board has confirmed. Type 6 gives bit
    // 0x20: enabling it turns a mask of 0x01 into 0x21, and disabling it turns 0x21 back into
    // 0x01.
    const uint32_t bit = 1u << (type - 1);
    line->notify_mask = on ? (line->notify_mask | bit) : (line->notify_mask & ~bit);
    args->res = pa.res;
    _tovk_debug_func_exit(line, "ZfkBoardNotify", &args->res, nullptr);
}

// Runs the test args->iterations times in a row and blocks until each run has finished. With 0
// iterations it only stores the callback: the module is not reset and no test starts.
void TovkIntBoardTest(LINE_STRUCT *line, args_board_test *args)
{
    _tovk_debug_func_entry(line, "ZfkBoardTest", "iterations=%u,test_mask=0x%X,func=0x%p", args->iterations,
                           args->test_mask, reinterpret_cast<void *>(args->func));
    if (refused(line, args->async_lp, &args->res, "ZfkBoardTest"))
        return;
    if (!module_access(line, &args->res)) {
        _tovk_debug_func_exit(line, "ZfkBoardTest", &args->res, nullptr);
        return;
    }
    line->Board_test_func = reinterpret_cast<TOVK_BOARD_TEST_FUNC>(args->func);
    // The module is reset and configured again once before the series, not before each run. If
    // either step fails, no test command is sent.
    if (args->iterations != 0) {
        _tovk_debug(line, TOVK_DBG_INFO, "Pre board test module reset");
        if (_tovk_module_reset(line, &args->res) != 0) {
            _tovk_debug_func_exit(line, "ZfkBoardTest", &args->res, nullptr);
            return;
        }
        _tovk_debug(line, TOVK_DBG_INFO, "Pre board test module reconfig");
        if (_tovk_module_reconfig(line, 0, &args->res) != 0) {
            _tovk_debug_func_exit(line, "ZfkBoardTest", &args->res, nullptr);
            return;
        }
    }
    for (uint32_t run = 0; run < args->iterations; ++run) {
        // Each run needs a fresh block because wait_for has wiped the one from the run before.
        args_packet pa = admin_block();
        pa.verb = TOVK_VERB_START;
        pa.specifier = kModeBoardTest;
        pa.timeout = kConfigured;
        pa.incoming_flag = 3;
        if (!(TovkIntFormSendCmd(line, &pa, kTagTestMask, int(TOVK_TYPE_LONG), 0, val(args->test_mask), 0) &
              TOVK_SEND_SENT)) {
            args->res = pa.res;
            _tovk_debug_func_exit(line, "ZfkBoardTest", &args->res, nullptr);
            return;
        }
        // Sent once per series, after the first command has gone out. With three iterations the
        // callback gets one status 0 here and one status 1 after the third run; what the board
        // reports in between arrives through _tovk_process_test_status.
        if (run == 0 && line->Board_test_func != nullptr)
            call_board_test(line, 0);
        if (!wait_for(line, &pa, TOVK_FAC_ADMIN, kEvtTestFinished, kConfigured)) {
            args->res = pa.res;
            _tovk_debug_func_exit(line, "ZfkBoardTest", &args->res, nullptr);
            return;
        }
    }
    // A failed send or wait returns from inside the loop, so status 1 is reported only after all
    // the runs have finished. The callback is called before the reset, and a failing reset skips
    // the reconfiguration.
    if (line->Board_test_func != nullptr && args->iterations != 0) {
        call_board_test(line, 1);
        _tovk_debug(line, TOVK_DBG_INFO, "Post board test module reset");
        if (_tovk_module_reset(line, &args->res) == 0) {
            _tovk_debug(line, TOVK_DBG_INFO, "Post board test module reconfig");
            (void)_tovk_module_reconfig(line, 0, &args->res);
        }
    }
    _tovk_debug_func_exit(line, "ZfkBoardTest", &args->res, nullptr);
}

// The mode picks the steps: 1 starts monitoring, 2 stops it, and 3 starts it, waits for one state
// event and stops it. With another value the callback is stored, nothing is sent and the result is
// 0.
int TovkIntCallSignalingStateMonitor(LINE_STRUCT *line, args_signaling *args)
{
    _tovk_debug_func_entry(line, "ZfkCallSignalingStateMonitor", "unit=%d,stream=%u,time_slot=%u,func=0x%p,mon_mode=%u",
                           args->unit, args->stream, args->time_slot, reinterpret_cast<void *>(args->func),
                           args->mon_mode);
    if (refused(line, args->async_lp, &args->res, "ZfkCallSignalingStateMonitor"))
        return -1;
    int ret = 0;
    if (!TovkLineCapCheck(line, kCapPhifT1) && !TovkLineCapCheck(line, kCapPhifE1)) {
        tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_BOARDCAPABILITY);
        _tovk_debug(line, TOVK_DBG_ERROR, "Capabilities CAP_PHIF_T1 and CAP_PHIF_E1 not supported.");
        ret = -1;
    } else {
        // Stored before a command goes out, so that the callback is already in place when the
        // first SIG_STATE event arrives.
        line->Signaling_func = reinterpret_cast<TOVK_SIGNALING_FUNC>(args->func);
        const uint32_t mode = args->mon_mode;
        // Units count from 0 and their channels from 2, so unit 3 is addressed as channel 5.
        // _tovk_process_sigstate_event applies the reverse.
        const uint32_t chan = static_cast<uint32_t>(args->unit + 2);
        // Fills the block from the start at each use, which mode 3 needs: its waits have
        // overwritten the START request by the time FINISH is sent.
        auto command = [&](uint32_t verb, args_packet *pa) {
            *pa = admin_block(TOVK_FAC_TELE_CTRL);
            pa->use_alt_chan = chan;
            pa->verb = verb;
            pa->specifier = kTeleSigMon;
            pa->timeout = kConfigured;
            pa->incoming_flag = 3;
            return (TovkIntFormSendCmd(line, pa, kTagStream, int(TOVK_TYPE_BYTE), 0, val(args->stream), kTagTimeSlot,
                                       int(TOVK_TYPE_BYTE), 0, val(args->time_slot), 0) &
                    TOVK_SEND_SENT) != 0;
        };
        // Left uninitialised on purpose of the flow below: ok can turn false only after command
        // has filled the block, so pa.res is set whenever it is read.
        args_packet pa;
        bool ok = true;
        if (mode == 1 || mode == 3)
            ok = command(TOVK_VERB_START, &pa) &&
                 wait_for(line, &pa, TOVK_FAC_TELE_CTRL, kTeleEvtSigMonStarted, kConfigured);
        // Each step runs only if those before it succeeded, so pa.res at the end belongs to the
        // first step that failed.
        if (ok && mode == 3)
            ok = wait_for(line, &pa, TOVK_FAC_TELE_CTRL, kTeleEvtSigState, kSigStateWaitMs);
        if (ok && (mode == 2 || mode == 3))
            ok = command(TOVK_VERB_FINISH, &pa) &&
                 wait_for(line, &pa, TOVK_FAC_TELE_CTRL, kTeleEvtSigMonFinished, kConfigured);
        if (!ok) {
            args->res = pa.res;
            ret = -1;
        }
    }
    _tovk_debug_func_exit(line, "ZfkCallSignalingStateMonitor", &args->res, "ret=%d", ret);
    return ret;
}

// Returns 0 when the board accepted the new state and the board's own result code when it reported
// an error. A refused call, a missing T1/E1 capability, or a failed send or wait gives -1.
int TovkIntCallSignalingStateSet(LINE_STRUCT *line, args_signaling *args)
{
    _tovk_debug_func_entry(line, "ZfkCallSignalingStateSet",
                           "unit=%d,stream=%u,time_slot=%u,stateOut_0=%u,durationOut_0=%u,stateOut_1=%u", args->unit,
                           args->stream, args->time_slot, args->stateOut_0, args->durationOut_0, args->stateOut_1);
    if (refused(line, args->async_lp, &args->res, "ZfkCallSignalingStateSet"))
        return -1;
    if (!TovkLineCapCheck(line, kCapPhifT1) && !TovkLineCapCheck(line, kCapPhifE1)) {
        tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_BOARDCAPABILITY);
        _tovk_debug(line, TOVK_DBG_ERROR, "Capabilities CAP_PHIF_T1 and CAP_PHIF_E1 not supported.");
        _tovk_debug_func_exit(line, "ZfkCallSignalingStateSet", &args->res, "ret=%d", -1);
        return -1;
    }
    args_packet pa = admin_block(TOVK_FAC_TELE_CTRL);
    pa.use_alt_chan = static_cast<uint32_t>(args->unit + 2);
    pa.verb = TOVK_VERB_REQUEST;
    pa.specifier = kTeleSignaling;
    pa.timeout = kConfigured;
    pa.incoming_flag = 3;
    int ret = -1;
    if (TovkIntFormSendCmd(line, &pa, kTagStream, int(TOVK_TYPE_BYTE), 0, val(args->stream), kTagTimeSlot,
                           int(TOVK_TYPE_BYTE), 0, val(args->time_slot), kTagSigStateOut0,
                           int(TOVK_TYPE_BYTE | TOVK_TYPE_SIGNED), 0, val(args->stateOut_0), kTagSigDurationOut0,
                           int(TOVK_TYPE_LONG), 0, val(args->durationOut_0), kTagSigStateOut1,
                           int(TOVK_TYPE_BYTE | TOVK_TYPE_SIGNED), 0, val(args->stateOut_1), 0) &
        TOVK_SEND_SENT) {
        // This wait is written out because it needs no_flush set, which wait_for leaves at 0. As
        // there, the channel is saved before the block is cleared.
        const uint32_t alt = pa.use_alt_chan;
        std::memset(&pa, 0, sizeof(pa));
        pa.facility = TOVK_FAC_TELE_CTRL;
        pa.verb = TOVK_VERB_EVENT;
        pa.specifier = kTeleEvtSignalingDone;
        pa.timeout = kConfigured;
        pa.no_flush = 1;
        pa.no_hangup = 1;
        pa.use_alt_chan = alt;
        if (TovkIntWaitCmd(line, &pa) == 1) {
            // Remains 0, which counts as success, if the event carries no result code tag.
            uint32_t result = 0;
            // The tags have to be read before the loop below, which hands the same block to
            // TovkIntRcvCmds.
            while (TovkIntGetTaggedValues(&pa) == 1)
                if (pa.tag_id == TOVK_COM_RESULT_CODE)
                    result = tag_int(pa);
            // With a timeout of 0 the loop takes what has already arrived and does not wait for
            // more. Running dry is the normal end, so a TIMEOUT status is accepted below just like
            // OK; another status leaves ret at -1.
            pa.timeout = 0;
            while (TovkIntRcvCmds(line, &pa) == TOVK_RCV_TAKEN) {
            }
            if (pa.res.status == ZQ_STATUS_OK || pa.res.status == ZQ_STATUS_TIMEOUT) {
                ret = static_cast<int>(result);
                // The board answered but refused the state. args->res gets the general firmware
                // error, while the board's exact code is kept in line->err_value and is also the
                // return value.
                if (result != 0) {
                    _tovk_debug(line, TOVK_DBG_ERROR, "Signaling state setup error %d.", ret);
                    tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_FIRMWARE_ERR_DETECTED);
                    line->err_context = 4;
                    line->err_value = result;
                }
            }
        }
    }
    // The reason for a failed send, wait or drain is in pa.res. A firmware error has already put
    // its own result into args->res.
    if (ret == -1)
        args->res = pa.res;
    _tovk_debug_func_exit(line, "ZfkCallSignalingStateSet", &args->res, "ret=%d", ret);
    return ret;
}

// ---- Unsolicited events --------------------------------------------------------

void _tovk_process_notification(LINE_STRUCT *line, struct args_packet *cmd)
{
    // Without a callback the event is dropped before its tags are parsed.
    if (line->Notify_func == nullptr)
        return;
    args_board_notify rec;
    std::memset(&rec, 0, sizeof(rec));
    // Gives the callback access to the raw event. The record is a local variable and this pointer
    // refers to the dispatcher's block, so an application that needs the data later must copy it
    // during the callback.
    rec.event_args = cmd;
    bool have_type = false;
    while (TovkIntGetTaggedValues(cmd) == 1) {
        const uint32_t v = tag_int(*cmd);
        switch (static_cast<int>(cmd->tag_id)) {
        case kTagBoardStateEvt: rec.board_state = v; break;
        case kTagBoardTempAlarm: rec.board_temp_alarm = v; break;
        case kTagBoardTempEvt: rec.board_temp = v; break;
        case kTagNotifyType:
            rec.notify_type = v;
            have_type = true;
            break;
        // Two different tags can carry the unit. If a packet holds both, the later one wins.
        case kTagUnit:
        case kTagUnitNum: rec.unit = v; break;
        case kTagNetworkError: rec.network_error = v; break;
        case kTagNetworkAlarm: rec.network_alarm = v; break;
        case kTagH110Clock: rec.h110_clock_status = v; break;
        case kTagSpeed: rec.speed = v; break;
        case kTagDuplex: rec.duplex = v; break;
        case kTagEnetLink: rec.enet_link_status = v; break;
        case kTagEnetFailover: rec.enet_failover_unit = v; break;
        default: break;
        }
    }
    // A type the mask cannot hold (0 or above 32) is nobody's: dropped.
    if (!have_type || rec.notify_type == 0 || rec.notify_type > kMaxNotifyType)
        return;
    // Board unit 0 becomes unit 1 for the application, and the failover unit moves in the same
    // way. Other notification types keep the unit as the board sent it.
    if (rec.notify_type == kNotifyTypeEnet) {
        // The board counts Ethernet units from 0, applications from 1.
        ++rec.unit;
        ++rec.enet_failover_unit;
    }
    // Having a callback is not enough: the type must also have been enabled through
    // TovkIntBoardNotify. Type 6, for example, passes only if 0x20 is set in the mask. The earlier
    // range check keeps this shift between 0 and 31.
    if ((line->notify_mask & (1u << (rec.notify_type - 1))) == 0)
        return;
    auto fn = reinterpret_cast<TOVK_BOARD_NOTIFY_CB>(line->Notify_func);
    // The type argument is read from rec, while r may point to the converted copy, so it does not
    // depend on the application's layout.
    in_callback_frame(line, args_board_notify_compat_info, &rec, cmd, true,
                      [&](args_board_notify *r) { (void)fn(line, rec.notify_type, r); });
}

// Passes on what the board reports while a test is running. The start and the end of the series
// come from TovkIntBoardTest itself, through the same callback.
void _tovk_process_test_status(LINE_STRUCT *line, struct args_packet *cmd)
{
    if (line->Board_test_func == nullptr)
        return;
    args_board_test rec;
    // A field whose tag is absent from the event reaches the callback as 0.
    std::memset(&rec, 0, sizeof(rec));
    while (TovkIntGetTaggedValues(cmd) == 1) {
        if (cmd->tag_id == uint32_t(kTagTestMask))
            rec.test_mask = tag_int(*cmd);
        else if (cmd->tag_id == uint32_t(kTagTestStatusType))
            rec.status_type = tag_int(*cmd);
        else if (cmd->tag_id == uint32_t(kTagTestErrInfo))
            rec.err_info = tag_int(*cmd);
    }
    auto fn = reinterpret_cast<TOVK_BOARD_TEST_CB>(line->Board_test_func);
    in_callback_frame(line, args_board_test_compat_info, &rec, cmd, false,
                      [&](args_board_test *r) { (void)fn(line, r); });
}

// Turns a SIG_STATE event into a record for the callback stored by
// TovkIntCallSignalingStateMonitor. The unit comes from the channel the event arrived on, not from
// a tag.
void _tovk_process_sigstate_event(LINE_STRUCT *line, struct args_packet *cmd)
{
    if (line->Signaling_func == nullptr)
        return;
    args_signaling rec;
    std::memset(&rec, 0, sizeof(rec));
    // With packet version 0 only the bits of the 7-bit address mask belong to the channel number,
    // so the rest is removed first. Channel 5 then gives unit 3, the reverse of the unit + 2 used
    // when sending.
    const uint8_t chan = _tovk_pkt_version == 0 ? (cmd->reply.mm_bChannel & TOVK_ADDR_7BIT_MASK) : cmd->reply.mm_bChannel;
    rec.unit = static_cast<int32_t>(chan) - 2;
    while (TovkIntGetTaggedValues(cmd) == 1) {
        const uint32_t v = tag_int(*cmd);
        switch (static_cast<int>(cmd->tag_id)) {
        case kTagStream: rec.stream = v; break;
        case kTagTimeSlot: rec.time_slot = v; break;
        case kTagSigStateOut0: rec.stateOut_0 = v; break;
        case kTagSigStateIn0: rec.stateIn_0 = v; break;
        case kTagSigDurationIn0: rec.durationIn_0 = v; break;
        case kTagSigStateIn1: rec.stateIn_1 = v; break;
        default: break;
        }
    }
    auto fn = reinterpret_cast<TOVK_SIGNALING_CB>(line->Signaling_func);
    // The record goes through the version check, and a refused conversion leaves its error in cmd
    // without calling the application.
    in_callback_frame(line, args_signaling_compat_info, &rec, cmd, true,
                      [&](args_signaling *r) { (void)fn(line, r); });
}

// ---- Public forms ------------------------------------------------------------

#define ADMIN_CALL_VOID(table, impl)                                                                           \
    (void)pyrn::compat::call(table, line, args, nullptr, 0, pyrn::compat::Exit::full, [&](auto *a) {          \
        impl(line, a);                                                                                         \
        return 0;                                                                                              \
    })
// Expands to an expression, so the public function can return it. The -1 stands where the void
// form passes 0 and matches the failure value of the signalling functions. Both macros use the
// names line and args from the function around them.
#define ADMIN_CALL_INT(table, impl) \
    pyrn::compat::call(table, line, args, nullptr, -1, pyrn::compat::Exit::full, [&](auto *a) { return impl(line, a); })

void TovkBoardStateGet(LINE_STRUCT *line, args_board_state *args)
{
    // The lambda passes on the pointer it is given rather than args, so the internal function
    // works on the record that compat::call chose.
    ADMIN_CALL_VOID(args_board_state_compat_info, TovkIntBoardStateGet);
}
void TovkBoardStateSet(LINE_STRUCT *line, args_board_state *args)
{
    ADMIN_CALL_VOID(args_board_state_compat_info, TovkIntBoardStateSet);
}
void TovkBoardNotify(LINE_STRUCT *line, args_board_notify *args)
{
    ADMIN_CALL_VOID(args_board_notify_compat_info, TovkIntBoardNotify);
}
void TovkBoardTemperatureGet(LINE_STRUCT *line, args_temperature *args)
{
    ADMIN_CALL_VOID(args_temperature_compat_info, TovkIntBoardTemperatureGet);
}
void TovkBoardTemperatureThreshSet(LINE_STRUCT *line, args_temperature *args)
{
    ADMIN_CALL_VOID(args_temperature_compat_info, TovkIntBoardTemperatureThreshSet);
}
void TovkBoardTest(LINE_STRUCT *line, args_board_test *args)
{
    ADMIN_CALL_VOID(args_board_test_compat_info, TovkIntBoardTest);
}
int TovkCallSignalingStateMonitor(LINE_STRUCT *line, args_signaling *args)
{
    // The lambda's int result is returned unchanged: 0 or -1 for monitoring.
    return ADMIN_CALL_INT(args_signaling_compat_info, TovkIntCallSignalingStateMonitor);
}
int TovkCallSignalingStateSet(LINE_STRUCT *line, args_signaling *args)
{
    // Here the result can also be a nonzero code from the board, so callers should not test for -1
    // alone.
    return ADMIN_CALL_INT(args_signaling_compat_info, TovkIntCallSignalingStateSet);
}

// The families of this Part have one layout for every version.
const tovk_compat_entry args_board_state_compat_info[] = {{0, 0, nullptr, nullptr}};
// These arrays are used above their definitions, so they must be declared beforehand. That extern
// declaration also gives them external linkage, which a const object at file level would not have
// by itself.
const tovk_compat_entry args_board_notify_compat_info[] = {{0, 0, nullptr, nullptr}};
const tovk_compat_entry args_temperature_compat_info[] = {{0, 0, nullptr, nullptr}};
const tovk_compat_entry args_board_test_compat_info[] = {{0, 0, nullptr, nullptr}};
const tovk_compat_entry args_signaling_compat_info[] = {{0, 0, nullptr, nullptr}};
const tovk_compat_entry args_addr_info_compat_info[] = {{0, 0, nullptr, nullptr}};
const tovk_compat_entry args_direct_xfer_compat_info[] = {{0, 0, nullptr, nullptr}};

}  // extern "C"
