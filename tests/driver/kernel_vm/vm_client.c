/* The client the qemu guest runs against the loaded varnel.ko: two
 * processes on /dev/varnel. The parent registers itself as a virtual
 * module, the child opens a datagram session; the parent sends the child
 * one packet, the child checks it and answers, and the parent receives the
 * answer. Then two cases of a descriptor that outlives its opener:
 *  - inherit: P opens, registers a virtual module, forks C and exits; C's
 *    close is the last one and frees P's module, so a new process can
 *    register the same module;
 *  - recycled pid: while C still holds the descriptor P opened, P's pid is
 *    forced (ns_last_pid) onto a process running as uid 1000: its requests
 *    on P's session are refused as a bad handle, C's still work;
 * a reply address bound whole to its sender: a process beside another on
 * the same channel of a module, at another facility, cannot send with the
 * other's address; and a user history line written and read back.
 * Exit 0 when every step worked; each failing step prints one line.
 * Built static, so the guest needs nothing but this file and busybox. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "varnel_ioctl.h"

#define VM_MODULE 0x30
#define VM_MODULE_INHERIT 0x31
#define VM_MODULE_RECYCLE 0x32
#define STS_SESSIONHANDLEBAD 7u
#define STS_ADDRESS_INVALID 21u
#define OTHER_UID 1000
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

/* A send's err (or 0xFFFFFFFF when the request itself failed). */
static uint32_t send_err(int fd, uint32_t h, m_tovk_addr dest, m_tovk_addr reply)
{
    uint8_t b[64];
    tovk_send_rcv r;

    memset(&r, 0, sizeof(r));
    r.hSession = h;
    r.msg = b;
    r.msg_len = packet(b, dest, reply);
    if (ioctl(fd, TOVK_MSG_SEND, &r) < 0)
        return 0xFFFFFFFFu;
    return r.err;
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

/* Case "inherit": the opener exits while its child holds the descriptor;
 * the child's close is the file's release and closes for the opener. */
static int case_inherit(void)
{
    int gate[2], done[2], status = 0, fd;
    m_tovk_addr vm = {0, 0, VM_MODULE_INHERIT, 0};
    tovk_session_create_destroy sc;
    char c = 0;
    pid_t p;

    if (pipe(gate) != 0 || pipe(done) != 0)
        return fail("inherit pipe", 0);
    p = fork();
    if (p == 0) {
        close(gate[1]);
        close(done[0]);
        fd = open(VARNEL_DEVICE_NODE, O_RDWR);
        if (fd < 0 || session(fd, vm, 0x4u, &sc))
            _exit(fail("inherit: the opener's virtual module", 0));
        if (fork() == 0) {
            /* C: wait until P is gone, then drop the last reference. */
            if (read(gate[0], &c, 1) != 1)
                _exit(1);
            close(fd);
            c = 1;
            _exit(write(done[1], &c, 1) == 1 ? 0 : 1);
        }
        _exit(0);
    }
    close(gate[0]);
    close(done[1]);
    if (p < 0 || waitpid(p, &status, 0) != p || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return fail("inherit: the opener", status);
    if (write(gate[1], &c, 1) != 1 || read(done[0], &c, 1) != 1 || c != 1)
        return fail("inherit: the child's close", 0);
    close(gate[1]);
    close(done[0]);
    fd = open(VARNEL_DEVICE_NODE, O_RDWR);
    if (fd < 0)
        return fail("inherit open", 0);
    if (session(fd, vm, 0x4u, &sc)) {
        close(fd);
        return fail("inherit: the module registered again after the last close", 0);
    }
    close(fd);
    return 0;
}

/* Case "reply address": P holds {19, 1, 0x81} and a receiving session; C
 * holds {20, 1, 0x81}. C's send with P's address as its reply address is
 * refused, one as itself arrives (and is the only one P receives). */
static int case_reply_address(void)
{
    m_tovk_addr held = {19, 1, 0x81, 0}, rx = {3, 4, 0x50, 0}, beside = {20, 1, 0x81, 0};
    tovk_session_create_destroy h, r;
    int fd = open(VARNEL_DEVICE_NODE, O_RDWR), status = 0, rc = 0;
    pid_t p;

    if (fd < 0)
        return fail("reply: open", 0);
    if (session(fd, held, 0, &h) || session(fd, rx, 0, &r)) {
        close(fd);
        return 1;
    }
    held = h.our_addr;
    beside.mm_bMachine = held.mm_bMachine;
    p = fork();
    if (p == 0) {
        tovk_session_create_destroy c;
        uint32_t e;
        int cfd = open(VARNEL_DEVICE_NODE, O_RDWR);

        if (cfd < 0 || session(cfd, beside, 0, &c))
            _exit(fail("reply: the child's session", 0));
        e = send_err(cfd, c.hSession, r.our_addr, held);
        if (e != STS_ADDRESS_INVALID)
            _exit(fail("reply: a send with another process's address beside it was not refused", (int)e));
        if (send_to(cfd, c.hSession, r.our_addr, c.our_addr))
            _exit(1);
        close(cfd);
        _exit(0);
    }
    if (p < 0 || waitpid(p, &status, 0) != p || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        rc = fail("reply: the child", status);
    if (rc == 0 && receive_from(fd, r.hSession, beside))
        rc = 1;
    close(fd);
    return rc;
}

/* A user history line written and read back from the driver's history:
 * both requests copy user memory, never under the driver lock (the glue
 * warns if they did, and the run fails on the warning). */
static int case_history(void)
{
    static char ring[256 * 1024];
    char text[] = "VARNEL-VM user history line";
    gethistory_buf h;
    int fd = open(VARNEL_DEVICE_NODE, O_RDWR), rc = 0;

    if (fd < 0)
        return fail("history open", 0);
    memset(&h, 0, sizeof(h));
    h.history = text;
    h.historysize = (uint32_t)strlen(text);
    if (req(fd, TOVK_ADDUSERHISTORY, &h, &h.err, "ADDUSERHISTORY"))
        rc = 1;
    memset(&h, 0, sizeof(h));
    h.module = VARNEL_HIST_MODULE_DRIVER;
    h.history = ring;
    h.historysize = sizeof(ring);
    if (rc == 0 && req(fd, TOVK_GETHISTORY, &h, &h.err, "GETHISTORY"))
        rc = 1;
    if (rc == 0 && (h.historysize > sizeof(ring) || !memmem(ring, h.historysize, text, strlen(text))))
        rc = fail("the user history line in the driver's history", (int)h.historysize);
    close(fd);
    return rc;
}

/* The request of a process that got P's pid: a send on P's session. */
static int recycled_request(uint32_t h, m_tovk_addr a)
{
    uint8_t b[64];
    tovk_send_rcv r;
    int fd;

    if (setgid(OTHER_UID) != 0 || setuid(OTHER_UID) != 0)
        return fail("recycled: setuid", 0);
    fd = open(VARNEL_DEVICE_NODE, O_RDWR);
    if (fd < 0)
        return fail("recycled: open as uid 1000", 0);
    memset(&r, 0, sizeof(r));
    r.hSession = h;
    r.msg = b;
    r.msg_len = packet(b, a, a);
    if (ioctl(fd, TOVK_MSG_SEND, &r) < 0)
        return fail("recycled: MSG_SEND", -1);
    if (r.err != STS_SESSIONHANDLEBAD)
        return fail("recycled: a send on the old opener's session was not refused", (int)r.err);
    close(fd);
    return 0;
}

/* Case "recycled pid": P registers a virtual module, forks C and exits; P's
 * pid is then given to a uid-1000 process, whose requests on P's session
 * fail, while C's requests through the inherited descriptor work. */
static int case_recycled_pid(void)
{
    int toc[2], fromc[2], status = 0, rc = 0, tries, fd, lp;
    m_tovk_addr vm = {0, 0, VM_MODULE_RECYCLE, 0};
    struct { uint32_t h; m_tovk_addr a; } info;
    tovk_session_create_destroy sc;
    char c = 0;
    pid_t p, x = -1;

    if (pipe(toc) != 0 || pipe(fromc) != 0)
        return fail("recycled pipe", 0);
    p = fork();
    if (p == 0) {
        close(toc[1]);
        close(fromc[0]);
        fd = open(VARNEL_DEVICE_NODE, O_RDWR);
        if (fd < 0 || session(fd, vm, 0x4u, &sc))
            _exit(fail("recycled: the opener's virtual module", 0));
        if (fork() == 0) {
            /* C: report the session, exchange a packet with itself when
             * asked, close when told to. */
            info.h = sc.hSession;
            info.a = sc.our_addr;
            if (write(fromc[1], &info, sizeof(info)) != (ssize_t)sizeof(info) || read(toc[0], &c, 1) != 1)
                _exit(1);
            c = (char)(send_to(fd, sc.hSession, sc.our_addr, sc.our_addr) == 0 &&
                       receive_from(fd, sc.hSession, sc.our_addr) == 0);
            if (write(fromc[1], &c, 1) != 1 || read(toc[0], &c, 1) != 1)
                _exit(1);
            close(fd);
            _exit(0);
        }
        _exit(0);
    }
    close(toc[0]);
    close(fromc[1]);
    if (p < 0 || read(fromc[0], &info, sizeof(info)) != (ssize_t)sizeof(info))
        return fail("recycled: the child's session", 0);
    if (waitpid(p, &status, 0) != p || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return fail("recycled: the opener", status);
    /* P is reaped: its pid is free. Ask for it by ns_last_pid (another
     * task of the guest may take a pid in between: try again). */
    for (tries = 0; tries < 64; tries++) {
        char num[16];
        int n = snprintf(num, sizeof(num), "%d", (int)p - 1);

        lp = open("/proc/sys/kernel/ns_last_pid", O_WRONLY);
        if (lp < 0)
            return fail("recycled: open ns_last_pid", 0);
        if (write(lp, num, (size_t)n) != n) {
            close(lp);
            return fail("recycled: write ns_last_pid", 0);
        }
        close(lp);
        x = fork();
        if (x == 0)
            _exit(getpid() != p ? 3 : recycled_request(info.h, info.a));
        if (x < 0 || waitpid(x, &status, 0) != x || !WIFEXITED(status))
            return fail("recycled: the process given the pid", status);
        if (WEXITSTATUS(status) != 3)
            break;
    }
    if (x != p)
        rc = fail("recycled: could not get the opener's pid again", tries);
    else if (WEXITSTATUS(status) != 0)
        rc = 1;
    c = 0;
    if (write(toc[1], &c, 1) != 1 || read(fromc[0], &c, 1) != 1 || c != 1)
        rc = fail("recycled: the inheriting child's exchange on the opener's session", 0);
    if (write(toc[1], &c, 1) != 1)
        rc = fail("recycled: the child's close", 0);
    close(toc[1]);
    (void)!read(fromc[0], &c, 1); /* end of file once C has exited */
    close(fromc[0]);
    return rc;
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
    if (rc == 0 && case_inherit() == 0)
        printf("VARNEL-VM: the inheriting child's close freed the opener's virtual module\n");
    else
        rc = 1;
    if (rc == 0 && case_recycled_pid() == 0)
        printf("VARNEL-VM: the opener's recycled pid got no access to its session\n");
    else
        rc = 1;
    if (rc == 0 && case_reply_address() == 0)
        printf("VARNEL-VM: a reply address is its sender's whole address\n");
    else
        rc = 1;
    if (rc == 0 && case_history() == 0)
        printf("VARNEL-VM: a user history line written and read back\n");
    else
        rc = 1;
    return rc;
}
