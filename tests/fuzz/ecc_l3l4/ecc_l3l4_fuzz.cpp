// Fuzz target of Process_L3L4m: arbitrary 512-byte messages, one after the
// other, to a port holding calls in several states (active, held, idle with
// board references, waiting for service), with the signalling trace on.
// After each message the call-record lists must still hold together.
#include <cstdint>
#include <cstring>
#include <memory>

#include "ecc_trace.h"
#include "sim_l3_peer.h"

namespace {

struct Setup {
    Setup()
    {
        EccSetLogFile("/dev/null", true);
        for (int f : {ECC_TRACE_L3L4, ECC_TRACE_L4L3, ECC_TRACE_INTERNAL})
            EccSetTraceLevel(f, ECC_TRACE_VERBOSE, ECC_OUT_FILE);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static Setup once;
    std::unique_ptr<EccTestPort> owner(MakeTestPort(1, 1, nullptr, 4));
    EccTestPort *port = owner.get();
    if (port == nullptr)
        return 0;
    SimL3Peer peer(port);
    port->Layer1(true);
    for (int b = 0; b < 3; ++b)
        port->GetBChannelRecord(b)->layer2 = true;
    const m_tovk_addr line{18, 7, 1, 1};
    port->GetBChannelRecord(0)->SetNotifyAddr(&line, 7, true, true);
    port->SetSendHookForTest([](void *, CECC_DChannel *, const unsigned char *, uint32_t) { return true; }, nullptr);
    (void)port->AddCall(0, VSMI_ACTIVE, 5);
    (void)port->AddCall(0, VSMI_IDLE, 6, true);
    (void)port->AddCall(1, VSMI_IDLE, 7);
    (void)port->AddCall(2, VSMI_INCOMING_ALERTING, 8);
    (void)port->AddCall(3, VSMI_WAIT_FOR_SERVICE, -1);
    for (size_t at = 0; at < size && at < 16 * ECC_VSMI_MSG_SIZE; at += ECC_VSMI_MSG_SIZE) {
        L3_to_L4_struct m;
        std::memset(&m, 0, sizeof(m));
        const size_t n = size - at < sizeof(m) ? size - at : sizeof(m);
        std::memcpy(&m, data + at, n);
        port->Process_L3L4m(&m);
        (void)peer.Pump(8);
        if (!port->ValidCallRecords() || port->GetNumCalls() + port->CountFree() != port->GetCallRecSize())
            __builtin_trap();
    }
    return 0;
}
