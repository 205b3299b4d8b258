// The signal detection facility's start-up and its task: one queue takes
// the host packets waiting, DSP events, timer expiries and channel resets
// of every channel, and the task routes each to the channel's machines.
#include <cstdlib>
#include <cstring>

#include "admin.h"
#include "media_start.h"
#include "ods.h"
#include "sdt_int.h"
#include "vb_start.h"

namespace {

// The task and the accessors below share this one record. Its message member is the task's receive
// buffer, overwritten by the next receive, so a handler must copy whatever it needs after
// returning.
SDFacilityData g_sdt;
// Null until stage 2 has registered the channels' packet queues; both accessors test it, so
// messages handled earlier find no record and are dropped.
SDT_Channel *sdtChan = nullptr;

// Values of the top byte of a timer cookie, compared whole and not as a mask: cookie 0x02000005
// goes to call progress with value 5.
constexpr uint32_t kRetryOwner = 1, kCpOwner = 2, kTdOwner = 4, kCidOwner = 8;

// Dispatches the channel's commands until its queue is empty or a command
// waits; bounded, so a handler that keeps answering something else cannot
// hold the task.
void dispatch(SDT_Channel *c)
{
    for (int i = 0; i < 256; i++) {
        int r = PH_NextVarnelCmd(c, c->packetQueue, sdf::sdtCPI, 0);
        if (r == 0 || r == VB_MORE || r == VB_NOTNOW)
            return;
    }
}

void reset_channel(SDT_Channel *c, const ZQ_MSG *msg)
{
    uint16_t subtype;
    uint32_t word;
    memcpy(&subtype, msg->body + 2, 2);
    memcpy(&word, msg->body + 4, 4);
    // Only subtype 0 resets the machines; for others no completion is reported either.
    if (subtype != 0)
        return;
    if (SdtResetHandler h = Get_CP_ResetEventHandler(c))
        h(c);
    if (SdtResetHandler h = Get_TD_ResetEventHandler(c))
        h(c);
    if (SdtResetHandler h = Get_CID_ResetEventHandler(c))
        h(c);
    // Completion is reported after all three machines' handlers have returned, with the word from
    // the message handed back unchanged.
    ADM_FacilityResetComplete(c->channel, word);
}

void sdtTask(void *)
{
    for (;;) {
        int len = 0;
        int rc = OSS_RecMessage(g_sdt.queue, &g_sdt.message, sizeof g_sdt.message, &len, 0);
        if (rc == OSS_BADQUEUE)
            return;
        // Other receive errors are passed over and the wait resumes; only a bad queue or the stop
        // message ends the task.
        if (rc != 0)
            continue;
        if (g_sdt.message.source == ZQ_SRC_TASK_STOP)
            return;
        SDF_HandleMessage(&g_sdt.message);
    }
}

} // namespace

extern "C" {

SDFacilityData *SDT_Facility(void) { return sdtChan ? &g_sdt : nullptr; }

SDT_Channel *SDT_ChannelRecord(int channel)
{
    // Record 0 is within range but has no packet queue. With 30 active channels the count is 32,
    // so 0 to 31 are accepted.
    if (!sdtChan || channel < 0 || channel >= g_sdt.channelCount)
        return nullptr;
    return &sdtChan[channel];
}

int SDF_GetNextCommand(SDT_Channel *c)
{
    // Record 0 holds -1 here, so it never reaches the dispatcher.
    if (!c || c->packetQueue < 0)
        return 0;
    dispatch(c);
    return 0;
}

void SDF_HandleMessage(const ZQ_MSG *msg)
{
    uint16_t channel;
    memcpy(&channel, msg->body, 2);
    SDT_Channel *c = SDT_ChannelRecord(channel);
    if (!c)
        return;
    switch (msg->source) {
    case ZQ_SRC_HOST_PACKET:
        // A REQUEST held for its retry is dispatched again by the timer
        // only, so a busy DSP is asked no sooner than 35 ms later.
        if (!c->retryTimer)
            SDF_GetNextCommand(c);
        break;
    case ZQ_SRC_DSP_EVENT:
        SDF_RouteDSPEvents(c, msg);
        break;
    case ZQ_SRC_TIMER:
        SDF_RouteTimerEvents(c, msg);
        break;
    case ZQ_SRC_CHANNEL_RESET:
        reset_channel(c, msg);
        break;
    default:
        break;
    }
}

void SDF_RouteDSPEvents(SDT_Channel *c, const ZQ_MSG *msg)
{
    uint16_t code;
    memcpy(&code, msg->body + 2, 2);
    if (code > 256) {
        if (c->traceFlags & SDT_TRACE_EVENTS)
            vt_print("Bad DSP_EVENT (chan = %d, event = %d)\n", c->channel, code);
        return;
    }
    if (c->traceFlags & SDT_TRACE_EVENTS)
        vt_print("Ch=%02d DSP event %02X\n", c->channel, code);
    // Code 256 passes the test above and is traced, but the table's last index is 255, so it must
    // stop here before the lookup.
    if (code >= SDT_DSP_EVENT_ROWS)
        return;
    const DspEventRow &row = DspEventMap[code];
    if (row.code != code)
        return;
    SdtDspHandler h = nullptr;
    switch (row.machine) {
    case SDT_MACHINE_CP:
        h = Get_CP_DSPEventHandler(c);
        break;
    case SDT_MACHINE_TD:
        h = Get_TD_DSPEventHandler(c);
        break;
    case SDT_MACHINE_CID:
        h = Get_CID_DSPEventHandler(c);
        break;
    default:
        break;
    }
    if (h)
        h(c, row.kind, msg);
}

void SDF_RouteTimerEvents(SDT_Channel *c, const ZQ_MSG *msg)
{
    ZqTimerExpiry t;
    // The expiry overlays the whole message, not just its body, so the copy starts at the message
    // itself.
    memcpy(&t, msg, sizeof t);
    if (c->traceFlags & SDT_TRACE_EVENTS)
        vt_print("Ch=%02d TIMER %X\n", c->channel, t.cookie);
    uint32_t owner = t.cookie >> 24, value = t.cookie & 0xFFFFFFu;
    SdtTimerHandler h = nullptr;
    switch (owner) {
    case kRetryOwner:
        // An expiry of an arming that is no longer current is stale.
        if (!c->retryTimer || t.generation != TS_TimerGeneration(c->retryTimer))
            return;
        // The timer is deleted and the field cleared before dispatching: host packets are held
        // while it is set, and clearing it afterwards would lose any timer the retried command
        // arms.
        TS_DeleteTimer(c->retryTimer);
        c->retryTimer = nullptr;
        SDF_GetNextCommand(c);
        return;
    case kCpOwner:
        h = Get_CP_TimerEventHandler(c);
        break;
    case kTdOwner:
        h = Get_TD_TimerEventHandler(c);
        break;
    case kCidOwner:
        h = Get_CID_TimerEventHandler(c);
        break;
    default:
        return;
    }
    if (h)
        h(c, value);
}

int SDT_DispatchPacket(uint8_t *pkt)
{
    // The header is parsed before the slot's destination channel is read to choose the record.
    if (!pkt || PP_ParseHdr(pkt) != 0)
        return VB_MALFORMED;
    SDT_Channel *c = SDT_ChannelRecord(PH_Slot(pkt)->destChan);
    if (!c)
        return VB_MALFORMED;
    int r;
    // Each pass runs one command; VB_MORE asks for another, and any other result ends the packet
    // and is returned.
    do
        r = PP_ParseCmd(c, pkt, sdf::sdtCPI);
    while (r == VB_MORE);
    return r;
}

int SDT_InitStart(void)
{
    // Stage 1 is given the address of the queue id, which stage 2 needs for registering channels
    // and creating the task.
    static const MediaStartNames names = {"/SDT", 4, "SDTQ", "/SDT/MsgQ", "/SDT/InitFunc"};
    return MEDIA_InitStage1(&names, &SDT_InitFinish, &g_sdt.queue);
}

int SDT_InitFinish(void)
{
    int count = VB_ActiveChannels() + 2;
    // The records are zeroed: no address, no timer, no trace.
    SDT_Channel *recs = static_cast<SDT_Channel *>(calloc(size_t(count), sizeof(SDT_Channel)));
    if (!recs)
        return -1;
    g_sdt.channelCount = uint16_t(count);
    g_sdt.dspFlag = 0;
    g_sdt.pcpmCapable = 0;
    for (int ch = 0; ch < count; ch++) {
        SDT_Channel &c = recs[ch];
        c.facility = &g_sdt;
        c.retryTimer = nullptr;
        c.traceFlags = 0;
        c.packetQueue = -1;
        // Record 0 keeps channel 0 and queue -1, and is not registered.
        if (ch == 0)
            continue;
        c.channel = uint16_t(ch);
        c.packetQueue = MEDIA_RegisterChannel(SDT_FACILITY, ch, g_sdt.queue);
        if (c.packetQueue < 0) {
            free(recs);
            return -1;
        }
    }
    // Published once every record is filled in and channelCount is set, since the range check
    // relies on both.
    sdtChan = recs;
    if (sdf::CreateOpModes(recs, count) != 0)
        return -1;
    // The task starts last, so the records and op modes exist before it takes its first message.
    int rc = OSS_CreateTaskQ("TDet", 100, 4096, g_sdt.queue, sdtTask, nullptr, &g_sdt.task);
    if (rc != 0)
        return rc;
    return ODS_Create("/SDT/TaskID", ODS_task, uintptr_t(g_sdt.task));
}

} // extern "C"
