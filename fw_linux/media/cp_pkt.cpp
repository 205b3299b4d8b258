// The call-progress machine's events to the host: results, the detectors'
// raw, cadence and frequency reports, answer-analysis results and the
// abort report. Each is an EVENT of facility 5 from the channel's own
// address to the machine's host address; an event for which no packet can
// be had is lost (traced under the exception flag).
#include <cstring>

#include "cp.h"

namespace {

enum Tag {
    TAG_CP_VALUE = 5, TAG_CP_RAW_VALUE = 15, TAG_RAW_HIGH_OR_LOW = 17, TAG_RAW_DURATION = 19,
    TAG_CP_CADENCE = 30, TAG_CP_TONE_LIST = 31, TAG_CP_TONE_DESC = 32, TAG_CP_FREQ = 33, TAG_CP_LEVEL = 34,
    TAG_AA_TYPE = 57, TAG_AA_LIST = 58, TAG_PVC = 59, TAG_WB = 60,
};

uint8_t *begin(CP_Channel *cp, int event) { return CP_BeginEvent(cp, &cp->host, event); }
int send(uint8_t *p) { return CP_PutEvent(p); }

int send_value(CP_Channel *cp, int value)
{
    uint8_t *p = begin(cp, CP_EV_SIGNAL_DETECTION);
    if (!p)
        return 1;
    PB_AddTag(p, TAG_CP_VALUE, 0, 0, uint8_t(value));
    return send(p);
}

uint16_t get16(const uint8_t *d, int i) { return uint16_t(d[2 * i] | d[2 * i + 1] << 8); }

// The DSP's DIS tone characters and the results they stand for.
struct DisTone {
    uint8_t tone, result;
};
constexpr DisTone kDisTones[] = {{34, 34}, {38, 55}, {39, 56}, {41, 54}, {42, 53}, {73, 64}, {74, 65}, {75, 51}};

} // namespace

extern "C" {

uint8_t *CP_BeginEvent(CP_Channel *cp, const PhAddr *to, int event)
{
    SDT_Channel *c = cp->facility;
    uint8_t *p = PH_AllocPacketRequired(c->channel, 0, to, &c->ownAddress);
    if (p && PB_AddCmd(p, SDT_VERB_EVENT, event) <= 0) {
        PH_FreePacket(p);
        p = nullptr;
    }
    if (!p && (cp->traceFlags & CP_TRACE_EXCEPTION))
        vt_print("cp:%d E: PA\n", cp->channel);
    return p;
}

int CP_PutEvent(uint8_t *p)
{
    PB_FinishCmd(p, 0);
    if (PH_PutPacket(p) != 0) {
        PH_FreePacket(p);
        return 1;
    }
    return 0;
}

int CP_SendEvent(CP_Channel *cp, int event)
{
    uint8_t *p = begin(cp, event);
    return p ? send(p) : 1;
}

int CP_SendToneEventToHost(CP_Channel *cp, int kind)
{
    if (kind < 0 || kind >= CP_KIND_COUNT)
        return 0;
    return send_value(cp, cpEventTranslation[kind]);
}

int CP_SendSpecialToneEventToHost(CP_Channel *cp, int code) { return send_value(cp, code); }

int CP_SendDISToneEventToHost(CP_Channel *cp, int tone)
{
    for (const DisTone &d : kDisTones)
        if (d.tone == tone)
            return send_value(cp, d.result);
    if (cp->traceFlags & CP_TRACE_EXCEPTION)
        vt_print("cp:%d E: IE %d %d\r\n", cp->channel, int(cp->state), tone);
    return 0;
}

int CP_ReportCPAborted(CP_Channel *cp)
{
    static const char kText[12] = "CP aborted!";
    uint8_t *p = begin(cp, MEDIA_EV_ERROR_REPORT);
    if (!p)
        return 1;
    PB_AddTag(p, MEDIA_TAG_ERROR_MESSAGE, 16, int(sizeof kText), reinterpret_cast<uintptr_t>(kText));
    return send(p);
}

// The reported duration (10 ms units) in ms, counted in 32 bits, sent in
// pieces of at most the longest raw report (0 counts as 0xFFFF): q whole
// pieces and one of the remainder, or one piece when q is 0; no more than
// CP_RAW_PIECES_MAX of them (the cut is traced under the exception flag).
// Sending stops at the first piece for which no packet can be had.
int CP_ReportRawCP(CP_Channel *cp, const uint8_t *data)
{
    uint8_t highOrLow = data[0];
    uint32_t ms = uint32_t(get16(data, 1)) * 10u;
    uint32_t longest = cp->maxRawDuration ? cp->maxRawDuration : 0xFFFFu;
    uint32_t q = ms / longest;
    uint32_t pieces = q + 1;
    if (pieces > CP_RAW_PIECES_MAX) {
        if (cp->traceFlags & CP_TRACE_EXCEPTION)
            vt_print("cp:%d E: RAW %u ms in %u pieces, %u sent\n", cp->channel, unsigned(ms), unsigned(pieces),
                     unsigned(CP_RAW_PIECES_MAX));
        pieces = CP_RAW_PIECES_MAX;
    }
    for (uint32_t i = 0; i < pieces; i++) {
        uint32_t piece = q == 0 ? ms : i < q ? longest : ms % longest;
        uint8_t *p = begin(cp, CP_EV_SIGNAL_DETECTION);
        if (!p)
            return 1;
        PB_AddTag(p, TAG_CP_RAW_VALUE, 3, 0, 0);
        PB_AddTag(p, TAG_RAW_HIGH_OR_LOW, 0, 0, highOrLow);
        PB_AddTag(p, TAG_RAW_DURATION, 0x41, 0, uint16_t(piece));
        PB_FinishList(p);
        if (send(p) != 0)
            return 1;
    }
    return 0;
}

// The four values in ms, the event's fourth first.
int CP_ReportCadenceCP(CP_Channel *cp, const uint8_t *data)
{
    uint8_t *p = begin(cp, CP_EV_SIGNAL_DETECTION);
    if (!p)
        return 1;
    uint8_t v[8];
    for (int i = 0; i < 4; i++) {
        uint16_t ms = uint16_t(get16(data, 3 - i) * 10u);
        v[2 * i] = uint8_t(ms);
        v[2 * i + 1] = uint8_t(ms >> 8);
    }
    PB_AddTag(p, TAG_CP_CADENCE, 0x41, int(sizeof v), reinterpret_cast<uintptr_t>(v));
    return send(p);
}

// Three {frequency Hz, level dB} pairs; the level goes out in cBm.
int CP_ReportFreqCP(CP_Channel *cp, const uint8_t *data)
{
    uint8_t *p = begin(cp, CP_EV_SIGNAL_DETECTION);
    if (!p)
        return 1;
    PB_AddTag(p, TAG_CP_TONE_LIST, 3, 0, 0);
    for (int i = 0; i < 3; i++) {
        PB_AddTag(p, TAG_CP_TONE_DESC, 3, 0, 0);
        PB_AddTag(p, TAG_CP_FREQ, 0x51, 0, get16(data, 2 * i));
        PB_AddTag(p, TAG_CP_LEVEL, 0x75, 0, uint16_t(int16_t(get16(data, 2 * i + 1)) * 10));
        PB_FinishList(p);
    }
    PB_FinishList(p);
    return send(p);
}

// PVC flags in bits 8 to 12 and wide-band flags in bits 0 to 4; the first
// list entry carries bit 4 of each, the last bit 0.
int CP_ReportAAResults(CP_Channel *cp, uint16_t word)
{
    int pvc[5], wb[5];
    for (int i = 0; i < 5; i++) {
        pvc[i] = (word >> (12 - i)) & 1;
        wb[i] = (word >> (4 - i)) & 1;
    }
    if (cp->traceFlags & CP_TRACE_AUDIO)
        vt_print("AA Ch=%02d PVC=%d,%d,%d,%d,%d WB=%d,%d,%d,%d,%d\n", cp->channel, pvc[0], pvc[1], pvc[2], pvc[3],
                 pvc[4], wb[0], wb[1], wb[2], wb[3], wb[4]);
    uint8_t *p = begin(cp, CP_EV_AUDIO_ANALYSIS);
    if (!p)
        return 1;
    PB_AddTag(p, TAG_AA_TYPE, 0, 0, 0);
    for (int i = 0; i < 5; i++) {
        PB_AddTag(p, TAG_AA_LIST, 3, 0, 0);
        PB_AddTag(p, TAG_PVC, 0, 0, uint32_t(pvc[i]));
        PB_AddTag(p, TAG_WB, 0, 0, uint32_t(wb[i]));
        PB_FinishList(p);
    }
    return send(p);
}

} // extern "C"
