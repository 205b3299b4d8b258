// The T.38 decoders on arbitrary bytes: the input as a UDPTL datagram in
// both syntaxes (in place and copied), then its primary and secondary IFPs
// as IFP packets, and the input itself as an IFP; each decoded value is
// encoded again.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "asn1rt.h"
#include "t38_coder.h"

namespace {

// Encodes a packet again only when its decode returned 0; the encoder's own result is ignored, so
// running out of room in its 1500 bytes does not end the run.
void decode_ifp(const T38Coder *c, const uint8_t *data, uint32_t size, uint16_t flags)
{
    RtContext x;
    if (rtInitContext(&x) != 0)
        return;
    // A field the datagram left out can arrive here with a null pointer; the static byte gives the
    // decoder a real address instead.
    static uint8_t kEmpty = 0;
    pu_setBuffer(&x, data ? const_cast<uint8_t *>(data) : &kEmpty, size, 1);
    x.flags |= flags;
    IFPPacket p = {};
    if (c->decodeIfp(&x, &p) == 0) {
        uint8_t out[1500];
        RtContext e;
        if (rtInitContext(&e) == 0) {
            pu_setBuffer(&e, out, sizeof out, 1);
            c->encodeIfp(&e, &p);
            rtFreeContext(&e);
        }
    }
    // Released only after the encode, as the decoded packet may still point into this context's
    // memory.
    rtFreeContext(&x);
}

void decode_udptl(const T38Coder *c, uint8_t *data, uint32_t size, uint16_t flags)
{
    RtContext x;
    if (rtInitContext(&x) != 0)
        return;
    pu_setBuffer(&x, data, size, 1);
    x.flags |= flags;
    UDPTLPacket u = {};
    int rc = c->decodeUdptl(&x, &u);
    // A datagram that ends early still has the IFPs it did yield decoded, but only a full decode
    // is encoded again. The zeroed u keeps fields never reached null or 0.
    if (rc == 0 || rc == RT_ERR_ENDOFBUF) {
        decode_ifp(c, u.primary_ifp_packet.data, u.primary_ifp_packet.numocts, flags);
        // The tag is tested first because the list pointer is a union member, valid only for
        // choice 1.
        if (u.error_recovery.t == 1 && u.error_recovery.u.secondary_ifp_packets)
            for (RtDListNode *n = u.error_recovery.u.secondary_ifp_packets->head; n; n = n->next) {
                const RtOctStr *o = static_cast<const RtOctStr *>(n->data);
                decode_ifp(c, o->data, o->numocts, flags);
            }
    }
    if (rc == 0) {
        uint8_t out[1500];
        RtContext e;
        if (rtInitContext(&e) == 0) {
            pu_setBuffer(&e, out, sizeof out, 1);
            c->encodeUdptl(&e, &u);
            rtFreeContext(&e);
        }
    }
    rtFreeContext(&x);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = zqasn_init_channels(1) == 0;
    // The limit equals the size of buf, so 1500 bytes are copied whole and 1501 are turned away.
    if (!ready || size > 1500)
        return 0;
    uint8_t buf[1500];
    memcpy(buf, data, size);
    for (const T38Coder *c : {t38_1998, t38_2002})
        for (uint16_t flags : {uint16_t(RT_FLAG_INPLACE), uint16_t(0)}) {
            decode_udptl(c, buf, uint32_t(size), flags);
            decode_ifp(c, buf, uint32_t(size), flags);
        }
    return 0;
}
