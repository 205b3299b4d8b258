// Fuzz target of the host-control request walk: the bytes after the packet
// header are the commands of a request packet from a client session (the
// first byte picks the reply address). Every request is answered or
// dropped without a crash, and once the client sessions are gone no name,
// support entry or pending request is left.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "driver_rig.h"

namespace {

const TOVKANOR_ADDRESS kHostControl = {VELR_FACILITY_HOST_CTRL, 1, 1, 0};
const TOVKANOR_ADDRESS kClients[3] = {{20, 1, 5, 0}, {21, 1, 5, 0}, {22, 1, 6, 0}};

PBUFFER_POOL g_pool;
dstSession *g_hc;

// The router with its host-control facility and session, once per process.
void Init()
{
    varnel_test::DriverOptions o = varnel_test::ProcessOptions();
    o.lnodeInitMax = 1000000;
    o.hostControlInit = true;
    o.pool.max = 2000000;
    g_pool = varnel_test::StartForProcess(o);
    if (g_hc)
        return;
    gstVELR.mm_pstBufferPoolHostControl = g_pool;
    gstVELR.mm_stMAHostControl = kHostControl;
    if (varnel_test::DatagramSession(&g_hc, kHostControl, fnVELR_OnMsgAvailableHostControl) != GDI_STS_OK)
        abort();
}

uint32_t Live(OBJECT_TYPE *t)
{
    return t->mm_pstObjectTypeInDriverMemory ? t->mm_pstObjectTypeInDriverMemory->mm_uObjectsCurrent : 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Init();
    if (size < 1 || size > 1100)
        return 0;
    dstSession *clients[3] = {};
    for (int i = 0; i < 3; i++) {
        if (varnel_test::DatagramSession(&clients[i], kClients[i]) != GDI_STS_OK)
            abort();
        fnGeneric_VELR_SessionBufferPoolSet(clients[i], g_pool);
    }
    // Reply address: one of the clients, the host-control address or nobody.
    TOVKANOR_ADDRESS reply = data[0] % 5 < 3 ? kClients[data[0] % 5] : data[0] % 5 == 3 ? kHostControl
                                                                                        : TOVKANOR_ADDRESS{9, 9, 9, 0};
    uint32_t len = 9 + static_cast<uint32_t>(size - 1);
    GDI_MESSAGE *m = nullptr;
    uint8_t *pkt = nullptr;
    if (DRO_VAK_TovPktAlloc(g_pool, &m, reinterpret_cast<void **>(&pkt), nullptr, len + 2) != GDI_STS_OK)
        abort();
    pkt[0] = static_cast<uint8_t>(len);
    pkt[1] = static_cast<uint8_t>(len >> 8);
    pkt[2] = 0x04;
    std::memcpy(pkt + 3, &kHostControl, 4);
    std::memcpy(pkt + 7, &reply, 4);
    std::memcpy(pkt + 11, data + 1, size - 1);
    // Straight onto the host-control session's queue: the walk must cope
    // with what the send path would have refused too.
    GDI_SYS_LockAll();
    if (DRO_VAK_MsgQueueMsgPut(g_hc->mm_pstMsgQOut, m) != GDI_STS_OK)
        abort();
    fnVELR_OnMsgAvailableHostControl(g_hc);
    GDI_SYS_UnlockAll();
    for (dstSession *c : clients) {
        GDI_MESSAGE *r = nullptr;
        while (GDI_APL_VELR_MsgReceive(c, &r, nullptr) == GDI_STS_OK && r) {
            fnVELR_HCResponseDump(r);
            DRO_VAK_BufferFree(r);
            r = nullptr;
        }
    }
    for (dstSession *c : clients)
        GDI_APL_VELR_SessionDestroy(c);
    if (Live(&gobName) || Live(&gobNameSupportEntry) || Live(&gobCommandPending))
        abort();
    return 0;
}
