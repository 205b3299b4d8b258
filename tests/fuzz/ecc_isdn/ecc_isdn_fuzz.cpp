// Fuzz target of an E1 ISDN port's Q.931 handling: arbitrary 512-byte
// messages from the board's stack, one after the other, to a port with its
// data link up and calls in several states (an outgoing call connected, one
// in overlap sending, an incoming call collecting DID digits, one
// alerting), the network answering what the port sends. After each message
// the call-record lists must still hold together.
#include <cstdint>
#include <cstring>
#include <memory>

#include "ecc_isdn.h"
#include "ecc_trace.h"
#include "sim_isdn_network.h"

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static Setup once;
    QZxPortInfo cfg;
    std::memset(&cfg, 0, sizeof(cfg));
    cfg.port_config = 5;
    cfg.fractional_channel_count = -1;
    cfg.u.e1_isdn.protocol = 6;  // euro: overlap sending
    cfg.u.e1_isdn.max_overlapped_digits = 3;
    cfg.u.e1_isdn.max_did_digits = 6;
    cfg.u.e1_isdn.presentation = 255;
    cfg.u.e1_isdn.screening = 255;
    cfg.u.e1_isdn.send_restart = size > 0 && (data[0] & 1) != 0;
    std::unique_ptr<CECC_Q931, PortDeleter> port(static_cast<CECC_Q931 *>(NewDChannel(5, 0x200)));
    if (port == nullptr || !port->VSMIInitialise(nullptr, &cfg, 0, 1, 1, 30, nullptr, nullptr, false))
        return 0;
    SimIsdnNetwork net(port.get());
    port->Layer1(true);
    port->EnableProtocol();
    (void)net.Pump(64);
    for (int b = 0; b < 4; ++b)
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
    for (size_t at = 0; at < size && at < 16 * ECC_VSMI_MSG_SIZE; at += ECC_VSMI_MSG_SIZE) {
        L3_to_L4_struct m;
        std::memset(&m, 0, sizeof(m));
        const size_t n = size - at < sizeof(m) ? size - at : sizeof(m);
        std::memcpy(&m, data + at, n);
        port->Process_L3L4m(&m);
        (void)net.Pump(64);
        if (!port->ValidCallRecords() || port->GetNumCalls() + port->CountFree() != port->GetCallRecSize())
            __builtin_trap();
    }
    return 0;
}
