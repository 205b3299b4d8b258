// The basic-rate ISDN port against the simulated network: its factory row
// and crossover numbering, layer-1 activation answered by LINE_STATUS, the
// stack's start-up block byte for byte with the minor enable after it, the
// automatic data-link mode and its fallback, the MSN filter of a
// multipoint terminal, and the B-channel crossover that follows the
// network's choice.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <unistd.h>

#include <gtest/gtest.h>

#include <ace/Init_ACE.h>

#include "ecc_bri.h"
#include "ecc_timer.h"
#include "ecc_trace.h"
#include "qeltlog.h"
#include "sim_isdn_network.h"

namespace {

// Global test environments are torn down once, after the last test, so no port is still using the
// timer singleton when it is closed. ACE is finalised after that, and only if the log was
// initialised during the run.
class ClientShutdown : public ::testing::Environment {
public:
    void TearDown() override {
        CEccTimer::CloseSingleton();
        if (QeltLogInitialized())
            ACE::fini();
    }
};
// The initialiser registers the environment during static initialisation, before the tests are
// run, so no custom main is needed. GoogleTest takes ownership of the object, which must not be
// deleted here.
const ::testing::Environment *const kClientShutdown = ::testing::AddGlobalTestEnvironment(new ClientShutdown);

constexpr QZxPortConfig kBri = 9;

struct PortDeleter {
    void operator()(CECC_Q931 *p) const { delete p; }
};

// In the tests below datalink 0 gives the automatic mode, 1 fixed point-to-point and 2 fixed
// multipoint. The structure is zeroed first because the copies further down write three characters
// and no terminator.
QZxPortInfo config(int32_t datalink = 0, int32_t emulation = 0) {
    QZxPortInfo c;
    std::memset(&c, 0, sizeof(c));
    c.port_config = kBri;
    c.fractional_channel_count = -1;
    QZxBriPort &b = c.u.bri;
    b.datalink = datalink;
    b.emulation = emulation;
    b.max_did_digits = 4;
    b.presentation = 255;
    b.screening = 255;
    std::memcpy(b.spid, "123", 3);
    std::memcpy(b.default_caller_id_channel_0, "100", 3);
    std::memcpy(b.default_caller_id_channel_1, "101", 3);
    return c;
}

class Bri : public ::testing::Test {
protected:
    std::unique_ptr<CECC_Q931, PortDeleter> port;
    // The network holds a raw pointer to the port, so it has to go first. Declaring it after the
    // port gives that order on destruction, and TearDown and make() follow the same order by hand.
    std::unique_ptr<SimIsdnNetwork> net;

    void SetUp() override { ::setenv("QELT_TRACE_CONF", "/nonexistent/qeltcctrace.conf", 1); }
    void TearDown() override {
        net.reset();
        port.reset();
    }
    // The unchecked cast relies on make() having proved the type with its dynamic_cast, so call
    // this only after make() has succeeded.
    CECC_BRI *bri() { return static_cast<CECC_BRI *>(port.get()); }
    // Builds a fresh port and network, which also empties the record of sent messages, so counts
    // in a test start again after each call. A failed ASSERT here leaves only this helper, not the
    // calling test.
    void make(const QZxPortInfo &cfg, bool link_up = true) {
        net.reset();
        port.reset();
        CECC_DChannel *d = NewDChannel(cfg.port_config, 0x800);
        ASSERT_NE(d, nullptr);
        ASSERT_NE(dynamic_cast<CECC_BRI *>(d), nullptr);
        port.reset(static_cast<CECC_Q931 *>(d));
        ASSERT_TRUE(port->VSMIInitialise(nullptr, &cfg, 0, 0x12, 1, 30, nullptr, nullptr, false));
        net = std::make_unique<SimIsdnNetwork>(port.get());
        // Set before the port starts, so that the choice is already in place when the enable
        // request reaches the network.
        net->link_up_on_enable = link_up;
        port->ProcessStart();
        port->Layer1(true);
        port->NotifyLayer1Recover();
        net->Pump();
    }
    // Plays one line status from the network and pumps it through, so the port's reaction can be
    // checked as soon as this returns.
    void status(uint8_t s, uint8_t error = 0) {
        L3_to_L4_struct m = SimIsdnNetwork::Message(L3L4mPROTOCOL_STATUS);
        m.status.status = s;
        m.status.error = error;
        net->Post(m);
        net->Pump();
    }
    // Byte 82 of each ENABLE_PROTOCOL block sent (the minor enables left out).
    std::string modes() const {
        std::string s;
        for (const L4_to_L3_struct &m : net->Sent(L4L3mENABLE_PROTOCOL)) {
            const uint8_t *raw = reinterpret_cast<const uint8_t *>(&m);
            // Byte 8 is 1 in a minor enable. The digits are appended in sending order, so "10"
            // means a first enable with byte 82 at 1 and a later one with 0.
            if (raw[8] != 1)
                s += char('0' + raw[82]);
        }
        return s;
    }
};

TEST_F(Bri, FactoryRowAndCrossoverNumbering) {
    EXPECT_EQ(NewDChannel(kBri, 0x200), nullptr) << "needs the basic-rate capability";
    make(config());
    EXPECT_EQ(port->GetBChannelCount(), 2);
    EXPECT_FALSE(bri()->GetBChannelCrossover()) << "the start sets it off";
    EXPECT_EQ(port->GetLogicalBChannel(1), 0);
    EXPECT_EQ(port->GetLogicalBChannel(3), -1);
    // With the crossover off, logical channels 0 and 1 are board channels 1 and 2; with it on they
    // swap. A board channel without a partner gives -1, a logical one gives 255.
    EXPECT_EQ(port->GetVSMIBChannel(1), 2);
    EXPECT_EQ(port->GetVSMIBChannel(2), 255);
    ASSERT_TRUE(bri()->SetBChannelCrossover(true));
    EXPECT_EQ(port->GetLogicalBChannel(1), 1);
    EXPECT_EQ(port->GetVSMIBChannel(0), 2);
    const auto hw = net->Sent(L4L3mSET_HARDWARE);
    ASSERT_EQ(hw.size(), 3u) << "activation, crossover off, crossover on";
    EXPECT_EQ(hw[0].hardware.layer1_activation, 1);
    EXPECT_EQ(hw[0].hardware.emulation, 0);
    EXPECT_EQ(hw[1].hardware.bchannel_swap, 0);
    EXPECT_EQ(hw[2].hardware.bchannel_swap, 1);
    // Counts messages of every type, so the repeated setting must send nothing at all.
    const size_t sent = net->sent.size();
    EXPECT_TRUE(bri()->SetBChannelCrossover(true));
    EXPECT_EQ(net->sent.size(), sent) << "already so";
    // LINE_STATUS of the activation (state 7) leaves the port active; 3 deactivates it.
    EXPECT_FALSE(bri()->GetPortDeactivated());
    bri()->SetPortDeactivated(3);
    port->ReactivatePort();
    // Three hardware messages were sent before, so reactivating the port adds exactly one.
    EXPECT_EQ(net->Sent(L4L3mSET_HARDWARE).size(), 4u);
}

TEST_F(Bri, EnableProtocolByteForByte) {
    make(config());
    const auto en = net->Sent(L4L3mENABLE_PROTOCOL);
    ASSERT_EQ(en.size(), 2u) << "the block, then the minor enable";
    // Starts as all zeros, so the comparison also demands zero in every byte not set below.
    uint8_t expect[512] = {};
    expect[1] = L4L3mENABLE_PROTOCOL;
    expect[82] = 1;  // automatic, trying multipoint
    expect[110] = 7;
    expect[112] = 1;
    expect[116] = 8;
    expect[118] = 5;
    std::memset(expect + 120, 0xFF, 4);
    expect[124] = 250;
    expect[144] = 6;
    expect[148] = 6;
    expect[226] = 1;
    expect[228] = 1;
    expect[238] = 1;
    expect[241] = 1;
    expect[242] = 1;
    expect[244] = 1;
    expect[261] = 3;
    std::memcpy(expect + 265, "123", 3);
    expect[323] = 1;
    expect[326] = 2;  // no JATE restriction
    const uint8_t *raw = reinterpret_cast<const uint8_t *>(&en[0]);
    for (size_t i = 0; i < sizeof expect; ++i)
        EXPECT_EQ(raw[i], expect[i]) << "byte " << i;
    const uint8_t *minor = reinterpret_cast<const uint8_t *>(&en[1]);
    EXPECT_EQ(minor[8], 1);
    // Bytes 0 to 7 are left unchecked; from byte 9 on the minor enable must be empty.
    for (size_t i = 9; i < 512; ++i)
        ASSERT_EQ(minor[i], 0) << i;

    // Fixed point-to-point: byte 82 is 0.
    make(config(1));
    EXPECT_EQ(modes(), "0");
}

// Automatic mode, user side: the third failed attempt flips the mode and
// disables the protocol; the following PORT DOWN enables it in the new mode.
TEST_F(Bri, LinkModeFallback) {
    // The link stays down after the enable, so the statuses posted below alone drive the mode.
    make(config(), false);
    EXPECT_EQ(modes(), "1");
    status(L3L4_PORT_ESTABLISHING);
    status(L3L4_PORT_ESTABLISHING);
    EXPECT_EQ(bri()->GetLinkMode(), CECC_BRI::kAutoTryMultipoint);
    EXPECT_TRUE(net->Sent(L4L3mDISABLE_PROTOCOL).empty());
    status(L3L4_PORT_ESTABLISHING);
    EXPECT_EQ(bri()->GetLinkMode(), CECC_BRI::kAutoTryPointToPoint);
    EXPECT_EQ(net->Sent(L4L3mDISABLE_PROTOCOL).size(), 1u);
    status(L3L4_PORT_DOWN);
    EXPECT_EQ(modes(), "10") << "enabled again, point-to-point";
    // The link coming up settles the mode: from trying point-to-point to automatic point-to-point.
    status(L3L4_PORT_UP);
    EXPECT_EQ(bri()->GetLinkMode(), CECC_BRI::kAutoPointToPoint);
    // Error 16 in multipoint flips at once.
    make(config(), false);
    status(L3L4_PORT_DOWN, 16);
    EXPECT_EQ(bri()->GetLinkMode(), CECC_BRI::kAutoTryPointToPoint);
    // A fixed mode stays; error 16 sends the minor enable.
    make(config(2), false);
    // The start has already sent enables, so the check is for one more than this count.
    const size_t enables = net->Sent(L4L3mENABLE_PROTOCOL).size();
    status(L3L4_PORT_DOWN, 16);
    EXPECT_EQ(bri()->GetLinkMode(), CECC_BRI::kFixedMultipoint);
    EXPECT_EQ(net->Sent(L4L3mENABLE_PROTOCOL).size(), enables + 1);
}

TEST_F(Bri, MsnFilterOfAMultipointTerminal) {
    struct Row {
        const char *called;
        uint8_t type;
        bool taken;
    } rows[] = {
        {"12", 0, true},    // fewer digits than the shortest MSN
        {"1234", 0, true},  // the MSN is its prefix
        {"4123", 0, false},
        {"1234", 3, false},  // numbering type 3: refused whatever the number
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(std::string(r.called) + " type " + std::to_string(r.type));
        QZxPortInfo c = config(2);
        std::memcpy(c.u.bri.msn[0], "123", 3);
        make(c);
        // Clears the channel's reject flag, so that a refusal below comes from the number check.
        port->GetBChannelRecord(0)->SetReject(false);
        // The port has no reference for this call yet, hence 0; 0x301 is the network's own, used
        // below to look up the port's.
        L3_to_L4_struct m = SimIsdnNetwork::Message(L3L4mSETUP_IND, 1, 0, 0x301);
        m.setup.called_count = uint16_t(std::strlen(r.called));
        std::memcpy(m.setup.called, r.called, std::strlen(r.called));
        m.setup.called_type = r.type;
        m.setup.sending_complete = 1;
        m.setup.call_type = 1;
        net->Post(m);
        net->Pump();
        // A refused call leaves no reference, so the lookup gives 0, and one clear request goes
        // out instead.
        const int32_t cref = port->GetOurCref(0x301, ECC_ACTIVE_CALL);
        EXPECT_EQ(cref != 0, r.taken);
        EXPECT_EQ(net->Sent(L4L3mCLEAR_CALL_REQUEST).size(), r.taken ? 0u : 1u);
        EXPECT_EQ(port->GetNumCalls(), r.taken ? 1 : 0);
    }
    // Point-to-point: no MSN check.
    QZxPortInfo c = config(1);
    // The same MSN made the multipoint terminal refuse 4123 in the table above; here that number
    // is taken.
    std::memcpy(c.u.bri.msn[0], "123", 3);
    make(c);
    port->GetBChannelRecord(0)->SetReject(false);
    (void)net->Incoming(1, "4123", "555", true);
    net->Pump();
    EXPECT_EQ(port->GetNumCalls(), 1);
    // A SETUP for a B-channel that maps to none: ignored, no record.
    (void)net->Incoming(9, "1234", "555", true);
    net->Pump();
    EXPECT_EQ(port->GetNumCalls(), 1);
    // A taken call sends no clear request, as the table shows, so this one answers the SETUP on
    // channel 9.
    EXPECT_EQ(net->Sent(L4L3mCLEAR_CALL_REQUEST).size(), 1u);
}

TEST_F(Bri, CrossoverFollowsTheNetworksChannel) {
    make(config());
    // Keeps the simulated network from answering by itself, so the proceeding message posted below
    // is the first reply.
    net->answer = SimIsdnNetwork::Answer::None;
    int32_t cref = 0;
    int err = -1;
    ASSERT_TRUE(port->MakeCall(&cref, 0, "123", "", 0, 0, true, false, 0, 0, 0, nullptr, &err, nullptr, 0, 0, 0, 0,
                               1));
    ASSERT_EQ(net->Sent(L4L3mCALL_REQUEST).size(), 1u);
    EXPECT_EQ(net->Sent(L4L3mCALL_REQUEST)[0].call.bchannel, 1);
    // The network proceeds on board B-channel 2.
    L3_to_L4_struct p = SimIsdnNetwork::Message(L3L4mCALL_PROCEEDING, 2, uint16_t(cref), 0x401);
    net->Post(p);
    net->Pump();
    // Board channel 2 would be logical channel 1 with the crossover off. Switching it on lets the
    // call stay on logical channel 0 while using the channel the network chose.
    EXPECT_TRUE(bri()->GetBChannelCrossover());
    EXPECT_EQ(port->GetLogicalBChannel(2), 0) << "the call's channel is the network's";
    EXPECT_EQ(net->Sent(L4L3mSET_HARDWARE).back().hardware.bchannel_swap, 1);
}

}  // namespace
