// The voice facility's play machine: the speech of the host's DATA commands
// to the channel's media interface. START PLAY answers PLAYBACK_STARTED and
// waits for data; the first DATA opens the outbound stream, whose reply
// starts the DSP playing; further DATA are sent as they come (a refusal
// keeps the command for later, a full stream is retried every 200 ms);
// FINISH drains or stops the play and PLAYBACK_FINISHED reports the bytes
// played. Each DATA packet goes to the media interface by its id and is
// freed when the interface returns it. Outbound streaming (START OUTBOUND)
// plays what the media interface moves itself; a format or frame-duration
// change stops the DSP and starts it again with the new settings.
#include <cstring>

#include "fwutil.h"
#include "hsp_req.h"
#include "voice.h"

namespace {

// The values index the handler table, and their order matters: to_idle flushes the outbound side
// for P_WAIT_REPLY and everything after it, so a state that has handed nothing to the media
// interface must stay below that value.
enum {
    P_IDLE = 0,
    P_WAIT_DATA = 1,
    P_WAIT_ROOM = 2,
    P_WAIT_REPLY = 3,
    P_PLAYING = 4,
    P_END = 5,
    P_FINISH_FORMAT = 6,
    P_OUT_WAIT_START = 7,
    P_OUT_START = 8,
    P_OUT_FMT = 9,
    P_OUT_WAIT_NEW = 10,
};

constexpr uint32_t kRetryMs = 200;

// DSP format codes of the speech formats 0 to 29.
const uint8_t speechFormatTable[30] = {0, 1, 2, 3, 12, 13, 14, 15, 6, 7, 8, 9, 16, 10, 11,
                                       5, 4, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29};

// Shifts the gain up by one: a gain of 0 is sent as 1 and -1 as 0.
int8_t gain_setting(int g) { return int8_t(g + 1); }

// The data descriptor handed to the media interface (task only).
GniDataBuffer voicePlayData;

// An id that no longer names a packet is passed over, so a late or empty return does no harm.
void free_returned(int id)
{
    if (uint8_t *p = PH_PacketOfId(id))
        PH_FreePacket(p);
}

// Of the 30 table entries these two are accepted by START PLAY. START OUTBOUND does not ask.
bool play_format_ok(const VoiceChan *v) { return v->playFormat == 0 || v->playFormat == 8; }

// Creates the timer if there is none yet. The count goes up with each arming and travels with the
// timer, which tells one arming from the next; it wraps from 255 to 0. If no timer can be created,
// none is armed.
void arm_timer(VoiceChan *v)
{
    if (!v->playTimer)
        v->playTimer = TS_CreateTimer();
    if (!v->playTimer)
        return;
    v->playTimerCount = uint8_t(v->playTimerCount + 1);
    TS_SetTimer(v->playTimer, kRetryMs, v->playTimerCount, v->channel, voiceQueue());
}

// Configuration 17 with {4, 0} (the command queue) or {4, 1} (the
// outbound data queue); the DSP writes the answer in the third word,
// nonzero when full.
bool queue_full(VoiceChan *v, uint32_t which)
{
    // The answer word starts at 0, so a query that leaves it untouched reads as room in the queue.
    uint32_t q[3] = {4, which, 0};
    GNI_Config(&v->media, 17, q);
    return q[2] != 0;
}

// Starts the DSP with the settings the channel holds at this moment, which is how a format change
// takes effect on a restart. A refusal is reported to the host as error 259 and is not returned to
// the caller.
void start_play(VoiceChan *v)
{
    // The reset is sent before the start request and tried once: the flag is cleared even when the
    // request fails.
    if (v->echoResetPending) {
        uint8_t q[2] = {2, 0};
        int rc = GNI_MediaCtrl(&v->media, 2, q);
        if (rc)
            dbg_msg("Error:RO_play_ECHO_CANCELLER_RESET, ret=%d\n", rc);
        v->echoResetPending = 0;
    }
    HspRequest q;
    memset(&q, 0, sizeof q);
    q.mode = 1;
    q.urgent = 1;
    // A format outside the table uses entry 0 instead of reading past the end.
    q.play.coding = speechFormatTable[v->playFormat < 30 ? v->playFormat : 0];
    q.play.gain = gain_setting(v->playGain);
    q.play.speed = v->playSpeed;
    q.play.compander = v->playCdmMode;
    q.play.drc = v->playDrcMode;
    q.play.correction = v->frameReplacement;
    q.play.action24 = v->comfortNoise;
    int rc = GNI_Start(&v->media, &q);
    if (rc) {
        voiceErrorEvent(v, v->playAddr, 259, "Resource Aloc Err");
        dbg_msg("Error:RO_START_VOICE_PLAY in channel %d, status=%d\n", int(v->channel), rc);
    }
}

// With now 0 the DSP plays out what it has; with 1 it stops at once. The request does not end the
// play by itself: callers that must report the end wait for VE_PLAY_FINISHED.
void finish_play(VoiceChan *v, int now)
{
    HspRequest q;
    memset(&q, 0, sizeof q);
    q.mode = 33;
    q.urgent = now;
    int rc = GNI_Finish(&v->media, &q);
    if (rc)
        dbg_msg("Error:RO_FINISH_VOICE_PLAY in channel %d, status=%d\n", int(v->channel), rc);
}

// Common way out of the states. It restores the per-play settings, drops the timer and flushes the
// outbound side, and may be called when the machine is already idle. It sends nothing to the host,
// so any final event goes out before it.
void to_idle(VoiceChan *v)
{
    uint32_t was = v->playState;
    v->playGainModification = 0;
    v->playSpeed = 0;
    v->playSpeedModification = 0;
    v->adpcmExp = 1;
    v->underrunCtrl = 0;
    v->busy = 0;
    if (v->playTimer) {
        TS_DeleteTimer(v->playTimer);
        // Cleared so that the next arm_timer creates a new timer instead of setting a deleted one.
        v->playTimer = nullptr;
    }
    // In the states below P_WAIT_REPLY no stream has been opened, so there is nothing to flush; a
    // channel without a media interface is skipped too.
    if (was >= P_WAIT_REPLY && v->media.iface) {
        if (GNI_Reset(&v->media, 1, 4) != 0)
            dbg_msg("Error:OUTBOUND FLUSH, channel=%d\n", int(v->channel));
    }
    // Set before voiceIdleCheck, so that the check finds this machine idle.
    v->playState = P_IDLE;
    voiceIdleCheck(v);
}

// The DATA command's payload in the descriptor.
void fill_data(VoiceChan *v, uint8_t *pkt)
{
    PacketSlot *s = PH_Slot(pkt);
    // The one descriptor serves all channels, so it must be passed on before the next fill_data.
    // valLen goes into the bits field as it stands, with no conversion.
    voicePlayData.data = pkt + s->tagStart;
    voicePlayData.bits = s->valLen;
    voicePlayData.queue = voiceQueue();
    // The packet's id is what comes back when the interface has finished with the buffer, and
    // free_returned finds the packet by it.
    voicePlayData.owner = PH_PacketId(pkt);
    voicePlayData.endOfStream = 0;
    (void)v;
}

// For a play that ends before the DSP was started: the cleared words make the event report 0
// bytes.
void finished_zero(VoiceChan *v)
{
    memset(v->eventData, 0, sizeof v->eventData);
    voiceSendEvent(v, v->playAddr, VEV_PLAYBACK_FINISHED);
}

// Underrun in states 1, 3, 4 and 6.
void underrun(VoiceChan *v)
{
    // With underrunCtrl set an underrun is an error (5) and ends the play. Without it the host
    // gets a diagnostic and the play goes on, unless even that could not be sent.
    int failed = 0;
    if (v->underrunCtrl)
        voiceErrorEvent(v, v->playAddr, 5, nullptr);
    else
        failed = voiceDiagnostic(v, v->playAddr, "underrun");
    if (v->underrunCtrl || failed) {
        // In these two states the DSP has a play to stop; in the waiting states it has not been
        // started.
        if (v->playState == P_PLAYING || v->playState == P_FINISH_FORMAT)
            finish_play(v, 1);
        to_idle(v);
    }
}

// A state of outbound streaming met an event it does not expect: the
// state's name and the event to the host; a packet that came with it is
// freed.
int outbound_unexpected(VoiceChan *v, const char *name, int event, uint8_t *pkt, int id)
{
    // The longest state name passed in has 27 characters; with the equals sign, an 11-character
    // number and the zero that makes 40.
    char text[48];
    ksnprintf(text, sizeof text, "%s=%d", name, event);
    voiceDiagnostic(v, v->playAddr, text);
    if (event == VE_PLAY_BUFFER) {
        free_returned(id);
        return 0;
    }
    if (event == VE_DATA && pkt) {
        PH_FreePacket(pkt);
        // VB_KEPT says that the packet has been dealt with here, whether freed or handed on, so
        // the caller must not touch it again.
        return VB_KEPT;
    }
    return 0;
}

// Handler of the idle state. START PLAY leads to P_WAIT_DATA without touching the DSP, while START
// OUTBOUND starts it straight away. Returns -1 for an event this state does not know.
int voicePlayIdle(VoiceChan *v, int event, uint8_t *pkt)
{
    // A host command brings its packet. Events without one take the id of a returned buffer from
    // the channel.
    int id = pkt ? 0 : v->returnedId;
    switch (event) {
    case VE_START_PLAY:
        if (!play_format_ok(v)) {
            voiceErrorEvent(v, v->playAddr, 9, "Unsupported Play Codec");
            to_idle(v);
            return 0;
        }
        // If the host cannot be told that the play has begun, it does not begin.
        if (voiceSendEvent(v, v->playAddr, VEV_PLAYBACK_STARTED) != 0) {
            to_idle(v);
            return 0;
        }
        if (!v->playTimer)
            v->playTimer = TS_CreateTimer();
        v->playTimerCount = 0;
        v->playState = P_WAIT_DATA;
        return 0;
    // No DATA commands are awaited here. The host hears OUTBOUND_STARTED when the DSP reports its
    // start, in the next state.
    case VE_START_OUTBOUND:
        start_play(v);
        v->playState = P_OUT_WAIT_START;
        return 0;
    case VE_FINISH_OUTBOUND:
        voiceSendEvent(v, v->playAddr, VEV_OUTBOUND_FINISHED);
        return 0;
    case VE_PLAY_BUFFER:
        free_returned(id);
        return 0;
    // Speech that arrives with no play running is thrown away.
    case VE_DATA:
        PH_FreePacket(pkt);
        return VB_KEPT;
    case VE_FINISH_PLAY:
    case VE_PLAY_FORMAT:
    case VE_REC_FORMAT:
    case VE_PLAY_DURATION:
    case VE_REC_DURATION:
    case VE_FINISH_OUTBOUND_PRIO:
    case VE_FINISH_PLAY_PRIO:
        return 0;
    default:
        return -1;
    }
}

// Waits for the first DATA, which opens the outbound stream. The machine also comes back here
// after a format change, so the stream is opened again with the first DATA that follows.
int voicePlayWaitForData(VoiceChan *v, int event, uint8_t *pkt)
{
    int id = pkt ? 0 : v->returnedId;
    switch (event) {
    case VE_DATA:
        fill_data(v, pkt);
        // On refusal the packet stays with the caller for a later try, and the timer sees to it
        // that the try comes. On success it belongs to the media interface until its id returns.
        if (GNI_StreamCtrl(&v->media, 2, &voicePlayData) != 0) {
            arm_timer(v);
            return VB_NOTNOW;
        }
        v->playState = P_WAIT_REPLY;
        return VB_KEPT;
    case VE_PLAY_TIMER:
        // Still full: wait another period. Once there is room busy is cleared, as it is when a
        // buffer comes back.
        if (queue_full(v, 1))
            arm_timer(v);
        else
            v->busy = 0;
        return 0;
    case VE_FINISH_PLAY:
    case VE_FINISH_PLAY_PRIO:
        // The DSP has not been started, so no VE_PLAY_FINISHED would come; the finish is answered
        // here.
        finished_zero(v);
        to_idle(v);
        return 0;
    case VE_PLAY_BUFFER:
        free_returned(id);
        v->busy = 0;
        return 0;
    case VE_PLAY_UNDERRUN:
        underrun(v);
        return 0;
    default:
        return 0;
    }
}

// Never entered.
int voicePlayWaitForRoom(VoiceChan *, int, uint8_t *) { return 0; }

// The stream has been opened and its reply is awaited before the DSP is started. DATA may already
// be queued behind the first packet.
int voicePlayWaitForReply(VoiceChan *v, int event, uint8_t *pkt)
{
    int id = pkt ? 0 : v->returnedId;
    switch (event) {
    case VE_PLAY_BUFFER:
        // Id 0 is the reply to the opening of the stream, which belongs to no packet; another id
        // is a data buffer coming back.
        if (id == 0) {
            v->playFrameDuration = 30;
            start_play(v);
            v->playState = P_PLAYING;
        } else {
            free_returned(id);
        }
        v->busy = 0;
        return 0;
    case VE_DATA:
        fill_data(v, pkt);
        return GNI_SendData(&v->media, 0, &voicePlayData) != 0 ? VB_NOTNOW : VB_KEPT;
    case VE_FINISH_PLAY:
    case VE_PLAY_FORMAT:
    case VE_PLAY_DURATION:
        // Nothing is playing yet that could be drained, so the command is kept until P_PLAYING can
        // carry it out.
        return VB_NOTNOW;
    case VE_FINISH_PLAY_PRIO:
        // The priority finish does not wait for the reply; to_idle flushes what has been queued.
        finished_zero(v);
        to_idle(v);
        return 0;
    case VE_PLAY_UNDERRUN:
        underrun(v);
        return 0;
    default:
        return 0;
    }
}

// Passes DATA on and waits for a finish or a change of format. Refused data is kept by the caller
// with no timer armed; returning buffers clear busy.
int voicePlayPlaying(VoiceChan *v, int event, uint8_t *pkt)
{
    int id = pkt ? 0 : v->returnedId;
    switch (event) {
    case VE_DATA:
        fill_data(v, pkt);
        return GNI_SendData(&v->media, 0, &voicePlayData) != 0 ? VB_NOTNOW : VB_KEPT;
    case VE_PLAY_BUFFER:
        free_returned(id);
        v->busy = 0;
        return 0;
    case VE_FINISH_PLAY:
        // With no room in the command queue the finish would be refused and lost, so the command
        // is kept and tried again.
        if (queue_full(v, 0))
            return VB_NOTNOW;
        finish_play(v, 0);
        v->playState = P_END;
        return 0;
    case VE_FINISH_PLAY_PRIO:
        // The priority form is sent without asking whether the queue has room.
        finish_play(v, 1);
        v->playState = P_END;
        return 0;
    case VE_PLAY_FORMAT:
    case VE_PLAY_DURATION:
        if (queue_full(v, 0))
            return VB_NOTNOW;
        // Speech already queued is played out in the old format; VE_PLAY_FINISHED then takes
        // P_FINISH_FORMAT back to P_WAIT_DATA.
        finish_play(v, 0);
        v->playState = P_FINISH_FORMAT;
        return VB_PAUSE; // no further command until the play has finished
    case VE_PLAY_UNDERRUN:
        underrun(v);
        return 0;
    default:
        return 0;
    }
}

// The DSP has been told to finish and its report is awaited. DATA that still arrives is dropped.
int voicePlayEnd(VoiceChan *v, int event, uint8_t *pkt)
{
    int id = pkt ? 0 : v->returnedId;
    switch (event) {
    case VE_PLAY_FINISHED:
        // eventData is left as it is, unlike in finished_zero, because its first two words go out
        // as the byte count.
        voiceSendEvent(v, v->playAddr, VEV_PLAYBACK_FINISHED);
        to_idle(v);
        return 0;
    case VE_FINISH_PLAY_PRIO:
        // Turns a draining play into an immediate stop; the state stays until the DSP reports the
        // end.
        finish_play(v, 1);
        return 0;
    case VE_PLAY_BUFFER:
        free_returned(id);
        v->busy = 0;
        return 0;
    case VE_DATA:
        PH_FreePacket(pkt);
        return VB_KEPT;
    default:
        return 0;
    }
}

// Waits for the old play to run out before a new format is used. Commands not listed here, DATA
// and FINISH PLAY among them, get VB_NOTNOW and are kept for the state that follows.
int voicePlayFinishFormat(VoiceChan *v, int event, uint8_t *pkt)
{
    int id = pkt ? 0 : v->returnedId;
    switch (event) {
    case VE_PLAY_FINISHED:
        v->playState = P_WAIT_DATA;
        v->busy = 0;
        return 0;
    case VE_FINISH_PLAY_PRIO:
        finish_play(v, 1);
        // The restart is given up: in P_END the DSP's report ends the play and tells the host.
        v->playState = P_END;
        return 0;
    case VE_START_RECORD:
    case VE_FINISH_RECORD:
    case VE_PLAY_FORMAT:
    case VE_REC_FORMAT:
    case VE_PLAY_DURATION:
    case VE_REC_DURATION:
    case VE_FINISH_OUTBOUND_PRIO:
        // A further change needs no action, since start_play reads the format fields when the
        // restart comes.
        return 0;
    case VE_PLAY_UNDERRUN:
        underrun(v);
        return 0;
    case VE_PLAY_BUFFER:
        free_returned(id);
        return 0;
    default:
        return VB_NOTNOW;
    }
}

int voicePlayOutboundWaitStart(VoiceChan *v, int event, uint8_t *pkt)
{
    int id = pkt ? 0 : v->returnedId;
    switch (event) {
    case VE_PLAY_STARTED:
        if (voiceSendEvent(v, v->playAddr, VEV_OUTBOUND_STARTED) == 0) {
            v->playState = P_OUT_START;
        } else {
            // The host could not be told of the start, so the DSP is stopped again.
            finish_play(v, 1);
            to_idle(v);
        }
        return 0;
    case VE_FINISH_OUTBOUND_PRIO:
        finish_play(v, 1);
        // Moves on although the start was not reported, because P_OUT_START is the state that
        // turns the DSP's end into OUTBOUND_FINISHED.
        v->playState = P_OUT_START;
        return 0;
    default:
        return outbound_unexpected(v, "voiceOutboundWaitStart", event, pkt, id);
    }
}

// Streaming is running, or has been told to stop. Both finish commands stay in this state until
// VE_PLAY_FINISHED; they differ in whether the DSP drains or stops at once.
int voicePlayOutboundStart(VoiceChan *v, int event, uint8_t *pkt)
{
    int id = pkt ? 0 : v->returnedId;
    switch (event) {
    case VE_PLAY_FORMAT:
    case VE_PLAY_DURATION:
        // A change stops the DSP at once here, where ordinary play lets its queue run out.
        finish_play(v, 1);
        v->playState = P_OUT_FMT;
        return 0;
    case VE_PLAY_FINISHED:
        voiceSendEvent(v, v->playAddr, VEV_OUTBOUND_FINISHED);
        to_idle(v);
        return 0;
    case VE_FINISH_OUTBOUND_PRIO:
        finish_play(v, 1);
        return 0;
    case VE_FINISH_OUTBOUND:
        finish_play(v, 0);
        return 0;
    // Listed so that an underrun in streaming is passed over without a diagnostic to the host.
    case VE_PLAY_UNDERRUN:
        return 0;
    default:
        return outbound_unexpected(v, "voiceOutboundStart", event, pkt, id);
    }
}

int voicePlayOutboundFmtAndDuration(VoiceChan *v, int event, uint8_t *pkt)
{
    int id = pkt ? 0 : v->returnedId;
    switch (event) {
    case VE_PLAY_FINISHED:
        // The old play has ended, and only now can the DSP be started again.
        v->playState = P_OUT_WAIT_NEW;
        start_play(v); // with the new settings
        return 0;
    case VE_FINISH_OUTBOUND_PRIO:
        finish_play(v, 1);
        // A finish overrides the pending restart: the end report is then met by P_OUT_START, which
        // closes the stream.
        v->playState = P_OUT_START;
        return 0;
    case VE_PLAY_FORMAT:
    case VE_PLAY_DURATION:
        // Already stopping for a change; the coming start_play takes whatever settings hold by
        // then.
        return 0;
    default:
        return outbound_unexpected(v, "voiceOutboundFmtAndDuration", event, pkt, id);
    }
}

int voicePlayOutboundWaitNewFDStart(VoiceChan *v, int event, uint8_t *pkt)
{
    int id = pkt ? 0 : v->returnedId;
    switch (event) {
    case VE_PLAY_STARTED:
        // The restart is not announced: the host had its OUTBOUND_STARTED when streaming first
        // began.
        v->playState = P_OUT_START;
        return 0;
    case VE_FINISH_OUTBOUND_PRIO:
        finish_play(v, 1);
        v->playState = P_OUT_START;
        return 0;
    default:
        return outbound_unexpected(v, "voiceOutboundWaitNewFDStart", event, pkt, id);
    }
}

} // namespace

extern "C" {

// True while a format or duration change waits for the old play to run out; the ordinary end in
// P_END does not count.
bool voicePlayDraining(const VoiceChan *v) { return v->playState == P_FINISH_FORMAT; }

// The handlers of the states into the table (play).
void voicePlayInitStates(VoiceStateFn *table)
{
    // Cleared over the whole range first, so that an entry without a handler is null and
    // voicePlayMachine can recognise it.
    for (int st = 0; st < VOICE_PLAY_STATES; st++)
        table[st] = nullptr;
    table[P_IDLE] = voicePlayIdle;
    table[P_WAIT_DATA] = voicePlayWaitForData;
    table[P_WAIT_ROOM] = voicePlayWaitForRoom;
    table[P_WAIT_REPLY] = voicePlayWaitForReply;
    table[P_PLAYING] = voicePlayPlaying;
    table[P_END] = voicePlayEnd;
    table[P_FINISH_FORMAT] = voicePlayFinishFormat;
    table[P_OUT_WAIT_START] = voicePlayOutboundWaitStart;
    table[P_OUT_START] = voicePlayOutboundStart;
    table[P_OUT_FMT] = voicePlayOutboundFmtAndDuration;
    table[P_OUT_WAIT_NEW] = voicePlayOutboundWaitNewFDStart;
}

// Entry point for play events. It passes back the handler's answer: 0 when handled, -1 when
// unknown in the idle state, or a VB_ code that says what becomes of the command.
int voicePlayMachine(VoiceChan *v, int event, uint8_t *pkt)
{
    // Taken before the table lookup, so a reset works in whatever state the machine is in.
    if (event == VE_RESET) {
        to_idle(v);
        return 0;
    }
    VoiceStateFn handler = voiceStateHandler(VOICE_PLAY_MACHINE, v->playState);
    // A state value without a handler is recovered by going back to idle.
    if (!handler) {
        to_idle(v);
        return 0;
    }
    return handler(v, event, pkt);
}

} // extern "C"
