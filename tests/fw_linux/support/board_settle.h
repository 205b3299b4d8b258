// Waiting for the board to be idle before a test moves the manual clock on.
//
// On the manual clock a 10-ms step asks the board's tasks for work (a frame
// moved, a timer due, a datagram in); a test that moves time on before that
// work is done makes the board late by the measure of its own clock, and a
// slow machine (a sanitizer build, two processors under load) sees T.30
// time-outs that never happen on the line. SettleBoard waits, bounded, until
// no other thread of the process is running or ready to run and no timed wait
// on the manual clock is due.
#ifndef BOARD_SETTLE_H
#define BOARD_SETTLE_H

#include <chrono>

namespace vbtest {

// True once the process's other threads were found idle twice in a row;
// false when the limit of real time passed first.
bool SettleBoard(std::chrono::microseconds limit);

} // namespace vbtest

#endif
