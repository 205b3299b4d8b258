// The sending side of a fax call in error correction mode (ITU-T T.30
// Annex A): a page goes out in blocks of up to 256 frames, each block
// closed by PPS carrying the post-message command (or none, between the
// blocks of a page). The receiver answers PPR with the frames it lacks,
// which are sent again; after four PPRs of one block the sender lowers the
// speed with CTC or, at its lowest speed, gives the block up with EOR. A
// receiver that is not ready answers RNR, and RR asks again until T5.
#include <cstring>

#include "faxfac.h"

namespace {

int end_with_dcn(FaxChannel *c, int16_t code)
{
    c->terminationCode = code;
    return faxPoint_C(c);
}

const uint16_t *received_frame(const FaxChannel *c) { return c->cmdHeld ? c->spareFrameBuf : c->frameBuf; }
uint8_t received_fcf(const FaxChannel *c) { return uint8_t(received_frame(c)[2] & 0xFE); }

// The post-message command a PPS or EOR carries: none while the page's last
// frame is not yet queued, else what follows the page.
uint8_t post_message_fcf2(const FaxChannel *c)
{
    if (!(c->callFlags & 0x80))
        return 0x00;
    const bool more = faxAnotherPage(c);
    if (more && c->pageParamsChanged)
        return FCF_EOM | 1;
    if (more)
        return FCF_MPS | 1;
    if ((c->callFlags & 0x14) == 0x14)
        return FCF_EOM | 1; // a poll by the originator: phase B follows with the roles exchanged
    return FCF_EOP | 1;
}

// A command with its FIF over V.21, then state 17 until it is out.
int send_frame(FaxChannel *c, uint8_t fcf, const uint8_t *fif, int count)
{
    uint16_t *end = PrepAndSendFskBuf(c, c->frameBuf, fif, count, 16, 0, nullptr, uint8_t(fcf | c->xBit));
    c->lastSentFcf = int16_t(fcf | c->xBit);
    faxTransmitV21Frames(c, c->txGain);
    faxSendHDLCData(c, int(end - c->frameBuf), c->frameBuf);
    faxStopTransmit(c);
    faxSetTimer(FAX_TSTEP, 5000, c);
    faxChangeState(17, c);
    return 1;
}

int wait_response(FaxChannel *c, FaxStep onResponse, FaxStep onNoResponse, uint32_t state)
{
    c->onResponse = onResponse;
    c->onNoResponse = onNoResponse;
    faxSetAdaptiveT4Timer(c);
    faxReceiveV21Frames(c, c->rxThreshold, 0);
    faxChangeState(state, c);
    return 1;
}

// PAGE_COMPLETE and CONFIRMATION with the response.
void report_page(FaxChannel *c, uint8_t response)
{
    faxEventToHost(c, 0, 6);
    faxEventToHost(c, 0, 7, response);
}

// The block is confirmed (MCF, or ERR after EOR): the window moves on and
// the call goes on by the post-message command the block carried.
int block_done(FaxChannel *c, uint8_t cmd, uint8_t response, int16_t eopCode)
{
    faxBlockConfirmed(c);
    switch (cmd) {
    case FCF_EOP:
        report_page(c, response);
        return end_with_dcn(c, eopCode);
    case FCF_MPS:
        report_page(c, response);
        faxStartNextPage(c);
        // The page is confirmed and the next one's settings are current: the
        // host's commands held since its XMIT_EOP are taken now.
        c->waitPageEnd = 0;
        c->pagesSent++;
        c->blockCount = 0;
        if (!faxFormatterPage(c))
            return faxFormatterRefused(c);
        return faxPoint_IV(c);
    case FCF_EOM:
        report_page(c, response);
        faxStartNextPage(c);
        c->waitPageEnd = 0;
        c->pagesSent++;
        c->blockCount = 0;
        c->formatterMarks &= uint8_t(~1u);
        if ((c->callFlags & 0x14) == 0x14 && !c->morePages)
            faxResetFormatter(c, 1);
        return faxBeginSend(c);
    default:
        // The next block of the same page.
        faxAllocateECMBuffersToFormatter(c);
        return faxPoint_IV(c);
    }
}

int interrupted(FaxChannel *c, uint8_t response)
{
    report_page(c, response);
    return faxPoint_E(c);
}

} // namespace

extern "C" {

// ---- phase C: a block --------------------------------------------------------------------

int faxPoint_IV(FaxChannel *c)
{
    c->nextSendFrame = 0;
    c->framesSent = 0;
    c->dataState = 0;
    faxCancelTimer(FAX_TSTEP, c);
    if (c->modemFlags & MF_V34) {
        V34HDXTurnOffCurrentModeCmd(c, 0);
        faxSetTimer(FAX_TSTEP, 10000, c);
        faxChangeState(69, c);
        return 1;
    }
    if (c->iafActive && !IAF_GetIAFMode(c)) {
        IAF_EnterIAFMode(c);
        c->iafInitialSpeed = IAF_GetSpeed(c);
    }
    c->phase = 2;
    c->rcpSent = 0;
    int16_t retrain = c->longTrain;
    faxTransmitVxxHDLC(c, uint16_t(c->modulation), c->txGain, &retrain);
    c->longTrain = retrain;
    faxDataToModem(c);
    c->nextStep = faxPoint_V;
    faxSetTimer(FAX_TFRAME, 90000, c);
    faxChangeState(41, c);
    return 1;
}

// ---- phase D: PPS, EOR, CTC --------------------------------------------------------------

int faxPoint_V(FaxChannel *c)
{
    faxLog(0xE029, c);
    c->phase = 3;
    c->retriesLeft = 3;
    if (!(c->callFlags & 0x40))
        c->pprLeft = (c->modemFlags & MF_V34) ? 2 : 4;
    return faxSendPPS_XXX(c);
}

int faxSendPPS_XXX(FaxChannel *c)
{
    uint8_t fcf2 = post_message_fcf2(c);
    c->lastCmd = uint8_t(fcf2 & 0xFE);
    c->lastPostMsgType = FCF_PPS;
    c->nextStep = faxGetResponseToPPS;
    // The frame count of the block, the same after a resend of some of its frames.
    int frames = (c->callFlags & 0x40) ? c->blockLastFrame + 1 : c->framesSent;
    if (frames < 1)
        frames = 1;
    const uint8_t fif[4] = {fcf2, uint8_t(c->pagesSent), uint8_t(c->blockCount), uint8_t(frames - 1)};
    return send_frame(c, FCF_PPS, fif, 4);
}

int faxPoint_VI(FaxChannel *c)
{
    faxLog(0xE02B, c);
    c->phase = 3;
    c->retriesLeft = 3;
    return faxSendEOR_XXX(c);
}

int faxSendEOR_XXX(FaxChannel *c)
{
    uint8_t fcf2 = post_message_fcf2(c);
    c->lastPostMsgType = FCF_EOR;
    c->eorUsed = 1;
    c->lastCmd = uint8_t(fcf2 & 0xFE);
    c->nextStep = faxGetResponseToEOR;
    return send_frame(c, FCF_EOR, &fcf2, 1);
}

int faxSendCTC(FaxChannel *c)
{
    c->nextStep = faxGetResponseToCTC;
    // The DCS for the lowered speed; the CTC carries its first two octets.
    faxSetMode(c);
    c->lastPostMsgType = FCF_CTC;
    c->lastCmd = FCF_CTC;
    return send_frame(c, FCF_CTC, c->dcsFif, 2);
}

int faxGetResponseToPPS(FaxChannel *c) { return wait_response(c, faxTD_RR_yesPPS, faxTD_RR_no, 42); }
int faxGetResponseToCTC(FaxChannel *c) { return wait_response(c, faxTD_RR_yesCTC, faxTD_RR_no, 43); }
int faxGetResponseToRR(FaxChannel *c) { return wait_response(c, faxTD_RR_yesRR, faxTD_RR_noRR, 44); }
int faxGetResponseToEOR(FaxChannel *c) { return wait_response(c, faxTD_RR_yesEOR, faxTD_RR_no, 45); }

int faxEcmNoResponse(FaxChannel *c)
{
    if (c->retriesLeft > 0)
        c->retriesLeft--;
    if (c->retriesLeft > 0) {
        switch (c->lastPostMsgType) {
        case FCF_EOR:
            return faxSendEOR_XXX(c);
        case FCF_CTC:
            return faxSendCTC(c);
        default:
            return faxSendPPS_XXX(c);
        }
    }
    int16_t code;
    switch (c->lastPostMsgType) {
    case FCF_CTC:
        code = HNG_XMITD_CTC_NORES;
        break;
    case FCF_EOR:
        code = c->lastCmd == FCF_MPS   ? HNG_XMITD_EORMPS_NORES
               : c->lastCmd == FCF_EOP ? HNG_XMITD_EOREOP_NORES
               : c->lastCmd == FCF_EOM ? HNG_XMITD_EOREOM_NORES
                                       : HNG_XMITD_EORNULL_NORES;
        break;
    default:
        code = c->lastCmd == FCF_MPS   ? HNG_XMITD_PPSMPS_NORES
               : c->lastCmd == FCF_EOP ? HNG_XMITD_PPSEOP_NORES
               : c->lastCmd == FCF_EOM ? HNG_XMITD_PPSEOM_NORES
                                       : HNG_XMITD_PPSNULL_NORES;
        break;
    }
    return end_with_dcn(c, code);
}

int faxTD_RR_yesPPS(FaxChannel *c)
{
    faxLog(0xE02A, c);
    faxStopReceive(c);
    faxCancelTimer(FAX_TSTEP, c);
    const uint16_t *w = received_frame(c);
    switch (received_fcf(c)) {
    case FCF_PPR: {
        // The frames to send again: bit f of octet f / 8.
        // (A short PPR asks for nothing past its end.)
        memset(c->pprMap, 0, sizeof c->pprMap);
        for (int i = 0; i < 32 && !(w[3 + i] & 0x8000); i++)
            c->pprMap[i] = uint8_t(w[3 + i]);
        if (c->pprLeft > 0)
            c->pprLeft--;
        if (c->pprLeft > 0) {
            c->callFlags |= 0x40;
            return faxPoint_IV(c);
        }
        if (c->modemFlags & MF_V34) {
            c->pprLeft = 2;
            if (!c->iafMode)
                c->longTrain = 1;
            c->callFlags |= 0x40;
            return faxPoint_IV(c);
        }
        c->pprLeft = 4;
        if (c->iafMode) {
            if (IAF_DropSpeed(c)) {
                // The whole block again at the lower speed.
                c->callFlags &= uint16_t(~0x40u);
                return faxPoint_IV(c);
            }
            IAF_ExitIAFMode(c);
            c->callFlags |= 0x40;
            return faxSendCTC(c);
        }
        int m = c->modulation >= 0 && c->modulation <= 10 ? c->modulation : 0;
        int down = faxSpeeds[m].fallback;
        if (m > c->minSpeed && down >= 1 && down >= c->minSpeed) {
            c->modulation = c->speedCeiling = int16_t(down);
            c->callFlags |= 0x40;
            return faxSendCTC(c);
        }
        return faxPoint_VI(c);
    }
    case FCF_RNR:
        return faxRR_ResponseReceived(c);
    case FCF_MCF:
        return block_done(c, c->lastCmd, FCF_MCF, HNG_NORMAL_XMIT);
    case FCF_PIP:
    case FCF_PIN:
        return interrupted(c, received_fcf(c));
    default:
        return end_with_dcn(c, HNG_XMITD_SE);
    }
}

int faxTD_RR_yesCTC(FaxChannel *c)
{
    faxLog(0xE02C, c);
    faxStopReceive(c);
    faxCancelTimer(FAX_TSTEP, c);
    if (received_fcf(c) != FCF_CTR)
        return end_with_dcn(c, HNG_XMITD_CTC_NORES);
    // The frames of the last PPR at the new speed, after a long training.
    c->longTrain = 1;
    c->callFlags |= 0x40;
    return faxPoint_IV(c);
}

int faxTD_RR_yesEOR(FaxChannel *c)
{
    faxLog(0xE02D, c);
    faxStopReceive(c);
    faxCancelTimer(FAX_TSTEP, c);
    switch (received_fcf(c)) {
    case FCF_ERR:
        return block_done(c, c->lastCmd, FCF_ERR, HNG_XMITD_ERRRES_EOREOP);
    case FCF_PIP:
    case FCF_PIN:
        return interrupted(c, received_fcf(c));
    case FCF_RNR:
        return faxRR_ResponseReceived(c);
    default:
        return end_with_dcn(c, HNG_XMITD_SE);
    }
}

// ---- the receiver not ready: RR until T5 ---------------------------------------------------

int faxRR_ResponseReceived(FaxChannel *c)
{
    c->confirmation = c->lastCmd;
    c->retriesLeft = 3;
    faxSetTimer(FAX_T5, 60000, c);
    return faxSendRR(c);
}

int faxSendRR(FaxChannel *c)
{
    if (c->retriesLeft == 0)
        return end_with_dcn(c, HNG_XMITD_RR_NORES);
    if (c->timers[FAX_T5].expired)
        return end_with_dcn(c, HNG_XMITD_T5TO_RR);
    c->nextStep = faxGetResponseToRR;
    uint8_t cmd = c->lastCmd;
    int rc = faxSendHDLC_Cmd(FCF_RR, c);
    c->lastCmd = cmd;
    return rc;
}

int faxTD_RR_noRR(FaxChannel *c)
{
    faxStopReceive(c);
    if (c->retriesLeft > 0)
        c->retriesLeft--;
    return faxSendRR(c);
}

int faxTD_RR_yesRR(FaxChannel *c)
{
    faxLog(0xE02E, c);
    faxStopReceive(c);
    uint8_t fcf = received_fcf(c);
    switch (fcf) {
    case FCF_MCF:
    case FCF_ERR:
        faxCancelTimer(FAX_T5, c);
        return block_done(c, c->confirmation, fcf, HNG_NORMAL_XMIT);
    case FCF_PIP:
    case FCF_PIN:
        faxCancelTimer(FAX_T5, c);
        return interrupted(c, fcf);
    case FCF_RNR:
        return faxSendRR(c);
    default:
        return end_with_dcn(c, HNG_XMITD_SE);
    }
}

} // extern "C"
