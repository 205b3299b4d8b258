// The host service with the real SIP library in a process of its own:
// varneld, pyrnhost serving host module 1 from a call-control file, and a
// process of the test whose call control finds the module served
// elsewhere, whose IP_CC client gets the RECONFIGURE answer from the
// other process, while SIPp's INVITE to the module's library is refused
// busy at the file's inbound call timeout.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "board_peer.h"
#include "ecc_timer.h"
#include "ecc_trace.h"
#include "host_msg_factory.h"
#include "host_service.h"
#include "host_module.h"
#include "ipcc_client.h"
#include "host_sipp.h"
#include "qeltsip_harness.h"
#include "tovk_admin.h"
#include "tovk_devhost.h"
#include "tovk_ipcc.h"
#include "tovk_line.h"
#include "varnel_inproc.h"

namespace {

using namespace std::chrono_literals;
using namespace pyrn::testing;

// SIPp calling service at the library on port with a scenario of one INVITE.
SippRun invite_run(const std::string &scenario, const std::string &service, uint16_t port)
{
    SippRun r;
    r.scenario = scenario;
    r.remote = "127.0.0.1:" + std::to_string(port);
    r.service = service;
    return r;
}

// Runs the body in a child process on the driver at device; its exit code
// (0 when every check held).
int in_child(const std::string &device, int (*body)())
{
    const pid_t pid = fork();
    if (pid == 0) {
        setenv("VARNEL_DEVICE", device.c_str(), 1);
        tovk_devhost_install();
        _exit(body());
    }
    int status = 0;
    for (int waited = 0; waited <= 30000; waited += 10) {
        if (waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
        std::this_thread::sleep_for(10ms);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return 101;
}

std::string g_child_trace;

// Call control of another process: host module 1 is served elsewhere, and
// its IP call-control facility answers RECONFIGURE with the library's 0.
int served_elsewhere()
{
    EccSetLogFile(g_child_trace.c_str(), true);
    EccSetTraceLevel(ECC_TRACE_INTERNAL, ECC_TRACE_BASIC, ECC_OUT_FILE);
    QZxHostModuleInfo rec;
    std::memset(&rec, 0, sizeof rec);
    rec.module_id = 1;
    CHostModule app;
    if (app.Create(&rec, nullptr) != 1)
        return 1;
    if (!WaitForText(g_child_trace, "Host module 0x81 running in another process.", 5000))
        return 2;
    IpccClient client(0x81);
    if (!client.ok())
        return 3;
    if (!client.Request(IP_CC_RECONFIGURE_REQUEST, std::vector<IpccClient::Tag>{}))
        return 4;
    IpccClient::Event e;
    if (!client.Read(&e, 10000))
        return 5;
    if (e.specifier != IP_CC_RECONFIGURE_EVENT || e.value(IP_CC_ERROR_CODE_TAG) != 0)
        return 6;
    return 0;
}

TEST(HostServiceSipp, PyrnhostServesHostModule1WithTheRealLibrary)
{
    const std::string sipp = qt::FindProgram("sipp");
    PYRN_REQUIRE_PEER(!sipp.empty(), "sipp", "sip-tester");
    ASSERT_EQ(access(VARNELD_PATH, X_OK), 0);
    ASSERT_EQ(access(PYRNHOST_PATH, X_OK), 0);
    char dir[] = "/tmp/pyrn-hostsipp-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string d(dir), sock = d + "/varneld.sock", cfg = d + "/callctrl.cfg";
    g_child_trace = d + "/child.txt";
    const uint16_t port = qt::FreePort();
    ASSERT_NE(port, 0);
    {
        std::ofstream f(cfg);
        f << "[host_module.1]\nenabled = true\nmodule_library = " << QELTSIP_LIBRARY
          << "\ninbound_call_timeout = 500\n[host_module.1/parameters]\nsip_Contact = 127.0.0.1:" << port
          << "\nsip_From = fax@127.0.0.1\nsip_max_sessions = 4\nsip_ip_preference = ipv4_only\n";
    }
    const std::string device = "unix:" + sock;
    qt::Process driver, host;
    SippPeer uac;
    ASSERT_TRUE(driver.Start({VARNELD_PATH, "--socket", sock, "--pause-ms", "0"}, d + "/varneld.log"));
    struct stat st;
    bool up = false;
    for (int waited = 0; waited <= 30000 && !up; waited += 10) {
        up = stat(sock.c_str(), &st) == 0;
        if (!up)
            std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(up) << "no driver socket";
    setenv("VARNEL_DEVICE", device.c_str(), 1);
    ASSERT_TRUE(host.Start({PYRNHOST_PATH, "--host-module", "1", "--config", cfg}, d + "/pyrnhost.log"));
    unsetenv("VARNEL_DEVICE");
    ASSERT_TRUE(WaitForText(d + "/pyrnhost.log", "host module 1: serving module 0x81\n", 30000))
        << ReadText(d + "/pyrnhost.log");
    ASSERT_TRUE(qt::WaitPortBound(port, false, 10s)) << "the library listens on the module's contact";

    EXPECT_EQ(in_child(device, served_elsewhere), 0) << ReadText(g_child_trace);

    ASSERT_TRUE(uac.Start(sipp, invite_run(qt::WriteScenario("invite486.xml", UacOneInvite(486)), "777", port)));
    EXPECT_EQ(uac.Wait(30000ms), 0) << "refused with 486 at the module's inbound call timeout";

    kill(host.pid(), SIGTERM);
    EXPECT_TRUE(WaitForText(d + "/pyrnhost.log", "host module 1: stopped\n", 10000)) << ReadText(d + "/pyrnhost.log");
    // (a sanitizer's report in pyrnhost makes its exit status nonzero)
    EXPECT_EQ(host.Wait(10000ms), 0) << ReadText(d + "/pyrnhost.log");
    kill(driver.pid(), SIGTERM);
    EXPECT_EQ(driver.Wait(5000ms), 0) << ReadText(d + "/varneld.log");
    for (const char *f : {"/varneld.sock", "/callctrl.cfg", "/child.txt", "/varneld.log", "/pyrnhost.log"})
        std::remove((d + f).c_str());
    rmdir(dir);
}

// Whether a session of this process can take the address as its own:
// nobody holds it.
bool address_free(m_tovk_addr a)
{
    args_line_admin la;
    std::memset(&la, 0, sizeof(la));
    la.unit = -1;
    la.dest_addr = a;
    la.local_addr = a;
    LINE_STRUCT *lp = TovkIntSessionAttach(&la);
    if (lp == nullptr)
        return false;
    TovkIntSessionDetach(lp, &la);
    return true;
}

// The service's start and stop in this process with the real library, an
// OPTIONS gateway polled and an inbound call waiting on its timer when the
// stop comes: afterwards no thread of the start is left, no session holds
// the module's addresses, no timer is armed, the timer service and the
// message factory are gone and the library's port is free.
TEST(HostServiceStop, TheStopLeavesNoThreadSessionTimerOrFactory)
{
    const std::string sipp = qt::FindProgram("sipp");
    PYRN_REQUIRE_PEER(!sipp.empty(), "sipp", "sip-tester");
    BoardPeer::use_inproc_driver();
    char dir[] = "/tmp/pyrn-hoststop-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string d(dir), cfg = d + "/callctrl.cfg";
    const uint16_t port = qt::FreePort(), gateway = qt::FreePort();
    ASSERT_NE(port, 0);
    {
        std::ofstream f(cfg);
        f << "[host_module.1]\nenabled = true\nmodule_library = " << QELTSIP_LIBRARY
          << "\ninbound_call_timeout = 60000\n[host_module.1/parameters]\nsip_Contact = 127.0.0.1:" << port
          << "\nsip_From = fax@127.0.0.1\nsip_max_sessions = 4\nsip_ip_preference = ipv4_only\n"
          << "sip_default_gateway = 127.0.0.1:" << gateway << "\nsip_options_up_interval = 1\n";
    }
    const std::string trace = d + "/trace.txt";
    EccSetLogFile(trace.c_str(), true);
    EccSetTraceLevel(ECC_TRACE_HOST_MODULE, ECC_TRACE_VERBOSE, ECC_OUT_FILE);
    // the driver's own threads start with its first session
    ASSERT_TRUE(address_free(m_tovk_addr{TOVK_FAC_ADMIN, 1, 0x81, 0}));
    const int threads = qt::ThreadCount();
    SippPeer uac;
    {
        CHostService service;
        ASSERT_TRUE(service.Start(1, cfg.c_str()));
        ASSERT_NE(service.Module()->GetIPCC(), nullptr) << ReadText(trace);
        EXPECT_GT(qt::ThreadCount(), threads);
        EXPECT_FALSE(address_free(m_tovk_addr{TOVK_FAC_IP_CC, 1, 0x81, 0}));
        ASSERT_NE(CEccTimer::Current(), nullptr);
        ASSERT_TRUE(
            uac.Start(sipp, invite_run(qt::WriteScenario("invite_pending.xml", UacOneInvite(486)), "777", port)));
        ASSERT_TRUE(WaitForText(trace, "Timer scheduled: hcr=", 10000)) << ReadText(trace);
        EXPECT_GE(CEccTimer::Current()->ArmedCount(), 1u) << "the waiting call's timer";
        service.Stop();
        EXPECT_EQ(service.Module(), nullptr);
    }
    EXPECT_EQ(CEccTimer::Current(), nullptr) << "the service's timer service ended with it";
    EXPECT_FALSE(CHostMsgFactory::Exists());
    EXPECT_EQ(qt::ThreadCount(), threads) << "every thread of the start has ended";
    for (uint8_t facility : {uint8_t(TOVK_FAC_ADMIN), uint8_t(TOVK_FAC_PS), uint8_t(TOVK_FAC_IP_CC)})
        EXPECT_TRUE(address_free(m_tovk_addr{facility, 1, 0x81, 0})) << int(facility);
    EXPECT_TRUE(UdpPortFree(port)) << "the library closed its listener";
    uac.Stop();
    EccSetTraceLevel(ECC_TRACE_HOST_MODULE, ECC_TRACE_NONE, 0);
    EccSetLogFile(nullptr, false);
    (void)varnel_inproc_shutdown();
    std::remove(cfg.c_str());
    std::remove(trace.c_str());
    rmdir(dir);
}

// A rule of the module's routing-table file names channels by the driver's
// unit ordinals: with virtual board modules 2 and 3 of 30 channels each
// (ordinals 0-29 and 30-59), "channel = 31-34" is channels 3 to 6 of
// module 3. Of two waiting channels the INVITE to 551 goes to the one the
// rule names, (3, 3), not to (3, 2) waiting before it (ordinal 30, which a
// count from 1 would name 31). A rule whose channel is on neither board is
// kept, waiting for its board.
TEST(HostServiceRouting, ARuleOfTheRoutingFileGivesTheInviteToTheChannelItNames)
{
    const std::string sipp = qt::FindProgram("sipp");
    PYRN_REQUIRE_PEER(!sipp.empty(), "sipp", "sip-tester");
    BoardPeer::use_inproc_driver();
    BoardPeer board2, board3;
    ASSERT_TRUE(board2.start(2, 7302, {{3, 2, 31}}));
    ASSERT_TRUE(board2.configured());
    ASSERT_TRUE(board3.start(3, 7303, {{3, 2, 31}}));
    ASSERT_TRUE(board3.configured());
    args_addr_info info;
    std::memset(&info, 0, sizeof info);
    info.mod_num = 3;
    for (int waited = 0; waited <= 5000 && info.num_ordinals != 30; waited += 10) {
        std::this_thread::sleep_for(10ms);
        TovkIntModuleInfo(nullptr, &info);
    }
    ASSERT_EQ(info.num_ordinals, 30u) << "the driver numbered module 3's channels";
    ASSERT_EQ(info.ordinal_start, 30u);
    ASSERT_EQ(info.bus_type, 3u);

    char dir[] = "/tmp/pyrn-hostroute-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string d(dir), cfg = d + "/callctrl.cfg", routing = d + "/routing.cfg", trace = d + "/trace.txt";
    const uint16_t port = qt::FreePort();
    ASSERT_NE(port, 0);
    {
        std::ofstream f(routing);
        f << "[routing.1]\nchannel = 31-34\ncalled_address = 55x\n"
             "[routing.2]\nchannel = 70\ncalled_address = 7\n";  // past the last ordinal: waits for a board
    }
    {
        std::ofstream f(cfg);
        f << "[host_module.1]\nenabled = true\nmodule_library = " << QELTSIP_LIBRARY << "\nrouting_table = " << routing
          << "\ninbound_call_timeout = 20000\n[host_module.1/parameters]\nsip_Contact = 127.0.0.1:" << port
          << "\nsip_From = fax@127.0.0.1\nsip_max_sessions = 4\nsip_ip_preference = ipv4_only\n";
    }
    EccSetLogFile(trace.c_str(), true);
    EccSetTraceLevel(ECC_TRACE_HOST_MODULE, ECC_TRACE_VERBOSE, ECC_OUT_FILE);
    SippPeer uac;
    {
        CHostService service;
        ASSERT_TRUE(service.Start(1, cfg.c_str()));
        ASSERT_NE(service.Module()->GetIPCC(), nullptr) << ReadText(trace);
        EXPECT_TRUE(WaitForText(trace,
                               "Routing Rule #1 Successfully Added to Routing Table: channel=31-34, "
                               "called_address=\"55x\"",
                               0))
            << ReadText(trace);
        // a rule past the boards present is kept for a board that starts
        // later, and said to wait for it; rule 1's channels are all there
        EXPECT_TRUE(WaitForText(trace,
                                "Routing Rule #2 Waits For Its Board: channel 70 is on no virtual board module present",
                                0))
            << ReadText(trace);
        EXPECT_EQ(ReadText(trace).find("Routing Rule #1 Waits For Its Board"), std::string::npos);
        IpccClient client(0x81);
        ASSERT_TRUE(client.ok());
        for (uint32_t channel : {2u, 3u}) {
            ASSERT_TRUE(client.Request(IP_CC_RING_DETECT_REQUEST, {{IP_CC_USER_REF_TAG, 0x30000u | channel},
                                                                   {IP_CC_PYRN_CHANNEL_TAG, channel},
                                                                   {IP_CC_PYRN_MODULE_TAG, 3},
                                                                   {IP_CC_CALLED_ADDRESS_TAG, ""},
                                                                   {IP_CC_MEDIA_IP_ADDRESS_TAG, "127.0.0.1"},
                                                                   {IP_CC_MEDIA_AUDIO_IP_PORT_NUM_TAG, 40000 + channel},
                                                                   {IP_CC_MEDIA_IMAGE_IP_PORT_NUM_TAG, 40100 + channel},
                                                                   {IP_CC_FAX_PASSTHROUGH_TAG, 1},
                                                                   {IP_CC_MEDIA_IP_FAMILY_TAG, 2},
                                                                   {IP_CC_MEDIA_IP_FAMILY2_TAG, 2}}));
            ASSERT_TRUE(WaitForText(trace, "Waiting=" + std::to_string(channel - 1), 10000)) << ReadText(trace);
        }
        ASSERT_TRUE(uac.Start(sipp, invite_run(qt::WriteScenario("invite_routed.xml", UacOneInvite(0)), "551", port)));
        ASSERT_TRUE(WaitForText(trace, "Routing Inbound Call: called addr=\"551\", calling addr=\"100\" using routing rule #1",
                               10000))
            << ReadText(trace);
        std::string routed;
        {
            std::istringstream in(ReadText(trace));
            for (std::string line; routed.empty() && std::getline(in, line);)
                if (line.find("using routing rule #1") != std::string::npos)
                    routed = line;
        }
        EXPECT_NE(routed.find("[3,3]"), std::string::npos) << routed;
        EXPECT_TRUE(WaitForText(trace, "ProcessLibraryEvent: Waiting=1, Active=1, Pending=0", 10000)) << ReadText(trace);
        uac.Stop();
        service.Stop();
    }
    EccSetTraceLevel(ECC_TRACE_HOST_MODULE, ECC_TRACE_NONE, 0);
    EccSetLogFile(nullptr, false);
    board2.end_process();
    board3.end_process();
    (void)varnel_inproc_shutdown();
    for (const std::string &f : {cfg, routing, trace})
        std::remove(f.c_str());
    rmdir(dir);
}

}  // namespace
