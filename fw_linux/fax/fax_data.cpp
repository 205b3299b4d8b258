// The page data of a fax channel in phase C: on transmit from the formatter
// (which codes the host's page) through the channel's ring of slots to the
// modem, as T.4 data or as ECM frames (ITU-T T.30 Annex A: blocks of up to
// 256 frames of 64 or 256 octets, closed by three RCP frames); on receive
// from the modem into the channel's buffers and on to the formatter (which
// decodes the page into the host's data packets).
//
// The channel's share of the ECM memory region holds the slots: 74 or 266
// octets each (ECM frames with their header and end word, or T.4 data at
// offset 6 on transmit), 260-octet buffers (a 32-bit length, then 256 data
// octets) when receiving without ECM. The formatter task releases received
// buffers through the facility's input callback: the free and missing maps
// are changed under FAX_ECM_lock on both tasks.
#include <cstring>

#include "faxfac.h"
#include "fwutil.h"

namespace {

constexpr uint32_t kRxBuffers = 320;
constexpr uint32_t kRxSlot = 260;     // non-ECM receive: u32 length in bits, 256 data octets
constexpr uint32_t kBufferBits = 2048; // one non-ECM buffer
constexpr intptr_t kRcpOwner = 0x7FFF;

uint32_t slot_size(const FaxChannel *c) { return c->ecm64 ? 74 : 266; }
uint32_t frame_octets(const FaxChannel *c) { return c->ecm64 ? 64 : 256; }
uint8_t *slot(const FaxChannel *c, uint32_t i) { return c->ecmRegion + size_t(i) * slot_size(c); }
uint8_t *rx_slot(const FaxChannel *c, uint32_t b) { return c->ecmRegion + size_t(b) * kRxSlot; }

// freeMap: buffer b is bit 31 - (b mod 32) of word b / 32 (set = free);
// missingMap: bit b mod 32 of word b / 32 (set = not received, or empty).
uint32_t free_bit(uint32_t b) { return 1u << (31 - b % 32); }
uint32_t missing_bit(uint32_t b) { return 1u << (b % 32); }

struct EcmLock {
    EcmLock() { OSS_EnterCriticalRegion(&faxFac.FAX_ECM_lock); }
    ~EcmLock() { OSS_LeaveCriticalRegion(&faxFac.FAX_ECM_lock); }
    EcmLock(const EcmLock &) = delete;
    EcmLock &operator=(const EcmLock &) = delete;
};

bool is_missing(const FaxChannel *c, uint32_t b)
{
    EcmLock l;
    return (c->missingMap[b / 32] & missing_bit(b)) != 0;
}

void set_missing(FaxChannel *c, uint32_t b, bool missing)
{
    EcmLock l;
    if (missing)
        c->missingMap[b / 32] |= missing_bit(b);
    else
        c->missingMap[b / 32] &= ~missing_bit(b);
}

uint16_t u16_at(const uint8_t *p)
{
    uint16_t v;
    memcpy(&v, p, 2);
    return v;
}
// The octet count of a received ECM frame in its slot.
uint32_t ecm_octets(const uint8_t *p) { return u16_at(p) & 0x7FFFu; }
uint32_t u32_at(const uint8_t *p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}
void put_u16(uint8_t *p, uint16_t v) { memcpy(p, &v, 2); }

// Whether the media has room in its receive (2) or transmit (4) queue.
bool media_room(FaxChannel *c, uint8_t queue)
{
    uint8_t req[2] = {queue, 1};
    return c->media.iface && GNI_Config(&c->media, 17, req) == 0;
}

int to_media(FaxChannel *c, void *data, uint32_t bits, intptr_t owner, uint32_t last)
{
    GniDataBuffer &x = faxFac.common.xfer;
    x.data = data;
    x.bits = bits;
    x.queue = faxFac.faxMsgQID;
    x.owner = owner;
    x.endOfStream = last;
    return c->media.iface ? GNI_SendData(&c->media, 0, &x) : 1;
}

int from_media(FaxChannel *c, void *data, uint32_t bits, intptr_t owner)
{
    GniDataBuffer &x = faxFac.common.xfer;
    x.data = data;
    x.bits = bits;
    x.queue = faxFac.faxMsgQID;
    x.owner = owner;
    x.endOfStream = 0;
    return c->media.iface ? GNI_RecvData(&c->media, 0, &x) : 1;
}

// The three RCP frames after a block (the third the last transfer), then
// the transmitter stops.
void end_block(FaxChannel *c)
{
    uint8_t *rcp = reinterpret_cast<uint8_t *>(&faxFac.faxChannelData[0]) + 1350;
    while (c->rcpSent < 3) {
        if (to_media(c, rcp, 64, kRcpOwner, c->rcpSent == 2) != 0)
            return;
        c->rcpSent++;
    }
    faxStopTransmit(c);
    c->dataState = 5;
    faxSendDebugChan(c->channel, "Modem Stopped:%d", int(c->framesSent));
}

// Without ECM: every slot before the newest goes out whole; the newest is
// held until the next arrives or the page ends, and the last goes with its
// exact length.
void plain_to_modem(FaxChannel *c)
{
    uint32_t n = c->frameCount;
    while (c->nextSendFrame != c->framesFromFormatter) {
        uint8_t *p = slot(c, c->nextSendFrame);
        uint32_t bits = u16_at(p);
        if (to_media(c, p + 6, bits ? bits : kBufferBits, c->nextSendFrame, 0) != 0)
            return;
        c->nextSendFrame = uint16_t((c->nextSendFrame + 1u) % n);
    }
    if (c->dataState != 4)
        return;
    uint32_t f = c->framesFromFormatter;
    if (to_media(c, slot(c, f) + 6, uint32_t(c->lastFrameBits), intptr_t(f), 1) != 0)
        return;
    faxStopTransmit(c);
    c->dataState = 5;
    faxSendDebugChan(c->channel, "Modem Stopped: frame:%d\tsize:%d", int(f), int(c->lastFrameBits));
    c->nextSendFrame = uint16_t((f + 1) % n);
    c->framesFromFormatter = c->nextSendFrame;
    c->formatterMarks &= uint8_t(~1u);
}

// ECM after a PPR or CTC: only the frames the PPR asked for.
void repeat_to_modem(FaxChannel *c)
{
    uint32_t n = c->frameCount;
    uint32_t bits = c->ecm64 ? 576 : 2112;
    for (; int(c->nextSendFrame) <= c->blockLastFrame; c->nextSendFrame++) {
        uint32_t f = c->nextSendFrame;
        if (!(c->pprMap[f / 8] & (1u << (f % 8))))
            continue;
        uint32_t s = (f + c->blockBase) % n;
        if (to_media(c, slot(c, s), bits, intptr_t(s), 0) != 0)
            return;
        c->framesSent++;
    }
    if (c->dataState != 5)
        end_block(c);
}

// ECM: each frame of the block gets its header (address, control, FCD, its
// number) and end word, and goes out; the block closes after 256 frames or
// at the page's end.
void ecm_to_modem(FaxChannel *c)
{
    uint32_t n = c->frameCount;
    for (; int(c->nextSendFrame) <= c->blockLastFrame;) {
        uint32_t f = c->nextSendFrame;
        uint32_t s = (f + c->blockBase) % n;
        uint8_t *p = slot(c, s);
        uint32_t octets = frame_octets(c);
        uint16_t header = c->ecm64 ? 0x8044 : 0x8104;
        if (c->start.effPageType && s == c->pageEndSlot) {
            // The last frame of an EFF page goes with its real length.
            octets = uint32_t(c->lastFrameBits) / 8;
            if (octets > frame_octets(c))
                octets = frame_octets(c);
            header = uint16_t(0x8004 + octets);
        }
        put_u16(p, header);
        p[2] = 0xFF;
        p[3] = 0x03;
        p[4] = 0x06;
        p[5] = uint8_t(f);
        put_u16(p + 6 + octets, 4);
        if (to_media(c, p, (octets + 8) * 8, intptr_t(s), 0) != 0)
            return;
        c->framesSent++;
        c->nextSendFrame++;
        if (s == c->pageEndSlot) {
            c->formatterMarks &= uint8_t(~1u);
            c->callFlags |= 0x80;
            break;
        }
    }
    if (c->dataState != 5 && (c->framesSent >= 256 || (c->callFlags & 0x80)))
        end_block(c);
}

} // namespace

extern "C" {

// ---- buffers ---------------------------------------------------------------------------------

int faxGetFreeECMBuffer(FaxChannel *c)
{
    EcmLock l;
    uint32_t w = (c->nextFreeHint / 32u) % 10u;
    for (int i = 0; i < 10; i++, w = (w + 1) % 10) {
        uint32_t v = c->freeMap[w];
        if (!v)
            continue;
        // The lowest-numbered free buffer is the most significant set bit.
        int top = 31 - __builtin_clz(v);
        uint32_t b = w * 32 + uint32_t(31 - top);
        c->freeMap[w] &= ~(1u << top);
        c->nextFreeHint = uint16_t(b + 1 >= kRxBuffers ? 0 : b + 1);
        return int(b);
    }
    return -1;
}

void faxMarkBufferFree(FaxChannel *c, uint32_t b)
{
    if (b < kRxBuffers)
        c->freeMap[b / 32] |= free_bit(b);
}

void faxFreeECMBuffer(FaxChannel *c, uint32_t b)
{
    if (b >= kRxBuffers) {
        faxSendDebugChan(c->channel, "faxFreeECMBuffer [%d] index %d\n", int(c->channel), int(b));
        return;
    }
    EcmLock l;
    faxMarkBufferFree(c, b);
}

int faxGetFreeBuffer(FaxChannel *c)
{
    EcmLock l;
    uint32_t b = c->nextFreeHint % kRxBuffers;
    if (!(c->freeMap[b / 32] & free_bit(b)))
        return -1;
    c->freeMap[b / 32] &= ~free_bit(b);
    c->nextFreeHint = uint16_t((b + 1) % kRxBuffers);
    return int(b);
}

int faxGetFreeFrame(FaxChannel *c)
{
    if (!c->frameCount || c->nextFreeFrame == c->lastFreeFrame)
        return -1;
    int f = c->nextFreeFrame;
    c->nextFreeFrame = int16_t((f + 1) % c->frameCount);
    return f;
}

int faxGiveReceiveBuffer(FaxChannel *c)
{
    if (!c->ecmRegion)
        return -1;
    if (c->ecmMode) {
        int b = faxGetFreeECMBuffer(c);
        if (b < 0)
            return -1;
        if (from_media(c, slot(c, uint32_t(b)), slot_size(c) * 8, b) != 0) {
            faxFreeECMBuffer(c, uint32_t(b));
            return 0;
        }
        return 1;
    }
    int b = faxGetFreeBuffer(c);
    if (b < 0)
        return -1;
    if (from_media(c, rx_slot(c, uint32_t(b)) + 4, kBufferBits, b) != 0) {
        // Refused: the same buffer is the next in order again.
        EcmLock l;
        faxMarkBufferFree(c, uint32_t(b));
        c->nextFreeHint = uint16_t(b);
        return 0;
    }
    return 1;
}

// ---- transmit: formatter to ring -------------------------------------------------------------------

int faxBufferToFormatter(FaxChannel *c)
{
    if (!c->ecmRegion)
        return 0;
    int f = faxGetFreeFrame(c);
    if (f < 0) {
        c->callFlags |= 0x400;
        return 0;
    }
    uint8_t *p = slot(c, uint32_t(f));
    put_u16(p, 0);
    if (!FF_ReceiveData(c->channel, p + 6, frame_octets(c) * 8, faxFac.faxMsgQID, FAX_SLOT_OWNER + f, 0)) {
        // The formatter's queue is full: the slot is offered again later.
        c->nextFreeFrame = int16_t(f);
        c->callFlags |= 0x400;
        return 0;
    }
    return 1;
}

int faxAllocateECMBuffersToFormatter(FaxChannel *c)
{
    if (!FF_CheckQEmpty(c->channel, 0))
        return 1;
    for (int i = 0; i < 10; i++)
        if (!faxBufferToFormatter(c))
            break;
    return 0;
}

int faxAllocateTovBuffersToFormatter(FaxChannel *c)
{
    if (!c->CAN_RCV || !FF_CheckQEmpty(c->channel, 0))
        return 1;
    PhAddr from = c->sourceAddress;
    for (int i = 0; i < 10; i++) {
        uint8_t *p = PH_AllocDataPacket(c->channel, 0, &c->replyAddress, &from);
        if (!p)
            return -1;
        PB_AddCmd(p, 3, 0);
        PacketSlot *s = PH_Slot(p);
        uint32_t room = 8u * uint32_t(PKT_BUF_SIZE - s->pos);
        if (!FF_ReceiveData(c->channel, p + s->pos, room, faxFac.faxMsgQID, reinterpret_cast<intptr_t>(p), 1)) {
            PH_FreePacket(p);
            return 0;
        }
    }
    return 0;
}

void faxStartTxPage(FaxChannel *c)
{
    c->dataState = 0;
    c->lineCount = 0;
    c->pageLineSum = 0;
    c->rcpSent = 0;
    c->callFlags &= uint16_t(~0xC0u);
    if (c->ecmMode) {
        c->framesSent = 0;
        c->blockLastFrame = -1;
        c->nextSendFrame = 0;
        c->pageEndSlot = c->frameCount;
        memset(c->pprMap, 0, sizeof c->pprMap);
    }
}

int faxProcFFBufXmit(FaxChannel *c, const uint8_t *msg)
{
    uint32_t f = u32_at(msg + 6), bits = u32_at(msg + 10);
    uint8_t mark = msg[15];
    uint16_t lines = u16_at(msg + 22), error = u16_at(msg + 24);
    faxLog(uint16_t(0x4800 + (f & 0x7FF)), c);
    if (!c->ecmRegion || f >= c->frameCount)
        return 1; // not a slot of this call's ring
    uint32_t room = frame_octets(c) * 8;
    if (bits > room)
        bits = room;
    c->framesFromFormatter = f;
    if (c->ecmMode && c->blockLastFrame < 255)
        c->blockLastFrame++;
    put_u16(slot(c, f), uint16_t(bits));
    if (mark) {
        faxSendDebugChan(c->channel, "EOS from FF : %d\tsize:%d", int(f), int(bits));
        if (c->modemFlags & MF_FILLBITS)
            faxDisableFillBits(c);
        c->continuing = mark == 2;
        c->badLines = error;
        if (error == 0xDEAD) {
            // The host's PCX page could not be read: the call ends.
            faxStopTransmit(c);
            c->terminationCode = HNG_ABORT;
            return faxPoint_C(c);
        }
        if (c->ecmMode) {
            c->pageEndSlot = uint16_t(f);
            uint32_t used = (bits + 7) / 8;
            memset(slot(c, f) + 6 + used, 0, frame_octets(c) - used);
        } else {
            c->dataState = 4;
        }
    }
    c->lastFrameBits = int16_t((bits + 7) & ~7u);
    uint16_t previous = c->lineCount;
    c->lineCount = lines;
    c->pageLineSum += lines;
    faxBufferToFormatter(c);
    if (c->phase == 2 && (c->callFlags & 1)) {
        faxDataToModem(c);
        if (c->modemFlags & MF_FILLBITS)
            faxUpdateModemLineCnt(c, previous);
    }
    return 1;
}

void faxTxSlotDone(FaxChannel *c, uint32_t s)
{
    // Slots go out in ring order: the media is done with every slot up to
    // this one, which is where offering stops now.
    if (!c->ecmMode && s < c->frameCount)
        c->lastFreeFrame = int16_t(s);
}

// ---- transmit: ring to modem ------------------------------------------------------------------------

int faxDataToModem(FaxChannel *c)
{
    if (!c->ecmRegion || !c->frameCount || c->dataState == 5)
        return 1;
    if (!media_room(c, 4))
        return 1;
    if (!c->ecmMode)
        plain_to_modem(c);
    else if (c->callFlags & 0x40)
        repeat_to_modem(c);
    else
        ecm_to_modem(c);
    return 1;
}

void faxBlockConfirmed(FaxChannel *c)
{
    uint32_t n = c->frameCount ? c->frameCount : 1;
    uint32_t e = uint32_t(c->blockBase) + uint32_t(c->blockLastFrame < 0 ? 0 : c->blockLastFrame);
    c->lastFreeFrame = int16_t(e % n);
    c->blockBase = uint16_t((e + 1) % n);
    c->blockCount++;
    if (c->callFlags & 0x80) {
        c->pageEndSlot = c->frameCount;
        c->blockLastFrame = -1;
    } else if (c->framesFromFormatter == e % n) {
        c->blockLastFrame = -1;
    } else {
        uint32_t ahead = (n + c->framesFromFormatter - c->blockBase) % n;
        c->blockLastFrame = int16_t(ahead < 255 ? ahead : 255);
    }
    c->callFlags &= uint16_t(~(0x40u | 0x80u | 0x400u));
}

// ---- receive: modem to buffers ----------------------------------------------------------------------

void _faxLDI_IB(FaxChannel *c)
{
    const uint8_t *m = reinterpret_cast<const uint8_t *>(faxFac.common.message);
    if (!m || !c->ecmRegion)
        return;
    uint32_t b = u32_at(m + 6), bits = u32_at(m + 10);
    uint8_t direction = m[14], mark = m[15];
    if (c->ecmMode) {
        if (mark == 1 && c->dataState == 0)
            c->dataState = 1;
        if (b >= kRxBuffers) {
            faxSendDebugChan(c->channel, "_faxLDI_IB [%d], id %d size %d, dir %d, EOS %d\n", int(c->channel), int(b),
                             int(bits), int(direction), int(mark));
        } else {
            // A good frame: its check good, FCD, its whole length delivered
            // with the status word after it, and still missing in the block.
            // The octet count is the low 15 bits of the first word: the
            // software modem sets bit 15 there when a status word follows
            // (a frame cut at the frame size has none and is short of its
            // length). The status word's low three bits are 4 for a good
            // FCS; the bits above them are the receiver's own (T.38 media
            // marks a closed frame with 0x10, the software modem leaves it
            // out), so only the check code is read.
            const uint8_t *p = slot(c, b);
            uint32_t n = ecm_octets(p), even = (n + 1) & ~1u;
            bool taken = false;
            if (n >= 6 && even + 4 <= slot_size(c) && p[4] == 0x06 && (u16_at(p + 2 + even) & 7) == 4 &&
                bits / 8 == even + 4) {
                uint32_t f = p[5];
                if (is_missing(c, f)) {
                    c->frameBufferOf[f] = uint16_t(b);
                    set_missing(c, f, false);
                    taken = true;
                }
            }
            if (!taken)
                faxFreeECMBuffer(c, b);
        }
        faxDataToFormatter(c);
        if (mark != 1 && media_room(c, 2)) {
            int nb = faxGetFreeECMBuffer(c);
            if (nb < 0)
                faxSendDebugChan(c->channel, "no free ECM Buffer available\n");
            else if (from_media(c, slot(c, uint32_t(nb)), slot_size(c) * 8, nb) != 0)
                faxFreeECMBuffer(c, uint32_t(nb));
        }
        return;
    }
    if (c->dataState != 0) {
        faxDataToFormatter(c);
        return;
    }
    if (b >= kRxBuffers) {
        faxSendDebugChan(c->channel, "_faxLDI_IB [%d], id %d size %d, dir %d, EOS %d\n", int(c->channel), int(b),
                         int(bits), int(direction), int(mark));
        return;
    }
    if (bits > kBufferBits)
        bits = kBufferBits;
    memcpy(rx_slot(c, b), &bits, 4);
    set_missing(c, b, false);
    c->lastRxBuffer = int16_t(b);
    if (mark == 1) {
        c->dataState = 1;
        c->lastFrameNumber = b;
        c->lastFrameBits = int16_t(bits);
    }
    faxDataToFormatter(c);
    // The formatter's decoded page needs packets while the page still comes
    // (its input buffers are released only as it writes).
    faxSendFFTovkPacket(c);
    if (mark != 1 && media_room(c, 2) && faxGiveReceiveBuffer(c) < 0)
        c->callFlags |= 0x400;
}

void faxTopUpReceiveBuffers(FaxChannel *c)
{
    if (c->ecmMode || !(c->callFlags & 0x400) || c->dataState != 0)
        return;
    for (int i = 0; i < 10 && media_room(c, 2); i++) {
        if (faxGiveReceiveBuffer(c) <= 0)
            return;
        c->callFlags &= uint16_t(~0x400u);
    }
}

// ---- receive: buffers to formatter ------------------------------------------------------------------

void faxDataToFormatter(FaxChannel *c)
{
    if (!c->ecmRegion)
        return;
    if (c->ecmMode) {
        for (int i = 0; i < 10; i++) {
            uint32_t f = c->toFormatterIndex;
            if (f >= 256 || f > c->lastFrameNumber || is_missing(c, f) || FF_CheckQFull(c->channel, 1))
                return;
            uint32_t b = c->frameBufferOf[f];
            uint8_t *p = slot(c, b);
            uint32_t n = ecm_octets(p);
            uint32_t bits = ((n - 6) % 1024) * 8;
            // Tagged with the frame (high half) and its buffer.
            if (!FF_SendData(c->channel, p + 6, bits, faxFac.faxMsgQID, intptr_t((f << 16) | b), 0))
                return;
            c->toFormatterIndex++;
        }
        return;
    }
    for (uint32_t i = 0; i < kRxBuffers && c->dataState < 2; i++) {
        uint32_t b = c->toFormatterIndex % kRxBuffers;
        if (is_missing(c, b) || FF_CheckQFull(c->channel, 1))
            break;
        uint8_t *p = rx_slot(c, b);
        if (!FF_SendData(c->channel, p + 4, u32_at(p), faxFac.faxMsgQID, intptr_t(b), 0))
            break;
        // Handed on: empty until the media fills it again (the buffer is
        // not free before the formatter releases it).
        set_missing(c, b, true);
        if (c->dataState == 1 && b == c->lastFrameNumber)
            c->dataState = 2;
        c->toFormatterIndex = uint16_t((b + 1) % kRxBuffers);
    }
    if (c->dataState == 2 && !FF_CheckQFull(c->channel, 1)) {
        faxSendDebugChan(c->channel, "EOS->FF");
        FF_EndStream(c->channel);
        c->formatterMarks &= uint8_t(~1u);
        c->dataState = 3;
    }
}

// The carrier went without the media's end mark: what it delivered is the
// page (the last buffer counts at most its slot's 2048 bits).
void faxEndReceivedStream(FaxChannel *c)
{
    if (c->ecmMode) {
        if (c->dataState == 0)
            c->dataState = 1;
        return;
    }
    if (c->dataState != 0)
        return;
    if (c->lastRxBuffer < 0) {
        c->dataState = 2;
    } else {
        c->lastFrameNumber = uint32_t(c->lastRxBuffer);
        c->lastFrameBits = int16_t(kBufferBits);
        // Already handed on when the next to hand is the one after it.
        c->dataState = c->toFormatterIndex == (uint32_t(c->lastRxBuffer) + 1) % kRxBuffers ? 2 : 1;
    }
    faxDataToFormatter(c);
}

// ---- formatter reset and drop time -----------------------------------------------------------------

void faxInitDataPath(FaxChannel *c)
{
    uint32_t frames256 = faxFac.ecmBufSize / 266;
    c->nextFreeFrame = 0;
    c->lastFreeFrame = int16_t(frames256 ? frames256 - 1 : 0);
    c->lastFrameBits = 0;
    c->blockBase = 0;
    c->pageEndSlot = c->frameCount;
    c->blockLastFrame = -1;
    c->dataState = 0;
    c->nextSendFrame = 0;
    c->framesFromFormatter = 0;
    c->framesSent = 0;
    c->rcpSent = 0;
    c->lastRxBuffer = -1;
}

int faxResetFormatter(FaxChannel *c, int)
{
    faxLog(0xE00F, c);
    faxCancelTimer(FAX_TDATA, c);
    faxInitDataPath(c);
    FF_ResetCmd(c->channel, 1);
    c->formatterMarks |= 2;
    return 1;
}

uint32_t faxGetDropTime(FaxChannel *c)
{
    static const uint32_t kV34[15] = {0,     230470, 115235, 76823, 57618, 46094, 38412, 32924,
                                      28809, 25608,  23047,  20952, 19206, 17728, 16462};
    static const uint32_t kPlain[7] = {0, 166660, 83330, 55550, 41660, 33330, 27770};
    static const uint32_t kEcm[7] = {0, 230470, 115235, 76823, 57618, 46094, 38412};
    // Resolution factors (halves): 1 x2, 2 x4, 3 x4.5, 4 x8, 5 and 8 x12, 6 x24, 7 x9, 9 x18.
    static const uint8_t kResHalves[10] = {2, 4, 8, 9, 16, 24, 48, 18, 24, 36};
    uint32_t t;
    if (c->modemFlags & MF_V34) {
        t = c->modulation >= 0 && c->modulation < 15 ? kV34[c->modulation] : 0;
    } else {
        int m = c->modulation >= 0 && c->modulation <= 10 ? c->modulation : 0;
        uint32_t u = faxSpeeds[m].units <= 6 ? faxSpeeds[m].units : 0;
        if (c->ecmMode) {
            t = kEcm[u];
        } else {
            uint32_t r = c->pageResolution < 10 ? c->pageResolution : 0;
            t = kPlain[u] * kResHalves[r] / 2;
        }
    }
    return t + 10000;
}

} // extern "C"
