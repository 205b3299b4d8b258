// Fuzz target of the router's admin protocol: the bytes after the packet
// header are the commands of a packet two virtual modules send to the
// router's admin address (the first byte picks the reply address): whole
// configuration answers, credit reports, registrations (then reported by a
// poll and by the volume monitor), withdrawals, error reports. Every
// message is read and freed without a crash, nothing stays queued on the
// admin session, and once the modules and the host session are gone the
// driver's memory is consistent and back where it was.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "driver_rig.h"

namespace {

PBUFFER_POOL g_pool;

void Drain(dstSession *s)
{
    GDI_MESSAGE *m = nullptr;
    while (GDI_PHY_VELR_MsgReceive(s, &m, nullptr) == GDI_STS_OK && m) {
        DRO_VAK_BufferFree(m);
        m = nullptr;
    }
}

void Init()
{
    if (g_pool)
        return;
    varnel_test::DriverOptions o = varnel_test::ProcessOptions();
    o.lnodeInitMax = 1000000;
    o.discovery = true;
    o.postDiscovery = true;
    o.fcPollInterval = 250;
    o.pool.max = 2000000;
    o.pool.forTovPkt = 1;
    g_pool = varnel_test::StartForProcess(o);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Init();
    if (size < 1 || size > 1010)
        return 0;
    GDI_SYS_LockAll();
    uint32_t before = gstUTL.mm_stMemoryPoolRoot.mm_uAllocCur;
    dstModule *mods[2] = {};
    for (int i = 0; i < 2; i++) {
        TOVKANOR_ADDRESS a{};
        if (fnGeneric_VELR_ModuleNumberReserve(5 + i) != GDI_STS_OK ||
            fnGenericVELR_ModuleDiscovered(&a, g_pool, Drain, nullptr, nullptr, nullptr, nullptr, &mods[i], 5 + i, 1) !=
                GDI_STS_OK)
            abort();
    }
    dstSession *host = nullptr;
    if (varnel_test::DatagramSession(&host, varnel_test::Addr(9, 1, 40, 0)) != GDI_STS_OK)
        abort();
    host->mm_hBufferPool = g_pool;
    const TOVKANOR_ADDRESS replies[4] = {mods[0]->mm_stAdminAdr, mods[1]->mm_stAdminAdr, gstVELR.mm_stMAAdmin,
                                         varnel_test::Addr(9, 9, 9, 0)};
    TOVKANOR_ADDRESS reply = replies[data[0] & 3];
    uint32_t len = 9 + static_cast<uint32_t>(size - 1);
    GDI_MESSAGE *m = nullptr;
    uint8_t *pkt = nullptr;
    if (DRO_VAK_TovPktAlloc(g_pool, &m, reinterpret_cast<void **>(&pkt), nullptr, len + 2) != GDI_STS_OK)
        abort();
    pkt[0] = static_cast<uint8_t>(len);
    pkt[1] = static_cast<uint8_t>(len >> 8);
    pkt[2] = (data[0] & 4) ? 0x44 : 0x04;
    std::memcpy(pkt + 3, &gstVELR.mm_stMAAdmin, 4);
    std::memcpy(pkt + 7, &reply, 4);
    std::memcpy(pkt + 11, data + 1, size - 1);
    GDI_SEGMENT *seg = nullptr;
    if (DRO_VAK_TovPktLocate(m, nullptr, &seg, nullptr) == GDI_STS_OK)
        DRO_VAK_TovPktParse(seg, &m->mm_stSegTovkPacketParsed);
    // Straight onto the admin session's queue: the handler must cope with
    // what the send path would have refused too.
    if (DRO_VAK_MsgQueueMsgPut(gstVELR.mm_pstSessionAdmin->mm_pstMsgQOut, m) != GDI_STS_OK)
        abort();
    fnVELR_OnMsgAvailableAdmin(gstVELR.mm_pstSessionAdmin);
    // Whatever registrations the packet made are reported: by a poll (the
    // host session saw traffic) and by the volume monitor.
    host->mm_uMsgInOrOutCount++;
    fnVELR_FlowControlPollPass();
    if (fnGeneric_VELR_SessionFlowControlVolumeMonitorOn(host, 1024, 1) == GDI_STS_OK) {
        fnSendCredits(host);
        if (fnGeneric_VELR_SessionFlowControlVolumeMonitorOff(host) != GDI_STS_OK)
            abort();
    }
    dstMsgQueryBlock qb{};
    fnGenericVELR_MsgQueryBlockGet(gstVELR.mm_pstSessionAdmin, &qb);
    if (qb.mm_uMsgCountPriorityHigh + qb.mm_uMsgCountPriorityNormal != 0)
        abort();
    Drain(host);
    if (GDI_APL_VELR_SessionDestroy(host) != GDI_STS_OK)
        abort();
    for (int i = 0; i < 2; i++) {
        if (fnGeneric_VELR_ModuleDestroy(5 + i) != GDI_STS_OK || fnGeneric_VELR_ModuleNumberUnreserve(5 + i) != GDI_STS_OK)
            abort();
    }
    if (gstVELR.mm_pstSessionFCFwd)
        abort();
    dstMemoryStatus st;
    DRO_VAK_MemStatus(&st);
    uint32_t after = gstUTL.mm_stMemoryPoolRoot.mm_uAllocCur;
    GDI_SYS_UnlockAll();
    // A poll timer may have been scheduled by a registration; it is the
    // only thing allowed to stay.
    if (after > before + 512)
        abort();
    return 0;
}
