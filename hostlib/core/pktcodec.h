// Internal helpers of the board packet writer, reader and packet I/O.
//
// The public form primitives write into the caller's buffer without knowing
// its size. Where the library forms into a buffer of its own, it calls the
// bounded forms below with the end of that buffer, so that an overflow fails
// with (2, APIERR_PACKET_CREATION) instead of writing past it.
#ifndef PYRN_CORE_PKTCODEC_H
#define PYRN_CORE_PKTCODEC_H

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "tovk_os.h"
#include "tovk_pkt.h"

namespace pyrn::pkt {

// Little-endian fixed fields.
inline uint32_t get_u16(const unsigned char *p) { return uint32_t(p[0]) | (uint32_t(p[1]) << 8); }
inline void put_u16(unsigned char *p, uint32_t v)
{
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}

// Bytes the ext-byte / ext-short coding of v takes.
size_t ext_byte_size(uint32_t v);
size_t ext_short_size(uint32_t v);
// Writes v at p; returns the bytes written.
size_t put_ext_byte(unsigned char *p, uint32_t v);
size_t put_ext_short(unsigned char *p, uint32_t v);

// Bounded readers of the two codings: read at *cur, never at or past end,
// at most the coding's group limit; advance *cur and return true, or leave
// it and return false for a truncated or overlong value.
bool read_ext_byte(const unsigned char **cur, const unsigned char *end, uint32_t *value);
bool read_ext_short(const unsigned char **cur, const unsigned char *end, uint32_t *value);

// Bounded forms of the writers. limit: one past the last byte the writer may
// touch; null means the caller's buffer, unbounded.
int form_tag(args_packet *args, const unsigned char *limit);
int form_add_tag(args_packet *args, const unsigned char *limit);
int form_add_tags_v(args_packet *args, const unsigned char *limit);
int form_cmd(args_packet *args, const unsigned char *limit, va_list *tags);
int form_pkt_header(args_packet *args, const unsigned char *limit);

inline void set_res(args_packet *args, uint32_t status, uint32_t code)
{
    args->res.status = status;
    args->res.code = code;
}

// ---- Packet input and output -------------------------------------------

// A resolved time-out of one operation. -1 (0xFFFFFFFF) stands for the
// line's configured max_timeout: up to 999 it counts in seconds, above in
// milliseconds, 0 means no limit. Time is measured with the millisecond
// clock as unsigned differences, so a wrap of the clock does no harm.
struct Deadline {
    uint32_t start = 0;
    uint32_t total = 0;       // ms
    bool infinite = false;    // passed to the driver as 0xFFFFFFFF
    bool from_config = false; // expiry is a hangup (505), not a time-out

    static Deadline resolve(const LINE_STRUCT *line, uint32_t timeout);
    bool expired() const;
    uint32_t left() const;    // what the driver gets next
};

// The outcome of a time-out: (6, 0), or for a configured time-out the
// hangup HNG_MAX_TIMEOUT (505) through the hangup mapping.
void timeout_outcome(LINE_STRUCT *line, args_packet *args, bool from_config);

// A pending hangup or alert of the line into res: 1 when one was reported.
int set_res_hangup(LINE_STRUCT *line, uint32_t no_hangup, RES *res);

// Driver overflow (GDI_STS_OVERFLOW): hangup 501.
void overrun(LINE_STRUCT *line, args_packet *args, uint32_t count);

// A failed device request.
void ioctl_failed(LINE_STRUCT *line, args_packet *args, const char *request);

// True when the line refuses a blocking call because an asynchronous
// operation is pending on it (sets (2, 29)).
bool async_refused(const LINE_STRUCT *line, args_packet *args, bool only_with_timeout);

// Keeps a packet for the next receive of the line in storage the line owns.
bool put_back(LINE_STRUCT *line, const unsigned char *pkt, uint32_t len);

// DATA packets kept for the line while one of its waits goes on receiving:
// a DATA command that reaches a command wait or the rest of a read
// variable's answer belongs to somebody else's receive, so the packet (from
// that command on, under the packet's own header) is kept, and the next
// receive on the line hands it out before asking the driver. Kept packets
// live in the library's allocator (kind 0) until handed out or until the
// line is detached; a wait collects them in its own list and gives them to
// the line when it ends, so that it never receives its own kept packets.
struct HeldPacket;
struct HeldList {
    HeldPacket *head = nullptr;
    HeldPacket *tail = nullptr;
};
// Keeps the packet of blk from its current command (blk->cmd_ptr) on.
// False when no memory was had (the packet is then lost, and said so).
bool hold_rest_of_packet(LINE_STRUCT *line, HeldList *list, const args_packet *blk);
// Gives a wait's kept packets to the line, behind those it already has.
void commit_held(LINE_STRUCT *line, HeldList *list);
// The line's first kept packet into its receive buffer as a put-back
// packet; false when it has none.
bool take_held(LINE_STRUCT *line);
// Frees what is kept for the line.
void drop_held(LINE_STRUCT *line);
// Dispatches the commands of blk's packet after its current one; a DATA
// command that is not to be ignored keeps the packet from there on (list)
// instead of failing. Returns the dispatcher's first nonzero answer, with
// blk->res holding its result, or 0.
int dispatch_rest(LINE_STRUCT *line, args_packet *blk, HeldList *list);

// Forms a command (into the caller's buffer at cmd_ptr, or when that is
// null into a buffer of its own) and sends it to the line's channel.
// tags: the caller's tag list, or null; one_tag: append the single tag
// described by the block's tag fields.
int form_send_cmd(LINE_STRUCT *line, args_packet *args, va_list *tags, bool one_tag);

}  // namespace pyrn::pkt

#endif
