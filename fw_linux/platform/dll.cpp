// Bounded circular lists inside one caller block: the header, then the
// sentinel node, then the nodes of the free list. A block holds
// (bytes - header) / node nodes, one of them the sentinel.
#include <cstring>

#include "dll.h"

namespace {

// Keeps doubly linked circular lists without allocating: nodes move between the ring around the
// sentinel and a singly linked free list in the same block. Inserting and removing all pass
// through link_after and unlink, which keep the count and both chains in agreement. Cursors are
// plain node pointers that the caller holds, and the reading functions step them around the ring
// past the sentinel. DLL_create must have prepared the block first, and there is no locking here.
DllNode *nodes_of(DllList *l) { return reinterpret_cast<DllNode *>(l + 1); }

DllNode *take_free(DllList *l)
{
    DllNode *n = l->freeHead;
    if (n)
        l->freeHead = n->next;
    return n;
}

// The node goes to the front of the free list and is the next one reused. Its next pointer then
// belongs to that list, so a cursor must not be left on a removed node.
void *unlink(DllList *l, DllNode *n)
{
    n->prev->next = n->next;
    n->next->prev = n->prev;
    void *item = n->item;
    n->item = nullptr;
    n->prev = nullptr;
    n->next = l->freeHead;
    l->freeHead = n;
    l->count--;
    return item;
}

// Returns the item, or null when the list is full. A null item would look like a failure to the
// caller.
void *link_after(DllList *l, DllNode *after, void *item)
{
    if (l->count >= l->capacity)
        return nullptr;
    DllNode *n = take_free(l);
    if (!n)
        return nullptr;
    n->item = item;
    n->prev = after;
    n->next = after->next;
    after->next->prev = n;
    after->next = n;
    l->count++;
    return item;
}

} // namespace

extern "C" {

// One node more than the items, for the sentinel.
size_t DLL_get_needed_size(size_t items) { return (items + 1) * sizeof(DllNode) + sizeof(DllList); }

DllList *DLL_create(void *block, size_t bytes)
{
    if (!block || bytes < sizeof(DllList) + sizeof(DllNode))
        return nullptr;
    memset(block, 0, bytes);
    DllList *l = static_cast<DllList *>(block);
    size_t n = (bytes - sizeof(DllList)) / sizeof(DllNode);
    DllNode *nodes = nodes_of(l);
    DllNode *s = &nodes[0];
    s->next = s->prev = s;
    l->sentinel = l->savedSentinel = s;
    // A block sized for 4 items holds 5 nodes, so the capacity is 4.
    l->capacity = n - 1;
    // Built from the last node down, so nodes are handed out in address order. The zeroed header
    // supplies the null that ends the chain, and a block with only a sentinel skips the loop.
    for (size_t i = n - 1; i >= 1; i--) {
        nodes[i].next = l->freeHead;
        l->freeHead = &nodes[i];
    }
    return l;
}

void *DLL_append_tail(DllList *list, void *item) { return link_after(list, list->sentinel->prev, item); }

void *DLL_insert_head(DllList *list, void *item) { return link_after(list, list->sentinel, item); }

void *DLL_delete_head(DllList *list) { return list->count ? unlink(list, list->sentinel->next) : nullptr; }

void *DLL_delete_tail(DllList *list) { return list->count ? unlink(list, list->sentinel->prev) : nullptr; }

// The node must be linked in this very list, as its neighbours and this list's count are changed.
void *DLL_remove_node(DllList *list, DllNode *node)
{
    if (!node || node == list->sentinel || list->count == 0)
        return nullptr;
    return unlink(list, node);
}

// Empties the list but leaves it usable; the block remains the caller's.
void DLL_delete(DllList *list)
{
    while (list->count)
        unlink(list, list->sentinel->next);
}

size_t DLL_size(const DllList *list) { return list->count; }
int DLL_is_empty(const DllList *list) { return list->count == 0; }
int DLL_is_full(const DllList *list) { return list->count == list->capacity; }
int DLL_is_head(const DllList *list, const DllNode *node) { return list->count && list->sentinel->next == node; }
int DLL_is_tail(const DllList *list, const DllNode *node) { return list->count && list->sentinel->prev == node; }

void *DLL_get_head_item(DllList *list, DllNode **cursor)
{
    if (!list->count)
        return nullptr;
    DllNode *n = list->sentinel->next;
    // The cursor moves past the item returned. With a single item it lands on the sentinel, which
    // on_item corrects at the next read.
    if (cursor)
        *cursor = n->next;
    return n->item;
}

void *DLL_get_tail_item(DllList *list, DllNode **cursor)
{
    if (!list->count)
        return nullptr;
    DllNode *n = list->sentinel->prev;
    if (cursor)
        *cursor = n->prev;
    return n->item;
}

namespace {

// Skips the sentinel, so a walk wraps from tail to head without an end mark. Callers must bound
// it, for example by DLL_size.
DllNode *step(DllList *l, DllNode *n, bool forward)
{
    n = forward ? n->next : n->prev;
    if (n == l->sentinel)
        n = forward ? n->next : n->prev;
    return n;
}

DllNode *on_item(DllList *l, DllNode *n, bool forward) { return n == l->sentinel ? step(l, n, forward) : n; }

} // namespace

// Reads, then moves. With A, B, C, DLL_get_head_item returns A and this returns B, C, then A
// again.
void *DLL_get_item_mv2next(DllList *list, DllNode **cursor)
{
    if (!list->count || !cursor || !*cursor)
        return nullptr;
    DllNode *n = on_item(list, *cursor, true);
    *cursor = step(list, n, true);
    return n->item;
}

void *DLL_get_item_mv2prev(DllList *list, DllNode **cursor)
{
    if (!list->count || !cursor || !*cursor)
        return nullptr;
    DllNode *n = on_item(list, *cursor, false);
    *cursor = step(list, n, false);
    return n->item;
}

// Moves, then reads: right after DLL_get_head_item on A, B, C the cursor is on B and this returns
// C.
void *DLL_get_next_item(DllList *list, DllNode **cursor)
{
    if (!list->count || !cursor || !*cursor)
        return nullptr;
    *cursor = step(list, *cursor, true);
    return (*cursor)->item;
}

void *DLL_get_prev_item(DllList *list, DllNode **cursor)
{
    if (!list->count || !cursor || !*cursor)
        return nullptr;
    *cursor = step(list, *cursor, false);
    return (*cursor)->item;
}

DllNode *DLL_find_node(DllList *list, void *context, DllPredicate predicate)
{
    // Only the low 8 bits of the predicate's result count, so 0x100 is no match.
    for (DllNode *n = list->sentinel->next; n != list->sentinel; n = n->next)
        if (predicate(context, n->item) & 0xFF)
            return n;
    return nullptr;
}

} // extern "C"
