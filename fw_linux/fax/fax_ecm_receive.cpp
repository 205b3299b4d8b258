// The receiving side of a fax call in error correction mode (ITU-T T.30
// Annex A): at the PPS that closes a block the receiver checks that every
// frame of the block is there and answers MCF, or asks for the missing
// ones with PPR (at most 29 times a block); it follows the sender's CTC to
// a lower speed, takes EOR (the block given up: what came before the first
// missing frame is kept) with ERR, and holds the sender off with RNR while
// the formatter still works on the block.
#include <cstring>

#include "faxfac.h"

namespace {

struct EcmLock {
    EcmLock() { OSS_EnterCriticalRegion(&faxFac.FAX_ECM_lock); }
    ~EcmLock() { OSS_LeaveCriticalRegion(&faxFac.FAX_ECM_lock); }
    EcmLock(const EcmLock &) = delete;
    EcmLock &operator=(const EcmLock &) = delete;
};

bool missing(const FaxChannel *c, uint32_t f)
{
    EcmLock l;
    return (c->missingMap[f / 32] & (1u << (f % 32))) != 0;
}

void set_missing(FaxChannel *c, uint32_t f, bool is)
{
    EcmLock l;
    if (is)
        c->missingMap[f / 32] |= 1u << (f % 32);
    else
        c->missingMap[f / 32] &= ~(1u << (f % 32));
}

int end_with_dcn(FaxChannel *c, int16_t code)
{
    c->terminationCode = code;
    return faxPoint_C(c);
}

int end_at_once(FaxChannel *c, int16_t code)
{
    c->terminationCode = code;
    return faxPoint_B(c);
}

const uint16_t *received_frame(const FaxChannel *c) { return c->cmdHeld ? c->spareFrameBuf : c->frameBuf; }

// FIF octet i of a received frame, -1 past its end.
int fif_octet(const uint16_t *w, int i)
{
    for (int k = 3; k <= 3 + i; k++)
        if (k >= FAX_FRAME_WORDS || (w[k] & 0x8000))
            return -1;
    return w[3 + i] & 0xFF;
}

uint32_t frame_octets(const FaxChannel *c) { return c->ecm64 ? 64 : 256; }
uint32_t slot_size(const FaxChannel *c) { return c->ecm64 ? 74 : 266; }

// The block is in the formatter's hands: every frame up to the last of
// the block released (the release counts the frames of the block).
bool block_released(const FaxChannel *c)
{
    EcmLock l;
    return c->framesFromFormatter > c->lastFrameNumber;
}

bool is_mps(uint8_t cmd) { return cmd == FCF_MPS || cmd == FCF_PRI_MPS; }
bool is_eom(uint8_t cmd) { return cmd == FCF_EOM || cmd == FCF_PRI_EOM; }

// The step after the answer to the page's last block.
void page_answered(FaxChannel *c)
{
    c->pageCounted = 1;
    c->blockCount = 0;
    if (is_mps(c->confirmation)) {
        c->nextStep = faxPoint_Fi;
        return;
    }
    c->nextStep = faxPoint_Fc;
    if (is_eom(c->confirmation)) {
        c->restartPhaseB = 1;
        faxResetFormatter(c, 0);
    }
}

// VIIIa and IXa: on to the answer once the formatter has the block (and,
// at a page's end, has judged the page), else wait in state 60.
int block_end(FaxChannel *c, FaxStep answer, const char *eosText)
{
    c->nextStep = answer;
    if (block_released(c) || !c->phaseCStarted) {
        if (c->confirmation == 0 || c->pageQuality != 2)
            return answer(c);
        if (c->dataState != 3) {
            faxSendDebugChan(c->channel, "%s", eosText);
            FF_EndStream(c->channel);
            c->formatterMarks &= uint8_t(~1u);
            c->dataState = 3;
        }
    }
    faxSetTimer(FAX_TFRAME, 1000, c);
    faxChangeState(60, c);
    return 1;
}

// The speed of DCS bits 11-14 (T.30 Table 2), as the speed index.
int16_t dcs_speed(FaxChannel *c, uint8_t octet1)
{
    static const int8_t kDcsSpeed[16] = {1, 4, 2, 3, 10, 0, 9, 0, 8, 6, 7, 5, 0, 0, 0, 0};
    int m = kDcsSpeed[(octet1 >> 2) & 0xF];
    if ((m == 9 || m == 10) && !isV33Supported(c))
        m -= 2;
    return int16_t(m);
}

int on_pps(FaxChannel *c, const uint16_t *w)
{
    int fcf2 = fif_octet(w, 0), page = fif_octet(w, 1), block = fif_octet(w, 2), count = fif_octet(w, 3);
    if (count < 0)
        return end_at_once(c, HNG_RCVD_COMREC_ERR); // a PPS without its four octets
    c->lastPostMsgType = FCF_PPS;
    c->confirmation = uint8_t(fcf2 & 0xFE);
    bool same = true;
    for (int i = 0; i < 4; i++)
        same = same && (c->lastPostMsgFrame[3 + i] & 0x80FF) == (w[3 + i] & 0x80FF);
    if (!c->phaseCStarted && same) {
        // The sender did not hear our answer: the same again.
        if (c->lastCmd == FCF_PPR || c->lastCmd == FCF_CTR)
            return faxSendPPR(c);
        return faxSendHDLC_Cmd(c->lastCmd, c);
    }
    c->rnrCount = 0;
    if (page != int(c->pagesSent & 0xFF))
        return end_at_once(c, HNG_RCVD_PGCT_ERR);
    if (block > c->blockCount)
        return end_at_once(c, HNG_RCVD_BLKCT_ERR);
    if (block < c->blockCount) {
        faxSendDebugChan(c->channel, "WARNING: ECM BlockCounter: %d  FrameBuffer: %d", int(c->blockCount), block);
        c->blockCount = uint16_t(block);
    }
    if (c->callFlags & 0x100)
        c->callFlags &= uint16_t(~0x100u); // after a PPR the block keeps its length
    else
        c->lastFrameNumber = uint32_t(count);
    memcpy(c->lastPostMsgFrame, w, sizeof c->lastPostMsgFrame);
    if (faxCopyQualityOK(c)) {
        c->pprSent = 0;
        if (fcf2 & 0x10)
            faxAlertOperator();
        return faxPoint_VIIIa(c);
    }
    return faxSendPPR(c);
}

int on_eor(FaxChannel *c, const uint16_t *w)
{
    int fcf2 = fif_octet(w, 0);
    c->lastPostMsgType = FCF_EOR;
    c->confirmation = uint8_t(fcf2 & 0xFE);
    switch (fcf2) {
    case 0x4F: case 0x8F: case 0x9F: case 0x5F: case 0x2F: case 0x3F: case 0x00:
        break;
    default:
        return end_at_once(c, HNG_RCVD_COMREC_ERR);
    }
    c->rnrCount = 0;
    c->callFlags = uint16_t((c->callFlags | 0x200u) & ~0x100u);
    c->eorUsed = 1;
    uint32_t last = c->lastFrameNumber < 256 ? c->lastFrameNumber : 255;
    uint32_t first = last + 1;
    for (uint32_t f = 0; f <= last; f++)
        if (missing(c, f)) {
            first = f;
            break;
        }
    if (first <= last) {
        // The first missing frame becomes a frame of zeros; what came after
        // it is dropped.
        int b = faxGetFreeECMBuffer(c);
        if (b < 0) {
            faxSendDebugChan(c->channel, "no free ECM Buffer available\n");
            return faxPoint_F(c, 1);
        }
        uint8_t *p = c->ecmRegion + size_t(b) * slot_size(c);
        uint32_t n = frame_octets(c) + 6; // address, control, FCD, number, data, FCS
        memset(p, 0, slot_size(c));
        uint16_t n16 = uint16_t(n), good = 20;
        memcpy(p, &n16, 2);
        p[2] = 0xFF;
        p[3] = 0x03;
        p[4] = 0x06;
        p[5] = uint8_t(first);
        memcpy(p + 2 + n, &good, 2);
        c->frameBufferOf[first] = uint16_t(b);
        set_missing(c, first, false);
        for (uint32_t f = first + 1; f <= last; f++)
            if (!missing(c, f)) {
                faxFreeECMBuffer(c, c->frameBufferOf[f]);
                set_missing(c, f, true);
            }
        c->lastFrameNumber = first;
    }
    // With no frame missing the whole block stays.
    c->phaseCStarted = 1;
    faxDataToFormatter(c);
    if (fcf2 & 0x10)
        faxAlertOperator();
    return faxPoint_IXa(c);
}

} // namespace

extern "C" {

// The counts of the answered block or page, once the next carrier comes.
void faxRxCountsUpToDate(FaxChannel *c)
{
    if (c->pageCounted) {
        c->pagesSent++;
        c->pageCounted = 0;
    }
    if (c->blockCounted) {
        c->blockCount++;
        c->blockCounted = 0;
    }
}

int faxPoint_VII(FaxChannel *c)
{
    faxLog(0xE038, c);
    faxStopReceive(c);
    const uint16_t *w = received_frame(c);
    uint8_t fcf = uint8_t(w[2] & 0xFE);
    if (c->abortRequested) {
        faxEventToHost(c, 0, 7, fcf);
        return end_with_dcn(c, HNG_ABORT);
    }
    switch (fcf) {
    case FCF_CTC: {
        int octet1 = fif_octet(w, 1);
        if (octet1 < 0)
            return end_at_once(c, HNG_RCVD_COMREC_ERR);
        c->dcsFif[1] = uint8_t((c->dcsFif[1] & ~0x3Cu) | (unsigned(octet1) & 0x3Cu));
        c->modulation = dcs_speed(c, uint8_t(octet1));
        c->longTrain = 1;
        // The phase C entry the PPR named follows the CTR.
        c->nextStep = faxPoint_Fi;
        return faxSendHDLC_Cmd(FCF_CTR, c);
    }
    case FCF_RR:
        if (c->phase == 3 || c->phase == 6)
            return (c->callFlags & 0x200) ? faxPoint_IXa(c) : faxPoint_VIIIa(c);
        return end_with_dcn(c, HNG_RCVD_COMREC_VCNR);
    case FCF_PRI_EOP:
    case FCF_PRI_MPS:
    case FCF_PRI_EOM:
        faxAlertOperator();
        return faxPoint_F(c, 1);
    case FCF_PPS:
        return on_pps(c, w);
    case FCF_EOR:
        return on_eor(c, w);
    default:
        c->terminationCode = HNG_RCVD_COMREC_VCNR;
        return faxPoint_B(c);
    }
}

int faxCopyQualityOK(FaxChannel *c)
{
    uint32_t last = c->lastFrameNumber < 256 ? c->lastFrameNumber : 255;
    for (uint32_t f = 0; f <= last; f++)
        if (missing(c, f))
            return 0;
    return 1;
}

int faxSendPPR(FaxChannel *c)
{
    c->callFlags |= 0x100;
    c->pprSent++;
    if (c->pprSent >= 30) {
        c->terminationCode = HNG_ABORT;
        faxPoint_C(c);
        return 0;
    }
    c->nextStep = faxPoint_Fi;
    // Bit f of octet f / 8: frame f missing. Frames past the block's last
    // are not asked for.
    uint8_t map[32];
    uint32_t last = c->lastFrameNumber < 256 ? c->lastFrameNumber : 255;
    {
        EcmLock l;
        for (uint32_t j = 0; j < 32; j++)
            map[j] = uint8_t(c->missingMap[j / 4] >> (8 * (j % 4)));
    }
    for (uint32_t f = last + 1; f < 256; f++)
        map[f / 8] &= uint8_t(~(1u << (f % 8)));
    uint16_t *end = PrepAndSendFskBuf(c, c->frameBuf, map, 32, 16, 0, nullptr, uint8_t(FCF_PPR | c->xBit));
    c->lastCmd = FCF_PPR;
    c->lastSentFcf = int16_t(FCF_PPR | c->xBit);
    faxTransmitV21Frames(c, c->txGain);
    faxSendHDLCData(c, int(end - c->frameBuf), c->frameBuf);
    faxStopTransmit(c);
    // The resent frames may follow at once.
    int16_t retrain = 0;
    faxReceiveVxxHDLC(c, uint16_t(c->modulation), c->rxThreshold, c->ecm64 ? 140 : 524, &retrain, 0);
    faxSetTimer(FAX_TSTEP, 5000, c);
    faxChangeState(17, c);
    return 1;
}

int faxPoint_VIIIa(FaxChannel *c)
{
    faxLog(0xE039, c);
    return block_end(c, faxPoint_VIIIb, "EOS->FF : VIIIa");
}

int faxPoint_IXa(FaxChannel *c)
{
    faxLog(0xE03A, c);
    return block_end(c, faxPoint_IXb, "EOS->FF: IXa");
}

int faxPoint_VIIIb(FaxChannel *c)
{
    faxCancelTimer(FAX_TFRAME, c);
    if (c->confirmation == 0) {
        c->blockCounted = 1;
        c->nextStep = faxPoint_Fi;
        c->phaseCStarted = 0;
        return faxSendHDLC_Cmd(FCF_MCF, c);
    }
    if (c->pageQuality == 3)
        return end_with_dcn(c, HNG_RCVC_BAD_MMR);
    // (The page's report to the host has taken its line count: the
    // formatter's counts tell whether lines came.)
    if (c->decodedLines == 0 && c->encodedLines == 0 && c->badLines == 0 && !c->start.effPageType)
        return end_with_dcn(c, HNG_RCVC_ECM_ZERO_LINES);
    page_answered(c);
    c->phaseCStarted = 0;
    return faxSendHDLC_Cmd(FCF_MCF, c);
}

int faxPoint_IXb(FaxChannel *c)
{
    faxCancelTimer(FAX_TFRAME, c);
    c->callFlags &= uint16_t(~0x200u);
    if (c->confirmation != 0) {
        page_answered(c);
        faxEventToHost(c, 0, 7, c->confirmation);
    } else {
        c->blockCounted = 1;
        c->nextStep = faxPoint_Fi;
    }
    c->phaseCStarted = 0;
    return faxSendHDLC_Cmd(FCF_ERR, c);
}

// ---- the formatter is busy: RNR, and the sender's RR ------------------------------------------

int faxWaitForPageComplete(FaxChannel *c)
{
    if (block_released(c) || !c->phaseCStarted) {
        if (c->confirmation == 0 || c->pageQuality != 2) {
            faxCancelTimer(FAX_TFRAME, c);
            FaxStep next = c->nextStep;
            return next ? next(c) : 1;
        }
        if (c->dataState != 3) {
            faxSendDebugChan(c->channel, "EOS->FF : state");
            FF_EndStream(c->channel);
            c->formatterMarks &= uint8_t(~1u);
            c->dataState = 3;
        }
    }
    if (c->lastEvent != FAX_EV_TIMER + FAX_TFRAME)
        return 1;
    unsigned limit = (c->modemFlags & MF_V34) ? 200 : 30;
    if (c->rnrCount >= limit)
        return end_with_dcn(c, HNG_RCVD_RNRTO);
    c->rnrCount++;
    c->nextStep = faxGetResponseToRNR;
    return faxSendHDLC_Cmd(FCF_RNR, c);
}

int faxGetResponseToRNR(FaxChannel *c)
{
    c->onNoCommand = faxRD_CR_noRNR;
    c->onCommand = faxRD_CR_yesRNR;
    c->onT2Expired = faxPoint_B;
    faxSetAdaptiveT2Timer(c);
    faxReceiveV21Frames(c, c->rxThreshold, 0);
    c->energySeen = 0;
    faxChangeState(57, c);
    return 1;
}

int faxRD_CR_yesRNR(FaxChannel *c)
{
    faxStopReceive(c);
    uint8_t fcf = uint8_t(received_frame(c)[2] & 0xFE);
    if (c->callFlags & 0x200) {
        if (fcf == FCF_RR || fcf == FCF_EOR)
            return faxPoint_IXa(c);
    } else if (fcf == FCF_RR || fcf == FCF_PPS) {
        return faxPoint_VIIIa(c);
    }
    c->terminationCode = HNG_RCVD_COMREC_VCNR;
    return faxPoint_B(c);
}

int faxRD_CR_noRNR(FaxChannel *c)
{
    faxStopReceive(c);
    if (c->timers[FAX_T2].expired) {
        c->terminationCode = faxHangupT2TimeoutCode(c);
        return faxPoint_B(c);
    }
    faxReceiveV21Frames(c, c->rxThreshold, 0);
    c->energySeen = 0;
    faxChangeState(57, c);
    return 1;
}

} // extern "C"
