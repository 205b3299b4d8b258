// The V.34 fax modem block: the fax engine's V.34 sub-commands, the sample
// ring between the pump and the line, the control-channel and
// primary-channel frame paths, and the pump's notifications as DSP events.
#include <cstring>

#include "faxm.h"
#include "fwutil.h"
#include "oss.h"

namespace nhsp {

namespace {

// Runs one V.34 fax modem per QzxV34FAXM block on top of an exchangeable pump table. Host
// sub-commands enter through qzxV34FAXMprocCmd, which creates the pump instance or moves it
// between control and primary channel. qzxV34FAXMrcv feeds line samples to the pump and queues its
// output in a ring that qzxV34FAXMxmt drains. The dp_ functions work the other way: they take the
// block as a void pointer, fetch or deliver frames and turn notifications into events. The
// controlChannel flag picks the frame format in both directions, so it must change together with
// the pump's own channel.
const uint8_t kV8MenuV34HdxTx[4] = {0x81, 0x01, 0xD5, 0x90};

void *null_new(const V34Config *, const V34Params *, void *) { return nullptr; }
int null_run(void *, const int16_t *, int16_t *out, int n)
{
    memset(out, 0, sizeof(int16_t) * size_t(n > 0 ? n : 0));
    return 0;
}
int null_ctrl(void *, int, const void *, int) { return 0; }
int null_status(void *, uint8_t *) { return 0; }
void null_delete(void *) {}

// One table and one critical region serve all the modem blocks. An instance has to be deleted
// through the table that created it, so the pump should be set before any modem is started.
const V34PumpOps *gOps = &kNullV34Pump;
OSS_CritRegion gRegion = 0;
bool gRegionMade = false;

// Without a registered event callback the event is dropped silently.
void send(QzxV34FAXM *m, int code, int words = 0, const uint16_t *data = nullptr)
{
    if (m->event)
        m->event(m->context, code, words, data);
}

// The word count comes from the array's own length, so the count and the data of a code 64 event
// cannot disagree.
template <size_t N> void ev64(QzxV34FAXM *m, const uint16_t (&w)[N]) { send(m, 64, int(N), w); }

// Clearing the pointer makes a second call harmless and lets the sample paths see that no pump
// instance exists.
void delete_modem(QzxV34FAXM *m)
{
    if (m->modem)
        gOps->dp_delete_modem(m->modem);
    m->modem = nullptr;
}

// Restores the start values of the records handed to dp_new_modem. sub_start later overwrites
// head[1], head[4], head[6] and tail[1] for each new instance; the other entries stay as set here.
void reset_records(QzxV34FAXM *m)
{
    const uint8_t head[12] = {7, 0, 1, 6, 19, 6, 19, 2, 8, 0, 1, 0};
    memcpy(m->config.head, head, sizeof(head));
    m->config.menu = kV8MenuV34HdxTx;
    m->config.tail[0] = 4;
    m->config.tail[1] = 0;
    memset(&m->params, 0, sizeof(m->params));
    m->params.a[0] = m->params.a[1] = 1276;
    const int16_t b[7] = {-15, -15, -43, -48, -43, -48, -43};
    memcpy(m->params.b, b, sizeof(b));
    const int32_t c[6] = {535, -4744, -32378, 535, -5478, -32378};
    memcpy(m->params.c, c, sizeof(c));
    m->params.d = -43;
    m->params.end[0] = 20;
    m->params.end[1] = 4;
}

// Forgets the host's buffer without freeing it. With txLen and txPos at zero, the next
// control-channel request has to fetch a new buffer.
void clear_tx_source(QzxV34FAXM *m)
{
    m->txBuf = nullptr;
    m->txLen = m->txPos = 0;
}

// The ring's sample count.
int ring_used(const QzxV34FAXM *m) { return (m->ringWrite - m->ringRead + V34_RING) % V34_RING; }

// Reads words up to v[9], so the caller must have checked for at least 10. The result is 0 for
// success and 1 for refusal. Mode 0x8000 with bit 7 of the flags clear builds a new pump instance,
// with bit 7 set it switches to the primary channel, and mode 0x10000 returns to the control
// channel.
int sub_start(QzxV34FAXM *m, const uint16_t *v)
{
    m->role = v[1];
    m->mode = uint32_t(v[2]) << 16 | v[3];
    m->rateMask = uint32_t(v[6]) << 16 | v[7];
    m->flags = v[9]; // the low word of the 32-bit flags
    bool bit7 = (m->flags & 0x80) != 0;
    if (m->mode == 0x8000 && !bit7) {
        // Only bits 0 to 18 count as rates. The highest one set becomes the limit: a mask of
        // 0x2000 gives top 13, and 14 is stored in head[4] and head[6]. The zero check above the
        // search is what guarantees that the loop ends.
        uint32_t mask = m->rateMask & 0x7FFFF;
        if (!mask)
            return 1; // no rate at all: nothing to offer
        int top = 18;
        while (!(mask & (1u << top)))
            top--;
        m->controlChannel = 1;
        clear_tx_source(m);
        m->ringWrite = m->ringRead = 0;
        m->dataExpected = m->underrun = m->overrun = 0;
        m->ccStamp = 0;
        // The old instance goes before the new one is made, so a repeated start never leaves two
        // pumps on one block.
        delete_modem(m);
        m->config.head[1] = m->role ? 1 : 0;
        m->config.head[4] = m->config.head[6] = uint8_t(top + 1);
        m->config.tail[1] = m->role ? 0 : uint8_t((m->flags >> 1) & 1);
        if (gRegionMade)
            OSS_EnterCriticalRegion(&gRegion);
        // The block itself is passed as the third argument; the dp_ functions cast their block
        // argument back to this type. The region is shared by all units, so only one instance is
        // created at a time.
        m->modem = gOps->dp_new_modem(&m->config, &m->params, m);
        if (gRegionMade)
            OSS_LeaveCriticalRegion(&gRegion);
        return m->modem ? 0 : 1;
    }
    if (m->mode == 0x8000 && bit7) {
        m->controlChannel = 0;
        clear_tx_source(m);
        m->rxBuf = nullptr;
        m->rxBits = 0;
        // A nonzero role needs no pump request here, as only the frame path changes. Role 0 must
        // already have an instance from an earlier start, otherwise the answer is 1.
        if (m->role)
            return 0;
        m->dataExpected = m->underrun = m->overrun = 0;
        // dp_get_hdlc_frame counts this down, so the first 19 primary-channel requests get no
        // frame and the host's buffer is not touched before the 20th.
        m->primaryDelay = 19;
        return m->modem && gOps->dp_ctrl_modem(m->modem, 6, &m->config.head[7], 0) ? 0 : 1;
    }
    if (m->mode == 0x10000) {
        m->controlChannel = 1;
        clear_tx_source(m);
        // With bit 7 clear, request 1 must succeed before request 7 is made, whatever the role.
        // With bit 7 set, only role 0 makes request 7.
        if (!bit7) {
            if (!m->modem || !gOps->dp_ctrl_modem(m->modem, 1, nullptr, 1))
                return 1;
            return gOps->dp_ctrl_modem(m->modem, 7, &m->config.head[7], 0) ? 0 : 1;
        }
        if (m->role)
            return 0;
        return m->modem && gOps->dp_ctrl_modem(m->modem, 7, &m->config.head[7], 0) ? 0 : 1;
    }
    return 1;
}

// The next host buffer of frames to send, with the underrun and end events.
bool fetch_tx(QzxV34FAXM *m)
{
    int32_t len = 0;
    uint8_t *b = m->txData ? m->txData(m->context, &len) : nullptr;
    if (b && len > 0) {
        // The underrun flag latches, so a gap gives one event 0 however often the pump asks, and
        // one event 1 when data flows again.
        if (m->underrun) {
            m->underrun = 0;
            send(m, 1);
        }
        m->txBuf = b;
        m->txLen = len;
        m->txPos = 0;
        return true;
    }
    // A length of -1 is the host's end mark. It clears dataExpected, so later empty requests raise
    // neither an end nor an underrun event.
    if (len == -1 && m->dataExpected) {
        m->dataExpected = 0;
        send(m, 3);
    } else if (m->dataExpected && !m->underrun) {
        m->underrun = 1;
        send(m, 0);
    }
    return false;
}

// Copying through memcpy allows a word to be read at any byte address in the host's buffer.
uint16_t word_at(const uint8_t *b, int32_t pos)
{
    uint16_t w;
    memcpy(&w, b + pos, sizeof(w));
    return w;
}

} // namespace

const V34PumpOps kNullV34Pump = {dp_var_init, null_new, null_run, null_ctrl, null_status, null_delete};

// A null argument selects the empty pump again, so gOps can be called without a check.
void qzxV34FAXMsetPump(const V34PumpOps *ops) { gOps = ops ? ops : &kNullV34Pump; }

QzxV34FAXM *qzxV34FAXMnew(uint32_t unit)
{
    void *b = getMemoryBlock(sizeof(QzxV34FAXM));
    if (!b)
        return nullptr;
    // The zeroed block has a null modem pointer, which the delete_modem call in qzxV34FAXMinit
    // depends on. The config records stay empty until that init has run, so it must come before
    // the first start.
    memset(b, 0, sizeof(QzxV34FAXM));
    QzxV34FAXM *m = static_cast<QzxV34FAXM *>(b);
    m->unit = unit;
    return m;
}

void qzxV34FAXMinit(QzxV34FAXM *m)
{
    delete_modem(m);
    reset_records(m);
    // Nothing of the call that ends is left: no frame held for the host,
    // no pointer into the host's buffers, which the channel gives back.
    clear_tx_source(m);
    m->rxBuf = nullptr;
    m->rxBits = 0;
    m->ccHeld = m->ccCount = 0;
    m->ringWrite = m->ringRead = 0;
    m->controlChannel = m->dataExpected = m->underrun = m->overrun = m->primaryDelay = 0;
    // The region is made once, by the first block initialised, and then kept for all of them. If
    // creation fails, sub_start runs without it.
    if (!gRegionMade) {
        if (OSS_CreateCriticalRegion(&gRegion) == 0)
            gRegionMade = true;
        else
            crash("Failed creation of critical region in file %s line %d \n", "qzxv34faxmodem", __LINE__);
    }
}

void qzxV34FAXMdropTxSource(QzxV34FAXM *m) { clear_tx_source(m); }

void qzxV34FAXMregCallbacks(QzxV34FAXM *m, void *context, FaxmEventCb event, V34TxDataCb tx, V34RxEcmCb ecm,
                            V34RxFullCb full)
{
    m->context = context;
    m->event = event;
    m->txData = tx;
    m->rxEcm = ecm;
    m->rxFull = full;
}

int qzxV34FAXMprocCmd(QzxV34FAXM *m, int action, int count, const uint16_t *v)
{
    if (action != 17 || count < 1 || !v)
        return 1;
    switch (v[0]) {
    case 1:
        // sub_start reads fixed positions up to v[9], hence the minimum of 10 words.
        return count >= 10 ? sub_start(m, v) : 1;
    case 20:
        delete_modem(m);
        m->dataExpected = m->underrun = m->overrun = 0;
        return 0;
    case 21:
        return 0;
    case 38: {
        const uint16_t a[2] = {0, 34}, b[2] = {0, 13}, c[2] = {0, 14};
        ev64(m, a);
        ev64(m, b);
        ev64(m, c);
        return 0;
    }
    case 513:
        // From here on a missing host buffer counts as an underrun; before this sub-command
        // fetch_tx stays quiet about it.
        m->dataExpected = 1;
        return 0;
    default:
        return 1;
    }
}

void qzxV34FAXMrcv(QzxV34FAXM *m, const int16_t *in, int n)
{
    if (!m->modem || !in || n <= 0 || n > V34_RING)
        return;
    // The local buffer holds V34_RING samples, which is why larger blocks are turned away above.
    int16_t out[V34_RING];
    gOps->dp_run_modem(m->modem, in, out, n);
    // Equal read and write positions mean an empty ring, so one slot has to stay free. The pump
    // has run by now even if its output is dropped, so it misses no input.
    if (ring_used(m) >= V34_RING - n)
        return; // the ring is full: these samples are lost
    for (int i = 0; i < n; i++) {
        m->ring[m->ringWrite] = out[i];
        m->ringWrite = uint16_t((m->ringWrite + 1) % V34_RING);
    }
}

void qzxV34FAXMxmt(QzxV34FAXM *m, int16_t *out, int n)
{
    if (n <= 0)
        return;
    // A block is sent whole or as silence. If too few samples are queued, they are discarded and
    // the ring restarts empty, so filling begins afresh.
    if (!m->modem || ring_used(m) < n) {
        m->ringWrite = m->ringRead = 0;
        memset(out, 0, sizeof(int16_t) * size_t(n));
        return;
    }
    for (int i = 0; i < n; i++) {
        out[i] = m->ring[m->ringRead];
        m->ringRead = uint16_t((m->ringRead + 1) % V34_RING);
    }
}

int qzxV34FAXMgetHdlcData(QzxV34FAXM *m, uint16_t *out, int max)
{
    // The frame needs ccCount words plus one status word. If max is too small the answer is 0 and
    // the frame stays held for another try.
    if (!m->ccHeld || m->ccCount + 1 > max)
        return 0;
    if (m->ccCount >= 2 && (m->ccFrame[1] & 0x10))
        send(m, 5);
    memcpy(out, m->ccFrame, sizeof(uint16_t) * size_t(m->ccCount + 1));
    m->ccHeld = 0;
    return m->ccCount + 1;
}

void dp_var_init() {}

int dp_get_hdlc_frame(void *block, uint8_t **frame, int *length, uint8_t *flag)
{
    QzxV34FAXM *m = static_cast<QzxV34FAXM *>(block);
    *flag = 0;
    *length = 0;
    *frame = m->frame;
    if (m->controlChannel) {
        // One buffer may carry several frames, so txPos is kept between calls and a new buffer is
        // fetched only when no full word is left.
        if (!m->txBuf || m->txPos + 2 > m->txLen) {
            if (!fetch_tx(m))
                return 0;
        }
        // Bytes one per word up to the end word; a frame over 262 bytes is
        // cut there and the rest skipped; a buffer with no end word ends at
        // its own end.
        int n = 0;
        while (m->txPos + 2 <= m->txLen) {
            uint16_t w = word_at(m->txBuf, m->txPos);
            m->txPos += 2;
            if (w & 0x8000)
                break;
            if (n < V34_FRAME)
                m->frame[n++] = uint8_t(w);
        }
        *length = n;
        return 1;
    }
    if (m->primaryDelay > 0) {
        m->primaryDelay--;
        return 0;
    }
    if (!fetch_tx(m))
        return 0;
    int32_t room = m->txLen - 2;
    if (room < 0)
        room = 0;
    // A buffer too short for the length word holds no frame.
    int32_t len = m->txLen >= 2 ? word_at(m->txBuf, 0) & 0x1FF : 0;
    // The low 9 bits of the first word can state up to 511 bytes, so the length is cut to the
    // frame buffer and then to the bytes present. A 100-byte buffer that claims 200 yields 98.
    if (len > V34_FRAME)
        len = V34_FRAME;
    if (len > room)
        len = room;
    memcpy(m->frame, m->txBuf + 2, size_t(len));
    // On the primary channel a buffer holds one frame, so it is let go at once and the next
    // request fetches another.
    clear_tx_source(m);
    *length = int(len);
    return 1;
}

void dp_put_hdlc_frame(void *block, const uint8_t *frame, int length)
{
    QzxV34FAXM *m = static_cast<QzxV34FAXM *>(block);
    if (length < 0 || (length > 0 && !frame))
        return;
    if (m->controlChannel) {
        // ccFrame takes one byte per word and then the status word at index n, so it needs room
        // for V34_CC_FRAME + 1 words. A new frame replaces one not yet collected.
        int n = length > V34_CC_FRAME ? V34_CC_FRAME : length;
        for (int i = 0; i < n; i++)
            m->ccFrame[i] = frame[i];
        // Bit 15 marks the status word, the stamp fills bits 8 to 14, and the low bits are 0xC if
        // bit 0x10 of the second byte is set, else 4. A first plain frame gives 0x8004; a second
        // one with the bit gives 0x810C.
        uint16_t st = uint16_t(0x8000 | m->ccStamp | ((n >= 2 && (frame[1] & 0x10)) ? 0xC : 0x4));
        // The stamp runs from 0 to 0x7E00 and then back to 0, so it never reaches bit 15.
        m->ccStamp = uint16_t((m->ccStamp + 0x100) % 0x7F00);
        m->ccFrame[n] = st;
        m->ccCount = uint16_t(n);
        m->ccHeld = 1;
        send(m, 12);
        send(m, 15, 1, &st);
        return;
    }
    // The buffer is asked for at each frame: the channel hands out the one
    // it holds (kept after a frame too big for it), and one it has given
    // back since (a reset, the end of the reception) is never written.
    m->rxBuf = nullptr;
    m->rxBits = 0;
    {
        int32_t bits = 0;
        uint8_t *b = m->rxEcm ? m->rxEcm(m->context, &bits) : nullptr;
        if (!b) {
            // Like the underrun flag, this latches: event 16 once when buffers run out, event 17
            // at the first buffer after that.
            if (!m->overrun) {
                m->overrun = 1;
                send(m, 16);
            }
            return;
        }
        if (m->overrun) {
            m->overrun = 0;
            send(m, 17);
        }
        m->rxBuf = b;
        m->rxBits = bits;
    }
    // One length word, the data rounded up to whole words, and one closing word. A 5-byte frame
    // takes 3 + 2 = 5 words, so the buffer must offer 80 bits.
    int words = ((length + 1) >> 1) + 2;
    if (m->rxBits < words * 16) {
        m->rxBuf = nullptr; // dropped; the channel keeps the buffer for the next frame
        m->rxBits = 0;
        return;
    }
    uint16_t head = uint16_t(length | 0x8000), tail = 20;
    memcpy(m->rxBuf, &head, 2);
    memcpy(m->rxBuf + 2, frame, size_t(length));
    // An odd frame leaves half a word open; zeroing it keeps old buffer contents from reaching the
    // host. For 5 bytes this is offset 7, with the closing word at offset 8.
    if (length & 1)
        m->rxBuf[2 + length] = 0;
    memcpy(m->rxBuf + 2 + 2 * ((length + 1) >> 1), &tail, 2);
    m->rxBuf = nullptr;
    m->rxBits = 0;
    if (m->rxFull)
        m->rxFull(m->context, words);
}

void dp_event_notify(void *block, int event, int argument)
{
    QzxV34FAXM *m = static_cast<QzxV34FAXM *>(block);
    bool calling = m->role == 0;
    switch (event) {
    case 100: {
        const uint16_t w[4] = {0, 0x41, 0, 30};
        ev64(m, w);
        break;
    }
    case 101: {
        if (calling) {
            const uint16_t w[4] = {0, 0x40, 0, 23};
            ev64(m, w);
        }
        // Moves bit 7 of the argument to bit 15: 0x80 becomes 0x8000, and the other bits are
        // masked away.
        const uint16_t w[5] = {0, 0x41, 0, 31, uint16_t((argument << 8) & 0x8000)};
        ev64(m, w);
        break;
    }
    case 102:
    case 103:
    case 104:
    case 105:
    case 106: {
        // Indexed by event - 102, so the table order must follow the case labels.
        static const uint16_t code[5] = {26, 31, 104, 105, 101};
        const uint16_t w[4] = {0, 0x40, 0, code[event - 102]};
        ev64(m, w);
        break;
    }
    case 5: {
        const uint16_t a[2] = {0, 13}, b[2] = {0, 14};
        ev64(m, a);
        ev64(m, b);
        if (m->modem)
            gOps->dp_get_status_modem(m->modem, m->status);
        // Role 0 reads byte 26, the other role byte 27. The reported value is 5 lower, so 14 is
        // sent as 9.
        int rate = m->status[calling ? 26 : 27];
        const uint16_t c[6] = {0, 0x40, 0, 102, 0, uint16_t(rate - 5)};
        ev64(m, c);
        break;
    }
    case 2:
        if (calling)
            break;
        // The first such event on the primary channel reports 106 and switches the frame path to
        // the control channel. On the control channel it reports 103 and gives the pump the
        // equalizer data kept by dp_store_equalizer.
        if (!m->controlChannel) {
            const uint16_t w[4] = {0, 0x40, 0, 106};
            ev64(m, w);
            m->controlChannel = 1;
        } else {
            const uint16_t a[4] = {0, 0x40, 0, 103}, b[2] = {0, 13};
            ev64(m, a);
            ev64(m, b);
            if (m->modem)
                gOps->dp_ctrl_modem(m->modem, 5, m->eq, int(m->eqLen));
        }
        break;
    default:
        // The other notifications of 0 to 38 have nothing to report;
        // numbers outside 0 to 38 and 100 to 106 are ignored.
        break;
    }
}

void dp_store_equalizer(void *block, const uint8_t *data, int length)
{
    QzxV34FAXM *m = static_cast<QzxV34FAXM *>(block);
    if (length < 0 || !data)
        return;
    // Longer data is cut to the size of eq; eqLen records what was really kept, and event 2 passes
    // that length on.
    int n = length > V34_EQ ? V34_EQ : length;
    memcpy(m->eq, data, size_t(n));
    m->eqLen = n;
}

int dp_get_transp_data(void *, uint8_t *, int) { return 0; }
int dp_get_transp_data_hdx(void *, uint8_t *, int) { return 0; }
int dp_get_async_chars(void *, uint8_t *, int) { return 0; }
void dp_put_transp_data(void *, const uint8_t *, int) {}
void dp_put_async_chars(void *, const uint8_t *, int) {}
void my_assertion(int, const char *, int) {}
void dp_assertion(int, const char *, int) {}

} // namespace nhsp
