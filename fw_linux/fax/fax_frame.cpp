// The T.30 frame layer of a fax channel: frames as 16-bit words (one octet
// in the low byte of each, closed by a status word with bit 15 set), the
// assembly and sending of commands and responses, the screening and first
// processing of received frames, the channel's log ring, the channel's
// defaults and the common end of a call (DCN, return to idle).
#include <cstring>

#include "admin.h"
#include "faxfac.h"
#include "fwutil.h"
#include "vb_start.h"

namespace {

// The low byte of a status word carries two verdicts: bit 3 marks the last frame of a sequence,
// and the low three bits must equal 4 for the frame to be accepted. So 0x800C is an accepted final
// frame and 0x8004 an accepted one with more to follow.
bool final_frame(uint16_t status) { return (status & 8) != 0; }

// Rearms FAX_TSTEP, not the FAX_T5 timer that the RR exchange of the sending side uses. Phase 4
// has a fixed 4500; other phases take the host-settable FLAG_TIMER.
void restart_t5(FaxChannel *c) { faxSetTimer(FAX_TSTEP, c->phase == 4 ? 4500 : c->FLAG_TIMER, c); }

bool optional_frame(uint8_t fcf)
{
    // Callers pass the code with the X bit already cleared. A frame listed here does not set
    // cmdHeld, so the next frame may overwrite its buffer; what matters in it must be saved before
    // the state changes.
    return fcf == FCF_NSF || fcf == FCF_NSS || fcf == FCF_CSI || fcf == FCF_TSI || (fcf >= 0xA0 && fcf <= 0xA3) ||
           (fcf >= 0xC0 && fcf <= 0xC3);
}

// Writes " 0x%04X" entries of one column of the ring into a packet's free
// space, as many as fit.
void dump_column(FaxChannel *c, const char *head, bool codes)
{
    uint8_t *p = faxAllocPacketRequired(c, 0);
    if (!p)
        return;
    PB_AddCmd(p, 8, 125);
    PacketSlot *s = PH_Slot(p);
    // The text must fit what is left of this packet, so the room is worked out after PB_AddCmd has
    // moved the write position.
    int room = PKT_BUF_SIZE - int(s->pos) - 8; // the tag's own header and length
    char text[PKT_BUF_SIZE];
    int n = ksnprintf(text, sizeof text, "%s", head);
    if (n > room)
        n = room;
    for (int i = 0; i < FAX_LOG_ENTRIES; i++) {
        char e[16];
        uint16_t v = codes ? c->logRing[i].code : c->logRing[i].time;
        int k = ksnprintf(e, sizeof e, (i % 10) == 9 ? " 0x%04X\n" : " 0x%04X", unsigned(v));
        // Stops at the first entry that does not fit whole, so the host does not get a truncated
        // hex number.
        if (n + k > room)
            break;
        memcpy(text + n, e, size_t(k));
        n += k;
    }
    PB_AddTag(p, 124, 0x10, n, reinterpret_cast<uintptr_t>(text));
    PB_FinishCmd(p, 0);
    // A packet that could not be queued is still ours and has to be freed here.
    if (PH_PutPacket(p) != 0)
        PH_FreePacket(p);
}

// The callers hold logLock around this, since it rewrites the entries and the count together.
void clear_log(FaxChannel *c)
{
    memset(c->logRing, 0, sizeof c->logRing);
    c->logCount = 0;
}

} // namespace

extern "C" {

int faxDoNothing(FaxChannel *) { return 1; }

uint16_t faxEventWord(int byte)
{
    // Refuses offsets 0 and 1 and whatever runs past the message. The 0 returned then looks the
    // same as a word that is really 0. The copy by memcpy allows odd offsets.
    const ZQ_MSG *m = faxFac.common.message;
    if (!m || byte < 2 || byte + 2 > ZQ_MSG_SIZE)
        return 0;
    uint16_t v;
    memcpy(&v, reinterpret_cast<const uint8_t *>(m) + byte, 2);
    return v;
}

// The lowest speed index the ECM sender may fall back to: at this speed faxTD_RR_yesPPS turns to
// EOR instead of CTC. initChanStruct does not set it itself.
void initChanCapabilities(FaxChannel *c) { c->minSpeed = 1; }

void initCommonChanStruct(void)
{
    FaxChannel *common = faxCommon();
    if (!common)
        return;
    common->formatterResource = FAX_NO_FORMATTER;
    faxFac.common.memRemaining = FF_FontMemAvail() * 1024u;
    faxFac.common.fontsDownloaded = 0;
}

// Puts a channel back to its defaults between calls. It wipes terminationCode and reportFinish, so
// the finish event must go out first, and it leaves the state, the modem flags and the log ring to
// its callers.
void initChanStruct(FaxChannel *c)
{
    c->phase = 0;
    faxSetCallFlags(c, 0);
    c->terminationCode = 0;
    c->ecmMode = 0;
    // While this is 2 at a page's end, block_end and faxWaitForPageComplete hold back the answer,
    // because the page has not been judged yet.
    c->pageQuality = 2;
    c->retriesLeft = 3;
    c->xBit = 0;
    c->abortRequested = 0;
    c->reportFinish = 0;
    c->lastCmd = 0;
    c->lastSentFcf = 0;
    c->disCount = 0;
    c->pagesSent = 0;
    c->morePages = 0;
    c->pageParamsChanged = 0;
    c->pagesQueued = 0;
    c->speedCeiling = 0;
    c->pageResolution = 0;
    c->coding = 0;
    c->ignoreDisEcho = 0;
    c->cmdHeld = 0;
    c->restartPhaseB = 0;
    c->remoteFifLength = 16;
    c->formatterMarks = 0;
    c->formatterResource = FAX_NO_FORMATTER;
    c->transport = FAX_TRANSPORT_MODEM;
    // The fixed shape of a command without FIF: address, control with the final bit, the code, and
    // the closing status word. faxSendHDLC_Cmd fills in the code.
    c->cmdFrame[0] = 0xFF;
    c->cmdFrame[1] = 0x13;
    c->cmdFrame[2] = 0;
    c->cmdFrame[3] = 0x8004;
    memset(c->disFif, 0, sizeof c->disFif);
    memset(c->dcsFif, 0, sizeof c->dcsFif);
    memset(c->dtcFif, 0, sizeof c->dtcFif);
    memset(c->localNsf, 0, sizeof c->localNsf);
    memset(c->localNss, 0, sizeof c->localNss);
    memset(c->remoteNsf, 0, sizeof c->remoteNsf);
    memset(c->remoteNss, 0, sizeof c->remoteNss);
    memset(c->remoteId, 0, sizeof c->remoteId);
    memset(c->FSK_DATA, 0, sizeof c->FSK_DATA);
    memset(c->LOCAL_ID, ' ', sizeof c->LOCAL_ID);
    memset(c->pollPassword, ' ', sizeof c->pollPassword);
    memset(c->sendPassword, ' ', sizeof c->sendPassword);
    memset(c->subAddress, ' ', sizeof c->subAddress);
    memset(c->pollAddress, ' ', sizeof c->pollAddress);
    memset(c->frameBuf, 0, sizeof c->frameBuf);
    memset(c->spareFrameBuf, 0, sizeof c->spareFrameBuf);
    memset(c->freeMap, 0xFF, sizeof c->freeMap);
    // A set bit stands for a missing frame, so zeros mean that nothing is outstanding.
    memset(c->missingMap, 0, sizeof c->missingMap);
    // Points into this same structure, so that it can be read before a DIS or DTC has come. A
    // plain copy of the channel would still point at the old one.
    c->remoteCaps = c->disFif;
    FaxPageParams p = {};
    p.length = 1143;
    p.rcvResForce = 255;
    p.rcvFormat = 8;
    c->start = p;
    c->next = p;
    c->XMIT_STRIP_FORMAT = 8;
    c->XMIT_ASCII_LEFT_MAR = 5;
    c->XMIT_ASCII_LINE_SP = 255;
    c->XMIT_STRIP_ASCII_EOF = 26;
    c->CAN_XMIT = c->CAN_RCV = 0;
    c->EFF_CAPS = 0;
    c->T30_HOLDUP_ENABLE = 0;
    c->WIDTH_RES_BEHAVIOR = 1;
    c->ECM_ENABLE = 1;
    c->ERROR_ENABLE = 1;
    c->ERROR_MULT = 40;
    c->ERROR_THRESH = 3;
    c->LINE_COMPRESSION = 5;
    c->MAX_WIDTH = c->MIN_LENGTH = c->RESTRICT_RES = 0;
    c->EXTENDED_RESTRICT_RES = 0;
    c->MAX_BIT_RATE = c->V34MAX_BIT_RATE = 255;
    c->MIN_SCAN_TIME = 7;
    c->MODULATION_TYPE = 0;
    c->SEND_MODE = c->RCV_MODE = 0;
    c->DATA_LEVEL = 0x1500;
    c->RECEIVE_LEVEL = 0x4000;
    // The defaults are the modem's own words, not host levels.
    c->txGain = 0x1500;
    c->rxThreshold = 0x4000;
    c->BADLINE_BEHAVIOR = 0;
    c->RTP_ENABLE = 1;
    c->RTP_MULT = 200;
    c->T4_RECV_TIMER = c->T4_XMIT_TIMER = 0;
    c->T4_TIMER_MODE = 0;
    c->T2_TIMER = 0;
    c->T4_TIMER_INCREMENT = 500;
    c->T4_TIMER_ADAPT = 3400;
    c->FLAG_TIMER = 3000;
    c->V34_ENABLE = 1;
    c->V34_CI_ENABLE = c->V34_2400_BAUD_CTRL_ENABLE = c->V34_TRANSMIT_ONLY_ENABLE = c->V34_INTERPOLATOR_ORIG = 0;
    c->V34_CONTROL_DELAY = 70;
    c->T38_V21PREAMBLE_REPEAT = 1;
    c->IAF_ENABLE = 0;
    c->SUBPWDSEP_ENABLE = 0;
    c->DEBUG_CONTROL = 0;
    c->HEADER_TYPE = 0;
    c->t1Start = c->t1Time = c->t1State = 0;
    c->t4Stamp = c->t4Longest = c->t4Open = c->t4Valid = c->t4TimedOut = 0;
    c->signalLevel = c->noiseLevel = 0;
    c->burstShort = c->burstMedium = c->burstLong = 0;
    c->waitPageEnd = c->waitHeaderDone = 0;
    c->frameCount = 0;
    c->toFormatterIndex = c->nextFreeHint = 0;
    faxInitDataPath(c);
}

void faxLog(uint16_t code, FaxChannel *c)
{
    // Lets code log before the channel has its lock: the entry is simply dropped.
    if (!c || !c->logLock)
        return;
    OSS_EnterCriticalRegion(&c->logLock);
    int i = c->logCount;
    if (i < 0 || i >= FAX_LOG_ENTRIES)
        i = 0;
    c->logRing[i].code = code;
    // Only the low 16 bits of the millisecond clock are kept. They wrap after about 65 seconds, so
    // longer gaps between two entries cannot be read from the ring.
    c->logRing[i].time = uint16_t(faxNowMs());
    // The count is read without the lock (by the host's queries and the
    // tests): it is stored atomically, after the entry it counts.
    __atomic_store_n(&c->logCount, int16_t(i + 1), __ATOMIC_RELEASE);
    // The last slot has just been filled. With both low debug bits set the ring is sent and wiped
    // before it wraps; otherwise the count returns to 0 and old entries are overwritten one by
    // one.
    if (i + 1 >= FAX_LOG_ENTRIES) {
        if ((c->DEBUG_CONTROL & 3) == 3) {
            faxSendLogDump(c);
            clear_log(c);
        }
        __atomic_store_n(&c->logCount, int16_t(0), __ATOMIC_RELEASE);
    }
    OSS_LeaveCriticalRegion(&c->logLock);
}

void faxSendLogDump(FaxChannel *c)
{
    // During the bit error test its report takes the ring's place.
    if (c->TEST_BERT_RECV) {
        faxSendTestReport(c);
        return;
    }
    // faxLog and faxDumpLogChannel come here with this lock already held, so the critical region
    // has to allow nested entry by the same task.
    OSS_EnterCriticalRegion(&c->logLock);
    char version[BOARD_PROG_DEV_VERSION_SIZE + 1] = {};
    getBoardProgDevVersion(version);
    char head[160];
    // Prints the index of the newest entry. A count of 0 gives -1, both for an empty ring and for
    // one that has just wrapped.
    ksnprintf(head, sizeof head, "\n %s Index:%d\n", version, int(c->logCount) - 1);
    dump_column(c, head, true);
    dump_column(c, "\n", false);
    OSS_LeaveCriticalRegion(&c->logLock);
}

void faxChangeState(uint32_t state, FaxChannel *c)
{
    // The state is read by the host's queries from other tasks: stored
    // atomically.
    const uint32_t s = state < FAX_STATES ? state : 0;
    __atomic_store_n(&c->state, s, __ATOMIC_RELEASE);
    // State changes share the ring with the other log codes and are told apart by 0xF000 in the
    // upper bits: state 17 is logged as 0xF011, state 60 as 0xF03C.
    faxLog(uint16_t(0xF000 | (s & 0xFF) | ((s >> 8) << 8)), c);
}

void faxLogChannel(int channel, uint32_t code) { faxLog(uint16_t(code), faxChannelOf(channel)); }

void faxDumpLogChannel(int channel)
{
    FaxChannel *c = faxChannelOf(channel);
    if (!c)
        return;
    // One hold covers both the dump and the wipe, so an entry logged by another task cannot fall
    // between them and be lost unsent.
    OSS_EnterCriticalRegion(&c->logLock);
    faxSendLogDump(c);
    clear_log(c);
    OSS_LeaveCriticalRegion(&c->logLock);
}

// Builds a frame in out and reports it to the host; the sending itself is left to the caller. out
// needs room for count + 4 words, and the pointer returned is just past the status word. A PPR
// with its 32 octets comes to 36 words, which the caller gets as end minus start.
uint16_t *PrepAndSendFskBuf(FaxChannel *c, uint16_t *out, const uint8_t *octets, int count, int final, int bit,
                            uint8_t *fif, uint8_t fcf)
{
    uint16_t *start = out;
    *out++ = 0xFF;
    *out++ = final == 16 ? 0x13 : 0x03;
    *out++ = fcf;
    // Sets a FIF bit counted from 1: bit 10 is mask 0x02 of fif[1]. This comes before the copy
    // below, so the change reaches the frame when fif and octets are the same buffer.
    if (bit && fif && bit % 8)
        fif[bit / 8] |= uint8_t(1u << (bit % 8 - 1));
    for (int i = 0; i < count; i++)
        *out++ = octets[i];
    *out++ = 0x8004;
    faxEventToHost(c, 0, 5, 0, start);
    return out;
}

// Copies the low bytes up to the status word or max, and returns the number without the last two
// words, though those are copied as well. Five words before the status word give 3; an empty field
// gives -2. dst must hold max octets.
int SaveFskData(uint8_t *dst, const uint16_t *words, int max)
{
    if (words[0] & 0x8000)
        return -2;
    int n = 0;
    while (n < max && !(words[n] & 0x8000)) {
        dst[n] = uint8_t(words[n]);
        n++;
    }
    return n - 2;
}

int faxSaveFif(uint8_t *dst, int size, const uint16_t *fif)
{
    if (size <= 0)
        return 0;
    // Keeps the read inside the frame: callers pass w + 3, and 3 + size + 2 words then end at or
    // before FAX_FRAME_WORDS. The local buffer is large enough for the same reason.
    if (size > FAX_FRAME_WORDS - 5)
        size = FAX_FRAME_WORDS - 5;
    uint8_t octets[FAX_FRAME_WORDS];
    int n = SaveFskData(octets, fif, size + 2);
    // Cleared even when the frame brings no FIF, so octets of an earlier and longer frame do not
    // survive behind a shorter one.
    memset(dst, 0, size_t(size));
    if (n <= 0)
        return 0;
    if (n > size)
        n = size;
    memcpy(dst, octets, size_t(n));
    return n;
}

void faxSetRemoteCapabilities(FaxChannel *c, const uint16_t *w)
{
    // DIS and DTC differ in the bit the other frames use for X.
    uint8_t *dst = (w[2] & 0xFF) == FCF_DTC ? c->dtcFif : c->disFif;
    // The size of disFif serves for both destinations, so dtcFif must not be made smaller than it.
    int n = faxSaveFif(dst, int(sizeof c->disFif), w + 3);
    c->remoteCaps = dst;
    c->remoteFifLength = uint8_t(n > 16 ? 16 : n);
}

int faxSaveDcs(FaxChannel *c, uint16_t *w)
{
    int n = faxSaveFif(c->dcsFif, int(sizeof c->dcsFif), w + 3);
    // Changes the received words as well as the saved octets, because faxProcessResFrame shows the
    // same buffer to the host afterwards.
    if (n >= 3 && (c->dcsFif[n - 1] & 0x80)) {
        // The last octet still says another follows: not in what the host sees.
        c->dcsFif[n - 1] &= 0x7F;
        w[3 + n - 1] &= 0x7F;
    }
    // With fewer than three octets the length is stored as it came, without faxCheckDCSLength.
    c->dcsFifLength = int16_t(n >= 3 ? faxCheckDCSLength(c->dcsFif, n) : n);
    return c->dcsFifLength;
}

int faxSendHDLCData(FaxChannel *c, int words, uint16_t *buffer)
{
    // The transfer descriptor is shared by all channels, so every field used is written again for
    // each transfer. Without a media interface the result is 1, the same as a failure.
    GniDataBuffer &x = faxFac.common.xfer;
    x.data = buffer;
    x.bits = uint32_t(words) * 16u;
    x.queue = faxFac.faxMsgQID;
    x.owner = 126;
    x.endOfStream = 1;
    faxFac.common.lastTransfer = 1;
    int rc = c->media.iface ? GNI_SendData(&c->media, 0, &x) : 1;
    faxFac.common.lastTransfer = 0;
    return rc;
}

// Sets lastCmd, which the retry and confirmation logic reads later; a caller that still needs the
// old value must restore it, as faxSendRR does. nextStep must be set before the call, since it is
// tested below.
int faxSendHDLC_Cmd(uint8_t fcf, FaxChannel *c)
{
    uint16_t f = uint16_t(fcf | c->xBit);
    c->cmdFrame[0] = 0xFF;
    c->cmdFrame[1] = 0x13;
    c->cmdFrame[2] = f;
    c->cmdFrame[3] = 0x8004;
    c->lastCmd = fcf;
    c->lastSentFcf = int16_t(f);
    faxEventToHost(c, 0, 5, 0, c->cmdFrame);
    faxTransmitV21Frames(c, c->txGain);
    faxSendHDLCData(c, 4, c->cmdFrame);
    faxStopTransmit(c);
    // faxPoint_Fi as the next step means that page data follows our answer. The fast receiver is
    // started already here, without waiting for state 17 to end, so that the start of the carrier
    // is not missed.
    if (!c->iafMode && c->nextStep == faxPoint_Fi) {
        if (c->ecmMode) {
            // After CTR the frames come at the new speed behind the long
            // training (T.30 Annex A, continue to correct); the phase C
            // entry then finds this receiver running, so the mark is
            // taken here, once.
            int16_t retrain = c->longTrain;
            faxReceiveVxxHDLC(c, uint16_t(c->modulation), c->rxThreshold, c->ecm64 ? 140 : 524, &retrain, 0);
            c->longTrain = retrain;
        } else {
            faxReceiveVxxTransparent(c, uint16_t(c->modulation), c->rxThreshold, 0, 0);
        }
    }
    faxSetTimer(FAX_TSTEP, 5000, c);
    faxChangeState(17, c);
    return 1;
}

int faxReceiveData(FaxChannel *c)
{
    GniDataBuffer &x = faxFac.common.xfer;
    x.data = c->rxData;
    x.bits = FAX_RX_WORDS * 16;
    x.queue = faxFac.faxMsgQID;
    x.owner = 170;
    x.endOfStream = 0;
    int rc = c->media.iface ? GNI_RecvData(&c->media, 0, &x) : 1;
    if (rc != 0)
        faxSendDebugChan(c->channel, "faxReceiveData [%d] : %d\n\r", int(c->channel), rc);
    return rc;
}

// Returns nonzero on success, the opposite of faxReceiveData. The buffer is chosen by cmdHeld, and
// received_frame in the ECM files must choose by the same rule.
int faxGetHDLC_Frame(FaxChannel *c)
{
    uint16_t *buf = c->cmdHeld ? c->spareFrameBuf : c->frameBuf;
    memset(buf, 0, FAX_FRAME_WORDS * sizeof(uint16_t));
    GniDataBuffer &x = faxFac.common.xfer;
    x.data = buf;
    x.bits = 2048;
    x.queue = faxFac.faxMsgQID;
    x.owner = 126;
    x.endOfStream = 0;
    return c->media.iface && GNI_RecvData(&c->media, 1, &x) == 0;
}

// Looks for the address, control and code pattern and moves the frame to the start of the buffer,
// in place. It succeeds only if bits 8 to 14 of the frame's own status word agree with those of
// the status passed in; the low byte is not compared.
int faxFrameTest(uint16_t *w, uint16_t status)
{
    int at = -1;
    for (int i = 0; i + 2 < FAX_FRAME_WORDS && i < 254; i++)
        if (w[i] == 0xFF && (w[i + 1] & ~0x10) == 0x03 && w[i + 2] < 256) {
            at = i;
            break;
        }
    if (at < 0)
        return 0;
    if (at > 0) {
        memmove(w, w + at, size_t(FAX_FRAME_WORDS - at) * sizeof(uint16_t));
        // The vacated tail is zeroed so that leftover words there cannot be taken for the status
        // word.
        memset(w + FAX_FRAME_WORDS - at, 0, size_t(at) * sizeof(uint16_t));
    }
    // The status word: the first word with bit 15 set among words 0 to 255.
    for (int i = 0; i < FAX_FRAME_WORDS; i++)
        if (w[i] & 0x8000)
            return ((w[i] >> 8) & 0x7F) == ((status >> 8) & 0x7F);
    return 0;
}

int faxValidFSKFrame(FaxChannel *c, const uint16_t *w)
{
    if (w[0] != 0xFF || (w[1] != 0x03 && w[1] != 0x13) || w[2] == 0xFF)
        return 0;
    // The status word may come at word 5 at the earliest, that is, after address, control, code
    // and two more words. The four-word frames we build for sending would not pass this test.
    for (int i = 1; i <= 4; i++)
        if (w[i] & 0x8000) {
            faxSendDebugChan(c->channel, "\nHDLC Frame too short (%d)\n", i);
            return 0;
        }
    return 1;
}

namespace {
int frame_status(const uint16_t *w)
{
    for (int i = 0; i < FAX_FRAME_WORDS; i++)
        if (w[i] & 0x8000)
            return w[i];
    // Zero cannot be a real status, as bit 15 would be set; the callers then fall back on the
    // status that came with the event.
    return 0;
}
} // namespace

int faxProcessCmdFrame(FaxChannel *c, uint16_t *w, uint16_t status)
{
    uint16_t st = uint16_t(frame_status(w));
    if (st == 0)
        st = status;
    // A damaged frame is neither reported nor acted on; the channel waits for another with the
    // timer restarted.
    if ((st & 7) != 4) {
        faxChangeState(3, c);
        restart_t5(c);
        return 1;
    }
    // Drops a single DIS and clears the mark, so the next DIS is processed. The full code is
    // compared, so a DTC (0x81) is not dropped.
    if (c->ignoreDisEcho && w[2] == 0x80) {
        c->ignoreDisEcho = 0;
        return 1;
    }
    faxEventToHost(c, 0, 5, 1, w);
    c->lastFrameFinal = st & 8;
    // The X bit takes part in the comparison, which separates our frames from the remote's. The
    // host has already seen the frame by now, but the state and timer stay as they were.
    if (int16_t(w[2]) == c->lastSentFcf && w[2] != 0x80)
        return 1; // the echo of our own frame
    uint8_t fcf = uint8_t(w[2] & 0xFE);
    switch (fcf) {
    case FCF_NSF:
        faxSaveFif(c->remoteNsf, int(sizeof c->remoteNsf), w + 3);
        break;
    case FCF_NSS:
        faxSaveFif(c->remoteNss, int(sizeof c->remoteNss), w + 3);
        break;
    case FCF_CSI:
        c->ignoreDisEcho = 0;
        faxSaveFif(c->remoteId, int(sizeof c->remoteId), w + 3);
        break;
    case FCF_TSI:
        faxSaveFif(c->remoteId, int(sizeof c->remoteId), w + 3);
        break;
    case FCF_DIS: // and DTC
        // Ours echoed is not the remote's.
        if (int16_t(w[2]) != c->lastSentFcf)
            faxSetRemoteCapabilities(c, w);
        break;
    // The remote has hung up, so no DCN is sent back. The code depends on how far the call got: in
    // phase 6, a last command of EOP counts as a normal end if it came in a PPS and as
    // HNG_RCVD_EOR if it came in an EOR, while after MPS it is HNG_RCVD_DCN_COMREC.
    case FCF_DCN: {
        int16_t code;
        if (c->phase == 4)
            code = HNG_NORMAL_RCV;
        else if (c->phase == 6)
            code = c->confirmation == FCF_EOP ? (c->lastPostMsgType == FCF_EOR ? HNG_RCVD_EOR : HNG_NORMAL_RCV)
                                               : HNG_RCVD_DCN_COMREC;
        else if (c->phase == 1)
            code = HNG_XMITB_COMREC_DCN;
        else
            code = HNG_RCVD_DCN_COMREC;
        c->terminationCode = code;
        faxStopReceive(c);
        return faxPoint_B(c);
    }
    default:
        break;
    }
    if (optional_frame(fcf)) {
        faxChangeState(final_frame(st) ? 20 : 2, c);
    } else if (final_frame(st)) {
        faxChangeState(20, c);
    } else {
        // More frames follow a command that must be kept: from here on faxGetHDLC_Frame fills
        // spareFrameBuf and leaves frameBuf alone.
        c->cmdHeld = 1;
        faxChangeState(18, c);
    }
    restart_t5(c);
    return 1;
}

int faxProcessResFrame(FaxChannel *c, uint16_t *w, uint16_t status)
{
    uint16_t st = uint16_t(frame_status(w));
    if (st == 0)
        st = status;
    if ((st & 7) != 4) {
        faxChangeState(11, c);
        restart_t5(c);
        return 1;
    }
    uint8_t fcf = uint8_t(w[2] & 0xFE);
    // Must come before the event to the host, since faxSaveDcs may correct the last octet in the
    // frame itself.
    if (fcf == FCF_DCS)
        faxSaveDcs(c, w);
    faxEventToHost(c, 0, 5, 1, w);
    c->lastFrameFinal = st & 8;
    if (int16_t(w[2]) == c->lastSentFcf && w[2] != 0x80)
        return 1;
    switch (fcf) {
    case FCF_NSF:
        faxSaveFif(c->remoteNsf, int(sizeof c->remoteNsf), w + 3);
        break;
    case FCF_NSS:
        faxSaveFif(c->remoteNss, int(sizeof c->remoteNss), w + 3);
        break;
    case FCF_CSI:
    case FCF_TSI:
        faxSaveFif(c->remoteId, int(sizeof c->remoteId), w + 3);
        break;
    case FCF_DIS: // and DTC
        if (int16_t(w[2]) != c->lastSentFcf)
            faxSetRemoteCapabilities(c, w);
        break;
    // The remote asks for a repeat. This returns at once with state 10, past the choice between
    // final and non-final frames, and uses FLAG_TIMER even in phase 4.
    case FCF_CRP:
        faxSetTimer(FAX_TSTEP, c->FLAG_TIMER, c);
        faxChangeState(10, c);
        return 1;
    case FCF_DCN:
        c->terminationCode = c->phase == 3 ? HNG_XMITD_RSPREC_DCN
                             : c->phase == 4 ? HNG_RCVB_RSPREC_DCN
                             : c->phase == 1 ? HNG_XMITB_RSPREC_DCN
                                             : HNG_RCVD_SE_VCNR;
        faxStopReceive(c);
        return faxPoint_B(c);
    default:
        break;
    }
    if (optional_frame(fcf)) {
        faxChangeState(final_frame(st) ? 21 : 9, c);
    } else if (final_frame(st)) {
        faxChangeState(21, c);
    } else {
        c->cmdHeld = 1;
        faxChangeState(19, c);
    }
    restart_t5(c);
    return 1;
}

// Ends the call with a DCN. The caller sets terminationCode first. Naming faxPoint_B as the next
// step also keeps faxSendHDLC_Cmd from starting a page receiver behind the DCN.
int faxPoint_C(FaxChannel *c)
{
    c->nextStep = faxPoint_B;
    return faxSendHDLC_Cmd(FCF_DCN, c);
}

// Ends the call without sending anything more. It only marks the end and arms state 26; modem,
// formatter and channel data are given back in faxReturnToIdle.
int faxPoint_B(FaxChannel *c)
{
    if (c->badLines == 0xDEAD)
        faxErrorToHost(c, 12, "Bad PCX Header");
    faxLog(0xE00B, c);
    if (c->transport == FAX_TRANSPORT_T38)
        faxT38LogLevel(c, uint16_t((c->DEBUG_CONTROL >> 6) & 3));
    // The dump has to precede the wipe below, which empties the ring for the next call.
    if (c->DEBUG_CONTROL & 1)
        faxSendLogDump(c);
    OSS_EnterCriticalRegion(&c->logLock);
    clear_log(c);
    OSS_LeaveCriticalRegion(&c->logLock);
    // Without this mark faxReturnToIdle would skip the finish event and the host would not get the
    // termination code.
    c->reportFinish = 1;
    c->abortRequested = 1;
    faxSetTimer(FAX_TSTEP, (c->callFlags & 1) ? 500 : 32, c);
    faxChangeState(26, c);
    return 1;
}

int faxReturnToIdle(FaxChannel *c)
{
    if (c->modemFlags & (MF_FILLBITS | MF_TRANSMIT))
        faxStopTransmit(c);
    if (c->modemFlags & MF_RECEIVE)
        faxStopReceive(c);
    if (c->modemFlags & MF_V34) {
        // The flag is cleared before the cleardown, so a second pass through this function does
        // not issue it again.
        c->modemFlags &= uint16_t(~MF_V34);
        V34CleardownCmd(c);
    }
    faxSetCallFlags(c, 0);
    if (c->iafMode)
        IAF_ExitIAFMode(c);
    // The channel goes idle only on a call that finds the formatter given up. Otherwise the code
    // below resets the formatter and waits in state 25 with the channel data still intact.
    if (c->formatterResource == FAX_NO_FORMATTER) {
        ReleaseFaxResource(c);
        // Has to come before initChanStruct, which clears both the mark and the code reported
        // here.
        if (c->reportFinish == 1)
            faxEventToHost(c, 0, 3, int(c->terminationCode));
        initChanStruct(c);
        faxDeleteAllTimers(c);
        c->modemFlags = 0;
        faxChangeState(0, c);
        return 1;
    }
    faxSetTimer(FAX_TSTEP, 5000, c);
    faxResetFormatter(c, 1);
    faxChangeState(25, c);
    return 1;
}

int16_t faxHangupT2TimeoutCode(FaxChannel *c)
{
    // Outside ECM, silence after our MCF to an EOP means that the sender left without a DCN; the
    // pages are all confirmed, so this counts as a normal end.
    if (!c->ecmMode && c->confirmation == FCF_EOP && c->lastCmd == FCF_MCF)
        return HNG_NORMAL_RCV;
    // pagesSent also counts received pages, so this separates a timeout after at least one page
    // from one before the first.
    if (c->pagesSent > 0 || c->pageCountPending)
        return HNG_T2_TIMEOUT;
    return HNG_T2_PNOTREC;
}

} // extern "C"
