/* The client the qemu guest runs against the loaded varnel.ko: two
 * processes on /dev/varnel. The parent registers itself as a virtual
 * module, the child opens a datagram session; the parent sends the child
 * one packet, the child checks it and answers, and the parent receives the
 * answer. Exit 0 when every step worked; each failing step prints one line.
 * Built static, so the guest needs nothing but this file and busybox. */
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "varnel_ioctl.h"

#define VM_MODULE 0x30
#define PAYLOAD "varnel-vm one packet"

static int fail(const char *what, int err)
{
    printf("VARNEL-VM: %s failed (%d)\n", what, err);
    fflush(stdout);
    return 1;
}

static int req(int fd, unsigned long code, void *rec, uint32_t *err, const char *what)
{
    if (ioctl(fd, code, rec) < 0)
        return fail(what, -1);
    if (err && *err != 0)
        return fail(what, (int)*err);
    return 0;
}

/* A packet with one DATA command holding the payload. */
static uint32_t packet(uint8_t *b, m_tovk_addr dest, m_tovk_addr reply)
{
    uint32_t body = (uint32_t)sizeof(PAYLOAD);
    uint32_t command = 1 + body, length = 9 + 2 + command;

    b[0] = (uint8_t)length;
    b[1] = (uint8_t)(length >> 8);
    b[2] = 0x04;
    memcpy(b + 3, &dest, 4);
    memcpy(b + 7, &reply, 4);
    b[11] = (uint8_t)command;
    b[12] = (uint8_t)(command >> 8);
    b[13] = 3; /* DATA */
    memcpy(b + 14, PAYLOAD, body);
    return 2 + length;
}

static int send_to(int fd, uint32_t h, m_tovk_addr dest, m_tovk_addr reply)
{
    uint8_t b[64];
    tovk_send_rcv r;

    memset(&r, 0, sizeof(r));
    r.hSession = h;
    r.msg = b;
    r.msg_len = packet(b, dest, reply);
    return req(fd, TOVK_MSG_SEND, &r, &r.err, "MSG_SEND");
}

/* Receives until a packet from `from` carries the payload (the router may
 * send a virtual module its own requests first). */
static int receive_from(int fd, uint32_t h, m_tovk_addr from)
{
    int i;

    for (i = 0; i < 16; i++) {
        uint8_t b[1100];
        tovk_send_rcv r;

        memset(&r, 0, sizeof(r));
        r.hSession = h;
        r.msg = b;
        r.msg_len = sizeof(b);
        r.timeout = 10000;
        if (req(fd, TOVK_MSG_RECEIVE, &r, &r.err, "MSG_RECEIVE"))
            return 1;
        if (r.msg_len >= 14 + sizeof(PAYLOAD) && memcmp(b + 7, &from, 4) == 0 &&
            memcmp(b + 14, PAYLOAD, sizeof(PAYLOAD)) == 0)
            return 0;
    }
    return fail("the expected packet", 0);
}

static int session(int fd, m_tovk_addr want, uint32_t options, tovk_session_create_destroy *sc)
{
    memset(sc, 0, sizeof(*sc));
    sc->our_addr = want;
    sc->options = options;
    return req(fd, TOVK_SESSION_CREATE, sc, &sc->err, "SESSION_CREATE");
}

int main(void)
{
    int up[2], addr[2], status = 0, rc = 0;
    m_tovk_addr vm = {0, 0, VM_MODULE, 0}, app = {0, 0, 0, 0}; /* app: the driver picks a dense address */
    tovk_session_create_destroy mine;
    tovk_ver ver;
    pid_t child;
    int fd;

    setvbuf(stdout, 0, _IONBF, 0);
    if (pipe(up) != 0 || pipe(addr) != 0)
        return fail("pipe", 0);
    child = fork();
    if (child == 0) {
        tovk_session_create_destroy sc;
        m_tovk_addr parent;

        close(addr[0]);
        close(up[1]);
        fd = open(VARNEL_DEVICE_NODE, O_RDWR);
        if (fd < 0)
            return fail("child open", 0);
        if (session(fd, app, 0, &sc))
            return 1;
        if (write(addr[1], &sc.our_addr, 4) != 4 || read(up[0], &parent, 4) != 4)
            return fail("child pipe", 0);
        if (parent.mm_bModule == 0)
            return 1; /* the parent failed and said so */
        if (receive_from(fd, sc.hSession, parent) || send_to(fd, sc.hSession, parent, sc.our_addr))
            return 1;
        close(fd);
        return 0;
    }
    /* Each side keeps only its own pipe ends, so a side that ends early
     * gives the other an end of file rather than a wait for ever. */
    close(addr[1]);
    close(up[0]);
    fd = open(VARNEL_DEVICE_NODE, O_RDWR);
    if (fd < 0)
        return fail("open", 0);
    memset(&ver, 0, sizeof(ver));
    if (req(fd, TOVK_GET_VERSION, &ver, &ver.err, "GET_VERSION"))
        rc = 1;
    else if (ver.ioctl_interface_ver != TOVK_IOCTL_INTERFACE_VER || ver.pkt_ver != 1)
        rc = fail("version", (int)ver.ioctl_interface_ver);
    if (rc == 0 && session(fd, vm, 0x4u /* virtual module */, &mine))
        rc = 1;
    if (rc == 0) {
        m_tovk_addr peer;

        if (read(addr[0], &peer, 4) != 4 || write(up[1], &mine.our_addr, 4) != 4)
            rc = fail("pipe", 0);
        else if (send_to(fd, mine.hSession, peer, mine.our_addr) || receive_from(fd, mine.hSession, peer))
            rc = 1;
    } else {
        m_tovk_addr none = {0, 0, 0, 0};
        (void)!write(up[1], &none, 4);
    }
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        rc = fail("the child", status);
    close(fd);
    if (rc == 0)
        printf("VARNEL-VM: the virtual module and the session exchanged one packet each way\n");
    return rc;
}
