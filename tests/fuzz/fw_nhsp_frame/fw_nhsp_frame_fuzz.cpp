// What the line hands a software DSP channel: inbound frames of any
// control code, length and payload (telephone-event payloads among them),
// each followed by an outbound frame, with the channel set by the input to
// play, record, detect DTMF tones or telephone events, run call progress or
// generate tones, and its owner's buffers of any size in bits.
//
// The input is a run of steps. A step's first byte picks what it does:
//   0 to 9    a setting, from the table below, with one value byte
//   10        the line frame length (1 byte, in ms)
//   11        a fax modem command on the fax task: code byte, count byte
//             (at most 6), then that many 2-byte arguments; or with code
//             bit 7 a V.34 sub-command (action 17) the same way
//   otherwise an inbound frame: code byte, length byte, then up to 80
//             payload bytes, and an outbound frame.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "fwutil.h"
#include "nhspd.h"

namespace {

const uint8_t *g_in;
size_t g_left;

uint8_t next()
{
    if (!g_left)
        return 0;
    g_left--;
    return *g_in++;
}

uint8_t g_play[256], g_sink[256];
int32_t g_id;
bool g_playHeld, g_sinkHeld;

// A buffer of the size the input gives, at most the 256 bytes behind it;
// 0 gives none now, 255 none any more.
uint8_t *get(bool &held, uint8_t *buffer, int32_t *bits, int32_t *id)
{
    uint8_t b = next();
    if (held || b == 0 || b == 255) {
        *bits = b == 255 ? -1 : 0;
        return nullptr;
    }
    held = true;
    *bits = int32_t(b) * 8 + (b & 7); // some sizes not whole bytes
    *id = ++g_id;
    return buffer;
}
uint8_t *get_tx(void *, int32_t *bits, int32_t *id) { return get(g_playHeld, g_play, bits, id); }
uint8_t *get_rx(void *, int32_t *bits, int32_t *id) { return get(g_sinkHeld, g_sink, bits, id); }
void free_tx(void *, int32_t, int32_t) { g_playHeld = false; }
void rx_full(void *, int32_t, int32_t) { g_sinkHeld = false; }
void move(void *) {}

nhsp::HspChannel *channel()
{
    static nhsp::HspChannel *ch = [] {
        initializeMemoryManager();
        static nhsp::HspChannel c;
        if (nhsp::nHSPd_init(&c, 0) != 0)
            return static_cast<nhsp::HspChannel *>(nullptr);
        nhsp::nHSPd_setChannels(&c, 0, 1);
        static int owner;
        nhsp::HspChannel *u = static_cast<nhsp::HspChannel *>(nhsp::nHSPd_open(0, &owner, move));
        nhsp::nHSPd_regGetTxBuffCb(u, get_tx);
        nhsp::nHSPd_regGetRxBuffCb(u, get_rx);
        nhsp::nHSPd_regRxBuffFullCb(u, rx_full);
        nhsp::nHSPd_regFreeTxBuffCb(u, free_tx);
        return u;
    }();
    return ch;
}

void issue(nhsp::HspChannel *ch, std::initializer_list<uint16_t> words, int bundles)
{
    HspCmdRecord rec;
    memset(&rec, 0, sizeof rec);
    rec.bundles = bundles;
    rec.words = int32_t(words.size());
    int i = 0;
    for (uint16_t w : words)
        rec.word[i++] = w;
    nhsp::nHSPd_issueCmd(ch, &rec);
}

void setting(nhsp::HspChannel *ch, int which, uint8_t v)
{
    switch (which) {
    case 0: // the voice task, play with the value as the compander switch
        issue(ch, {3, 0, 1, 0, 0, 14, 1, v, 0, 1, 2, 3, uint16_t(v & 1 ? 6 : 0)}, 3);
        break;
    case 1: // record, silence compression as the value says
        issue(ch, {3, 0, 1, 0, 0, 4, 1, uint16_t(v & 1), 0, 0, 2, 0, uint16_t(v & 2 ? 6 : 0)}, 3);
        break;
    case 2: // DTMF detection: off, tones, telephone events
        issue(ch, {3, 7, 1, uint16_t(v % 3)}, 1);
        break;
    case 3: // call progress with options from the value
        issue(ch, {3, 0, 1, 2, 2, 4, 3, 11, uint16_t(v & 3), uint16_t(v >> 2 & 3)}, 2);
        break;
    case 4: // signal generation: a tone of the value's kind and length
        issue(ch, {3, 0, 1, 6, 6, 2, 6, 4000, uint16_t(v * 13), 3000, uint16_t(v * 29), uint16_t(v), uint16_t(v >> 6)},
              2);
        break;
    case 5: // stop play now or at the end
        issue(ch, {0, 1, 1, uint16_t(v & 1 ? 5 : 6)}, 1);
        break;
    case 6: // stop record
        issue(ch, {0, 0, 1, 2}, 1);
        break;
    case 7: // disconnect detection
        issue(ch, {0, 13, 1, uint16_t(v & 1)}, 1);
        break;
    case 8: // the line law
        issue(ch, {3, 2, 1, uint16_t(v & 1)}, 1);
        break;
    default: // the channel reset
        issue(ch, {3, 6, 0}, 1);
        break;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    nhsp::HspChannel *ch = channel();
    if (!ch)
        return 0;
    nhspdDbgBitMask = 0;
    g_in = data;
    g_left = size;
    // Each input starts on a reset channel with empty rings.
    setting(ch, 9, 0);
    CB_reset(ch->ibRing);
    CB_reset(ch->obRing);
    for (int steps = 0; g_left && steps < 200; steps++) {
        uint8_t op = next();
        if (op < 10) {
            setting(ch, op, next());
            continue;
        }
        if (op == 11) {
            uint8_t code = next(), argc = uint8_t(next() % 7);
            HspCmdRecord rec;
            memset(&rec, 0, sizeof rec);
            const uint16_t task[4] = {3, 0, 1, uint16_t(code & 0x80 ? 9 : 1)};
            memcpy(rec.word, task, sizeof task);
            rec.word[4] = 1;
            rec.word[5] = code & 0x80 ? 17 : uint16_t(code % 12);
            rec.word[6] = argc;
            for (int i = 0; i < argc; i++) {
                uint16_t lo = next();
                rec.word[7 + i] = uint16_t(lo | next() << 8);
            }
            rec.bundles = 2;
            rec.words = 7 + argc;
            nhsp::nHSPd_issueCmd(ch, &rec);
            continue;
        }
        if (op == 10) {
            uint32_t ms = next();
            nhsp::nHSPd_setCfg(ch, HSPD_CFG_FRAME_MS, &ms);
            continue;
        }
        // Exactly the bytes the input has, so a read past them is caught.
        uint32_t code = next(), length = next();
        size_t have = g_left < 80 ? g_left : 80;
        uint8_t *payload = have ? new uint8_t[have] : nullptr;
        if (have)
            memcpy(payload, g_in, have);
        g_in += have;
        g_left -= have;
        HspFrame in = {code % 10, payload, length < have ? length : uint32_t(have)};
        nhsp::nHSPd_procIbData(ch, &in);
        delete[] payload;
        static uint8_t out[1024];
        HspFrame ob = {0, out, 0};
        nhsp::nHSPd_procObData(ch, &ob);
    }
    // Buffers still held go back before the next input.
    nhsp::nHSPd_relTxBuff(ch);
    nhsp::nHSPd_relRxBuff(ch);
    g_playHeld = g_sinkHeld = false;
    return 0;
}
