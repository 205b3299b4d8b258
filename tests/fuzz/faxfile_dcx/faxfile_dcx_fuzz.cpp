// DCX and raw files on hostile input (an fmemopen stream): the page table
// stepped through as the send path does it, each page's extent found and
// its bytes read, and the zqg3 header readers on the start of the input.
// Every page found must lie within the file.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "dcx_file.h"
#include "tovk_rawfax.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (_tovk_check_zqg3(data, uint32_t(size))) {
        (void)_tovk_get_res_from_zqg3(data);
        (void)_tovk_get_width_from_zqg3(data);
    }
    if (size == 0)
        return 0;
    FILE *f = fmemopen(const_cast<uint8_t *>(data), size, "rb");
    if (f == nullptr)
        return 0;
    static unsigned char buf[8048];
    for (int page = 0; page < TOVK_DCX_TABLE_ENTRIES; ++page) {
        RES res{};
        uint32_t entry, offset, length;
        long next;
        if (pyrn::dcx::next_entry(f, &entry, &res) != 1)
            break;
        if (pyrn::dcx::page_extent(f, &offset, &length, &next, &res) != 0)
            break;
        if (uint64_t(offset) + length > size || offset < TOVK_DCX_FIRST_PAGE)
            std::abort();
        for (uint32_t left = length; left > 0;) {
            const size_t n = std::fread(buf, 1, left < sizeof(buf) ? left : sizeof(buf), f);
            if (n == 0)
                break;
            left -= uint32_t(n);
        }
        if (std::fseek(f, next, SEEK_SET) != 0)
            break;
    }
    std::fclose(f);
    return 0;
}
