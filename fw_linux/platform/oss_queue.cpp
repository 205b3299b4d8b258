// Message queues of fixed-size slots. Each queue has a zeroed buffer of
// count slots, a free list and a pending list of slot pointers (bounded
// lists inside the control block), a counting semaphore of pending
// messages and a mutex over both lists. Sending and receiving copy the
// message and allocate nothing. The semaphore and the mutex of every control
// block live as long as the table: a task may still send to or wait on a
// queue that another task destroys, and then finds it unused under the
// mutex instead of locking one that is gone.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <semaphore.h>

#include "dll.h"
#include "ods.h"
#include "oss.h"
#include "vbclock.h"

namespace {

struct QueueBlock {
    bool inUse; // changed under the mutex (and the table lock)
    int slotSize;
    int count;
    unsigned char *buffer;
    DllList *freeList;
    DllList *pending;
    void *lists; // one allocation for both lists
    sem_t sem;
    pthread_mutex_t mutex;
};

struct QueueTable {
    std::mutex lock;
    QueueBlock *blocks = nullptr;
    int size = 0;
};
QueueTable g_q;

QueueBlock *block_of(OSS_QueueId id)
{
    uint32_t idx = id & ~OSS_QID_BIT;
    if (!g_q.blocks || idx >= static_cast<uint32_t>(g_q.size))
        return nullptr;
    return &g_q.blocks[idx];
}

void release(QueueBlock *b)
{
    free(b->buffer);
    free(b->lists);
    b->buffer = nullptr;
    b->lists = nullptr;
    b->freeList = b->pending = nullptr;
}

bool in_use(QueueBlock *b)
{
    pthread_mutex_lock(&b->mutex);
    bool used = b->inUse;
    pthread_mutex_unlock(&b->mutex);
    return used;
}

// Takes the oldest pending slot once the caller holds one semaphore count.
int take(QueueBlock *b, void *buffer, int length, int *outLength)
{
    pthread_mutex_lock(&b->mutex);
    if (!b->inUse) {
        pthread_mutex_unlock(&b->mutex);
        return OSS_BADQUEUE;
    }
    void *slot = b->inUse ? DLL_delete_head(b->pending) : nullptr;
    if (!slot) {
        pthread_mutex_unlock(&b->mutex);
        return b->inUse ? OSS_QEMPTY : OSS_BADQUEUE;
    }
    int n = length < b->slotSize ? length : b->slotSize;
    if (n < 0)
        n = 0;
    if (buffer)
        memcpy(buffer, slot, static_cast<size_t>(n));
    DLL_append_tail(b->freeList, slot);
    pthread_mutex_unlock(&b->mutex);
    if (outLength)
        *outLength = n;
    return OSS_OK;
}

} // namespace

extern "C" {

int OSS_InitQueues(int count)
{
    if (count < 1)
        return OSS_FAIL;
    QueueBlock *blocks = static_cast<QueueBlock *>(calloc(size_t(count), sizeof(QueueBlock)));
    if (!blocks)
        return OSS_FAIL;
    for (int i = 0; i < count; i++) {
        if (sem_init(&blocks[i].sem, 0, 0) != 0 || pthread_mutex_init(&blocks[i].mutex, nullptr) != 0) {
            for (int k = 0; k < i; k++) {
                sem_destroy(&blocks[k].sem);
                pthread_mutex_destroy(&blocks[k].mutex);
            }
            free(blocks);
            return OSS_FAIL;
        }
    }
    std::lock_guard<std::mutex> g(g_q.lock);
    if (g_q.blocks) {
        for (int i = 0; i < g_q.size; i++) {
            if (g_q.blocks[i].inUse)
                release(&g_q.blocks[i]);
            sem_destroy(&g_q.blocks[i].sem);
            pthread_mutex_destroy(&g_q.blocks[i].mutex);
        }
        free(g_q.blocks);
    }
    g_q.blocks = blocks;
    g_q.size = count;
    return OSS_OK;
}

int OSS_CreateQueue(const char *name, int count, int slotSize, uint32_t options, OSS_QueueId *outId)
{
    if (outId)
        *outId = 0;
    if (count < 1 || slotSize < 1)
        return OSS_FAIL;
    std::lock_guard<std::mutex> g(g_q.lock);
    int idx = -1;
    for (int i = 0; i < g_q.size; i++)
        if (!g_q.blocks[i].inUse) {
            idx = i;
            break;
        }
    if (idx < 0)
        return OSS_FAIL;
    QueueBlock *b = &g_q.blocks[idx];
    size_t listBytes = DLL_get_needed_size(size_t(count));
    unsigned char *buffer = static_cast<unsigned char *>(calloc(size_t(count), size_t(slotSize)));
    void *lists = malloc(2 * listBytes);
    if (!buffer || !lists) {
        free(buffer);
        free(lists);
        return OSS_FAIL;
    }
    pthread_mutex_lock(&b->mutex);
    // Counts left from the block's last queue (its messages, the wake-up
    // of its destruction) are not this queue's.
    while (sem_trywait(&b->sem) == 0) {
    }
    b->buffer = buffer;
    b->lists = lists;
    b->freeList = DLL_create(b->lists, listBytes);
    b->pending = DLL_create(static_cast<unsigned char *>(b->lists) + listBytes, listBytes);
    for (int i = 0; i < count; i++)
        DLL_append_tail(b->freeList, b->buffer + size_t(i) * size_t(slotSize));
    b->slotSize = slotSize;
    b->count = count;
    b->inUse = true;
    pthread_mutex_unlock(&b->mutex);
    OSS_QueueId id = OSS_QID_BIT | static_cast<uint32_t>(idx);
    if (name && name[0] == '/')
        ODS_Create(name, ODS_queue, id);
    if (outId)
        *outId = id;
    return OSS_OK;
}

int OSS_DestroyQueue(OSS_QueueId id)
{
    std::lock_guard<std::mutex> g(g_q.lock);
    QueueBlock *b = block_of(id);
    if (!b || !b->inUse)
        return OSS_OK;
    pthread_mutex_lock(&b->mutex);
    b->inUse = false;
    release(b);
    pthread_mutex_unlock(&b->mutex);
    sem_post(&b->sem); // a task waiting on it wakes and finds it unused
    return OSS_OK;
}

int OSS_SendMessage(OSS_QueueId id, const void *message, int length, int priority)
{
    QueueBlock *b = block_of(id);
    if (!b)
        return OSS_BADQUEUE;
    pthread_mutex_lock(&b->mutex);
    if (!b->inUse) {
        pthread_mutex_unlock(&b->mutex);
        return OSS_BADQUEUE;
    }
    if (length > b->slotSize || length < 0) {
        pthread_mutex_unlock(&b->mutex);
        return OSS_TOOLONG;
    }
    void *slot = DLL_delete_head(b->freeList);
    if (!slot) {
        pthread_mutex_unlock(&b->mutex);
        return OSS_BADQUEUE; // full: the message is lost
    }
    if (message && length > 0)
        memcpy(slot, message, static_cast<size_t>(length));
    DLL_append_tail(b->pending, slot);
    pthread_mutex_unlock(&b->mutex);
    sem_post(&b->sem);
    return OSS_OK;
}

// Timeout 0 waits without limit, -1 does not wait, a positive one polls
// every 50 ms until it runs out.
int OSS_RecMessage(OSS_QueueId id, void *buffer, int length, int *outLength, int timeout)
{
    QueueBlock *b = block_of(id);
    if (!b || !in_use(b))
        return OSS_BADQUEUE;
    if (timeout == 0) {
        while (sem_wait(&b->sem) != 0 && errno == EINTR) {
        }
        return take(b, buffer, length, outLength);
    }
    if (timeout < 0)
        return sem_trywait(&b->sem) == 0 ? take(b, buffer, length, outLength) : OSS_QEMPTY;
    int left = timeout;
    do {
        if (sem_trywait(&b->sem) == 0)
            return take(b, buffer, length, outLength);
        vbclock_ops()->sleep_ms(50);
        left -= 50;
    } while (left > 0);
    if (sem_trywait(&b->sem) == 0)
        return take(b, buffer, length, outLength);
    return OSS_TIMEOUT;
}

int OSS_RecMessageNowait(OSS_QueueId id, void *buffer, int length, int *outLength)
{
    return OSS_RecMessage(id, buffer, length, outLength, -1);
}

} // extern "C"
