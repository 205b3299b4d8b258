/* The driver host's side of one device request: validate the frame, then
 * run it with the user copy confined to the marshalled buffers. */
#include "devhost_call.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/uio.h>

#include "kerndep_user.h"

/* Stands in for a user pointer that was not sent: lies in no region, so
 * every copy through it faults. */
#define DEVHOST_POISON_PTR 1u

/* The first DEVHOST_MAX_EXTENTS extents live inside the region, later ones in the heap array more,
   so index DEVHOST_MAX_EXTENTS is more[0]. The slot must already exist. A pointer into more goes
   stale once extent_add grows that array. */
static devhost_extent *extent_at(devhost_region *r, uint32_t i)
{
    return i < DEVHOST_MAX_EXTENTS ? &r->ext[i] : &r->more[i - DEVHOST_MAX_EXTENTS];
}

static const devhost_extent *extent_get(const devhost_region *r, uint32_t i)
{
    return i < DEVHOST_MAX_EXTENTS ? &r->ext[i] : &r->more[i - DEVHOST_MAX_EXTENTS];
}

/* Counts across all regions of the call, because DEVHOST_MAX_WRITTEN_PIECES limits the whole reply
   and not a single region. */
static uint32_t extents_in_use(const devhost_call *c)
{
    uint32_t i, n = 0;
    for (i = 0; i < c->nregions; i++)
        n += c->regions[i].next;
    return n;
}

/* Records that the driver wrote [off, off + len) of a region: 0, or -1 when
 * no room is left for another separate piece. */
static int extent_add(devhost_call *c, devhost_region *r, uint32_t off, uint32_t len)
{
    uint32_t end = off + len;
    uint32_t i;

    /* Merge with every extent it touches or overlaps. */
    for (i = 0; i < r->next;) {
        devhost_extent *e = extent_at(r, i);
        uint32_t eend = e->off + e->len;
        /* The <= also joins pieces that merely touch: [0, 4) followed by [4, 8) becomes [0, 8).
           One pass is enough, since the stored extents never touch each other and one already
           passed over cannot meet the grown piece. */
        if (off <= eend && e->off <= end) {
            if (e->off < off)
                off = e->off;
            if (eend > end)
                end = eend;
            *e = *extent_at(r, r->next - 1);
            /* The last extent has just been moved into this slot, so i stays where it is and the
               moved extent is tested next. */
            r->next--;
            continue;
        }
        i++;
    }
    /* Only a piece that spills past the inline slots is held to the limit or may need memory; k is
       its index in more. */
    if (r->next >= DEVHOST_MAX_EXTENTS) {
        uint32_t k = r->next - DEVHOST_MAX_EXTENTS;
        if (k == r->more_cap) {
            uint32_t ncap = r->more_cap ? r->more_cap * 2u : DEVHOST_MAX_EXTENTS;
            devhost_extent *nm;
            if (extents_in_use(c) >= DEVHOST_MAX_WRITTEN_PIECES)
                return -1;
            /* When realloc fails the old array is still held by r->more, and devhost_call_release
               frees it. */
            nm = (devhost_extent *)realloc(r->more, ncap * sizeof(*nm));
            if (nm == NULL)
                return -1;
            r->more = nm;
            r->more_cap = ncap;
        } else if (extents_in_use(c) >= DEVHOST_MAX_WRITTEN_PIECES) {
            return -1;
        }
    }
    extent_at(r, r->next)->off = off;
    extent_at(r, r->next)->len = end - off;
    r->next++;
    return 0;
}

/* The copy hook that devhost_call_run installs around the driver's ioctl. The user side is src
   when dir_in is set and dst otherwise, and it must lie wholly inside one region. Returns 0 when
   copied and 1 for a fault. A copy of zero bytes succeeds whatever the pointers are, even through
   the poison pointer. */
int devhost_call_copy(const void *src, void *dst, uint32_t size, int dir_in, void *ctx)
{
    devhost_call *c = (devhost_call *)ctx;
    uintptr_t user = (uintptr_t)(dir_in ? src : dst);
    uint32_t i;

    if (size == 0)
        return 0;
    if ((dir_in ? dst : src) == NULL)
        return 1;
    for (i = 0; i < c->nregions; i++) {
        devhost_region *r = &c->regions[i];
        uintptr_t base = (uintptr_t)r->base;
        /* Written with subtractions so that no sum can wrap. With base 1000 and r->size 16, a user
           address of 1012 leaves 4 bytes, so a copy of 8 finds no room here and the search goes
           on. */
        if (user < base || user - base > r->size || size > r->size - (user - base))
            continue;
        /* The extent first: a copy that cannot be reported back faults
         * before anything is written. */
        if (!dir_in && extent_add(c, r, (uint32_t)(user - base), size) != 0)
            return 1;
        memmove(dst, src, size);
        return 0;
    }
    return 1;
}

/* Frees only the buffers this call allocated; the other bases point at the record, the frame body
   or the scratch. A second release finds no regions and does nothing. */
void devhost_call_release(devhost_call *c)
{
    uint32_t i;
    for (i = 0; i < c->nregions; i++) {
        if (c->regions[i].owned)
            free(c->regions[i].base);
        c->regions[i].base = NULL;
        free(c->regions[i].more);
        c->regions[i].more = NULL;
        c->regions[i].more_cap = 0;
        c->regions[i].next = 0;
    }
    c->nregions = 0;
}

/* A segment names its buffer by the offset of the pointer field within the record. On NULL, *idx
   is left as it was. */
static const devhost_ptr_field *field_of(const devhost_request_desc *d, uint16_t region, uint32_t *idx)
{
    uint32_t i;
    for (i = 0; i < d->nptrs; i++) {
        if (d->ptrs[i].ptr_off == region) {
            *idx = i;
            return &d->ptrs[i];
        }
    }
    return NULL;
}

int devhost_call_parse(devhost_call *c, const devhost_frame_hdr *h, const uint8_t *body)
{
    return devhost_call_parse_with(c, h, body, NULL, 0);
}

/* Returns 0, EINVAL or ENOMEM, and after either error there is nothing to release. On success the
   regions point into body, scratch and c->record, so body and scratch must outlive the call, and c
   must not be copied or moved. */
int devhost_call_parse_with(devhost_call *c, const devhost_frame_hdr *h, const uint8_t *body,
                            uint8_t *scratch, uint32_t scratch_size)
{
    uint32_t pos = 0;
    uint32_t i;
    /* Indexed like desc->ptrs: marks the pointer fields that a segment has filled, to refuse
       duplicates here and to find the unsent ones in the second pass. */
    uint8_t seen[DEVHOST_MAX_PTRS];

    memset(c, 0, sizeof(*c));
    memset(seen, 0, sizeof(seen));
    c->code = h->code;
    c->desc = devhost_request_find(h->code);

    /* First pass: every length and bound, nothing allocated. */
    if (c->desc == NULL || c->desc->rec_size == 0) {
        /* No record: nothing may come with the request. */
        if (h->rec_len != 0 || h->nsegs != 0 || h->body_len != 0)
            return EINVAL;
        return 0;
    }
    /* A known request may still come without its record; devhost_call_run then hands the driver
       NULL. */
    if (h->rec_len != 0 && h->rec_len != c->desc->rec_size)
        return EINVAL;
    if (h->rec_len == 0 && h->nsegs != 0)
        return EINVAL;
    if (h->nsegs > c->desc->nptrs || h->body_len < h->rec_len)
        return EINVAL;
    pos = h->rec_len;
    /* The record has to be in place before the loop, which reads each buffer's direction and
       length from it. */
    if (h->rec_len)
        memcpy(c->record, body, h->rec_len);
    for (i = 0; i < h->nsegs; i++) {
        devhost_seg_hdr s;
        uint32_t idx = 0;
        const devhost_ptr_field *f;
        /* pos never exceeds body_len, so this subtraction cannot wrap. */
        if (h->body_len - pos < sizeof(s))
            return EINVAL;
        memcpy(&s, body + pos, sizeof(s));
        pos += (uint32_t)sizeof(s);
        f = field_of(c->desc, s.region, &idx);
        if (f == NULL || seen[idx])
            return EINVAL;
        seen[idx] = 1;
        /* The direction follows from the request's own description, not from the sender's choice.
           Offsets have a use only in replies, so here they must be zero. */
        if (s.flags != devhost_ptr_seg_flags(f, c->record) || s.offset != 0)
            return EINVAL;
        /* A buffer is never larger than the record says it is: the host
         * holds no more for a request than the request itself names. */
        if (s.capacity > DEVHOST_REGION_MAX || s.capacity > devhost_ptr_len(f, c->record) ||
            devhost_ptr_get(f, c->record) == 0)
            return EINVAL;
        /* Input may be shorter than its capacity; any other segment carries no bytes at all. */
        if (s.flags == DEVHOST_SEG_IN ? s.len > s.capacity : s.len != 0)
            return EINVAL;
        if (h->body_len - pos < s.len)
            return EINVAL;
        pos += s.len;
    }
    if (pos != h->body_len)
        return EINVAL;

    /* Second pass: build the regions. */
    c->rec_len = h->rec_len;
    if (c->rec_len == 0)
        return 0;
    /* The record is a region too, so the driver's copies to and from it pass the same bounds and
       are recorded for the reply. */
    c->regions[0].base = c->record;
    c->regions[0].size = c->rec_len;
    c->regions[0].id = DEVHOST_REGION_RECORD;
    c->nregions = 1;
    for (i = 0; i < c->desc->nptrs; i++) {
        const devhost_ptr_field *f = &c->desc->ptrs[i];
        /* Saved before the field is poisoned or redirected, for devhost_call_run to put back. A
           null pointer stays null, so the driver can still tell that none was given. */
        c->orig_ptrs[i] = devhost_ptr_get(f, c->record);
        if (!seen[i] && c->orig_ptrs[i] != 0)
            devhost_ptr_put(f, c->record, DEVHOST_POISON_PTR);
    }
    /* Walks the same segments without repeating the checks, so body must not change between the
       passes. */
    pos = c->rec_len;
    for (i = 0; i < h->nsegs; i++) {
        devhost_seg_hdr s;
        uint32_t idx = 0;
        const devhost_ptr_field *f;
        devhost_region *r = &c->regions[c->nregions];
        memcpy(&s, body + pos, sizeof(s));
        pos += (uint32_t)sizeof(s);
        f = field_of(c->desc, s.region, &idx);
        r->id = s.region;
        if (s.flags == DEVHOST_SEG_IN) {
            /* The driver reads the bytes where they arrived. */
            r->base = (uint8_t *)(uintptr_t)(body + pos);
            /* The size is what arrived, not the capacity: with capacity 64 and 10 bytes sent, a
               read reaching past byte 10 faults. */
            r->size = s.len;
            r->owned = 0;
        } else if (scratch != NULL && s.capacity <= scratch_size) {
            /* A record names one pointer at most: the scratch is this
             * region's alone. Zeroed as a fresh buffer would be, so that
             * a driver that reads it finds nothing of an earlier request. */
            memset(scratch, 0, s.capacity);
            r->base = scratch;
            r->size = s.capacity;
            r->owned = 0;
            scratch = NULL;
        } else {
            /* At least one byte is requested, because calloc may return NULL for a size of zero
               and that would pass for lack of memory. */
            r->base = (uint8_t *)calloc(1, s.capacity ? s.capacity : 1);
            if (r->base == NULL) {
                devhost_call_release(c);
                return ENOMEM;
            }
            r->size = s.capacity;
            r->owned = 1;
        }
        pos += s.len;
        /* Counted only once complete, so the release after a failed calloc sees just the earlier
           regions. */
        c->nregions++;
        devhost_ptr_put(f, c->record, (uint64_t)(uintptr_t)r->base);
    }
    return 0;
}

/* Needs a successful parse first, and must finish before a reply is made, since replies read the
   record directly. */
int devhost_call_run(devhost_call *c, const devhost_entry_ops *ops, int dev)
{
    int result;
    uint32_t i;

    kerndep_user_thread_copy_set(devhost_call_copy, c);
    result = ops->ioctl(dev, (int)c->code, c->rec_len ? c->record : NULL, NULL);
    kerndep_user_thread_copy_set(NULL, NULL);
    /* The client gets its own pointer values back, whatever was copied. */
    if (c->rec_len) {
        for (i = 0; i < c->desc->nptrs; i++)
            devhost_ptr_put(&c->desc->ptrs[i], c->record, c->orig_ptrs[i]);
    }
    return result;
}

/* Each written piece costs a segment header plus its bytes. A null call gives a bare header,
   enough to report a result alone. */
size_t devhost_reply_size(const devhost_call *c)
{
    size_t body = 0;
    uint32_t i, k;

    for (i = 0; c && i < c->nregions; i++) {
        for (k = 0; k < c->regions[i].next; k++)
            body += sizeof(devhost_seg_hdr) + extent_get(&c->regions[i], k)->len;
    }
    return sizeof(devhost_frame_hdr) + body;
}

/* The out buffer must hold devhost_reply_size(c) bytes. Pieces go out by region but not by rising
   offset, as merging reorders them; each header carries its own offset. */
void devhost_reply_write(const devhost_call *c, uint32_t code, int result, uint8_t *out)
{
    uint32_t nsegs = 0;
    uint32_t i, k;
    uint8_t *p;
    devhost_frame_hdr h;

    for (i = 0; c && i < c->nregions; i++)
        nsegs += c->regions[i].next;
    memset(&h, 0, sizeof(h));
    h.magic = DEVHOST_MAGIC_REPLY;
    h.version = DEVHOST_WIRE_VERSION;
    h.nsegs = (uint16_t)nsegs;
    h.code = code;
    h.result = result;
    h.body_len = (uint32_t)(devhost_reply_size(c) - sizeof(h));
    memcpy(out, &h, sizeof(h));
    p = out + sizeof(h);
    for (i = 0; c && i < c->nregions; i++) {
        const devhost_region *r = &c->regions[i];
        for (k = 0; k < r->next; k++) {
            devhost_seg_hdr s;
            memset(&s, 0, sizeof(s));
            s.region = r->id;
            s.offset = extent_get(r, k)->off;
            s.len = extent_get(r, k)->len;
            memcpy(p, &s, sizeof(s));
            p += sizeof(s);
            memcpy(p, r->base + s.offset, s.len);
            p += s.len;
        }
    }
}

/* Gathers the same reply without copying the data. The iov array needs 1 + 2 * max_segs entries,
   and hdr, segs and the call must stay untouched until it is sent. Returns the entries used, or 0
   with nothing filled in when there are more than max_segs pieces. */
unsigned devhost_reply_iov(const devhost_call *c, uint32_t code, int result, devhost_frame_hdr *hdr,
                           devhost_seg_hdr *segs, unsigned max_segs, struct iovec *iov)
{
    uint32_t nsegs = 0, body = 0;
    uint32_t i, k;
    unsigned n = 1;

    for (i = 0; c && i < c->nregions; i++)
        nsegs += c->regions[i].next;
    if (nsegs > max_segs)
        return 0;
    for (i = 0; c && i < c->nregions; i++) {
        const devhost_region *r = &c->regions[i];
        for (k = 0; k < r->next; k++) {
            /* Entry 0 is the frame header, so n runs 1, 3, 5 and picks segs 0, 1, 2. */
            devhost_seg_hdr *s = &segs[(n - 1) / 2];
            memset(s, 0, sizeof(*s));
            s->region = r->id;
            s->offset = extent_get(r, k)->off;
            s->len = extent_get(r, k)->len;
            iov[n].iov_base = s;
            iov[n].iov_len = sizeof(*s);
            iov[n + 1].iov_base = r->base + s->offset;
            iov[n + 1].iov_len = s->len;
            body += (uint32_t)sizeof(*s) + s->len;
            n += 2;
        }
    }
    memset(hdr, 0, sizeof(*hdr));
    hdr->magic = DEVHOST_MAGIC_REPLY;
    hdr->version = DEVHOST_WIRE_VERSION;
    hdr->nsegs = (uint16_t)nsegs;
    hdr->code = code;
    hdr->result = result;
    hdr->body_len = body;
    iov[0].iov_base = hdr;
    iov[0].iov_len = sizeof(*hdr);
    return n;
}

/* The caller frees the returned buffer. On NULL, *len_out is not set. */
uint8_t *devhost_reply_build(const devhost_call *c, uint32_t code, int result, size_t *len_out)
{
    size_t len = devhost_reply_size(c);
    uint8_t *out = (uint8_t *)malloc(len);

    if (out == NULL)
        return NULL;
    devhost_reply_write(c, code, result, out);
    *len_out = len;
    return out;
}
