// Tone detection's records and its side of the host exchange: the START
// tags, the SET post-functions that set the detector's thresholds, the
// events to each requester and the "td" trace command.
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "td_int.h"

namespace {

// One calloc'd array indexed by channel number, with its length in NumberTDChannels. Both are set
// together by InitializeTDStateMachine, and until then every lookup through Record yields null.
TD_Channel *g_td = nullptr;
int NumberTDChannels = 0;

// Tags of a START; a requester's report flags are parsed first into the
// parsed fields and copied to its own after the parse.
TPI_Entry StartTD_TPI[] = {
    {7, 0, int32_t(offsetof(TD_Channel, tdType)), nullptr, nullptr, 1},             // TONE_DETECTION_TYPE
    {16, 32, int32_t(offsetof(TD_Channel, parsedReportEnd)), nullptr, nullptr, 1},  // TONE_DETECT_REPORT_END
    {54, 32, int32_t(offsetof(TD_Channel, parsedReportStart)), nullptr, nullptr, 1}, // TONE_DETECT_REPORT_START
    {9, 0, int32_t(offsetof(TD_Channel, method)), nullptr, nullptr, 1},             // DTMF_DETECTION_METHOD
    TPI_END,
};

// The thresholds set here go to the DSP through FillDtmfValues with each DTMF or MF start. Type 12
// takes the DTMF path of the state machine, and method 1 makes StartDTMF choose code 6 for a media
// start.
void set_defaults(TD_Channel &t)
{
    t.state = td::IDLE;
    t.traceFlags = 0;
    t.rDelta = 0;
    t.playHiToLoTwist = 4;
    t.playLoToHiTwist = 3;
    t.playInToInEnergy = 6;
    t.playInToOutEnergy = 2;
    t.playMinDigitOff = 45;
    t.playMinDigitOn = 45;
    t.idleHiToLoTwist = 2;
    t.idleLoToHiTwist = 2;
    t.idleInToInEnergy = 16;
    t.idleInToOutEnergy = 8;
    t.idleMinDigitOff = 45;
    t.idleMinDigitOn = 30;
    t.scaleFactor = 0;
    t.tdType = 12;
    t.method = 1;
}

// 17 to 19 are the types is_mf sends down the MF path; 12 and 16 both lead to a DTMF start.
bool valid_type(uint8_t type) { return type == 12 || type == 16 || (type >= 17 && type <= 19); }

const PhAddr *address_of(TD_Channel *t, bool media) { return media ? &t->mediaAddress : &t->ccAddress; }

// Opens an event packet to the requester's latest START address. On null nothing is sent;
// otherwise the caller adds its tags and must hand the packet to finish.
uint8_t *begin(TD_Channel *t, bool media, int event)
{
    uint8_t *p = PH_AllocPacketRequired(t->channel, 0, address_of(t, media), &t->sdt->ownAddress);
    if (!p) {
        if (td::Traces(t, td::TRACE_EXCEPTION))
            vt_print("cp:%d E: PA\r\n", t->channel);
        return nullptr;
    }
    PB_AddCmd(p, SDT_VERB_EVENT, event);
    return p;
}

void finish(uint8_t *p)
{
    // A packet that could not be queued still belongs to this side, so it is freed here.
    PB_FinishCmd(p, 0);
    if (PH_PutPacket(p) != 0)
        PH_FreePacket(p);
}

// Works only for one-byte fields, since the value is cut to its low byte: 300 is stored as 44.
// Nothing goes to the DSP here; a running detection keeps its thresholds until a later start sends
// the record again.
void set_byte(void *record, size_t field)
{
    const SDT_Channel *c = static_cast<const SDT_Channel *>(record);
    if (TD_Channel *t = td::Record(c->channel))
        reinterpret_cast<uint8_t *>(t)[field] = uint8_t(c->value);
}

const SdfTraceOption kTdOptions[] = {{"st", td::TRACE_STATE}, {"ex", td::TRACE_EXCEPTION}};

} // namespace

namespace td {

TD_Channel *Of(SDT_Channel *c) { return c ? Record(c->channel) : nullptr; }

TD_Channel *Record(int channel)
{
    if (!g_td || channel < 0 || channel >= NumberTDChannels)
        return nullptr;
    return &g_td[channel];
}

int RecordCount() { return NumberTDChannels; }

bool Traces(const TD_Channel *t, uint16_t bit) { return (t->traceFlags & bit) != 0; }

int ParseStart(TD_Channel *t, bool media, uint8_t *pkt)
{
    PhAddr reply = PP_Reply(pkt);
    if (media)
        t->mediaAddress = reply;
    else
        t->ccAddress = reply;
    // The defaults stand for tags the host leaves out: a START without tags asks for type 12, with
    // digit starts reported and tone ends not.
    t->tdType = 12;
    t->parsedReportEnd = 0;
    t->parsedReportStart = 1;
    // Only a media START in state 0 or 14 sets the detection method.
    bool setsMethod = media && (t->state == IDLE || t->state == WAIT_CC_DTMF_FINISH);
    // The tag table writes the method straight into the record, so the old value is kept aside and
    // put back. Otherwise a call-control START carrying that tag would change the code StartDTMF
    // picks for the media requester.
    uint8_t method = t->method;
    if (setsMethod)
        t->method = 1;
    int rc = PP_ParseAllTags(t, pkt, StartTD_TPI);
    if (!setsMethod)
        t->method = method;
    // Leaving here keeps the requester's earlier report flags, and the START handlers return the
    // code before any DSP request or state change.
    if (rc != 0 || !valid_type(t->tdType)) {
        if (Traces(t, TRACE_EXCEPTION))
            vt_print("td:%d E: BP %d %d\r\n", t->channel, rc, t->tdType);
        return VB_MALFORMED;
    }
    if (media) {
        t->mediaReportEnd = t->parsedReportEnd;
        t->mediaReportStart = t->parsedReportStart;
    } else {
        t->ccReportEnd = t->parsedReportEnd;
        t->ccReportStart = t->parsedReportStart;
    }
    return 0;
}

void SendStarted(TD_Channel *t, bool media)
{
    if (uint8_t *p = begin(t, media, EV_TONE_DETECT_STARTED))
        finish(p);
}

void SendFinished(TD_Channel *t, bool media)
{
    if (uint8_t *p = begin(t, media, EV_TONE_DETECT_FINISHED))
        finish(p);
}

void SendDigit(TD_Channel *t, bool media)
{
    uint8_t *p = begin(t, media, EV_SIGNAL_DETECTION);
    if (!p)
        return;
    uint8_t digit = uint8_t(t->digit), type = t->tdType;
    // Digit and type are passed by address, so both locals must live until the tags are added.
    PB_AddTag(p, TAG_DTMF_VALUE, 16, 1, reinterpret_cast<uintptr_t>(&digit));
    PB_AddTag(p, TAG_TONE_DETECTION_TYPE, 0, 1, reinterpret_cast<uintptr_t>(&type));
    finish(p);
}

void SendToneEnd(TD_Channel *t, bool media)
{
    uint8_t *p = begin(t, media, EV_SIGNAL_DETECTION);
    if (!p)
        return;
    uint8_t reportStart = media ? t->mediaReportStart : t->ccReportStart;
    // With start reports off the requester has not been told the digit, so the end event carries
    // it.
    if (reportStart == 0) {
        uint8_t digit = uint8_t(t->digit);
        PB_AddTag(p, TAG_DTMF_VALUE, 16, 1, reinterpret_cast<uintptr_t>(&digit));
    }
    // The length runs from the time stamp taken when the digit was reported. It is capped to fit
    // 16 bits: 70000 ms is sent as 65535, where a plain cast would give 4464.
    uint32_t ms = OSS_ElapsedMilli(t->digitTime, OSS_TimeStamp());
    PB_AddTag(p, TAG_DTMF_END_LENGTH, 65, 0, uint16_t(ms > 0xFFFF ? 0xFFFF : ms));
    finish(p);
}

int ReportAborted(TD_Channel *t)
{
    // To the media requester; while no media START has given its address,
    // to the call-control requester's.
    const PhAddr *to = PH_AddrWord(t->mediaAddress) != 0 ? &t->mediaAddress : &t->ccAddress;
    return SDF_SendErrorText(t->channel, MEDIA_EV_ERROR_REPORT, to, "TD aborted!");
}

} // namespace td

extern "C" {

int InitializeTDStateMachine(SDT_Channel *channels, int count)
{
    if (!channels || count <= 0)
        return 1;
    // The zeroed memory leaves both reply addresses empty, which ReportAborted relies on to tell
    // whether a media START has come.
    TD_Channel *recs = static_cast<TD_Channel *>(calloc(size_t(count), sizeof(TD_Channel)));
    if (!recs)
        return 1;
    for (int i = 0; i < count; i++) {
        // The record keeps a pointer into the caller's array, so that array must outlive the
        // table.
        recs[i].sdt = &channels[i];
        recs[i].channel = uint16_t(i);
        set_defaults(recs[i]);
    }
    // The old table is released only once the new one is complete, so a failed allocation leaves
    // the earlier one in use. On the first call this frees null, which does nothing.
    free(g_td);
    g_td = recs;
    NumberTDChannels = count;
    return 0;
}

// Each setter stores the facility record's current value into one threshold. The TD_SetRec names
// write the idle set, which FillDtmfValues places in setB.
#define TD_SETTER(name, field) \
    int name(void *record, uint8_t *) \
    { \
        set_byte(record, offsetof(TD_Channel, field)); \
        return 0; \
    }
TD_SETTER(TD_SetRDelta, rDelta)
TD_SETTER(TD_SetScaleFactor, scaleFactor)
TD_SETTER(TD_SetPlayMinDigitOn, playMinDigitOn)
TD_SETTER(TD_SetPlayMinDigitOff, playMinDigitOff)
TD_SETTER(TD_SetPlayInToInEnergy, playInToInEnergy)
TD_SETTER(TD_SetPlayInToOutEnergy, playInToOutEnergy)
TD_SETTER(TD_SetPlayHiToLoTwist, playHiToLoTwist)
TD_SETTER(TD_SetPlayLoToHiTwist, playLoToHiTwist)
TD_SETTER(TD_SetRecMinDigitOn, idleMinDigitOn)
TD_SETTER(TD_SetRecMinDigitOff, idleMinDigitOff)
TD_SETTER(TD_SetRecInToInEnergy, idleInToInEnergy)
TD_SETTER(TD_SetRecInToOutEnergy, idleInToOutEnergy)
TD_SETTER(TD_SetRecHiToLoTwist, idleHiToLoTwist)
TD_SETTER(TD_SetRecLoToHiTwist, idleLoToHiTwist)
#undef TD_SETTER

void TD_SetExceptionTracing(int channel, int on)
{
    TD_Channel *t = td::Record(channel);
    if (!t)
        return;
    // Only the exception bit changes, so state tracing set through TD_SetTrace stays as it was.
    if (on)
        t->traceFlags = uint16_t(t->traceFlags | td::TRACE_EXCEPTION);
    else
        t->traceFlags = uint16_t(t->traceFlags & ~td::TRACE_EXCEPTION);
    vt_print(on ? "TD Exception Tracing ON\r\n" : "TD Exception Tracing OFF\r\n");
}

int TD_SetTrace(int argc, char **argv)
{
    uint16_t ch = 0, flags = 0;
    if (SDF_ParseTraceOptions(argc, argv, kTdOptions, int(std::size(kTdOptions)), 1, NumberTDChannels, &ch,
                              &flags) != 0) {
        vt_print("TD: Invalid option\n");
        return -1;
    }
    // Any option also turns on exceptions: "st" alone gives 0x8001. Flags of zero stay zero and
    // switch all tracing off.
    if (flags)
        flags = uint16_t(flags | td::TRACE_EXCEPTION);
    // 0xFFFF selects all channels from 1 up; channel 0 is left out, in line with the lower bound
    // of 1 given to the parser.
    if (ch == 0xFFFF) {
        for (int c = 1; c < NumberTDChannels; c++)
            g_td[c].traceFlags = flags;
        vt_print("TD Ch=1 - %02d traceLevel=%04X\n", NumberTDChannels, flags);
    } else {
        g_td[ch].traceFlags = flags;
        vt_print("TD Ch=%02d traceLevel=%04X\n", ch, flags);
    }
    return 0;
}

} // extern "C"
