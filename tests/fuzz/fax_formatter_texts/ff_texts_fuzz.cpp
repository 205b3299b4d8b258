// The first byte chooses what the rest is:
//   bit 0 clear: a font download into a slot (bits 1..3), given to the font
//     manager in pieces of 1 + byte 1 bytes; a text drawn with the slot's
//     font follows the font's own bytes' end (the last 64 bytes, if any);
//   bit 0 set: a header text, expanded for a page value (byte 1), measured
//     and drawn at an output resolution (bits 1..2) and width (bits 3..4).
// Whatever the input: the font manager answers one of its results, the
// text coder's lines are all of the output width, the coder draws exactly
// the lines the text height counts, and every page buffer comes back.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ff_text.h"

namespace {

alignas(64) uint8_t g_fontMemory[200000];
FFMemPool g_pool;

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

// Draws the text with the text coder; answers the lines drawn.
long draw(const char *text, size_t len, const FFTextFormat &tf, uint32_t widthCode, uint32_t resCode)
{
    static uint8_t areas[7][FF_PAGE_BUFFER_BYTES];
    FFBuffer recs[7] = {};
    for (int i = 0; i < 7; i++) {
        recs[i].data = areas[i];
        recs[i].size = FF_PAGE_BUFFER_BYTES * 8;
    }
    FFBuffer *head = nullptr;
    FFBuffMgrInit(&head, recs, 7);
    std::vector<uint8_t> bytes(text, text + len);
    bytes.push_back(0);
    FFBuffer in = {};
    in.data = bytes.data();
    in.size = in.fill = uint32_t(bytes.size() * 8);
    FFStream inSt = {}, outSt = {};
    inSt.coding = FF_CODING_ASCII;
    inSt.buffer = &in;
    outSt.coding = FF_CODING_RUNS;
    outSt.widthCode = widthCode;
    outSt.resCode = resCode;
    const uint32_t form = FFGetHorizontalPixelResolution(resCode) > 400 ? 2 : 1;
    FFCoderBlock blk = {};
    blk.in = &inSt;
    blk.out = &outSt;
    blk.form = form;
    blk.pool = &head;
    blk.extra = const_cast<FFTextFormat *>(&tf);
    alignas(16) static uint8_t state[FF_CODER_STATE_SIZE];
    FFAsciiCoderInit(state, 0);
    const IntBufHandler *h = form == 1 ? GetAccessPointerRle() : GetAccessPointerMix();
    const long width = long(FFGetPixelWidth(&outSt));
    long lines = 0;
    for (int calls = 0; calls < 200000; calls++) {
        blk.status = 0;
        FFAsciiCoderProcess(state, &blk);
        if (blk.status == ePixelRequestCompleted) {
            FFBuffer *b = outSt.buffer;
            if (!b || lineWidth(h, b->data, int(b->unitCount)) != width)
                abort();
            FFBufferRelease(&head, b);
            outSt.buffer = nullptr;
            lines++;
        } else if (blk.status != eOutputLineDropped) {
            break;
        }
    }
    int free = 0;
    for (FFBuffer *b = head; b && free < 8; b = b->next)
        free++;
    if (free != 7)
        abort();
    return lines;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    FFMemManagerInitPool(&g_pool, 4096, g_fontMemory, sizeof g_fontMemory);
    if (FFFontManagerInit(&g_pool) != 0)
        abort();
    const uint8_t a = data[0], b = data[1];
    const uint8_t *rest = data + 2;
    size_t n = size - 2;
    if (!(a & 1)) {
        uint32_t slot = (a >> 1) & 7;
        size_t textLen = n > 64 ? 64 : 0;
        size_t fontLen = n - textLen;
        FFFontBeginDownload(slot, (a & 0x80) ? 1 : 0);
        size_t chunk = 1 + size_t(b);
        int state = FF_FONT_MORE;
        for (size_t at = 0; at < fontLen; at += chunk) {
            size_t k = fontLen - at < chunk ? fontLen - at : chunk;
            state = FFFontDownloadData(slot, rest + at, uint32_t(k));
            if (state < FF_FONT_READY || state > FF_FONT_MORE)
                abort();
        }
        uint32_t result = FFFontEndDownload(slot, uint32_t(state));
        if (result != 0 && result != 1 && result != 3)
            abort();
        if (FFFontManagerGetFont(7)->state != 4)
            abort(); // headers always have a font to plan with
        FFTextFormat tf = {slot, 1, 1, uint32_t(b % 3), '\x1A', nullptr};
        draw(reinterpret_cast<const char *>(rest + fontLen), textLen, tf, 0, 1);
        return 0;
    }
    char text[FF_TEXT_MAX + 1];
    size_t len = n > FF_TEXT_MAX ? FF_TEXT_MAX : n;
    memcpy(text, rest, len);
    text[len] = 0;
    char expanded[FF_TEXT_MAX + 1];
    FFParseResult pr;
    uint32_t page = b;
    if (FFParseHeaderFooterString(text, &page, expanded, &pr, int32_t(b) * 1000 - 64000) != 0)
        return 0;
    if (strlen(expanded) > FF_TEXT_MAX)
        abort();
    static const uint32_t kRes[4] = {0, 1, 3, 5};
    uint32_t res = kRes[(a >> 1) & 3], widthCode = (a >> 3) & 3;
    if (widthCode > 2)
        widthCode = 2;
    FFTextFormat tf = {255, 0, 0, 0, 0, &pr};
    int32_t height = FFAsciiCalcTextHeight(expanded, &tf, res, widthCode, &pr);
    if (height < 0)
        abort(); // slot 7 always holds a font
    long lines = draw(expanded, strlen(expanded), tf, widthCode, res);
    if (lines != height)
        abort();
    return 0;
}
