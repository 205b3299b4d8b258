/* One device request on the driver host's side of the socket: the frame
 * is checked against the marshalling table, the record's user pointers are
 * pointed at the marshalled buffers, the driver core runs the request with
 * its user copy confined to those buffers, and the reply carries back what
 * the driver wrote.
 *
 * The entry points the host calls are reached through devhost_entry_ops, so
 * that the protocol can be exercised against a stand-in core. */
#ifndef DEVHOST_CALL_H
#define DEVHOST_CALL_H

#include <stddef.h>
#include <stdint.h>

#include "devhost_wire.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The driver core's entry points and the kernel-services controls a host
 * needs (devhost_core.c gives the real ones). */
typedef struct devhost_entry_ops {
    int (*open)(int dev);
    int (*close)(int dev, void *process_id);
    int (*ioctl)(int dev, int cmd, void *arg, int *err_val);
    /* Interrupts every sleep of one task (kerndep_current of that task). */
    void (*interrupt_task)(uintptr_t task);
    /* kerndep_current of the calling thread. */
    uintptr_t (*current_task)(void);
} devhost_entry_ops;

/* Written extents of one region are kept as merged extents: this many in
 * the region itself, more in an array allocated when a request writes more
 * separate pieces (only bytes the driver wrote travel back: a gap between
 * two pieces must keep the client's own bytes). */
#define DEVHOST_MAX_EXTENTS 16u
/* Separate written pieces of one request, all regions together (a reply
 * counts its segments in 16 bits); a copy beyond them faults. */
#define DEVHOST_MAX_WRITTEN_PIECES 4096u

typedef struct devhost_extent {
    uint32_t off;
    uint32_t len;
} devhost_extent;

/* One extent of memory the driver may copy to or from: the record, or a
 * marshalled user buffer. */
typedef struct devhost_region {
    uint8_t *base;
    uint32_t size;
    uint16_t id;      /* DEVHOST_REGION_RECORD or the pointer field's offset */
    uint8_t owned;    /* base was allocated for the call */
    uint32_t next;    /* extents in use */
    devhost_extent ext[DEVHOST_MAX_EXTENTS];
    devhost_extent *more;   /* extents DEVHOST_MAX_EXTENTS and up (malloc'ed) */
    uint32_t more_cap;
} devhost_region;

typedef struct devhost_call {
    uint32_t code;
    const devhost_request_desc *desc;   /* null for a code outside the table */
    uint32_t rec_len;                   /* 0: the request names no record */
    uint8_t record[DEVHOST_RECORD_MAX] __attribute__((aligned(8)));
    uint64_t orig_ptrs[DEVHOST_MAX_PTRS]; /* the client's pointer values */
    uint32_t nregions;
    devhost_region regions[1 + DEVHOST_MAX_PTRS];
} devhost_call;

/* Checks a request frame (header already checked by devhost_hdr_check) and
 * builds the call; the body must stay alive until devhost_call_release. 0,
 * or EINVAL for contents that do not fit the table (nothing to release). */
int devhost_call_parse(devhost_call *c, const devhost_frame_hdr *h, const uint8_t *body);

/* As devhost_call_parse, with a buffer of the caller's for the buffer the
 * driver writes: used when it fits, so that nothing is allocated for the
 * request. It must stay untouched until devhost_call_release; what it held
 * before is cleared (as much of it as the buffer takes). */
int devhost_call_parse_with(devhost_call *c, const devhost_frame_hdr *h, const uint8_t *body,
                            uint8_t *scratch, uint32_t scratch_size);

/* Runs the request on the calling thread with the user copy confined to the
 * call's regions; returns the request's errno. */
int devhost_call_run(devhost_call *c, const devhost_entry_ops *ops, int dev);

/* Frees what the call allocated. */
void devhost_call_release(devhost_call *c);

/* The user copy of a call (exposed for tests): nonzero on a fault. */
int devhost_call_copy(const void *src, void *dst, uint32_t size, int dir_in, void *ctx);

/* Builds a reply frame (c may be null: no segments). The buffer is
 * malloc'ed; null when out of memory. */
uint8_t *devhost_reply_build(const devhost_call *c, uint32_t code, int result, size_t *len_out);
/* The same frame into a buffer of the caller's: its size first, then the
 * frame written (devhost_reply_size bytes). */
size_t devhost_reply_size(const devhost_call *c);
void devhost_reply_write(const devhost_call *c, uint32_t code, int result, uint8_t *out);

/* The same frame as extents to send from where its bytes lie (no copy):
 * the header and the segment headers are written to hdr and segs (room for
 * max_segs), and iov (room for 1 + 2 * max_segs) gets the header, then each
 * segment's header and the bytes the driver wrote, in the frame's order.
 * The count of extents, or 0 when the reply has more than max_segs
 * segments (build it with devhost_reply_write then). */
struct iovec;
unsigned devhost_reply_iov(const devhost_call *c, uint32_t code, int result, devhost_frame_hdr *hdr,
                           devhost_seg_hdr *segs, unsigned max_segs, struct iovec *iov);

#ifdef __cplusplus
}
#endif

#endif
