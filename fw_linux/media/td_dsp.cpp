// Tone detection's requests to the channel's media resource. Each record
// begins with the request code and the priority bit of the host packet that
// caused it; the detector thresholds follow, one byte each, unchanged: the
// DSP interprets them.
#include <cstring>

#include "td_int.h"

namespace {

enum Code : int32_t {
    START_DTMF_MEDIA = 6, START_MF_MEDIA = 9, START_CC_JOINS = 25, START_DTMF_CC = 26, START_MF_CC = 27,
    START_DTMF_RTP_EVENTS = 31, FINISH_DTMF_MEDIA = 36, FINISH_MF_MEDIA = 40, FINISH_CC_LEAVES = 47,
    FINISH_DTMF_CC = 48, FINISH_MF_CC = 49,
};

HspRequest request(int32_t code, int32_t priority)
{
    HspRequest q;
    memset(&q, 0, sizeof q);
    q.mode = code;
    q.urgent = priority;
    return q;
}

int checked(TD_Channel *t, int rc)
{
    if (rc != 0 && td::Traces(t, td::TRACE_EXCEPTION))
        vt_print("td:%d E: NR\r\n", t->channel);
    return rc;
}

int start(TD_Channel *t, HspRequest &q) { return checked(t, GNI_Start(&t->sdt->media, &q)); }
int finish(TD_Channel *t, HspRequest &q) { return checked(t, GNI_Finish(&t->sdt->media, &q)); }

} // namespace

namespace td {

void FillDtmfValues(const TD_Channel *t, HspDtmfValues *v)
{
    // RDelta, the play set, the idle set, the scale factor: each set in the
    // order minimum digit on, minimum digit off, hi-to-lo twist, lo-to-hi
    // twist, in-to-in energy, in-to-out energy.
    v->common3 = t->rDelta;
    const uint8_t play[6] = {t->playMinDigitOn,  t->playMinDigitOff,  t->playHiToLoTwist,
                             t->playLoToHiTwist, t->playInToInEnergy, t->playInToOutEnergy};
    const uint8_t idle[6] = {t->idleMinDigitOn,  t->idleMinDigitOff,  t->idleHiToLoTwist,
                             t->idleLoToHiTwist, t->idleInToInEnergy, t->idleInToOutEnergy};
    memcpy(v->setA, play, 6);
    memcpy(v->setB, idle, 6);
    v->inputShift = t->scaleFactor;
}

int StartDTMF(TD_Channel *t, bool media, int32_t priority, bool plainTones)
{
    int32_t code = !media                          ? START_DTMF_CC
                   : plainTones || t->method == 1 ? START_DTMF_MEDIA
                                                  : START_DTMF_RTP_EVENTS;
    HspRequest q = request(code, priority);
    FillDtmfValues(t, &q.dtmf);
    return start(t, q);
}

int StartMF(TD_Channel *t, bool media, int32_t priority)
{
    HspRequest q = request(media ? START_MF_MEDIA : START_MF_CC, priority);
    // The type, then the thresholds in the order of a DTMF start.
    q.bytes[0] = t->tdType;
    HspDtmfValues v;
    FillDtmfValues(t, &v);
    memcpy(q.bytes + 1, &v, sizeof v);
    return start(t, q);
}

int StartCCState(TD_Channel *t, int32_t priority)
{
    HspRequest q = request(START_CC_JOINS, priority);
    return start(t, q);
}

int FinishDTMF(TD_Channel *t, bool media, int32_t priority)
{
    HspRequest q = request(media ? FINISH_DTMF_MEDIA : FINISH_DTMF_CC, priority);
    return finish(t, q);
}

int FinishMF(TD_Channel *t, bool media, int32_t priority)
{
    HspRequest q = request(media ? FINISH_MF_MEDIA : FINISH_MF_CC, priority);
    return finish(t, q);
}

int FinishCCState(TD_Channel *t, int32_t priority)
{
    HspRequest q = request(FINISH_CC_LEAVES, priority);
    return finish(t, q);
}

} // namespace td
