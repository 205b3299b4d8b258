// Packets per second through the PCI transport against a fake board: one
// packet sent through the I2O paths (frames in board memory, type 1; frames
// in host memory, type 2) and through the doorbell handshake of boards
// without I2O, and one packet received each way. The fake board answers at
// once, so the figures are the driver's own cost per packet plus the fake
// board's register emulation (every register access crosses the kernel
// services layer, as it would in the kernel).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "driver_rig.h"
#include "fake_board.h"
#include "fake_pci.h"

extern "C" {
#include "dro_vak_obj.h"
#include "dro_vak_pkt.h"
#include "merosk_start.h"
#include "tolvane.h"
}

namespace {

using varnel_test::FakeBoard;
using varnel_test::FakePci;

void Quiet(int, const char *, void *) {}

// The whole driver with one fake PCI board (board type and capability of
// its serial word), on the manual clock; stopped at the end of the scope.
class Rig {
public:
    Rig(uint32_t boardType, bool i2o, uint32_t cap) : pci_(board_)
    {
        if (varnel_test::ManualClockStart(1000, 1000) != GDI_STS_OK)
            abort();
        kerndep_user_console_set(Quiet, nullptr);
        tovk_config_info_t cfg;
        GDI_SYS_INT_ConfigDefaultsSet(&cfg);
        cfg.do_initial_reset = 0;
        cfg.tovk_phys_buf_size = 1 << 20;
        proc_ = pci_.AddSingle(boardType, i2o, cap << 16 | 1);
        board_.Install();
        const varnel_core_options o{0, 0};
        GDI_STS sts = varnel_core_start(&cfg, &o);
        if (sts != GDI_STS_OK || pci_num_modules != 1) {
            std::fprintf(stderr, "driver start: %u, %u modules\n", static_cast<unsigned>(sts), pci_num_modules);
            abort();
        }
        kerndep_user_clock_advance_ms(10);
        DRO_VAK_HistoryDisable();
        if (DRO_VAK_BufferPoolCreate(&pool_, nullptr, 1 << 20, 0, 1100, 0, 1, nullptr, nullptr) != GDI_STS_OK)
            abort();
        TOVKANOR_ADDRESS a = varnel_test::Addr(0x90, 0x81, 0xFE, 1);
        TOVKANOR_ADDRESS got{};
        GDI_STS reason = GDI_STS_OK;
        if (GDI_APL_VELR_DatagramSessionCreate(&app_, &a, &got, nullptr, nullptr, nullptr, nullptr, &reason) !=
            GDI_STS_OK)
            abort();
    }
    ~Rig()
    {
        GDI_APL_VELR_SessionDestroy(app_);
        DRO_VAK_ObjectDestroy(pool_);
        varnel_core_stop();
        board_.Uninstall();
        kerndep_user_console_set(nullptr, nullptr);
        kerndep_user_clock_real();
    }

    // One packet of `size` bytes (length field included) to the board.
    void Send(uint32_t size)
    {
        std::vector<uint8_t> b(size, 0x5A);
        b[0] = static_cast<uint8_t>(size - 2);
        b[1] = static_cast<uint8_t>((size - 2) >> 8);
        b[2] = 0x04;
        GDI_MESSAGE *m = nullptr;
        void *p = nullptr;
        if (DRO_VAK_TovPktAlloc(pool_, &m, &p, nullptr, size) != GDI_STS_OK)
            abort();
        std::memcpy(p, b.data(), size);
        dstSession *s = pci_module_info_list[0].used_queues->sess_handle;
        fnGenericVELR_MsgPush(s, m);
        GDI_PHY_PDM_PCI_OnMsgAvailable(s);
        auto g = pci_.Lock();
        if (pci_.P(proc_).taken.empty()) {
            std::fprintf(stderr, "the board took %zu packets\n", pci_.P(proc_).taken.size());
            abort();
        }
        pci_.P(proc_).taken.clear();
    }
    // One packet of `length` bytes after the length field from the board,
    // serviced as the poll timer would and received by the application.
    void Receive(uint32_t length, bool i2o)
    {
        std::vector<uint8_t> body(length - 12, 0x33);
        std::vector<uint8_t> wire = varnel_test::BoardPacket(app_->mm_stMASupported, pci_module_info_list[0].m_addr,
                                                             GDI_TOVK_VERB_DATA, body);
        if (i2o) {
            if (!pci_.Post(proc_, wire))
                abort();
        } else {
            uint32_t qmap;
            std::memcpy(&qmap, &app_->mm_stMASupported, 4);
            pci_.Offer(proc_, qmap, std::vector<uint8_t>(wire.begin() + 2, wire.end()));
        }
        kerndep_work_enter(KERNDEP_WORK_PCI);
        GDI_MESSAGE *m = nullptr;
        void *inst = nullptr;
        if (GDI_APL_VELR_MsgReceive(app_, &m, &inst) != GDI_STS_OK || m == nullptr)
            abort();
        DRO_VAK_BufferFree(m);
    }

private:
    FakeBoard board_;
    FakePci pci_;
    int proc_ = 0;
    PBUFFER_POOL pool_ = nullptr;
    dstSession *app_ = nullptr;
};

struct Kind {
    uint32_t boardType;
    bool i2o;
    uint32_t cap;
};
// 0: I2O type 1, 1: I2O type 2, 2: doorbell handshake.
const Kind kKinds[] = {{4, true, 1}, {4, true, 3}, {0, false, 1}};

void BM_Send(benchmark::State &state)
{
    const Kind &k = kKinds[state.range(0)];
    Rig rig(k.boardType, k.i2o, k.cap);
    const uint32_t size = static_cast<uint32_t>(state.range(1));
    for (auto _ : state)
        rig.Send(size);
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(state.range(0) == 0 ? "I2O type 1" : state.range(0) == 1 ? "I2O type 2" : "doorbell");
}

void BM_Receive(benchmark::State &state)
{
    const Kind &k = kKinds[state.range(0)];
    Rig rig(k.boardType, k.i2o, k.cap);
    const uint32_t length = static_cast<uint32_t>(state.range(1));
    for (auto _ : state)
        rig.Receive(length, k.i2o);
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(state.range(0) == 0 ? "I2O type 1" : state.range(0) == 1 ? "I2O type 2" : "doorbell");
}

BENCHMARK(BM_Send)->ArgsProduct({{0, 1, 2}, {64, 1024}});
BENCHMARK(BM_Receive)->ArgsProduct({{0, 1, 2}, {64, 1022}});

}  // namespace

BENCHMARK_MAIN();
