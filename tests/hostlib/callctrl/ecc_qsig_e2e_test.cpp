// QSIG calls end to end on the simulated E1 board, in process: call control
// started from its configuration files with two E1 QSIG ports on the
// module, the module's own event thread carrying every packet, and a
// scripted QSIG stack that is a driver session of its own at the stack's
// address {17, 1, 138}. The stack reads what the ports send it and answers
// with facility-17 events to the module's call-control session; the
// application's lines place, clear and divert calls through the call
// commands and waits.
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ecc_board_fixture.h"
#include "ecc_callevent.h"
#include "ecc_packet.h"
#include "ecc_vsmi.h"
#include "sim_qsig_stack.h"
#include "tovk_pstncc.h"

namespace {

namespace fs = std::filesystem;
using pyrn::testing::BoardPeer;
using pyrn::testing::CallArgs;
using pyrn::testing::ReadFile;
using pyrn::testing::SimBoardModule;

constexpr uint8_t kModule = 2;
constexpr int kBoardKey = 7311;
constexpr uint32_t kE1Types = 0x200;
constexpr uint32_t kH100Types = 0x20;
constexpr uint8_t kDspA = 3;  // the line on port 1, B-channel 0
constexpr uint8_t kDspB = 4;  // the line on port 2, B-channel 0
// The host QSIG stack as a driver session of its own at {17, 1, 138}.
class StackSession {
public:
    using Tag = SimQsigStack::Tag;
    struct Cmd {
        uint32_t verb = 0, specifier = 0;
        std::map<uint32_t, Tag> tags;
        std::vector<std::map<uint32_t, Tag>> facility;  // N_CC_FACILITY_IE elements
        uint32_t u(uint32_t id) const { return tags.count(id) != 0 ? tags.at(id).value : 0xDEADBEEF; }
        std::string text(uint32_t id) const { return tags.count(id) != 0 ? tags.at(id).bytes : std::string(); }
        uint32_t op(size_t i) const
        {
            return i < facility.size() && facility[i].count(N_CC_FACILITY_OP_VALUE) != 0
                       ? facility[i].at(N_CC_FACILITY_OP_VALUE).value
                       : 0xDEADBEEF;
        }
    };
    using Fill = std::function<void(EccCmd &)>;

    StackSession()
    {
        args_line_admin la;
        std::memset(&la, 0, sizeof(la));
        la.unit = -1;
        la.dest_addr = m_tovk_addr{TOVK_PSTNCC_FACILITY, TOVK_PSTNCC_CHANNEL, TOVK_PSTNCC_MODULE, 0};
        la.local_addr = la.dest_addr;
        line_ = TovkIntSessionAttach(&la);
    }
    ~StackSession()
    {
        if (line_ == nullptr)
            return;
        args_line_admin la;
        std::memset(&la, 0, sizeof(la));
        TovkIntSessionDetach(line_, &la);
    }
    StackSession(const StackSession &) = delete;
    StackSession &operator=(const StackSession &) = delete;

    bool ok() const { return line_ != nullptr; }
    m_tovk_addr address() const { return *TovkLineSrcAddrAccess(line_); }

    // The next request of `code` for the port's interface or call (its
    // N_CC_USER_REF's port half), read within ms; the commands read on the
    // way are kept for later asks. False when none came. The bound is wide:
    // it is reached only when the request never comes, and a loaded
    // two-processor machine under a sanitizer ran past 4 s.
    bool Next(uint32_t code, uint32_t port, Cmd *out, uint32_t ms = 15000)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            for (auto it = kept_.begin(); it != kept_.end(); ++it)
                if (it->verb == TOVK_VERB_REQUEST && it->specifier == code &&
                    (it->u(N_CC_USER_REF) >> 16) == port) {
                    *out = *it;
                    kept_.erase(it);
                    return true;
                }
            const auto now = std::chrono::steady_clock::now();
            if (now >= end)
                return false;
            Read(uint32_t(std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count()) + 1);
        }
    }
    // Every request of `code` for the port read so far, and within ms.
    size_t Count(uint32_t code, uint32_t port, uint32_t ms = 50)
    {
        Read(ms);
        size_t n = 0;
        for (const Cmd &c : kept_)
            n += c.verb == TOVK_VERB_REQUEST && c.specifier == code && (c.u(N_CC_USER_REF) >> 16) == port;
        return n;
    }

    // An event of the stack for its call `ref` on the port, to the module's
    // call-control session.
    bool Event(m_tovk_addr module, uint32_t code, uint32_t port, uint32_t ref, const Fill &fill = {})
    {
        EccCmd c(TOVK_VERB_EVENT, code);
        c.Int(N_CC_USER_REF, N_CC_TYPE_U32, tovk_pstncc_user_ref(port, int32_t(ref)));
        if (fill)
            fill(c);
        if (!c.ok())
            return false;
        EccSendFlags flags;
        flags.reply_fac = true;
        return ecc_send_formed(line_, address(), module, c.pa(), 1000, flags);
    }

private:
    // Reads the packets that come within ms, each command kept.
    void Read(uint32_t ms)
    {
        args_packet a;
        std::memset(&a, 0, sizeof a);
        a.pkt_buf = buf_;
        a.pkt_len = sizeof buf_;
        a.timeout = ms;
        if (TovkIntReceivePkt(line_, &a) != TOVK_RCV_TAKEN)
            return;
        for (int n = 0; n < 32 && TovkIntGetCmdFromPkt(&a) == 1; ++n) {
            if (TovkIntParseCmd(&a) != 0)
                break;
            Cmd c;
            c.verb = a.verb;
            c.specifier = a.specifier;
            SimQsigStack::ReadTags(a, &c.tags, &c.facility);
            kept_.push_back(c);
        }
    }

    LINE_STRUCT *line_ = nullptr;
    std::vector<Cmd> kept_;
    unsigned char buf_[TOVK_PKT_MAX_SIZE];
};

class QsigEndToEnd : public ::testing::Test {
protected:
    void SetUp() override { begin(true); }
    // The board, the stack and call control on the in-process driver, or
    // (inproc false) on the driver in use.
    void begin(bool inproc)
    {
        if (inproc)
            BoardPeer::use_inproc_driver();
        inproc_ = inproc;
        dir_ = pyrn::testing::FreshTestDir("ecc_qsig_e2e");
        ASSERT_TRUE(board_.start(kModule, kBoardKey, {{0, kH100Types}, {1, kE1Types}, {2, kE1Types}}, inproc));
        board_.set_connection(kDspA, 1, 0);
        board_.set_connection(kDspB, 2, 0);
        CECC_Module::SetWaitForTest(200);
        // The stack is there before call control starts its ports.
        stack_ = std::make_unique<StackSession>();
        ASSERT_TRUE(stack_->ok());
        start();
    }
    void TearDown() override
    {
        for (LINE_STRUCT *l : {a_, b_})
            pyrn::testing::DetachLine(l);
        EXPECT_EQ(TovkCallCtrlClose(), 0);
        stack_.reset();
        end_board();
        CECC_Module::SetWaitForTest(2000);
        fs::remove_all(dir_);
    }

    virtual void end_board() { pyrn::testing::StopBoard(board_, inproc_); }

    LINE_STRUCT *attach(uint8_t dsp)
    {
        LINE_STRUCT *l = pyrn::testing::AttachDspLine(kModule, dsp);
        if (l != nullptr)
            pyrn::testing::EnableCallProgress(l);
        return l;
    }

    // Two E1 QSIG ports, diversion on; each port initialises its stack
    // interface and enables it, the board brings the link up.
    void start()
    {
        std::string ports;
        for (int p = 1; p <= 2; ++p)
            ports += "[module.2/port." + std::to_string(p) +
                     "]\nport_config = e1_qsig\nenable_call_diversion = yes\ndefault_caller_id = 2000\n";
        ASSERT_EQ(pyrn::testing::StartCallControl(
                      dir_, "internal_trace = verbose\napi_trace = verbose\n[module.2]\n" + ports, &pref_, &log_),
                  1)
            << ReadFile(log_);
        ASSERT_NE(g_pModules[kModule], nullptr) << ReadFile(log_);
        master_ = g_pModules[kModule]->MasterAddress();
        g_module_type[kModule] = ECC_KIND_DIGITAL;
        ASSERT_TRUE(board_.send_notify(master_, 1, 1, 1));
        ASSERT_TRUE(board_.send_notify(master_, 1, 2, 1));
        for (uint32_t port = 1; port <= 2; ++port) {
            StackSession::Cmd init_req, enable;
            ASSERT_TRUE(stack_->Next(N_CC_INIT_STACK_REQ, port, &init_req)) << port << ReadFile(log_);
            EXPECT_EQ(init_req.u(N_CC_USER_REF), (port << 16) | 0xFFFFu) << "the port's interface";
            ASSERT_TRUE(stack_->Next(N_CC_ENABLE_INTFC_REQ, port, &enable)) << port << ReadFile(log_);
        }
        a_ = attach(kDspA);
        b_ = attach(kDspB);
        ASSERT_TRUE(a_ != nullptr && b_ != nullptr);
        // Each port's B-channels come into service a second after its link:
        // a test that goes on sooner finds the second port out of service.
        ASSERT_TRUE(idle(a_, 1) && idle(b_, 2)) << ReadFile(log_);
    }
    // Waits (bounded) until B-channel 0 of the port is idle and in service.
    bool idle(LINE_STRUCT *line, int port = 1)
    {
        for (int i = 0; i < 1500; ++i) {
            int enabled = 0, err = 0;
            EccCallEvent ev;
            RES res{};
            GetBChannelState(line, port, 0, &enabled, nullptr, &ev, &err, &res);
            if (res.status == ZQ_STATUS_OK && ev.state == VSMI_IDLE)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }
    bool event(uint32_t code, uint32_t port, uint32_t ref, const StackSession::Fill &fill = {})
    {
        return stack_->Event(master_, code, port, ref, fill);
    }
    // An incoming call of the stack on port 1, board B-channel 1.
    void incoming(uint32_t ref, const char *called)
    {
        ASSERT_TRUE(event(N_CC_SETUP_IND_EVT, 1, ref, [&](EccCmd &c) {
            c.Int(N_CC_BEARER_CAP_XFER_CAP, N_CC_TYPE_U8, 0)
                .Int(N_CC_BEARER_CAP_L1_PROTO, N_CC_TYPE_U8, 3)
                .Text(N_CC_CALLED_PTY_ADDR, called, std::strlen(called))
                .Text(N_CC_CALLING_PTY_ADDR, "5550001", 7)
                .Int(N_CC_CHAN_IDENT_NUM, N_CC_TYPE_U8, 0)
                .Int(N_CC_CHAN_IDENT_BCHANNEL, N_CC_TYPE_U8, 1)
                .Int(N_CC_CHAN_IDENT_EXCLUSIVE, N_CC_TYPE_U8, 1)
                .Int(N_CC_SENDING_COMPLETE, N_CC_TYPE_U8, 1);
        }));
    }

    SimBoardModule board_;
    bool inproc_ = true;
    std::unique_ptr<StackSession> stack_;
    fs::path dir_;
    std::string pref_, log_;
    m_tovk_addr master_{};
    LINE_STRUCT *a_ = nullptr, *b_ = nullptr;
};

// A call the line places goes to the stack as SETUP on the line's
// B-channel; the stack's answers connect it; the line clears it, the
// stack's release ends it, and the line's B-channel is idle again.
TEST_F(QsigEndToEnd, ACallIsSetUpConnectedAndCleared)
{
    args_cc a = CallArgs();
    char number[] = "4321";
    a.phonenum = number;
    TovkCallSetup(a_, &a);
    ASSERT_EQ(+a.res.status, 0u) << a.res.code << ReadFile(log_);
    StackSession::Cmd setup;
    ASSERT_TRUE(stack_->Next(N_CC_SETUP_REQ, 1, &setup)) << ReadFile(log_);
    EXPECT_EQ(setup.text(N_CC_CALLED_PTY_ADDR), "4321");
    EXPECT_EQ(setup.text(N_CC_CALLING_PTY_ADDR), "2000");
    EXPECT_EQ(setup.u(N_CC_CHAN_IDENT_BCHANNEL), 1u) << "the line's B-channel 0 is board channel 1";
    const uint32_t ref = setup.u(N_CC_USER_REF) & 0xFFFF;
    ASSERT_TRUE(event(N_CC_CALL_PROC_EVT, 1, ref));
    ASSERT_TRUE(event(N_CC_ALERTING_EVT, 1, ref));
    ASSERT_TRUE(event(N_CC_CONNECT_EVT, 1, ref, [](EccCmd &c) { c.Text(N_CC_CONNECTED_ADDR, "4321", 4); }));
    args_cc w = CallArgs();
    EXPECT_EQ(TovkCallWaitForComplete(a_, &w), 1) << ReadFile(log_);
    EXPECT_EQ(+w.res.status, 0u) << ReadFile(log_);
    EXPECT_EQ(+w.res.code, 333u) << "connected";

    args_cc d = CallArgs();
    d.cause = 16;
    TovkCallDisconnect(a_, &d);
    EXPECT_EQ(+d.res.status, 0u) << d.res.code;
    StackSession::Cmd disc;
    ASSERT_TRUE(stack_->Next(N_CC_DISCONNECT_REQ, 1, &disc)) << ReadFile(log_);
    EXPECT_EQ(disc.u(N_CC_USER_REF), setup.u(N_CC_USER_REF));
    EXPECT_EQ(disc.u(N_CC_CAUSE_CODE), 16u);
    ASSERT_TRUE(event(N_CC_CLEAR_RQ_EVT, 1, ref, [](EccCmd &c) { c.Int(N_CC_CAUSE_CODE, N_CC_TYPE_U8, 16); }));
    args_cc rel = CallArgs();
    TovkCallWaitForRelease(a_, &rel);
    EXPECT_EQ(+rel.res.status, 0u) << rel.res.code << ReadFile(log_);
    EXPECT_TRUE(idle(a_)) << ReadFile(log_);
}

// A call offered on port 1 is diverted by its line to port 2 (DIVERT_CALL,
// then FORWARD_DIVERT through the second line): the stack sees the new
// call's SETUP on port 2 with the diversion argument (76) and the
// diverting call's notice (75); the party answers, the diverting call
// connects with 77, and the end of the diverted call ends the line's wait
// with the call diverted.
TEST_F(QsigEndToEnd, ACallIsDivertedToTheOtherQsigPort)
{
    args_cc rd = CallArgs();
    rd.mode = 1;
    TovkCallRingDetect(a_, &rd);
    ASSERT_EQ(+rd.res.status, 0u) << rd.res.code << ReadFile(log_);
    incoming(0x51, "1234");
    args_cc ws = CallArgs();
    (void)TovkCallWaitForSetup(a_, &ws);
    ASSERT_EQ(+ws.res.status, 0u) << ReadFile(log_);
    EXPECT_EQ(+ws.res.code, 352u) << "call arrived";
    EXPECT_STREQ(ws.cres.called_pn, "1234");

    args_cc dv = CallArgs();
    char to[] = "7000";
    dv.phonenum = to;
    std::strcpy(dv.cres.redir_num, "7000");
    dv.cres.redir_reason = DIVERT_UNCONDITIONAL;
    TovkCallDivert(a_, &dv);
    ASSERT_EQ(+dv.res.status, 0u) << dv.res.code << ReadFile(log_);
    args_cc fd = CallArgs();
    fd.lp_second_channel = b_;
    TovkCallForwardDivert(a_, &fd);
    ASSERT_EQ(+fd.res.status, 0u) << fd.res.code << ReadFile(log_);

    StackSession::Cmd setup, notice;
    ASSERT_TRUE(stack_->Next(N_CC_SETUP_REQ, 2, &setup)) << ReadFile(log_);
    EXPECT_EQ(setup.text(N_CC_CALLED_PTY_ADDR), "7000");
    EXPECT_EQ(setup.text(N_CC_CALLING_PTY_ADDR), "5550001") << "the diverted caller";
    EXPECT_EQ(setup.u(N_CC_CHAN_IDENT_BCHANNEL), 1u);
    EXPECT_EQ(setup.op(0), 76u) << "the diversion argument";
    ASSERT_TRUE(stack_->Next(N_CC_FACILITY_REQ, 1, &notice)) << ReadFile(log_);
    EXPECT_EQ(notice.u(N_CC_USER_REF), (1u << 16) | 0x51u);
    EXPECT_EQ(notice.op(0), 75u);

    const uint32_t leg2 = setup.u(N_CC_USER_REF) & 0xFFFF;
    ASSERT_TRUE(event(N_CC_ALERTING_EVT, 2, leg2));
    StackSession::Cmd alerting, connect;
    ASSERT_TRUE(stack_->Next(N_CC_ALERTING_REQ, 1, &alerting)) << "the diverting leg alerts" << ReadFile(log_);
    ASSERT_TRUE(event(N_CC_CONNECT_EVT, 2, leg2, [](EccCmd &c) { c.Text(N_CC_CONNECTED_ADDR, "7000", 4); }));
    ASSERT_TRUE(stack_->Next(N_CC_CONNECT_REQ, 1, &connect)) << ReadFile(log_);
    EXPECT_EQ(connect.op(0), 77u);
    EXPECT_EQ(connect.text(N_CC_CONNECTED_ADDR), "7000");

    ASSERT_TRUE(event(N_CC_DISCONNECT_EVT, 2, leg2, [](EccCmd &c) { c.Int(N_CC_CAUSE_CODE, N_CC_TYPE_U8, 16); }));
    args_cc wd = CallArgs();
    TovkCallWaitForForwardDivert(a_, &wd);
    EXPECT_EQ(+wd.res.status, 0u) << wd.res.code << ReadFile(log_);
}

#ifdef VARNELD_PATH
// The same with this process and the board apart, through the driver host
// daemon: the stack's session and the module's are the daemon's clients.
class QsigEndToEndVarneld : public QsigEndToEnd {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(daemon_.start());
        begin(false);
    }
    void end_board() override { daemon_.stop(board_); }
    pyrn::testing::DaemonDriver daemon_;
};

TEST_F(QsigEndToEndVarneld, ACallIsSetUpConnectedAndCleared)
{
    args_cc a = CallArgs();
    char number[] = "4321";
    a.phonenum = number;
    TovkCallSetup(a_, &a);
    ASSERT_EQ(+a.res.status, 0u) << a.res.code << ReadFile(log_);
    StackSession::Cmd setup, disc;
    ASSERT_TRUE(stack_->Next(N_CC_SETUP_REQ, 1, &setup)) << ReadFile(log_);
    const uint32_t ref = setup.u(N_CC_USER_REF) & 0xFFFF;
    ASSERT_TRUE(event(N_CC_CONNECT_EVT, 1, ref));
    args_cc w = CallArgs();
    EXPECT_EQ(TovkCallWaitForComplete(a_, &w), 1) << ReadFile(log_);
    EXPECT_EQ(+w.res.code, 333u) << ReadFile(log_);
    args_cc d = CallArgs();
    d.cause = 16;
    TovkCallDisconnect(a_, &d);
    ASSERT_TRUE(stack_->Next(N_CC_DISCONNECT_REQ, 1, &disc)) << ReadFile(log_);
    ASSERT_TRUE(event(N_CC_CLEAR_RQ_EVT, 1, ref, [](EccCmd &c) { c.Int(N_CC_CAUSE_CODE, N_CC_TYPE_U8, 16); }));
    args_cc rel = CallArgs();
    TovkCallWaitForRelease(a_, &rel);
    EXPECT_EQ(+rel.res.status, 0u) << rel.res.code << ReadFile(log_);
}
#endif

}  // namespace
