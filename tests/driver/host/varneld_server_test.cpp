// The driver host's socket server against a stand-in core: connections and
// last closes per process, privileges from the peer's credentials, broken
// and hostile frames, hang-ups during sleeping requests, the socket file.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "devhost_client.h"
#include "devhost_wire.h"
#include "kerndep_user.h"
#include "varneld_server.h"

namespace {

// What the stand-in core saw; owned by the fixture.
struct StubCore {
    std::mutex mu;
    std::map<int, int> opens, closes;
    int refuse_dev = -1;               // open of this dev gives EIO
    std::atomic<int> sleeping{0};
    std::atomic<int> interrupted{0};
};

StubCore *g_stub = nullptr;

int stub_open(int dev)
{
    std::lock_guard<std::mutex> g(g_stub->mu);
    if (dev == g_stub->refuse_dev)
        return EIO;
    g_stub->opens[dev]++;
    return 0;
}

int stub_close(int dev, void *)
{
    std::lock_guard<std::mutex> g(g_stub->mu);
    g_stub->closes[dev]++;
    return 0;
}

// GET_VERSION reports the caller's privileges in build_num; MSG_SEND reads
// the packet; MSG_RECEIVE with no time limit sleeps until woken or
// interrupted; MSG_RECEIVE_ASYNC fills msg_len bytes of the buffer with
// 0xA5 and sets err to 55.
int stub_ioctl(int, int cmd, void *arg, int *)
{
    if (cmd == TOVK_GET_VERSION) {
        tovk_ver v{};
        v.ioctl_interface_ver = TOVK_IOCTL_INTERFACE_VER;
        v.build_num = (kerndep_capable(KERNDEP_CAP_RAWIO) ? 1u : 0u) |
                      (kerndep_capable(KERNDEP_CAP_ADMIN) ? 2u : 0u);
        return GDI_APL_IOCTL_INT_CopyInOut(&v, arg, sizeof(v), 0) ? EFAULT : 0;
    }
    if (cmd == TOVK_MSG_SEND || cmd == TOVK_MSG_RECEIVE) {
        tovk_send_rcv r;
        if (GDI_APL_IOCTL_INT_CopyInOut(arg, &r, sizeof(r), 1))
            return EFAULT;
        if (cmd == TOVK_MSG_SEND) {
            uint8_t buf[1024];
            if (r.msg_len > sizeof(buf) || GDI_APL_IOCTL_INT_CopyInOut(r.msg, buf, r.msg_len, 1))
                return EFAULT;
            r.err = r.msg_len ? buf[r.msg_len - 1] : 0;
        } else {
            GDI_SLEEP_HANDLE h = nullptr;
            if (GDI_SYS_SleepHandleGet(&h) != GDI_STS_OK)
                return ENOMEM;
            g_stub->sleeping++;
            r.err = GDI_SYS_Sleep(h, r.timeout);
            g_stub->sleeping--;
            if (r.err == GDI_STS_INTR)
                g_stub->interrupted++;
            GDI_SYS_SleepHandleFree(h);
        }
        return GDI_APL_IOCTL_INT_CopyInOut(&r, arg, sizeof(r), 0) ? EFAULT : 0;
    }
    if (cmd == TOVK_MSG_RECEIVE_ASYNC) {
        tovk_send_rcv r;
        uint8_t buf[1024];
        if (GDI_APL_IOCTL_INT_CopyInOut(arg, &r, sizeof(r), 1) || r.msg_len > sizeof(buf))
            return EFAULT;
        std::memset(buf, 0xA5, r.msg_len);
        r.err = 55;
        if (GDI_APL_IOCTL_INT_CopyInOut(buf, r.msg, r.msg_len, 0))
            return EFAULT;
        return GDI_APL_IOCTL_INT_CopyInOut(&r, arg, sizeof(r), 0) ? EFAULT : 0;
    }
    return EINVAL;
}

uintptr_t stub_current() { return kerndep_current(); }

const devhost_entry_ops kStubOps = {stub_open, stub_close, stub_ioctl, kerndep_user_interrupt_task,
                                    stub_current};

// Waits (real time, bounded) until pred holds.
template <typename Pred> bool eventually(Pred pred)
{
    for (int i = 0; i < 2000; i++) {
        if (pred())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return pred();
}

class VarneldServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(kerndep_init(), GDI_STS_OK);
        g_stub = &stub_;
        char tmpl[] = "/tmp/varneld_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        path_ = dir_ + "/s.sock";
    }
    void TearDown() override
    {
        if (srv_)
            varneld_server_stop(srv_);
        ::unlink(path_.c_str());
        ::rmdir(dir_.c_str());
        g_stub = nullptr;
        kerndep_term();
    }
    void start(int admin_gid = -1)
    {
        varneld_server_config c{};
        c.socket_path = path_.c_str();
        c.socket_mode = 0660;
        c.admin_gid_set = admin_gid >= 0;
        c.admin_gid = static_cast<gid_t>(admin_gid);
        c.max_connections = max_conns_;
        c.max_connections_per_uid = max_per_uid_;
        c.frame_timeout_ms = frame_timeout_ms_;
        ASSERT_EQ(varneld_server_start(&c, &kStubOps, &srv_), 0);
    }
    int connect_raw()
    {
        // A connection that skips nothing: reads the greeting itself.
        int fd = devhost_client_connect(path_.c_str());
        EXPECT_GE(fd, 0);
        return fd;
    }
    int version(int fd, tovk_ver *v)
    {
        int broken = 0;
        std::memset(v, 0, sizeof(*v));
        return devhost_client_call(fd, TOVK_GET_VERSION, v, &broken);
    }
    int opens(int dev)
    {
        std::lock_guard<std::mutex> g(stub_.mu);
        return stub_.opens[dev];
    }
    int closes(int dev)
    {
        std::lock_guard<std::mutex> g(stub_.mu);
        return stub_.closes[dev];
    }

    StubCore stub_;
    std::string dir_, path_;
    varneld_server *srv_ = nullptr;
    unsigned max_conns_ = 0, max_per_uid_ = 0, frame_timeout_ms_ = 0;  // 0: the defaults
};

TEST_F(VarneldServerTest, RootPeerHoldsBothPrivileges)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs uid 0";
    start();
    int fd = connect_raw();
    tovk_ver v;
    ASSERT_EQ(version(fd, &v), 0);
    EXPECT_EQ(v.ioctl_interface_ver, 36u);
    EXPECT_EQ(v.build_num, 3u);
    ::close(fd);
}

// A process in the administration group may administer, but only uid 0 may
// touch hardware; other processes get neither.
TEST_F(VarneldServerTest, AdminGroupGrantsAdministrationOnly)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs uid 0 to play other users";
    start(4242);
    ASSERT_EQ(::chmod(path_.c_str(), 0666), 0);
    ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
    for (gid_t gid : {4242u, 4243u}) {
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(65534) != 0)
                _exit(100);
            int fd = devhost_client_connect(path_.c_str());
            if (fd < 0)
                _exit(101);
            tovk_ver v{};
            int broken = 0;
            if (devhost_client_call(fd, TOVK_GET_VERSION, &v, &broken) != 0)
                _exit(102);
            _exit(static_cast<int>(v.build_num));
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), gid == 4242u ? 2 : 0) << "gid " << gid;
    }
}

TEST_F(VarneldServerTest, LastConnectionOfAProcessIsItsLastClose)
{
    start();
    const int me = static_cast<int>(getpid());
    int a = connect_raw();
    int b = connect_raw();
    ASSERT_TRUE(eventually([&] { return opens(me) == 2; }));
    ::close(a);
    ASSERT_TRUE(eventually([&] { return varneld_server_connections(srv_) == 1; }));
    EXPECT_EQ(closes(me), 0);
    ::close(b);
    ASSERT_TRUE(eventually([&] { return closes(me) == 2; }));
    // the process's next connection opens afresh
    int c = connect_raw();
    ASSERT_TRUE(eventually([&] { return opens(me) == 3; }));
    ::close(c);
    ASSERT_TRUE(eventually([&] { return closes(me) == 3; }));
}

TEST_F(VarneldServerTest, RefusedOpenFailsTheConnect)
{
    stub_.refuse_dev = static_cast<int>(getpid());
    start();
    EXPECT_EQ(devhost_client_connect(path_.c_str()), -EIO);
    ASSERT_TRUE(eventually([&] { return varneld_server_connections(srv_) == 0; }));
    EXPECT_EQ(closes(static_cast<int>(getpid())), 0);
}

TEST_F(VarneldServerTest, GarbledFrameEndsOnlyItsConnection)
{
    start();
    int bad = connect_raw();
    int good = connect_raw();
    const char junk[24] = "this is not a frame...";
    ASSERT_EQ(::send(bad, junk, sizeof(junk), MSG_NOSIGNAL), (ssize_t)sizeof(junk));
    char c;
    EXPECT_EQ(::recv(bad, &c, 1, 0), 0);  // closed cleanly
    tovk_ver v;
    EXPECT_EQ(version(good, &v), 0);
    EXPECT_EQ(v.ioctl_interface_ver, 36u);
    ::close(bad);
    ::close(good);
}

// Writes a request frame by hand and reads the reply's errno.
int raw_request(int fd, uint32_t code, const void *rec, uint32_t rec_len, const devhost_seg_hdr *seg,
                const void *data, uint32_t data_len)
{
    std::string body(static_cast<const char *>(rec), rec_len);
    devhost_frame_hdr h{};
    h.magic = DEVHOST_MAGIC_REQUEST;
    h.version = DEVHOST_WIRE_VERSION;
    h.code = code;
    h.rec_len = rec_len;
    if (seg) {
        body.append(reinterpret_cast<const char *>(seg), sizeof(*seg));
        body.append(static_cast<const char *>(data), data_len);
        h.nsegs = 1;
    }
    h.body_len = static_cast<uint32_t>(body.size());
    if (devhost_write_full(fd, &h, sizeof(h), body.data(), body.size()) != 0)
        return -1;
    devhost_frame_hdr r;
    if (devhost_read_full(fd, &r, sizeof(r)) != 1 || devhost_hdr_check(&r, DEVHOST_MAGIC_REPLY) != 0)
        return -1;
    std::string rest(r.body_len, '\0');
    if (r.body_len && devhost_read_full(fd, rest.data(), r.body_len) != 1)
        return -1;
    return r.result;
}

TEST_F(VarneldServerTest, MalformedFrameIsRefusedAndTheConnectionGoesOn)
{
    start();
    int fd = connect_raw();
    tovk_ver small{};
    // a send with a 24-byte record
    EXPECT_EQ(raw_request(fd, TOVK_MSG_SEND, &small, sizeof(small), nullptr, nullptr, 0), EINVAL);
    tovk_ver v;
    EXPECT_EQ(version(fd, &v), 0);
    ::close(fd);
}

TEST_F(VarneldServerTest, LengthBeyondTheSentBufferFaults)
{
    start();
    int fd = connect_raw();
    tovk_send_rcv r{};
    r.msg = reinterpret_cast<void *>(0x5000);
    r.msg_len = 40;
    devhost_seg_hdr s{};
    s.region = 8;
    s.flags = DEVHOST_SEG_IN;
    s.capacity = 40;
    s.len = 3;
    const uint8_t data[3] = {1, 2, 3};
    EXPECT_EQ(raw_request(fd, TOVK_MSG_SEND, &r, sizeof(r), &s, data, 3), EFAULT);
    // the same connection still serves
    r.msg_len = 3;
    s.capacity = 3;
    EXPECT_EQ(raw_request(fd, TOVK_MSG_SEND, &r, sizeof(r), &s, data, 3), 0);
    ::close(fd);
}

TEST_F(VarneldServerTest, WildPointersOfTheCallerGiveEfault)
{
    start();
    int fd = connect_raw();
    int broken = 0;
    tovk_send_rcv r{};
    r.msg = reinterpret_cast<void *>(0x10);  // nothing mapped there
    r.msg_len = 100;
    EXPECT_EQ(devhost_client_call(fd, TOVK_MSG_SEND, &r, &broken), EFAULT);
    EXPECT_EQ(devhost_client_call(fd, TOVK_MSG_SEND, reinterpret_cast<void *>(0x20), &broken), EFAULT);
    EXPECT_EQ(broken, 0);
    // a good send on the same connection
    uint8_t pkt[5] = {0, 0, 0, 0, 77};
    r.msg = pkt;
    r.msg_len = sizeof(pkt);
    EXPECT_EQ(devhost_client_call(fd, TOVK_MSG_SEND, &r, &broken), 0);
    EXPECT_EQ(r.err, 77u);
    EXPECT_EQ(r.msg, pkt);
    ::close(fd);
}

// A reply writes the record and the buffer back together; when the buffer
// cannot be written the call faults, and the record is still written.
TEST_F(VarneldServerTest, ReplyWritesRecordAndBufferAndAFaultingBufferLeavesTheRecordWritten)
{
    start();
    int fd = connect_raw();
    int broken = 0;
    std::vector<uint8_t> good(300, 0);
    tovk_send_rcv r{};
    r.msg = good.data();
    r.msg_len = 300;
    EXPECT_EQ(devhost_client_call(fd, TOVK_MSG_RECEIVE_ASYNC, &r, &broken), 0);
    EXPECT_EQ(r.err, 55u);
    EXPECT_EQ(std::count(good.begin(), good.end(), 0xA5), 300);

    const long page = ::sysconf(_SC_PAGESIZE);
    void *ro = ::mmap(nullptr, static_cast<size_t>(page), PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(ro, MAP_FAILED);
    r = tovk_send_rcv{};
    r.msg = ro;
    r.msg_len = 300;
    EXPECT_EQ(devhost_client_call(fd, TOVK_MSG_RECEIVE_ASYNC, &r, &broken), EFAULT);
    EXPECT_EQ(r.err, 55u);
    EXPECT_EQ(r.msg, ro);
    EXPECT_EQ(static_cast<const uint8_t *>(ro)[0], 0);
    EXPECT_EQ(broken, 0);
    ::munmap(ro, static_cast<size_t>(page));
    ::close(fd);
}

TEST_F(VarneldServerTest, NullRecordFaultsInTheDriver)
{
    start();
    int fd = connect_raw();
    int broken = 0;
    EXPECT_EQ(devhost_client_call(fd, TOVK_GET_VERSION, nullptr, &broken), EFAULT);
    EXPECT_EQ(broken, 0);
    ::close(fd);
}

// A client that goes away while its receive sleeps in the driver: the sleep
// is interrupted and the process's last close runs.
TEST_F(VarneldServerTest, HangupInterruptsASleepingRequest)
{
    start();
    const int me = static_cast<int>(getpid());
    int fd = connect_raw();
    std::thread t([&] {
        tovk_send_rcv r{};
        uint8_t buf[16];
        r.msg = buf;
        r.msg_len = sizeof(buf);
        r.timeout = TOVK_TIMEOUT_INFINITE;
        int broken = 0;
        devhost_client_call(fd, TOVK_MSG_RECEIVE, &r, &broken);
    });
    ASSERT_TRUE(eventually([&] { return stub_.sleeping.load() == 1; }));
    ::shutdown(fd, SHUT_RDWR);
    t.join();
    ::close(fd);
    ASSERT_TRUE(eventually([&] { return closes(me) == 1; }));
    EXPECT_EQ(stub_.interrupted.load(), 1);
}

TEST_F(VarneldServerTest, StopEndsSleepingRequestsAndRemovesTheSocket)
{
    start();
    int fd = connect_raw();
    std::thread t([&] {
        tovk_send_rcv r{};
        uint8_t buf[16];
        r.msg = buf;
        r.msg_len = sizeof(buf);
        r.timeout = TOVK_TIMEOUT_INFINITE;
        int broken = 0;
        devhost_client_call(fd, TOVK_MSG_RECEIVE, &r, &broken);
    });
    ASSERT_TRUE(eventually([&] { return stub_.sleeping.load() == 1; }));
    varneld_server_stop(srv_);
    srv_ = nullptr;
    t.join();
    ::close(fd);
    EXPECT_EQ(closes(static_cast<int>(getpid())), 1);
    struct stat st;
    EXPECT_NE(::lstat(path_.c_str(), &st), 0);
}

TEST_F(VarneldServerTest, SocketHasTheConfiguredMode)
{
    start();
    struct stat st;
    ASSERT_EQ(::lstat(path_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0660u);
}

TEST_F(VarneldServerTest, ForeignFilesAtThePathAreLeftAlone)
{
    std::string target = dir_ + "/target";
    ASSERT_EQ(::symlink(target.c_str(), path_.c_str()), 0);
    varneld_server_config c{};
    c.socket_path = path_.c_str();
    varneld_server *s = nullptr;
    EXPECT_EQ(varneld_server_start(&c, &kStubOps, &s), EEXIST);
    struct stat st;
    EXPECT_NE(::lstat(target.c_str(), &st), 0);  // nothing created through the link
    ASSERT_EQ(::lstat(path_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ::unlink(path_.c_str());

    int f = ::open(path_.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(f, 0);
    ::close(f);
    EXPECT_EQ(varneld_server_start(&c, &kStubOps, &s), EEXIST);
    ::unlink(path_.c_str());
}

TEST_F(VarneldServerTest, StaleSocketIsReplacedButALiveOneIsNot)
{
    // a socket left by a host that ended
    int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, path_.c_str(), sizeof(sa.sun_path) - 1);
    ASSERT_EQ(::bind(s, reinterpret_cast<struct sockaddr *>(&sa), sizeof(sa)), 0);
    ::close(s);
    start();
    varneld_server_config c{};
    c.socket_path = path_.c_str();
    varneld_server *second = nullptr;
    EXPECT_EQ(varneld_server_start(&c, &kStubOps, &second), EADDRINUSE);
    int fd = connect_raw();
    tovk_ver v;
    EXPECT_EQ(version(fd, &v), 0);
    ::close(fd);
}

} // namespace

namespace {

// A GET_VERSION request frame (record only).
std::string version_frame()
{
    devhost_frame_hdr h{};
    h.magic = DEVHOST_MAGIC_REQUEST;
    h.version = DEVHOST_WIRE_VERSION;
    h.code = TOVK_GET_VERSION;
    h.rec_len = sizeof(tovk_ver);
    h.body_len = sizeof(tovk_ver);
    tovk_ver v{};
    std::string f(reinterpret_cast<const char *>(&h), sizeof(h));
    f.append(reinterpret_cast<const char *>(&v), sizeof(v));
    return f;
}

// Reads one reply frame: its errno, or -1.
int read_reply(int fd)
{
    devhost_frame_hdr r;
    if (devhost_read_full(fd, &r, sizeof(r)) != 1 || devhost_hdr_check(&r, DEVHOST_MAGIC_REPLY) != 0)
        return -1;
    std::string rest(r.body_len, '\0');
    if (r.body_len && devhost_read_full(fd, rest.data(), r.body_len) != 1)
        return -1;
    return r.result;
}

} // namespace

// The server reads as much as the stream holds at once: frames that arrive
// together are each answered, in order, and a frame that trickles in byte
// by byte is served once whole.
TEST_F(VarneldServerTest, FramesArrivingTogetherOrByteByByteAreEachServed)
{
    start();
    int fd = connect_raw();
    std::string two = version_frame() + version_frame();
    ASSERT_EQ(::send(fd, two.data(), two.size(), MSG_NOSIGNAL), (ssize_t)two.size());
    EXPECT_EQ(read_reply(fd), 0);
    EXPECT_EQ(read_reply(fd), 0);

    std::string one = version_frame();
    for (char c : one) {
        ASSERT_EQ(::send(fd, &c, 1, MSG_NOSIGNAL), 1);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    EXPECT_EQ(read_reply(fd), 0);
    // A whole frame followed by the start of a garbled one: the first is
    // answered, then the connection ends.
    std::string mixed = version_frame() + std::string(24, 'x');
    ASSERT_EQ(::send(fd, mixed.data(), mixed.size(), MSG_NOSIGNAL), (ssize_t)mixed.size());
    EXPECT_EQ(read_reply(fd), 0);
    char c;
    EXPECT_EQ(::recv(fd, &c, 1, 0), 0);
    ::close(fd);
}

// A frame larger than the connection's first buffer (a bulk send) grows it
// and the connection goes on with small frames after it.
TEST_F(VarneldServerTest, LargeFrameGrowsTheBufferAndSmallOnesFollow)
{
    start();
    int fd = connect_raw();
    std::vector<uint8_t> big(1024, 0);
    big.back() = 0x42;
    tovk_send_rcv r{};
    r.msg = big.data();
    r.msg_len = static_cast<uint32_t>(big.size());
    int broken = 0;
    ASSERT_EQ(devhost_client_call(fd, TOVK_MSG_SEND, &r, &broken), 0);
    EXPECT_EQ(r.err, 0x42u);
    // A 100 kB frame: above the size the server keeps its buffer at, so the
    // buffer is given back after it.
    std::vector<uint8_t> huge(100 * 1024, 7);
    r.msg = huge.data();
    r.msg_len = static_cast<uint32_t>(huge.size());
    EXPECT_EQ(devhost_client_call(fd, TOVK_MSG_SEND, &r, &broken), EFAULT);  // stub takes 1024 at most
    EXPECT_EQ(broken, 0);
    tovk_ver v;
    EXPECT_EQ(version(fd, &v), 0);
    EXPECT_EQ(v.ioctl_interface_ver, 36u);
    ::close(fd);
}

// A host that answers with more than one reply is out of step: the client
// gives EIO and does not use the connection again.
// ---- Limits --------------------------------------------------------------------

// What the server writes on the console meanwhile.
class ConsoleCapture {
public:
    ConsoleCapture()
    {
        if (pipe2(p_, O_CLOEXEC | O_NONBLOCK) != 0)
            return;
        saved_ = dup(2);
        dup2(p_[1], 2);
    }
    ~ConsoleCapture() { restore(); }
    std::string text()
    {
        restore();
        std::string out;
        char b[512];
        ssize_t n;
        while (p_[0] >= 0 && (n = read(p_[0], b, sizeof(b))) > 0)
            out.append(b, size_t(n));
        return out;
    }

private:
    void restore()
    {
        if (saved_ >= 0) {
            dup2(saved_, 2);
            ::close(saved_);
            saved_ = -1;
            ::close(p_[1]);
        }
    }
    int p_[2] = {-1, -1};
    int saved_ = -1;
};

// True when the peer closed the connection within 3 s (reading and
// dropping anything it sent first).
bool closed_by_peer(int fd)
{
    for (int i = 0; i < 300; i++) {
        struct pollfd pf = {fd, POLLIN, 0};
        if (poll(&pf, 1, 10) == 1) {
            char b[256];
            ssize_t n = ::recv(fd, b, sizeof(b), 0);
            if (n <= 0)
                return true;
        }
    }
    return false;
}

TEST_F(VarneldServerTest, ConnectionsBeyondTheLimitAreRefused)
{
    max_conns_ = 3;
    start();
    int a = connect_raw(), b = connect_raw(), c = connect_raw();
    std::string console;
    {
        ConsoleCapture cap;
        EXPECT_EQ(devhost_client_connect(path_.c_str()), -EAGAIN);
        console = cap.text();
    }
    EXPECT_NE(console.find("too many connections"), std::string::npos) << console;
    // The connections held are served, and a freed place is taken again.
    tovk_ver v;
    EXPECT_EQ(version(a, &v), 0);
    ::close(c);
    ASSERT_TRUE(eventually([&] { return varneld_server_connections(srv_) == 2; }));
    int d = connect_raw();
    EXPECT_EQ(version(d, &v), 0);
    EXPECT_EQ(version(b, &v), 0);
    ::close(a);
    ::close(b);
    ::close(d);
}

// One user's connections are bounded without keeping others out.
TEST_F(VarneldServerTest, ConnectionsOfOneUserAreBounded)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs uid 0 to play another user";
    max_per_uid_ = 2;
    start();
    ASSERT_EQ(::chmod(path_.c_str(), 0666), 0);
    ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
    int a = connect_raw(), b = connect_raw();
    {
        ConsoleCapture cap;
        EXPECT_EQ(devhost_client_connect(path_.c_str()), -EAGAIN);
        EXPECT_NE(cap.text().find("of its user"), std::string::npos);
    }
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)
            _exit(100);
        int fd = devhost_client_connect(path_.c_str());
        tovk_ver v{};
        int broken = 0;
        _exit(fd >= 0 && devhost_client_call(fd, TOVK_GET_VERSION, &v, &broken) == 0 ? 0 : 101);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    tovk_ver v;
    EXPECT_EQ(version(a, &v), 0);
    ::close(a);
    ::close(b);
}

// A header that declares more than its request can carry is answered
// EINVAL at once and ends its connection: the host neither allocates for
// the body nor waits for it.
struct OversizedCase {
    const char *what;
    uint32_t code;
    uint32_t body_len;
};

class VarneldOversizedFrame : public VarneldServerTest, public ::testing::WithParamInterface<OversizedCase> {};

TEST_P(VarneldOversizedFrame, IsRefusedBeforeItsBody)
{
    start();
    int bad = connect_raw();
    int good = connect_raw();
    devhost_frame_hdr h{};
    h.magic = DEVHOST_MAGIC_REQUEST;
    h.version = DEVHOST_WIRE_VERSION;
    h.code = GetParam().code;
    h.body_len = GetParam().body_len;
    ASSERT_EQ(devhost_write_full(bad, &h, sizeof(h), nullptr, 0), 0);
    struct pollfd pf = {bad, POLLIN, 0};
    ASSERT_EQ(poll(&pf, 1, 3000), 1) << "no answer without the body";
    devhost_frame_hdr r;
    ASSERT_EQ(devhost_read_full(bad, &r, sizeof(r)), 1);
    EXPECT_EQ(r.magic, DEVHOST_MAGIC_REPLY);
    EXPECT_EQ(r.result, EINVAL);
    EXPECT_TRUE(closed_by_peer(bad));
    tovk_ver v;
    EXPECT_EQ(version(good, &v), 0);
    ::close(bad);
    ::close(good);
}

INSTANTIATE_TEST_SUITE_P(
    Limits, VarneldOversizedFrame,
    ::testing::Values(
        OversizedCase{"record_only_request", TOVK_GET_VERSION, sizeof(tovk_ver) + 1},
        OversizedCase{"receive_whose_buffer_is_not_sent", TOVK_MSG_RECEIVE,
                      sizeof(tovk_send_rcv) + sizeof(devhost_seg_hdr) + 1},
        OversizedCase{"send_beyond_its_largest_buffer", TOVK_MSG_SEND,
                      sizeof(tovk_send_rcv) + sizeof(devhost_seg_hdr) + DEVHOST_REGION_MAX + 1},
        OversizedCase{"request_without_a_record", TOVK_DISABLEHISTORY, 1},
        OversizedCase{"code_outside_the_table", 0x12345u, 4096}),
    [](const ::testing::TestParamInfo<OversizedCase> &i) { return std::string(i.param.what); });

// A frame that stops arriving half-way ends its connection after the frame
// time; others are served meanwhile and after.
TEST_F(VarneldServerTest, FrameThatStopsHalfWayEndsItsConnection)
{
    frame_timeout_ms_ = 50;
    start();
    int good = connect_raw();
    devhost_frame_hdr h{};
    h.magic = DEVHOST_MAGIC_REQUEST;
    h.version = DEVHOST_WIRE_VERSION;
    h.code = TOVK_GET_VERSION;
    h.rec_len = sizeof(tovk_ver);
    h.body_len = sizeof(tovk_ver);
    tovk_ver rec{};
    struct Part {
        const char *what;
        size_t header, body;
    };
    for (Part p : {Part{"half a header", sizeof(h) / 2, 0}, Part{"half a body", sizeof(h), sizeof(rec) / 2}}) {
        SCOPED_TRACE(p.what);
        int slow = connect_raw();
        ASSERT_EQ(devhost_write_full(slow, &h, p.header, &rec, p.body), 0);
        tovk_ver v;
        EXPECT_EQ(version(good, &v), 0);
        EXPECT_TRUE(closed_by_peer(slow));
        ::close(slow);
    }
    // An idle connection is not a slow frame: it is kept.
    int idle = connect_raw();
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    tovk_ver v;
    EXPECT_EQ(version(idle, &v), 0);
    EXPECT_EQ(version(good, &v), 0);
    ::close(idle);
    ::close(good);
}

TEST(DevhostClient, ReplyFollowedByExtraBytesBreaksTheConnection)
{
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    std::thread host([fd = sv[1]] {
        devhost_frame_hdr h;
        std::string body(sizeof(tovk_ver), '\0');
        if (devhost_read_full(fd, &h, sizeof(h)) != 1 || devhost_read_full(fd, body.data(), body.size()) != 1)
            return;
        devhost_frame_hdr r{};
        r.magic = DEVHOST_MAGIC_REPLY;
        r.version = DEVHOST_WIRE_VERSION;
        r.code = TOVK_GET_VERSION;
        std::string out(reinterpret_cast<const char *>(&r), sizeof(r));
        out += out;  // two replies to one request
        devhost_write_full(fd, out.data(), out.size(), nullptr, 0);
    });
    tovk_ver v{};
    int broken = 0;
    EXPECT_EQ(devhost_client_call(sv[0], TOVK_GET_VERSION, &v, &broken), EIO);
    EXPECT_EQ(broken, 1);
    host.join();
    ::close(sv[0]);
    ::close(sv[1]);
}
