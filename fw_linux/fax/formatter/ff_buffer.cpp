// The page buffers of a scheduler block: a free list of line buffers with
// lock counts. A repeated line is given as the same buffer locked once more;
// the buffer returns to the free list when its last lock is released.
#include <cstring>

#include "ff_coder.h"

extern "C" {

void FFBuffMgrInit(FFBuffer **head, FFBuffer *records, int count)
{
    *head = nullptr;
    for (int i = count - 1; i >= 0; i--) {
        records[i].next = *head;
        *head = &records[i];
    }
}

FFBuffer *FFBufferGet(FFBuffer **head)
{
    FFBuffer *b = head ? *head : nullptr;
    if (!b)
        return nullptr;
    *head = b->next;
    b->next = nullptr;
    b->fill = b->read = 0;
    b->firstUnit = b->unitCount = 0;
    if (b->data && b->size >= 96)
        memset(b->data, 0, 12);
    b->lockCount = 1;
    return b;
}

void FFBufferLock(FFBuffer *buffer)
{
    if (buffer)
        buffer->lockCount++;
}

uint32_t FFBufferRelease(FFBuffer **head, FFBuffer *buffer)
{
    if (!buffer)
        return 0;
    if (buffer->lockCount == 0)
        return 0; // already free: a second release changes nothing
    if (--buffer->lockCount == 0) {
        buffer->next = *head;
        *head = buffer;
    }
    return buffer->lockCount;
}

} // extern "C"
