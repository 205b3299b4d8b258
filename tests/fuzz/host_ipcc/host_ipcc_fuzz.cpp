// Fuzz target of the host module's IP call-control facility. The input is
// a stream of steps, each a kind byte and its data:
//   0: a board packet (length byte pair, bytes) through the module's packet
//      path and the facility's request reader and dispatch;
//   1: a library event: a whole CIPI_evt from the input (pointers included;
//      the host reads references only as handles and follows header
//      pointers only inside its own copy);
//   2: a timer expiry with a context word;
//   3: a call-switch reply with a context word and a result;
//   4: a library error of a data length from the input;
//   5: a request formed from the input (code, then tags: id, and a text
//      or a 32-bit value), sent to the facility as a board packet.
// The facility runs without a library and without a driver session (every
// command it sends fails, every packet it sends is refused), on the
// caller's thread, as its task would run it. After each step the lists
// must hold only valid records, each on one list.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "cipi_api.h"
#include "ecc_packet.h"
#include "fuzz_input.h"
#include "host_call_record.h"
#include "host_ipcc.h"
#include "host_module.h"
#include "host_msg_factory.h"
#include "tovk_ipcc.h"
#include "tovk_pkt.h"

namespace {

// Module 5 is a virtual board module of 30 ordinals from 1.
void module5(void *, args_addr_info *info)
{
    if (info->mod_num == 5)
        info->exists = 1, info->bus_type = 3, info->ordinal_start = 1, info->num_ordinals = 30;
}

bool lists_sound(CHostIPCC &f)
{
    int seen = 0;
    for (HCRList *l : {&f.GetActiveList(), &f.GetWaitingList(), &f.GetPendingList()}) {
        int n = 0;
        for (CHostCallRecord *r = l->GetHead(); r != nullptr && n <= 100000; r = r->next(), ++n)
            if (!CHostCallRecord::ValidCallRecord(r) || f.FindRecord(r->Reference()) != r)
                return false;
        if (n != l->GetSize())
            return false;
        seen += n;
    }
    return size_t(seen) == f.GetReferences().Used();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    pyrn::fuzz::FuzzInput in(data, size);
    QZxHostModuleInfo *rec = new QZxHostModuleInfo;
    std::memset(rec, 0, sizeof *rec);
    rec->module_id = 1;
    rec->inbound_call_timeout = 5000;
    rec->routing_rule_count = 1;
    rec->routing_rules[3].rule_index = 3;
    rec->routing_rules[3].rule_valid = 1;
    rec->routing_rules[3].min_channel = 1;
    rec->routing_rules[3].max_channel = 4;
    std::snprintf(rec->routing_rules[3].called_address, 256, "%s", "55x");
    if (in.byte() & 1)
        rec->routing_rule_count = 0, rec->routing_rules[3].rule_valid = 0;
    {
        CHostModule hm;
        (void)hm.SetSettings(*rec);
        CHostIPCC *f = new CHostIPCC;
        f->SetOrdinalQuery(module5, nullptr);
        (void)f->Create(&hm, 1);  // no library key: not attached, rules read
        CHostMsgFactory *factory = CHostMsgFactory::Instance();
        for (int steps = 0; in.more() && steps < 64; ++steps) {
            switch (in.byte() % 6) {
            case 0: {
                uint8_t bytes[CPyrnPacket::kBufferSize];
                const size_t want = in.word() % (TOVK_PKT_MAX_SIZE + 1);
                const size_t n = in.bytes(bytes, sizeof bytes, want);
                args_packet pa;
                std::memset(&pa, 0, sizeof pa);
                pa.pkt_buf = bytes;
                pa.pkt_len = uint32_t(n);
                CPyrnPacket *p = factory != nullptr ? factory->GetPacket() : nullptr;
                if (p == nullptr || !p->Copy(&pa)) {
                    if (p != nullptr)
                        factory->ReturnPacket(p);
                    break;
                }
                // the module's packet path (no facility is attached: it
                // hands the packet back), then the facility's own
                if (hm.ProcessPacket(p))
                    f->ProcessNewPacket(p);
                else
                    factory->ReturnPacket(p);
                break;
            }
            case 1: {
                std::unique_ptr<CIPI_evt> e(new CIPI_evt);
                std::memset(e.get(), 0, sizeof *e);
                (void)in.bytes(reinterpret_cast<uint8_t *>(e.get()), sizeof *e, in.word());
                // the handles the facility gave out, now and then
                if (in.byte() & 1) {
                    if (CHostCallRecord *r = f->GetActiveList().GetHead())
                        e->call_reference = reinterpret_cast<void *>(uintptr_t(r->Reference()));
                }
                f->ProcessInternalEvent(1, e.get(), sizeof *e);
                break;
            }
            case 2: {
                const uint32_t ctx = uint32_t(in.word()) | (uint32_t(in.word()) << 16);
                f->ProcessTimer(reinterpret_cast<void *>(uintptr_t(ctx)), in.word());
                break;
            }
            case 3: {
                const uint32_t ctx = uint32_t(in.word()) | (uint32_t(in.word()) << 16);
                EccCmd c(TOVK_VERB_EVENT, 2);
                c.Int(10, TOVK_TYPE_LONG, in.byte()).Int(TOVK_COM_HOST_CONTEXT, TOVK_TYPE_LONG, ctx);
                args_packet pa = *c.pa();
                if (c.ok() && TovkIntParseCmd(&pa) == 0)
                    f->ProcessEvent(2, &pa);
                break;
            }
            case 5: {
                EccCmd c(TOVK_VERB_REQUEST, in.byte() % 22);
                const int tags = in.byte() % 12;
                for (int t = 0; t < tags; ++t) {
                    const uint32_t id = in.byte() % 60;
                    if (tovk_ipcc_tag_type(id) == IP_CC_TYPE_TEXT) {
                        const std::string text = in.text(in.byte() % 24, "0123456789x:@.sip");
                        c.Text(id, text.c_str(), text.size());
                    } else {
                        c.Int(id, TOVK_TYPE_LONG, uint32_t(in.word()) | (uint32_t(in.word()) << 16));
                    }
                }
                args_packet *pa = c.pa();
                if (!c.ok() || factory == nullptr)
                    break;
                unsigned char pkt[CPyrnPacket::kBufferSize];
                pa->dest = m_tovk_addr{TOVK_FAC_IP_CC, 1, 0x81, 0};
                pa->reply = m_tovk_addr{TOVK_FAC_IP_CC, 2, 5, 0};
                pa->reply_fac = 1;
                pa->pkt_flags = 0;
                pa->pkt_buf = pkt;
                const int hdr = TovkIntFormPktHeader(pa);
                if (hdr < 0 || uint32_t(hdr) + pa->cmd_len > sizeof pkt)
                    break;
                std::memcpy(pkt + hdr, pa->cmd_ptr, pa->cmd_len);
                pa->pkt_len = uint32_t(hdr) + pa->cmd_len;
                CPyrnPacket *p = factory->GetPacket();
                if (p == nullptr)
                    break;
                if (p->Copy(pa))
                    f->ProcessNewPacket(p);
                else
                    factory->ReturnPacket(p);
                break;
            }
            default: {
                uint8_t b[8] = {};
                const size_t n = in.bytes(b, sizeof b, in.byte() % 9);
                f->ProcessInternalEvent(2, b, uint32_t(n));
                break;
            }
            }
            if (!lists_sound(*f)) {
                std::fprintf(stderr, "call record lists unsound\n");
                __builtin_trap();
            }
        }
        delete f;  // resets and frees every record
    }
    delete rec;
    return 0;
}
