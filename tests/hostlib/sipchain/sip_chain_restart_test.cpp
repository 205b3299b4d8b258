// A host module that restarts while call control runs, through the whole
// chain a user runs: this process is the application on the host API
// library (call control from a user preference file, a line on the IP
// port's B-channel); varneld carries the driver on a socket in a temporary
// folder; one pyrnhost runs the virtual board (module 5), another serves
// host module 1 with the real SIP library. SIPp calls. Between two inbound
// calls the host module's pyrnhost stops and a new one starts: the line,
// armed for its next call with the old one, takes the call the new one
// brings, with no action of the application's.
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "child_process.h"
#include "host_sipp.h"
#include "loopback_udp.h"
#include "peer_required.h"
#include "qeltsip_harness.h"
#include "tovk_cc.h"
#include "tovk_line.h"
#include "tovk_pkt.h"
#include "tovk_res.h"
#include "tovk_telctrl.h"

namespace {

using namespace std::chrono_literals;
using pyrn::testing::ChildProcess;
using pyrn::testing::loopback_udp_free;
using pyrn::testing::ReadText;
using pyrn::testing::SippPeer;
using pyrn::testing::SippRun;
using pyrn::testing::WriteText;

constexpr uint8_t kModule = 5;   // the virtual board
constexpr uint8_t kChannel = 2;  // its first DSP channel: B-channel 0 of the IP port

bool wait_for(const std::function<bool()> &cond, int ms)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!cond()) {
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// Two consecutive UDP ports from an even one, free a moment ago (the
// media range of the IP port's one B-channel); 0 when none.
uint16_t free_media_range()
{
    for (int i = 0; i < 50; ++i) {
        const uint16_t p = uint16_t(pyrn::testing::FreeUdpPort() & ~1u);
        if (p >= 1024 && p <= 65000 && loopback_udp_free(p) && loopback_udp_free(uint16_t(p + 1)) &&
            loopback_udp_free(uint16_t(p + 2)) && loopback_udp_free(uint16_t(p + 3)))
            return p;
    }
    return 0;
}

args_cc call_args(int64_t timeout_ms)
{
    args_cc a;
    std::memset(&a, 0, sizeof a);
    a.timeout = timeout_ms;
    a.call_protocol_code = 2;
    return a;
}

// SIPp calling 551 with G.711, then waiting for the application's BYE.
std::string uac_call()
{
    using namespace pyrn::testing;
    return SippScenario("inbound call", UacInvite(kPcmuMedia) + UacProvisionals() + RecvResponse(200, true) +
                                            UacRequest("ACK", 1, "[branch-5]") + RecvRequest("BYE") +
                                            UasReply(200, "OK", false, false));
}

class SipChainHostRestart : public ::testing::Test {
protected:
    void SetUp() override
    {
        sipp_ = qt::FindProgram("sipp");
        PYRN_REQUIRE_PEER(!sipp_.empty(), "sipp", "sip-tester");
        char tmpl[] = "/tmp/pyrn_sipchain_restartXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        sip_ = pyrn::testing::FreeUdpPort();
        media_ = free_media_range();
        ASSERT_TRUE(sip_ != 0 && media_ != 0) << "no free ports";
        const std::string sock = dir_ + "/varneld.sock";
        ASSERT_TRUE(driver_.start({VARNELD_PATH, "--socket", sock, "--pause-ms", "0"}, "", dir_ + "/varneld.err"));
        struct stat st;
        ASSERT_TRUE(wait_for([&] { return stat(sock.c_str(), &st) == 0; }, 10000)) << "varneld made no socket";
        device_ = "unix:" + sock;
        ASSERT_TRUE(board_.start({PYRNHOST_PATH, "--library", PYRNVB_PATH, "--module", std::to_string(kModule),
                                  "--channels", "4"},
                                 device_, dir_ + "/board.err") &&
                    board_.read_until("status 0: root returns 0\n", 20000))
            << board_.text();
        const std::string routing = dir_ + "/routing.cfg";
        WriteText(routing, "[routing.1]\nchannel = 0-3\ncalled_address = 55x\n");
        cfg_ = dir_ + "/callctrl.cfg";
        std::ostringstream c;
        c << "internal_trace = verbose\napi_trace = verbose\n"
          << "[module." << int(kModule) << "]\n"
          << "[module." << int(kModule) << "/ethernet.1]\nip_address = 127.0.0.1\n"
          << "media_port_min = " << media_ << "\nmedia_port_max = " << media_ + 3 << "\n"
          << "[module." << int(kModule) << "/host_cc.1]\nhost_module = 1\nnumber_of_channels = 1\n"
          << "[host_module.1]\nenabled = true\nmodule_library = " << QELTSIP_LIBRARY << "\n"
          << "routing_table = " << routing << "\ninbound_call_timeout = 20000\n"
          << "[host_module.1/parameters]\nsip_Contact = 127.0.0.1:" << sip_ << "\n"
          << "sip_From = fax@127.0.0.1\nsip_max_sessions = 2\nsip_ip_preference = ipv4_only\n";
        WriteText(cfg_, c.str());
        ASSERT_TRUE(start_host_module());
        // this process: call control, and the line it serves
        setenv("VARNEL_DEVICE", device_.c_str(), 1);
        const std::string pref = dir_ + "/zqcall.cfg";
        WriteText(pref, "call_control = " + cfg_ + "\n");
        log_ = dir_ + "/callctrl_log.txt";
        args_cc init;
        std::memset(&init, 0, sizeof init);
        init.zqcall_file = pref.c_str();
        init.set_log_file = 1;
        init.log_file = log_.c_str();
        ASSERT_GE(TovkCallCtrlInit(&init), 1) << ReadText(log_);
        cc_open_ = true;
        args_line_admin la;
        std::memset(&la, 0, sizeof la);
        la.unit = -1;
        la.dest_addr = m_tovk_addr{TOVK_FAC_FAX, kChannel, kModule, 1};
        la.mode = TOVK_SESSION_MODE_LINE;
        line_ = TovkSessionAttach(&la);
        ASSERT_NE(line_, nullptr) << la.res.status << "," << la.res.code;
        args_line_admin reset;
        std::memset(&reset, 0, sizeof reset);
        reset.skip_teleph = 1;
        ASSERT_EQ(TovkLineReset(line_, &reset), 0) << reset.res.status << "," << reset.res.code;
    }

    void TearDown() override
    {
        if (line_ != nullptr) {
            args_line_admin la;
            std::memset(&la, 0, sizeof la);
            TovkSessionDetach(line_, &la);
        }
        if (cc_open_)
            EXPECT_EQ(TovkCallCtrlClose(), 0);
        if (host_.pid() > 0) {
            EXPECT_EQ(host_.terminate(10000), 0) << host_.text();
            EXPECT_NE(host_.text().find("host module 1: holding 0 active, 0 waiting, 0 pending call records, "
                                        "0 armed timers\n"),
                      std::string::npos)
                << host_.text();
        }
        EXPECT_EQ(board_.terminate(10000), 0) << board_.text();
        EXPECT_EQ(driver_.terminate(10000), 0);
        for (ChildProcess *p : {&host_, &board_, &driver_}) {
            const std::string e = p->errors();
            for (const char *bad : {"Sanitizer", "runtime error", "Segmentation", "Aborted", "terminate called"})
                EXPECT_EQ(e.find(bad), std::string::npos) << e;
        }
        host_.kill_now();
        board_.kill_now();
        driver_.kill_now();
        unsetenv("VARNEL_DEVICE");
        std::error_code ec;
        if (::testing::Test::HasFailure() || std::getenv("PYRN_SIP_CHAIN_KEEP") != nullptr)
            std::fprintf(stderr, "the chain's files are kept in %s\n", dir_.c_str());
        else
            std::filesystem::remove_all(dir_, ec);
    }

    // pyrnhost serving host module 1, its SIP library listening.
    bool start_host_module()
    {
        const std::string n = std::to_string(++host_runs_);
        if (!host_.start({PYRNHOST_PATH, "--host-module", "1", "--config", cfg_, "--trace",
                          dir_ + "/host_trace" + n + ".txt"},
                         device_, dir_ + "/host" + n + ".err") ||
            !host_.read_until("host module 1: serving module 0x81\n", 20000)) {
            ADD_FAILURE() << "the host module did not start: " << host_.text() << host_.errors();
            return false;
        }
        if (!qt::WaitPortBound(sip_, false, 10s)) {
            ADD_FAILURE() << "the SIP library does not listen";
            return false;
        }
        return true;
    }

    // The line waits for a call (ring detection, mode 1).
    void arm()
    {
        args_cc rd = call_args(5000);
        rd.mode = 1;
        TovkCallRingDetect(line_, &rd);
        ASSERT_EQ(+rd.res.status, 0u) << rd.res.code << ReadText(log_);
    }

    // SIPp calls; the application takes the call, then clears it.
    void take_a_call(const char *name)
    {
        SippPeer uac;
        SippRun r;
        r.scenario = qt::WriteScenario(name, uac_call());
        r.remote = "127.0.0.1:" + std::to_string(sip_);
        r.service = "551";
        r.media_port = pyrn::testing::FreeUdpPort();
        r.timeout_s = 60;
        r.message_log = true;
        ASSERT_TRUE(uac.Start(sipp_, r));
        args_cc w = call_args(20000);
        (void)TovkCallWaitForSetup(line_, &w);
        ASSERT_EQ(+w.res.code, 352u) << "the call reached the line" << ReadText(log_) << uac.Output();
        EXPECT_STREQ(w.cres.called_pn, "551");
        args_cc a = call_args(5000);
        TovkCallAccept(line_, &a);
        ASSERT_EQ(+a.res.status, 0u) << a.res.code << ReadText(log_);
        args_cc wa = call_args(10000);
        TovkCallWaitForAccept(line_, &wa);
        ASSERT_EQ(+wa.res.status, 0u) << wa.res.code << ReadText(log_);
        args_cc d = call_args(5000);
        d.cause = 16;
        TovkCallDisconnect(line_, &d);
        EXPECT_EQ(+d.res.status, 0u) << d.res.code;
        args_cc wr = call_args(10000);
        TovkCallWaitForRelease(line_, &wr);
        EXPECT_EQ(+wr.res.status, 0u) << wr.res.code << ReadText(log_);
        EXPECT_EQ(uac.Wait(20000ms), 0) << "SIPp's scenario ran to its end" << uac.Output();
    }

    std::string sipp_, dir_, device_, cfg_, log_;
    uint16_t sip_ = 0, media_ = 0;
    int host_runs_ = 0;
    ChildProcess driver_, board_, host_;
    bool cc_open_ = false;
    LINE_STRUCT *line_ = nullptr;
};

TEST_F(SipChainHostRestart, TheLineTakesTheCallOfAHostModuleStartedAgain)
{
    arm();
    take_a_call("sip_chain_restart_first.xml");
    if (HasFatalFailure())
        return;
    // armed for the next call, then the host module restarts
    arm();
    ASSERT_EQ(host_.terminate(10000), 0) << host_.text();
    ASSERT_TRUE(start_host_module());
    take_a_call("sip_chain_restart_second.xml");
    // nothing of either call is left on the board
    args_tel_ctrl_call_sw conns;
    std::memset(&conns, 0, sizeof conns);
    EXPECT_EQ(TovkCallSWGetConns(line_, &conns), 0) << "a call-switch connection is left";
    for (uint16_t p = media_; p < media_ + 4; ++p)
        EXPECT_TRUE(wait_for([&] { return loopback_udp_free(p); }, 5000)) << "media port " << p << " is held";
}

}  // namespace
