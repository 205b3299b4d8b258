// The two run-buffer forms behind IntBufHandler, and the process-wide
// run-buffer selector.
//
// Run-length form: unit i (16 bits) is a white run for even i and a black
// run for odd i; the unit after the last run holds 0. The writer's cursor
// names the unit after the last run.
//
// Mixed form: 32-bit run units and pixel units (see ff_coder.h). Short runs
// share pixel units of up to 26 pixels; the writer's cursor names the unit
// that holds the last run; the unit after the last one in use holds 0. A
// reader keeps the unit index and, as its context, the pixels of the
// current pixel unit not read yet. A run that continues across units is
// read as one piece per unit.
#include <atomic>

#include "ff_coder.h"
#include "ff_intbuf_ops.h"

namespace {

template <class O> constexpr IntBufHandler table()
{
    return {O::InitEmptyIntBufContext, O::InitFullIntBufContext, O::PutRunLength,     O::MoveBack,
            O::GetRunLength,           O::GetRunLengthAndAdvance, O::GetLastRunLength, O::FixLastRunLength,
            O::AddToLastRunLength,     O::DelLastRunLength,      O::GetPrevRunLength, O::GetCurColor,
            O::GetUnitCount,           O::MemSet,                O::MemCpy,           O::IsEmpty};
}
const IntBufHandler kRle = table<ffrb::RleOps>();
const IntBufHandler kMix = table<ffrb::MixOps>();

// Written under the formatter's resource lock at acquisition, read by the
// coders on the formatter task.
std::atomic<uint32_t> g_whichIntFormat{0};

} // namespace

extern "C" {

const IntBufHandler *GetAccessPointerRle(void) { return &kRle; }
const IntBufHandler *GetAccessPointerMix(void) { return &kMix; }

uint32_t FFWhichIntFormat(void) { return g_whichIntFormat.load(std::memory_order_relaxed); }
void FFSetWhichIntFormat(uint32_t selector) { g_whichIntFormat.store(selector, std::memory_order_relaxed); }

// The selector forces the mixed form on any chain, the run-length form only
// on chains of 400 dpi or less (their lines fit a page buffer's 4866
// units): a chain in the mixed form stays mixed.
const IntBufHandler *GetIntBufHandler(uint32_t kind)
{
    if (FFWhichIntFormat() == 2)
        kind = 2;
    return kind == 1 ? &kRle : &kMix;
}

const IntBufHandler *FFPickIntBufHandler(uint32_t form) { return GetIntBufHandler(form == 1 ? 1 : 2); }

} // extern "C"
