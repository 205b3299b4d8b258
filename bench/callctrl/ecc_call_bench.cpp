// A call from set-up to connect on the simulated E1 board, in process:
// call control started from its configuration files, the E1 ISDN port on
// the board's signalling stack, the board's stack playing the network
// (proceeding, alerting, connect; the release of our clearing), and an
// application line placing the call with the call commands and waits.
// Reports the median and the 99th percentile of set-up to connect; each
// call is cleared outside the timed part.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "board_peer.h"
#include "ecc_callevent.h"
#include "ecc_client.h"
#include "ecc_module.h"
#include "ecc_tables.h"
#include "sim_board_module.h"
#include "tovk_cc.h"
#include "tovk_line.h"
#include "varnel_inproc.h"

namespace {

namespace fs = std::filesystem;
using pyrn::testing::BoardPeer;
using pyrn::testing::SimBoardModule;

constexpr uint8_t kModule = 2;
constexpr uint8_t kDsp = 3;
constexpr int kCapCallProgress = 86;

void write_file(const fs::path &p, const std::string &text)
{
    std::ofstream out(p);
    out << text;
}

args_cc cc()
{
    args_cc a;
    std::memset(&a, 0, sizeof(a));
    a.timeout = 3000;
    a.call_protocol_code = 2;
    return a;
}

void BM_SetupToConnect(benchmark::State &state)
{
    BoardPeer::use_inproc_driver();
    const fs::path dir = fs::temp_directory_path() / ("ecc_call_bench_" + std::to_string(getpid()));
    fs::create_directories(dir);
    auto board = std::make_unique<SimBoardModule>();
    if (!board->start(kModule, 7311, {{0, 0x20}, {1, 0x200}})) {
        state.SkipWithError("board not started");
        return;
    }
    board->set_connection(kDsp, 1, 0);
    board->set_network_answers(true);
    write_file(dir / "callctrl.cfg", "[module.2]\n[module.2/port.1]\nport_config = e1_isdn\n");
    const std::string pref = (dir / "zqcall.cfg").string();
    write_file(pref, "call_control = " + (dir / "callctrl.cfg").string() + "\n");
    const std::string log = (dir / "ecc.txt").string();
    args_cc init;
    std::memset(&init, 0, sizeof(init));
    init.zqcall_file = pref.c_str();
    init.set_log_file = 1;
    init.log_file = log.c_str();
    CECC_Module::SetWaitForTest(200);
    LINE_STRUCT *line = nullptr;
    bool ready = false;
    if (TovkCallCtrlInit(&init) == 1 && g_pModules[kModule] != nullptr) {
        // The simulated board registers on the virtual bus; its lines are
        // those of the hardware E1 board it plays.
        g_module_type[kModule] = ECC_KIND_DIGITAL;
        (void)board->send_notify(g_pModules[kModule]->MasterAddress(), 1, 1, 1);
        args_line_admin la;
        std::memset(&la, 0, sizeof(la));
        la.unit = -1;
        la.dest_addr = m_tovk_addr{0, kDsp, kModule, 0};
        line = TovkIntSessionAttach(&la);
        if (line != nullptr) {
            line->capabilities[kCapCallProgress / 8] |= uint8_t(1u << (kCapCallProgress % 8));
            for (int i = 0; i < 1000 && !ready; ++i) {
                int enabled = 0, err = 0;
                EccCallEvent ev;
                RES res{};
                GetBChannelState(line, 1, 0, &enabled, nullptr, &ev, &err, &res);
                ready = res.status == ZQ_STATUS_OK && ev.state == VSMI_IDLE;
                if (!ready)
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        }
    }
    std::vector<double> us;
    if (!ready) {
        state.SkipWithError("the port did not come up");
    } else {
        char number[] = "0123";
        for (auto _ : state) {
            const auto t0 = std::chrono::steady_clock::now();
            args_cc a = cc();
            a.phonenum = number;
            TovkCallSetup(line, &a);
            args_cc w = cc();
            const int r = TovkCallWaitForComplete(line, &w);
            const auto t1 = std::chrono::steady_clock::now();
            if (a.res.status != 0 || r != 1 || w.res.code != 333) {
                state.SkipWithError("the call did not connect");
                break;
            }
            us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
            state.PauseTiming();
            args_cc d = cc();
            d.cause = 16;
            TovkCallDisconnect(line, &d);
            args_cc rel = cc();
            TovkCallWaitForRelease(line, &rel);
            state.ResumeTiming();
        }
    }
    if (!us.empty()) {
        std::sort(us.begin(), us.end());
        state.counters["p50_us"] = us[us.size() / 2];
        state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
    }
    if (line != nullptr) {
        args_line_admin la;
        std::memset(&la, 0, sizeof(la));
        TovkIntSessionDetach(line, &la);
    }
    (void)TovkCallCtrlClose();
    board->stop();
    (void)varnel_inproc_shutdown();
    CECC_Module::SetWaitForTest(2000);
    fs::remove_all(dir);
}
BENCHMARK(BM_SetupToConnect)->Unit(benchmark::kMicrosecond)->Iterations(200);

}  // namespace

BENCHMARK_MAIN();
