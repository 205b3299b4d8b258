// The sending side of a fax call (ITU-T T.30 clause 5, the transmitter's
// flow chart): phase B (waiting for DIS, the line noise measurement and
// hold-up, sending or turnaround polling, DCS and TCF with retries and speed
// fall-back), the start of each page in phase C and phase D without ECM
// (MPS, EOM, EOP and the answers MCF, RTP, RTN, PIP, PIN). The steps bear
// the letters of the flow chart; each starts a modem action and names the
// step that follows, which the state machine runs when the modem or a timer
// reports.
#include <cstring>

#include "faxfac.h"
#include "fwutil.h"

namespace {

bool has_bit(const uint8_t *fif, int n, int length)
{
    int octet = (n - 1) / 8;
    return fif && octet < length && (fif[octet] & (1u << ((n - 1) % 8))) != 0;
}

int end_with_dcn(FaxChannel *c, int16_t code)
{
    c->terminationCode = code;
    return faxPoint_C(c);
}

// Listen again for the remote's command (V.21 in mode 0, timer 7 500 ms).
int listen_again(FaxChannel *c, uint32_t state)
{
    faxStopReceive(c);
    faxReceiveV21Frames(c, c->rxThreshold, 0);
    c->energySeen = 0;
    faxSetTimer(FAX_TSHORT, 500, c);
    faxChangeState(state, c);
    return 1;
}

// The frame sequence in frameBuf over V.21, then state 34 until it is out.
int send_sequence(FaxChannel *c)
{
    faxTransmitV21Frames(c, c->txGain);
    faxSendHDLCData(c, c->frameBufWords, c->frameBuf);
    faxStopTransmit(c);
    faxSetTimer(FAX_TSTEP, 10000, c);
    faxChangeState(34, c);
    return 1;
}

uint8_t received_fcf(const FaxChannel *c)
{
    const uint16_t *w = c->cmdHeld ? c->spareFrameBuf : c->frameBuf;
    return uint8_t(w[2] & 0xFE);
}

const uint16_t *received_frame(const FaxChannel *c) { return c->cmdHeld ? c->spareFrameBuf : c->frameBuf; }

// The page command, output format and go of the page about to be sent, on
// the formatter's priority queue: its input queue may already hold the next
// page's data, which the host streams as soon as the last page is out, and
// a command behind that data would never be read. False when the formatter
// did not take one of them (its queue full): no page can go out.
bool formatter_page(FaxChannel *c)
{
    const FaxPageParams &p = c->start;
    int coding = p.effPageType ? 5 : (c->XMIT_STRIP_FORMAT & 7);
    // Empty slots for the coded page, and the window of a fresh page.
    faxAllocateECMBuffersToFormatter(c);
    faxStartTxPage(c);
    c->formatterMarks |= 1;
    if (!FF_PageCmd(c->channel, coding, p.width, p.res, (c->XMIT_STRIP_FORMAT >> 3) & 1,
                    (c->XMIT_STRIP_FORMAT >> 4) & 1, p.pageBreak, p.pad, p.imageLimits, p.bottomMargin, p.topMargin,
                    p.length, 1))
        return false;
    if (!FF_FormatCmd(c->channel, 1, c->BADLINE_BEHAVIOR, p.effPageType ? 5 : c->coding, c->width,
                      c->pageResolution, 0, 1, 1))
        return false;
    return FF_GoCmd(c->channel, 1, 0, int(c->pagesSent + 1), 1) != 0;
}

// The formatter refused the page's commands: the call cannot go on.
int formatter_refused(FaxChannel *c)
{
    faxErrorToHost(c, 255, "The formatter did not take the page.");
    return end_with_dcn(c, 255);
}

// The remote's receiver (bit 10) and ready-to-transmit (bit 9) bits.
int remote_rx(const FaxChannel *c) { return has_bit(c->remoteCaps, 10, c->remoteFifLength); }
int remote_tx(const FaxChannel *c) { return has_bit(c->remoteCaps, 9, c->remoteFifLength); }

// The choices of the first DCS of the call and the remote's bits then,
// against which a repeated DIS is checked ("DIS has changed").
bool dis_changed(FaxChannel *c)
{
    const int now[6] = {c->coding, c->width, c->pageResolution, c->ecmMode, remote_rx(c), remote_tx(c)};
    static const char *const kWhat[6] = {
        "\nTransmit Format has changed: Old Format %d  New Format %d",
        "\nPage Width has changed: Old Page Width %d  New Page Width %d",
        "\nPage Resolution has changed: Old Page Resolution %d  New Page Resolution %d",
        "\nECM has changed: Old ECM %d  New ECM %d",
        "\nReceiver fax operation has changed: Old RX FAX Operation %d  New RX FAX Operation %d",
        "\nReady to transmit a fax document has changed: Old TX FAX %d  New TX FAX %d",
    };
    if (c->disTries == 3) {
        for (int i = 0; i < 6; i++)
            c->firstDcs[i] = uint8_t(now[i]);
        return false;
    }
    bool changed = false;
    for (int i = 0; i < 6; i++)
        changed |= c->firstDcs[i] != now[i];
    if (!changed)
        return false;
    char text[4 * FAX_DEBUG_TEXT];
    int n = ksnprintf(text, sizeof text, "\nDIS has changed.");
    for (int i = 0; i < 6; i++)
        if (c->firstDcs[i] != now[i])
            n += ksnprintf(text + n, sizeof text - size_t(n), kWhat[i], c->firstDcs[i], now[i]);
    ksnprintf(text + n, sizeof text - size_t(n), "\n");
    faxSendDebugChan(c->channel, "%s", text);
    return true;
}

int response_common(FaxChannel *c, uint16_t log)
{
    faxLog(log, c);
    faxStopReceive(c);
    faxEventToHost(c, 0, 7, received_fcf(c));
    return received_fcf(c);
}

int wait_response(FaxChannel *c, FaxStep onResponse, uint32_t state)
{
    c->onResponse = onResponse;
    c->onNoResponse = faxTD_RR_no;
    faxSetAdaptiveT4Timer(c);
    faxReceiveV21Frames(c, c->rxThreshold, 0);
    faxChangeState(state, c);
    return 1;
}

} // namespace

extern "C" {

// ---- phase B -----------------------------------------------------------------------------

int faxBeginSend(FaxChannel *c)
{
    faxSetTimer(FAX_T1, 35000, c);
    if (!c->V34_ENABLE && c->t1State == 0) {
        c->t1Start = faxNowMs();
        c->t1State = 1;
    }
    c->disTries = 3;
    c->phase = 1;
    c->onCommand = faxTB_CR_yes;
    c->onNoCommand = faxTB_CR_no;
    c->onT1Expired = faxTB_T1_TO;
    c->onT2Expired = faxDoNothing;
    faxCancelTimer(FAX_T2, c);
    faxReceiveV21Frames(c, c->rxThreshold, 2);
    c->energySeen = 0;
    faxChangeState(32, c);
    return 1;
}

int faxTB_CR_yes(FaxChannel *c)
{
    faxLog(0xE020, c);
    const uint16_t *w = received_frame(c);
    switch (w[2] & 0xFE) {
    case FCF_DIS: {
        c->xBit = 1;
        faxCancelTimer(FAX_T1, c);
        faxSetRemoteCapabilities(c, w);
        if (c->remoteFifLength > 2)
            return faxPoint_A(c);
        c->xBit = 0;
        return listen_again(c, 33);
    }
    case FCF_CRP:
        return listen_again(c, 7);
    default:
        faxSendDebugChan(c->channel, "Unknown command: expected=%x received=%x\n", 0x80u, unsigned(w[2]));
        c->terminationCode = HNG_XMITB_COMREC_VCNR;
        return faxPoint_B(c);
    }
}

int faxTB_CR_no(FaxChannel *c) { return listen_again(c, 33); }

int faxTB_T1_TO(FaxChannel *c)
{
    faxStopReceive(c);
    return faxPoint_B(c);
}

int faxPoint_A(FaxChannel *c)
{
    faxLog(0xE021, c);
    bool holdup = (c->T30_HOLDUP_ENABLE & 1) != 0;
    if (c->transport != FAX_TRANSPORT_T38 && !(c->modemFlags & MF_V34)) {
        // Measure the line noise first (V.21 reception in mode 4).
        faxStopReceive(c);
        faxReceiveV21Frames(c, c->rxThreshold, 4);
        c->nextStep = holdup ? faxPoint_AHoldup : faxPoint_ACont;
        faxSetTimer(FAX_TSTEP, 150, c);
        faxChangeState(46, c);
        return 1;
    }
    if (holdup)
        return faxPoint_AHoldup(c);
    faxStopReceive(c);
    faxModemDelay(c, 20);
    return faxPoint_ACont(c);
}

int faxPoint_AHoldup(FaxChannel *c)
{
    faxEventToHost(c, 0, 16, 5);
    c->holdupSection = 1;
    c->nextStep = faxPoint_ACont;
    faxSetTimer(FAX_TFRAME, 2400, c);
    faxChangeState(23, c);
    return 1;
}

// The V.8 offer (T.30 Annex F): a remote whose DIS offers V.8 (bit 6) is
// called again with CI to start V.34; otherwise straight on.
int faxPoint_ACont(FaxChannel *c)
{
    if (c->V34_ENABLE && c->V34_CI_ENABLE && has_bit(c->remoteCaps, 6, c->remoteFifLength) &&
        !(c->modemFlags & MF_V34)) {
        V34StartFaxModemCI(c, c->callFlags & 2);
        faxSetTimer(FAX_TSTEP, 7000, c);
        c->phase = 0;
        faxChangeState(72, c);
        return 1;
    }
    return faxPoint_A2(c);
}

int faxPoint_A2(FaxChannel *c)
{
    c->phase = 1;
    if (c->abortRequested)
        return end_with_dcn(c, HNG_ABORT);
    bool page = c->morePages || c->pagesQueued != uint8_t(c->pagesSent & 0xFF);
    if (remote_rx(c) && page) {
        c->retriesLeft = 3;
        c->trainTries = 1;
        return faxPoint_D(c);
    }
    if (remote_tx(c)) {
        // Turnaround poll: the remote has a document for us.
        faxEventToHost(c, 0, 8);
        faxAllocateTovBuffersToFormatter(c);
        c->pagesSent = 0;
        faxSetCallFlags(c, (c->callFlags & ~3u) | 2u);
        c->CAN_XMIT = 0;
        faxCancelTimer(FAX_TSTEP, c);
        faxCancelTimer(FAX_TFRAME, c);
        faxCancelTimer(FAX_T2, c);
        return faxBeginReceive(c);
    }
    return end_with_dcn(c, HNG_XMITB_NORM);
}

int faxPoint_D(FaxChannel *c)
{
    if (c->abortRequested)
        return end_with_dcn(c, HNG_ABORT);
    c->phase = 1;
    switch (faxSetMode(c)) {
    case 0:
        break;
    case -2:
        return end_with_dcn(c, HNG_XMITB_NOEFF);
    case -3:
        return end_with_dcn(c, HNG_XMITB_INCMP_EFF);
    default:
        return end_with_dcn(c, HNG_PHASEB_INCOMPAT_FMT);
    }
    if (dis_changed(c))
        return end_with_dcn(c, HNG_PHASEB_INCOMPAT_FMT);
    faxPrepareDCS_FrameBuf(c);
    c->nextStep = (c->modemFlags & MF_V34) ? faxTB_ResponseToTCF : faxSendTCF_Training;
    if (!(c->formatterMarks & 1)) {
        if (!formatter_page(c))
            return formatter_refused(c);
        faxLog(0x5001, c);
    }
    return send_sequence(c);
}

// After TCF (or the DCS on V.34): wait for CFR, FTT or another DIS.
int faxTB_ResponseToTCF(FaxChannel *c)
{
    faxEventToHost(c, 0, 4);
    c->onResponse = faxTB_RR_yes;
    c->onNoResponse = faxTB_RR_no;
    faxSetAdaptiveT4Timer(c);
    faxReceiveV21Frames(c, c->rxThreshold, 0);
    faxChangeState(36, c);
    return 1;
}

int faxTB_RR_no(FaxChannel *c)
{
    faxLog(0xE022, c);
    faxStopReceive(c);
    if (c->retriesLeft > 0)
        c->retriesLeft--;
    if (c->retriesLeft == 0)
        return end_with_dcn(c, HNG_XMITB_DCS_FTC);
    return faxPoint_D(c);
}

int faxTB_RR_yes(FaxChannel *c)
{
    faxLog(0xE023, c);
    faxStopReceive(c);
    if (c->abortRequested)
        return end_with_dcn(c, HNG_ABORT);
    const uint16_t *w = received_frame(c);
    switch (w[2] & 0xFE) {
    case FCF_CFR:
        c->retriesLeft = 3;
        c->trainTries = 1;
        c->disTries = 3;
        return c->ecmMode ? faxPoint_IV(c) : faxPoint_I(c);
    case FCF_FTT: {
        c->retriesLeft = 3;
        if (c->trainTries) {
            c->trainTries--;
            return faxPoint_D(c);
        }
        int m = c->modulation >= 0 && c->modulation <= 10 ? c->modulation : 0;
        int down = faxSpeeds[m].fallback;
        if (down >= 1 && down >= c->minSpeed) {
            c->modulation = c->speedCeiling = int16_t(down);
            c->trainTries = 1;
            return faxPoint_D(c);
        }
        faxSendDebugChan(c->channel, "\n faxTB_RR_yes \n");
        return end_with_dcn(c, HNG_XMITB_TRAINFAIL);
    }
    case FCF_DIS:
        faxSetRemoteCapabilities(c, w);
        if (c->disTries > 0)
            c->disTries--;
        if (c->disTries == 0)
            return end_with_dcn(c, HNG_XMITB_DIS_FTC);
        return faxPoint_A(c);
    default:
        return end_with_dcn(c, HNG_XMITB_RSPREC_VCNR);
    }
}

// ---- phase C -------------------------------------------------------------------------------

int faxPoint_I(FaxChannel *c)
{
    c->phase = 2;
    // The transmitter adds the DCS's scan time (ms x 256) to the modulation.
    faxTransmitVxxTransparent(c, uint16_t(c->modulation), c->txGain, 0, c->scanTimeIndex, c->coding == 1);
    faxDataToModem(c);
    // The formatter has delivered the page's end already: no fill bits.
    if (c->dataState != 0 && (c->modemFlags & MF_FILLBITS))
        faxDisableFillBits(c);
    c->nextStep = faxPoint_II;
    faxCancelTimer(FAX_TSTEP, c);
    faxSetTimer(FAX_TFRAME, 90000, c);
    faxChangeState(37, c);
    return 1;
}

// ---- phase D without ECM ---------------------------------------------------------------------

bool faxAnotherPage(const FaxChannel *c)
{
    // pagesSent counts the pages confirmed, so the page going out is page
    // pagesSent + 1; pagesQueued counts the pages the host ended (modulo 256).
    return c->morePages || uint8_t(c->pagesQueued - uint8_t(c->pagesSent & 0xFF)) >= 2;
}

int faxPoint_II(FaxChannel *c)
{
    faxLog(0xE024, c);
    c->phase = 3;
    // The page is out: the formatter has no page in force until the next
    // one's commands (after MCF, or with the DCS that follows RTP, RTN or PIP).
    c->formatterMarks &= uint8_t(~1u);
    if (c->abortRequested)
        return end_with_dcn(c, HNG_ABORT);
    c->retriesLeft = 3;
    uint8_t fcf;
    const bool more = faxAnotherPage(c);
    if (more && c->pageParamsChanged) {
        fcf = FCF_EOM;
        c->nextStep = faxGetResponseToEOM;
    } else if (more) {
        fcf = FCF_MPS;
        c->nextStep = faxGetResponseToMPS;
    } else if ((c->callFlags & 0x14) == 0x14) {
        // The originator also wants to receive: EOM, then phase B with the roles exchanged.
        faxResetFormatter(c, 0);
        fcf = FCF_EOM;
        c->nextStep = faxGetResponseToEOM;
    } else {
        fcf = FCF_EOP;
        c->nextStep = faxGetResponseToEOP;
    }
    c->lastPostMsgType = fcf;
    return faxSendHDLC_Cmd(uint8_t(fcf | c->xBit), c);
}

int faxGetResponseToMPS(FaxChannel *c) { return wait_response(c, faxTD_RR_yesMPS, 38); }
int faxGetResponseToEOM(FaxChannel *c) { return wait_response(c, faxTD_RR_yesEOM, 39); }
int faxGetResponseToEOP(FaxChannel *c) { return wait_response(c, faxTD_RR_yesEOP, 40); }

int faxTD_RR_yesMPS(FaxChannel *c)
{
    int fcf = response_common(c, 0xE025);
    faxStartNextPage(c);
    switch (fcf) {
    case FCF_MCF:
        c->pagesSent++;
        if (!formatter_page(c))
            return formatter_refused(c);
        return faxPoint_I(c);
    case FCF_PIP:
    case FCF_PIN:
        c->pagesSent++;
        return faxPoint_E(c);
    case FCF_RTP:
        c->pagesSent++;
        return faxPoint_D(c);
    case FCF_RTN: {
        c->pagesSent++;
        int m = c->modulation >= 0 && c->modulation <= 10 ? c->modulation : 0;
        int down = faxSpeeds[m].fallback;
        c->speedCeiling = int16_t(down);
        c->modulation = int16_t(down > c->minSpeed ? down : c->minSpeed);
        return faxPoint_D(c);
    }
    default:
        return end_with_dcn(c, HNG_XMITD_MPS_VCNR);
    }
}

int faxTD_RR_yesEOM(FaxChannel *c)
{
    int fcf = response_common(c, 0xE026);
    c->formatterMarks &= uint8_t(~1u);
    faxStartNextPage(c);
    switch (fcf) {
    case FCF_PIP:
    case FCF_PIN:
        c->pagesSent++;
        return faxPoint_E(c);
    case FCF_MCF:
    case FCF_RTP:
    case FCF_RTN:
        c->pagesSent++;
        return faxBeginSend(c);
    default:
        return end_with_dcn(c, HNG_XMITD_EOM_VCNR);
    }
}

int faxTD_RR_yesEOP(FaxChannel *c)
{
    int fcf = response_common(c, 0xE027);
    switch (fcf) {
    case FCF_PIP:
    case FCF_PIN:
        return faxPoint_E(c);
    case FCF_RTN:
        return end_with_dcn(c, HNG_XMITD_RTN_DCN);
    case FCF_MCF:
    case FCF_RTP:
        c->pagesSent++;
        return end_with_dcn(c, HNG_NORMAL_XMIT);
    default:
        return end_with_dcn(c, HNG_XMITD_EOP_VCNR);
    }
}

int faxTD_RR_no(FaxChannel *c)
{
    faxLog(0xE028, c);
    faxStopReceive(c);
    if (c->abortRequested)
        return end_with_dcn(c, HNG_ABORT);
    if (c->ecmMode)
        return faxEcmNoResponse(c);
    if (c->retriesLeft > 0)
        c->retriesLeft--;
    if (c->retriesLeft > 0)
        return faxSendHDLC_Cmd(uint8_t(c->lastPostMsgType | c->xBit), c);
    switch (c->lastPostMsgType) {
    case FCF_MPS:
        return end_with_dcn(c, HNG_XMITD_MPS_FTC);
    case FCF_EOM:
        return end_with_dcn(c, HNG_XMITD_EOM_FTC);
    default:
        return end_with_dcn(c, HNG_XMITD_EOP_FTC);
    }
}

int faxPoint_E(FaxChannel *c)
{
    faxAlertOperator();
    if (c->morePages)
        return faxPoint_A(c);
    return end_with_dcn(c, HNG_NORMAL_XMIT);
}

int faxFormatterPage(FaxChannel *c) { return formatter_page(c) ? 1 : 0; }

int faxFormatterRefused(FaxChannel *c) { return formatter_refused(c); }

void faxStartNextPage(FaxChannel *c)
{
    c->start.res = c->next.res;
    c->start.width = c->next.width;
    c->start.topMargin = c->next.topMargin;
    c->start.bottomMargin = c->next.bottomMargin;
    c->start.length = c->next.length;
    c->start.pad = c->next.pad;
    c->start.imageLimits = c->next.imageLimits;
    c->start.pageBreak = c->next.pageBreak;
    c->start.effPageType = c->next.effPageType;
    FaxPageParams blank = {};
    blank.length = 1143;
    blank.rcvResForce = c->next.rcvResForce;
    blank.rcvFormat = c->next.rcvFormat;
    c->next = blank;
    // XMIT_STRIP_FORMAT stays: the host starts strips again only when their
    // format changes, and the next page's command (sent at the response,
    // before any strip of that page) must decode the data the host keeps
    // sending in it.
    // The page is confirmed and the next one's settings are current: the
    // host's commands held since its XMIT_EOP are taken now. Taken before,
    // the next XMIT_EOP's settings (those of the page after) would replace
    // these still pending, and its EOM choice would compare them with the
    // page just sent.
    c->waitPageEnd = 0;
}

} // extern "C"
