// The in-process host through the host library's device seam
// (VARNEL_DEVICE=inproc): the core starts on the first open, descriptors
// carry the process key of the thread that opened them, and one program
// plays an application and a virtual module's process.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "devhost_fixture.h"
#include "tovk_devhost.h"
#include "tovk_line.h"
#include "tovk_os.h"
#include "tovk_pkt.h"
#include "varnel_inproc.h"

extern "C" {
#include "dro_vak_mem.h"
#include "kerndep.h"
#include "ubrent.h"
}

namespace devhost_test {
namespace {

constexpr int kAppKey = 1001;
constexpr int kVmKey = 1002;
constexpr uint8_t kVmModule = 6;

class DevhostInprocTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        tovk_devhost_install();
        ::setenv(TOVK_DEVICE_ENV, "inproc", 1);
    }
    void TearDown() override
    {
        varnel_inproc_process_key_set(-1);
        EXPECT_EQ(varnel_inproc_open_count(), 0);
        EXPECT_EQ(varnel_inproc_shutdown(), 0);
        ::unsetenv(TOVK_DEVICE_ENV);
    }
    int Open(int key)
    {
        varnel_inproc_process_key_set(key);
        int fd = tovk_open(VARNEL_DEVICE_NODE, O_RDWR);
        varnel_inproc_process_key_set(-1);
        EXPECT_GE(fd, 0) << std::strerror(errno);
        return fd;
    }
    uint32_t Check(m_tovk_addr a)
    {
        int fd = Open(999);
        tovk_addr_check c{};
        c.search_addr = a;
        c.err = 0xEEEE;
        int e = Ioctl(fd, TOVK_ADDRESS_CHECK, &c);
        tovk_close(fd);
        return e ? 1000u + e : c.err;
    }
};

TEST_F(DevhostInprocTest, FirstOpenStartsTheCore)
{
    const char *path = nullptr;
    EXPECT_EQ(tovk_device_select(&path), TOVK_DEVICE_INPROC);
    int fd = -1;
    tovk_ver ver{};
    ASSERT_EQ(_tovk_establish_driver_access(&fd, &ver), 0);
    EXPECT_EQ(ver.ioctl_interface_ver, 36u);
    EXPECT_EQ(varnel_inproc_open_count(), 1);
    // the core does not stop while a descriptor is open
    EXPECT_EQ(varnel_inproc_shutdown(), -1);
    EXPECT_EQ(errno, EBUSY);
    _tovk_destroy_driver_access(&fd);
}

TEST_F(DevhostInprocTest, KeysSeparateProcesses)
{
    int a = Open(kAppKey);
    int b = Open(kVmKey);
    tovk_session_create_destroy s = Create(a, Addr(3, 4, 50, 0));
    ASSERT_EQ(s.err, 0u);
    auto pkt = Packet(Addr(1, 1, 9), Addr(3, 4, 50), {1});
    EXPECT_EQ(Send(b, s.hSession, pkt), GDI_STS_SESSIONHANDLEBAD);
    // a second descriptor of the same key keeps the sessions alive
    int a2 = Open(kAppKey);
    tovk_close(a);
    EXPECT_EQ(Check(Addr(3, 4, 50)), 0u);
    EXPECT_EQ(varnel_inproc_process_end(kAppKey), 1);
    EXPECT_EQ(Check(Addr(3, 4, 50)), GDI_STS_NODATA);
    EXPECT_EQ(tovk_ioctl(a2, TOVK_GET_VERSION, &s), -1);  // closed by the process's end
    EXPECT_EQ(errno, EBADF);
    tovk_close(a2);
    tovk_close(b);
}

// The same road as with the driver host, in one program: a line attached
// by the host library to a virtual module another "process" serves, packets
// both ways, the module's process ends while its receive sleeps and the
// line gets the driver's notice; the application's end frees its session.
TEST_F(DevhostInprocTest, LineToAVirtualModuleOfAnotherKey)
{
    std::atomic<int> ready{0};
    int vm_fd = -1;
    std::thread vm([&] {
        varnel_inproc_process_key_set(kVmKey);
        vm_fd = tovk_open(VARNEL_DEVICE_NODE, O_RDWR);
        uint32_t h = 0;
        ready = vm_fd >= 0 && CreateVirtualModule(vm_fd, kVmModule, &h) == 0 ? 1 : -1;
        if (ready == 1)
            EchoModule(vm_fd, h, nullptr, 0);  // until its process ends
    });
    ASSERT_TRUE(Eventually([&] { return ready.load() != 0; }, 15000));
    ASSERT_EQ(ready.load(), 1);

    varnel_inproc_process_key_set(kAppKey);
    args_line_admin a;
    std::memset(&a, 0, sizeof(a));
    a.unit = -1;
    a.dest_addr = Addr(2, 2, kVmModule, 1);
    a.local_addr = Addr(3, 4, 50, 0);
    a.err_on_deact = 1;
    a.mode = TOVK_SESSION_MODE_LINE;
    LINE_STRUCT *line = TovkIntSessionAttach(&a);
    varnel_inproc_process_key_set(-1);
    ASSERT_NE(line, nullptr) << "status " << a.res.status << " code " << a.res.code;
    const int fd = line->driver_handle;
    const uint32_t h = line->session_handle;
    for (uint8_t tag : {7, 8}) {
        std::vector<uint8_t> payload(1010, tag);
        ASSERT_EQ(Send(fd, h, Packet(Addr(1, 1, kVmModule), line->session_addr, payload)), 0u);
        std::vector<uint8_t> got;
        ASSERT_EQ(Receive(fd, h, &got, 3000), 0u);
        EXPECT_EQ(std::vector<uint8_t>(got.begin() + 14, got.end()), payload);
    }

    EXPECT_EQ(varnel_inproc_process_end(kVmKey), 1);
    vm.join();
    std::vector<uint8_t> notice;
    ASSERT_EQ(Receive(fd, h, &notice, 3000), 0u);
    ASSERT_GE(notice.size(), 20u);
    EXPECT_EQ(notice[7], TOVK_FAC_HOST_CTRL);
    EXPECT_EQ(notice[13], TOVK_VERB_EVENT);
    EXPECT_TRUE(notice[14] == 7 || notice[14] == 4) << int(notice[14]);
    const uint8_t admin[4] = {1, 1, kVmModule, line->dest_addr.mm_bMachine};
    EXPECT_EQ(std::memcmp(&notice[notice.size() - 4], admin, 4), 0);
    EXPECT_NE(Check(Addr(1, 1, kVmModule, 1)), 0u);

    const m_tovk_addr own = line->session_addr;
    EXPECT_EQ(Check(own), 0u);
    EXPECT_EQ(varnel_inproc_process_end(kAppKey), 1);
    EXPECT_EQ(Check(own), GDI_STS_NODATA);
    // the line's descriptor is gone with its process; the detach finds it so
    args_line_admin d;
    std::memset(&d, 0, sizeof(d));
    TovkIntSessionDetach(line, &d);

    // Both processes are gone: no access session is left and the driver's
    // memory is consistent.
    GDI_SYS_LockAll();
    const int live = ubrent_any_session_live();
    dstMemoryStatus status;
    const GDI_STS mem = DRO_VAK_MemStatus(&status);
    GDI_SYS_UnlockAll();
    EXPECT_EQ(live, 0);
    EXPECT_EQ(mem, GDI_STS_OK);
}

// A line to a board address nobody serves yet (present not required) takes
// the machine byte the driver filled in, so its termination notice can be
// registered for the module's administration address.
TEST_F(DevhostInprocTest, AttachToAnAbsentModuleTakesTheDriversMachine)
{
    varnel_inproc_process_key_set(kAppKey);
    args_line_admin a;
    std::memset(&a, 0, sizeof(a));
    a.unit = -1;
    a.dest_addr = Addr(2, 2, kVmModule, 0);
    a.err_on_deact = 1;
    a.mode = TOVK_SESSION_MODE_LINE;
    LINE_STRUCT *line = TovkIntSessionAttach(&a);
    varnel_inproc_process_key_set(-1);
    ASSERT_NE(line, nullptr) << "status " << a.res.status << " code " << a.res.code;
    EXPECT_EQ(line->dest_addr.mm_bModule, kVmModule);
    EXPECT_EQ(line->dest_addr.mm_bMachine, 1);
    args_line_admin d;
    std::memset(&d, 0, sizeof(d));
    TovkIntSessionDetach(line, &d);
    EXPECT_EQ(d.res.status, 0u);
}


// A closed handle stays closed even when the next open is given the same
// descriptor of the in-process host (the lowest free one): a request on the
// old handle is refused, not run on the new descriptor, also from the
// thread whose last request went through the old handle.
TEST_F(DevhostInprocTest, ClosedHandleIsRefusedWhenItsDescriptorIsGivenOutAgain)
{
    tovk_ver v{};
    int a = Open(kAppKey);
    ASSERT_EQ(Ioctl(a, TOVK_GET_VERSION, &v), 0);
    ASSERT_EQ(tovk_close(a), 0);
    int b = Open(kVmKey);
    ASSERT_NE(a, b);
    EXPECT_EQ(Ioctl(a, TOVK_GET_VERSION, &v), EBADF);
    EXPECT_EQ(Ioctl(b, TOVK_GET_VERSION, &v), 0);
    EXPECT_EQ(tovk_close(b), 0);
    EXPECT_EQ(Ioctl(b, TOVK_GET_VERSION, &v), EBADF);
}

// A process's end closes its descriptors behind the handles the host
// library still holds for them; the next open is given the same descriptor
// of the host (the lowest free one), and the old handle must not reach it:
// its requests are refused, and its close leaves the new line open.
TEST_F(DevhostInprocTest, HandleOfAnEndedProcessNeverReachesTheNextOpen)
{
    tovk_ver v{};
    int a = Open(kAppKey);
    ASSERT_EQ(Ioctl(a, TOVK_GET_VERSION, &v), 0);
    ASSERT_EQ(varnel_inproc_process_end(kAppKey), 1);
    int b = Open(kVmKey);
    EXPECT_EQ(Ioctl(a, TOVK_GET_VERSION, &v), EBADF);
    tovk_close(a);
    EXPECT_EQ(varnel_inproc_open_count(), 1);
    EXPECT_EQ(Ioctl(b, TOVK_GET_VERSION, &v), 0);
    EXPECT_EQ(tovk_close(b), 0);
}

// Threads making requests on descriptors of their own while another opens,
// uses and closes descriptors: every request on an open descriptor runs,
// every one on a closed descriptor is refused, and all are released.
TEST_F(DevhostInprocTest, RequestsOfManyThreadsMeetOpensAndClosesOfOthers)
{
    constexpr int kThreads = 4;
    constexpr int kRequests = 300;
    constexpr int kCycles = 100;
    std::atomic<int> failed{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; t++) {
        workers.emplace_back([&, t] {
            int fd = Open(kAppKey + 10 + t);
            for (int i = 0; i < kRequests; i++) {
                tovk_ver v{};
                if (Ioctl(fd, TOVK_GET_VERSION, &v) != 0 || v.ioctl_interface_ver != TOVK_IOCTL_INTERFACE_VER)
                    failed++;
            }
            if (tovk_close(fd) != 0)
                failed++;
        });
    }
    int refused = 0;
    for (int i = 0; i < kCycles; i++) {
        tovk_ver v{};
        int fd = Open(kVmKey);
        if (Ioctl(fd, TOVK_GET_VERSION, &v) != 0)
            failed++;
        tovk_close(fd);
        if (Ioctl(fd, TOVK_GET_VERSION, &v) == EBADF)
            refused++;
    }
    for (auto &w : workers)
        w.join();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(refused, kCycles);
}

} // namespace
} // namespace devhost_test
