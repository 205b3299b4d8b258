/*
 * Places, times and clears calls through the line call commands, and brings up and takes down the
 * driver and call control beneath them. The order matters: open_driver chooses the driver and
 * makes the folder, the benchmark starts its board, and start_call_control writes its files into
 * that folder before lines are attached. Teardown ends call control first and removes the folder
 * last.
 */
#include "call_rig.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

#include "board_peer.h"
#ifdef VARNELD_PATH
#include "tovk_devhost.h"
#include "tovk_os.h"
#endif
#include "ecc_module.h"
#include "ecc_tables.h"
#include "varnel_inproc.h"

namespace callbench {

namespace fs = std::filesystem;

namespace {

void write_file(const fs::path &p, const std::string &text)
{
    std::ofstream out(p);
    out << text;
}

} // namespace

args_cc cc()
{
    args_cc a;
    std::memset(&a, 0, sizeof(a));
    a.timeout = 3000;
    a.call_protocol_code = 2;
    return a;
}

bool connect(LINE_STRUCT *line)
{
    char number[] = "0123";
    args_cc a = cc();
    a.phonenum = number;
    TovkCallSetup(line, &a);
    args_cc w = cc();
    const int r = TovkCallWaitForComplete(line, &w);
    // The set-up status alone is not enough: the wait must also return 1 and carry code 333.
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

void time_setup_to_connect(benchmark::State &state, LINE_STRUCT *line)
{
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
    // With 200 sorted samples p50 is index 100 and p99 is index 198 (200 * 99 / 100); a single
    // sample serves as both. If the first call fails there are no samples, and no counters are
    // set.
    if (!us.empty()) {
        std::sort(us.begin(), us.end());
        state.counters["p50_us"] = us[us.size() / 2];
        state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
    }
}

bool CallRig::open_driver(const char *name, bool through_daemon)
{
#ifdef VARNELD_PATH
    if (through_daemon) {
        tovk_devhost_install();
        daemon = std::make_unique<devhost_test::Daemon>();
        if (!daemon->Start())
            return false;
        device = "unix:" + daemon->socket();
        ::setenv(TOVK_DEVICE_ENV, device.c_str(), 1);
        tovk_device_set_backend(nullptr);
        // Cleared so that the in-process driver is not selected below; the benchmark passes the
        // same flag to the board's start.
        inproc = false;
    }
#else
    if (through_daemon)
        return false;
#endif
    if (inproc)
        pyrn::testing::BoardPeer::use_inproc_driver();
    dir = fs::temp_directory_path() / (std::string(name) + "_" + std::to_string(getpid()));
    fs::create_directories(dir);
    return true;
}

bool CallRig::start_call_control(const std::string &callctrl_cfg, uint8_t module)
{
    write_file(dir / "callctrl.cfg", callctrl_cfg);
    pref = (dir / "zqcall.cfg").string();
    write_file(pref, "call_control = " + (dir / "callctrl.cfg").string() + "\n");
    log = (dir / "ecc.txt").string();
    args_cc init;
    std::memset(&init, 0, sizeof(init));
    // init only points at the text of pref and log, which are members of the rig and so stay valid
    // after this function returns.
    init.zqcall_file = pref.c_str();
    init.set_log_file = 1;
    init.log_file = log.c_str();
    // Set before the master is created by the init call; close_driver sets 2000 at the end.
    CECC_Module::SetWaitForTest(200);
    return TovkCallCtrlInit(&init) == 1 && g_pModules[module] != nullptr;
}

LINE_STRUCT *CallRig::attach(uint8_t module, uint8_t dsp)
{
    args_line_admin la;
    std::memset(&la, 0, sizeof(la));
    la.unit = -1;
    la.dest_addr = m_tovk_addr{0, dsp, module, 0};
    return TovkIntSessionAttach(&la);
}

void CallRig::detach(LINE_STRUCT *line)
{
    if (line == nullptr)
        return;
    args_line_admin la;
    std::memset(&la, 0, sizeof(la));
    TovkIntSessionDetach(line, &la);
}

void CallRig::close_call_control() { (void)TovkCallCtrlClose(); }

void CallRig::close_driver()
{
#ifdef VARNELD_PATH
    if (daemon != nullptr) {
        // The board's process ends with the daemon.
        (void)daemon->Stop();
        board->stop();
        ::unsetenv(TOVK_DEVICE_ENV);
    } else
#endif
    {
        // In process the board stops first, while the driver it runs on is still there.
        board->stop();
        (void)varnel_inproc_shutdown();
    }
    CECC_Module::SetWaitForTest(2000);
    fs::remove_all(dir);
}

} // namespace callbench
