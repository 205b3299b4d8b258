// Shared set-up of the call-control tests that run calls end to end on the
// simulated board: a scratch folder per test, call control started from its
// configuration files, application lines on the board's DSP channels, and
// (where the driver host daemon is built) the daemon as the driver in use.
#ifndef ECC_BOARD_FIXTURE_H
#define ECC_BOARD_FIXTURE_H

#include <cstdint>
#include <filesystem>
#include <string>

#include "board_peer.h"
#ifdef VARNELD_PATH
#include <cstdlib>

#include "devhost_fixture.h"
#include "tovk_devhost.h"
#include "tovk_os.h"
#endif
#include "ecc_client.h"
#include "ecc_module.h"
#include "ecc_tables.h"
#include "sim_board_module.h"
#include "tovk_cc.h"
#include "tovk_line.h"
#include "tovk_pkt.h"
#include "varnel_inproc.h"

namespace pyrn::testing {

// The whole text of a file; empty when it cannot be read.
std::string ReadFile(const std::filesystem::path &p);
// Replaces the file's text.
void WriteFile(const std::filesystem::path &p, const std::string &text);

// A fresh, empty folder for the running test:
// <tmp>/<prefix>_<pid>_<test name>, a parameterised name's '/' as '_'.
std::filesystem::path FreshTestDir(const std::string &prefix);

// Call control started from `config`, the text of its callctrl.cfg: the
// file and the zqcall.cfg that names it are written in `dir`, the trace goes
// to <dir>/ecc.txt. `pref` and `log` get the two paths (both are set before
// call control starts, so the log can be shown on a failure). The result is
// TovkCallCtrlInit's: 1 when call control started.
int StartCallControl(const std::filesystem::path &dir, const std::string &config, std::string *pref,
                     std::string *log);

// The arguments of a call command or wait: zeroed, with the wait's timeout
// in milliseconds and the call protocol of the trunk ports (2).
args_cc CallArgs(int64_t timeout = 3000);

// An application line attached to the DSP channel `dsp` of the module;
// null when the attach failed.
LINE_STRUCT *AttachDspLine(uint8_t module, uint8_t dsp);
// Detaches the line; nothing for null.
void DetachLine(LINE_STRUCT *line);
// Marks the line's DSP channel able to analyse call progress.
void EnableCallProgress(LINE_STRUCT *line);

// Stops the simulated board and, when it ran on the in-process driver, that
// driver with it.
void StopBoard(SimBoardModule &board, bool inproc);

#ifdef VARNELD_PATH
// The driver host daemon as the driver in use: the host library's device
// seam on the daemon's socket, found through the device variable.
class DaemonDriver {
public:
    // Starts the daemon and points this process at it; false when the daemon
    // did not come up.
    bool start()
    {
        tovk_devhost_install();
        if (!daemon_.Start())
            return false;
        device_ = "unix:" + daemon_.socket();
        ::setenv(TOVK_DEVICE_ENV, device_.c_str(), 1);
        tovk_device_set_backend(nullptr);
        return true;
    }
    // Ends the daemon, then the board (whose process ends with the daemon),
    // and forgets the device variable.
    void stop(SimBoardModule &board)
    {
        (void)daemon_.Stop();
        board.stop();
        ::unsetenv(TOVK_DEVICE_ENV);
    }

private:
    devhost_test::Daemon daemon_;
    std::string device_;
};
#endif

}  // namespace pyrn::testing

#endif
