/* The driver host's socket server. */
#define _GNU_SOURCE
#include "varneld_server.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include "kerndep_user.h"

/* A connection's read buffer: its first size (a packet's request fits),
 * and the size above which it is given back after its request. */
#define CONN_BUF_INITIAL (8u * 1024u)
#define CONN_BUF_KEEP (64u * 1024u)
/* How often a hung-up connection's sleeping request is interrupted again
 * until it returns (a sleep may begin just after an interrupt). */
#define HANGUP_REPEAT_MS 5
/* Pause after an accept that failed for want of resources. */
#define ACCEPT_BACKOFF_MS 10
/* Supplementary groups of a peer that are looked at. */
#define PEER_GROUPS_MAX 256

typedef struct conn {
    struct conn *next;
    uint64_t id;
    int fd;
    pid_t pid;
    uid_t uid;
    uint32_t caps;
    uintptr_t task;   /* kerndep_current of the serving thread (0 until known) */
    int busy;         /* a request is in the driver */
    int hungup;       /* the peer is gone, or the server stops */
    varneld_server *srv;
} conn;

/* Connections and device opens of one client process. */
typedef struct proc {
    struct proc *next;
    pid_t pid;
    unsigned conns;
    unsigned opens;
} proc;

struct varneld_server {
    char *path;
    const devhost_entry_ops *ops;
    int admin_gid_set;
    gid_t admin_gid;
    int listen_fd;
    int wake[2];        /* wakes the accept thread */
    int wake_watch[2];  /* wakes the hang-up watcher */
    int epfd;
    dev_t sock_dev;
    ino_t sock_ino;
    pthread_t accept_thread;
    pthread_t watch_thread;

    pthread_mutex_t mu;     /* conns, nconns, stopping */
    pthread_cond_t cv;
    conn *conns;
    unsigned nconns;
    uint64_t next_id;
    int stopping;

    pthread_mutex_t proc_mu; /* procs, and the open/close calls they count */
    proc *procs;
};

/* ---- Privileges ------------------------------------------------------------ */

static uint32_t peer_caps(varneld_server *srv, int fd, uid_t uid, gid_t gid)
{
    gid_t groups[PEER_GROUPS_MAX];
    socklen_t len = sizeof(groups);
    unsigned i, n;

    if (uid == 0)
        return (1u << KERNDEP_CAP_RAWIO) | (1u << KERNDEP_CAP_ADMIN);
    if (!srv->admin_gid_set)
        return 0;
    if (gid == srv->admin_gid)
        return 1u << KERNDEP_CAP_ADMIN;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups, &len) == 0) {
        n = (unsigned)(len / sizeof(gid_t));
        for (i = 0; i < n; i++) {
            if (groups[i] == srv->admin_gid)
                return 1u << KERNDEP_CAP_ADMIN;
        }
    }
    return 0;
}

/* ---- Process accounting ------------------------------------------------------ */

static int proc_connect(varneld_server *srv, pid_t pid)
{
    proc *p;
    int r;

    pthread_mutex_lock(&srv->proc_mu);
    for (p = srv->procs; p && p->pid != pid; p = p->next) {
    }
    if (p == NULL) {
        p = (proc *)calloc(1, sizeof(*p));
        if (p == NULL) {
            pthread_mutex_unlock(&srv->proc_mu);
            return ENOMEM;
        }
        p->pid = pid;
        p->next = srv->procs;
        srv->procs = p;
    }
    p->conns++;
    r = srv->ops->open((int)pid);
    if (r == 0)
        p->opens++;
    pthread_mutex_unlock(&srv->proc_mu);
    return r;
}

/* The last connection of a process closing is the process's last close. */
static void proc_disconnect(varneld_server *srv, pid_t pid)
{
    proc **pp;

    pthread_mutex_lock(&srv->proc_mu);
    for (pp = &srv->procs; *pp && (*pp)->pid != pid; pp = &(*pp)->next) {
    }
    if (*pp != NULL && --(*pp)->conns == 0) {
        proc *p = *pp;
        while (p->opens > 0) {
            srv->ops->close((int)pid, NULL);
            p->opens--;
        }
        *pp = p->next;
        free(p);
    }
    pthread_mutex_unlock(&srv->proc_mu);
}

/* ---- One connection ------------------------------------------------------------ */

static int send_reply(int fd, const devhost_call *c, uint32_t code, int result)
{
    size_t len = 0;
    uint8_t *frame = devhost_reply_build(c, code, result, &len);
    int r;

    if (frame == NULL)
        return -1;
    r = devhost_write_full(fd, frame, len, NULL, 0);
    free(frame);
    return r;
}

static void set_busy(conn *cn, int busy)
{
    pthread_mutex_lock(&cn->srv->mu);
    cn->busy = busy;
    pthread_mutex_unlock(&cn->srv->mu);
}

static void conn_serve(conn *cn)
{
    varneld_server *srv = cn->srv;
    uint8_t *buf = NULL;
    size_t cap = 0;
    size_t have = 0;  /* bytes read and not yet served */

    for (;;) {
        devhost_frame_hdr h;
        devhost_call call;
        size_t need;
        long n;
        int r, result;

        if (cap == 0) {
            buf = (uint8_t *)malloc(CONN_BUF_INITIAL);
            if (buf == NULL)
                break;
            cap = CONN_BUF_INITIAL;
        }
        /* A frame usually arrives whole: one read takes the header and as
         * much of the body as fits. */
        if (have < sizeof(h)) {
            n = devhost_read_some(cn->fd, buf + have, sizeof(h) - have, cap - have);
            if (n <= 0)
                break;  /* the client closed, or a stream error */
            have += (size_t)n;
        }
        memcpy(&h, buf, sizeof(h));
        if (devhost_hdr_check(&h, DEVHOST_MAGIC_REQUEST) != 0)
            break;  /* not a frame: the stream cannot be followed any more */
        need = sizeof(h) + h.body_len;
        if (need > cap) {
            uint8_t *nb = (uint8_t *)realloc(buf, need);
            if (nb == NULL)
                break;
            buf = nb;
            cap = need;
        }
        if (have < need) {
            n = devhost_read_some(cn->fd, buf + have, need - have, cap - have);
            if (n <= 0)
                break;
            have += (size_t)n;
        }
        r = devhost_call_parse(&call, &h, buf + sizeof(h));
        if (r != 0) {
            if (send_reply(cn->fd, NULL, h.code, r) != 0)
                break;
        } else {
            set_busy(cn, 1);
            result = devhost_call_run(&call, srv->ops, (int)cn->pid);
            set_busy(cn, 0);
            r = send_reply(cn->fd, &call, h.code, result);
            devhost_call_release(&call);
            if (r != 0)
                break;
        }
        /* Keep what came after the frame (a client may send the next one
         * before reading this reply). */
        memmove(buf, buf + need, have - need);
        have -= need;
        if (cap > CONN_BUF_KEEP && have <= CONN_BUF_INITIAL) {
            uint8_t *nb = (uint8_t *)malloc(CONN_BUF_INITIAL);
            if (nb == NULL)
                break;
            memcpy(nb, buf, have);
            free(buf);
            buf = nb;
            cap = CONN_BUF_INITIAL;
        }
    }
    free(buf);
}

static void *conn_thread(void *arg)
{
    conn *cn = (conn *)arg;
    varneld_server *srv = cn->srv;
    conn **pp;
    int r;

    kerndep_user_thread_caps_set(cn->caps);
    pthread_mutex_lock(&srv->mu);
    cn->task = srv->ops->current_task();
    pthread_mutex_unlock(&srv->mu);

    r = proc_connect(srv, cn->pid);
    if (send_reply(cn->fd, NULL, DEVHOST_CODE_OPEN, r) == 0 && r == 0)
        conn_serve(cn);

    epoll_ctl(srv->epfd, EPOLL_CTL_DEL, cn->fd, NULL);
    pthread_mutex_lock(&srv->mu);
    for (pp = &srv->conns; *pp && *pp != cn; pp = &(*pp)->next) {
    }
    if (*pp)
        *pp = cn->next;
    pthread_mutex_unlock(&srv->mu);
    close(cn->fd);
    proc_disconnect(srv, cn->pid);
    kerndep_user_thread_caps_clear();

    pthread_mutex_lock(&srv->mu);
    srv->nconns--;
    pthread_cond_broadcast(&srv->cv);
    pthread_mutex_unlock(&srv->mu);
    free(cn);
    return NULL;
}

/* ---- Accepting ------------------------------------------------------------------ */

static void accept_one(varneld_server *srv)
{
    struct ucred cred;
    socklen_t len = sizeof(cred);
    struct epoll_event ev;
    pthread_attr_t attr;
    pthread_t th;
    conn *cn;
    int fd = accept4(srv->listen_fd, NULL, NULL, SOCK_CLOEXEC);

    if (fd < 0) {
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
            /* Out of descriptors or memory: the pending connection stays
             * queued; wait a little instead of spinning on it. */
            struct timespec ts = {0, ACCEPT_BACKOFF_MS * 1000000L};
            nanosleep(&ts, NULL);
        }
        return;
    }
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.pid <= 0) {
        close(fd);
        return;
    }
    cn = (conn *)calloc(1, sizeof(*cn));
    if (cn == NULL) {
        close(fd);
        return;
    }
    cn->fd = fd;
    cn->pid = cred.pid;
    cn->uid = cred.uid;
    cn->caps = peer_caps(srv, fd, cred.uid, cred.gid);
    cn->srv = srv;

    pthread_mutex_lock(&srv->mu);
    if (srv->stopping) {
        pthread_mutex_unlock(&srv->mu);
        close(fd);
        free(cn);
        return;
    }
    cn->id = ++srv->next_id;
    cn->next = srv->conns;
    srv->conns = cn;
    srv->nconns++;
    pthread_mutex_unlock(&srv->mu);

    /* Hang-ups are watched once per connection: the watcher interrupts the
     * request that sleeps in the driver for a client that is gone. */
    memset(&ev, 0, sizeof(ev));
    ev.events = EPOLLRDHUP | EPOLLONESHOT;
    ev.data.u64 = cn->id;
    epoll_ctl(srv->epfd, EPOLL_CTL_ADD, fd, &ev);

    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (pthread_create(&th, &attr, conn_thread, cn) != 0) {
        conn **pp;
        epoll_ctl(srv->epfd, EPOLL_CTL_DEL, fd, NULL);
        pthread_mutex_lock(&srv->mu);
        for (pp = &srv->conns; *pp && *pp != cn; pp = &(*pp)->next) {
        }
        if (*pp)
            *pp = cn->next;
        srv->nconns--;
        pthread_cond_broadcast(&srv->cv);
        pthread_mutex_unlock(&srv->mu);
        close(fd);
        free(cn);
    }
    pthread_attr_destroy(&attr);
}

static void *accept_thread(void *arg)
{
    varneld_server *srv = (varneld_server *)arg;

    for (;;) {
        struct pollfd pf[2] = {{srv->listen_fd, POLLIN, 0}, {srv->wake[0], POLLIN, 0}};
        int stopping;
        if (poll(pf, 2, -1) < 0 && errno != EINTR)
            break;
        pthread_mutex_lock(&srv->mu);
        stopping = srv->stopping;
        pthread_mutex_unlock(&srv->mu);
        if (stopping)
            break;
        if (pf[0].revents & POLLIN)
            accept_one(srv);
    }
    return NULL;
}

/* ---- Hang-up watcher ---------------------------------------------------------------- */

static void *watch_thread(void *arg)
{
    varneld_server *srv = (varneld_server *)arg;
    int repeat = 0;

    for (;;) {
        struct epoll_event evs[16];
        int n = epoll_wait(srv->epfd, evs, 16, repeat ? HANGUP_REPEAT_MS : -1);
        int i, done;
        conn *cn;

        pthread_mutex_lock(&srv->mu);
        for (i = 0; i < n; i++) {
            if (evs[i].data.u64 == 0) {
                char b[16];
                while (read(srv->wake_watch[0], b, sizeof(b)) > 0) {
                }
                continue;
            }
            for (cn = srv->conns; cn; cn = cn->next) {
                if (cn->id == evs[i].data.u64)
                    cn->hungup = 1;
            }
        }
        /* Keep looking while any hung-up connection is still there, busy
         * or not: its thread may have read a request just before the
         * hang-up and enter the driver only after this pass (the one-shot
         * event does not come again). */
        repeat = srv->stopping;
        for (cn = srv->conns; cn; cn = cn->next) {
            if (!cn->hungup)
                continue;
            repeat = 1;
            if (cn->busy && cn->task != 0)
                srv->ops->interrupt_task(cn->task);
        }
        done = srv->stopping && srv->nconns == 0;
        pthread_mutex_unlock(&srv->mu);
        if (done)
            break;
    }
    return NULL;
}

/* ---- Socket ------------------------------------------------------------------------ */

static int make_parent_dir(const char *path)
{
    char dir[sizeof(((struct sockaddr_un *)0)->sun_path)];
    char *slash;
    struct stat st;

    snprintf(dir, sizeof(dir), "%s", path);
    slash = strrchr(dir, '/');
    if (slash == NULL || slash == dir)
        return 0;
    *slash = '\0';
    if (lstat(dir, &st) == 0)
        return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
    if (mkdir(dir, 0755) != 0 && errno != EEXIST)
        return errno;
    return 0;
}

/* An existing socket that nobody serves is a stale one of an ended host;
 * anything else at the path is left alone. */
static int clear_stale(const char *path, const struct sockaddr_un *sa)
{
    struct stat st;
    int fd, r;

    if (lstat(path, &st) != 0)
        return errno == ENOENT ? 0 : errno;
    if (!S_ISSOCK(st.st_mode))
        return EEXIST;
    fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return errno;
    r = connect(fd, (const struct sockaddr *)sa, sizeof(*sa));
    close(fd);
    if (r == 0)
        return EADDRINUSE;
    if (unlink(path) != 0 && errno != ENOENT)
        return errno;
    return 0;
}

static int open_listener(varneld_server *srv, unsigned mode)
{
    struct sockaddr_un sa;
    size_t plen = strlen(srv->path);
    struct stat st;
    mode_t old;
    int fd, r;

    memset(&sa, 0, sizeof(sa));
    sa.sun_family = AF_UNIX;
    if (plen == 0 || plen >= sizeof(sa.sun_path))
        return ENAMETOOLONG;
    memcpy(sa.sun_path, srv->path, plen);
    r = make_parent_dir(srv->path);
    if (r != 0)
        return r;
    r = clear_stale(srv->path, &sa);
    if (r != 0)
        return r;
    fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return errno;
    /* bind creates the node itself (never through a symlink at the path:
     * an existing name makes it fail), with the mode the umask leaves. */
    old = umask((mode_t)(~mode & 0777u));
    r = bind(fd, (struct sockaddr *)&sa, sizeof(sa));
    umask(old);
    if (r != 0 || listen(fd, 128) != 0) {
        r = errno;
        close(fd);
        return r;
    }
    if (lstat(srv->path, &st) == 0) {
        srv->sock_dev = st.st_dev;
        srv->sock_ino = st.st_ino;
    }
    srv->listen_fd = fd;
    return 0;
}

/* ---- Start and stop -------------------------------------------------------------------- */

int varneld_server_start(const varneld_server_config *config, const devhost_entry_ops *ops,
                         varneld_server **out)
{
    varneld_server *srv;
    struct epoll_event ev;
    int r;

    if (config == NULL || ops == NULL || out == NULL)
        return EINVAL;
    srv = (varneld_server *)calloc(1, sizeof(*srv));
    if (srv == NULL)
        return ENOMEM;
    srv->path = strdup(config->socket_path ? config->socket_path : VARNELD_DEFAULT_SOCKET);
    srv->ops = ops;
    srv->admin_gid_set = config->admin_gid_set;
    srv->admin_gid = config->admin_gid;
    srv->listen_fd = -1;
    srv->wake[0] = srv->wake[1] = -1;
    srv->wake_watch[0] = srv->wake_watch[1] = -1;
    srv->epfd = -1;
    pthread_mutex_init(&srv->mu, NULL);
    pthread_mutex_init(&srv->proc_mu, NULL);
    pthread_cond_init(&srv->cv, NULL);
    if (srv->path == NULL) {
        r = ENOMEM;
        goto fail_path;
    }
    if (pipe2(srv->wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        r = errno;
        goto fail_pipe;
    }
    if (pipe2(srv->wake_watch, O_CLOEXEC | O_NONBLOCK) != 0) {
        r = errno;
        goto fail_pipe2;
    }
    srv->epfd = epoll_create1(EPOLL_CLOEXEC);
    if (srv->epfd < 0) {
        r = errno;
        goto fail_epoll;
    }
    memset(&ev, 0, sizeof(ev));
    ev.events = EPOLLIN;
    ev.data.u64 = 0;
    epoll_ctl(srv->epfd, EPOLL_CTL_ADD, srv->wake_watch[0], &ev);
    r = open_listener(srv, config->socket_mode ? config->socket_mode : VARNELD_DEFAULT_SOCKET_MODE);
    if (r != 0)
        goto fail_listen;
    r = pthread_create(&srv->watch_thread, NULL, watch_thread, srv);
    if (r != 0)
        goto fail_watch;
    r = pthread_create(&srv->accept_thread, NULL, accept_thread, srv);
    if (r != 0)
        goto fail_accept;
    *out = srv;
    return 0;

fail_accept:
    pthread_mutex_lock(&srv->mu);
    srv->stopping = 1;
    pthread_mutex_unlock(&srv->mu);
    if (write(srv->wake_watch[1], "x", 1) < 0) {
    }
    pthread_join(srv->watch_thread, NULL);
fail_watch:
    close(srv->listen_fd);
    unlink(srv->path);
fail_listen:
    close(srv->epfd);
fail_epoll:
    close(srv->wake_watch[0]);
    close(srv->wake_watch[1]);
fail_pipe2:
    close(srv->wake[0]);
    close(srv->wake[1]);
fail_pipe:
    free(srv->path);
fail_path:
    pthread_cond_destroy(&srv->cv);
    pthread_mutex_destroy(&srv->proc_mu);
    pthread_mutex_destroy(&srv->mu);
    free(srv);
    return r;
}

void varneld_server_stop(varneld_server *srv)
{
    struct stat st;
    conn *cn;

    if (srv == NULL)
        return;
    pthread_mutex_lock(&srv->mu);
    srv->stopping = 1;
    for (cn = srv->conns; cn; cn = cn->next) {
        cn->hungup = 1;
        shutdown(cn->fd, SHUT_RDWR);
    }
    pthread_mutex_unlock(&srv->mu);
    /* A full pipe means its thread is awake already. */
    if (write(srv->wake[1], "x", 1) < 0) {
    }
    if (write(srv->wake_watch[1], "x", 1) < 0) {
    }
    pthread_join(srv->accept_thread, NULL);
    close(srv->listen_fd);
    if (lstat(srv->path, &st) == 0 && st.st_dev == srv->sock_dev && st.st_ino == srv->sock_ino)
        unlink(srv->path);

    pthread_mutex_lock(&srv->mu);
    while (srv->nconns > 0)
        pthread_cond_wait(&srv->cv, &srv->mu);
    pthread_mutex_unlock(&srv->mu);
    if (write(srv->wake_watch[1], "x", 1) < 0) {
    }
    pthread_join(srv->watch_thread, NULL);

    close(srv->epfd);
    close(srv->wake_watch[0]);
    close(srv->wake_watch[1]);
    close(srv->wake[0]);
    close(srv->wake[1]);
    free(srv->path);
    pthread_cond_destroy(&srv->cv);
    pthread_mutex_destroy(&srv->proc_mu);
    pthread_mutex_destroy(&srv->mu);
    free(srv);
}

unsigned varneld_server_connections(varneld_server *srv)
{
    unsigned n;
    pthread_mutex_lock(&srv->mu);
    n = srv->nconns;
    pthread_mutex_unlock(&srv->mu);
    return n;
}
