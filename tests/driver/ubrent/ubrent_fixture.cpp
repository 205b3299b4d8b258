#include "ubrent_fixture.h"

#include <cstdio>

namespace ubrent_test {

namespace {

void ConsoleSink(int, const char *text, void *ctx)
{
    static_cast<std::string *>(ctx)->append(text);
}

}  // namespace

void UbrentTest::Start(uint32_t pktVersion)
{
    console_.clear();
    ASSERT_EQ(kerndep_user_hz_set(1000), GDI_STS_OK);
    kerndep_user_clock_manual();
    kerndep_user_ticks_set(1000);
    ASSERT_EQ(kerndep_init(), GDI_STS_OK);
    kerndep_user_console_set(ConsoleSink, &console_);
    kerndep_user_caps_default_set(KERNDEP_USER_CAPS_NONE);
    kerndep_user_thread_caps_clear();
    DRO_VAK_HISTORY_CONFIG hc{1, 256 * 1024, 8, 64, 0};
    ASSERT_EQ(DRO_VAK_HistoryInit(&hc), GDI_STS_OK);
    std::memset(&gstUTL, 0, sizeof(gstUTL));
    std::memset(&gstListSystemCB, 0, sizeof(gstListSystemCB));
    std::memset(&gstUTLConfig, 0, sizeof(gstUTLConfig));
    std::memset(&gstBufferPoolsCB, 0, sizeof(gstBufferPoolsCB));
    std::memset(&gstUTLRequestServices, 0, sizeof(gstUTLRequestServices));
    std::memset(&gstVELRConfig, 0, sizeof(gstVELRConfig));
    std::memset(&gstVELRHooks, 0, sizeof(gstVELRHooks));
    ubrent_test_types_reset();
    gstUTLConfig.tovk_lnode_init = 4096;
    gstUTLConfig.tovk_lnode_alloc_unit = 256;
    gstUTLConfig.tovk_lnode_init_max = 10000000;
    gstUTLConfig.pkt_version = pktVersion;
    gstVELRConfig.pkt_version = pktVersion;
    gstVELRConfig.machine_id = kMachine;
    fnVELR_AddressGeometrySet(pktVersion);
    region_ = kerndep_vmalloc(kRegion);
    ASSERT_NE(region_, nullptr);
    gstUTL.mm_pvMemoryReg = region_;
    gstUTL.mm_uMemoryRegNeeded = kRegion;
    gstUTL.mm_uMemoryRegSizeMax = 0x7FFFFFFF;
    gstUTL.mm_uMemoryRegSizeSecondaryAlloc = 1u << 20;
    gstUTL.mm_uMemDeclared = 1;
    ASSERT_EQ(DRO_VAK_MemDeclare(), GDI_STS_OK);
    DRO_VAK_ObjectRecordFillInit();
    ASSERT_EQ(DRO_VAK_RuntimeTypesRegister(), GDI_STS_OK);
    ASSERT_EQ(DRO_VAK_ListCreate(&gstBufferPoolsCB.mm_pstListBufferPools), GDI_STS_OK);
    started_ = true;
    ASSERT_EQ(GDI_SYS_VELR_InitSoftware(), GDI_STS_OK);
    gstVELRConfig.tovk_velr_recv_fc_poll_interval = 250;
    ASSERT_EQ(GDI_SYS_VELR_ModuleDiscovery(), GDI_STS_OK);
    ASSERT_EQ(GDI_SYS_VELR_PostDiscovery(), GDI_STS_OK);
    ASSERT_EQ(DRO_VAK_BufferPoolCreate(&pool_, nullptr, 2000000, 32, 2000, 8, 0, nullptr, nullptr), GDI_STS_OK);

    gstUbrentConfig.tovk_phys_buf_size = 32768;
    gstUbrentConfig.tovk_app_in_buf_size = 10240;
    gstUbrentConfig.tovk_app_out_buf_size = 10240;
    gstUbrentConfig.tovk_history_enable = 1;
    gstUbrentConfig.stop_hist_mod_term = 0;
    gstUbrentConfig.pnDriverUnload = nullptr;
    ubrent_hw_ops_set(nullptr);
    ASSERT_EQ(GDI_SYS_APL_IOCTL_InitSoftware(), GDI_STS_OK);
    ASSERT_EQ(GDI_SYS_APL_IOCTL_PostDiscovery(), GDI_STS_OK);
}

void UbrentTest::Stop()
{
    if (!started_)
        return;
    started_ = false;
    for (uint32_t i = 0; i < tovk_num_access_sessions; i++)
        if (tovk_access_sessions[i]->SessionHandle)
            free_access_session_resources(tovk_access_sessions[i]);
    EXPECT_EQ(GDI_SYS_APL_IOCTL_SoftwareTermination(), GDI_STS_OK);
    EXPECT_EQ(GDI_SYS_VELR_SoftwareTermination(), GDI_STS_OK);
    DRO_VAK_MemRelease();
    kerndep_vfree(region_);
    region_ = nullptr;
    DRO_VAK_HistoryTerm();
    kerndep_user_console_set(nullptr, nullptr);
    kerndep_user_thread_caps_clear();
    kerndep_user_thread_copy_set(nullptr, nullptr);
    kerndep_term();
    kerndep_user_clock_real();
}

tovk_session_create_destroy UbrentTest::Create(int dev, TOVKANOR_ADDRESS addr, uint32_t options, int *pErrno)
{
    tovk_session_create_destroy rec{};
    rec.our_addr = addr;
    rec.options = options;
    rec.err = 0xEEEE;
    int e = Ioctl(dev, TOVK_SESSION_CREATE, &rec);
    if (pErrno)
        *pErrno = e;
    else
        EXPECT_EQ(e, 0);
    return rec;
}

uint32_t UbrentTest::Destroy(int dev, uint32_t hSession)
{
    tovk_session_create_destroy rec{};
    rec.hSession = hSession;
    rec.err = 0xEEEE;
    EXPECT_EQ(Ioctl(dev, TOVK_SESSION_DESTROY, &rec), 0);
    return rec.err;
}

tovk_addr_assoc UbrentTest::Assoc(int dev, uint32_t hSession, TOVKANOR_ADDRESS addr)
{
    tovk_addr_assoc rec{};
    rec.hSession = hSession;
    rec.assoc_addr = addr;
    rec.err = 0xEEEE;
    EXPECT_EQ(Ioctl(dev, TOVK_ADDRESS_ASSOC, &rec), 0);
    return rec;
}

dstModule *UbrentTest::Board(uint8_t module, const std::vector<TOVKANOR_ADDRESS> &sessions)
{
    dstModule *m = nullptr;
    TOVKANOR_ADDRESS admin{};
    GDI_STS r = fnGeneric_VELR_ModuleNumberReserve(module);
    EXPECT_TRUE(r == GDI_STS_OK || r == GDI_STS_ALREADY_DONE) << r;
    EXPECT_EQ(fnGenericVELR_ModuleDiscovered(&admin, pool_, nullptr, nullptr, nullptr, nullptr, nullptr, &m, module, 0),
              GDI_STS_OK);
    if (m == nullptr)
        return nullptr;
    EXPECT_EQ(fnVELR_ModuleConfigurationConfirmed(m), GDI_STS_OK);
    for (const TOVKANOR_ADDRESS &a : sessions) {
        dstFacility *f = nullptr;
        EXPECT_EQ(fnVELR_FacilityCreate(m, a, &f), GDI_STS_OK) << Text(a);
    }
    return m;
}

dstSession *UbrentTest::RouterSession(TOVKANOR_ADDRESS a)
{
    dstSession *s = nullptr;
    EXPECT_EQ(fnGeneric_VELR_SessionHandleFromMAGet(a, &s), GDI_STS_OK) << Text(a);
    return s;
}

std::vector<uint8_t> UbrentTest::Ring(uint32_t module, uint32_t channel)
{
    const uint8_t *ring = nullptr;
    uint32_t s = 0, e = 0;
    GDI_SYS_LockAll();
    uint32_t size = DRO_VAK_HistoryBufGet(&ring, module, channel, &s, &e);
    std::vector<uint8_t> out(size);
    if (size)
        out.resize(DRO_VAK_HistoryRingCopy(ring, size, s, e, out.data()));
    GDI_SYS_UnlockAll();
    return out;
}

bool UbrentTest::HistoryHas(const std::string &text, uint32_t module, uint32_t channel)
{
    std::vector<uint8_t> r = Ring(module, channel);
    std::string bytes(r.begin(), r.end());
    return bytes.find(text) != std::string::npos;
}

std::vector<uint8_t> UbrentTest::TakePacket(dstSession *s)
{
    GDI_MESSAGE *m = nullptr;
    void *inst = nullptr;
    std::vector<uint8_t> out;
    if (GDI_PHY_VELR_MsgReceive(s, &m, &inst) != GDI_STS_OK || m == nullptr)
        return out;
    void *pkt = nullptr;
    uint32_t size = 0;
    if (DRO_VAK_TovPktLocate(m, &pkt, nullptr, &size) == GDI_STS_OK) {
        const uint8_t *p = static_cast<const uint8_t *>(pkt);
        uint32_t len = 2u + (uint32_t)(p[0] | (p[1] << 8));
        out.assign(p, p + len);
    }
    DRO_VAK_BufferFree(m);
    return out;
}

}  // namespace ubrent_test
