// Lists whose first node carries the length and the tail. The changing
// operations run under the fvlist lock, made by the start-stage row
// "Linked List Package 2".
#include <cstring>

#include "fvlist.h"
#include "fwutil.h"
#include "oss.h"

namespace {

// Keeps doubly linked chains whose head node describes the whole chain, so an operation that
// changes the head also moves tail and length to the new one. Single nodes and whole chains share
// the same join, because make_single first turns a lone node into a valid one-node list. The
// insert and remove operations hold one lock, common to all lists, from before they read the head
// until the links agree again. Peeks, length and search take no lock, so their callers must keep
// the list from changing meanwhile.
OSS_CritRegion g_fvLock = 0;

// Holds the lock for the enclosing scope, early returns included. While the handle is still 0,
// before fvlist_Init, it does nothing.
struct FvLock {
    FvLock()
    {
        if (g_fvLock)
            OSS_EnterCriticalRegion(&g_fvLock);
    }
    ~FvLock()
    {
        if (g_fvLock)
            OSS_LeaveCriticalRegion(&g_fvLock);
    }
};

// Joins chain b after list a (both non-empty); returns the first node.
FvNode *join(FvNode *a, FvNode *b)
{
    // The old tail is saved first because a->tail is overwritten below. Joining lengths 2 and 3
    // leaves a with length 5.
    FvNode *at = a->tail;
    at->next = b;
    b->prev = at;
    a->tail = b->tail;
    a->length += b->length;
    // b is now an inner node, and only a first node carries these two fields.
    b->tail = nullptr;
    b->length = 0;
    return a;
}

void make_single(FvNode *n)
{
    n->next = n->prev = nullptr;
    n->tail = n;
    n->length = 1;
}

// Inserts node before existing, which is in the list at *list.
void insert_before(FvNode **list, FvNode *node, FvNode *existing)
{
    FvNode *head = *list;
    // A node put before the head becomes the head itself, so join hands it the tail and the
    // length.
    if (existing == head) {
        make_single(node);
        *list = join(node, head);
        return;
    }
    node->prev = existing->prev;
    node->next = existing;
    existing->prev->next = node;
    existing->prev = node;
    node->tail = nullptr;
    node->length = 0;
    head->length++;
}

} // namespace

extern "C" {

int fvlist_Init(void)
{
    if (!g_fvLock && OSS_CreateCriticalRegion(&g_fvLock) != 0)
        crash("Unable to allocate critical region lock for fvlist");
    return 0;
}

size_t fvlist_block_size(uint32_t count, uint32_t size) { return size_t(count) * (size + sizeof(FvNode)); }

FvNode *fvlist_init(void *block, uint32_t count, uint32_t size)
{
    if (!block || count == 0)
        return nullptr;
    memset(block, 0, fvlist_block_size(count, size));
    unsigned char *areas = static_cast<unsigned char *>(block);
    // The nodes follow the data areas directly, so count times size must leave them aligned for
    // pointers.
    FvNode *nodes = reinterpret_cast<FvNode *>(areas + size_t(count) * size);
    FvNode *list = nullptr;
    for (uint32_t i = 0; i < count; i++) {
        FvNode *n = &nodes[i];
        make_single(n);
        n->data = size ? areas + size_t(i) * size : nullptr;
        // Each node goes in front of the earlier ones: with count 3 the list runs from area 2 to
        // area 0.
        list = list ? join(n, list) : n;
    }
    return list;
}

FvNode *fvlist_attach(FvNode *node, void *data)
{
    if (node)
        node->data = data;
    return node;
}

void fvlist_insert_head(FvNode **list, FvNode *chain)
{
    // The chain must be passed by its first node, since join reads the tail and length there.
    if (!list || !chain)
        return;
    FvLock lock;
    *list = *list ? join(chain, *list) : chain;
}

void fvlist_insert_tail(FvNode **list, FvNode *chain)
{
    if (!list || !chain)
        return;
    FvLock lock;
    *list = *list ? join(*list, chain) : chain;
}

// The list is looked at under the lock: another task may take its last
// node between a look without it and the lock.
FvNode *fvlist_remove_head(FvNode **list)
{
    if (!list)
        return nullptr;
    FvLock lock;
    FvNode *h = *list;
    if (!h)
        return nullptr;
    FvNode *rest = h->next;
    if (rest) {
        rest->prev = nullptr;
        rest->tail = h->tail;
        rest->length = h->length - 1;
    }
    *list = rest;
    // The node leaves as a one-node list, ready to be inserted elsewhere.
    make_single(h);
    return h;
}

FvNode *fvlist_remove_tail(FvNode **list)
{
    if (!list)
        return nullptr;
    FvLock lock;
    FvNode *h = *list;
    if (!h)
        return nullptr;
    FvNode *t = h->tail;
    if (t == h) {
        *list = nullptr;
    } else {
        h->tail = t->prev;
        t->prev->next = nullptr;
        h->length--;
    }
    make_single(t);
    return t;
}

FvNode *fvlist_peek_head(FvNode *list) { return list; }

FvNode *fvlist_peek_tail(FvNode *list) { return list ? list->tail : nullptr; }

uint32_t fvlist_len(FvNode *list) { return list ? static_cast<uint32_t>(list->length) : 0; }

void *fvlist_data(FvNode *node) { return node ? node->data : nullptr; }

// Equal keys go after the existing ones.
void fvlist_insert_sort(FvNode **list, FvNode *node, FvCompareFn compare)
{
    if (!list || !node)
        return;
    FvLock lock;
    for (FvNode *e = *list; e; e = e->next) {
        // A positive result means node belongs before e; zero walks on past equal keys.
        if (compare(node, e) > 0) {
            insert_before(list, node, e);
            return;
        }
    }
    make_single(node);
    *list = *list ? join(*list, node) : node;
}

void fvlist_insert_uniq(FvNode **list, FvNode *node, FvCompareFn compare, FvRejectFn reject)
{
    if (!list || !node)
        return;
    {
        // The inner scope releases the lock before reject runs, so the callback may use the list
        // operations itself.
        FvLock lock;
        FvNode *e = *list;
        int c = -1;
        for (; e; e = e->next) {
            c = compare(node, e);
            // Zero marks a duplicate and ends the walk too, which finds equal keys only if the
            // list is kept in compare's order.
            if (c >= 0)
                break;
        }
        if (!e) {
            make_single(node);
            *list = *list ? join(*list, node) : node;
            return;
        }
        if (c > 0) {
            insert_before(list, node, e);
            return;
        }
    }
    if (reject)
        reject(node);
}

FvNode *fvlist_search(FvNode *list, void *context, FvSearchFn fn)
{
    for (FvNode *n = list; n; n = n->next)
        if (fn(context, n) == 0)
            return n;
    return nullptr;
}

} // extern "C"
