// Fuzz target of the RTCP parser: the input is the report data of a
// notification (up to the block's 1,500 bytes), parsed packet by packet
// until the parser refuses or nothing is left. Every position it leaves
// must lie inside the report, every SDES text pointer inside the packet
// just parsed, and the walk must end.
#include <cstdint>
#include <cstring>
#include <memory>

#include "tovk_rtpevent.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > TOVK_RTCP_REPORT_MAX)
        return 0;
    auto a = std::make_unique<args_rtp_event_control>();
    std::memset(a.get(), 0, sizeof(*a));
    std::memcpy(a->report, data, size);
    a->report_len = int32_t(size);
    a->report_pos = a->report;
    const unsigned char *end = a->report + size;
    for (int steps = 0;; ++steps) {
        if (steps > TOVK_RTCP_REPORT_MAX / 4)
            __builtin_trap();  // each packet takes at least one word
        const unsigned char *at = a->report_pos;
        if (TovkIntRtcpReportParse(nullptr, a.get()) != 0)
            break;
        if (a->report_pos != nullptr && (a->report_pos <= at || a->report_pos >= end))
            __builtin_trap();
        if (a->rtcp_type == TOVK_RTCP_SDES)
            for (int c = 0; c < a->count; ++c)
                for (int i = 0; i < a->body.sdes[c].items && i < TOVK_RTCP_SDES_ITEMS; ++i) {
                    const tovk_rtcp_sdes_item &it = a->body.sdes[c].item[i];
                    if (it.text < at || it.text + it.length > end)
                        __builtin_trap();
                }
        if (a->report_pos == nullptr)
            break;
    }
    return 0;
}
