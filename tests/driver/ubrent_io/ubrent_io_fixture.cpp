#include "ubrent_io_fixture.h"

#include <mutex>

namespace ubrent_io_test {

namespace {

void ResetType(OBJECT_TYPE *t)
{
    t->mm_pstObjectTypeInDriverMemory = nullptr;
    t->mm_pstObjectTypeMemoryPool = nullptr;
    t->mm_uObjectsCurrent = t->mm_uObjectsTotal = t->mm_uObjectsCurrentHWM = t->mm_uObjectsNotUsingMemory = 0;
}

std::mutex g_consoleMutex;
std::string g_console;

void Console(int, const char *text, void *)
{
    std::lock_guard<std::mutex> lock(g_consoleMutex);
    g_console += text;
}

}  // namespace

std::vector<uint8_t> Packet(TOVKANOR_ADDRESS dest, TOVKANOR_ADDRESS reply, uint32_t payload, uint8_t verb,
                            uint8_t fill, bool high)
{
    uint32_t total = 14 + payload;
    std::vector<uint8_t> b(total, fill);
    b[0] = static_cast<uint8_t>(total - 2);
    b[1] = static_cast<uint8_t>((total - 2) >> 8);
    b[2] = static_cast<uint8_t>(0x04 | (high ? 0x40 : 0));
    std::memcpy(&b[3], &dest, 4);
    std::memcpy(&b[7], &reply, 4);
    b[11] = static_cast<uint8_t>(payload + 1);
    b[12] = static_cast<uint8_t>((payload + 1) >> 8);
    b[13] = verb;
    return b;
}

void IoTest::SetUp()
{
    {
        std::lock_guard<std::mutex> lock(g_consoleMutex);
        g_console.clear();
    }
    ASSERT_EQ(kerndep_user_hz_set(1000), GDI_STS_OK);
    kerndep_user_clock_manual();
    kerndep_user_ticks_set(1000);
    ASSERT_EQ(kerndep_init(), GDI_STS_OK);
    kerndep_user_console_set(Console, nullptr);
    DRO_VAK_HISTORY_CONFIG hc{1, 64 * 1024, 4, 16, 0};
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
                           &gobSession, &gobModule, &gobFacility, &gobModuleReserved, &gobMsgRequestPending,
                           &gobMsgRequestCBPending, &gobMemRequestCBPending, &gobTimerRequestPending,
                           &gobCallbackContext, &gobCallbackMultiRequestContext, &gobConfigRequestPending,
                           &gobQMapReference, &gobQMapFCMsgGen, &gobConfigOptionEntry, &gobPktConfigModel,
                           &gobPktFlowControlModel, &gobPktFlowCntrlStartModel, &gobPktQMapDropModel,
                           &gobPktFCReceiveModel})
        ResetType(t);
    for (OBJECT_TYPE *t : {&gobPktConfigModel, &gobPktFlowControlModel, &gobPktFlowCntrlStartModel,
                           &gobPktQMapDropModel, &gobPktFCReceiveModel})
        t->mm_vpModelObject = nullptr;
    gstUTLConfig.tovk_lnode_init = 4096;
    gstUTLConfig.tovk_lnode_alloc_unit = 256;
    gstUTLConfig.tovk_lnode_init_max = 10000000;
    gstUTLConfig.pkt_version = 1;
    gstVELRConfig.pkt_version = 1;
    gstVELRConfig.machine_id = 0;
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
    // The router's own addresses (administration, host control) and packet
    // models come with its module discovery.
    ASSERT_EQ(GDI_SYS_VELR_ModuleDiscovery(), GDI_STS_OK);
    std::memset(&gstUbrentConfig, 0, sizeof(gstUbrentConfig));
    gstUbrentConfig.tovk_phys_buf_size = 64 * 1024;
    gstUbrentConfig.tovk_app_out_buf_size = kAppPool;
    gstUbrentConfig.tovk_app_in_buf_size = kAppPool;
    gstUbrentConfig.tovk_history_enable = 1;
    ASSERT_EQ(GDI_SYS_APL_IOCTL_InitSoftware(), GDI_STS_OK);
    ASSERT_EQ(GDI_SYS_APL_IOCTL_PostDiscovery(), GDI_STS_OK);
}

void IoTest::TearDown()
{
    if (!started_)
        return;
    started_ = false;
    for (int dev : opened_)
        EXPECT_EQ(GDI_APL_IOCTL_INT_Close(dev, nullptr), 0);
    opened_.clear();
    GDI_SYS_APL_IOCTL_SoftwareTermination();
    EXPECT_EQ(GDI_SYS_VELR_SoftwareTermination(), GDI_STS_OK);
    DRO_VAK_MemRelease();
    kerndep_vfree(region_);
    region_ = nullptr;
    DRO_VAK_HistoryTerm();
    kerndep_user_console_set(nullptr, nullptr);
    kerndep_term();
    kerndep_user_clock_real();
}

void IoTest::Open(int dev)
{
    for (int d : opened_)
        if (d == dev)
            return;
    ASSERT_EQ(GDI_APL_IOCTL_INT_Open(dev), 0);
    opened_.push_back(dev);
}

Sess IoTest::Create(int dev, TOVKANOR_ADDRESS addr, uint32_t options, uint32_t bufSize)
{
    Sess s;
    Open(dev);
    tovk_session_create_destroy rec{};
    rec.our_addr = addr;
    rec.options = options;
    rec.buf_size = bufSize;
    EXPECT_EQ(Ioctl(dev, TOVK_SESSION_CREATE, &rec), 0);
    EXPECT_EQ(rec.err, GDI_STS_OK) << ConsoleText();
    s.dev = dev;
    s.h = rec.hSession;
    s.addr = rec.our_addr;
    return s;
}

Sess IoTest::CreateVirtual(int dev, uint8_t mod, const std::vector<std::pair<uint8_t, uint8_t>> &addrs)
{
    EXPECT_EQ(fnGeneric_VELR_ModuleNumberReserve(mod), GDI_STS_OK);
    Sess s = Create(dev, Addr(1, 1, mod), UBRENT_OPT_VIRTUAL_MODULE);
    access_session_info *as = Record(s);
    EXPECT_NE(as, nullptr);
    if (as == nullptr || as->vm_info.mod_handle == nullptr)
        return s;
    for (auto fc : addrs) {
        dstFacility *f = nullptr;
        EXPECT_EQ(fnVELR_FacilityCreate(as->vm_info.mod_handle, Addr(fc.first, fc.second, mod), &f), GDI_STS_OK);
    }
    // The router's configuration request to the new module comes first.
    for (int i = 0; i < 8; i++) {
        tovk_send_rcv r = Receive(s, 1024, nullptr, 0, 0);
        if (r.err != GDI_STS_OK)
            break;
    }
    return s;
}

int IoTest::Ioctl(int dev, uint32_t code, void *rec)
{
    return GDI_APL_IOCTL_INT_Ioctl(dev, static_cast<int>(code), rec, nullptr);
}

tovk_send_rcv IoTest::SendRec(const Sess &s, const void *data, uint32_t len, uint32_t flags, uint32_t timeout)
{
    tovk_send_rcv r{};
    r.hSession = s.h;
    r.msg = const_cast<void *>(data);
    r.msg_len = len;
    r.flags = flags;
    r.timeout = timeout;
    return r;
}

tovk_send_rcv IoTest::Send(const Sess &s, const std::vector<uint8_t> &pkt, uint32_t flags, uint32_t timeout,
                           int *errnoOut)
{
    tovk_send_rcv r = SendRec(s, pkt.data(), static_cast<uint32_t>(pkt.size()), flags, timeout);
    int e = Ioctl(s.dev, TOVK_MSG_SEND, &r);
    if (errnoOut)
        *errnoOut = e;
    else
        EXPECT_EQ(e, 0);
    return r;
}

tovk_send_rcv IoTest::Receive(const Sess &s, uint32_t space, std::vector<uint8_t> *out, uint32_t flags,
                              uint32_t timeout, int *errnoOut)
{
    std::vector<uint8_t> buf(space ? space : 1, 0);
    tovk_send_rcv r = SendRec(s, buf.data(), space, flags, timeout);
    int e = Ioctl(s.dev, TOVK_MSG_RECEIVE, &r);
    if (errnoOut)
        *errnoOut = e;
    else
        EXPECT_EQ(e, 0);
    if (out) {
        out->assign(buf.begin(), buf.begin() + std::min<uint32_t>(r.err == 0 ? r.msg_len : 0, space));
    }
    return r;
}

tovk_clear_io IoTest::Clear(const Sess &s, uint32_t code, TOVKANOR_ADDRESS addr, int32_t all)
{
    tovk_clear_io c{};
    c.hSession = s.h;
    c.clear_addr = addr;
    c.clear_all = all;
    EXPECT_EQ(Ioctl(s.dev, code, &c), 0);
    return c;
}

uint32_t IoTest::Queued(const Sess &s)
{
    uint32_t n = 0, k = 0;
    GDI_SYS_LockAll();
    access_session_info *as = ubrent_session_get(s.h);
    if (as && as->SessionHandle) {
        dstSession *ss = as->SessionHandle;
        DRO_VAK_MsgQueueMsgCount(ss->mm_pstMsgQIn, &k);
        n += k;
        DRO_VAK_MsgQueueMsgCount(ss->mm_pstMsgQHighOut, &k);
        n += k;
        DRO_VAK_MsgQueueMsgCount(ss->mm_pstMsgQOut, &k);
        n += k;
    }
    GDI_SYS_UnlockAll();
    return n;
}

std::string IoTest::ConsoleText()
{
    std::lock_guard<std::mutex> lock(g_consoleMutex);
    return g_console;
}

}  // namespace ubrent_io_test
