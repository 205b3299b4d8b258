// Where each command mode of the signal detection facility goes: the
// machine and the slot (call progress) or column (tone detection, caller
// ID) of a START, a FINISH and a REQUEST, and the machines' start-up.
#include <iterator>

#include "sdt_int.h"

namespace {

// What a command of a mode does.
enum RouteKind : uint8_t {
    RT_IGNORE = 0,  // result 0, nothing done
    RT_REFUSE,      // result -1
    RT_CP,          // call-progress slot
    RT_TD,          // tone-detection column
    RT_CID,         // caller-ID column
    RT_CAPABILITIES // the capabilities report
};

struct Route {
    RouteKind kind;
    uint8_t slot;
};

struct ModeRow {
    uint16_t mode;
    Route start, finish, request;
};

// One row per mode; any other mode: START ignored, FINISH refused, REQUEST
// ignored. A REQUEST of modes 2 to 5 programs the call-progress detector.
constexpr ModeRow kModes[] = {
    {SDT_MODE_DISS, {RT_CP, 3}, {RT_CP, 10}, {RT_CP, 12}},
    {SDT_MODE_CALL_PROGRESS_DETECT, {RT_CP, 0}, {RT_CP, 7}, {RT_CP, 13}},
    {SDT_MODE_DTMF_DETECTION, {RT_TD, 0}, {RT_TD, 2}, {RT_CP, 14}},
    {SDT_MODE_CI_DETECT, {RT_CP, 1}, {RT_CP, 8}, {RT_CP, 15}},
    {SDT_MODE_CALLER_ID_DETECT, {RT_CID, 0}, {RT_CID, 1}, {RT_IGNORE, 0}},
    {SDT_MODE_CC_DTMF_DETECTION, {RT_TD, 1}, {RT_TD, 3}, {RT_IGNORE, 0}},
    {SDT_MODE_CNG_DETECT, {RT_CP, 2}, {RT_CP, 9}, {RT_IGNORE, 0}},
    {SDT_MODE_AUDIO_ANALYSIS, {RT_CP, 4}, {RT_CP, 11}, {RT_IGNORE, 0}},
    {SDT_MODE_LOAD_PCPM_TABLE, {RT_CP, 5}, {RT_REFUSE, 0}, {RT_IGNORE, 0}},
    {SDT_MODE_GET_PCPM_TABLE, {RT_CP, 6}, {RT_REFUSE, 0}, {RT_IGNORE, 0}},
    {SDT_MODE_GET_CAPABILITIES, {RT_IGNORE, 0}, {RT_REFUSE, 0}, {RT_CAPABILITIES, 0}},
};
constexpr Route kOtherStart = {RT_IGNORE, 0}, kOtherFinish = {RT_REFUSE, 0}, kOtherRequest = {RT_IGNORE, 0};

const ModeRow *row_of(int mode)
{
    for (const ModeRow &r : kModes)
        if (r.mode == mode)
            return &r;
    return nullptr;
}

// Runs a route; the machine's own result where the caller keeps it.
int run(const Route &r, SDT_Channel *c, uint8_t *pkt, int *machineResult)
{
    int rc = 0;
    switch (r.kind) {
    case RT_IGNORE:
        return 0;
    case RT_REFUSE:
        return -1;
    case RT_CP:
        if (SdtCmdHandler h = Get_CP_CmdHandler(c, r.slot))
            rc = h(c, r.slot, pkt);
        break;
    case RT_TD:
        if (SdtCmdHandler h = Get_TD_CmdHandler(c, r.slot))
            rc = h(c, r.slot, pkt);
        break;
    case RT_CID:
        if (SdtCmdHandler h = Get_CID_CmdHandler(c))
            rc = h(c, r.slot, pkt);
        break;
    case RT_CAPABILITIES:
        rc = sdf::SendCapabilities(c, pkt);
        break;
    }
    if (machineResult)
        *machineResult = rc;
    return 0;
}

} // namespace

namespace sdf {

int RouteStart(SDT_Channel *c, int mode, uint8_t *pkt)
{
    const ModeRow *r = row_of(mode);
    // A START's result is 0 whatever the machine answered.
    return run(r ? r->start : kOtherStart, c, pkt, nullptr);
}

int RouteFinish(SDT_Channel *c, int mode, uint8_t *pkt)
{
    const ModeRow *r = row_of(mode);
    return run(r ? r->finish : kOtherFinish, c, pkt, nullptr);
}

int RouteRequest(SDT_Channel *c, int mode, uint8_t *pkt)
{
    const ModeRow *r = row_of(mode);
    int machine = 0;
    int rc = run(r ? r->request : kOtherRequest, c, pkt, &machine);
    // Only the call-progress programming requests hand their result on:
    // -101 drops the packet's rest, -103 holds the command for a retry.
    if (rc == 0 && r && r->request.kind == RT_CP)
        return machine;
    return rc;
}

int CreateOpModes(SDT_Channel *channels, int count)
{
    static const SdtMachineInit kInits[] = {InitializeCPStateMachine, InitializeTDStateMachine,
                                            InitializeCallerIdDetection};
    static_assert(std::size(kInits) == 3, "call progress, tone detection, caller ID");
    for (SdtMachineInit init : kInits)
        if (init(channels, count) != 0)
            return -1;
    return 0;
}

} // namespace sdf
