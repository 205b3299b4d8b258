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
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include "kerndep_user.h"

/* A connection's read buffer: its first size (a packet's request fits),
 * and the size above which it is given back after its request. */
#define CONN_BUF_INITIAL (8u * 1024u)
#define CONN_BUF_KEEP (64u * 1024u)
/* A connection's buffer for what the driver writes for a request (a
 * received packet fits), so that a request allocates nothing. */
#define CONN_SCRATCH (16u * 1024u)
/* How often a hung-up connection's sleeping request is interrupted again
 * until it returns (a sleep may begin just after an interrupt). */
#define HANGUP_REPEAT_MS 5
/* Pause after an accept that failed for want of resources. */
#define ACCEPT_BACKOFF_MS 10
/* Epoll tag of a process's pidfd (the rest: its serial); connections are
 * tagged with their id, the wake pipe with 0. */
#define PROC_TAG (1ull << 63)
/* Core identities of processes whose pid is still held by an ended
 * process's record (pids stay below 2^22). */
#define PROC_DEV_SPARE 0x40000000

/* One client process, as the kernel identifies it: its pid and a pidfd
 * taken when it was first seen, so a later process that receives the same
 * pid is another process. Its opens are made one per connection it uses;
 * its last close runs at the end of the last of those connections or at
 * its death, whichever comes first (and after its requests in flight). */
typedef struct proc {
    struct proc *next;  /* srv->procs: processes whose last close has not run */
    pid_t pid;
    int dev;            /* the core's identity of the process */
    int pidfd;
    uint64_t serial;
    unsigned conns;     /* connections it uses (their opens) */
    unsigned opens;
    int inflight;       /* requests of it being run (atomic) */
    int dead;           /* its death was seen (atomic) */
    int closed;         /* its last close ran */
    int uid_seen;       /* uid holds a real user /proc showed for it */
    uid_t uid;
} proc;

typedef struct conn {
    struct conn *next;
    uint64_t id;
    int fd;
    pid_t pid;          /* the connecting process */
    uid_t uid;          /* and its user (the per-user limit) */
    uintptr_t task;     /* kerndep_current of the serving thread (0 until known) */
    int busy;           /* a request is in the driver (atomic) */
    proc *cur;          /* whose (atomic) */
    int hungup;         /* the peer is gone, or the server stops */
    varneld_server *srv;
    /* Processes that use the connection (one open each); the serving
     * thread's alone until the connection ends. */
    proc **users;
    unsigned nusers, cap_users;
    /* The privileges of the last request's sender, kept while the same
     * process sends as the same user and group. */
    proc *last;
    uid_t last_uid;
    gid_t last_gid;
    uint32_t last_caps;
} conn;

struct varneld_server {
    char *path;
    const devhost_entry_ops *ops;
    int admin_gid_set;
    gid_t admin_gid;
    unsigned max_conns;
    unsigned max_conns_per_uid;
    int frame_timeout_ms;
    int listen_fd;
    int wake[2];        /* wakes the accept thread */
    int wake_watch[2];  /* wakes the hang-up watcher */
    int epfd;
    dev_t sock_dev;
    ino_t sock_ino;
    pthread_t accept_thread;
    pthread_t watch_thread;
    time_t last_refusal_line;

    pthread_mutex_t mu;     /* conns, nconns, stopping, each conn's hungup */
    pthread_cond_t cv;
    conn *conns;
    unsigned nconns;
    uint64_t next_id;
    int stopping;

    pthread_mutex_t proc_mu; /* procs, every proc's counts, and the open/close calls */
    proc *procs;
    uint64_t next_serial;
    uint32_t next_spare;
};

/* ---- Privileges ------------------------------------------------------------ */

/* Nonzero when the process's supplementary groups (as /proc shows them now)
 * include gid. */
static int proc_in_group(pid_t pid, gid_t gid)
{
    char path[64], line[4096];
    FILE *f;
    int found = 0;

    snprintf(path, sizeof(path), "/proc/%d/status", (int)pid);
    f = fopen(path, "re");
    if (f == NULL)
        return 0;
    while (fgets(line, sizeof(line), f) != NULL) {
        char *p, *end;
        if (strncmp(line, "Groups:", 7) != 0)
            continue;
        for (p = line + 7;; p = end) {
            unsigned long g = strtoul(p, &end, 10);
            if (end == p)
                break;
            if ((gid_t)g == gid)
                found = 1;
        }
        break;
    }
    fclose(f);
    return found;
}

static int proc_alive(proc *p);

/* The privileges of one request's sender: uid 0 may touch hardware and
 * administer; the administration group (primary or supplementary) may
 * administer. The uid and primary group are the ones the kernel attached
 * to the request. Supplementary groups change only with CAP_SETGID, which
 * could join any group anyway, so they are read once for each sender, user
 * and group. */
static uint32_t sender_caps(varneld_server *srv, proc *p, const devhost_sender *who)
{
    if (who->uid == 0)
        return (1u << KERNDEP_CAP_RAWIO) | (1u << KERNDEP_CAP_ADMIN);
    if (!srv->admin_gid_set)
        return 0;
    if ((gid_t)who->gid == srv->admin_gid)
        return 1u << KERNDEP_CAP_ADMIN;
    /* What /proc showed counts only if the pid was still the process's
     * when it was read. */
    if (proc_in_group(p->pid, srv->admin_gid) && proc_alive(p))
        return 1u << KERNDEP_CAP_ADMIN;
    return 0;
}

/* ---- Processes -------------------------------------------------------------- */

static long sys_pidfd_open(pid_t pid)
{
    return syscall(SYS_pidfd_open, pid, 0);
}

/* Nonzero while the process lives (a pidfd becomes readable at its end;
 * until then no other process can have its pid). */
static int proc_alive(proc *p)
{
    struct pollfd pf;

    if (__atomic_load_n(&p->dead, __ATOMIC_SEQ_CST))
        return 0;
    pf.fd = p->pidfd;
    pf.events = POLLIN;
    pf.revents = 0;
    if (poll(&pf, 1, 0) == 1) {
        __atomic_store_n(&p->dead, 1, __ATOMIC_SEQ_CST);
        return 0;
    }
    return 1;
}

/* Under proc_mu: runs the process's last close once it is due (its last
 * connection ended or it died, and none of its requests runs), and frees
 * the record once nothing refers to it. */
static void proc_settle(varneld_server *srv, proc *p)
{
    if (!p->closed && __atomic_load_n(&p->inflight, __ATOMIC_SEQ_CST) == 0 &&
        (p->conns == 0 || __atomic_load_n(&p->dead, __ATOMIC_SEQ_CST))) {
        proc **pp;
        while (p->opens > 0) {
            srv->ops->close(p->dev, NULL);
            p->opens--;
        }
        for (pp = &srv->procs; *pp && *pp != p; pp = &(*pp)->next) {
        }
        if (*pp)
            *pp = p->next;
        epoll_ctl(srv->epfd, EPOLL_CTL_DEL, p->pidfd, NULL);
        close(p->pidfd);
        p->pidfd = -1;
        p->closed = 1;
    }
    if (p->closed && p->conns == 0 && __atomic_load_n(&p->inflight, __ATOMIC_SEQ_CST) == 0)
        free(p);
}

/* Under proc_mu: a core identity for a new process: its pid, unless an
 * ended process's record still holds that identity. */
static int proc_dev_for(varneld_server *srv, pid_t pid)
{
    int dev = (int)pid;
    for (;;) {
        proc *q;
        for (q = srv->procs; q && q->dev != dev; q = q->next) {
        }
        if (q == NULL)
            return dev;
        dev = PROC_DEV_SPARE + (int)(srv->next_spare++ & 0x3FFFFFFFu);
    }
}

/* Under proc_mu: makes the process a user of the connection: one device
 * open. 0 or the open's errno. */
static int conn_add_user(varneld_server *srv, conn *cn, proc *p)
{
    unsigned i;
    int r;

    for (i = 0; i < cn->nusers; i++) {
        if (cn->users[i] == p)
            return 0;
    }
    if (cn->nusers == cn->cap_users) {
        unsigned ncap = cn->cap_users ? cn->cap_users * 2u : 2u;
        proc **nu = (proc **)realloc(cn->users, ncap * sizeof(*nu));
        if (nu == NULL)
            return ENOMEM;
        cn->users = nu;
        cn->cap_users = ncap;
    }
    r = srv->ops->open(p->dev);
    if (r != 0)
        return r;
    p->opens++;
    p->conns++;
    cn->users[cn->nusers++] = p;
    return 0;
}

/* The real user of a process as /proc shows it now: 0, or -1 when it
 * cannot be read (the process is gone, or /proc is closed to us). */
static int proc_real_uid(pid_t pid, uid_t *uid)
{
    char path[64], line[256];
    FILE *f;
    int r = -1;

    snprintf(path, sizeof(path), "/proc/%d/status", (int)pid);
    f = fopen(path, "re");
    if (f == NULL)
        return -1;
    while (fgets(line, sizeof(line), f) != NULL) {
        char *end;
        unsigned long v;
        if (strncmp(line, "Uid:", 4) != 0)
            continue;
        v = strtoul(line + 4, &end, 10);
        if (end != line + 4) {
            *uid = (uid_t)v;
            r = 0;
        }
        break;
    }
    fclose(f);
    return r;
}

/* Under proc_mu: nonzero when a request whose credentials name the real
 * user `uid` may come from the live process p, which holds its pid now.
 *
 * The pid the kernel attaches to a request is the sender's pid when it
 * sent, reported even after the sender has ended and its pid has gone to
 * another process: a request an ended process left in a stream (behind a
 * request that sleeps in the driver) names the pid's new owner. The user
 * in the same credentials is the sender's own, exactly, so a request is
 * taken for p only when p is (or was, as last seen) of that user: a
 * request is never run as another user's process. Two processes of one
 * user with one pid, the ended sender and p, are not told apart: only a
 * pidfd with every request could (SO_PASSPIDFD, about 0.7 us a request,
 * more than the host's whole check), and such a request acts for its own
 * user. /proc is read only for a sender the connection did not have
 * before, and only when the user differs from the one last seen for p. */
static int proc_may_have_sent(proc *p, uid_t uid)
{
    uid_t now;

    if (p->uid_seen && p->uid == uid)
        return 1;
    /* What /proc showed counts only if the pid was still p's. */
    if (proc_real_uid(p->pid, &now) != 0 || !proc_alive(p))
        return 0;
    p->uid = now;
    p->uid_seen = 1;
    return now == uid;
}

/* The live process of a pid that sends on a connection, made a user of it,
 * with one request counted in flight: the process, or null with *err
 * (ESRCH: it has ended already). `uid` is the real user the request's
 * credentials name; check_uid zero (the connect, which runs no request)
 * takes the pid alone. */
static proc *proc_enter(varneld_server *srv, conn *cn, pid_t pid, uid_t uid, int check_uid, int *err)
{
    proc *p = cn->last;
    proc *q;
    struct epoll_event ev;
    long fd;
    int r;

    /* The usual case: the connection's last sender again, as the same
     * user, still alive. A live process's pid is its own, and the stream
     * keeps the order of its requests: this one was sent after the last
     * one, which was taken for p, so while p lives it is p's. The request
     * is counted before the check, so the process's death cannot run its
     * last close meanwhile. The check is a system call per request; none
     * cheaper tells a reused pid apart (the pid in the credentials
     * outlives its sender, and the watcher may see a death late), and
     * checking once per sender change would let a new owner of the pid
     * act as the ended sender. */
    if (p != NULL && p->pid == pid && (!check_uid || uid == cn->last_uid)) {
        __atomic_add_fetch(&p->inflight, 1, __ATOMIC_SEQ_CST);
        if (proc_alive(p))
            return p;
        __atomic_sub_fetch(&p->inflight, 1, __ATOMIC_SEQ_CST);
    }
    pthread_mutex_lock(&srv->proc_mu);
    if (p != NULL && p->pid == pid)
        proc_settle(srv, p);  /* p stays: the connection still refers to it */
    for (q = srv->procs; q; q = q->next) {
        if (q->pid == pid && proc_alive(q))
            break;
    }
    if (q != NULL && check_uid && !proc_may_have_sent(q, uid)) {
        /* Another user's request with the pid: its sender has ended. */
        *err = ESRCH;
        pthread_mutex_unlock(&srv->proc_mu);
        return NULL;
    }
    if (q == NULL) {
        fd = sys_pidfd_open(pid);
        if (fd < 0) {
            *err = errno == ESRCH ? ESRCH : errno;
            pthread_mutex_unlock(&srv->proc_mu);
            return NULL;
        }
        q = (proc *)calloc(1, sizeof(*q));
        if (q == NULL) {
            close((int)fd);
            *err = ENOMEM;
            pthread_mutex_unlock(&srv->proc_mu);
            return NULL;
        }
        q->pid = pid;
        q->pidfd = (int)fd;
        if (!proc_alive(q) || (check_uid && !proc_may_have_sent(q, uid))) {
            /* Its pid names an ended process (a zombie), or a process of
             * another user than the request's: the sender is gone. */
            close((int)fd);
            free(q);
            *err = ESRCH;
            pthread_mutex_unlock(&srv->proc_mu);
            return NULL;
        }
        q->dev = proc_dev_for(srv, pid);
        q->serial = ++srv->next_serial;
        memset(&ev, 0, sizeof(ev));
        ev.events = EPOLLIN | EPOLLONESHOT;
        ev.data.u64 = PROC_TAG | q->serial;
        epoll_ctl(srv->epfd, EPOLL_CTL_ADD, q->pidfd, &ev);
        q->next = srv->procs;
        srv->procs = q;
    }
    r = conn_add_user(srv, cn, q);
    if (r != 0) {
        *err = r;
        proc_settle(srv, q);  /* a new record nobody uses goes */
        pthread_mutex_unlock(&srv->proc_mu);
        return NULL;
    }
    __atomic_add_fetch(&q->inflight, 1, __ATOMIC_SEQ_CST);
    pthread_mutex_unlock(&srv->proc_mu);
    return q;
}

/* The end of a request of the process. */
static void proc_leave(varneld_server *srv, proc *p)
{
    if (__atomic_sub_fetch(&p->inflight, 1, __ATOMIC_SEQ_CST) == 0 &&
        __atomic_load_n(&p->dead, __ATOMIC_SEQ_CST)) {
        pthread_mutex_lock(&srv->proc_mu);
        proc_settle(srv, p);
        pthread_mutex_unlock(&srv->proc_mu);
    }
}

/* The end of a connection: each of its users' opens ends with it; for a
 * process that used no other connection that is its last close. */
static void conn_drop_users(varneld_server *srv, conn *cn)
{
    unsigned i;

    pthread_mutex_lock(&srv->proc_mu);
    for (i = 0; i < cn->nusers; i++) {
        proc *p = cn->users[i];
        p->conns--;
        proc_settle(srv, p);
    }
    pthread_mutex_unlock(&srv->proc_mu);
    free(cn->users);
    cn->users = NULL;
    cn->nusers = cn->cap_users = 0;
    cn->last = NULL;
}

/* The watcher saw a process end. */
static void proc_died(varneld_server *srv, uint64_t serial)
{
    proc *p;

    pthread_mutex_lock(&srv->proc_mu);
    for (p = srv->procs; p && p->serial != serial; p = p->next) {
    }
    if (p != NULL) {
        __atomic_store_n(&p->dead, 1, __ATOMIC_SEQ_CST);
        proc_settle(srv, p);
    }
    pthread_mutex_unlock(&srv->proc_mu);
}

/* ---- One connection ------------------------------------------------------------ */

/* Per-connection buffers of the replies: grown as a reply needs, given
 * back after a large one. */
typedef struct reply_buf {
    uint8_t *p;
    size_t cap;
} reply_buf;

/* Segments of a reply sent from where the driver wrote them. */
#define REPLY_IOV_SEGS 8u

/* Sends a request's reply: from where the driver wrote its bytes, or, for
 * a reply of many pieces, built in the connection's reply buffer. */
static int send_reply_in(reply_buf *rb, int fd, const devhost_call *c, uint32_t code, int result)
{
    devhost_frame_hdr hdr;
    devhost_seg_hdr segs[REPLY_IOV_SEGS];
    struct iovec iov[1 + 2 * REPLY_IOV_SEGS];
    unsigned niov = devhost_reply_iov(c, code, result, &hdr, segs, REPLY_IOV_SEGS, iov);
    size_t len;
    int r;

    if (niov != 0)
        return devhost_writev_full(fd, iov, niov, NULL);
    len = devhost_reply_size(c);

    if (len > rb->cap) {
        uint8_t *np = (uint8_t *)realloc(rb->p, len);
        if (np == NULL)
            return -1;
        rb->p = np;
        rb->cap = len;
    }
    devhost_reply_write(c, code, result, rb->p);
    r = devhost_write_full(fd, rb->p, len, NULL, 0);
    if (rb->cap > CONN_BUF_KEEP) {
        free(rb->p);
        rb->p = NULL;
        rb->cap = 0;
    }
    return r;
}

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

/* Marks the request in the driver, for the watcher (which reads it while
 * it walks the connections, and interrupts a sleep again until the request
 * returns, so no lock is needed here: a request's path takes none that
 * other connections take). */
static void set_busy(conn *cn, proc *p)
{
    if (p != NULL) {
        __atomic_store_n(&cn->cur, p, __ATOMIC_RELEASE);
        __atomic_store_n(&cn->busy, 1, __ATOMIC_RELEASE);
    } else {
        __atomic_store_n(&cn->busy, 0, __ATOMIC_RELEASE);
        __atomic_store_n(&cn->cur, NULL, __ATOMIC_RELEASE);
    }
}

static int same_sender(const devhost_sender *a, const devhost_sender *b)
{
    return a->pid == b->pid && a->uid == b->uid && a->gid == b->gid;
}

/* Reads more of a frame that has begun: at least one byte, from the frame's
 * sender, within the frame's time. >0, or 0 when the connection must end
 * (end of stream, an error, the time ran out, or another sender's bytes in
 * the middle of the frame: the stream cannot be followed). */
static long frame_more(conn *cn, uint8_t *buf, size_t cap, const struct timespec *begun,
                       const devhost_sender *sender)
{
    struct timespec now;
    devhost_sender who;
    long left_ms, n;

    clock_gettime(CLOCK_MONOTONIC, &now);
    left_ms = (long)cn->srv->frame_timeout_ms - ((now.tv_sec - begun->tv_sec) * 1000L +
                                                 (now.tv_nsec - begun->tv_nsec) / 1000000L);
    if (left_ms <= 0)
        return 0;
    n = devhost_recv_chunk(cn->fd, buf, cap, 0, (int)left_ms, &who);
    if (n <= 0 || !same_sender(&who, sender))
        return 0;
    return n;
}

/* Runs one parsed request as the process that sent it. */
static int run_as_sender(conn *cn, devhost_call *call, const devhost_sender *who)
{
    varneld_server *srv = cn->srv;
    proc *p;
    int err = 0, result;

    if (who->pid <= 0)
        return EACCES;  /* no identity came with it: no rights at all */
    p = proc_enter(srv, cn, (pid_t)who->pid, (uid_t)who->uid, 1, &err);
    if (p == NULL)
        return err;
    if (p != cn->last || who->uid != cn->last_uid || who->gid != cn->last_gid) {
        cn->last_caps = sender_caps(srv, p, who);
        cn->last = p;
        cn->last_uid = who->uid;
        cn->last_gid = who->gid;
    }
    kerndep_user_thread_caps_set(cn->last_caps);
    set_busy(cn, p);
    result = devhost_call_run(call, srv->ops, p->dev);
    set_busy(cn, NULL);
    kerndep_user_thread_caps_set(KERNDEP_USER_CAPS_NONE);
    proc_leave(srv, p);
    return result;
}

static void conn_serve(conn *cn)
{
    uint8_t *buf = NULL;
    size_t cap = 0;
    size_t have = 0;           /* bytes read and not yet served */
    devhost_sender left_by;    /* who sent them */
    reply_buf rb = {NULL, 0};
    uint8_t *scratch = (uint8_t *)malloc(CONN_SCRATCH);

    memset(&left_by, 0, sizeof(left_by));
    for (;;) {
        devhost_frame_hdr h;
        devhost_call call;
        devhost_sender sender;
        struct timespec begun = {0, 0};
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
         * much of the body as fits. Between frames a client may be idle
         * for as long as it likes; once one begins it must arrive within
         * the frame time. */
        if (have == 0) {
            n = devhost_recv_chunk(cn->fd, buf, cap, 1, -1, &left_by);
            if (n <= 0)
                break;  /* the client closed, or a stream error */
            have = (size_t)n;
        }
        sender = left_by;
        /* The frame's time runs from here; read only when a frame did not
         * come whole. */
        if (have < sizeof(h) || have < sizeof(h) + ((const devhost_frame_hdr *)buf)->body_len)
            clock_gettime(CLOCK_MONOTONIC, &begun);
        while (have < sizeof(h)) {
            n = frame_more(cn, buf + have, cap - have, &begun, &sender);
            if (n <= 0)
                goto out;
            have += (size_t)n;
        }
        memcpy(&h, buf, sizeof(h));
        if (devhost_hdr_check(&h, DEVHOST_MAGIC_REQUEST) != 0)
            break;  /* not a frame: the stream cannot be followed any more */
        /* Sizes the request cannot have are refused before anything is
         * allocated or read for them, and the stream is not followed past
         * them. */
        if (h.body_len > devhost_request_body_max(h.code)) {
            send_reply(cn->fd, NULL, h.code, EINVAL);
            break;
        }
        need = sizeof(h) + h.body_len;
        if (need > cap) {
            uint8_t *nb = (uint8_t *)realloc(buf, need);
            if (nb == NULL)
                break;
            buf = nb;
            cap = need;
        }
        while (have < need) {
            n = frame_more(cn, buf + have, cap - have, &begun, &sender);
            if (n <= 0)
                goto out;
            have += (size_t)n;
        }
        r = devhost_call_parse_with(&call, &h, buf + sizeof(h), scratch, scratch ? CONN_SCRATCH : 0);
        if (r != 0) {
            if (send_reply_in(&rb, cn->fd, NULL, h.code, r) != 0)
                break;
        } else {
            result = run_as_sender(cn, &call, &sender);
            r = send_reply_in(&rb, cn->fd, &call, h.code, result);
            devhost_call_release(&call);
            if (r != 0)
                break;
        }
        /* Keep what came after the frame (a client may send the next one
         * before reading this reply); it came in the frame's last read. */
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
out:
    free(buf);
    free(rb.p);
    free(scratch);
}

static void *conn_thread(void *arg)
{
    conn *cn = (conn *)arg;
    varneld_server *srv = cn->srv;
    conn **pp;
    proc *p;
    int r = 0;

    pthread_mutex_lock(&srv->mu);
    cn->task = srv->ops->current_task();
    pthread_mutex_unlock(&srv->mu);

    /* The connecting process's open answers the connect. */
    p = proc_enter(srv, cn, cn->pid, cn->uid, 0, &r);
    if (p != NULL)
        proc_leave(srv, p);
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
    conn_drop_users(srv, cn);
    kerndep_user_thread_caps_clear();

    pthread_mutex_lock(&srv->mu);
    srv->nconns--;
    pthread_cond_broadcast(&srv->cv);
    pthread_mutex_unlock(&srv->mu);
    free(cn);
    return NULL;
}

/* ---- Accepting ------------------------------------------------------------------ */

/* Refuses a connection over a limit: the greeting says EAGAIN, and the
 * console says why (at most once a second). */
static void refuse(varneld_server *srv, int fd, const struct ucred *cred, const char *why)
{
    devhost_frame_hdr h;
    time_t now = time(NULL);

    if (now != srv->last_refusal_line) {
        srv->last_refusal_line = now;
        fprintf(stderr, "varneld: connection of process %d (uid %u) refused: %s\n", (int)cred->pid,
                (unsigned)cred->uid, why);
    }
    memset(&h, 0, sizeof(h));
    h.magic = DEVHOST_MAGIC_REPLY;
    h.version = DEVHOST_WIRE_VERSION;
    h.code = DEVHOST_CODE_OPEN;
    h.result = EAGAIN;
    devhost_write_full(fd, &h, sizeof(h), NULL, 0);
    close(fd);
}

static void accept_one(varneld_server *srv)
{
    struct ucred cred;
    socklen_t len = sizeof(cred);
    struct epoll_event ev;
    pthread_attr_t attr;
    pthread_t th;
    conn *cn, *c;
    unsigned same_uid = 0;
    int one = 1;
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
    /* Every request is read with the credentials the kernel attaches to
     * its sender's bytes. */
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.pid <= 0 ||
        setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &one, sizeof(one)) != 0) {
        close(fd);
        return;
    }
    pthread_mutex_lock(&srv->mu);
    for (c = srv->conns; c; c = c->next)
        same_uid += c->uid == cred.uid;
    if (srv->stopping) {
        pthread_mutex_unlock(&srv->mu);
        close(fd);
        return;
    }
    if (srv->nconns >= srv->max_conns) {
        pthread_mutex_unlock(&srv->mu);
        refuse(srv, fd, &cred, "too many connections (--max-connections)");
        return;
    }
    if (same_uid >= srv->max_conns_per_uid) {
        pthread_mutex_unlock(&srv->mu);
        refuse(srv, fd, &cred, "too many connections of its user (--max-connections-per-user)");
        return;
    }
    pthread_mutex_unlock(&srv->mu);
    cn = (conn *)calloc(1, sizeof(*cn));
    if (cn == NULL) {
        close(fd);
        return;
    }
    cn->fd = fd;
    cn->pid = cred.pid;
    cn->uid = cred.uid;
    cn->srv = srv;

    pthread_mutex_lock(&srv->mu);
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

        /* Ended processes first: each one's last close runs now, or once
         * its requests in flight (interrupted below) have returned. */
        for (i = 0; i < n; i++) {
            if (evs[i].data.u64 & PROC_TAG)
                proc_died(srv, evs[i].data.u64 & ~PROC_TAG);
        }
        pthread_mutex_lock(&srv->mu);
        for (i = 0; i < n; i++) {
            if (evs[i].data.u64 == 0) {
                char b[16];
                while (read(srv->wake_watch[0], b, sizeof(b)) > 0) {
                }
                continue;
            }
            if (evs[i].data.u64 & PROC_TAG)
                continue;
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
            /* The process in the driver stays a user of the connection
             * (its record stays) while the connection lives. */
            int busy = __atomic_load_n(&cn->busy, __ATOMIC_ACQUIRE);
            proc *cur = __atomic_load_n(&cn->cur, __ATOMIC_ACQUIRE);
            int gone = busy && cur != NULL && __atomic_load_n(&cur->dead, __ATOMIC_SEQ_CST);
            if (!cn->hungup && !gone)
                continue;
            repeat = 1;
            if (busy && cn->task != 0)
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
    srv->max_conns = config->max_connections ? config->max_connections : VARNELD_DEFAULT_MAX_CONNECTIONS;
    srv->max_conns_per_uid = config->max_connections_per_uid ? config->max_connections_per_uid
                                                             : VARNELD_DEFAULT_MAX_CONNECTIONS_PER_UID;
    srv->frame_timeout_ms = (int)(config->frame_timeout_ms ? config->frame_timeout_ms
                                                           : VARNELD_DEFAULT_FRAME_TIMEOUT_MS);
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
