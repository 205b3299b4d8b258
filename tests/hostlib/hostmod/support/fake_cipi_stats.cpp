// CIPI_GetStats of the fake library (left out of the variant without it).
#include "fake_cipi.h"

extern "C" __attribute__((visibility("default"))) FakeCipiScript *fake_cipi_script();

extern "C" __attribute__((visibility("default"))) int32_t CIPI_GetStats(CIPI_stats *stats)
{
    ++fake_cipi_script()->calls;
    if (stats != nullptr)
        stats->sent = 11;
    return fake_cipi_script()->result;
}
