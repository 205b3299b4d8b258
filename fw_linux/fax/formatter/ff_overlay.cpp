// The overlay coder: a header text line drawn over an image line, black
// wherever either is black. Its input stream carries the text line and its
// extra pointer names the stream that carries the image line.
#include <cstring>

#include "ff_misc_coders.h"
#include "ff_t4.h"

namespace {

// The run form and the width are fixed on the first line processed and reused until the coder is
// initialised again.
struct OverlayState {
    uint8_t firstCall;
    uint8_t mixed;
    uint32_t lines;
    int32_t width;
};

// Walks both lines together, each step reaching to the nearer run end. With W 10, text white 4,
// black 2, white 4 over image white 5, black 3, white 2 gives steps of 4, 1, 1, 2, 2, written as
// white 4, black 4, white 2.
template <class O> int overlay(const void *text, int textUnits, const void *image, int imageUnits, void *out, int32_t W)
{
    memset(out, 0, 12);
    T4Reader a, b;
    t4ReaderInit<O>(&a, text, 0);
    t4ReaderInit<O>(&b, image, 0);
    int blackA = 0, blackB = 0;
    bool exA, exB;
    int32_t remA = t4ReadWhole<O>(text, textUnits, &a, 0, &exA);
    int32_t remB = t4ReadWhole<O>(image, imageUnits, &b, 0, &exB);
    // A line without runs counts as white over the whole width, so it adds no black.
    if (exA)
        remA = W;
    if (exB)
        remB = W;
    int cursor = 0;
    IntBufContext ctx = 0;
    int32_t pos = 0, lastLen = -1;
    int lastBlack = 0;
    while (pos < W) {
        // Runs of length 0 (a line that starts black) are passed over.
        while (remA == 0) {
            blackA ^= 1;
            remA = t4ReadWhole<O>(text, textUnits, &a, blackA, &exA);
            // The colour must go back to white here, or a text line that ends early would blacken
            // the rest of the output.
            if (exA)
                remA = W, blackA = 0;
        }
        while (remB == 0) {
            blackB ^= 1;
            remB = t4ReadWhole<O>(image, imageUnits, &b, blackB, &exB);
            if (exB)
                remB = W, blackB = 0;
        }
        int32_t n = remA < remB ? remA : remB;
        // Clips a run that reaches past the width, so the steps add up to exactly W.
        if (n > W - pos)
            n = W - pos;
        int black = blackA | blackB;
        if (lastLen < 0) {
            // A line that starts black has its first run put at unit 1, leaving unit 0 as a white
            // run of length 0.
            cursor = black ? O::PutRunLength(out, 1, n, 0) : O::PutRunLength(out, 0, n, 1);
            lastLen = n;
            lastBlack = black;
        } else if (black == lastBlack) {
            // Runs alternate in colour, so a step of the same colour has to lengthen the last run
            // instead of starting another.
            cursor = O::AddToLastRunLength(&ctx, out, cursor, n);
            lastLen += n;
        } else {
            cursor = O::PutRunLength(out, cursor, n, !black);
            lastLen = n;
            lastBlack = black;
        }
        pos += n;
        remA -= n;
        remB -= n;
    }
    return cursor;
}

} // namespace

extern "C" {

bool FFOverlayCoderModuleInit(uint32_t size) { return size >= sizeof(OverlayState); }

void FFOverlayCoderInit(void *state, uint32_t)
{
    OverlayState *s = static_cast<OverlayState *>(state);
    memset(s, 0, sizeof *s);
    s->firstCall = 1;
}

void FFOverlayCoderProcess(void *state, FFCoderBlock *blk)
{
    OverlayState *s = static_cast<OverlayState *>(state);
    FFStream *imageStream = static_cast<FFStream *>(blk->extra);
    if (blk->endOfInput || !blk->in || !blk->out || !imageStream) {
        blk->status = eOutofInputData;
        return;
    }
    if (s->firstCall) {
        s->firstCall = 0;
        s->mixed = FFPickIntBufHandler(blk->form) == GetAccessPointerMix();
        s->width = int32_t(FFGetPixelWidth(blk->out));
    }
    FFBuffer *text = blk->in->buffer, *image = imageStream->buffer;
    if (!text || !image || s->width <= 0) {
        blk->status = eOutofInputData;
        return;
    }
    // Taken only once both lines are there, so the returns above hold no buffer. When the pool is
    // empty both lines stay in place for another call.
    FFBuffer *out = FFBufferGet(blk->pool);
    if (!out) {
        blk->status = eOutofOutputSpace;
        return;
    }
    int cursor = s->mixed ? overlay<ffrb::MixOps>(text->data, int(text->unitCount), image->data,
                                                  int(image->unitCount), out->data, s->width)
                          : overlay<ffrb::RleOps>(text->data, int(text->unitCount), image->data,
                                                  int(image->unitCount), out->data, s->width);
    IntBufContext c = 0;
    int units = (s->mixed ? GetAccessPointerMix() : GetAccessPointerRle())->GetUnitCount(&c, cursor);
    out->fill = uint32_t(units) * 16;
    // One more than the units counted in fill: 3 units give a fill of 48 bits and a unitCount of
    // 4.
    out->unitCount = uint32_t(units + 1);
    blk->out->buffer = out;
    // On an overlay planHeader tells the source not to release its line, so it is given back here,
    // after its runs were read. Clearing the pointer makes a call without a new image line answer
    // eOutofInputData.
    FFBufferRelease(blk->pool, image);
    imageStream->buffer = nullptr;
    s->lines++;
    blk->lineCount++;
    blk->status = ePixelRequestCompleted;
}

} // extern "C"
