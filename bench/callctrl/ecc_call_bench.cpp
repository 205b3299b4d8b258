// A call from set-up to connect on the simulated E1 board, in process:
// call control started from its configuration files, the E1 ISDN port on
// the board's signalling stack, the board's stack playing the network
// (proceeding, alerting, connect; the release of our clearing), and an
// application line placing the call with the call commands and waits.
// Reports the median and the 99th percentile of set-up to connect (each
// call cleared outside the timed part), and for 30 calls on the trunk's 30
// B-channels from 30 threads the time until all are connected, then
// cleared.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "board_peer.h"
#ifdef VARNELD_PATH
#include <cstdlib>

#include "devhost_fixture.h"
#include "tovk_devhost.h"
#include "tovk_os.h"
#endif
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

// The board, call control and the lines of DSP channels 2 + b, each
// switched to B-channel b of the trunk.
struct Rig {
    fs::path dir;
    std::unique_ptr<SimBoardModule> board = std::make_unique<SimBoardModule>();
    std::vector<LINE_STRUCT *> lines;
    std::string pref, log, device;

#ifdef VARNELD_PATH
    std::unique_ptr<devhost_test::Daemon> daemon;
#endif
    // With through_daemon the board and call control meet through the
    // driver host daemon instead of the in-process driver.
    bool start(int nlines, bool through_daemon = false)
    {
        bool inproc = true;
#ifdef VARNELD_PATH
        if (through_daemon) {
            tovk_devhost_install();
            daemon = std::make_unique<devhost_test::Daemon>();
            if (!daemon->Start())
                return false;
            device = "unix:" + daemon->socket();
            ::setenv(TOVK_DEVICE_ENV, device.c_str(), 1);
            tovk_device_set_backend(nullptr);
            inproc = false;
        }
#else
        if (through_daemon)
            return false;
#endif
        if (inproc)
            BoardPeer::use_inproc_driver();
        dir = fs::temp_directory_path() / ("ecc_call_bench_" + std::to_string(getpid()));
        fs::create_directories(dir);
        if (!board->start(kModule, 7311, {{0, 0x20}, {1, 0x200}}, inproc))
            return false;
        for (int b = 0; b < nlines; ++b)
            board->set_connection(uint8_t(2 + b), 1, uint8_t(b));
        board->set_network_answers(true);
        write_file(dir / "callctrl.cfg", "[module.2]\n[module.2/port.1]\nport_config = e1_isdn\n");
        pref = (dir / "zqcall.cfg").string();
        write_file(pref, "call_control = " + (dir / "callctrl.cfg").string() + "\n");
        log = (dir / "ecc.txt").string();
        args_cc init;
        std::memset(&init, 0, sizeof(init));
        init.zqcall_file = pref.c_str();
        init.set_log_file = 1;
        init.log_file = log.c_str();
        CECC_Module::SetWaitForTest(200);
        if (TovkCallCtrlInit(&init) != 1 || g_pModules[kModule] == nullptr)
            return false;
        // The simulated board registers on the virtual bus; its lines are
        // those of the hardware E1 board it plays.
        g_module_type[kModule] = ECC_KIND_DIGITAL;
        (void)board->send_notify(g_pModules[kModule]->MasterAddress(), 1, 1, 1);
        for (int b = 0; b < nlines; ++b) {
            args_line_admin la;
            std::memset(&la, 0, sizeof(la));
            la.unit = -1;
            la.dest_addr = m_tovk_addr{0, uint8_t(2 + b), kModule, 0};
            LINE_STRUCT *line = TovkIntSessionAttach(&la);
            if (line == nullptr)
                return false;
            lines.push_back(line);
            line->capabilities[kCapCallProgress / 8] |= uint8_t(1u << (kCapCallProgress % 8));
            bool ready = false;
            for (int i = 0; i < 1000 && !ready; ++i) {
                int enabled = 0, err = 0;
                EccCallEvent ev;
                RES res{};
                GetBChannelState(line, 1, b, &enabled, nullptr, &ev, &err, &res);
                ready = res.status == ZQ_STATUS_OK && ev.state == VSMI_IDLE;
                if (!ready)
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            if (!ready)
                return false;
        }
        return true;
    }
    ~Rig()
    {
        for (LINE_STRUCT *line : lines) {
            args_line_admin la;
            std::memset(&la, 0, sizeof(la));
            TovkIntSessionDetach(line, &la);
        }
        (void)TovkCallCtrlClose();
#ifdef VARNELD_PATH
        if (daemon != nullptr) {
            // The board's process ends with the daemon.
            (void)daemon->Stop();
            board->stop();
            ::unsetenv(TOVK_DEVICE_ENV);
        } else
#endif
        {
            board->stop();
            (void)varnel_inproc_shutdown();
        }
        CECC_Module::SetWaitForTest(2000);
        fs::remove_all(dir);
    }
};

// One call of a line: placed and waited for until connected.
bool connect(LINE_STRUCT *line)
{
    char number[] = "0123";
    args_cc a = cc();
    a.phonenum = number;
    TovkCallSetup(line, &a);
    args_cc w = cc();
    const int r = TovkCallWaitForComplete(line, &w);
    return a.res.status == 0 && r == 1 && w.res.code == 333;
}

void clear(LINE_STRUCT *line)
{
    args_cc d = cc();
    d.cause = 16;
    TovkCallDisconnect(line, &d);
    args_cc rel = cc();
    TovkCallWaitForRelease(line, &rel);
}

// state.range(0): 1 through the driver host daemon, 0 in process.
void BM_SetupToConnect(benchmark::State &state)
{
    Rig rig;
    if (!rig.start(1, state.range(0) != 0)) {
        state.SkipWithError("the port did not come up");
        return;
    }
    LINE_STRUCT *line = rig.lines[0];
    std::vector<double> us;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        const bool ok = connect(line);
        const auto t1 = std::chrono::steady_clock::now();
        if (!ok) {
            state.SkipWithError("the call did not connect");
            break;
        }
        us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        state.PauseTiming();
        clear(line);
        state.ResumeTiming();
    }
    if (!us.empty()) {
        std::sort(us.begin(), us.end());
        state.counters["p50_us"] = us[us.size() / 2];
        state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
    }
}
BENCHMARK(BM_SetupToConnect)->Unit(benchmark::kMicrosecond)->Iterations(200)->Arg(0)
#ifdef VARNELD_PATH
    ->Arg(1)
#endif
    ;

// Every B-channel of the trunk at once: 30 lines, each from a thread of
// its own, place a call; the time until all are connected, then until all
// are cleared.
void BM_ThirtyCallsAtOnce(benchmark::State &state)
{
    constexpr int kCalls = 30;
    Rig rig;
    if (!rig.start(kCalls)) {
        state.SkipWithError("the port did not come up");
        return;
    }
    double connect_us = 0, clear_us = 0;
    int64_t rounds = 0;
    for (auto _ : state) {
        std::atomic<int> connected{0};
        const auto t0 = std::chrono::steady_clock::now();
        std::vector<std::thread> threads;
        for (LINE_STRUCT *line : rig.lines)
            threads.emplace_back([line, &connected] { connected += connect(line) ? 1 : 0; });
        for (std::thread &t : threads)
            t.join();
        const auto t1 = std::chrono::steady_clock::now();
        threads.clear();
        for (LINE_STRUCT *line : rig.lines)
            threads.emplace_back([line] { clear(line); });
        for (std::thread &t : threads)
            t.join();
        const auto t2 = std::chrono::steady_clock::now();
        if (connected.load() != kCalls) {
            state.SkipWithError("not every call connected");
            break;
        }
        connect_us += std::chrono::duration<double, std::micro>(t1 - t0).count();
        clear_us += std::chrono::duration<double, std::micro>(t2 - t1).count();
        ++rounds;
    }
    if (rounds > 0) {
        state.counters["all_connected_us"] = connect_us / double(rounds);
        state.counters["all_cleared_us"] = clear_us / double(rounds);
    }
}
BENCHMARK(BM_ThirtyCallsAtOnce)->Unit(benchmark::kMillisecond)->Iterations(10);
}  // namespace

BENCHMARK_MAIN();
