// Fuzz target of the call record. Each input makes a facility (no library,
// no driver session: every command fails, every packet is refused) with
// two records: one bound to a board channel on the active list, one of an
// inbound call no channel took on the pending list, each in a state from
// the input; the scripted media controller answers as the input says. The
// steps then hand either record
//   0: a whole CIPI_evt from the input (pointers included: the record
//      follows header pointers only inside its own rebased copy);
//   1: a request code with a CIPI_cmd from the input;
//   2: a switch result; 3: a timer id; 4: a service of the controller
//      (inbound call, call active, media refused, media failure, release).
// A record the deletion rule destroyed is not used again; after each step
// the lists must hold only valid records, each named by its reference.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "cipi_api.h"
#include "fuzz_input.h"
#include "host_call_record.h"
#include "host_ipcc.h"
#include "host_module.h"
#include "scripted_media_controller.h"

namespace {

bool lists_sound(CHostIPCC &f)
{
    int seen = 0;
    for (HCRList *l : {&f.GetActiveList(), &f.GetWaitingList(), &f.GetPendingList()}) {
        int n = 0;
        for (CHostCallRecord *r = l->GetHead(); r != nullptr && n <= 1000; r = r->next(), ++n)
            if (!CHostCallRecord::ValidCallRecord(r) || f.FindRecord(r->Reference()) != r)
                return false;
        if (n != l->GetSize())
            return false;
        seen += n;
    }
    return size_t(seen) == f.GetReferences().Used();
}

CHostCallRecord::CallState state_of(uint8_t b)
{
    static const CHostCallRecord::CallState states[] = {
        CHostCallRecord::Inactive,          CHostCallRecord::WaitForCall,       CHostCallRecord::InboundDetected,
        CHostCallRecord::OutboundStarted,   CHostCallRecord::OutboundInitiated, CHostCallRecord::OutboundAlerting,
        CHostCallRecord::InboundAnswering,  CHostCallRecord::Active,            CHostCallRecord::Clearing,
        CHostCallRecord::Idle,              CHostCallRecord::Releasing,         CHostCallRecord::DNSLookupInitiated,
        CHostCallRecord::OutboundProceeding, CHostCallRecord::SettingUserHeaders};
    return states[b % (sizeof(states) / sizeof(states[0]))];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    pyrn::fuzz::FuzzInput in(data, size);
    pyrn::testing::MediaScript script;
    const uint8_t s = in.byte();
    script.inbound_offer = s & 1;
    script.outbound_offer = s & 2;
    script.setup_at_once = s & 4;
    script.media_connected = s & 8;
    script.media_inactive = s & 16;
    script.clearing = s & 32;
    script.offer_allowed = s & 64;
    script.active_media_record = s & 128;
    script.offer_crypto = in.byte() & 1;
    pyrn::testing::MediaControllerScript::Get().Reset(script);
    std::unique_ptr<QZxHostModuleInfo> rec(new QZxHostModuleInfo);
    std::memset(rec.get(), 0, sizeof *rec);
    rec->module_id = 1;
    rec->inbound_call_timeout = 5000;
    QZxSRTPInfo srtp{};
    std::snprintf(srtp.srtp_crypto_suite, sizeof srtp.srtp_crypto_suite, "%s", "AES_CM_128_HMAC_SHA1_80");
    srtp.srtp_num_keys = in.byte();
    if (in.byte() & 1)
        rec->srtp = &srtp;
    {
        CHostModule hm;
        (void)hm.SetSettings(*rec);
        CHostIPCC *f = new CHostIPCC;
        (void)f->Create(&hm, 1);
        const m_tovk_addr cc{TOVK_FAC_IP_CC, 2, 5, 0};
        auto *bound = new CHostCallRecord(f, 5, 3, 4000, 4002, "127.0.0.1", 2, "::1", 10, &cc);
        f->GetActiveList().AddToTail(bound);
        bound->SetCallState(state_of(in.byte()));
        bound->SetMediaIpFamilyPreference(in.byte() % 5);
        bound->SetCallDirection(CHostCallRecord::CallDirection(in.byte() % 3));
        if (in.byte() & 1)
            bound->SetCipiRef(reinterpret_cast<void *>(uintptr_t(0x100)));
        auto *pending = new CHostCallRecord(f, 0, 0, 0, 0, "", 2, "", 2, nullptr);
        f->GetPendingList().AddToTail(pending);
        pending->SetCallState(state_of(in.byte()));
        pending->SetCipiRef(reinterpret_cast<void *>(uintptr_t(0x200)));
        const uint32_t refs[2] = {bound->Reference(), pending->Reference()};
        for (int steps = 0; in.more() && steps < 48; ++steps) {
            const uint8_t kind = in.byte();
            CHostCallRecord *r = f->FindRecord(refs[kind & 1]);
            if (r == nullptr)
                continue;
            switch ((kind >> 1) % 5) {
            case 0: {
                std::unique_ptr<CIPI_evt> e(new CIPI_evt);
                std::memset(e.get(), 0, sizeof *e);
                (void)in.bytes(reinterpret_cast<uint8_t *>(e.get()), sizeof *e, in.word());
                e->event = in.byte() % 30;
                r->ProcessCRInternalEvent(e.get());
                break;
            }
            case 1: {
                std::unique_ptr<CIPI_cmd> c(new CIPI_cmd);
                std::memset(c.get(), 0, sizeof *c);
                (void)in.bytes(reinterpret_cast<uint8_t *>(c.get()), sizeof *c, in.word());
                r->ProcessCRRequest(in.byte() % 24, c.get());
                break;
            }
            case 2: r->ProcessSwitchEvent(in.byte()); break;
            case 3: r->ProcessTimerEvent(in.word()); break;
            default:
                switch (in.byte() % 6) {
                case 0: r->NotifyInboundCallReceived(); break;
                case 1: r->ProcessCallActive(); break;
                case 2: r->MediaRefused(in.byte()); break;
                case 3: r->NotifyMediaFailure(); break;
                case 4: r->ProcessMediaOfferEvent(); r->ProcessSIPHeadersEvent(); break;
                default: r->ContinueCallProcessing(); break;
                }
                break;
            }
            if (!lists_sound(*f)) {
                std::fprintf(stderr, "call record lists unsound\n");
                __builtin_trap();
            }
        }
        delete f;  // resets and frees the records left
    }
    return 0;
}
