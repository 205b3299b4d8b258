// The fax modem blocks on arbitrary input. The first byte picks the path:
//   0: commands: [code, argc, force, argc words...] stored and executed,
//      one block each way after each;
//   1: a framed HDLC transmission whose host data is the rest of the input;
//   2: V.34 host buffers (control then primary channel) and received frames.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "faxm.h"
#include "fwutil.h"

namespace {

// A cursor over the input that answers zeros past the end without moving, so readers need no
// length checks. Loops must test more() to finish.
struct Input {
    const uint8_t *d;
    size_t n, at;
    bool more() const { return at < n; }
    uint8_t byte() { return at < n ? d[at++] : 0; }
    // The low byte is read in a statement of its own, which fixes the order: 34 12 gives 0x1234.
    // An odd last byte gets a zero high byte.
    uint16_t word()
    {
        uint16_t lo = byte();
        return uint16_t(lo | byte() << 8);
    }
};

// Gives the transmit callback access to the current input. It points at a local of the entry
// function, so it is valid only during that call and is set anew each time.
Input *gIn;

// Draws from the same cursor as the entry function, so words taken here are no longer there for
// later commands. Answers 0 once the input is used up.
int tx_words(void *, uint16_t *w, int n)
{
    int k = 0;
    while (k < n && gIn->more())
        w[k++] = gIn->word();
    return k;
}
int rx_words(void *, const uint16_t *, int n) { return n; }
int rx_ecm(void *, const uint16_t *, int n, int) { return n; }
void on_event(void *, int, int, const uint16_t *) {}

// Created once and reused; the entry function runs the init call on it for every input.
nhsp::QzxFAXM *faxm()
{
    static nhsp::QzxFAXM *m = [] {
        initializeMemoryManager();
        return nhsp::qzxFAXMnew();
    }();
    return m;
}

nhsp::QzxV34FAXM *v34()
{
    static nhsp::QzxV34FAXM *m = [] {
        initializeMemoryManager();
        return nhsp::qzxV34FAXMnew(0);
    }();
    return m;
}

// The modem gets pointers into these vectors, so the list is filled before the first command and
// left alone while frames run.
std::vector<std::vector<uint8_t>> gBufs;
size_t gNextBuf;
uint8_t *v34_tx(void *, int32_t *bytes)
{
    if (gNextBuf == gBufs.size()) {
        *bytes = -1;
        return nullptr;
    }
    std::vector<uint8_t> &b = gBufs[gNextBuf++];
    *bytes = int32_t(b.size());
    return b.data();
}
uint8_t gRx[600];
uint8_t *v34_ecm(void *, int32_t *bits)
{
    *bits = int32_t(sizeof(gRx) * 8);
    return gRx;
}
void v34_full(void *, int) {}

void *fake_new(const nhsp::V34Config *, const nhsp::V34Params *, void *block) { return block; }
int fake_run(void *, const int16_t *, int16_t *out, int n)
{
    // Clears the output so that the modem reads defined samples.
    memset(out, 0, sizeof(int16_t) * size_t(n));
    return 0;
}
int fake_ctrl(void *, int, const void *, int) { return 1; }
int fake_status(void *, uint8_t *) { return 0; }
void fake_delete(void *) {}
const nhsp::V34PumpOps kFake = {nullptr, fake_new, fake_run, fake_ctrl, fake_status, fake_delete};

void blocks(nhsp::QzxFAXM *m, int count, Input &in)
{
    int16_t x[40], y[40];
    for (int b = 0; b < count; b++) {
        for (int i = 0; i < 40; i++)
            x[i] = int16_t(int16_t(in.word()) >> 2);
        // Every seventh receive call passes null and -1 in place of samples, first at b = 6. Runs
        // of 2 blocks never get there; a run of 400 does so 57 times.
        nhsp::qzxFAXMrcv(m, b % 7 == 6 ? nullptr : x, b % 7 == 6 ? -1 : 40);
        nhsp::qzxFAXMxmt(m, y, 40);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Input in{data, size, 0};
    gIn = &in;
    uint8_t path = in.byte() % 3;
    if (path < 2) {
        nhsp::QzxFAXM *m = faxm();
        if (!m)
            return 0;
        nhsp::qzxFAXMinit(m);
        nhsp::qzxFAXMregCallbacks(m, nullptr, on_event, tx_words, rx_words, rx_ecm, nullptr);
        if (path == 0) {
            while (in.more()) {
                // The cast through int8_t makes negative codes reachable: 0xFF becomes -1.
                int code = int(int8_t(in.byte()));
                // The remainder keeps argc at 139 or less, within args; a byte of 200 gives 60.
                int argc = in.byte() % 140;
                int force = in.byte() & 1;
                uint16_t args[140];
                for (int i = 0; i < argc; i++)
                    args[i] = in.word();
                nhsp::qzxFAXMstoreCmd(m, code, argc, force, args);
                // A separate empty input makes the received samples zero and leaves the real bytes
                // to the commands and the transmit callback.
                Input silence{nullptr, 0, 0};
                blocks(m, 2, silence);
            }
        } else {
            uint8_t rate = in.byte() % 11;
            uint16_t tx[2] = {uint16_t(2 | 0x08 | 0x40), rate};
            nhsp::qzxFAXMstoreCmd(m, 0, 2, 0, tx);
            Input silence{nullptr, 0, 0};
            blocks(m, 400, silence);
            uint16_t end = 0;
            nhsp::qzxFAXMstoreCmd(m, 0, 1, 0, &end);
            blocks(m, 100, silence);
        }
        uint16_t out[600];
        nhsp::qzxFAXMgetHdlcData(m, out, 600);
        return 0;
    }
    // Installed before the modem is created or initialised, and taken out again at the end.
    nhsp::qzxV34FAXMsetPump(&kFake);
    nhsp::QzxV34FAXM *m = v34();
    if (!m)
        return 0;
    nhsp::qzxV34FAXMinit(m);
    nhsp::qzxV34FAXMregCallbacks(m, nullptr, on_event, v34_tx, v34_ecm, v34_full);
    gBufs.clear();
    gNextBuf = 0;
    // Each pass uses at least one byte, so this ends even when the lengths are zero. A buffer is
    // cut short where the input ends.
    while (in.more() && gBufs.size() < 16) {
        // Any length, odd ones and those under a word among them.
        size_t len = in.byte() * 2u + (in.byte() & 1);
        std::vector<uint8_t> b;
        for (size_t i = 0; i < len && in.more(); i++)
            b.push_back(in.byte());
        gBufs.push_back(b);
    }
    uint16_t start[10] = {1, 0, 0, 0x8000, 0, 0, 0, 0x0400, 0, 0};
    nhsp::qzxV34FAXMprocCmd(m, 17, 10, start);
    uint8_t *f;
    int len;
    uint8_t flag;
    for (int i = 0; i < 40; i++) {
        // A frame the modem hands out is fed straight back as a received one, so the host buffers
        // drive both directions.
        if (nhsp::dp_get_hdlc_frame(m, &f, &len, &flag))
            nhsp::dp_put_hdlc_frame(m, f, len);
        // Repeats the command with only its last word changed, after 21 rounds, which leaves 19
        // rounds to run in the new state.
        if (i == 20) {
            start[9] = 0x80;
            nhsp::qzxV34FAXMprocCmd(m, 17, 10, start);
        }
    }
    uint16_t out[600];
    nhsp::qzxV34FAXMgetHdlcData(m, out, 600);
    nhsp::qzxV34FAXMsetPump(nullptr);
    return 0;
}
