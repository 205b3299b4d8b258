/* The rings a board transport keeps of its queue records, one record per
 * session at a module: every record is in its module's used ring while its
 * session lives, and in the module's active ring while the session has
 * packets for the board (the head of that ring is the next to serve).
 *
 * The transports' records differ in layout, so each embeds one link per
 * ring and names a record from its link with TOVK_RING_OWNER; a module's
 * heads stay record pointers. Also here: the check that a session's
 * instance value names one of a transport's records. Everything runs
 * under the driver lock. */
#ifndef TOVK_RING_H
#define TOVK_RING_H

#include "varnel_types.h"
#include "gdi_sts.h"
#include "velr.h"

typedef struct tovk_ring_link {
    struct tovk_ring_link *next, *prev; /* null while out of the ring */
} tovk_ring_link;

static inline void *tovk_ring_owner(tovk_ring_link *l, uintptr_t uLinkAt)
{
    return l ? (void *)((char *)l - uLinkAt) : 0;
}

/* The record of type `type` whose link `member` is l (null for null). */
#define TOVK_RING_OWNER(l, type, member) ((type *)tovk_ring_owner((l), __builtin_offsetof(type, member)))
/* A record's link, null for no record: a module's head as a link. */
#define TOVK_RING_LINK(q, member) ((q) ? &(q)->member : (tovk_ring_link *)0)

static inline int tovk_ring_linked(const tovk_ring_link *l)
{
    return l->next != 0;
}

/* l joins the ring whose head is h (null: empty) as its last, just before
 * h; returns the head, l when the ring was empty. */
static inline tovk_ring_link *tovk_ring_add_last(tovk_ring_link *h, tovk_ring_link *l)
{
    if (h == 0) {
        l->next = l->prev = l;
        return l;
    }
    l->next = h;
    l->prev = h->prev;
    h->prev->next = l;
    h->prev = l;
    return h;
}

/* l joins the ring just before h and becomes its head. */
static inline tovk_ring_link *tovk_ring_add_first(tovk_ring_link *h, tovk_ring_link *l)
{
    tovk_ring_add_last(h, l);
    return l;
}

/* l leaves the ring whose head is h; returns the head: null when l was
 * alone, l's successor when l was the head, h otherwise. A link out of
 * the ring leaves everything as it is. */
static inline tovk_ring_link *tovk_ring_remove(tovk_ring_link *h, tovk_ring_link *l)
{
    if (l->next == 0)
        return h;
    if (l->next == l) {
        h = 0;
    } else {
        l->prev->next = l->next;
        l->next->prev = l->prev;
        if (h == l)
            h = l->next;
    }
    l->next = l->prev = 0;
    return h;
}

/* The head once l was served: service goes on with l's successor when l
 * is the head, and stays where it is otherwise. */
static inline tovk_ring_link *tovk_ring_pass(tovk_ring_link *h, tovk_ring_link *l)
{
    return h == l ? l->next : h;
}

/* The queue record a session's instance value names, when it is one of a
 * transport's: inside its table of module records (uTableBytes), inside
 * the queue array of one module (uQueuesAt, uQueuesBytes into each record
 * of uModuleBytes), on a record's first byte. Any other value (another
 * transport's, or none) gives null. */
static inline void *tovk_ring_slot_of(dstSession *hSession, void *pvTable, uintptr_t uTableBytes,
                                      uintptr_t uModuleBytes, uintptr_t uQueuesAt, uintptr_t uQueuesBytes,
                                      uintptr_t uQueueBytes)
{
    void *pv = 0;
    uintptr_t u, base, qbase;

    if (pvTable == 0 || hSession == 0 || fnGenericVELR_SessionInstanceGet(hSession, &pv) != GDI_STS_OK)
        return 0;
    u = (uintptr_t)pv;
    base = (uintptr_t)pvTable;
    if (u < base || u >= base + uTableBytes)
        return 0;
    qbase = base + (u - base) / uModuleBytes * uModuleBytes + uQueuesAt;
    if (u < qbase || u >= qbase + uQueuesBytes || (u - qbase) % uQueueBytes != 0)
        return 0;
    return pv;
}

/* The same for a table of `mtype` module records whose queue array is
 * `queues` of `qtype` records. */
#define TOVK_RING_SLOT_OF(hSession, table, tableBytes, mtype, qtype)                                                   \
    ((qtype *)tovk_ring_slot_of((hSession), (table), (tableBytes), sizeof(mtype), __builtin_offsetof(mtype, queues),  \
                                sizeof(((mtype *)0)->queues), sizeof(qtype)))

#endif
