/* Client side of the driver host's socket. */
#define _GNU_SOURCE
#include "devhost_client.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include "devhost_wire.h"

/* process_vm_readv/writev on the own process (pid: ours, looked up once
 * per request: a request runs on one thread, which a fork does not carry
 * into the child) check every page and report a fault as a short count.
 * Where the system refuses them (seccomp), plain copies are used: the
 * caller's pointers are then trusted. */
static int s_unavailable;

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
    return checked_copy(getpid(), dst, user_src, len, 0);
}

size_t devhost_user_write(void *user_dst, const void *src, size_t len)
{
    return checked_copy(getpid(), (void *)src, user_dst, len, 1);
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

int devhost_client_call(int fd, uint32_t code, void *record, int *broken)
{
    const devhost_request_desc *d = devhost_request_find(code);
    uint32_t rec_size = d ? d->rec_size : 0;
    uint8_t rec[DEVHOST_RECORD_MAX];
    sent_buf bufs[DEVHOST_MAX_PTRS];
    uint32_t nbufs = 0;
    uint32_t rec_len = 0;
    size_t body_len;
    uint8_t *body;
    uint32_t pos, i;
    devhost_frame_hdr h;
    uint8_t reply[DEVHOST_REPLY_INLINE] __attribute__((aligned(8)));
    long n;
    int result = EIO;
    pid_t pid;

    if (*broken)
        return EIO;
    pid = getpid();
    if (rec_size && record != NULL) {
        if (checked_copy(pid, rec, record, rec_size, 0) != rec_size)
            return EFAULT;
        rec_len = rec_size;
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
        body_len += sizeof(devhost_seg_hdr);
        if (devhost_ptr_seg_flags(f, rec) == DEVHOST_SEG_IN)
            body_len += bufs[nbufs].capacity;
        nbufs++;
    }
    body = (uint8_t *)malloc(body_len ? body_len : 1);
    if (body == NULL)
        return ENOMEM;
    memcpy(body, rec, rec_len);
    pos = rec_len;
    for (i = 0; i < nbufs; i++) {
        devhost_seg_hdr s;
        memset(&s, 0, sizeof(s));
        s.region = bufs[i].f->ptr_off;
        s.flags = devhost_ptr_seg_flags(bufs[i].f, rec);
        s.capacity = bufs[i].capacity;
        if (s.flags == DEVHOST_SEG_IN)
            /* A buffer that ends in a fault is sent as far as it reads. */
            s.len = (uint32_t)checked_copy(pid, body + pos + sizeof(s), bufs[i].user, s.capacity, 0);
        memcpy(body + pos, &s, sizeof(s));
        pos += (uint32_t)sizeof(s) + s.len;
    }
    memset(&h, 0, sizeof(h));
    h.magic = DEVHOST_MAGIC_REQUEST;
    h.version = DEVHOST_WIRE_VERSION;
    h.nsegs = (uint16_t)nbufs;
    h.code = code;
    h.rec_len = rec_len;
    h.body_len = pos;
    if (devhost_write_full(fd, &h, sizeof(h), body, pos) != 0) {
        free(body);
        *broken = 1;
        return EIO;
    }
    free(body);
    /* One read takes the header and, mostly, the whole reply. */
    n = devhost_read_some(fd, reply, sizeof(h), sizeof(reply));
    if (n < (long)sizeof(h)) {
        *broken = 1;
        return EIO;
    }
    memcpy(&h, reply, sizeof(h));
    if (devhost_hdr_check(&h, DEVHOST_MAGIC_REPLY) != 0 || h.code != code ||
        apply_reply(fd, pid, &h, reply + sizeof(h), (size_t)n - sizeof(h), record, rec_len, bufs,
                    nbufs, &result) != 0) {
        *broken = 1;
        return EIO;
    }
    return result;
}
