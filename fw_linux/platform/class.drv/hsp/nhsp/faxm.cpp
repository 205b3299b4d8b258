/*
 * Runs one fax channel in blocks of 40 samples around the modem pump fax_modem. The host queues
 * commands with qzxFAXMstoreCmd; qzxFAXMrcv takes at most one per call and then steps idle and
 * receive (states 0 and 5 to 7), while qzxFAXMxmt steps transmit (states 1 to 4), so both must be
 * called for every block. Sent data goes from the host callback through the ring and fifo to the
 * pump, and received data goes the opposite way. The two directions share the ring, the fifo and
 * the bit counters, so each start resets them.
 */
#include "faxm.h"

#include <cstring>

#include "fwutil.h"

namespace nhsp {

namespace {
template <typename T> T *new_block()
{
    void *b = getMemoryBlock(sizeof(T));
    if (b)
        memset(b, 0, sizeof(T));
    return static_cast<T *>(b);
}
} // namespace

namespace {

// The tables of eleven are indexed by rate, so m->rate must stay within 0 to 10; cmd_tx and cmd_rx
// ignore larger values.
const uint16_t kMinBits[11] = {2, 12, 24, 36, 48, 36, 48, 60, 72, 60, 72};
const uint16_t kMinTxBytes[11] = {1, 2, 4, 5, 7, 5, 7, 9, 10, 9, 10};
const uint16_t kMinRxBytes0[11] = {5, 2, 4, 5, 7, 5, 7, 9, 10, 9, 10};
const uint16_t kMinRxBytes1[11] = {5, 3, 5, 6, 8, 6, 8, 10, 11, 10, 11};
const uint16_t kTxEndMark[11] = {2, 16, 16, 20, 20, 32, 32, 32, 32, 32, 32};
// Entry d clears the d lowest bits of a byte, which are the first d bits on the line.
const uint8_t kLowerMask[9] = {0xFF, 0xFE, 0xFC, 0xF8, 0xF0, 0xE0, 0xC0, 0x80, 0x00};
const uint8_t kWhite1D[6] = {0x00, 0x00, 0x28, 0x9B, 0x15, 0x00};
const uint8_t kWhite2D[7] = {0x00, 0x00, 0x58, 0x36, 0x2B, 0x00, 0x00};

// For each byte, the high nibble counts the zero bits above its highest one and the low nibble
// those below its lowest one. Bytes go low bit first, so these are the zeros at its end and at its
// start: 0x28 gives 0x23. A zero byte gives 0x88.
struct EolTable {
    uint8_t t[256];
    constexpr EolTable() : t()
    {
        for (int b = 0; b < 256; b++) {
            int high = 0, low = 0;
            if (b == 0) {
                high = low = 8;
            } else {
                while (!(b & (0x80 >> high)))
                    high++;
                while (!(b & (1 << low)))
                    low++;
            }
            t[b] = uint8_t(high << 4 | low);
        }
    }
};
constexpr EolTable kEol;

// Adding the ring size before the modulo keeps the result positive once the write index has
// wrapped below the read index.
int ring_used(const QzxFAXM *m) { return (m->rWrite - m->rRead + FAXM_RING) % FAXM_RING; }
// One word stays unused, since equal indexes mean an empty ring and a full one would look the
// same.
int ring_free(const QzxFAXM *m) { return FAXM_RING - 1 - ring_used(m); }
// Does not check for room: callers must have made sure of it, or the write index runs over unread
// words.
void ring_put(QzxFAXM *m, uint16_t w)
{
    m->ring[m->rWrite] = w;
    m->rWrite = uint16_t((m->rWrite + 1) % FAXM_RING);
}

int q_used(const QzxFAXM *m) { return (m->qWrite - m->qRead + FAXM_QUEUE) % FAXM_QUEUE; }

// Drops events the host has not enabled. The value pointer refers to this call's own parameter, so
// the callback must copy the word before it returns.
void send_event(QzxFAXM *m, int code, int words = 0, uint16_t value = 0)
{
    if (code < FAXM_EVENTS && m->enable[code] && m->event)
        m->event(m->context, code, words, words ? &value : nullptr);
}

void clear_event_state(QzxFAXM *m)
{
    m->lastLock = m->lastS1 = m->lastS2 = m->lastS3 = m->lastFlag = m->lastTx = 0;
    m->underrun = m->overrun = m->fillActive = m->firstData = 0;
    m->hdlcLost = 0;
}

// A frame end after HDLC words were lost: the frame in the ring lacks some
// of its bytes (or runs into the next frame's), so its status is a bad check
// whatever the pump's check found.
uint16_t frame_end_status(QzxFAXM *m, uint16_t w)
{
    if (!m->hdlcLost)
        return w;
    // One loss spoils one frame end: the flag is cleared here, so the frames after it keep the
    // pump's own status.
    m->hdlcLost = 0;
    return uint16_t((w & ~0xF) | FAXPUMP_HDLC_BAD_FCS);
}

// Empties the ring and the fifo together. The half flag has two meanings: in receive a byte waits
// in halfByte, in transmit the low byte of the word at rRead is already used. It must not survive
// a change of direction.
void reset_ring(QzxFAXM *m)
{
    memset(m->ring, 0, sizeof(m->ring));
    m->rRead = m->rWrite = m->rPublished = m->half = m->halfByte = 0;
    memset(m->fifo, 0, sizeof(m->fifo));
    m->fifoCount = 0;
}

// Hands the ring's words to the channel: page data to the receive data
// callback, frames to the receive ECM callback, in two pieces across the
// ring's end.
void xfer_to_host(QzxFAXM *m)
{
    // Framed data goes out a whole frame at a time: up to the end of the
    // last frame closed, never the one still being filled.
    uint16_t end = (m->cmdFlags & 0x28) == 0x28 ? m->rPublished : m->rWrite;
    for (int piece = 0; piece < 2; piece++) {
        // The first piece stops at the ring's end and the second starts at index 0; with nothing
        // left n is 0 and the loop ends.
        int n = end >= m->rRead ? end - m->rRead : FAXM_RING - m->rRead;
        if (n <= 0)
            return;
        int took = 0;
        // With no callback registered the words count as taken, so the ring drains instead of
        // filling up.
        if (m->cmdFlags & 0x08)
            took = m->rxEcm ? m->rxEcm(m->rxContext, &m->ring[m->rRead], n, piece) : n;
        else
            took = m->rxData ? m->rxData(m->rxContext, &m->ring[m->rRead], n) : n;
        // The callback's count is held within 0 to n, so rRead cannot pass the last word offered.
        if (took < 0)
            took = 0;
        if (took > n)
            took = n;
        m->rRead = uint16_t((m->rRead + took) % FAXM_RING);
        // A partial take means the host is full; the rest stays in the ring, in order, for a later
        // call.
        if (took < n)
            return;
    }
}

// Packs two bytes to a word, the first in the low half. An odd byte waits in halfByte until its
// partner comes or stop_rx pads it.
void put_rx_byte(QzxFAXM *m, uint8_t b)
{
    if (m->half) {
        ring_put(m, uint16_t(m->halfByte | b << 8));
        m->half = 0;
    } else {
        m->halfByte = b;
        m->half = 1;
    }
}

// Strips fill: at most 14 zero bits stay in front of each end-of-line.
void remove_fill_bits(QzxFAXM *m, const uint16_t *w, int n)
{
    // The flag governs only the dropping of bits; line counting and the end-of-line timer work
    // either way.
    bool remove = (m->cmdFlags & 0x40) != 0;
    for (int i = 0; i < n; i++) {
        uint8_t b = uint8_t(w[i]);
        int drop = 0;
        // zeroRun holds the zeros that ended the previous byte, held to 14, so a run is followed
        // across byte borders.
        int z = m->zeroRun;
        if (b) {
            int e = z + (kEol.t[b] & 0xF);
            // Eleven or more zeros and then a one make an end-of-line.
            if (e > 10) {
                m->lines++;
                // Restarts the count that rx_block lowers once per block; event 18 follows if no
                // further end-of-line comes in that many blocks.
                m->eolCountdown = (m->cmdFlags & 0x10) ? 2600 : 1000;
                // The excess over 14 comes off the front of this byte, where the bits are zeros.
                // With z 14 and b 0x80, e is 21, so 7 bits are dropped and just the one is kept.
                drop = e - 14 > 0 ? e - 14 : 0;
            }
            m->zeroRun = kEol.t[b] >> 4;
        } else if (z + 8 > 14) {
            // With 10 zeros pending, a zero byte makes 18, so 4 are dropped and the run stands at
            // 14. With 14 pending all 8 go.
            drop = z + 8 - 14;
            m->zeroRun = 14;
        } else {
            m->zeroRun = uint16_t(z + 8);
        }
        if (!remove)
            drop = 0;
        // Only a zero byte behind a full run of 14 reaches 8, and it leaves nothing to add.
        if (drop > 7)
            continue;
        int keep = 8 - drop;
        uint32_t bits = uint32_t(b & kLowerMask[drop]) >> drop;
        // At most 7 bits wait here, so with 8 more the accumulator holds no more than 15.
        m->outByte = uint16_t(m->outByte | bits << m->outBits);
        m->outBits = uint16_t(m->outBits + keep);
        if (m->outBits >= 8) {
            put_rx_byte(m, uint8_t(m->outByte));
            m->outByte = uint16_t(m->outByte >> 8);
            m->outBits = uint16_t(m->outBits - 8);
        }
    }
    xfer_to_host(m);
}

// Framed HDLC receive: headers, bytes two per word, status.
void frame_put_byte(QzxFAXM *m, uint8_t b)
{
    // An even byte opens a new word and an odd one is ORed into that word's high half. This relies
    // on nothing else being put in the ring while the piece is open.
    if (m->frameCount & 1)
        m->ring[(m->frameHeader + 1 + m->frameCount / 2) % FAXM_RING] |= uint16_t(b << 8);
    else
        ring_put(m, b);
    m->frameCount++;
}

void frame_close(QzxFAXM *m, bool status, uint16_t st)
{
    if (status)
        ring_put(m, uint16_t(st & 0x7FFF));
    // The header is filled in last, as the byte count is known only now; its top bit says that a
    // status word follows the bytes. rPublished moves after it, so the host is never handed a
    // header that still reads 0.
    m->ring[m->frameHeader] = uint16_t(m->frameCount | (status ? 0x8000 : 0));
    m->frameSub = 1;
    m->rPublished = m->rWrite;
    xfer_to_host(m);
}

void frame_start(QzxFAXM *m)
{
    // Reserves the header word and remembers its place for frame_close.
    m->frameHeader = m->rWrite;
    ring_put(m, 0);
    m->frameCount = 0;
    m->frameBudget = m->frameSize;
    m->frameSub = 2;
}

void framed_rx(QzxFAXM *m, const uint16_t *w, int n)
{
    for (int i = 0; i < n; i++) {
        uint16_t v = w[i];
        if (v & 0x8000)
            v = frame_end_status(m, v);
        // State 4 is a full piece still unclosed, because the next word decides whether it also
        // ends the frame. With frameSize 128, a frame of 128 bytes is one piece with header
        // 0x8080, while 129 bytes give headers 0x0080 and then 0x8001.
        if (m->frameSub == 4) {
            if (v & 0x8000) {
                send_event(m, 15, 1, uint16_t(v & 0xF));
                frame_close(m, true, v);
                continue;
            }
            frame_close(m, false, 0);
        }
        // A frame end with no piece open still gets one, with no bytes and header 0x8000, so its
        // status is not lost.
        if (m->frameSub != 2)
            frame_start(m);
        if (v & 0x8000) {
            send_event(m, 15, 1, uint16_t(v & 0xF));
            frame_close(m, true, v);
            continue;
        }
        frame_put_byte(m, uint8_t(v));
        if (--m->frameBudget == 0)
            m->frameSub = 4;
    }
}

// Turns changes in the pump's state into events by comparing it with the last values kept. pump_rx
// updates lastLock only after this returns, so the old lock is still there to compare.
void rx_events(QzxFAXM *m, int result)
{
    FaxModemIf &p = m->pump;
    if (p.rxLock != m->lastLock) {
        send_event(m, p.rxLock ? 4 : 5);
        if (p.rxLock)
            m->lockCount = m->powCount = 0, m->mseSum = 0, m->powSum = 0;
    }
    if (p.rxLock) {
        // Averages over the locked blocks 101 to 200.
        m->lockCount++;
        if (m->lockCount > 100 && m->lockCount <= 200)
            m->mseSum += p.rxMse;
        if (m->lockCount == 200 && m->enable[14])
            send_event(m, 14, 1, uint16_t(m->mseSum / 100));
        // Starting over lets event 14 come again during a long lock, while powCount stops at 201
        // and gives event 25 once per lock.
        if (m->lockCount >= 131070)
            m->lockCount = 0, m->mseSum = 0;
        if (m->powCount <= 200) {
            // The counts 101 to 200 add up 100 readings, which matches the division below.
            if (m->powCount >= 101)
                m->powSum = uint16_t(m->powSum + p.rxPower);
            if (m->powCount == 200 && m->enable[25])
                send_event(m, 25, 1, uint16_t(m->powSum / 100));
            m->powCount++;
        }
    }
    // The last states are left alone here, so a change is reported at the next block whose result
    // is 0.
    if (result != 0)
        return;
    // Rate 0 reports flags and the first data instead of the three receive states.
    if (m->rate != 0) {
        if (p.rxState1 != m->lastS1)
            send_event(m, p.rxState1 ? 6 : 7);
        if (p.rxState2 != m->lastS2)
            send_event(m, p.rxState2 ? 8 : 9);
        if (p.rxState3 != m->lastS3)
            send_event(m, p.rxState3 ? 10 : 11);
    } else {
        if (p.rxFlagState && !m->lastFlag)
            send_event(m, 12);
        if (p.rxOutCount && !m->firstData) {
            m->firstData = 1;
            send_event(m, 21);
        }
    }
    if (m->startCount <= 15) {
        // Counts 11 to 15 add five power readings, averaged once per start for event 26.
        if (m->startCount >= 11)
            m->startSum = uint16_t(m->startSum + p.rxPower);
        if (m->startCount == 15)
            send_event(m, 26, 1, uint16_t(m->startSum / 5));
        m->startCount++;
    }
    m->lastS1 = p.rxState1;
    m->lastS2 = p.rxState2;
    m->lastS3 = p.rxState3;
    m->lastFlag = p.rxFlagState;
}

int pump_rx(QzxFAXM *m, const int16_t *in)
{
    FaxModemIf &p = m->pump;
    if (in) {
        for (int i = 0; i < 40; i++) {
            // The gain is scaled so that 0x4000 doubles the sample, the case the short form
            // covers. A sample of 20000 becomes 40000 and is clipped to 32767.
            int32_t v = m->rxGain == 0x4000 ? in[i] * 2 : (in[i] * int32_t(m->rxGain)) >> 13;
            m->pumpIn[i] = int16_t(v > 32767 ? 32767 : v < -32768 ? -32768 : v);
        }
        p.rxSamples = m->pumpIn;
    } else {
        p.rxSamples = nullptr;
    }
    // The pump writes its receive output straight into the fifo that transmit uses for its own
    // words.
    p.rxOut = m->fifo;
    p.rxOutCount = 0;
    int r = fax_modem(&p);
    uint16_t prevLock = m->lastLock;
    rx_events(m, r);
    m->lastLock = p.rxLock;
    // The block in which the lock drops also returns 1, so the data that came with it is still
    // taken.
    return (p.rxLock || prevLock != p.rxLock) ? 1 : 0;
}

void rx_block(QzxFAXM *m, const int16_t *in)
{
    FaxModemIf &p = m->pump;
    bool hdlc = (m->cmdFlags & 0x08) != 0, framed = (m->cmdFlags & 0x20) != 0;
    // The timer starts at 0xFFFF and each end-of-line sets it to 1000 or 2600, so a page whose
    // lines stop coming raises event 18.
    if (!hdlc && --m->eolCountdown == 0) {
        send_event(m, 18);
        m->eolCountdown = 0xFFFF;
    }
    int room;
    int need = hdlc ? kMinRxBytes1[m->rate] : kMinRxBytes0[m->rate];
    // Room is counted in bytes for page data and in words for unframed HDLC. Framed data keeps
    // space back for headers and status: 20 free words give (40 - 5) / 10 * 5 = 15 bytes.
    if (!hdlc)
        room = ring_free(m) * 2;
    else if (!framed)
        room = ring_free(m);
    else
        room = ring_free(m) * 2 > 5 ? ((ring_free(m) * 2 - 5) / 10) * 5 : 0;
    // Unframed HDLC is left out because those words are not pushed to a callback; the host fetches
    // them with qzxFAXMgetHdlcData.
    if (room < need && !(hdlc && !framed)) {
        // The channel may have room again: without handing it the ring
        // here, room could never return once it had refused everything.
        xfer_to_host(m);
        room = !hdlc ? ring_free(m) * 2 : ring_free(m) * 2 > 5 ? ((ring_free(m) * 2 - 5) / 10) * 5 : 0;
    }
    // The pump runs even when the ring is full, so that it keeps pace with the line; its output
    // for that block is then dropped below.
    int move = pump_rx(m, in);
    // Framed, each word the pump gave may take two ring words (a piece's
    // header and its byte, with pieces of one byte): they must all fit, or
    // the ring's end would run over the words still waiting.
    if (room < need || (hdlc && framed && ring_free(m) < 2 * p.rxOutCount)) {
        if (hdlc && p.rxOutCount)
            m->hdlcLost = 1;
        // Event 16 is sent once when the overrun begins and event 17 once when it is over, not for
        // each block.
        if (!m->overrun) {
            m->overrun = 1;
            send_event(m, 16);
        }
        return;
    }
    if (m->overrun) {
        m->overrun = 0;
        send_event(m, 17);
    }
    if (!move || !p.rxOutCount)
        return;
    if (!hdlc) {
        remove_fill_bits(m, m->fifo, p.rxOutCount);
    } else if (!framed) {
        uint16_t last = 0;
        bool any = false;
        for (int i = 0; i < p.rxOutCount; i++) {
            uint16_t w = m->fifo[i];
            if (w & 0x8000)
                w = frame_end_status(m, w);
            // The stamp in bits 8 to 14 runs from 0 to 0x7E00 in steps of 0x100 and wraps, so it
            // stays clear of the 0x8000 mark. Event 15 carries the same word as the ring, which
            // lets the host match the two.
            if ((w & 0x8000) && m->enable[15]) {
                w = uint16_t(0x8000 | m->frameStamp | (w & 0xF));
                m->frameStamp = uint16_t((m->frameStamp + 0x100) % 0x7F00);
                last = w;
                any = true;
            }
            ring_put(m, w);
        }
        // If several frames end in one block, only the last is announced, though each has its
        // stamped word in the ring.
        if (any)
            send_event(m, 15, 1, last);
    } else {
        framed_rx(m, m->fifo, p.rxOutCount);
    }
}

// Framed frames the channel could not take yet go again every block.
void retry_framed(QzxFAXM *m)
{
    if ((m->cmdFlags & 0x28) == 0x28 && m->rRead != m->rPublished)
        xfer_to_host(m);
}

void start_rx(QzxFAXM *m, const int16_t *in)
{
    // The old states must be cleared before the first pump_rx below, which already compares them
    // and may send events.
    clear_event_state(m);
    m->eolCountdown = 0xFFFF;
    m->lines = 0;
    m->zeroRun = m->outBits = m->outByte = 0;
    m->frameStamp = 0;
    m->lockCount = m->powCount = m->startCount = 0;
    m->mseSum = 0;
    m->powSum = m->startSum = 0;
    m->frameBudget = m->frameSize;
    m->frameSub = 1;
    reset_ring(m);
    FaxModemIf &p = m->pump;
    p.control = uint16_t(FAXPUMP_DIR_RX | (m->cmdFlags & 0x04) << 2 | m->rate << 5);
    p.blockLen = 40;
    p.rxFraming = uint16_t((m->cmdFlags & 0x08) << 1 | 0x0A);
    p.rxOutSize = 512;
    p.rxFlagValue = m->rxFlag;
    p.restart = 1;
    if (m->rxInit)
        m->rxInit(m->rxContext);
    // This first block restarts the pump; whatever it puts in the fifo is not moved to the ring.
    pump_rx(m, in);
    m->state = 6;
}

void stop_rx(QzxFAXM *m)
{
    bool hdlc = (m->cmdFlags & 0x08) != 0, framed = (m->cmdFlags & 0x20) != 0;
    // A piece still open is handed over without a status word, since its frame end never came.
    if (hdlc && framed && (m->frameSub == 2 || m->frameSub == 4)) {
        frame_close(m, false, 0);
    } else if (!hdlc && (m->cmdFlags & 0x04)) {
        // Left-over bits go out as a byte with zeros above them, and an odd byte is paired with
        // 0xFF to complete its word.
        if (m->outBits)
            put_rx_byte(m, uint8_t(m->outByte));
        m->outBits = m->outByte = 0;
        if (m->half)
            put_rx_byte(m, 0xFF);
        xfer_to_host(m);
    }
    m->delay = 0;
    m->state = 0;
    m->ready = 1;
}

// ---- Transmit.

void xfer_from_host(QzxFAXM *m)
{
    if (!m->txData)
        return;
    for (int piece = 0; piece < 2; piece++) {
        // Fills up to the ring's end and then from index 0, within the free space, so rWrite never
        // catches up with unsent words. A short count from the host ends the fetch.
        int fr = ring_free(m);
        int n = FAXM_RING - m->rWrite;
        if (n > fr)
            n = fr;
        if (n <= 0)
            return;
        int got = m->txData(m->context, &m->ring[m->rWrite], n);
        if (got < 0)
            got = 0;
        if (got > n)
            got = n;
        m->rWrite = uint16_t((m->rWrite + got) % FAXM_RING);
        if (got < n)
            return;
    }
}

int ring_bytes(const QzxFAXM *m) { return ring_used(m) * 2 - (m->half ? 1 : 0); }

// Gives the low byte first and moves rRead only after the high one. The ring must not be empty.
uint8_t take_ring_byte(QzxFAXM *m)
{
    uint16_t w = m->ring[m->rRead];
    uint8_t b;
    if (m->half) {
        b = uint8_t(w >> 8);
        m->half = 0;
        m->rRead = uint16_t((m->rRead + 1) % FAXM_RING);
    } else {
        b = uint8_t(w);
        m->half = 1;
    }
    return b;
}

bool fifo_full(const QzxFAXM *m) { return m->fifoCount >= FAXM_FIFO - 1; }

// Collects bits low bit first and adds a fifo entry at each eighth. Callers must leave room: the 8
// bits of a held byte complete exactly one entry.
void emit_bit(QzxFAXM *m, int bit)
{
    m->outByte = uint16_t(m->outByte | (bit & 1) << m->outBits);
    if (++m->outBits == 8) {
        m->fifo[m->fifoCount++] = uint16_t(m->outByte & 0xFF);
        m->outByte = m->outBits = 0;
    }
}

void end_stretch(QzxFAXM *m)
{
    // State 0 means the pending fill is all stretch, so it can be dropped; fill that a line needs
    // for its minimum length is pending under 0xFFFF and stays.
    if (m->fillState == 0) {
        m->fillPending = 0;
        m->fillState = 0xFFFF;
    }
    if (m->fillActive) {
        m->fillActive = 0;
        send_event(m, 20);
    }
}

// Works out the fill due in front of byte b when it ends a line.
void line_check(QzxFAXM *m, uint8_t b)
{
    int z = m->zeroRun;
    if (!b) {
        // A zero byte cannot end a line, so it only lengthens the run, held at 255.
        m->zeroRun = uint16_t(z + 8 > 255 ? 255 : z + 8);
        if (m->bitsSinceEol < 0x7FFFFFF0)
            m->bitsSinceEol += 8;
        return;
    }
    int low = kEol.t[b] & 0xF;
    if (z + low >= 11) {
        m->lines++;
        // The line's length includes the zeros and the one that end it. 0x7FFFFFFF marks a line
        // whose start is unknown; it is not filled.
        int32_t lineBits = m->bitsSinceEol == 0x7FFFFFFF ? 0x7FFFFFFF : m->bitsSinceEol + low + 1;
        int32_t eolOnly = m->twoD ? 13 : 12;
        // An end-of-line straight after another, 12 bits or 13 with the tag bit, is left unpadded,
        // so a closing series of them stays intact. A 1D line of 30 bits with minBits 48 gets 18
        // zeros, which only lengthen the run in front of its one.
        if (lineBits != eolOnly && uint32_t(lineBits) < m->minBits)
            m->fillPending = m->minBits - uint32_t(lineBits);
        if (m->fillEnable && !m->fillPending && m->fillState == 0xFFFF &&
            m->linesAnnounced - m->lines < int32_t(m->lowWater) && lineBits != 0x7FFFFFFF) {
            // With few lines ahead the line is stretched to hold the carrier while the host
            // catches up: at rate 1 with stretch 900, a line of 400 bits gets 12 * 900 - 400 =
            // 10400 zeros.
            int32_t want = int32_t(kMinBits[m->rate]) * m->stretch - lineBits;
            if (want > 0) {
                m->fillPending = uint32_t(want);
                m->fillState = 0;
                if (!m->fillActive) {
                    m->fillActive = 1;
                    send_event(m, 19);
                }
            }
        } else if (m->fillActive && m->linesAnnounced - m->lines >= int32_t(m->lowWater)) {
            end_stretch(m);
        }
        // The bits of b above its one belong to the next line: with 0x08, low is 3 and 4 bits are
        // counted.
        m->bitsSinceEol = 7 - low;
    } else if (m->bitsSinceEol < 0x7FFFFFF0) {
        m->bitsSinceEol += 8;
    }
    m->zeroRun = kEol.t[b] >> 4;
}

// Order matters: pending fill goes first, then the held byte it was worked out for, and only then
// is a new byte looked at. The loop ends when the fifo is full or the ring has no byte.
void fill_bit_insert_and_xfer(QzxFAXM *m)
{
    while (!fifo_full(m)) {
        if (m->fillPending) {
            emit_bit(m, 0);
            if (--m->fillPending == 0 && m->fillState == 0)
                m->fillState = 0xFFFF;
            continue;
        }
        if (m->heldByte >= 0) {
            for (int i = 0; i < 8; i++)
                emit_bit(m, m->heldByte >> i & 1);
            m->heldByte = -1;
            continue;
        }
        const bool waiting = ring_bytes(m) > 0;
        if (m->fillEnable && m->lines >= m->linesAnnounced && m->state == 2 && !waiting) {
            // Every announced line is out and the host has nothing more yet:
            // an all-white line keeps the page going. (While page bytes
            // wait they go first, so a white line never cuts into a line of
            // the page, and the page's end still comes.)
            if (FAXM_FIFO - 1 - m->fifoCount < 9)
                return;
            // Pads to a byte edge, because the white line is copied as whole fifo entries.
            while (m->outBits)
                emit_bit(m, 0);
            const uint8_t *w = m->twoD ? kWhite2D : kWhite1D;
            int len = m->twoD ? 7 : 6;
            for (int i = 0; i < len; i++)
                m->fifo[m->fifoCount++] = w[i];
            // Both counts rise, so the number of lines still ahead does not change.
            m->linesAnnounced++;
            m->lines++;
            uint32_t counted = m->twoD ? 36 : 28;
            if (counted < m->minBits)
                m->fillPending = m->minBits - counted;
            m->zeroRun = 8;
            // The next line cannot be measured from here, so its length is marked unknown and it
            // gets no fill.
            m->bitsSinceEol = 0x7FFFFFFF;
            continue;
        }
        if (!waiting)
            return;
        uint8_t b = take_ring_byte(m);
        // A host line past the lines announced counts as announced as it
        // ends, so the count catches up with the lines sent (and the
        // low-water stretch sees no line ahead rather than fewer than none).
        const bool ends_line = b != 0 && m->zeroRun + (kEol.t[b] & 0xF) >= 11;
        if (ends_line && m->fillEnable && m->lines >= m->linesAnnounced && m->linesAnnounced < 0x7FFFFFFF)
            m->linesAnnounced = m->lines + 1;
        // The byte is held back so that the fill just worked out goes out in front of it.
        line_check(m, b);
        m->heldByte = b;
    }
}

void tx_supply(QzxFAXM *m, bool ending)
{
    FaxModemIf &p = m->pump;
    bool hdlc = (m->cmdFlags & 0x08) != 0, framed = (m->cmdFlags & 0x40) != 0;
    int want = kMinTxBytes[m->rate];
    p.txData = m->fifo;
    p.txCount = 0;
    // A pending delay is counted off first, one per request or per block when ending, with nothing
    // offered to the pump.
    if (m->delay) {
        if (ending || p.txDataRequest)
            m->delay--;
        return;
    }
    if (!p.txDataRequest && !ending)
        return;
    if (!hdlc) {
        if (m->fifoCount < want) {
            xfer_from_host(m);
            fill_bit_insert_and_xfer(m);
        }
    } else {
        xfer_from_host(m);
        while (m->fifoCount < want && ring_used(m) > 0) {
            if (!framed) {
                m->fifo[m->fifoCount++] = m->ring[m->rRead];
                m->rRead = uint16_t((m->rRead + 1) % FAXM_RING);
                continue;
            }
            if (m->frameSub == 1) {
                uint16_t h = m->ring[m->rRead];
                m->rRead = uint16_t((m->rRead + 1) % FAXM_RING);
                // The low 10 bits give the byte count, and top bits 10 say that an end word
                // follows. Header 0x8005 means five bytes in three words and then the end word.
                m->txFrameLeft = uint16_t(h & 0x3FF);
                m->txFrameFlags = h;
                m->half = 0;
                m->frameSub = m->txFrameLeft ? 2 : ((h & 0xC000) == 0x8000 ? 3 : 1);
            } else if (m->frameSub == 2) {
                m->fifo[m->fifoCount++] = take_ring_byte(m);
                if (--m->txFrameLeft == 0) {
                    // After an odd count the last word's high byte is unused, so it is skipped to
                    // reach the next header or end word.
                    if (m->half) {
                        m->half = 0;
                        m->rRead = uint16_t((m->rRead + 1) % FAXM_RING);
                    }
                    m->frameSub = (m->txFrameFlags & 0xC000) == 0x8000 ? 3 : 1;
                }
            } else {
                // The added top bit marks the word as a frame end rather than data.
                m->fifo[m->fifoCount++] = uint16_t(m->ring[m->rRead] | 0x8000);
                m->rRead = uint16_t((m->rRead + 1) % FAXM_RING);
                m->frameSub = 1;
            }
        }
    }
    int give = m->fifoCount < want ? m->fifoCount : want;
    bool short_ = give < want;
    if (ending && short_) {
        // The last bits are padded to a byte before give is worked out again, so that the byte is
        // counted. Clearing txMore then tells the pump that nothing follows.
        if (!hdlc)
            while (m->outBits)
                emit_bit(m, 0);
        give = m->fifoCount;
        p.txMore = 0;
    }
    p.txCount = uint16_t(give);
    // Running short while ending is expected, so only a request in mid-transmission counts as an
    // underrun.
    if (!ending && p.txDataRequest) {
        if (short_ && !m->underrun) {
            m->underrun = 1;
            send_event(m, 0);
        } else if (!short_ && m->underrun) {
            m->underrun = 0;
            send_event(m, 1);
        }
    }
}

int pump_tx(QzxFAXM *m, int16_t *out)
{
    FaxModemIf &p = m->pump;
    p.txSamples = out;
    uint16_t offered = p.txCount;
    int r = fax_modem(&p);
    // The pump lowers txCount by what it used. The remaining fifo entries move to the front, where
    // tx_supply points the pump next time.
    int taken = offered - p.txCount;
    if (taken > 0) {
        memmove(m->fifo, m->fifo + taken, sizeof(uint16_t) * size_t(m->fifoCount - taken));
        m->fifoCount = uint16_t(m->fifoCount - taken);
    }
    if (r == 0 && p.txState != m->lastTx) {
        send_event(m, p.txState ? 2 : 3);
        m->lastTx = p.txState;
    }
    return r;
}

void start_tx(QzxFAXM *m, int16_t *out)
{
    clear_event_state(m);
    m->lines = m->linesAnnounced = 0;
    m->fillPending = 0;
    m->fillEnable = 0;
    m->fillState = 0xFFFF;
    m->outBits = m->outByte = m->zeroRun = 0;
    m->heldByte = -1;
    m->bitsSinceEol = 0x7FFFFFFF;
    m->twoD = (m->cmdFlags & 0x80) ? 1 : 0;
    m->frameSub = 1;
    reset_ring(m);
    FaxModemIf &p = m->pump;
    p.control = uint16_t(FAXPUMP_DIR_TX | (m->cmdFlags & 0x04) << 2 | m->rate << 5);
    p.blockLen = 40;
    p.txOptions = uint16_t((m->cmdFlags & 0x08) >> 2 | (m->cmdFlags & 0x20) >> 2 | 0x10 | (m->cmdFlags & 0x10) << 1);
    p.txEndMark = kTxEndMark[m->rate];
    p.txLevel = m->txLevel;
    p.txMore = 1;
    p.txAbort = 0;
    p.txData = m->fifo;
    p.txCount = 0;
    p.restart = 1;
    pump_tx(m, out);
    m->state = 2;
    // Commands 0 to 3 now wait until qzxFAXMxmt sees the carrier up, so a stop queued right behind
    // a start cannot overtake it.
    m->ready = 0;
    if (!fax_pump_has_modem(m->rate)) {
        // No modem at this rate (V.33): no carrier will ever come up, so
        // the block is idle and ready at once instead of holding every
        // command queued behind the start until a channel reset. The pump
        // has said why, once, in the call above.
        m->state = 0;
        m->delay = 0;
        m->ready = 1;
    }
}

// ---- Commands.

void cmd_tx(QzxFAXM *m, int n, const uint16_t *a)
{
    if (n < 1 || n > 3)
        return;
    if (n >= 2) {
        int rate = a[1] & 0xFF;
        if (rate <= 10)
            m->rate = uint16_t(rate);
        int t = a[1] >> 8;
        // The high byte selects a multiple of the rate's bits as the shortest line: 0x0A03 is rate
        // 3 times 2, so minBits is 72. A rate above 10 leaves the old one in use.
        int mult = t == 0 ? 0 : t == 0x05 ? 1 : t == 0x0A ? 2 : t == 0x14 ? 4 : 8;
        m->minBits = uint32_t(mult * kMinBits[m->rate]);
    }
    if (n == 3)
        m->txLevel = a[2] & 0x7FFF;
    // The low two bits choose the action: 2 starts, 0 stops after the waiting data is sent, 1
    // aborts, and 3 does nothing.
    switch (a[0] & 3) {
    case 2:
        m->cmdFlags = a[0];
        m->state = 1;
        m->ready = 0;
        break;
    case 0:
        if (m->state == 1 || m->state == 2)
            m->state = 3;
        break;
    case 1:
        if (m->state >= 1 && m->state <= 3) {
            m->state = 4;
            // The host ring and the pump FIFO are shared with receive: the
            // words not sent are dropped now, so that no fetch after the
            // abort takes them for received data.
            reset_ring(m);
            m->pump.txCount = 0;
        }
        break;
    default:
        break;
    }
}

void cmd_rx(QzxFAXM *m, int n, const uint16_t *a)
{
    if (n < 1 || n > 4)
        return;
    if (n >= 2 && a[1] <= 10)
        m->rate = a[1];
    // A size of 0 becomes 1, as the budget is lowered before it is compared with 0 and would
    // otherwise miss it.
    if (n >= 3)
        m->frameSize = a[2] ? a[2] : 1;
    if (n >= 4)
        m->rxGain = a[3];
    if (a[0] & 1) {
        m->cmdFlags = a[0];
        m->state = 5;
        // qzxFAXMrcv counts this down, beginning in the same call, so reception starts on the
        // third call at the earliest.
        m->delay = 3;
    } else if (m->state == 5 || m->state == 6) {
        m->state = 7;
    }
}

void cmd_rx_mask(QzxFAXM *m, int n, const uint16_t *a)
{
    if (n < 1 || n > 2)
        return;
    // Bits 0 to 8 enable events 4 to 12, bits 9 to 12 events 15 to 18 and bit 13 event 21. Without
    // a second word, events 14, 25 and 26 are turned off.
    for (int b = 0; b < 9; b++)
        m->enable[4 + b] = (a[0] >> b) & 1;
    for (int b = 9; b < 13; b++)
        m->enable[15 + b - 9] = (a[0] >> b) & 1;
    m->enable[21] = (a[0] >> 13) & 1;
    uint16_t m2 = n == 2 ? a[1] : 0;
    m->enable[14] = m2 & 1;
    m->enable[25] = (m2 >> 1) & 1;
    m->enable[26] = (m2 >> 2) & 1;
}

void exec_command(QzxFAXM *m)
{
    if (!q_used(m))
        return;
    uint16_t code = m->queue[m->qRead];
    // A command that must wait stays at the head and holds back those behind it, so the host's
    // order is kept.
    if (code <= 3 && !m->ready)
        return;
    uint16_t n = m->queue[(m->qRead + 1) % FAXM_QUEUE];
    uint16_t a[FAXM_QUEUE];
    // The count fits the array because qzxFAXMstoreCmd accepts only what fits in the queue.
    for (int i = 0; i < n; i++)
        a[i] = m->queue[(m->qRead + 2 + i) % FAXM_QUEUE];
    m->qRead = uint16_t((m->qRead + 2 + n) % FAXM_QUEUE);
    switch (code) {
    case 0:
        cmd_tx(m, n, a);
        break;
    case 1:
        cmd_rx(m, n, a);
        break;
    case 2:
        m->delay = n == 1 ? a[0] : 0;
        break;
    case 3:
        if (n == 1)
            m->rxFlag = a[0];
        break;
    case 4:
        if (n == 0)
            send_event(m, 13, 1, m->pump.rxPower);
        break;
    case 5:
        if (n == 0)
            send_event(m, 14, 1, m->pump.rxMse);
        break;
    case 6:
        if (n == 1) {
            for (int b = 0; b < 4; b++)
                m->enable[b] = (a[0] >> b) & 1;
            m->enable[19] = (a[0] >> 4) & 1;
            m->enable[20] = (a[0] >> 5) & 1;
        }
        break;
    case 7:
        cmd_rx_mask(m, n, a);
        break;
    case 8:
        if (n == 1) {
            // The host's count only grows: it stops at the largest count
            // rather than wrapping past it.
            int64_t sum = int64_t(m->linesAnnounced) + a[0];
            m->linesAnnounced = sum > 0x7FFFFFFF ? 0x7FFFFFFF : int32_t(sum);
            // Enough lines are ahead again, so a stretch still going out is cut short at once.
            if (m->fillActive && m->linesAnnounced - m->lines >= int32_t(m->lowWater))
                end_stretch(m);
        }
        break;
    case 9:
        if (n >= 1 && n <= 3) {
            m->fillEnable = a[0] & 1;
            if (n >= 2)
                m->lowWater = a[1];
            if (n >= 3)
                m->stretch = a[2];
            if (!m->fillEnable)
                end_stretch(m);
        }
        break;
    default:
        break;
    }
}

} // namespace

int qzxFAXMeol(int b) { return kEol.t[b & 0xFF]; }

QzxFAXM *qzxFAXMnew()
{
    QzxFAXM *m = new_block<QzxFAXM>();
    if (!m)
        return nullptr;
    m->pump.pump = fax_pump_new();
    if (!m->pump.pump)
        return nullptr;
    qzxFAXMinit(m);
    return m;
}

// Leaves the callbacks, the rate, the ring and the pump as they are; qzxFAXMreset also empties the
// ring and fifo.
void qzxFAXMinit(QzxFAXM *m)
{
    m->qWrite = m->qRead = 0;
    m->rxFlag = 4;
    m->state = 0;
    m->delay = 0;
    m->txLevel = 5376;
    m->rxGain = 0x4000;
    m->ready = 1;
    m->frameSize = 128;
    m->lowWater = 16;
    m->stretch = 900;
    m->fillState = 0xFFFF;
    m->heldByte = -1;
    memset(m->enable, 0, sizeof(m->enable));
    clear_event_state(m);
}

void qzxFAXMreset(QzxFAXM *m)
{
    qzxFAXMinit(m);
    reset_ring(m);
}

void qzxFAXMregCallbacks(QzxFAXM *m, void *context, FaxmEventCb event, FaxmTxDataCb tx, FaxmRxDataCb rx,
                         FaxmRxEcmCb ecm, FaxmRxInitCb init)
{
    m->context = context;
    m->rxContext = context;
    m->event = event;
    m->txData = tx;
    m->rxData = rx;
    m->rxEcm = ecm;
    m->rxInit = init;
}

int qzxFAXMstoreCmd(QzxFAXM *m, int code, int argc, int force, const uint16_t *args)
{
    if (code < 0 || code > 9 || argc < 0 || (argc > 0 && !args))
        return 1;
    // Returns 1 when refused and 0 when stored. An entry takes argc + 2 words; force waives only
    // the rule that 64 words must be free, not the need for room.
    int free = FAXM_QUEUE - 1 - q_used(m);
    // A command never overwrites one not yet executed, forced or not.
    if (argc + 2 > free || (!force && free < 64))
        return 1;
    m->queue[m->qWrite] = uint16_t(code);
    m->queue[(m->qWrite + 1) % FAXM_QUEUE] = uint16_t(argc);
    for (int i = 0; i < argc; i++)
        m->queue[(m->qWrite + 2 + i) % FAXM_QUEUE] = args[i];
    m->qWrite = uint16_t((m->qWrite + 2 + argc) % FAXM_QUEUE);
    return 0;
}

void qzxFAXMrcv(QzxFAXM *m, const int16_t *in, int n)
{
    // A block of another length counts as no samples: a waiting start holds on, while a running
    // receive still steps the pump.
    if (n != 40)
        in = nullptr;
    exec_command(m);
    switch (m->state) {
    case 0:
        // Idle time set by command 2 or left after a transmission runs off here, and commands 0 to
        // 3 wait until it is over.
        if (m->delay) {
            m->delay--;
            m->ready = m->delay ? 0 : 1;
        } else {
            m->ready = 1;
        }
        break;
    case 3:
    case 4:
        m->ready = 0;
        break;
    case 5:
        if (m->delay)
            m->delay--;
        if (!m->delay && in)
            start_rx(m, in);
        break;
    case 6:
        rx_block(m, in);
        retry_framed(m);
        break;
    case 7:
        stop_rx(m);
        break;
    default:
        break;
    }
}

void qzxFAXMxmt(QzxFAXM *m, int16_t *out, int n)
{
    // Other lengths get silence and leave the transmit state untouched.
    if (n != 40) {
        memset(out, 0, sizeof(int16_t) * size_t(n > 0 ? n : 0));
        return;
    }
    FaxModemIf &p = m->pump;
    switch (m->state) {
    case 1:
        start_tx(m, out);
        break;
    case 2:
        if (p.txState)
            m->ready = 1;
        tx_supply(m, false);
        pump_tx(m, out);
        break;
    case 3:
        m->ready = 0;
        tx_supply(m, true);
        pump_tx(m, out);
        // The transmission is over only when all data has been handed on and the pump's transmit
        // state has dropped; two idle blocks follow before the next start.
        if (!p.txMore && !p.txState) {
            m->delay = 2;
            m->state = 0;
        }
        break;
    case 4:
        m->delay = 0;
        m->ready = 0;
        p.txMore = 0;
        p.txCount = 0;
        // Repeated for each block until the pump's transmit state drops.
        p.txAbort = 1;
        pump_tx(m, out);
        if (!p.txState) {
            m->delay = 2;
            m->state = 0;
        }
        break;
    default:
        memset(out, 0, sizeof(int16_t) * 40);
        break;
    }
}

int qzxFAXMgetHdlcData(QzxFAXM *m, uint16_t *out, int max)
{
    // While transmitting the ring holds the host's own words to send.
    if (m->state >= 1 && m->state <= 4)
        return 0;
    // Framed receive: the frame still open is written behind its header.
    uint16_t end = (m->cmdFlags & 0x28) == 0x28 ? m->rPublished : m->rWrite;
    // Words beyond max stay in the ring for the next call.
    int n = 0;
    while (n < max && m->rRead != end) {
        out[n++] = m->ring[m->rRead];
        m->rRead = uint16_t((m->rRead + 1) % FAXM_RING);
    }
    return n;
}

} // namespace nhsp
