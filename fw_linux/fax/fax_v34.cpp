// V.34 half-duplex fax (ITU-T T.30 Annex F): the V.8 start-up of either
// role, the control channel that carries the T.30 frames at 1200 bit/s and
// the primary channel that carries the ECM page data, the rate fall-back
// the receiver may ask for, and the fall-back to the V.17, V.29 and V.27 ter
// procedure when V.34 does not come up. The V.34 modem belongs to the
// media; the engine starts it in one of its forms (media command 18),
// switches between the channels and follows its control events
// (lastEvent 0x7000 + sub-code).
#include <cstring>

#include "faxfac.h"
#include "fwutil.h"
#include "gni_fax.h"
#include "pkt.h"

namespace {

constexpr int kSignalDetection = 5;
constexpr int kCngDetect = 8;

// Option words of the V.34 start (their meaning is the modem's).
constexpr uint32_t kOptionsStart = 0xFFFF1830u, kOptionsCI = 0xFFFF1832u, kOptionsChannel = 0xFFFF18B0u;
constexpr uint32_t kPrimary = 0x8000u, kControl = 0x10000u;

// V.34 control sub-codes and the data words of 0x40 and 0x41.
enum : uint16_t {
    EV_CONTROL_A = FAX_EV_V34 + 0x0D, EV_CONTROL_B = FAX_EV_V34 + 0x0E, EV_STARTUP_END = FAX_EV_V34 + 0x14,
    EV_MODE_OFF = FAX_EV_V34 + 0x22, EV_MODE_OFF2 = FAX_EV_V34 + 0x23, EV_PRIMARY_END = FAX_EV_V34 + 0x25,
    EV_FALLBACK_ASKED = FAX_EV_V34 + 0x2E, EV_STATUS = FAX_EV_V34 + 0x40, EV_STARTUP = FAX_EV_V34 + 0x41,
};
constexpr uint16_t kStepTimeout = FAX_EV_TIMER + FAX_TSTEP;
constexpr uint16_t kShortTimeout = FAX_EV_TIMER + FAX_TSHORT;

// The first and second data words of a 0x40 or 0x41 event.
uint16_t first_word(void) { return faxEventWord(14); }
int16_t second_word(void) { return int16_t(faxEventWord(16)); }
bool status_is(const FaxChannel *c, uint16_t value) { return c->lastEvent == EV_STATUS && first_word() == value; }
bool startup_is(const FaxChannel *c, uint16_t value) { return c->lastEvent == EV_STARTUP && first_word() == value; }

// Rate index of a rate code 0 to 13 (codes 1 and 2 in reverse order of speed).
const uint8_t kRateIndex[14] = {1, 3, 2, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};

void start_t1(FaxChannel *c)
{
    faxSetTimer(FAX_T1, 35000, c);
    c->t1Start = faxNowMs();
    c->t1State = 1;
}

void v34_info(FaxChannel *c, int status) { faxEventToHost(c, 0, 15, status); }

// A call's V.34 marks start clear (the rate floor of the last call no
// longer holds).
void fresh_call(FaxChannel *c)
{
    c->v34RateFloor = 0;
    c->v34ControlStarted = 0;
    c->v34Phase2Count = 0;
    c->v34MonitorTimedOut = 0;
}

// The rate mask, or the IAF speed / 100 while the media runs IAF.
uint32_t channel_rate(FaxChannel *c)
{
    if (IAF_GetIAFMode(c))
        return IAF_GetSpeed(c) / 100;
    return V34_PrimaryRate(c);
}

void v34_start(FaxChannel *c, int answering, uint32_t channel, uint32_t rate, uint32_t options, int primary)
{
    GniFaxV34Start r;
    memset(&r, 0, sizeof r);
    r.mode = GNI_FAX_V34_START;
    r.answering = answering ? 1 : 0;
    r.channel = channel;
    r.rateMask = rate;
    r.word252 = 252;
    r.options = options;
    r.word01000000 = 0x01000000u;
    r.word005233B0 = 0x005233B0u;
    r.interpolator = c->V34_INTERPOLATOR_ORIG;
    r.controlDelay = c->V34_CONTROL_DELAY;
    r.primary = primary ? 1 : 0;
    if (!c->media.iface || GNI_Start(&c->media, &r) != 0)
        dbg_msg("Error:V34StartFaxModem, channel=%d\n", int(c->channel));
}

// START or FINISH CNG_DETECT to the channel's signal detection; false when
// no packet could be had.
bool cng_detect(FaxChannel *c, int verb)
{
    PhAddr dest = c->sourceAddress;
    dest.facility = kSignalDetection;
    PhAddr from = c->sourceAddress;
    uint8_t *p = PH_AllocFacilityPacket(c->channel, 0, &dest, &from, nullptr);
    if (!p)
        return false;
    PB_AddCmd(p, verb, kCngDetect);
    PB_FinishCmd(p, 0);
    if (PH_PutPacket(p) != 0)
        PH_FreePacket(p);
    return true;
}

// A control-channel mode wait ran out: the call cannot go on.
int control_timeout(FaxChannel *c, const char *where)
{
    faxSendDebugChan(c->channel, "%s", where);
    c->terminationCode = HNG_XMITB_TRAINFAIL;
    return faxPoint_B(c);
}

// IAF mode when negotiated and not yet on (its first speed noted).
void enter_iaf(FaxChannel *c)
{
    if (c->iafActive && !IAF_GetIAFMode(c)) {
        IAF_EnterIAFMode(c);
        c->iafInitialSpeed = IAF_GetSpeed(c);
    }
}

// The inbound stream of the primary channel ends here.
void end_inbound_stream(FaxChannel *c)
{
    int rc = c->media.iface ? GNI_StreamCtrl(&c->media, 0, nullptr) : 0;
    if (rc != 0)
        dbg_msg("Error:RO_END_INBOUND_STREAM, ret=%d\n", rc);
}

// The answerer lost V.34 in phases 2 to 4: without V.34 from here on.
int answerer_gave_up(FaxChannel *c)
{
    c->V34_ENABLE = 0;
    v34_info(c, 7);
    return faxV34Fallback(c);
}

// ---- the states ---------------------------------------------------------------------------

// State 64: the control channel (re)started; which of its two mode events
// comes first says whether this side transmits (65) or receives (66).
int faxV34TxRxDataModeBoth(FaxChannel *c)
{
    switch (c->lastEvent) {
    case EV_CONTROL_A:
        faxSetTimer(FAX_TSTEP, 10000, c);
        faxChangeState(65, c);
        return 1;
    case EV_CONTROL_B:
        faxSetTimer(FAX_TSTEP, 10000, c);
        faxChangeState(66, c);
        return 1;
    case FAX_EV_DATA:
        _faxLDI_IB(c);
        return 1;
    case kStepTimeout:
        return control_timeout(c, "\n faxV34TxRxDataModeBoth \n");
    default:
        return 1;
    }
}

// States 65 and 70: the second mode event, then the step named.
int faxV34TxDataMode(FaxChannel *c)
{
    switch (c->lastEvent) {
    case EV_CONTROL_B:
        faxCancelTimer(FAX_TSTEP, c);
        if (c->transport == FAX_TRANSPORT_T38 && (c->modemFlags & MF_RECEIVE))
            faxStopReceive(c);
        return c->nextStep ? c->nextStep(c) : 1;
    case FAX_EV_DATA:
        _faxLDI_IB(c);
        return 1;
    case kStepTimeout:
        return control_timeout(c, "\n faxV34TxDataMode \n");
    default:
        return 1;
    }
}

// State 66.
int faxV34RxDataMode(FaxChannel *c)
{
    switch (c->lastEvent) {
    case EV_CONTROL_A:
        faxCancelTimer(FAX_TSTEP, c);
        return c->nextStep ? c->nextStep(c) : 1;
    case FAX_EV_DATA:
        _faxLDI_IB(c);
        return 1;
    case kStepTimeout:
        return control_timeout(c, "\n faxV34RxDataMode \n");
    default:
        return 1;
    }
}

// State 68: the caller's V.8 start-up.
int faxV34MonitorConnect(FaxChannel *c)
{
    switch (c->lastEvent) {
    case kStepTimeout:
        c->v34MonitorTimedOut = 1;
        faxSendDebugChan(c->channel, "\n faxV34Monitor timed out");
        return faxV34Fallback(c);
    case EV_STARTUP_END:
    case EV_MODE_OFF:
    case EV_MODE_OFF2:
        return faxV34Fallback(c);
    case EV_STATUS:
        return first_word() == 20 ? faxV34Fallback(c) : 1;
    case EV_STARTUP:
        if (first_word() == 30) {
            v34_info(c, 1);
            faxSetTimer(FAX_TSTEP, 10000, c);
            return 1;
        }
        if (first_word() != 31)
            return 1;
        if (c->transport == FAX_TRANSPORT_RTP)
            v34_info(c, 1);
        if (second_word() >= 0) {
            // The answerer does not take V.34: the call goes on without it.
            c->V34_ENABLE = 0;
            return faxV34Fallback(c);
        }
        faxSetTimer(FAX_TSTEP, 20000, c);
        v34_info(c, 4);
        c->modemFlags |= MF_V34;
        start_t1(c);
        faxChangeState(73, c);
        return 1;
    default:
        return 1;
    }
}

// State 69: the control channel is off; the primary channel for the block.
int faxV34CleardownToPrimary(FaxChannel *c)
{
    switch (c->lastEvent) {
    case EV_MODE_OFF:
    case EV_MODE_OFF2:
        enter_iaf(c);
        faxSetTimer(FAX_TSTEP, 10000, c);
        c->nextStep = faxV34FaxPoint_IV;
        V34StartFaxModemCmdPrimary(c, c->callFlags & 2);
        faxChangeState(70, c);
        return 1;
    case kStepTimeout:
        return control_timeout(c, "\n faxV34CleardownToPrimary \n");
    default:
        return 1;
    }
}

// State 71: the block is out; the primary channel goes off, the control
// channel comes back for PPS.
int faxV34PriCleardown(FaxChannel *c)
{
    if (c->abortRequested) {
        c->terminationCode = HNG_ABORT;
        faxStopTransmit(c);
        return faxPoint_C(c);
    }
    switch (c->lastEvent) {
    case EV_MODE_OFF:
    case EV_MODE_OFF2:
        faxSetTimer(FAX_TSTEP, 10000, c);
        if (!V34StartFaxModemCmdControl(c, c->callFlags & 2))
            return 1;
        faxChangeState(64, c);
        return 1;
    case kStepTimeout:
        c->terminationCode = HNG_T1_TIMEOUT;
        return faxPoint_B(c);
    default:
        return 1;
    }
}

// State 72: the V.8 offer with CI after the remote's DIS.
int faxV34CIResponse(FaxChannel *c)
{
    switch (c->lastEvent) {
    case kStepTimeout:
    case EV_STARTUP_END:
        c->V34_CI_ENABLE = 0;
        c->modemFlags &= uint16_t(~MF_V34);
        V34CleardownCmd(c);
        return faxPoint_A2(c);
    case EV_STATUS:
        if (first_word() != 23)
            return 1;
        faxSetTimer(FAX_TSTEP, 20000, c);
        v34_info(c, 4);
        c->modemFlags |= MF_V34;
        faxChangeState(73, c);
        return 1;
    default:
        return 1;
    }
}

// State 73: the caller waits for its control channel, then phase B on it.
int faxV34RxDataModeXmit(FaxChannel *c)
{
    switch (c->lastEvent) {
    case EV_CONTROL_A:
        faxCancelTimer(FAX_TSTEP, c);
        return faxBeginSend(c);
    case kStepTimeout:
        c->V34_ENABLE = 0;
        v34_info(c, 7);
        return faxV34Fallback(c);
    default:
        return 1;
    }
}

// State 74: the answerer waits for the caller's CM.
int faxV34DetectCM(FaxChannel *c)
{
    if (status_is(c, 25) || c->lastEvent == kStepTimeout)
        return faxV34Fallback(c);
    if (startup_is(c, 31) && second_word() < 0) {
        faxSetTimer(FAX_TSTEP, 20000, c);
        v34_info(c, 4);
        c->modemFlags |= MF_V34;
        c->v34Phase2Count = 0;
        start_t1(c);
        faxChangeState(77, c);
    }
    return 1;
}

// State 75: the primary channel as receiver, then the block.
int faxV34RxRecvImageMode(FaxChannel *c)
{
    switch (c->lastEvent) {
    case EV_CONTROL_A:
        enter_iaf(c);
        faxCancelTimer(FAX_TSTEP, c);
        return faxV34RecvImage(c);
    case kStepTimeout:
        c->terminationCode = faxHangupT2TimeoutCode(c);
        return faxPoint_B(c);
    default:
        return 1;
    }
}

// State 76: a caller's CNG on the line, or a short while, before V.8.
int faxV34DetectCNG(FaxChannel *c)
{
    switch (c->lastEvent) {
    case 3:
        faxSetTimer(FAX_TSHORT, 50, c);
        return 1;
    case 22:
    case kStepTimeout:
        if (!cng_detect(c, 2)) {
            faxReturnToIdle(c);
            return -1;
        }
        faxCancelTimer(FAX_TSTEP, c);
        faxSetTimer(FAX_TSHORT, 250, c);
        return 1;
    case kShortTimeout:
        faxCancelTimer(FAX_TSHORT, c);
        return faxV34BeginReceive(c);
    default:
        return 1;
    }
}

// States 77 to 79: the answerer's phases 2 to 4.
int faxV34RxPhase2(FaxChannel *c)
{
    if (c->lastEvent == kStepTimeout)
        return answerer_gave_up(c);
    if (status_is(c, 31)) {
        uint8_t old = c->v34Phase2Count;
        if (c->v34Phase2Count < 255)
            c->v34Phase2Count++;
        if (old >= 1 && old <= 5)
            faxSetTimer(FAX_TSTEP, 6000, c);
        faxChangeState(78, c);
    }
    return 1;
}

int faxV34RxPhase3(FaxChannel *c)
{
    if (c->lastEvent == kStepTimeout)
        return answerer_gave_up(c);
    if (status_is(c, 26)) {
        faxChangeState(77, c);
    } else if (status_is(c, 105)) {
        faxSetTimer(FAX_TSTEP, 7000, c);
        faxChangeState(79, c);
    }
    return 1;
}

int faxV34RxPhase4(FaxChannel *c)
{
    if (c->lastEvent == kStepTimeout)
        return answerer_gave_up(c);
    if (c->lastEvent == EV_CONTROL_A) {
        faxCancelTimer(FAX_TSTEP, c);
        return faxV34PhaseBSetup(c);
    }
    if (status_is(c, 101))
        faxSetTimer(FAX_TSTEP, 5000, c);
    return 1;
}

} // namespace

extern "C" {

// ---- media commands ---------------------------------------------------------------------------

int isV34Supported(FaxChannel *c) { return c ? faxFac.v34Supported : 0; }

uint32_t V34_PrimaryRate(FaxChannel *c)
{
    if (c->V34MAX_BIT_RATE == 255)
        c->V34MAX_BIT_RATE = c->MAX_BIT_RATE > 13 ? 13 : c->MAX_BIT_RATE;
    if (c->V34MAX_BIT_RATE > 13)
        c->V34MAX_BIT_RATE = 13;
    // Rates up to the one named (bits 5 upwards: 2400 bit/s steps); a line
    // with robbed-bit signalling would stop at 28800, the virtual board has none.
    uint32_t mask = (1u << (kRateIndex[c->V34MAX_BIT_RATE] + 5)) - 1;
    uint32_t rate = mask & 0x7FFF0u;
    return rate ? rate : 16;
}

void V34StartFaxModemCmd(FaxChannel *c, int answering)
{
    v34_start(c, answering, kPrimary, V34_PrimaryRate(c), kOptionsStart, 0);
    c->modemFlags |= MF_V34;
}

void V34StartFaxModemCI(FaxChannel *c, int answering)
{
    v34_start(c, answering, kPrimary, channel_rate(c), kOptionsCI, 0);
    c->modemFlags |= MF_V34;
}

int V34StartFaxModemCmdPrimary(FaxChannel *c, int receiver)
{
    v34_start(c, receiver, kPrimary, channel_rate(c), kOptionsChannel, receiver);
    return 1;
}

int V34StartFaxModemCmdControl(FaxChannel *c, int answering)
{
    uint32_t options = kOptionsChannel;
    if (c->v34Fallback) {
        if (c->v34RateFloor || c->V34MAX_BIT_RATE == 0) {
            // Asked for less than the lowest rate: nothing left to try.
            c->terminationCode = HNG_ABORT;
            faxPoint_B(c);
            return 0;
        }
        // A rate of no limit falls from the highest.
        uint8_t r = c->V34MAX_BIT_RATE > 13 ? 13 : c->V34MAX_BIT_RATE;
        switch (r) {
        case 3:
            r = 1;
            break;
        case 1:
            r = 2;
            break;
        case 2:
            r = 0;
            c->v34RateFloor = 1;
            break;
        default:
            r = uint8_t(r - 1);
            break;
        }
        c->V34MAX_BIT_RATE = r;
        options = kOptionsStart;
        c->v34Fallback = 0;
    }
    v34_start(c, answering, kControl, channel_rate(c), options, 0);
    c->v34ControlStarted = 1;
    return 1;
}

// ---- entry and exit steps ---------------------------------------------------------------------

int faxV34BeginSend(FaxChannel *c)
{
    faxLog(0xE044, c);
    fresh_call(c);
    V34StartFaxModemCmd(c, 0);
    faxSetTimer(FAX_TSTEP, 5000, c);
    c->phase = 0;
    faxChangeState(68, c);
    return 1;
}

int faxV34RxStart(FaxChannel *c)
{
    faxLog(0xE04A, c);
    fresh_call(c);
    if (c->transport != FAX_TRANSPORT_MODEM)
        return faxV34BeginReceive(c);
    StartFaxModem(c);
    if (!cng_detect(c, 1)) {
        faxReturnToIdle(c);
        return -1;
    }
    faxSetTimer(FAX_TSTEP, 1600, c);
    faxChangeState(76, c);
    return 1;
}

int faxV34BeginReceive(FaxChannel *c)
{
    faxLog(0xE04A, c);
    StartFaxModem(c);
    V34StartFaxModemCmd(c, 1);
    faxSetTimer(FAX_TSTEP, 6000, c);
    start_t1(c);
    c->phase = 0;
    faxChangeState(74, c);
    return 1;
}

int faxV34PhaseBSetup(FaxChannel *c)
{
    c->phase = 4;
    c->formatterMarks &= uint8_t(~2u);
    return faxSendDIS(c);
}

int faxV34RecvImage(FaxChannel *c)
{
    if (c->media.iface)
        GNI_Reset(&c->media, 0, 2);
    faxLog(0xE045, c);
    faxCancelTimer(FAX_T2, c);
    c->phase = 5;
    c->pageQuality = 2;
    if (!c->ecmMode) {
        // The primary channel carries ECM frames only (T.30 Annex F.3).
        c->terminationCode = 255;
        faxErrorToHost(c, 255, "In faxV34RecvImage() in Non ECM Mode!");
        return faxPoint_B(c);
    }
    for (int i = 0; i < 10; i++)
        if (faxGiveReceiveBuffer(c) <= 0)
            break;
    // (A fall-back asked at the lowest rate ends the call here.)
    if (c->transport == FAX_TRANSPORT_MODEM && !V34StartFaxModemCmdControl(c, c->callFlags & 2))
        return 1;
    faxSetTimer(FAX_TSHORT, 90000, c);
    c->v34ControlStarted = 0;
    faxChangeState(16, c);
    return 1;
}

int faxV34Point_Fc(FaxChannel *c)
{
    c->nextStep = faxPoint_Fc;
    faxSetTimer(FAX_TSTEP, 10000, c);
    if (!V34StartFaxModemCmdControl(c, c->callFlags & 2))
        return 1;
    faxChangeState(64, c);
    return 1;
}

int faxV34FaxPoint_IV(FaxChannel *c)
{
    faxLog(0xE046, c);
    c->nextSendFrame = 0;
    c->framesSent = 0;
    c->dataState = 0;
    c->rcpSent = 0;
    c->phase = 2;
    faxTransmitVxxHDLC(c, uint16_t(c->modulation), c->txGain, &c->v34Fallback);
    faxDataToModem(c);
    c->nextStep = faxV34FaxPoint_V;
    faxSetTimer(FAX_TFRAME, 90000, c);
    faxChangeState(41, c);
    return 1;
}

int faxV34FaxPoint_V(FaxChannel *c)
{
    faxLog(0xE047, c);
    c->phase = 3;
    c->nextStep = faxPoint_V;
    V34HDXTurnOffCurrentModeCmd(c, 3);
    faxChangeState(71, c);
    return 1;
}

int faxV34Fallback(FaxChannel *c)
{
    faxLog(0xE040, c);
    faxCancelTimer(FAX_TSTEP, c);
    c->modemFlags &= uint16_t(~MF_V34);
    V34CleardownCmd(c);
    // The media path back to V.21.
    if (c->media.iface)
        GNI_Reset(&c->media, 0, 6);
    return (c->callFlags & 1) ? faxBeginSend(c) : faxBeginReceive(c);
}

// ---- page reception on the primary channel -----------------------------------------------------

int faxV34PageEvent(FaxChannel *c)
{
    const bool v34 = (c->modemFlags & MF_V34) != 0;
    const bool relayed = c->transport != FAX_TRANSPORT_MODEM;
    switch (c->lastEvent) {
    case 5:
        if (!v34 || !relayed)
            return 0;
        V34StartFaxModemCmdControl(c, c->callFlags & 2);
        return 1;
    case kShortTimeout:
        if (!v34)
            return 0;
        end_inbound_stream(c);
        c->nextStep = faxPoint_Fc;
        faxSetTimer(FAX_TSTEP, 10000, c);
        faxChangeState(65, c);
        return 1;
    case EV_PRIMARY_END:
        end_inbound_stream(c);
        c->phase = 6;
        faxCancelTimer(FAX_TSHORT, c);
        faxSetTimer(FAX_TDATA, 200, c);
        faxV34Point_Fc(c);
        return 1;
    case EV_FALLBACK_ASKED:
        end_inbound_stream(c);
        faxSendDebugChan(c->channel, "\nV.34 kFallbackRequested \n");
        faxCancelTimer(FAX_TSTEP, c);
        faxCancelTimer(FAX_TSHORT, c);
        faxSetTimer(FAX_TFRAME, faxGetDropTime(c), c);
        c->v34Fallback = 1;
        faxChangeState(59, c);
        return 1;
    case EV_STATUS:
        if (first_word() != 106)
            return 0;
        end_inbound_stream(c);
        faxCancelTimer(FAX_TSHORT, c);
        c->nextStep = faxPoint_Fc;
        faxSetTimer(FAX_TSTEP, 10000, c);
        faxSetTimer(FAX_TDATA, 200, c);
        c->phase = 6;
        if (v34 && relayed && !c->v34ControlStarted && !V34StartFaxModemCmdControl(c, c->callFlags & 2))
            return 1;
        faxChangeState(65, c);
        return 1;
    default:
        return 0;
    }
}

void faxV34StateRows(FaxStep *table)
{
    table[64] = faxV34TxRxDataModeBoth;
    table[65] = faxV34TxDataMode;
    table[66] = faxV34RxDataMode;
    table[68] = faxV34MonitorConnect;
    table[69] = faxV34CleardownToPrimary;
    table[70] = faxV34TxDataMode;
    table[71] = faxV34PriCleardown;
    table[72] = faxV34CIResponse;
    table[73] = faxV34RxDataModeXmit;
    table[74] = faxV34DetectCM;
    table[75] = faxV34RxRecvImageMode;
    table[76] = faxV34DetectCNG;
    table[77] = faxV34RxPhase2;
    table[78] = faxV34RxPhase3;
    table[79] = faxV34RxPhase4;
}

} // extern "C"
