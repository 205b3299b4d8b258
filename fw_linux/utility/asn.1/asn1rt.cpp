// The PER context and its heap: one context per encode or decode, a heap
// chunk from the pool for everything the coding allocates, and the lists and
// stack carved from that heap. Heap blocks are rounded to 8 octets so that
// records holding pointers stay aligned on 64-bit machines.
#include <cstring>

#include "asn1rt.h"
#include "fwutil.h"

extern "C" {

// ---- heap -------------------------------------------------------------------------

void *rtMemHeapAlloc(RtMemHeap **heap, size_t size)
{
    if (!heap || !*heap)
        return nullptr;
    RtMemHeap *h = *heap;
    // A request equal to what is left fails too.
    if (size >= h->remaining)
        return nullptr;
    // Rounds up to the next multiple of 8: a request for 13 gives 20 with the low three bits
    // cleared, so 16, while a request for 16 stays 16.
    size_t take = (size + (RT_HEAP_ALIGN - 1)) & ~size_t(RT_HEAP_ALIGN - 1);
    // As long as remaining is a multiple of 8, rounding cannot pass it. The clamp matters for an
    // arena of another size, where the subtraction below would otherwise wrap.
    if (take > h->remaining)
        take = h->remaining;
    h->remaining -= uint32_t(take);
    // Blocks are cut from the top of the arena downwards, so the lowered pointer is itself the new
    // block. In a fresh arena of 1024 octets a request for 13 returns end - 16 and leaves 1008.
    h->current -= take;
    return h->current;
}

void *rtMemHeapAllocZ(RtMemHeap **heap, size_t size)
{
    void *p = rtMemHeapAlloc(heap, size);
    if (p)
        memset(p, 0, size);
    return p;
}

void *rtMemHeapRealloc(RtMemHeap **heap, void *, size_t size) { return rtMemHeapAlloc(heap, size); }
// Blocks carry no header, so a single one cannot be given back. Its space returns with
// rtMemHeapReset or when the whole chunk is released.
void rtMemHeapFreePtr(RtMemHeap **, void *) {}
void rtMemHeapFreeAll(RtMemHeap **) {}
void rtMemHeapSetProperty(RtMemHeap **, uint32_t, void *) {}
int rtMemHeapMarkSaved(RtMemHeap **, const void *, int) { return 0; }

void rtMemHeapAddRef(RtMemHeap **heap)
{
    if (heap && *heap)
        (*heap)->refCount++;
}

// Rewinds the chunk to empty, after which new blocks overlay the old ones, so no earlier pointer
// into it may still be in use. With two or more references the call does nothing.
void rtMemHeapReset(RtMemHeap **heap)
{
    if (!heap || !*heap || (*heap)->refCount >= 2)
        return;
    (*heap)->current = (*heap)->end;
    (*heap)->remaining = (*heap)->arenaSize;
}

int rtMemHeapCheckPtr(RtMemHeap **heap, const void *p)
{
    if (!heap || !*heap)
        return 0;
    const uint8_t *q = static_cast<const uint8_t *>(p);
    const RtMemHeap *h = *heap;
    // Tests only that the address lies inside the arena, not that a block was taken there. The end
    // itself counts as outside.
    return q >= h->end - h->arenaSize && q < h->end ? 1 : 0;
}

// ---- context ------------------------------------------------------------------------

int rtInitContext(RtContext *ctx)
{
    if (!ctx)
        return RT_ERR_NOTINIT;
    // Wipes the heap pointers as well, so a context still in use has to go through rtFreeContext
    // first or its chunk is lost to it.
    memset(ctx, 0, sizeof *ctx);
    if (rtMemHeapCreate(&ctx->heap) != 0) {
        ctx->heap = nullptr;
        return RT_ERR_NOMEM;
    }
    // Both fields name the same chunk. The extra reference taken here pairs with the two releases
    // in rtFreeContext.
    ctx->msgHeap = ctx->heap;
    rtMemHeapAddRef(&ctx->msgHeap);
    rtSListInitEx(ctx, &ctx->sList2);
    rtSListInitEx(ctx, &ctx->fieldList);
    // Set last, so a failed start leaves the zero from memset and the routines that test the magic
    // refuse the context.
    ctx->magic = RT_CTXT_MAGIC;
    return 0;
}

int rtFreeContext(RtContext *ctx)
{
    if (!ctx || ctx->magic != RT_CTXT_MAGIC)
        return 0;
    rtSListFree(&ctx->sList2);
    rtSListFree(&ctx->fieldList);
    rtErrFreeParms(&ctx->errInfo);
    rtMemHeapRelease(&ctx->msgHeap);
    rtMemHeapRelease(&ctx->heap);
    ctx->msgHeap = ctx->heap = nullptr;
    // With the magic cleared, a second rtFreeContext returns at its first test and does not
    // release the chunk again.
    ctx->magic = 0;
    return 0;
}

void pu_freeContext(RtContext *ctx) { rtFreeContext(ctx); }

// Attaches the bit buffer and puts the cursor at its start. A caller's buffer is used in place and
// must outlive the coding; a null one is replaced by a block from the context's heap, which is not
// cleared.
int rtInitContextBuffer(RtContext *ctx, uint8_t *buffer, uint32_t size)
{
    if (!ctx || ctx->magic != RT_CTXT_MAGIC)
        return RT_ERR_NOTINIT;
    if (buffer) {
        ctx->data = buffer;
        ctx->size = size;
        ctx->heapOwned = 0;
    } else {
        uint32_t want = size ? size : 16384u;
        uint8_t *p = static_cast<uint8_t *>(rtMemHeapAlloc(&ctx->heap, want));
        if (!p)
            return RT_ERR_NOMEM;
        ctx->data = p;
        ctx->size = want;
        ctx->heapOwned = 1;
    }
    ctx->byteIndex = 0;
    // bitsLeft counts the unused bits of the octet at byteIndex, so 8 means that octet is still
    // untouched.
    ctx->bitsLeft = 8;
    return 0;
}

int pu_setBuffer(RtContext *ctx, uint8_t *buffer, uint32_t size, int aligned)
{
    int rc = rtInitContextBuffer(ctx, buffer, size);
    // The alignment variant changes only when the buffer was accepted; after a failure the context
    // keeps its former setting.
    if (rc == 0)
        ctx->aligned = aligned ? 1 : 0;
    return rc;
}

int pe_setp(RtContext *ctx, uint8_t *buffer, uint32_t size, int aligned)
{
    return pu_setBuffer(ctx, buffer, size, aligned);
}

// Lets dst carry on at src's position in the same octets. The buffer is shared, not copied, but
// from here on the two cursors move independently.
int pu_initContextBuffer(RtContext *dst, const RtContext *src)
{
    if (!dst || !src)
        return RT_ERR_NOTINIT;
    dst->data = src->data;
    dst->size = src->size;
    dst->aligned = src->aligned;
    dst->byteIndex = src->byteIndex;
    dst->bitsLeft = src->bitsLeft;
    return 0;
}

// A partly used octet counts as a whole one: byteIndex 3 with bitsLeft 5 gives 4, with bitsLeft 8
// it gives 3.
uint32_t pu_getMsgLen(const RtContext *ctx) { return ctx->byteIndex + (ctx->bitsLeft != 8 ? 1 : 0); }

uint8_t *pe_GetMsgPtr(RtContext *ctx, uint32_t *length)
{
    if (length)
        *length = pu_getMsgLen(ctx);
    return ctx->data;
}

uint8_t *pe_GetMsgPtrU(RtContext *ctx, uint32_t *length) { return pe_GetMsgPtr(ctx, length); }

// With byteIndex 3 and bitsLeft 5, three bits of the fourth octet are used, which gives 3 * 8 + 3
// = 27.
uint32_t pe_GetMsgBitCnt(const RtContext *ctx) { return ctx->byteIndex * 8 + uint32_t(8 - ctx->bitsLeft); }
uint32_t pu_bitPosition(const RtContext *ctx) { return pe_GetMsgBitCnt(ctx); }

int pd_moveBitCursor(RtContext *ctx, uint32_t bits)
{
    // Added in 64 bits, so a huge skip cannot wrap round and pass the check below. Landing exactly
    // on the end of the buffer is allowed; on failure the cursor stays where it was.
    uint64_t pos = uint64_t(pu_bitPosition(ctx)) + bits;
    if (pos > uint64_t(ctx->size) * 8)
        return RT_LOG_ERROR(ctx, "fw_linux/utility/asn.1/pd_common", RT_ERR_ENDOFBUF);
    ctx->byteIndex = uint32_t(pos / 8);
    // Position 27 gives byteIndex 3 and bitsLeft 5. A multiple of 8 gives bitsLeft 8, never 0, as
    // the other routines expect.
    ctx->bitsLeft = int16_t(8 - pos % 8);
    return 0;
}

// ---- singly linked lists ---------------------------------------------------------------

void rtSListInit(RtSList *list)
{
    if (list)
        memset(list, 0, sizeof *list);
}

void rtSListInitEx(RtContext *ctx, RtSList *list)
{
    if (!list)
        return;
    rtSListInit(list);
    // rtSListAppend takes its nodes from the owner's heap, so a list set up by rtSListInit alone
    // refuses every append.
    list->owner = ctx;
}

RtSList *rtSListCreateEx(RtContext *ctx)
{
    if (!ctx)
        return nullptr;
    RtSList *l = static_cast<RtSList *>(rtMemHeapAlloc(&ctx->heap, sizeof(RtSList)));
    if (l)
        rtSListInitEx(ctx, l);
    return l;
}

RtSList *rtSListCreate(void)
{
    crash("rtSListCreate() apparently not used, and has naked malloc()\n");
    return nullptr;
}

RtSListNode *rtSListAppend(RtSList *list, void *data)
{
    if (!list || !list->owner)
        return nullptr;
    RtSListNode *n = static_cast<RtSListNode *>(rtMemHeapAlloc(&list->owner->heap, sizeof(RtSListNode)));
    if (!n)
        return nullptr;
    n->data = data;
    n->next = nullptr;
    if (list->tail)
        list->tail->next = n;
    else
        list->head = n;
    list->tail = n;
    list->count++;
    return n;
}

// Compares the data pointers, not what they point to.
int rtSListFind(RtSList *list, const void *data)
{
    for (RtSListNode *n = list ? list->head : nullptr; n; n = n->next)
        if (n->data == data)
            return 1;
    return 0;
}

// Unlinks the first node with this data pointer. The node returned still holds its old next
// pointer, and its memory stays in the heap.
RtSListNode *rtSListRemove(RtSList *list, const void *data)
{
    if (!list)
        return nullptr;
    RtSListNode *prev = nullptr;
    for (RtSListNode *n = list->head; n; prev = n, n = n->next) {
        if (n->data != data)
            continue;
        if (prev)
            prev->next = n->next;
        else
            list->head = n->next;
        // When the last node goes, its predecessor becomes the tail, or null if it was the only
        // node.
        if (list->tail == n)
            list->tail = prev;
        list->count--;
        return n;
    }
    return nullptr;
}

// Only forgets the nodes, whose memory stays with the heap. The owner is kept so that the list can
// be filled again.
void rtSListFree(RtSList *list)
{
    if (!list)
        return;
    RtContext *owner = list->owner;
    rtSListInit(list);
    list->owner = owner;
}

// ---- doubly linked lists -----------------------------------------------------------------

void rtDListInit(RtDList *list)
{
    if (list)
        memset(list, 0, sizeof *list);
}

namespace {

void link_last(RtDList *list, RtDListNode *n)
{
    n->next = nullptr;
    n->prev = list->tail;
    if (list->tail)
        list->tail->next = n;
    else
        list->head = n;
    list->tail = n;
    list->count++;
}

// The tail never changes here because at still follows the new node. at must be a node of this
// list and not null.
void link_before(RtDList *list, RtDListNode *at, RtDListNode *n)
{
    n->next = at;
    n->prev = at->prev;
    if (at->prev)
        at->prev->next = n;
    else
        list->head = n;
    at->prev = n;
    list->count++;
}

// Leaves next and prev unset, so the node must go through link_last or link_before, which set
// both.
RtDListNode *new_node(RtContext *ctx, void *data)
{
    if (!ctx)
        return nullptr;
    RtDListNode *n = static_cast<RtDListNode *>(rtMemHeapAlloc(&ctx->heap, sizeof(RtDListNode)));
    if (n)
        n->data = data;
    return n;
}

} // namespace

RtDListNode *rtDListAppend(RtContext *ctx, RtDList *list, void *data)
{
    RtDListNode *n = list ? new_node(ctx, data) : nullptr;
    if (n)
        link_last(list, n);
    return n;
}

RtDListNode *rtDListAppendNode(RtContext *, RtDList *list, void *data)
{
    if (!list || !data)
        return nullptr;
    // Nothing is allocated: the caller must have reserved room for a node (24 octets with 64-bit
    // pointers) directly before the datum, or this overwrites whatever lies there.
    RtDListNode *n = reinterpret_cast<RtDListNode *>(static_cast<uint8_t *>(data) - sizeof(RtDListNode));
    n->data = data;
    link_last(list, n);
    return n;
}

RtDListNode *rtDListInsert(RtContext *ctx, RtDList *list, uint32_t index, void *data)
{
    if (!list || index > list->count)
        return nullptr;
    // In a list of three, indexes 0 to 2 insert before that node, 3 appends and 4 was refused
    // above.
    if (index == list->count)
        return rtDListAppend(ctx, list, data);
    RtDListNode *n = new_node(ctx, data);
    if (n)
        link_before(list, rtDListFindByIndex(list, index), n);
    return n;
}

RtDListNode *rtDListInsertBefore(RtContext *ctx, RtDList *list, RtDListNode *at, void *data)
{
    if (!list)
        return nullptr;
    // No node to insert before means the end of the list, whereas rtDListInsertAfter takes a null
    // node to mean the front.
    if (!at)
        return rtDListAppend(ctx, list, data);
    RtDListNode *n = new_node(ctx, data);
    if (n)
        link_before(list, at, n);
    return n;
}

RtDListNode *rtDListInsertAfter(RtContext *ctx, RtDList *list, RtDListNode *at, void *data)
{
    if (!list)
        return nullptr;
    if (!at) {
        RtDListNode *n = new_node(ctx, data);
        if (!n)
            return nullptr;
        if (list->head)
            link_before(list, list->head, n);
        else
            link_last(list, n);
        return n;
    }
    // The tail has no next node, and link_before needs one to work on.
    if (at == list->tail)
        return rtDListAppend(ctx, list, data);
    RtDListNode *n = new_node(ctx, data);
    if (n)
        link_before(list, at->next, n);
    return n;
}

RtDListNode *rtDListFindByIndex(const RtDList *list, uint32_t index)
{
    if (!list || index >= list->count)
        return nullptr;
    RtDListNode *n = list->head;
    for (uint32_t i = 0; n && i < index; i++)
        n = n->next;
    return n;
}

RtDListNode *rtDListFindByData(const RtDList *list, const void *data)
{
    for (RtDListNode *n = list ? list->head : nullptr; n; n = n->next)
        if (n->data == data)
            return n;
    return nullptr;
}

int rtDListFindIndexByData(const RtDList *list, const void *data)
{
    int i = 0;
    for (RtDListNode *n = list ? list->head : nullptr; n; n = n->next, i++)
        if (n->data == data)
            return i;
    return -1;
}

// Membership is not checked, so node must belong to this list; otherwise the head, tail and count
// go wrong.
void rtDListRemove(RtDList *list, RtDListNode *node)
{
    if (!list || !node || list->count == 0)
        return;
    if (node->prev)
        node->prev->next = node->next;
    else
        list->head = node->next;
    if (node->next)
        node->next->prev = node->prev;
    else
        list->tail = node->prev;
    // A loop that removes nodes has to read next before the call, since both links are cleared
    // here.
    node->next = node->prev = nullptr;
    list->count--;
}

void rtDListFreeNodes(RtContext *, RtDList *list) { rtDListInit(list); }
void rtDListFreeAll(RtContext *, RtDList *list) { rtDListInit(list); }

int rtDListToArray(RtContext *ctx, const RtDList *list, void **array, uint32_t *capacity, uint32_t elemSize)
{
    if (!list || !array)
        return 0;
    // Copies each datum's elemSize octets into one flat array. A null capacity means the caller
    // vouches for the room; too small a capacity makes a new array from the heap, and *array and
    // *capacity then describe that one.
    if (capacity && *capacity < list->count) {
        void *a = ctx ? rtMemHeapAlloc(&ctx->heap, size_t(list->count) * elemSize) : nullptr;
        if (!a)
            return RT_ERR_NOMEM;
        *array = a;
        *capacity = list->count;
    }
    if (!*array)
        return 0;
    uint8_t *out = static_cast<uint8_t *>(*array);
    for (RtDListNode *n = list->head; n; n = n->next, out += elemSize)
        memcpy(out, n->data, elemSize);
    return int(list->count);
}

// The nodes point into the caller's array, which must therefore outlive the list. If the heap runs
// out midway, the elements already appended stay in the list.
int rtDListAppendArray(RtContext *ctx, RtDList *list, void *first, uint32_t count, uint32_t elemSize)
{
    uint8_t *p = static_cast<uint8_t *>(first);
    for (uint32_t i = 0; i < count; i++)
        if (!rtDListAppend(ctx, list, p + size_t(i) * elemSize))
            return RT_ERR_NOMEM;
    return 0;
}

int rtDListAppendArrayCopy(RtContext *ctx, RtDList *list, const void *array, uint32_t count, uint32_t elemSize)
{
    const uint8_t *p = static_cast<const uint8_t *>(array);
    for (uint32_t i = 0; i < count; i++) {
        // Each element gets a block of its own, so the caller may reuse the array afterwards. An
        // element of 12 octets costs 16 after rounding, plus its node.
        void *copy = ctx ? rtMemHeapAlloc(&ctx->heap, elemSize) : nullptr;
        if (!copy)
            return RT_ERR_NOMEM;
        memcpy(copy, p + size_t(i) * elemSize, elemSize);
        if (!rtDListAppend(ctx, list, copy))
            return RT_ERR_NOMEM;
    }
    return 0;
}

// ---- stack ---------------------------------------------------------------------------------

void rtStackInit(RtStack *stack)
{
    if (stack)
        memset(stack, 0, sizeof *stack);
}

int rtStackPush(RtStack *stack, void *item)
{
    if (!stack || stack->count >= RT_STACK_SIZE)
        return RT_ERR_NESTING;
    stack->entries[stack->count++] = item;
    return 0;
}

// Null stands for an empty stack, so a null item that was pushed cannot be told apart from it.
void *rtStackPop(RtStack *stack)
{
    if (!stack || stack->count == 0)
        return nullptr;
    return stack->entries[--stack->count];
}

void rtSetOID(RtOID *dst, const RtOID *src)
{
    if (!dst || !src)
        return;
    // A count above 128 is cut to the size of the array, and dst records the cut count. Entries of
    // dst beyond it keep their old values.
    uint32_t n = src->numids < RT_OID_MAX ? src->numids : RT_OID_MAX;
    dst->numids = n;
    memcpy(dst->subid, src->subid, n * sizeof(uint32_t));
}

} // extern "C"
