// Divert through a second channel: the offered call of a line is
// forward-diverted to a second B-channel of the same module. Around the
// divert the call switch joins the two trunk B-channels (each taken off its
// DSP channel) and afterwards puts every connection back.
#include <cstring>

#include "ecc_client.h"
#include "ecc_trace.h"
#include "neighbours.h"
#include "tovk_cc.h"
#include "tovk_line.h"
#include "tovk_os.h"
#include "tovk_telctrl.h"

namespace {

// Call-switch port classes: a line's own DSP channel, a trunk B-channel;
// 14, the bus, has no call control either.
constexpr uint32_t kClassDsp = 0, kClassTrunk = 15;
constexpr int kClassBus = 14;
// Call-switch connection modes used here.
constexpr uint32_t kModeSimplex = 0, kModeRestore = 1, kModeDuplex = 3;
// Divert outcomes kept by the result mapping.
constexpr uint32_t kDivertRejected = 300, kDivertTimedOut = 301;
// Channel numbers searched for a free line: every address whose facility
// and channel bytes fit a 15-bit count.
constexpr int kLastSearched = 32766;

struct Endpoint {
    uint32_t port_class, unit, slot;
};

struct Lookup {
    bool found = false;
    int port = -1, bchannel = -1, port_class = -1;
    Endpoint trunk() const { return {kClassTrunk, uint32_t(port - 1), uint32_t(bchannel)}; }
};

Lookup lookup(LINE_STRUCT *line)
{
    Lookup l;
    args_cc cc;
    std::memset(&cc, 0, sizeof(cc));
    l.found = GetChannelInfo(line, false, &l.port, &l.bchannel, &l.port_class, &cc);
    return l;
}

Endpoint own(LINE_STRUCT *line) { return {kClassDsp, line->dest_addr.mm_bChannel, 0}; }

bool no_call_control(int port_class) { return port_class == int(kClassDsp) || port_class == kClassBus; }

// One connection, made on the line's own session; its result is not looked at.
void connect(LINE_STRUCT *on, uint32_t mode, Endpoint src, Endpoint dst)
{
    args_tel_ctrl_call_sw t;
    std::memset(&t, 0, sizeof(t));
    t.conn_mode = mode;
    t.src_port_class = src.port_class;
    t.src_port_unit = src.unit;
    t.src_slot = src.slot;
    t.dest_port_class = dst.port_class;
    t.dest_port_unit = dst.unit;
    t.dest_slot = dst.slot;
    (void)TovkIntCallSWConnect(on, &t);
}

}  // namespace

int InternalSwitchConnectPrepareBeforeTransfer(LINE_STRUCT *a, LINE_STRUCT *b, args_cc *cc)
{
    if (a == nullptr || b == nullptr)
        return 0;
    const Lookup la = lookup(a);
    if (la.found) {
        if (no_call_control(la.port_class)) {
            tovk_res_set(&cc->res, ZQ_STATUS_ERROR, APIERR_BADSTATE);
            return 0;
        }
        connect(a, kModeSimplex, la.trunk(), own(a));
    }
    const Lookup lb = lookup(b);
    if (lb.found) {
        if (no_call_control(lb.port_class)) {
            tovk_res_set(&cc->res, ZQ_STATUS_ERROR, APIERR_BADSTATE);
            return 0;
        }
        connect(a, kModeSimplex, lb.trunk(), own(b));
    }
    if (la.found && lb.found)
        connect(a, kModeDuplex, la.trunk(), lb.trunk());
    return 1;
}

int InternalSwitchConnectRestoreAfterTransfer(LINE_STRUCT *a, LINE_STRUCT *b, args_cc *cc)
{
    if (a == nullptr || b == nullptr)
        return 0;
    const Lookup la = lookup(a);
    const Lookup lb = lookup(b);
    if (!la.found || !lb.found)
        return 1;
    if (no_call_control(la.port_class) || no_call_control(lb.port_class)) {
        tovk_res_set(&cc->res, ZQ_STATUS_ERROR, APIERR_BADSTATE);
        return 0;
    }
    connect(a, kModeSimplex, la.trunk(), lb.trunk());
    connect(a, kModeSimplex, lb.trunk(), la.trunk());
    connect(a, kModeRestore, own(a), la.trunk());
    connect(a, kModeRestore, own(b), lb.trunk());
    return 1;
}

LINE_STRUCT *FindFirstAvailableOnModule(LINE_STRUCT *line, int, int)
{
    // The unique flag refuses an address another session holds, so the
    // first attach that succeeds names a channel nobody uses.
    for (int n = 0; n <= kLastSearched; ++n) {
        args_line_admin la;
        std::memset(&la, 0, sizeof(la));
        la.dest_addr.mm_bFacility = uint8_t(n >> 8);
        la.dest_addr.mm_bChannel = uint8_t(n & 0xFF);
        la.dest_addr.mm_bModule = line->dest_addr.mm_bModule;
        la.dest_addr.mm_bMachine = 0;
        la.present = 1;
        la.unique = 1;
        la.reset_on_close = 1;
        la.err_on_deact = 1;
        if (LINE_STRUCT *found = TovkIntSessionAttach(&la))
            return found;
    }
    return nullptr;
}

extern "C" void TovkIntCallWaitForDivert(LINE_STRUCT *line, args_cc *args)
{
    static const char name[] = "ZfkCallWaitForDivert";
    _tovk_debug_func_entry(line, name, "timeout=%ld", long(args->timeout));
    LINE_STRUCT *second = args->lp_second_channel;
    bool attached = false;
    if (second == nullptr) {
        second = FindFirstAvailableOnModule(line, line->dest_addr.mm_bMachine, line->dest_addr.mm_bModule);
        attached = second != nullptr;
    }
    if (second != nullptr && GetModuleNum(second) == GetModuleNum(line)) {
        args_line_admin reset;
        std::memset(&reset, 0, sizeof(reset));
        (void)TovkIntLineReset(second, &reset);
        (void)InternalSwitchConnectPrepareBeforeTransfer(line, second, args);
        args_telephone fwd;
        std::memset(&fwd, 0, sizeof(fwd));
        fwd.lp_second_channel = second;
        fwd.timeout = args->timeout;
        TovkIntLineForwardDivert(line, &fwd);
        args->res = fwd.res;
        args_telephone clear;
        std::memset(&clear, 0, sizeof(clear));
        TovkIntLineTerminateCallISDN(second, &clear);
        (void)InternalSwitchConnectRestoreAfterTransfer(line, second, args);
        // A local time-out stays one; any other failure is the divert's
        // (rejected, unless it timed out in the network or is not
        // supported).
        if (args->res.status == ZQ_STATUS_TIMEOUT) {
            args->res.code = 0;
        } else if (args->res.status != ZQ_STATUS_OK) {
            const uint32_t code = args->res.code;
            args->res.status = ZQ_STATUS_ERROR;
            if (code != APIERR_NON_SUPPORTED_FEATURE && code != kDivertTimedOut)
                args->res.code = kDivertRejected;
        }
    } else {
        // No second line, or one of another module: nothing was sent.
        tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_BADPARAMETER);
    }
    if (attached) {
        args_line_admin detach;
        std::memset(&detach, 0, sizeof(detach));
        TovkIntSessionDetach(second, &detach);
    }
    _tovk_debug_func_exit(line, name, &args->res, nullptr);
}
