// Calls end to end on the simulated E1 board, in process: call control
// started from its configuration files, the E1 ISDN port of the module on
// the board's signalling stack, and an application line on a DSP channel
// placing, answering and clearing calls through the call commands and
// waits. The test plays the network with the board's layer-3 messages.
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ecc_board_fixture.h"
#include "ecc_callevent.h"
#include "ecc_vsmi.h"

namespace {

namespace fs = std::filesystem;
using pyrn::testing::BoardPeer;
using pyrn::testing::CallArgs;
using pyrn::testing::ReadFile;
using pyrn::testing::SimBoardModule;

constexpr uint8_t kModule = 2;
constexpr int kBoardKey = 7301;
constexpr uint32_t kE1Types = 0x200;
constexpr uint32_t kH100Types = 0x20;
constexpr uint8_t kDsp = 3;          // the application's DSP channel
constexpr uint8_t kBoardBChan = 1;   // timeslot 1 of the trunk: logical B-channel 0

class IsdnEndToEnd : public ::testing::Test {
protected:
    void SetUp() override { begin(true); }
    // The board and call control on the in-process driver, or (inproc
    // false) on the driver in use.
    void begin(bool inproc)
    {
        if (inproc)
            BoardPeer::use_inproc_driver();
        inproc_ = inproc;
        dir_ = pyrn::testing::FreshTestDir("ecc_e2e");
        ASSERT_TRUE(board_.start(kModule, kBoardKey, {{0, kH100Types}, {1, kE1Types}}, inproc));
        board_.set_connection(kDsp, 1, 0);
        CECC_Module::SetWaitForTest(200);
        start();
    }
    void TearDown() override
    {
        pyrn::testing::DetachLine(line_);
        EXPECT_EQ(TovkCallCtrlClose(), 0);
        end_board();
        CECC_Module::SetWaitForTest(2000);
        fs::remove_all(dir_);
    }
    virtual void end_board() { pyrn::testing::StopBoard(board_, inproc_); }

    // An E1 ISDN trunk on port 1 (Euro ISDN, the default), call control
    // started from it; the trunk's layer 1 comes up and the board's stack
    // brings the port and its B-channels into service.
    void start()
    {
        ASSERT_EQ(pyrn::testing::StartCallControl(dir_,
                                                  "internal_trace = verbose\n"
                                                  "api_trace = verbose\n"
                                                  "[module.2]\n"
                                                  "[module.2/port.1]\n"
                                                  "port_config = e1_isdn\n",
                                                  &pref_, &log_),
                  1)
            << ReadFile(log_);
        ASSERT_NE(g_pModules[kModule], nullptr) << ReadFile(log_);
        master_ = g_pModules[kModule]->MasterAddress();
        // The simulated board is a module a process registered, which the
        // driver reports on the virtual bus; the lines see it as the
        // hardware E1 board it plays, whose switch tells their B-channels.
        g_module_type[kModule] = ECC_KIND_DIGITAL;
        ASSERT_TRUE(board_.send_notify(master_, 1, 1, 1));

        line_ = pyrn::testing::AttachDspLine(kModule, kDsp);
        ASSERT_NE(line_, nullptr);
        pyrn::testing::EnableCallProgress(line_);
        ASSERT_TRUE(in_service()) << ReadFile(log_);
    }
    // Waits (bounded) until the stack's protocol is enabled and the line's
    // B-channel is idle.
    bool in_service()
    {
        if (wait_l4(kEnableProtocol).empty())
            return false;
        for (int i = 0; i < 500; ++i) {
            int enabled = 0, err = 0;
            EccCallEvent ev;
            RES res{};
            GetBChannelState(line_, 1, 0, &enabled, nullptr, &ev, &err, &res);
            if (res.status == ZQ_STATUS_OK && ev.state == VSMI_IDLE)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }

    static constexpr uint8_t kEnableProtocol = 182;
    // The layer-4 messages the board received so far.
    std::vector<std::vector<uint8_t>> l4_messages() const
    {
        std::vector<std::vector<uint8_t>> out;
        for (const SimBoardModule::Cmd &c : board_.commands(TOVK_FAC_ISDN))
            if (c.verb == TOVK_VERB_DATA && c.cmd.size() >= 7 + 512)
                out.emplace_back(c.cmd.end() - 512, c.cmd.end());
        return out;
    }
    // Waits (bounded) for the nth layer-4 message of a type; empty when none came.
    std::vector<uint8_t> wait_l4(uint8_t type, size_t nth = 0)
    {
        for (int i = 0; i < 1000; ++i) {
            size_t seen = 0;
            for (const auto &m : l4_messages())
                if (m[1] == type && seen++ == nth)
                    return m;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return {};
    }
    // A layer-3 message of the network on the line's B-channel.
    static L3_to_L4_struct message(uint8_t type, uint16_t l4_ref, uint16_t l3_ref)
    {
        L3_to_L4_struct m;
        std::memset(&m, 0, sizeof(m));
        m.hdr.message_type = type;
        m.hdr.bchannel = kBoardBChan;
        m.hdr.l4_ref = l4_ref;
        m.hdr.l3_ref = l3_ref;
        return m;
    }
    bool network(const L3_to_L4_struct &m) { return board_.send_l3l4(master_, m.raw, sizeof(m.raw)); }


    // Places a call to "0123" and answers it from the network as far as
    // `until` (CALL PROCEEDING, PROGRESS when `progress` gives its
    // description, ALERTING, CONNECT); the call's l4 and l3 references.
    struct Refs {
        uint16_t l4, l3;
    };
    Refs place(uint8_t until, uint8_t progress = 0)
    {
        args_cc a = CallArgs();
        char number[] = "0123";
        a.phonenum = number;
        // This call's request: the calls before it sent theirs (each call
        // has a record, and so an l4_ref, of its own).
        const size_t before = count_l4(L4L3mCALL_REQUEST);
        TovkCallSetup(line_, &a);
        EXPECT_EQ(+a.res.status, 0u) << a.res.code << ReadFile(log_);
        const std::vector<uint8_t> req = wait_l4(L4L3mCALL_REQUEST, before);
        EXPECT_EQ(req.size(), 512u) << ReadFile(log_);
        if (req.size() != 512)
            return {0, 0};
        EXPECT_EQ(req[56], 4);
        EXPECT_EQ(std::memcmp(&req[64], "0123", 4), 0);
        const Refs r{uint16_t(req[2] | req[3] << 8), 0x201};
        for (uint8_t type : {L3L4mCALL_PROCEEDING, L3L4mPROGRESS, L3L4mALERTING, L3L4mCONNECT}) {
            // A PROGRESS (with its description) only when asked for.
            L3_to_L4_struct m = message(type, type == L3L4mCONNECT ? 0 : r.l4, r.l3);
            if (type == L3L4mPROGRESS && progress == 0)
                continue;
            m.clearing.cause = progress;
            EXPECT_TRUE(network(m));
            if (type == until)
                break;
        }
        return r;
    }

    size_t count_l4(uint8_t type) const
    {
        size_t n = 0;
        for (const auto &m : l4_messages())
            n += m[1] == type;
        return n;
    }

    // An incoming call from the network: the caller's id, then the SETUP.
    static constexpr uint16_t kInRef = 0x301;
    void incoming(const std::string &called, const std::string &calling, const std::string &name)
    {
        L3_to_L4_struct id = message(L3L4mCALLER_ID_DETECTED, 0, kInRef);
        id.caller_id.data.number_offset = 0;
        id.caller_id.data.number_length = uint8_t(calling.size());
        id.caller_id.data.name_offset = uint8_t(calling.size());
        id.caller_id.data.name_length = uint8_t(name.size());
        std::memcpy(id.caller_id.data.text, (calling + name).data(), calling.size() + name.size());
        ASSERT_TRUE(network(id));
        L3_to_L4_struct m = message(L3L4mSETUP_IND, 0, kInRef);
        m.setup.call_type = 1;  // speech
        m.setup.called_count = uint16_t(called.size());
        std::memcpy(m.setup.called, called.data(), called.size());
        m.setup.calling_count = uint16_t(calling.size());
        std::memcpy(m.setup.calling, calling.data(), calling.size());
        m.setup.sending_complete = 1;
        ASSERT_TRUE(network(m));
    }

    SimBoardModule board_;
    bool inproc_ = true;
    fs::path dir_;
    std::string pref_, log_;
    m_tovk_addr master_{};
    LINE_STRUCT *line_ = nullptr;
};

// The network answers: the completion wait reports the call connected.
TEST_F(IsdnEndToEnd, OutboundCallConnects)
{
    place(L3L4mCONNECT);
    args_cc a = CallArgs();
    EXPECT_EQ(TovkCallWaitForComplete(line_, &a), 1) << ReadFile(log_);
    EXPECT_EQ(+a.res.status, 0u) << ReadFile(log_);
    EXPECT_EQ(+a.res.code, 333u);
}

// The number called, the caller's number and name of an incoming call
// reach the set-up wait; the accepted call is connected once the network
// acknowledges our CONNECT.
TEST_F(IsdnEndToEnd, InboundCallIsSetUpAcceptedAndConnected)
{
    args_cc rd = CallArgs();
    rd.mode = 1;
    TovkCallRingDetect(line_, &rd);
    ASSERT_EQ(+rd.res.status, 0u) << rd.res.code << ReadFile(log_);
    incoming("5678", "0201234", "Alice");
    args_cc w = CallArgs();
    (void)TovkCallWaitForSetup(line_, &w);
    EXPECT_EQ(+w.res.status, 0u) << ReadFile(log_);
    EXPECT_EQ(+w.res.code, 352u) << "call arrived";
    EXPECT_STREQ(w.cres.called_pn, "5678");
    EXPECT_STREQ(w.cres.calling_pn, "0201234");
    EXPECT_STREQ(w.cres.name_ident, "Alice");

    args_cc a = CallArgs();
    TovkCallAccept(line_, &a);
    EXPECT_EQ(+a.res.status, 0u) << a.res.code << ReadFile(log_);
    const std::vector<uint8_t> conn = wait_l4(L4L3mCONNECT_REQUEST);
    ASSERT_EQ(conn.size(), 512u) << ReadFile(log_);
    EXPECT_EQ(conn[4] | conn[5] << 8, kInRef);
    ASSERT_TRUE(network(message(L3L4mCONN_ACK_IND, uint16_t(conn[2] | conn[3] << 8), kInRef)));
    args_cc wa = CallArgs();
    TovkCallWaitForAccept(line_, &wa);
    EXPECT_EQ(+wa.res.status, 0u) << wa.res.code << ReadFile(log_);
}

// Either side clears a connected call; the release wait reports the
// cause the clearing carried, the network's or ours.
TEST_F(IsdnEndToEnd, BothClearingDirectionsReportTheirCause)
{
    for (const bool far_end : {false, true}) {
        SCOPED_TRACE(far_end ? "far end clears" : "we clear");
        const size_t clears = count_l4(L4L3mCLEAR_REQUEST);
        const Refs r = place(L3L4mCONNECT);
        args_cc c = CallArgs();
        ASSERT_EQ(TovkCallWaitForComplete(line_, &c), 1) << ReadFile(log_);
        ASSERT_EQ(+c.res.code, 333u);
        const uint8_t cause = far_end ? 31 : 16;
        if (far_end) {
            L3_to_L4_struct d = message(L3L4mDISCONNECT, 0, r.l3);
            d.clearing.cause = cause;
            d.clearing.cause_location = 2;
            ASSERT_TRUE(network(d));
        } else {
            args_cc d = CallArgs();
            d.cause = cause;
            TovkCallDisconnect(line_, &d);
            EXPECT_EQ(+d.res.status, 0u) << d.res.code;
        }
        const std::vector<uint8_t> clear = wait_l4(L4L3mCLEAR_REQUEST, clears);
        ASSERT_EQ(clear.size(), 512u) << ReadFile(log_);
        EXPECT_EQ(clear[4] | clear[5] << 8, r.l3);
        if (!far_end) {
            EXPECT_EQ(clear[10], cause) << "our cause goes to the network";
        }
        // The network releases; the application waits for the release,
        // whether it reaches the line before the wait asks the channel's
        // state or after.
        L3_to_L4_struct rel = message(L3L4mCLEAR_REQUEST, r.l4, r.l3);
        rel.clearing.cause = cause;
        EXPECT_TRUE(network(rel));
        args_cc w = CallArgs();
        TovkCallWaitForRelease(line_, &w);
        EXPECT_EQ(+w.res.status, 0u) << w.res.code << ReadFile(log_);
        EXPECT_EQ(+w.cause, cause);
    }
}

// The called party is busy while the call is alerting: the completion
// wait ends with the busy outcome and the network's cause.
TEST_F(IsdnEndToEnd, BusyWhileAlerting)
{
    const Refs r = place(L3L4mALERTING);
    L3_to_L4_struct d = message(L3L4mDISCONNECT, 0, r.l3);
    d.clearing.cause = 17;
    ASSERT_TRUE(network(d));
    // The port clears; the network releases.
    ASSERT_EQ(wait_l4(L4L3mCLEAR_REQUEST).size(), 512u) << ReadFile(log_);
    L3_to_L4_struct rel = message(L3L4mCLEAR_REQUEST, r.l4, r.l3);
    rel.clearing.cause = 17;
    ASSERT_TRUE(network(rel));
    args_cc a = CallArgs();
    EXPECT_EQ(TovkCallWaitForComplete(line_, &a), 1) << ReadFile(log_);
    EXPECT_EQ(+a.res.status, 0u);
    EXPECT_EQ(+a.res.code, 301u);
    EXPECT_EQ(+a.cause, 17u);
}

// The call alerts and the DSP's call-progress analysis hears the line's
// tones: the completion wait ends with what it heard.
TEST_F(IsdnEndToEnd, CallProgressOfAnAlertingCall)
{
    const struct {
        const char *what;
        uint8_t cp_value;
        uint32_t code;
    } cases[] = {
        {"ringing, no answer", 35, 325},
        {"no circuit tone", 43, 331},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        board_.set_cp_result(kDsp, c.cp_value);
        const size_t clears = count_l4(L4L3mCLEAR_REQUEST);
        // In-band information follows (description 8): the line's tones
        // are to be analysed.
        const Refs r = place(L3L4mALERTING, 8);
        args_cc a = CallArgs();
        EXPECT_EQ(TovkCallWaitForComplete(line_, &a), 1) << ReadFile(log_);
        EXPECT_EQ(+a.res.status, 0u);
        EXPECT_EQ(+a.res.code, c.code);
        EXPECT_EQ(board_.count(TOVK_FAC_SIG_DET, TOVK_VERB_START, 3), size_t(&c - cases + 1)) << "analysis started";
        // The application gives up the call.
        args_cc d = CallArgs();
        d.cause = 16;
        TovkCallDisconnect(line_, &d);
        ASSERT_EQ(wait_l4(L4L3mCLEAR_REQUEST, clears).size(), 512u) << ReadFile(log_);
        ASSERT_TRUE(network(message(L3L4mCLEAR_REQUEST, r.l4, r.l3)));
        args_cc w = CallArgs();
        TovkCallWaitForRelease(line_, &w);
        ASSERT_TRUE(in_service());
    }
}

// The board's stack playing the network answers and releases the call
// by itself, as the benchmark and the demonstration have it.
TEST_F(IsdnEndToEnd, TheBoardsNetworkAnswersAndReleases)
{
    board_.set_network_answers(true);
    for (int call = 0; call < 3; ++call) {
        SCOPED_TRACE(call);
        args_cc a = CallArgs();
        char number[] = "0123";
        a.phonenum = number;
        TovkCallSetup(line_, &a);
        ASSERT_EQ(+a.res.status, 0u) << ReadFile(log_);
        args_cc w = CallArgs();
        EXPECT_EQ(TovkCallWaitForComplete(line_, &w), 1) << ReadFile(log_);
        EXPECT_EQ(+w.res.code, 333u);
        args_cc d = CallArgs();
        d.cause = 16;
        TovkCallDisconnect(line_, &d);
        args_cc rel = CallArgs();
        TovkCallWaitForRelease(line_, &rel);
        EXPECT_EQ(+rel.res.status, 0u);
        ASSERT_TRUE(in_service());
    }
    // Each call had a reference of its own from the network.
    const auto l4 = l4_messages();
    std::vector<int> refs;
    for (const auto &m : l4)
        if (m[1] == L4L3mCLEAR_REQUEST)
            refs.push_back(m[4] | m[5] << 8);
    EXPECT_EQ(refs, (std::vector<int>{0x401, 0x402, 0x403}));
}

#ifdef VARNELD_PATH
// The same call with the board and this process apart, through the driver
// host daemon.
class IsdnEndToEndVarneld : public IsdnEndToEnd {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(daemon_.start());
        begin(false);
    }
    void end_board() override { daemon_.stop(board_); }
    pyrn::testing::DaemonDriver daemon_;
};

TEST_F(IsdnEndToEndVarneld, OutboundCallConnects)
{
    place(L3L4mCONNECT);
    args_cc a = CallArgs();
    EXPECT_EQ(TovkCallWaitForComplete(line_, &a), 1) << ReadFile(log_);
    EXPECT_EQ(+a.res.status, 0u) << ReadFile(log_);
    EXPECT_EQ(+a.res.code, 333u);
}
#endif

}  // namespace
