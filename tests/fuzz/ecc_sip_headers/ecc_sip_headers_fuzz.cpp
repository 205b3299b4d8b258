// Fuzz target of the SIP header buffer. The input: two bytes of buffer
// size, then chunks of {flags byte, length byte, data}; the chunks come
// from the module and are added as a wait adds them. Every node the list
// ends up with must lie inside the buffer with its strings ended there.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "ecc_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    const size_t buf_size = (size_t(data[0]) | size_t(data[1]) << 8) % 2048;
    data += 2;
    size -= 2;
    std::unique_ptr<LINE_STRUCT> line(new LINE_STRUCT());
    std::vector<char> buf(buf_size);
    args_cc cc{};
    cc.sip_headers_buf = buf.empty() ? nullptr : buf.data();
    cc.sip_headers_buf_size = static_cast<uint32_t>(buf_size);
    EccSipCollection col;
    const bool start_any = buf_size & 1;
    while (size >= 2) {
        const uint32_t flags = data[0];
        size_t len = data[1] * 4u;
        data += 2;
        size -= 2;
        if (len > size)
            len = size;
        EccSipChunk chunk{static_cast<uint32_t>(len), flags, data};
        EccCollectSIPHeaderChunk(line.get(), &cc, chunk, &col, start_any);
        data += len;
        size -= len;
    }
    if (cc.sip_headers_buf_size == ECC_SIP_BUF_OVERFLOW || !col.started || buf_size < ECC_SIP_BUF_MIN)
        return 0;
    // Walk the list: every node and its strings inside the buffer.
    const char *at = buf.data() + 4;
    for (int i = 0; at != nullptr && i < 4096; ++i) {
        if (at < buf.data() || at + sizeof(EccSipHeaderNode) > buf.data() + buf.size())
            __builtin_trap();
        EccSipHeaderNode n;
        std::memcpy(&n, at, sizeof(n));
        for (const char *s : {static_cast<const char *>(n.name), static_cast<const char *>(n.value)}) {
            if (s == nullptr)
                continue;
            if (s < buf.data() || s >= buf.data() + buf.size() ||
                std::memchr(s, 0, static_cast<size_t>(buf.data() + buf.size() - s)) == nullptr)
                __builtin_trap();
        }
        at = reinterpret_cast<const char *>(n.next);
    }
    EccCalculateSIPHeaderBufferMemoryUsed(&cc);
    if (cc.sip_headers_buf_size > buf_size)
        __builtin_trap();
    return 0;
}
