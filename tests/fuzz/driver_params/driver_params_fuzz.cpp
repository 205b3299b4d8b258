// libFuzzer target of the driver parameter loader: arbitrary bytes as a
// parameter file, then the configuration record through the core's checks.
#include <cstddef>
#include <cstdint>
#include <cstdio>

extern "C" {
#include "varnel_params.h"
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    varnel_params p;
    tovk_config_info_t c;
    char err[256];

    varnel_params_init(&p);
    FILE *f = fmemopen(const_cast<uint8_t *>(data), size, "r");
    if (f == nullptr)
        return 0;
    if (varnel_params_load_stream(&p, f, "fuzz", err, sizeof(err)) == 0)
        varnel_params_to_config(&p, &c, err, sizeof(err));
    std::fclose(f);
    return 0;
}
