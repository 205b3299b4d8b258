/* Marshalling table of the device requests and the stream helpers shared by
 * the driver host and its clients. */
#define _GNU_SOURCE
#include "devhost_wire.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#define PTR_NONE {{0, 0, 0, 0}}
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
_Static_assert(sizeof(kRequests) / sizeof(kRequests[0]) == TOVK_IOCTL_COUNT,
               "one row per request code");
_Static_assert(sizeof(tovk_mod_info) <= DEVHOST_RECORD_MAX, "records fit the frame's record");

const devhost_request_desc *devhost_request_at(uint32_t index)
{
    return index < TOVK_IOCTL_COUNT ? &kRequests[index] : NULL;
}

const devhost_request_desc *devhost_request_find(uint32_t code)
{
    if (code < TOVK_IOCTL_FIRST || code > TOVK_IOCTL_LAST)
        return NULL;
    return &kRequests[code - TOVK_IOCTL_FIRST];
}

uint16_t devhost_ptr_seg_flags(const devhost_ptr_field *f, const void *record)
{
    if (f->mode == DEVHOST_BUF_IN)
        return DEVHOST_SEG_IN;
    if (f->mode == DEVHOST_BUF_OUT)
        return DEVHOST_SEG_OUT;
    int32_t dir;
    memcpy(&dir, (const uint8_t *)record + f->dir_off, sizeof(dir));
    return dir == 0 ? DEVHOST_SEG_IN : DEVHOST_SEG_OUT;
}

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

uint32_t devhost_ptr_len(const devhost_ptr_field *f, const void *record)
{
    uint32_t v;
    memcpy(&v, (const uint8_t *)record + f->len_off, sizeof(v));
    return v;
}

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

int devhost_write_full(int fd, const void *a, size_t alen, const void *b, size_t blen)
{
    struct iovec iov[2] = {{(void *)a, alen}, {(void *)b, blen}};
    int idx = 0;
    while (idx < 2) {
        if (iov[idx].iov_len == 0) {
            idx++;
            continue;
        }
        struct msghdr mh;
        memset(&mh, 0, sizeof(mh));
        mh.msg_iov = &iov[idx];
        mh.msg_iovlen = (size_t)(2 - idx);
        ssize_t n = sendmsg(fd, &mh, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        size_t left = (size_t)n;
        while (idx < 2 && left >= iov[idx].iov_len) {
            left -= iov[idx].iov_len;
            iov[idx].iov_len = 0;
            idx++;
        }
        if (idx < 2) {
            iov[idx].iov_base = (uint8_t *)iov[idx].iov_base + left;
            iov[idx].iov_len -= left;
        }
    }
    return 0;
}

int devhost_hdr_check(const devhost_frame_hdr *h, uint32_t magic)
{
    if (h->magic != magic || h->version != DEVHOST_WIRE_VERSION)
        return -1;
    if (h->body_len > DEVHOST_FRAME_MAX)
        return -1;
    return 0;
}
