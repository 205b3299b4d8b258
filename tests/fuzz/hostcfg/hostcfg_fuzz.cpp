// Fuzz target of the user configuration file's line parser: the input is
// split at newlines and every piece is one configuration line of a line
// whose record starts from the defaults; the first byte picks the line's
// unit (channel lines) and the no-fonts flag. Afterwards the record's texts
// must still end within their fields and every font name is freed.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config.h"
#include "tovk_line.h"
#include "tovk_os.h"

using namespace pyrn::config;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    auto *line = static_cast<LINE_STRUCT *>(std::calloc(1, sizeof(LINE_STRUCT)));
    line->unit = data[0] & 0x07;
    const bool no_fonts = (data[0] & 0x08) != 0;
    std::memcpy(&of(line), &default_config(), sizeof(UserConfig));
    std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string one = text.substr(start, end - start);
        (void)process_line(line, one.c_str(), no_fonts);
        start = end + 1;
    }
    const UserConfig &c = of(line);
    if (strnlen(c.zq_cparm, kTextLen) == kTextLen || strnlen(c.call_control, kTextLen) == kTextLen ||
        strnlen(c.pcpm_table, kTextLen) == kTextLen || strnlen(c.id_string, kIdLen) == kIdLen)
        std::abort();
    _tovk_free_user_config_values(line);
    std::free(line);
    return 0;
}
