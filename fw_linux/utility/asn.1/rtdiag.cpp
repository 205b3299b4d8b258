// Diagnostic output of the PER run time: off at start, switched for the
// whole process; the coders' "start" and "end" lines and hex dumps print
// only while it is on.
#include <atomic>
#include <cstdarg>
#include <cstdio>

#include "asn1rt.h"

namespace {

std::atomic<int> g_diag{0};

} // namespace

extern "C" {

void rtSetDiag(int on) { g_diag.store(on ? 1 : 0, std::memory_order_relaxed); }
int rtGetDiag(void) { return g_diag.load(std::memory_order_relaxed); }

void rtdiag(const char *fmt, ...)
{
    if (!rtGetDiag())
        return;
    va_list ap;
    va_start(ap, fmt);
    vprintf(fmt, ap);
    va_end(ap);
}

void rtDiagHexDump(const uint8_t *data, uint32_t count)
{
    if (rtGetDiag())
        rtHexDump(data, count);
}

} // extern "C"
