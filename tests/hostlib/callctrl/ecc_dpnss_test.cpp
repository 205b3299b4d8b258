// The DPNSS port class against the simulated network: its factory row,
// B-channel numbering and transfer variant, the stack's start-up block byte
// for byte, the DPNSS string of its alerting, no call proceeding, and hold
// refused without a message (DPNSS has no string for it).
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <unistd.h>

#include <gtest/gtest.h>

#include <ace/Init_ACE.h>

#include "ecc_dpnss.h"
#include "ecc_timer.h"
#include "ecc_trace.h"
#include "qeltlog.h"
#include "sim_isdn_network.h"

namespace {

// Google Test runs this tear-down once, after the last test of the program. The timer singleton is
// closed first, while ACE is still up, and ACE::fini runs only if the log reports itself
// initialised.
class ClientShutdown : public ::testing::Environment {
public:
    void TearDown() override {
        CEccTimer::CloseSingleton();
        if (QeltLogInitialized())
            ACE::fini();
    }
};
// The initialiser runs before main, so the environment is registered before any test starts.
// Google Test owns the object and deletes it.
const ::testing::Environment *const kClientShutdown = ::testing::AddGlobalTestEnvironment(new ClientShutdown);

constexpr QZxPortConfig kDpnss = 8;

struct PortDeleter {
    void operator()(CECC_Q931 *p) const { delete p; }
};

// Zeroing the whole structure makes each field not set below 0. It also ends the caller id, since
// only its four digits are copied, without a terminator.
QZxPortInfo config(TransferVariant v = 1) {
    QZxPortInfo c;
    std::memset(&c, 0, sizeof(c));
    c.port_config = kDpnss;
    c.fractional_channel_count = -1;
    QZxE1DpnssPort &d = c.u.e1_dpnss;
    d.transfer_variant = v;
    d.layer_2_designation = 1;
    d.layer_3_designation = 1;
    d.max_did_digits = 4;
    std::memcpy(d.default_caller_id, "2000", 4);
    return c;
}

class Dpnss : public ::testing::Test {
protected:
    std::unique_ptr<CECC_Q931, PortDeleter> port;
    // The network works on the raw port pointer it was built with, so it must go before the port.
    // Declared after it, it is also destroyed first.
    std::unique_ptr<SimIsdnNetwork> net;
    std::string dir;

    void SetUp() override {
        ::setenv("QELT_TRACE_CONF", "/nonexistent/qeltcctrace.conf", 1);
        // mkdtemp writes the final name over the X's, so the template has to be a writable array.
        char tmpl[] = "/tmp/ecc_dpnss_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        net.reset();
        port.reset();
        // The log is detached from its file before the directory is removed.
        EccSetLogFile(nullptr, false);
        for (int f = 0; f < 7; ++f)
            EccSetTraceLevel(f, ECC_TRACE_NONE, 0);
        (void)std::system(("rm -rf '" + dir + "'").c_str());
    }
    // With link_up false, layer 1 is up but the protocol is not enabled, leaving that step to the
    // test. Otherwise the start-up traffic is pumped through and cleared, so a test finds only
    // messages it caused. A failed ASSERT here leaves make, not the calling test.
    void make(const QZxPortInfo &cfg, bool link_up = true) {
        // The network unhooks itself from the old port first.
        net.reset();
        port.reset();
        CECC_DChannel *d = NewDChannel(cfg.port_config, 0x200);
        ASSERT_NE(d, nullptr);
        port.reset(static_cast<CECC_Q931 *>(d));
        ASSERT_TRUE(port->VSMIInitialise(nullptr, &cfg, 0, 0x12, 2, 30, nullptr, nullptr, false));
        net = std::make_unique<SimIsdnNetwork>(port.get());
        port->Layer1(true);
        if (link_up) {
            port->EnableProtocol();
            net->Pump();
            net->sent.clear();
        }
    }
    // A missing trace file gives an empty string.
    std::string traced() {
        std::ifstream f(dir + "/t.txt", std::ios::binary);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
};

TEST_F(Dpnss, FactoryRowNumberingAndVariant) {
    EXPECT_EQ(NewDChannel(kDpnss, 0x100), nullptr) << "needs the E1 capability";
    // Channel 16 has no logical number, so from there on the two differ by two: 17 is logical 15.
    // With 30 channels the last logical number is 29, hence 255 for 30. A configured transfer
    // variant of 1 reads back as 3, while 0 stays 0.
    make(config());
    ASSERT_NE(dynamic_cast<CECC_DPNSS *>(port.get()), nullptr);
    EXPECT_EQ(port->GetBChannelCount(), 30);
    EXPECT_EQ(port->GetLogicalBChannel(16), -1);
    EXPECT_EQ(port->GetLogicalBChannel(17), 15);
    EXPECT_EQ(port->GetVSMIBChannel(15), 17);
    EXPECT_EQ(port->GetVSMIBChannel(30), 255);
    EXPECT_EQ(port->GetTransferVariant(), 3);
    make(config(0));
    EXPECT_EQ(port->GetTransferVariant(), 0);
}

TEST_F(Dpnss, EnableProtocolBlockByteForByte) {
    make(config(), false);
    port->EnableProtocol();
    const auto en = net->Sent(L4L3mENABLE_PROTOCOL);
    ASSERT_EQ(en.size(), 1u);
    // Starting from zeros, the comparison also proves that each byte not listed here is 0.
    uint8_t expect[512] = {};
    expect[0] = 2;  // interface id of port 2
    expect[1] = L4L3mENABLE_PROTOCOL;
    expect[80] = 5;
    expect[81] = 1;  // layer 2 designation b
    expect[82] = 1;
    expect[112] = 7;
    expect[116] = 1;  // layer 3 designation y
    const uint8_t ffe[] = {0xFE, 0xFF, 0xFE, 0xFF};
    std::memcpy(expect + 120, ffe, 4);
    std::memcpy(expect + 124, ffe, 4);
    const uint8_t *raw = reinterpret_cast<const uint8_t *>(&en[0]);
    for (size_t i = 0; i < sizeof expect; ++i)
        EXPECT_EQ(raw[i], expect[i]) << "byte " << i;
    EXPECT_TRUE(port->InService());
    net->sent.clear();
    port->EnableProtocol();
    EXPECT_TRUE(net->sent.empty()) << "already in service";
}

TEST_F(Dpnss, AlertingCarriesTheDpnssStringAndNoProceeding) {
    make(config());
    // Logical channel 4 is channel 5 on the network side, the one the call arrives on and the
    // alerting names in byte 48.
    port->GetBChannelRecord(4)->SetReject(false);
    const uint16_t l3 = net->Incoming(5, "1234", "5550001", false);
    net->Pump();
    const int32_t c = port->GetOurCref(l3, ECC_ACTIVE_CALL);
    ASSERT_NE(c, 0);
    EXPECT_TRUE(net->Sent(L4L3mCALL_PROCEEDING_REQUEST).empty());
    const auto alert = net->Sent(L4L3mALERTING_REQUEST);
    ASSERT_EQ(alert.size(), 1u);
    const uint8_t *raw = reinterpret_cast<const uint8_t *>(&alert[0]);
    EXPECT_EQ(alert[0].hdr.l3_ref, l3);
    EXPECT_EQ(alert[0].hdr.l4_ref, c);
    EXPECT_EQ(raw[48], 5);
    EXPECT_EQ(raw[49], 0xFF);
    // The length is stored low byte first. The expected string has 12 characters, so it fills
    // bytes 54 to 65 and the terminator is byte 66.
    const uint16_t len = uint16_t(raw[52] | raw[53] << 8);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(raw + 54), len), "*1#*50*1234#");
    EXPECT_EQ(raw[54 + len], 0);
}

TEST_F(Dpnss, HoldHasNoDpnssStringAndSendsNothing) {
    make(config());
    int32_t cref = 0;
    int err = -1;
    ASSERT_TRUE(port->MakeCall(&cref, 0, "123", "", 0, 0, true, false, 0, 0, 0, nullptr, &err, nullptr, 0, 0, 0, 0, 1));
    net->Pump();
    // Tracing starts only after the call is placed, so the file holds what the hold and retrieve
    // attempts wrote.
    EccSetLogFile((dir + "/t.txt").c_str(), false);
    EccSetTraceLevel(ECC_TRACE_INTERNAL, ECC_TRACE_BASIC, ECC_OUT_FILE);
    const size_t sent = net->sent.size();
    EXPECT_FALSE(port->SendHold(cref, 0));
    EXPECT_FALSE(port->SendRetrieve(cref, 0));
    EXPECT_EQ(net->sent.size(), sent);
    EXPECT_EQ(port->GetHoldState(cref), 0);
    EXPECT_NE(traced().find("Error(1) coding supplementary service message 36"), std::string::npos) << traced();
}

}  // namespace
