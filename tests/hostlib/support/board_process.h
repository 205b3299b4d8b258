// The virtual board as its own processes for host library tests: varneld
// (the board driver's host) on a socket in a temporary folder and pyrnhost
// serving the board library as a module, their output read by the test;
// lines of this process attached to the module through the driver and
// brought up as an application does it; UDP sockets on 127.0.0.1. Every
// wait is bounded.
#ifndef PYRN_TESTS_BOARD_PROCESS_H
#define PYRN_TESTS_BOARD_PROCESS_H

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "child_process.h"
#include "command_output.h"
#include "loopback_udp.h"
#include "tovk_line.h"

namespace pyrn::testing {

// varneld and pyrnhost --module M --channels N in a temporary folder; the
// driver is this process's too (VARNEL_DEVICE) once started.
class BoardProcesses {
public:
    struct Programs {
        std::string varneld, pyrnhost, library;
    };
    BoardProcesses() = default;
    ~BoardProcesses() { stop(); }
    BoardProcesses(const BoardProcesses &) = delete;
    BoardProcesses &operator=(const BoardProcesses &) = delete;

    // False with the reason in *why when the driver or the board did not
    // come up within 30 s.
    bool start(const Programs &p, uint8_t module, int channels, std::string *why);
    // The same in two steps, for a test that starts other processes on the
    // driver before the board: varneld (its device then "unix:" + socket),
    // then the board, after which the driver is this process's too.
    bool start_driver(const Programs &p, std::string *why);
    bool start_board(uint8_t module, int channels, std::string *why);
    void stop();

    const std::string &dir() const { return dir_; }
    // VARNEL_DEVICE of the driver once started.
    std::string device() const { return sock_.empty() ? std::string() : "unix:" + sock_; }
    ChildProcess &board() { return board_; }

private:
    std::string dir_, sock_;
    Programs programs_;
    ChildProcess driver_, board_;
};

// A line of this process on (facility, channel) of the module, reset and
// initialised with the defaults as an application brings up its line (no
// configuration file, call control left out): the board's facilities and
// media processor start the channel clean, and the line learns the board's
// capabilities. The driver routes to the module once it took the module's
// configuration; until then a reset is tried again. Null with the reason
// in *why.
LINE_STRUCT *attach_board_line(uint8_t module, uint8_t facility, uint8_t channel, std::string *why);
void detach_board_line(LINE_STRUCT *line);

} // namespace pyrn::testing

#endif
