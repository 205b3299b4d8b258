/*
 * Starts a fresh driver and router for a test and carries raw packets between the test and the
 * host-control session. SetUp makes the pools and, unless makeHostSession_ was cleared, the
 * session at hcAddr_. Send then routes a packet there, and the answers wait on the client session,
 * where Queued counts them and Receive takes one and parses it. Inject goes round the router and
 * calls the handler itself, so it needs the hc_ that SetUp made.
 */
#include "hostctrl_fixture.h"

#include <cstring>

namespace hostctrl_test {

void HostCtrlTest::SetUp()
{
    varnel_test::DriverOptions o;
    o.regionBytes = kRegion;
    // The host-control types are left as the previous test's start left
    // them: their init must recognise registrations of a released memory.
    o.types = varnel_test::TypeReset::kRouter;
    o.hostControlInit = true;
    o.pool.max = 2000000;
    StartDriver(o);
    // A failed ASSERT inside StartDriver leaves just that function, so it has to be checked for
    // here.
    if (HasFatalFailure())
        return;
    pool_ = Pool();
    ASSERT_EQ(DRO_VAK_BufferPoolCreate(&hcPool_, nullptr, 200000, 32, 2000, 8, 0, nullptr, nullptr), GDI_STS_OK);
    if (!makeHostSession_)
        return;
    gstVELR.mm_pstBufferPoolHostControl = hcPool_;
    gstVELR.mm_stMAHostControl = hcAddr_;
    // Until module discovery makes it, the host-control session is made
    // here, with the handler the router's hook names.
    TOVKANOR_ADDRESS got{};
    GDI_STS reason = GDI_STS_OK;
    ASSERT_EQ(GDI_APL_VELR_DatagramSessionCreate(&hc_, &hcAddr_, &got, gstVELRHooks.mm_pfnHostControlOnMsgAvailable,
                                                 nullptr, nullptr, nullptr, &reason),
              GDI_STS_OK);
    // Packets are written to hcAddr_, so a session given another address would never get them.
    ASSERT_TRUE(Same(got, hcAddr_));
}

dstSession *HostCtrlTest::Session(TOVKANOR_ADDRESS a)
{
    dstSession *s = nullptr;
    EXPECT_EQ(varnel_test::DatagramSession(&s, a), GDI_STS_OK);
    if (s) {
        EXPECT_EQ(fnGeneric_VELR_SessionBufferPoolSet(s, pool_), GDI_STS_OK);
    }
    return s;
}

Bytes HostCtrlTest::Packet(TOVKANOR_ADDRESS reply, const Bytes &commands) const
{
    // The length leaves out its own two bytes: one for flags and eight for the addresses make 9.
    // Four bytes of commands give 13 in a packet of 15.
    uint32_t len = 9 + static_cast<uint32_t>(commands.size());
    Bytes b = {static_cast<uint8_t>(len), static_cast<uint8_t>(len >> 8), 0x04};
    b.insert(b.end(), {hcAddr_.mm_bFacility, hcAddr_.mm_bChannel, hcAddr_.mm_bModule, hcAddr_.mm_bMachine});
    b.insert(b.end(), {reply.mm_bFacility, reply.mm_bChannel, reply.mm_bModule, reply.mm_bMachine});
    b.insert(b.end(), commands.begin(), commands.end());
    return b;
}

GDI_STS HostCtrlTest::Send(TOVKANOR_ADDRESS reply, const Bytes &commands)
{
    Bytes b = Packet(reply, commands);
    GDI_MESSAGE *m = nullptr;
    void *pkt = nullptr;
    GDI_STS sts = DRO_VAK_TovPktAlloc(pool_, &m, &pkt, nullptr, static_cast<uint32_t>(b.size()));
    if (sts != GDI_STS_OK)
        return sts;
    std::memcpy(pkt, b.data(), b.size());
    sts = GDI_APL_VELR_MsgSend(m);
    // A refused message still belongs to the sender.
    if (sts != GDI_STS_OK)
        DRO_VAK_BufferFree(m);
    return sts;
}

void HostCtrlTest::Inject(const Bytes &packet)
{
    GDI_MESSAGE *m = nullptr;
    void *pkt = nullptr;
    ASSERT_EQ(DRO_VAK_TovPktAlloc(pool_, &m, &pkt, nullptr, static_cast<uint32_t>(packet.size())), GDI_STS_OK);
    std::memcpy(pkt, packet.data(), packet.size());
    // The lock is held across both steps, so nothing else can take the message before the handler
    // runs.
    GDI_SYS_LockAll();
    EXPECT_EQ(DRO_VAK_MsgQueueMsgPut(hc_->mm_pstMsgQOut, m), GDI_STS_OK);
    fnVELR_OnMsgAvailableHostControl(hc_);
    GDI_SYS_UnlockAll();
}

ReadPacket HostCtrlTest::Receive(dstSession *s)
{
    GDI_MESSAGE *m = nullptr;
    if (GDI_APL_VELR_MsgReceive(s, &m, nullptr) != GDI_STS_OK || m == nullptr)
        return ReadPacket{};
    void *pkt = nullptr;
    uint32_t size = 0;
    Bytes b;
    // The bytes are copied out before the message is freed, since pkt points into it.
    if (DRO_VAK_TovPktLocate(m, &pkt, nullptr, &size) == GDI_STS_OK)
        b.assign(static_cast<uint8_t *>(pkt), static_cast<uint8_t *>(pkt) + size);
    DRO_VAK_BufferFree(m);
    return Parse(b);
}

uint32_t HostCtrlTest::Queued(dstSession *s)
{
    uint32_t avail = 0, held = 0, state = 0;
    fnGenericVELR_MsgQuery(s, &avail, &held, &state);
    // Held messages count too, so a test for an empty queue also notices those not yet available.
    return avail + held;
}

std::string HostCtrlTest::History(uint32_t module, uint32_t channel)
{
    std::string out;
    for (const std::string &t : HistoryTexts(module, channel))
        out += t + "\n";
    return out;
}

}  // namespace hostctrl_test
