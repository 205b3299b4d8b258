/* The in-process host of the board driver core. */
#define _GNU_SOURCE
#include "varnel_inproc.h"

#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include "devhost_core.h"
#include "kerndep_user.h"

/* A request running in the driver, so that the end of its process can
 * interrupt it (lives on the requesting thread's stack). */
typedef struct inproc_call {
    struct inproc_call *next;
    uintptr_t task;
} inproc_call;

/* One open descriptor: the key it was opened with, and the requests that
 * run on it. A close while requests run takes effect when the last one
 * returns, as a file's release does in the kernel.
 *
 * A request takes only its descriptor's own lock, on a line of its own:
 * the threads of a round trip use descriptors of their own, and a lock
 * shared by every request would move between their processors at each
 * one. in_use, key, gen and closing change under both the host's lock and
 * the descriptor's (either reads them); busy and calls under the descriptor's
 * lock alone. The host's lock is taken first. */
typedef struct inproc_fd {
    pthread_mutex_t mu;
    int key;
    unsigned gen;  /* raised at every release: part of the descriptor's number */
    int busy;      /* requests running */
    unsigned char in_use;
    unsigned char closing;   /* closed: no new requests; released at busy 0 */
    inproc_call *calls;
} __attribute__((aligned(64))) inproc_fd;

/* The host's one process-wide state (the core itself is process-wide). */
static struct {
    pthread_mutex_t mu;
    pthread_cond_t cv;     /* a request on a closing descriptor returned */
    int started;
    int open;
    inproc_fd fds[VARNEL_INPROC_MAX_FDS];
} g_inproc = {
    .mu = PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP,
    .cv = PTHREAD_COND_INITIALIZER,
    .fds = {[0 ... VARNEL_INPROC_MAX_FDS - 1] = {.mu = PTHREAD_MUTEX_INITIALIZER}},
};

/* How often the sleeping requests of an ending process are interrupted
 * again until they return. */
#define INPROC_END_REPEAT_MS 5

static __thread int t_key_set;
static __thread int t_key;

/* Descriptors are numbered from 1 so that 0 never names one. A number
 * carries its slot and the slot's generation: the slot is the lowest free
 * one, but a number once released never names the slot's next descriptor
 * (a handle whose descriptor a process's end closed behind it must not
 * reach the next open's line). */
#define FD_BASE 1
#define FD_SLOT_BITS 12
#define FD_GEN_MASK 0x3FFFFu
_Static_assert(VARNEL_INPROC_MAX_FDS == 1 << FD_SLOT_BITS, "a number's slot field holds every slot");

static int fd_number(int i)
{
    return FD_BASE + (int)(((g_inproc.fds[i].gen & FD_GEN_MASK) << FD_SLOT_BITS) | (unsigned)i);
}

/* The slot a number names, or -1 for one that names none; its generation
 * is checked against the slot's under the slot's lock (or the host's). */
static int fd_slot(int fd, unsigned *gen)
{
    unsigned v;

    if (fd < FD_BASE)
        return -1;
    v = (unsigned)(fd - FD_BASE);
    if ((v >> FD_SLOT_BITS) > FD_GEN_MASK)
        return -1;
    *gen = v >> FD_SLOT_BITS;
    return (int)(v & (VARNEL_INPROC_MAX_FDS - 1));
}

PYRN_API void varnel_inproc_process_key_set(int key)
{
    t_key_set = key != -1;
    t_key = key;
}

PYRN_API int varnel_inproc_process_key(void)
{
    return t_key_set ? t_key : (int)getpid();
}

static uint32_t pause_from_env(void)
{
    const char *v = getenv(VARNEL_INPROC_PAUSE_ENV);
    char *end = NULL;
    unsigned long ms;

    if (v == NULL || *v == '\0')
        return 0;
    ms = strtoul(v, &end, 10);
    if (end == v || *end != '\0' || ms > 60000ul)
        return 0;
    return (uint32_t)ms;
}

/* Under g_inproc.mu. */
static int ensure_started(void)
{
    if (g_inproc.started)
        return 0;
    if (devhost_core_start(NULL, pause_from_env(), 0) != 0)
        return ENODEV;
    /* The process is the driver's only user here: it holds the privileges
     * its identity gives it, as the driver host grants them. */
    kerndep_user_caps_default_set(geteuid() == 0 ? KERNDEP_USER_CAPS_ALL : KERNDEP_USER_CAPS_NONE);
    g_inproc.started = 1;
    return 0;
}

int varnel_inproc_open(const char *path, int flags)
{
    int key = varnel_inproc_process_key();
    int i, r;

    (void)path;
    (void)flags;
    pthread_mutex_lock(&g_inproc.mu);
    r = ensure_started();
    if (r != 0) {
        pthread_mutex_unlock(&g_inproc.mu);
        errno = r;
        return -1;
    }
    for (i = 0; i < VARNEL_INPROC_MAX_FDS && g_inproc.fds[i].in_use; i++) {
    }
    if (i == VARNEL_INPROC_MAX_FDS) {
        pthread_mutex_unlock(&g_inproc.mu);
        errno = EMFILE;
        return -1;
    }
    r = devhost_core_ops()->open(key);
    if (r != 0) {
        pthread_mutex_unlock(&g_inproc.mu);
        errno = r;
        return -1;
    }
    pthread_mutex_lock(&g_inproc.fds[i].mu);
    g_inproc.fds[i].in_use = 1;
    g_inproc.fds[i].key = key;
    pthread_mutex_unlock(&g_inproc.fds[i].mu);
    g_inproc.open++;
    r = fd_number(i);
    pthread_mutex_unlock(&g_inproc.mu);
    return r;
}

/* Under g_inproc.mu and the descriptor's lock: releases a descriptor, its
 * process's close. */
static void release_slot(int i)
{
    g_inproc.fds[i].in_use = 0;
    g_inproc.fds[i].closing = 0;
    g_inproc.fds[i].gen = (g_inproc.fds[i].gen + 1) & FD_GEN_MASK;
    g_inproc.open--;
    devhost_core_ops()->close(g_inproc.fds[i].key, NULL);
}

int varnel_inproc_ioctl(int fd, unsigned long request, void *record)
{
    unsigned gen = 0;
    int i = fd_slot(fd, &gen);
    inproc_fd *f;
    inproc_call call, **pp;
    int key, r, closing;

    if (request > 0x7FFFFFFFul || i < 0) {
        errno = request > 0x7FFFFFFFul ? EINVAL : EBADF;
        return -1;
    }
    f = &g_inproc.fds[i];
    pthread_mutex_lock(&f->mu);
    if (!f->in_use || f->closing || f->gen != gen) {
        pthread_mutex_unlock(&f->mu);
        errno = EBADF;
        return -1;
    }
    key = f->key;
    f->busy++;
    call.task = devhost_core_ops()->current_task();
    call.next = f->calls;
    f->calls = &call;
    pthread_mutex_unlock(&f->mu);

    /* The request may sleep in the driver: no lock of this host is held. */
    r = devhost_core_ops()->ioctl(key, (int)request, record, NULL);

    pthread_mutex_lock(&f->mu);
    for (pp = &f->calls; *pp && *pp != &call; pp = &(*pp)->next) {
    }
    if (*pp)
        *pp = call.next;
    f->busy--;
    closing = f->closing;
    pthread_mutex_unlock(&f->mu);
    if (closing) {
        /* The descriptor was closed meanwhile: the last request releases
         * it, and an ending process waiting for its requests looks again. */
        pthread_mutex_lock(&g_inproc.mu);
        pthread_mutex_lock(&f->mu);
        if (f->in_use && f->closing && f->busy == 0)
            release_slot(i);
        pthread_mutex_unlock(&f->mu);
        pthread_cond_broadcast(&g_inproc.cv);
        pthread_mutex_unlock(&g_inproc.mu);
    }
    if (r != 0) {
        errno = r;
        return -1;
    }
    return 0;
}

/* Under g_inproc.mu: closes a descriptor now, or when its requests end. */
static void close_slot(int i)
{
    pthread_mutex_lock(&g_inproc.fds[i].mu);
    g_inproc.fds[i].closing = 1;
    if (g_inproc.fds[i].busy == 0)
        release_slot(i);
    pthread_mutex_unlock(&g_inproc.fds[i].mu);
}

int varnel_inproc_close(int fd)
{
    unsigned gen = 0;
    int i = fd_slot(fd, &gen);

    pthread_mutex_lock(&g_inproc.mu);
    if (i < 0 || !g_inproc.fds[i].in_use || g_inproc.fds[i].closing || g_inproc.fds[i].gen != gen) {
        pthread_mutex_unlock(&g_inproc.mu);
        errno = EBADF;
        return -1;
    }
    close_slot(i);
    pthread_mutex_unlock(&g_inproc.mu);
    return 0;
}

/* Under g_inproc.mu: nonzero while a closing descriptor of the key still
 * has requests running; those are interrupted. */
static int interrupt_key(int key)
{
    inproc_call *c;
    int i, pending = 0;

    for (i = 0; i < VARNEL_INPROC_MAX_FDS; i++) {
        inproc_fd *f = &g_inproc.fds[i];

        if (!f->in_use || !f->closing || f->key != key)
            continue;
        pthread_mutex_lock(&f->mu);
        for (c = f->calls; c; c = c->next) {
            devhost_core_ops()->interrupt_task(c->task);
            pending = 1;
        }
        pthread_mutex_unlock(&f->mu);
    }
    return pending;
}

PYRN_API int varnel_inproc_process_end(int key)
{
    int i, n = 0;

    pthread_mutex_lock(&g_inproc.mu);
    for (i = 0; i < VARNEL_INPROC_MAX_FDS; i++) {
        if (g_inproc.fds[i].in_use && !g_inproc.fds[i].closing && g_inproc.fds[i].key == key) {
            close_slot(i);
            n++;
        }
    }
    /* As the kernel does for a killed process: its sleeping requests are
     * interrupted, and its descriptors released when they have returned. */
    while (interrupt_key(key)) {
        struct timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        ts.tv_nsec += INPROC_END_REPEAT_MS * 1000000L;
        if (ts.tv_nsec >= 1000000000L) {
            ts.tv_sec++;
            ts.tv_nsec -= 1000000000L;
        }
        pthread_cond_timedwait(&g_inproc.cv, &g_inproc.mu, &ts);
    }
    pthread_mutex_unlock(&g_inproc.mu);
    return n;
}

int varnel_inproc_open_count(void)
{
    int n;
    pthread_mutex_lock(&g_inproc.mu);
    n = g_inproc.open;
    pthread_mutex_unlock(&g_inproc.mu);
    return n;
}

int varnel_inproc_shutdown(void)
{
    pthread_mutex_lock(&g_inproc.mu);
    if (g_inproc.open > 0) {
        pthread_mutex_unlock(&g_inproc.mu);
        errno = EBUSY;
        return -1;
    }
    if (g_inproc.started) {
        devhost_core_stop();
        g_inproc.started = 0;
    }
    pthread_mutex_unlock(&g_inproc.mu);
    return 0;
}
