// An IP call from set-up to connect on the simulated (virtual) board, in
// process and through the driver host daemon: call control started from its
// configuration files with one IP port (one host_cc section), the scripted
// host module answering SETUP with OUTBOUND_STARTED, PROCEEDING,
// PROCEEDING_HEADERS, ALERTING and CONNECT (and CLEAR with RELEASE), and an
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
#include <memory>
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
#include "ecc_module.h"
#include "ecc_tables.h"
#include "scripted_host_module.h"
#include "sim_board_module.h"
#include "tovk_cc.h"
#include "tovk_line.h"
#include "varnel_inproc.h"

namespace {

namespace fs = std::filesystem;
using pyrn::testing::BoardPeer;
using pyrn::testing::ScriptedHostModule;
using pyrn::testing::SimBoardModule;

constexpr uint8_t kModule = 2;
constexpr uint8_t kDsp = 2;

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

struct Rig {
    fs::path dir;
    std::unique_ptr<SimBoardModule> board = std::make_unique<SimBoardModule>();
    std::unique_ptr<ScriptedHostModule> host = std::make_unique<ScriptedHostModule>();
    LINE_STRUCT *line = nullptr;
    std::string pref, log, device;
#ifdef VARNELD_PATH
    std::unique_ptr<devhost_test::Daemon> daemon;
#endif

    bool start(bool through_daemon)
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
        dir = fs::temp_directory_path() / ("ecc_ipcc_call_bench_" + std::to_string(getpid()));
        fs::create_directories(dir);
        if (!board->start(kModule, 7312, {{0, 0x20}}, inproc) || !host->start(1))
            return false;
        write_file(dir / "callctrl.cfg", "[module.2]\n[module.2/ethernet.1]\nip_address = 192.0.2.7\n"
                                         "media_port_min = 40000\nmedia_port_max = 41000\n"
                                         "[module.2/host_cc.1]\nhost_module = 1\nnumber_of_channels = 2\n");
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
        args_line_admin la;
        std::memset(&la, 0, sizeof(la));
        la.unit = -1;
        la.dest_addr = m_tovk_addr{0, kDsp, kModule, 0};
        line = TovkIntSessionAttach(&la);
        return line != nullptr;
    }
    ~Rig()
    {
        if (line != nullptr) {
            args_line_admin la;
            std::memset(&la, 0, sizeof(la));
            TovkIntSessionDetach(line, &la);
        }
        (void)TovkCallCtrlClose();
        host->stop();
#ifdef VARNELD_PATH
        if (daemon != nullptr) {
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
void BM_IpSetupToConnect(benchmark::State &state)
{
    Rig rig;
    if (!rig.start(state.range(0) != 0)) {
        state.SkipWithError("the IP port did not come up");
        return;
    }
    std::vector<double> us;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        const bool ok = connect(rig.line);
        const auto t1 = std::chrono::steady_clock::now();
        if (!ok) {
            state.SkipWithError("the call did not connect");
            break;
        }
        us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        state.PauseTiming();
        clear(rig.line);
        state.ResumeTiming();
    }
    if (!us.empty()) {
        std::sort(us.begin(), us.end());
        state.counters["p50_us"] = us[us.size() / 2];
        state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
    }
}
BENCHMARK(BM_IpSetupToConnect)->Unit(benchmark::kMicrosecond)->Iterations(200)->Arg(0)
#ifdef VARNELD_PATH
    ->Arg(1)
#endif
    ;

}  // namespace

BENCHMARK_MAIN();
