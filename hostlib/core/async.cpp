// Asynchronous packet operations and activity notification.
//
// One thread may serve many lines: an operation that would block in the
// driver issues the driver's asynchronous request instead and returns with
// status 9 (pending). The driver later sends a HOST_CTRL CALLBACK_NOTIFY to
// the session of the line the application chose as waiting context; the
// application learns from TovkActivityWait which line has made progress and
// calls the same operation on it again with TOVK_ASYNC_CONTINUE, and the
// operation goes on from the state its frame kept.
//
// Every operation's state lives in frames on the line's 10,240-byte stack,
// allocated once at the line's first asynchronous call; frames are pushed
// and popped by moving a cursor, so nothing is allocated afterwards (the
// notification list's entries are kept for reuse once freed).
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "async.h"
#include "compat_call.h"
#include "pktcodec.h"
#include "tovk_line.h"

using namespace pyrn::pkt;

namespace pyrn::async {

namespace {

// Time-out value that sets no limit. send_pkt_process hands it through unchanged instead of
// computing a remaining time, and TovkIntActivityWait passes it on when its own deadline is
// infinite.
constexpr uint32_t kNoLimit = 0xFFFFFFFFu;
constexpr size_t kArgsSize = sizeof(args_packet);

// HOST_CTRL vocabulary of the notification.
constexpr uint32_t kEvtCallbackNotify = 6;
constexpr uint32_t kTagSessionAddress = 4;
constexpr uint32_t kTagNotifyType = 15;
constexpr uint32_t kTagInstanceValue = 16;
// This type makes TovkIntActivityWait set timed_out in the frame that is waiting, so the resumed
// operation ends with a time-out instead of asking the driver again.
constexpr uint32_t kNotifyTimedOut = 3;
constexpr uint32_t kNotifyMsgAvailable = 2;

// ---- The notification list ------------------------------------------------------

// One entry of a waiting context's list (24 bytes: the line and the links).
struct NotifyEntry {
    // Not owned: a line has to be taken out of the lists by detach before its structure goes away.
    LINE_STRUCT *line;
    NotifyEntry *prev;
    NotifyEntry *next;
};
static_assert(sizeof(NotifyEntry) == 24, "notification entry");

// Entries freed are kept here for the next one (under critical section 1).
NotifyEntry *g_free_entries = nullptr;

// Lines that name a waiting context (cur_async_lp), so that the context's
// detach can forget itself in all of them (under critical section 1).
std::vector<LINE_STRUCT *> &named_lines()
{
    // Built at the first call, so it does not depend on the initialisation order of other files'
    // statics.
    static std::vector<LINE_STRUCT *> v;
    return v;
}

// Holds critical section 1 for a scope. Copying is forbidden because a copy would leave the
// section a second time. Functions whose names end in _locked expect the caller to hold one of
// these.
class NotifyLock {
public:
    NotifyLock() : cs_(_tovk_sysdep_enter_crit_sec(TOVK_CRIT_SEC_NOTIFY)) {}
    ~NotifyLock() { _tovk_sysdep_leave_crit_sec(cs_); }
    NotifyLock(const NotifyLock &) = delete;
    NotifyLock &operator=(const NotifyLock &) = delete;

private:
    void *cs_;
};

// The list ends live in LINE_STRUCT, a packed layout: the members are read
// and written by value, never through a pointer to them (such a pointer
// need not be aligned for a pointer's type).
NotifyEntry *head_of(const LINE_STRUCT *w) { return static_cast<NotifyEntry *>(w->notify_head); }
NotifyEntry *tail_of(const LINE_STRUCT *w) { return static_cast<NotifyEntry *>(w->notify_tail); }
void set_head(LINE_STRUCT *w, NotifyEntry *e) { w->notify_head = e; }
void set_tail(LINE_STRUCT *w, NotifyEntry *e) { w->notify_tail = e; }

// Takes e out of w's list and puts it at the front of the free list. The missing neighbour at
// either end means that the list's head or tail has to move instead. Afterwards e->next belongs to
// the free list, so a caller walking w's list must have read it beforehand.
void unlink_locked(LINE_STRUCT *w, NotifyEntry *e)
{
    if (e->prev)
        e->prev->next = e->next;
    else
        set_head(w, e->next);
    if (e->next)
        e->next->prev = e->prev;
    else
        set_tail(w, e->prev);
    e->next = g_free_entries;
    g_free_entries = e;
}

// Removes every entry of line from w's list.
void remove_line_locked(LINE_STRUCT *w, LINE_STRUCT *line)
{
    for (NotifyEntry *e = head_of(w); e != nullptr;) {
        // Read before the unlink, which overwrites e->next with the free list's link; following
        // that would leave w's list.
        NotifyEntry *next = e->next;
        if (e->line == line)
            unlink_locked(w, e);
        e = next;
    }
}

// The line names w as its waiting context. A line that named another one
// is taken off that one's list first.
void name_context(LINE_STRUCT *line, LINE_STRUCT *w)
{
    NotifyLock lock;
    auto *old = static_cast<LINE_STRUCT *>(line->cur_async_lp);
    if (old == w)
        return;
    // A line with a context is already recorded in named_lines, so it is pushed only when it had
    // none. Its entries leave the old context's list because nothing would look for them there
    // once cur_async_lp has changed.
    if (old != nullptr)
        remove_line_locked(old, line);
    else
        named_lines().push_back(line);
    line->cur_async_lp = w;
}

// Finds the frame n levels above the bottom by following the next links from the start of the
// stack. Frames differ in size, so there is no shortcut by multiplication. n must be below
// async_max_depth, since links beyond the pushed frames are stale or unset.
Frame *frame_at(LINE_STRUCT *line, uint32_t n)
{
    unsigned char *p = static_cast<unsigned char *>(line->async_stack);
    for (uint32_t i = 0; i < n; ++i)
        p = reinterpret_cast<Frame *>(p)->next;
    return reinterpret_cast<Frame *>(p);
}

// Records an error result and, unless status_bit is false, marks the operation error in
// Reset_status as well. It does not pop a frame: after a successful enter the caller still has to
// go through complete.
void refuse(LINE_STRUCT *line, RES *res, uint32_t code, bool status_bit = true)
{
    tovk_res_set(res, ZQ_STATUS_ERROR, code);
    if (status_bit)
        line->Reset_status |= TOVK_RS_OP_ERROR;
}
void refuse(LINE_STRUCT *line, args_packet *caller, uint32_t code, bool status_bit = true)
{
    refuse(line, &caller->res, code, status_bit);
}

// Drops a chain whose waiting context went away: its request is cancelled
// and the stack is empty again.
void drop_chain(LINE_STRUCT *line)
{
    // The cancel's result is ignored because the frames are given up either way. The stack memory
    // itself stays allocated for the line's next chain; moving the cursor back to the base is
    // enough to empty it.
    tovk_async_cancel c;
    std::memset(&c, 0, sizeof(c));
    c.hSession = line->session_handle;
    (void)_tovk_sysdep_ioctl(line, TOVK_ASYNC_CANCEL, &c);
    line->async_max_depth = 0;
    line->async_cur_depth = 0;
    line->async_old_args = nullptr;
    line->waiting_context = nullptr;
    line->async_stack_cur = line->async_stack;
}

}  // namespace

// ---- Frames ---------------------------------------------------------------------

Frame *enter(LINE_STRUCT *line, const Block &caller, const void *id, size_t locals_size, bool callback_rule)
{
    // Operations that ask for the callback rule are refused while the line is inside a callback.
    // This happens before anything is pushed, and Reset_status is left as it was.
    if (callback_rule && line->in_callback) {
        refuse(line, caller.res, APIERR_ASYNC_LP_ERR, false);
        return nullptr;
    }
    Frame *f;
    // async_max_depth counts the frames on the stack, async_cur_depth the enclosing operations
    // active in this call. If a chain of two frames is pending, the next call from outside sees 0
    // < 2 and finds frame 0; the operation inside it sees 1 < 2 and finds frame 1; one level
    // further, 2 < 2 fails and a new frame is pushed.
    if (line->async_cur_depth < line->async_max_depth) {
        // While a chain is pending, the line accepts just its continuation. A fresh operation
        // started on it is refused here and the pending frames stay untouched.
        if (!is_continue(caller.async_lp)) {
            refuse(line, caller.res, APIERR_ASYNC_LP_ERR);
            return nullptr;
        }
        f = frame_at(line, line->async_cur_depth);
        // The ids are addresses of per-operation constants, so this catches a continuation made
        // through a different function than the one that went pending. Its locals would otherwise
        // be read with the wrong layout.
        if (f->func_id != id) {
            refuse(line, caller.res, APIERR_ASYNC_CONTEXT_ERR);
            return nullptr;
        }
        if (line->cur_async_lp == nullptr) {
            // The waiting context was detached: nobody will be told of this
            // chain's progress any more.
            drop_chain(line);
            refuse(line, caller.res, APIERR_ASYNC_CONTEXT_ERR);
            return nullptr;
        }
    } else {
        // These checks apply to the outermost frame only. A nested push may well see the continue
        // value in async_lp: a resumed send_pkt_process, for instance, can start another send,
        // whose frame is new although the chain is not.
        if (line->async_max_depth == 0) {
            if (is_continue(caller.async_lp)) {
                refuse(line, caller.res, APIERR_ASYNC_LP_ERR);
                return nullptr;
            }
            name_context(line, static_cast<LINE_STRUCT *>(caller.async_lp));
        }
        // Allocated once and then reused. The cursor is set here because drop_chain and complete
        // merely move it within the existing block.
        if (line->async_stack == nullptr) {
            line->async_stack = _tovk_alloc_func(TOVK_ASYNC_STACK_SIZE, line->unit, TOVK_ALLOC_ASYNC_STACK);
            if (line->async_stack == nullptr) {
                refuse(line, caller.res, APIERR_MEMORY);
                return nullptr;
            }
            line->async_stack_cur = line->async_stack;
        }
        // With async_old_args set, the new frame works directly on that block. Otherwise it keeps
        // a private copy behind its locals, so the application's block need not hold the
        // operation's intermediate values between calls.
        const bool take = line->async_old_args != nullptr;
        // Rounded up to a multiple of 8 so that the argument copy behind the locals is aligned: 4
        // bytes of locals take (4 + 7) & ~7 = 8.
        const size_t locals = (locals_size + 7) & ~size_t(7);
        // Frames stay 8-byte aligned: the next one starts on a boundary.
        const size_t size = (sizeof(Frame) + locals + (take ? 0 : caller.size) + 7) & ~size_t(7);
        unsigned char *const base = static_cast<unsigned char *>(line->async_stack);
        unsigned char *const cur = static_cast<unsigned char *>(line->async_stack_cur);
        // Checked before the first byte is written. A frame may end exactly at the end of the
        // stack; one that would pass it is refused with nothing pushed.
        if (static_cast<size_t>(cur - base) + size > TOVK_ASYNC_STACK_SIZE) {
            refuse(line, caller.res, APIERR_MEMORY);
            return nullptr;
        }
        f = reinterpret_cast<Frame *>(cur);
        std::memset(f, 0, sizeof(Frame));
        f->func_id = id;
        f->locals = reinterpret_cast<uint32_t *>(cur + sizeof(Frame));
        // Zeroed locals put the operation into state 0, which is how the state machines recognise
        // their first call.
        std::memset(f->locals, 0, locals);
        f->next = cur + size;
        if (take) {
            f->args = static_cast<args_packet *>(line->async_old_args);
            f->args_taken = 1;
        } else {
            f->args = reinterpret_cast<args_packet *>(cur + sizeof(Frame) + locals);
            std::memcpy(f->args, caller.data, caller.size);
        }
        line->async_stack_cur = f->next;
        ++line->async_max_depth;
    }
    // Clears the result that the previous pending return left in the caller's block, on a push and
    // on a resume alike. A frame working on a taken block leaves the result alone.
    if (!f->args_taken)
        std::memset(caller.res, 0, sizeof(RES));
    // Used up here, so that a later push does not take the block by accident.
    line->async_old_args = nullptr;
    // Ends up as the frame entered last. When the chain goes pending, that is the innermost
    // operation, the one that issued the driver request, and so the one a time-out notification
    // has to reach.
    line->waiting_context = f;
    return f;
}

// Pops f and returns result unchanged. f must be the topmost frame, since the cursor simply moves
// back to it. A private argument copy is written back whole, which also restores fields the caller
// changed between calls, such as async_lp set to the continue value. The frame's memory is not
// cleared, but the next push overwrites it.
int complete(LINE_STRUCT *line, Frame *f, const Block &caller, int result)
{
    if (!f->args_taken)
        std::memcpy(caller.data, f->args, caller.size);
    --line->async_max_depth;
    line->async_stack_cur = f;
    return result;
}

namespace {
// Describes an args_packet to the general enter and complete: what to copy, how much, where the
// result lies and which context was given.
Block block_of(args_packet *caller) { return Block{caller, kArgsSize, &caller->res, caller->async_lp}; }
}  // namespace

Frame *enter(LINE_STRUCT *line, args_packet *caller, const void *id, size_t locals_size, bool callback_rule)
{
    return enter(line, block_of(caller), id, locals_size, callback_rule);
}

int complete(LINE_STRUCT *line, Frame *f, args_packet *caller, int result)
{
    return complete(line, f, block_of(caller), result);
}

// Leaves the frame on the stack and reports pending in the caller's own block, not in the frame's
// copy. The returned 1 has no meaning by itself: enclosing operations test the result with
// pending() before they look at the returned value.
int go_pending(LINE_STRUCT *line, args_packet *caller)
{
    set_res(caller, ZQ_STATUS_CONTINUING, 0);
    if (_tovk_add_to_notif_list(line) != 0)
        set_res(caller, ZQ_STATUS_ERROR, APIERR_MEMORY);
    return 1;
}

namespace {

// An inner operation's refusal at its entry lands in the caller's block;
// the enclosing operation takes it as the inner one's result.
void absorb(Frame *f, const args_packet *caller)
{
    // Success and pending are not copied, so a result the enclosing operation already holds in its
    // own block is not overwritten by them.
    if (caller->res.status != ZQ_STATUS_OK && caller->res.status != ZQ_STATUS_CONTINUING)
        f->args->res = caller->res;
}

// Runs a synchronous operation for an asynchronous one (a time-out of 0
// never waits): the chain is out of sight meanwhile.
template <typename Fn>
int run_sync(LINE_STRUCT *line, args_packet *a, Fn &&fn)
{
    // With async_lp null the operation runs synchronously, and with a depth of 0 the line looks
    // idle to whatever it calls. Both values must be restored before complete runs, which counts
    // the depth down by one.
    void *const lp = a->async_lp;
    const uint32_t depth = line->async_max_depth;
    a->async_lp = nullptr;
    line->async_max_depth = 0;
    const int r = fn(a);
    line->async_max_depth = depth;
    a->async_lp = lp;
    return r;
}

// Session address the driver shall notify, that is the waiting context's. Without a context it is
// all zero.
m_tovk_addr notif_addr(const LINE_STRUCT *line)
{
    const auto *w = static_cast<const LINE_STRUCT *>(line->cur_async_lp);
    return w ? w->session_addr : m_tovk_addr{0, 0, 0, 0};
}

// True if parsing the header uses up the whole packet, so that no command follows. The cast is
// there because the parser takes a pointer to a non-const pointer, which it advances; only the
// local cursor moves.
bool header_only(const unsigned char *pkt, uint32_t len)
{
    unsigned char *cur = const_cast<unsigned char *>(pkt);
    uint32_t length, flags;
    m_tovk_addr dest, reply;
    return _tovk_parsepktheader(&cur, len, &length, &flags, &dest, &reply) && cur == pkt + len;
}

// ---- Send and receive -------------------------------------------------------------

struct IoLocals {
    // 0 until the request record has been built, then 1 for the rest of the operation.
    uint32_t state;
    uint32_t pad;
    // The request as first built. It is copied for each ioctl, so the driver's answers do not
    // alter it.
    tovk_send_rcv rec;
    Deadline deadline;
};
// Only the addresses count, as frame ids; the values are all 0. They must stay separate objects,
// or a continuation through the wrong function would pass enter's check.
const char kSendId = 0, kReceiveId = 0, kProcessId = 0, kSendCmdId = 0, kFormSendId = 0, kSetSingleId = 0,
           kSetVarsId = 0, kGetVarId = 0, kRcvProcessId = 0, kRcvCmdsId = 0, kWaitId = 0;

}  // namespace

// Sends one packet through the driver's asynchronous request. The first call checks the arguments
// and builds the record; that call and each resume then issue it until the driver answers with
// something other than pending. Only the pointer to the packet is kept, so pkt_buf has to stay
// valid and unchanged until the operation completes.
int send_pkt(LINE_STRUCT *line, args_packet *caller)
{
    Frame *f = enter(line, caller, &kSendId, sizeof(IoLocals), false);
    if (f == nullptr)
        return TOVK_SEND_FAILED;
    auto *L = reinterpret_cast<IoLocals *>(f->locals);
    args_packet *a = f->args;
    if (L->state == 0) {
        // run_sync is evaluated as an argument, hence before complete pops the frame: its result
        // is already in a when a is copied back to the caller.
        if (a->timeout == 0)
            return complete(line, f, caller, run_sync(line, a, [&](args_packet *b) { return TovkIntSendPkt(line, b); }));
        // Only 0 and 1 exist at this level. send_pkt_process accepts up to 3 and maps its higher
        // modes to 1 before it sends.
        if (a->incoming_flag > 1 || a->pkt_buf == nullptr) {
            refuse(line, a, APIERR_BADPARAMETER);
            return complete(line, f, caller, TOVK_SEND_FAILED);
        }
        uint32_t flags = 0;
        // Bulk data is no packet with a header, so the size limit, the header check and the packet
        // trace below apply to the other branch alone.
        if (a->bulk) {
            flags |= TOVK_MSG_FLAG_BULK;
        } else {
            if (a->pkt_len > TOVK_PKT_MAX_SIZE) {
                set_res(a, ZQ_STATUS_ERROR, APIERR_INSUFF_BUFFER);
                line->Reset_status |= TOVK_RS_OP_ERROR | TOVK_RS_PKT_TOO_LONG;
                return complete(line, f, caller, TOVK_SEND_FAILED);
            }
            if (header_only(a->pkt_buf, a->pkt_len)) {
                _tovk_debug(line, TOVK_DBG_ERROR, "Packet without a command not sent");
                refuse(line, a, APIERR_PACKET_CREATION);
                return complete(line, f, caller, TOVK_SEND_FAILED);
            }
            _tovk_debug_pkt(line, a->pkt_buf, a->pkt_len, 1);
            // The length is tested first so that the flags byte is not read beyond the end of a
            // short packet.
            if (a->pkt_len > TOVK_PKT_OFF_FLAGS && (a->pkt_buf[TOVK_PKT_OFF_FLAGS] & TOVK_PKT_FLAG_PRIO))
                flags |= TOVK_MSG_FLAG_PRIO;
        }
        if (a->incoming_flag == 1)
            flags |= TOVK_MSG_FLAG_GIVE_UP;
        if (a->dest_buf)
            flags |= TOVK_MSG_FLAG_DEST_BUF;
        // Fixed at the first call. Resuming does not start the time-out again.
        L->deadline = Deadline::resolve(line, a->timeout);
        std::memset(&L->rec, 0, sizeof(L->rec));
        L->rec.hSession = line->session_handle;
        L->rec.msg = a->pkt_buf;
        L->rec.msg_len = a->pkt_len;
        L->rec.flags = flags;
        L->rec.timeout = L->deadline.left();
        L->rec.notif_addr = notif_addr(line);
        if (a->bulk) {
            L->rec.bulk_dest_addr = a->dest;
            L->rec.bulk_src_addr = a->reply;
            L->rec.bulk_bits = a->data_bits;
            L->rec.bulk_stream = a->var_value;
        }
        L->state = 1;
    }
    // Set by TovkIntActivityWait. The request is not issued again, as that would begin another
    // wait after the limit had passed.
    if (f->timed_out) {
        timeout_outcome(line, a, L->deadline.from_config);
        return complete(line, f, caller, TOVK_SEND_FAILED);
    }
    // Each resume issues the same request again.
    tovk_send_rcv rec = L->rec;
    // The driver writes its answer into the local copy; L->rec keeps the original lengths and
    // flags for the next resume.
    if (_tovk_sysdep_ioctl(line, TOVK_MSG_SEND_ASYNC, &rec) < 0) {
        ioctl_failed(line, a, "MSG_SEND");
        return complete(line, f, caller, TOVK_SEND_FAILED);
    }
    if (rec.err == GDI_STS_PENDING)
        return go_pending(line, caller);
    int bits = 0;
    // The driver hands the give-up flag back in the record if an incoming packet is in the way.
    // The bit can accompany a successful send as well as a refused one.
    if (a->incoming_flag == 1 && (rec.flags & TOVK_MSG_FLAG_GIVE_UP))
        bits |= TOVK_SEND_HELD;
    a->hdr_len = rec.msg_len;
    if (rec.err == GDI_STS_OK)
        return complete(line, f, caller, bits | TOVK_SEND_SENT);
    // Out of resources together with a held send is no error: the bare held bit tells the caller
    // to take the incoming packet first and then try again.
    if (rec.err == GDI_STS_RESOURCES && (bits & TOVK_SEND_HELD))
        return complete(line, f, caller, bits);
    if (rec.err == GDI_STS_OVERFLOW) {
        overrun(line, a, rec.msg_len);
        return complete(line, f, caller, TOVK_SEND_FAILED);
    }
    _tovk_debug(line, TOVK_DBG_ERROR, "Send error %s", _tovk_gdi_sts_name(rec.err));
    _tovk_set_res_gdi_sts_int(&a->res, rec.err);
    // An invalid address is noted as a vanished module instead of an operation error, not in
    // addition to it.
    line->Reset_status |= rec.err == GDI_STS_ADDRESS_INVALID ? TOVK_RS_MODULE_GONE : TOVK_RS_OP_ERROR;
    return complete(line, f, caller, bits | TOVK_SEND_FAILED);
}

// Receives one packet, built like send_pkt: the record is set up once and issued again on each
// resume. A null buffer with length 0 selects the line's own receive buffer; a null buffer with a
// length is refused.
int receive_pkt(LINE_STRUCT *line, args_packet *caller)
{
    Frame *f = enter(line, caller, &kReceiveId, sizeof(IoLocals), false);
    if (f == nullptr)
        return TOVK_RCV_NONE;
    auto *L = reinterpret_cast<IoLocals *>(f->locals);
    args_packet *a = f->args;
    if (L->state == 0) {
        if (a->pkt_len != 0 && a->pkt_buf == nullptr) {
            refuse(line, a, APIERR_BADPARAMETER);
            return complete(line, f, caller, TOVK_RCV_NONE);
        }
        // What the line already keeps needs no wait in the driver, so the synchronous receive
        // delivers it. take_held is not called when Saved_data_buf is set, because the condition
        // stops at the first true part.
        if (line->Saved_data_buf != nullptr || take_held(line) || a->timeout == 0)
            return complete(line, f, caller,
                            run_sync(line, a, [&](args_packet *b) { return TovkIntReceivePkt(line, b); }));
        L->deadline = Deadline::resolve(line, a->timeout);
        if (a->pkt_buf == nullptr) {
            a->pkt_buf = line->rcv_buf;
            a->pkt_len = sizeof(line->rcv_buf);
        }
        std::memset(&L->rec, 0, sizeof(L->rec));
        L->rec.hSession = line->session_handle;
        L->rec.msg = a->pkt_buf;
        L->rec.msg_len = a->pkt_len;
        L->rec.timeout = L->deadline.left();
        L->rec.flags = a->bulk ? TOVK_MSG_FLAG_BULK : 0;
        L->rec.notif_addr = notif_addr(line);
        L->state = 1;
    }
    if (f->timed_out) {
        timeout_outcome(line, a, L->deadline.from_config);
        return complete(line, f, caller, TOVK_RCV_NONE);
    }
    tovk_send_rcv rec = L->rec;
    if (_tovk_sysdep_ioctl(line, TOVK_MSG_RECEIVE_ASYNC, &rec) < 0) {
        ioctl_failed(line, a, "MSG_RECEIVE");
        return complete(line, f, caller, TOVK_RCV_NONE);
    }
    switch (rec.err) {
    case GDI_STS_PENDING:
        return go_pending(line, caller);
    case GDI_STS_OK:
        // rec.msg_len is now the message's length, while L->rec.msg_len is still the size of the
        // buffer. A message of 600 bytes for a buffer of 500 is refused here although the driver
        // reported success.
        if (rec.msg_len > L->rec.msg_len) {
            refuse(line, a, APIERR_INSUFF_BUFFER);
            return complete(line, f, caller, TOVK_RCV_NONE);
        }
        a->pkt_len = rec.msg_len;
        // A caller that asked for bulk data may still get an ordinary packet. The else branch
        // clears a->bulk, so the caller has to look at it afterwards to know which of the two
        // arrived.
        if (a->bulk && (rec.flags & TOVK_MSG_FLAG_BULK)) {
            a->dest = rec.bulk_dest_addr;
            a->reply = rec.bulk_src_addr;
            a->data_bits = rec.bulk_bits;
            a->var_value = rec.bulk_stream;
        } else {
            _tovk_debug_pkt(line, a->pkt_buf, a->pkt_len, 0);
            a->bulk = 0;
        }
        return complete(line, f, caller, TOVK_RCV_TAKEN);
    case GDI_STS_SIZE:
        refuse(line, a, APIERR_INSUFF_BUFFER);
        return complete(line, f, caller, TOVK_RCV_NONE);
    // An overrun ends the connection, not just this receive: Disconnect is set and the result is a
    // hangup instead of a plain error.
    case GDI_STS_OVERFLOW:
        _tovk_debug(line, TOVK_DBG_ERROR, "Packet receive/interrupt overrun");
        line->intr_overrun = 1;
        line->Disconnect = TOVK_HNG_OVERRUN;
        set_res(a, ZQ_STATUS_ERROR_HANGUP, TOVK_HNG_OVERRUN);
        line->Reset_status |= TOVK_RS_OP_ERROR | TOVK_RS_HANGUP_500;
        return complete(line, f, caller, TOVK_RCV_NONE);
    default:
        _tovk_debug(line, TOVK_DBG_ERROR, "Receive error %s", _tovk_gdi_sts_name(rec.err));
        _tovk_set_res_gdi_sts_int(&a->res, rec.err);
        // Replaces the general ioctl error with one that names the receive; more specific codes
        // are kept.
        if (a->res.code == APIERR_DRV_IOCTL_ERR)
            a->res.code = APIERR_PACKET_RECEIVE;
        line->Reset_status |= TOVK_RS_OP_ERROR;
        return complete(line, f, caller, TOVK_RCV_NONE);
    }
}

namespace {

// State of send_pkt_process that has to survive a pending return. mode and timeout are the
// caller's values, kept because each attempt overwrites them in the argument block.
struct ProcessLocals {
    uint32_t state;
    int32_t send_result;
    uint32_t mode;
    uint32_t timeout;
    // Holds the dispatched bit once an incoming packet has been handled. It is or-ed into later
    // results, so the caller learns of the dispatch even if the send then fails.
    uint32_t noted;
    uint32_t own_deadline;
    Deadline deadline;
    args_packet in;  // the block of an incoming packet's receive and dispatch
};

}  // namespace

// Sends a packet and, if incoming packets hold the send back, receives and dispatches them and
// tries again. State 0 saves the arguments, 1 prepares an attempt, 2 sends, 3 checks the deadline
// before a retry and 4 handles the incoming packet. A pending return leaves the state as it is, so
// the continuation lands in the same inner operation.
int send_pkt_process(LINE_STRUCT *line, args_packet *caller)
{
    Frame *f = enter(line, caller, &kProcessId, sizeof(ProcessLocals), true);
    if (f == nullptr)
        return TOVK_SEND_FAILED;
    auto *L = reinterpret_cast<ProcessLocals *>(f->locals);
    args_packet *a = f->args;
    for (;;) {
        switch (L->state) {
        case 0:
            if (a->incoming_flag > 3) {
                refuse(line, a, APIERR_BADPARAMETER);
                return complete(line, f, caller, TOVK_SEND_FAILED);
            }
            L->mode = a->incoming_flag;
            L->timeout = a->timeout;
            // Without a limit the deadline is resolved from 0 merely to fill the field; the tests
            // on own_deadline keep it from being used.
            L->own_deadline = a->timeout != kNoLimit;
            L->deadline = Deadline::resolve(line, L->own_deadline ? a->timeout : 0);
            L->state = 1;
            break;
        case 1:
            // The send knows just two modes: 0 stays 0, while 1, 2 and 3 become 1. The differences
            // between 1, 2 and 3 are applied in states 2 and 4.
            a->incoming_flag = L->mode < 1 ? L->mode : 1;
            // An attempt gets what is left of the whole limit. If 300 of 1000 are spent, the next
            // send may take 700.
            a->timeout = L->own_deadline ? L->deadline.left() : L->timeout;
            L->state = 2;
            break;
        case 2: {
            const int bits = inner(line, f, caller, [&](args_packet *c) { return TovkIntSendPkt(line, c); });
            if (pending(caller))
                return 1;
            absorb(f, caller);
            // The caller's own values go back into the block before any of the exits below, since
            // complete copies the block to the caller.
            a->incoming_flag = L->mode;
            a->timeout = L->timeout;
            if (bits & (TOVK_SEND_SENT | TOVK_SEND_FAILED))
                return complete(line, f, caller, bits | static_cast<int>(L->noted));
            if (bits & TOVK_SEND_HELD) {
                // In mode 1 the caller wants to hear of the incoming packet and deal with it. Only
                // modes 2 and 3 go on to dispatch it here.
                if (L->mode <= 1)
                    return complete(line, f, caller, bits | static_cast<int>(L->noted));
                // The zeroed block asks for a time-out of 0: the packet that held the send back
                // has already arrived, so the receive need not wait.
                std::memset(&L->in, 0, sizeof(L->in));
                L->in.no_hangup = a->no_hangup;
                L->in.async_lp = caller->async_lp;
                L->state = 4;
            } else {
                L->state = 3;
            }
            break;
        }
        case 3:
            // Tested between attempts. A dispatch in state 4 also returns through here, so a
            // steady flow of incoming packets cannot stretch the send beyond its limit.
            if (L->own_deadline && L->deadline.expired()) {
                set_res(a, ZQ_STATUS_TIMEOUT, 0);
                return complete(line, f, caller, TOVK_SEND_FAILED | static_cast<int>(L->noted));
            }
            L->state = 1;
            break;
        case 4: {
            // The packet that held the send back is received and dispatched
            // by an asynchronous receive-and-dispatch of its own, one level
            // deeper, on a block of this frame.
            L->in.async_lp = caller->async_lp;
            // Raising the depth makes enter look one frame above this one. With async_old_args
            // null, the nested frame copies L->in and leaves this operation's own block alone.
            ++line->async_cur_depth;
            line->async_old_args = nullptr;
            const int r = TovkIntRcvProcessPkt(line, &L->in);
            --line->async_cur_depth;
            // The nested operation reports pending in L->in, which the application does not see,
            // so the result is copied to its block. State 4 is kept for the continuation.
            if (pending(&L->in)) {
                caller->res = L->in.res;
                return 1;
            }
            // Anything but a taken packet ends the send, even a time-out, and the receive's result
            // becomes the send's.
            if (r != TOVK_RCV_TAKEN) {
                a->res = L->in.res;
                line->Reset_status |= TOVK_RS_OP_ERROR;
                return complete(line, f, caller, TOVK_SEND_FAILED | static_cast<int>(L->noted));
            }
            L->noted = TOVK_SEND_DISPATCHED;
            // Mode 3 returns after one dispatch without having sent the packet. Mode 2 goes back
            // to send it.
            if (L->mode == 3)
                return complete(line, f, caller, TOVK_SEND_DISPATCHED);
            L->state = 3;
            break;
        }
        default:
            refuse(line, a, APIERR_ASYNC_CONTEXT_ERR);
            return complete(line, f, caller, TOVK_SEND_FAILED);
        }
    }
}

namespace {

struct CmdLocals {
    uint32_t state;
    uint32_t pad;
    // Lies in the frame and not in a local array, because the pending driver request keeps a
    // pointer to the data across returns to the application.
    unsigned char buf[1100];
};

// The line's destination address with the command's facility put in, and with the alternative
// channel if one is given; 0 keeps the line's own channel.
m_tovk_addr channel_dest(const LINE_STRUCT *line, const args_packet *args)
{
    m_tovk_addr d = line->dest_addr;
    d.mm_bFacility = static_cast<uint8_t>(args->facility);
    if (args->use_alt_chan)
        d.mm_bChannel = static_cast<uint8_t>(args->use_alt_chan);
    return d;
}

}  // namespace

// Puts a header before a finished command and sends the packet through TovkIntSendPktProcess. The
// packet is built in the frame during the first call, so the caller's command buffer is not read
// again on a resume.
int send_cmd(LINE_STRUCT *line, args_packet *caller)
{
    Frame *f = enter(line, caller, &kSendCmdId, sizeof(CmdLocals), true);
    if (f == nullptr)
        return TOVK_SEND_FAILED;
    auto *L = reinterpret_cast<CmdLocals *>(f->locals);
    args_packet *a = f->args;
    if (L->state == 0) {
        if (a->cmd_ptr == nullptr) {
            refuse(line, a, APIERR_BADPARAMETER);
            return complete(line, f, caller, TOVK_SEND_FAILED);
        }
        // The command has to leave room for the header within the largest packet. The check also
        // bounds the copy into L->buf below.
        if (a->cmd_len > TOVK_PKT_MAX_SIZE - TOVK_PKT_HDR_LEN) {
            refuse(line, a, APIERR_INSUFF_BUFFER);
            return complete(line, f, caller, TOVK_SEND_FAILED);
        }
        a->dest = channel_dest(line, a);
        a->reply = line->src_addr;
        a->pkt_flags = a->prio ? TOVK_PKT_FLAG_PRIO : 0;
        a->pkt_buf = L->buf;
        // The second argument is the address just past the buffer, the limit that the header must
        // not cross.
        if (form_pkt_header(a, L->buf + sizeof(L->buf)) < 0) {
            line->Reset_status |= TOVK_RS_PARSE_ERROR;
            return complete(line, f, caller, TOVK_SEND_FAILED);
        }
        std::memcpy(L->buf + TOVK_PKT_HDR_LEN, a->cmd_ptr, a->cmd_len);
        a->pkt_len = TOVK_PKT_HDR_LEN + a->cmd_len;
        L->state = 1;
    }
    const int r = inner(line, f, caller, [&](args_packet *c) { return TovkIntSendPktProcess(line, c); });
    if (pending(caller))
        return 1;
    absorb(f, caller);
    return complete(line, f, caller, r);
}

// Forms a command from the tags, with one_tag also from the single tag in the block, and sends it
// through TovkIntSendCmd. The tags are read in state 0 only, so a continuation does not touch the
// argument list, which may have ended with the first call.
int form_send_cmd(LINE_STRUCT *line, args_packet *caller, va_list *tags, bool one_tag)
{
    Frame *f = enter(line, caller, &kFormSendId, sizeof(CmdLocals), true);
    if (f == nullptr)
        return TOVK_SEND_FAILED;
    auto *L = reinterpret_cast<CmdLocals *>(f->locals);
    args_packet *a = f->args;
    if (L->state == 0) {
        // Forming changes the count in the block. The caller's value is put back below on success
        // and on failure.
        const uint32_t tag_count = a->tag_count;
        // Stays null for a command buffer the caller supplied, since its size is not known here;
        // such a buffer has to be large enough for the command.
        const unsigned char *limit = nullptr;
        if (a->cmd_ptr == nullptr) {
            a->cmd_ptr = L->buf;
            limit = L->buf + sizeof(L->buf);
        }
        int r = form_cmd(a, limit, tags);
        if (r >= 0 && one_tag)
            r = form_add_tag(a, limit);
        a->tag_count = tag_count;
        if (r < 0) {
            line->Reset_status |= TOVK_RS_PARSE_ERROR;
            return complete(line, f, caller, TOVK_SEND_FAILED);
        }
        L->state = 1;
    }
    const int r = inner(line, f, caller, [&](args_packet *c) { return TovkIntSendCmd(line, c); });
    if (pending(caller))
        return 1;
    absorb(f, caller);
    if (a->cmd_ptr == L->buf)
        a->cmd_ptr = nullptr;  // the frame's buffer does not outlive it
    return complete(line, f, caller, r);
}

// Sets one variable by sending a SET command with the single tag described in the block. Preparing
// the block is guarded by the state, so that it happens once per operation and not again on a
// resume.
int set_single_var(LINE_STRUCT *line, args_packet *caller)
{
    Frame *f = enter(line, caller, &kSetSingleId, sizeof(uint32_t), true);
    if (f == nullptr)
        return TOVK_SEND_FAILED;
    uint32_t &state = f->locals[0];
    args_packet *a = f->args;
    if (state == 0) {
        a->verb = TOVK_VERB_SET;
        a->specifier = 0;
        // A data length of 0 means that the pointer field carries the value itself: var_value 5 is
        // stored as the pointer value 5, not as the address of a 5.
        if (a->tag_data_len == 0)
            a->tag_data_ptr = reinterpret_cast<unsigned char *>(static_cast<uintptr_t>(a->var_value));
        state = 1;
    }
    const int r = inner(line, f, caller, [&](args_packet *c) { return form_send_cmd(line, c, nullptr, true); });
    if (pending(caller))
        return 1;
    absorb(f, caller);
    return complete(line, f, caller, r);
}

// Sends one SET command made from a list of tags. Unlike form_send_cmd, it builds the command in
// its own frame whatever cmd_ptr the caller passed.
int set_vars(LINE_STRUCT *line, args_packet *caller, va_list *tags)
{
    Frame *f = enter(line, caller, &kSetVarsId, sizeof(CmdLocals), true);
    if (f == nullptr)
        return TOVK_SEND_FAILED;
    auto *L = reinterpret_cast<CmdLocals *>(f->locals);
    args_packet *a = f->args;
    if (L->state == 0) {
        const uint32_t tag_count = a->tag_count;
        a->cmd_ptr = L->buf;
        a->verb = TOVK_VERB_SET;
        a->specifier = 0;
        // Started from 0 so that the count after form_cmd is the number of tags in the list. If it
        // is still 0, the call is refused, as a SET without tags would set nothing.
        a->tag_count = 0;
        const int formed = form_cmd(a, L->buf + sizeof(L->buf), tags);
        const uint32_t added = a->tag_count;
        a->tag_count = tag_count;
        if (formed < 0 || added == 0) {
            if (formed < 0)
                line->Reset_status |= TOVK_RS_PARSE_ERROR;
            else
                refuse(line, a, APIERR_BADPARAMETER);
            // The pointer leads into the frame, which complete is about to release, so it must not
            // reach the caller.
            a->cmd_ptr = nullptr;
            return complete(line, f, caller, TOVK_SEND_FAILED);
        }
        L->state = 1;
    }
    const int r = inner(line, f, caller, [&](args_packet *c) { return TovkIntSendCmd(line, c); });
    if (pending(caller))
        return 1;
    absorb(f, caller);
    a->cmd_ptr = nullptr;
    return complete(line, f, caller, r);
}

// ---- Receive, dispatch and wait -------------------------------------------------

namespace {

struct GetLocals {
    uint32_t state;
    uint32_t found;
    // Serves first for the GET command and then for waiting on the answer. The caller's own block
    // stays free for the values it gets back.
    args_packet inner;
};

// Inner calls on a block of the frame (not the frame's own block).
template <typename Fn>
int inner_block(LINE_STRUCT *line, args_packet *blk, void *lp, Fn &&fn)
{
    blk->async_lp = lp;
    ++line->async_cur_depth;
    // Makes the called operation copy blk into its own frame; complete writes it back when that
    // operation ends.
    line->async_old_args = nullptr;
    const int r = fn(blk);
    --line->async_cur_depth;
    return r;
}

}  // namespace

// Asks for a variable and waits for the answer carrying its tag. State 0 prepares the GET, 1 sends
// it, 2 prepares a wait for the response event, and 3 waits and searches the answer. The outcome
// is left in the caller's block.
void get_var(LINE_STRUCT *line, args_packet *caller)
{
    Frame *f = enter(line, caller, &kGetVarId, sizeof(GetLocals), true);
    if (f == nullptr)
        return;
    auto *L = reinterpret_cast<GetLocals *>(f->locals);
    args_packet *a = f->args;
    args_packet *w = &L->inner;
    for (;;) {
        switch (L->state) {
        case 0:
            L->found = 0;
            std::memset(w, 0, sizeof(*w));
            w->facility = a->facility;
            w->verb = TOVK_VERB_GET;
            w->use_alt_chan = a->use_alt_chan;
            w->no_hangup = a->no_hangup;
            w->tag_id = a->tag_id;
            w->timeout = kNoLimit;
            L->state = 1;
            break;
        case 1: {
            const int bits = inner_block(line, w, caller->async_lp,
                                         [&](args_packet *b) { return form_send_cmd(line, b, nullptr, true); });
            if (pending(w)) {
                caller->res = w->res;
                return;
            }
            // Without the sent bit no answer can be expected, so the send's result is final.
            if (!(bits & TOVK_SEND_SENT)) {
                a->res = w->res;
                complete(line, f, caller, 0);
                return;
            }
            L->state = 2;
            break;
        }
        case 2:
            // Cleared because it still describes the GET command, or an earlier answer. Returning
            // to this state starts a new wait with the full time-out of 1000.
            std::memset(w, 0, sizeof(*w));
            w->facility = a->facility;
            w->verb = TOVK_VERB_EVENT;
            w->specifier = TOVK_COM_EVENT_GET_RSP;
            w->timeout = 1000;
            // Keeps wait_cmd from dispatching the rest of the packet before the tags have been
            // read here; state 3 does so itself afterwards.
            w->no_flush = 1;
            w->no_hangup = a->no_hangup;
            w->pkt_buf = a->pkt_buf;
            w->pkt_len = a->pkt_len;
            L->state = 3;
            break;
        case 3: {
            const int r = inner_block(line, w, caller->async_lp, [&](args_packet *b) { return TovkIntWaitCmd(line, b); });
            if (pending(w)) {
                caller->res = w->res;
                return;
            }
            // 0 is a time-out and -1 an error; both end the operation with the wait's result.
            if (r != 1) {
                a->res = w->res;
                complete(line, f, caller, 0);
                return;
            }
            int t;
            while ((t = TovkIntGetTaggedValues(w)) == 1) {
                if (w->tag_id != a->tag_id)
                    continue;
                a->tag_len = w->tag_len;
                a->tag_type = w->tag_type;
                a->tag_data_len = w->tag_data_len;
                a->tag_data_ptr = w->tag_data_ptr;
                // A list has no integer value, so var_value is left as it was. Other types are
                // parsed on a copy, because w is still needed to dispatch the rest of its packet.
                if ((w->tag_type & TOVK_TYPE_SIZE_MASK) != TOVK_TYPE_LIST) {
                    args_packet value = *w;
                    a->var_value = TovkIntParseTaggedValueInt(&value);
                }
                L->found = 1;
                break;
            }
            // The loop leaves t at 1 when the tag was found and at 0 when the tags ran out. A
            // negative value means that they could not be read.
            if (t < 0) {
                a->res = w->res;
                complete(line, f, caller, 0);
                return;
            }
            // The rest of the answer's packet, dispatched at once (time-out 0).
            args_packet rest = *w;
            rest.async_lp = nullptr;
            rest.timeout = 0;
            HeldList held;
            // Hides the chain as run_sync does, so that operations started by the dispatch do not
            // take this operation's frames for their own.
            const uint32_t depth = line->async_max_depth;
            line->async_max_depth = 0;
            const int failed = dispatch_rest(line, &rest, &held);
            line->async_max_depth = depth;
            commit_held(line, &held);
            // A time-out merely says that nothing more was at hand, which is normal with a
            // time-out of 0.
            if (failed && rest.res.status != ZQ_STATUS_OK && rest.res.status != ZQ_STATUS_TIMEOUT) {
                a->res = rest.res;
                complete(line, f, caller, 0);
                return;
            }
            if (L->found) {
                complete(line, f, caller, 0);
                return;
            }
            // The answer did not contain the wanted tag, so the next one is awaited.
            L->state = 2;
            break;
        }
        default:
            refuse(line, a, APIERR_ASYNC_CONTEXT_ERR);
            complete(line, f, caller, 0);
            return;
        }
    }
}

// Receives one packet and dispatches its commands. State 0 receives, 1 picks the next command, 2
// processes it and 3 settles the result. States 1 and 2 alternate until no command is left or the
// processing returns nonzero.
int rcv_process_pkt(LINE_STRUCT *line, args_packet *caller)
{
    Frame *f = enter(line, caller, &kRcvProcessId, sizeof(uint32_t), true);
    if (f == nullptr)
        return TOVK_RCV_NONE;
    uint32_t &state = f->locals[0];
    args_packet *a = f->args;
    for (;;) {
        switch (state) {
        case 0: {
            const int r = inner(line, f, caller, [&](args_packet *c) { return TovkIntReceivePkt(line, c); });
            if (pending(caller))
                return 1;
            absorb(f, caller);
            if (r != TOVK_RCV_TAKEN)
                return complete(line, f, caller, r);
            // Makes the search begin with the new packet and not at a command position left over
            // from before.
            a->cmd_ptr = nullptr;
            state = 1;
            break;
        }
        case 1:
            // Anything but 1 ends the loop, whether the packet is used up or malformed; state 3
            // tells them apart by the result.
            state = TovkIntGetCmdFromPkt(a) == 1 ? 2 : 3;
            break;
        case 2: {
            const int r = inner(line, f, caller, [&](args_packet *c) { return TovkIntProcessCmd(line, c); });
            if (pending(caller))
                return 1;
            absorb(f, caller);
            state = r != 0 ? 3 : 1;
            break;
        }
        case 3:
            // The packet holds data that the dispatcher does not consume. It is put back for a
            // later receive and the caller sees a time-out, as if nothing had come. If there is no
            // room for it, the result is an error.
            if (a->res.status == ZQ_STATUS_ERROR && a->res.code == APIERR_DATA) {
                if (put_back(line, a->pkt_buf, a->pkt_len)) {
                    set_res(a, ZQ_STATUS_TIMEOUT, 0);
                } else {
                    set_res(a, ZQ_STATUS_ERROR, APIERR_INSUFF_BUFFER);
                    line->Reset_status |= TOVK_RS_PKT_TOO_LONG;
                }
            }
            return complete(line, f, caller, a->res.status == ZQ_STATUS_OK ? TOVK_RCV_TAKEN : TOVK_RCV_NONE);
        default:
            refuse(line, a, APIERR_ASYNC_CONTEXT_ERR);
            return complete(line, f, caller, TOVK_RCV_NONE);
        }
    }
}

// Delivers one command per call. cmd_ptr carries the position from call to call, so the next call
// goes on in the same packet and receives a new one only when that is used up. With raw_cmds set
// the command is returned as it is; otherwise it is processed first.
int rcv_cmds(LINE_STRUCT *line, args_packet *caller)
{
    Frame *f = enter(line, caller, &kRcvCmdsId, sizeof(uint32_t), false);
    if (f == nullptr)
        return TOVK_RCV_NONE;
    uint32_t &state = f->locals[0];
    args_packet *a = f->args;
    for (;;) {
        switch (state) {
        case 0:
            // reply_fac serves as a mark that the buffer has been saved. A receive replaces
            // pkt_len by the packet's length, so after 20 bytes in a buffer of 1024 the next
            // receive would be offered only 20. State 1 restores the full size each time.
            if (!a->reply_fac) {
                a->saved_pkt_buf = a->pkt_buf;
                a->saved_pkt_len = a->pkt_len;
                a->reply_fac = 1;
            }
            state = a->cmd_ptr != nullptr ? 3 : 1;
            break;
        case 1:
            a->pkt_buf = a->saved_pkt_buf;
            a->pkt_len = a->saved_pkt_len;
            state = 2;
            break;
        case 2: {
            const int r = inner(line, f, caller, [&](args_packet *c) { return TovkIntReceivePkt(line, c); });
            if (pending(caller))
                return 1;
            absorb(f, caller);
            if (r != TOVK_RCV_TAKEN)
                return complete(line, f, caller, r);
            state = 3;
            break;
        }
        case 3:
            if (TovkIntGetCmdFromPkt(a) == 1) {
                if (a->raw_cmds)
                    return complete(line, f, caller, TOVK_RCV_TAKEN);
                state = 4;
                break;
            }
            if (a->res.status != ZQ_STATUS_OK)
                return complete(line, f, caller, TOVK_RCV_NONE);
            a->cmd_ptr = nullptr;
            // With a time-out of 0, one packet without a command left ends the call; the loop
            // would otherwise go on receiving.
            if (a->timeout == 0) {
                set_res(a, ZQ_STATUS_TIMEOUT, 0);
                return complete(line, f, caller, TOVK_RCV_NONE);
            }
            state = 1;
            break;
        // The processing's return value is not used; the result in the block decides what the
        // caller is told.
        case 4: {
            (void)inner(line, f, caller, [&](args_packet *c) { return TovkIntProcessCmd(line, c); });
            if (pending(caller))
                return 1;
            absorb(f, caller);
            return complete(line, f, caller, a->res.status == ZQ_STATUS_OK ? TOVK_RCV_TAKEN : TOVK_RCV_NONE);
        }
        default:
            refuse(line, a, APIERR_ASYNC_CONTEXT_ERR);
            return complete(line, f, caller, TOVK_RCV_NONE);
        }
    }
}

namespace {

struct WaitLocals {
    uint32_t state;
    // The command sought. The block's own fields are overwritten by each received command, so the
    // comparison has to use these.
    uint32_t facility;
    uint32_t verb;
    uint32_t specifier;
    uint32_t timeout;
    uint32_t raw_cmds;
    uint32_t found;
    uint32_t timed_out;
    Deadline deadline;
};

}  // namespace

// Waits for a command with the given facility, verb and specifier, dispatching or holding back
// others meanwhile. Returns 1 on success, 0 after a time-out and -1 on an error. State 0 saves the
// arguments, 1 receives and compares, 2 restores the block and settles the rest of the packet.
int wait_cmd(LINE_STRUCT *line, args_packet *caller)
{
    Frame *f = enter(line, caller, &kWaitId, sizeof(WaitLocals), true);
    if (f == nullptr)
        return -1;
    auto *L = reinterpret_cast<WaitLocals *>(f->locals);
    args_packet *a = f->args;
    // Lives for this call only, not in the frame. What it collects must be committed before the
    // returns from states 1 and 2, the pending one included, or the held data would be lost.
    HeldList held;
    for (;;) {
        switch (L->state) {
        case 0:
            L->facility = a->facility;
            L->verb = a->verb;
            L->specifier = a->specifier;
            L->timeout = a->timeout;
            L->raw_cmds = a->raw_cmds;
            L->deadline = Deadline::resolve(line, a->timeout);
            // Makes TovkIntRcvCmds hand over the commands undispatched, so that they can be
            // compared here first. The caller's setting is restored on completion.
            a->raw_cmds = 1;
            a->timeout = L->deadline.left();
            L->state = 1;
            break;
        case 1: {
            const int r = inner(line, f, caller, [&](args_packet *c) { return TovkIntRcvCmds(line, c); });
            if (pending(caller)) {
                commit_held(line, &held);
                return 1;
            }
            absorb(f, caller);
            if (r != TOVK_RCV_TAKEN) {
                L->timed_out = a->res.status == ZQ_STATUS_TIMEOUT;
                L->state = 2;
                break;
            }
            // Only commands of the wanted facility are parsed into the block itself; one that
            // cannot be parsed ends the wait.
            if (a->facility == L->facility) {
                if (TovkIntParseCmd(a) != 0) {
                    line->Reset_status |= TOVK_RS_PARSE_ERROR;
                    a->raw_cmds = L->raw_cmds;
                    a->timeout = L->timeout;
                    commit_held(line, &held);
                    return complete(line, f, caller, -1);
                }
                if (a->verb == L->verb && a->specifier == L->specifier) {
                    L->found = 1;
                    set_res(a, ZQ_STATUS_OK, 0);
                    L->state = 2;
                    break;
                }
            }
            // Parsed on a copy to learn the verb without disturbing a. Data is held back for a
            // later receive unless the caller ignores data, in which case it goes to the
            // dispatcher like other commands.
            args_packet c = *a;
            if (!a->ignore_data && TovkIntParseCmd(&c) == 0 && c.verb == TOVK_VERB_DATA) {
                (void)hold_rest_of_packet(line, &held, a);
                // The rest of the packet has been held, so the next pass must fetch a new packet
                // instead of reading on in this one.
                a->cmd_ptr = nullptr;
            } else {
                // Dispatched here with the chain out of sight: the
                // dispatcher runs no driver request of its own.
                args_packet d = *a;
                d.async_lp = nullptr;
                const uint32_t depth = line->async_max_depth;
                line->async_max_depth = 0;
                const int stop = TovkIntProcessCmd(line, &d);
                line->async_max_depth = depth;
                a->res = d.res;
                if (stop != 0) {
                    L->state = 2;
                    break;
                }
            }
            // Also tested after commands that do not match, so that a steady flow of them cannot
            // keep the wait alive beyond its limit.
            if (L->deadline.expired()) {
                set_res(a, ZQ_STATUS_TIMEOUT, 0);
                L->timed_out = 1;
                L->state = 2;
                break;
            }
            a->timeout = L->deadline.left();
            break;
        }
        case 2:
            if (L->timed_out)
                timeout_outcome(line, a, L->deadline.from_config);
            a->raw_cmds = L->raw_cmds;
            // Commands following the one found would be lost with the packet, so they are
            // dispatched now. A caller that still has to read the found command's tags sets
            // no_flush.
            if ((L->found || L->timed_out) && !a->no_flush && a->cmd_ptr != nullptr) {
                // Works on a copy, so that the caller's block goes on describing the command that
                // was found.
                args_packet rest = *a;
                rest.async_lp = nullptr;
                rest.timeout = 0;
                rest.raw_cmds = 0;
                set_res(&rest, ZQ_STATUS_OK, 0);
                const uint32_t depth = line->async_max_depth;
                line->async_max_depth = 0;
                // A time-out with code 0 only means that the packet is used up. Other failures
                // replace the wait's result, even if the command had been found.
                if (dispatch_rest(line, &rest, &held) != 0 &&
                    !(rest.res.status == ZQ_STATUS_TIMEOUT && rest.res.code == 0))
                    a->res = rest.res;
                line->async_max_depth = depth;
            }
            commit_held(line, &held);
            a->timeout = L->timeout;
            return complete(line, f, caller,
                            a->res.status == ZQ_STATUS_OK ? 1 : a->res.status == ZQ_STATUS_TIMEOUT ? 0 : -1);
        default:
            refuse(line, a, APIERR_ASYNC_CONTEXT_ERR);
            return complete(line, f, caller, -1);
        }
    }
}

// ---- Detach -----------------------------------------------------------------------

void detach(LINE_STRUCT *line)
{
    // Frames on the stack mean that a driver request may still be outstanding. A failed cancel is
    // logged and the detach goes on, since the lists must be cleared in either case.
    if (line->async_max_depth != 0) {
        tovk_async_cancel c;
        std::memset(&c, 0, sizeof(c));
        c.hSession = line->session_handle;
        if (_tovk_sysdep_ioctl(line, TOVK_ASYNC_CANCEL, &c) < 0)
            _tovk_debug(line, TOVK_DBG_ERROR, "ioctl %s: %s", "ASYNC_CANCEL", _tovk_sysdep_get_perror_msg(errno));
    }
    NotifyLock lock;
    if (auto *w = static_cast<LINE_STRUCT *>(line->cur_async_lp))
        remove_line_locked(w, line);
    // As a waiting context: nobody is told through this line any more.
    while (NotifyEntry *e = head_of(line))
        unlink_locked(line, e);
    // The context's own list would not be enough here, as it shows just the lines with an entry at
    // the moment. Lines whose context becomes null have their pending chain dropped by enter when
    // they try to continue it.
    auto &v = named_lines();
    for (LINE_STRUCT *l : v)
        if (l->cur_async_lp == line)
            l->cur_async_lp = nullptr;
    // A line whose context was detached stays recorded and is pushed again when it names another,
    // so it can occur more than once. std::remove takes out all its occurrences.
    v.erase(std::remove(v.begin(), v.end(), line), v.end());
    line->cur_async_lp = nullptr;
}

}  // namespace pyrn::async

using namespace pyrn::async;

extern "C" {

// Appends the line to its context's list, reusing a freed entry if there is one. Returns 0, or 1
// if the line has no context or memory is short. Duplicates are not checked for: a line may have
// several entries, each used up by one notification.
int _tovk_add_to_notif_list(LINE_STRUCT *line)
{
    NotifyLock lock;
    auto *w = static_cast<LINE_STRUCT *>(line->cur_async_lp);
    if (w == nullptr)
        return 1;
    NotifyEntry *e = g_free_entries;
    if (e != nullptr) {
        g_free_entries = e->next;
    } else {
        e = static_cast<NotifyEntry *>(_tovk_alloc_func(sizeof(NotifyEntry), -1, TOVK_ALLOC_WORK));
        if (e == nullptr)
            return 1;
    }
    e->line = line;
    e->next = nullptr;
    e->prev = tail_of(w);
    if (e->prev)
        e->prev->next = e;
    else
        set_head(w, e);
    set_tail(w, e);
    return 0;
}

// Finds the oldest entry whose line has the session address at addr, frees it and returns the
// line, or null if there is none. addr must point to at least 4 bytes.
LINE_STRUCT *_tovk_remove_from_notif_list(LINE_STRUCT *w, const unsigned char *addr)
{
    NotifyLock lock;
    for (NotifyEntry *e = head_of(w); e != nullptr; e = e->next) {
        if (std::memcmp(&e->line->session_addr, addr, 4) == 0) {
            LINE_STRUCT *line = e->line;
            unlink_locked(w, e);
            return line;
        }
    }
    return nullptr;
}

LINE_STRUCT *TovkIntActivityWait(LINE_STRUCT *w, args_packet *args)
{
    _tovk_debug_func_entry(w, "ZfkActivityWait", "timeout=%u", args->timeout);
    // The waiting line must be free of asynchronous work of its own, because the wait below is a
    // synchronous one on this line.
    if (args->async_lp != nullptr || w->async_max_depth != 0) {
        set_res(args, ZQ_STATUS_ERROR, APIERR_ASYNC_LP_ERR);
        _tovk_debug_func_exit(w, "ZfkActivityWait", &args->res, "ret=%d", 0);
        return nullptr;
    }
    // Covers the whole call: after a notification for an unknown address the next pass gets only
    // the time that is left.
    const Deadline deadline = Deadline::resolve(w, args->timeout);
    for (;;) {
        args_packet n;
        std::memset(&n, 0, sizeof(n));
        n.facility = TOVK_FAC_HOST_CTRL;
        n.verb = TOVK_VERB_EVENT;
        n.specifier = kEvtCallbackNotify;
        n.timeout = deadline.infinite ? kNoLimit : deadline.left();
        if (TovkIntWaitCmd(w, &n) != 1 || n.res.status != ZQ_STATUS_OK) {
            args->res = n.res;
            _tovk_debug_func_exit(w, "ZfkActivityWait", &args->res, "ret=%d", 0);
            return nullptr;
        }
        const unsigned char *who = nullptr;
        uint32_t type = 0;
        while (TovkIntGetTaggedValues(&n) == 1) {
            if (n.tag_id == kTagSessionAddress) {
                // Four bytes or it is no address.
                who = n.tag_data_len >= 4 ? n.tag_data_ptr : nullptr;
            } else if (n.tag_id == kTagNotifyType) {
                // Parsed on a copy, so that n keeps its place for the next tag.
                args_packet v = n;
                type = TovkIntParseTaggedValueInt(&v);
            } else if (n.tag_id == kTagInstanceValue) {
                // The driver's instance value says nothing the address does not.
            }
        }
        if (who == nullptr || type == 0) {
            set_res(args, ZQ_STATUS_ERROR, APIERR_INVALID_BOARD_PARAM);
            _tovk_debug_func_exit(w, "ZfkActivityWait", &args->res, "ret=%d", 0);
            return nullptr;
        }
        LINE_STRUCT *line = _tovk_remove_from_notif_list(w, who);
        if (line != nullptr) {
            // The frame is only marked here. The operation reports its time-out when the
            // application continues it on the returned line.
            if (type == kNotifyTimedOut && line->waiting_context != nullptr)
                static_cast<Frame *>(line->waiting_context)->timed_out = 1;
            set_res(args, ZQ_STATUS_OK, 0);
            _tovk_debug_func_exit(w, "ZfkActivityWait", &args->res, "ret=%p", static_cast<void *>(line));
            return line;
        }
        // Possible if the line's entry was removed in the meantime, for example by a detach. The
        // notification is skipped and the wait goes on.
        _tovk_debug(w, TOVK_DBG_ERROR, "Warning: Notification for unknown addr %02X %02X %02X %02X", who[0], who[1],
                    who[2], who[3]);
        if (deadline.expired()) {
            set_res(args, ZQ_STATUS_TIMEOUT, 0);
            _tovk_debug_func_exit(w, "ZfkActivityWait", &args->res, "ret=%d", 0);
            return nullptr;
        }
    }
}

// Sends w the kind of notification the driver would send for this line, so that TovkActivityWait
// on w returns the line without a request having been pending. The result is that of the send.
void TovkIntActivityTrigger(LINE_STRUCT *line, args_packet *args)
{
    _tovk_debug_func_entry(line, "ZfkActivityTrigger", "async_lp=0x%p", args->async_lp);
    auto *w = static_cast<LINE_STRUCT *>(args->async_lp);
    // The continue value is no pointer to a line and must not be followed.
    if (w == nullptr || is_continue(w)) {
        // Somebody to tell is needed: nothing is sent.
        set_res(args, ZQ_STATUS_ERROR, APIERR_ASYNC_LP_ERR);
        _tovk_debug_func_exit(line, "ZfkActivityTrigger", &args->res, nullptr);
        return;
    }
    unsigned char cmd[TOVK_PKT_MAX_SIZE];
    args_packet c;
    std::memset(&c, 0, sizeof(c));
    c.verb = TOVK_VERB_EVENT;
    c.specifier = kEvtCallbackNotify;
    c.cmd_ptr = cmd;
    // A local copy, as the member of the packed structure should not have its address passed on.
    m_tovk_addr own = line->session_addr;
    va_list *none = nullptr;
    (void)none;
    int len = -1;
    {
        // Tags: the session address (4 bytes), the instance value 1 and the
        // notify type 2, "a packet arrived".
        c.tag_count = 0;
        // Each tag takes four arguments, id, type, length and value, and the final 0 ends the
        // list. The two long values have length 0 and travel in the pointer argument itself.
        len = TovkIntFormCmd(&c, int(kTagSessionAddress), int(TOVK_TYPE_BYTE), 4, static_cast<void *>(&own),
                             int(kTagInstanceValue), int(TOVK_TYPE_LONG), 0, reinterpret_cast<void *>(uintptr_t(1)),
                             int(kTagNotifyType), int(TOVK_TYPE_LONG), 0,
                             reinterpret_cast<void *>(uintptr_t(kNotifyMsgAvailable)), 0);
    }
    if (len < 0) {
        args->res = c.res;
        _tovk_debug_func_exit(line, "ZfkActivityTrigger", &args->res, nullptr);
        return;
    }
    unsigned char pkt[TOVK_PKT_MAX_SIZE];
    args_packet p;
    std::memset(&p, 0, sizeof(p));
    p.pkt_buf = pkt;
    p.dest = w->session_addr;
    // Names HOST_CTRL as the sender, since TovkIntActivityWait accepts the event from that
    // facility only.
    p.reply = m_tovk_addr{TOVK_FAC_HOST_CTRL, 1, 1, w->session_addr.mm_bMachine};
    p.pkt_flags = TOVK_PKT_FLAG_PRIO;
    p.reply_fac = 1;
    p.cmd_len = c.cmd_len;
    // cmd alone may be as long as a whole packet, so the sum with the header is tested before the
    // copy below.
    if (form_pkt_header(&p, pkt + sizeof(pkt)) < 0 || TOVK_PKT_HDR_LEN + c.cmd_len > sizeof(pkt)) {
        set_res(args, ZQ_STATUS_ERROR, APIERR_PACKET_CREATION);
        _tovk_debug_func_exit(line, "ZfkActivityTrigger", &args->res, nullptr);
        return;
    }
    std::memcpy(pkt + TOVK_PKT_HDR_LEN, cmd, c.cmd_len);
    // Context and list entry have to be in place before the packet goes out. Another thread may be
    // waiting on w and would otherwise find no line for the address.
    name_context(line, w);
    if (_tovk_add_to_notif_list(line) != 0) {
        set_res(args, ZQ_STATUS_ERROR, APIERR_MEMORY);
        _tovk_debug_func_exit(line, "ZfkActivityTrigger", &args->res, nullptr);
        return;
    }
    p.pkt_len = TOVK_PKT_HDR_LEN + c.cmd_len;
    p.incoming_flag = 0;
    // The zeroed block has no async_lp, so this send is synchronous and the packet may lie in a
    // local array.
    p.timeout = kNoLimit;
    (void)TovkIntSendPkt(line, &p);
    args->res = p.res;
    _tovk_debug_func_exit(line, "ZfkActivityTrigger", &args->res, nullptr);
}

LINE_STRUCT *TovkActivityWait(LINE_STRUCT *w, args_packet *args)
{
    // The work is done on the block a that the compatibility layer passes in, not directly on
    // args.
    return pyrn::compat::call(args_packet_compat_info, w, args, nullptr, static_cast<LINE_STRUCT *>(nullptr),
                              pyrn::compat::Exit::full, [&](args_packet *a) { return TovkIntActivityWait(w, a); });
}

void TovkActivityTrigger(LINE_STRUCT *line, args_packet *args)
{
    (void)pyrn::compat::call(args_packet_compat_info, line, args, nullptr, 0, pyrn::compat::Exit::full,
                             [&](args_packet *a) {
                                 // There is no result to return, so the lambda gives a dummy 0 to
                                 // fit the call; the outcome is in the block.
                                 TovkIntActivityTrigger(line, a);
                                 return 0;
                             });
}

// Has to run before the line's structure is released: list entries, named_lines and other lines'
// cur_async_lp hold plain pointers to it.
void _tovk_line_release_async(LINE_STRUCT *line) { pyrn::async::detach(line); }

}  // extern "C"
