// T.434 parser on hostile messages (an fmemopen stream), with an
// attribute function that reads raw content as an application does: a
// definite element up to its length, an indefinite one a few bytes. The
// first input byte picks raw_content and tag_compat.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "tovk_t434.h"

namespace {

int attribute(uint32_t tag, uint32_t type, int32_t length, void *data, void *)
{
    if (tag != T434_DATA_FILE_CONTENT && (type == T434_END_OF_SEQ || type == 2 || type == 24))
        return 0;
    if (tag != T434_DATA_FILE_CONTENT && (type == 3 || type == 6 || type == 25 || type == 4)) {
        // a NUL-terminated string of length bytes
        volatile size_t n = std::strlen(static_cast<const char *>(data));
        (void)n;
        return 0;
    }
    unsigned char buf[256];
    const size_t want = length == INT32_MAX ? 3 : size_t(length) < sizeof(buf) ? size_t(length) : sizeof(buf);
    (void)std::fread(buf, 1, want, static_cast<FILE *>(data));
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    _tovk_api_ver_compiled = ZQ_API_VERSION;
    FILE *fp = fmemopen(const_cast<uint8_t *>(data + 1), size - 1, "rb");
    if (fp == nullptr)
        return 0;
    args_t434 a;
    std::memset(&a, 0, sizeof(a));
    a.fp = fp;
    a.parse_func = attribute;
    a.raw_content = data[0] & 1;
    a.tag_compat = (data[0] >> 1) & 1;
    (void)TovkIntT434ParseFile(&a);
    std::fclose(fp);
    return 0;
}
