// Fuzz target of what the PCI transport takes from a board. The input is a
// script of board actions against three fake boards (I2O type 1 with frames
// in board memory, I2O type 2 with frames in host memory, and one speaking
// the doorbell protocol): frames posted with any
// contents, out-queue and in-queue values the host never gave, offsets for
// packets to the board, lengths and queue-map words of offered packets, and
// resets that bring a dead module back. Whatever the board says, the driver
// must neither touch memory outside the board's mapped windows (the user
// space layer stops the process on such an access) nor outside its own.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "driver_rig.h"
#include "fake_board.h"
#include "fake_pci.h"

extern "C" {
#include "dro_vak_pkt.h"
#include "merosk_start.h"
#include "tolvane.h"
}

namespace {

void Quiet(int, const char *, void *) {}

struct Rig {
    varnel_test::FakeBoard board;
    varnel_test::FakePci pci{board};
    int proc[3] = {0, 0, 0};   // I2O type 1, I2O type 2, doorbell
    int port[3] = {0, 0, 0};   // their ports
    PBUFFER_POOL pool = nullptr;
};

Rig *g_rig;

void Init()
{
    if (g_rig)
        return;
    if (varnel_test::ManualClockStart(1000, 1000) != GDI_STS_OK)
        abort();
    kerndep_user_console_set(Quiet, nullptr);
    g_rig = new Rig;
    g_rig->proc[0] = g_rig->pci.AddSingle(4, true, 1u << 16 | 1);
    g_rig->proc[1] = g_rig->pci.AddSingle(4, true, 3u << 16 | 2);
    g_rig->proc[2] = g_rig->pci.AddSingle(0, false, 1u << 16 | 3);
    // Register windows exactly as large as the board types need: any access
    // past them is outside every mapping (a panic) or outside the BAR.
    g_rig->pci.SetRunSize(g_rig->proc[1], 0x10D74);
    g_rig->pci.SetRunSize(g_rig->proc[2], 0xFC);
    g_rig->board.Install();
    tovk_config_info_t cfg;
    GDI_SYS_INT_ConfigDefaultsSet(&cfg);
    cfg.do_initial_reset = 0;
    const varnel_core_options o{0, 0};
    if (varnel_core_start(&cfg, &o) != GDI_STS_OK || pci_num_modules != 3)
        abort();
    // The probe numbers the ports in the order of its table of boards, not
    // in the order they were added: find each board's port by its window.
    for (int k = 0; k < 3; k++) {
        g_rig->port[k] = -1;
        for (uint32_t i = 0; i < tovk_num_pci_ports; i++)
            if (tovk_pci_ports[i].memory_val == static_cast<uint32_t>(g_rig->pci.P(g_rig->proc[k]).mem))
                g_rig->port[k] = static_cast<int>(i);
        if (g_rig->port[k] < 0)
            abort();
    }
    DRO_VAK_HistoryDisable();
    if (DRO_VAK_BufferPoolCreate(&g_rig->pool, nullptr, 1 << 20, 0, 4096, 0, 1, nullptr, nullptr) != GDI_STS_OK)
        abort();
}

struct Reader {
    const uint8_t *p, *end;
    uint32_t U8() { return p < end ? *p++ : 0; }
    uint32_t U32()
    {
        uint32_t v = 0;
        for (int i = 0; i < 4; i++)
            v |= U8() << (8 * i);
        return v;
    }
    std::vector<uint8_t> Bytes(size_t n)
    {
        n = std::min<size_t>(n, static_cast<size_t>(end - p));
        std::vector<uint8_t> b(p, p + n);
        p += n;
        return b;
    }
};

void Queue(int board, uint32_t size)
{
    tovk_module_info *pm = port_to_module[g_rig->port[board]];
    if (pm == nullptr || pm->mod_handle == nullptr || pm->used_queues == nullptr)
        return;
    tovk_module_info &m = *pm;
    size = 3 + size % 1100;
    std::vector<uint8_t> b(size, 0x42);
    b[0] = static_cast<uint8_t>(size - 2);
    b[1] = static_cast<uint8_t>((size - 2) >> 8);
    b[2] = 0x04;
    GDI_MESSAGE *msg = varnel_test::PacketMessage(g_rig->pool, b);
    if (msg == nullptr)
        return;
    dstSession *s = m.used_queues->sess_handle;
    if (fnGenericVELR_MsgPush(s, msg) != GDI_STS_OK) {
        DRO_VAK_BufferFree(msg);
        return;
    }
    GDI_PHY_PDM_PCI_OnMsgAvailable(s);
}

void Revive()
{
    for (uint32_t i = 0; i < pci_num_modules; i++) {
        tovk_module_info &m = pci_module_info_list[i];
        if (m.mod_handle && m.dead && m.used_queues)
            fnGeneric_VELR_SessionServerCallbackCall(m.used_queues->sess_handle, GDI_SESS_SERV_CB_RESET, nullptr);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Init();
    Rig &r = *g_rig;
    Reader in{data, data + size};
    for (int step = 0; step < 16 && in.p < in.end; step++) {
        const uint32_t op = in.U8();
        const int i2o = (op >> 4) & 1;       // which I2O board (type 1 or 2)
        const int b = r.proc[i2o], plx = r.proc[2];
        switch (op % 6) {
        case 0: {  // a frame of any contents from an I2O board
            std::vector<uint8_t> f = in.Bytes(in.U8() * 4 + 2);
            if (f.size() < 7)
                f.resize(7);
            r.pci.Post(b, f);
            break;
        }
        case 1: {  // an out-queue value the host never gave
            {
                auto g = r.pci.Lock();
                r.pci.P(b).forcedOutQueue.push_back(in.U32());
            }
            r.pci.Raise(b, 0x2);
            break;
        }
        case 2: {  // an in-queue value (offset or frame) for a packet to the board
            {
                auto g = r.pci.Lock();
                r.pci.P(b).forcedInQueue.push_back(in.U32());
            }
            Queue(i2o, in.U32());
            break;
        }
        case 3: {  // a doorbell offer: queue-map word, length, data
            uint32_t qmap = in.U32(), length = in.U32() & 0x7FF;
            r.pci.Offer(plx, qmap, in.Bytes(length), length);
            break;
        }
        case 4: {  // an offset for a doorbell send
            {
                auto g = r.pci.Lock();
                r.pci.P(plx).forcedOffsets.push_back(in.U32());
            }
            Queue(2, in.U32());
            break;
        }
        default:
            Revive();
            break;
        }
        kerndep_work_enter(KERNDEP_WORK_PCI);
        kerndep_user_clock_advance_ms(10);
    }
    if (r.board.strayAccesses() != 0)
        abort();  // a register reached outside the window the board reported
    // Leftover forced answers would steer the next input.
    auto g = r.pci.Lock();
    for (int k = 0; k < 3; k++) {
        r.pci.P(r.proc[k]).forcedOutQueue.clear();
        r.pci.P(r.proc[k]).forcedInQueue.clear();
        r.pci.P(r.proc[k]).forcedOffsets.clear();
    }
    return 0;
}
