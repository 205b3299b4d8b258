// Fuzz target of the IP call-control port's event intake: arbitrary
// facility-19 events and application requests against calls in several
// states (the script is ipcc_event_script.h).
#include <cstdint>
#include <cstdio>

#include "ipcc_event_script.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const char *why = nullptr;
    if (!pyrn::testing::RunIpccEventScript(data, size, &why)) {
        std::fprintf(stderr, "%s\n", why);
        __builtin_trap();
    }
    return 0;
}
