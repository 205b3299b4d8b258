// The receiving side of a fax call (ITU-T T.30 clause 5, the receiver's
// flow chart): phase B (DIS or DTC, the answer to it: DCS, a DIS or DTC that
// turns the call around, a post-message command after training), the entry
// into phase C or the wait for a command, and phase D without ECM (MCF, RTP
// or RTN to MPS, EOM, EOP and their priority forms).
#include <cstring>

#include "faxfac.h"
#include "fwutil.h"

namespace {

int end_with_dcn(FaxChannel *c, int16_t code)
{
    c->terminationCode = code;
    return faxPoint_C(c);
}

const uint16_t *received_frame(const FaxChannel *c) { return c->cmdHeld ? c->spareFrameBuf : c->frameBuf; }

// The sender's role asked of a channel that cannot take it: without
// CAN_XMIT, or in V.34, whose half-duplex call keeps its roles.
int polling_refused(FaxChannel *c)
{
    if (c->modemFlags & MF_V34) {
        dbg_msg("V.34 Polling not supported\n\r");
        faxSendDebugChan(c->channel, "V.34 polling not supported");
    } else {
        faxSendDebugChan(c->channel, "Not configured for polling");
    }
    c->terminationCode = HNG_INVALID_POLLING_ATTEMPT;
    return faxPoint_B(c);
}

bool may_send(const FaxChannel *c) { return c->CAN_XMIT && !(c->modemFlags & MF_V34); }

int listen_for_command(FaxChannel *c, uint32_t state)
{
    faxReceiveV21Frames(c, c->rxThreshold, 0);
    c->energySeen = 0;
    faxSetTimer(FAX_TSHORT, 500, c);
    faxChangeState(state, c);
    return 1;
}

// The answer to a page by its quality (the formatter's verdict).
uint8_t page_response(const FaxChannel *c)
{
    if (!c->ERROR_ENABLE)
        return FCF_MCF;
    switch (c->pageQuality) {
    case 1:
    case 3:
        return FCF_MCF;
    case 4:
        return c->RTP_ENABLE ? FCF_RTP : FCF_MCF;
    default:
        return FCF_RTN;
    }
}

} // namespace

extern "C" {

// ---- phase B -----------------------------------------------------------------------------

int faxBeginReceive(FaxChannel *c)
{
    faxLog(0xE030, c);
    faxSetTimer(FAX_T1, 35000, c);
    c->phase = 4;
    c->restartPhaseB = 0;
    return faxSendDIS(c);
}

int faxSendDIS(FaxChannel *c)
{
    faxMakeDIS_FIF(c);
    c->nextStep = c->transport == FAX_TRANSPORT_T38 ? faxGetResponseToDIS : faxSetupEchoDelay;
    if ((c->callFlags & 0x14) == 0x14) {
        if (c->modemFlags & MF_V34)
            return polling_refused(c);
        faxPrepareDTC_FrameBuf(c);
    } else {
        c->xBit = 0;
        faxPrepareDIS_FrameBuf(c);
    }
    faxTransmitV21Frames(c, c->txGain);
    faxSendHDLCData(c, c->frameBufWords, c->frameBuf);
    faxStopTransmit(c);
    faxSetTimer(FAX_TSTEP, 10000, c);
    faxChangeState(49, c);
    return 1;
}

// The answer to DIS; with V.34 offered by CI (T.30 Annex F) the signal
// detection first listens for the caller's CI.
int faxGetResponseToDIS(FaxChannel *c)
{
    c->onResponse = faxRB_RR_yes;
    c->onNoResponse = faxRB_RR_no;
    faxSetAdaptiveT4Timer(c);
    if (c->V34_ENABLE && c->V34_CI_ENABLE && !c->V34_TRANSMIT_ONLY_ENABLE && !(c->modemFlags & MF_V34)) {
        PhAddr dest = c->sourceAddress;
        dest.facility = 5;
        PhAddr from = c->sourceAddress;
        uint8_t *p = PH_AllocFacilityPacket(c->channel, 0, &dest, &from, nullptr);
        if (!p) {
            faxReturnToIdle(c);
            return -1;
        }
        PB_AddCmd(p, 1, 5); // START CI_DETECT
        PB_FinishCmd(p, 0);
        if (PH_PutPacket(p) != 0)
            PH_FreePacket(p);
        c->nextStep = faxGetResponseToDIS;
        faxChangeState(58, c);
        return 1;
    }
    return _faxDetectV21(c);
}

int _faxDetectV21(FaxChannel *c)
{
    faxReceiveV21Frames(c, c->rxThreshold, 2);
    faxChangeState(50, c);
    return 1;
}

int faxRB_RR_no(FaxChannel *c)
{
    faxLog(0xE031, c);
    faxStopReceive(c);
    if (c->abortRequested)
        return end_with_dcn(c, HNG_ABORT);
    if (c->timers[FAX_T1].expired) {
        if (c->t1State == 1) {
            c->t1Time = faxNowMs() - c->t1Start;
            c->t1State = 2;
        }
        return end_with_dcn(c, c->lastPostMsgType == FCF_EOM ? HNG_RCVB_T1_TIMEOUT : HNG_T1_TIMEOUT);
    }
    return faxSendDIS(c);
}

int faxRB_RR_yes(FaxChannel *c)
{
    faxLog(0xE032, c);
    if (c->abortRequested)
        return end_with_dcn(c, HNG_ABORT);
    faxCancelTimer(FAX_T1, c);
    const uint16_t *w = received_frame(c);
    switch (w[2] & 0xFF) {
    case FCF_DIS:
        faxStopReceive(c);
        if (c->lastSentFcf == FCF_DTC)
            return faxSendDIS(c);
        if (!may_send(c))
            return polling_refused(c);
        // Turnaround: the remote wants to receive from us.
        c->xBit = 1;
        faxSetRemoteCapabilities(c, w);
        faxEventToHost(c, 0, 8);
        c->disTries = 3;
        faxSetCallFlags(c, (c->callFlags & ~3u) | 1u);
        return faxPoint_A(c);
    case FCF_DTC:
        faxStopReceive(c);
        if (!may_send(c))
            return polling_refused(c);
        if (!c->morePages) {
            faxErrorToHost(c, c->terminationCode, "Polling requested but no document to transmit");
            return c->ecmMode ? faxPoint_VII(c) : faxPoint_III(c);
        }
        faxSetRemoteCapabilities(c, w);
        faxEventToHost(c, 0, 8);
        c->pagesSent = 0;
        c->retriesLeft = 3;
        c->trainTries = 1;
        c->disTries = 3;
        faxCancelTimer(FAX_TSTEP, c);
        faxCancelTimer(FAX_T4, c);
        faxSetCallFlags(c, (c->callFlags & ~3u) | 1u);
        if (c->transport == FAX_TRANSPORT_T38 || (c->modemFlags & MF_V34))
            return faxPoint_D(c);
        faxReceiveV21Frames(c, c->rxThreshold, 4);
        c->nextStep = faxPoint_D;
        faxSetTimer(FAX_TSTEP, 150, c);
        faxChangeState(46, c);
        return 1;
    case FCF_DCS:
    case FCF_DCS | 1:
        if ((c->callFlags & 0x14) == 0x14)
            c->callFlags &= uint16_t(~0x10u); // the poll is being served
        if (c->T30_HOLDUP_ENABLE & 1) {
            faxEventToHost(c, 0, 16, 6);
            c->holdupSection = 1;
            c->nextStep = faxRB_DCS_Cont;
            faxSetTimer(FAX_TFRAME, 2400, c);
            faxChangeState(23, c);
            return 1;
        }
        faxStopReceive(c);
        return faxRB_DCS_Cont(c);
    default:
        if (!c->trainingDone) {
            faxStopReceive(c);
            return end_with_dcn(c, HNG_RCVD_COMREC_VCNR);
        }
        return c->ecmMode ? faxPoint_VII(c) : faxPoint_III(c);
    }
}

int faxRB_DCS_Cont(FaxChannel *c)
{
    faxAllocateTovBuffersToFormatter(c);
    if (c->disCount <= 4)
        c->disCount = 0;
    faxSaveDcs(c, const_cast<uint16_t *>(received_frame(c)));
    if (!faxSetCurrentParams(c))
        return 1;
    if (!(c->modemFlags & MF_V34))
        return faxGetTCF_Training(c);
    // V.34 has no TCF; with IAF a moment for the media first.
    if (c->iafActive) {
        faxSetTimer(FAX_TSTEP, 1000, c);
        c->nextStep = faxTrainingComplete;
        faxChangeState(27, c);
        return 1;
    }
    return faxTrainingComplete(c);
}

// ---- phase C entry and the command wait ---------------------------------------------------

int faxPoint_Fi(FaxChannel *c)
{
    faxLog(0xE034, c);
    return faxPoint_F(c, 0);
}

int faxPoint_Fc(FaxChannel *c)
{
    faxLog(0xE035, c);
    c->retriesLeft = 3;
    return faxPoint_F(c, 1);
}

int faxPoint_F(FaxChannel *c, int mode)
{
    if (mode == 1) {
        faxReceiveV21Frames(c, c->rxThreshold, 0);
        faxCancelTimer(FAX_TSHORT, c);
    } else {
        // A fresh page or block: every frame missing, every buffer free
        // (after a PPR the block keeps what it has and awaits the rest).
        if (!c->ecmMode || !(c->callFlags & 0x100)) {
            // (The formatter's task changes the maps and the count of
            // released frames under the lock.)
            OSS_EnterCriticalRegion(&faxFac.FAX_ECM_lock);
            memset(c->missingMap, 0xFF, sizeof c->missingMap);
            memset(c->freeMap, 0xFF, sizeof c->freeMap);
            c->framesFromFormatter = 0;
            OSS_LeaveCriticalRegion(&faxFac.FAX_ECM_lock);
            c->toFormatterIndex = 0;
            c->lastFrameNumber = c->ecmMode ? 255 : 320;
            c->waitCount = 0;
        }
        c->nextFreeHint = 0;
        c->dataState = 0;
        c->lastRxBuffer = -1;
        if (c->ecmMode) {
            int16_t retrain = c->longTrain;
            faxReceiveVxxHDLC(c, uint16_t(c->modulation), c->rxThreshold, c->ecm64 ? 140 : 524, &retrain, 0);
        } else {
            // Image data after a CFR: short training (T.30 clause 5.3.2).
            faxReceiveVxxTransparent(c, uint16_t(c->modulation), c->rxThreshold, c->longTrain, 0);
        }
        if (!(c->formatterMarks & 1)) {
            c->formatterMarks |= 1;
            int eff = c->start.effPageType != 0;
            // A page the formatter will not take cannot be received: the
            // call ends rather than take data nobody decodes.
            if (!FF_FormatCmd(c->channel, 0, c->BADLINE_BEHAVIOR, eff ? 5 : c->coding, c->width, c->pageResolution,
                              0, 1, 0) ||
                !FF_FormatCmd(c->channel, 1, c->BADLINE_BEHAVIOR, eff ? 5 : (c->start.rcvFormat & 7), c->width,
                              c->start.rcvResForce == 255 ? c->pageResolution : c->start.rcvResForce,
                              (c->start.rcvFormat >> 3) & 1, (c->start.rcvFormat >> 4) & 1, 0) ||
                !FF_GoCmd(c->channel, 0, 0, 0, 0)) {
                faxStopReceive(c);
                faxErrorToHost(c, 255, "The formatter did not take the page.");
                return end_with_dcn(c, 255);
            }
        }
        c->phaseCStarted = 0;
    }
    if (!(c->modemFlags & MF_V34))
        faxSetTimer(FAX_TSHORT, 500, c);
    c->energySeen = 0;
    faxSetAdaptiveT2Timer(c);
    c->onCommand = faxRB_RR_yes;
    c->onNoCommand = faxRB_CR_no;
    c->onT1Expired = faxDoNothing;
    c->onT2Expired = faxRB_CR_no;
    faxChangeState(55, c);
    return 1;
}

int faxRB_CR_no(FaxChannel *c)
{
    faxLog(0xE036, c);
    faxStopReceive(c);
    if (!c->timers[FAX_T2].expired)
        return listen_for_command(c, 55);
    if (c->restartPhaseB)
        return faxBeginReceive(c);
    if (c->ecmMode && c->retriesLeft > 1) {
        c->retriesLeft--;
        return faxPoint_F(c, 1);
    }
    c->terminationCode = faxHangupT2TimeoutCode(c);
    return faxPoint_B(c);
}

int faxSendCRP_Done(FaxChannel *c) { return listen_for_command(c, 7); }

// ---- phase D without ECM ---------------------------------------------------------------------

int faxPoint_III(FaxChannel *c)
{
    faxLog(0xE037, c);
    faxStopReceive(c);
    const uint16_t *w = received_frame(c);
    memcpy(c->lastPostMsgFrame, w, sizeof c->lastPostMsgFrame);
    uint8_t cmd = uint8_t(w[2] & 0xFE);
    if (c->abortRequested) {
        c->terminationCode = HNG_ABORT;
        faxEventToHost(c, 0, 7, cmd);
        return faxPoint_C(c);
    }
    switch (cmd) {
    case FCF_PRI_EOP:
        faxAlertOperator();
        // fall through
    case FCF_EOP:
        c->confirmation = FCF_EOP;
        c->nextStep = (c->modemFlags & MF_V34) ? faxV34Point_Fc : faxPoint_Fc;
        break;
    case FCF_PRI_MPS:
        faxAlertOperator();
        // fall through
    case FCF_MPS:
        c->nextStep = faxPoint_Fi;
        break;
    case FCF_PRI_EOM:
        faxAlertOperator();
        // fall through
    case FCF_EOM:
        c->restartPhaseB = 1;
        c->nextStep = (c->modemFlags & MF_V34) ? faxV34Point_Fc : faxPoint_Fc;
        faxResetFormatter(c, 1);
        break;
    default:
        c->terminationCode = c->phase == 4 ? HNG_RCVB_TIMEOUT : HNG_RCVD_COMREC_VCNR;
        faxEventToHost(c, 0, 7, cmd);
        return faxPoint_B(c);
    }
    c->lastPostMsgType = cmd;
    if (c->pageQuality == 2 && c->phaseCStarted) {
        // The formatter has not judged the page yet: unanswered twice (the
        // sender repeats the command after T4), forced through the third time.
        if (++c->waitCount <= 2)
            return faxPoint_Fc(c);
        c->badLines = 0xBADC;
        c->pageQuality = 0;
        faxEventToHost(c, 0, 6);
        faxResetFormatter(c, 1);
    }
    uint8_t r = page_response(c);
    faxEventToHost(c, 0, 7, cmd);
    return faxSendHDLC_Cmd(r, c);
}

} // extern "C"
