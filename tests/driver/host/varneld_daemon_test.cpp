// The driver host daemon with the real driver core, reached through the
// host library's device seam (VARNEL_DEVICE=unix:<socket>): versions,
// sessions of two processes, a virtual module served by another process,
// the ends of processes, and a clean stop.
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "devhost_fixture.h"
#include "tovk_devhost.h"
#include "tovk_line.h"
#include "tovk_pkt.h"
#include "tovk_os.h"

namespace devhost_test {
namespace {

constexpr uint8_t kVmModule = 5;

class VarneldDaemonTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        tovk_devhost_install();
        ASSERT_TRUE(daemon_.Start());
        device_ = "unix:" + daemon_.socket();
        ::setenv(TOVK_DEVICE_ENV, device_.c_str(), 1);
    }
    void TearDown() override { ::unsetenv(TOVK_DEVICE_ENV); }
    int Open()
    {
        int fd = tovk_open(VARNEL_DEVICE_NODE, O_RDWR);
        EXPECT_GE(fd, 0) << std::strerror(errno);
        return fd;
    }
    // 0 when some session has the address.
    uint32_t Check(m_tovk_addr a)
    {
        int fd = Open();
        tovk_addr_check c{};
        c.search_addr = a;
        c.err = 0xEEEE;
        int e = Ioctl(fd, TOVK_ADDRESS_CHECK, &c);
        tovk_close(fd);
        return e ? 1000u + e : c.err;
    }

    Daemon daemon_;
    std::string device_;
};

TEST_F(VarneldDaemonTest, LibrarySelectsTheSocketAndReadsTheVersion)
{
    const char *path = nullptr;
    EXPECT_EQ(tovk_device_select(&path), TOVK_DEVICE_UNIX);
    EXPECT_EQ(std::string(path), daemon_.socket());
    int fd = -1;
    tovk_ver ver{};
    ASSERT_EQ(_tovk_establish_driver_access(&fd, &ver), 0);
    EXPECT_EQ(ver.ioctl_interface_ver, 36u);
    EXPECT_EQ(ver.driver_ver, 61602u);
    EXPECT_EQ(ver.velr_ver, 5112u);
    tovk_time_info ti{};
    EXPECT_EQ(Ioctl(fd, TOVK_GET_TIME_INFO, &ti), 0);
    EXPECT_GT(ti.hz_value, 0u);
    // refused codes come back as the driver answers them
    EXPECT_EQ(Ioctl(fd, TOVK_DEBUG, nullptr), EINVAL);
    EXPECT_EQ(Ioctl(fd, 0x4630, nullptr), EINVAL);
    _tovk_destroy_driver_access(&fd);
}

TEST_F(VarneldDaemonTest, SessionsBelongToTheirProcess)
{
    int fd = Open();
    tovk_session_create_destroy s = Create(fd, Addr(3, 4, 50, 0));
    ASSERT_EQ(s.err, 0u);
    pid_t child = fork();
    if (child == 0) {
        // another process may not use the session
        int cfd = tovk_open(VARNEL_DEVICE_NODE, O_RDWR);
        if (cfd < 0)
            _exit(100);
        auto pkt = Packet(Addr(1, 1, 9), Addr(3, 4, 50), {1});
        _exit(Send(cfd, s.hSession, pkt) == GDI_STS_SESSIONHANDLEBAD ? 0 : 1);
    }
    int st = 0;
    ASSERT_EQ(waitpid(child, &st, 0), child);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    EXPECT_EQ(Check(Addr(3, 4, 50)), 0u);
    tovk_close(fd);
}

// A process holding a session beside another process's, on the same
// channel of the same module at another facility, cannot send with the
// other's address as its reply address: the driver binds the whole reply
// address (facility too) to a session of the sender. As itself it reaches
// the other process; to a session of its own it may write another facility
// (here 12) in front of its channel.
TEST_F(VarneldDaemonTest, ReplyAddressIsTheSendersWholeAddress)
{
    int fd = Open();
    tovk_session_create_destroy held = Create(fd, Addr(19, 1, 0x81, 0));
    tovk_session_create_destroy rx = Create(fd, Addr(3, 4, 50, 0));
    ASSERT_EQ(held.err, 0u);
    ASSERT_EQ(rx.err, 0u);
    const uint8_t machine = rx.our_addr.mm_bMachine;
    pid_t child = fork();
    if (child == 0) {
        int cfd = tovk_open(VARNEL_DEVICE_NODE, O_RDWR);
        tovk_session_create_destroy beside = Create(cfd, Addr(20, 1, 0x81, 0));
        tovk_session_create_destroy own = Create(cfd, Addr(3, 5, 50, 0));
        if (cfd < 0 || beside.err != 0 || own.err != 0)
            _exit(100);
        int bad = 0;
        // the other process's address, and its own channel with another
        // facility to the other process: refused
        if (Send(cfd, beside.hSession, Packet(rx.our_addr, Addr(19, 1, 0x81, machine), {1})) !=
            GDI_STS_ADDRESS_INVALID)
            bad |= 1;
        if (Send(cfd, beside.hSession, Packet(rx.our_addr, Addr(12, 1, 0x81, machine), {2})) !=
            GDI_STS_ADDRESS_INVALID)
            bad |= 2;
        // as itself; and to itself from another facility of its channel
        if (Send(cfd, beside.hSession, Packet(rx.our_addr, beside.our_addr, {3})) != 0)
            bad |= 4;
        if (Send(cfd, beside.hSession, Packet(own.our_addr, Addr(12, 1, 0x81, machine), {4})) != 0)
            bad |= 8;
        std::vector<uint8_t> got;
        if (Receive(cfd, own.hSession, &got, 3000) != 0 || got.size() < 15 || got.back() != 4)
            bad |= 16;
        _exit(bad);
    }
    int st = 0;
    ASSERT_EQ(waitpid(child, &st, 0), child);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0) << "failed steps (bits): " << WEXITSTATUS(st);
    // Only the packet the child sent as itself arrived.
    std::vector<uint8_t> pkt;
    ASSERT_EQ(Receive(fd, rx.hSession, &pkt, 3000), 0u);
    ASSERT_GE(pkt.size(), 15u);
    EXPECT_EQ(pkt[7], 20u);
    EXPECT_EQ(pkt.back(), 3u);
    EXPECT_EQ(Receive(fd, rx.hSession, &pkt, 0), uint32_t(GDI_STS_NODATA));
    tovk_close(fd);
}

TEST_F(VarneldDaemonTest, ProcessExitFreesItsSessions)
{
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    if (child == 0) {
        int cfd = tovk_open(VARNEL_DEVICE_NODE, O_RDWR);
        tovk_session_create_destroy s = Create(cfd, Addr(3, 9, 50, 0));
        char c = s.err == 0 ? 'y' : 'n';
        if (write(ready[1], &c, 1) != 1)
            _exit(2);
        pause();  // until killed
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    EXPECT_EQ(Check(Addr(3, 9, 50)), 0u);
    ::kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    EXPECT_TRUE(Eventually([&] { return Check(Addr(3, 9, 50)) == GDI_STS_NODATA; }));
    close(ready[0]);
    close(ready[1]);
}

// Starts a process that serves virtual module 5 (echoing every packet);
// returns its pid once the module exists.
pid_t StartEchoModuleProcess()
{
    int ready[2];
    if (pipe(ready) != 0)
        return -1;
    pid_t vm = fork();
    if (vm == 0) {
        int fd = tovk_open(VARNEL_DEVICE_NODE, O_RDWR);
        uint32_t h = 0;
        char c = fd >= 0 && CreateVirtualModule(fd, kVmModule, &h) == 0 ? 'y' : 'n';
        if (write(ready[1], &c, 1) != 1)
            _exit(2);
        EchoModule(fd, h, nullptr, 0);
        _exit(0);
    }
    char c = 0;
    bool ok = vm > 0 && read(ready[0], &c, 1) == 1 && c == 'y';
    close(ready[0]);
    close(ready[1]);
    if (!ok && vm > 0) {
        ::kill(vm, SIGKILL);
        waitpid(vm, nullptr, 0);
        return -1;
    }
    return vm;
}

// A second process registers as virtual module 5 and answers every packet;
// it is killed while its receive sleeps in the driver: the module is gone.
TEST_F(VarneldDaemonTest, VirtualModuleOfAnotherProcess)
{
    pid_t vm = StartEchoModuleProcess();
    ASSERT_GT(vm, 0);
    int fd = Open();
    tovk_session_create_destroy app = Create(fd, Addr(3, 4, 50, 0));
    ASSERT_EQ(app.err, 0u);
    for (uint8_t tag : {1, 2, 3}) {
        std::vector<uint8_t> payload(1010, tag);  // a 1024-byte packet
        ASSERT_EQ(Send(fd, app.hSession, Packet(Addr(1, 1, kVmModule), app.our_addr, payload)), 0u);
        std::vector<uint8_t> got;
        ASSERT_EQ(Receive(fd, app.hSession, &got, 3000), 0u);
        ASSERT_EQ(got.size(), 1024u);
        EXPECT_EQ(std::vector<uint8_t>(got.begin() + 14, got.end()), payload);
    }
    EXPECT_EQ(Check(Addr(1, 1, kVmModule)), 0u);
    ::kill(vm, SIGKILL);
    waitpid(vm, nullptr, 0);
    EXPECT_TRUE(Eventually([&] { return Check(Addr(1, 1, kVmModule)) != 0u; }));
    tovk_close(fd);
}

// The whole road through the host library: an application attaches a line
// to the module another process serves, packets go both ways, the module's
// process is killed and the line receives the driver's notice that the
// module died (a suspension event of its administration session); the
// line's detach frees its session.
TEST_F(VarneldDaemonTest, LineToAVirtualModuleLearnsOfItsEnd)
{
    pid_t vm = StartEchoModuleProcess();
    ASSERT_GT(vm, 0);
    args_line_admin a;
    std::memset(&a, 0, sizeof(a));
    a.unit = -1;
    a.dest_addr = Addr(2, 2, kVmModule, 1);
    a.local_addr = Addr(3, 4, 50, 0);
    a.err_on_deact = 1;
    a.mode = TOVK_SESSION_MODE_LINE;
    LINE_STRUCT *line = TovkIntSessionAttach(&a);
    ASSERT_NE(line, nullptr) << "status " << a.res.status << " code " << a.res.code;
    const int fd = line->driver_handle;
    const uint32_t h = line->session_handle;
    std::vector<uint8_t> payload(100, 0x42);
    ASSERT_EQ(Send(fd, h, Packet(Addr(1, 1, kVmModule), line->session_addr, payload)), 0u);
    std::vector<uint8_t> got;
    ASSERT_EQ(Receive(fd, h, &got, 3000), 0u);
    EXPECT_EQ(std::vector<uint8_t>(got.begin() + 14, got.end()), payload);

    ::kill(vm, SIGKILL);
    waitpid(vm, nullptr, 0);
    // The driver's HOST_CTRL event about the module's administration
    // session {1, 1, 5, machine}: suspension (7, the module died) or
    // termination (4).
    std::vector<uint8_t> notice;
    ASSERT_EQ(Receive(fd, h, &notice, 3000), 0u);
    ASSERT_GE(notice.size(), 20u);
    EXPECT_EQ(notice[7], TOVK_FAC_HOST_CTRL);  // from the driver's host control
    EXPECT_EQ(notice[13], TOVK_VERB_EVENT);
    EXPECT_TRUE(notice[14] == 7 || notice[14] == 4) << int(notice[14]);
    const uint8_t admin[4] = {1, 1, kVmModule, line->dest_addr.mm_bMachine};
    EXPECT_EQ(std::memcmp(&notice[notice.size() - 4], admin, 4), 0);
    const m_tovk_addr own = line->session_addr;
    EXPECT_EQ(Check(own), 0u);
    args_line_admin d;
    std::memset(&d, 0, sizeof(d));
    TovkIntSessionDetach(line, &d);
    EXPECT_TRUE(Eventually([&] { return Check(own) == GDI_STS_NODATA; }));
}

TEST_F(VarneldDaemonTest, SigtermStopsCleanlyAndRemovesTheSocket)
{
    int fd = Open();
    ASSERT_EQ(Create(fd, Addr(3, 4, 50, 0)).err, 0u);
    EXPECT_EQ(daemon_.Stop(), 0);
    struct stat st;
    EXPECT_NE(::lstat(daemon_.socket().c_str(), &st), 0);
    tovk_ver v{};
    EXPECT_NE(Ioctl(fd, TOVK_GET_VERSION, &v), 0);
    tovk_close(fd);
}

TEST(VarneldDaemonOptions, DriverParametersReachTheCore)
{
    tovk_devhost_install();
    Daemon d;
    ASSERT_TRUE(d.Start({"tovk_machine_id=2"}));
    std::string dev = "unix:" + d.socket();
    ::setenv(TOVK_DEVICE_ENV, dev.c_str(), 1);
    int fd = tovk_open(VARNEL_DEVICE_NODE, O_RDWR);
    ASSERT_GE(fd, 0);
    tovk_session_create_destroy s = Create(fd, Addr(3, 4, 50, 0));
    EXPECT_EQ(s.err, 0u);
    EXPECT_EQ(s.our_addr.mm_bMachine, 2u);
    tovk_close(fd);
    ::unsetenv(TOVK_DEVICE_ENV);
    EXPECT_EQ(d.Stop(), 0);
}

TEST(VarneldDaemonOptions, BadParameterStopsTheStart)
{
    pid_t p = fork();
    if (p == 0) {
        int null = ::open("/dev/null", O_WRONLY);
        dup2(null, 2);
        execl(VARNELD_PATH, VARNELD_PATH, "--socket", "/tmp/varneld-never.sock", "tovk_machine_id=500",
              static_cast<char *>(nullptr));
        _exit(127);
    }
    int st = 0;
    ASSERT_EQ(waitpid(p, &st, 0), p);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 2);
    struct stat sb;
    EXPECT_NE(::lstat("/tmp/varneld-never.sock", &sb), 0);
}

} // namespace
} // namespace devhost_test
