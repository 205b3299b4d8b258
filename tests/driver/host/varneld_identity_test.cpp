// Who a request comes from, as the driver host sees it: the process that
// sends each request, with the user and groups it has when it sends it,
// whatever connection it uses (one it inherited, one passed to it, one it
// made before dropping its privileges), and a pid that a new process took
// over from an ended one. Real varneld, clients forked as other users.
#include <cerrno>
#include <cstddef>
#include <csignal>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <linux/sockios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "devhost_client.h"
#include "devhost_fixture.h"
#include "devhost_wire.h"
#include "gdi_sts.h"

namespace devhost_test {
namespace {

constexpr uid_t kNobody = 65534;
constexpr gid_t kAdminGid = 4242;

// ---- Raw requests on one connection ----------------------------------------------

int Call(int fd, uint32_t code, void *rec)
{
    int broken = 0;
    return devhost_client_call(fd, code, rec, &broken);
}

// The record's err, or 1000 + the errno.
uint32_t CreateOn(int fd, m_tovk_addr a, uint32_t *h, m_tovk_addr *got = nullptr)
{
    tovk_session_create_destroy s{};
    s.our_addr = a;
    int e = Call(fd, TOVK_SESSION_CREATE, &s);
    *h = s.hSession;
    if (got)
        *got = s.our_addr;
    return e ? 1000u + static_cast<uint32_t>(e) : s.err;
}

uint32_t DestroyOn(int fd, uint32_t h)
{
    tovk_session_create_destroy s{};
    s.hSession = h;
    int e = Call(fd, TOVK_SESSION_DESTROY, &s);
    return e ? 1000u + static_cast<uint32_t>(e) : s.err;
}

// A session is usable by its owner: emptying its input queue answers its
// record's err (GDI_STS_SESSIONHANDLEBAD for a session not the caller's),
// or 1000 + errno.
uint32_t UseOn(int fd, uint32_t h)
{
    tovk_clear_io c{};
    c.hSession = h;
    c.clear_all = 1;
    int e = Call(fd, TOVK_CLEAR_INPUT, &c);
    return e ? 1000u + static_cast<uint32_t>(e) : c.err;
}

// A send the driver refuses with a line in the session's history (a reply
// address the session does not hold): the record's err.
uint32_t RefusedSendOn(int fd, uint32_t h)
{
    auto pkt = Packet(Addr(1, 1, 9), Addr(3, 99, 77), {1, 2, 3});
    tovk_send_rcv s{};
    s.hSession = h;
    s.msg = pkt.data();
    s.msg_len = static_cast<uint32_t>(pkt.size());
    int e = Call(fd, TOVK_MSG_SEND, &s);
    return e ? 1000u + static_cast<uint32_t>(e) : s.err;
}

// 0 when a session has the address, GDI_STS_NODATA when none has.
uint32_t CheckOn(int fd, m_tovk_addr a)
{
    tovk_addr_check c{};
    c.search_addr = a;
    c.err = 0xEEEE;
    int e = Call(fd, TOVK_ADDRESS_CHECK, &c);
    return e ? 1000u + static_cast<uint32_t>(e) : c.err;
}

// ---- Processes -----------------------------------------------------------------------

// Messages between the test and its children: one line each way.
struct Pipe {
    int r = -1, w = -1;
    Pipe()
    {
        int p[2];
        if (pipe2(p, O_CLOEXEC) == 0) {
            r = p[0];
            w = p[1];
        }
    }
    ~Pipe()
    {
        if (r >= 0)
            close(r);
        if (w >= 0)
            close(w);
    }
    void put(uint32_t v) const
    {
        if (write(w, &v, sizeof(v)) != sizeof(v)) {
        }
    }
    // The next value, or 0xFFFFFFFF when the writer is gone or 5 s passed.
    uint32_t get() const
    {
        uint32_t v = 0xFFFFFFFFu;
        struct pollfd pf = {r, POLLIN, 0};
        if (poll(&pf, 1, 5000) == 1 && read(r, &v, sizeof(v)) != sizeof(v))
            v = 0xFFFFFFFFu;
        return v;
    }
};

pid_t Spawn(const std::function<int()> &body)
{
    pid_t pid = fork();
    if (pid == 0)
        _exit(body());
    return pid;
}

// The exit code of a child (-1: it did not exit normally).
int Reap(pid_t pid)
{
    int st = 0;
    if (waitpid(pid, &st, 0) != pid)
        return -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Forks `body` until a process gets the pid `want`, steering the kernel's
// next pid through ns_last_pid (open in `last_pid`); the tries that got
// another pid are killed. The process (want itself, or the last try when 50
// gave none: another process took the pid), 0 after a failed fork, or -1
// with errno when ns_last_pid cannot be written. `body` sees whether it got
// the pid itself (getpid), and returns at once when it did not.
pid_t SpawnWithPid(int last_pid, pid_t want, const std::function<int()> &body)
{
    pid_t b = -1;
    for (int attempt = 0; attempt < 50 && b != want; attempt++) {
        if (b > 0) {
            kill(b, SIGKILL);
            Reap(b);
        }
        std::string v = std::to_string(want - 1);
        if (pwrite(last_pid, v.data(), v.size(), 0) != static_cast<ssize_t>(v.size()))
            return -1;
        b = Spawn(body);
        if (b <= 0)
            return 0;
    }
    return b;
}

bool BecomeNobody(const std::vector<gid_t> &groups, gid_t gid = kNobody)
{
    return setgroups(groups.size(), groups.data()) == 0 && setgid(gid) == 0 && setuid(kNobody) == 0;
}

class VarneldIdentityTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs uid 0 to play other users";
    }
    void Start(const std::vector<std::string> &extra = {})
    {
        ASSERT_TRUE(daemon_.Start(extra));
        // Other users may reach the socket.
        ASSERT_EQ(chmod(daemon_.dir().c_str(), 0755), 0);
        ASSERT_EQ(chmod(daemon_.socket().c_str(), 0666), 0);
    }
    int Connect()
    {
        int fd = devhost_client_connect(daemon_.socket().c_str());
        EXPECT_GE(fd, 0) << std::strerror(-fd);
        return fd;
    }
    Daemon daemon_;
};

// The child of a process keeps its parent's connection; the parent ends;
// a new process receives the parent's pid and creates a session on a
// connection of its own. The child, sending on the inherited connection,
// acts as itself: it cannot destroy the new process's session, whose owner
// can still use and destroy it; and the new process's session goes with
// its end.
TEST_F(VarneldIdentityTest, ReusedPidDoesNotInheritAnotherProcesssSessions)
{
    Start();
    int last_pid = open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC);
    if (last_pid < 0)
        GTEST_SKIP() << "cannot steer pid allocation (/proc/sys/kernel/ns_last_pid: " << std::strerror(errno)
                     << ")";
    // The parent's child is handed to us when the parent ends.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);

    Pipe to_child, from_child, child_pid;
    pid_t parent = Spawn([&] {
        int fd = devhost_client_connect(daemon_.socket().c_str());
        if (fd < 0)
            return 1;
        pid_t c = Spawn([&] {
            // The inherited connection, used once the parent has ended.
            uint32_t h = to_child.get();
            from_child.put(DestroyOn(fd, h));
            uint32_t own = 0;
            from_child.put(CreateOn(fd, Addr(3, 6, 50, 0), &own));
            to_child.get();  // hold the session until told to end
            return 0;
        });
        child_pid.put(static_cast<uint32_t>(c));
        return 0;  // ends without closing: the child holds the connection
    });
    ASSERT_GT(parent, 0);
    const pid_t child = static_cast<pid_t>(child_pid.get());
    ASSERT_EQ(Reap(parent), 0);

    // A new process with the parent's pid.
    Pipe to_b, from_b;
    pid_t b = SpawnWithPid(last_pid, parent, [&] {
        if (getpid() != parent)
            return 0;  // another process took the pid first: try again
        int fd = devhost_client_connect(daemon_.socket().c_str());
        uint32_t h = 0;
        m_tovk_addr mine{};
        uint32_t created = fd < 0 ? 2000 : CreateOn(fd, Addr(3, 5, 50, 0), &h, &mine);
        from_b.put(created);
        from_b.put(h);
        to_b.get();
        from_b.put(UseOn(fd, h));
        from_b.put(DestroyOn(fd, h));
        from_b.put(CreateOn(fd, Addr(3, 5, 50, 0), &h));
        to_b.get();  // end with the session held
        return 0;
    });
    if (b < 0) {
        close(last_pid);
        kill(child, SIGKILL);
        Reap(child);
        GTEST_SKIP() << "cannot write /proc/sys/kernel/ns_last_pid: " << std::strerror(errno);
    }
    ASSERT_GT(b, 0);
    close(last_pid);
    if (b != parent) {
        kill(b, SIGKILL);
        Reap(b);
        kill(child, SIGKILL);
        Reap(child);
        GTEST_SKIP() << "the pid was not reused within 50 attempts (other processes took it)";
    }
    ASSERT_EQ(from_b.get(), 0u) << "the new process's session";
    const uint32_t victim = from_b.get();

    // The child cannot destroy it through the connection it inherited.
    to_child.put(victim);
    EXPECT_EQ(from_child.get(), static_cast<uint32_t>(GDI_STS_SESSIONHANDLEBAD));
    EXPECT_EQ(from_child.get(), 0u) << "the child's own session on the inherited connection";

    // Its owner still can use it and destroy it.
    to_b.put(1);
    EXPECT_EQ(from_b.get(), 0u) << "use";
    EXPECT_EQ(from_b.get(), 0u) << "destroy";
    EXPECT_EQ(from_b.get(), 0u) << "a new session";

    // The new process's end is its last close, though the child lives on.
    int fd = Connect();
    EXPECT_EQ(CheckOn(fd, Addr(3, 5, 50)), 0u);
    to_b.put(1);
    EXPECT_EQ(Reap(b), 0);
    EXPECT_TRUE(Eventually([&] { return CheckOn(fd, Addr(3, 5, 50)) == GDI_STS_NODATA; }));
    // The child's end, in turn, frees the session it made as itself.
    EXPECT_EQ(CheckOn(fd, Addr(3, 6, 50)), 0u);
    to_child.put(1);
    EXPECT_EQ(Reap(child), 0);
    EXPECT_TRUE(Eventually([&] { return CheckOn(fd, Addr(3, 6, 50)) == GDI_STS_NODATA; }));
    close(fd);
    prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// A process that ends while its child still holds their connection has
// its last close at its end: its sessions go, the child's stay.
TEST_F(VarneldIdentityTest, DeathIsTheLastCloseWhileAChildHoldsTheConnection)
{
    Start();
    Pipe to_child, from_child, ready;
    pid_t parent = Spawn([&] {
        int fd = devhost_client_connect(daemon_.socket().c_str());
        uint32_t h = 0;
        if (fd < 0 || CreateOn(fd, Addr(3, 7, 50, 0), &h) != 0)
            return 1;
        pid_t c = Spawn([&] {
            uint32_t own = 0;
            m_tovk_addr mine{};
            from_child.put(CreateOn(fd, Addr(3, 8, 50, 0), &own, &mine));
            to_child.get();
            from_child.put(UseOn(fd, own));
            to_child.get();
            return 0;
        });
        ready.put(static_cast<uint32_t>(c));
        return from_child.get() == 0 ? 0 : 2;  // the child's session exists
    });
    ASSERT_GT(parent, 0);
    const pid_t child = static_cast<pid_t>(ready.get());
    ASSERT_EQ(Reap(parent), 0);
    int fd = Connect();
    EXPECT_TRUE(Eventually([&] { return CheckOn(fd, Addr(3, 7, 50)) == GDI_STS_NODATA; }))
        << "the ended parent's session";
    EXPECT_EQ(CheckOn(fd, Addr(3, 8, 50)), 0u) << "the child's session";
    to_child.put(1);
    EXPECT_EQ(from_child.get(), 0u) << "the child's session is still usable";
    to_child.put(1);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    EXPECT_TRUE(Eventually([&] { return CheckOn(fd, Addr(3, 8, 50)) == GDI_STS_NODATA; }));
    close(fd);
}

// What a process may do is decided by what it is when it asks: a root
// client that drops to nobody after connecting is nobody, for hardware and
// administration alike.
TEST_F(VarneldIdentityTest, RootClientThatDropsItsPrivilegesLosesThem)
{
    Start();
    pid_t c = Spawn([&] {
        int fd = devhost_client_connect(daemon_.socket().c_str());
        if (fd < 0)
            return 1;
        tovk_io io{};
        if (Call(fd, TOVK_INW, &io) == EACCES)
            return 2;  // root may touch hardware (no board: another answer)
        if (!BecomeNobody({}))
            return 3;
        if (Call(fd, TOVK_DISABLEHISTORY, nullptr) != EACCES)
            return 4;
        io = tovk_io{};
        if (Call(fd, TOVK_INW, &io) != EACCES)
            return 5;
        return 0;
    });
    EXPECT_EQ(Reap(c), 0);
}

// A root process's connection passed to an unprivileged process: the
// receiver acts as itself on it (no privileges, none of the root process's
// sessions), and the root process's session stays intact and usable.
TEST_F(VarneldIdentityTest, ConnectionPassedToAnUnprivilegedProcess)
{
    Start();
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    int fd = Connect();
    uint32_t victim = 0;
    m_tovk_addr victim_addr{};
    ASSERT_EQ(CreateOn(fd, Addr(3, 9, 50, 0), &victim, &victim_addr), 0u);

    pid_t c = Spawn([&] {
        close(sv[0]);
        if (!BecomeNobody({}))
            return 1;
        char b;
        struct iovec iov = {&b, 1};
        union {
            struct cmsghdr align;
            char buf[CMSG_SPACE(sizeof(int))];
        } ctl;
        struct msghdr mh{};
        mh.msg_iov = &iov;
        mh.msg_iovlen = 1;
        mh.msg_control = ctl.buf;
        mh.msg_controllen = sizeof(ctl.buf);
        if (recvmsg(sv[1], &mh, 0) != 1 || CMSG_FIRSTHDR(&mh) == nullptr)
            return 2;
        int passed;
        std::memcpy(&passed, CMSG_DATA(CMSG_FIRSTHDR(&mh)), sizeof(passed));
        if (Call(passed, TOVK_DISABLEHISTORY, nullptr) != EACCES)
            return 3;
        if (DestroyOn(passed, victim) != GDI_STS_SESSIONHANDLEBAD)
            return 4;
        if (UseOn(passed, victim) != GDI_STS_SESSIONHANDLEBAD)
            return 5;
        uint32_t own = 0;
        if (CreateOn(passed, Addr(3, 10, 50, 0), &own) != 0)
            return 6;
        if (write(sv[1], "d", 1) != 1)
            return 7;
        return read(sv[1], &b, 1) == 1 ? 0 : 8;  // holds its session until told
    });
    ASSERT_GT(c, 0);
    close(sv[1]);
    char b = 'x';
    struct iovec iov = {&b, 1};
    union {
        struct cmsghdr align;
        char buf[CMSG_SPACE(sizeof(int))];
    } ctl;
    struct msghdr mh{};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = ctl.buf;
    mh.msg_controllen = sizeof(ctl.buf);
    struct cmsghdr *cm = CMSG_FIRSTHDR(&mh);
    cm->cmsg_level = SOL_SOCKET;
    cm->cmsg_type = SCM_RIGHTS;
    cm->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(cm), &fd, sizeof(fd));
    ASSERT_EQ(sendmsg(sv[0], &mh, 0), 1);
    ASSERT_EQ(read(sv[0], &b, 1), 1);
    EXPECT_EQ(b, 'd');
    // The victim's session is intact and usable, beside the receiver's own.
    EXPECT_EQ(UseOn(fd, victim), 0u);
    EXPECT_EQ(CheckOn(fd, Addr(3, 10, 50)), 0u);
    ASSERT_EQ(write(sv[0], "e", 1), 1);
    EXPECT_EQ(Reap(c), 0);
    EXPECT_TRUE(Eventually([&] { return CheckOn(fd, Addr(3, 10, 50)) == GDI_STS_NODATA; }))
        << "the receiver's session goes with it";
    EXPECT_EQ(DestroyOn(fd, victim), 0u);
    close(sv[0]);
    close(fd);
}

// --admin-group: membership by the primary or a supplementary group, as
// the process has them when it asks.
struct GroupCase {
    const char *what;
    gid_t gid;
    std::vector<gid_t> groups;
    int want;  // the answer to the history freeze
};

class VarneldAdminGroup : public VarneldIdentityTest, public ::testing::WithParamInterface<GroupCase> {};

TEST_P(VarneldAdminGroup, DecidesAdministration)
{
    Start({"--admin-group", std::to_string(kAdminGid)});
    const GroupCase &g = GetParam();
    pid_t c = Spawn([&] {
        // Connected as root with every group; judged as what it became.
        int fd = devhost_client_connect(daemon_.socket().c_str());
        if (fd < 0 || !BecomeNobody(g.groups, g.gid))
            return 100;
        int r = Call(fd, TOVK_DISABLEHISTORY, nullptr);
        tovk_io io{};
        if (Call(fd, TOVK_INW, &io) != EACCES)
            return 101;  // hardware stays uid 0's
        return r;
    });
    EXPECT_EQ(Reap(c), g.want);
}

INSTANTIATE_TEST_SUITE_P(
    Groups, VarneldAdminGroup,
    ::testing::Values(GroupCase{"primary", kAdminGid, {}, 0}, GroupCase{"supplementary", kNobody, {kAdminGid}, 0},
                      GroupCase{"neither", kNobody, {kAdminGid + 1}, EACCES}),
    [](const ::testing::TestParamInfo<GroupCase> &i) { return std::string(i.param.what); });

// How often a text appears in the history ring of a {module, channel}
// (read from its start), or -1 when it cannot be read.
int RingCount(int fd, uint16_t module, uint16_t channel, const std::string &text)
{
    static std::vector<char> ring(1 << 21);
    gethistory_buf get{};
    get.module = module;
    get.channel = channel;
    get.history = ring.data();
    get.historysize = static_cast<uint32_t>(ring.size());
    get.use_start_pos = 1;
    get.start_pos = 0;
    get.no_running_time = 1;
    if (Call(fd, TOVK_GETHISTORY, &get) != 0)
        return -1;
    std::string bytes(ring.data(), get.historysize);
    int n = 0;
    for (size_t at = bytes.find(text); at != std::string::npos; at = bytes.find(text, at + 1))
        n++;
    return n;
}

// Emptying a history and turning the recording back on takes the history
// freeze's privilege, except for the rings of the caller's own sessions.
TEST_F(VarneldIdentityTest, ClearingAHistoryTakesPrivilegeButForOwnSessions)
{
    Start({"tovk_history_enable=1", "tovk_num_hists_apl=4"});
    int root = Connect();
    uint32_t h = 0;
    ASSERT_EQ(CreateOn(root, Addr(3, 11, 50, 0), &h), 0u);
    // A refused send is recorded in the session's ring while recording is on.
    const std::string kLine = "not held by the sender";
    ASSERT_EQ(RefusedSendOn(root, h), static_cast<uint32_t>(GDI_STS_ADDRESS_INVALID));
    const int recorded = RingCount(root, 50, 11, kLine);
    ASSERT_GE(recorded, 1);
    ASSERT_EQ(Call(root, TOVK_DISABLEHISTORY, nullptr), 0);

    Pipe done, go;
    pid_t c = Spawn([&] {
        int fd = devhost_client_connect(daemon_.socket().c_str());
        if (fd < 0 || !BecomeNobody({}))
            return 100;
        uint32_t own = 0;
        if (CreateOn(fd, Addr(3, 12, 50, 0), &own) != 0)
            return 101;
        gethistory_buf rec{};
        // The driver's ring and the ring of another process's session: no.
        rec.module = 0;
        rec.channel = 0;
        if (Call(fd, TOVK_CLEAR_HISTORY, &rec) != EACCES)
            return 1;
        rec.module = 50;
        rec.channel = 11;
        if (Call(fd, TOVK_CLEAR_HISTORY, &rec) != EACCES)
            return 2;
        done.put(1);
        go.get();
        // Its own session's ring: yes.
        rec.channel = 12;
        return Call(fd, TOVK_CLEAR_HISTORY, &rec) == 0 ? 0 : 3;
    });
    if (done.get() != 1u) {
        ADD_FAILURE() << "the unprivileged client ended with " << Reap(c);
        return;
    }
    // The other session's ring was not emptied, and the recording is still
    // frozen: the same refusal adds nothing now.
    ASSERT_EQ(RefusedSendOn(root, h), static_cast<uint32_t>(GDI_STS_ADDRESS_INVALID));
    EXPECT_EQ(RingCount(root, 50, 11, kLine), recorded);
    go.put(1);
    EXPECT_EQ(Reap(c), 0);
    EXPECT_EQ(DestroyOn(root, h), 0u);
    close(root);
}


// ---- A request left behind by a process that ended ----------------------------------

// Writes a request frame as it stands (record, then at most one segment).
bool WriteRaw(int fd, uint32_t code, const void *rec, uint32_t rec_len, const devhost_seg_hdr *seg = nullptr)
{
    std::vector<uint8_t> body(static_cast<const uint8_t *>(rec), static_cast<const uint8_t *>(rec) + rec_len);
    if (seg) {
        const auto *p = reinterpret_cast<const uint8_t *>(seg);
        body.insert(body.end(), p, p + sizeof(*seg));
    }
    devhost_frame_hdr h{};
    h.magic = DEVHOST_MAGIC_REQUEST;
    h.version = DEVHOST_WIRE_VERSION;
    h.nsegs = seg ? 1 : 0;
    h.code = code;
    h.rec_len = rec_len;
    h.body_len = static_cast<uint32_t>(body.size());
    return devhost_write_full(fd, &h, sizeof(h), body.data(), body.size()) == 0;
}

// Reads one reply frame: its result, or -1 when none came.
int ReadRawReply(int fd)
{
    devhost_frame_hdr h;
    if (devhost_read_full(fd, &h, sizeof(h)) != 1 || devhost_hdr_check(&h, DEVHOST_MAGIC_REPLY) != 0)
        return -1;
    std::vector<uint8_t> body(h.body_len);
    if (!body.empty() && devhost_read_full(fd, body.data(), body.size()) != 1)
        return -1;
    return h.result;
}

// A process queues a request on a connection it shares with its child,
// behind the child's receive that sleeps in the driver, and ends. A process
// of another user receives its pid and connects before the request is
// read. The kernel reports the ended sender's pid with the request; the
// request is not run as the new process (it would create a session of
// that user's): the sender is gone.
TEST_F(VarneldIdentityTest, RequestOfAnEndedProcessIsNotTakenForItsPidsNewOwner)
{
    Start();
    int last_pid = open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC);
    if (last_pid < 0)
        GTEST_SKIP() << "cannot steer pid allocation (/proc/sys/kernel/ns_last_pid: " << std::strerror(errno)
                     << ")";
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    int t = Connect();
    // A virtual module on the test's own connection, its first requests
    // drained.
    tovk_session_create_destroy vm{};
    vm.our_addr = Addr(1, 1, 7, 0);
    vm.options = 4;
    ASSERT_EQ(Call(t, TOVK_SESSION_CREATE, &vm), 0);
    ASSERT_EQ(vm.err, 0u);
    for (;;) {
        uint8_t drain[1024];
        tovk_send_rcv r{};
        r.hSession = vm.hSession;
        r.msg = drain;
        r.msg_len = sizeof(drain);
        if (Call(t, TOVK_MSG_RECEIVE, &r) != 0 || r.err != 0)
            break;
    }
    const m_tovk_addr left_behind = Addr(3, 5, 50, 0);

    Pipe line_addr, written, child_pid, from_child, to_child;
    pid_t parent = Spawn([&] {
        int fd = devhost_client_connect(daemon_.socket().c_str());
        if (fd < 0)
            return 1;
        pid_t c = Spawn([&] {
            uint32_t h = 0;
            m_tovk_addr mine{};
            if (CreateOn(fd, Addr(3, 9, 50, 0), &h, &mine) != 0)
                return 1;
            uint32_t a;
            std::memcpy(&a, &mine, sizeof(a));
            line_addr.put(a);
            // A receive without a time limit, written as a frame so that
            // the parent's request follows it in the stream.
            static uint8_t buf[1024];
            tovk_send_rcv r{};
            r.hSession = h;
            r.msg = buf;
            r.msg_len = sizeof(buf);
            r.timeout = TOVK_TIMEOUT_INFINITE;
            devhost_seg_hdr s{};
            s.region = offsetof(tovk_send_rcv, msg);
            s.flags = DEVHOST_SEG_OUT;
            s.capacity = sizeof(buf);
            if (!WriteRaw(fd, TOVK_MSG_RECEIVE, &r, sizeof(r), &s))
                return 2;
            written.put(1);
            from_child.put(static_cast<uint32_t>(ReadRawReply(fd)));  // the receive
            from_child.put(static_cast<uint32_t>(ReadRawReply(fd)));  // the parent's request
            to_child.get();
            return 0;
        });
        child_pid.put(static_cast<uint32_t>(c));
        if (written.get() != 1)
            return 2;
        // Once the host has taken the receive (the stream is empty), the
        // request goes behind it.
        for (int i = 0; i < 2000; i++) {
            int queued = -1;
            if (ioctl(fd, SIOCOUTQ, &queued) == 0 && queued == 0)
                break;
            usleep(1000);
        }
        tovk_session_create_destroy sc{};
        sc.our_addr = left_behind;
        return WriteRaw(fd, TOVK_SESSION_CREATE, &sc, sizeof(sc)) ? 0 : 3;
    });
    ASSERT_GT(parent, 0);
    const uint32_t x_addr = line_addr.get();
    const pid_t child = static_cast<pid_t>(child_pid.get());
    ASSERT_EQ(Reap(parent), 0);

    // A new process of another user with the parent's pid, connected.
    Pipe to_b, from_b;
    pid_t b = SpawnWithPid(last_pid, parent, [&] {
        if (getpid() != parent)
            return 0;
        if (!BecomeNobody({}))
            return 1;
        int fd = devhost_client_connect(daemon_.socket().c_str());
        from_b.put(fd >= 0 ? 0u : 1u);
        to_b.get();
        return 0;
    });
    ASSERT_NE(b, 0);  // -1: ns_last_pid could not be written, the pid is not reused
    close(last_pid);
    bool reused = b == parent && from_b.get() == 0u;

    // The child's receive ends: a packet from the module to its line.
    m_tovk_addr xa;
    std::memcpy(&xa, &x_addr, sizeof(xa));
    auto pkt = Packet(xa, Addr(1, 1, 7), {1, 2, 3});
    tovk_send_rcv snd{};
    snd.hSession = vm.hSession;
    snd.msg = pkt.data();
    snd.msg_len = static_cast<uint32_t>(pkt.size());
    EXPECT_EQ(Call(t, TOVK_MSG_SEND, &snd), 0);
    EXPECT_EQ(snd.err, 0u);
    EXPECT_EQ(from_child.get(), 0u) << "the child's receive";
    const uint32_t left = from_child.get();
    to_child.put(1);
    EXPECT_EQ(Reap(child), 0);
    if (b > 0) {
        to_b.put(1);
        Reap(b);
    }
    prctl(PR_SET_CHILD_SUBREAPER, 0);
    if (!reused) {
        close(t);
        GTEST_SKIP() << "the pid was not reused within 50 attempts (other processes took it)";
    }
    EXPECT_EQ(left, static_cast<uint32_t>(ESRCH)) << "the ended process's request";
    EXPECT_EQ(CheckOn(t, left_behind), static_cast<uint32_t>(GDI_STS_NODATA));
    close(t);
}

} // namespace
} // namespace devhost_test
