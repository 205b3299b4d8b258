// The board command dispatcher on a line of the scripted device: error
// reports, alerts and what the incoming-command callback makes of them,
// call-control errors, the driver's termination notice, DATA, and the DATA
// packets a wait keeps for the next receive.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "scripted_device.h"
#include "tovk_debug.h"
#include "tovk_line.h"
#include "tovk_os.h"
#include "tovk_pkt.h"

namespace {

using pyrn::testing::addr;
using pyrn::testing::Bytes;
using pyrn::testing::ScriptedDevice;

// The packet builder takes this address as a template and overwrites its facility. The termination
// tests copy its module and machine bytes to name the board the line is attached to.
const m_tovk_addr kBoard = addr(0, 3, 2, 0);  // unit 0: channel 3 of module 2
constexpr uint8_t kFac = TOVK_FAC_VTTY;       // no handler of its own

// Starts from an all-zero block, so a field a test does not set is 0 and no result or parse
// position from an earlier call is left in it.
args_packet fresh()
{
    args_packet a;
    std::memset(&a, 0, sizeof(a));
    return a;
}

// A function-local static, shared by the trace sink and the tests. SetUp empties it after the
// attach, so traced() sees just the messages of the running test.
std::vector<std::string> &traces()
{
    static std::vector<std::string> t;
    return t;
}
void capture(LINE_STRUCT *, int, const char *text) { traces().push_back(text); }
// A substring search over the captured messages: the text may stand anywhere in a message, and
// with nothing captured the answer is false.
bool traced(const std::string &what)
{
    for (const auto &t : traces())
        if (t.find(what) != std::string::npos)
            return true;
    return false;
}

// Kept apart from traces() because this list is fed through TovkDebugFuncSet, not through the
// trace sink. SetUp does not empty it, so a test that reads it clears it first.
std::vector<std::string> &local_lines()
{
    static std::vector<std::string> t;
    return t;
}
int local_sink(const char *text)
{
    local_lines().push_back(text);
    return 0;
}

// Attaches a new line to the scripted device for each test. A test builds a board packet with
// from_board() and event(), then either queues it on the device and lets wait_other() fetch it, or
// hands it to dispatch(), which parses and processes it without a receive.
class DispatchTest : public ::testing::Test {
protected:
    ScriptedDevice &dev = ScriptedDevice::instance();
    LINE_STRUCT *line = nullptr;
    uint32_t session = 0;

    // The device must be installed and own a unit before the attach. The trace sink goes in last,
    // so the attach leaves no captured messages.
    void SetUp() override
    {
        dev.install();
        dev.add_unit(0, kBoard);
        args_line_admin la;
        std::memset(&la, 0, sizeof(la));
        line = TovkSessionAttach(&la);
        // A failed ASSERT leaves SetUp with line still null, which is why TearDown checks it
        // before detaching.
        ASSERT_NE(line, nullptr) << la.res.status << "," << la.res.code;
        session = dev.last_session();
        // Throws away what the attach itself sent, so a test starts with no sent packets queued.
        while (dev.pop_sent()) {
        }
        traces().clear();
        tovk_trace_set_sink(capture);
    }

    // Takes the sink out before the detach so that its messages are not captured. The line is null
    // after a failed attach, or when a test has detached it itself and cleared the pointer.
    void TearDown() override
    {
        tovk_trace_set_sink(nullptr);
        if (line) {
            args_line_admin la;
            std::memset(&la, 0, sizeof(la));
            TovkSessionDetach(line, &la);
        }
        dev.uninstall();
    }

    // Addresses the packet to the line's own source address and gives kBoard as its origin, with
    // the same facility put into both. It reads line, so it can be called only while the line is
    // attached.
    Bytes from_board(uint8_t fac, const std::vector<Bytes> &cmds)
    {
        m_tovk_addr d = line->src_addr;
        d.mm_bFacility = fac;
        m_tovk_addr r = kBoard;
        r.mm_bFacility = fac;
        return ScriptedDevice::packet(d, r, 0, cmds, 1);
    }
    static Bytes event(uint32_t specifier, const std::vector<Bytes> &tags = {})
    {
        return ScriptedDevice::command(TOVK_VERB_EVENT, specifier, tags);
    }
    static Bytes data_cmd() { return {0x07, 0x00, 0x03, 0x0C, 0x00, 0x01, 0x00, 0xAB, 0xC0}; }
    // The text goes into the tag without a terminating NUL, so a test that compares the stored
    // message as a C string also shows that the line holds it terminated.
    static Bytes text_tag(uint32_t id, const std::string &s)
    {
        return ScriptedDevice::tag(id, TOVK_TYPE_BYTE | TOVK_TYPE_UNIT(TOVK_UNIT_CHAR), Bytes(s.begin(), s.end()));
    }

    // Waits for an EVENT 3 of kFac that never comes: the dispatcher's
    // answer to whatever arrives ends the wait or not.
    int wait_other(args_packet *a, uint32_t timeout = 100)
    {
        *a = fresh();
        a->facility = kFac;
        a->verb = TOVK_VERB_EVENT;
        a->specifier = 3;
        a->timeout = timeout;
        // The tests rely on three answers: 1 when the wanted command is found, 0 when the time
        // runs out, and -1 when the dispatcher's result ends the wait, with the reason in a->res.
        return TovkIntWaitCmd(line, a);
    }

    // Dispatches the first command of pkt directly.
    int dispatch(const Bytes &pkt, args_packet *a, uint32_t no_hangup = 0)
    {
        // The block points into the packet, and callers pass a temporary, so the bytes are copied
        // into the fixture. The next dispatch() overwrites them, and pointers left in an older
        // block must not be used after that.
        held_ = pkt;
        *a = fresh();
        a->no_hangup = no_hangup;
        a->pkt_buf = held_.data();
        a->pkt_len = static_cast<uint32_t>(held_.size());
        // A packet that yields no command gives -1, which cannot be mistaken for the two
        // dispatcher answers the tests expect: 0 for handled, carry on, and 1 for a result in
        // a->res that ends the operation.
        if (TovkIntGetCmdFromPkt(a) != 1)
            return -1;
        return TovkIntProcessCmd(line, a);
    }

    // Compares both fields at once and prints both pairs on a mismatch, so a failure shows the
    // actual status and code together.
    static ::testing::AssertionResult res_is(const RES &r, uint32_t status, uint32_t code)
    {
        if (r.status == status && r.code == code)
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "RES (" << r.status << ", " << r.code << "), expected (" << status
                                             << ", " << code << ")";
    }

    // Backing storage for the packet an args_packet points into; it has to outlive the parse and
    // the dispatch.
    Bytes held_;
};

// ---------------------------------------------------------------------------
// COMMON ERROR_REPORT.
// ---------------------------------------------------------------------------

TEST_F(DispatchTest, BugCheckIsTracedWithTracingOffAndEndsTheWaitWithHangup500)
{
    TovkDebugFuncSet(local_sink);
    const int saved = TovkDebugModeSet(0);
    local_lines().clear();
    // A nonzero state, so that the 0 expected below proves a reset.
    line->line_state = 4;
    // Tag 127 carries the error value, which ends up in Last_error_value. No tag 126 is sent,
    // hence the "(no message)" in the expected text.
    dev.push_receive(from_board(TOVK_FAC_SPEECH, {event(127, {ScriptedDevice::tag_u32(127, 255)})}));
    args_packet a;
    EXPECT_EQ(wait_other(&a), -1);
    // Mode and output function are process-wide, so they are put back before the checks.
    TovkDebugModeSet(saved);
    TovkDebugFuncSet(nullptr);
    EXPECT_TRUE(res_is(a.res, ZQ_STATUS_ERROR_HANGUP, 500));
    EXPECT_EQ(line->line_state, 0);
    EXPECT_EQ(line->Last_error_value, 255u);
    bool seen = false;
    for (const auto &l : local_lines())
        seen = seen || l.find("BUG CHECK: (no message)") != std::string::npos;
    EXPECT_TRUE(seen) << "the bug check reaches the local output although tracing is off";
    // TovkDebugModeSet returns the mode it replaces. Setting the saved mode once more therefore
    // reads it back without changing it.
    EXPECT_EQ(TovkDebugModeSet(saved), saved) << "the trace mode is restored";
}

TEST_F(DispatchTest, ErrorReportKeepsItsDataAndMessage)
{
    // Three tags of one report: 127 is the value, 125 the raw data and 126 the message. The three
    // data bytes give error_data_size 3, and the last of them is error_data[2].
    dev.push_receive(from_board(TOVK_FAC_FAX, {event(127, {ScriptedDevice::tag_u32(127, 42),
                                                           ScriptedDevice::tag(125, 0, Bytes{1, 2, 3}),
                                                           text_tag(126, "dsp fault")})}));
    args_packet a;
    EXPECT_EQ(wait_other(&a), -1);
    EXPECT_TRUE(res_is(a.res, ZQ_STATUS_ERROR_HANGUP, 500));
    EXPECT_EQ(line->error_data_size, 3u);
    EXPECT_EQ(line->error_data[2], 3);
    EXPECT_STREQ(line->error_message, "dsp fault");
}

TEST_F(DispatchTest, ErrorValue264KeepsTheLineState)
{
    line->line_state = 4;
    args_packet a;
    // The result is the same hangup 500 as for value 255 above, but the line state stays at 4
    // instead of falling to 0.
    EXPECT_EQ(dispatch(from_board(kFac, {event(127, {ScriptedDevice::tag_u32(127, 264)})}), &a), 1);
    EXPECT_EQ(line->line_state, 4);
    EXPECT_TRUE(res_is(a.res, ZQ_STATUS_ERROR_HANGUP, 500));
}

TEST_F(DispatchTest, ErrorValue265IsNoTransportWithoutHangup)
{
    args_packet a;
    // A message tag is sent along to show that it is not stored: error_message stays empty for
    // this value.
    EXPECT_EQ(dispatch(from_board(kFac, {event(127, {ScriptedDevice::tag_u32(127, 265), text_tag(126, "x")})}), &a),
              1);
    EXPECT_TRUE(res_is(a.res, ZQ_STATUS_ERROR, APIERR_NO_TRANSPORT));
    EXPECT_EQ(line->Disconnect, 0);
    EXPECT_EQ(line->error_message[0], '\0');
}

// ---------------------------------------------------------------------------
// Alerts.
// ---------------------------------------------------------------------------

TEST_F(DispatchTest, AlertValue0IsReportedAsAlert1)
{
    // Raised through the device for this session instead of being built as a packet, so the alert
    // passes through the wait like any other arrival.
    dev.alert(session, 0);
    args_packet a;
    EXPECT_EQ(wait_other(&a), -1);
    EXPECT_TRUE(res_is(a.res, ZQ_STATUS_ALERT, 1));
    EXPECT_TRUE(traced("Alert occurred (1)."));
    EXPECT_EQ(line->Disconnect, 0);
}

// Counts every call of the callbacks below, whatever the command. A total of 1 after an alert
// therefore means the callback saw the alert and was not called again to close it.
int g_closing_calls = 0;
// Setting the facility to 0 is how a callback cancels an alert. Other commands are counted and
// left alone.
int cancel_alert(LINE_STRUCT *, args_packet *cmd)
{
    ++g_closing_calls;
    if (cmd->facility == TOVK_FAC_HOST_CTRL)
        cmd->facility = 0;
    return 0;
}
// Static storage, because the dispatcher still reads these bytes through cmd_ptr after the
// callback has returned.
unsigned char g_vad_cmd[] = {0x02, 0x00, TOVK_VERB_EVENT, 16};
// Turns the alert into a speech event by replacing facility, command pointer and length together.
// The check on facility and specifier keeps a call for another command from being rewritten. The
// expectations pin down the state during a callback: in_callback is 1 and async_max_depth is 0.
int alert_into_vad(LINE_STRUCT *line, args_packet *cmd)
{
    ++g_closing_calls;
    EXPECT_EQ(line->async_max_depth, 0u);
    EXPECT_EQ(line->in_callback, 1u);
    if (cmd->facility == TOVK_FAC_HOST_CTRL && cmd->specifier == 2) {
        EXPECT_EQ(cmd->var_value, 7u) << "the alert value is handed to the callback";
        cmd->facility = TOVK_FAC_SPEECH;
        cmd->cmd_ptr = g_vad_cmd;
        cmd->cmd_len = sizeof(g_vad_cmd);
    }
    return 0;
}
int keep_alert(LINE_STRUCT *, args_packet *)
{
    ++g_closing_calls;
    return 0;
}

TEST_F(DispatchTest, AlertCancelledByTheCallbackIsSwallowed)
{
    g_closing_calls = 0;
    line->Incoming_cmd_func = cancel_alert;
    args_packet a;
    EXPECT_EQ(dispatch(from_board(TOVK_FAC_HOST_CTRL, {event(2, {ScriptedDevice::tag_u8(2, 5)})}), &a), 0);
    EXPECT_TRUE(res_is(a.res, 0, 0));
    EXPECT_EQ(line->Send_alert, 0);
    EXPECT_EQ(g_closing_calls, 1) << "no closing callback after a cancelled alert";
    EXPECT_TRUE(traced("Alert cancelled."));
}

TEST_F(DispatchTest, AlertModifiedIntoAnotherCommandIsDispatchedAsThat)
{
    g_closing_calls = 0;
    line->Incoming_cmd_func = alert_into_vad;
    args_packet a;
    // The answer is 0, that of the replacing event, not the 1 of a reported alert. vad_state
    // becomes 1 just as when the board sends speech event 16 itself.
    EXPECT_EQ(dispatch(from_board(TOVK_FAC_HOST_CTRL, {event(2, {ScriptedDevice::tag_u8(2, 7)})}), &a), 0);
    EXPECT_EQ(line->vad_state, 1u);
    EXPECT_EQ(line->Send_alert, 0);
    EXPECT_EQ(line->in_callback, 0u);
    EXPECT_TRUE(traced("Alert modified to incoming cmd."));
}

TEST_F(DispatchTest, AlertLeftAsItWasIsReportedWithoutTheClosingCallback)
{
    g_closing_calls = 0;
    line->Incoming_cmd_func = keep_alert;
    line->line_state = 6;
    args_packet a;
    EXPECT_EQ(dispatch(from_board(TOVK_FAC_HOST_CTRL, {event(2, {ScriptedDevice::tag_u8(2, 3)})}), &a), 1);
    EXPECT_TRUE(res_is(a.res, ZQ_STATUS_ALERT, 3));
    EXPECT_EQ(g_closing_calls, 1);
    EXPECT_EQ(line->line_state, 6) << "the reported alert restores the line state";
}

// ---------------------------------------------------------------------------
// Call control errors.
// ---------------------------------------------------------------------------

struct EccCase {
    int code;  // -1: no ERROR_CODE tag
    uint32_t status, result;
    // Checked only when the result is APIERR_CALL_CONTROL; in the other rows the 0 is a filler.
    uint32_t err_value;
};

class DispatchEccError : public DispatchTest, public ::testing::WithParamInterface<EccCase> {};

TEST_P(DispatchEccError, MapsTheCode)
{
    const EccCase &c = GetParam();
    std::vector<Bytes> tags;
    // A negative code leaves the list empty, so the dispatcher gets the event without tag 15.
    if (c.code >= 0)
        tags.push_back(ScriptedDevice::tag_u8(15, static_cast<uint8_t>(c.code)));
    args_packet a;
    EXPECT_EQ(dispatch(from_board(TOVK_FAC_ECC, {event(2, tags)}), &a), 1);
    EXPECT_TRUE(res_is(a.res, c.status, c.result));
    if (c.result == APIERR_CALL_CONTROL) {
        EXPECT_EQ(line->err_context, 13u);
        EXPECT_EQ(line->err_value, c.err_value);
    }
}

// Codes 10, 9, 6 and 8 each have a result of their own. Code 44 has none, so it becomes
// APIERR_CALL_CONTROL and is kept in err_value; a missing tag takes the same path with err_value
// 0.
INSTANTIATE_TEST_SUITE_P(Codes, DispatchEccError,
                         ::testing::Values(EccCase{10, 2, APIERR_BADPARAMETER, 0},
                                           EccCase{9, 2, APIERR_NON_SUPPORTED_FEATURE, 0},
                                           EccCase{6, 2, APIERR_BADSTATE, 0}, EccCase{8, 3, 266, 0},
                                           EccCase{44, 2, APIERR_CALL_CONTROL, 44},
                                           EccCase{-1, 2, APIERR_CALL_CONTROL, 0}));

TEST_F(DispatchTest, IpCallControlErrorCarriesItsCode)
{
    args_packet a;
    // Here the code is not mapped: 21 in tag 19 comes out as 21 in res.code, and the parse error
    // bit is set in Reset_status as well.
    EXPECT_EQ(dispatch(from_board(TOVK_FAC_IP_CC, {event(13, {ScriptedDevice::tag_u8(19, 21)})}), &a), 1);
    EXPECT_TRUE(res_is(a.res, ZQ_STATUS_ERROR, 21));
    EXPECT_NE(line->Reset_status & TOVK_RS_PARSE_ERROR, 0u);
}

// ---------------------------------------------------------------------------
// The driver's termination notice.
// ---------------------------------------------------------------------------

struct TermCase {
    uint32_t event;
    uint8_t facility;
    uint32_t code;
};

class DispatchTermination : public DispatchTest, public ::testing::WithParamInterface<TermCase> {};

TEST_P(DispatchTermination, EndsTheWaitingOperation)
{
    const TermCase &c = GetParam();
    line->term_notify = 1;
    // The facility varies by case, while module and machine are those of the line's board, which
    // makes the notice concern this line.
    const Bytes who = {c.facility, 1, kBoard.mm_bModule, kBoard.mm_bMachine};
    dev.push_receive(from_board(TOVK_FAC_HOST_CTRL, {event(c.event, {ScriptedDevice::tag(4, 0, who)})}));
    args_packet a;
    // With 5000 as the timeout, the -1 shows that the notice ended the wait; running out of time
    // would give 0.
    EXPECT_EQ(wait_other(&a, 5000), -1);
    EXPECT_TRUE(res_is(a.res, ZQ_STATUS_ERROR, c.code));
    EXPECT_NE(line->Reset_status & TOVK_RS_MODULE_GONE, 0u);
}

// The code depends on event and facility together: event 4 means a removed module for the admin
// facility but an invalid destination for ECC, and event 7 gives the invalid destination even for
// admin.
INSTANTIATE_TEST_SUITE_P(Notices, DispatchTermination,
                         ::testing::Values(TermCase{7, TOVK_FAC_ADMIN, APIERR_INVALID_DEST_ADDR},
                                           TermCase{4, TOVK_FAC_ADMIN, APIERR_MODULE_REMOVED},
                                           TermCase{4, TOVK_FAC_ECC, APIERR_INVALID_DEST_ADDR}));

TEST_F(DispatchTest, TerminationOfAnotherModuleIsIgnored)
{
    line->term_notify = 1;
    // Only the module differs, 3 instead of 2. The cast is needed because the sum is an int, which
    // a braced list of bytes does not accept without one.
    const Bytes who = {TOVK_FAC_ADMIN, 1, uint8_t(kBoard.mm_bModule + 1), kBoard.mm_bMachine};
    dev.push_receive(from_board(TOVK_FAC_HOST_CTRL, {event(4, {ScriptedDevice::tag(4, 0, who)})}));
    args_packet a;
    // The notice is consumed without a result, so the wait runs on to its timeout.
    EXPECT_EQ(wait_other(&a), 0);
    EXPECT_TRUE(res_is(a.res, ZQ_STATUS_TIMEOUT, 0));
    EXPECT_EQ(line->Reset_status & TOVK_RS_MODULE_GONE, 0u);
}

// ---------------------------------------------------------------------------
// Other facilities, DATA, the asynchronous refusal and the public form.
// ---------------------------------------------------------------------------

TEST_F(DispatchTest, SpeechAndFaxEventsUpdateTheLine)
{
    args_packet a;
    EXPECT_EQ(dispatch(from_board(TOVK_FAC_SPEECH, {event(5, {ScriptedDevice::tag_u32(11, 4000),
                                                              ScriptedDevice::tag_u8(72, 2)})}),
                       &a),
              0);
    EXPECT_EQ(line->Play_rec_stopped, 1u);
    EXPECT_EQ(line->play_rec_bytes_processed, 4000u);
    EXPECT_EQ(line->cache_status, 2u);

    // A finished fax keeps the first termination code only (no_hangup keeps
    // it pending instead of reporting it).
    EXPECT_EQ(dispatch(from_board(TOVK_FAC_FAX, {event(3, {ScriptedDevice::tag_u8(13, 0)})}), &a, 1), 0);
    // Termination code 0 leaves nothing pending.
    EXPECT_EQ(line->Disconnect, 0);
    EXPECT_EQ(dispatch(from_board(TOVK_FAC_FAX, {event(3, {ScriptedDevice::tag_u8(13, 33)})}), &a, 1), 0);
    EXPECT_EQ(line->Disconnect, 33);
    // 44 arrives while 33 is still pending and is dropped.
    EXPECT_EQ(dispatch(from_board(TOVK_FAC_FAX, {event(3, {ScriptedDevice::tag_u8(13, 44)})}), &a, 1), 0);
    EXPECT_EQ(line->Disconnect, 33);
    // Without no_hangup the pending code is the operation's result.
    EXPECT_EQ(dispatch(from_board(kFac, {event(4)}), &a), 1);
    EXPECT_TRUE(res_is(a.res, ZQ_STATUS_ERROR_HANGUP, 33));
    // Reporting the code also clears it, so it is the result of one operation and not of the next.
    EXPECT_EQ(line->Disconnect, 0);

    line->Cur_mode = 2;
    EXPECT_EQ(dispatch(from_board(TOVK_FAC_FAX, {event(7, {ScriptedDevice::tag_u8(21, 0x4C)})}), &a), 0);
    EXPECT_EQ(line->Confirm, 1);
    EXPECT_EQ(line->Confirm_value, 0x4C);
}

// A T.30 frame (address, control, FCF) with a FIF announcing ECM (bit 27)
// and Internet-aware fax (bit 123), every extension bit on the way set, and
// two check bytes.
Bytes iaf_frame(uint8_t fcf)
{
    // Built in a byte array of the frame's size: appending the FIF to the
    // three-byte vector made GCC 12 warn, wrongly, of a copy past its old
    // storage.
    uint8_t f[3 + 16 + 2] = {0xFF, 0x13, fcf};
    // The 16 FIF bytes hold bits 1 to 128, so bit 123 falls in the last one. The two check bytes
    // after them stay zero from the array's initialisation.
    uint8_t *fif = f + 3;
    // Bits count from 1, lowest bit of each byte first. Bit 27 gives 26 / 8 = 3 and 26 % 8 = 2, so
    // 0x04 in fif[3]; bit 123 gives 0x04 in fif[15].
    auto bit = [&](int n) { fif[(n - 1) / 8] |= uint8_t(1u << ((n - 1) % 8)); };
    // Sets bits 24, 32 and so on to 120, the top bits of fif[2] to fif[14]. Each says that another
    // byte follows, so a decoder that honours them gets as far as bit 123.
    for (int n = 24; n <= 120; n += 8)
        bit(n);
    bit(27);
    bit(123);
    return Bytes(f, f + sizeof(f));
}

TEST_F(DispatchTest, FskFramesShorterThanThreeBytesHaveNoFrameCode)
{
    // Left over from an earlier frame, this flag would bring up the IAF message if the short frame
    // were taken for a DIS.
    line->dis_dtc[sizeof(line->dis_dtc) - 1] = 1;  // the last DIS announced IAF
    args_packet a;
    EXPECT_EQ(dispatch(from_board(TOVK_FAC_FAX, {event(5, {ScriptedDevice::tag_u8(14, 0),
                                                           ScriptedDevice::tag(15, 0, Bytes{0xFF, 0x13})})}),
                       &a),
              0);
    EXPECT_FALSE(traced("IAF Support")) << "a two-byte frame has no frame code to look at";
    EXPECT_EQ(dispatch(from_board(TOVK_FAC_FAX, {event(5, {ScriptedDevice::tag_u8(14, 0),
                                                           ScriptedDevice::tag(15, 0, iaf_frame(0x80))})}),
                       &a),
              0);
    EXPECT_EQ(line->dis_dtc[sizeof(line->dis_dtc) - 1], 1) << "the decoder read the DIS's IAF bit";
    EXPECT_TRUE(traced("FSK DIS/DTC Data Indicates IAF Support"));
    EXPECT_TRUE(traced("Failure Attempting to Set IAF Capability")) << "IP capabilities are not built";
}

TEST_F(DispatchTest, DcsWithIafAsksForRenegotiationOnce)
{
    args_packet a;
    // Sends the same frame on each call, so a difference between the two rounds comes from the
    // line's state alone.
    auto dcs = [&] {
        return dispatch(from_board(TOVK_FAC_FAX, {event(5, {ScriptedDevice::tag_u8(14, 1),
                                                            ScriptedDevice::tag(15, 0, iaf_frame(0x83))})}),
                        &a);
    };
    EXPECT_EQ(dcs(), 0);
    EXPECT_EQ(line->dcs[48], 1) << "the decoder read the DCS's IAF bit";
    EXPECT_TRUE(traced("FSK DCS Data Indicates IAF Support"));
    EXPECT_EQ(line->iaf_negotiated, 1);
    EXPECT_EQ(line->iaf_mode, 1);
    // Clears the mode but leaves iaf_negotiated at 1. If the second frame negotiated again, the
    // mode would return to 1.
    line->iaf_mode = 0;
    EXPECT_EQ(dcs(), 0);
    EXPECT_EQ(line->iaf_mode, 0) << "negotiated once per call";
}

TEST_F(DispatchTest, LoopCurrentLostByMode)
{
    struct Case {
        int32_t mode;
        int32_t state;
        int32_t disconnect;
    };
    // The same event ends differently by mode: mode 2 moves from state 4 to 10, mode 5 stays in 4,
    // and mode 1 drops to 0 with disconnect code 3.
    for (const Case c : {Case{2, 10, 0}, Case{5, 4, 0}, Case{1, 0, 3}}) {
        line->Cur_mode = c.mode;
        line->line_state = 4;
        line->Disconnect = 0;
        args_packet a;
        // no_hangup is 1 so that the disconnect code stays on the line, where it can be checked,
        // instead of being reported and cleared.
        dispatch(from_board(TOVK_FAC_ECC, {event(16)}), &a, 1);
        EXPECT_EQ(line->line_state, c.state) << "mode " << c.mode;
        EXPECT_EQ(line->Disconnect, c.disconnect) << "mode " << c.mode;
        // Keeps a pending code from reaching the detach in TearDown.
        line->Disconnect = 0;
    }
}

TEST_F(DispatchTest, DataIsRefusedUnlessIgnored)
{
    args_packet a;
    EXPECT_EQ(dispatch(from_board(kFac, {data_cmd()}), &a), 1);
    EXPECT_TRUE(res_is(a.res, ZQ_STATUS_ERROR, APIERR_DATA));
    // Set up by hand because dispatch() clears the block and has no parameter for ignore_data.
    held_ = from_board(kFac, {data_cmd()});
    a = fresh();
    a.pkt_buf = held_.data();
    a.pkt_len = static_cast<uint32_t>(held_.size());
    a.ignore_data = 1;
    ASSERT_EQ(TovkIntGetCmdFromPkt(&a), 1);
    EXPECT_EQ(TovkIntProcessCmd(line, &a), 0);
    EXPECT_TRUE(res_is(a.res, 0, 0));
}

TEST_F(DispatchTest, ActiveAsynchronousChainRefusesASynchronousDispatch)
{
    line->async_max_depth = 1;
    args_packet a;
    EXPECT_EQ(dispatch(from_board(kFac, {event(4)}), &a), 1);
    // Reset before the checks, so that TearDown detaches a line with no chain marked active.
    line->async_max_depth = 0;
    EXPECT_TRUE(res_is(a.res, ZQ_STATUS_ERROR, APIERR_ASYNC_LP_ERR));
}

TEST_F(DispatchTest, PublicFormDispatchesAndKeepsTheCallersCursor)
{
    Bytes pkt = from_board(TOVK_FAC_SPEECH, {event(16, {ScriptedDevice::tag_u32(11, 9)})});
    args_packet a = fresh();
    a.pkt_buf = pkt.data();
    a.pkt_len = static_cast<uint32_t>(pkt.size());
    ASSERT_EQ(TovkGetCmdFromPkt(&a), 1);
    // Remembers the parse position to show that the dispatch leaves it where it was, although the
    // line is updated from the command's tag.
    unsigned char *const cmd = a.cmd_ptr;
    EXPECT_EQ(TovkProcessCmd(line, &a), 0);
    EXPECT_EQ(line->vad_state, 1u);
    EXPECT_EQ(line->play_rec_bytes_processed, 9u);
    EXPECT_EQ(static_cast<unsigned char *>(a.cmd_ptr), cmd);
    EXPECT_EQ(a.tags_left, 0u) << "the caller's block is not parsed by the dispatcher";
}

// ---------------------------------------------------------------------------
// DATA packets kept across waits.
// ---------------------------------------------------------------------------

TEST_F(DispatchTest, GetVarFindsItsAnswerBehindADataPacketAndKeepsIt)
{
    // Queues the answers at the moment the request goes out, DATA first, so the wait for the
    // variable has to pass over the DATA packet to reach the value in tag 5.
    dev.set_send_hook([&](const pyrn::testing::SentPacket &) {
        dev.push_receive_to(session, from_board(kFac, {data_cmd()}));
        dev.push_receive_to(session, from_board(kFac, {event(124, {ScriptedDevice::tag_u32(5, 777)})}));
    });
    args_packet a = fresh();
    a.facility = kFac;
    a.tag_id = 5;
    TovkIntGetVar(line, &a);
    // The hook refers to this test's objects while the device is shared by all tests, so it must
    // be removed before the test can return.
    dev.set_send_hook(nullptr);
    EXPECT_TRUE(res_is(a.res, 0, 0));
    EXPECT_EQ(a.var_value, 777u);

    // The next receive hands out the DATA packet, before any driver request.
    const size_t receives = dev.request_count(TOVK_MSG_RECEIVE);
    args_packet r = fresh();
    r.timeout = 0;
    ASSERT_EQ(TovkIntReceivePkt(line, &r), TOVK_RCV_TAKEN);
    // An unchanged count of receive requests proves that the packet came from the line's own store
    // and not from the driver.
    EXPECT_EQ(dev.request_count(TOVK_MSG_RECEIVE), receives);
    EXPECT_EQ(Bytes(r.pkt_buf, r.pkt_buf + r.pkt_len), from_board(kFac, {data_cmd()}));
    r = fresh();
    r.timeout = 0;
    EXPECT_EQ(TovkIntReceivePkt(line, &r), TOVK_RCV_NONE) << "kept once, handed out once";
}

TEST_F(DispatchTest, DataAfterTheFoundCommandIsKeptFromThereOn)
{
    // One packet with three commands. The wait stops at the first, and the rest, from DATA on,
    // must not be lost with it.
    dev.push_receive(from_board(kFac, {event(3), data_cmd(), event(9)}));
    dev.push_receive(from_board(kFac, {data_cmd()}));
    args_packet a = fresh();
    a.facility = kFac;
    a.verb = TOVK_VERB_EVENT;
    a.specifier = 3;
    a.timeout = 100;
    ASSERT_EQ(TovkIntWaitCmd(line, &a), 1);
    EXPECT_TRUE(res_is(a.res, 0, 0));
    args_packet r = fresh();
    r.timeout = 0;
    ASSERT_EQ(TovkIntReceivePkt(line, &r), TOVK_RCV_TAKEN);
    // Event 3 has been consumed and is gone, while event 9 stays behind the DATA command in its
    // original order.
    EXPECT_EQ(Bytes(r.pkt_buf, r.pkt_buf + r.pkt_len), from_board(kFac, {data_cmd(), event(9)}))
        << "the kept packet begins at the DATA command, under the packet's header";
    r = fresh();
    r.timeout = 0;
    ASSERT_EQ(TovkIntReceivePkt(line, &r), TOVK_RCV_TAKEN);
    EXPECT_EQ(Bytes(r.pkt_buf, r.pkt_buf + r.pkt_len), from_board(kFac, {data_cmd()}))
        << "the driver's next packet comes after it";
}

TEST_F(DispatchTest, SeveralDataPacketsDuringOneWaitKeepTheirOrder)
{
    Bytes d1 = from_board(kFac, {data_cmd()});
    Bytes d2 = d1;
    // Makes the two packets differ; with equal bytes a swapped order would go unnoticed.
    d2[d2.size() - 2] = 0x11;  // other data bytes
    dev.push_receive(d1);
    dev.push_receive(d2);
    // The awaited event comes last, so both DATA packets are set aside within the same wait.
    dev.push_receive(from_board(kFac, {event(3)}));
    args_packet a = fresh();
    a.facility = kFac;
    a.verb = TOVK_VERB_EVENT;
    a.specifier = 3;
    a.timeout = 100;
    ASSERT_EQ(TovkIntWaitCmd(line, &a), 1);
    for (const Bytes *want : {&d1, &d2}) {
        args_packet r = fresh();
        r.timeout = 0;
        ASSERT_EQ(TovkIntReceivePkt(line, &r), TOVK_RCV_TAKEN);
        EXPECT_EQ(Bytes(r.pkt_buf, r.pkt_buf + r.pkt_len), *want);
    }
}

TEST_F(DispatchTest, DetachFreesTheKeptPackets)
{
    // The counters are process-wide totals, so the test works with differences from these starting
    // values.
    const uint64_t allocs = tovk_mem_alloc_calls();
    const uint64_t frees = tovk_mem_free_calls();
    dev.push_receive(from_board(kFac, {data_cmd()}));
    dev.push_receive(from_board(kFac, {data_cmd()}));
    args_packet a;
    // DATA packets do not end the wait; it times out with both of them kept.
    EXPECT_EQ(wait_other(&a), 0);
    const uint64_t kept = tovk_mem_alloc_calls() - allocs;
    EXPECT_EQ(kept, 2u);
    args_line_admin la;
    std::memset(&la, 0, sizeof(la));
    TovkSessionDetach(line, &la);
    // The line is gone, so this stops TearDown from detaching it a second time.
    line = nullptr;
    // Both kept packets and the line itself.
    EXPECT_EQ(tovk_mem_free_calls() - frees, kept + 1);
}

}  // namespace
