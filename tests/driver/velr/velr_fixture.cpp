#include "velr_fixture.h"

#include <chrono>
#include <cstdio>

namespace velr_test {

namespace {

void ResetType(OBJECT_TYPE *t)
{
    t->mm_pstObjectTypeInDriverMemory = nullptr;
    t->mm_pstObjectTypeMemoryPool = nullptr;
    t->mm_uObjectsCurrent = t->mm_uObjectsTotal = t->mm_uObjectsCurrentHWM = t->mm_uObjectsNotUsingMemory = 0;
}

void Console(int, const char *text, void *)
{
    if (std::strstr(text, "for free not found in list") == nullptr)
        std::fputs(text, stderr);
}

}  // namespace

void VelrTest::SetUp()
{
    ASSERT_EQ(kerndep_user_hz_set(1000), GDI_STS_OK);
    kerndep_user_clock_manual();
    kerndep_user_ticks_set(1000);
    ASSERT_EQ(kerndep_init(), GDI_STS_OK);
    kerndep_user_console_set(Console, nullptr);
    DRO_VAK_HISTORY_CONFIG hc{1, 256 * 1024, 4, 4, 0};
    ASSERT_EQ(DRO_VAK_HistoryInit(&hc), GDI_STS_OK);
    std::memset(&gstUTL, 0, sizeof(gstUTL));
    std::memset(&gstListSystemCB, 0, sizeof(gstListSystemCB));
    std::memset(&gstUTLConfig, 0, sizeof(gstUTLConfig));
    std::memset(&gstBufferPoolsCB, 0, sizeof(gstBufferPoolsCB));
    std::memset(&gstUTLRequestServices, 0, sizeof(gstUTLRequestServices));
    std::memset(&gstVELRConfig, 0, sizeof(gstVELRConfig));
    std::memset(&gstVELRHooks, 0, sizeof(gstVELRHooks));
    std::memset(&gstVELRNewConfig, 0, sizeof(gstVELRNewConfig));
    for (OBJECT_TYPE *t : {&gobMemoryPool, &gobMemRequestPending, &gobBufferPool, &gobTovkPacketSegment,
                           &gobCommandContext, &gobTagListContext, &gobMsgBuildContext, &gobTovPktRequestCBLink,
                           &gobSession, &gobModule, &gobFacility, &gobModuleReserved, &gobMsgRequestPending, &gobMsgRequestCBPending, &gobMemRequestCBPending,
                           &gobTimerRequestPending, &gobCallbackContext, &gobCallbackMultiRequestContext,
                           &gobConfigRequestPending, &gobQMapReference, &gobQMapFCMsgGen, &gobConfigOptionEntry,
                           &gobPktConfigModel, &gobPktFlowControlModel, &gobPktFlowCntrlStartModel,
                           &gobPktQMapDropModel, &gobPktFCReceiveModel})
        ResetType(t);
    for (OBJECT_TYPE *t : {&gobPktConfigModel, &gobPktFlowControlModel, &gobPktFlowCntrlStartModel,
                           &gobPktQMapDropModel, &gobPktFCReceiveModel})
        t->mm_vpModelObject = nullptr;
    gstUTLConfig.tovk_lnode_init = 4096;
    gstUTLConfig.tovk_lnode_alloc_unit = 256;
    gstUTLConfig.tovk_lnode_init_max = 10000000;
    gstUTLConfig.pkt_version = 1;
    gstVELRConfig.pkt_version = 1;
    gstVELRConfig.machine_id = kMachine;
    Configure();
    const uint32_t region = RegionBytes();
    region_ = kerndep_vmalloc(region);
    ASSERT_NE(region_, nullptr);
    gstUTL.mm_pvMemoryReg = region_;
    gstUTL.mm_uMemoryRegNeeded = region;
    gstUTL.mm_uMemoryRegSizeMax = 0x7FFFFFFF;
    gstUTL.mm_uMemoryRegSizeSecondaryAlloc = 1u << 20;
    gstUTL.mm_uMemDeclared = 1;
    ASSERT_EQ(DRO_VAK_MemDeclare(), GDI_STS_OK);
    DRO_VAK_ObjectRecordFillInit();
    ASSERT_EQ(DRO_VAK_RuntimeTypesRegister(), GDI_STS_OK);
    ASSERT_EQ(DRO_VAK_ListCreate(&gstBufferPoolsCB.mm_pstListBufferPools), GDI_STS_OK);
    started_ = true;
    ASSERT_EQ(GDI_SYS_VELR_InitSoftware(), GDI_STS_OK);
    ASSERT_EQ(DRO_VAK_BufferPoolCreate(&pool_, nullptr, 2000000, 32, 2000, 8, 0, nullptr, nullptr), GDI_STS_OK);
}

void VelrTest::TearDown()
{
    if (!started_)
        return;
    started_ = false;
    EXPECT_EQ(GDI_SYS_VELR_SoftwareTermination(), GDI_STS_OK);
    DRO_VAK_MemRelease();
    kerndep_vfree(region_);
    region_ = nullptr;
    DRO_VAK_HistoryTerm();
    kerndep_user_console_set(nullptr, nullptr);
    kerndep_term();
    kerndep_user_clock_real();
}

dstSession *VelrTest::Session(TOVKANOR_ADDRESS a, PFN_SESSION_CALLBACK onAvail, void *inst)
{
    dstSession *s = nullptr;
    TOVKANOR_ADDRESS got{};
    GDI_STS reason = GDI_STS_OK;
    EXPECT_EQ(GDI_APL_VELR_DatagramSessionCreate(&s, &a, &got, onAvail, nullptr, nullptr, inst, &reason), GDI_STS_OK);
    return s;
}

GDI_MESSAGE *VelrTest::Packet(TOVKANOR_ADDRESS dest, TOVKANOR_ADDRESS reply, bool high, uint32_t payload, uint8_t tag)
{
    // length, flags, destination, reply, command length, verb DATA, data
    uint32_t L = 9 + 2 + 1 + 1 + payload;
    std::vector<uint8_t> b(L + 2, 0);
    b[0] = static_cast<uint8_t>(L);
    b[1] = static_cast<uint8_t>(L >> 8);
    b[2] = static_cast<uint8_t>(0x04 | (high ? 0x40 : 0));
    std::memcpy(&b[3], &dest, 4);
    std::memcpy(&b[7], &reply, 4);
    uint32_t C = 2 + payload;
    b[11] = static_cast<uint8_t>(C);
    b[12] = static_cast<uint8_t>(C >> 8);
    b[13] = 3;
    b[14] = tag;
    GDI_MESSAGE *m = nullptr;
    void *pkt = nullptr;
    EXPECT_EQ(DRO_VAK_TovPktAlloc(pool_, &m, &pkt, nullptr, static_cast<uint32_t>(b.size())), GDI_STS_OK);
    if (m)
        std::memcpy(pkt, b.data(), b.size());
    return m;
}

uint8_t VelrTest::Tag(GDI_MESSAGE *m)
{
    void *pkt = nullptr;
    if (DRO_VAK_TovPktLocate(m, &pkt, nullptr, nullptr) != GDI_STS_OK)
        return 0xEE;
    return static_cast<uint8_t *>(pkt)[14];
}

uint32_t VelrTest::PendingCount(dstSession *s)
{
    uint32_t n = 0;
    GDI_SYS_LockAll();
    DRO_VAK_ListItemCount(s->mm_pstMsgRequestPendingList, &n);
    GDI_SYS_UnlockAll();
    return n;
}

void VelrTest::ConsoleDefault()
{
    kerndep_user_console_set(Console, nullptr);
}

std::string VelrTest::History()
{
    const uint8_t *ring = nullptr;
    uint32_t start = 0, end = 0;
    GDI_SYS_LockAll();
    uint32_t size = DRO_VAK_HistoryBufGet(&ring, 0, 0, &start, &end);
    std::string out(size, '\0');
    if (size)
        out.resize(DRO_VAK_HistoryRingCopy(ring, size, start, end, reinterpret_cast<uint8_t *>(&out[0])));
    GDI_SYS_UnlockAll();
    return out;
}

}  // namespace velr_test
