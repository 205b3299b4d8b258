// Caller-ID detection: switches the DSP's caller-ID receiver (Bell 202 or
// V.23 FSK, by type) on and off, reassembles the message the DSP delivers
// in segments and sends the whole message, the receiver's state changes
// and its errors to the host. A segment event carries a length word n (the
// 16-bit words after it), the message's total length, the segment's
// offset and its bytes: at most 2n - 4 of them.
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "hsp_req.h"
#include "sdt.h"

namespace {

// The values index kStateNames and the transition table, so a new state needs a row in both.
// DISABLED is 0, which is also what a zeroed record holds.
enum CidState : uint16_t { DISABLED = 0, READY = 1, ERROR = 2, CID_STATE_COUNT = 3 };
enum CidEvent {
    START_DETECTION = 0, FINISH_DETECTION = 1, DETECTION_STARTED = 2, DETECTION_FINISHED = 3,
    CHECKSUM_ERROR = 4, DATA_AVAILABLE = 5, CID_EVENT_COUNT = 6,
};
enum { TRACE_ST = 0x0001, TRACE_EV = 0x0002, TRACE_PKT = 0x0004, TRACE_CID = 0x0008, TRACE_EX = 0x8000 };
enum {
    EV_SIGNAL_DETECTION = 6, EV_CALLER_ID_STARTED = 9, EV_CALLER_ID_FINISHED = 10, EV_CID_ERROR_REPORT = 11,
    TAG_CALLER_ID_DATA = 49, TAG_CALLER_ID_DATA_LENGTH = 50, TAG_CID_ERROR_VALUE = 52,
    ERR_CHECKSUM = 1, ERR_SEQUENCE = 2, ERR_FINISH_CUT = 3, ERR_TYPE = 4,
};
// A message may hold at most 257 bytes. Both segment handlers check this limit before they let a
// segment be copied.
constexpr int kMessageRoom = 257;
// With 49 words a segment brings at most 2 * 49 - 4 = 94 bytes, so a longer message needs several
// segments.
constexpr int kMaxWords = 49; // data words a DSP event message holds

// One record for each signal-detection channel. While a message is under way, received is both the
// count of bytes stored and the offset the next segment must have.
struct CallerIdDetector {
    SDT_Channel *sdt;
    uint16_t state;
    PhAddr hostAddress;   // reply address of the latest START or FINISH
    uint8_t callerIdType; // kept from START to START
    // Set by a FINISH in READY and used up by the DSP's finished event, which arrives when the
    // state is already DISABLED.
    uint8_t messageCut;   // a FINISH ended a message that had begun
    uint16_t received;
    uint16_t expected;    // 0 when no message is under way
    uint8_t message[258];
    uint16_t traceFlags;
};

CallerIdDetector *CallerIdDetectorArray = nullptr;
int NumberCIDChannels = 0;

// The parser stores the one-byte type straight into the record at this offset. A START without the
// tag leaves the field alone and so runs with the type already there.
TPI_Entry sdtStartCallerID_TPI[] = {
    {48, 0, int32_t(offsetof(CallerIdDetector, callerIdType)), nullptr, nullptr, 1}, // CALLER_ID_TYPE
    TPI_END,
};

const char *const kStateNames[CID_STATE_COUNT] = {"DISABLED", "READY", "ERROR"};
const char *const kEventNames[CID_EVENT_COUNT] = {"START_DETECTION", "FINISH_DETECTION", "DETECTION_STARTED",
                                                   "DETECTION_FINISHED", "CHECKSUM_ERROR", "DATA_AVAILABLE"};
static_assert(std::size(kStateNames) == CID_STATE_COUNT && std::size(kEventNames) == CID_EVENT_COUNT, "names");

const char *state_name(unsigned s) { return s < CID_STATE_COUNT ? kStateNames[s] : "UNKNOWN STATE"; }
const char *event_name(unsigned e) { return e < CID_EVENT_COUNT ? kEventNames[e] : "UNKNOWN EVENT"; }

// Gives null for a null channel, before initialization and for a channel past the array. The three
// entry points then do nothing.
CallerIdDetector *of(SDT_Channel *c)
{
    if (!c || !CallerIdDetectorArray || c->channel >= NumberCIDChannels)
        return nullptr;
    return &CallerIdDetectorArray[c->channel];
}

int channel_of(const CallerIdDetector *d) { return d->sdt->channel; }

void update_state(CallerIdDetector *d, uint16_t s)
{
    if (d->traceFlags & TRACE_ST)
        vt_print("CallerId Ch=%02d State=%s->%s\n", channel_of(d), state_name(d->state), state_name(s));
    d->state = s;
}

// Only the counters are reset. The old bytes stay in the buffer but no longer count, because a new
// message is written from offset 0.
void clear_counters(CallerIdDetector *d) { d->received = d->expected = 0; }

// Opens an event addressed to the sender of the latest START or FINISH. It returns null when no
// packet is to be had, and the callers then drop the event.
uint8_t *begin(CallerIdDetector *d, int event)
{
    uint8_t *p = PH_AllocPacketRequired(channel_of(d), 0, &d->hostAddress, &d->sdt->ownAddress);
    if (p)
        PB_AddCmd(p, SDT_VERB_EVENT, event);
    return p;
}

// Takes over the packet. When it can't be queued it is still owned here and has to be freed, or it
// would leak.
void send(uint8_t *p)
{
    PB_FinishCmd(p, 0);
    if (PH_PutPacket(p) != 0)
        PH_FreePacket(p);
}

void send_plain(CallerIdDetector *d, int event)
{
    if (uint8_t *p = begin(d, event))
        send(p);
}

// The trace comes before the packet is requested, so the error shows in the trace even when no
// packet can be had for the host.
void SendCallerIdError(CallerIdDetector *d, int code)
{
    if (d->traceFlags & TRACE_EX)
        vt_print("Error Detected chan=%02d ErrorCode=%02d\n", channel_of(d), code);
    if (uint8_t *p = begin(d, EV_CID_ERROR_REPORT)) {
        PB_AddTag(p, TAG_CID_ERROR_VALUE, 1, 0, uint32_t(code));
        send(p);
    }
}

// A cut message is told by an error tag with value 3 inside the finished event, not by an error
// event of its own.
void send_finished(CallerIdDetector *d, bool cut)
{
    if (uint8_t *p = begin(d, EV_CALLER_ID_FINISHED)) {
        if (cut)
            PB_AddTag(p, TAG_CID_ERROR_VALUE, 1, 0, ERR_FINISH_CUT);
        send(p);
    }
}

// Called only when received equals expected, so both the length tag and the data tag describe the
// whole message. The caller must clear the counters afterwards.
void send_message(CallerIdDetector *d)
{
    if (d->traceFlags & TRACE_CID)
        vt_print("SendCallerIdMessage chan=%02d len=%02d\n", channel_of(d), d->received);
    if (uint8_t *p = begin(d, EV_SIGNAL_DETECTION)) {
        PB_AddTag(p, TAG_CALLER_ID_DATA_LENGTH, 33, 0, d->received);
        PB_AddTag(p, TAG_CALLER_ID_DATA, 0, d->received, reinterpret_cast<uintptr_t>(d->message));
        send(p);
    }
}

// ---- the DSP requests -------------------------------------------------------------

int EnableDspCallerIdDetection(CallerIdDetector *d, uint8_t *pkt)
{
    // The address is taken before the tags are parsed, so a type error is already reported to the
    // sender of this START.
    d->hostAddress = PP_Reply(pkt);
    int rc = PP_ParseAllTags(d, pkt, sdtStartCallerID_TPI);
    if (rc != 0)
        return rc;
    // Types 10, 11 and 12 are accepted. Type 13, for example, sends error 4 and returns nonzero
    // before the DSP is asked, so a disabled detector stays DISABLED.
    if (d->callerIdType < 10 || d->callerIdType > 12) {
        SendCallerIdError(d, ERR_TYPE);
        return VB_MALFORMED;
    }
    HspRequest q;
    memset(&q, 0, sizeof q);
    q.mode = 22;
    q.urgent = SDF_PacketPriority(pkt);
    q.bytes[0] = d->callerIdType;
    rc = GNI_Start(&d->sdt->media, &q);
    if (rc != 0)
        vt_print("Error:RO_START_CALLER_ID_DETECTION, Ch=%02d,rc=%d\n", channel_of(d), rc);
    return rc;
}

int DisableDspCallerIdDetection(CallerIdDetector *d, uint8_t *pkt)
{
    // From here on events go to the sender of the FINISH, including the DSP's finished event that
    // follows later.
    d->hostAddress = PP_Reply(pkt);
    HspRequest q;
    memset(&q, 0, sizeof q);
    q.mode = 46;
    q.urgent = SDF_PacketPriority(pkt);
    int rc = GNI_Finish(&d->sdt->media, &q);
    if (rc != 0)
        vt_print("Error:RO_FINISH_CALLER_ID_DETECTION, Ch=%02d, rc=%d\n", channel_of(d), rc);
    return rc;
}

// ---- segments ---------------------------------------------------------------------------

struct Segment {
    int words; // the length word, cut to what the message holds
    int total, offset, length;
    const uint8_t *bytes;
};

// Reads three words at byte 6 of the message (length word, total, offset) and takes the data from
// byte 12. memcpy avoids any demand on the alignment of the words.
Segment segment_of(const ZQ_MSG *msg)
{
    const uint8_t *m = reinterpret_cast<const uint8_t *>(msg);
    uint16_t w[3];
    memcpy(w, m + 6, sizeof w);
    Segment s;
    // The cut keeps the later copy within the event message, whatever the length word says.
    s.words = w[0] > kMaxWords ? kMaxWords : w[0];
    s.total = w[1];
    s.offset = w[2];
    s.bytes = m + 12;
    // The length word also counts the total and offset words, hence the 4 bytes less. With n = 15
    // there is room for 26 bytes; below 2 there is none.
    int room = s.words >= 2 ? 2 * s.words - 4 : 0;
    // An offset at or past the total gives 0, never a negative length that would turn into a huge
    // size_t in the copy. With total 120 and offset 94, 26 bytes are left.
    int left = s.total > s.offset ? s.total - s.offset : 0;
    s.length = left < room ? left : room;
    return s;
}

// A length word below 2 gives no segment, and a message of no bytes is none.
bool has_segment(const Segment &s) { return s.words >= 2 && s.total > 0; }

// The caller must have checked that offset plus length fits the message room. For a total of 120,
// a first segment of 94 bytes sets expected to 120; a second of 26 at offset 94 brings received to
// 120, and the message is sent.
void ReceivedGoodMessageSegment(CallerIdDetector *d, const Segment &s)
{
    if (d->expected == 0)
        d->expected = uint16_t(s.total);
    memcpy(d->message + s.offset, s.bytes, size_t(s.length));
    d->received = uint16_t(d->received + s.length);
    if (d->received == d->expected) {
        send_message(d);
        clear_counters(d);
    }
}

void segment_in_ready(CallerIdDetector *d, const ZQ_MSG *msg)
{
    Segment s = segment_of(msg);
    if (d->traceFlags & TRACE_EV)
        vt_print("CallerID Data Ch=%02d Len=%02d EvtCnt=(%02d,%02d) Xfer=%02d\n", channel_of(d), s.words, s.total,
                 s.offset, s.length);
    // A segment continues the message only if its total is unchanged and its offset equals the
    // bytes received, so a repeated or skipped segment fails. A total of 300 in 94-byte segments
    // fails at the third, as 188 + 94 exceeds 257.
    bool inSequence = has_segment(s) && (d->expected == 0 || d->expected == s.total) && d->received == s.offset &&
                      d->received + s.length <= s.total && d->received + s.length <= kMessageRoom;
    if (inSequence) {
        ReceivedGoodMessageSegment(d, s);
        return;
    }
    // The partial message is given up here in both cases below. Clearing first lets the restart
    // take its total from the new segment.
    clear_counters(d);
    // A segment at offset 0 is the start of a new message. Error 2 reports the lost one, and the
    // new one is received without leaving READY.
    if (has_segment(s) && s.offset == 0 && s.length <= kMessageRoom) {
        SendCallerIdError(d, ERR_SEQUENCE);
        ReceivedGoodMessageSegment(d, s);
        return;
    }
    // Nothing can be made of a segment from the middle of a message, so the detector waits in
    // ERROR for one with offset 0.
    update_state(d, ERROR);
    SendCallerIdError(d, ERR_SEQUENCE);
}

void segment_in_error(CallerIdDetector *d, const ZQ_MSG *msg)
{
    Segment s = segment_of(msg);
    if (d->traceFlags & TRACE_EV)
        vt_print("CallerID chan=%02d Len=%02d EvtCnt=(%02d,%02d) Xfer=%02d\n", channel_of(d), s.words, s.total,
                 s.offset, s.length);
    // Segments from the middle of a message are skipped without a further report, since the error
    // went out on entry to ERROR.
    if (!has_segment(s) || s.offset != 0 || s.length > kMessageRoom)
        return;
    clear_counters(d);
    // The state is READY before the segment is taken, so the following segments go through the
    // sequence check there.
    update_state(d, READY);
    ReceivedGoodMessageSegment(d, s);
}

// ---- the states -------------------------------------------------------------------------

struct Input {
    uint8_t *pkt;       // START and FINISH
    const ZQ_MSG *msg;  // DSP events
};

// Data that still arrives after a FINISH falls into the default case and is dropped.
void CallerIdDetectionDisabled(CallerIdDetector *d, int event, const Input &in)
{
    switch (event) {
    case START_DETECTION:
        // Only a START with valid tags and type that the DSP request accepts enables the detector.
        // After any failure it stays DISABLED.
        if (EnableDspCallerIdDetection(d, in.pkt) == 0)
            update_state(d, READY);
        break;
    case FINISH_DETECTION:
        DisableDspCallerIdDetection(d, in.pkt);
        break;
    case DETECTION_STARTED:
        send_plain(d, EV_CALLER_ID_STARTED);
        break;
    case DETECTION_FINISHED: {
        bool cut = d->messageCut != 0;
        // Cleared as soon as it is read, so the cut is reported with one finished event only.
        d->messageCut = 0;
        send_finished(d, cut);
        break;
    }
    default:
        break;
    }
}

void CallerIdDetectionReady(CallerIdDetector *d, int event, const Input &in)
{
    switch (event) {
    case START_DETECTION:
        EnableDspCallerIdDetection(d, in.pkt);
        break;
    case FINISH_DETECTION:
        DisableDspCallerIdDetection(d, in.pkt);
        update_state(d, DISABLED);
        // This test must come before the counters are cleared. A completed message has already
        // reset them, so a nonzero count means one was broken off.
        if (d->received > 0)
            d->messageCut = 1;
        clear_counters(d);
        break;
    case DETECTION_STARTED:
        send_plain(d, EV_CALLER_ID_STARTED);
        break;
    case DETECTION_FINISHED:
        send_finished(d, false);
        break;
    case CHECKSUM_ERROR:
        SendCallerIdError(d, ERR_CHECKSUM);
        break;
    case DATA_AVAILABLE:
        // A timer event can carry this event number too, but it has no message.
        if (in.msg)
            segment_in_ready(d, in.msg);
        break;
    default:
        break;
    }
}

// A checksum error is not reported in this state. FINISH needs no cut mark, because the partial
// message was dropped on entry to ERROR.
void CallerIdDetectionError(CallerIdDetector *d, int event, const Input &in)
{
    switch (event) {
    case START_DETECTION:
        EnableDspCallerIdDetection(d, in.pkt);
        clear_counters(d);
        update_state(d, READY);
        break;
    case FINISH_DETECTION:
        DisableDspCallerIdDetection(d, in.pkt);
        update_state(d, DISABLED);
        clear_counters(d);
        break;
    case DETECTION_STARTED:
        send_plain(d, EV_CALLER_ID_STARTED);
        break;
    case DETECTION_FINISHED:
        send_finished(d, false);
        break;
    case DATA_AVAILABLE:
        if (in.msg)
            segment_in_error(d, in.msg);
        break;
    default:
        break;
    }
}

typedef void (*CidHandler)(CallerIdDetector *d, int event, const Input &in);
// Indexed by the state, so the order must follow CidState.
const CidHandler CallerIdDetectionTransitionTable[CID_STATE_COUNT] = {
    CallerIdDetectionDisabled,
    CallerIdDetectionReady,
    CallerIdDetectionError,
};
static_assert(std::size(CallerIdDetectionTransitionTable) == CID_STATE_COUNT, "one handler per state");

void CallerIdStateMachine(CallerIdDetector *d, int event, const Input &in)
{
    if (d->traceFlags & TRACE_EV)
        vt_print("CallerId Ch=%02d State=%s Event=%s\n", channel_of(d), state_name(d->state),
                 event_name(unsigned(event)));
    // Keeps the table index in range. It also drops timer values that are no event number, since
    // those arrive here unfiltered.
    if (d->state >= CID_STATE_COUNT || event < 0 || event >= CID_EVENT_COUNT)
        return;
    // START and FINISH need their command.
    if ((event == START_DETECTION || event == FINISH_DETECTION) && !in.pkt)
        return;
    CallerIdDetectionTransitionTable[d->state](d, event, in);
}

int CIDHandleCommand(SDT_Channel *c, int event, uint8_t *pkt)
{
    if (CallerIdDetector *d = of(c))
        CallerIdStateMachine(d, event, Input{pkt, nullptr});
    return 0;
}

void CIDHandleDspEvent(SDT_Channel *c, int event, const ZQ_MSG *msg)
{
    if (CallerIdDetector *d = of(c))
        CallerIdStateMachine(d, event, Input{nullptr, msg});
}

void CIDHandleTimerEvent(SDT_Channel *c, uint32_t value)
{
    if (CallerIdDetector *d = of(c))
        CallerIdStateMachine(d, int(value), Input{nullptr, nullptr});
}

void CIDHandleResetEvent(SDT_Channel *) {}

const SdfTraceOption kCidOptions[] = {
    {"st", TRACE_ST}, {"ev", TRACE_EV}, {"pkt", TRACE_PKT}, {"cid", TRACE_CID}, {"ex", TRACE_EX},
};

} // namespace

extern "C" {

int InitializeCallerIdDetection(SDT_Channel *channels, int count)
{
    if (!channels || count <= 0)
        return -1;
    // The new array is obtained before the old one is freed, so a failed allocation leaves the old
    // detectors in use.
    CallerIdDetector *d = static_cast<CallerIdDetector *>(calloc(size_t(count), sizeof(CallerIdDetector)));
    if (!d)
        return -1;
    for (int i = 0; i < count; i++) {
        // The record points into the caller's array, which must therefore live as long as the
        // detectors.
        d[i].sdt = &channels[i];
        d[i].state = DISABLED;
        // Lets a START without a type tag pass the type check.
        d[i].callerIdType = 10;
    }
    free(CallerIdDetectorArray);
    CallerIdDetectorArray = d;
    NumberCIDChannels = count;
    return 0;
}

// The same handlers serve every state, because the state machine picks the state's function itself
// when the event arrives.
SdtCmdHandler Get_CID_CmdHandler(SDT_Channel *) { return CIDHandleCommand; }
SdtDspHandler Get_CID_DSPEventHandler(SDT_Channel *) { return CIDHandleDspEvent; }
SdtTimerHandler Get_CID_TimerEventHandler(SDT_Channel *) { return CIDHandleTimerEvent; }
SdtResetHandler Get_CID_ResetEventHandler(SDT_Channel *) { return CIDHandleResetEvent; }

int CID_SetTrace(int argc, char **argv)
{
    // The caller-ID trace numbers its channels from 0: number n is the
    // detector of signal-detection channel n + 2.
    int count = NumberCIDChannels - 2;
    uint16_t ch = 0, flags = 0;
    if (count <= 0 || SDF_ParseTraceOptions(argc, argv, kCidOptions, int(std::size(kCidOptions)), 0, count, &ch,
                                            &flags) != 0) {
        vt_print("CID: Invalid option\n");
        return -1;
    }
    // Any chosen trace also turns on the exception trace; no option at all clears everything.
    if (flags)
        flags = uint16_t(flags | TRACE_EX);
    // 0xFFFF stands for all channels. With 10 detectors count is 8, so numbers 0 to 7 set the
    // detectors 2 to 9.
    int first = ch == 0xFFFF ? 0 : ch, last = ch == 0xFFFF ? count - 1 : ch;
    for (int n = first; n <= last; n++)
        CallerIdDetectorArray[n + 2].traceFlags = flags;
    vt_print("CID Ch=%02d-%02d traceLevel=%04X\n", first, last, flags);
    return 0;
}

} // extern "C"
