// Scaling between resolutions and widths, on runs: a line costs one step
// per input run. Vertically a line is given 0, 1 or more times so that the
// copies add up to the scaled height; horizontally each run is scaled with
// a running remainder, and a thin run that would vanish takes a pixel from
// its neighbour, so that thin black lines survive a reduction.
#include <cstring>

#include "ff_scale.h"
#include "ff_t4.h"

namespace {

// Codes other than 0 and 1 share the last factor. Only the ratio of two factors matters: at equal
// resolutions, going from code 1 to code 0 scales by 27/32.
uint32_t widthFactor(uint32_t code) { return code == 0 ? 27 : code == 1 ? 32 : 38; }

struct ScaleState {
    uint8_t firstCall;
    uint8_t mixed;
    // Times the current line is still to be handed on; 0 makes the next call take a new input
    // line.
    uint32_t copies;
    FFScaleParams params;
    // Either a pool buffer holding the scaled line or the input buffer itself with an extra lock;
    // it must stay valid while copies is above 0.
    FFBuffer *line;
};

// The output line being built: the writer's cursor and its last run.
struct OutLine {
    void *data;
    int cursor;
    IntBufContext ctx;
    int32_t count;   // pixels so far
    int32_t lastLen; // -1: nothing put yet
    int lastBlack;
};

// Appends n pixels, joining them to the last run when the colour is the same, so the output
// alternates colours even where an input run was dropped between two others.
template <class O> void outAdd(OutLine &o, int black, int32_t n)
{
    if (n <= 0)
        return;
    if (o.lastLen < 0) {
        // A line that starts black is written from unit 1, which leaves the zeroed unit 0 as an
        // empty white run, since readers expect white first.
        o.cursor = black ? O::PutRunLength(o.data, 1, n, 0) : O::PutRunLength(o.data, 0, n, 1);
        o.lastLen = n;
        o.lastBlack = black;
    } else if (black == o.lastBlack) {
        o.cursor = O::AddToLastRunLength(&o.ctx, o.data, o.cursor, n);
        o.lastLen += n;
    } else {
        o.cursor = O::PutRunLength(o.data, o.cursor, n, !black);
        o.lastLen = n;
        o.lastBlack = black;
    }
    o.count += n;
}

// Each run e becomes (R + e * Of) / If pixels and the remainder R passes to the next run, so
// rounding errors do not add up. With Of 1 and If 2, runs of 5 and 3 give 2 (R 1) and then 2 (R
// 0): 4 pixels for 8.
template <class O> void scaleLine(FFScaleParams *p, const void *in, int inUnits, void *out, int *outUnits)
{
    const int32_t W = int32_t(p->outWidth);
    const int64_t Of = p->outH, If = p->inH;
    // The input width is worked back from the output width: 864 pixels at 1 to 2 mean 1728. It
    // stays in the parameters for later lines.
    if (!p->inPixelsPerLine && Of)
        p->inPixelsPerLine = uint32_t(int64_t(W) * If / Of);
    const int32_t ppl = int32_t(p->inPixelsPerLine);
    memset(out, 0, 12);
    OutLine o = {out, 0, 0, 0, -1, 0};
    T4Reader rd;
    t4ReaderInit<O>(&rd, in, 0);
    int black = 0;
    bool ex;
    int32_t e = t4ReadWhole<O>(in, inUnits, &rd, 0, &ex);
    int64_t R = 0;
    int32_t taken = 0;
    while (!ex && Of && If) {
        bool nextEx;
        // One run is read ahead, so that a vanishing run can tell whether its successor is long
        // enough to give up a pixel.
        int32_t next = t4ReadWhole<O>(in, inUnits, &rd, !black, &nextEx);
        if (e > ppl)
            break;
        int64_t A = R + int64_t(e) * Of;
        int64_t n = A / If;
        R = A % If;
        if (n > W)
            break;
        if (n > 0) {
            outAdd<O>(o, black, int32_t(n));
        } else if (e > 0 && o.lastLen >= 0 && o.lastBlack != black) {
            // A thin run would vanish.
            if (o.lastLen > 1) {
                // The total stays the same: at 1 to 2, white 10 and black 1 give white 5, which is
                // cut to 4 and followed by black 1.
                o.cursor = O::FixLastRunLength(&o.ctx, o.data, o.cursor, o.lastLen - 1);
                o.lastLen--;
                o.count--;
                outAdd<O>(o, black, 1);
            } else if (!nextEx && R + int64_t(next) * Of >= If) {
                outAdd<O>(o, black, 1);
                R -= If; // the next run pays for the pixel
            }
        } else if (e > 0 && o.lastLen < 0 && !black) {
            // a white run vanishing at the start: the line starts black
        }
        taken += e;
        if (o.count >= W || taken >= ppl || nextEx)
            break;
        e = next;
        black ^= 1;
    }
    // Fit to the width.
    if (o.lastLen < 0) {
        outAdd<O>(o, 0, W);
    } else if (o.count < W) {
        outAdd<O>(o, 0, W - o.count);
    } else if (o.count > W) {
        // The count was below W before the last addition, so the excess is smaller than the last
        // run and at least one pixel of it remains.
        o.cursor = O::FixLastRunLength(&o.ctx, o.data, o.cursor, o.lastLen - (o.count - W));
    }
    IntBufContext c = 0;
    *outUnits = O::GetUnitCount(&c, o.cursor) + 1;
}

} // namespace

extern "C" {

uint32_t FFScaleSetup(FFScaleParams *p, bool withWidth, uint32_t inW, uint32_t inR, uint32_t outW, uint32_t outR)
{
    memset(p, 0, sizeof *p);
    p->outWidth = FFPixelWidth(outW, outR);
    if (inR == outR) {
        p->outV = p->inV = p->outH = p->inH = 1;
        if (inW == outW || !withWidth) {
            p->outH = p->inH = 0;
            return p->outWidth;
        }
    } else {
        p->outH = FFGetHorizontalPixelResolution(outR) / 100;
        p->inH = FFGetHorizontalPixelResolution(inR) / 100;
        p->outV = FFGetVerticalPixelResolution(outR) / 100;
        p->inV = FFGetVerticalPixelResolution(inR) / 100;
    }
    // A width change scales both directions, so the page keeps its proportions.
    if (inW != outW && withWidth) {
        p->inH *= widthFactor(inW);
        p->inV *= widthFactor(inW);
        p->outH *= widthFactor(outW);
        p->outV *= widthFactor(outW);
    }
    // Equal factors are set to 0, which lets the coder pass the input buffer on without rewriting
    // its runs.
    if (p->outH == p->inH)
        p->outH = p->inH = 0;
    return p->outWidth;
}

// The remainder kept in sum spreads the copies evenly: at 3 to 2 successive lines get 1, 2, 1, 2
// copies, at 1 to 2 they get 0, 1, 0, 1.
uint32_t FFScaleUpdateVert(FFScaleParams *p)
{
    if (p->inV == 0)
        return 1;
    p->sum += p->outV;
    uint32_t copies = p->sum / p->inV;
    p->sum %= p->inV;
    return copies;
}

// Matches the total of FFScaleUpdateVert from a zero sum: 7 rows at 3 to 2 give 10. The product is
// taken in 64 bits so that it cannot overflow.
uint32_t FFScaleCalcVertExtent(const FFScaleParams *p, uint32_t rows)
{
    return p->inV ? uint32_t(uint64_t(rows) * p->outV / p->inV) : rows;
}

bool FFScaleNeedHorzScale(const FFScaleParams *p) { return p->outH != 0 && p->inH != 0; }

void FFScaleHorizontal(const IntBufHandler *h, FFScaleParams *p, const void *in, int inUnits, void *out, int *outUnits)
{
    if (h == GetAccessPointerMix())
        scaleLine<ffrb::MixOps>(p, in, inUnits, out, outUnits);
    else
        scaleLine<ffrb::RleOps>(p, in, inUnits, out, outUnits);
}

bool FFScaleCoderModuleInit(uint32_t size) { return size >= 48 && size >= sizeof(ScaleState); }

void FFScaleCoderInit(void *state, uint32_t)
{
    ScaleState *s = static_cast<ScaleState *>(state);
    memset(s, 0, sizeof *s);
    s->firstCall = 1;
}

void FFScaleCoderProcess(void *state, FFCoderBlock *blk)
{
    ScaleState *s = static_cast<ScaleState *>(state);
    if (blk->endOfInput || !blk->in || !blk->out) {
        blk->status = eInputLineDropped;
        return;
    }
    if (s->firstCall) {
        s->firstCall = 0;
        // The factors are fixed by the codes the streams carry at the first line; later changes to
        // those codes have no effect until the state is initialised again.
        FFScaleSetup(&s->params, true, blk->in->widthCode, blk->in->resCode, blk->out->widthCode, blk->out->resCode);
        s->mixed = FFPickIntBufHandler(blk->form) == GetAccessPointerMix();
    }
    FFBuffer *ib = blk->in->buffer;
    if (s->copies == 0) {
        s->copies = FFScaleUpdateVert(&s->params);
        if (s->copies == 0 || !ib) {
            s->copies = 0;
            blk->status = eInputLineDropped;
            return;
        }
        if (FFScaleNeedHorzScale(&s->params)) {
            s->line = FFBufferGet(blk->pool);
            if (!s->line) {
                s->copies = 0;
                blk->status = eInputLineDropped;
                return;
            }
            int units = 0;
            FFScaleHorizontal(s->mixed ? GetAccessPointerMix() : GetAccessPointerRle(), &s->params, ib->data,
                              int(ib->unitCount), s->line->data, &units);
            s->line->unitCount = uint32_t(units);
            s->line->fill = uint32_t(units) * 16;
        } else {
            s->line = ib;
            FFBufferLock(ib);
        }
        // Every handover can cost one reference to the output line and one to the input, so 3
        // copies need 2 more locks on each. An unscaled line is both, and takes both locks.
        for (uint32_t k = 1; k < s->copies; k++) {
            FFBufferLock(s->line);
            FFBufferLock(ib);
        }
    }
    s->line->firstUnit = 0;
    s->line->read = 0;
    blk->out->buffer = s->line;
    blk->lineCount++;
    s->copies--;
    // While copies remain, eLineRepeated has the scheduler come back to this stage once the output
    // stage has accepted the line.
    blk->status = s->copies ? eLineRepeated : ePixelRequestCompleted;
}

} // extern "C"
