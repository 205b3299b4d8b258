// The voice facility's start stages, its task and its host commands. The
// task takes every message of "VCQ1": DSP events, timer expiries, host
// packets waiting, media buffer returns and channel resets, turns each into
// machine events of the channel's play, record or conference machine, and
// then takes the channel's next host command unless a command waits.
#include <cstdlib>
#include <cstring>

#include "admin.h"
#include "fwutil.h"
#include "hsp_req.h"
#include "ods.h"
#include "vb_start.h"
#include "voice.h"

namespace {

// Connects host commands and queue messages to the machines through an array of channel records.
// Voice_InitStart creates the queue, then Voice_InitFinish builds the records and starts
// VoiceMsgTask on it. For queue messages the machines get a null packet, so the task first stores
// the details in the record (eventData, returnedId and its neighbours). Host packets go through
// Voice_CPI, whose handlers save addresses and call the same machines. The record's busy flag
// joins the two paths: a command that must wait sets it, a later message or a reset clears it, and
// commands are then taken again.
constexpr int kFacility = 2;
// Facility 2 gives 1 << 2 = 4; on_reset reports this bit when the reset message carries a zero
// value.
constexpr uint32_t kResetBit = 1u << kFacility;
constexpr int kT38Resource = 512;

// State shared by the start stages, the task and the accessors below. The queue is set in the
// first stage; chans and count are set together in the second, so until then voiceChanOf finds no
// channel.
struct VoiceState {
    OSS_QueueId queue = 0;
    VoiceChan *chans = nullptr;
    int count = 0;
};
VoiceState g;

// ---- media interface -------------------------------------------------------

// Fetches the channel's media interface; 0 when there is one.
int fetch_media(VoiceChan *v, const char *where)
{
    // Both a failed fetch and a handle without an interface count as no resource. The nonzero
    // result makes the calling handler return before it touches the DSP or a machine.
    if (GNI_Fetch(int(v->channel), &v->media) != 0 || !v->media.iface) {
        crash("no GNI resource in %s ch %d", where, int(v->channel));
        return VB_MALFORMED;
    }
    return 0;
}

// The T.38 resource answers configuration query 15 with 512.
bool is_t38(VoiceChan *v)
{
    // Starts at 0 because the query's result is not checked: if the call leaves kind untouched,
    // the channel counts as not T.38.
    uint32_t kind = 0;
    GNI_Config(&v->media, 15, &kind);
    return kind == uint32_t(kT38Resource);
}

// ---- commands ----------------------------------------------------------------

VoiceChan *chan(void *r) { return static_cast<VoiceChan *>(r); }
int mode_of(uint8_t *pkt) { return PH_Slot(pkt)->spec; }
// Bit 0x40 of packet byte 2 marks a priority command; cmd_finish uses it to choose the _PRIO
// finish events of the play machine.
bool priority(uint8_t *pkt) { return (pkt[2] & 0x40) != 0; }

int cmd_unused(void *, uint8_t *) { return VB_DROPREST; }

// Saves the addresses, refuses a T.38 channel, then starts the machine that the mode selects. The
// machine's own result is dropped, so a known mode answers 0; a pause is noticed only through
// busy, by the pausing wrapper.
int cmd_start(void *r, uint8_t *pkt)
{
    VoiceChan *v = chan(r);
    // Set before anything can fail, because events to the host, the T.38 refusal included, are
    // sent from ownAddr.
    v->ownAddr = PP_Dest(pkt);
    v->requestAddr = PP_Reply(pkt);
    if (int rc = fetch_media(v, "_voiceProcessStartCmd"))
        return rc;
    if (is_t38(v)) {
        VF_ReportInvalidResourceUsage(v, pkt);
        return 0;
    }
    PhAddr reply = PP_Reply(pkt);
    switch (mode_of(pkt)) {
    case VM_RECORD:
        v->recordAddr = reply;
        PP_ParseAllTags(v, pkt, Voice_TPI);
        voiceLog(v, VE_START_RECORD);
        voiceRecordMachine(v, VE_START_RECORD, pkt);
        return 0;
    case VM_PLAY:
        // Unlike the other modes, play does not parse the tags here; the packet goes to the play
        // machine with its tags still unread.
        v->playAddr = reply;
        voiceLog(v, VE_START_PLAY);
        voicePlayMachine(v, VE_START_PLAY, pkt);
        return 0;
    case VM_CONF_PARTY:
        v->confAddr = reply;
        // The tags must be taken before the machine runs: its start request copies confId,
        // confRole and the other conference fields straight out of the record.
        PP_ParseAllTags(v, pkt, Voice_TPI);
        voiceLog(v, VE_START_CONF);
        voiceConfMachine(v, VE_START_CONF);
        return 0;
    case VM_OUTBOUND:
        v->playAddr = reply;
        PP_ParseAllTags(v, pkt, Voice_TPI);
        voiceLog(v, VE_START_OUTBOUND);
        voicePlayMachine(v, VE_START_OUTBOUND, pkt);
        return 0;
    case VM_INBOUND:
        v->recordAddr = reply;
        PP_ParseAllTags(v, pkt, Voice_TPI);
        voiceLog(v, VE_START_INBOUND);
        voiceRecordMachine(v, VE_START_INBOUND, pkt);
        return 0;
    default:
        return VB_DROPREST;
    }
}

// Passes the machine's result back, unlike cmd_start, so a machine can answer -103 to have the
// FINISH kept and tried again later.
int cmd_finish(void *r, uint8_t *pkt)
{
    VoiceChan *v = chan(r);
    v->ownAddr = PP_Dest(pkt);
    if (int rc = fetch_media(v, "_voiceProcessFinishCmd"))
        return rc;
    if (is_t38(v)) {
        VF_ReportInvalidResourceUsage(v, pkt);
        return 0;
    }
    switch (mode_of(pkt)) {
    case VM_RECORD:
        voiceLog(v, VE_FINISH_RECORD);
        // Record, play and conference keep the reply address saved by their START; the outbound
        // and inbound modes below replace it with this command's.
        return voiceRecordMachine(v, VE_FINISH_RECORD, pkt);
    case VM_PLAY:
        voiceLog(v, VE_FINISH_PLAY);
        return voicePlayMachine(v, priority(pkt) ? VE_FINISH_PLAY_PRIO : VE_FINISH_PLAY, pkt);
    case VM_CONF_PARTY:
        voiceLog(v, VE_FINISH_CONF);
        // The conference machine answers 0 in both of its states, so a FINISH with no conference
        // running is simply used up.
        return voiceConfMachine(v, VE_FINISH_CONF);
    case VM_OUTBOUND:
        v->playAddr = PP_Reply(pkt);
        voiceLog(v, VE_FINISH_OUTBOUND);
        return voicePlayMachine(v, priority(pkt) ? VE_FINISH_OUTBOUND_PRIO : VE_FINISH_OUTBOUND, pkt);
    case VM_INBOUND:
        v->recordAddr = PP_Reply(pkt);
        voiceLog(v, VE_FINISH_INBOUND);
        return voiceRecordMachine(v, VE_FINISH_INBOUND, pkt);
    default:
        return VB_DROPREST;
    }
}

// Uses the media handle fetched by an earlier command and fetches none itself. The play machine's
// result goes to the dispatcher, so -103 holds this packet back until a later message wakes the
// channel.
int cmd_data(void *r, uint8_t *pkt)
{
    VoiceChan *v = chan(r);
    voiceLog(v, VE_DATA);
    return voicePlayMachine(v, VE_DATA, pkt);
}

int cmd_set(void *r, uint8_t *pkt)
{
    VoiceChan *v = chan(r);
    if (int rc = fetch_media(v, "_voiceProcessSetCmd"))
        return rc;
    return PP_ParseAllTags(v, pkt, Voice_TPI);
}

int cmd_get(void *r, uint8_t *pkt)
{
    PP_ParseGetCmdNew(r, pkt, Voice_TPI);
    return 0;
}

// Inbound parameters to the DSP (configuration 0, direction 0).
void inbound_params(VoiceChan *v)
{
    HspRequest q;
    // Request fields not set below go to the DSP as zero, not as stack contents.
    memset(&q, 0, sizeof q);
    q.mode = 0;
    q.record.coding = v->recordFormat;
    q.record.agc = v->agc;
    q.record.silenceCompression = v->silenceCompression;
    q.record.initialPlayMs = v->silComprStart;
    q.record.soundStopMs = v->silComprMiddle;
    // The signed gain travels as its byte pattern: -3 is sent as 253.
    q.record.action23 = uint8_t(v->recGain);
    q.record.action27 = v->echoCtrl;
    q.record.action26 = v->silenceCtrl;
    q.record.action25 = v->sigPassControl;
    int rc = GNI_Config(&v->media, 0, &q);
    if (rc)
        dbg_msg("Error:RO_SET_INBOUND_VOICE_PARS, ret=%d\n", rc);
}

// Outbound parameters to the DSP (configuration 0, direction 1).
void outbound_params(VoiceChan *v)
{
    HspRequest q;
    memset(&q, 0, sizeof q);
    q.mode = 1;
    q.play.gain = v->playGain;
    q.play.drc = v->playDrcMode;
    q.play.correction = v->frameReplacement;
    q.play.echoCanceller = v->echoCtrl;
    int rc = GNI_Config(&v->media, 0, &q);
    if (rc)
        dbg_msg("Error:RO_SET_OUTBOUND_VOICE_PARS in channel %d, status=%d\n", int(v->channel), rc);
}

// Handles the speech REQUEST modes. Replies go to requestAddr, which each REQUEST and START
// overwrites, so only the latest requester is remembered.
int cmd_request(void *r, uint8_t *pkt)
{
    VoiceChan *v = chan(r);
    v->requestAddr = PP_Reply(pkt);
    v->ownAddr = PP_Dest(pkt);
    if (int rc = fetch_media(v, "_voiceProcessRequestCmd"))
        return rc;
    int rc;
    switch (mode_of(pkt)) {
    case VR_MODIFY_PLAY_CHAR:
        return PP_ParseAllTags(v, pkt, Voice_TPI);
    case VR_INBOUND_PARMS_MODIFY:
        // The idle test comes before the tags are parsed, so a refused request changes no
        // parameter. The refusal itself counts as handled and returns 0.
        if (v->recordState == 0) {
            voiceErrorEvent(v, v->requestAddr, 259, "Speech IB IDLE");
            return 0;
        }
        rc = PP_ParseAllTags(v, pkt, Voice_TPI);
        inbound_params(v);
        // The parse result reaches the dispatcher only if the event was sent; when no packet could
        // be had, the command ends with 0.
        return voiceSendEvent(v, v->requestAddr, VEV_INBOUND_PARMS_MODIFIED) ? 0 : rc;
    case VR_OUTBOUND_PARMS_MODIFY:
        if (v->playState == 0) {
            voiceErrorEvent(v, v->requestAddr, 259, "Speech OB IDLE");
            return 0;
        }
        rc = PP_ParseAllTags(v, pkt, Voice_TPI);
        outbound_params(v);
        return voiceSendEvent(v, v->requestAddr, VEV_OUTBOUND_PARMS_MODIFIED) ? 0 : rc;
    case VR_INBOUND_PARMS_QUERY:
        if (v->recordState == 0)
            voiceErrorEvent(v, v->requestAddr, 259, "Speech IB IDLE");
        else
            voiceSendEvent(v, v->requestAddr, VEV_INBOUND_PARMS_QUERIED);
        return 0;
    case VR_OUTBOUND_PARMS_QUERY:
        if (v->playState == 0)
            voiceErrorEvent(v, v->requestAddr, 259, "Speech OB IDLE");
        else
            voiceSendEvent(v, v->requestAddr, VEV_OUTBOUND_PARMS_QUERIED);
        return 0;
    case VR_ECHOC_RESET:
        // Only leaves a mark in the record; no event is sent from here. A channel reset sets the
        // same mark.
        v->echoResetPending = 1;
        return 0;
    case VR_SUM_GROUP_QUERY:
        voiceSendEvent(v, v->requestAddr, VEV_SUM_GROUP_INFO);
        return 0;
    case VR_GET_CAPABILITIES:
        voiceSendEvent(v, v->requestAddr, VEV_CAPABILITIES_LIST);
        return 0;
    default:
        return VB_DROPREST;
    }
}

// A command whose tags changed the play format or frame duration mid-play
// has set the channel busy while the DSP drains (every tag of it taken):
// it answers the pause, so that the dispatcher takes nothing behind it,
// of this packet or the next, until the play has finished.
template <int (*Handler)(void *, uint8_t *)>
int pausing(void *r, uint8_t *pkt)
{
    VoiceChan *v = chan(r);
    // Only a change from free to busy during this command becomes a pause. If the channel was busy
    // already, or the handler returned nonzero, the handler's own result stands.
    uint32_t wasBusy = v->busy;
    int rc = Handler(r, pkt);
    return rc == 0 && v->busy && !wasBusy ? VB_PAUSE : rc;
}

// One row per command verb, each with its handler. Only START, SET and REQUEST are wrapped in
// pausing, being the commands here that parse tags which may start a drain; FINISH and DATA return
// the play machine's answer directly.
const CPI_Entry Voice_CPI[CPI_ROWS] = {
    {0, cmd_unused},          {1, pausing<cmd_start>}, {2, cmd_finish}, {3, cmd_data},
    {4, pausing<cmd_set>},    {5, nullptr},            {6, cmd_get},    {7, nullptr},
    {8, nullptr},             {9, nullptr},            {10, pausing<cmd_request>},
};

// ---- task ----------------------------------------------------------------------

void next_commands(VoiceChan *v, int hpOnly)
{
    if (v->queue < 0)
        return;
    int r;
    // The body runs once even when busy is already set. That lets a priority pass (hpOnly = 1)
    // take one command past a held one; the loop then stops because the channel is still busy.
    do
        r = PH_NextVarnelCmd(v, v->queue, Voice_CPI, hpOnly);
    while (PH_DispatchGoesOn(r) && !v->busy);
    // Remembers that a command waits, so the task leaves the channel's ordinary commands alone
    // until wake or a reset clears the flag.
    if (r == VB_NOTNOW || r == VB_PAUSE)
        v->busy = 1;
}

// A message that may end a wait: a command held back (-103) is tried again
// after it. The pause of a format change mid-play is no such wait: it lasts
// until the play machine reports the play finished (and clears busy itself)
// or a reset; a played buffer given back during the drain does not end it.
void wake(VoiceChan *v)
{
    if (!voicePlayDraining(v))
        v->busy = 0;
}

// Reads through memcpy because a field may lie at an offset unsuitable for a direct 16-bit load.
uint16_t u16_at(const uint8_t *m, int at)
{
    uint16_t w;
    memcpy(&w, m + at, 2);
    return w;
}

// A DSP event: {source 0, channel, code, a word, data words}.
void on_dsp_event(VoiceChan *v, const uint8_t *m, int len)
{
    // Only the low 7 bits select the event. The log entry adds 0xDD00, so code 4 appears as
    // 0xDD04, apart from the VE_ numbers in the same ring.
    int code = u16_at(m, 4) & 0x7F;
    voiceLog(v, 0xDD00u + uint32_t(code));
    if (code == 3 || code == 5 || code == 13 || code == 14 || code == 20 || code == 21) {
        // Data words begin at byte 8: a 20-byte message holds (20 - 8) / 2 = 6. More than
        // VOICE_EVENT_DATA are cut off, and a shorter event leaves the remaining words of
        // eventData from an earlier one.
        int words = (len - 8) / 2;
        if (words > VOICE_EVENT_DATA)
            words = VOICE_EVENT_DATA;
        for (int i = 0; i < words; i++)
            v->eventData[i] = u16_at(m, 8 + 2 * i);
    }
    switch (code) {
    case 0:
        voiceConfMachine(v, VE_CONF_STARTED);
        break;
    case 1:
        voiceConfMachine(v, VE_CONF_FINISHED);
        break;
    case 2:
    case 16:
    case 19:
        voiceRecordMachine(v, VE_REC_STARTED, nullptr);
        break;
    case 3:
    case 17:
        voiceRecordMachine(v, VE_REC_FINISHED, nullptr);
        break;
    case 4:
        voicePlayMachine(v, VE_PLAY_STARTED, nullptr);
        break;
    case 5:
        voicePlayMachine(v, VE_PLAY_FINISHED, nullptr);
        break;
    case 6:
        voiceRecordMachine(v, VE_VAD_STARTED, nullptr);
        break;
    case 7:
        voiceRecordMachine(v, VE_VAD_ENDED, nullptr);
        break;
    case 8:
        voiceRecordMachine(v, VE_RELEASE_HELD, nullptr);
        break;
    case 9:
        voiceRecordMachine(v, VE_HOLD_AGAIN, nullptr);
        break;
    case 11:
        voicePlayMachine(v, VE_PLAY_UNDERRUN, nullptr);
        break;
    case 13:
        voiceRecordMachine(v, VE_SILENCE_MARK, nullptr);
        break;
    case 14:
        voiceRecordMachine(v, VE_SOUND_MARK, nullptr);
        break;
    case 20:
        voiceRecordMachine(v, VE_SILENCE_STARTED, nullptr);
        break;
    case 21:
        voiceRecordMachine(v, VE_SOUND_STARTED, nullptr);
        break;
    default:
        break;
    }
}

void on_reset(VoiceChan *v, const uint8_t *m)
{
    uint32_t value;
    memcpy(&value, m + 6, 4);
    // A reset is logged even with the log off.
    v->log[v->logIndex % VOICE_LOG_SIZE] = VE_RESET;
    v->logIndex = uint16_t((v->logIndex + 1) % VOICE_LOG_SIZE);
    // All three machines are reset before the completion report at the end, so the reset is
    // reported only once the channel's state is settled.
    voicePlayMachine(v, VE_RESET, nullptr);
    voiceRecordMachine(v, VE_RESET, nullptr);
    voiceConfMachine(v, VE_RESET);
    // Cleared without asking voicePlayDraining, unlike in wake: a reset also ends the pause of a
    // format change. The task then goes on to the channel's waiting commands.
    v->busy = 0;
    v->echoResetPending = 1;
    v->adpcmLoudness = 0;
    v->summationMode = 2;
    v->sumChannel = 0;
    memset(v->eventData, 0, sizeof v->eventData);
    ADM_FacilityResetComplete(int(v->channel), value ? value : kResetBit);
}

void VoiceMsgTask(void *)
{
    for (;;) {
        ZQ_MSG msg;
        int len = 0;
        // A lost queue or a stop message ends the task; any other receive error is skipped and the
        // loop waits again.
        int rc = OSS_RecMessage(g.queue, &msg, sizeof msg, &len, 0);
        if (rc == OSS_BADQUEUE || (rc == 0 && msg.source == ZQ_SRC_TASK_STOP))
            return;
        if (rc != 0)
            continue;
        const uint8_t *m = reinterpret_cast<const uint8_t *>(&msg);
        VoiceChan *v = nullptr;
        switch (msg.source) {
        case ZQ_SRC_DSP_EVENT:
            if ((v = voiceChanOf(u16_at(m, 2))) != nullptr) {
                on_dsp_event(v, m, len);
                wake(v);
            }
            break;
        case ZQ_SRC_TIMER: {
            ZqTimerExpiry t;
            memcpy(&t, m, sizeof t);
            if ((v = voiceChanOf(t.channel)) != nullptr) {
                // The cookie's low byte must match the current timer count. With a count of 5, a
                // late expiry carrying 4 gives no machine event, though it still wakes the
                // channel.
                if ((t.cookie & 0xFF) == v->playTimerCount)
                    voicePlayMachine(v, VE_PLAY_TIMER, nullptr);
                wake(v);
            }
            break;
        }
        case ZQ_SRC_HOST_PACKET:
            // Comes without a wake, since a new packet does not end a held command's wait. A
            // nonzero word at byte 6 asks for a priority pass even while busy; ordinary commands
            // follow below only if the channel is free.
            if ((v = voiceChanOf(u16_at(m, 2))) != nullptr && u16_at(m, 6))
                next_commands(v, 1);
            break;
        case ZQ_SRC_MEDIA_DONE: {
            int32_t ch;
            memcpy(&ch, m + 2, 4);
            if ((v = voiceChanOf(ch)) != nullptr) {
                // The return's details must be in the record before the machine is called, as the
                // event carries none. Byte 14 then picks the machine: nonzero for play, zero for
                // record.
                memcpy(&v->returnedId, m + 6, 4);
                memcpy(&v->returnedBits, m + 10, 4);
                v->returnedEnd = m[15];
                if (m[14])
                    voicePlayMachine(v, VE_PLAY_BUFFER, nullptr);
                else
                    voiceRecordMachine(v, VE_REC_BUFFER, nullptr);
                wake(v);
            }
            break;
        }
        case ZQ_SRC_CHANNEL_RESET:
            if ((v = voiceChanOf(u16_at(m, 2))) != nullptr)
                on_reset(v, m);
            break;
        default:
            break;
        }
        // v stays null for an unknown source or a channel out of range, and then no commands are
        // taken.
        if (v && !v->busy)
            next_commands(v, 0);
    }
}

} // namespace

extern "C" {

VoiceChan *voiceChanOf(int channel)
{
    if (!g.chans || channel < 0 || channel >= g.count)
        return nullptr;
    return &g.chans[channel];
}

int voiceChanCount(void) { return g.count; }

OSS_QueueId voiceQueue(void) { return g.queue; }

void voiceLog(VoiceChan *v, uint32_t code)
{
    if (!v->logOn)
        return;
    // logIndex is the next slot to write. After slot 31 it returns to 0, so a full ring loses its
    // oldest entry first.
    v->log[v->logIndex % VOICE_LOG_SIZE] = code;
    v->logIndex = uint16_t((v->logIndex + 1) % VOICE_LOG_SIZE);
}

void voiceIdleCheck(VoiceChan *v)
{
    // A machine must set its own state to 0 before calling this, as go_idle in the conference
    // machine does; otherwise logging stays on.
    if (v->playState == 0 && v->recordState == 0 && v->confState == 0) {
        v->debugFlags = 0;
        v->logOn = 0;
    }
}

VoiceStateFn voicePlayStateTable[VOICE_PLAY_STATES];
VoiceStateFn voiceRecStateTable[VOICE_REC_STATES];

void voiceInitStateTable(void)
{
    voicePlayInitStates(voicePlayStateTable);
    voiceRecInitStates(voiceRecStateTable);
}

VoiceStateFn voiceStateHandler(int machine, uint32_t state)
{
    // Slot 0 of the play table serves as the sign that both tables are filled, so the play machine
    // must give state 0 a handler.
    if (!voicePlayStateTable[0])
        voiceInitStateTable(); // only the voice task runs the machines
    if (machine == VOICE_PLAY_MACHINE)
        return state < VOICE_PLAY_STATES ? voicePlayStateTable[state] : nullptr;
    return state < VOICE_REC_STATES ? voiceRecStateTable[state] : nullptr;
}

int Voice_InitFinish(void)
{
    // Records are indexed by channel number, and channels start at 2: 30 active channels need 32
    // records, for 0 to 31.
    int count = VB_ActiveChannels() + 2;
    if (count < 2)
        count = 2;
    // The memory must be zeroed, because voiceSetDefaults relies on a cleared record.
    VoiceChan *chans = static_cast<VoiceChan *>(calloc(size_t(count), sizeof(VoiceChan)));
    if (!chans)
        return -1;
    for (int c = 0; c < count; c++)
        voiceSetDefaults(&chans[c], uint32_t(c));
    free(g.chans);
    // The records are published before any channel is registered and before the task exists, so
    // the task's first message already finds its channel.
    g.chans = chans;
    g.count = count;
    // With the minimum of two records this loop registers nothing, and the task still starts.
    for (int c = 2; c < count; c++) {
        int h = PH_RegisterFacilityChan(kFacility, c, 10, 15, g.queue);
        if (h < 0)
            return -1;
        chans[c].queue = h;
        ADM_FacilityResetRegister(kFacility, c, g.queue);
    }
    OSS_TaskId id;
    int rc = OSS_CreateTaskQ("VCM_", 100, 4096, g.queue, VoiceMsgTask, nullptr, &id);
    if (rc != 0)
        return rc;
    uintptr_t old;
    // The first stage stores a 0 under this name, so normally the entry is overwritten; it is
    // created only when the lookup fails.
    if (ODS_Lookup("/VOICE/TaskId", ODS_task, &old) == 0)
        return ODS_Store("/VOICE/TaskId", ODS_task, static_cast<uintptr_t>(id));
    return ODS_Create("/VOICE/TaskId", ODS_task, static_cast<uintptr_t>(id));
}

int Voice_InitStart(void)
{
    if (!ODS_AnchorValid())
        return ODS_BADANCHOR;
    voiceInitStateTable();
    int rc = ODS_Mkdir("/VOICE", 16);
    // Each step runs only while rc is 0, so the first failure skips the rest and is returned. The
    // queue grows with the board: 30 channels give 30 * 20 + 100 = 700 messages.
    if (rc == 0)
        rc = OSS_CreateQueue("VCQ1", VB_ActiveChannels() * 20 + 100, ZQ_MSG_SIZE, 0, &g.queue);
    if (rc == 0)
        rc = ODS_Create("/VOICE/MsgQ", ODS_queue, g.queue);
    if (rc == 0)
        rc = ODS_Create("/VOICE/TaskId", ODS_task, 0);
    if (rc == 0)
        rc = ODS_Create("/VOICE/InitFunc", ODS_function, reinterpret_cast<uintptr_t>(&Voice_InitFinish));
    return rc;
}

} // extern "C"
