// What the call benchmarks on the simulated board share: the driver (in
// process, or the driver host daemon), call control started from a
// call-control file of the benchmark's, the call commands of one call, and
// the order of the stop.
#ifndef CALL_RIG_H
#define CALL_RIG_H

#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>

#ifdef VARNELD_PATH
#include "devhost_fixture.h"
#endif
#include "sim_board_module.h"
#include "tovk_cc.h"
#include "tovk_line.h"

namespace callbench {

// Call arguments with the benchmarks' time-out and protocol.
args_cc cc();
// One call of a line placed and waited for until connected (cause 333).
bool connect(LINE_STRUCT *line);
// The call cleared (cause 16) and its release waited for.
void clear(LINE_STRUCT *line);
// The benchmark's loop: a call placed on the line and timed until
// connected, cleared outside the timed part; counters p50_us and p99_us.
void time_setup_to_connect(benchmark::State &state, LINE_STRUCT *line);

struct CallRig {
    std::filesystem::path dir;
    std::unique_ptr<pyrn::testing::SimBoardModule> board = std::make_unique<pyrn::testing::SimBoardModule>();
    std::string pref, log, device;
#ifdef VARNELD_PATH
    std::unique_ptr<devhost_test::Daemon> daemon;
#endif
    bool inproc = true;

    // The driver: the driver host daemon with through_daemon (false when
    // this build has none), else the in-process one. name names the
    // folder of the files.
    bool open_driver(const char *name, bool through_daemon);
    // Call control from a call-control file of this text (its preference
    // file and log beside it); true once the module kModule is there.
    bool start_call_control(const std::string &callctrl_cfg, uint8_t module);
    // Attaches the line of DSP channel dsp on the module.
    static LINE_STRUCT *attach(uint8_t module, uint8_t dsp);
    static void detach(LINE_STRUCT *line);
    // Call control closed first, then before_board (a host module of the
    // benchmark's), then the driver and the board, the files last.
    template <typename F>
    void close(F before_board)
    {
        close_call_control();
        before_board();
        close_driver();
    }
    void close()
    {
        close([] {});
    }

private:
    void close_call_control();
    void close_driver();
};

} // namespace callbench

#endif
