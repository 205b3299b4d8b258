// Shared helpers of the packet send and receive paths: time-outs, the
// hangup and alert a waiting operation reports, driver overruns, failed
// device requests and the packet a receive puts back for the next one.
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "pktcodec.h"
#include "tovk_res.h"

namespace pyrn::pkt {

namespace {

// Turns time-outs, overruns and failed requests into a result in args->res plus state on the line,
// and stores packets for a later receive. A wait gathers DATA packets through dispatch_rest and
// hold_rest_of_packet in a list of its own; commit_held appends that list to the process-wide one
// under held_mu, and take_held moves the line's oldest entry into its receive buffer. put_back
// fills the same Saved_data fields, so only one packet at a time can wait there.
constexpr uint32_t kNoLimit = 0xFFFFFFFFu;

}  // namespace

Deadline Deadline::resolve(const LINE_STRUCT *line, uint32_t timeout)
{
    Deadline d;
    d.start = _tovk_sysdep_millitime();
    if (timeout == kNoLimit) {
        const uint32_t max = tovk_line_max_timeout(line);
        if (max == 0) {
            d.infinite = true;
            return d;
        }
        // A setting of 60 gives 60000 ms, while 1000 already counts as milliseconds and gives one
        // second.
        d.total = max <= 999 ? max * 1000 : max;
        d.from_config = true;
        return d;
    }
    // An explicit 0 leaves total at 0, so expired() is true at once; only a configured 0 means no
    // limit.
    d.total = timeout;
    return d;
}

bool Deadline::expired() const
{
    // The unsigned difference holds across a wrap: start 0xFFFFFF00 and now 0x00000100 give 0x200,
    // that is 512 ms.
    return !infinite && _tovk_sysdep_millitime() - start >= total;
}

uint32_t Deadline::left() const
{
    if (infinite)
        return kNoLimit;
    const uint32_t elapsed = _tovk_sysdep_millitime() - start;
    // Test and subtraction use the same clock reading, so the result cannot fall below 0 and turn
    // into a huge unsigned wait.
    return elapsed >= total ? 0 : total - elapsed;
}

int set_res_hangup(LINE_STRUCT *line, uint32_t no_hangup, RES *res)
{
    return _tovk_set_res_hangup_int(line, no_hangup, res);
}

void timeout_outcome(LINE_STRUCT *line, args_packet *args, bool from_config)
{
    if (!from_config) {
        set_res(args, ZQ_STATUS_TIMEOUT, 0);
        return;
    }
    line->line_state = 0;
    // A hangup cause already recorded on the line is kept; 505 is set only when there is none.
    if (line->Disconnect == 0)
        line->Disconnect = TOVK_HNG_MAX_TIMEOUT;
    set_res(args, ZQ_STATUS_OK, 0);
    set_res_hangup(line, args->no_hangup, &args->res);
}

void overrun(LINE_STRUCT *line, args_packet *args, uint32_t count)
{
    _tovk_debug(line, TOVK_DBG_ERROR, "Packet receive/interrupt overrun (count %u)", count);
    line->intr_overrun = 1;
    line->Disconnect = TOVK_HNG_OVERRUN;
    set_res(args, ZQ_STATUS_ERROR_HANGUP, TOVK_HNG_OVERRUN);
    line->Reset_status |= TOVK_RS_OP_ERROR | TOVK_RS_HANGUP_500;
}

void ioctl_failed(LINE_STRUCT *line, args_packet *args, const char *request)
{
    // errno is saved first, because the calls made for the trace may change it before it reaches
    // last_errno.
    const int err = errno;
    _tovk_debug(line, TOVK_DBG_ERROR, "ioctl %s: %s", request, _tovk_sysdep_get_perror_msg(err));
    line->line_state = 0;
    set_res(args, ZQ_STATUS_ERROR, APIERR_DRV_IOCTL_ERR);
    line->last_errno = err;
    line->Reset_status |= TOVK_RS_IOCTL_FAILED;
}

// An asynchronous context is refused in every case. A nonzero async_max_depth also refuses, except
// when only_with_timeout is set and the time-out is 0, so a plain poll still gets through.
bool async_refused(const LINE_STRUCT *line, args_packet *args, bool only_with_timeout)
{
    // Asynchronous operation is not available on this build: an
    // asynchronous context is refused like a busy line.
    if (args->async_lp != nullptr ||
        (line->async_max_depth != 0 && (!only_with_timeout || args->timeout != 0))) {
        set_res(args, ZQ_STATUS_ERROR, APIERR_ASYNC_LP_ERR);
        return true;
    }
    return false;
}

bool put_back(LINE_STRUCT *line, const unsigned char *pkt, uint32_t len)
{
    // The packet is copied into the line's own receive buffer, so that it
    // survives whatever the caller does with the buffer it was received in;
    // it is handed out by the next receive before any driver request.
    if (len > sizeof(line->rcv_buf))
        return false;
    // The packet may lie inside rcv_buf itself, behind its start, hence memmove; one already at
    // the start needs no copy.
    if (pkt != line->rcv_buf)
        std::memmove(line->rcv_buf, pkt, len);
    line->Saved_data_buf = line->rcv_buf;
    line->Saved_data_size = len;
    return true;
}

// ---- Kept DATA packets -------------------------------------------------------

struct HeldPacket {
    HeldPacket *next;
    const LINE_STRUCT *line;
    int unit;
    uint32_t len;
    unsigned char bytes[TOVK_LINE_RCV_BUF_SIZE];
};

namespace {

// Packets kept for all lines of the process, oldest first. The count lets
// every receive see at a glance that there are none.
std::mutex held_mu;
HeldList held_all;
std::atomic<uint32_t> held_count{0};

// The caller must hold held_mu. The list mixes the packets of all lines, so the walk skips other
// lines' entries, and the first match is this line's oldest.
void unlink_first_of(const LINE_STRUCT *line, HeldPacket **out)
{
    *out = nullptr;
    HeldPacket *prev = nullptr;
    for (HeldPacket *h = held_all.head; h != nullptr; prev = h, h = h->next) {
        if (h->line != line)
            continue;
        if (prev)
            prev->next = h->next;
        else
            held_all.head = h->next;
        // When the last entry goes, tail falls back to its predecessor, or to null if the list is
        // now empty; otherwise commit_held would append to a freed packet.
        if (held_all.tail == h)
            held_all.tail = prev;
        h->next = nullptr;
        held_count.fetch_sub(1, std::memory_order_relaxed);
        *out = h;
        return;
    }
}

}  // namespace

bool hold_rest_of_packet(LINE_STRUCT *line, HeldList *list, const args_packet *blk)
{
    const unsigned char *pkt = blk->pkt_buf;
    const unsigned char *cmd = blk->cmd_ptr;
    uint32_t length, flags;
    m_tovk_addr dest, reply;
    unsigned char *cur = const_cast<unsigned char *>(pkt);
    // The parser moves cur past the packet header; a command pointer before that point or beyond
    // the packet's end is refused, so both lengths below come out non-negative.
    if (pkt == nullptr || cmd == nullptr || cmd < pkt || cmd > pkt + blk->pkt_len ||
        !_tovk_parsepktheader(&cur, blk->pkt_len, &length, &flags, &dest, &reply) || cur > cmd)
        return false;
    const size_t head = static_cast<size_t>(cur - pkt);
    const size_t rest = static_cast<size_t>(pkt + blk->pkt_len - cmd);
    if (head + rest > TOVK_LINE_RCV_BUF_SIZE)
        return false;
    auto *h = static_cast<HeldPacket *>(_tovk_alloc_func(sizeof(HeldPacket), line->unit, TOVK_ALLOC_WORK));
    if (h == nullptr) {
        _tovk_debug(line, TOVK_DBG_ERROR, "No memory to keep a DATA packet; it is dropped");
        return false;
    }
    h->next = nullptr;
    h->line = line;
    h->unit = line->unit;
    h->len = static_cast<uint32_t>(head + rest);
    std::memcpy(h->bytes, pkt, head);
    std::memcpy(h->bytes + head, cmd, rest);
    // The length field does not count its own two bytes. With an 8-byte header and a command at
    // offset 25 of a 40-byte packet, 8 + 15 = 23 bytes are kept and the field says 21.
    put_u16(h->bytes, h->len - 2);
    if (list->tail)
        list->tail->next = h;
    else
        list->head = h;
    list->tail = h;
    return true;
}

void commit_held(LINE_STRUCT *line, HeldList *list)
{
    (void)line;
    if (list->head == nullptr)
        return;
    uint32_t n = 0;
    for (HeldPacket *h = list->head; h; h = h->next)
        ++n;
    // The whole list is linked in one step under the lock, so the wait's packets stay together and
    // in order. Clearing the caller's list afterwards leaves the global list as sole owner.
    std::lock_guard<std::mutex> lk(held_mu);
    if (held_all.tail)
        held_all.tail->next = list->head;
    else
        held_all.head = list->head;
    held_all.tail = list->tail;
    held_count.fetch_add(n, std::memory_order_relaxed);
    list->head = list->tail = nullptr;
}

bool take_held(LINE_STRUCT *line)
{
    // The count is only a hint that saves taking the lock; the list itself is read under held_mu.
    if (held_count.load(std::memory_order_relaxed) == 0)
        return false;
    HeldPacket *h;
    {
        std::lock_guard<std::mutex> lk(held_mu);
        unlink_first_of(line, &h);
    }
    if (h == nullptr)
        return false;
    // The length fits because hold_rest_of_packet refuses more than TOVK_LINE_RCV_BUF_SIZE. The
    // copy replaces whatever packet was saved in the buffer.
    std::memcpy(line->rcv_buf, h->bytes, h->len);
    line->Saved_data_buf = line->rcv_buf;
    line->Saved_data_size = h->len;
    _tovk_free_func(h, h->unit, TOVK_ALLOC_WORK);
    return true;
}

void drop_held(LINE_STRUCT *line)
{
    if (held_count.load(std::memory_order_relaxed) == 0)
        return;
    for (;;) {
        HeldPacket *h;
        {
            std::lock_guard<std::mutex> lk(held_mu);
            unlink_first_of(line, &h);
        }
        if (h == nullptr)
            return;
        _tovk_free_func(h, h->unit, TOVK_ALLOC_WORK);
    }
}

int dispatch_rest(LINE_STRUCT *line, args_packet *blk, HeldList *list)
{
    while (TovkIntGetCmdFromPkt(blk) == 1) {
        // The look ahead parses a copy, so blk still stands at the unparsed command when it is
        // kept or dispatched.
        args_packet c = *blk;
        if (TovkIntParseCmd(&c) == 0 && c.verb == TOVK_VERB_DATA && !blk->ignore_data) {
            (void)hold_rest_of_packet(line, list, blk);
            // The kept copy runs to the packet's end, so commands behind the DATA go with it and
            // must not be dispatched here as well.
            return 0;
        }
        if (TovkIntProcessCmd(line, blk) != 0)
            return 1;
    }
    return blk->res.status == ZQ_STATUS_OK ? 0 : 1;
}

}  // namespace pyrn::pkt

// Kept packets are matched by the line's address, so they must be dropped before that address can
// serve another line.
extern "C" void _tovk_line_release_held(LINE_STRUCT *line) { pyrn::pkt::drop_held(line); }
