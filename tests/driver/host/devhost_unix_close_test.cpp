// The host library's driver-host connection closed while another thread
// is inside a request on it: the close waits for that request (which fails
// with EBADF), and the descriptor number is only given back afterwards, so
// the next line's connection never receives the first one's traffic.
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "devhost_wire.h"
#include "tovk_devhost.h"
#include "tovk_os.h"

namespace {

// A stand-in driver host: greets every connection and leaves the rest to
// the test.
class FakeHost {
public:
    bool Start()
    {
        char tmpl[] = "/tmp/devhost_close.XXXXXX";
        if (!mkdtemp(tmpl))
            return false;
        dir_ = tmpl;
        path_ = dir_ + "/h.sock";
        lfd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        std::strncpy(sa.sun_path, path_.c_str(), sizeof(sa.sun_path) - 1);
        if (bind(lfd_, reinterpret_cast<struct sockaddr *>(&sa), sizeof(sa)) != 0 || listen(lfd_, 8) != 0)
            return false;
        thread_ = std::thread([this] {
            for (;;) {
                int fd = accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0)
                    return;
                devhost_frame_hdr h{};
                h.magic = DEVHOST_MAGIC_REPLY;
                h.version = DEVHOST_WIRE_VERSION;
                h.code = DEVHOST_CODE_OPEN;
                devhost_write_full(fd, &h, sizeof(h), nullptr, 0);
                std::lock_guard<std::mutex> g(mu_);
                conns_.push_back(fd);
                cv_.notify_all();
            }
        });
        return true;
    }
    // The host's end of the n-th connection (-1 after 3 s).
    int Conn(size_t n)
    {
        std::unique_lock<std::mutex> g(mu_);
        cv_.wait_for(g, std::chrono::seconds(3), [&] { return conns_.size() > n; });
        return conns_.size() > n ? conns_[n] : -1;
    }
    // Reads one request frame (bounded): its code, or 0.
    static uint32_t ReadRequest(int fd)
    {
        struct pollfd pf = {fd, POLLIN, 0};
        devhost_frame_hdr h;
        if (poll(&pf, 1, 3000) != 1 || devhost_read_full(fd, &h, sizeof(h)) != 1)
            return 0;
        std::vector<uint8_t> body(h.body_len);
        if (h.body_len && devhost_read_full(fd, body.data(), body.size()) != 1)
            return 0;
        return h.code;
    }
    // Answers a version request with build_num set.
    static void AnswerVersion(int fd, uint32_t build_num)
    {
        tovk_ver v{};
        v.build_num = build_num;
        devhost_seg_hdr s{};
        s.region = DEVHOST_REGION_RECORD;
        s.len = sizeof(v);
        std::vector<uint8_t> body(sizeof(s) + sizeof(v));
        std::memcpy(body.data(), &s, sizeof(s));
        std::memcpy(body.data() + sizeof(s), &v, sizeof(v));
        devhost_frame_hdr h{};
        h.magic = DEVHOST_MAGIC_REPLY;
        h.version = DEVHOST_WIRE_VERSION;
        h.code = TOVK_GET_VERSION;
        h.nsegs = 1;
        h.body_len = static_cast<uint32_t>(body.size());
        devhost_write_full(fd, &h, sizeof(h), body.data(), body.size());
    }
    const std::string &path() const { return path_; }
    ~FakeHost()
    {
        if (lfd_ >= 0) {
            shutdown(lfd_, SHUT_RDWR);
            close(lfd_);
        }
        if (thread_.joinable())
            thread_.join();
        CloseConnections();
        unlink(path_.c_str());
        rmdir(dir_.c_str());
    }
    void CloseConnections()
    {
        std::lock_guard<std::mutex> g(mu_);
        for (int fd : conns_)
            close(fd);
        conns_.clear();
    }

private:
    std::string dir_, path_;
    int lfd_ = -1;
    std::thread thread_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<int> conns_;
};

// A receive that the host leaves unanswered, made on a thread of its own
// through `ioctl` (the backend's or the device seam's); it blocks on the
// stream until something ends it.
struct BlockedReceive {
    std::atomic<bool> done{false};
    int ret = 0, err = 0;
    std::vector<uint8_t> buf = std::vector<uint8_t>(64);
    std::thread t;

    template <class Ioctl> BlockedReceive(Ioctl ioctl, int fd)
        : t([this, ioctl, fd] {
              tovk_send_rcv r{};
              r.msg = buf.data();
              r.msg_len = static_cast<uint32_t>(buf.size());
              ret = ioctl(fd, TOVK_MSG_RECEIVE, &r);
              err = errno;
              done = true;
          })
    {
    }
    // Waits up to 3 s for the receive to end.
    bool Ends()
    {
        for (int i = 0; i < 3000 && !done.load(); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return done.load();
    }
};

TEST(DevhostUnixClose, WaitsForTheRequestInFlightAndNeverHandsItTheNextLine)
{
    FakeHost host;
    ASSERT_TRUE(host.Start());
    const tovk_device_ops *ops = tovk_devhost_unix_ops();
    int fd1 = ops->open(host.path().c_str(), 0);
    ASSERT_GE(fd1, 0);
    int c1 = host.Conn(0);
    ASSERT_GE(c1, 0);

    BlockedReceive a(ops->ioctl, fd1);
    ASSERT_EQ(FakeHost::ReadRequest(c1), static_cast<uint32_t>(TOVK_MSG_RECEIVE));

    EXPECT_EQ(ops->close(fd1), 0);
    // The close ended the request (a close that only frees the number
    // leaves it blocked on a socket nobody answers).
    EXPECT_TRUE(a.Ends());

    // The next line's connection, maybe on the same number; a stray part of
    // a reply on the first connection reaches nobody.
    int fd2 = ops->open(host.path().c_str(), 0);
    ASSERT_GE(fd2, 0);
    int c2 = host.Conn(1);
    ASSERT_GE(c2, 0);
    const char stray[10] = "VDRPstray";
    (void)send(c1, stray, sizeof(stray), MSG_NOSIGNAL);
    int b_ret = -2;
    tovk_ver v{};
    std::thread b([&] { b_ret = ops->ioctl(fd2, TOVK_GET_VERSION, &v); });
    if (FakeHost::ReadRequest(c2) == TOVK_GET_VERSION)
        FakeHost::AnswerVersion(c2, 777);
    // Whatever happened, every wait ends: the host goes away.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!a.done.load())
        host.CloseConnections();
    b.join();
    a.t.join();
    EXPECT_EQ(a.ret, -1);
    EXPECT_EQ(a.err, EBADF);
    EXPECT_EQ(b_ret, 0);
    EXPECT_EQ(v.build_num, 777u);
    ops->close(fd2);
}

// The same through the device seam, whose close of a descriptor with a
// request in flight is put off until that request has left: the seam hangs
// the connection up, so the blocked receive still ends at the close (with
// EBADF), and the connection is closed once it has.
TEST(DevhostUnixClose, SeamCloseEndsABlockedReceiveAndThenClosesTheConnection)
{
    FakeHost host;
    ASSERT_TRUE(host.Start());
    std::string dev = "unix:" + host.path();
    ::setenv(TOVK_DEVICE_ENV, dev.c_str(), 1);
    tovk_devhost_install();
    int fd1 = tovk_open(VARNEL_DEVICE_NODE, O_RDWR);
    ASSERT_GE(fd1, 0);
    int c1 = host.Conn(0);
    ASSERT_GE(c1, 0);

    BlockedReceive a(tovk_ioctl, fd1);
    ASSERT_EQ(FakeHost::ReadRequest(c1), static_cast<uint32_t>(TOVK_MSG_RECEIVE));

    EXPECT_EQ(tovk_close(fd1), 0);
    EXPECT_TRUE(a.Ends());
    if (!a.done.load())
        host.CloseConnections();
    a.t.join();
    EXPECT_EQ(a.ret, -1);
    EXPECT_EQ(a.err, EBADF);
    // The host's end sees the connection end.
    struct pollfd pf = {c1, POLLIN, 0};
    char byte;
    EXPECT_EQ(poll(&pf, 1, 3000), 1);
    EXPECT_EQ(recv(c1, &byte, 1, MSG_DONTWAIT), 0);
    tovk_ver v{};
    errno = 0;
    EXPECT_EQ(tovk_ioctl(fd1, TOVK_GET_VERSION, &v), -1);
    EXPECT_EQ(errno, EBADF);

    int fd2 = tovk_open(VARNEL_DEVICE_NODE, O_RDWR);
    ASSERT_GE(fd2, 0);
    int c2 = host.Conn(1);
    ASSERT_GE(c2, 0);
    int b_ret = -2;
    std::thread b([&] { b_ret = tovk_ioctl(fd2, TOVK_GET_VERSION, &v); });
    if (FakeHost::ReadRequest(c2) == TOVK_GET_VERSION)
        FakeHost::AnswerVersion(c2, 778);
    b.join();
    EXPECT_EQ(b_ret, 0);
    EXPECT_EQ(v.build_num, 778u);
    EXPECT_EQ(tovk_close(fd2), 0);
    ::unsetenv(TOVK_DEVICE_ENV);
}

// A close with nothing in flight, and requests after it.
TEST(DevhostUnixClose, RequestsAfterTheCloseFailWithEbadf)
{
    FakeHost host;
    ASSERT_TRUE(host.Start());
    const tovk_device_ops *ops = tovk_devhost_unix_ops();
    int fd = ops->open(host.path().c_str(), 0);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(ops->close(fd), 0);
    tovk_ver v{};
    errno = 0;
    EXPECT_EQ(ops->ioctl(fd, TOVK_GET_VERSION, &v), -1);
    EXPECT_EQ(errno, EBADF);
    errno = 0;
    EXPECT_EQ(ops->close(fd), -1);
    EXPECT_EQ(errno, EBADF);
}

} // namespace
