/* Wire protocol between the host library and the user-space driver host
 * (varneld), and the marshalling table both sides share.
 *
 * A device request crosses the Unix-domain stream socket as one frame:
 *
 *   request = header {magic "VDRQ", version, code, record length, segment
 *             count, body length}, the record (0 bytes or exactly the
 *             request's record size), then one segment per user buffer that
 *             the record points to: {pointer field, direction, capacity,
 *             data length} and, for buffers read by the driver, their bytes.
 *   reply   = header {magic "VDRP", the same code, errno}, then the extents of
 *             the record and of the buffers that the driver wrote, each as a
 *             segment {region, offset, length} and its bytes.
 *
 * The driver's user-copy operation is pointed at the request's marshalled
 * copies, so only what the driver really copies out travels back, and a
 * record whose pointer or length does not fit what was sent faults (EFAULT)
 * exactly as a wild user pointer does in the kernel.
 *
 * All integers are little-endian (both ends run on this machine). A frame
 * that cannot be read as a frame (bad magic or version, a body above
 * DEVHOST_FRAME_MAX) ends the connection; a readable frame whose contents
 * do not fit the table is refused with EINVAL and the connection goes on. */
#ifndef DEVHOST_WIRE_H
#define DEVHOST_WIRE_H

#include <stddef.h>
#include <stdint.h>

#include "varnel_ioctl.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DEVHOST_MAGIC_REQUEST 0x51524456u /* "VDRQ" */
#define DEVHOST_MAGIC_REPLY 0x50524456u   /* "VDRP" */
#define DEVHOST_WIRE_VERSION 1u

/* The reply the driver host sends once after accepting a connection: the
 * result of the device open it made for it (0 or an errno). */
#define DEVHOST_CODE_OPEN 0xFFFF0001u

/* Largest user buffer carried for one pointer field; a driver copy beyond
 * what was carried faults. */
#define DEVHOST_REGION_MAX (16u * 1024u * 1024u)
/* Largest record of the interface (tovk_mod_info is 316 bytes). */
#define DEVHOST_RECORD_MAX 512u
/* Pointer fields one record can name. */
#define DEVHOST_MAX_PTRS 1u
/* Largest frame body. */
#define DEVHOST_FRAME_MAX (DEVHOST_RECORD_MAX + 2u * DEVHOST_REGION_MAX + 4096u)
/* Region number of the record in reply segments. */
#define DEVHOST_REGION_RECORD 0xFFFFu

/* Frame header (24 bytes). */
typedef struct devhost_frame_hdr {
    uint32_t magic;     /* DEVHOST_MAGIC_REQUEST or DEVHOST_MAGIC_REPLY */
    uint16_t version;   /* DEVHOST_WIRE_VERSION */
    uint16_t nsegs;     /* segments after the record */
    uint32_t code;      /* request code (echoed in the reply) */
    int32_t result;     /* reply: errno of the request (0 done); request: 0 */
    uint32_t rec_len;   /* request: record bytes that follow; reply: 0 */
    uint32_t body_len;  /* bytes after the header */
} devhost_frame_hdr;
VARNEL_CHECK_SIZE(devhost_frame_hdr, 24);

/* Segment direction flags (request). */
#define DEVHOST_SEG_IN 0x1u   /* the driver reads the buffer: its bytes follow */
#define DEVHOST_SEG_OUT 0x2u  /* the driver writes the buffer: only its capacity travels */

/* Segment header (16 bytes). In a request `region` is the byte offset of the
 * pointer field in the record, `capacity` the buffer's size and `len` the
 * bytes that follow (IN: at most capacity; OUT: 0). In a reply `region` is
 * that offset or DEVHOST_REGION_RECORD, and `len` bytes written by the
 * driver at `offset` follow. */
typedef struct devhost_seg_hdr {
    uint16_t region;
    uint16_t flags;
    uint32_t capacity;
    uint32_t offset;
    uint32_t len;
} devhost_seg_hdr;
VARNEL_CHECK_SIZE(devhost_seg_hdr, 16);

/* ---- Marshalling table --------------------------------------------------- */

/* How the driver copies a request's record. */
typedef enum devhost_rec_dir {
    DEVHOST_REC_NONE = 0,  /* no record */
    DEVHOST_REC_IN = 1,    /* copied in only */
    DEVHOST_REC_OUT = 2,   /* filled without being read */
    DEVHOST_REC_INOUT = 3  /* copied in and back */
} devhost_rec_dir;

/* How the driver uses a buffer a record points to. */
typedef enum devhost_buf_mode {
    DEVHOST_BUF_IN = 1,           /* read: `len` bytes are sent */
    DEVHOST_BUF_OUT = 2,          /* written: at most `len` bytes */
    DEVHOST_BUF_BY_DIRECTION = 3  /* the record's direction field: 0 read, else written */
} devhost_buf_mode;

/* A user pointer of a record and the u32 length field that sizes it. */
typedef struct devhost_ptr_field {
    uint16_t ptr_off;  /* offset of the 8-byte pointer */
    uint16_t len_off;  /* offset of the u32 length */
    uint16_t dir_off;  /* DEVHOST_BUF_BY_DIRECTION: offset of the i32 direction */
    uint8_t mode;      /* devhost_buf_mode */
} devhost_ptr_field;

/* One row of the table. */
typedef struct devhost_request_desc {
    uint32_t code;
    const char *name;
    uint32_t rec_size;  /* 0 for requests without a record */
    uint8_t rec_dir;    /* devhost_rec_dir */
    uint8_t nptrs;
    devhost_ptr_field ptrs[DEVHOST_MAX_PTRS];
} devhost_request_desc;

/* The row of a request code 0x4600 to 0x4621, or null for any other. */
const devhost_request_desc *devhost_request_find(uint32_t code);
/* The row by index 0 .. TOVK_IOCTL_COUNT - 1 (tests walk the table). */
const devhost_request_desc *devhost_request_at(uint32_t index);

/* The direction a buffer travels for this record: DEVHOST_SEG_IN or
 * DEVHOST_SEG_OUT (the direction field decides for BY_DIRECTION). */
uint16_t devhost_ptr_seg_flags(const devhost_ptr_field *f, const void *record);
/* The pointer stored in a record, and its length field. */
uint64_t devhost_ptr_get(const devhost_ptr_field *f, const void *record);
void devhost_ptr_put(const devhost_ptr_field *f, void *record, uint64_t value);
uint32_t devhost_ptr_len(const devhost_ptr_field *f, const void *record);

/* ---- Socket helpers -------------------------------------------------------- */

/* Reads exactly len bytes: 1 done, 0 at end of stream before the first
 * byte, -1 on an error or a stream that ends inside the data. */
int devhost_read_full(int fd, void *buf, size_t len);
/* Writes every byte of the extents (no SIGPIPE): 0, or -1. */
int devhost_write_full(int fd, const void *a, size_t alen, const void *b, size_t blen);
/* Writes every byte of n extents in as few sendmsg calls as the socket
 * takes (no SIGPIPE), moving iov past what went: 0, or -1 with errno.
 * *sent (when given): the bytes already in the stream either way. */
struct iovec;
int devhost_writev_full(int fd, struct iovec *iov, unsigned n, size_t *sent);

/* Reads at least `min` and at most `cap` bytes (min >= 1, min <= cap): the
 * count read, 0 at end of stream before the first byte, -1 on an error or
 * a stream that ends before `min`. Before it blocks it polls for up to
 * devhost_spin_ns() (see there), so that an answer that comes within
 * microseconds does not cost a scheduler round trip. */
long devhost_read_some(int fd, void *buf, size_t min, size_t cap);

/* Looks at what the stream holds without taking it: at least 1 and at most
 * cap bytes, polling first as devhost_read_some does; 0 at end of stream,
 * -1 on an error. */
long devhost_peek_some(int fd, void *buf, size_t cap);

/* Time a reader polls before blocking: the environment variable
 * VARNEL_SPIN_US (microseconds, at most 1000; 0 never polls), else 100; 0 on
 * a single processor. At most half of the processors the process may use
 * poll at one time. Read once. */
uint64_t devhost_spin_ns(void);

/* Who sent a chunk of the stream, as the kernel attached it (SO_PASSCRED on
 * the receiving socket): the sender's process id (0: none attached), its
 * user and group. */
typedef struct devhost_sender {
    int32_t pid;
    uint32_t uid;
    uint32_t gid;
} devhost_sender;

/* One receive of at least 1 and at most cap bytes, all from one sender (the
 * kernel never joins two senders' bytes in one receive), with the sender's
 * credentials in *who. `spin` nonzero: polls first as devhost_read_some
 * does. timeout_ms < 0 waits without limit. The count, 0 at end of stream,
 * or -1 with errno (ETIMEDOUT when the time ran out). */
long devhost_recv_chunk(int fd, void *buf, size_t cap, int spin, int timeout_ms, devhost_sender *who);

/* The largest body a request frame of this code may declare: its record and
 * a segment for each pointer field, with the bytes of those the driver reads
 * (a code outside the table, or one without a record: 0). */
uint32_t devhost_request_body_max(uint32_t code);

/* Checks a header read from the stream: 0 when it can be read as a frame of
 * the expected kind, else -1 (the connection must end). */
int devhost_hdr_check(const devhost_frame_hdr *h, uint32_t magic);

#ifdef __cplusplus
}
#endif

#endif
