/*
 * Drives one IP call-control port with operations decoded from a byte string and stops at the
 * first broken rule. RunIpccEventScript sets the port up from the first bytes, then takes an
 * operation, a channel and a call reference from Reader for each step. Packets the port sends
 * meanwhile reach check_request, which leaves its complaint in the Watch that the step loop looks
 * at afterwards. The same bytes always decode to the same operations.
 */
#include "ipcc_event_script.h"

#include <cstring>
#include <memory>

#include "ecc_ipcc.h"
#include "ecc_packet.h"
#include "tovk_ipcc.h"
#include "tovk_pkt.h"

namespace pyrn::testing {
namespace {

constexpr int kChannels = 3;
constexpr uint32_t kSlot = 11;

// Carries the port to the send hook and a complaint back. why stays null until a request breaks a
// rule; a later complaint in the same step replaces an earlier one.
struct Watch {
    CECC_IPCC *port = nullptr;
    const char *why = nullptr;
};

// Every request to the host module names a record in use.
bool check_request(void *ctx, CECC_DChannel *, const unsigned char *pkt, uint32_t len)
{
    auto *w = static_cast<Watch *>(ctx);
    // The copy is exactly len bytes long, so a memory checker can catch a parser that reads past
    // the packet's end.
    std::unique_ptr<unsigned char[]> copy(new unsigned char[len]);
    std::memcpy(copy.get(), pkt, len);
    args_packet a;
    std::memset(&a, 0, sizeof(a));
    a.pkt_buf = copy.get();
    a.pkt_len = len;
    if (TovkIntGetCmdFromPkt(&a) != 1 || TovkIntParseCmd(&a) != 0) {
        w->why = "the port sent a packet it cannot parse back";
        return true;
    }
    if (pkt[TOVK_PKT_OFF_DEST] != TOVK_IPCC_FACILITY)
        return true;  // a tone command to a DSP channel
    // Tags are read up to the first USER_REF, which must carry this port's slot and a reference
    // whose record is in use.
    while (TovkIntGetTaggedValues(&a) == 1) {
        if (a.tag_id != IP_CC_USER_REF_TAG)
            continue;
        const uint32_t ref = tovk_ipcc_tag_uint(&a);
        const CECC_DChannel::call_record *r = w->port->GetCallRecord(int32_t(tovk_ipcc_user_ref_cref(ref)));
        if (tovk_ipcc_user_ref_port(ref) != kSlot || r == nullptr || !r->in_use)
            w->why = "a request named a record that holds no call";
        return true;
    }
    w->why = "a request without USER_REF";
    return true;
}

// Reading past the end yields zeros, so an input that stops in mid-step still completes that step:
// with only the bytes 1 and 2 left, u32 gives 1 + 2 * 256 = 513.
struct Reader {
    const uint8_t *p;
    size_t n;
    bool more() const { return n > 0; }
    uint8_t u8()
    {
        if (n == 0)
            return 0;
        --n;
        return *p++;
    }
    uint32_t u32()
    {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i)
            v |= uint32_t(u8()) << (8 * i);
        return v;
    }
};

}  // namespace

bool RunIpccEventScript(const uint8_t *data, size_t size, const char **why)
{
    QZxEthernetInfo eth;
    std::memset(&eth, 0, sizeof(eth));
    Reader in{data, size};
    // A small range, so that port numbers run out.
    eth.media_port_min = 40000 + in.u8();
    // Bytes 5 and 30 give 40005 to 40011, seven numbers. The range can shrink to a single number,
    // while the check below looks at six places that may hold one.
    eth.media_port_max = eth.media_port_min + in.u8() % 24;
    eth.ip_preference = in.u8() % 4;
    eth.address_count = 1 + in.u8() % 2;
    std::strcpy(eth.primary_address, "192.0.2.1");
    std::strcpy(eth.secondary_address, "[2001:db8::1]");
    std::unique_ptr<CECC_DChannel> owner(CECC_DChannel::NewHostDChannel());
    auto *port = static_cast<CECC_IPCC *>(owner.get());
    // A port that cannot be set up leaves nothing to check and counts as a pass; why is written
    // only when the result is false.
    if (port == nullptr || !port->HostInitialise(nullptr, 3, kSlot, 1, kChannels, &eth, nullptr, false, 0))
        return true;
    Watch w;
    w.port = port;
    port->SetSendHookForTest(check_request, &w);
    for (int b = 0; b < kChannels; ++b) {
        port->GetBChannelRecord(b)->dsp_channel = 2 + b;
        port->GetBChannelRecord(b)->SetReject(false);
    }
    for (int step = 0; step < 256 && in.more(); ++step) {
        const uint8_t op = in.u8();
        const int b = in.u8() % (kChannels + 1);  // kChannels: an invalid one
        // The reference can equal the reported record count or exceed it by one, so values at the
        // table's edge occur too.
        int32_t cref = in.u8() % (port->GetCallRecSize() + 2);
        int err = 0;
        switch (op % 6) {
        case 0: {
            int32_t out = 0;
            (void)port->MakeCallEx(&out, b, "100", "200", 0, 0, true, false, 0, 0, 0, nullptr, &err, nullptr, 0, 0, 0,
                                   0, 1 + in.u8() % 6, 0, 1, 0, 0, 0);
            break;
        }
        // Arming uses the reference the port itself holds for the channel, not the script's cref.
        case 1: (void)port->EnableRingDetect(port->GetOurCrefFromBChannel(b, ECC_ACTIVE_CALL), b, 0, in.u8() & 1, &err); break;
        case 2: (void)port->DropCallEx(cref, in.u8(), &err, 0); break;
        case 3: (void)port->AnswerCallEx(cref, b, 0, &err, nullptr, nullptr, 0); break;
        case 4: {
            args_packet g;
            std::memset(&g, 0, sizeof(g));
            g.verb = TOVK_VERB_EVENT;
            g.specifier = 5 + in.u8() % 3;
            port->ProcessSigGenEvent(&g, b);
            break;
        }
        default: {
            // An event: code, then up to 12 tags of arbitrary id, type and
            // value; STACK_REF from a small set so that references match.
            EccCmd c(TOVK_VERB_EVENT, in.u8() % 32);
            if (in.u8() & 1)
                c.Int(IP_CC_STACK_REF_TAG, IP_CC_TYPE_U32, in.u8() % 3);
            const int tags = in.u8() % 12;
            for (int t = 0; t < tags; ++t) {
                const uint32_t id = in.u8() % 60;
                const uint8_t kind = in.u8();
                // The low bit of kind selects raw bytes, otherwise the remaining bits select the
                // integer type: kind 4 gives type 2, kind 6 gives type 0. The type need not suit
                // the id.
                if (kind & 1) {
                    char text[64];
                    const size_t len = in.u8() % sizeof(text);
                    for (size_t i = 0; i < len; ++i)
                        text[i] = char(in.u8());
                    c.Bytes(id, text, len);
                } else {
                    c.Int(id, (kind >> 1) % 3, in.u32());
                }
            }
            // An event that could not be built is dropped, but the checks below still run.
            if (c.ok()) {
                args_packet a = *c.pa();
                a.facility = TOVK_IPCC_FACILITY;
                (void)port->ProcessIPEvent(&a, cref);
            }
            break;
        }
        }
        if (w.why != nullptr) {
            *why = w.why;
            return false;
        }
        if (!port->ValidCallRecords()) {
            *why = "the call-record lists no longer hold together";
            return false;
        }
        // A B-channel's port numbers are its own and inside the range.
        for (int x = 0; x < kChannels; ++x)
            for (int e = 0; e < 2; ++e) {
                // -1 means no number is held, so it is exempt from both the range check and the
                // comparison with the other places.
                const int32_t v = port->PortNum(x, e);
                if (v != -1 && (v < eth.media_port_min || v > eth.media_port_max)) {
                    *why = "a media port number outside the range";
                    return false;
                }
                for (int y = 0; y < kChannels; ++y)
                    for (int f = 0; f < 2; ++f)
                        if (v != -1 && (x != y || e != f) && port->PortNum(y, f) == v) {
                            *why = "one media port number held twice";
                            return false;
                        }
            }
    }
    return true;
}

}  // namespace pyrn::testing
