// Singly and doubly linked lists, priority queues and listener lists. One
// process-wide recursive list lock guards every link change; traversals
// hold it for the whole walk; peeks and counts read without it.
#include <cstdlib>
#include <cstring>

#include "fwutil.h"
#include "llist.h"
#include "oss.h"

namespace {

// Links caller-supplied nodes into FIFO lists, doubly linked lists and two-level queues without
// allocating per operation. Functions that change links take g_listLock through a scope guard, and
// some call each other while holding it, so the lock has to be recursive. A free list supplies
// nodes with data areas: addListener moves one from such a pool to a monitor's list, and
// removeListener moves it back. LIST_Init has to run before tasks share lists, because the guard
// does nothing while the handle is zero.
OSS_CritRegion g_listLock = 0;

// List headers are carved from 1024-byte chunks and never freed.
constexpr size_t kChunk = 1024;
// Carving has its own mutex, so headers can be made before LIST_Init has created the list lock.
struct HeaderChunks {
    unsigned char *cur = nullptr;
    size_t left = 0;
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
};
HeaderChunks g_chunks;

void *carve(size_t size)
{
    // Rounding to 16 keeps each header aligned: a 24-byte request takes 32 bytes, so 32 of them
    // fill a chunk.
    size = (size + 15) & ~size_t(15);
    pthread_mutex_lock(&g_chunks.lock);
    // A request that does not fit abandons the rest of the current chunk. Requests must not exceed
    // kChunk, as a new chunk is not measured against size. calloc zeroes the chunk, and callers
    // rely on that for empty headers.
    if (g_chunks.left < size) {
        unsigned char *c = static_cast<unsigned char *>(calloc(1, kChunk));
        if (!c) {
            pthread_mutex_unlock(&g_chunks.lock);
            return nullptr;
        }
        g_chunks.cur = c;
        g_chunks.left = kChunk;
    }
    void *p = g_chunks.cur;
    g_chunks.cur += size;
    g_chunks.left -= size;
    pthread_mutex_unlock(&g_chunks.lock);
    return p;
}

// Holds the list lock for a scope. Constructor and destructor each test the handle, so it must not
// be created or deleted while a guard is alive.
struct ListLock {
    ListLock()
    {
        if (g_listLock)
            OSS_EnterCriticalRegion(&g_listLock);
    }
    ~ListLock()
    {
        if (g_listLock)
            OSS_LeaveCriticalRegion(&g_listLock);
    }
};

// Links n at the tail; the caller holds the lock or is the sole user of the list. A singly linked
// append leaves prev untouched.
void append(LList *l, ListNode *n, bool doubly)
{
    n->next = nullptr;
    if (doubly)
        n->prev = l->tail;
    if (l->tail)
        l->tail->next = n;
    else
        l->head = n;
    l->tail = n;
    l->count++;
}

// Stops at the first node for which fn returns 0 and returns that node; null means the walk
// reached the end.
template <typename Fn> ListNode *walk(ListNode *head, Fn fn)
{
    for (ListNode *n = head; n;) {
        // next is read before the callback, so fn may unlink or requeue the node it was given, but
        // not the one after it.
        ListNode *next = n->next;
        if (fn(n) == 0)
            return n;
        n = next;
    }
    return nullptr;
}

} // namespace

extern "C" {

int LIST_Init(void)
{
    // A second call keeps the existing region.
    if (!g_listLock && OSS_CreateCriticalRegion(&g_listLock) != 0)
        crash("Unable to allocate LIST critical region lock");
    return 0;
}

void LIST_Fini(void) { OSS_DeleteCriticalRegion(&g_listLock); }

void *node_GetData(ListNode *node) { return node ? node->data : nullptr; }

LList *llist_new(void) { return static_cast<LList *>(carve(sizeof(LList))); }

// Nodes and data share one block, nodes first. With 32-byte nodes, count 4 and size 10, the data
// starts at offset 128 and node 2 gets offset 148. Data areas are not padded, so size must be a
// multiple of the alignment its contents need.
LList *llist_newFreeList(uint32_t count, uintptr_t owner, uint32_t size)
{
    LList *l = llist_new();
    if (!l)
        return nullptr;
    size_t nodes = size_t(count) * sizeof(ListNode);
    // The extra byte keeps the request non-zero when count is 0.
    unsigned char *block = static_cast<unsigned char *>(calloc(1, nodes + size_t(count) * size + 1));
    if (!block)
        return nullptr;
    ListNode *n = reinterpret_cast<ListNode *>(block);
    for (uint32_t i = 0; i < count; i++) {
        n[i].owner = owner;
        n[i].data = block + nodes + size_t(i) * size;
        // No lock is needed here: no other task knows the list yet.
        append(l, &n[i], false);
    }
    return l;
}

ListNode *llist_GetNode(LList *list)
{
    ListLock lock;
    ListNode *n = list->head;
    if (!n)
        return nullptr;
    list->head = n->next;
    // A stale tail would make the next append link behind the removed node and leave head null.
    if (!list->head)
        list->tail = nullptr;
    list->count--;
    n->next = nullptr;
    return n;
}

void llist_PutNode(LList *list, ListNode *node)
{
    ListLock lock;
    append(list, node, false);
}

ListNode *llist_Peek(LList *list) { return list->head; }

// fn runs with the list lock held; it may call other list functions, but other tasks wait until
// the walk ends.
ListNode *llist_Traverse(LList *list, void *context, ListNodeFn fn)
{
    ListLock lock;
    return walk(list->head, [&](ListNode *n) { return fn(context, n); });
}

ListNode *llist_Search(LList *list, void *context, ListDataFn fn)
{
    ListLock lock;
    return walk(list->head, [&](ListNode *n) { return fn(context, n->data); });
}

// Read under the lock that guards every change of the count: the data
// movers put and take nodes while other tasks ask how many are free.
uint32_t llist_GetNodeCount(LList *list)
{
    ListLock lock;
    return static_cast<uint32_t>(list->count);
}

DLList *dllist_new(void) { return llist_new(); }

ListNode *dllist_GetNode(DLList *list)
{
    ListLock lock;
    ListNode *n = list->head;
    if (!n)
        return nullptr;
    list->head = n->next;
    // A null prev marks the head for dllist_ExtractNode, so the new head must lose its link to the
    // removed node.
    if (list->head)
        list->head->prev = nullptr;
    else
        list->tail = nullptr;
    list->count--;
    n->next = n->prev = nullptr;
    return n;
}

void dllist_PutNode(DLList *list, ListNode *node)
{
    ListLock lock;
    append(list, node, true);
}

// One lock spans both appends, so no other task's node can land between the two.
void dllist_Put2Nodes(DLList *list, ListNode *first, ListNode *second)
{
    ListLock lock;
    append(list, first, true);
    append(list, second, true);
}

// The node must be on this list; membership is not checked, and the count drops regardless.
void dllist_ExtractNode(DLList *list, ListNode *node)
{
    ListLock lock;
    if (node->prev)
        node->prev->next = node->next;
    else
        list->head = node->next;
    if (node->next)
        node->next->prev = node->prev;
    else
        list->tail = node->prev;
    list->count--;
    node->next = node->prev = nullptr;
}

ListNode *dllist_Peek(DLList *list) { return list->head; }

ListNode *dllist_PeekEnds(DLList *list, ListNode **last)
{
    ListLock lock;
    *last = list->tail;
    return list->head;
}

ListNode *dllist_Traverse(DLList *list, void *context, ListNodeFn fn) { return llist_Traverse(list, context, fn); }

ListNode *dllist_Search(DLList *list, void *context, ListDataFn fn) { return llist_Search(list, context, fn); }

uint32_t dllist_GetNodeCount(DLList *list)
{
    ListLock lock;
    return static_cast<uint32_t>(list->count);
}

PriQ *priq_new(void) { return static_cast<PriQ *>(carve(sizeof(PriQ))); }

namespace {

// Inserts behind after, or at the front when after is null. lastHP is left to the caller, which
// also holds the lock.
void priq_insert_after(PriQ *q, ListNode *after, ListNode *node)
{
    node->prev = after;
    node->next = after ? after->next : q->head;
    if (node->next)
        node->next->prev = node;
    else
        q->tail = node;
    if (after)
        after->next = node;
    else
        q->head = node;
}

} // namespace

void priq_PutNodeHP(PriQ *q, ListNode *node)
{
    ListLock lock;
    // High-priority nodes stay FIFO among themselves: H1 H2 N1 becomes H1 H2 H3 N1. With lastHP
    // null the node goes in front of the normal ones.
    priq_insert_after(q, q->lastHP, node);
    q->lastHP = node;
}

void priq_PutNodeNP(PriQ *q, ListNode *node)
{
    ListLock lock;
    priq_insert_after(q, q->tail, node);
}

void priq_ExtractNode(PriQ *q, ListNode *node)
{
    ListLock lock;
    // Everything before lastHP is high priority, so its predecessor becomes the new boundary, or
    // null if none is left. This must precede the clearing of the links.
    if (q->lastHP == node)
        q->lastHP = node->prev;
    if (node->prev)
        node->prev->next = node->next;
    else
        q->head = node->next;
    if (node->next)
        node->next->prev = node->prev;
    else
        q->tail = node->prev;
    node->next = node->prev = nullptr;
}

ListNode *priq_GetNode(PriQ *q)
{
    ListLock lock;
    ListNode *n = q->head;
    if (n)
        priq_ExtractNode(q, n);
    return n;
}

ListNode *priq_Peek(PriQ *q) { return q->head; }

// High-priority nodes fill the front, so a non-null lastHP means the head is one of them.
ListNode *priq_PeekHPNode(PriQ *q) { return q->lastHP ? q->head : nullptr; }

MonitorList *monitorList_new(void *userData, MonitorChangeFn change)
{
    MonitorList *m = static_cast<MonitorList *>(carve(sizeof(MonitorList)));
    if (!m)
        return nullptr;
    m->listeners = dllist_new();
    if (!m->listeners)
        return nullptr;
    m->magic = MONITOR_LIST_MAGIC;
    m->change = change;
    m->userData = userData;
    return m;
}

namespace {

bool monitor_ok(const MonitorList *m) { return m && m->magic == MONITOR_LIST_MAGIC; }

// Call with the list lock held; each node's data must be a ListenerEntry.
ListNode *find_listener(MonitorList *m, uintptr_t key)
{
    for (ListNode *n = m->listeners->head; n; n = n->next)
        if (static_cast<ListenerEntry *>(n->data)->key == key)
            return n;
    return nullptr;
}

} // namespace

// Returns 0 for a new key and also for one already present, which keeps its old callback and takes
// no pool node. An empty pool gives -1. The pool's data areas must hold a ListenerEntry.
int addListener(MonitorList *list, uintptr_t key, ListenerFn callback, LList *pool)
{
    if (!monitor_ok(list) || !pool)
        return -1;
    bool first;
    {
        // Search, pool take and insertion share one lock, so two tasks cannot both add the same
        // key.
        ListLock lock;
        if (find_listener(list, key))
            return 0;
        ListNode *n = llist_GetNode(pool);
        if (!n)
            return -1;
        ListenerEntry *e = static_cast<ListenerEntry *>(n->data);
        e->key = key;
        e->callback = callback;
        first = list->listeners->count == 0;
        dllist_PutNode(list->listeners, n);
    }
    // The change callback runs after this function's lock is released; 0 reports that the list
    // gained its first listener.
    if (first && list->change)
        list->change(list->userData, 0);
    return 0;
}

// An unknown key gives -1. The node goes to the given pool, and removing the last listener calls
// change with 1.
int removeListener(MonitorList *list, uintptr_t key, LList *pool)
{
    if (!monitor_ok(list) || !pool)
        return -1;
    bool empty;
    {
        ListLock lock;
        ListNode *n = find_listener(list, key);
        if (!n)
            return -1;
        dllist_ExtractNode(list->listeners, n);
        llist_PutNode(pool, n);
        empty = list->listeners->count == 0;
    }
    if (empty && list->change)
        list->change(list->userData, 1);
    return 0;
}

int notifyListeners(MonitorList *list, uintptr_t event)
{
    if (!monitor_ok(list))
        return -1;
    for (ListNode *n = list->listeners->head; n; n = n->next) {
        ListenerEntry *e = static_cast<ListenerEntry *>(n->data);
        // A listener registered with a null callback counts towards the list but is skipped here.
        if (e->callback)
            e->callback(e->key, event);
    }
    return 0;
}

} // extern "C"
