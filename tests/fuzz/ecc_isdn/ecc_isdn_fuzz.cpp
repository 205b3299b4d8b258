// Fuzz target of an ISDN port's Q.931 handling. The input is a port
// configuration byte and then a stream of steps: messages from the board's
// stack (raw, or built around references of the calls the port holds), the
// network's own SETUP_IND and INFO (overlap receiving), the application's
// requests (place, answer, alert, drop), DID timer expiries, B-channel
// restarts and status, the data link and layer 1 going down and up. The
// network answers what the port sends. After each step the call-record
// lists must hold together, every call a B-channel names must be a call in
// use on that B-channel, and every call on a B-channel not being cleared
// must be named by it; and no message the port sends names a released
// call record.
//
// The input's last byte picks the port's transfer variant (0 none to 8):
// the supplementary services (hold, retrieve, transfer, the network's
// UNIVERSAL components and advice of charge) run on the variants that
// have them.
//
// Configuration byte: bit 0 restart on link-up (E1; T1: wait for each
// B-channel's status), bit 1 T1 (else E1), bit 2 no overlap sending (E1),
// bit 3 a first-message maximum of 0 (E1), bit 4 a Japanese line, bit 5
// reject incomplete DID numbers, bit 6 a DID time-out (E1), bit 7 wait for
// the connect acknowledge.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "ecc_isdn.h"
#include "ecc_trace.h"
#include "sim_isdn_network.h"
#include "../support/fuzz_input.h"

namespace {

struct Setup {
    Setup()
    {
        EccSetLogFile("/dev/null", true);
        for (int f : {ECC_TRACE_L3L4, ECC_TRACE_L4L3, ECC_TRACE_INTERNAL})
            EccSetTraceLevel(f, ECC_TRACE_BASIC, ECC_OUT_FILE);
    }
};

struct PortDeleter {
    void operator()(CECC_Q931 *p) const { delete p; }
};

using Input = pyrn::fuzz::FuzzInput;

// Digits, as the network's messages carry them (and two characters more).
constexpr const char kDigits[] = "0123456789:;";

QZxPortInfo config_of(uint8_t c)
{
    QZxPortInfo cfg;
    std::memset(&cfg, 0, sizeof(cfg));
    cfg.fractional_channel_count = -1;
    if ((c & 2) == 0) {
        cfg.port_config = 5;
        QZxE1IsdnPort &e = cfg.u.e1_isdn;
        e.protocol = (c & 4) != 0 ? 0 : 6;  // euro: overlap sending
        e.max_overlapped_digits = (c & 8) != 0 ? 0 : 3;
        e.max_did_digits = 6;
        e.did_timeout = (c & 64) != 0 ? 5 : 0;
        e.reject_incomplete_did = (c & 32) != 0 ? 1 : 0;
        e.wait_for_conn_ack = (c & 128) != 0 ? 1 : 0;
        e.presentation = 255;
        e.screening = 255;
        e.send_restart = (c & 1) != 0;
    } else {
        cfg.port_config = 3;
        QZxT1IsdnPort &t = cfg.u.t1_isdn;
        t.protocol = 7;
        t.max_did_digits = 6;
        t.reject_incomplete_did = (c & 32) != 0 ? 1 : 0;
        t.wait_for_conn_ack = (c & 128) != 0 ? 1 : 0;
        t.wait_for_bchannel_status = c & 1;
        t.presentation = 255;
        t.screening = 255;
    }
    return cfg;
}

// Every call a B-channel names is in use and on that B-channel.
bool bindings_hold(CECC_Q931 *port)
{
    for (int b = 0; b < port->GetBChannelCount(); ++b) {
        for (CallRefIndex i : {ECC_ACTIVE_CALL, ECC_HELD_CALL}) {
            const int32_t c = port->GetOurCrefFromBChannel(b, i);
            if (c == 0)
                continue;
            const CECC_DChannel::call_record *r = port->GetCallRecord(c);
            if (r == nullptr || !r->in_use || r->bchannel != b)
                return false;
        }
    }
    // And every call on a B-channel is one the channel names, unless it is
    // being cleared (a second call refused on a busy channel).
    for (int32_t c = 1; c <= port->GetCallRecSize(); ++c) {
        const CECC_DChannel::call_record *r = port->GetCallRecord(c);
        if (!r->in_use || !port->IsValidBchan(r->bchannel) || r->clearing)
            continue;
        if (port->GetOurCrefFromBChannel(r->bchannel, ECC_ACTIVE_CALL) != c &&
            port->GetOurCrefFromBChannel(r->bchannel, ECC_HELD_CALL) != c)
            return false;
    }
    return true;
}

// A message the port sends for one of its calls (l4_ref the record) names
// a record holding a call: nothing is sent for a released one.
void check_sent(void *context, const L4_to_L3_struct &m)
{
    auto *port = static_cast<CECC_Q931 *>(context);
    switch (m.hdr.message_type) {
    case L4L3mALERTING_REQUEST:
    case L4L3mCONNECT_REQUEST:
    case L4L3mCALL_PROCEEDING_REQUEST:
    case L4L3mSETUP_ACK_REQUEST:
    case L4L3mINFO_REQUEST:
    case L4L3mCLEAR_REQUEST: {
        if (m.hdr.l4_ref == 0)
            return;
        const CECC_DChannel::call_record *r = port->GetCallRecord(m.hdr.l4_ref);
        if (r == nullptr || !r->in_use)
            __builtin_trap();
        return;
    }
    default: return;
    }
}

// The call an application's request on a B-channel acts on: the channel's
// active call, as the request handlers take it (0 none).
int32_t call_of_channel(CECC_Q931 *port, Input &in)
{
    const int n = port->GetBChannelCount();
    return n > 0 ? port->GetOurCrefFromBChannel(in.byte() % n, ECC_ACTIVE_CALL) : 0;
}

// A reference the port knows (one of its calls' board references, or our
// own record number), or one of the input's.
uint16_t pick_ref(CECC_Q931 *port, Input &in, bool board)
{
    const uint8_t sel = in.byte();
    if ((sel & 0x80) != 0)
        return static_cast<uint16_t>(sel & 0x7F);
    const int32_t c = 1 + sel % port->GetCallRecSize();
    if (!board)
        return static_cast<uint16_t>(c);
    const int32_t ref = port->GetVSMICref(c);
    return static_cast<uint16_t>(ref > 0 ? ref : 0x101 + sel % 16);
}

}  // namespace

// The DID timers start the timer service's thread, and ACE keeps a logging
// object for it that only its own thread-exit hooks free (as the sanitizer
// tree's suppressions say).
extern "C" const char *__lsan_default_suppressions() { return "leak:ACE_Log_Category::per_thr_obj\n"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static Setup once;
    Input in(data, size);
    const uint8_t c = in.byte();
    const QZxPortInfo cfg = config_of(c);
    std::unique_ptr<CECC_Q931, PortDeleter> port(
        static_cast<CECC_Q931 *>(NewDChannel(cfg.port_config, cfg.port_config == 5 ? 0x200 : 0x100)));
    if (port == nullptr)
        return 0;
    port->SetCountryForTest((c & 16) != 0 ? CECC_Q931::kJapan : 0x44);
    if (!port->VSMIInitialise(nullptr, &cfg, 0, 1, 1, 30, nullptr, nullptr, false))
        return 0;
    port->SetTransferVariant(static_cast<TransferVariant>(data[size > 0 ? size - 1 : 0] % 9));
    SimIsdnNetwork net(port.get());
    net.on_send = &check_sent;
    net.on_send_context = port.get();
    port->Layer1(true);
    port->EnableProtocol();
    (void)net.Pump(64);
    const int channels = port->GetBChannelCount();
    for (int b = 0; b < 6 && b < channels; ++b)
        port->GetBChannelRecord(b)->SetReject(false);
    int32_t cref = 0;
    int err = 0;
    (void)port->MakeCall(&cref, 10, "123456", "", 0, 0, true, false, 0, 0, 0, nullptr, &err, nullptr, 0, 0, 0, 0, 1);
    net.answer = SimIsdnNetwork::Answer::SetupAck;
    net.connect = false;
    (void)port->MakeCall(&cref, 11, "98765", "", 0, 0, true, false, 0, 0, 0, nullptr, &err, nullptr, 0, 0, 0, 0, 1);
    (void)net.Incoming(1, "12", "555", false);
    (void)net.Incoming(2, "123456", "555", true);
    (void)net.Pump(64);

    for (int step = 0; step < 64 && in.more(); ++step) {
        const uint8_t op = in.byte();
        switch (op % 16) {
        case 0: {  // a raw message
            L3_to_L4_struct m;
            std::memset(&m, 0, sizeof(m));
            (void)in.bytes(m.raw, sizeof(m.raw), in.word());
            net.Post(m);
            break;
        }
        case 1:
        case 2: {  // a message on references of the port's calls, its body from the input
            L3_to_L4_struct m;
            std::memset(&m, 0, sizeof(m));
            m.hdr.message_type = in.byte();
            m.hdr.l4_ref = pick_ref(port.get(), in, false);
            m.hdr.l3_ref = pick_ref(port.get(), in, true);
            m.hdr.bchannel = in.byte();
            const uint8_t at = static_cast<uint8_t>(16 + in.byte() % 64);
            (void)in.bytes(m.raw + at, sizeof(m.raw) - at, in.byte());
            net.Post(m);
            break;
        }
        case 3: {  // the network's incoming call
            const uint8_t b = in.byte();
            const uint8_t flags = in.byte();
            (void)net.Incoming(b, in.text(flags % 8, kDigits), in.text(3, kDigits), (flags & 8) != 0,
                               (flags & 16) != 0 ? 8 : 1);
            break;
        }
        case 4: {  // overlap digits of an incoming call
            const uint16_t l3 = pick_ref(port.get(), in, true);
            const uint8_t flags = in.byte();
            net.Info(l3, in.text(flags % 8, kDigits), (flags & 8) != 0);
            break;
        }
        case 5: {  // the expiry of a record's timer (of a record that holds none, or
                   // one that lost its race with the cancellation: a stale id)
            const int32_t cref = pick_ref(port.get(), in, false);
            const uint32_t id = port->GetTimerID(cref);
            port->ProcessTimerEvt(cref, (in.byte() & 1) != 0 ? id : id + 1);
            break;
        }
        case 6: {  // the application places a call on an idle channel (as its request
                   // handler checks), or on any channel number
            const int b = static_cast<int8_t>(in.byte());
            if (port->IsValidBchan(b) && port->GetBChannelState(b) != VSMI_IDLE)
                break;
            const uint8_t flags = in.byte();
            net.answer = static_cast<SimIsdnNetwork::Answer>(flags % 4);
            net.connect = (flags & 4) != 0;
            const std::string number = in.text(flags >> 3, kDigits);
            (void)port->MakeCall(&cref, b, number.c_str(), "", 0, 0, (flags & 128) == 0, false, 0, 0, 0, nullptr,
                                 &err, nullptr, 0, 0, 0, 0, 1);
            break;
        }
        case 7: {  // answer the call of a channel
            const int32_t r = call_of_channel(port.get(), in);
            net.conn_ack = (op & 16) != 0;
            if (r != 0)
                (void)port->AnswerCall(r, port->GetBChannel(r), 0, &err, nullptr, nullptr);
            break;
        }
        case 8: {  // drop the call of a channel
            const int32_t r = call_of_channel(port.get(), in);
            const uint8_t cause = in.byte();
            if (r != 0)
                (void)port->DropCall(r, cause, &err);
            break;
        }
        case 9: {  // alerting for the call of a channel
            const int32_t r = call_of_channel(port.get(), in);
            if (r != 0)
                (void)port->SendAlerting(r, port->GetVSMIBChannel(port->GetBChannel(r)));
            break;
        }
        case 10:  // far-end clearing
            net.FarEndClear(pick_ref(port.get(), in, true), in.byte());
            break;
        case 11:  // a stack error
            net.Error(pick_ref(port.get(), in, false), pick_ref(port.get(), in, true), in.byte());
            break;
        case 12:  // restart of a channel, any number
            port->Restart(static_cast<int8_t>(in.byte()));
            break;
        case 13: {  // B-channel or data-link status
            L3_to_L4_struct m = SimIsdnNetwork::Message((op & 16) != 0 ? L3L4mB_CHANNEL_STATUS : L3L4mPROTOCOL_STATUS,
                                                        in.byte());
            m.status.status = in.byte() % 4;
            net.Post(m);
            break;
        }
        case 14:  // layer 1 lost or back
            if ((op & 16) != 0)
                port->NotifyLayer1Fail();
            else
                port->NotifyLayer1Recover();
            break;
        default:  // supplementary-service requests, or ring detection on or off
            if ((op & 0x60) != 0 && channels > 0) {
                const int b = in.byte() % channels;
                const uint8_t how = in.byte();
                net.hold = static_cast<SimIsdnNetwork::Service>(how % 3);
                net.retrieve = static_cast<SimIsdnNetwork::Service>((how >> 2) % 3);
                net.facility = static_cast<SimIsdnNetwork::Facility>((how >> 4) % 4);
                net.wrong_invoke_id = (how & 0x40) != 0;
                const int32_t active = port->GetOurCrefFromBChannel(b, ECC_ACTIVE_CALL);
                const int32_t held = port->GetOurCrefFromBChannel(b, ECC_HELD_CALL);
                if ((op & 0x60) == 0x20 && active != 0) {
                    (void)port->SendHold(active, b);
                } else if ((op & 0x60) == 0x40 && held != 0) {
                    (void)port->SendRetrieve(held, b);
                } else if ((op & 0x60) == 0x60 && (active != 0 || held != 0)) {
                    const channel_info leg{0, 0, int32_t(port->GetModule()), int32_t(port->GetPort()),
                                           in.byte() % channels};
                    (void)port->SendCompleteTransfer(active != 0 ? active : held, &leg);
                }
                break;
            }
            if (channels > 0) {
                const int b = in.byte() % channels;
                (void)port->GetBChannelRecord(b)->SetReject((op & 16) != 0);
            }
            break;
        }
        (void)net.Pump(64);
        if (!port->ValidCallRecords() || port->GetNumCalls() + port->CountFree() != port->GetCallRecSize() ||
            !bindings_hold(port.get()))
            __builtin_trap();
    }
    return 0;
}
