// The T.30 event state machine of a fax channel: the table of 80 state
// handlers, and the handlers of idle, command and response reception,
// transmission, echo and detection waits and the release of a call. Each
// handler reads the event the fax task stored in the channel record; the
// states of page reception, training, holdup, the test modes and V.34 are
// filled by the procedures that own them.
#include <cstring>

#include "admin.h"
#include "faxfac.h"
#include "fwutil.h"
#include "pkt.h"

namespace {

// Tests the timer's stored mark and not the event in hand, so a handler can act on an expiry
// whichever event it was woken by.
bool expired(const FaxChannel *c, int t) { return c->timers[t].expired != 0; }

// Runs a step kept in the channel record. Steps take the channel alone, so the argument travels in
// stepArg and must be stored before the step runs; a later call() overwrites it. An unset step
// counts as done and gives 1.
int call(FaxStep s, FaxChannel *c, int arg = 0)
{
    c->stepArg = arg;
    return s ? s(c) : 1;
}

uint16_t value(void) { return faxEventWord(8); }

// A received frame: fetch, screen, then the command or response processing.
void frame_arrived(FaxChannel *c, bool response)
{
    // The status word comes from the event, not from the frame; the screening and the processing
    // below both get this same value.
    uint16_t status = faxEventWord(8);
    if (faxGetHDLC_Frame(c)) {
        // The same cmdHeld choice as received_frame() in the sender. A step that reads the frame
        // later finds the one screened here as long as cmdHeld has not changed in between.
        uint16_t *buf = c->cmdHeld ? c->spareFrameBuf : c->frameBuf;
        if (faxFrameTest(buf, status) && faxValidFSKFrame(c, buf)) {
            if (response)
                faxProcessResFrame(c, buf, status);
            else
                faxProcessCmdFrame(c, buf, status);
            return;
        }
        // A frame that fails the screening is dropped and the wait for another starts afresh: 4500
        // ms in phase 4, otherwise FLAG_TIMER. If none comes, the expiry of FAX_TSTEP leads
        // faxCmdRecv0 to onNoCommand and faxResRecv0 to onNoResponse.
        faxSetTimer(FAX_TSTEP, c->phase == 4 ? 4500 : c->FLAG_TIMER, c);
        return;
    }
    faxSetTimer(FAX_TSTEP, c->phase == 4 ? 4500 : c->FLAG_TIMER, c);
    faxSendDebugChan(c->channel, "\nNo HDLC Frame in SLB\n");
}

// Picks the termination code from the phase the call was in when no response came. Phases 1 and 3
// are the sender's (set by faxPoint_A2 and faxPoint_II), phase 4 is the receiver's phase B; other
// phases share the last code.
int16_t no_response_code(const FaxChannel *c)
{
    return c->phase == 3 ? HNG_XMITD_SE : c->phase == 4 ? HNG_RCVB_SE : c->phase == 1 ? HNG_XMITB_SE
                                                                                       : HNG_XMITB_RSPREC_DCN;
}

// The counterpart of no_response_code for a missing command: phases 4 and 6 give receiver codes,
// phase 1 a sender code, and the rest fall to the last one.
int16_t no_command_code(const FaxChannel *c)
{
    return c->phase == 4 ? HNG_RCVB_MISC : c->phase == 6 ? HNG_RCVD_COMREC_VCNR : c->phase == 1 ? HNG_XMITB_MISC
                                                                                                 : HNG_RCVD_DCN_COMREC;
}

// Freezes the time T1 has run at the first sign of the remote. t1State goes 0 (not started), 1
// (running), 2 (stored), and storing needs state 1, so repeated calls keep the first value.
// Started at 1000 and called at 4200, it stores 3200 ms; a second call at 6000 changes nothing.
void store_t1(FaxChannel *c)
{
    if (c->t1State == 1) {
        c->t1Time = faxNowMs() - c->t1Start;
        c->t1State = 2;
    }
}

void v34_primary(FaxChannel *c)
{
    // Taken when a V.34 event of type 0x40 carries 103 in word 14. The receive counts are brought
    // up to date before the primary channel starts, and FAX_TSTEP gives it 10 s. State 75 has no
    // row in kRows, so its handler has to come from faxV34StateRows.
    faxRxCountsUpToDate(c);
    c->phaseCStarted = 1;
    faxSetTimer(FAX_TSTEP, 10000, c);
    V34StartFaxModemCmdPrimary(c, c->callFlags & 2);
    faxChangeState(75, c);
}

// The channel's test pattern (record 0: 450 octets each of 0x00, 0xFF and
// 0xAA) to the media, 3600 bits as buffer 207.
void send_test_pattern(FaxChannel *c)
{
    uint8_t *patterns = reinterpret_cast<uint8_t *>(&faxFac.faxChannelData[0]);
    // The patterns lie one after another, 450 octets (3600 bits) each, so pattern 2 starts at
    // octet 900. A stored number above 2 is sent as pattern 0.
    uint8_t p = c->testPatternSent <= 2 ? c->testPatternSent : 0;
    // The transfer descriptor is shared in faxFac.common, so the fields are filled in again for
    // each send; what another user left there must not go out with the pattern.
    GniDataBuffer &x = faxFac.common.xfer;
    x.data = patterns + 450 * p;
    x.bits = 3600;
    x.owner = 207;
    x.queue = faxFac.faxMsgQID;
    x.endOfStream = 0;
    if (c->media.iface)
        GNI_SendData(&c->media, 0, &x);
}

// ---- state 0 -------------------------------------------------------------------------

int faxIdle(FaxChannel *c)
{
    // The flags start from zero for the event in hand, and the branches below build them up: bit 0
    // for sending, bit 1 for receiving, 4 for the originator, 8 for the answerer, 0x10 for an
    // originator that can also receive.
    faxSetCallFlags(c, 0);
    c->v34Fallback = 0;
    // V.34 stays possible only with modulation types 0 and 5. The switch is cleared in the channel
    // record itself, so later tests of V34_ENABLE, such as the one in faxPoint_ACont, see it as
    // well.
    if (c->MODULATION_TYPE != 0 && c->MODULATION_TYPE != 5)
        c->V34_ENABLE = 0;
    switch (c->lastEvent) {
    case FAX_EV_START_ORIG:
        if (!AcquireFaxResource(c))
            return 0;
        // An originator that can both send and receive ends up with 4 | 1 | 0x10 = 0x15.
        // faxPoint_II later finds 0x14 set in it and closes the last page with EOM instead of EOP,
        // so that the roles can be exchanged.
        c->callFlags |= 4;
        if (c->CAN_XMIT) {
            c->callFlags |= 1 | 4;
            // Set before any page is counted: it makes faxPoint_A2 go on to sending although
            // pagesQueued and pagesSent are still equal.
            c->morePages = 1;
        }
        if (c->CAN_RCV)
            c->callFlags |= 1 | 0x10;
        if (c->callFlags & 1) {
            faxEventToHost(c, 0, 2);
            // A negative result leaves the switch for the common ending below, which returns the
            // channel to idle without starting the modem.
            if (init_timers(c) < 0)
                break;
            StartFaxModem(c);
            if (c->V34_ENABLE)
                faxV34BeginSend(c);
            else
                faxBeginSend(c);
            return 0;
        }
        // Neither direction is allowed. The timers are still set up first, then the call is ended
        // as aborted through faxPoint_B.
        if (init_timers(c) < 0)
            break;
        c->terminationCode = HNG_ABORT;
        faxPoint_B(c);
        return 0;
    case FAX_EV_START_ANS:
        if (!AcquireFaxResource(c))
            return 0;
        c->callFlags |= 8;
        if (c->CAN_RCV)
            faxSetCallFlags(c, c->callFlags | 2 | 8);
        if (c->CAN_XMIT) {
            // An answerer that can only send also gets the receive bit: the answering side begins
            // as the receiver, and morePages records that it has a document of its own.
            faxSetCallFlags(c, c->callFlags | 2);
            c->morePages = 1;
        }
        if (c->callFlags & 2) {
            faxEventToHost(c, 0, 2);
            if (init_timers(c) < 0)
                break;
            if (c->V34_ENABLE && !c->V34_TRANSMIT_ONLY_ENABLE) {
                faxV34RxStart(c);
            } else if (c->RCV_MODE == 1 || c->transport == FAX_TRANSPORT_T38) {
                // CED, the called station's answer tone (T.30), is the
                // software modem's to play, on a line or over RTP alike; a
                // T.38 gateway makes its own.
                StartFaxModem(c);
                // The T1 measurement starts before faxBeginReceive, so that store_t1 can take the
                // elapsed time when the first flags arrive. V.34 and the answer tone branch leave
                // this start to their own procedures.
                c->t1Start = faxNowMs();
                c->t1State = 1;
                faxBeginReceive(c);
            } else {
                faxSendAnswerTone(c);
            }
            return 0;
        }
        if (init_timers(c) < 0)
            break;
        c->terminationCode = HNG_ABORT;
        faxPoint_B(c);
        return 0;
    case FAX_EV_START_TEST: {
        // A test runs without a call's resources, but on the channel's media.
        if (GNI_Fetch(c->channel, &c->media) != 0 || !c->media.iface) {
            faxErrorToHost(c, 259, "No GNI res.");
            return 0;
        }
        if (init_timers(c) < 0)
            break;
        StartFaxModem(c);
        if (c->TEST_BERT_RECV) {
            // The error test for reception waits in state 30 with a 200 ms timer; nothing is
            // transmitted in this mode.
            faxSetTimer(FAX_TSTEP, 200, c);
            faxChangeState(30, c);
            return 1;
        }
        faxTransmitTestPattern(c, uint16_t(c->modulation), c->txGain);
        // Patterns 0 to 2 name one; any other repeats the one this channel sent last.
        if (c->TEST_PATTERN <= 2)
            c->testPatternSent = c->TEST_PATTERN;
        // This sends the pattern once; in state 31 faxModemTest sends it again on each data-sent
        // event. testPatternSent has to be settled before this call, as the pattern is chosen from
        // it.
        send_test_pattern(c);
        faxChangeState(31, c);
        return 1;
    }
    case FAX_EV_START_TRANSCODE:
        // The formatter does the transcoding: without one of its channels
        // bound, none of its commands could be taken.
        c->formatterResource = FF_AcquireFFResource(c->channel, (c->DEBUG_CONTROL >> 2) & 0xF);
        if (c->formatterResource == FAX_NO_FORMATTER) {
            faxErrorToHost(c, 259, "No FaxFormatter available.");
            return 0;
        }
        faxEventToHost(c, 0, 13);
        c->callFlags |= 1;
        c->CAN_RCV = 1;
        c->phase = 0;
        faxAllocateTovBuffersToFormatter(c);
        faxChangeState(28, c);
        return 0;
    default:
        return 1;
    }
    // No timer left for the call.
    c->reportFinish = 1;
    // reportFinish and the code are set before faxReturnToIdle, because after it the channel is
    // idle again and open to the next start event.
    c->terminationCode = HNG_ABORT;
    faxReturnToIdle(c);
    return 0;
}

// ---- command reception ------------------------------------------------------------------

int faxCmdRecv0(FaxChannel *c)
{
    // T1 is looked at before the event, so its expiry ends the wait even when another event is the
    // one being handled. The termination code is stored first for the step that onT1Expired names.
    if (expired(c, FAX_T1)) {
        c->terminationCode = HNG_T1_TIMEOUT;
        return call(c->onT1Expired, c);
    }
    // An abort request that arrives after EOP has been confirmed with MCF finds the document
    // complete, so the call ends as a normal reception and not as an abort.
    if (c->abortRequested && c->confirmation == FCF_EOP && c->lastCmd == FCF_MCF) {
        c->terminationCode = HNG_NORMAL_RCV;
        faxStopReceive(c);
        return faxPoint_B(c);
    }
    switch (c->lastEvent) {
    case 4:
        // Carrier events work as a pair here: event 5 (carrier lost) starts 200 ms, event 4
        // (carrier back) cancels them. A short gap is bridged; a longer one runs into onNoCommand.
        faxCancelTimer(FAX_TFRAME, c);
        faxChangeState(4, c);
        break;
    case 5:
        faxGetHDLC_Frame(c);
        faxSetTimer(FAX_TFRAME, 200, c);
        break;
    case 12:
        faxSetTimer(FAX_TSTEP, c->FLAG_TIMER, c);
        // Flags begin a new sequence, so the mark that sends readers to the spare buffer is
        // dropped before state 1 waits for the frame.
        c->cmdHeld = 0;
        faxChangeState(1, c);
        break;
    case 15:
        frame_arrived(c, false);
        break;
    case 21:
        faxSetAdaptiveT2Timer(c);
        break;
    case 25:
        c->signalLevel = value();
        break;
    case 28:
        return faxPoint_F(c, 0);
    case FAX_EV_TIMER + FAX_TSTEP:
    case FAX_EV_TIMER + FAX_TFRAME:
        // Both timers mean the same here: no usable frame within the allowed time, or a carrier
        // gone for 200 ms. What to do is left to the step set by the procedure, for the sender in
        // phase B faxTB_CR_no, which listens again.
        return call(c->onNoCommand, c);
    case FAX_EV_V34 + 0x40:
        if (faxEventWord(14) == 103)
            v34_primary(c);
        break;
    default:
        break;
    }
    return 1;
}

int faxCmdRecv2(FaxChannel *c)
{
    // Outside V.34 the handler waits for the carrier to drop and gives up when FAX_TSTEP runs out.
    // With V.34 the event is not looked at: the first one, whatever it is, moves on to state 5.
    if (!(c->modemFlags & MF_V34)) {
        if (c->lastEvent == 25) {
            c->signalLevel = value();
            return 1;
        }
        if (c->lastEvent == FAX_EV_TIMER + FAX_TSTEP) {
            c->terminationCode = no_command_code(c);
            faxStopReceive(c);
            return faxPoint_B(c);
        }
        if (c->lastEvent != 5)
            return 1;
    }
    // Starts the 200 ms of silence that faxCmdRecv3 watches in state 5. If the carrier returns,
    // state 6 brings the channel back through this handler, so the two alternate until the line
    // stays quiet or FAX_TSTEP ends the call.
    faxSetTimer(FAX_TFRAME, 200, c);
    faxChangeState(5, c);
    return 1;
}

int faxCmdRecv3(FaxChannel *c)
{
    switch (c->lastEvent) {
    case FAX_EV_TIMER + FAX_TSTEP:
        c->terminationCode = no_command_code(c);
        faxStopReceive(c);
        return faxPoint_B(c);
    case 25:
        c->signalLevel = value();
        break;
    case 4:
    case 12:
        faxSetTimer(FAX_TFRAME, 200, c);
        faxChangeState(6, c);
        break;
    case FAX_EV_TIMER + FAX_TFRAME:
        // The line has been quiet for 200 ms after a command that could not be used, so the remote
        // is asked to repeat it with CRP. Reception must stop first, as the same modem now
        // transmits, and nextStep must name the step to run once CRP is out.
        faxStopReceive(c);
        faxLog(0xE002, c);
        c->nextStep = faxSendCRP_Done;
        return faxSendHDLC_Cmd(FCF_CRP, c);
    default:
        break;
    }
    return 1;
}

// The receiver's "V.21 seen" and "wait" marks live in the step argument's
// neighbours: energySeen bit 0 energy, bit 1 V.21 seen, bit 2 wait.
int faxCommandReceived(FaxChannel *c)
{
    if (expired(c, FAX_T1)) {
        // The T1 time is stored on expiry too, so a call that saw no flags still has a measured
        // value.
        store_t1(c);
        c->terminationCode = HNG_T1_TIMEOUT;
        return call(c->onT1Expired, c);
    }
    // As in faxCmdRecv0, but a CRP sent last counts as well as MCF, and a last post-message
    // command of EOR gives its own code.
    if (c->abortRequested && c->confirmation == FCF_EOP && (c->lastCmd == FCF_MCF || c->lastCmd == FCF_CRP)) {
        c->terminationCode = c->lastPostMsgType == FCF_EOR ? HNG_RCVD_EOR : HNG_NORMAL_RCV;
        faxStopReceive(c);
        return faxPoint_B(c);
    }
    switch (c->lastEvent) {
    case 4:
        faxCancelTimer(FAX_TSTEP, c);
        break;
    case 5:
        faxSetTimer(FAX_TSTEP, 200, c);
        break;
    case 8:
        // V.21 seen and the wait over may come in either order. Event 8 first gives 2, then
        // FAX_TSHORT makes it 6 and goes to faxPoint_F; the timer first gives 4, and event 8 then
        // makes it 6 and goes there at once.
        c->energySeen |= 2;
        if (c->energySeen & 4) {
            faxStopReceive(c);
            return faxPoint_F(c, 1);
        }
        break;
    case 9:
        c->energySeen &= uint8_t(~2);
        break;
    case 10:
        faxCancelTimer(FAX_TSHORT, c);
        c->energySeen &= uint8_t(~2);
        break;
    case 11:
        // A high-speed carrier is taken as a page only where one may come: when faxPoint_Fi is the
        // next step, or in phases 4 and 6. Elsewhere, as in the sender's phase 1, it is ignored.
        if (c->nextStep != faxPoint_Fi && c->phase != 4 && c->phase != 6)
            break;
        if (c->iafActive && !IAF_GetIAFMode(c)) {
            IAF_EnterIAFMode(c);
            c->iafInitialSpeed = IAF_GetSpeed(c);
        }
        faxCancelTimer(FAX_TFRAME, c);
        c->phase = 5;
        c->pageQuality = 2;
        c->phaseCStarted = 1;
        // Ten buffers to the media for the page's data.
        if (c->ecmMode)
            faxRxCountsUpToDate(c);
        for (int i = 0; i < 10; i++) {
            int given = faxGiveReceiveBuffer(c);
            // Without ECM a failed buffer ends the call. With ECM a negative result merely stops
            // the lending, as does 0 in both modes, and reception goes on with the buffers given
            // so far.
            if (given < 0 && !c->ecmMode) {
                c->terminationCode = 255;
                faxErrorToHost(c, 255, "faxGetFreeBuffer() failed.");
                return faxPoint_B(c);
            }
            if (given <= 0)
                break;
        }
        faxCancelTimer(FAX_TSTEP, c);
        // Three limits change hands: the wait for a command ends, FAX_TSHORT allows 90 s without
        // page data (faxWaitReceiveComplete renews it with each buffer), and FAX_TDATA starts the
        // 200 ms data pump.
        faxSetTimer(FAX_TSHORT, 90000, c);
        faxSetTimer(FAX_TDATA, 200, c);
        faxChangeState(16, c);
        break;
    case 12:
        store_t1(c);
        faxSetTimer(FAX_TSTEP, c->phase == 4 ? 5000 : c->FLAG_TIMER, c);
        c->cmdHeld = 0;
        faxChangeState(1, c);
        break;
    case 13:
        // A reading of 95 sets the energy bit and 96 does not. The bit matters when T2 runs out:
        // it decides between waiting on in state 59 and giving up.
        if (value() < 96)
            c->energySeen |= 1;
        break;
    case 25:
        c->signalLevel = value();
        break;
    case 28:
        return faxPoint_F(c, 0);
    case FAX_EV_TIMER + FAX_T2:
        // T2 concerns the receiving side; without the receive bit its expiry is ignored.
        if (!(c->callFlags & 2))
            break;
        if (c->energySeen & 1) {
            // Something is still on the line, perhaps the end of a page, so the call is not
            // dropped yet. V.21 reception is started afresh, and faxWaitForPhaseD gets the drop
            // time in FAX_TFRAME to find the post-message command.
            faxStopReceive(c);
            faxReceiveV21Frames(c, c->rxThreshold, 0);
            faxCancelTimer(FAX_TSTEP, c);
            faxSetTimer(FAX_TFRAME, faxGetDropTime(c), c);
            faxChangeState(59, c);
            break;
        }
        if (c->modemFlags & MF_HIGHSPEED)
            faxStopReceive(c);
        c->terminationCode = faxHangupT2TimeoutCode(c);
        return call(c->onT2Expired, c);
    case FAX_EV_DATA:
        // These states make no use of page data, so a buffer that still arrives goes back at once;
        // kept, it would be missing for later reception.
        faxFreeECMBuffer(c, faxEventWord(6));
        break;
    case FAX_EV_TIMER + FAX_TSTEP:
        // The carrier was gone for 200 ms, or the wait ran out: V.21 reception starts anew and the
        // marks are cleared, so energy or flags from before the restart do not count towards the
        // new wait.
        faxStopReceive(c);
        faxReceiveV21Frames(c, c->rxThreshold, 0);
        c->energySeen = 0;
        faxSetTimer(FAX_TSHORT, 500, c);
        break;
    case FAX_EV_TIMER + FAX_TSHORT:
        // From the first expiry on, V.21 leads to faxPoint_F immediately. Until then the line
        // power is asked for every 500 ms, and the answers come back as event 13.
        c->energySeen |= 4;
        if (c->energySeen & 2) {
            faxStopReceive(c);
            return faxPoint_F(c, 1);
        }
        faxRequestPowerLevel(c);
        faxSetTimer(FAX_TSHORT, 500, c);
        break;
    case FAX_EV_V34 + 0x40:
        if (faxEventWord(14) == 103)
            v34_primary(c);
        break;
    default:
        break;
    }
    return 1;
}

// ---- response reception -----------------------------------------------------------------

int faxResRecv0(FaxChannel *c)
{
    switch (c->lastEvent) {
    case 4:
    case 12:
        faxCancelTimer(FAX_TFRAME, c);
        faxChangeState(12, c);
        break;
    case 5:
        // The 200 ms carrier gap applies to V.21 on a line; with V.34 the event starts no timer.
        if (!(c->modemFlags & MF_V34))
            faxSetTimer(FAX_TFRAME, 200, c);
        break;
    case 15:
        frame_arrived(c, true);
        break;
    case 25:
        c->signalLevel = value();
        break;
    case FAX_EV_TIMER + FAX_TSTEP:
    case FAX_EV_TIMER + FAX_TFRAME:
        // For a sender this is faxTB_RR_no in phase B or faxTD_RR_no in phase D, which count a
        // retry and send the sequence again or end the call.
        return call(c->onNoResponse, c);
    case FAX_EV_V34 + 0x22:
        c->terminationCode = no_response_code(c);
        return faxPoint_B(c);
    default:
        break;
    }
    return 1;
}

int faxResRecv2(FaxChannel *c)
{
    switch (c->lastEvent) {
    case 25:
        c->signalLevel = value();
        break;
    case FAX_EV_TIMER + FAX_TSTEP:
        // With V.34 a timeout is treated as a missing response and may be retried. Otherwise the
        // remote has held the line too long, and the call ends through faxPoint_C, where
        // faxCmdRecv2 uses faxPoint_B.
        if (c->modemFlags & MF_V34)
            return call(c->onNoResponse, c);
        c->terminationCode = no_response_code(c);
        return faxPoint_C(c);
    case 5:
        faxSetTimer(FAX_TFRAME, 200, c);
        faxChangeState(13, c);
        break;
    default:
        break;
    }
    return 1;
}

// State 5's counterpart for responses: a carrier that returns within 200 ms moves to state 14,
// whose handler comes back here when it drops. If the line stays quiet, the sender repeats its own
// command through onNoResponse; no CRP is sent.
int faxResRecv3(FaxChannel *c)
{
    switch (c->lastEvent) {
    case FAX_EV_TIMER + FAX_TSTEP:
        if (c->modemFlags & MF_V34)
            return call(c->onNoResponse, c);
        c->terminationCode = no_response_code(c);
        return faxPoint_C(c);
    case 25:
        c->signalLevel = value();
        break;
    case 4:
    case 12:
        faxSetTimer(FAX_TFRAME, 200, c);
        faxChangeState(14, c);
        break;
    case FAX_EV_TIMER + FAX_TFRAME:
        return call(c->onNoResponse, c);
    default:
        break;
    }
    return 1;
}

// The command is complete, but its step waits for the remote's carrier to drop, because V.21 in
// T.30 is half duplex and an earlier answer would meet it on the line. The step finds in stepArg
// what ended the wait: the event itself, or 0 or 1 for the two V.34 events.
int faxWaitV21Cmd_end(FaxChannel *c)
{
    switch (c->lastEvent) {
    case 5:
    case FAX_EV_TIMER + FAX_TSTEP:
        return call(c->onCommand, c, c->lastEvent);
    case FAX_EV_V34 + 0x22:
        return call(c->onCommand, c, 0);
    case FAX_EV_V34 + 0x23:
        return call(c->onCommand, c, 1);
    default:
        return 1;
    }
}

int faxWaitV21Res_end(FaxChannel *c)
{
    // With V.34 the first event of whatever kind releases the response; on V.21 it is the lost
    // carrier, with FAX_TSTEP as the limit.
    if ((c->modemFlags & MF_V34) || c->lastEvent == 5 || c->lastEvent == FAX_EV_TIMER + FAX_TSTEP)
        return call(c->onResponse, c, c->lastEvent);
    return 1;
}

int faxResponseReceived(FaxChannel *c)
{
    switch (c->lastEvent) {
    case 25:
        c->signalLevel = value();
        break;
    case FAX_EV_TIMER + FAX_T4:
        // The outcome is noted before the adaptive timer is updated, here and in the flags branch
        // below, which notes 0 for a response that began in time.
        c->t4TimedOut = 1;
        faxUpdateAdaptiveT4Timer(c);
        return call(c->onNoResponse, c);
    case 12:
        c->t4TimedOut = 0;
        faxUpdateAdaptiveT4Timer(c);
        store_t1(c);
        // Flags have come, so the frame itself gets its own limit: 5 s in phases 1 and 4,
        // FLAG_TIMER in the others. cmdHeld is cleared so that the response is read from frameBuf.
        faxSetTimer(FAX_TSTEP, c->phase == 1 || c->phase == 4 ? 5000 : c->FLAG_TIMER, c);
        c->cmdHeld = 0;
        faxChangeState(8, c);
        break;
    default:
        break;
    }
    return 1;
}

// ---- transmission waits -----------------------------------------------------------------

int faxWaitTransmitCmdComplete(FaxChannel *c)
{
    if (c->abortRequested) {
        c->terminationCode = HNG_ABORT;
        return faxPoint_B(c);
    }
    switch (c->lastEvent) {
    case 3:
        faxCancelTimer(FAX_TSTEP, c);
        // The step was named before the sequence went out: after a DCS it is faxSendTCF_Training,
        // or faxTB_ResponseToTCF on V.34.
        return call(c->nextStep, c);
    case FAX_EV_TIMER + FAX_TSTEP:
        c->terminationCode = 257;
        faxErrorToHost(c, 257, "faxWaitTransmitCmdComplete");
        return faxPoint_B(c);
    case FAX_EV_V34 + 0x22:
        c->terminationCode = no_response_code(c);
        return faxPoint_B(c);
    default:
        return 1;
    }
}

int faxWaitTransmitImageComplete(FaxChannel *c)
{
    // Unlike the command and ECM waits, an abort does not end the call here. The transmitter is
    // stopped, and its completion (event 3) runs faxPoint_II, which sees abortRequested and ends
    // through DCN.
    if (c->abortRequested)
        faxStopTransmit(c);
    switch (c->lastEvent) {
    case 0:
        // Event 0 starts a 32 s limit and event 1 lifts it. Left to run out, it ends the call with
        // code 5, apart from the 90 s limit between sent buffers, which gives 257.
        faxSetTimer(FAX_TSTEP, 32000, c);
        break;
    case 1:
        faxCancelTimer(FAX_TSTEP, c);
        break;
    case 3: {
        faxCancelTimer(FAX_TFRAME, c);
        faxEventToHost(c, 0, 6);
        return call(c->nextStep, c);
    }
    case FAX_EV_DATA_SENT:
        faxSetTimer(FAX_TFRAME, 90000, c);
        if (c->callFlags & 0x400) {
            // The mark is cleared before the call, so that one set again inside it lasts until the
            // next buffer. The formatter is served first, then the modem gets its next data.
            c->callFlags &= uint16_t(~0x400);
            faxBufferToFormatter(c);
        }
        faxDataToModem(c);
        break;
    case FAX_EV_TIMER + FAX_TSTEP:
        c->terminationCode = 5;
        faxErrorToHost(c, 5, "faxWaitTransmitImageComplete Timer0");
        faxStopTransmit(c);
        return faxPoint_B(c);
    case FAX_EV_TIMER + FAX_TFRAME:
        c->terminationCode = 257;
        faxErrorToHost(c, 257, "faxWaitTransmitImageComplete Timer1");
        faxStopTransmit(c);
        return faxPoint_B(c);
    default:
        break;
    }
    return 1;
}

int faxWaitTransmitECMComplete(FaxChannel *c)
{
    // An aborted ECM transmission is stopped and ended at once through faxPoint_B, without waiting
    // for event 3.
    if (c->abortRequested) {
        c->terminationCode = HNG_ABORT;
        faxStopTransmit(c);
        return faxPoint_B(c);
    }
    switch (c->lastEvent) {
    case 0:
        faxSetTimer(FAX_TSTEP, 32000, c);
        break;
    case 1:
        faxCancelTimer(FAX_TSTEP, c);
        break;
    case 3:
        faxCancelTimer(FAX_TSTEP, c);
        faxCancelTimer(FAX_TFRAME, c);
        return call(c->nextStep, c);
    case FAX_EV_DATA_SENT:
        faxSetTimer(FAX_TFRAME, 90000, c);
        faxDataToModem(c);
        break;
    case FAX_EV_TIMER + FAX_TSTEP:
    case FAX_EV_TIMER + FAX_TFRAME: {
        // One branch serves both limits: FAX_TSTEP gives code 5, FAX_TFRAME gives 257, the same
        // pair as for a page without ECM.
        int code = c->lastEvent == FAX_EV_TIMER + FAX_TSTEP ? 5 : 257;
        c->terminationCode = int16_t(code);
        faxErrorToHost(c, code, "faxWaitTransmitECMComplete");
        faxStopTransmit(c);
        return faxPoint_B(c);
    }
    default:
        break;
    }
    return 1;
}

// ---- echo, detection, delays, release ---------------------------------------------------

int faxEchoDelay(FaxChannel *c)
{
    if (c->lastEvent == FAX_EV_TIMER + FAX_TSHORT) {
        faxCancelTimer(FAX_TSHORT, c);
        return faxGetResponseToDIS(c);
    }
    return 1;
}

// Tells facility 5 at the channel's own address to end CI detection. Returns 0 only when no packet
// could be had. A packet that cannot be queued still belongs to this function and is freed, yet
// the result is 1: the caller's 250 ms timer moves the call on without an answer.
int send_ci_finish(FaxChannel *c)
{
    PhAddr dest = c->sourceAddress;
    dest.facility = 5;
    PhAddr from = c->sourceAddress;
    uint8_t *p = PH_AllocFacilityPacket(c->channel, 0, &dest, &from, nullptr);
    if (!p)
        return 0;
    PB_AddCmd(p, 2, 5); // FINISH CI_DETECT
    PB_FinishCmd(p, 0);
    if (PH_PutPacket(p) != 0)
        PH_FreePacket(p);
    return 1;
}

// Works in two rounds. Event 22, event 23 or T4 stops the detector and names the step that
// follows; then event 3 or the 250 ms timer restarts the fax modem and runs that step. The modem
// must not start before this second round.
int faxDetectCIOrDCS(FaxChannel *c)
{
    switch (c->lastEvent) {
    case 3:
    case FAX_EV_TIMER + FAX_TSHORT:
        faxCancelTimer(FAX_TSHORT, c);
        c->V34_CI_ENABLE = 0;
        StartFaxModem(c);
        return call(c->nextStep, c);
    case 22:
    case 23:
    case FAX_EV_TIMER + FAX_T4:
        if (c->lastEvent == FAX_EV_TIMER + FAX_T4) {
            c->t4TimedOut = 1;
            faxUpdateAdaptiveT4Timer(c);
        }
        if (!send_ci_finish(c)) {
            faxReturnToIdle(c);
            return -1;
        }
        faxSetTimer(FAX_TSHORT, 250, c);
        // lastEvent still holds the event of this round: 22 goes on to V.21 detection, 23 to V.34
        // reception, and a T4 timeout to the step for a missing response.
        c->nextStep = c->lastEvent == 22 ? _faxDetectV21 : c->lastEvent == 23 ? faxV34BeginReceive : c->onNoResponse;
        return 1;
    default:
        return 1;
    }
}

int faxDelayAndThenTransition(FaxChannel *c)
{
    if (c->abortRequested) {
        faxStopReceive(c);
        c->terminationCode = HNG_ABORT;
        return faxPoint_C(c);
    }
    if (c->lastEvent == FAX_EV_TIMER + FAX_TSTEP)
        return call(c->nextStep, c, 0);
    if (c->lastEvent == FAX_EV_TIMER + FAX_TFRAME)
        return call(c->nextStep, c, 1);
    return 1;
}

int faxDelayToIdle(FaxChannel *c)
{
    if (c->lastEvent == FAX_EV_TIMER + FAX_TSTEP || c->lastEvent == FAX_EV_FINISH)
        return faxReturnToIdle(c);
    return 1;
}

// Release takes two events: formatter event 2 asks for the release and the state stays; formatter
// event 1 confirms it. A timeout is treated like the confirmation, so a silent formatter does not
// hold the channel.
int faxWaitFFRelease(FaxChannel *c)
{
    if (c->lastEvent == FAX_EV_FORMATTER + 2) {
        FF_ReleaseFFResource(c->channel);
        return 1;
    }
    if (c->lastEvent == FAX_EV_FORMATTER + 1 || c->lastEvent == FAX_EV_TIMER + FAX_TSTEP) {
        if (c->lastEvent != FAX_EV_FORMATTER + 1)
            faxSendDebug(c, "Timeout waiting for Release to Complete");
        if (c->DEBUG_CONTROL & 8)
            faxSendDebug(c, "Released FF Resource 0x%08x", c->formatterResource);
        c->formatterResource = FAX_NO_FORMATTER;
        // Reads and clears the cookie in one step, so a reset request is answered at most once
        // even if another thread touches the field. The answer goes out after faxReturnToIdle,
        // when the channel really is idle.
        uint32_t cookie = __atomic_exchange_n(&c->pendingResetCookie, 0u, __ATOMIC_ACQ_REL);
        faxReturnToIdle(c);
        if (cookie)
            ADM_FacilityResetComplete(c->channel, cookie);
    }
    return 1;
}

// ---- page reception ---------------------------------------------------------------------

// The page is in (or its carrier gone): phase D, the data pump running.
int to_phase_d(FaxChannel *c)
{
    // The phase is set before the step, since the handlers choose timers and codes by it. The data
    // pump's 200 ms timer is started after the step, and the step's own result is handed back.
    c->phase = 6;
    int rc = faxPoint_Fc(c);
    faxSetTimer(FAX_TDATA, 200, c);
    return rc;
}

// State 16: the page's carrier is on; its data go on to the formatter.
int faxWaitReceiveComplete(FaxChannel *c)
{
    if (c->abortRequested) {
        faxStopReceive(c);
        c->terminationCode = HNG_ABORT;
        return faxPoint_C(c);
    }
    // The primary channel's own ends (V.34).
    if (faxV34PageEvent(c))
        return 1;
    switch (c->lastEvent) {
    case 4:
        faxCancelTimer(FAX_TFRAME, c);
        break;
    case 5:
        // A dropout shorter than 40 ms is bridged: event 4 cancels the timer. A longer one counts
        // as the end of the page, and so do 90 s without data.
        faxSetTimer(FAX_TFRAME, 40, c);
        break;
    case FAX_EV_TIMER + FAX_TFRAME:
    case FAX_EV_TIMER + FAX_TSHORT:
        faxStopReceive(c);
        faxSetTimer(FAX_TFRAME, 200, c);
        faxCancelTimer(FAX_TSHORT, c);
        faxChangeState(56, c);
        break;
    case FAX_EV_DATA:
        faxSetTimer(FAX_TSHORT, 90000, c);
        _faxLDI_IB(c);
        break;
    default:
        break;
    }
    return 1;
}

// State 56: the carrier has gone; the media's last buffers, or the end of
// the stream after 200 ms.
int faxWaitImage_Data(FaxChannel *c)
{
    switch (c->lastEvent) {
    case FAX_EV_TIMER + FAX_TFRAME:
        // No end of stream came from the media within the 200 ms, so it is made here; phase D must
        // not start with the page's data still open.
        faxEndReceivedStream(c);
        return to_phase_d(c);
    case FAX_EV_DATA:
        _faxLDI_IB(c);
        // dataState turns non-zero once the page's end has been processed. The timer is then
        // cancelled, or its expiry would end the same stream a second time.
        if (c->dataState != 0) {
            faxCancelTimer(FAX_TFRAME, c);
            return to_phase_d(c);
        }
        break;
    default:
        break;
    }
    return 1;
}

// State 59: energy on the line when T2 ran out: the post-message command
// is still expected.
int faxWaitForPhaseD(FaxChannel *c)
{
    switch (c->lastEvent) {
    case 4:
        faxCancelTimer(FAX_TSTEP, c);
        break;
    case 5:
    case FAX_EV_V34 + 0x25:
        faxSetTimer(FAX_TSTEP, 40, c);
        break;
    case 12:
        // Flags mean the post-message command is coming. The callbacks are switched to the
        // receiver's phase D before state 1 reads the frame, T1 no longer ends the call, and T2
        // starts again because it had already run out.
        c->phase = 6;
        c->retriesLeft = 3;
        c->energySeen &= uint8_t(~2);
        c->onCommand = faxRB_RR_yes;
        c->onNoCommand = faxRB_CR_no;
        c->onT2Expired = faxRB_CR_no;
        c->onT1Expired = faxDoNothing;
        faxSetAdaptiveT2Timer(c);
        faxCancelTimer(FAX_TFRAME, c);
        faxSetTimer(FAX_TSTEP, c->FLAG_TIMER, c);
        c->cmdHeld = 0;
        faxChangeState(1, c);
        break;
    case FAX_EV_TIMER + FAX_TSTEP:
        // The carrier has been gone for 40 ms without flags: what was heard was not the command,
        // so phase D begins with its normal wait. If the carrier never drops, FAX_TFRAME ends the
        // call with the T2 code.
        faxCancelTimer(FAX_TFRAME, c);
        c->phase = 6;
        return (c->modemFlags & MF_V34) ? faxV34Point_Fc(c) : faxPoint_Fc(c);
    case FAX_EV_TIMER + FAX_TFRAME:
        c->terminationCode = faxHangupT2TimeoutCode(c);
        return faxPoint_B(c);
    default:
        break;
    }
    return 1;
}

// ---- line noise measurement and hold-up ---------------------------------------------------

// State 46: the noise level of the quiet line, then the step named.
int faxWaitNoiseLevel(FaxChannel *c)
{
    if (c->abortRequested) {
        faxStopReceive(c);
        c->terminationCode = HNG_ABORT;
        return faxPoint_C(c);
    }
    switch (c->lastEvent) {
    case 26:
        // The level is stored before the host is told. If no measurement comes in time (150 ms
        // when faxPoint_A starts it), the same next step runs without this host event.
        c->noiseLevel = value();
        faxEventToHost(c, 0, 17);
        faxCancelTimer(FAX_TSTEP, c);
        faxStopReceive(c);
        return call(c->nextStep, c);
    case FAX_EV_TIMER + FAX_TSTEP:
        faxStopReceive(c);
        return call(c->nextStep, c);
    default:
        return 1;
    }
}

// States 23 and 24: the procedure waits for the host's T30_CONTINUE; a
// frame the remote repeats meanwhile is taken from the media and restarts
// the 2400-ms quiet watch.
int holdup_abort(FaxChannel *c)
{
    faxStopReceive(c);
    c->terminationCode = HNG_ABORT;
    return faxPoint_C(c);
}

int faxT30Holdup(FaxChannel *c)
{
    if (c->abortRequested)
        return holdup_abort(c);
    switch (c->lastEvent) {
    case 15:
        faxGetHDLC_Frame(c);
        faxSetTimer(FAX_TFRAME, 2400, c);
        return 1;
    case FAX_EV_T30_CONTINUE:
        // If the host answers within 2400 ms of the last frame, the call goes on at once. Later
        // than that, say at 3000 ms, state 24 first waits for the remote's next frame, so that the
        // reply follows a frame and does not meet one.
        if (expired(c, FAX_TFRAME)) {
            faxChangeState(24, c);
            return 1;
        }
        return faxT30Continue(c);
    default:
        return 1;
    }
}

int faxT30HContinue(FaxChannel *c)
{
    if (c->abortRequested)
        return holdup_abort(c);
    if (c->lastEvent == 15) {
        faxGetHDLC_Frame(c);
        // The repeated frame is taken from the media first; then the held procedure goes on as if
        // the host had just answered.
        return faxT30Continue(c);
    }
    return 1;
}

// ---- training check (TCF) of the receiver ----------------------------------------------------

// The received data of a data message (bit count at byte 10): bits, the
// longest run of zero bits and the current run, counted by 16-bit words.
void count_tcf(FaxChannel *c, const uint8_t *m)
{
    uint32_t bits;
    // Copied because offset 10 is not aligned for a 32-bit read. Words beyond the receive buffer
    // and a remainder under 16 bits are not counted: 165 bits give 10 words, or 160 bits.
    memcpy(&bits, m + 10, 4);
    uint32_t words = bits / 16 < FAX_RX_WORDS ? bits / 16 : FAX_RX_WORDS;
    for (uint32_t i = 0; i < words; i++) {
        // A word with any bit set ends the run, so runs are multiples of 16. The words 0, 0, 1, 0
        // give a longest run of 32, leave a run of 16 open and add 64 to tcfCount. An open run
        // carries over into the next message.
        if (c->rxData[i]) {
            if (c->tcfZeroRun > c->tcfMaxZeroCount)
                c->tcfMaxZeroCount = c->tcfZeroRun;
            c->tcfZeroRun = 0;
        } else {
            c->tcfZeroRun += 16;
        }
        c->tcfCount += 16;
    }
}

// The run still open at the end counts too (a TCF that is one run of zeros
// ends in it).
void close_tcf_run(FaxChannel *c)
{
    if (c->tcfZeroRun > c->tcfMaxZeroCount)
        c->tcfMaxZeroCount = c->tcfZeroRun;
    c->tcfZeroRun = 0;
}

bool end_of_stream(void) { return reinterpret_cast<const uint8_t *>(faxFac.common.message)[15] == 1; }

int tcf_no_signal(FaxChannel *c)
{
    faxStopReceive(c);
    c->terminationCode = HNG_RCVB_TIMEOUT;
    return faxPoint_B(c);
}

int faxWaitTCF_Begin(FaxChannel *c)
{
    switch (c->lastEvent) {
    case 4:
        faxCancelTimer(FAX_TFRAME, c);
        return 1;
    case 8:
        // V.21 where the training signal was expected: after 500 ms without a carrier event 4 or
        // 11, the handler gives up on TCF and returns to command reception through faxPoint_F.
        faxSetTimer(FAX_TFRAME, 500, c);
        return 1;
    case 11:
        // The media gets a buffer for the data before state 52 starts to wait for them.
        faxReceiveData(c);
        faxCancelTimer(FAX_TFRAME, c);
        faxChangeState(52, c);
        return 1;
    case FAX_EV_TIMER + FAX_TSTEP:
        return tcf_no_signal(c);
    case FAX_EV_TIMER + FAX_TFRAME:
        faxStopReceive(c);
        return faxPoint_F(c, 1);
    default:
        return 1;
    }
}

// States 52 (the carrier is on) and 53 (it has gone: the last data).
int faxWaitTCF_Data(FaxChannel *c)
{
    const uint8_t *m = reinterpret_cast<const uint8_t *>(faxFac.common.message);
    switch (c->lastEvent) {
    case 14:
        c->tcfEqmValue = value();
        return 1;
    case 25:
        c->signalLevel = value();
        return 1;
    case FAX_EV_TIMER + FAX_TSTEP:
        c->terminationCode = HNG_RCVB_TIMEOUT;
        return faxPoint_B(c);
    case 5:
        if (c->state != 52)
            return 1;
        faxStopReceive(c);
        // The carrier has gone, but data may still be on the way: one more buffer is given and
        // state 53 allows 1 s for the rest. A second carrier loss in state 53 is ignored by the
        // test above.
        faxReceiveData(c);
        faxSetTimer(FAX_TFRAME, 1000, c);
        faxChangeState(53, c);
        return 1;
    case FAX_EV_TIMER + FAX_TFRAME:
        if (c->state != 53)
            return 1;
        close_tcf_run(c);
        faxModemDelay(c, 20);
        return call(c->nextStep, c);
    case FAX_EV_DATA:
        // Counted before the end is tested, since the message that ends the stream can carry data
        // too.
        count_tcf(c, m);
        if (!end_of_stream()) {
            faxReceiveData(c);
            return 1;
        }
        close_tcf_run(c);
        // The stream ended while the carrier was still on: the result is final, and the noise
        // measurement below is left out.
        if (c->state == 52) {
            faxModemDelay(c, 20);
            return call(c->nextStep, c);
        }
        faxCancelTimer(FAX_TFRAME, c);
        // The noise measurement makes no sense without an analogue line of its own, so T.38 and
        // V.34 go straight to the next step; T.38 still reports event 17 to the host.
        if (c->transport == FAX_TRANSPORT_T38 || (c->modemFlags & MF_V34)) {
            faxModemDelay(c, 20);
            if (!(c->modemFlags & MF_V34))
                faxEventToHost(c, 0, 17);
            return call(c->nextStep, c);
        }
        // The quiet line after TCF: its noise level.
        faxReceiveVxxTransparent(c, uint16_t(c->modulation), c->rxThreshold, 1, 4);
        faxSetTimer(FAX_TSHORT, 150, c);
        faxChangeState(54, c);
        return 1;
    default:
        return 1;
    }
}

int faxWaitTCF_NoiseLevel(FaxChannel *c)
{
    switch (c->lastEvent) {
    case 14:
        c->tcfEqmValue = value();
        return 1;
    case 26:
        c->noiseLevel = value();
        faxEventToHost(c, 0, 17);
        faxCancelTimer(FAX_TSHORT, c);
        faxStopReceive(c);
        return call(c->nextStep, c);
    case FAX_EV_TIMER + FAX_TSHORT:
        faxStopReceive(c);
        return call(c->nextStep, c);
    case FAX_EV_TIMER + FAX_TSTEP:
        c->terminationCode = HNG_RCVB_TIMEOUT;
        return faxPoint_B(c);
    case FAX_EV_DATA:
        // Data that arrive during the measurement are not counted into the TCF result; the buffer
        // is given back to the media until the stream ends.
        if (!end_of_stream())
            faxReceiveData(c);
        return 1;
    default:
        return 1;
    }
}

// ---- test mode ---------------------------------------------------------------------------

// State 31: the pattern goes out again each time the media is done with it.
int faxModemTest(FaxChannel *c)
{
    // The test has no end of its own: it runs until the host's finish event returns the channel to
    // idle.
    if (c->lastEvent == FAX_EV_FINISH_TEST)
        return faxReturnToIdle(c);
    if (c->lastEvent == FAX_EV_DATA_SENT)
        send_test_pattern(c);
    return 1;
}

struct Row {
    uint8_t state;
    FaxStep handler;
};
// Maps states to handlers; states that wait in the same way share one, and a handler that must
// tell them apart, such as faxWaitTCF_Data, reads c->state. Each state may appear once, as a later
// row would replace an earlier one.
const Row kRows[] = {
    {0, faxIdle},
    {1, faxCmdRecv0}, {2, faxCmdRecv0}, {4, faxCmdRecv0}, {18, faxCmdRecv0},
    {3, faxCmdRecv2}, {6, faxCmdRecv2},
    {5, faxCmdRecv3},
    {7, faxCommandReceived}, {15, faxCommandReceived}, {32, faxCommandReceived}, {33, faxCommandReceived},
    {55, faxCommandReceived}, {57, faxCommandReceived},
    {8, faxResRecv0}, {9, faxResRecv0}, {12, faxResRecv0}, {19, faxResRecv0},
    {10, faxResRecv2}, {11, faxResRecv2}, {14, faxResRecv2},
    {13, faxResRecv3},
    {17, faxWaitTransmitCmdComplete}, {34, faxWaitTransmitCmdComplete}, {35, faxWaitTransmitCmdComplete},
    {49, faxWaitTransmitCmdComplete},
    {20, faxWaitV21Cmd_end},
    {21, faxWaitV21Res_end},
    {25, faxWaitFFRelease},
    {26, faxDelayToIdle},
    {27, faxDelayAndThenTransition},
    {36, faxResponseReceived}, {38, faxResponseReceived}, {39, faxResponseReceived}, {40, faxResponseReceived},
    {42, faxResponseReceived}, {43, faxResponseReceived}, {44, faxResponseReceived}, {45, faxResponseReceived},
    {50, faxResponseReceived},
    {37, faxWaitTransmitImageComplete},
    {41, faxWaitTransmitECMComplete},
    {58, faxDetectCIOrDCS},
    {61, faxEchoDelay},
    {31, faxModemTest}, {30, faxBERTReceive}, {28, faxTranscodeMode}, {29, faxWaitTCModeDone},
    {48, faxWaitCEDComplete},
    {46, faxWaitNoiseLevel},
    {51, faxWaitTCF_Begin}, {52, faxWaitTCF_Data}, {53, faxWaitTCF_Data}, {54, faxWaitTCF_NoiseLevel},
    {23, faxT30Holdup},
    {24, faxT30HContinue},
    {16, faxWaitReceiveComplete},
    {56, faxWaitImage_Data},
    {59, faxWaitForPhaseD},
    {60, faxWaitForPageComplete},
};

} // namespace

extern "C" {

// Ends a hold-up: the quiet watch and the reception stop, then the step named before the hold-up
// runs, for the sender faxPoint_ACont. holdupSection is cleared before that step, so that a
// hold-up the step itself begins keeps its mark.
int faxT30Continue(FaxChannel *c)
{
    faxCancelTimer(FAX_TFRAME, c);
    c->phaseCStarted = 0;
    // The held response of phase D (section 2) belongs to the receiver.
    faxStopReceive(c);
    if (c->modemFlags & MF_TRANSMIT)
        faxModemDelay(c, 20);
    c->holdupSection = 0;
    return call(c->nextStep, c);
}

void faxInitStateTable(FaxStep *table)
{
    // The order matters: first every state gets a handler that does nothing, then the rows above,
    // and last the V.34 procedures, whose entries replace earlier ones. The table must have room
    // for FAX_STATES entries.
    for (int i = 0; i < FAX_STATES; i++)
        table[i] = faxDoNothing;
    for (const Row &r : kRows)
        if (r.state < FAX_STATES)
            table[r.state] = r.handler;
    // The states of page reception, training, holdup, the test modes,
    // transcoding and V.34 belong to the procedures that own them.
    faxV34StateRows(table);
}

int faxRunState(FaxChannel *c)
{
    // A state number outside the table is handled as idle. The handler is chosen before it runs,
    // so a state change made inside it takes effect with the next event.
    uint32_t s = c->state < FAX_STATES ? c->state : 0;
    FaxStep h = faxFac.event_handler[s];
    return h ? h(c) : 1;
}

} // extern "C"
