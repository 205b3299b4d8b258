/* Marshalling table of the device requests and the stream helpers shared by
 * the driver host and its clients. */
#define _GNU_SOURCE
#include "devhost_wire.h"

#include <errno.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

/* Describes, for each request code, the record's size, the way it travels and the pointer field
   that names a user buffer, and moves frames over the socket for both ends. Callers look up a row,
   then size and flag segments with the devhost_ptr_ accessors, which reach into the record by
   offset. The reads that may wait long poll for a short time before they block, under one
   process-wide policy and reader count in s_spin. No state is kept per connection, so a caller
   must read a descriptor in order itself. */
#define PTR_NONE {{0, 0, 0, 0}}
/* Positional: pointer offset, length offset, direction offset, mode. The direction offset can be 0
   here because devhost_ptr_seg_flags returns for the fixed modes before it reads one. */
#define PTR(type, p, l, m) {{offsetof(type, p), offsetof(type, l), 0, m}}
#define PTR_DIR(type, p, l, d) \
    {{offsetof(type, p), offsetof(type, l), offsetof(type, d), DEVHOST_BUF_BY_DIRECTION}}

/* One row per request code, in code order. */
static const devhost_request_desc kRequests[] = {
    /* version numbers: filled without being read */
    {TOVK_GET_VERSION, "TOVK_GET_VERSION", sizeof(tovk_ver), DEVHOST_REC_OUT, 0, PTR_NONE},
    /* port reads copy the value back, port writes do not */
    {TOVK_INW, "TOVK_INW", sizeof(tovk_io), DEVHOST_REC_INOUT, 0, PTR_NONE},
    {TOVK_OUTW, "TOVK_OUTW", sizeof(tovk_io), DEVHOST_REC_IN, 0, PTR_NONE},
    {TOVK_INB, "TOVK_INB", sizeof(tovk_io), DEVHOST_REC_INOUT, 0, PTR_NONE},
    {TOVK_OUTB, "TOVK_OUTB", sizeof(tovk_io), DEVHOST_REC_IN, 0, PTR_NONE},
    {TOVK_IND, "TOVK_IND", sizeof(tovk_io), DEVHOST_REC_INOUT, 0, PTR_NONE},
    {TOVK_OUTD, "TOVK_OUTD", sizeof(tovk_io), DEVHOST_REC_IN, 0, PTR_NONE},
    /* the ring is copied out to `history`, sized by the caller's historysize */
    {TOVK_GETHISTORY, "TOVK_GETHISTORY", sizeof(gethistory_buf), DEVHOST_REC_INOUT, 1,
     PTR(gethistory_buf, history, historysize, DEVHOST_BUF_OUT)},
    {TOVK_CLEAR_HISTORY, "TOVK_CLEAR_HISTORY", sizeof(gethistory_buf), DEVHOST_REC_IN, 0, PTR_NONE},
    {TOVK_DEBUG, "TOVK_DEBUG", 0, DEVHOST_REC_NONE, 0, PTR_NONE},
    {TOVK_SESSION_CREATE, "TOVK_SESSION_CREATE", sizeof(tovk_session_create_destroy),
     DEVHOST_REC_INOUT, 0, PTR_NONE},
    {TOVK_SESSION_DESTROY, "TOVK_SESSION_DESTROY", sizeof(tovk_session_create_destroy),
     DEVHOST_REC_INOUT, 0, PTR_NONE},
    /* a send reads msg_len bytes (a packet, or bulk data); a receive writes
     * at most msg_len bytes */
    {TOVK_MSG_SEND, "TOVK_MSG_SEND", sizeof(tovk_send_rcv), DEVHOST_REC_INOUT, 1,
     PTR(tovk_send_rcv, msg, msg_len, DEVHOST_BUF_IN)},
    {TOVK_MSG_RECEIVE, "TOVK_MSG_RECEIVE", sizeof(tovk_send_rcv), DEVHOST_REC_INOUT, 1,
     PTR(tovk_send_rcv, msg, msg_len, DEVHOST_BUF_OUT)},
    {TOVK_ADDRESS_ASSOC, "TOVK_ADDRESS_ASSOC", sizeof(tovk_addr_assoc), DEVHOST_REC_INOUT, 0,
     PTR_NONE},
    {TOVK_CLEAR_OUTPUT, "TOVK_CLEAR_OUTPUT", sizeof(tovk_clear_io), DEVHOST_REC_INOUT, 0, PTR_NONE},
    /* direction 0 writes the buffer to the module, 1 reads it back */
    {TOVK_DIRECT_XFER, "TOVK_DIRECT_XFER", sizeof(tovk_direct_xfer), DEVHOST_REC_INOUT, 1,
     PTR_DIR(tovk_direct_xfer, buf, buf_len, direction)},
    {TOVK_ALLOW_UNLOAD, "TOVK_ALLOW_UNLOAD", 0, DEVHOST_REC_NONE, 0, PTR_NONE},
    {TOVK_MODULE_INFO, "TOVK_MODULE_INFO", sizeof(tovk_mod_info), DEVHOST_REC_INOUT, 0, PTR_NONE},
    {TOVK_MODULE_RECONFIG, "TOVK_MODULE_RECONFIG", sizeof(tovk_mod_reconfig), DEVHOST_REC_INOUT, 0,
     PTR_NONE},
    {TOVK_ADDRESS_CHECK, "TOVK_ADDRESS_CHECK", sizeof(tovk_addr_check), DEVHOST_REC_INOUT, 0,
     PTR_NONE},
    {TOVK_MODULE_RESET, "TOVK_MODULE_RESET", sizeof(tovk_mod_reset), DEVHOST_REC_INOUT, 0, PTR_NONE},
    {TOVK_MODULE_DEACTIVATE, "TOVK_MODULE_DEACTIVATE", sizeof(tovk_mod_deactivate),
     DEVHOST_REC_INOUT, 0, PTR_NONE},
    {TOVK_MODULE_CONFIG_SPECS, "TOVK_MODULE_CONFIG_SPECS", sizeof(tovk_mod_config_specs),
     DEVHOST_REC_INOUT, 0, PTR_NONE},
    {TOVK_FLOW_CTRL_FWD, "TOVK_FLOW_CTRL_FWD", sizeof(tovk_flow_ctrl_forwarding), DEVHOST_REC_INOUT,
     0, PTR_NONE},
    {TOVK_MSG_SEND_ASYNC, "TOVK_MSG_SEND_ASYNC", sizeof(tovk_send_rcv), DEVHOST_REC_INOUT, 1,
     PTR(tovk_send_rcv, msg, msg_len, DEVHOST_BUF_IN)},
    {TOVK_MSG_RECEIVE_ASYNC, "TOVK_MSG_RECEIVE_ASYNC", sizeof(tovk_send_rcv), DEVHOST_REC_INOUT, 1,
     PTR(tovk_send_rcv, msg, msg_len, DEVHOST_BUF_OUT)},
    {TOVK_ASYNC_CANCEL, "TOVK_ASYNC_CANCEL", sizeof(tovk_async_cancel), DEVHOST_REC_INOUT, 0,
     PTR_NONE},
    {TOVK_CLEAR_INPUT, "TOVK_CLEAR_INPUT", sizeof(tovk_clear_io), DEVHOST_REC_INOUT, 0, PTR_NONE},
    {TOVK_PARAMS_RECONFIG, "TOVK_PARAMS_RECONFIG", 0, DEVHOST_REC_NONE, 0, PTR_NONE},
    /* tick rate and counter: filled without being read */
    {TOVK_GET_TIME_INFO, "TOVK_GET_TIME_INFO", sizeof(tovk_time_info), DEVHOST_REC_OUT, 0, PTR_NONE},
    {TOVK_DRIVER_REINIT, "TOVK_DRIVER_REINIT", 0, DEVHOST_REC_NONE, 0, PTR_NONE},
    /* the text is read from `history`, historysize bytes */
    {TOVK_ADDUSERHISTORY, "TOVK_ADDUSERHISTORY", sizeof(gethistory_buf), DEVHOST_REC_IN, 1,
     PTR(gethistory_buf, history, historysize, DEVHOST_BUF_IN)},
    {TOVK_DISABLEHISTORY, "TOVK_DISABLEHISTORY", 0, DEVHOST_REC_NONE, 0, PTR_NONE},
};
/* This checks the number of rows; their order has to be kept by hand, since devhost_request_find
   uses the code as an index and does not compare it with the row's own. */
_Static_assert(sizeof(kRequests) / sizeof(kRequests[0]) == TOVK_IOCTL_COUNT,
               "one row per request code");
/* The client copies records into a fixed array of DEVHOST_RECORD_MAX bytes. A new record type
   larger than tovk_mod_info needs its own assertion. */
_Static_assert(sizeof(tovk_mod_info) <= DEVHOST_RECORD_MAX, "records fit the frame's record");

const devhost_request_desc *devhost_request_at(uint32_t index)
{
    return index < TOVK_IOCTL_COUNT ? &kRequests[index] : NULL;
}

/* Codes are consecutive, so TOVK_IOCTL_FIRST + 3 is row 3, TOVK_INB. The range check must come
   first: a smaller code would wrap to a huge index. */
const devhost_request_desc *devhost_request_find(uint32_t code)
{
    if (code < TOVK_IOCTL_FIRST || code > TOVK_IOCTL_LAST)
        return NULL;
    return &kRequests[code - TOVK_IOCTL_FIRST];
}

/* Directions are the driver's: the bytes of an IN buffer travel with the request, while for an OUT
   buffer the client sends only its capacity. */
uint16_t devhost_ptr_seg_flags(const devhost_ptr_field *f, const void *record)
{
    if (f->mode == DEVHOST_BUF_IN)
        return DEVHOST_SEG_IN;
    if (f->mode == DEVHOST_BUF_OUT)
        return DEVHOST_SEG_OUT;
    int32_t dir;
    memcpy(&dir, (const uint8_t *)record + f->dir_off, sizeof(dir));
    /* Any nonzero direction, not just 1, marks a buffer the driver writes. */
    return dir == 0 ? DEVHOST_SEG_IN : DEVHOST_SEG_OUT;
}

/* Takes the field as 8 bytes wide; memcpy makes the read valid at whatever alignment the record
   has. */
uint64_t devhost_ptr_get(const devhost_ptr_field *f, const void *record)
{
    uint64_t v;
    memcpy(&v, (const uint8_t *)record + f->ptr_off, sizeof(v));
    return v;
}

void devhost_ptr_put(const devhost_ptr_field *f, void *record, uint64_t value)
{
    memcpy((uint8_t *)record + f->ptr_off, &value, sizeof(value));
}

/* Read as unsigned, so a length field holding -1 comes back as 4294967295; devhost_client_call
   cuts such a value to DEVHOST_REGION_MAX. */
uint32_t devhost_ptr_len(const devhost_ptr_field *f, const void *record)
{
    uint32_t v;
    memcpy(&v, (const uint8_t *)record + f->len_off, sizeof(v));
    return v;
}

/* Loops because a stream may deliver a frame in pieces. Gives 1 when all len bytes came, 0 when
   the peer closed before the first, and -1 on an error or a close partway, so an end between
   frames can be told from a cut frame. */
int devhost_read_full(int fd, void *buf, size_t len)
{
    uint8_t *p = (uint8_t *)buf;
    size_t got = 0;
    while (got < len) {
        ssize_t n = recv(fd, p + got, len - got, 0);
        if (n > 0) {
            got += (size_t)n;
            continue;
        }
        if (n == 0)
            return got == 0 ? 0 : -1;
        if (errno == EINTR)
            continue;
        return -1;
    }
    return 1;
}

/* Polling before blocking: see devhost_spin_ns. */
#define DEVHOST_SPIN_DEFAULT_US 100u
/* A setting of 5000 is cut to this, one millisecond of polling per wait. */
#define DEVHOST_SPIN_MAX_US 1000u
#define DEVHOST_SPIN_ENV "VARNEL_SPIN_US"

/* The process-wide polling policy, worked out once. */
static struct {
    int once;           /* 0 not yet, 1 being worked out, 2 set */
    uint64_t spin_ns;
    int cap;            /* readers that may poll at one time */
    /* Raised before it is compared with cap, so it may briefly exceed cap; whoever raised it must
       lower it on every path. */
    int polling;        /* readers polling now */
} s_spin;

/* The thread that moves once from 0 to 1 does the work, a single time per process: later changes
   to the environment or the affinity have no effect. */
static void spin_policy(void)
{
    cpu_set_t set;
    int cpus = 1;
    unsigned long us = DEVHOST_SPIN_DEFAULT_US;
    const char *env;
    int expect = 0;

    if (__atomic_load_n(&s_spin.once, __ATOMIC_ACQUIRE) == 2)
        return;
    if (!__atomic_compare_exchange_n(&s_spin.once, &expect, 1, 0, __ATOMIC_ACQ_REL,
                                     __ATOMIC_ACQUIRE)) {
        /* Another thread works it out: do not poll meanwhile. */
        return;
    }
    /* Counts the processors this thread may run on, not those installed. A failure leaves 1, which
       turns polling off below. */
    if (sched_getaffinity(0, sizeof(set), &set) == 0)
        cpus = CPU_COUNT(&set);
    env = getenv(DEVHOST_SPIN_ENV);
    /* strtoul accepts a sign, and "-1" would come back as a huge number and be taken as the
       maximum, so the first character must be a digit. */
    if (env != NULL && *env >= '0' && *env <= '9') {
        char *end = NULL;
        unsigned long v = strtoul(env, &end, 10);
        /* A value that is not a plain number leaves the default. */
        if (end != env && *end == '\0')
            us = v > DEVHOST_SPIN_MAX_US ? DEVHOST_SPIN_MAX_US : v;
    }
    /* On a single processor a polling reader would only hold up the writer. With 8 processors and
       the default, spin_ns is 100000 and cap is 4. */
    s_spin.spin_ns = cpus > 1 ? (uint64_t)us * 1000u : 0;
    s_spin.cap = cpus / 2 > 0 ? cpus / 2 : 1;
    /* Stored last, with release order, so that a thread that sees 2 also sees spin_ns and cap. */
    __atomic_store_n(&s_spin.once, 2, __ATOMIC_RELEASE);
}

uint64_t devhost_spin_ns(void)
{
    spin_policy();
    return __atomic_load_n(&s_spin.once, __ATOMIC_ACQUIRE) == 2 ? s_spin.spin_ns : 0;
}

static uint64_t mono_ns(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}

/* Polls for data without blocking for up to the spin time: the count read,
 * 0 at end of stream, -1 with errno (EAGAIN: nothing came, block now). */
static long recv_polling(int fd, uint8_t *p, size_t len, int flags)
{
    uint64_t spin = devhost_spin_ns();
    uint64_t end;
    long n;

    /* Adding first and comparing the result keeps two readers from both taking the last place. One
       that is over the cap gives its place back and reports EAGAIN, which sends the caller on to
       its blocking read. */
    if (spin == 0 || __atomic_add_fetch(&s_spin.polling, 1, __ATOMIC_RELAXED) > s_spin.cap) {
        if (spin != 0)
            __atomic_sub_fetch(&s_spin.polling, 1, __ATOMIC_RELAXED);
        errno = EAGAIN;
        return -1;
    }
    end = mono_ns() + spin;
    for (;;) {
        n = (long)recv(fd, p, len, flags | MSG_DONTWAIT);
        if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
            break;
        if (mono_ns() >= end) {
            /* The last attempt may have ended in EINTR; callers are to see EAGAIN when the time is
               up. */
            errno = EAGAIN;
            break;
        }
        /* A task ready on this processor (maybe the very writer we wait
         * for) runs first. */
        sched_yield();
    }
    __atomic_sub_fetch(&s_spin.polling, 1, __ATOMIC_RELAXED);
    return n;
}

/* Returns once min bytes are in, but asks for as many as fit: with min 16 and cap 4096, a queued
   reply of 100 bytes comes back whole as 100. Bytes beyond min have left the stream, so the caller
   must use them. */
long devhost_read_some(int fd, void *buf, size_t min, size_t cap)
{
    uint8_t *p = (uint8_t *)buf;
    size_t got = 0;
    int polled = 0;

    /* A min of 0 would return 0, which means end of stream, and a min above cap could not be met. */
    if (min == 0 || min > cap) {
        errno = EINVAL;
        return -1;
    }
    while (got < min) {
        long n;
        if (!polled) {
            /* Poll once per call: what is already there, or what comes
             * within the spin time. */
            polled = 1;
            n = recv_polling(fd, p + got, cap - got, 0);
            /* With polled now set, the next round blocks in recv. */
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                continue;
        } else {
            n = (long)recv(fd, p + got, cap - got, 0);
        }
        if (n > 0) {
            got += (size_t)n;
            continue;
        }
        if (n == 0)
            return got == 0 ? 0 : -1;
        if (errno == EINTR)
            continue;
        return -1;
    }
    return (long)got;
}

/* The bytes stay queued for the next read. One look is returned however short it is, so the caller
   must check the count before using a header. */
long devhost_peek_some(int fd, void *buf, size_t cap)
{
    long n;

    if (cap == 0) {
        errno = EINVAL;
        return -1;
    }
    n = recv_polling(fd, (uint8_t *)buf, cap, MSG_PEEK);
    if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
        return n;
    for (;;) {
        n = (long)recv(fd, buf, cap, MSG_PEEK);
        if (n >= 0 || errno != EINTR)
            return n;
    }
}

/* One recvmsg with the credentials of its bytes. */
static long recv_cred(int fd, void *buf, size_t cap, int flags, devhost_sender *who)
{
    struct iovec iov = {buf, cap};
    union {
        struct cmsghdr align;
        uint8_t b[CMSG_SPACE(sizeof(struct ucred))];
    } ctl;
    struct msghdr mh;
    struct cmsghdr *cm;
    long n;

    memset(&mh, 0, sizeof(mh));
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = ctl.b;
    mh.msg_controllen = sizeof(ctl.b);
    /* Close-on-exec keeps a received descriptor from passing to a program started by another
       thread before it is closed below. */
    n = (long)recvmsg(fd, &mh, flags | MSG_CMSG_CLOEXEC);
    if (n <= 0)
        return n;
    /* Set before the walk, so that data without credentials gives pid 0 and ids of all ones
       instead of the previous sender's values. */
    who->pid = 0;
    who->uid = (uint32_t)-1;
    who->gid = (uint32_t)-1;
    for (cm = CMSG_FIRSTHDR(&mh); cm != NULL; cm = CMSG_NXTHDR(&mh, cm)) {
        if (cm->cmsg_level == SOL_SOCKET && cm->cmsg_type == SCM_CREDENTIALS &&
            cm->cmsg_len >= CMSG_LEN(sizeof(struct ucred))) {
            struct ucred uc;
            memcpy(&uc, CMSG_DATA(cm), sizeof(uc));
            who->pid = uc.pid;
            who->uid = uc.uid;
            who->gid = uc.gid;
        } else if (cm->cmsg_level == SOL_SOCKET && cm->cmsg_type == SCM_RIGHTS) {
            /* Descriptors are never part of a request: closed unseen. */
            size_t k, nfd = (cm->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (k = 0; k < nfd; k++) {
                int d;
                memcpy(&d, CMSG_DATA(cm) + k * sizeof(int), sizeof(d));
                close(d);
            }
        }
    }
    return n;
}

/* Takes one chunk of whatever is there and reports its sender. A negative timeout_ms waits without
   limit; otherwise the deadline is fixed before the polling, so the spin time counts towards it. */
long devhost_recv_chunk(int fd, void *buf, size_t cap, int spin, int timeout_ms, devhost_sender *who)
{
    uint64_t end = timeout_ms >= 0 ? mono_ns() + (uint64_t)timeout_ms * 1000000u : 0;
    long n;

    if (cap == 0) {
        errno = EINVAL;
        return -1;
    }
    if (spin) {
        uint64_t ns = devhost_spin_ns();
        if (ns != 0 && __atomic_add_fetch(&s_spin.polling, 1, __ATOMIC_RELAXED) <= s_spin.cap) {
            uint64_t stop = mono_ns() + ns;
            for (;;) {
                n = recv_cred(fd, buf, cap, MSG_DONTWAIT, who);
                if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
                    break;
                if (mono_ns() >= stop)
                    break;
                sched_yield();
            }
            __atomic_sub_fetch(&s_spin.polling, 1, __ATOMIC_RELAXED);
            if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
                return n;
        } else if (ns != 0) {
            /* With ns at 0 the count was not raised, so only a reader turned away by the cap
               lowers it here. */
            __atomic_sub_fetch(&s_spin.polling, 1, __ATOMIC_RELAXED);
        }
    }
    for (;;) {
        if (timeout_ms >= 0) {
            struct pollfd pf = {fd, POLLIN, 0};
            uint64_t now = mono_ns();
            int r;
            if (now >= end) {
                errno = ETIMEDOUT;
                return -1;
            }
            /* Rounded up to whole milliseconds: with 300000 ns left this waits 1 ms, where
               rounding down would give 0 and a busy loop until the deadline. */
            r = poll(&pf, 1, (int)((end - now + 999999u) / 1000000u));
            if (r < 0 && errno != EINTR)
                return -1;
            if (r <= 0)
                continue;
            /* Another reader may have taken the data since poll returned, and a blocking read
               could outlast the deadline. EAGAIN leads back to poll with the time that is left. */
            n = recv_cred(fd, buf, cap, MSG_DONTWAIT, who);
        } else {
            n = recv_cred(fd, buf, cap, 0, who);
        }
        if (n >= 0)
            return n;
        if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)
            return -1;
    }
}

/* The bound is the record plus, per pointer, a segment header and, unless the mode is OUT, a full
   region. A by-direction buffer counts in full, because the direction is known only from the
   record. An unknown code or one without a record gives 0. */
uint32_t devhost_request_body_max(uint32_t code)
{
    const devhost_request_desc *d = devhost_request_find(code);
    uint32_t max, i;

    if (d == NULL || d->rec_size == 0)
        return 0;
    max = d->rec_size;
    for (i = 0; i < d->nptrs; i++) {
        max += (uint32_t)sizeof(devhost_seg_hdr);
        if (d->ptrs[i].mode != DEVHOST_BUF_OUT)
            max += DEVHOST_REGION_MAX;
    }
    return max;
}

/* Advances the entries of iov in place, so the array cannot be used again after the call. *sent is
   set on failure too: devhost_client_call needs it to tell a fault with nothing sent from a frame
   cut partway. */
int devhost_writev_full(int fd, struct iovec *iov, unsigned n, size_t *sent)
{
    unsigned idx = 0;
    size_t total = 0;
    int r = 0;

    while (idx < n) {
        struct msghdr mh;
        ssize_t w;
        size_t left;
        if (iov[idx].iov_len == 0) {
            idx++;
            continue;
        }
        memset(&mh, 0, sizeof(mh));
        mh.msg_iov = &iov[idx];
        mh.msg_iovlen = (size_t)(n - idx);
        /* MSG_NOSIGNAL makes a closed peer an EPIPE error instead of a signal that ends the
           process by default. */
        w = sendmsg(fd, &mh, MSG_NOSIGNAL);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            r = -1;
            break;
        }
        total += (size_t)w;
        left = (size_t)w;
        /* With entries of 32, 100 and 16 bytes and 50 sent, the first is dropped and the second
           keeps its last 82 bytes. */
        while (idx < n && left >= iov[idx].iov_len) {
            left -= iov[idx].iov_len;
            idx++;
        }
        if (idx < n) {
            iov[idx].iov_base = (uint8_t *)iov[idx].iov_base + left;
            iov[idx].iov_len -= left;
        }
    }
    if (sent != NULL)
        *sent = total;
    return r;
}

int devhost_write_full(int fd, const void *a, size_t alen, const void *b, size_t blen)
{
    struct iovec iov[2] = {{(void *)a, alen}, {(void *)b, blen}};

    return devhost_writev_full(fd, iov, 2, NULL);
}

/* Must pass before body_len is used to allocate or read, as it bounds that length. The segment
   count, record length and code are left to the caller. */
int devhost_hdr_check(const devhost_frame_hdr *h, uint32_t magic)
{
    if (h->magic != magic || h->version != DEVHOST_WIRE_VERSION)
        return -1;
    if (h->body_len > DEVHOST_FRAME_MAX)
        return -1;
    return 0;
}
