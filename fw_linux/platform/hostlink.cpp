// The host link: the class driver's two tasks, "H2B_" (host to board) and
// "B2H_" (board to host), over the host-link driver of this board, which
// reaches the board driver only through the host API library: a receive
// session through which the driver treats this process as a virtual
// module, and a send session.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "tovk_debug.h"
#include "tovk_line.h"
#include "tovk_pkt.h"
#include "tovk_res.h"

#include "fwutil.h"
#include "ods.h"
#include "oss.h"
#include "pkt.h"
#include "vb_start.h"

extern "C" void qzxlog_closeLogfiles(void);

namespace {

constexpr uint32_t kSendBit = 2;
constexpr uint32_t kReceiveErrorPauseMs = 100;

struct HostLink {
    OSS_Event sendEvent = nullptr;
    OSS_Event rxEvent = nullptr; // the receive task's wait while it has no session
    // The receive task detaches its line at the stop while the stop alerts
    // it: the lock keeps the stop from reading a line being let go.
    std::mutex rxLock;
    LINE_STRUCT *rxLine = nullptr;
    LINE_STRUCT *txLine = nullptr;
    std::atomic<bool> stop{false};
    std::atomic<bool> rxDone{false};
    std::atomic<bool> txDone{false};
    uint8_t verbose = 0;
    int driverType = 0;
};
HostLink g_hl;

int driver_type()
{
    uintptr_t v = 0;
    if (ODS_Lookup("/VCD/DevDriver", ODS_int, &v) != 0)
        return 0;
    return int(v);
}

int to_stderr(const char *line)
{
    fprintf(stderr, "%s\n", line);
    return 0;
}

void wait_for_stop(OSS_Event ev)
{
    while (!g_hl.stop.load()) {
        uint32_t bits = 0;
        OSS_RecEvent(ev, 0, 1000, &bits);
    }
}

void HVD_Move2Board()
{
    if (!g_hl.rxLine) {
        wait_for_stop(g_hl.rxEvent);
        g_hl.rxDone = true;
        return;
    }
    uint32_t lastReport = 0;
    bool reported = false;
    for (;;) {
        args_packet a;
        memset(&a, 0, sizeof a);
        a.timeout = 0xFFFFFFFFu;
        int r = TovkReceivePkt(g_hl.rxLine, &a);
        bool good = r == TOVK_RCV_TAKEN && a.res.status == 0;
        if (!good && a.res.status != ZQ_STATUS_TIMEOUT && !g_hl.stop.load()) {
            // Reported once a second at most; the receive rests a little so
            // that a broken session does not spin.
            uint32_t now = OSS_TimeInMsec();
            if (!reported || now - lastReport >= 1000) {
                char text[200];
                TovkErrorMessage(g_hl.rxLine, &a, text, sizeof text);
                fprintf(stderr, "Err: can't receive a packet from VARNEL driver\n");
                crash("ZfkReceivePkt:: %s\n", text);
                reported = true;
                lastReport = now;
            }
            uint32_t bits = 0;
            OSS_RecEvent(g_hl.rxEvent, 0, int(kReceiveErrorPauseMs), &bits);
        }
        if (g_hl.stop.load()) {
            args_line_admin la;
            memset(&la, 0, sizeof la);
            {
                std::lock_guard<std::mutex> g(g_hl.rxLock);
                TovkSessionDetach(g_hl.rxLine, &la);
                g_hl.rxLine = nullptr;
            }
            g_hl.rxDone = true;
            return;
        }
        if (!good)
            continue;
        uint32_t got = a.pkt_len;
        if (got < 2 || got > PKT_BUF_SIZE || uint32_t(a.pkt_buf[0] | a.pkt_buf[1] << 8) + 2 > got)
            continue; // a packet that does not hold what its length word says
        uint8_t *p = PH_AllocPacketAnon(int(got));
        if (!p) {
            crash("HVD_Move2Board:: PH_AllocPacketAnon failed.\n");
            continue;
        }
        memcpy(p, a.pkt_buf, got);
        if (PH_PutPacket(p) != 0) {
            PhAddr d = PP_Dest(p);
            PH_FreePacket(p);
            crash("HVD_Move2Board:: no queue for %02X.%02X.%02X.%02X\n", d.facility, d.channel, d.module,
                  d.machine);
            continue;
        }
        if (g_hl.verbose)
            fprintf(stderr, "PH_PutPacket success\n");
    }
}

void HVD_Move2Host()
{
    if (!g_hl.txLine) {
        wait_for_stop(g_hl.sendEvent);
        g_hl.txDone = true;
        return;
    }
    uint32_t lastReport = 0, unreported = 0;
    bool reported = false;
    for (;;) {
        uint32_t bits = 0;
        while (!(bits & kSendBit)) {
            bits = 0;
            OSS_RecEvent(g_hl.sendEvent, 0, 1000, &bits);
            if (g_hl.stop.load())
                break;
        }
        if (g_hl.stop.load()) {
            args_line_admin la;
            memset(&la, 0, sizeof la);
            TovkSessionDetach(g_hl.txLine, &la);
            g_hl.txLine = nullptr;
            g_hl.txDone = true;
            return;
        }
        while (uint8_t *p = PH_FetchHostPacket()) {
            args_packet a;
            memset(&a, 0, sizeof a);
            a.pkt_buf = p;
            a.pkt_len = uint32_t(PB_Length(p));
            a.timeout = 123;
            int r = TovkSendPkt(g_hl.txLine, &a);
            if (g_hl.verbose)
                fprintf(stderr, "ZfkSendPkt: result %d\n", r);
            if (r == TOVK_SEND_FAILED && a.res.status == ZQ_STATUS_TIMEOUT) {
                // The receiver's pool stayed full through the wait. At an
                // application line the driver dropped the packet and counts
                // it lost there, so the board lets it go too (sent later it
                // would arrive after the loss was reported); the router's
                // own addresses (module 1) take it at the next try.
                if ((PP_Dest(p).module & 0x7F) == 1)
                    PH_Reject();
                else
                    PH_Finished(p, 0);
                continue;
            }
            if (r == TOVK_SEND_FAILED && !(a.res.status == ZQ_STATUS_ERROR && a.res.code == APIERR_INVALID_DEST_ADDR)) {
                // Reported once a second at most, with the count of failures
                // passed over since: the report is itself a packet for the
                // host, so with the driver gone a report of each failure
                // would feed on itself and never let the task rest.
                const uint32_t now = OSS_TimeInMsec();
                if (reported && now - lastReport < 1000) {
                    PH_Delivered(p);
                    ++unreported;
                    continue;
                }
                char text[200];
                TovkErrorMessage(g_hl.txLine, &a, text, sizeof text);
                if (unreported != 0)
                    fprintf(stderr, "Err: can't send a packet to the VARNEL driver (%u more since the last report)\n",
                            unreported);
                else
                    fprintf(stderr, "Err: can't send a packet to the VARNEL driver\n");
                PH_Delivered(p);
                reported = true;
                lastReport = now;
                unreported = 0;
                crash_Move2Host("ZfkSendPkt:: %s\n", text);
                continue;
            }
            PH_Delivered(p);
        }
    }
}

void tx_entry(void *)
{
    if (g_hl.driverType == 1)
        HVD_Move2Host();
    else if (g_hl.driverType != 2)
        crash("Varnel_drv: Move2Host bad driver type! %d", g_hl.driverType);
}

void rx_entry(void *)
{
    if (g_hl.driverType == 1)
        HVD_Move2Board();
    else if (g_hl.driverType != 2)
        crash("Varnel_drv: Move2Board bad driver type! %d", g_hl.driverType);
}

int HVD_Phase1()
{
    uintptr_t id = 0;
    int rc = ODS_Lookup("/VCD/TxTaskId", ODS_task, &id);
    if (rc != 0)
        return rc;
    rc = OSS_CreateEvent(&g_hl.sendEvent, static_cast<OSS_TaskId>(id), 6);
    if (rc == 0)
        rc = OSS_CreateEvent(&g_hl.rxEvent, 0, 0xFFFFFFFFu);
    return rc;
}

} // namespace

extern "C" {

int HVD_Init(void)
{
    _tovk_api_ver_compiled = 0x240E10E2u;
    _tovk_api_ver_bld_comp = 0x23C65982u;
    _tovk_api_ver_auto_comp = 14;
    if (g_hl.verbose) {
        TovkDebugFuncSet(to_stderr);
        TovkDebugModeSet(-1);
    }
    uint8_t module = 0;
    GetVbModuleIdOpt(&module);
    args_line_admin la;
    memset(&la, 0, sizeof la);
    la.dest_addr = m_tovk_addr{1, 1, module, 1};
    la.local_addr = m_tovk_addr{1, 1, module, 1};
    la.mode = TOVK_SESSION_MODE_VM_RECEIVE;
    g_hl.rxLine = TovkSessionAttach(&la);
    if (!g_hl.rxLine)
        return la.res.status ? int(la.res.status) : -1;
    memset(&la, 0, sizeof la);
    la.dest_addr = m_tovk_addr{0, 0, module, 1};
    la.mode = TOVK_SESSION_MODE_VM_SEND;
    g_hl.txLine = TovkSessionAttach(&la);
    if (!g_hl.txLine)
        return la.res.status ? int(la.res.status) : -1;
    return 0;
}

int VCD_InitFinish(void)
{
    if (g_hl.driverType == 1)
        return HVD_Init();
    crash("Varnel_drv: VCD_InitFinish bad driver type! %d", g_hl.driverType);
    return 0;
}

int VCD_InitStart(void)
{
    g_hl.stop = false;
    g_hl.rxDone = false;
    g_hl.txDone = false;
    g_hl.rxLine = g_hl.txLine = nullptr;
    g_hl.verbose = IsVerboseOpt();
    int rc = ODS_Mkdir("/VCD", 16);
    if (rc == ODS_EXISTS)
        rc = 0;
    g_hl.driverType = driver_type();
    OSS_TaskId tx, rx;
    if (rc == 0)
        rc = OSS_CreateTask("B2H_", 110, 4096, 0, tx_entry, nullptr, &tx);
    if (rc == 0)
        rc = ODS_Create("/VCD/TxTaskId", ODS_task, uintptr_t(tx));
    if (rc == 0)
        rc = OSS_CreateTask("H2B_", 100, 4096, 0, rx_entry, nullptr, &rx);
    if (rc == 0)
        rc = ODS_Create("/VCD/RxTaskId", ODS_task, uintptr_t(rx));
    if (rc == 0 && g_hl.driverType == 1) {
        rc = HVD_Phase1();
        if (rc == 0) {
            OSS_SetTaskStopEvent(tx, g_hl.sendEvent, kSendBit);
            OSS_SetTaskStopEvent(rx, g_hl.rxEvent, 1);
        }
    } else if (rc == 0 && g_hl.driverType != 2) {
        crash("Varnel_drv: InitStart bad driver type! %d", g_hl.driverType);
    }
    if (rc == 0)
        rc = ODS_Create("/VCD/InitFunc", ODS_function, reinterpret_cast<uintptr_t>(&VCD_InitFinish));
    return rc;
}

void HVD_WakeMove2Host(void)
{
    if (g_hl.sendEvent)
        OSS_SendEvent(g_hl.sendEvent, kSendBit);
}

void VCD_WakeMove2Host(void)
{
    if (g_hl.driverType == 1)
        HVD_WakeMove2Host();
    else if (g_hl.driverType != 2 && g_hl.driverType != 0)
        crash("Varnel_drv: VCD_WakeMove2Host bad driver type! %d", g_hl.driverType);
}

void HVD_Term(void)
{
    g_hl.stop = true;
    qzxlog_closeLogfiles();
    bool receiving = false;
    uint32_t w = 0;
    {
        std::lock_guard<std::mutex> g(g_hl.rxLock);
        if (g_hl.rxLine) {
            receiving = true;
            w = TovkLineAppAddrGet(g_hl.rxLine);
        }
    }
    if (receiving) {
        args_line_admin la;
        memset(&la, 0, sizeof la);
        memcpy(&la.local_addr, &w, 4);
        TovkLineAlert(&la);
    }
    if (g_hl.rxEvent)
        OSS_SendEvent(g_hl.rxEvent, 1);
    HVD_WakeMove2Host();
    if (g_hl.driverType != 1)
        return;
    for (int i = 0; i < 100 && !(g_hl.rxDone.load() && g_hl.txDone.load()); i++)
        OSS_Sleep(50);
}

} // extern "C"
