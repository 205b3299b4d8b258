// Fuzz target of the host library's packet reader: arbitrary bytes as a
// received packet, read command by command, tag by tag, with the integer
// reader on every value and nested lists walked a few levels deep. The
// first byte selects the packet version (bit 0) and where the facility is
// taken from (bit 1); the rest is the packet.
#include <cstdint>
#include <cstring>
#include <vector>

#include "tovk_pkt.h"

namespace {

void read_tags(args_packet *a, int depth)
{
    // Bounded: every step consumes at least one byte of the command.
    while (TovkIntGetTaggedValues(a) == 1) {
        if (a->tag_data_ptr == nullptr)
            continue;
        if ((a->tag_type & TOVK_TYPE_SIZE_MASK) == TOVK_TYPE_LIST && depth < 4) {
            args_packet inner;
            std::memset(&inner, 0, sizeof(inner));
            inner.verb = TOVK_VERB_SET;
            inner.tag_ptr = a->tag_data_ptr;
            inner.tags_left = a->tag_data_len;
            read_tags(&inner, depth + 1);
            continue;
        }
        args_packet v = *a;
        while (v.tag_data_len > 0 && v.res.status == 0)
            (void)TovkIntParseTaggedValueInt(&v);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    _tovk_pkt_version = data[0] & 1;
    // A copy of exactly the packet's size, so a read past it is caught.
    std::vector<unsigned char> pkt(data + 1, data + size);
    args_packet a;
    std::memset(&a, 0, sizeof(a));
    a.pkt_buf = pkt.data();
    a.pkt_len = static_cast<uint32_t>(pkt.size());
    a.fac_from_dest = (data[0] >> 1) & 1;
    while (TovkIntGetCmdFromPkt(&a) == 1) {
        if (TovkIntParseCmd(&a) != 0)
            break;
        if (a.verb != TOVK_VERB_DATA)
            read_tags(&a, 0);
    }
    return 0;
}
