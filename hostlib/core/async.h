// Asynchronous forms of the packet operations. A packet operation whose
// block carries an asynchronous context (args_packet.async_lp: a waiting
// context line to start, TOVK_ASYNC_CONTINUE to continue) runs here: it
// keeps its state in a frame on the line's asynchronous stack, returns with
// status 9 when a driver request is pending, and continues where it stopped
// when it is called again after the waiting context was told of activity.
#ifndef PYRN_CORE_ASYNC_H
#define PYRN_CORE_ASYNC_H

#include <cstdarg>
#include <cstdint>

#include "tovk_pkt.h"

namespace pyrn::async {

inline bool is_continue(const void *lp)
{
    const uintptr_t v = reinterpret_cast<uintptr_t>(lp);
    return v == 0xFFFFFFFFu || v == ~uintptr_t(0);
}

int send_pkt(LINE_STRUCT *line, args_packet *caller);
int receive_pkt(LINE_STRUCT *line, args_packet *caller);
int send_pkt_process(LINE_STRUCT *line, args_packet *caller);
int send_cmd(LINE_STRUCT *line, args_packet *caller);
// tags: the caller's tag list (read in the first call only), or null;
// one_tag: the single tag of the block's tag fields.
int form_send_cmd(LINE_STRUCT *line, args_packet *caller, va_list *tags, bool one_tag);
int set_single_var(LINE_STRUCT *line, args_packet *caller);
int set_vars(LINE_STRUCT *line, args_packet *caller, va_list *tags);
void get_var(LINE_STRUCT *line, args_packet *caller);
int rcv_process_pkt(LINE_STRUCT *line, args_packet *caller);
int rcv_cmds(LINE_STRUCT *line, args_packet *caller);
int wait_cmd(LINE_STRUCT *line, args_packet *caller);

// ---- Frames (also used by the dispatcher's twin) ------------------------------

// A frame on the line's asynchronous stack: this header, the operation's
// locals (their first word is the state) and, unless the frame took over an
// enclosing operation's block, its own copy of the argument block.
struct Frame {
    unsigned char *next;      // first byte after this frame
    args_packet *args;        // the block the operation works on
    uint32_t *locals;
    uint32_t timed_out;       // the driver said this frame's request timed out
    uint32_t args_taken;      // 1: args belongs to an enclosing operation
    const void *func_id;      // the operation owning the frame
    void (*reset_fn)(LINE_STRUCT *, args_packet *);
    uint32_t *reset_int;
    uint32_t reset_val;
    void **reset_ctx;
};
static_assert(sizeof(Frame) == 72, "frame header");

// Enters the operation id: the existing frame of this nesting level, or a
// new one with locals_size bytes of locals. callback_rule: refuse while an
// application callback runs on the line. Null with caller->res set when
// refused.
Frame *enter(LINE_STRUCT *line, args_packet *caller, const void *id, size_t locals_size, bool callback_rule);
// Completes the frame (copies its block back when it owns one, pops it).
int complete(LINE_STRUCT *line, Frame *f, args_packet *caller, int result);

// The same for an operation of another subsystem whose argument block is
// not a packet block (a fax block, say): its bytes, their size, its result
// block and its asynchronous context. A new frame's own copy has that
// size; Frame::args then points at such a block.
struct Block {
    void *data;
    size_t size;
    RES *res;
    void *async_lp;
};
Frame *enter(LINE_STRUCT *line, const Block &caller, const void *id, size_t locals_size, bool callback_rule);
int complete(LINE_STRUCT *line, Frame *f, const Block &caller, int result);
// Pending: status 9 in the caller's block, the line on its waiting
// context's list. Returns 1.
int go_pending(LINE_STRUCT *line, args_packet *caller);
inline bool pending(const args_packet *caller) { return caller->res.status == ZQ_STATUS_CONTINUING; }

// Runs an inner operation one level deeper on the frame's block.
template <typename Fn>
int inner(LINE_STRUCT *line, Frame *f, args_packet *caller, Fn &&fn)
{
    ++line->async_cur_depth;
    line->async_old_args = f->args;
    const int r = fn(caller);
    --line->async_cur_depth;
    line->async_old_args = nullptr;
    return r;
}

// Line detach: cancels the line's pending request, takes it off its waiting
// context's list, and when it is itself a waiting context empties its list
// and forgets it in every line that named it.
void detach(LINE_STRUCT *line);

}  // namespace pyrn::async

#endif
