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
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "child_process.h"
#include "host_sipp.h"
#include "loopback_udp.h"
#include "peer_required.h"
#include "qeltsip_harness.h"
#include "sip_chain_support.h"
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

using sipchain::call_args;
using sipchain::wait_for;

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
        media_ = sipchain::free_media_range();
        ASSERT_TRUE(sip_ != 0 && media_ != 0) << "no free ports";
        std::string why;
        ASSERT_TRUE(sipchain::start_driver(driver_, dir_, &device_, &why)) << why;
        ASSERT_TRUE(sipchain::start_board(board_, device_, dir_, 4, &why)) << why;
        const std::string routing = dir_ + "/routing.cfg";
        WriteText(routing, sipchain::routing_table(1));
        cfg_ = dir_ + "/callctrl.cfg";
        WriteText(cfg_, sipchain::call_control(routing, media_, 4, 1, sip_));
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
        line_ = sipchain::attach_line(sipchain::kChannel, &why);
        ASSERT_NE(line_, nullptr) << why;
        ASSERT_EQ(why, "") << "the line's reset";
    }

    void TearDown() override
    {
        if (line_ != nullptr)
            sipchain::detach_line(line_);
        if (cc_open_) {
            EXPECT_EQ(TovkCallCtrlClose(), 0);
        }
        if (host_.pid() > 0) {
            EXPECT_EQ(host_.terminate(10000), 0) << host_.text();
            EXPECT_NE(host_.text().find(sipchain::kHostModuleHoldsNothing), std::string::npos) << host_.text();
        }
        EXPECT_EQ(board_.terminate(10000), 0) << board_.text();
        EXPECT_EQ(driver_.terminate(10000), 0);
        sipchain::expect_no_crash_report({&host_, &board_, &driver_});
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
        r.scenario = qt::WriteScenario(name, sipchain::uac_call());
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
