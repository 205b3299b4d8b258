// Fuzz target of the decoders of the call-control events a line receives
// from a module: the input is one command's tag bytes, decoded as a state
// change, a CONNECT and a LOOP_CUR_LOST. Every text must come out ended
// within its field and a SIP block within its 900 bytes.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "ecc_client.h"
#include "ecc_proto.h"
#include "tovk_pkt.h"

namespace {

void ended(const char *s, size_t size)
{
    if (std::memchr(s, 0, size) == nullptr)
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > TOVK_PKT_MAX_SIZE)
        return 0;
    std::vector<unsigned char> tags(data, data + size);
    std::unique_ptr<LINE_STRUCT> line(new LINE_STRUCT());
    args_packet pkt;
    std::memset(&pkt, 0, sizeof(pkt));
    pkt.facility = TOVK_FAC_ECC;
    pkt.verb = TOVK_VERB_EVENT;
    pkt.specifier = ECCEV_BCHANNEL_STATE_CHANGE;
    pkt.tag_ptr = tags.data();
    pkt.tags_left = static_cast<uint32_t>(tags.size());
    auto ev = std::make_unique<EccCallEvent>();
    int enabled = 0, needs_cp = 0;
    GetStateChangeInfo(line.get(), &pkt, ev.get(), &enabled, &needs_cp);
    for (const char *s : {ev->called, ev->calling, ev->redirect, ev->original, ev->called_sub, ev->calling_sub,
                          ev->connected_num, ev->sip_call_id})
        ended(s, 256);
    ended(ev->name, sizeof(ev->name));
    ended(ev->referred_id, sizeof(ev->referred_id));
    if (ev->sip_len > sizeof(ev->sip_data))
        __builtin_trap();
    EccCpInfo cp{};
    (void)ProcessConnectEvent(line.get(), ev.get(), &cp, &pkt);
    ended(ev->name, sizeof(ev->name));
    ended(ev->connected_num, sizeof(ev->connected_num));
    ended(ev->outbound_sip_call_id, sizeof(ev->outbound_sip_call_id));
    EccDecodeLoopCurLost(&pkt, ev.get());
    return 0;
}
