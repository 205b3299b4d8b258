// Event flags, counting semaphores and critical regions.
#include <cerrno>
#include <cstdlib>
#include <semaphore.h>

#include "oss.h"
#include "vbclock.h"

struct OssEvent {
    OSS_TaskId owner; // kept, not used
    uint32_t enable;
    uint32_t pending;
    uint32_t sends; // counts OSS_SendEvent, so a waiter tells a send from a spurious wake-up
    pthread_cond_t cond;
    pthread_mutex_t mutex;
};

struct OssSem {
    sem_t sem;
};

namespace {

// A task cancelled at the board stop while it waits leaves the event usable.
void unlock_on_cancel(void *mutex) { pthread_mutex_unlock(static_cast<pthread_mutex_t *>(mutex)); }

} // namespace

extern "C" {

int OSS_CreateEvent(OSS_Event *outHandle, OSS_TaskId owner, uint32_t enableMask)
{
    if (!outHandle)
        return OSS_FAIL;
    *outHandle = nullptr;
    OssEvent *e = static_cast<OssEvent *>(calloc(1, sizeof(OssEvent)));
    if (!e)
        return OSS_FAIL;
    if (vbclock_condinit(&e->cond) != 0) {
        free(e);
        return OSS_FAIL;
    }
    if (pthread_mutex_init(&e->mutex, nullptr) != 0) {
        pthread_cond_destroy(&e->cond);
        free(e);
        return OSS_FAIL;
    }
    e->owner = owner;
    e->enable = enableMask;
    *outHandle = e;
    return OSS_OK;
}

// A bit that is not in the enable mask is never set.
int OSS_SendEvent(OSS_Event e, uint32_t bits)
{
    if (!e)
        return OSS_FAIL;
    pthread_mutex_lock(&e->mutex);
    e->pending |= bits & e->enable;
    e->sends++;
    pthread_cond_signal(&e->cond);
    pthread_mutex_unlock(&e->mutex);
    return OSS_OK;
}

// Timeout -1: no wait. 0: one wait without limit (a wake-up without bits
// gives -305). Positive: bits already pending at once, else a wait until
// the event is signalled (its bits then, which may be none) or the time
// runs out (-305).
int OSS_RecEvent(OSS_Event e, uint32_t, int timeout, uint32_t *outBits)
{
    if (!e)
        return OSS_FAIL;
    int rc = OSS_OK;
    pthread_mutex_lock(&e->mutex);
    if (timeout < 0) {
        if (!e->pending)
            rc = OSS_TIMEOUT;
    } else if (timeout == 0) {
        if (!e->pending) {
            pthread_cleanup_push(unlock_on_cancel, &e->mutex);
            pthread_cond_wait(&e->cond, &e->mutex);
            pthread_cleanup_pop(0);
        }
        if (!e->pending)
            rc = OSS_TIMEOUT;
    } else if (!e->pending) {
        struct timespec deadline;
        vbclock_now(&deadline);
        vbclock_add_ms(&deadline, static_cast<uint64_t>(timeout));
        // A condition wait may wake without a send: wait on until a send
        // came (with bits or none) or the time ran out.
        const uint32_t sends = e->sends;
        while (e->sends == sends) {
            if (vbclock_ops()->cond_wait_until(&e->cond, &e->mutex, &deadline) == ETIMEDOUT) {
                if (!e->pending)
                    rc = OSS_TIMEOUT;
                break;
            }
        }
    }
    uint32_t bits = rc == OSS_OK ? e->pending : 0;
    e->pending &= ~bits;
    pthread_mutex_unlock(&e->mutex);
    if (outBits)
        *outBits = bits;
    return rc;
}

int OSS_DestroyEvent(OSS_Event *handle)
{
    if (!handle || !*handle)
        return OSS_OK;
    pthread_cond_destroy(&(*handle)->cond);
    pthread_mutex_destroy(&(*handle)->mutex);
    free(*handle);
    *handle = nullptr;
    return OSS_OK;
}

int OSS_CreateSem(const char *, int initial, OSS_Sem *outHandle)
{
    if (!outHandle)
        return OSS_FAIL;
    *outHandle = nullptr;
    OssSem *s = static_cast<OssSem *>(calloc(1, sizeof(OssSem)));
    if (!s)
        return OSS_FAIL;
    if (sem_init(&s->sem, 0, initial < 0 ? 0u : static_cast<unsigned>(initial)) != 0) {
        free(s);
        return OSS_FAIL;
    }
    *outHandle = s;
    return OSS_OK;
}

int OSS_GiveSem(OSS_Sem s)
{
    if (!s)
        return OSS_FAIL;
    return sem_post(&s->sem) == 0 ? OSS_OK : OSS_FAIL;
}

// Timeout 0 waits without limit, -1 tries once, a positive one retries
// every 100 ms while time remains and tries a last time.
int OSS_TakeSem(OSS_Sem s, int timeout)
{
    if (!s)
        return OSS_FAIL;
    if (timeout == 0) {
        while (sem_wait(&s->sem) != 0 && errno == EINTR) {
        }
        return OSS_OK;
    }
    if (sem_trywait(&s->sem) == 0)
        return OSS_OK;
    if (timeout < 0)
        return OSS_TIMEOUT;
    for (int left = timeout; left > 0; left -= 100) {
        vbclock_ops()->sleep_ms(100);
        if (sem_trywait(&s->sem) == 0)
            return OSS_OK;
    }
    return sem_trywait(&s->sem) == 0 ? OSS_OK : OSS_TIMEOUT;
}

int OSS_DestroySem(OSS_Sem s)
{
    if (s) {
        sem_destroy(&s->sem);
        free(s);
    }
    return OSS_OK;
}

int OSS_CreateCriticalRegion(OSS_CritRegion *handle)
{
    if (!handle)
        return OSS_FAIL;
    *handle = 0;
    pthread_mutex_t *m = static_cast<pthread_mutex_t *>(malloc(sizeof(pthread_mutex_t)));
    if (!m)
        return OSS_FAIL;
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    int rc = pthread_mutex_init(m, &attr);
    pthread_mutexattr_destroy(&attr);
    if (rc != 0) {
        free(m);
        return OSS_FAIL;
    }
    *handle = reinterpret_cast<uintptr_t>(m);
    return OSS_OK;
}

int OSS_EnterCriticalRegion(OSS_CritRegion *handle)
{
    if (!handle || !*handle)
        return OSS_FAIL;
    return pthread_mutex_lock(reinterpret_cast<pthread_mutex_t *>(*handle)) == 0 ? OSS_OK : OSS_FAIL;
}

int OSS_LeaveCriticalRegion(OSS_CritRegion *handle)
{
    if (!handle || !*handle)
        return OSS_FAIL;
    return pthread_mutex_unlock(reinterpret_cast<pthread_mutex_t *>(*handle)) == 0 ? OSS_OK : OSS_FAIL;
}

int OSS_DeleteCriticalRegion(OSS_CritRegion *handle)
{
    if (!handle || !*handle)
        return OSS_FAIL;
    pthread_mutex_t *m = reinterpret_cast<pthread_mutex_t *>(*handle);
    pthread_mutex_destroy(m);
    free(m);
    *handle = 0;
    return OSS_OK;
}

} // extern "C"
