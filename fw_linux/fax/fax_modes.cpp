// The answering channel's CED (ITU-T T.30 clause 4.3.2, 2100 Hz for 3 s)
// played by the channel's tone generation before phase B, and the two modes
// of a channel outside a call: the bit error test receiver (the remote's
// test pattern counted in 2 s intervals) and transcoding (host data through
// the formatter and back to the host in another coding).
#include <cstring>

#include "faxfac.h"
#include "pkt.h"

namespace {

constexpr int kToneGeneration = 6;

const uint8_t *message() { return reinterpret_cast<const uint8_t *>(faxFac.common.message); }

uint32_t u32_at(const uint8_t *m, int at)
{
    uint32_t v;
    memcpy(&v, m + at, 4);
    return v;
}

int16_t add16(int16_t a, uint32_t b) { return int16_t(uint16_t(uint16_t(a) + uint16_t(b))); }

// The formatter's output packet named in the message goes to the host with
// the bits it holds.
void output_to_host(FaxChannel *c, const uint8_t *m)
{
    uint8_t *p = faxTakePostedPacket(c, u32_at(m, 6));
    if (!p)
        return;
    uint32_t bits = u32_at(m, 10);
    PB_FinishCmd(p, int(bits > 0x7FFF ? 0x7FFF : bits));
    if (PH_PutPacket(p) != 0)
        PH_FreePacket(p);
}

// One more host packet for the formatter's output; -1 when none can be had.
int new_output_packet(FaxChannel *c)
{
    PhAddr from = c->sourceAddress;
    uint8_t *p = PH_AllocDataPacket(c->channel, 0, &c->replyAddress, &from);
    if (!p)
        return -1;
    PB_AddCmd(p, 3, 0);
    PacketSlot *s = PH_Slot(p);
    uint32_t room = 8u * uint32_t(PKT_BUF_SIZE - s->pos);
    if (!FF_ReceiveData(c->channel, p + s->pos, room, faxFac.faxMsgQID, reinterpret_cast<intptr_t>(p), 1)) {
        PH_FreePacket(p);
        return -1;
    }
    return 0;
}

void free_posted(FaxChannel *c, const uint8_t *m)
{
    if (uint8_t *p = faxTakePostedPacket(c, u32_at(m, 6)))
        PH_FreePacket(p);
}

} // namespace

extern "C" {

// ---- CED ---------------------------------------------------------------------------------

int faxSendAnswerTone(FaxChannel *c)
{
    PhAddr dest = c->sourceAddress;
    dest.facility = kToneGeneration;
    PhAddr from = c->sourceAddress;
    uint8_t *p = PH_AllocFacilityPacket(c->channel, 0, &dest, &from, nullptr);
    if (!p) {
        faxReturnToIdle(c);
        return -1;
    }
    // START TONE_PAT: one group of one 2100 Hz tone, 3000 ms, played once.
    PB_AddCmd(p, 1, 4);
    PB_AddTag(p, 10, 0x02, 0, 1);    // COUNT
    PB_AddTag(p, 6, 0x03, 0, 0);     // TONE_GROUP
    PB_AddTag(p, 7, 0x03, 0, 0);     // TONE_DESC
    PB_AddTag(p, 8, 0x51, 0, 2100);  // FREQUENCY
    PB_AddTag(p, 9, 0x35, 0, 20);    // ATTEN
    PB_FinishList(p);
    PB_AddTag(p, 2, 0x42, 0, 3000);  // SIGNAL_LENGTH
    PB_FinishList(p);
    PB_FinishCmd(p, 0);
    if (PH_PutPacket(p) != 0)
        PH_FreePacket(p); // no tone: state 48 goes on at its timer
    faxSetTimer(FAX_TSTEP, 3075, c);
    c->nextStep = faxBeginReceive;
    faxChangeState(48, c);
    return 1;
}

// State 48: the tone plays; its end, or the timer, starts phase B.
int faxWaitCEDComplete(FaxChannel *c)
{
    switch (c->lastEvent) {
    case 6: // the tone has begun: the timer covers all of it
        faxSetTimer(FAX_TSTEP, 4075, c);
        return 1;
    case 7:
    case FAX_EV_TIMER + FAX_TSTEP:
        faxCancelTimer(FAX_TSTEP, c);
        StartFaxModem(c);
        c->t1Start = faxNowMs();
        c->t1State = 1;
        return c->nextStep ? c->nextStep(c) : 1;
    default:
        return 1;
    }
}

// ---- bit error test ----------------------------------------------------------------------

void faxSendTestReport(FaxChannel *c)
{
    faxSendDebug(c, "\nTotals: Bits %d\t1s %d\nLast: Bits %d\t1s %d\tDelta 1s %d\n", int(c->bertBits),
                 int(c->bertOnes), int(c->bertIntervalBits), int(c->bertIntervalOnes),
                 int(int16_t(uint16_t(c->bertIntervalOnes) - uint16_t(c->bertPrevOnes))));
}

// State 30: the test pattern received, its bits and ones counted; a report
// every 2 s.
int faxBERTReceive(FaxChannel *c)
{
    switch (c->lastEvent) {
    case FAX_EV_TIMER + FAX_TSTEP:
        faxReceiveVxxTransparent(c, uint16_t(c->modulation), c->rxThreshold, 1, 0);
        faxReceiveData(c);
        faxSetTimer(FAX_TFRAME, 2000, c);
        c->bertBits = c->bertOnes = c->bertIntervalBits = c->bertIntervalOnes = c->bertPrevOnes = 0;
        return 1;
    case FAX_EV_DATA: {
        uint32_t bits = u32_at(message(), 10);
        uint32_t words = bits / 16 < FAX_RX_WORDS ? bits / 16 : FAX_RX_WORDS;
        uint32_t ones = 0;
        for (uint32_t i = 0; i < words; i++)
            ones += uint32_t(__builtin_popcount(c->rxData[i]));
        c->bertIntervalBits = add16(c->bertIntervalBits, bits);
        c->bertIntervalOnes = add16(c->bertIntervalOnes, ones);
        faxReceiveData(c);
        return 1;
    }
    case FAX_EV_TIMER + FAX_TFRAME:
        c->bertBits = add16(c->bertBits, uint16_t(c->bertIntervalBits));
        c->bertOnes = add16(c->bertOnes, uint16_t(c->bertIntervalOnes));
        faxSendTestReport(c);
        c->bertPrevOnes = c->bertIntervalOnes;
        c->bertIntervalBits = c->bertIntervalOnes = 0;
        faxSetTimer(FAX_TFRAME, 2000, c);
        return 1;
    case FAX_EV_FINISH_TEST:
        faxStopReceive(c);
        return faxReturnToIdle(c);
    default:
        return 1;
    }
}

// ---- transcoding -------------------------------------------------------------------------

// State 28: host data in, the formatter's output back to the host.
int faxTranscodeMode(FaxChannel *c)
{
    const uint8_t *m = message();
    switch (c->lastEvent) {
    case FAX_EV_FINISH_TRANSCODE:
        if (FF_CheckQFull(c->channel, 1))
            return VB_NOTNOW;
        FF_EOSCmd(c->channel);
        faxChangeState(29, c);
        return 0;
    case FAX_EV_TRANSCODE_DATA: {
        uint8_t *pkt = c->currentPacket;
        c->currentPacket = nullptr;
        if (!pkt)
            return 0;
        if (!(c->formatterMarks & 1)) {
            // The first data: the formatter learns both codings once.
            c->formatterMarks |= 1;
            const uint8_t x = c->XMIT_STRIP_FORMAT, r = c->start.rcvFormat;
            FF_FormatCmd(c->channel, 0, c->BADLINE_BEHAVIOR, x & 7, c->XMIT_STRIP_WIDTH, c->XMIT_STRIP_RES,
                         (x >> 3) & 1, (x >> 4) & 1, 0);
            FF_FormatCmd(c->channel, 1, c->BADLINE_BEHAVIOR, r & 7, c->XMIT_STRIP_WIDTH, c->start.rcvResForce,
                         (r >> 3) & 1, (r >> 4) & 1, 0);
            FF_GoCmd(c->channel, 0, 0, 0, 0);
        }
        PacketSlot *s = PH_Slot(pkt);
        if (!FF_SendData(c->channel, pkt + s->tagStart, s->valLen, faxFac.faxMsgQID, reinterpret_cast<intptr_t>(pkt),
                         1)) {
            return VB_NOTNOW; // the dispatcher offers the packet again
        }
        return 0;
    }
    case FAX_EV_DATA:
        output_to_host(c, m);
        return new_output_packet(c);
    case FAX_EV_DATA_SENT:
        free_posted(c, m);
        return 0;
    default:
        return 0;
    }
}

// State 29: the end of the host's data is with the formatter; its output
// goes on until the end of the stream.
int faxWaitTCModeDone(FaxChannel *c)
{
    const uint8_t *m = message();
    switch (c->lastEvent) {
    case FAX_EV_DATA:
        output_to_host(c, m);
        if (m[15]) {
            faxEventToHost(c, 0, 14);
            faxReturnToIdle(c);
            return 0;
        }
        return new_output_packet(c);
    case FAX_EV_DATA_SENT:
        free_posted(c, m);
        return 0;
    case FAX_EV_TRANSCODE_DATA:
        // Data after FINISH TRANSCODE has no stream to go to.
        if (c->currentPacket)
            PH_FreePacket(c->currentPacket);
        c->currentPacket = nullptr;
        return 0;
    default:
        return 0;
    }
}

} // extern "C"
