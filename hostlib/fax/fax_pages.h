// Helpers of the page operations (sending, receiving, raw, DCX and TIFF
// files): the packet waits they share and the trace of a session's fax
// result. Internal to the library.
#ifndef PYRN_FAX_PAGES_H
#define PYRN_FAX_PAGES_H

#include "fax_internal.h"

namespace pyrn::fax {

// Receives and dispatches one packet with the default time-out; false with
// the receive's result copied into res. With no_hangup the end of the
// session recorded meanwhile is left on the line instead of turning into
// the hangup result.
bool receive_one(LINE_STRUCT *line, RES *res, bool no_hangup = false);

// The wait for the end of a session after the last page: packets are
// dispatched until the line state is 0 (finished) or 7 (turned around).
// Loss of loop current while waiting aborts the board's session once; the
// abort's own end then reads as the loss of loop current again. False with
// res set when a receive or the abort failed.
bool wait_session_end(LINE_STRUCT *line, args_fax *args);

// The exit trace of the whole transmission and reception.
void trace_fax_res_exit(LINE_STRUCT *line, const char *name, args_fax *args);

// Whether the line's user configuration keeps a page report list.
int max_pagelist(LINE_STRUCT *line);
// The user configuration's "allow_zero_lines".
int allow_zero_lines(LINE_STRUCT *line);

}  // namespace pyrn::fax

#endif
