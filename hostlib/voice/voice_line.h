// What the line's voice operations share: the call-progress queue, the
// wait for an answer of the board's signal detection, and the refusal of
// an asynchronous call (only the synchronous forms are built).
//
// The call-progress queue is a 128-byte ring of {kind, value} pairs in the
// line's call-control state. The write index is always even and wraps to 0
// at 128; a reader wraps past 127. The queue is empty when both indices
// are equal, so it holds 63 pairs: a report (1 pair, 8 for a cadence, 12
// for three tones) that finds too little room is dropped whole (written,
// a pair into a full ring would make the queue look empty and lose every
// pair waiting; a part of a report would hand the reader a cadence or
// tones made of another report's bytes). Writers and the reader run on the
// thread that uses the line (the writer inside a receive of that thread).
#ifndef PYRN_VOICE_LINE_H
#define PYRN_VOICE_LINE_H

#include <cstdint>
#include <cstring>

#include "pyrn_export.h"
#include "tovk_cc.h"
#include "tovk_pkt.h"

namespace pyrn::voice {

// Pairs the queue can still take.
inline int cp_queue_room(const LINE_STRUCT *line)
{
    const tovk_cc_ws *ws = tovk_cc_ws_of(const_cast<LINE_STRUCT *>(line));
    const int w = ws->cp_queue_write >= TOVK_CP_QUEUE_SIZE - 1 ? 0 : ws->cp_queue_write;
    const int r = ws->cp_queue_read >= TOVK_CP_QUEUE_SIZE - 1 ? 0 : ws->cp_queue_read;
    const int used = (w - r + TOVK_CP_QUEUE_SIZE) % TOVK_CP_QUEUE_SIZE;
    return (TOVK_CP_QUEUE_SIZE - used) / 2 - 1;
}

// Queues one pair; false (nothing written) when the queue is full.
inline bool cp_queue_put(LINE_STRUCT *line, uint8_t kind, uint8_t value)
{
    if (cp_queue_room(line) < 1)
        return false;
    tovk_cc_ws *ws = tovk_cc_ws_of(line);
    uint8_t w = ws->cp_queue_write;
    if (w >= TOVK_CP_QUEUE_SIZE - 1)
        w = 0;
    ws->cp_queue[w] = kind;
    ws->cp_queue[w + 1] = value;
    w = static_cast<uint8_t>(w + 2);
    ws->cp_queue_write = w >= TOVK_CP_QUEUE_SIZE ? 0 : w;
    return true;
}

// Queues a report of n pairs whole, or nothing (false) when it does not fit.
inline bool cp_queue_put_report(LINE_STRUCT *line, const uint8_t (*pairs)[2], int n)
{
    if (cp_queue_room(line) < n)
        return false;
    for (int i = 0; i < n; ++i)
        (void)cp_queue_put(line, pairs[i][0], pairs[i][1]);
    return true;
}

inline bool cp_queue_empty(LINE_STRUCT *line)
{
    const tovk_cc_ws *ws = tovk_cc_ws_of(line);
    return ws->cp_queue_read == ws->cp_queue_write;
}

// Takes one pair; false when the queue is empty.
inline bool cp_queue_take(LINE_STRUCT *line, uint8_t *kind, uint8_t *value)
{
    tovk_cc_ws *ws = tovk_cc_ws_of(line);
    if (ws->cp_queue_read == ws->cp_queue_write)
        return false;
    uint8_t r = ws->cp_queue_read;
    if (r >= TOVK_CP_QUEUE_SIZE - 1)
        r = 0;
    *kind = ws->cp_queue[r];
    *value = ws->cp_queue[r + 1];
    r = static_cast<uint8_t>(r + 2);
    ws->cp_queue_read = r >= TOVK_CP_QUEUE_SIZE ? 0 : r;
    return true;
}

// Waits for an EVENT of signal detection (facility 5) without a limit of
// its own and without the hang-up check; res gets the wait's result.
inline bool wait_sig_det(LINE_STRUCT *line, uint32_t event, RES *res)
{
    args_packet w;
    std::memset(&w, 0, sizeof(w));
    w.facility = TOVK_FAC_SIG_DET;
    w.verb = TOVK_VERB_EVENT;
    w.specifier = event;
    w.timeout = 0xFFFFFFFFu;
    w.no_hangup = 1;
    const bool ok = TovkIntWaitCmd(line, &w) == 1;
    *res = w.res;
    return ok;
}

// An argument record with an asynchronous context, or a line inside an
// asynchronous operation: refused with {2, 29}.
template <typename Args>
bool refused_async(LINE_STRUCT *line, Args *args)
{
    if (args->async_lp == nullptr && line->async_max_depth == 0)
        return false;
    tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_ASYNC_LP_ERR);
    return true;
}

}  // namespace pyrn::voice

// A detected digit (or 0, a tone end) into the line's tone buffer.
extern "C" PYRN_API void append_tonebuf(LINE_STRUCT *line, uint8_t byte);

#endif
