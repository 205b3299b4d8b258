/* The in-process host of the board driver core. */
#define _GNU_SOURCE
#include "varnel_inproc.h"

#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <unistd.h>

#include "devhost_core.h"
#include "kerndep_user.h"

/* One open descriptor: the key it was opened with. */
typedef struct inproc_fd {
    int in_use;
    int key;
} inproc_fd;

/* The host's one process-wide state (the core itself is process-wide). */
static struct {
    pthread_mutex_t mu;
    int started;
    int open;
    inproc_fd fds[VARNEL_INPROC_MAX_FDS];
} g_inproc = {PTHREAD_MUTEX_INITIALIZER, 0, 0, {{0, 0}}};

static __thread int t_key_set;
static __thread int t_key;

/* Descriptors are numbered from 1 so that 0 never names one. */
#define FD_BASE 1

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
    g_inproc.fds[i].in_use = 1;
    g_inproc.fds[i].key = key;
    g_inproc.open++;
    pthread_mutex_unlock(&g_inproc.mu);
    return i + FD_BASE;
}

static int fd_key(int fd, int *key)
{
    int i = fd - FD_BASE;
    int ok;

    if (i < 0 || i >= VARNEL_INPROC_MAX_FDS)
        return 0;
    pthread_mutex_lock(&g_inproc.mu);
    ok = g_inproc.fds[i].in_use;
    *key = g_inproc.fds[i].key;
    pthread_mutex_unlock(&g_inproc.mu);
    return ok;
}

int varnel_inproc_ioctl(int fd, unsigned long request, void *record)
{
    int key = 0;
    int r;

    if (!fd_key(fd, &key)) {
        errno = EBADF;
        return -1;
    }
    if (request > 0x7FFFFFFFul) {
        errno = EINVAL;
        return -1;
    }
    /* The request may sleep in the driver: no lock of this host is held. */
    r = devhost_core_ops()->ioctl(key, (int)request, record, NULL);
    if (r != 0) {
        errno = r;
        return -1;
    }
    return 0;
}

/* Under g_inproc.mu. */
static void close_slot(int i)
{
    g_inproc.fds[i].in_use = 0;
    g_inproc.open--;
    devhost_core_ops()->close(g_inproc.fds[i].key, NULL);
}

int varnel_inproc_close(int fd)
{
    int i = fd - FD_BASE;

    pthread_mutex_lock(&g_inproc.mu);
    if (i < 0 || i >= VARNEL_INPROC_MAX_FDS || !g_inproc.fds[i].in_use) {
        pthread_mutex_unlock(&g_inproc.mu);
        errno = EBADF;
        return -1;
    }
    close_slot(i);
    pthread_mutex_unlock(&g_inproc.mu);
    return 0;
}

PYRN_API int varnel_inproc_process_end(int key)
{
    int i, n = 0;

    pthread_mutex_lock(&g_inproc.mu);
    for (i = 0; i < VARNEL_INPROC_MAX_FDS; i++) {
        if (g_inproc.fds[i].in_use && g_inproc.fds[i].key == key) {
            close_slot(i);
            n++;
        }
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
