// An IP call from set-up to connect on the simulated (virtual) board, in
// process and through the driver host daemon: call control started from its
// configuration files with one IP port (one host_cc section), the scripted
// host module answering SETUP with OUTBOUND_STARTED, PROCEEDING,
// PROCEEDING_HEADERS, ALERTING and CONNECT (and CLEAR with RELEASE), and an
// application line placing the call with the call commands and waits.
// Reports the median and the 99th percentile of set-up to connect; each
// call is cleared outside the timed part.
#include <benchmark/benchmark.h>

#include <memory>

#include "call_rig.h"
#include "scripted_host_module.h"

namespace {

using pyrn::testing::ScriptedHostModule;

constexpr uint8_t kModule = 2;
constexpr uint8_t kDsp = 2;

struct Rig : callbench::CallRig {
    std::unique_ptr<ScriptedHostModule> host = std::make_unique<ScriptedHostModule>();
    LINE_STRUCT *line = nullptr;

    bool start(bool through_daemon)
    {
        if (!open_driver("ecc_ipcc_call_bench", through_daemon))
            return false;
        if (!board->start(kModule, 7312, {{0, 0x20}}, inproc) || !host->start(1))
            return false;
        if (!start_call_control("[module.2]\n[module.2/ethernet.1]\nip_address = 192.0.2.7\n"
                                "media_port_min = 40000\nmedia_port_max = 41000\n"
                                "[module.2/host_cc.1]\nhost_module = 1\nnumber_of_channels = 2\n",
                                kModule))
            return false;
        line = attach(kModule, kDsp);
        return line != nullptr;
    }
    ~Rig()
    {
        detach(line);
        close([this] { host->stop(); });
    }
};

// state.range(0): 1 through the driver host daemon, 0 in process.
void BM_IpSetupToConnect(benchmark::State &state)
{
    Rig rig;
    if (!rig.start(state.range(0) != 0)) {
        state.SkipWithError("the IP port did not come up");
        return;
    }
    callbench::time_setup_to_connect(state, rig.line);
}
BENCHMARK(BM_IpSetupToConnect)->Unit(benchmark::kMicrosecond)->Iterations(200)->Arg(0)
#ifdef VARNELD_PATH
    ->Arg(1)
#endif
    ;

}  // namespace

BENCHMARK_MAIN();
