#include "ubrent_io_fixture.h"

#include <algorithm>

namespace ubrent_io_test {

void IoTest::SetUp()
{
    varnel_test::DriverOptions o;
    o.console = varnel_test::ConsoleCapture::Sink;
    o.consoleCtx = &console_;
    o.history = {1, 64 * 1024, 4, 16, 0};
    o.regionBytes = kRegion;
    // The router's own addresses (administration, host control) and packet
    // models come with its module discovery.
    o.discovery = true;
    o.device = true;
    o.physBufSize = 64 * 1024;
    o.appOutBufSize = kAppPool;
    o.appInBufSize = kAppPool;
    StartDriver(o);
}

void IoTest::TearDown()
{
    if (rig_.RuntimeUp()) {
        for (int dev : opened_)
            EXPECT_EQ(GDI_APL_IOCTL_INT_Close(dev, nullptr), 0);
    }
    opened_.clear();
    StopDriver();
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

}  // namespace ubrent_io_test
