/* Client side of the driver host's socket. */
#define _GNU_SOURCE
#include "devhost_client.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include "devhost_wire.h"

/* process_vm_readv/writev on the own process check every page and report
 * a fault as a short count. Where the system refuses them (seccomp), plain
 * copies are used: the caller's pointers are then trusted. */
static int s_unavailable;

/* The process's own pid for those copies, kept in a page that the kernel
 * clears in every child (MADV_WIPEONFORK: fork, _Fork or a raw clone
 * alike, atfork handlers or not), so a child never copies with its
 * parent's pid: it finds 0 and looks its own up. A process keeps its pid
 * for its life; exec starts with fresh memory. Without the page (a kernel
 * that lacks the advice), the pid is looked up for every request. */
static pid_t *s_pid_page;  /* null until set up; MAP_FAILED: not available */

static pid_t own_pid(void)
{
    pid_t *page = __atomic_load_n(&s_pid_page, __ATOMIC_ACQUIRE);
    pid_t pid;

    if (page == NULL) {
        void *m = mmap(NULL, (size_t)sysconf(_SC_PAGESIZE), PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        pid_t *expect = NULL;
        if (m != MAP_FAILED && madvise(m, (size_t)sysconf(_SC_PAGESIZE), MADV_WIPEONFORK) != 0) {
            munmap(m, (size_t)sysconf(_SC_PAGESIZE));
            m = MAP_FAILED;
        }
        if (!__atomic_compare_exchange_n(&s_pid_page, &expect, (pid_t *)m, 0, __ATOMIC_ACQ_REL,
                                         __ATOMIC_ACQUIRE)) {
            /* Another thread set it up first. */
            if (m != MAP_FAILED)
                munmap(m, (size_t)sysconf(_SC_PAGESIZE));
        }
        page = __atomic_load_n(&s_pid_page, __ATOMIC_ACQUIRE);
    }
    if (page == (pid_t *)MAP_FAILED)
        return getpid();
    pid = __atomic_load_n(page, __ATOMIC_RELAXED);
    if (pid == 0) {
        pid = getpid();
        __atomic_store_n(page, pid, __ATOMIC_RELAXED);
    }
    return pid;
}

static size_t checked_copy(pid_t pid, void *local, const void *remote, size_t len, int to_remote)
{
    struct iovec l = {local, len};
    struct iovec r = {(void *)remote, len};
    size_t done = 0;

    if (len == 0)
        return 0;
    if (!__atomic_load_n(&s_unavailable, __ATOMIC_RELAXED)) {
        while (done < len) {
            ssize_t n;
            l.iov_base = (uint8_t *)local + done;
            l.iov_len = len - done;
            r.iov_base = (uint8_t *)remote + done;
            r.iov_len = len - done;
            n = to_remote ? process_vm_writev(pid, &l, 1, &r, 1, 0)
                          : process_vm_readv(pid, &l, 1, &r, 1, 0);
            if (n > 0) {
                done += (size_t)n;
                continue;
            }
            if (n < 0 && (errno == ENOSYS || errno == EPERM)) {
                __atomic_store_n(&s_unavailable, 1, __ATOMIC_RELAXED);
                break;
            }
            return done;  /* a fault (EFAULT) or nothing more to copy */
        }
        if (done == len)
            return done;
    }
    if (remote == NULL)
        return 0;
    if (to_remote)
        memcpy((void *)remote, local, len);
    else
        memcpy(local, remote, len);
    return len;
}

size_t devhost_user_read(void *dst, const void *user_src, size_t len)
{
    return checked_copy(own_pid(), dst, user_src, len, 0);
}

size_t devhost_user_write(void *user_dst, const void *src, size_t len)
{
    return checked_copy(own_pid(), (void *)src, user_dst, len, 1);
}

int devhost_client_connect(const char *path)
{
    struct sockaddr_un sa;
    size_t plen;
    int fd;
    devhost_frame_hdr h;

    if (path == NULL)
        return -EFAULT;
    plen = strlen(path);
    memset(&sa, 0, sizeof(sa));
    sa.sun_family = AF_UNIX;
    if (plen == 0 || plen >= sizeof(sa.sun_path))
        return -ENAMETOOLONG;
    memcpy(sa.sun_path, path, plen);
    fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -errno;
    while (connect(fd, (struct sockaddr *)&sa, sizeof(sa)) != 0) {
        int e = errno;
        if (e == EINTR)
            continue;
        close(fd);
        return -e;
    }
    /* The greeting: the result of the device open made for us. */
    if (devhost_read_full(fd, &h, sizeof(h)) != 1 || devhost_hdr_check(&h, DEVHOST_MAGIC_REPLY) != 0 ||
        h.code != DEVHOST_CODE_OPEN || h.body_len != 0) {
        close(fd);
        return -EPROTO;
    }
    if (h.result != 0) {
        close(fd);
        return -(h.result > 0 ? h.result : EIO);
    }
    return fd;
}

/* What was sent for one pointer field. */
typedef struct sent_buf {
    const devhost_ptr_field *f;
    uint8_t *user;     /* the caller's buffer */
    uint32_t capacity;
} sent_buf;

/* The reply's first read: a reply that fits is read whole at once. */
#define DEVHOST_REPLY_INLINE 4096u

/* Reads the reply's body: the bytes of it that came with the header (first,
 * first_len), then the rest from the stream. */
static int apply_reply(int fd, pid_t pid, const devhost_frame_hdr *h, const uint8_t *first,
                       size_t first_len, void *record, uint32_t rec_len, const sent_buf *bufs,
                       uint32_t nbufs, int *result)
{
    uint8_t *body = NULL;
    uint8_t *owned = NULL;
    uint32_t pos = 0;
    uint32_t i;
    int fault = 0;
    struct iovec lv[DEVHOST_MAX_PTRS + 1], rv[DEVHOST_MAX_PTRS + 1];
    size_t nv = 0, total = 0;
    int gather = h->nsegs <= sizeof(lv) / sizeof(lv[0]);

    if (first_len > h->body_len)
        return -1;  /* more than one reply: the stream is out of step */
    if (first_len == h->body_len) {
        /* The usual reply: it came whole with the header. */
        body = (uint8_t *)first;
    } else {
        body = owned = (uint8_t *)malloc(h->body_len);
        if (body == NULL)
            return -1;
        memcpy(body, first, first_len);
        if (devhost_read_full(fd, body + first_len, h->body_len - first_len) != 1) {
            free(owned);
            return -1;
        }
    }
    /* Check every segment before anything is written to the caller. */
    for (i = 0; i < h->nsegs; i++) {
        devhost_seg_hdr s;
        uint32_t k, cap = 0;
        int found = 0;
        if (h->body_len - pos < sizeof(s))
            goto bad;
        memcpy(&s, body + pos, sizeof(s));
        pos += (uint32_t)sizeof(s);
        if (s.region == DEVHOST_REGION_RECORD) {
            found = rec_len != 0;
            cap = rec_len;
        }
        for (k = 0; k < nbufs && !found; k++) {
            if (bufs[k].f->ptr_off == s.region) {
                found = 1;
                cap = bufs[k].capacity;
            }
        }
        if (!found || s.offset > cap || s.len > cap - s.offset || h->body_len - pos < s.len)
            goto bad;
        pos += s.len;
    }
    if (pos != h->body_len)
        goto bad;
    pos = 0;
    for (i = 0; i < h->nsegs; i++) {
        devhost_seg_hdr s;
        uint8_t *dst = NULL;
        uint32_t k;
        memcpy(&s, body + pos, sizeof(s));
        pos += (uint32_t)sizeof(s);
        if (s.region == DEVHOST_REGION_RECORD)
            dst = (uint8_t *)record;
        for (k = 0; k < nbufs && dst == NULL; k++) {
            if (bufs[k].f->ptr_off == s.region)
                dst = bufs[k].user;
        }
        if (gather && s.len != 0) {
            lv[nv].iov_base = body + pos;
            lv[nv].iov_len = s.len;
            rv[nv].iov_base = dst + s.offset;
            rv[nv].iov_len = s.len;
            total += s.len;
            nv++;
        } else if (checked_copy(pid, body + pos, dst + s.offset, s.len, 1) != s.len) {
            fault = 1;
        }
        pos += s.len;
    }
    /* The segments go to the caller in one checked write; when that comes
     * short (a fault) or the system refuses it, each is written on its own,
     * in order, so that every segment that can be written is and a fault
     * is reported as before. */
    if (nv > 1 && total <= 0x7FFFFFFFu && !__atomic_load_n(&s_unavailable, __ATOMIC_RELAXED) &&
        process_vm_writev(pid, lv, (unsigned long)nv, rv, (unsigned long)nv, 0) == (ssize_t)total)
        nv = 0;
    for (i = 0; i < nv; i++) {
        if (checked_copy(pid, lv[i].iov_base, rv[i].iov_base, lv[i].iov_len, 1) != lv[i].iov_len)
            fault = 1;
    }
    free(owned);
    *result = fault ? EFAULT : h->result;
    return 0;
bad:
    free(owned);
    return -1;
}

/* Segments of a reply read straight into the caller's memory. */
#define DEVHOST_DIRECT_SEGS 4u

/* Reads the reply straight into the caller's record and buffers: the
 * stream is looked at first (MSG_PEEK), and only a reply whose every
 * segment header is in view and fits what was sent is taken, with one
 * recvmsg that scatters each segment's bytes to where it belongs. The
 * socket's copy checks the caller's memory as a system call's user copy
 * does, so no checked write follows, and no byte goes anywhere the same
 * reply applied by apply_reply would not write it: a reply that does not
 * fit is left in the stream for apply_reply, which refuses it.
 *
 * A receive that faults takes nothing of the stream's piece it faulted in
 * (a Unix stream socket gives a piece whole or not at all), so the reply
 * is then applied from the stream by apply_reply, which writes every
 * segment that can be written and reports the fault, as before. Pieces
 * taken before one that faulted (a reply sent in pieces) are not read
 * again: the rest is applied with checked copies.
 *
 * 1 done (*result set), 0 not taken (nothing consumed), -1 the stream is
 * out of step. */
static int reply_direct(int fd, pid_t *pid, uint32_t code, void *record, uint32_t rec_len,
                        const sent_buf *bufs, uint32_t nbufs, uint8_t *look, size_t look_cap, int *result)
{
    devhost_frame_hdr h;
    devhost_seg_hdr segs[DEVHOST_DIRECT_SEGS];
    uint8_t *dst[DEVHOST_DIRECT_SEGS];
    size_t at[DEVHOST_DIRECT_SEGS];  /* where each segment's bytes begin in the frame */
    struct iovec iov[1 + 2 * DEVHOST_DIRECT_SEGS];
    struct msghdr mh;
    size_t pos, total;
    uint32_t i, k;
    int niov = 1;
    long n;

    if (rec_len == 0 && nbufs == 0)
        return 0;  /* nothing of the caller's to write: one read takes it */
    /* As much as the usual read would take: the segment headers of the
     * usual reply, and any bytes after the reply that came with it (a
     * reply followed by more is out of step, as apply_reply finds). */
    n = devhost_peek_some(fd, look, look_cap);
    if (n <= 0)
        return n == 0 ? -1 : (errno == EINTR ? 0 : -1);
    if ((size_t)n < sizeof(h))
        return 0;
    memcpy(&h, look, sizeof(h));
    if (devhost_hdr_check(&h, DEVHOST_MAGIC_REPLY) != 0 || h.code != code || h.nsegs > DEVHOST_DIRECT_SEGS)
        return 0;
    pos = sizeof(h);
    total = sizeof(h) + h.body_len;
    iov[0].iov_base = look;
    iov[0].iov_len = sizeof(h);
    for (i = 0; i < h.nsegs; i++) {
        uint32_t cap = 0;
        uint8_t *d = NULL;
        if (pos + sizeof(devhost_seg_hdr) > (size_t)n)
            return 0;  /* not in view: applied the usual way */
        memcpy(&segs[i], look + pos, sizeof(segs[i]));
        if (segs[i].region == DEVHOST_REGION_RECORD && rec_len != 0) {
            d = (uint8_t *)record;
            cap = rec_len;
        }
        for (k = 0; k < nbufs && d == NULL; k++) {
            if (bufs[k].f->ptr_off == segs[i].region) {
                d = bufs[k].user;
                cap = bufs[k].capacity;
            }
        }
        if (d == NULL || segs[i].offset > cap || segs[i].len > cap - segs[i].offset ||
            total - pos < sizeof(devhost_seg_hdr) || total - pos - sizeof(devhost_seg_hdr) < segs[i].len)
            return 0;
        iov[niov].iov_base = look + pos;
        iov[niov].iov_len = sizeof(devhost_seg_hdr);
        pos += sizeof(devhost_seg_hdr);
        dst[i] = d + segs[i].offset;
        at[i] = pos;
        iov[niov + 1].iov_base = dst[i];
        iov[niov + 1].iov_len = segs[i].len;
        niov += 2;
        pos += segs[i].len;
    }
    if (pos != total || (size_t)n > total)
        return 0;
    memset(&mh, 0, sizeof(mh));
    mh.msg_iov = iov;
    mh.msg_iovlen = (size_t)niov;
    n = (long)recvmsg(fd, &mh, MSG_WAITALL);
    if (n == (long)total) {
        *result = h.result;
        return 1;
    }
    if (n < 0)
        return errno == EFAULT || errno == EINTR ? 0 : -1;
    if (n == 0)
        return -1;
    {
        /* Cut short after whole pieces: the rest comes from the stream and
         * goes to the caller with checked copies. */
        size_t got = (size_t)n, left = total - got;
        uint8_t *rest = (uint8_t *)malloc(left);
        int fault = 0;
        if (rest == NULL || devhost_read_full(fd, rest, left) != 1) {
            free(rest);
            return -1;
        }
        if (*pid == 0)
            *pid = own_pid();
        for (i = 0; i < h.nsegs; i++) {
            size_t b = at[i], e = at[i] + segs[i].len;
            if (e <= got)
                continue;
            if (b < got)
                b = got;
            if (checked_copy(*pid, rest + (b - got), dst[i] + (b - at[i]), e - b, 1) != e - b)
                fault = 1;
        }
        free(rest);
        *result = fault ? EFAULT : h.result;
        return 1;
    }
}

/* Frames of at most this many bytes are sent with the caller's record and
 * buffer taken straight from the caller's memory: the socket's own copy
 * checks them as a system call's user copy does. Such a frame enters the
 * stream whole or not at all: a Unix stream socket queues up to half its
 * send buffer less 64 bytes as one piece, no send buffer is below 4608
 * bytes (2240 at once), and a piece whose copy faults is dropped before it
 * is queued. So sendmsg either sends the whole frame or fails with EFAULT
 * having sent nothing, and the frame is then built again from checked
 * copies (which send a buffer as far as it reads, as before). */
#define DEVHOST_DIRECT_MAX 2048u
/* Request bodies built from checked copies up to this size are built on
 * the stack; larger ones are allocated. */
#define DEVHOST_BODY_INLINE 4096u

int devhost_client_call(int fd, uint32_t code, void *record, int *broken)
{
    const devhost_request_desc *d = devhost_request_find(code);
    uint32_t rec_size = d ? d->rec_size : 0;
    uint8_t rec[DEVHOST_RECORD_MAX] __attribute__((aligned(8)));
    const uint8_t *rec_src = rec;  /* where the record's bytes are sent from */
    sent_buf bufs[DEVHOST_MAX_PTRS];
    devhost_seg_hdr segs[DEVHOST_MAX_PTRS];
    uint32_t nbufs = 0;
    uint32_t rec_len = 0;
    size_t body_len, sent;
    uint8_t inline_body[DEVHOST_BODY_INLINE] __attribute__((aligned(8)));
    uint8_t *body = NULL;
    uint32_t pos, i;
    devhost_frame_hdr h;
    uint8_t reply[DEVHOST_REPLY_INLINE] __attribute__((aligned(8)));
    struct iovec iov[2 + 2 * DEVHOST_MAX_PTRS];
    int niov;
    long n;
    int r;
    int result = EIO;
    pid_t pid = 0;  /* looked up for the first checked copy */

    if (*broken)
        return EIO;
    if (rec_size && record != NULL) {
        rec_len = rec_size;
        if (d->rec_dir == DEVHOST_REC_OUT) {
            /* Filled without being read: none of the caller's bytes go, and
             * a record that cannot be written faults when the reply is. */
            memset(rec, 0, rec_size);
        } else if (d->nptrs == 0) {
            /* Nothing in it to follow: sent from where it is (checked by
             * the socket's copy, below). */
            rec_src = (const uint8_t *)record;
        } else {
            pid = own_pid();
            if (checked_copy(pid, rec, record, rec_size, 0) != rec_size)
                return EFAULT;
        }
    }
    /* Size the body: the record, then one segment per non-null pointer. */
    body_len = rec_len;
    for (i = 0; rec_len && i < d->nptrs; i++) {
        const devhost_ptr_field *f = &d->ptrs[i];
        uint64_t p = devhost_ptr_get(f, rec);
        uint32_t len = devhost_ptr_len(f, rec);
        if (p == 0)
            continue;
        bufs[nbufs].f = f;
        bufs[nbufs].user = (uint8_t *)(uintptr_t)p;
        /* Beyond the carried size the driver's copy faults. */
        bufs[nbufs].capacity = len > DEVHOST_REGION_MAX ? DEVHOST_REGION_MAX : len;
        memset(&segs[nbufs], 0, sizeof(segs[nbufs]));
        segs[nbufs].region = f->ptr_off;
        segs[nbufs].flags = devhost_ptr_seg_flags(f, rec);
        segs[nbufs].capacity = bufs[nbufs].capacity;
        body_len += sizeof(devhost_seg_hdr);
        if (segs[nbufs].flags == DEVHOST_SEG_IN)
            body_len += bufs[nbufs].capacity;
        nbufs++;
    }
    memset(&h, 0, sizeof(h));
    h.magic = DEVHOST_MAGIC_REQUEST;
    h.version = DEVHOST_WIRE_VERSION;
    h.nsegs = (uint16_t)nbufs;
    h.code = code;
    h.rec_len = rec_len;

    /* The usual request: sent as it stands, the caller's bytes read by the
     * socket's copy. */
    if (sizeof(h) + body_len <= DEVHOST_DIRECT_MAX) {
        h.body_len = (uint32_t)body_len;
        iov[0].iov_base = &h;
        iov[0].iov_len = sizeof(h);
        iov[1].iov_base = (void *)rec_src;
        iov[1].iov_len = rec_len;
        niov = 2;
        for (i = 0; i < nbufs; i++) {
            segs[i].len = segs[i].flags == DEVHOST_SEG_IN ? segs[i].capacity : 0;
            iov[niov].iov_base = &segs[i];
            iov[niov].iov_len = sizeof(segs[i]);
            iov[niov + 1].iov_base = bufs[i].user;
            iov[niov + 1].iov_len = segs[i].len;
            niov += 2;
        }
        if (devhost_writev_full(fd, iov, (unsigned)niov, &sent) == 0)
            goto sent;
        if (errno != EFAULT || sent != 0) {
            *broken = 1;
            return EIO;
        }
        /* A fault, and nothing of the frame went. A record sent from where
         * it is faults as its checked copy would; a buffer is sent as far
         * as it reads, from checked copies. */
        if (rec_src != rec || nbufs == 0)
            return EFAULT;
    }
    if (rec_src != rec) {
        /* A record too long to go directly (none is) is copied first. */
        if (pid == 0)
            pid = own_pid();
        if (checked_copy(pid, rec, record, rec_size, 0) != rec_size)
            return EFAULT;
    }
    body = body_len <= sizeof(inline_body) ? inline_body : (uint8_t *)malloc(body_len ? body_len : 1);
    if (body == NULL)
        return ENOMEM;
    if (pid == 0)
        pid = own_pid();
    memcpy(body, rec, rec_len);
    pos = rec_len;
    for (i = 0; i < nbufs; i++) {
        devhost_seg_hdr s = segs[i];
        s.len = 0;
        if (s.flags == DEVHOST_SEG_IN)
            /* A buffer that ends in a fault is sent as far as it reads. */
            s.len = (uint32_t)checked_copy(pid, body + pos + sizeof(s), bufs[i].user, s.capacity, 0);
        memcpy(body + pos, &s, sizeof(s));
        pos += (uint32_t)sizeof(s) + s.len;
    }
    h.body_len = pos;
    if (devhost_write_full(fd, &h, sizeof(h), body, pos) != 0) {
        if (body != inline_body)
            free(body);
        *broken = 1;
        return EIO;
    }
    if (body != inline_body)
        free(body);
sent:
    r = reply_direct(fd, &pid, code, record, rec_len, bufs, nbufs, reply, sizeof(reply), &result);
    if (r != 0) {
        if (r < 0) {
            *broken = 1;
            return EIO;
        }
        return result;
    }
    /* One read takes the header and, mostly, the whole reply. */
    n = devhost_read_some(fd, reply, sizeof(h), sizeof(reply));
    if (n < (long)sizeof(h)) {
        *broken = 1;
        return EIO;
    }
    memcpy(&h, reply, sizeof(h));
    if (pid == 0 && h.nsegs != 0)
        pid = own_pid();
    if (devhost_hdr_check(&h, DEVHOST_MAGIC_REPLY) != 0 || h.code != code ||
        apply_reply(fd, pid, &h, reply + sizeof(h), (size_t)n - sizeof(h), record, rec_len, bufs,
                    nbufs, &result) != 0) {
        *broken = 1;
        return EIO;
    }
    return result;
}
