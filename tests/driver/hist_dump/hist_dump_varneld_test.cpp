// A history dump through the driver host: a line's session of this process
// receives a packet that another process sent it, and the host library's
// dump of the session's history ring shows its records; the dump of the
// driver's own history shows its status record and both processes' work.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "devhost_fixture.h"
#include "tovk_devhost.h"
#include "tovk_hist.h"
#include "tovk_os.h"

namespace {

using namespace devhost_test;

std::string Dump(uint32_t module, uint32_t channel)
{
    char *data = nullptr;
    size_t size = 0;
    FILE *f = open_memstream(&data, &size);
    args_dh a{};
    a.fp = f;
    a.module = module;
    a.channel = channel;
    TovkHistoryDumpModChan(&a);
    std::fclose(f);
    std::string s(data, size);
    std::free(data);
    EXPECT_EQ(a.res.status, 0u) << a.res.code;
    return s;
}

TEST(HistDumpVarneld, TwoProcessHistoryOfASession)
{
    tovk_devhost_install();
    Daemon daemon;
    ASSERT_TRUE(daemon.Start({"tovk_history_enable=1", "tovk_num_hists_apl=8"}));
    const std::string device = "unix:" + daemon.socket();
    ::setenv(TOVK_DEVICE_ENV, device.c_str(), 1);
    int fd = tovk_open(VARNEL_DEVICE_NODE, O_RDWR);
    ASSERT_GE(fd, 0);
    tovk_session_create_destroy b = Create(fd, Addr(3, 2, 50));
    ASSERT_EQ(b.err, 0u);
    pid_t child = fork();
    if (child == 0) {
        int cfd = tovk_open(VARNEL_DEVICE_NODE, O_RDWR);
        if (cfd < 0)
            _exit(100);
        tovk_session_create_destroy a = Create(cfd, Addr(3, 3, 50));
        if (a.err != 0)
            _exit(101);
        _exit(Send(cfd, a.hSession, Packet(Addr(3, 2, 50), Addr(3, 3, 50), {0x0C, 1, 2, 3})) == 0 ? 0 : 102);
    }
    int st = 0;
    ASSERT_EQ(waitpid(child, &st, 0), child);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << WEXITSTATUS(st);
    std::vector<uint8_t> got;
    ASSERT_EQ(Receive(fd, b.hSession, &got, 2000), 0u);
    const std::string out = Dump(50, 2);
    EXPECT_EQ(out.rfind("Hist Mod 32/Chan 2 ", 0), 0u) << out;
    EXPECT_NE(out.find(", Linux, V"), std::string::npos) << out;
    // The session's own ring: its device requests, each with its answer.
    EXPECT_NE(out.find(" Ioctl TOVK_MSG_RECEIVE #"), std::string::npos) << out;
    EXPECT_NE(out.find(" Ioctl ret #"), std::string::npos) << out;
    EXPECT_EQ(out.find("TRUNC"), std::string::npos) << out;

    // The driver's own history: the status record of its start, the other
    // process's session, and the running time the read itself added.
    const std::string drv = Dump(TOVK_HIST_DRIVER_MODULE, 0);
    EXPECT_EQ(drv.rfind("Hist Driver hist ", 0), 0u) << drv.substr(0, 200);
    EXPECT_NE(drv.find("=======( Driver Status: Post Discovery Configuration )======="), std::string::npos);
    EXPECT_NE(drv.find("Created session (03 03 32 "), std::string::npos);
    EXPECT_NE(drv.find("Driver Running Time = "), std::string::npos);
    tovk_close(fd);
    ::unsetenv(TOVK_DEVICE_ENV);
}

}  // namespace
