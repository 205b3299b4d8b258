// Fuzz target of the country parameter file's reader: the input is the
// file; the first two bytes are the country code the line asks for. The
// line's record is either the USA record or 202 bytes of the file.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "config.h"
#include "tovk_line.h"

using namespace pyrn::config;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    auto *line = static_cast<LINE_STRUCT *>(std::calloc(1, sizeof(LINE_STRUCT)));
    std::memcpy(&of(line), &default_config(), sizeof(UserConfig));
    of(line).country_code = uint32_t(data[0]) | uint32_t(data[1]) << 8;
    std::memcpy(line->phone_params, usa_country_record(), TOVK_PHONE_PARAMS_SIZE);
    read_country_bytes(line, data + 2, size - 2, "fuzz");
    process_params(line);
    const int8_t rec = static_cast<int8_t>(line->phone_params[kPhoneRecLevel]);
    const int8_t lvl = static_cast<int8_t>(line->phone_params[kPhoneDataLevel]);
    if (rec < -88 || rec > -68 || lvl < -50 || lvl > 0)
        std::abort();
    std::free(line);
    return 0;
}
