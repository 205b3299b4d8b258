// The voice facility's record machine: speech recorded by the channel's DSP
// returned to the host in DATA packets. START RECORD gives the media
// interface three record buffers (DATA packets on the channel's credit)
// and starts the DSP; every buffer that comes back goes to the host and is
// replaced by a new one. Returned buffers are held back in a ring of eight
// so that the silences the DSP marks can be trimmed out before they reach
// the host; the end of the inbound stream releases the ring and
// RECORD_FINISHED reports the bytes kept. Also: recording through the echo
// canceller's time slot, a summed recording of two channels, and inbound
// streaming (the media interface moves the data itself).
#include <cstring>

#include "admin.h"
#include "fwutil.h"
#include "hsp_req.h"
#include "voice.h"

namespace {

// The values index the handler table, and to_idle relies on their order: R_WAIT_START to
// R_INBOUND_WAIT_NEW have their inbound side flushed. R_SUM_STANDBY stands last, outside that
// range, because the partner of a summation is given no buffers of its own.
enum {
    R_IDLE = 0,
    R_WAIT_START = 1,
    R_RECORDING = 2,
    R_WAIT_EOS = 3,
    R_WAIT_ECHO_SLOT = 4,
    R_ECHO_SLOT = 5,
    R_INBOUND_WAIT_START = 6,
    R_INBOUND_START = 7,
    R_INBOUND_FMT = 8,
    R_INBOUND_WAIT_NEW = 9,
    R_SUM_STANDBY = 10,
};

// Number of buffers out with the media interface. Each return during recording is answered with
// one new buffer, so the number holds.
constexpr int kBuffersAtStart = 3;
// Found in returnedBits when the event brings no recorded data, as the end of the stream may.
constexpr uint32_t kNoBuffer = 0xBEEDBEEDu;
constexpr int kDataVerb = 3, kDataStream = 7;

// DSP format codes of the speech formats 0 to 29.
const uint8_t speechFormatTable[30] = {0, 1, 2, 3, 12, 13, 14, 15, 6, 7, 8, 9, 16, 10, 11,
                                       5, 4, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29};
// Per format: the record packet size, its alignment in bytes and the silence
// guard in 16-bit words of recorded data.
uint16_t packet_size(uint8_t f)
{
    // The default of 1024 is not taken as a size: room_bits reads it as all the room left in the
    // packet. The sizes given for aligned formats are whole multiples of their alignment, for
    // example 910 = 14 * 65.
    switch (f) {
    case 12: case 22: case 23: return 910;
    case 26: return 1000;
    case 27: return 800;
    case 28: return 900;
    case 29: return 600;
    default: return 1024;
    }
}
uint16_t alignment(uint8_t f)
{
    // A trimmed packet is cut back to a multiple of this, so that the host gets no broken unit at
    // its end.
    switch (f) {
    case 12: case 22: case 23: return 65;
    case 26: return 10;
    case 28: return 6;
    default: return 1;
    }
}
// Taken off the position of a silence mark, so that trimming begins this many words before the
// mark.
const uint16_t voiceGuardTimeTable[30] = {400, 200, 150, 300, 400, 45, 42, 54, 400, 300, 200, 150, 400, 200, 150,
                                          880, 880, 30, 36, 400, 400, 400, 51, 400, 400, 0, 250, 200, 150, 100};

// The record buffer descriptor handed to the media interface (task only).
GniDataBuffer voiceRecordData;

// Checked by START RECORD; the inbound streaming start does not ask.
bool record_format_ok(const VoiceChan *v) { return v->recordFormat == 0 || v->recordFormat == 8; }

uint32_t event32(const VoiceChan *v, int low)
{
    // Joins two neighbouring words starting at any index, because the DSP's marks do not all begin
    // at an even one.
    return uint32_t(v->eventData[low]) | uint32_t(v->eventData[low + 1]) << 16;
}

// ---- the packets -------------------------------------------------------------------

// Room of a record packet in bits.
uint32_t room_bits(const VoiceChan *v, uint8_t *pkt)
{
    // The smaller of the format's size and what is left behind pos: a size of 910 with 900 bytes
    // left gives 7200 bits, with 1500 left 7280.
    uint32_t left = PKT_BUF_SIZE - PH_Slot(pkt)->pos;
    uint32_t bytes = v->recPktSize == 1024 || v->recPktSize > left ? left : v->recPktSize;
    return bytes * 8;
}

// GiveRecordPktToLDI: a new DATA packet (stream 7) on the channel's credit
// to the media interface. 0, or 1 when no packet could be had (error 6).
int give_buffer(VoiceChan *v)
{
    PhAddr to = v->recordAddr, from = v->ownAddr;
    uint8_t *p = PH_AllocDataPacket(int(v->channel), 0, &to, &from);
    if (!p) {
        // Reported here, so callers that see 1 end the recording without a further error.
        voiceErrorEvent(v, v->recordAddr, 6, nullptr);
        return 1;
    }
    // Must come before the data pointer is taken, because the recorded speech starts at the pos
    // that holds once the command is opened.
    PB_AddCmd(p, kDataVerb, kDataStream);
    voiceRecordData.data = p + PH_Slot(p)->pos;
    voiceRecordData.bits = room_bits(v, p);
    voiceRecordData.queue = voiceQueue();
    voiceRecordData.owner = PH_PacketId(p);
    voiceRecordData.endOfStream = 0;
    int rc = GNI_RecvData(&v->media, 0, &voiceRecordData);
    if (rc != 0)
        dbg_msg("Error:DSP resource INBOUND QUEUE FULL, channel=%d,status=%x\n", int(v->channel), unsigned(rc));
    return 0;
}

// A recorded packet to the host with bits of data.
void send_packet(uint8_t *pkt, uint32_t bits)
{
    // The recorded length is known only now, so the command opened in give_buffer is closed here,
    // with its length in bits.
    PB_FinishCmd(pkt, int(bits));
    if (PH_PutPacket(pkt) != 0)
        PH_FreePacket(pkt);
}

// Counts the discarded data in bytes, while recTotal counts 16-bit words; send_finished's caller
// has to bring the two together.
void drop_packet(VoiceChan *v, uint8_t *pkt, uint32_t bits)
{
    v->recRemoved += bits / 8;
    PH_FreePacket(pkt);
}

// voiceReleaseRecordPkt: a held packet of a bits, its silence trimmed.
void release_packet(VoiceChan *v, uint8_t *pkt, uint32_t a)
{
    // Advances the position to the end of this packet before the markers are compared with it:
    // 7280 bits add 455 words. Dropped packets count as well, since marker positions refer to
    // everything recorded.
    v->recTotal += a / 16;
    // Without markers the whole packet shares the state the last one left: dropped in silence,
    // sent in sound.
    if (v->pendingMarkers == 0) {
        if (v->inSilence)
            drop_packet(v, pkt, a);
        else
            send_packet(pkt, a);
        return;
    }
    // Counts the markers inside the packet, from 16 when it begins in silence. That keeps apart
    // two cases with one marker: 1 means sound turning into silence, 17 silence turning into
    // sound.
    int passed = v->inSilence ? 16 : 0;
    uint32_t first = 0;
    while (v->pendingMarkers) {
        const VoiceMarker &m = v->markers[v->markerRead];
        // This marker belongs to a later packet and stays in the ring.
        if (m.position >= v->recTotal)
            break;
        // Only the first marker met is remembered, as that is where a packet that began in sound
        // must be cut.
        if (passed == 0 || passed == 16)
            first = m.position;
        // Lasts beyond this packet and decides how the next one begins.
        v->inSilence = m.kind;
        v->markerRead = uint8_t((v->markerRead + 1) % VOICE_MARKERS);
        v->pendingMarkers--;
        passed++;
    }
    if (passed == 0) {
        send_packet(pkt, a);
    } else if (passed == 1) {
        // Silence begins inside the packet: it keeps what lies before.
        int64_t kept = int64_t(a) - int64_t(v->recTotal - first) * 16;
        // The guard time can put the start of silence before this packet, part of which has then
        // already gone out. The signed result is negative in that case and the whole packet is
        // dropped.
        if (kept <= 0) {
            drop_packet(v, pkt, a);
            return;
        }
        // Worked through: a = 7280 bits, recTotal 910 and silence from word 800 leave 7280 - 110 *
        // 16 = 5520 bits, or 690 bytes. An alignment of 65 cuts that to 650, and 260 bytes are
        // counted as removed.
        uint32_t bytes = uint32_t(kept / 8);
        bytes -= bytes % (v->recAlign ? v->recAlign : 1);
        v->recRemoved += a / 8 - bytes;
        send_packet(pkt, bytes * 8);
    } else {
        // Began in silence or crossed more than one marker. No middle or tail piece is cut out, so
        // sound that resumes inside such a packet goes with it.
        drop_packet(v, pkt, a);
    }
}

// Needs at least one held packet; both callers make sure of that.
void release_oldest(VoiceChan *v)
{
    VoiceHeldPacket h = v->held[v->heldRead];
    // The slot is emptied before the packet is passed on, so free_held cannot free it a second
    // time.
    v->held[v->heldRead] = VoiceHeldPacket{};
    v->heldRead = uint8_t((v->heldRead + 1) % VOICE_HELD);
    v->heldCount--;
    if (h.pkt)
        release_packet(v, h.pkt, h.bits);
}

// Goes from oldest to newest, which keeps the speech in order and lets recTotal match the marker
// positions.
void release_all(VoiceChan *v)
{
    while (v->heldCount)
        release_oldest(v);
}

// Throws held packets away without sending or counting them. It looks at every slot, not just
// heldCount of them.
void free_held(VoiceChan *v)
{
    for (VoiceHeldPacket &h : v->held) {
        if (h.pkt)
            PH_FreePacket(h.pkt);
        h = VoiceHeldPacket{};
    }
    v->heldCount = 0;
    v->heldRead = v->heldWrite = 0;
}

// Marker positions and byte counts start from zero with each recording, so nothing may be left
// over from the last one.
void clear_recording(VoiceChan *v)
{
    free_held(v);
    v->recTotal = v->recRemoved = 0;
    memset(v->markers, 0, sizeof v->markers);
    v->markerRead = v->markerWrite = 0;
    v->pendingMarkers = 0;
    v->inSilence = 0;
}

// A returned record buffer: held back, or with hold 0 sent at once.
void buffer_returned(VoiceChan *v)
{
    uint8_t *pkt = v->returnedId ? PH_PacketOfId(v->returnedId) : nullptr;
    if (!pkt)
        return;
    // The DSP fills at most the room it was given.
    uint32_t room = room_bits(v, pkt), bits = v->returnedBits < room ? v->returnedBits : room;
    // Without holding there is no trimming: the packet bypasses release_packet and its markers.
    if (!v->holdRecPackets) {
        send_packet(pkt, bits);
        return;
    }
    // Holding the packets until the ring is full gives a silence mark, which is reported after the
    // silence began, time to arrive before the speech it refers to has left.
    if (v->heldCount == VOICE_HELD)
        release_oldest(v);
    v->held[v->heldWrite] = VoiceHeldPacket{pkt, bits};
    v->heldWrite = uint8_t((v->heldWrite + 1) % VOICE_HELD);
    v->heldCount++;
}

// Position is in 16-bit words from the start of the recording. Kind becomes inSilence when the
// marker is passed: 1 for silence, 0 for sound. Markers must be added in rising order, as
// release_packet stops at the first one beyond the packet.
void add_marker(VoiceChan *v, uint32_t position, uint8_t kind)
{
    if (v->pendingMarkers == VOICE_MARKERS)
        return; // the ring is full: the marker is lost, nothing overwritten
    v->markers[v->markerWrite] = VoiceMarker{position, kind};
    v->markerWrite = uint8_t((v->markerWrite + 1) % VOICE_MARKERS);
    v->pendingMarkers++;
}

// ---- DSP requests --------------------------------------------------------------------

void fill_record(const VoiceChan *v, HspRequest &q, bool silenceSound)
{
    // Zeroed first, so that fields not set below do not carry stack contents to the DSP.
    memset(&q, 0, sizeof q);
    q.mode = 2;
    q.urgent = 1;
    HspRecordValues &r = q.record;
    r.coding = speechFormatTable[v->recordFormat < 30 ? v->recordFormat : 0];
    r.agc = v->agc;
    r.silenceCompression = v->silenceCompression;
    r.silenceTimeoutMs = v->silenceTimeout;
    r.initialPlayMs = v->silComprStart;
    r.soundStopMs = v->silComprMiddle;
    r.action23 = uint8_t(v->recGain);
    r.action26 = v->silenceCtrl;
    r.action25 = v->sigPassControl;
    r.action27 = v->echoCtrl;
    r.startFlag = v->asrMode;
    r.beepFlag = v->recordBeep;
    r.beepMs = v->recordBeepLength;
    r.beepHz = v->recordBeepFreq;
    r.action29[0] = 2; // summation role: none
    // The partner of a summation is started without these values and keeps them at zero.
    if (silenceSound) {
        r.action33[0] = v->silenceSoundEnable;
        r.action33[1] = v->silenceDeglitch;
        r.action33[2] = v->soundDeglitch;
        r.action33[3] = v->silenceSoundThreshold;
    }
}

// Asks the DSP to stop recording. The end comes later as VE_REC_FINISHED, so the normal path stays
// in its state after this call.
void finish_record(VoiceChan *v)
{
    HspRequest q;
    memset(&q, 0, sizeof q);
    q.mode = 34;
    q.urgent = 1;
    q.beepFlag = v->recordBeep;
    if (int rc = GNI_Finish(&v->media, &q))
        dbg_msg("Error:RO_FINISH_VOICE_REC, ret=%d\n", rc);
}

void echo_off(VoiceChan *v)
{
    uint8_t q[2] = {5, 0};
    if (int rc = GNI_MediaCtrl(&v->media, 2, q))
        dbg_msg("Error:RO_EC_H110_OFF, ret=%d\n", rc);
}

// Finish: the echo canceller off in echo time-slot mode, else the DSP's.
void finish(VoiceChan *v)
{
    // Reads echoTslot, which to_idle clears, so finish() has to come first wherever both are
    // called.
    if (v->echoTslot)
        echo_off(v);
    else
        finish_record(v);
}

// Stops the partner channel of a summed recording; for any other recording it does nothing. It
// must run before to_idle, which forgets both the mode and the partner.
void finish_summation(VoiceChan *v)
{
    if (v->summationMode != 1)
        return;
    VoiceChan *s = voiceChanOf(v->sumChannel);
    if (!s || !s->media.iface)
        return;
    HspRequest q;
    memset(&q, 0, sizeof q);
    q.mode = 34;
    q.urgent = 1;
    q.beepFlag = s->recordBeep;
    if (int rc = GNI_Finish(&s->media, &q))
        dbg_msg("Error:RO_FINISH_VOICE_REC_SUMMATION, ret=%d\n", rc);
}

// Asks for the end of the inbound stream. The buffers still out then come back in R_WAIT_EOS, the
// last of them with returnedEnd set.
void end_inbound(VoiceChan *v)
{
    if (int rc = GNI_StreamCtrl(&v->media, 0, nullptr))
        dbg_msg("Error:RO_END_INBOUND_STREAM, ret=%d\n", rc);
}

// _voiceReturnToRecIdle.
void to_idle(VoiceChan *v)
{
    uint32_t was = v->recordState;
    // Idle and the summation partner have nothing outstanding. For the rest the held packets are
    // freed and the inbound side is flushed.
    if (was >= R_WAIT_START && was <= R_INBOUND_WAIT_NEW) {
        free_held(v);
        if (v->media.iface && GNI_Reset(&v->media, 1, 2) != 0)
            dbg_msg("Error:INBOUND FLUSH, channel=%d\n", int(v->channel));
    }
    // A HOLD_AGAIN that came while the stream was ending was only noted as mode 2; it takes effect
    // now that the last packets are out.
    if (was == R_WAIT_EOS && v->recReleaseMode == 2) {
        v->recReleaseMode = 0;
        v->holdRecPackets = 1;
    }
    // These settings hold for one recording and must be given again for the next.
    v->echoTslot = 0;
    v->dataflowCtrl = 0;
    v->asrMode = 0;
    v->recordBeep = 0;
    v->summationMode = 2;
    v->sumChannel = 0;
    // Set before voiceIdleCheck, which should see the machine idle.
    v->recordState = R_IDLE;
    voiceIdleCheck(v);
}

// The DSP's density of channels per group (from its capabilities).
uint32_t group_density()
{
    // Never 0, because callers divide by it.
    const DspCapabilities *c = ADM_DSPCapReport();
    return c && (c->second & 0xFF) ? (c->second & 0xFF) : 1;
}

// StartRecordCmd: true when the request went to the DSP (or was refused by
// it), false when the summation failed before it (the machine is idle).
bool start_record(VoiceChan *v)
{
    v->holdRecPackets = 1;
    v->recPktSize = packet_size(v->recordFormat);
    v->recAlign = alignment(v->recordFormat);
    // In this mode packets go out as they come, untrimmed, just as after a VE_RELEASE_HELD.
    if (v->asrMode == 1) {
        v->recReleaseMode = 1;
        v->holdRecPackets = 0;
    }
    HspRequest q;
    fill_record(v, q, true);
    // The partner is started before the channel itself, so a partner that is busy, in another
    // group or refused leaves nothing to undo on this channel's DSP side.
    if (v->summationMode == 1) {
        VoiceChan *s = voiceChanOf(v->sumChannel);
        if (!s || GNI_Fetch(int(s->channel), &s->media) != 0 || !s->media.iface) {
            crash("no GNI resource in StartSummation ch %d", int(v->sumChannel));
            v->holdRecPackets = 0;
            to_idle(v);
            return false;
        }
        // Channels count from 2: with a density of 4, channels 2 and 5 share group 0 and may be
        // summed, while channel 6 is in group 1.
        uint32_t density = group_density();
        const char *error = nullptr;
        int code = 0;
        // All three machines of the partner must be idle, not just its record machine.
        if (s->playState || s->recordState || s->confState) {
            code = 264;
            error = "Summed Channel Not Idle";
        } else if ((v->channel - 2) / density != (s->channel - 2) / density) {
            code = 265;
            error = "Summation Channels Not Of Same Group";
        } else {
            HspRequest partner;
            // The partner records with this channel's settings, not its own; only the summation
            // role differs.
            fill_record(v, partner, false);
            partner.record.action29[0] = 3;
            if (GNI_Start(&s->media, &partner) != 0) {
                code = 259;
                error = "Summed Resource Aloc Error";
            } else {
                // Marks the partner as busy, so that it fails the idle check above if another
                // channel asks for it.
                s->recordState = R_SUM_STANDBY;
                q.record.action29[0] = 1;
                // The partner's place within its group: channel 5 at a density of 4 gives 3.
                q.record.action29[1] = uint16_t((s->channel - 2) % density);
                v->holdRecPackets = 0;
            }
        }
        if (error) {
            // Sent before to_idle, and false then tells start() to leave the state alone.
            voiceErrorEvent(v, v->recordAddr, code, error);
            v->holdRecPackets = 0;
            to_idle(v);
            return false;
        }
    }
    int rc = GNI_Start(&v->media, &q);
    if (rc) {
        voiceErrorEvent(v, v->recordAddr, 259, "Resource Aloc Err");
        // The partner may already be running; it is stopped while sumChannel still names it.
        finish_summation(v);
        to_idle(v);
        dbg_msg("Error:RO_START_VOICE_REC, ret=%d\n", rc);
    }
    return true;
}

// Echo time-slot recording's requests before START; true to go on.
bool start_echo_slot(VoiceChan *v)
{
    // Tried once: the flag is cleared even if the reset fails.
    if (v->echoResetPending) {
        uint8_t q[2] = {2, 0};
        if (int rc = GNI_MediaCtrl(&v->media, 2, q))
            dbg_msg("Error:RO_rec_ECHO_CANCELLER_RESET, ret=%d\n", rc);
        v->echoResetPending = 0;
    }
    uint32_t flow = v->dataflowCtrl;
    if (int rc = GNI_Config(&v->media, 4, &flow))
        dbg_msg("Error:RO_REC_GAIN, ret=%d\n", rc);
    uint8_t task[2] = {3, 0};
    if (int rc = GNI_MediaCtrl(&v->media, 2, task))
        dbg_msg("Error:RO_START_TASK_EC_H110, ret=%d\n", rc);
    // The pass-through value is sent in units of 5 and the threshold in units of 10, rounded down:
    // 100 becomes 20 and 45 becomes 4.
    uint8_t on[4] = {4, v->vadCtrl, uint8_t(v->vadPassthru / 5), uint8_t(v->vadThresh / 10)};
    if (int rc = GNI_MediaCtrl(&v->media, 2, on))
        dbg_msg("Error:RO_EC_H110_ON, ret=%d\n", rc);
    // With this setting no speech passes through packets, so start() stops here: no buffers are
    // given out, and the DSP's start report is awaited in its own state.
    if (v->dataflowCtrl == 2) {
        v->recordState = R_WAIT_ECHO_SLOT;
        return false;
    }
    return true;
}

// Begins a recording: checks the format, prepares the echo slot if asked for, hands out the
// buffers and only then starts the DSP, so that it has room to record into from the first moment.
void start(VoiceChan *v)
{
    if (!record_format_ok(v)) {
        voiceErrorEvent(v, v->recordAddr, 9, "Unsupported Record Codec");
        to_idle(v);
        return;
    }
    if (v->echoTslot && !start_echo_slot(v))
        return;
    clear_recording(v);
    // Needed before the first give_buffer, which works out the room from recPktSize.
    v->recPktSize = packet_size(v->recordFormat);
    v->recAlign = alignment(v->recordFormat);
    // Buffers given before the state changes return to an idle machine
    // (and are freed) if the start goes no further.
    v->recordState = R_WAIT_START;
    for (int i = 0; i < kBuffersAtStart; i++) {
        if (give_buffer(v) != 0) {
            // The state is already R_WAIT_START, so to_idle also flushes the buffers given so far.
            to_idle(v);
            return;
        }
    }
    v->recFrameDuration = (v->recordFormat == 22 || v->recordFormat == 23) ? 20 : 30;
    // In echo slot mode the requests have been made already. On false the machine is idle again
    // and must not be moved on.
    if (!v->echoTslot && !start_record(v))
        return;
    v->recordState = R_WAIT_START;
}

// Splits the count the way voiceSendEvent joins it again: 70000 is sent as the words 4464 and 1.
void send_finished(VoiceChan *v, uint32_t bytes)
{
    memset(v->eventData, 0, sizeof v->eventData);
    v->eventData[0] = uint16_t(bytes);
    v->eventData[1] = uint16_t(bytes >> 16);
    voiceSendEvent(v, v->recordAddr, VEV_RECORD_FINISHED);
}

// For buffers that come back when nothing is being recorded: freed without being sent or replaced.
void free_returned(VoiceChan *v)
{
    if (uint8_t *p = v->returnedId ? PH_PacketOfId(v->returnedId) : nullptr)
        PH_FreePacket(p);
}

// A state of inbound streaming met an event it does not expect.
void inbound_unexpected(VoiceChan *v, const char *name, int event)
{
    char text[48];
    ksnprintf(text, sizeof text, "%s=%d", name, event);
    voiceDiagnostic(v, v->recordAddr, text);
}

// The VAD, sound and silence reports of states 2 and 3; false: a VAD report
// could not be sent.
bool report(VoiceChan *v, int event)
{
    // A failed VAD report makes the caller end the recording; the result of a sound or silence
    // report is ignored.
    switch (event) {
    case VE_VAD_STARTED:
        return voiceSendEvent(v, v->recordAddr, VEV_VAD_SPEECH_STARTED) == 0;
    case VE_VAD_ENDED:
        return voiceSendEvent(v, v->recordAddr, VEV_VAD_SPEECH_ENDED) == 0;
    case VE_SOUND_STARTED:
        voiceSendEvent(v, v->recordAddr, VEV_SOUND_STARTED);
        return true;
    case VE_SILENCE_STARTED:
        voiceSendEvent(v, v->recordAddr, VEV_SILENCE_STARTED);
        return true;
    default:
        return true;
    }
}

// Handler of the idle state. It returns -1 for an event it does not know, as the handlers of
// states 1 to 3 do.
int voiceRecIdle(VoiceChan *v, int event, uint8_t *)
{
    switch (event) {
    case VE_START_RECORD:
        start(v);
        return 0;
    // Streaming gives out no buffers and clears no counters, since the data does not pass through
    // this machine.
    case VE_START_INBOUND: {
        HspRequest q;
        fill_record(v, q, true);
        if (int rc = GNI_Start(&v->media, &q)) {
            voiceErrorEvent(v, v->recordAddr, 259, "Resource Aloc Err");
            dbg_msg("Error:RO_START_VOICE_REC, ret=%d\n", rc);
        }
        v->recordState = R_INBOUND_WAIT_START;
        return 0;
    }
    case VE_FINISH_INBOUND:
        voiceSendEvent(v, v->recordAddr, VEV_INBOUND_FINISHED);
        return 0;
    case VE_HOLD_AGAIN:
        v->recReleaseMode = 0;
        v->holdRecPackets = 1;
        return 0;
    // Buffers flushed by to_idle, or still on their way when it ran, end up here.
    case VE_REC_BUFFER:
        free_returned(v);
        return 0;
    case VE_FINISH_RECORD: case VE_RESET: case VE_PLAY_FORMAT: case VE_REC_FORMAT: case VE_PLAY_DURATION:
    case VE_REC_DURATION: case VE_RELEASE_HELD: case VE_VAD_STARTED: case VE_VAD_ENDED:
    case VE_SOUND_STARTED: case VE_SILENCE_STARTED:
        return 0;
    default:
        return -1;
    }
}

int voiceRecWaitForStart(VoiceChan *v, int event, uint8_t *)
{
    switch (event) {
    case VE_REC_STARTED:
        if (voiceSendEvent(v, v->recordAddr, VEV_RECORD_STARTED) == 0) {
            v->recordState = R_RECORDING;
        } else {
            // A host that could not be told of the start gets no recording.
            finish(v);
            to_idle(v);
        }
        return 0;
    case VE_FINISH_RECORD:
        // A finish that overtakes the start still gives the host both events in order, a start and
        // then an end with 0 bytes.
        voiceSendEvent(v, v->recordAddr, VEV_RECORD_STARTED);
        send_finished(v, 0);
        finish(v);
        to_idle(v);
        return 0;
    case VE_HOLD_AGAIN:
        v->recReleaseMode = 0;
        v->holdRecPackets = 1;
        return 0;
    // Whatever comes back before the start was announced is not passed to the host.
    case VE_REC_BUFFER:
        free_returned(v);
        return 0;
    case VE_START_RECORD: case VE_PLAY_FORMAT: case VE_REC_FORMAT: case VE_PLAY_DURATION:
    case VE_REC_DURATION: case VE_RELEASE_HELD: case VE_FINISH_INBOUND: case VE_VAD_STARTED:
    case VE_VAD_ENDED: case VE_SOUND_STARTED: case VE_SILENCE_STARTED:
        return 0;
    default:
        return -1;
    }
}

// The main state: buffers go round between media interface, ring and host while the DSP's marks
// are collected. A finish command only asks the DSP to stop; the state changes when
// VE_REC_FINISHED arrives.
int voiceRecRecording(VoiceChan *v, int event, uint8_t *)
{
    switch (event) {
    case VE_REC_BUFFER:
        // The returned buffer is dealt with before a new one is requested, so it is not lost to a
        // shortage of packets; to_idle may still discard it if it was being held.
        buffer_returned(v);
        if (give_buffer(v) != 0) {
            finish(v);
            to_idle(v);
        }
        return 0;
    case VE_FINISH_RECORD:
        finish(v);
        return 0;
    case VE_SILENCE_MARK: {
        uint32_t at = event32(v, 2), guard = voiceGuardTimeTable[v->recordFormat < 30 ? v->recordFormat : 0];
        // Moves the start of silence back by the guard, but not below 0: for format 0, with a
        // guard of 400, a mark at 1000 becomes 600 and one at 300 becomes 0. Without the test the
        // unsigned difference would wrap to a huge position.
        add_marker(v, at > guard ? at - guard : 0, 1);
        return 0;
    }
    case VE_SOUND_MARK:
        // The position begins one word earlier than in a silence mark, and no guard is applied.
        add_marker(v, event32(v, 1), 0);
        return 0;
    case VE_REC_FINISHED:
        // The DSP is done, but recorded buffers may still be out. Ending the stream brings them
        // back, and the host is told only after the last one.
        end_inbound(v);
        finish_summation(v);
        v->recordState = R_WAIT_EOS;
        return 0;
    case VE_RELEASE_HELD:
        // Empties the ring before holding is switched off; otherwise packets sent directly would
        // overtake older ones.
        release_all(v);
        v->recReleaseMode = 1;
        v->holdRecPackets = 0;
        return 0;
    case VE_VAD_STARTED: case VE_VAD_ENDED: case VE_SOUND_STARTED: case VE_SILENCE_STARTED:
        if (!report(v, event)) {
            finish(v);
            to_idle(v);
        }
        return 0;
    case VE_START_RECORD: case VE_PLAY_FORMAT: case VE_REC_FORMAT: case VE_PLAY_DURATION:
    case VE_REC_DURATION: case VE_HOLD_AGAIN: case VE_FINISH_INBOUND:
        return 0;
    default:
        return -1;
    }
}

// Collects the remaining buffers until the end of the stream. The DSP has already finished, so the
// ways out call to_idle without finish().
int voiceRecWaitForEOS(VoiceChan *v, int event, uint8_t *)
{
    switch (event) {
    case VE_REC_BUFFER:
        if (v->returnedBits != kNoBuffer)
            buffer_returned(v);
        if (v->returnedEnd) {
            // Trimming changes both counters, so the ring must be empty before the total is worked
            // out.
            release_all(v);
            // recTotal is in words and recRemoved in bytes: 910 words with 260 bytes removed give
            // (910 - 130) * 2 = 1560 bytes.
            send_finished(v, (v->recTotal - v->recRemoved / 2) * 2);
            to_idle(v);
        } else if (give_buffer(v) != 0) {
            to_idle(v);
        }
        return 0;
    case VE_HOLD_AGAIN:
        // Only noted here, so that packets still arriving are treated as before; to_idle switches
        // holding back on.
        v->recReleaseMode = 2;
        return 0;
    case VE_VAD_STARTED: case VE_VAD_ENDED: case VE_SOUND_STARTED: case VE_SILENCE_STARTED:
        if (!report(v, event))
            to_idle(v);
        return 0;
    case VE_START_RECORD: case VE_FINISH_RECORD: case VE_PLAY_FORMAT: case VE_REC_FORMAT:
    case VE_PLAY_DURATION: case VE_REC_DURATION: case VE_RELEASE_HELD: case VE_FINISH_INBOUND:
        return 0;
    default:
        return -1;
    }
}

// Recording through the echo canceller's time slot, before its start is reported. It is stopped
// with echo_off, not with a finish request for a recording.
int voiceRecWaitEchoCTSlot(VoiceChan *v, int event, uint8_t *)
{
    if (event == VE_REC_STARTED) {
        if (voiceSendEvent(v, v->recordAddr, VEV_RECORD_STARTED) == 0) {
            v->recordState = R_ECHO_SLOT;
        } else {
            echo_off(v);
            to_idle(v);
        }
    } else if (event == VE_FINISH_RECORD) {
        // The finish came first. The start is still reported, and R_ECHO_SLOT then waits for the
        // DSP's end to report the finish.
        echo_off(v);
        if (voiceSendEvent(v, v->recordAddr, VEV_RECORD_STARTED) == 0)
            v->recordState = R_ECHO_SLOT;
        else
            to_idle(v);
    }
    return 0;
}

int voiceRecEchoCTSlot(VoiceChan *v, int event, uint8_t *)
{
    if (event == VE_REC_FINISHED) {
        // The speech did not travel in DATA packets, so the byte count is 0.
        send_finished(v, 0);
        finish_summation(v);
        to_idle(v);
    } else if (event == VE_FINISH_RECORD) {
        echo_off(v);
    }
    return 0;
}

int voiceRecInboundWaitStart(VoiceChan *v, int event, uint8_t *)
{
    switch (event) {
    case VE_REC_STARTED:
        if (voiceSendEvent(v, v->recordAddr, VEV_INBOUND_STARTED) == 0) {
            v->recordState = R_INBOUND_START;
        } else {
            finish_record(v);
            to_idle(v);
        }
        return 0;
    case VE_FINISH_INBOUND:
        // Stopped before its start was seen. The start is announced anyway, so that the
        // INBOUND_FINISHED sent by the next state has its counterpart.
        finish_record(v);
        if (voiceSendEvent(v, v->recordAddr, VEV_INBOUND_STARTED) == 0)
            v->recordState = R_INBOUND_START;
        else
            to_idle(v);
        return 0;
    default:
        inbound_unexpected(v, "voiceInboundWaitStart", event);
        return 0;
    }
    return 0;
}

int voiceRecInboundStart(VoiceChan *v, int event, uint8_t *)
{
    switch (event) {
    case VE_REC_FORMAT:
    case VE_REC_DURATION:
        // A new format or duration needs a stopped DSP; the restart follows when the end is
        // reported in R_INBOUND_FMT.
        finish_record(v);
        v->recordState = R_INBOUND_FMT;
        return 0;
    case VE_REC_FINISHED:
        voiceSendEvent(v, v->recordAddr, VEV_INBOUND_FINISHED);
        to_idle(v);
        return 0;
    case VE_FINISH_INBOUND:
        // Stays in this state: the host hears of the end when the DSP confirms it.
        finish_record(v);
        return 0;
    // Nothing is held in streaming; listed so that it causes no diagnostic.
    case VE_RELEASE_HELD:
        return 0;
    default:
        inbound_unexpected(v, "voiceInboundStart", event);
        return 0;
    }
    return 0;
}

int voiceRecInboundFmtAndDuration(VoiceChan *v, int event, uint8_t *)
{
    switch (event) {
    case VE_REC_FINISHED: {
        v->recordState = R_INBOUND_WAIT_NEW;
        HspRequest q;
        // Built only now, so the request carries the settings that hold after the change.
        fill_record(v, q, true);
        if (int rc = GNI_Start(&v->media, &q)) {
            voiceErrorEvent(v, v->recordAddr, 259, "Resource Aloc Err");
            dbg_msg("Error:RO_START_VOICE_REC, ret=%d\n", rc);
        }
        return 0;
    }
    case VE_FINISH_INBOUND:
        finish_record(v);
        // The finish cancels the restart: R_INBOUND_START takes the DSP's end report and closes
        // the stream.
        v->recordState = R_INBOUND_START;
        return 0;
    case VE_REC_DURATION:
        return 0;
    default:
        inbound_unexpected(v, "voiceInboundFmtAndDuration", event);
        return 0;
    }
    return 0;
}

int voiceRecInboundWaitNewFDStart(VoiceChan *v, int event, uint8_t *)
{
    switch (event) {
    case VE_REC_STARTED:
        // The host is not told of the restart, having had INBOUND_STARTED at the beginning.
        v->recordState = R_INBOUND_START;
        return 0;
    case VE_FINISH_INBOUND:
        finish_record(v);
        v->recordState = R_INBOUND_START;
        return 0;
    case VE_HOLD_AGAIN:
        return 0;
    default:
        inbound_unexpected(v, "voiceInboundWaitNewFDStart", event);
        return 0;
    }
    return 0;
}

// The partner of a summed recording sits here and ignores everything but the end of its own DSP
// request, which finish_summation on the other channel brings about. A reset is handled before the
// table and works here too.
int voiceRecSumStandby(VoiceChan *v, int event, uint8_t *)
{
    if (event == VE_REC_FINISHED)
        to_idle(v);
    return 0;
}

} // namespace

extern "C" {

// The handlers of the states into the table (record).
void voiceRecInitStates(VoiceStateFn *table)
{
    // Entries left null are recognised by voiceRecordMachine, which then returns to idle.
    for (int st = 0; st < VOICE_REC_STATES; st++)
        table[st] = nullptr;
    table[R_IDLE] = voiceRecIdle;
    table[R_WAIT_START] = voiceRecWaitForStart;
    table[R_RECORDING] = voiceRecRecording;
    table[R_WAIT_EOS] = voiceRecWaitForEOS;
    table[R_WAIT_ECHO_SLOT] = voiceRecWaitEchoCTSlot;
    table[R_ECHO_SLOT] = voiceRecEchoCTSlot;
    table[R_INBOUND_WAIT_START] = voiceRecInboundWaitStart;
    table[R_INBOUND_START] = voiceRecInboundStart;
    table[R_INBOUND_FMT] = voiceRecInboundFmtAndDuration;
    table[R_INBOUND_WAIT_NEW] = voiceRecInboundWaitNewFDStart;
    table[R_SUM_STANDBY] = voiceRecSumStandby;
}

// Entry point for record events; it hands back the handler's answer. The packet is passed along
// because the handler type asks for it, but the record handlers do not use it.
int voiceRecordMachine(VoiceChan *v, int event, uint8_t *pkt)
{
    // Taken ahead of the lookup, so it ends a recording in any state; no RECORD_FINISHED is sent
    // on this path.
    if (event == VE_RESET) {
        to_idle(v);
        return 0;
    }
    VoiceStateFn handler = voiceStateHandler(VOICE_RECORD_MACHINE, v->recordState);
    if (!handler) {
        to_idle(v);
        return 0;
    }
    return handler(v, event, pkt);
}

} // extern "C"
