// The first two bytes choose the page: coding (MH, MR, MMR, PCX), bit
// order, run-buffer form, bad-line treatment, width and the input buffer
// size; the rest is the page data, given to the decoder buffer by buffer
// as the scheduler does. Every line given out must be of the page width,
// and every page buffer must come back.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ff_coder.h"

namespace {

const uint32_t kWidthCodes[4][2] = {{0, 1}, {2, 1}, {0, 5}, {2, 6}}; // 1728, 2432, 5184, 14592

long lineWidth(const IntBufHandler *h, const void *data, int units)
{
    IntBufContext ctx;
    h->InitFullIntBufContext(&ctx, data);
    long sum = 0;
    for (int idx = 0; idx < units;) {
        int black;
        sum += h->GetRunLengthAndAdvance(&ctx, data, &idx, &black);
    }
    return sum;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    const uint8_t a = data[0], b = data[1];
    const uint32_t coding = a & 3; // 0 MH, 1 MR, 2 MMR, 3 PCX
    const bool lsb = a & 4;
    uint32_t form = (a & 8) ? 2 : 1;
    const uint32_t treat = (a >> 4) % 3;
    const uint32_t *wr = kWidthCodes[(a >> 6) & 3];
    if (wr[1] >= 5)
        form = 2; // the run-length form holds 4864 pixels at most
    const size_t chunk = 1 + size_t(b) * 4;
    std::vector<uint8_t> page(data + 2, data + size);

    static uint8_t areas[7][FF_PAGE_BUFFER_BYTES];
    FFBuffer recs[7] = {};
    for (int i = 0; i < 7; i++) {
        recs[i].data = areas[i];
        recs[i].size = FF_PAGE_BUFFER_BYTES * 8;
    }
    FFBuffer *head = nullptr;
    FFBuffMgrInit(&head, recs, 7);

    FFStream in = {}, out = {};
    in.coding = coding == 3 ? FF_CODING_PCX : coding;
    in.bitOrder = lsb;
    in.widthCode = out.widthCode = wr[0];
    in.resCode = out.resCode = wr[1];
    out.coding = FF_CODING_RUNS;
    FFCoderBlock blk = {};
    blk.in = &in;
    blk.out = &out;
    blk.form = form;
    blk.pool = &head;
    alignas(16) static uint8_t state[FF_CODER_STATE_SIZE];
    memset(state, 0, sizeof state);
    void (*process)(void *, FFCoderBlock *) = coding == 3 ? vPCX2RL : vALLM2RL;
    (coding == 3 ? vPCX2RLInit : vALLM2RLInit)(state, treat);
    const IntBufHandler *h = form == 1 ? GetAccessPointerRle() : GetAccessPointerMix();
    const long width = long(FFGetPixelWidth(&out));

    FFBuffer ib = {};
    size_t off = 0;
    auto give = [&] {
        size_t n = page.size() - off < chunk ? page.size() - off : chunk;
        ib.data = page.data() + off;
        ib.size = ib.fill = uint32_t(n * 8);
        ib.read = 0;
        off += n;
        in.buffer = &ib;
    };
    if (!page.empty())
        give();
    for (int guard = 0; guard < 200000; guard++) {
        process(state, &blk);
        if (blk.status == ePixelRequestCompleted) {
            if (!out.buffer || lineWidth(h, out.buffer->data, int(out.buffer->unitCount)) != width)
                abort();
            FFBufferRelease(&head, out.buffer);
            out.buffer = nullptr;
            continue;
        }
        if (blk.status != eOutofInputData || blk.endOfInput)
            break;
        if (off < page.size())
            give();
        else
            blk.endOfInput = 1;
    }
    if (out.buffer)
        FFBufferRelease(&head, out.buffer);
    int free = 0;
    for (FFBuffer *p = head; p && free < 8; p = p->next)
        free++;
    if (free != 7)
        abort();
    return 0;
}
