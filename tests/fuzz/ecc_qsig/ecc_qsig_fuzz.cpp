// Fuzz target of the QSIG ports: two E1 QSIG ports of one module (so that
// diversion and transfer have a second port). The input is a stream of
// steps: events and requests of the host QSIG stack with arbitrary tags and
// facility elements (on the references of the ports' calls or any other),
// D-channel frames of the stack with any bit count, board messages (raw,
// or the data link's status, errors and frames), call timer expiries
// (current or stale) and the port's own timer, the application's requests
// (place, answer, alert, drop, divert, transfer) and layer 1 going down
// and up. After each step the call-record lists of both ports must hold
// together and every call a B-channel names must be a call in use on that
// B-channel.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ecc_module.h"
#include "ecc_packet.h"
#include "ecc_qsig.h"
#include "ecc_trace.h"
#include "tovk_pkt.h"
#include "../support/fuzz_input.h"
#include "tovk_pstncc.h"

namespace {

using Input = pyrn::fuzz::FuzzInput;

bool no_send(void *, CECC_DChannel *, const unsigned char *, uint32_t) { return true; }
bool board_send(void *, CECC_VSMI *, const L4_to_L3_struct *) { return true; }

bool bindings_hold(CECC_DChannel *port)
{
    if (!port->ValidCallRecords() || port->GetNumCalls() + port->CountFree() != port->GetCallRecSize())
        return false;
    for (int b = 0; b < port->GetBChannelCount(); ++b)
        for (CallRefIndex i : {ECC_ACTIVE_CALL, ECC_HELD_CALL}) {
            const int32_t c = port->GetOurCrefFromBChannel(b, i);
            if (c == 0)
                continue;
            const CECC_DChannel::call_record *r = port->GetCallRecord(c);
            if (r == nullptr || !r->in_use || r->bchannel != b)
                return false;
        }
    return true;
}

// A stack reference: one of a call's, or any.
int32_t pick_ref(CECC_QSIG *port, Input &in)
{
    const uint8_t sel = in.byte();
    if ((sel & 0x80) != 0)
        return int32_t(in.word());
    const int32_t c = 1 + sel % port->GetCallRecSize();
    const int32_t ref = port->GetVSMICref(c);
    return ref >= 0 ? ref : c;
}

// Up to eight tags of the stack's vocabulary, any type and length, and up
// to five facility elements of up to six tags each.
void fill(EccCmd &c, Input &in)
{
    const int tags = in.byte() % 9;
    for (int t = 0; t < tags; ++t) {
        const uint32_t id = 1 + in.byte() % 60;
        const uint8_t kind = in.byte();
        if ((kind & 3) == 3) {
            uint8_t data[600];
            const size_t n = in.bytes(data, sizeof data, in.word() % 600);
            c.Bytes(id, data, n);
        } else {
            c.Int(id, kind & 3, uint32_t(in.word()) | uint32_t(in.byte()) << 16);
        }
    }
    const int elements = in.byte() % 6;
    for (int e = 0; e < elements; ++e) {
        EccCmd el(TOVK_VERB_SET, 0);
        const int n = 1 + in.byte() % 6;
        for (int t = 0; t < n; ++t) {
            const uint32_t id = 46 + in.byte() % 14;
            if ((in.byte() & 1) != 0) {
                uint8_t data[700];
                const size_t k = in.bytes(data, sizeof data, in.word() % 700);
                el.Bytes(id, data, k);
            } else {
                el.Int(id, in.byte() & 3, in.word());
            }
        }
        if (el.ok())
            c.List(N_CC_FACILITY_IE, el);
    }
}

}  // namespace

extern "C" const char *__lsan_default_suppressions() { return "leak:ACE_Log_Category::per_thr_obj\n"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool traced = [] {
        const char *trace = std::getenv("PYRN_FUZZ_TRACE");
        EccSetLogFile(trace != nullptr ? trace : "/dev/null", trace == nullptr);
        for (int f : {ECC_TRACE_L3L4, ECC_TRACE_L4L3, ECC_TRACE_INTERNAL})
            EccSetTraceLevel(f, trace != nullptr ? ECC_TRACE_VERBOSE : ECC_TRACE_BASIC, ECC_OUT_FILE);
        return true;
    }();
    (void)traced;
    Input in(data, size);
    const uint8_t c = in.byte();
    QZxPortInfo cfg;
    std::memset(&cfg, 0, sizeof cfg);
    cfg.port_config = 21;
    cfg.fractional_channel_count = -1;
    QZxQsigShared &q = cfg.u.e1_qsig.q;
    q.max_did_digits = 4;
    q.did_timeout = 5;
    q.reject_incomplete_did = (c & 1) != 0;
    q.collision_priority = (c >> 1) & 1;
    q.request_aoc = (c >> 2) & 1;
    q.enable_call_diversion = 1;
    q.transfer_variant = (c & 8) != 0 ? 1 : 0;
    q.max_overlapped_digits = uint8_t(1 + ((c >> 4) & 7));
    q.disable_conn_ack = (c >> 7) & 1;
    q.presentation = 255;
    q.screening = 255;
    q.call_diversion_completion_timer = 1000;

    CECC_Module module;
    module.SetModuleNumberForTest(0x12);
    CECC_QSIG *ports[2] = {};
    for (uint32_t i = 0; i < 2; ++i) {
        auto *p = dynamic_cast<CECC_QSIG *>(NewDChannel(21, 0x200));
        if (p == nullptr)
            return 0;
        p->SetVsmiHookForTest(board_send, nullptr);
        p->SetSendHookForTest(no_send, nullptr);
        module.SetDChannelForTest(3 + i, p);
        if (!p->VSMIInitialise(nullptr, &cfg, 0, 0x12, 3 + i, 30, nullptr, &module, false))
            return 0;
        p->Layer1Recover();
        p->Layer2Recover(-1);
        for (int b = 0; b < p->GetBChannelCount(); ++b)
            p->GetBChannelRecord(b)->SetReject(false);
        ports[i] = p;
    }

    int err = 0;
    int32_t cref = 0;
    for (int step = 0; step < 48 && in.more(); ++step) {
        const uint8_t op = in.byte();
        CECC_QSIG *port = ports[(op >> 7) & 1];
        const int channels = port->GetBChannelCount();
        switch (op % 11) {
        case 0:
        case 1:
        case 2: {  // an event or request of the stack
            const bool request = (op & 64) != 0 && op % 11 == 2;
            EccCmd e(request ? TOVK_VERB_REQUEST : TOVK_VERB_EVENT, request ? 16 : 1 + in.byte() % 16);
            const int32_t ref = pick_ref(port, in);
            e.Int(N_CC_USER_REF, N_CC_TYPE_U32, tovk_pstncc_user_ref(port->GetPort(), ref));
            fill(e, in);
            args_packet a = *e.pa();
            a.facility = TOVK_PSTNCC_FACILITY;
            a.reply = tovk_pstncc_stack_addr(0);
            if ((op & 32) != 0)
                a.reply.mm_bChannel = in.byte();  // another sender
            const int r = int(tovk_pstncc_user_ref_ref(tovk_pstncc_user_ref(port->GetPort(), ref)));
            if (request)
                port->ProcessPSTNRequest(&a, r);
            else
                port->ProcessPSTNEvent(&a, r);
            break;
        }
        case 3: {  // a D-channel frame of the stack
            uint8_t frame[1100];
            const size_t n = in.bytes(frame, sizeof frame, in.word() % 1100);
            unsigned char cmd[1200];
            args_packet a;
            std::memset(&a, 0, sizeof a);
            a.verb = TOVK_VERB_DATA;
            a.specifier = in.byte();
            a.cmd_ptr = cmd;
            a.tag_ptr = frame;
            a.data_bits = uint32_t(8 * n);
            if (TovkIntFormCmd(&a, 0) < 0)
                break;
            args_packet r;
            std::memset(&r, 0, sizeof r);
            r.cmd_ptr = cmd;
            r.cmd_len = a.cmd_len;
            if (TovkIntParseCmd(&r) != 0)
                break;
            r.data_bits = uint32_t(in.word());  // any bit count
            r.reply = tovk_pstncc_stack_addr(0);
            port->ProcessPSTNData(&r);
            break;
        }
        case 4: {  // a board message
            L3_to_L4_struct m;
            std::memset(&m, 0, sizeof m);
            static const uint8_t kTypes[] = {L3L4mERROR, L3L4mPROTOCOL_STATUS, L3L4mCONTROL_DATA, 0};
            const uint8_t t = kTypes[in.byte() % 4];
            if (t == 0) {
                (void)in.bytes(m.raw, sizeof m.raw, in.word());
            } else {
                m.hdr.message_type = t;
                m.hdr.interface_id = uint8_t(2 * (port->GetPort() - 1));
                (void)in.bytes(m.raw + 16, sizeof m.raw - 16, in.byte() % 32);
            }
            port->Process_L3L4m(&m);
            break;
        }
        case 5: {  // a timer expiry, current or stale, or the port's own
            const int32_t r = 1 + in.byte() % port->GetCallRecSize();
            const uint8_t how = in.byte() % 3;
            if (how == 2)
                port->ProcessPortTimer(port->LinkUpTimer() + (in.byte() & 1));
            else
                port->ProcessTimerEvt(r, how == 0 ? port->GetTimerID(r) : port->GetTimerID(r) + 1);
            break;
        }
        case 6: {  // the application places a call
            const int b = static_cast<int8_t>(in.byte());
            const uint8_t flags = in.byte();
            if (port->IsValidBchan(b) && port->GetBChannelState(b) != VSMI_IDLE)
                break;
            std::string number;
            for (int i = 0; i < (flags >> 3); ++i)
                number.push_back("0123456789*#"[in.byte() % 12]);
            NAME_INFO name{};
            std::snprintf(name.name, sizeof name.name, "%s", (flags & 4) != 0 ? "Name of the caller" : "");
            (void)port->MakeCall(&cref, b, number.c_str(), "", 0, 0, (flags & 1) != 0, false, 0, 0, 0, nullptr, &err,
                                 &name, 0, 0, 0, 0, 1);
            break;
        }
        case 7:
        case 8: {  // answer, drop or alert the call of a channel
            const int b = in.byte() % channels;
            const int32_t r = port->GetOurCrefFromBChannel(b, ECC_ACTIVE_CALL);
            const uint8_t cause = in.byte();
            if (r == 0)
                break;
            if (op % 11 == 7)
                (void)port->AnswerCall(r, b, 0, &err, nullptr, nullptr);
            else if ((cause & 1) != 0)
                (void)port->DropCall(r, cause, &err);
            else
                (void)port->SendAlerting(r, port->GetVSMIBChannel(b));
            break;
        }
        case 9: {  // divert or transfer to the other port
            const int b = in.byte() % channels;
            const int32_t r = port->GetOurCrefFromBChannel(b, ECC_ACTIVE_CALL);
            CECC_QSIG *other = ports[((op >> 7) & 1) ^ 1];
            const channel_info leg{0, 0, 0x12, int32_t(other->GetPort()), int32_t(in.byte() % 32) - 1};
            if (r == 0)
                break;
            if ((op & 16) != 0) {
                (void)port->ProcessDivertCallRequestInternal(b, "7000", in.byte() % 4, &err);
                (void)port->SendDivertCall(r, b, &leg);
            } else {
                (void)port->SendCompleteTransfer(r, &leg);
            }
            break;
        }
        default:  // layer 1 lost or back
            if ((op & 16) != 0)
                port->Layer1Fail();
            else
                port->Layer1Recover();
            break;
        }
        for (CECC_QSIG *p : ports)
            if (!bindings_hold(p))
                __builtin_trap();
    }
    return 0;
}
